#include "QvNet/QvMqttClient.h"
#include "tests/QvNet/MqttTestSupport.h"
#include "tests/common/QvTestLoop.h"

#include <gtest/gtest.h>

using namespace MqttTest;

namespace {

QvMqttConnectOpt options(const std::string& id, bool clean = true)
{
    QvMqttConnectOpt opt;
    opt.clientId = id;
    opt.clean = clean;
    opt.keepalive = 60;
    return opt;
}

QvMqttPublishOpt message(const std::string& topic, const std::string& body, uint8_t qos, bool retain = false)
{
    QvMqttPublishOpt m;
    m.topic = topic;
    m.payload = QvByteArray(body.data(), static_cast<int>(body.size()));
    m.qos = qos;
    m.retain = retain;
    return m;
}

QvMqttSubOpt filter(const std::string& topic, uint8_t qos)
{
    QvMqttSubOpt s;
    s.topic = topic;
    s.qos = qos;
    return s;
}

std::string body(const QvMqttMessage& m) { return std::string(m.payload.constData(), size_t(m.payload.size())); }

bool retainFlag(const QvMqttMessage& m) { return !m.packet.isEmpty() && (m.packet.constData()[0] & 1); }

// A client of the test that records what it receives.
struct Receiver
{
    QvMqttClient client;
    std::vector<QvMqttMessage> got;
    int disconnects = 0;

    Receiver()
    {
        connect(&client.messageReceived, [this](const QvMqttMessage& m) { got.push_back(m); });
        connect(&client.disconnected, [this] { ++disconnects; });
    }
    bool open(const std::string& url, const QvMqttConnectOpt& opt)
    {
        client.connectToHost(url, opt);
        return client.waitForConnected(30000);
    }
    // Subscribes and waits until the broker has the subscription: a marker sent to it comes back.
    void subscribe(const std::string& topic, uint8_t qos)
    {
        client.subscribe(filter(topic, qos));
        const std::string marker = "marker/" + std::to_string(reinterpret_cast<uintptr_t>(this));
        client.subscribe(filter(marker, 0));
        client.publish(message(marker, "", 0));
        pumpUntil([&] { return !got.empty(); });
        client.unsubscribe(filter(marker, 0));
        got.clear();
    }
};

} // namespace

class QvMqttClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        broker = mosquitto(dir.path());
        ASSERT_TRUE(broker);
        url = "mqtt://127.0.0.1:" + std::to_string(broker->port());
    }
    std::string pubCommand(const std::string& args) const
    {
        return "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker->port()) + " " + args;
    }

    QvTestTempDir dir;
    std::unique_ptr<QvTestServer> broker;
    std::string url;
};

