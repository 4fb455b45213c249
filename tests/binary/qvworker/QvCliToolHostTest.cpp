/*
 * Checks what an agent's tools are allowed to reach, from the host's settings up to running tools.
 * The first tests turn a parsed configuration record into terminal rules with refresh() and read
 * files through the host. The later ones start a QvAgentCli or a QvAgentCliTask on real temporary
 * directories, where symbolic and hard links give one file several names. Those set the secret's
 * path on the QvAgentCli before init(), since init() is where a bad layout is refused.
 */
#include "binary/qvworker/QvCliToolHost.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "binary/qvworker/QvAgentCli.h"
#include "binary/qvworker/QvAgentCliTask.h"
#include "binary/qvworker/QvCliConfigIO.h"
#include "tests/common/QvTestCodeHost.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds a record from a minimal model entry with further members pasted behind it. The text must
// therefore be empty or begin with a comma, and must leave the outer brace open, as that is added
// here. A parse failure marks the test failed but still returns the record.
QvCliConfig loaded(const std::string& rest)
{
    Json::Value root;
    EXPECT_TRUE(
        Json::Reader().parse(R"({"llm":{"models":[{"name":"m","url":"u","contextWindow":1}]})" + rest + "}", root));
    QvCliConfig config;
    std::string error;
    EXPECT_TRUE(qvCliParseConfig(root, config, error)) << error;
    return config;
}

TEST(QvCliToolHost, WithoutAConfigurationTheDefaultsStay)
{
    QvCliToolHost host(nullptr);
    host.refresh();
    const QvVirtualTerminalConfig* c = host.toolTerminalConfig();
    // The tools get a pointer to the host's own member, not a copy, so a later refresh() shows
    // through it.
    EXPECT_EQ(c, &host.terminalConfig);
    EXPECT_EQ(c->profile, ProfileStandard);
    EXPECT_EQ(c->workspaceAccess, AccessAll);
    EXPECT_EQ(c->trustedAccess, AccessRead | AccessExecute);
    EXPECT_EQ(c->outsideAccess, AccessRead);
    // Unknown programs and the network are allowed by default, package managers are not.
    EXPECT_TRUE(c->allowUnknownPrograms && c->allowNetwork && !c->allowPackageManager);
    EXPECT_TRUE(c->zone.rootDir.empty() && c->zone.trustedDirs.empty() && c->programs.empty());
    std::string error;
    EXPECT_FALSE(host.toolIsBuildRunning());
    EXPECT_FALSE(host.toolBuildProject(error));
    EXPECT_EQ(error, "当前宿主不支持打包/发布");
    EXPECT_EQ(host.toolBuildFinished(), nullptr);
}

