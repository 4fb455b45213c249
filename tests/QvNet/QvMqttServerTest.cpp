#include "QvNet/QvMqttServer.h"
#include "QvCore/QvTimer.h"
#include "QvNet/QvNetConfig.h"
#include "tests/QvNet/MqttTestSupport.h"
#include "tests/QvNet/NetTestPeers.h"
#include "tests/common/QvTestChildPeer.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestLoop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdio>
#include <memory>

using namespace MqttTest;

namespace {

const std::string kNode = "/usr/bin/node";
const std::string kMqttPeer = std::string(QV_TEST_PEERS) + "/mqtt_peer.js";

// A child run to its end while this thread's loop (and so the broker) keeps turning.
std::string runPumping(const std::vector<std::string>& argv)
{
    ChildPeer child(argv);
    pumpUntil([&] {
        child.readAvailable();
        return child.finished();
    });
    return child.readAvailable();
}

std::string tool(const std::string& name, int port, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/usr/bin/" + name, "-h", "127.0.0.1", "-p", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return runPumping(argv);
}

// A hand-driven client socket; reads turn this thread's loop while they wait.
class RawClient
{
public:
    explicit RawClient(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    void send(const std::string& bytes) { ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // What arrived until `n` bytes are there or the peer closed (30 s guard).
    std::string read(size_t n)
    {
        pumpUntil([&] {
            drain();
            return m_in.size() >= n || m_eof;
        });
        return m_in;
    }
    // Whether the peer's close has arrived by now, without waiting for it.
    bool closedAlready()
    {
        drain();
        return m_eof;
    }
    bool closedByPeer()
    {
        pumpUntil([&] {
            drain();
            return m_eof;
        });
        return m_eof;
    }

private:
    void drain()
    {
        pollfd p{m_fd, POLLIN, 0};
        while (!m_eof && ::poll(&p, 1, 0) > 0) {
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0)
                m_eof = true;
            else
                m_in.append(buf, size_t(n));
        }
    }

    int m_fd = -1;
    bool m_connected = false;
    bool m_eof = false;
    std::string m_in;
};

std::string bytes(std::initializer_list<int> list)
{
    std::string out;
    for (int b : list)
        out.push_back(static_cast<char>(b));
    return out;
}

// CONNECT of level 4 with the given flags and fields after the keep-alive.
std::string connectPacket(const std::string& name, int level, int flags, int keepalive, const std::string& rest)
{
    std::string body = bytes({0, int(name.size())}) + name + bytes({level, flags, keepalive >> 8, keepalive & 255});
    body += rest;
    return bytes({0x10, int(body.size())}) + body;
}

std::string field(const std::string& text) { return bytes({int(text.size()) >> 8, int(text.size()) & 255}) + text; }

const std::string kConnack0 = bytes({0x20, 2, 0, 0});
// What a subscriber made by subscribe() has read: its CONNACK and the SUBACK of packet id 1.
const std::string kSubscribed = kConnack0 + bytes({0x90, 3, 0, 1, 0});

struct Broker
{
    QvMqttServer server;
    int port = 0;
    bool start()
    {
        for (int i = 0; i < 5 && !server.isListening(); ++i)
            server.listen(port = qvTestFreePort());
        return server.isListening();
    }
};

// Connects the client as `id` and subscribes it to `topic` at QoS 0; true when it read kSubscribed.
bool subscribe(RawClient& client, const std::string& id, const std::string& topic)
{
    client.send(connectPacket("MQTT", 4, 2, 0, field(id)));
    const std::string filter = field(topic) + bytes({0});
    client.send(bytes({0x82, 2 + int(filter.size()), 0, 1}) + filter);
    return client.read(kSubscribed.size()) == kSubscribed;
}

// A broker with a client subscribed to `topic` (as by subscribe()) and a publishing client, both
// connected with their CONNACK read.
struct PubSub
{
    Broker broker;
    std::unique_ptr<RawClient> sub, pub;
    bool start(const std::string& topic)
    {
        if (!broker.start())
            return false;
        sub = std::make_unique<RawClient>(broker.port);
        pub = std::make_unique<RawClient>(broker.port);
        pub->send(connectPacket("MQTT", 4, 2, 0, field("pub")));
        return subscribe(*sub, "sub", topic) && pub->read(kConnack0.size()) == kConnack0;
    }
};

// Whether a socket listens on the port bound to 127.0.0.1 (and not to every interface).
bool listensOnLoopbackOnly(int port)
{
    std::FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f)
        return false;
    char line[512];
    bool loopback = false, other = false;
    while (std::fgets(line, sizeof line, f)) {
        unsigned addr = 0, p = 0, state = 0;
        if (std::sscanf(line, " %*d: %8X:%4X %*s %2X", &addr, &p, &state) == 3 && int(p) == port && state == 0x0A)
            (addr == 0x0100007F ? loopback : other) = true;
    }
    std::fclose(f);
    return loopback && !other;
}

} // namespace

