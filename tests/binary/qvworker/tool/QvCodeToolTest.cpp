/*
 * Checks what code tools share: turning a path argument into a full path, deciding whether it may
 * be read or written, emitting a result, describing a parameter, reading through the host and
 * splitting a command line. Tests that need a workspace bind a ProbeTool to a FixedHost and then
 * edit the host's config in place. The host returns a pointer to its own config, so an edit counts
 * from the next check on without binding again.
 */
#include "binary/qvworker/tool/QvCodeTool.h"

#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Echoes the path as content, so a test sees which path reached the host without touching the
// disk. The build hooks keep the interface's defaults.
class FixedHost : public ICodeToolHost
{
public:
    QvVirtualTerminalConfig config;

    const QvVirtualTerminalConfig* toolTerminalConfig() const override { return &config; }
    bool toolReadFile(const std::string& path, std::string& content, std::string&) override
    {
        content = "read " + path;
        return true;
    }
};

class ProbeTool : public QvCodeTool
{
public:
    // Success is paired with a denial reason on purpose: the reason must neither suppress the
    // result nor change its ok flag.
    void call(const ToolCall& call) override { finish(call, true, "done", DenyReadOnly); }
};

TEST(QvCodeTool, FullPathJoinsRelativePathsToTheWorkspaceWithoutConfiningThem)
{
    FixedHost host;
    host.config.zone.rootDir = "/ws";
    ProbeTool tool;
    // With no host there is nothing to join to, so the path is only normalised: "." goes and
    // "b/.." cancels out.
    EXPECT_EQ(tool.fullPath("a/./b/../c.txt"), "a/c.txt");
    tool.setHost(&host);
    EXPECT_EQ(tool.fullPath("a.txt"), "/ws/a.txt");
    // "/ws/../etc/passwd" collapses to "/etc/passwd". Resolving does not keep a path inside the
    // workspace; refusing it is left to checkPathPermission.
    EXPECT_EQ(tool.fullPath("../etc/passwd"), "/etc/passwd");
    EXPECT_EQ(tool.fullPath("/opt//x/"), "/opt/x");
    host.config.zone.rootDir.clear();
    EXPECT_EQ(tool.fullPath("a/./b//c"), "a/b/c");
}

TEST(QvCodeTool, PermissionFollowsTheZonesOfTheRecord)
{
    FixedHost host;
    host.config.zone.rootDir = "/ws";
    ProbeTool tool;
    EXPECT_EQ(tool.checkPathPermission(ToolWrite, "/etc/x"), DenyNone) << "no host, no limits";
    tool.setHost(&host);
    for (PermissionProfile profile : {ProfileStrict, ProfileStandard, ProfileLoose}) {
        host.config.applyProfile(profile);
        // The machine's temporary directory is no zone: programs may not write there either.
        EXPECT_EQ(tool.checkPathPermission(ToolWrite, "/tmp/x"), DenyReadOnly);
        EXPECT_EQ(tool.checkPathPermission(ToolWrite, "/etc/x"), DenyReadOnly);
        EXPECT_EQ(tool.checkPathPermission(ToolRead, "../etc/passwd"), DenyNone);
        EXPECT_EQ(tool.checkPathPermission(ToolWrite, "../etc/passwd"), DenyReadOnly);
        EXPECT_EQ(tool.checkPathPermission(ToolWrite, "src/new.cpp"), DenyNone);
    }
    // Taking outside access away stops reads too, and the reason becomes DenyZoneOperation instead
    // of DenyReadOnly.
    host.config.outsideAccess = 0;
    EXPECT_EQ(tool.checkPathPermission(ToolRead, "/etc/x"), DenyZoneOperation);
    // A secret stays closed even inside the workspace. The relative name matches because it
    // becomes /ws/config.json first.
    host.config.secretPaths = {"/ws/config.json"};
    EXPECT_EQ(tool.checkPathPermission(ToolRead, "config.json"), DenyZoneOperation);
}

