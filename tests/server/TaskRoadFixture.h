#pragma once
// The whole road of a task on loopback, shared by the task suites of the server.

#include "QvNet/QvNetPackManager.h"
#include "server/QvAgentAuth.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"
#include "tests/binary/qvworker/AgentCliTestSupport.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

// Hex of random bytes: text that compression only halves.
inline std::string noise(size_t bytes, unsigned seed)
{
    std::mt19937 random(seed);
    static const char* const digits = "0123456789abcdef";
    std::string out(bytes, '0');
    for (char& c : out)
        c = digits[random() % 16];
    return out;
}

// The frame limit for one scope.
struct FrameLimit
{
    explicit FrameLimit(int bytes) : saved(QvNetPackManager::s_maxPackSize) { QvNetPackManager::s_maxPackSize = bytes; }
    ~FrameLimit() { QvNetPackManager::s_maxPackSize = saved; }
    int saved;
};

// The stream's body split into chunks, each checked against its size line; `ended` once the
// terminator came. A size that does not match its bytes fails the test.
struct ChunkedBody
{
    std::vector<std::string> chunks;
    bool ended = false;
};

inline ChunkedBody decodeChunks(const std::string& raw)
{
    ChunkedBody body;
    size_t at = raw.find("\r\n\r\n");
    if (at == std::string::npos)
        return body;
    at += 4;
    while (at < raw.size()) {
        const size_t lineEnd = raw.find("\r\n", at);
        if (lineEnd == std::string::npos)
            break;
        const size_t size = std::strtoul(raw.substr(at, lineEnd - at).c_str(), nullptr, 16);
        if (size == 0) {
            body.ended = raw.compare(lineEnd, 4, "\r\n\r\n") == 0;
            EXPECT_EQ(lineEnd + 4, raw.size()) << "nothing follows the terminator";
            break;
        }
        const size_t data = lineEnd + 2;
        if (data + size + 2 > raw.size())
            break;
        EXPECT_EQ(raw.compare(data + size, 2, "\r\n"), 0) << "chunk of " << size << " bytes: " << raw.substr(data);
        body.chunks.push_back(raw.substr(data, size));
        at = data + size + 2;
    }
    return body;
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
        if (!withHost())
            return;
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
    // An in-process agent host connects as "worker-a" unless a suite brings its own agent.
    virtual bool withHost() const { return true; }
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
