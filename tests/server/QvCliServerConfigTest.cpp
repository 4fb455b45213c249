/*
 * Checks how the server's JSON settings become a QvCliServerConfig, from single key lookups up to
 * the printed report. The first tests call the lookup and path helpers directly with parsed text.
 * The later ones mostly go through load, which writes the text to a real file and runs loadConfig
 * on it, because relative paths are resolved against the config file's directory. The tests pin
 * down defaults, clamping, type mismatches and exact error texts, so a change in any of these
 * shows up here. The report test mostly builds its records by hand and compares the text produced.
 */
#include "server/QvCliServerConfig.h"

#include "tests/common/QvTestBytes.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

namespace {

// Loads the text as a config file in a fresh directory; the record holds the defaults first.
struct Loaded
{
    bool ok = false;
    std::string err;
    QvCliServerConfig config;
    std::string dir;
};

Loaded load(const std::string& text)
{
    // Both statics outlive the call: the directory is created once and shared by later calls,
    // while the counter gives each text its own file (config1.json, config2.json and so on).
    // Because the directory persists, the path stored in the result can still be used to build
    // expected values.
    static QvTestTempDir dir("qvcfg");
    static int n = 0;
    const std::string path = dir.file("config" + std::to_string(++n) + ".json");
    qvTestWriteFile(path, text);
    Loaded out;
    out.dir = dir.path();
    // The outcome is stored rather than asserted, so the same helper serves the tests that expect
    // loading to fail.
    out.ok = loadConfig(path, out.config, out.err);
    return out;
}

} // namespace

TEST(QvCliServerConfig, LookupTableOfSectionedFlatAndWrongTypes)
{
    struct Case
    {
        const char* text;
        int port;
    };
    // Numbers are cut toward zero, so 9100.9 gives 9100 and -3.7 gives -3. Values outside the int
    // range stick at the nearest limit instead of wrapping, including 18446744073709551615, which
    // does not even fit a signed 64-bit integer.
    const Case cases[] = {
        {R"({"httpPort": 9000})", 9000},
        {R"({"httpPort": 9000, "http": {"port": 9100}})", 9100},
        // A sectioned value of the wrong type is ignored and does not fall back.
        {R"({"httpPort": 9000, "http": {"port": "9100"}})", 8088},
        // A section that is not an object gives way to the flat key.
        {R"({"httpPort": 9000, "http": 5})", 9000},
        // A walk that stops short falls back as well.
        {R"({"httpPort": 9000, "http": {"bind": "x"}})", 9000},
        {R"({"http": {"port": 9100.9}})", 9100},
        {R"({"http": {"port": -3.7}})", -3},
        {R"({"http": {"port": true}})", 8088},
        {R"({"http": {"port": null}})", 8088},
        {R"({"http": {"port": [1]}})", 8088},
        {R"({"http": {"port": {"a": 1}}})", 8088},
        {R"({"http": {"port": 1e12}})", INT_MAX},
        {R"({"http": {"port": -1e12}})", INT_MIN},
        {R"({"http": {"port": 18446744073709551615}})", INT_MAX},
    };
    for (const Case& c : cases) {
        // Set again for each case, so an expected 8088 means that readInt left the caller's value
        // alone. This is how callers supply a default.
        int port = 8088;
        readInt(qvTestJson(c.text), "http", "port", "httpPort", port);
        EXPECT_EQ(port, c.port) << c.text;
    }

    const Json::Value root = qvTestJson(R"({"a": {"b": {"c": "deep"}}, "flat": "f", "s": 1, "t": true})");
    std::string text = "keep";
    // The dots in the key step through nested objects, here a, then b, then c. The variable text
    // is carried through the next calls, so each expectation also depends on what the previous
    // call left in it.
    readString(root, "a", "b.c", "flat", text);
    EXPECT_EQ(text, "deep");
    // Object b exists but has no x, so the flat key supplies "f".
    readString(root, "a", "b.x", "flat", text);
    EXPECT_EQ(text, "f");
    // An empty section name starts the search at the root. The value found is the number 1, so
    // text keeps the "f" from the call before.
    readString(root, "", "s", "s", text);
    EXPECT_EQ(text, "f") << "a number is no string";
    bool flag = false;
    readBool(root, "", "s", "s", flag);
    EXPECT_FALSE(flag) << "a number is no boolean";
    readBool(root, "", "t", "t", flag);
    EXPECT_TRUE(flag);
    // The walk reaches c, which is a string and cannot be entered to look for d. With no flat key
    // to fall back on, the result is null.
    EXPECT_EQ(findMember(root, "a", "b.c.d", ""), nullptr);
}