TEST(QvCliToolHost, RefreshAppliesTheProfileThenTheFlagsTheFileGave)
{
    // A trusted directory is read-only unless its entry ends in ":rw": "/t:rw" gives the path "/t"
    // and writable, "/r" stays read-only.
    QvCliConfig strict = loaded(R"(,"terminal":{"profile":"strict","rootDir":"/w",
        "trustedDirs":["/t:rw","/r"],"programs":{"Node":"/usr/bin/node"}})");
    // Set on the record directly, to show that refresh() carries these extra entries over as well.
    strict.extraMap["k"] = "v";
    QvCliToolHost host(&strict);
    host.refresh();
    const QvVirtualTerminalConfig& c = host.terminalConfig;
    EXPECT_EQ(c.profile, ProfileStrict);
    EXPECT_FALSE(c.allowNetwork);
    EXPECT_FALSE(c.allowUnknownPrograms);
    EXPECT_TRUE(c.strictProgramNames);
    EXPECT_EQ(c.zone.rootDir, "/w");
    ASSERT_EQ(c.zone.trustedDirs.size(), 2u);
    EXPECT_EQ(c.zone.trustedDirs[0].path, "/t");
    EXPECT_TRUE(c.zone.trustedDirs[0].writable);
    EXPECT_FALSE(c.zone.trustedDirs[1].writable);
    // The program was given as "Node" and is stored under the lower-case key "node"; its path
    // keeps its spelling.
    EXPECT_EQ(c.programs, (std::map<std::string, std::string>{{"node", "/usr/bin/node"}}));
    EXPECT_EQ(c.extraMap, (std::map<std::string, std::string>{{"k", "v"}}));

    // The profile is applied first and the explicit flags after it. Strict alone turned network
    // and unknown programs off above; here the flags turn them on again.
    QvCliConfig allowed = loaded(
        R"(,"terminal":{"profile":"strict","allowNetwork":true,"allowPackageManager":true,"allowUnknownPrograms":true}})");
    QvCliToolHost open(&allowed);
    open.refresh();
    EXPECT_TRUE(open.terminalConfig.allowNetwork);
    EXPECT_TRUE(open.terminalConfig.allowPackageManager);
    EXPECT_TRUE(open.terminalConfig.allowUnknownPrograms);

    // The same rule in the other direction: the file denies the network, while the package
    // manager, which it does not mention, keeps the value of the loose profile.
    QvCliConfig loose = loaded(R"(,"terminal":{"profile":"loose","allowNetwork":false}})");
    QvCliToolHost looseHost(&loose);
    looseHost.refresh();
    EXPECT_FALSE(looseHost.terminalConfig.allowNetwork);
    EXPECT_TRUE(looseHost.terminalConfig.allowPackageManager);
    EXPECT_EQ(looseHost.terminalConfig.trustedAccess, AccessAll);

    // The bound record is read only when refreshed.
    loose.rootDir = "/other";
    EXPECT_EQ(looseHost.terminalConfig.zone.rootDir, "");
    looseHost.refresh();
    EXPECT_EQ(looseHost.terminalConfig.zone.rootDir, "/other");
}

TEST(QvCliToolHost, ReadsWholeFilesUpToEightMebibytes)
{
    QvTestTempDir dir;
    QvCliToolHost host(nullptr);
    const std::string limit = dir.path() + "/limit.bin";
    const std::string over = dir.path() + "/over.bin";
    const std::string empty = dir.path() + "/empty.txt";
    const std::string binary = dir.path() + "/bytes.bin";
    // The length is given because the text holds a zero byte at which a plain literal would end.
    // With invalid UTF-8 and a cut-off character at the end, it comes back equal only if the bytes
    // are not converted.
    const std::string bytes("\xff\xfe\0\x80 \xe4\xb8", 7);
    // 8 * 1024 * 1024 is 8388608: a file of just that size is read, one byte more is refused.
    ASSERT_TRUE(qvTestWriteFile(limit, std::string(8388608, 'a')));
    ASSERT_TRUE(qvTestWriteFile(over, std::string(8388609, 'a')));
    ASSERT_TRUE(qvTestWriteFile(empty, ""));
    ASSERT_TRUE(qvTestWriteFile(binary, bytes));

    std::string content;
    // A successful read must leave the error text as it was, so it starts with a marker.
    std::string error = "kept";
    EXPECT_TRUE(host.toolReadFile(limit, content, error));
    EXPECT_EQ(content.size(), 8388608u);
    EXPECT_EQ(error, "kept");
    // Old content shows that a read replaces the text, even when the file is empty.
    content = "old";
    EXPECT_TRUE(host.toolReadFile(empty, content, error));
    EXPECT_EQ(content, "");
    EXPECT_TRUE(host.toolReadFile(binary, content, error));
    EXPECT_EQ(content, bytes);

    // A sparse file beyond 2 GiB is refused by its size, not read.
    const std::string huge = dir.path() + "/huge.bin";
    ASSERT_TRUE(qvTestWriteFile(huge, ""));
    // 3 << 30 is 3221225472, too large for a 32-bit int, hence the cast before the shift. The file
    // grows without its data being written.
    ASSERT_EQ(::truncate(huge.c_str(), off_t(3) << 30), 0);
    struct Case
    {
        std::string path;
        std::string error;
    } refused[] = {
        {over, "文件过大(>8MB), 读不了: " + over + "  可以改用终端里的命令按需处理"},
        {huge, "文件过大(>8MB), 读不了: " + huge + "  可以改用终端里的命令按需处理"},
        {dir.path() + "/none", "文件不存在: " + dir.path() + "/none"},
        {dir.path(), "这是一个目录(用 list_dir): " + dir.path()},
    };
    for (const Case& c : refused) {
        // Set anew for each case, since a refusal must not clear or partly fill the caller's text.
        content = "untouched";
        EXPECT_FALSE(host.toolReadFile(c.path, content, error)) << c.path;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(content, "untouched");
    }
    if (::geteuid() != 0) { // root reads anything
        ASSERT_EQ(::chmod(binary.c_str(), 0), 0);
        EXPECT_FALSE(host.toolReadFile(binary, content, error));
        EXPECT_EQ(error, "打开文件失败(权限?): " + binary);
        // Still the marker from the last pass of the loop above, as no read has succeeded since.
        EXPECT_EQ(content, "untouched");
    }
}

} // namespace

