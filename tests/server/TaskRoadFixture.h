#pragma once
// The whole road of a task on loopback, shared by the task suites of the server.

#include "server/QvAgentAuth.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"
#include "tests/binary/qvworker/AgentCliTestSupport.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

inline Json::Value parsed(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(parseJsonText(text, value)) << text;
    return value;
}

inline Json::Value submission(const std::string& text)
{
    Json::Value body(Json::objectValue);
    body["message"]["parts"][0]["text"] = text;
    return body;
}

// The whole road on loopback: the server (HTTP front end and hub), a real agent host connected
// to the hub as "worker-a", the scripted model behind it, and curl as the submitting client with
// an administrator's session (a member "bob", u2, holds "membertoken").
class QvTaskSubmitRoad : public AgentCliFixture
{
protected:
    void SetUp() override
    {
        AgentCliFixture::SetUp();
        if (IsSkipped())
            return;
        serverConfig.dataDir = serverDir.file("data");
        serverConfig.httpPort = 0;
        serverConfig.sslEnabled = false;
        serverConfig.hubBind = "127.0.0.1";
        serverConfig.hubPort = 0;
        server = std::make_unique<QvAgentHttpServer>();
        server->setDashboardDir(serverDir.path());
        std::string err;
        ASSERT_TRUE(server->init(serverConfig, err) && server->start(err)) << err;
        const std::string sql = "INSERT INTO users(id, name, role) VALUES('u1', 'ann', 'admin');"
                                "INSERT INTO users(id, name, role) VALUES('u2', 'bob', 'member');"
                                "INSERT INTO sessions VALUES('"
            + qvAuthHashToken("admintoken") + "', 'u1', 1, 0);INSERT INTO sessions VALUES('"
            + qvAuthHashToken("membertoken") + "', 'u2', 1, 0);";
        ASSERT_EQ(serverDir.shell("sqlite3 data/chat.db " + qvTestShellQuote(sql)), 0);
        config.serverHost = "127.0.0.1";
        config.serverPort = server->hubServer()->listenPort();
        config.serverAgentId = "worker-a";
        makeHost();
        host->startServerLink();
        ASSERT_TRUE(pumpUntil([&] { return host->hubOnline(); }));
    }
    void TearDown() override
    {
        host.reset();
        server.reset();
    }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server->httpListenPort()) + path;
    }
    // The body goes through a file: one argument of a command line holds at most 128 KB.
    std::string postCommand(const Json::Value& body)
    {
        const std::string name = "body" + std::to_string(++bodies) + ".json";
        EXPECT_TRUE(serverDir.save(name, toJsonLine(body)));
        return "curl -s -i --max-time 40 -b qv_user=admintoken -H 'Content-Type: application/json' -H 'Expect:' "
               "--data-binary @"
            + qvTestShellQuote(serverDir.file(name)) + " " + qvTestShellQuote(url("/api/tasks"));
    }
    HttpTestReply post(const Json::Value& body)
    {
        AsyncCommand run(postCommand(body));
        return qvParseReply(run.wait(40000));
    }
    QvAgentTaskRecords& records() { return server->hubServer()->taskRecords; }

    QvTestTempDir serverDir{"qvtasksrv"};
    int bodies = 0;
    QvCliServerConfig serverConfig;
    std::unique_ptr<QvAgentHttpServer> server;
};