TEST(QvCliServerConfig, ReadStringArrayKeepsNonEmptyStrings)
{
    std::vector<std::string> out;
    readStringArray(qvTestJson(R"({"args": ["-c", "", 5, null, ["x"], "a.json"]})"), "args", out);
    EXPECT_EQ(out, (std::vector<std::string>{"-c", "a.json"}));
    // A plain string in place of an array, and then a missing key, both leave the vector alone.
    // Clearing it would give size 0 and appending "-c" would give 3, so the size of 2 rules out
    // both.
    readStringArray(qvTestJson(R"({"args": "-c"})"), "args", out);
    readStringArray(qvTestJson(R"({})"), "args", out);
    EXPECT_EQ(out.size(), 2u);
}

TEST(QvCliServerConfig, PathsJoinAndResolve)
{
    // A slash is added only between two parts that need one: an empty left side adds nothing, and
    // a left side already ending in either kind of slash is kept as it is.
    EXPECT_EQ(pathJoin("", "b"), "b");
    EXPECT_EQ(pathJoin("a/", "b"), "a/b");
    EXPECT_EQ(pathJoin("a\\", "b"), "a\\b");
    EXPECT_EQ(pathJoin("a", "b"), "a/b");
    // An empty path stays empty rather than becoming the base directory, so an unset setting can
    // still be recognised. A leading slash of either kind or a drive letter counts as absolute,
    // and anything else is joined to the base.
    EXPECT_EQ(resolvePath("/base", ""), "");
    EXPECT_EQ(resolvePath("/base", "/abs"), "/abs");
    EXPECT_EQ(resolvePath("/base", "\\abs"), "\\abs");
    EXPECT_EQ(resolvePath("/base", "C:x"), "C:x");
    EXPECT_EQ(resolvePath("/base", "rel/x"), "/base/rel/x");
}

TEST(QvCliServerConfig, LoadFillsClampsAndResolves)
{
    // Sectioned and flat keys are mixed on purpose, since one file may use both styles.
    Loaded l = load(R"({
        // comments are accepted
        "logFile": "logs/server.log", "dataDir": "d", "logRotateDaily": true,
        "http": {"publicBase": "https://x.example//", "auth": {"maxFails": 0, "banSeconds": -5},
                 "ssl": {"certFile": ""}, "chat": {"turnTimeoutMs": 7}},
        "httpChatMemberDailyQuota": 3,
        "hub": {"token": "secret", "bind": "127.0.0.1", "port": 8091}})");
    ASSERT_TRUE(l.ok) << l.err;
    const QvCliServerConfig& c = l.config;
    // Both trailing slashes are removed, not just one.
    EXPECT_EQ(c.publicBase, "https://x.example");
    // A limit of 0 failures is raised to 1, while the negative ban time below is raised to 0.
    EXPECT_EQ(c.authMaxFails, 1);
    EXPECT_EQ(c.authBanSec, 0);
    // An empty certFile and an absent keyFile end the same way, with the default relative path
    // resolved against the config directory.
    EXPECT_EQ(c.sslCert, l.dir + "/certs/server.crt");
    EXPECT_EQ(c.sslKey, l.dir + "/certs/server.key");
    EXPECT_EQ(c.logFile, l.dir + "/logs/server.log");
    EXPECT_EQ(qvServerLogDir(c), l.dir + "/logs");
    EXPECT_EQ(c.dataDir, l.dir + "/d");
    EXPECT_TRUE(c.sitesDir.empty());
    EXPECT_TRUE(c.logRotateDaily);
    EXPECT_EQ(c.chatTurnTimeoutMs, 7);
    EXPECT_EQ(c.chatMemberDailyQuota, 3);
    EXPECT_EQ(c.hubToken, "secret");
    EXPECT_EQ(c.hubPort, 8091);
    EXPECT_TRUE(c.agents.empty());
    EXPECT_FALSE(c.testPages);

    // An explicit 0 lies within the allowed range and must survive as 0.
    EXPECT_EQ(load(R"({"http": {"auth": {"banSeconds": 0}}})").config.authBanSec, 0);
    EXPECT_TRUE(load(R"({"http": {"testPages": true}})").config.testPages);
}

