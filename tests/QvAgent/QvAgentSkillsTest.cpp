/*
 * Checks how skills get from text files into a searchable list. A table feeds file texts to the
 * single-file loader, which answers with a skill or an error message compared in full. The
 * directory tests scan fixtures and temporary folders, where a skill that fails leaves a logged
 * warning instead of an error. The last test fills a list by hand and checks lookup, summary and
 * clearing.
 */
#include "QvAgent/QvAgentSkills.h"

#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kSkills = QV_TEST_FIXTURES "/skills";

} // namespace

TEST(QvAgentSkills, LoadSkillTable)
{
    // An empty error marks a row that must load, and then name, description and body are compared.
    // In the other rows these three stay empty and are not looked at.
    struct Case
    {
        const char* what;
        std::string file;
        std::string name, description, body; // expected skill
        std::string error; // expected error message, "<path>" standing for the path
    };
    // The loader is called with "dir" as the directory name, so an expected name of "dir" shows
    // the fallback. Quotes come off only as a matching pair, and blanks inside them go too: `"
    // quoted "` becomes `quoted`, while a lone `'` or the mixed `'x"` stays as written. The blank
    // after the colon may be absent, as in `name:x`.
    const Case cases[] = {
        {"five lines", "---\nname: demo\ndescription: does a thing\n---\nStep one.", "demo", "does a thing",
            "Step one.", ""},
        {"no name line: the directory's", "---\ndescription: d\n---\nbody\n", "dir", "d", "body", ""},
        {"quotes", "---\nname: \" quoted \"\ndescription: 'single'\n---\nb", "quoted", "single", "b", ""},
        {"one quote stays", "---\nname: '\ndescription: \"\n---\nb", "'", "\"", "b", ""},
        {"mixed quotes stay", "---\nname: 'x\"\ndescription: d\n---\nb", "'x\"", "d", "b", ""},
        {"later line wins", "---\nname: a\nname: b\ndescription: one\ndescription: two\n---\nb", "b", "two", "b", ""},
        {"keys are case-sensitive", "---\nName: big\ndescription: d\n---\nb", "dir", "d", "b", ""},
        {"indented lines count", "  ---  \n   name: spaced  \n\tdescription: d\n  ---\n\n  body  \n\n", "spaced", "d",
            "body", ""},
        {"body keeps inner lines", "---\ndescription: d\n---\n\n# Title\n\n- step\n", "dir", "d", "# Title\n\n- step",
            ""},
        {"byte-order mark and CRLF", "\xEF\xBB\xBF---\r\ndescription: d\r\n---\r\nb\r\n", "dir", "d", "b", ""},
        {"unknown lines ignored", "---\nversion: 2\ndescription: d\nname:x\n---\nb", "x", "d", "b", ""},
        {"first line not dashes", "name: x\n---\ndescription: d\n---\nb", "", "", "",
            "Skill format error: file must start with '---' front matter: <path>"},
        {"empty file", "", "", "", "", "Skill format error: file must start with '---' front matter: <path>"},
        {"only dashes, no newline", "---", "", "", "", "Skill format error: unclosed '---' front matter: <path>"},
        {"never closed", "---\nname: x\ndescription: d\nbody", "", "", "",
            "Skill format error: unclosed '---' front matter: <path>"},
        {"no description", "---\nname: x\n---\nbody", "", "", "",
            "Skill format error: missing or invalid 'description' in front matter"},
        {"empty quoted description", "---\ndescription: ''\n---\nbody", "", "", "",
            "Skill format error: missing or invalid 'description' in front matter"},
        {"blank body", "---\ndescription: d\n---\n\n \t\n", "", "", "",
            "Skill format error: missing or invalid skill body"},
        {"closing line ends the file", "---\ndescription: d\n---", "", "", "",
            "Skill format error: missing or invalid skill body"},
    };
    QvTestTempDir dir;
    for (const Case& c : cases) {
        dir.save("skill.md", c.file);
        const std::string path = dir.file("skill.md");
        QvResult<SkillDefine> r = QvAgentSkills::loadSkill("dir", path);
        if (c.error.empty()) {
            // ASSERT ends the whole test, because the value() calls below need a successful
            // result; a failed EXPECT lets the remaining rows run.
            ASSERT_TRUE(r.isOk()) << c.what << ": " << r.errorMessage();
            EXPECT_EQ(r.value().name, c.name) << c.what;
            EXPECT_EQ(r.value().description, c.description) << c.what;
            EXPECT_EQ(r.value().body, c.body) << c.what;
            continue;
        }
        ASSERT_TRUE(r.isError()) << c.what;
        EXPECT_EQ(r.errorCode(), 1) << c.what;
        std::string expected = c.error;
        // The path is known only at run time, so the six characters of the placeholder are swapped
        // for it. Messages without one, such as that for a missing description, give npos and are
        // compared unchanged.
        const size_t at = expected.find("<path>");
        if (at != std::string::npos)
            expected.replace(at, 6, path);
        EXPECT_EQ(r.errorMessage(), expected) << c.what;
    }
    QvResult<SkillDefine> missing = QvAgentSkills::loadSkill("x", dir.file("absent.md"));
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.errorMessage(), "Failed to open skill file: " + dir.file("absent.md"));
}

