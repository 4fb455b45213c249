/*
 * Pins how a JSON configuration becomes a QvCliConfig, including defaults, normalised values, and
 * the exact text of each failure. Most tests build a small document with withModel, run it through
 * parsedConfig and inspect the returned Loaded; the file loader, the bot list and the low-level
 * reader have tests of their own. Parsing reports one error, the first one met, so several cases
 * depend on the order in which sections are read. The expected error strings are compared in full,
 * which makes a change of wording a test change too.
 */
#include "binary/qvworker/QvCliConfigIO.h"
#include "QvCore/QvDir.h"
#include "QvJson/QvJsonStream.h"
#include "binary/qvworker/QvAgentHubPacket.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

const std::string kModel = R"({"name":"m1","url":"http://llm/v1","contextWindow":32000})";
// A file with the one required section; `llm` holds further members of "llm", `rest` further
// root members (each with a leading comma).
std::string withModel(const std::string& rest, const std::string& llm = "")
{
    // The result is closed here, which is why both arguments must bring their own leading comma.
    // withModel(",\"nodes\":[]") gives {"llm":{"models":[...]},"nodes":[]}, and a third-level
    // addition such as ",\"maxRounds\":5" goes in `llm`, after the models array.
    return R"({"llm":{"models":[)" + kModel + "]" + llm + "}" + rest + "}";
}

// Outcome of one parse. Look at config only when ok is true; after a failure it may hold just the
// values read before the error.
struct Loaded
{
    bool ok = false;
    QvCliConfig config;
    std::string error;
};

Loaded parsedConfig(const std::string& text)
{
    Loaded out;
    Json::Value root;
    // Guards the test's own JSON: a typing mistake in a case is reported here with its text, apart
    // from the parser's verdict below. The root may be an array or a scalar, which the failure
    // cases use.
    EXPECT_TRUE(Json::Reader().parse(text, root)) << text;
    out.ok = qvCliParseConfig(root, out.config, out.error);
    return out;
}

TEST(QvCliConfig, ADefaultRecordHoldsTheDefaults)
{
    QvCliConfig c;
    EXPECT_TRUE(c.models.empty());
    EXPECT_EQ(c.taskQueues, 4);
    EXPECT_EQ(c.profile, ProfileStandard);
    EXPECT_TRUE(c.networkEnabled);
    EXPECT_TRUE(c.serverHost.empty());
    EXPECT_EQ(c.agentName, "qvworker");
    EXPECT_EQ(c.serverPort, 8090);
    EXPECT_EQ(c.httpBind, "127.0.0.1");
    EXPECT_TRUE(c.body.isNull());
    EXPECT_TRUE(c.bots.empty());
    // Memory has three states for a bot, so that "not stated" can later fall back on the global
    // switch while an explicit off cannot.
    EXPECT_EQ(QvCliBotConfig().memory, QvCliBotConfig::MemoryUnset);
    EXPECT_EQ(QvCliNodeConfig().port, 7500);
    EXPECT_EQ(QvCliMcpServer().transport, "stdio");
}

TEST(QvCliConfig, MemoryAndSkillPathsAreDerivedLexically)
{
    QvCliConfig c;
    // An empty rootDir means the current directory.
    EXPECT_EQ(qvCliMemoryDir(c), QvDir::currentPath() + "/.qvagent/memory");
    // The dot segments and the trailing slash are resolved in the text of the path: a/.. cancels
    // out and ./ disappears, leaving /srv/b/work.
    c.rootDir = "/srv/a/../b/./work/";
    EXPECT_EQ(qvCliMemoryDir(c), "/srv/b/work/.qvagent/memory");
    // Only the last component of memoryFile is used, with both slash kinds as separators, so
    // "../../etc/notes.md" becomes notes.md inside the memory directory. When that component is
    // empty or "..", as with "dir/", the default name takes its place. This keeps the file from
    // landing outside the directory.
    struct Case
    {
        const char* file;
        const char* name;
    } files[] = {
        {"", ".agent_memory.md"},
        {"../../etc/notes.md", "notes.md"},
        {"x\\y\\win.md", "win.md"},
        {"..", ".agent_memory.md"},
        {"dir/", ".agent_memory.md"},
    };
    for (const Case& f : files) {
        c.memoryFile = f.file;
        EXPECT_EQ(qvCliMemoryFilePath(c), std::string("/srv/b/work/.qvagent/memory/") + f.name) << f.file;
    }

    // The environment belongs to the whole process, so the value is put back at the end. It is
    // copied into a string because the pointer from getenv may not survive unsetenv or setenv;
    // afterwards the pointer serves only to tell an unset variable from an empty one.
    const char* saved = std::getenv("USERPROFILE");
    const std::string savedValue = saved ? saved : "";
    unsetenv("USERPROFILE");
    QvCliConfig s;
    EXPECT_EQ(qvCliGlobalSkillsDir(s), "");
    // A directory already called .qvagent, compared without regard to case, is kept as spelled.
    // Any other one gets /.qvagent appended, and USERPROFILE is consulted only while skillsDir is
    // empty.
    s.skillsDir = "/home/u/.QvAgent";
    EXPECT_EQ(qvCliGlobalSkillsDir(s), "/home/u/.QvAgent");
    s.skillsDir = "/home/u/skills/";
    EXPECT_EQ(qvCliGlobalSkillsDir(s), "/home/u/skills/.qvagent");
    s.skillsDir.clear();
    setenv("USERPROFILE", "/home/p", 1);
    EXPECT_EQ(qvCliGlobalSkillsDir(s), "/home/p/.qvagent");
    if (saved)
        setenv("USERPROFILE", savedValue.c_str(), 1);
    else
        unsetenv("USERPROFILE");
}

