#pragma once
// Bots at work on loopback: the server (front end and hub) on clocks the test moves, a real agent
// host "worker-a" with the scripted model behind it, and the python packet peer as a second agent
// "peer-b", whose packets the test writes and reads itself.
//
// Space sp1: members bob (u2) and a member without a name (u4); bots helper (b1, which may call
// other bots) and poet (b6) on
// worker-a, writer (b3) and late (b9) on peer-b, and b5 named "b9" on an agent that never comes.
// Channels ch1 and ch3 are sp1's. Space sp2: member cat (u3), bot stranger (b2), channel ch2.
// ann (u1) is an administrator and no member. Sessions: "<name>token", u4's "nonametoken".

#include "QvCore/QvByteArray.h"
#include "QvCore/QvDataStream.h"
#include "QvCore/QvDateTime.h"
#include "server/QvAgentAuth.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"
#include "tests/binary/qvworker/AgentCliTestSupport.h"
#include "tests/common/QvTestPacketPeer.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

inline Json::Value parsedJson(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(parseJsonText(text, value)) << text;
    return value;
}

class ChatBotWorkFixture : public AgentCliFixture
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
        serverConfig.chatTurnTimeoutMs = turnTimeoutMs;
        ASSERT_NO_FATAL_FAILURE(startServer());
        std::string err;
        std::string sql =
            "INSERT INTO users(id, name, role) VALUES('u1', 'ann', 'admin'), ('u2', 'bob', 'member'),"
            "('u3', 'cat', 'member'), ('u4', '', 'member'), ('b1', 'helper', 'bot'), ('b2', 'stranger', 'bot'),"
            "('b3', 'writer', 'bot'), ('b5', 'b9', 'bot'), ('b6', 'poet', 'bot'), ('b9', 'late', 'bot');"
            "INSERT INTO spaces(id, name, created_at) VALUES('sp1', 'team', 1), ('sp2', 'other', 2);"
            "INSERT INTO space_members VALUES('sp1', 'user', 'u2', 1), ('sp1', 'user', 'u4', 2),"
            "('sp1', 'bot', 'b1', 3), ('sp1', 'bot', 'b3', 4), ('sp1', 'bot', 'b5', 5), ('sp1', 'bot', 'b6', 6),"
            "('sp1', 'bot', 'b9', 7), ('sp2', 'user', 'u3', 1), ('sp2', 'bot', 'b2', 2);"
            "INSERT INTO channels VALUES('ch1', 'sp1', 'general', '', 'default', 1),"
            "('ch3', 'sp1', 'second', '', 'default', 2), ('ch2', 'sp2', 'side', '', 'default', 3);"
            "INSERT INTO bots(user_id, agent_id, name, dir, model, tools_json) VALUES"
            "('b1', 'worker-a', 'helper', 'b1', 'm', '[\"call_bot\"]'), ('b2', 'worker-a', 'stranger', 'b2', 'm', "
            "'[]'),"
            "('b3', 'peer-b', 'writer', 'b3', 'm', '[]'), ('b5', 'never-here', 'b9', 'b5', 'm', '[]'),"
            "('b6', 'worker-a', 'poet', 'b6', 'm', '[]'), ('b9', 'peer-b', 'late', 'b9', 'm', '[]');";
        const std::pair<const char*, const char*> sessions[] = {
            {"anntoken", "u1"}, {"bobtoken", "u2"}, {"cattoken", "u3"}, {"nonametoken", "u4"}};
        for (const auto& [token, user] : sessions)
            sql += std::string("INSERT INTO sessions VALUES('") + qvAuthHashToken(token) + "', '" + user + "', 1, 0);";
        ASSERT_EQ(serverDir.shell("sqlite3 data/chat.db " + qvTestShellQuote(sql)), 0);
        store = std::make_unique<QvAgentChatStore>(serverConfig.dataDir);
        ASSERT_TRUE(store->open(err)) << err;
        ASSERT_NO_FATAL_FAILURE(connectAgents());
    }
    void startServer()
    {
        server = std::make_unique<QvAgentHttpServer>();
        server->setDashboardDir(serverDir.path());
        // Both clocks stand still unless the test moves them: no connection falls silent.
        server->setClock(QvServerClock{[this] { return mono.load(); }, [this] { return wall.load(); }});
        std::string err;
        ASSERT_TRUE(server->init(serverConfig, err) && server->start(err)) << err;
    }
    void connectAgents()
    {
        config.serverHost = "127.0.0.1";
        config.serverPort = server->hubServer()->listenPort();
        config.serverAgentId = "worker-a";
        // One task at a time: the scripted replies are taken in a known order.
        config.taskQueues = 1;
        makeHost();
        host->startServerLink();
        ASSERT_TRUE(pumpUntil([&] { return host->hubOnline(); }));

        peer = PacketPeer::client(server->hubServer()->listenPort(), "");
        ASSERT_TRUE(peer->expect("connected")) << peer->output();
        fields(QvHubPackHello::Type, {"peer-b", "Peer b", "9.9", "/peer", "proj", "m", "[]"},
            R"(,["i",64000],["s","{}"])");
        ASSERT_FALSE(packet(QvHubPackHelloAck::Type, 0).empty());
    }
    // The server stops and starts again over its data; both agents connect anew.
    void restartServer()
    {
        peer.reset();
        host.reset();
        server.reset();
        ASSERT_NO_FATAL_FAILURE(startServer());
        ASSERT_NO_FATAL_FAILURE(connectAgents());
    }
    void TearDown() override
    {
        peer.reset();
        host.reset();
        server.reset();
    }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server->httpListenPort()) + path;
    }
    HttpTestReply post(const std::string& path, const std::string& body, const std::string& token)
    {
        const std::string name = "body" + std::to_string(++bodies) + ".json";
        EXPECT_TRUE(serverDir.save(name, body));
        return curlFetch(url(path),
            {"-X", "POST", "-H", "Content-Type: application/json", "-H", "Expect:", "-b", "qv_user=" + token,
                "--data-binary", "@" + serverDir.file(name)});
    }
    // A message of the member mentioning the bot; the new run's task id (empty when none started).
    std::string mention(const std::string& channel, const std::string& botKey, const std::string& text,
        const std::string& token = "bobtoken")
    {
        std::set<std::string> before;
        for (const auto& [taskId, run] : server->chatRunsInFlight())
            before.insert(taskId);
        const HttpTestReply posted = post("/api/messages", toJsonLine(mentionBody(channel, botKey, text)), token);
        EXPECT_EQ(posted.status, 200) << posted.body;
        for (const auto& [taskId, run] : server->chatRunsInFlight())
            if (!before.count(taskId) && run.botUserId == botKey)
                return taskId;
        return std::string();
    }

    // The peer writes one packet of text fields (and more fields as written by the peer).
    void fields(int type, const std::vector<std::string>& texts, const std::string& more = "")
    {
        std::string items;
        for (const std::string& text : texts)
            items += (items.empty() ? "" : ",") + std::string("[\"s\",") + toJsonLine(Json::Value(text)) + "]";
        peer->command("fields " + std::to_string(type) + " [" + items + more + "]");
    }
    void peerEvent(const std::string& taskId, const std::string& type, const Json::Value& data)
    {
        fields(QvHubPackTaskEvent::Type, {taskId, type, toJsonLine(data)}, R"(,["B",0])");
    }
    // The peer's agent ends the task, with a reply before it when one is given; its turn enters
    // the context first, so that the task may be continued.
    // With `agentReply` the end carries the reply as well, as the real agent's does.
    void peerEnd(
        const std::string& taskId, const std::string& status, const std::string& reply = "", bool agentReply = false)
    {
        Json::Value turn;
        turn["role"] = "assistant";
        turn["content"] = reply.empty() ? std::string("(none)") : reply;
        peerEvent(taskId, "context_history", turn);
        if (!reply.empty()) {
            Json::Value data;
            data["text"] = reply;
            peerEvent(taskId, "reply", data);
        }
        Json::Value result;
        result["status"] = status;
        if (agentReply)
            result["agent_reply"] = reply;
        fields(QvHubPackTaskEnd::Type, {taskId, toJsonLine(result)}, R"(,["B",0])");
    }
    // The payload (hex) of the index-th packet of that type the peer received; empty after 30 s.
    std::string packet(int type, size_t index)
    {
        std::string found;
        pumpUntil([&] {
            const std::string prefix = "packet " + std::to_string(type) + " ";
            const std::string out = peer->output();
            size_t seen = 0;
            for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
                if (at > 0 && out[at - 1] != '\n')
                    continue;
                const size_t end = out.find('\n', at);
                if (end == std::string::npos)
                    break;
                if (seen++ == index) {
                    found = out.substr(at + prefix.size(), end - at - prefix.size());
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // How many packets of that type the peer received so far.
    size_t packetCount(int type)
    {
        const std::string prefix = "packet " + std::to_string(type) + " ";
        const std::string out = peer->output();
        size_t count = 0;
        for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1))
            count += at == 0 || out[at - 1] == '\n';
        return count;
    }
    template <typename Pack>
    Pack decoded(int type, size_t index)
    {
        const std::string hex = packet(type, index);
        EXPECT_FALSE(hex.empty()) << "no packet " << type << " #" << index << ": " << peer->output();
        std::string raw;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            raw.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        QvByteArray bytes(raw.data(), int(raw.size()));
        QvDataStream stream(&bytes, Qv::ReadOnly);
        Pack pack;
        pack.loadFromStream(stream);
        return pack;
    }
    // The task body of the index-th submission to the peer, as text.
    std::string submittedBody(size_t index)
    {
        const QvHubPackTaskSubmit submit = decoded<QvHubPackTaskSubmit>(QvHubPackTaskSubmit::Type, index);
        std::string text;
        EXPECT_TRUE(hubPackZipDecode(submit.body, submit.enc, text));
        return submit.taskId + " " + text;
    }
    uint64_t peerConn() const { return server->hubServer()->connOf("peer-b"); }
    QvAgentTaskRecords& records() { return server->hubServer()->taskRecords; }
    std::vector<QvChatMessage> messages(const std::string& channel) { return store->listMessages(channel, 0, 0, 500); }
    bool runsEnded()
    {
        return pumpUntil([&] { return server->chatRunsInFlight().empty(); });
    }

    int64_t turnTimeoutMs = 0;
    std::atomic<int64_t> wall{QvDateTime::currentMSecsSinceEpoch()};
    std::atomic<int64_t> mono{1000000};
    QvTestTempDir serverDir{"qvbotwork"};
    int bodies = 0;
    QvCliServerConfig serverConfig;
    std::unique_ptr<QvAgentHttpServer> server;
    std::unique_ptr<QvAgentChatStore> store;
    std::unique_ptr<PacketPeer> peer;
};

// The text as it appears inside the JSON of a body.
inline std::string inJsonText(const std::string& text)
{
    const std::string quoted = toJsonLine(Json::Value(text));
    return quoted.substr(1, quoted.size() - 2);
}
