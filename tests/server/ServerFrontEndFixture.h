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

    std::string rootToken;
};
