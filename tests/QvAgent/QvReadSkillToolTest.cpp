/*
 * Checks a tool that looks up a skill by name and reports its text through a result signal. A call
 * is built from raw JSON text, handed to the tool, and its answer is collected by a listener that
 * must be connected beforehand, because the answer is expected before the call returns. The tests
 * cover the published definition, matching of odd or malformed arguments, and lookups in a skill
 * list that changes between calls.
 */
#include "QvAgent/QvReadSkillTool.h"

#include "AgentJsonSupport.h"
#include "QvAgent/QvAgentSkills.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every answer of the tool, as it is emitted.
struct Answers
{
    explicit Answers(ReadSkillTool& tool)
    {
        // The lambda keeps this object's address, so an instance must stay where it was built and
        // not be copied or moved while the tool can still emit.
        connect(&tool.sigResult, [this](ToolCallResult r) { got.push_back(r); });
    }
    std::vector<ToolCallResult> got;
};

ToolCall callWith(const std::string& id, const std::string& arguments)
{
    ToolCall c;
    c.id = id;
    c.type = "function";
    c.name = "read_skill";
    c.arguments = arguments;
    // Empty text is not parsed, so args keeps its default value, as in a call that came with no
    // arguments.
    if (!arguments.empty())
        c.args = parseJson(arguments);
    return c;
}

} // namespace

TEST(ReadSkillTool, DefinitionAsTheModelSeesIt)
{
    ReadSkillTool tool;
    EXPECT_EQ(tool.toolName(), "read_skill");
    // Compared as exact text, so member order and wording both count.
    EXPECT_EQ(compactJson(tool.toolDefine().toJson()),
        R"({"description":"读取技能详情","name":"read_skill","parameters":{"properties":{"name":{"description":"技能名称","type":"string"}},"required":["name"],"type":"object"}})");
    EXPECT_FALSE(tool.isPollTool());
    EXPECT_EQ(tool.parent(), nullptr);
}

TEST(ReadSkillTool, AnswersEveryCallOnceBeforeReturning)
{
    QvAgentSkills skills;
    skills.add({"x", "the x skill", "Body of x."});
    skills.add({"7", "numbered", "Body of 7."});
    // Same name as the first skill: the first case below expects "Body of x.", so the earlier
    // entry wins.
    skills.add({"x", "shadowed", "Second x."});
    ReadSkillTool tool;
    tool.setSkills(&skills);
    Answers answers(tool);

    const struct
    {
        std::string arguments;
        bool ok;
        std::string result;
    } cases[] = {
        {R"({"name": "x"})", true, "Body of x."},
        {R"({"name": "X"})", false, "没有对应的skill"},
        {R"({"name": "x "})", false, "没有对应的skill"},
        {R"({"name": ""})", false, "没有对应的skill"},
        {R"({"name": null})", false, "没有对应的skill"},
        {R"({"other": "x"})", false, "没有对应的skill"},
        {"", false, "没有对应的skill"}, // no arguments at all
        {R"({"name": 7})", true, "Body of 7."}, // a number reads as its text
        {R"({"name": ["x"]})", false, "没有对应的skill"},
        {R"({"name": {"n": "x"}})", false, "没有对应的skill"},
        {R"(["x"])", false, "没有对应的skill"},
        {R"("x")", false, "没有对应的skill"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "call_" + std::to_string(n++);
        tool.call(callWith(id, c.arguments));
        // The id takes n before the increment: the first call is "call_0" and n is then 1, the
        // number of answers due. No event loop runs in between, so a late answer fails here, and
        // stopping keeps back() off an empty vector.
        ASSERT_EQ(answers.got.size(), size_t(n)) << c.arguments;
        EXPECT_EQ(answers.got.back().id, id);
        EXPECT_EQ(answers.got.back().ok, c.ok) << c.arguments;
        EXPECT_EQ(answers.got.back().result, c.result) << c.arguments;
    }
    // Cancelling an answered call or an unknown id must add no answer.
    tool.cancel("call_0");
    tool.cancel("never seen");
    EXPECT_EQ(answers.got.size(), size_t(n));
}

TEST(ReadSkillTool, ReadsTheSkillsLive)
{
    // No skills are set here, yet the call must still be answered, with a failure.
    ReadSkillTool unbound;
    Answers none(unbound);
    unbound.call(callWith("a", R"({"name": "late"})"));
    ASSERT_EQ(none.got.size(), 1u);
    EXPECT_FALSE(none.got[0].ok);

    QvAgentSkills skills;
    ReadSkillTool tool;
    tool.setSkills(&skills);
    Answers answers(tool);
    tool.call(callWith("1", R"({"name": "late"})"));
    // The tool is not told of this change or of the clear below; the same name fails, succeeds,
    // then fails again.
    skills.add({"late", "added after the first call", "Late body."});
    tool.call(callWith("2", R"({"name": "late"})"));
    skills.clear();
    tool.call(callWith("3", R"({"name": "late"})"));
    ASSERT_EQ(answers.got.size(), 3u);
    EXPECT_FALSE(answers.got[0].ok);
    EXPECT_TRUE(answers.got[1].ok);
    EXPECT_EQ(answers.got[1].result, "Late body.");
    EXPECT_FALSE(answers.got[2].ok);
}