TEST(QvCliConfig, ContextWindowsAreLookedUpByExactName)
{
    Loaded l =
        parsedConfig(R"({"llm":{"models":[)" + kModel + R"(,{"name":"big","url":"u","contextWindow":128000}]}})");
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(qvCliContextWindow(l.config, "big"), 128000);
    // Lookup is case-sensitive, and 0 stands for a model that is not in the list.
    EXPECT_EQ(qvCliContextWindow(l.config, "Big"), 0);
    EXPECT_EQ(qvCliContextWindow(l.config, "m1"), 32000);
}

TEST(QvCliConfigFile, AFileWithOnlyModelsLoadsWithDefaults)
{
    Loaded l = parsedConfig(withModel(""));
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_TRUE(l.error.empty());
    const QvCliConfig& c = l.config;
    ASSERT_EQ(c.models.size(), 1u);
    EXPECT_EQ(c.models[0].url, "http://llm/v1");
    // With no model chosen elsewhere, the first entry of the list becomes the current one.
    EXPECT_EQ(c.model, "m1");
    EXPECT_TRUE(c.networkEnabled);
    // The companion flag records whether the file stated the value, so a default true can be told
    // from a written true.
    EXPECT_FALSE(c.networkEnabledSet);
    EXPECT_EQ(c.maxRounds, 100);
    EXPECT_EQ(c.thinking, 0);
    EXPECT_TRUE(c.body.isNull());
    // No server host is configured, so the agent id is not filled from agentName; the next test
    // has a host and gets it.
    EXPECT_EQ(c.serverAgentId, "");
    EXPECT_EQ(c.recycleSec, 900);
}

