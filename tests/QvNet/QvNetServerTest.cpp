#include "QvNet/QvNetServer.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvTcpSocket.h"
#include "PacketPeer.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// The server's signals in order, with their ids; echo texts of received packets.
struct ServerLog {
    std::vector<std::string> events;
    std::vector<unsigned long> ids;

    void watch(QvNetServer* s)
    {
        connect(&s->newConnection, [this](unsigned long id) { add("new", id); });
        connect(&s->clientDisconnected, [this](unsigned long id) { add("gone", id); });
        connect(&s->packetReceived, [this](unsigned long id, std::shared_ptr<QvNetPack> p) {
            auto* echo = dynamic_cast<QvNetPackEcho*>(p.get());
            add("packet " + (echo ? echo->text : std::to_string(p->packetType())), id);
        });
    }
    void add(const std::string& e, unsigned long id)
    {
        events.push_back(e);
        ids.push_back(id);
    }
};

// A listening server on loopback whose signals are logged; the log outlives the server.
struct WatchedServer {
    ServerLog log;
    QvNetServer server;
    bool listening = false;
    explicit WatchedServer(const std::string& token)
    {
        log.watch(&server);
        server.setToken(token);
        listening = server.listen("127.0.0.1", 0);
    }
};

QvNetPackEcho echoOf(const std::string& text)
{
    QvNetPackEcho echo;
    echo.text = text;
    return echo;
}

// Counts the server's clients (its other child is the handshake watch).
size_t clientChildren(QvNetServer& s)
{
    size_t n = 0;
    for (QvObject* child : s.children())
        n += dynamic_cast<QvNetClient*>(child) != nullptr;
    return n;
}

class QvNetServerModes : public testing::TestWithParam<std::string>
{
};

TEST_P(QvNetServerModes, AnIndependentClientIsAnnouncedServedAndSeenGone)
{
    const std::string token = GetParam();
    WatchedServer w(token);
    ASSERT_TRUE(w.listening);
    ServerLog& log = w.log;
    QvNetServer& server = w.server;
    auto peer = PacketPeer::client(server.localPort(), token);
    ASSERT_TRUE(peer->expect("connected"));
    if (!token.empty()) {
        // The reply went out, but the peer has not yet shown it holds the token: not announced.
        pumpUntil([] { return false; }, 200);
        EXPECT_TRUE(log.events.empty());
    }
    peer->command("send 3 " + echoPayloadHex("first"));
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 2; }));
    EXPECT_EQ(log.events, (std::vector<std::string>{"new", "packet first"}));
    unsigned long id = log.ids[0];
    EXPECT_EQ(log.ids[1], id);
    ASSERT_NE(server.client(id), nullptr);
    QvNetPackEcho reply = echoOf("回复");
    server.sendPacket(id, &reply);
    ASSERT_TRUE(peer->expect("packet 3 " + echoPayloadHex("回复")));
    peer->command("close");
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 3; }));
    EXPECT_EQ(log.events.back(), "gone");
    EXPECT_EQ(log.ids.back(), id);
    EXPECT_EQ(server.client(id), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return clientChildren(server) == 0; }));  // deleted later
    EXPECT_EQ(log.events.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, QvNetServerModes, testing::Values("", "s3cret"));

TEST(QvNetServer, ClientsWithoutTheTokenAreNeverAnnounced)
{
    struct Case {
        std::string client, server, serverLog, peerSees;
    } cases[] = {
        {"s3cret", "", "client server token not equal", "closed"},
        {"", "s3cret", "client server token not equal", "closed"},
        // The peer cannot open the reply and closes; the server never heard from it sealed.
        {"other", "s3cret", "", "open failed"},
    };
    for (const Case& k : cases) {
        WatchedServer w(k.server);
        ASSERT_TRUE(w.listening);
        ServerLog& log = w.log;
        QvNetServer& server = w.server;
        QvTestConsole console;
        auto peer = PacketPeer::client(server.localPort(), k.client);
        bool seen = peer->expect(k.peerSees);
        bool gone = pumpUntil([&] { return clientChildren(server) == 0; });
        std::string printed = console.take();
        EXPECT_TRUE(seen && gone) << peer->output() << printed;
        EXPECT_NE(printed.find(k.serverLog), std::string::npos) << printed;
        EXPECT_TRUE(log.events.empty()) << k.client << "/" << k.server;
    }
}