TEST_F(QvMqttClientTest, EveryQosRoundTripsAndRetainedMessagesReachLaterSubscribers)
{
    Receiver sub;
    ASSERT_TRUE(sub.open(url, options("sub")));
    sub.subscribe("c/#", 2);
    QvMqttClient pub;
    pub.connectToHost(url, options("pub"));
    ASSERT_TRUE(pub.waitForConnected(30000));
    EXPECT_EQ(pub.publish(message("c/0", "zero", 0)), 0);
    EXPECT_EQ(pub.outboundCount(), 0u);
    EXPECT_EQ(pub.publish(message("c/1", "one", 1)), 1);
    EXPECT_EQ(pub.publish(message("c/2", "two", 2)), 2);
    EXPECT_EQ(pub.outboundCount(), 2u);
    ASSERT_TRUE(pumpUntil([&] { return sub.got.size() == 3 && pub.outboundCount() == 0; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sub.got[i].topic, "c/" + std::to_string(i));
        EXPECT_EQ(sub.got[i].qos, i);
        EXPECT_FALSE(retainFlag(sub.got[i]));
    }
    EXPECT_EQ(body(sub.got[2]), "two");

    pub.publish(message("r/x", "kept", 1, true));
    ASSERT_TRUE(pumpUntil([&] { return pub.outboundCount() == 0; }));
    Receiver late;
    ASSERT_TRUE(late.open(url, options("late")));
    late.client.subscribe(filter("r/#", 1));
    ASSERT_TRUE(pumpUntil([&] { return late.got.size() == 1; }));
    EXPECT_EQ(body(late.got[0]), "kept");
    EXPECT_TRUE(retainFlag(late.got[0]));
}

// The client sends no DISCONNECT, so the broker takes any end of its connection as abrupt.
TEST_F(QvMqttClientTest, WillIsPublishedWhenTheConnectionEnds)
{
    Receiver watcher;
    ASSERT_TRUE(watcher.open(url, options("watcher")));
    watcher.subscribe("will/#", 1);
    Receiver leaving;
    QvMqttConnectOpt opt = options("leaving");
    opt.will = message("will/leaving", "gone", 1);
    ASSERT_TRUE(leaving.open(url, opt));
    leaving.client.disconnectFromHost();
    EXPECT_EQ(leaving.disconnects, 1);
    EXPECT_EQ(leaving.client.state(), 0);
    ASSERT_TRUE(pumpUntil([&] { return watcher.got.size() == 1; }));
    EXPECT_EQ(watcher.got[0].topic, "will/leaving");
    EXPECT_EQ(body(watcher.got[0]), "gone");
    EXPECT_EQ(watcher.got[0].qos, 1);
}

TEST_F(QvMqttClientTest, PersistentSessionGetsWhatWasPublishedWhileAway)
{
    Receiver sub;
    ASSERT_TRUE(sub.open(url, options("keeper", false)));
    sub.subscribe("p/#", 1);
    sub.client.disconnectFromHost();
    ASSERT_TRUE(qvTestSettle(200));
    int code = -1;
    run(pubCommand("-q 1 -t p/a -m while-away"), &code);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(sub.open(url, options("keeper", false)));
    ASSERT_TRUE(pumpUntil([&] { return sub.got.size() == 1; }));
    EXPECT_EQ(body(sub.got[0]), "while-away");
    EXPECT_EQ(sub.got[0].qos, 1);
}

// A connection taken over by another client of the same identifier is lost to this one: what it
// publishes meanwhile stays queued and goes out, with its identifiers, once it connects again.
TEST_F(QvMqttClientTest, QueuedQos1MessagesGoOutAfterReconnecting)
{
    Receiver sub;
    ASSERT_TRUE(sub.open(url, options("sink")));
    sub.subscribe("q/#", 1);
    Receiver pub;
    ASSERT_TRUE(pub.open(url, options("twin")));
    run(pubCommand("-i twin -t other -m x"));
    ASSERT_TRUE(pumpUntil([&] { return pub.client.state() == 0; }));
    EXPECT_EQ(pub.disconnects, 1);
    EXPECT_EQ(pub.client.publish(message("q/1", "first", 1)), 1);
    EXPECT_EQ(pub.client.publish(message("q/2", "second", 1)), 2);
    ASSERT_TRUE(qvTestSettle(100));
    EXPECT_EQ(pub.client.outboundCount(), 2u);
    EXPECT_TRUE(sub.got.empty());
    ASSERT_TRUE(pub.open(url, options("twin")));
    ASSERT_TRUE(pumpUntil([&] { return sub.got.size() == 2 && pub.client.outboundCount() == 0; }));
    EXPECT_EQ(body(sub.got[0]), "first");
    EXPECT_EQ(body(sub.got[1]), "second");
}

// Against a broker that never completes the exchanges: a QoS 1 publish goes again with DUP
// (never on its first transmission), and a QoS 2 publish whose PUBREC came is followed up with
// PUBREL alone.
TEST(QvMqttClientResend, DupOnlyOnRetransmissionAndPubrelAfterPubrec)
{
    RawPeer peer([](const std::string& p) {
        const auto type = uint8_t(p[0]) >> 4;
        if (type == 3 && ((p[0] >> 1) & 3) == 1)
            return std::string(); // QoS 1 left unacknowledged
        if (type == 6)
            return std::string(); // PUBREL left unanswered
        return brokerReply(p);
    });
    QvMqttClient client;
    client.connectToHost(peer.url(), options("resend"));
    ASSERT_TRUE(client.waitForConnected(30000));
    client.publish(message("t/1", "a", 1));
    client.publish(message("t/2", "b", 2));
    // CONNECT, PUBLISH 1, PUBLISH 2, the engine's PUBREL, then one resend of each.
    auto resent = [&] {
        int publish1 = 0, pubrel = 0;
        for (const std::string& p : peer.packets()) {
            publish1 += p[0] == 0x32 || p[0] == 0x3A;
            pubrel += p[0] == 0x62;
        }
        return publish1 >= 2 && pubrel >= 2;
    };
    ASSERT_TRUE(pumpUntil(resent));
    const std::vector<std::string> packets = peer.packets();
    std::vector<std::string> publishes1, publishes2;
    for (const std::string& p : packets) {
        const int qos = (p[0] >> 1) & 3;
        if ((uint8_t(p[0]) >> 4) == 3)
            (qos == 1 ? publishes1 : publishes2).push_back(p);
        if (p[0] == 0x62) {
            EXPECT_EQ(hex(p), hex(std::string("\x62\x02\x00\x02", 4)));
        }
    }
    ASSERT_GE(publishes1.size(), 2u);
    EXPECT_EQ(publishes1[0][0] & 0x08, 0); // first transmission
    EXPECT_EQ(publishes1[1][0] & 0x08, 0x08);
    EXPECT_EQ(publishes1[1].substr(1), publishes1[0].substr(1)); // same identifier and body
    EXPECT_EQ(publishes2.size(), 1u); // never sent again after its PUBREC
    EXPECT_EQ(client.outboundCount(), 2u);
}

TEST(QvMqttClientState, IdentifiersWrapAndDisconnectSignalsOnlyFromConnected)
{
    QvMqttClient idle;
    int disconnects = 0;
    connect(&idle.disconnected, [&] { ++disconnects; });
    EXPECT_FALSE(idle.waitForConnected(30000)); // state 0: at once
    // Without a connection the writes are dropped and the entries stay.
    for (int i = 0; i < 65535; ++i)
        idle.publish(message("w", "", 1));
    EXPECT_EQ(idle.outboundCount(), 65535u);
    EXPECT_EQ(idle.publish(message("w", "again", 1)), 1); // 0 is never issued
    EXPECT_EQ(idle.outboundCount(), 65535u); // identifier 1's entry replaced
    idle.onPubAck(0);
    EXPECT_EQ(idle.outboundCount(), 65535u);

    RawPeer silent([](const std::string&) { return std::string(); }); // no CONNACK
    QvMqttClient connecting;
    connect(&connecting.disconnected, [&] { ++disconnects; });
    connecting.connectToHost(silent.url(), options("c"));
    EXPECT_EQ(connecting.state(), 1);
    connecting.disconnectFromHost();
    EXPECT_EQ(connecting.state(), 0);
    EXPECT_EQ(disconnects, 0);

    RawPeer answering([](const std::string& p) { return brokerReply(p); });
    QvMqttClient connected;
    connect(&connected.disconnected, [&] { ++disconnects; });
    connected.connectToHost(answering.url(), options("c"));
    ASSERT_TRUE(connected.waitForConnected(30000));
    connected.publish(message("t", "x", 1));
    connected.disconnectFromHost();
    connected.disconnectFromHost();
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(connected.outboundCount(), 0u);
    EXPECT_TRUE(pumpUntil([&] { return answering.closed(); }));
}

// mosquitto drops a client that sends nothing for one and a half keep-alive intervals.
TEST_F(QvMqttClientTest, KeepAlivePingsHoldAQuietConnectionOpen)
{
    Receiver quiet;
    QvMqttConnectOpt opt = options("quiet");
    opt.keepalive = 2;
    ASSERT_TRUE(quiet.open(url, opt));
    quiet.subscribe("k/#", 0);
    ASSERT_TRUE(qvTestSettle(8000)); // four intervals without a message either way
    EXPECT_EQ(quiet.disconnects, 0) << quiet.client.disconnectReason();
    EXPECT_EQ(quiet.client.state(), 2);
    run(pubCommand("-t k/a -m still-here"));
    ASSERT_TRUE(pumpUntil([&] { return !quiet.got.empty() || quiet.disconnects > 0; }));
    ASSERT_EQ(quiet.got.size(), 1u);
    EXPECT_EQ(body(quiet.got[0]), "still-here");
}

TEST(QvMqttClientKeepAlive, MissingPingrespEndsTheConnectionWithItsReason)
{
    RawPeer mute([](const std::string& p) { return brokerReply(p); }); // PINGREQ goes unanswered
    Receiver client;
    QvMqttConnectOpt opt = options("mute");
    opt.keepalive = 1;
    ASSERT_TRUE(client.open(mute.url(), opt));
    ASSERT_TRUE(pumpUntil([&] { return client.disconnects > 0; }));
    EXPECT_EQ(client.client.state(), 0);
    EXPECT_EQ(client.client.disconnectReason(), "no PINGRESP within the keep-alive interval");
    const std::vector<std::string> packets = mute.packets();
    ASSERT_EQ(packets.size(), 2u); // CONNECT, then one PINGREQ
    EXPECT_EQ(hex(packets[1]), hex(std::string("\xC0\x00", 2)));
    EXPECT_TRUE(pumpUntil([&] { return mute.closed(); }));
}

// The client's receive limit is its own, not the broker's 1 MiB: a 2 MiB message from mosquitto
// arrives whole; a client that set 1 MiB for itself is disconnected, and says why.
TEST_F(QvMqttClientTest, ReceiveLimitIsTheClientsOwn)
{
    Receiver roomy;
    ASSERT_TRUE(roomy.open(url, options("roomy")));
    roomy.subscribe("big/#", 0);
    Receiver narrow;
    QvMqttConnectOpt opt = options("narrow");
    opt.maxIncoming = 1 << 20;
    ASSERT_TRUE(narrow.open(url, opt));
    narrow.subscribe("big/#", 0);
    const std::string payload = dir.file("big.bin");
    ASSERT_EQ(run("head -c 2097152 /dev/urandom > " + payload + " && echo ok"), "ok\n");
    int code = -1;
    run(pubCommand("-t big/a -f " + payload), &code);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(pumpUntil([&] { return !roomy.got.empty() && narrow.disconnects > 0; }));
    EXPECT_EQ(roomy.got[0].payload.size(), 2 << 20);
    EXPECT_EQ(body(roomy.got[0]), qvTestReadFile(payload));
    EXPECT_EQ(roomy.disconnects, 0) << roomy.client.disconnectReason();
    EXPECT_TRUE(narrow.got.empty());
    // The PUBLISH of the 2 MiB payload, its topic "big/a" with its length, against the client's cap.
    EXPECT_EQ(narrow.client.disconnectReason(), "MQTT packet of 2097159 bytes is longer than the cap of 1048576 bytes");
}