TEST(QvCliConfigFile, EveryKeyReachesItsMember)
{
    // The numbers are nearly all different, so a key that lands in the wrong member is noticed.
    // Edge cases are mixed in on purpose: padded strings, duplicate names, mixed case, entries of
    // the wrong type and an unknown section. None of them may turn into an error.
    Loaded l = parsedConfig(R"({
        "agentName": "bob", "version": "9", "extraTools": ["a", "", 5, "b", "a"],
        "llm": {"models": [{"name": " m1 ", "url": " u1 ", "token": " k ", "contextWindow": 10},
                           {"name": "m2", "url": "u2", "contextWindow": 20},
                           {"name": "m1", "url": "u3", "token": "k3", "contextWindow": 30}],
                "netTimeoutMs": 1, "maxRounds": 7.0, "maxRetries": 3, "maxFixRetries": 4, "retryDelayMs": 5,
                "thinking": "OFF", "body": {"temperature": 0.5}, "maxTokens": 512},
        "loop": {"enabled": false, "window": 11, "repeat": 12, "sameResult": 13, "pollRepeat": 14,
                 "pollSameResult": 15, "lineRepeat": 16, "blockRepeat": 17, "periodMax": 18, "periodRepeat": 19},
        "verify": {"maxRounds": 21, "timeoutMs": 22},
        "memory": {"enabled": false, "file": "mem.md", "maxBytes": 23},
        "system": {"extra": "ex", "extraFile": "ex.md"},
        "project": {"dir": "/p"}, "terminal": {"rootDir": "/t", "shellProgram": "/bin/bash", "recycleSec": 24,
            "allowTerminal": false, "allowFileTools": false, "profile": "LOOSE", "allowNetwork": false,
            "programs": {"Python": "/usr/bin/python3", "GIT": "", "x": 5},
            "trustedDirs": ["/a", "/b:RW", {"path": "/c", "writable": true}, {"path": "/d", "writable": "yes"}]},
        "skillsDir": "/s",
        "network": {"searchUrl": "http://s?q={q}", "proxyHost": "ph", "proxyPort": 3128, "proxyUser": "pu",
                    "proxyPassword": "pp"},
        "mcp": {"enabled": false, "servers": [{"command": "srv", "args": ["-x", "y"], "toolPrefix": "t_",
                                               "timeoutMs": 1, "callTimeoutMs": 2}]},
        "nodes": [{"host": "h1"}, {"name": "n2", "host": "h2", "port": 7600, "token": "nt"}],
        "logFile": "/l", "logRotateDaily": true, "http": {"bind": "0.0.0.0", "port": 1, "token": "ht"},
        "server": {"host": "hub", "port": 9000, "token": "st"},
        "task": {"queues": 0, "maxPending": -1, "keepAlive": 0, "idleRecycleSec": 5},
        // comments are fine in the file
        "unknown": {"ignored": true}
    })");
    ASSERT_TRUE(l.ok) << l.error;
    const QvCliConfig& c = l.config;
    EXPECT_EQ(c.agentName, "bob");
    EXPECT_EQ(c.version, "9");
    // From "a", "", 5, "b", "a" the empty, non-string and repeated entries are dropped without an
    // error, and first-seen order is kept.
    EXPECT_EQ(c.extraTools, (std::vector<std::string>{"a", "b"}));
    // The later entry of a name replaces the earlier one in place.
    ASSERT_EQ(c.models.size(), 2u);
    EXPECT_EQ(c.models[0].name, "m1");
    EXPECT_EQ(c.models[0].url, "u3");
    EXPECT_EQ(c.models[0].token, "k3");
    EXPECT_EQ(c.models[0].contextWindow, 30);
    EXPECT_EQ(c.models[1].name, "m2");
    EXPECT_EQ(c.model, "m1");
    EXPECT_EQ(c.netTimeoutMs, 1);
    // Written as 7.0 in the file: a number without a fractional part passes as an integer, while
    // 5.5 is refused in the failure table.
    EXPECT_EQ(c.maxRounds, 7);
    EXPECT_EQ(c.maxRetries, 3);
    EXPECT_EQ(c.maxFixRetries, 4);
    EXPECT_EQ(c.retryDelayMs, 5);
    // The setting is stored as 0 for auto, 1 for on and 2 for off, and words are matched without
    // regard to case.
    EXPECT_EQ(c.thinking, 2);
    // maxTokens has no member of its own; it is merged into the request body under the key
    // max_tokens.
    EXPECT_EQ(hubPackJsonText(c.body), R"({"max_tokens":512,"temperature":0.5})");
    EXPECT_FALSE(c.loopEnabled);
    EXPECT_EQ(std::vector<int>({c.loopWindow, c.loopRepeat, c.loopSameResult, c.loopPollRepeat, c.loopPollSameResult,
                  c.loopLineRepeat, c.loopBlockRepeat, c.loopPeriodMax, c.loopPeriodRepeat, c.verifyMaxRounds,
                  c.verifyTimeoutMs}),
        std::vector<int>({11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 22}));
    EXPECT_FALSE(c.memoryEnabled);
    EXPECT_EQ(c.memoryFile, "mem.md");
    EXPECT_EQ(c.memoryMaxBytes, 23);
    EXPECT_EQ(c.systemExtra, "ex");
    EXPECT_EQ(c.systemExtraFile, "ex.md");
    // Both project.dir (/p) and terminal.rootDir (/t) are given, and the terminal one wins.
    EXPECT_EQ(c.rootDir, "/t");
    EXPECT_EQ(c.skillsDir, "/s");
    EXPECT_EQ(c.shellProgram, "/bin/bash");
    EXPECT_EQ(c.recycleSec, 24);
    EXPECT_FALSE(c.allowTerminal);
    EXPECT_FALSE(c.allowFileTools);
    EXPECT_EQ(c.profile, ProfileLoose);
    EXPECT_FALSE(c.allowNetwork);
    EXPECT_TRUE(c.allowNetworkSet);
    // These two keys are absent from the terminal section, so their flags stay clear although
    // allowNetwork beside them is marked as set.
    EXPECT_FALSE(c.allowPackageManagerSet);
    EXPECT_FALSE(c.allowUnknownProgramsSet);
    // Program names are lowered to "python". GIT has an empty path and x is a number, so both are
    // dropped.
    EXPECT_EQ(c.programs, (std::map<std::string, std::string>{{"python", "/usr/bin/python3"}}));
    // Entries come as strings with an optional mode suffix or as objects. Without a suffix the
    // directory is read-only, and ":RW" works in any case. In the object form only a real boolean
    // grants writing: "yes" leaves the entry read-only and raises no error.
    ASSERT_EQ(c.trustedDirs.size(), 4u);
    EXPECT_EQ(c.trustedDirs[0].path, "/a");
    EXPECT_FALSE(c.trustedDirs[0].writable);
    EXPECT_EQ(c.trustedDirs[1].path, "/b");
    EXPECT_TRUE(c.trustedDirs[1].writable);
    EXPECT_TRUE(c.trustedDirs[2].writable);
    EXPECT_FALSE(c.trustedDirs[3].writable);
    // Turning off terminal.allowNetwork leaves this switch on; the two are separate settings.
    EXPECT_TRUE(c.networkEnabled);
    EXPECT_EQ(c.searchUrl, "http://s?q={q}");
    EXPECT_EQ(c.proxyHost, "ph");
    EXPECT_EQ(c.proxyPort, 3128);
    EXPECT_EQ(c.proxyUser, "pu");
    EXPECT_EQ(c.proxyPassword, "pp");
    EXPECT_FALSE(c.mcpEnabled);
    ASSERT_EQ(c.mcpServers.size(), 1u);
    // The entry states neither a name nor a transport: the transport defaults to stdio and the
    // name is taken from it.
    EXPECT_EQ(c.mcpServers[0].name, "stdio");
    EXPECT_EQ(c.mcpServers[0].args, (std::vector<std::string>{"-x", "y"}));
    EXPECT_EQ(c.mcpServers[0].toolPrefix, "t_");
    EXPECT_EQ(c.mcpServers[0].timeoutMs, 1);
    EXPECT_EQ(c.mcpServers[0].callTimeoutMs, 2);
    ASSERT_EQ(c.nodes.size(), 2u);
    // A node without a name is called host:port, here with the default port already filled in.
    EXPECT_EQ(c.nodes[0].name, "h1:7500");
    EXPECT_EQ(c.nodes[0].port, 7500);
    EXPECT_EQ(c.nodes[1].port, 7600);
    EXPECT_EQ(c.nodes[1].token, "nt");
    EXPECT_EQ(c.logFile, "/l");
    EXPECT_TRUE(c.logRotateDaily);
    EXPECT_EQ(c.httpBind, "0.0.0.0");
    EXPECT_EQ(c.serverHost, "hub");
    EXPECT_EQ(c.serverPort, 9000);
    EXPECT_EQ(c.serverToken, "st");
    EXPECT_EQ(c.serverAgentId, "bob");
    // A queue count of 0 falls back to 4, whereas maxPending and keepAlive are stored as written,
    // including -1 and 0.
    EXPECT_EQ(c.taskQueues, 4);
    EXPECT_EQ(c.taskMaxPending, -1);
    EXPECT_EQ(c.taskKeepAlive, 0);
    EXPECT_EQ(c.taskIdleRecycleSec, 5);
}