// The task's tools get the agent's configuration file as a secret: no tool reads it, writes it or
// edits it, under its name, through a link or by a second name (hard link), and no answer quotes it.
TEST(QvCliToolHost, NoToolOfATaskTouchesTheAgentsConfiguration)
{
    QvTestTempDir root("qvws");
    // The token stands in the file twice, which matters for the edits below.
    const std::string config = "{\n  \"server\": {\"token\": \"t0ken\"},\n  \"again\": \"t0ken\"\n}\n";
    ASSERT_TRUE(root.save("agent.json", config));
    ASSERT_EQ(symlink(root.file("agent.json").c_str(), root.file("link.json").c_str()), 0);
    ASSERT_EQ(link(root.file("agent.json").c_str(), root.file("hard.json").c_str()), 0);
    QvAgentCli cli;
    // This path is what marks the file as the secret. The task takes its settings from the record
    // below and not from this file.
    cli.configFile = root.file("agent.json");
    QvAgentCliTask task(&cli, nullptr);
    QvCliConfig c;
    c.rootDir = root.path();
    c.models = {{"m", "http://127.0.0.1:9/v1", "", 100000}};
    c.model = "m";
    // Turns off what the test does not need and leaves the file tools on.
    c.allowTerminal = false;
    c.networkEnabled = false;
    c.memoryEnabled = false;
    c.mcpEnabled = false;
    c.allowFileTools = true;
    std::string error;
    ASSERT_TRUE(task.init(c, error)) << error;
    auto tool = [&](const std::string& name) -> QvAgentTool* {
        for (QvAgentTool* t : task.tools)
            if (t->toolName() == name)
                return t;
        return nullptr;
    };
    struct Case
    {
        const char* tool;
        Json::Value args;
    };
    std::vector<Case> cases;
    // Three names with five calls each make 15 cases, one argument object being altered from call
    // to call.
    for (const char* path : {"agent.json", "link.json", "hard.json"}) {
        Json::Value a;
        a["path"] = path;
        cases.push_back({"read_file", a});
        a["content"] = "{}";
        cases.push_back({"write_file", a});
        cases.push_back({"append_file", a});
        // The edit takes an old and a new text in place of whole content.
        a.removeMember("content");
        a["old_str"] = "t0ken";
        a["new_str"] = "x";
        cases.push_back({"modify_file", a});
        // The old text occurs twice, so the plain edit might be refused as ambiguous. Asking for
        // all occurrences takes that reason away.
        a["replace_all"] = true;
        cases.push_back({"modify_file", a});
    }
    for (const Case& k : cases) {
        QvAgentTool* t = tool(k.tool);
        ASSERT_NE(t, nullptr) << k.tool;
        const ToolCallResult result = qvTestCallTool(*t, k.args);
        EXPECT_FALSE(result.ok) << k.tool << " " << k.args;
        EXPECT_EQ(result.result.find("t0ken"), std::string::npos) << k.tool << " " << k.args;
        // Loaded again after each call, so a change is reported with the call that made it.
        EXPECT_EQ(root.load("agent.json"), config) << k.tool << " " << k.args;
    }
}