// The first directory wins by directory name; a broken skill is warned about and skipped.
TEST(QvAgentSkills, LoadFromDirectoriesInOrder)
{
    QvAgentSkills skills;
    QvTestConsole console(2);
    skills.loadFromDir(kSkills + "/one");
    skills.loadFromDir(kSkills + "/two/");
    skills.loadFromDir(kSkills + "/missing");
    const std::string log = console.take();

    // The list is compared whole, so an extra skill or another order fails, and neither broken nor
    // nofile may appear.
    EXPECT_EQ(skills.names(), (std::vector<std::string>{"demo", "noname", "other", "renamed", "zeta"}));
    EXPECT_EQ(skills.find("demo")->body, "Step one.");
    EXPECT_EQ(skills.find("noname")->description, "takes its directory name");
    EXPECT_EQ(skills.find("renamed")->body, "Renamed body.");
    EXPECT_EQ(skills.find("zeta")->description, "windows line ends");
    // Line ends inside the body keep their carriage return; a trailing one goes, as the CRLF row
    // of the table shows with `b\r\n` giving `b`.
    EXPECT_EQ(skills.find("zeta")->body, "Line one.\r\nLine two.");

    // The items are joined as the debug stream joins them: blanks between, texts quoted and escaped.
    EXPECT_NE(log.find("QvAgent: skip skill \" \"broken\" \" :  \"Skill format error: missing or invalid "
                       "\\'description\\' in front matter\""),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("QvAgent: skip skill \" \"nofile\" \" :  \"Failed to open skill file: " + kSkills
                  + "/one/nofile/skill.md\""),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("notes"), std::string::npos) << log;
    EXPECT_EQ(log.find("missing"), log.find("missing or invalid")) << "a missing directory is silent: " << log;
}

// Two skills whose front matter gives the same name both load; lookups find the first.
TEST(QvAgentSkills, SameNameFromFrontMatterLoadsTwice)
{
    QvTestTempDir dir;
    ASSERT_EQ(dir.shell("mkdir a b"), 0);
    dir.save("a/skill.md", "---\nname: same\ndescription: first\n---\nA");
    dir.save("b/skill.md", "---\nname: same\ndescription: second\n---\nB");
    QvAgentSkills skills;
    skills.loadFromDir(dir.path());
    EXPECT_EQ(skills.names(), (std::vector<std::string>{"same", "same"}));
    EXPECT_EQ(skills.find("same")->body, "A");
    // Names match exactly: neither a different case nor a trailing blank finds the skill, and a
    // failed lookup gives a null pointer.
    EXPECT_EQ(skills.find("Same"), nullptr);
    EXPECT_EQ(skills.find("same "), nullptr);
}

TEST(QvAgentSkills, AddFindAndSummary)
{
    QvAgentSkills skills;
    // With no skills the summary is an empty string, without even the heading.
    EXPECT_EQ(skills.buildSummary(), "");
    EXPECT_TRUE(skills.empty());
    skills.add({"a", "x", "body a"});
    skills.add({"b", "y", "body b"});
    skills.add({"a", "again", "shadowed"});
    // The summary follows the order of adding and shows the shadowed second a as well. Bodies are
    // left out; the closing line tells the reader to fetch details with read_skill before using a
    // skill.
    EXPECT_EQ(skills.buildSummary(), "\n## 技能列表\na: x\nb: y\na: again\n使用skill前先用read_skill读取技能详情");
    EXPECT_EQ(skills.find("a")->body, "body a");
    // find hands out a pointer into the list itself, not to a copy, so the edit shows up at index
    // 1.
    skills.find("b")->body = "changed";
    EXPECT_EQ(skills.list()[1].body, "changed");
    skills.clear();
    EXPECT_EQ(skills.find("a"), nullptr);
}
