// The agent object without a run: configuration, system prompt, tool and MCP registry, skills,
// and loading and saving a conversation.
#include "AgentTestSupport.h"

#include "tests/common/QvTestUtil.h"

#include <unistd.h>

namespace {

// Calls and results are default-constructed, since the loading tests only care how many of each an
// entry has.
std::shared_ptr<LLMHistory> blankEntry(LLMHistory::Role role, int64_t id = 0, int callCount = 0, int resultCount = 0)
{
    auto e = std::make_shared<LLMHistory>();
    e->role = role;
    e->id = id;
    e->toolCalls.resize(size_t(callCount));
    e->toolResults.resize(size_t(resultCount));
    return e;
}

// Reduces a history to its sequence of roles, so a trimmed conversation can be compared in one
// expectation.
std::vector<LLMHistory::Role> roles(const LLMContext& c)
{
    std::vector<LLMHistory::Role> out;
    for (const auto& e : c.history)
        out.push_back(e->role);
    return out;
}

} // namespace

TEST(QvAgentObjectTest, Configuration)
{
    // These defaults are a contract for callers who set only a few fields, so changing one has to
    // be a deliberate step here too.
    const QvAgentConfig d;
    EXPECT_EQ(d.netTimeoutMs, 120000);
    EXPECT_TRUE(d.keepAlive);
    EXPECT_EQ(d.maxRounds, 100);
    EXPECT_EQ(d.contextWindow, 100000);
    EXPECT_EQ(d.overflowMode, 0);
    EXPECT_TRUE(d.body.isNull());
    EXPECT_EQ(d.loop.window, 24);

    QvAgent agent;
    EXPECT_EQ(agent.state(), QvAgent::Inactive);
    EXPECT_FALSE(agent.streamEnabled());
    EXPECT_EQ(agent.thinkMode(), ThinkMode::Auto);
    QvAgentConfig small;
    // One below the lower limit of 4000, which itself is accepted further down.
    small.contextWindow = 3999;
    small.model = "refused";
    {
        QvTestConsole console(2);
        EXPECT_FALSE(agent.init(small));
        EXPECT_NE(console.take().find("QvAgentConfig 上下文窗口太小, 至少需要4000"), std::string::npos);
    }
    // A refused init leaves the previous configuration in place: the model name from the rejected
    // one has not been taken over.
    EXPECT_EQ(agent.config().model, "");
    small.contextWindow = 4000;
    EXPECT_TRUE(agent.init(small));
    EXPECT_EQ(agent.config().model, "refused");

    // The values 0, 1 and 11 all map to "none", as does the undefined value 42 below, so the
    // function has a result for numbers outside the enum as well.
    for (int e = 0; e <= 11; ++e) {
        const char* names[] = {"none", "none", "connect", "http", "timeout", "tool", "cancel", "maxRound", "maxToken",
            "loop", "custom", "none"};
        EXPECT_STREQ(QvAgent::agentErrorName(QvAgent::AgentError(e)), names[e]);
    }
    EXPECT_STREQ(QvAgent::agentErrorName(QvAgent::AgentError(42)), "none");
}

TEST(QvAgentObjectTest, SystemPromptFromTheWorkspace)
{
    QvTestTempDir dir;
    QvAgentConfig config;
    config.workDir = dir.path();
    QvAgent agent;
    ASSERT_TRUE(agent.init(config));
    // Without a system.md in the work directory, init falls back to the built-in prompt.
    EXPECT_EQ(agent.systemPrompt(), "你是一个人助理,请友好的回答问题,并协助用户完成任务.");
    dir.save("system.md", "abc");
    ASSERT_TRUE(agent.init(config));
    // The file is read again at each init, and its text comes back ending in one newline: "abc"
    // and "abc\n" both give "abc\n".
    EXPECT_EQ(agent.systemPrompt(), "abc\n");
    dir.save("system.md", "abc\n");
    ASSERT_TRUE(agent.init(config));
    EXPECT_EQ(agent.systemPrompt(), "abc\n");
    agent.setSystemPrompt("mine");
    EXPECT_EQ(agent.dumpSystemPrompt(), "mine");
    // A missing file reads as an empty string, so the result alone does not tell it from an empty
    // file.
    EXPECT_EQ(agent.readFile(dir.file("missing")), "");
}