TEST(QvMqttServer, TopicMatch)
{
    struct Case
    {
        const char* filter;
        const char* topic;
        bool match;
    };
    const Case cases[] = {
        {"a/#", "a", true},
        {"a/#", "a/b/c", true},
        {"#", "x/y", true},
        {"a/+", "a/b", true},
        {"a/+", "a", false},
        {"a/+", "a/", true},
        {"+/b", "/b", true},
        {"a/b", "a/b/", false},
        {"a/#/c", "a/x", true},
        {"a+", "ab", false},
        {"#", "$SYS/x", true},
        {"a/b", "a/b", true},
        {"+/+", "a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QvMqttServer::topicMatch(c.filter, c.topic), c.match) << c.filter << " " << c.topic;
}

// mosquitto's own tools as subscribers and publishers: wildcards, retained messages (flag set
// only for what a new subscription brings), and QoS lowered to each subscription's.
TEST(QvMqttServer, MosquittoToolsSeeWildcardsRetainedAndDowngradedQos)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    EXPECT_TRUE(listensOnLoopbackOnly(broker.port));
    tool("mosquitto_pub", broker.port, {"-q", "1", "-r", "-t", "a/b", "-m", "ret"});
    tool("mosquitto_pub", broker.port, {"-q", "0", "-r", "-t", "gone", "-m", "x"});
    tool("mosquitto_pub", broker.port, {"-q", "0", "-r", "-t", "gone", "-n"}); // empty: removes it
    const std::string format = "%t %q %r %p";
    ChildPeer low({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port), "-t", "a/+", "-t",
        "gone", "-q", "0", "-F", format, "-C", "2"});
    ChildPeer high({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port), "-t", "#", "-q",
        "2", "-F", format, "-C", "3"});
    ASSERT_TRUE(pumpUntil([&] {
        return low.readAvailable().find("a/b") != std::string::npos
            && high.readAvailable().find("a/b") != std::string::npos;
    }));
    tool("mosquitto_pub", broker.port, {"-q", "2", "-t", "a/c", "-m", "two"});
    // A QoS 2 message reaches mosquitto_sub's output only at its PUBREL, so a QoS 1 message sent
    // after it could overtake it there: the next one goes once it is shown.
    ASSERT_TRUE(pumpUntil([&] { return high.readAvailable().find("a/c") != std::string::npos; }));
    tool("mosquitto_pub", broker.port, {"-q", "1", "-t", "a/x/y", "-m", "deep"});
    ASSERT_TRUE(pumpUntil([&] {
        low.readAvailable();
        high.readAvailable();
        return low.finished() && high.finished();
    }));
    EXPECT_EQ(low.readAvailable(), "a/b 0 1 ret\na/c 0 0 two\n");
    EXPECT_EQ(high.readAvailable(), "a/b 1 1 ret\na/c 2 0 two\na/x/y 1 0 deep\n");
}