// Each situation of the failure table, with the error text it gives.
TEST(QvCliConfigFile, EveryFailureHasItsText)
{
    // One text covers a missing llm section, an empty models array and a models value that is not
    // an array.
    const std::string modelsError = "llm.models 必须是非空数组, 每项至少含 name、url 和 contextWindow";
    // Two kinds of error meet in this table. Broken rules and faulty list entries give their own
    // text, while wrong types of plain keys come out behind the prefix "配置项有误: ". Reading order
    // decides between them: with server.port 0, a bad http.port is reported because it is read
    // earlier, but a bad task.queues is not, because the server rule has failed by then.
    struct Case
    {
        // Some inputs probe a boundary. 4294967296 is 2^32 and does not fit an int, so the text
        // says an integer was expected and an integer was found. An empty model object is reported
        // for its contextWindow before its name and url. " on" is refused because thinking is not
        // trimmed, and a model name of one blank counts as empty because names are.
        std::string json;
        std::string error;
    } cases[] = {
        {"[1]", "配置根必须是 JSON 对象"},
        {"{}", modelsError},
        {R"({"llm":{"models":[]}})", modelsError},
        {R"({"llm":{"models":{}}})", modelsError},
        {R"({"llm":{"models":["m"]}})", "llm.models[0] 应该是对象"},
        {R"({"llm":{"models":[{"name":"a","url":"b","contextWindow":"9"}]}})",
            "llm.models[0].contextWindow 应该是整数, 实际是 字符串"},
        {R"({"llm":{"models":[{"name":"a","url":"b","contextWindow":9.5}]}})",
            "llm.models[0].contextWindow 应该是整数, 实际是 小数"},
        {R"({"llm":{"models":[{"name":5,"url":"b","contextWindow":9}]}})",
            "llm.models[0].name 应该是字符串, 实际是 整数"},
        {R"({"llm":{"models":[{}]}})", "llm.models[0].contextWindow 必须是正整数(每个模型必填)"},
        {R"({"llm":{"models":[)" + kModel + R"(,{"name":" ","url":"b","contextWindow":1}]}})",
            "llm.models[1] 的 name 和 url 都不能为空"},
        {withModel("", R"(,"thinking":null)"), "llm.thinking 必须是字符串(auto/on/off)或布尔值"},
        {withModel("", R"(,"thinking":2)"), "llm.thinking 必须是字符串(auto/on/off)或布尔值"},
        {withModel("", R"(,"thinking":" on")"), "llm.thinking 只能是 auto / on / off(或 true/false):  on"},
        {withModel(R"(,"terminal":{"profile":"Paranoid"})"),
            "terminal.profile 只能是 strict / standard / loose: Paranoid"},
        {withModel(R"(,"mcp":{"servers":[7]})"), "mcp.servers[0] 应该是对象"},
        {withModel(R"(,"mcp":{"servers":[{"command":"c","args":"x"}]})"),
            "mcp.servers[0].args 应该是数组, 实际是 字符串"},
        {withModel(R"(,"mcp":{"servers":[{"command":"c","args":["x",3]}]})"),
            "mcp.servers[0].args[1] 应该是字符串, 实际是 整数"},
        {withModel(R"(,"mcp":{"servers":[{"command":"c","timeoutMs":true}]})"),
            "mcp.servers[0].timeoutMs 应该是整数, 实际是 true/false"},
        {withModel(R"(,"mcp":{"servers":[{"transport":"sse","url":"u"}]})"),
            "mcp.servers[0].transport 必须是 stdio 或 http"},
        {withModel(R"(,"mcp":{"servers":[{"transport":"stdio"}]})"), "mcp.servers[0](stdio) 缺 command"},
        {withModel(R"(,"mcp":{"servers":[{"command":"c"},{"transport":"http"}]})"), "mcp.servers[1](http) 缺 url"},
        {withModel(R"(,"mcp":{"servers":{}})"), "mcp.servers 必须是数组"},
        {withModel(R"(,"nodes":[{"host":"h","port":"1"}])"), "nodes[0].port 应该是整数, 实际是 字符串"},
        {withModel(R"(,"nodes":[{"name":"n"}])"), "nodes[0].host 不能为空"},
        {withModel(R"(,"nodes":[{"host":"h","port":0}])"), "nodes[0].port 不合法: 0"},
        {withModel(R"(,"nodes":[{"host":"h"},{"host":"h","port":-3}])"), "nodes[1].port 不合法: -3"},
        {withModel(R"(,"nodes":[{"host":"h","port":65536}])"), "nodes[0].port 不合法: 65536"},
        {withModel(R"(,"nodes":"h")"), "nodes 必须是数组"},
        {withModel(R"(,"server":{"host":"hub","port":0})"), "server.port 不合法: 0"},
        {withModel(R"(,"server":{"host":"hub","port":65536})"), "server.port 不合法: 65536"},
        {withModel(R"(,"terminal":{"trustedDirs":[":ro"]})"), "trustedDirs[0] 目录为空"},
        {withModel(R"(,"terminal":{"trustedDirs":["/a",""]})"), "trustedDirs[1] 目录为空"},
        {withModel(R"(,"terminal":{"trustedDirs":[5]})"), "trustedDirs[0] 必须是字符串或对象"},
        {withModel(R"(,"terminal":{"trustedDirs":[{"writable":true}]})"), "trustedDirs[0].path 缺失或为空"},
        {withModel(R"(,"terminal":{"trustedDirs":[{"path":""}]})"), "trustedDirs[0].path 缺失或为空"},
        {withModel(R"(,"terminal":{"trustedDirs":"/a"})"), "trustedDirs 必须是数组"},
        {withModel("", R"(,"maxRounds":"5")"), "配置项有误: llm.maxRounds 应该是整数, 实际是 字符串"},
        {withModel("", R"(,"maxRounds":5.5)"), "配置项有误: llm.maxRounds 应该是整数, 实际是 小数"},
        {withModel("", R"(,"maxRounds":4294967296)"), "配置项有误: llm.maxRounds 应该是整数, 实际是 整数"},
        {withModel("", R"(,"maxRounds":null)"), "配置项有误: llm.maxRounds 应该是整数, 实际是 null"},
        {withModel(R"(,"loop":{"enabled":"yes"})"), "配置项有误: loop.enabled 应该是true/false, 实际是 字符串"},
        {withModel(R"(,"server":{"token":12345})"), "配置项有误: server.token 应该是字符串, 实际是 整数"},
        // Only the first error found counts: a type error read before a rule fails wins over the rule.
        {R"({"agentName":1,"version":2,)" + withModel("").substr(1), "配置项有误: agentName 应该是字符串, 实际是 整数"},
        {withModel(R"(,"agentName":[],"nodes":[{}])"), "配置项有误: agentName 应该是字符串, 实际是 数组"},
        {withModel(R"(,"version":5,"bots":[{"id":""}])"), "配置项有误: version 应该是字符串, 实际是 整数"},
        {withModel(R"(,"memory":{"file":{}},"terminal":{"trustedDirs":[1]})"),
            "配置项有误: memory.file 应该是字符串, 实际是 对象"},
        {withModel(R"(,"loop":{"window":"w"},"terminal":{"profile":"x"})"),
            "配置项有误: loop.window 应该是整数, 实际是 字符串"},
        {withModel(R"(,"task":{"queues":"q"},"server":{"host":"hub","port":0})"), "server.port 不合法: 0"},
        {withModel(R"(,"http":{"port":"p"},"server":{"host":"hub","port":0})"),
            "配置项有误: http.port 应该是整数, 实际是 字符串"},
    };
    // Expectations rather than assertions, so one wrong text does not hide the remaining cases;
    // the JSON is printed to identify the case.
    for (const Case& c : cases) {
        Loaded l = parsedConfig(c.json);
        EXPECT_FALSE(l.ok) << c.json;
        EXPECT_EQ(l.error, c.error) << c.json;
    }
}