TEST(QvCliServerConfig, ConnectionCapsAndTrustedProxiesAreSettings)
{
    const QvCliServerConfig defaults = load("{}").config;
    EXPECT_EQ(defaults.httpMaxConnections, 1000);
    EXPECT_EQ(defaults.httpMaxConnectionsPerPeer, 256);
    EXPECT_EQ(defaults.httpMaxConnectionsPerUser, 32);
    EXPECT_EQ(defaults.hubMaxHandshaking, 256);
    EXPECT_EQ(defaults.hubMaxHandshakingPerPeer, 32);
    EXPECT_EQ(defaults.trustedProxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(defaults.chatMaxReplyBytes, 262144);
    EXPECT_EQ(load(R"({"http": {"chat": {"maxReplyBytes": 1024}}})").config.chatMaxReplyBytes, 1024);

    Loaded l = load(R"({"http": {"maxConnections": 5000, "maxConnectionsPerPeer": 2000, "maxConnectionsPerUser": 8,
                                 "trustedProxies": ["10.0.0.2", "", 7]},
                        "hub": {"maxHandshaking": 64, "maxHandshakingPerPeer": 4}})");
    ASSERT_TRUE(l.ok) << l.err;
    EXPECT_EQ(l.config.httpMaxConnections, 5000);
    EXPECT_EQ(l.config.httpMaxConnectionsPerPeer, 2000);
    EXPECT_EQ(l.config.httpMaxConnectionsPerUser, 8);
    EXPECT_EQ(l.config.hubMaxHandshaking, 64);
    EXPECT_EQ(l.config.hubMaxHandshakingPerPeer, 4);
    // The configured list replaces the two loopback defaults instead of extending them, and the
    // empty string and the number are dropped.
    EXPECT_EQ(l.config.trustedProxies, std::vector<std::string>{"10.0.0.2"});
    // An empty list trusts no proxy at all.
    EXPECT_TRUE(load(R"({"http": {"trustedProxies": []}})").config.trustedProxies.empty());
}