// npm mqtt: a QoS 2 round trip through a wildcard, one SUBACK code per filter (128 past the
// subscription cap), and a will on an abrupt close, whose retain flag
// makes it the topic's retained message.
TEST(QvMqttServer, NodeClientRoundTripSubackAndRetainedWill)
{
    Broker broker;
    broker.server.setMaxSubscriptions(3);
    ASSERT_TRUE(broker.start());
    const std::string port = std::to_string(broker.port);
    EXPECT_EQ(runPumping({kNode, kMqttPeer, "roundtrip", port}), "message r/1 2 hi\n");
    EXPECT_EQ(
        runPumping({kNode, kMqttPeer, "subscribe", port, R"({"a/+":0,"b/#":2,"c":1,"f":1})"}), "granted 0,2,1,128\n");

    ChildPeer watcher({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-t", "w/#", "-q", "1", "-F",
        "%t %q %r %p", "-C", "1"});
    ASSERT_TRUE(qvTestSettle(300)); // its SUBSCRIBE is in before the will goes
    EXPECT_EQ(runPumping({kNode, kMqttPeer, "will", port}), "connected\n");
    ASSERT_TRUE(pumpUntil([&] {
        watcher.readAvailable();
        return watcher.finished();
    }));
    EXPECT_EQ(watcher.readAvailable(), "w/x 1 0 bye\n");
    EXPECT_EQ(
        tool("mosquitto_sub", broker.port, {"-t", "w/x", "-q", "1", "-F", "%t %q %r %p", "-C", "1"}), "w/x 1 1 bye\n");
}

TEST(QvMqttServer, NothingBeforeConnectAndUnreadableConnectsRefused)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    {
        RawClient c(broker.port);
        ASSERT_TRUE(c.connected());
        c.send(bytes({0xC0, 0})); // PINGREQ before CONNECT
        EXPECT_TRUE(c.closedByPeer());
        EXPECT_EQ(c.read(1), "");
    }
    const std::string refused = bytes({0x20, 2, 0, 1});
    const std::string cutWill = field("id") + bytes({0, 10}) + "w/";
    const std::string cases[] = {
        connectPacket("MQIsdp", 3, 2, 30, field("id")),
        connectPacket("MQTT", 6, 2, 30, field("id")),
        connectPacket("MQTT", 4, 0x06, 30, cutWill),
    };
    for (const std::string& packet : cases) {
        RawClient c(broker.port);
        c.send(packet);
        EXPECT_EQ(hex(c.read(4)), hex(refused));
        EXPECT_TRUE(c.closedByPeer());
    }
    RawClient ok(broker.port);
    ok.send(connectPacket("MQTT", 4, 2, 30, field("id")));
    ok.send(bytes({0xC0, 0}));
    // One code per filter: refused for filters whose wildcards are not whole levels or "#" not last.
    const std::string filters = field("a/#/b") + bytes({1}) + field("x+") + bytes({0}) + field("ok/+") + bytes({2});
    ok.send(bytes({0x82, 2 + int(filters.size()), 0, 7}) + filters);
    ok.send(bytes({0xE0, 0})); // DISCONNECT: no answer
    EXPECT_EQ(hex(ok.read(11)), hex(kConnack0 + bytes({0xD0, 0}) + bytes({0x90, 5, 0, 7, 0x80, 0x80, 2})));
}

TEST(QvMqttServer, CredentialsAndPacketSizeAreChecked)
{
    Broker broker;
    broker.server.addUser("alice", "s3cret");
    broker.server.setMaxPacketSize(256);
    ASSERT_TRUE(broker.start());
    struct Case
    {
        std::string user, pass;
        int rc;
    };
    for (const Case& k :
        {Case{"alice", "s3cret", 0}, Case{"alice", "s3creT", 5}, Case{"bob", "s3cret", 5}, Case{"", "", 5}}) {
        SCOPED_TRACE(k.user + ":" + k.pass);
        RawClient c(broker.port);
        const int flags = 2 | (k.user.empty() ? 0 : 0xC0);
        c.send(
            connectPacket("MQTT", 4, flags, 30, field("id") + (k.user.empty() ? "" : field(k.user) + field(k.pass))));
        EXPECT_EQ(hex(c.read(4)), hex(bytes({0x20, 2, 0, k.rc})));
        if (k.rc != 0) {
            EXPECT_TRUE(c.closedByPeer());
        }
    }
    RawClient big(broker.port);
    big.send(connectPacket("MQTT", 4, 0xC2, 30, field("id") + field("alice") + field("s3cret")));
    EXPECT_EQ(hex(big.read(4)), hex(kConnack0));
    std::string publish = field("t") + std::string(300, 'x');
    QvTestLogSink log(QvLogLevel::Warning);
    big.send(bytes({0x30, 0x80 | (int(publish.size()) & 0x7F), int(publish.size()) >> 7}) + publish);
    EXPECT_TRUE(big.closedByPeer());
    EXPECT_TRUE(pumpUntil([&] { return log.holds("MQTT packet of 303 bytes is longer than the cap of 256 bytes"); }));
}

// Topic names that MQTT forbids close the publisher's connection: nothing is forwarded or kept,
// so a later subscriber to everything still reads what it gets (mosquitto_sub gave up with
// "network protocol error" on a retained message without a topic).
TEST(QvMqttServer, ForbiddenTopicNamesAndFiltersCloseTheClient)
{
    PubSub all;
    ASSERT_TRUE(all.start("#"));
    for (const std::string& topic : {std::string(), std::string("a/+"), std::string("a/#"), std::string("#"),
             std::string("bad\xff"), std::string("nul\0x", 5), std::string("\xc0\xaf")}) {
        SCOPED_TRACE(hex(topic));
        RawClient bad(all.broker.port);
        bad.send(connectPacket("MQTT", 4, 2, 0, field("bad")));
        ASSERT_EQ(hex(bad.read(4)), hex(kConnack0));
        const std::string body = field(topic) + "payload";
        bad.send(bytes({0x31, int(body.size())}) + body); // retained
        EXPECT_TRUE(bad.closedByPeer());
    }
    // Filters that are not UTF-8 or hold U+0000 close the subscriber the same way.
    for (const std::string& filter : {std::string("bad\xff/#"), std::string("a\0/+", 4)}) {
        SCOPED_TRACE(hex(filter));
        RawClient bad(all.broker.port);
        bad.send(connectPacket("MQTT", 4, 2, 0, field("badsub")));
        ASSERT_EQ(hex(bad.read(4)), hex(kConnack0));
        const std::string body = field(filter) + bytes({0});
        bad.send(bytes({0x82, 2 + int(body.size()), 0, 1}) + body);
        EXPECT_TRUE(bad.closedByPeer());
    }
    // A will whose topic holds a wildcard makes the CONNECT unreadable.
    RawClient will(all.broker.port);
    will.send(connectPacket("MQTT", 4, 0x06, 0, field("w") + field("w/+") + field("bye")));
    EXPECT_EQ(hex(will.read(4)), hex(bytes({0x20, 2, 0, 1})));
    const std::string ok = field("ok/t") + "fine";
    all.pub->send(bytes({0x31, int(ok.size())}) + ok);
    EXPECT_EQ(
        hex(all.sub->read(kSubscribed.size() + 2 + ok.size())), hex(kSubscribed + bytes({0x30, int(ok.size())}) + ok));
    EXPECT_EQ(
        tool("mosquitto_sub", all.broker.port, {"-t", "#", "-F", "%t %r %p", "-C", "1", "-W", "30"}), "ok/t 1 fine\n");
}

// A silent client is dropped after one and a half keep-alive intervals, however much the broker
// writes to it, and its will goes out; one that says DISCONNECT leaves no will.
TEST(QvMqttServer, KeepaliveDropsSilentClientsAndDisconnectCancelsTheWill)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    QvMqttClient watcher;
    std::vector<std::string> wills;
    connect(&watcher.messageReceived, [&](const QvMqttMessage& m) { wills.push_back(m.topic); });
    QvMqttConnectOpt opt;
    opt.clientId = "watcher";
    opt.clean = true;
    watcher.connectToHost("mqtt://127.0.0.1:" + std::to_string(broker.port), opt);
    ASSERT_TRUE(watcher.waitForConnected(30000));
    QvMqttSubOpt sub;
    sub.topic = "will/+";
    watcher.subscribe(sub);
    ASSERT_TRUE(qvTestSettle(200));

    auto withWill = [](const std::string& name, int keepalive) {
        return connectPacket("MQTT", 4, 0x06, keepalive, field(name) + field("will/" + name) + field("bye"));
    };
    {
        RawClient polite(broker.port);
        polite.send(withWill("polite", 0));
        EXPECT_EQ(hex(polite.read(4)), hex(kConnack0));
        polite.send(bytes({0xE0, 0}));
        ASSERT_TRUE(qvTestSettle(200));
    }
    RawClient silent(broker.port);
    silent.send(withWill("silent", 1));
    const std::string tick = field("tick") + bytes({0});
    silent.send(bytes({0x82, 2 + int(tick.size()), 0, 1}) + tick);
    EXPECT_EQ(hex(silent.read(9)), hex(kConnack0 + bytes({0x90, 3, 0, 1, 0})));
    // What the broker writes to it meanwhile does not count as the client being alive.
    QvTimer ticker(nullptr);
    QvMqttPublishOpt beat;
    beat.topic = "tick";
    connect(&ticker.timeout, [&] { watcher.publish(beat); });
    ticker.start(200);
    EXPECT_TRUE(silent.closedByPeer());
    ticker.stop();
    ASSERT_TRUE(pumpUntil([&] { return !wills.empty(); }));
    ASSERT_TRUE(qvTestSettle(300));
    EXPECT_EQ(wills, std::vector<std::string>{"will/silent"});
    QvMqttClient* accepted = nullptr;
    int queued = 0;
    while ((accepted = broker.server.nextPendingConnection()))
        ++queued;
    EXPECT_EQ(queued, 3);
}

// Retained messages of a new subscription come before its SUBACK, in topic order, with the retain
// flag and the lower QoS; subscribing again to the same filter brings them again at the new QoS.
TEST(QvMqttServer, RetainedMessagesPrecedeTheSuback)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    RawClient pub(broker.port);
    pub.send(connectPacket("MQTT", 4, 2, 0, field("pub")));
    pub.send(bytes({0x35, 8, 0, 3, 'a', '/', 'b', 0, 1}) + "B"); // QoS 2, retained
    pub.send(bytes({0x31, 6, 0, 3, 'a', '/', 'c'}) + "C"); // QoS 0, retained
    EXPECT_EQ(hex(pub.read(8)), hex(kConnack0 + bytes({0x50, 2, 0, 1}))); // the engine's PUBREC

    RawClient sub(broker.port);
    sub.send(connectPacket("MQTT", 4, 2, 0, field("sub")));
    const std::string filter = field("a/#") + bytes({1});
    sub.send(bytes({0x82, 2 + int(filter.size()), 0, 9}) + filter);
    const std::string first = kConnack0 + bytes({0x33, 8, 0, 3, 'a', '/', 'b', 0, 1}) + "B"
        + bytes({0x31, 6, 0, 3, 'a', '/', 'c'}) + "C" + bytes({0x90, 3, 0, 9, 1});
    EXPECT_EQ(hex(sub.read(first.size())), hex(first));
    const std::string again = field("a/#") + bytes({0});
    sub.send(bytes({0x82, 2 + int(again.size()), 0, 10}) + again);
    const std::string second = bytes({0x31, 6, 0, 3, 'a', '/', 'b'}) + "B" + bytes({0x31, 6, 0, 3, 'a', '/', 'c'}) + "C"
        + bytes({0x90, 3, 0, 10, 0});
    EXPECT_EQ(hex(sub.read(first.size() + second.size()).substr(first.size())), hex(second));
}

