#pragma once
// A management server on free loopback ports (plain HTTP, the hub on loopback without a token)
// holding an administrator ("admintoken") and a member ("membertoken"), curl calls with their
// sessions, and hub links that say hello as agents of the test's choosing.

#include "binary/qvworker/QvAgentHubPacket.h"
#include "binary/qvworker/QvHubLink.h"
#include "server/QvAgentAuth.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"
#include "server/QvAgentServerTools.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class AgentServerFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        QvAgentHubPacketInit();
        config.dataDir = dir.file("data");
        config.httpPort = 0;
        config.sslEnabled = false;
        config.hubBind = "127.0.0.1";
        config.hubPort = 0;
    }
    void TearDown() override
    {
        links.clear();
        server.reset();
        qvUnregisterServerExtraTools();
    }

    bool startServer()
    {
        server = std::make_unique<QvAgentHttpServer>();
        server->setDashboardDir(dir.path());
        server->setClock(clock);
        // As the program does: before any managed agent can start.
        if (serverTools)
            qvRegisterServerExtraTools(server.get());
        std::string err;
        if (!server->init(config, err) || !server->start(err)) {
            ADD_FAILURE() << err;
            return false;
        }
        const std::string sql = "INSERT OR IGNORE INTO users(id, name, role) VALUES('u1', 'ann', 'admin');"
                                "INSERT OR IGNORE INTO users(id, name, role) VALUES('u2', 'bob', 'member');"
                                "INSERT OR IGNORE INTO sessions VALUES('"
            + qvAuthHashToken("admintoken") + "', 'u1', 1, 0);INSERT OR IGNORE INTO sessions VALUES('"
            + qvAuthHashToken("membertoken") + "', 'u2', 1, 0);";
        return dir.shell("sqlite3 " + qvTestShellQuote(config.dataDir + "/chat.db") + " " + qvTestShellQuote(sql)) == 0;
    }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server->httpListenPort()) + path;
    }
    HttpTestReply get(const std::string& path, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"-b", "qv_user=admintoken"};
        args.insert(args.end(), extra.begin(), extra.end());
        return curlFetch(url(path), args);
    }
    HttpTestReply post(const std::string& path, const std::string& body = "")
    {
        return get(path, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body});
    }
    static Json::Value json(const HttpTestReply& reply)
    {
        Json::Value value;
        EXPECT_TRUE(parseJsonText(reply.body, value)) << reply.body;
        return value;
    }
    QvAgentCliServer& hub() { return *server->hubServer(); }

    // A link that says hello as agentId and reconnects only long after the test; under the name of
    // a managed agent it stands in for it, with the hub's key.
    QvHubLink::Config linkConfig(const std::string& agentId) const
    {
        QvHubLink::Config c;
        c.agentId = agentId;
        for (const QvCliServerAgentConfig& managed : config.agents)
            if (managed.name == agentId)
                c.managedKey = server->hubServer()->managedAgentKey();
        c.name = agentId;
        c.version = "1.2.3";
        c.rootDir = "/srv/" + agentId;
        c.project = "proj";
        c.modelName = "m1";
        c.host = "127.0.0.1";
        c.port = server->hubServer()->listenPort();
        c.helloTimeoutMs = 30000;
        c.heartbeatMs = 600000;
        c.reconnectMinMs = c.reconnectMaxMs = 600000;
        return c;
    }
    QvHubLink* connectAgent(const QvHubLink::Config& c)
    {
        links.push_back(std::make_unique<QvHubLink>(c));
        QvHubLink* link = links.back().get();
        EXPECT_TRUE(link->connectToServer());
        EXPECT_TRUE(pumpUntil([&] { return link->accepted && hub().connOf(c.agentId) != 0; })) << c.agentId;
        return link;
    }
    QvHubLink* connectAgent(const std::string& agentId) { return connectAgent(linkConfig(agentId)); }

    bool serverTools = false;
    // The server's clocks from its start on.
    QvServerClock clock = QvServerClock::system();
    QvTestTempDir dir{"qvagentsrv"};
    QvCliServerConfig config;
    std::unique_ptr<QvAgentHttpServer> server;
    std::vector<std::unique_ptr<QvHubLink>> links;
};