TEST(QvCliConfigFile, RulesThatChangeNothingOrSetDefaults)
{
    // These inputs are odd but must load. Among them, "unrestricted" selects the loose profile
    // only when profile is empty, since a stated profile wins. Queue counts above 32 are cut to 32
    // and negative ones fall back to 4. A max_tokens already in the body beats maxTokens, and a
    // maxTokens that is not an integer is ignored.
    struct Case
    {
        std::string json;
        std::function<void(const QvCliConfig&)> check;
    } cases[] = {
        // A section that is no object hides its keys without an error.
        {withModel(R"(,"terminal":"x","system":5)"),
            [](const QvCliConfig& c) {
                EXPECT_EQ(c.recycleSec, 900);
                EXPECT_TRUE(c.systemExtra.empty());
            }},
        {withModel(R"(,"terminal":{"profile":"严格"})"),
            [](const QvCliConfig& c) {
                // The Chinese word is accepted as a name for strict, and strict turns the network
                // off when the file does not state network.enabled.
                EXPECT_EQ(c.profile, ProfileStrict);
                EXPECT_FALSE(c.networkEnabled);
            }},
        {withModel(R"(,"terminal":{"profile":"STRICT"},"network":{"enabled":true})"),
            [](const QvCliConfig& c) {
                EXPECT_EQ(c.profile, ProfileStrict);
                // Same profile, but an explicit network.enabled overrides what strict would imply.
                EXPECT_TRUE(c.networkEnabled);
                EXPECT_TRUE(c.networkEnabledSet);
            }},
        {withModel(R"(,"terminal":{"profile":"standard","unrestricted":true})"),
            [](const QvCliConfig& c) { EXPECT_EQ(c.profile, ProfileStandard); }},
        {withModel(R"(,"terminal":{"profile":"","unrestricted":true})"),
            [](const QvCliConfig& c) { EXPECT_EQ(c.profile, ProfileLoose); }},
        {withModel(R"(,"terminal":{"trustedDirs":["/x:abc","C:/d:Rw","/y:"]})"),
            [](const QvCliConfig& c) {
                // Only a recognised mode after the last colon is cut off. "C:/d:Rw" therefore
                // loses ":Rw" but keeps its drive colon, while "/x:abc" and "/y:" remain whole
                // paths and read-only.
                ASSERT_EQ(c.trustedDirs.size(), 3u);
                EXPECT_EQ(c.trustedDirs[0].path, "/x:abc");
                EXPECT_FALSE(c.trustedDirs[0].writable);
                EXPECT_EQ(c.trustedDirs[1].path, "C:/d");
                EXPECT_TRUE(c.trustedDirs[1].writable);
                EXPECT_EQ(c.trustedDirs[2].path, "/y:");
            }},
        {withModel(R"(,"task":{"queues":33})"), [](const QvCliConfig& c) { EXPECT_EQ(c.taskQueues, 32); }},
        {withModel(R"(,"task":{"queues":32})"), [](const QvCliConfig& c) { EXPECT_EQ(c.taskQueues, 32); }},
        {withModel(R"(,"task":{"queues":-2})"), [](const QvCliConfig& c) { EXPECT_EQ(c.taskQueues, 4); }},
        {withModel(R"(,"mcp":{"servers":[{"transport":"HTTP","url":"http://m"}]})"),
            [](const QvCliConfig& c) {
                ASSERT_EQ(c.mcpServers.size(), 1u);
                EXPECT_EQ(c.mcpServers[0].name, "http");
                EXPECT_EQ(c.mcpServers[0].transport, "http");
            }},
        {withModel(R"(,"server":{"port":0})"), [](const QvCliConfig& c) { EXPECT_EQ(c.serverPort, 0); }},
        {withModel(R"(,"server":{"host":"hub","agentId":"a7"})"),
            [](const QvCliConfig& c) { EXPECT_EQ(c.serverAgentId, "a7"); }},
        {withModel(R"(,"nodes":null,"mcp":{"servers":null},"terminal":{"trustedDirs":null},"bots":null)"),
            [](const QvCliConfig& c) {
                // For these lists null means the same as absent; other values that are not arrays
                // are errors in the failure table.
                EXPECT_TRUE(c.nodes.empty() && c.mcpServers.empty() && c.trustedDirs.empty() && c.bots.empty());
            }},
        {withModel(R"(,"extraTools":"a","terminal":{"programs":["x"]})"),
            [](const QvCliConfig& c) { EXPECT_TRUE(c.extraTools.empty() && c.programs.empty()); }},
        {withModel("", R"(,"thinking":true)"), [](const QvCliConfig& c) { EXPECT_EQ(c.thinking, 1); }},
        {withModel("", R"(,"thinking":false)"), [](const QvCliConfig& c) { EXPECT_EQ(c.thinking, 2); }},
        {withModel("", R"(,"thinking":"1")"), [](const QvCliConfig& c) { EXPECT_EQ(c.thinking, 1); }},
        {withModel("", R"(,"thinking":"Default")"), [](const QvCliConfig& c) { EXPECT_EQ(c.thinking, 0); }},
        {withModel("", R"(,"maxTokens":100)"),
            [](const QvCliConfig& c) { EXPECT_EQ(hubPackJsonText(c.body), R"({"max_tokens":100})"); }},
        {withModel("", R"(,"body":{"max_tokens":7},"maxTokens":100)"),
            [](const QvCliConfig& c) { EXPECT_EQ(hubPackJsonText(c.body), R"({"max_tokens":7})"); }},
        {withModel("", R"(,"body":[1],"maxTokens":1.5)"), [](const QvCliConfig& c) { EXPECT_TRUE(c.body.isNull()); }},
        {withModel("", R"(,"maxTokens":"100")"), [](const QvCliConfig& c) { EXPECT_TRUE(c.body.isNull()); }},
    };
    for (const Case& c : cases) {
        Loaded l = parsedConfig(c.json);
        // Stops the test on a failed load, since the check would otherwise examine an incomplete
        // record.
        ASSERT_TRUE(l.ok) << c.json << "\n" << l.error;
        c.check(l.config);
    }
}

TEST(QvCliConfigFile, TooManyTaskQueuesAreCutWithAWarning)
{
    // The warning is written to stdout, so the parse runs inside the capture. Loading still
    // succeeds.
    std::string log = stdoutOf([] { EXPECT_TRUE(parsedConfig(withModel(R"(,"task":{"queues":33})")).ok); });
    EXPECT_NE(log.find("task.queues 过大(>32), 已按 32 处理"), std::string::npos) << log;
    // 32 is the limit itself and must pass without a warning.
    log = stdoutOf([] { EXPECT_TRUE(parsedConfig(withModel(R"(,"task":{"queues":32})")).ok); });
    EXPECT_EQ(log.find("task.queues"), std::string::npos) << log;
}

TEST(QvCliConfigFile, LoadReadsTheFileAndReportsMissingAndBrokenOnes)
{
    QvTestTempDir dir;
    QvCliConfig c;
    std::string error;
    EXPECT_FALSE(qvCliLoadConfig(dir.path() + "/none.json", c, error));
    EXPECT_EQ(error, "配置文件不存在或无法打开: " + dir.path() + "/none.json");

    const std::string broken = dir.path() + "/broken.json";
    ASSERT_TRUE(qvTestWriteFile(broken, "{\n  \"server\": {\"token\": \"s3cr3t-value\" \"x\"}\n}"));
    QvCliConfig b;
    EXPECT_FALSE(qvCliLoadConfig(broken, b, error));
    // rfind with position 0 is a prefix test: the line is fixed, while the column is left open.
    EXPECT_EQ(error.rfind("配置文件 JSON 解析失败: * Line 2, Column ", 0), 0u) << error;
    // The parser's message must not quote the source text, or a token from the file would end up
    // in the error output.
    EXPECT_EQ(error.find("s3cr3t-value"), std::string::npos) << error;

    const std::string good = dir.path() + "/agent.json";
    ASSERT_TRUE(
        qvTestWriteFile(good, "/* block */ {\"llm\": {\"models\": [" + kModel + "]}, // line\n \"agentName\": \"x\"}"));
    QvCliConfig g;
    error = "untouched";
    EXPECT_TRUE(qvCliLoadConfig(good, g, error));
    // Success does not clear the caller's string, so callers must go by the return value and not
    // by an empty error.
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(g.agentName, "x");
}

TEST(QvCliConfigBots, TheLocalBotListFollowsItsRules)
{
    // Covers how a bot gets its directory when "dir" is absent: bots/ plus a cleaned form of the
    // id. "r&d" stays as it is, "c:d" becomes c_d, and "..." leaves nothing usable and becomes
    // "bot". The escape in the last id is decoded by the JSON parser, so the cleaning meets a real
    // control character.
    Loaded l = parsedConfig(withModel(R"(,"bots":[{"id":"r&d"},{"id":"c:d","memory":null},
        {"id":"w","name":"Writer","description":"写作","dir":"writers/w","model":"m1","memory":true,
         "tools":["read_file","",5,"terminal_run"]},{"id":"...","memory":false,"tools":"read_file"},
        {"id":"a/b\u0001 ."}])"));
    ASSERT_TRUE(l.ok) << l.error;
    const std::vector<QvCliBotConfig>& bots = l.config.bots;
    ASSERT_EQ(bots.size(), 5u);
    EXPECT_EQ(bots[0].name, "r&d");
    EXPECT_EQ(bots[0].dir, "bots/r&d");
    EXPECT_TRUE(bots[0].tools.empty());
    EXPECT_EQ(bots[0].memory, QvCliBotConfig::MemoryUnset);
    EXPECT_EQ(bots[1].dir, "bots/c_d");
    // An explicit null is read like a missing key, not like false.
    EXPECT_EQ(bots[1].memory, QvCliBotConfig::MemoryUnset);
    EXPECT_EQ(bots[2].name, "Writer");
    EXPECT_EQ(bots[2].description, "写作");
    EXPECT_EQ(bots[2].dir, "writers/w");
    EXPECT_EQ(bots[2].model, "m1");
    EXPECT_EQ(bots[2].memory, QvCliBotConfig::MemoryOn);
    EXPECT_EQ(bots[2].tools, (std::vector<std::string>{"read_file", "terminal_run"}));
    EXPECT_EQ(bots[3].dir, "bots/bot");
    EXPECT_EQ(bots[3].memory, QvCliBotConfig::MemoryOff);
    // A tools value that is a string is ignored here, and inside an array the empty and non-string
    // entries are skipped.
    EXPECT_TRUE(bots[3].tools.empty());
    EXPECT_EQ(bots[4].dir, "bots/a_b_");

    // Bot errors do stop the load. The index is that of the offending entry, so a duplicate is
    // blamed on the second bot, and a numeric id is reported as empty.
    struct Case
    {
        std::string bots;
        std::string error;
    } cases[] = {
        {R"({})", "bots 必须是数组"},
        {R"([{"id":"a"},{"id":"b"},"c"])", "bots[2] 必须是对象"},
        {R"([{"id":"a"},{"id":"a"}])", "bots[1].id 重复: a"},
        {R"([{"id":"a","memory":"yes"}])", "bots[0].memory 必须是 true / false"},
        {R"([{"name":"x"}])", "bots[0].id 不能为空"},
        {R"([{"id":7}])", "bots[0].id 不能为空"},
    };
    for (const Case& c : cases) {
        Loaded bad = parsedConfig(withModel(R"(,"bots":)" + c.bots));
        EXPECT_FALSE(bad.ok) << c.bots;
        EXPECT_EQ(bad.error, c.error) << c.bots;
    }
}

TEST(QvCliConfigBots, TheHelloListsTheBotsWithTheirMemory)
{
    QvCliConfig none;
    EXPECT_EQ(qvCliBotsJson(none), "[]");
    // Bot a states no memory and gets the global false, while the explicit true of bot b overrides
    // it. The output thus carries a plain boolean for both, with the keys in sorted order.
    Loaded l = parsedConfig(withModel(R"(,"memory":{"enabled":false},"bots":[{"id":"a","tools":["x"]},
        {"id":"b","name":"B","description":"d","model":"m1","memory":true}])"));
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(qvCliBotsJson(l.config),
        R"([{"description":"","dir":"bots/a","id":"a","memory":false,"model":"","name":"a","tools":["x"]},)"
        R"({"description":"d","dir":"bots/b","id":"b","memory":true,"model":"m1","name":"B","tools":[]}])");
}

TEST(QvCliConfigBots, TheBotDefinitionOfARequestReadsLeniently)
{
    // The definition goes through the JSON stream here instead of the file parser, so errors are
    // the stream's short texts. In the fifth case the bad tools value also keeps memory unset
    // although it is true, because reading does not go on past an error.
    struct Case
    {
        std::string json;
        int memory;
        std::string error;
    } cases[] = {
        {R"({"id":"a","tools":["t"],"memory":true})", QvCliBotConfig::MemoryOn, ""},
        {R"({"id":"a","memory":false})", QvCliBotConfig::MemoryOff, ""},
        {R"({"id":"a","memory":null})", QvCliBotConfig::MemoryUnset, ""},
        {R"({"id":"a","memory":"on"})", QvCliBotConfig::MemoryUnset, "memory value not bool"},
        {R"({"id":"a","tools":"t","memory":true})", QvCliBotConfig::MemoryUnset, "tools value is not array"},
        {R"("a")", QvCliBotConfig::MemoryUnset, "is not object"},
    };
    for (const Case& c : cases) {
        Json::Value root;
        ASSERT_TRUE(Json::Reader().parse(c.json, root));
        QvJsonStream stream(&root);
        QvCliBotConfig bot;
        stream >> bot;
        EXPECT_EQ(bot.memory, c.memory) << c.json;
        EXPECT_EQ(stream.errorString(), c.error) << c.json;
    }
}

TEST(QvCliConfigReader, FindsMembersThroughObjectsOnly)
{
    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(R"({"a":{"b":null,"c":{"d":1}},"e":[1],"f.g":2})", root));
    // A member that exists with the value null is found; a null pointer is kept for members that
    // are absent.
    EXPECT_NE(findConfigMember(root, "a", "b"), nullptr);
    EXPECT_TRUE(findConfigMember(root, "a", "b")->isNull());
    // With an empty section the key alone is the path from the root.
    EXPECT_EQ(findConfigMember(root, "", "a.c.d")->asInt(), 1);
    // Arrays are not indexed by a path step, and a dot separates steps even when a member's own
    // name contains one, so "f.g" cannot be reached.
    EXPECT_EQ(findConfigMember(root, "e", "0"), nullptr);
    EXPECT_EQ(findConfigMember(root, "", "f.g"), nullptr);
    EXPECT_EQ(findConfigMember(root, "a", "x"), nullptr);

    CfgReader reader(root);
    int n = 5;
    // A missing key leaves the caller's value as it was and is no error, which is how defaults
    // survive.
    reader.i32("a.x", n);
    EXPECT_EQ(n, 5);
    EXPECT_FALSE(reader.hasError());
    std::string text = "keep";
    reader.str("a.c.d", text);
    EXPECT_EQ(reader.errorString(), "a.c.d 应该是字符串, 实际是 整数");
    // The member exists, yet once the reader holds an error it returns nothing more. The i32 call
    // after it would otherwise store 1 in n.
    EXPECT_EQ(reader.get("a.c.d"), nullptr);
    reader.i32("a.c.d", n);
    EXPECT_EQ(n, 5);
    // A later failure does not replace the first one.
    reader.fail("e", &root["e"], "对象");
    EXPECT_EQ(reader.errorString(), "a.c.d 应该是字符串, 实际是 整数");
    EXPECT_EQ(text, "keep");
}

