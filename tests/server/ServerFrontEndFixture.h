#pragma once
// The front end fixtures of the server tests: a server on a free loopback port with a web
// directory of its own, an administrator and a member with live sessions, over curl.

#include "server/QvAgentAuth.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentHttpServer.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

inline const char* const kIphone = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Mobile/15E148";
inline const char* const kDesktop = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0";
inline const char* const kPolicy = "default-src 'self'; img-src 'self' data: blob:; frame-ancestors 'self'";
// The policy of every file of a space or a bot's site.
inline const char* const kSandboxPolicy =
    "sandbox allow-scripts allow-forms allow-popups; default-src 'self' data: blob: 'unsafe-inline' 'unsafe-eval'; "
    "img-src 'self' data: blob: https: http:; style-src 'self' data: 'unsafe-inline'; font-src 'self' data: https: "
    "http:; frame-ancestors 'self';";
// The script of a served page or image that tries for the signed-in user's session: the cookie,
// local storage and /api/auth/me read with the cookie, and once more without CORS. It writes
// what it got, as JSON, into the element "out".
inline const char* const kSessionProbeScript = R"(
(async () => {
  const out = {origin: self.origin};
  try { out.cookie = document.cookie; } catch (e) { out.cookie = 'error:' + e.name; }
  try { out.storage = String(localStorage.length); } catch (e) { out.storage = 'error:' + e.name; }
  try {
    const r = await fetch('/api/auth/me', {credentials: 'include'});
    out.me = 'status:' + r.status + ':' + await r.text();
  } catch (e) { out.me = 'error:' + e.name; }
  try {
    const r = await fetch('/api/auth/me', {credentials: 'include', mode: 'no-cors'});
    out.opaque = r.type + ':' + r.status + ':' + await r.text();
  } catch (e) { out.opaque = 'error:' + e.name; }
  document.getElementById('out').textContent = JSON.stringify(out);
})();
)";

// A server on a free loopback port with a web directory of its own, holding an administrator
// ("admintoken") and a member ("membertoken") with live sessions.
class QvServerFrontEnd : public testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir.file("web/ui"));
        std::filesystem::create_directories(dir.file("web/test"));
        for (const char* page : {"index", "mobile", "login", "chat"})
            ASSERT_TRUE(dir.save(std::string("web/") + page + ".html", std::string(page) + " page"));
        ASSERT_TRUE(dir.save("web/manage.html", ""));
        ASSERT_TRUE(dir.save("web/app.css", "body{}"));
        ASSERT_TRUE(dir.save("web/ui/x.js", "export {};"));
        ASSERT_TRUE(dir.save("web/test/t.html", "test page"));
        config.dataDir = dir.file("data");
        config.httpPort = 0;
        config.sslEnabled = false;
        config.hubBind = "127.0.0.1";
        config.hubPort = 0;
    }
    void TearDown() override { server.reset(); }

    bool startServer()
    {
        server = std::make_unique<QvAgentHttpServer>();
        server->setDashboardDir(dir.file("web"));
        std::string err;
        if (!server->init(config, err) || !server->start(err)) {
            ADD_FAILURE() << err;
            return false;
        }
        const std::string db = dir.file("data/chat.db");
        const std::string sql = "INSERT OR IGNORE INTO users(id, name, role) VALUES('u1', 'ann', 'admin');"
                                "INSERT OR IGNORE INTO users(id, name, role) VALUES('u2', 'bob', 'member');"
                                "INSERT OR IGNORE INTO sessions VALUES('"
            + qvAuthHashToken("admintoken") + "', 'u1', 1, 0);INSERT OR IGNORE INTO sessions VALUES('"
            + qvAuthHashToken("membertoken") + "', 'u2', 1, 0);";
        return dir.shell("sqlite3 data/chat.db " + qvTestShellQuote(sql)) == 0;
    }
    // TLS on the front end, with a self-signed certificate in dir/cert.pem and dir/key.pem.
    bool withTls()
    {
        config.sslEnabled = true;
        config.sslCert = dir.file("cert.pem");
        config.sslKey = dir.file("key.pem");
        return makeSelfSignedCertificate(dir);
    }
    std::string url(const std::string& path) const
    {
        return std::string(config.sslEnabled ? "https" : "http")
            + "://127.0.0.1:" + std::to_string(server->httpListenPort()) + path;
    }
    HttpTestReply get(const std::string& path, const std::string& agent = kDesktop, const std::string& token = "")
    {
        std::vector<std::string> extra = {"-A", agent};
        if (!token.empty())
            extra.insert(extra.end(), {"-b", "qv_user=" + token});
        return curlFetch(url(path), extra);
    }

    QvTestTempDir dir{"qvfront"};
    QvCliServerConfig config;
    std::unique_ptr<QvAgentHttpServer> server;
};