TEST(QvAgentObjectTest, ToolRegistry)
{
    QvAgent agent;
    EXPECT_EQ(compactJson(agent.buildTools()), "[]");
    EXPECT_EQ(agent.dumpToolsPrompt(), "");
    auto* first = new FakeTool("read");
    // Own tools may share a name. Both are registered, and lookup by name finds the one added
    // first.
    auto* second = new FakeTool("read");
    auto* other = new FakeTool("write");
    agent.addTool(first);
    agent.addTool(second);
    agent.addTool(other);
    // Adding a tool makes the agent its parent, so the raw pointers created above need no delete
    // here.
    EXPECT_EQ(first->parent(), &agent);
    EXPECT_EQ(agent.toolNames(), (std::vector<std::string>{"read", "read", "write"}));
    EXPECT_EQ(agent.tool("read"), first);
    EXPECT_EQ(agent.getTool("write"), other);
    EXPECT_EQ(agent.getTool("read_skill"), nullptr);
    EXPECT_EQ(agent.dumpToolsPrompt(), "read: does read\nread: does read\nwrite: does write\n");
    EXPECT_EQ(agent.buildTools().size(), 3u);
    EXPECT_EQ(agent.buildTools()[2]["function"]["name"].asString(), "write");

    // The guard turns false once the tool is destroyed, which makes the deletion observable
    // without touching freed memory.
    QvObjectPointer gone = first->guardPointer();
    // Takes out just the first match, after which the same name leads to the second tool.
    EXPECT_TRUE(agent.removeTool("read"));
    EXPECT_EQ(agent.tool("read"), second);
    EXPECT_FALSE(agent.removeTool("none"));
    // The removed tool need not be gone when removeTool returns, so the test pumps until its guard
    // clears.
    ASSERT_TRUE(pumpUntil([&] { return !gone; }));
}

TEST(QvAgentObjectTest, McpClientsLendTheirTools)
{
    QvAgent agent;
    agent.addTool(new FakeTool("shared"));
    // Has the name of a tool the agent already holds, so addMcp must skip it with a warning and
    // still register the other one.
    auto* clash = new FakeTool("shared");
    auto* remote = new FakeTool("remote");
    auto client = std::make_unique<TestMcpClient>(true, std::vector<FakeTool*>{clash, remote});
    {
        QvTestConsole console(2);
        agent.addMcp(client.get());
        const std::string out = console.take();
        EXPECT_NE(out.find("mcp tool name conflict, skipped: shared"), std::string::npos) << out;
        EXPECT_EQ(out.find("尚未就绪"), std::string::npos);
    }
    EXPECT_EQ(agent.toolNames(), (std::vector<std::string>{"shared", "remote"}));
    // Unlike addTool, addMcp leaves the parent alone: the agent only borrows these tools, and
    // their lifetime follows the client.
    EXPECT_EQ(remote->parent(), client.get());
    // Taken from the registry only; the client still owns it.
    EXPECT_TRUE(agent.removeTool("remote"));
    QvObjectPointer kept = remote->guardPointer();
    // That nothing gets deleted cannot be waited for directly. The witness is scheduled after
    // removeTool, so once it is gone any earlier scheduled deletion would have run, and the tool's
    // guard must still hold.
    auto* witness = new QvObject;
    QvObjectPointer witnessGone = witness->guardPointer();
    witness->deleteLater(); // a deletion the agent had scheduled would come first
    ASSERT_TRUE(pumpUntil([&] { return !witnessGone; }));
    EXPECT_TRUE(kept);
    agent.reset();

    auto* late = new FakeTool("late");
    // A client that is not ready draws a warning, yet the tool it already has is registered, as
    // the names below show.
    TestMcpClient notReady(false, {late});
    {
        QvTestConsole console(2);
        agent.addMcp(&notReady);
        EXPECT_NE(
            console.take().find("QvMcpClient 尚未就绪(连接与工具列表未完成), 没有远端工具可登记:  请先 startXxx()"),
            std::string::npos);
    }
    EXPECT_EQ(agent.toolNames(), (std::vector<std::string>{"shared", "late"}));
    // Destroying the first client changes nothing in the registry: "shared" is the agent's own
    // tool, the client's tool of that name was never registered, and "remote" was removed earlier.
    client.reset();
    EXPECT_EQ(agent.toolNames(), (std::vector<std::string>{"shared", "late"}));
}