TEST(QvNetServer, ARecordFromAPeerWithTheWrongTokenIsRefusedUnannounced)
{
    // The peer derives its keys from another token and sends a record anyway.
    WatchedServer w("s3cret");
    ASSERT_TRUE(w.listening);
    ServerLog& log = w.log;
    QvNetServer& server = w.server;
    QvTestConsole console;
    QvTcpSocket raw;
    raw.connectToHost("127.0.0.1", server.localPort());
    ASSERT_TRUE(raw.waitForConnected(5000));
    QvNetPacketProcessor forger;
    QvNetPackHand hand;
    hand.uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    raw.write(forger.formatPacket(&hand));
    forger.setPassword(QvNetPacketProcessor::secretText(hand.uuid, "guess"), true);
    QvNetPackEcho echo = echoOf("let me in");
    raw.write(forger.formatPacket(&echo));
    ASSERT_TRUE(pumpUntil([&] { return raw.state() == 0 && clientChildren(server) == 0; }));
    EXPECT_NE(console.take().find("报文解析/解密失败: 多半是两端 token 不一致"), std::string::npos);
    EXPECT_TRUE(log.events.empty());
}

TEST(QvNetServer, ATamperedRecordEndsAnAnnouncedClient)
{
    WatchedServer w("s3cret");
    ASSERT_TRUE(w.listening);
    ServerLog& log = w.log;
    QvNetServer& server = w.server;
    auto peer = PacketPeer::client(server.localPort(), "s3cret");
    ASSERT_TRUE(peer->expect("connected"));
    peer->command("send 3 " + echoPayloadHex("ok"));
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 2; }));
    QvTestConsole console;
    peer->command("tamper 3 " + echoPayloadHex("bad") + " 100");
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 3; }));
    EXPECT_NE(console.take().find("ChaCha20-Poly1305 校验失败"), std::string::npos);
    EXPECT_EQ(log.events, (std::vector<std::string>{"new", "packet ok", "gone"}));
    EXPECT_TRUE(peer->expect("closed"));
}

TEST(QvNetServer, TheHandshakeWatchClosesSilentClients)
{
    WatchedServer w("s3cret");
    ASSERT_TRUE(w.listening);
    ServerLog& log = w.log;
    QvNetServer& server = w.server;
    auto proven = PacketPeer::client(server.localPort(), "s3cret");
    ASSERT_TRUE(proven->expect("connected"));
    proven->command("send 3 " + echoPayloadHex("here"));
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 2; }));
    server.setHandshakeTimeout(1000, 50);

    std::string printed;
    {
        QvTestConsole console;
        QvTcpSocket silent;  // sends nothing at all
        silent.connectToHost("127.0.0.1", server.localPort());
        auto unproven = PacketPeer::client(server.localPort(), "s3cret");  // handshakes, then stays silent
        bool handshook = unproven->expect("connected");
        bool closed = unproven->expect("closed");
        bool gone = pumpUntil([&] { return silent.state() == 0 && clientChildren(server) == 1; });
        printed = console.take();
        ASSERT_TRUE(handshook && closed && gone) << printed;
    }
    size_t first = printed.find("handshake timeout, close connection");
    ASSERT_NE(first, std::string::npos) << printed;
    EXPECT_NE(printed.find("handshake timeout, close connection", first + 1), std::string::npos) << printed;
    EXPECT_EQ(log.events, (std::vector<std::string>{"new", "packet here"}));
    pumpUntil([] { return false; }, 1200);  // the announced client outlives the watch
    EXPECT_EQ(clientChildren(server), 1u);
}