TEST(QvCodeTool, LinkInsideTheWorkspaceGrantsNothingWhereItLeads)
{
    QvTestTempDir dir;
    ASSERT_EQ(::symlink("/", (dir / "r").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", (dir / "etc-link").c_str()), 0);
    FixedHost host;
    host.config.zone.rootDir = dir.path();
    ProbeTool tool;
    tool.setHost(&host);
    // By its text the path lies in the workspace, but r leads to "/", so the decision has to be
    // made on /etc/x.
    EXPECT_EQ(tool.checkPathPermission(ToolWrite, "r/etc/x"), DenyReadOnly);
    EXPECT_EQ(tool.checkPathPermission(ToolWrite, "etc-link/new"), DenyReadOnly);
    EXPECT_EQ(tool.checkPathPermission(ToolRead, "r/etc/hostname"), DenyNone);
    EXPECT_EQ(tool.checkPathPermission(ToolWrite, "r/tmp/x"), DenyReadOnly) << "the machine's temporary directory";
    host.config.secretPaths = {"/etc/hostname"};
    EXPECT_EQ(tool.checkPathPermission(ToolRead, "r/etc/hostname"), DenyZoneOperation);
}

TEST(QvCodeTool, FinishEmitsOneResultWhateverTheReason)
{
    ProbeTool tool;
    QvObject receiver;
    std::vector<ToolCallResult> results;
    connect(&tool.sigResult, &receiver, [&](ToolCallResult result) { results.push_back(result); });
    ToolCall call;
    call.id = "call-7";
    tool.call(call);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].id, "call-7");
    EXPECT_TRUE(results[0].ok);
    EXPECT_EQ(results[0].result, "done");
}

TEST(QvCodeTool, MakeParamSetsOnlyNameTypeAndDescription)
{
    const ParamSchema param = QvCodeTool::makeParam("path", ParamString, "文件路径");
    // The whole JSON value is compared, so a surplus key fails the test as well.
    Json::Value expected;
    expected["type"] = "string";
    expected["description"] = "文件路径";
    EXPECT_EQ(param.name, "path");
    EXPECT_EQ(param.toJson(), expected);
}

TEST(QvCodeTool, ReadHostFileNeedsAHost)
{
    std::string content, error;
    EXPECT_FALSE(readHostFile(nullptr, "/x", content, error));
    EXPECT_EQ(error, "工具没有绑定宿主, 无法读文件");
    FixedHost host;
    EXPECT_TRUE(readHostFile(&host, "/x", content, error));
    EXPECT_EQ(content, "read /x");
    EXPECT_FALSE(host.toolIsBuildRunning());
    EXPECT_FALSE(host.toolBuildProject(error));
    EXPECT_EQ(error, "当前宿主不支持打包/发布");
    EXPECT_EQ(host.toolBuildFinished(), nullptr);
}

TEST(QvCodeTool, SplitCommandStrict)
{
    struct Case
    {
        std::string command;
        bool ok;
        std::vector<std::string> words;
        std::string error;
    };
    // Starts with the closing quote because each expected error puts the refused character right
    // before it.
    const std::string hint = "'（虚拟终端不支持管道、重定向与命令串联，请勿换用其它写法重试）";
    // Operators inside quotes are plain text, and empty quotes add no word. On failure the words
    // finished so far remain: "a b|c" leaves only "a", as "b" was still being built when '|' came.
    const std::vector<Case> cases = {
        {"ls -l \"my dir\"", true, {"ls", "-l", "my dir"}, ""},
        {"  a\t\tb  ", true, {"a", "b"}, ""},
        {"", true, {}, ""},
        {"echo '' \"\"", true, {"echo"}, ""},
        {"echo 'a>b' \"x|y\"", true, {"echo", "a>b", "x|y"}, ""},
        {"pre\"fix s\"uffix", true, {"prefix suffix"}, ""},
        {"a b|c", false, {"a"}, "命令中不允许出现 '|" + hint},
        {"a&&b", false, {}, "命令中不允许出现 '&" + hint},
        {"x <in", false, {"x"}, "命令中不允许出现 '<" + hint},
        {"x ^y", false, {"x"}, "命令中不允许出现 '^" + hint},
        {"a\nb", false, {}, "命令不支持换行"},
        {"a\rb", false, {}, "命令不支持换行"},
        {"echo \"open", false, {"echo"}, "引号未闭合: echo \"open"},
    };
    for (const Case& c : cases) {
        // The stale entry shows that old words are cleared, even for an empty command.
        std::vector<std::string> words = {"stale"};
        std::string error;
        EXPECT_EQ(splitCommandStrict(c.command, words, error), c.ok) << c.command;
        EXPECT_EQ(words, c.words) << c.command;
        EXPECT_EQ(error, c.error) << c.command;
    }
}

} // namespace