TEST(QvAgentObjectTest, DestroyedClientTakesItsToolsAlong)
{
    QvAgent agent;
    agent.addTool(new FakeTool("before"));
    auto client = std::make_unique<TestMcpClient>(true, std::vector<FakeTool*>{new FakeTool("a"), new FakeTool("b")});
    agent.addMcp(client.get());
    EXPECT_EQ(agent.toolNames().size(), 3u);
    // The client's tools die with it and must leave the registry at the same time, or the agent
    // would keep dangling pointers. The agent's own tool stays.
    client.reset();
    EXPECT_EQ(agent.toolNames(), std::vector<std::string>{"before"});
    // An own tool deleted by someone else leaves the registry too.
    delete agent.tool("before");
    EXPECT_TRUE(agent.toolNames().empty());
}

TEST(QvAgentObjectTest, SkillsFromTheWorkspaceAndFurtherDirectories)
{
    QvTestTempDir dir;
    // The doubled backslashes leave \n for printf to expand, and the -- keeps printf from taking
    // the leading dashes of the text as options.
    ASSERT_EQ(dir.shell("mkdir -p .qvagent/skills/mine && printf -- '---\\nname: mine\\ndescription: my own\\n---\\n"
                        "Do it.\\n' > .qvagent/skills/mine/skill.md"),
        0);
    QvAgentConfig config;
    config.workDir = dir.path();
    config.skillDirs = {QV_TEST_FIXTURES "/skills/two"};
    QvAgent agent;
    agent.setSystemPrompt("P");
    ASSERT_TRUE(agent.init(config));
    // Skills from the work directory come first, followed by those from the configured
    // directories.
    EXPECT_EQ(agent.skillNames(), (std::vector<std::string>{"mine", "demo", "renamed", "zeta"}));
    ASSERT_NE(agent.skill("mine"), nullptr);
    // The body is the text after the front matter, without its trailing newline.
    EXPECT_EQ(agent.skill("mine")->body, "Do it.");
    EXPECT_EQ(agent.skill("nothing"), nullptr);
    EXPECT_EQ(agent.dumpSystemPrompt(), agent.systemPrompt() + agent.buildSkillSummary());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the summary goes on with the other skills.
    EXPECT_EQ(agent.buildSkillSummary().rfind("\n## 技能列表\nmine: my own\n", 0), 0u);
    // The read_skill tool is offered first, and found, only while skills exist.
    const Json::Value tools = agent.buildTools();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]["function"]["name"].asString(), "read_skill");
    ASSERT_NE(agent.getTool("read_skill"), nullptr);
    // The lookups differ on purpose: tool() and toolNames() cover registered tools only, while
    // getTool() also finds the built-in read_skill.
    EXPECT_EQ(agent.tool("read_skill"), nullptr);
    EXPECT_TRUE(agent.toolNames().empty());

    QvAgent plain;
    SkillDefine added{"added", "added by hand", "body"};
    plain.addSkill(added);
    EXPECT_EQ(plain.skillNames(), std::vector<std::string>{"added"});
    // A file that cannot be opened is reported through the returned result, with the path in its
    // message.
    EXPECT_EQ(QvAgent::loadSkill("x", dir.file("none.md")).errorMessage(),
        "Failed to open skill file: " + dir.file("none.md"));
}