// A QoS 2 PUBLISH sent again with DUP before its PUBREL is the same message: routed once. After
// the PUBREL the identifier is free for a new message.
TEST(QvMqttServer, Qos2IsDeliveredExactlyOnceThroughDupResends)
{
    PubSub t;
    ASSERT_TRUE(t.start("d"));
    RawClient& sub = *t.sub;
    RawClient& pub = *t.pub;
    auto publish2 = [](int first, const std::string& body) {
        return bytes({first, 5 + int(body.size()), 0, 1, 'd', 0, 5}) + body;
    };
    pub.send(publish2(0x34, "first"));
    pub.send(publish2(0x3C, "first")); // DUP: our PUBREC was lost
    pub.send(bytes({0x62, 2, 0, 5}));
    pub.send(publish2(0x34, "second"));
    pub.send(bytes({0x30, 6, 0, 1, 'd'}) + "end");
    const std::string acks = kConnack0 + bytes({0x50, 2, 0, 5, 0x50, 2, 0, 5, 0x70, 2, 0, 5, 0x50, 2, 0, 5});
    EXPECT_EQ(hex(pub.read(acks.size())), hex(acks));
    const std::string delivered = kSubscribed + bytes({0x30, 8, 0, 1, 'd'}) + "first" + bytes({0x30, 9, 0, 1, 'd'})
        + "second" + bytes({0x30, 6, 0, 1, 'd'}) + "end";
    EXPECT_EQ(hex(sub.read(delivered.size())), hex(delivered));
}