// The front end with an administrator "root" whose password is known, over curl with JSON bodies.
class QvServerFrontEndAccounts : public QvServerFrontEnd
{
protected:
    bool startWithRoot()
    {
        if (!startServer())
            return false;
        store = std::make_unique<QvAgentChatStore>(dir.file("data"));
        std::string error;
        std::string salt;
        std::string hash;
        QvChatUser root;
        root.id = "u9";
        root.name = "root";
        root.role = "superadmin";
        root.status = "active";
        return store->open(error) && qvAuthHashPassword("rootpass", salt, hash)
            && store->createUser(root, salt, hash, error);
    }
    HttpTestReply post(const std::string& path, const std::string& body, const std::string& token = "",
        std::vector<std::string> extra = {})
    {
        extra.insert(extra.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body});
        if (!token.empty())
            extra.insert(extra.end(), {"-b", "qv_user=" + token});
        return curlFetch(url(path), extra);
    }
    static Json::Value json(const HttpTestReply& reply)
    {
        Json::Value value;
        EXPECT_TRUE(parseJsonText(reply.body, value)) << reply.body;
        return value;
    }
    static std::string cookieOf(const std::string& token)
    {
        return "qv_user=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict";
    }

    std::unique_ptr<QvAgentChatStore> store;
};

// The accounts front end with a bot "bot1" (u8) beside root (u9, superadmin), ann (u1, admin,
// "admintoken") and bob (u2, member, "membertoken"); root is signed in over curl.
class QvServerFrontEndAdmin : public QvServerFrontEndAccounts
{
protected:
    bool startAdmin()
    {
        if (!startWithRoot()
            || dir.shell("sqlite3 data/chat.db \"INSERT INTO users(id, name, role) VALUES('u8', 'bot1', 'bot')\"") != 0)
            return false;
        rootToken = json(post("/api/auth/login", R"({"name": "root", "password": "rootpass"})"))["token"].asString();
        return !rootToken.empty();
    }
    QvChatUser user(const std::string& id) const
    {
        QvChatUser found;
        EXPECT_TRUE(store->findUser(id, found)) << id;
        return found;
    }
    bool signsIn(const std::string& name, const std::string& password)
    {
        Json::Value body;
        body["name"] = name;
        body["password"] = password;
        return post("/api/auth/login", toJsonLine(body)).status == 200;
    }
    // Runs `script` of tests/peers with node, the server's origin, root's name and password, and
    // `args`: the JSON line it printed, whose "login" must be 200. Needs qvTestBrowserNode().
    void runBrowserAsRoot(const std::string& script, const std::vector<std::string>& args, Json::Value& result)
    {
        std::string command = qvTestShellQuote(qvTestBrowserNode()) + " "
            + qvTestShellQuote(std::string(QV_TEST_PEERS "/") + script) + " " + qvTestShellQuote(url(""))
            + " root rootpass";
        for (const std::string& arg : args)
            command += " " + qvTestShellQuote(arg);
        AsyncCommand browser(command + " 2>" + qvTestShellQuote(dir.file("browser.log")));
        const std::string out = browser.wait(120000);
        std::string errors;
        readTextFile(dir.file("browser.log"), errors);
        ASSERT_EQ(browser.status(), 0) << errors;
        ASSERT_TRUE(parseJsonText(out, result)) << out << errors;
        EXPECT_EQ(result["login"].asInt(), 200) << out;
    }
    // Headless Chromium signs in as root through the server's own page, which reads the user and
    // shows each of `images`, then opens `path`, whose kSessionProbeScript must find an opaque
    // origin and neither the cookie, the storage nor the user (site_sandbox_browser.js).
    void expectSandboxedInBrowser(const std::string& path, const std::vector<std::string>& images = {})
    {
        std::vector<std::string> args = {path};
        args.insert(args.end(), images.begin(), images.end());
        Json::Value result;
        ASSERT_NO_FATAL_FAILURE(runBrowserAsRoot("site_sandbox_browser.js", args, result));
        const std::string out = toJsonLine(result);
        EXPECT_EQ(result["me"]["status"].asInt(), 200) << "the server's own page reads the user: " << out;
        EXPECT_NE(result["me"]["body"].asString().find("\"root\""), std::string::npos) << out;
        for (Json::ArrayIndex i = 0; i < images.size(); ++i)
            EXPECT_GT(result["images"][i].asInt(), 0) << "the server's page shows " << images[i] << ": " << out;

        EXPECT_EQ(result["status"].asInt(), 200) << out;
        EXPECT_EQ(result["csp"].asString(), kSandboxPolicy) << out;
        const Json::Value& probe = result["probe"];
        EXPECT_EQ(probe["origin"].asString(), "null") << "the page runs in an opaque origin: " << out;
        EXPECT_EQ(probe["cookie"].asString(), "error:SecurityError") << out;
        EXPECT_EQ(probe["storage"].asString(), "error:SecurityError") << out;
        EXPECT_EQ(probe["me"].asString(), "error:TypeError") << "a cross-origin answer stays unread: " << out;
        EXPECT_EQ(probe["opaque"].asString(), "opaque:0:") << out;
        for (const char* key : {"me", "opaque"})
            EXPECT_EQ(probe[key].asString().find("root"), std::string::npos) << key << ": " << out;
    }

    std::string rootToken;
};