TEST(QvAgentObjectTest, LoadingAndSavingAConversation)
{
    QvAgent agent;
    EXPECT_EQ(agent.windowTokens(), 0);
    LLMContext stored;
    auto user = blankEntry(LLMHistory::User, 3);
    user->usage.promptTokens = 900;
    auto noPrompt = blankEntry(LLMHistory::Assistant, 7);
    noPrompt->usage.completionTokens = 5;
    stored.history = {user, noPrompt, blankEntry(LLMHistory::Assistant, 9, 2, 1), blankEntry(LLMHistory::System, 10)};
    // A sum that does not fit the entries, to show that loading recalculates it instead of
    // trusting what was stored.
    stored.usage.promptTokens = 12345;
    // Loading trims from the end. The system entry goes, then the assistant entry with two calls
    // but one result, which leaves entries 3 and 7. Entry 7 has no prompt tokens, so both the sum
    // and the window size come out as 900.
    agent.loadContext(stored);
    EXPECT_EQ(roles(agent.context()), (std::vector<LLMHistory::Role>{LLMHistory::User, LLMHistory::Assistant}));
    EXPECT_EQ(agent.context().history[0], user); // shared, not copied
    EXPECT_EQ(agent.context().usage.promptTokens, 900);
    EXPECT_EQ(agent.windowTokens(), 900);

    const struct
    {
        std::vector<std::shared_ptr<LLMHistory>> history;
        std::vector<LLMHistory::Role> kept;
    } trims[] = {
        {{blankEntry(LLMHistory::User), blankEntry(LLMHistory::Assistant, 0, 2, 1), blankEntry(LLMHistory::System)},
            {LLMHistory::User}},
        {{blankEntry(LLMHistory::Assistant, 0, 2, 2), blankEntry(LLMHistory::System)}, {LLMHistory::Assistant}},
        {{blankEntry(LLMHistory::Assistant, 0, 1, 0), blankEntry(LLMHistory::User), blankEntry(LLMHistory::System)},
            {LLMHistory::Assistant, LLMHistory::User}},
        {{}, {}},
    };
    for (const auto& t : trims) {
        LLMContext c;
        c.history = t.history;
        QvAgent a;
        a.loadContext(c);
        EXPECT_EQ(roles(a.context()), t.kept);
        // Saving applies the same cut, so on a conversation already trimmed by loading it removes
        // nothing more.
        EXPECT_EQ(roles(a.saveContext()), t.kept);
    }

    // Saving cuts a copy; the live history stays.
    LLMContext live;
    live.history = {blankEntry(LLMHistory::User, 1), blankEntry(LLMHistory::Assistant, 2, 1, 0)};
    live.history[0]->usage.totalTokens = 4;
    QvAgent saving;
    saving.loadContext(live);
    // The second load replaces the first and does not append, so one entry is left after the
    // unanswered assistant entry is cut.
    saving.loadContext(live); // loading trims
    EXPECT_EQ(saving.context().history.size(), 1u);
    // The saved total of 4 comes from the remaining user entry, as the loaded context had no sum
    // of its own.
    EXPECT_EQ(saving.saveContext().usage.totalTokens, 4);
}

TEST(QvAgentObjectTest, ResetKeepsTheSetUp)
{
    QvTestTempDir dir;
    QvAgentConfig config;
    config.workDir = dir.path();
    config.model = "kept";
    QvAgent agent;
    ASSERT_TRUE(agent.init(config));
    agent.addTool(new FakeTool("read"));
    agent.setSystemPrompt("prompt");
    agent.setStreamEnabled(true);
    agent.setThinkMode(ThinkMode::Off);
    agent.setToolCallsEnabled(false, "why");
    LLMContext c;
    c.history = {blankEntry(LLMHistory::User, 5)};
    agent.loadContext(c);
    // Drops the conversation only; configuration, tools, prompt and modes survive, so the agent
    // can start over without another init.
    agent.reset();
    EXPECT_TRUE(agent.context().history.empty());
    EXPECT_EQ(agent.config().model, "kept");
    EXPECT_EQ(agent.toolNames(), std::vector<std::string>{"read"});
    EXPECT_EQ(agent.systemPrompt(), "prompt");
    EXPECT_TRUE(agent.streamEnabled());
    EXPECT_EQ(agent.thinkMode(), ThinkMode::Off);
}

TEST(QvAgentObjectDeathTest, ProgrammingErrors)
{
    // A tool that already has a parent must not be added, because two owners would both claim it.
    // EXPECT_DEATH runs the block in a child process and matches that child's standard error,
    // which is why standard output is redirected there. The pattern is a regular expression, hence
    // the escaped parentheses.
    EXPECT_DEATH(
        {
            dup2(2, 1); // the fatal record goes to the console's standard output
            QvAgent agent;
            QvObject owner;
            auto* owned = new FakeTool("x");
            owned->setParent(&owner);
            agent.addTool(owned);
        },
        "tool->parent\\(\\) == nullptr");
    // A request that is merely held in an open transaction already makes the agent active, and
    // changing the stream mode on an active agent ends the process.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            QvAgent agent;
            agent.transaction();
            agent.request("held in the batch");
            agent.setStreamEnabled(true);
        },
        "!m_isActive");
}