// A connection that sends no whole CONNECT in time is closed; one that did stays.
TEST(QvMqttServer, ConnectionsThatNeverConnectAreClosedAfterTheDeadline)
{
    Broker broker;
    {
        ScopedNetConfig quick([](QvNetConfig& c) { c.mqttConnectTimeoutMs = 300; });
        ASSERT_TRUE(broker.start());
    }
    RawClient ok(broker.port);
    ok.send(connectPacket("MQTT", 4, 2, 0, field("ok")));
    EXPECT_EQ(hex(ok.read(4)), hex(kConnack0));
    RawClient silent(broker.port);
    RawClient partial(broker.port);
    partial.send(bytes({0x10, 20, 0, 4}));
    EXPECT_TRUE(silent.closedByPeer());
    EXPECT_TRUE(partial.closedByPeer());
    EXPECT_EQ(silent.read(1), "");
    ok.send(bytes({0xC0, 0}));
    EXPECT_EQ(hex(ok.read(6)), hex(kConnack0 + bytes({0xD0, 0})));
}

// Closing the listener leaves the clients it accepted served: pings answered, messages routed.
TEST(QvMqttServer, ClientsAcceptedBeforeCloseAreStillServed)
{
    PubSub t;
    ASSERT_TRUE(t.start("t"));
    RawClient& sub = *t.sub;
    RawClient& pub = *t.pub;

    t.broker.server.close();
    EXPECT_FALSE(t.broker.server.isListening());
    sub.send(bytes({0xC0, 0}));
    const std::string pinged = kSubscribed + bytes({0xD0, 0});
    EXPECT_EQ(hex(sub.read(pinged.size())), hex(pinged));
    pub.send(bytes({0x30, 5, 0, 1, 't'}) + "hi");
    const std::string routed = pinged + bytes({0x30, 5, 0, 1, 't'}) + "hi";
    EXPECT_EQ(hex(sub.read(routed.size())), hex(routed));
}

// The broker drops a client after one and a half keep-alive intervals of silence, not one and not
// two (checks run every second): A (keep-alive 4) pings after 5.4 s each time and stays; B
// (keep-alive 6) stays silent and is gone by 10.8 s, before two intervals.
TEST(QvMqttServer, KeepaliveLimitIsOneAndAHalfIntervals)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    RawClient a(broker.port);
    RawClient b(broker.port);
    a.send(connectPacket("MQTT", 4, 2, 10, field("a")));
    b.send(connectPacket("MQTT", 4, 2, 6, field("b")));
    EXPECT_EQ(hex(b.read(4)), hex(kConnack0));
    EXPECT_EQ(hex(a.read(4)), hex(kConnack0));
    // b silent for 10.8 s: past its 9, not yet 12; a silent past its own interval, not past 15.
    ASSERT_TRUE(qvTestSettle(10800));
    EXPECT_TRUE(b.closedAlready());
    EXPECT_FALSE(a.closedAlready());
    // a's ping at 13 s leaves two seconds of slack for a loaded machine.
    ASSERT_TRUE(qvTestSettle(2200));
    a.send(bytes({0xC0, 0}));
    EXPECT_EQ(hex(a.read(6)), hex(kConnack0 + bytes({0xD0, 0})));
}