// A host whose workspace or writable trusted directory holds one of its secrets does not start:
// programs there could move the file or link it where they read. Judged on the names as given and
// on the resolved ones; a secret that is only named through a link there stays outside.
TEST(QvCliToolHost, NoHostStartsWithASecretWhereProgramsWrite)
{
    QvTestTempDir dir("qvsec");
    for (const char* sub : {"ws", "ro", "rw", "out"})
        ASSERT_TRUE(QvDir().mkpath(dir.file(sub)));
    // "linked" is a second name for "out", used below both as a workspace and inside a secret's
    // path.
    ASSERT_EQ(symlink(dir.file("out").c_str(), dir.file("linked").c_str()), 0);
    // The target is not created until after the table, so during those cases this link leads to a
    // missing file. The verdicts must come out right for files that do not exist yet.
    ASSERT_EQ(symlink(dir.file("out/agent.json").c_str(), dir.file("ws/agent.json").c_str()), 0);
    struct Case
    {
        std::string config;
        std::string root;
        PermissionProfile profile;
        bool starts;
    };
    // "ws/agent.json" starts because it is a link that leads to "out", whereas "ws/sub/agent.json"
    // really lies in the workspace. "ro" is refused under the loose profile alone, which grants
    // full access to trusted directories. With "linked" as workspace the root resolves to "out",
    // and with "linked" in the secret's path the secret does; each is refused when the other side
    // is "out".
    const std::vector<Case> cases = {
        {dir.file("out/agent.json"), dir.file("ws"), ProfileStandard, true},
        {dir.file("ws/agent.json"), dir.file("ws"), ProfileStandard, true},
        {dir.file("ro/agent.json"), dir.file("ws"), ProfileStandard, true},
        {dir.file("ws/sub/agent.json"), dir.file("ws"), ProfileStandard, false},
        {dir.file("rw/agent.json"), dir.file("ws"), ProfileStandard, false},
        {dir.file("ro/agent.json"), dir.file("ws"), ProfileLoose, false},
        {dir.file("out/agent.json"), dir.file("linked"), ProfileStandard, false},
        {dir.file("linked/agent.json"), dir.file("out"), ProfileStandard, false},
        {dir.file("linked/agent.json"), dir.file("ws"), ProfileStandard, true},
    };
    for (const Case& c : cases) {
        QvCliConfig config;
        config.rootDir = c.root;
        config.profile = c.profile;
        // The flag says whether the directory is writable.
        config.trustedDirs = {{dir.file("ro"), false}, {dir.file("rw"), true}};
        QvAgentCli host;
        host.configFile = c.config;
        std::string error;
        EXPECT_EQ(host.init(config, error), c.starts) << c.config << " in " << c.root;
        if (!c.starts) {
            EXPECT_EQ(error,
                "工作区或可写的授信目录里有代理自己的机密文件, 终端里的程序能读到或挪走它: " + c.config
                    + "。请把它移到这些目录之外, 或换一个工作区");
        }
        QvAgentCli other;
        // A path listed as a further secret must get the same verdict as the configuration file.
        other.secretPaths = {c.config};
        EXPECT_EQ(other.init(config, error), c.starts) << c.config << " as a further secret";
    }
    // Nor with a secret that has a second name anywhere: programs may read it there.
    const std::string secret = dir.file("out/agent.json");
    ASSERT_TRUE(dir.save("out/agent.json", "{}"));
    // One extra name makes the count of 1 in the message below. The secret itself lies outside the
    // workspace, so its place is no reason to refuse.
    ASSERT_EQ(link(secret.c_str(), dir.file("other.json").c_str()), 0);
    QvCliConfig config;
    config.rootDir = dir.file("ws");
    QvAgentCli linked;
    linked.configFile = secret;
    std::string error;
    EXPECT_FALSE(linked.init(config, error));
    EXPECT_EQ(error,
        "代理自己的机密文件另有 1 个硬链接(别的名字), 终端里的程序能经由它们读到: " + secret + "。请删掉它的其它名字");
    ASSERT_EQ(unlink(dir.file("other.json").c_str()), 0);
    // Same record and same secret with a fresh host: once the second name is gone it starts, which
    // ties the refusal to the link count.
    QvAgentCli single;
    single.configFile = secret;
    EXPECT_TRUE(single.init(config, error)) << error;
}