TEST(QvCliServerConfig, LoadFailures)
{
    struct Case
    {
        const char* text;
        const char* error;
    };
    // One message covers three hub port errors: equal to the HTTP port, too low and too high. The
    // first case sets only the hub port, so it collides with the default HTTP port 8088.
    const Case cases[] = {
        {"{", "配置文件 JSON 解析失败: "},
        {"[1, 2]", "配置文件根必须是 JSON 对象"},
        {R"({"hub": {"port": 8088}})", "hub.port 不合法(不能等于 http.port): 8088"},
        {R"({"hub": {"port": 0}})", "hub.port 不合法(不能等于 http.port): 0"},
        {R"({"hubPort": 70000})", "hub.port 不合法(不能等于 http.port): 70000"},
        {R"({"http": {"port": 9000}, "hub": {"port": 9000}})", "hub.port 不合法(不能等于 http.port): 9000"},
    };
    for (const Case& c : cases) {
        Loaded l = load(c.text);
        EXPECT_FALSE(l.ok) << c.text;
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. It lets the JSON parser's own details follow the first message.
        EXPECT_EQ(l.err.rfind(c.error, 0), 0u) << c.text << " gave " << l.err;
    }
    EXPECT_TRUE(load(R"({"http": {"port": 0}})").ok) << "the HTTP port is not checked here";

    QvCliServerConfig config;
    std::string err;
    // Called directly because load creates the file before reading it.
    EXPECT_FALSE(loadConfig("/nonexistent/config.json", config, err));
    EXPECT_EQ(err, "配置文件不存在或无法打开: /nonexistent/config.json");
}

TEST(QvCliServerConfig, AgentEntries)
{
    // The first three entries are dropped for an empty name, a name that is not a string, and not
    // being an object. The rest keep their order, and the second "a" is not merged with the first.
    // The text "no" is not a boolean, so that agent stays enabled.
    Loaded l = load(R"({"agents": [
        {"name": ""},
        {"name": 5, "dir": "x"},
        7,
        {"name": "a", "enabled": "no", "dir": "/d", "args": ["-c", "", 3, "a.json"], "tools": ["t1", {}]},
        {"name": "b", "enabled": false, "dir": 4},
        {"name": "a", "args": []}]})");
    ASSERT_TRUE(l.ok) << l.err;
    const auto& agents = l.config.agents;
    // Must be an ASSERT, since the lines below index the vector and would read past its end if
    // entries were missing.
    ASSERT_EQ(agents.size(), 3u);
    EXPECT_EQ(agents[0].name, "a");
    EXPECT_TRUE(agents[0].enabled);
    EXPECT_EQ(agents[0].dir, "") << "the cursor's error keeps dir at its default";
    EXPECT_EQ(agents[0].args, (std::vector<std::string>{"-c", "a.json"}));
    EXPECT_EQ(agents[0].tools, (std::vector<std::string>{"t1"}));
    EXPECT_EQ(agents[1].name, "b");
    EXPECT_FALSE(agents[1].enabled);
    EXPECT_EQ(agents[1].dir, "");
    EXPECT_EQ(agents[2].name, "a");
    EXPECT_TRUE(load(R"({"agents": {"name": "x"}})").config.agents.empty());
}

TEST(QvCliServerConfig, ConfigPathWithoutDirectoryResolvesNothing)
{
    QvTestTempDir dir("qvcfgrel");
    ASSERT_TRUE(dir.save("c.json", R"({"dataDir": "d", "logFile": "l"})"));
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    QvCliServerConfig config;
    std::string err;
    const bool ok = loadConfig("c.json", config, err);
    // The working directory belongs to the whole process, so it is restored before the ASSERT,
    // which returns from the test on failure and would leave later tests running in the temporary
    // directory.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(config.dataDir, "d");
    EXPECT_EQ(config.logFile, "l");
    EXPECT_EQ(config.sslCert, "certs/server.crt");
}

TEST(QvCliServerConfig, DefaultTextParsesToTheDefaults)
{
    Json::Value root;
    // Parsed directly first, to show that the token is in the text itself under hub.token,
    // independent of loadConfig.
    ASSERT_TRUE(Json::Reader().parse(qvServerDefaultConfigText("abc"), root));
    EXPECT_EQ(root["hub"]["token"].asString(), "abc");
    Loaded l = load(qvServerDefaultConfigText("abc"));
    ASSERT_TRUE(l.ok) << l.err;
    EXPECT_EQ(l.config.httpBind, "127.0.0.1");
    EXPECT_EQ(l.config.httpPort, 8088);
    EXPECT_TRUE(l.config.sslEnabled);
    EXPECT_EQ(l.config.hubBind, "0.0.0.0");
    EXPECT_EQ(l.config.hubPort, 8090);
    // The default text brings one sample agent, whereas a config without an agents key yields
    // none.
    ASSERT_EQ(l.config.agents.size(), 1u);
    EXPECT_EQ(l.config.agents[0].args, (std::vector<std::string>{"-c", "agent1.json"}));
}