TEST(QvCliConfigReader, ErrorTextsNameThePathAndTheActualType)
{
    // cfgErrorText turns a stream error into a readable one by splitting off the path, writing
    // ".[1]" as "[1]", and looking the value up in this root to name its actual type.
    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(R"({"args":["a",2],"o":{"p":1.5},"t":true})", root));
    struct Case
    {
        // Without a matching value, as for args.[9] or missing.x, the part about the actual type
        // is left out. The type comes from the root and not from the message, so a stream text
        // that contradicts the data yields "应该是对象, 实际是 对象". Text of an unknown form passes through
        // unchanged.
        const char* stream;
        const char* text;
    } cases[] = {
        {"value not int", "应该是整数"},
        {"args.[1] value not string", "args[1] 应该是字符串, 实际是 整数"},
        {"o.p value not int", "o.p 应该是整数, 实际是 小数"},
        {"t value not float", "t 应该是数字, 实际是 true/false"},
        {"o is not an object", "o 应该是对象, 实际是 对象"},
        {"missing.x value not bool", "missing.x 应该是 true/false"},
        {"args.[9] value not string", "args[9] 应该是字符串"},
        {"args value is not array", "args 应该是数组, 实际是 数组"},
        {"something else", "something else"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cfgErrorText(root, c.stream), c.text) << c.stream;
}

} // namespace