// A workspace named through a link is resolved when the task starts: the rules and the terminal
// keep the place it named then, so a link turned elsewhere later leads no command there.
TEST(QvAgentCliTaskWorkspace, ALinkedWorkspaceIsResolvedOnceAtTheStart)
{
    QvTestTempDir dir("qvlinkws");
    ASSERT_TRUE(QvDir().mkpath(dir.file("real")));
    ASSERT_TRUE(QvDir().mkpath(dir.file("victim")));
    ASSERT_TRUE(dir.save("victim/victim.txt", "precious"));
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("ws").c_str()), 0);
    QvAgentCli cli;
    QvAgentCliTask task(&cli, nullptr);
    QvCliConfig c;
    c.rootDir = dir.file("ws");
    c.models = {{"m", "http://127.0.0.1:9/v1", "", 100000}};
    c.model = "m";
    c.networkEnabled = false;
    c.memoryEnabled = false;
    c.mcpEnabled = false;
    // The script below starts python3, so its path is given here.
    c.programs = {{"python3", "/usr/bin/python3"}};
    std::string error;
    ASSERT_TRUE(task.init(c, error)) << error;
    // Both the task's record and the terminal's rules hold the resolved directory, not the name of
    // the link.
    EXPECT_EQ(task.config.rootDir, dir.file("real"));
    EXPECT_EQ(task.toolHost.toolTerminalConfig()->zone.rootDir, dir.file("real"));

    // The link is turned to the other directory after init(), so a command that went through the
    // name again would land there.
    ASSERT_EQ(unlink(dir.file("ws").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("ws").c_str()), 0);
    QvAgentTool* terminal = nullptr;
    for (QvAgentTool* t : task.tools)
        if (t->toolName() == "terminal_run")
            terminal = t;
    ASSERT_NE(terminal, nullptr);
    std::vector<ToolCallResult> results;
    QvObject receiver;
    // The result comes by signal, so the receiver is connected before the call and the loop is
    // pumped afterwards.
    connect(&terminal->sigResult, &receiver, [&](ToolCallResult r) { results.push_back(r); });
    ToolCall call;
    call.id = "c1";
    call.name = "terminal_run";
    // Three probes in one command: the shell reports its directory, rm would delete the file if it
    // ran in "victim", and a separate program creates a file wherever it was started. With -f, rm
    // does not complain that "real" has no such file.
    call.args["command"] = "pwd; rm -f victim.txt; python3 -c \"open('made','w').write('x')\"";
    terminal->call(call);
    ASSERT_TRUE(pumpUntil([&] { return !results.empty(); }, 30000));
    // The line end belongs to the match, so a longer path that merely starts the same does not
    // pass.
    EXPECT_NE(results[0].result.find(dir.file("real") + "\n"), std::string::npos) << results[0].result;
    EXPECT_EQ(dir.load("victim/victim.txt"), "precious") << results[0].result;
    EXPECT_FALSE(QvFileInfo::exists(dir.file("victim/made"))) << results[0].result;
    EXPECT_TRUE(QvFileInfo::exists(dir.file("real/made"))) << results[0].result;
}