TEST(QvNetServer, SendingToAllReachesConnectedClientsOnly)
{
    WatchedServer w("s3cret");
    ASSERT_TRUE(w.listening);
    ServerLog& log = w.log;
    QvNetServer& server = w.server;
    std::vector<std::string> gotA, gotB;
    QvNetClient a, b;
    for (auto [client, got] : {std::pair{&a, &gotA}, std::pair{&b, &gotB}}) {
        client->setToken("s3cret");
        connect(&client->packetReceived, [got](std::shared_ptr<QvNetPack> p) {
            got->push_back(static_cast<QvNetPackEcho*>(p.get())->text);
        });
        client->connectToHost("127.0.0.1", server.localPort());
        ASSERT_TRUE(client->waitForConnected(5000));
        QvNetPackEcho hello = echoOf("hello");
        client->sendPacket(&hello);  // proves the token
    }
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 4; }));
    unsigned long idA = log.ids[0] == log.ids[1] ? log.ids[0] : log.ids[1];
    QvTcpSocket silent;
    silent.connectToHost("127.0.0.1", server.localPort());
    ASSERT_TRUE(pumpUntil([&] { return clientChildren(server) == 3; }));

    QvTestConsole console;
    QvNetPackEcho all = echoOf("all");
    server.sendPacketToAll(&all);
    EXPECT_EQ(console.take(), "[WARNING] not connected\n");
    QvTestConsole quiet;
    QvNetPackEcho some = echoOf("some");
    server.sendPacketToAllExclude(log.ids[0], &some);
    server.closeClient(999999);  // unknown: nothing
    ASSERT_TRUE(pumpUntil([&] { return gotA.size() + gotB.size() == 3; }));
    pumpUntil([] { return false; }, 100);
    std::vector<std::string> first = log.ids[0] == idA ? gotA : gotB;
    std::vector<std::string> other = log.ids[0] == idA ? gotB : gotA;
    EXPECT_EQ(first, std::vector<std::string>{"all"});
    EXPECT_EQ(other, (std::vector<std::string>{"all", "some"}));
}

TEST(QvNetServer, ClosingAClientSendsItsPendingOutputFirst)
{
    ServerLog log;
    QvNetServer server;
    log.watch(&server);
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    auto peer = PacketPeer::client(server.localPort(), "");
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 1; }));
    QvNetPackEcho last = echoOf(std::string(200000, 'z'));
    server.sendPacket(log.ids[0], &last);
    server.closeClient(log.ids[0]);
    EXPECT_EQ(log.events, (std::vector<std::string>{"new", "gone"}));
    EXPECT_TRUE(peer->expect("packet 3 " + echoPayloadHex(last.text)));
    EXPECT_TRUE(peer->expect("closed"));
}

TEST(QvNetServer, DestroyingTheServerClosesItsClientsSilently)
{
    ServerLog log;
    QvNetClient c;
    int disconnects = 0;
    connect(&c.disconnected, [&] { ++disconnects; });
    {
        auto* server = new QvNetServer;
        log.watch(server);
        ASSERT_TRUE(server->listen("127.0.0.1", 0));
        c.connectToHost("127.0.0.1", server->localPort());
        ASSERT_TRUE(c.waitForConnected(5000));
        ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 1; }));
        delete server;
    }
    EXPECT_EQ(log.events, std::vector<std::string>{"new"});
    ASSERT_TRUE(pumpUntil([&] { return c.state() == 0; }));
    EXPECT_EQ(disconnects, 1);
}

TEST(QvNetServerDeathTest, SendingToAnUnknownIdIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            dup2(2, 1);
            QvNetServer server;
            QvNetPackEcho echo;
            server.sendPacket(42, &echo);
        },
        "it != m_clients.end\\(\\)");
}

TEST(QvNetServer, ListenFormsTheAddressFromAHostOfAnyLength)
{
    QvNetServer server;
    EXPECT_FALSE(server.listen(std::string(300, 'h'), 0));
    EXPECT_FALSE(server.isListening());
    EXPECT_TRUE(server.listen("127.0.0.1", 0));
    EXPECT_TRUE(server.isListening());
    server.close();
    EXPECT_FALSE(server.isListening());
}

} // namespace