TEST(QvCliServerConfig, ReportLines)
{
    QvTestTempDir dir("qvcfgrep");
    // Only the certificate is created. The report looks at the disk, so it marks this file as
    // present and the key as missing.
    ASSERT_TRUE(dir.save("certs.crt", "x"));
    QvCliServerConfig c;
    c.sslCert = dir.file("certs.crt");
    c.sslKey = dir.file("missing.key");
    c.hubToken = "the-secret-token";
    // Without an extension the value is taken as the log directory itself. The x.log used further
    // down is reduced to its parent, so both reports name /var/log/qv, and the file name x.log
    // does not appear.
    c.logFile = "/var/log/qv";
    c.agents.push_back({"a1", true, {"-c", "a.json"}, "", {}});
    c.agents.push_back({"a2", false, {}, "", {}});
    const std::string report = qvServerConfigReport("/etc/qv.json", c);
    const std::string expected = "配置文件: /etc/qv.json\n"
                                 "  角色      qvworker 管理服务器(控制面 + 后台网页 + agent 监管)\n"
                                 "  网页      https://127.0.0.1:8088\n"
                                 "    TLS     证书="
        + c.sslCert + "[在]  私钥=" + c.sslKey
        + "[缺失]  单向(不认证客户端)\n"
          "    鉴权     账号密码(users 表 PBKDF2; 随机 session token 只做缓存, cookie qv_user; 来源: cookie / "
          "X-QV-Token / Bearer; 登录失败 5 分钟内 5 次封 300 秒)\n"
          "    客户端IP TCP 对端(不信任 X-Forwarded-For)\n"
          "    对外基址 (未配置: 按请求 Host 现拼)\n"
          "  控制面    hub(QvNet) 0.0.0.0:8090  token=(已启用)\n"
          "  日志      /var/log/qv/Server.log\n"
          "  Agents    2 个:\n"
          "    - a1  [自启]  [inproc] -c a.json\n"
          "    - a2  [手动]  [inproc] (默认 config.json)\n";
    EXPECT_EQ(report, expected);
    // The full comparison already covers this, but the separate check still guards the token if
    // the expected text is edited later.
    EXPECT_EQ(report.find("the-secret-token"), std::string::npos);

    // This record takes the branches the first one does not, so only the lines that differ are
    // searched for.
    QvCliServerConfig plain;
    plain.sslEnabled = false;
    plain.trustProxy = true;
    plain.publicBase = "https://q.example";
    plain.logFile = "/var/log/qv/x.log";
    plain.logRotateDaily = true;
    const std::string second = qvServerConfigReport("c.json", plain);
    // Both lines are matched as one string, so the warning has to follow the address directly.
    EXPECT_NE(second.find("  网页      http://127.0.0.1:8088\n    ⚠ HTTPS 已关闭: 明文 HTTP(仅限完全可信的隔离网络)\n"),
        std::string::npos);
    EXPECT_NE(
        second.find("    客户端IP 取自 X-Forwarded-For(确认端口只对反向代理可达, 否则可被伪造)\n"), std::string::npos);
    EXPECT_NE(second.find("    对外基址 https://q.example\n"), std::string::npos);
    EXPECT_NE(second.find("token=(无)\n"), std::string::npos);
    EXPECT_NE(second.find("  日志      /var/log/qv/Server-yyyyMMdd.log  (按天轮转)\n"), std::string::npos);
    EXPECT_NE(second.find("  Agents    无(不管理任何 qvworker)\n"), std::string::npos);
}
