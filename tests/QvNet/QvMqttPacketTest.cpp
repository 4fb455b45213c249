/*
 * Checks how connect, publish and subscribe options become packets, first in memory and then on
 * the wire. makeMgOptPacket copies a record's strings into the packet's own m_buffer, and opts
 * points into that buffer; the first three tests inspect those pointers, lengths and the fill mark
 * m_offset without any network. The last two go through QvMqttClient, which has to be connected
 * before it publishes or subscribes: one compares its frames with those of the mosquitto tools,
 * the other sends MQTT 5 properties through a real broker and reads them back from
 * messageReceived.
 */
#include "QvNet/QvMqttPacket.h"
#include "QvNet/engine/QvNetEngineMqtt.h"
#include "QvNet/QvMqttClient.h"
#include "tests/QvNet/MqttTestSupport.h"
#include "tests/common/QvTestLoop.h"

#include <gtest/gtest.h>

using namespace MqttTest;

namespace {

// An empty field may have a null buf, which std::string's pointer and length constructor must not
// be given, so "" stands in for it.
std::string str(const QvNetStr& s) { return std::string(s.buf ? s.buf : "", s.len); }

// The end test is strict because s.buf + s.len is the address of the terminating zero byte, which
// has to lie in the buffer as well. An empty string passes wherever it points, as it takes no
// room.
bool insideArena(const QvMgOptPacket& p, const QvNetStr& s)
{
    return s.len == 0 || (s.buf >= p.m_buffer.data() && s.buf + s.len < p.m_buffer.data() + p.m_buffer.size());
}

} // namespace

TEST(QvMqttPacket, EmptyStringsTakeNoRoomAndCopiesEndWithAZeroByte)
{
    QvMqttConnectOpt empty;
    auto connect = makeMgOptPacket(empty);
    EXPECT_EQ(connect->type, 1);
    // m_offset counts the arena bytes in use. Empty strings add nothing to it, not even a
    // terminator, while the buffer already has its full starting size.
    EXPECT_EQ(connect->m_offset, 0u);
    EXPECT_EQ(connect->opts->client_id.buf, nullptr);
    EXPECT_EQ(connect->opts->user.len, 0u);
    EXPECT_EQ(connect->opts->pass.len, 0u);
    EXPECT_EQ(connect->opts->props, nullptr);
    EXPECT_EQ(connect->opts->num_props, 0u);
    EXPECT_EQ(connect->m_buffer.size(), QvMgOptPacket::kArenaBytes);

    QvMqttPublishOpt pub;
    pub.topic = "0123456789";
    pub.payload = QvByteArray("hello", 5);
    pub.qos = 1;
    // MQTT identifiers have 16 bits, so 65537 = 65536 + 1 has to come out as retransmit_id 1
    // below.
    pub.msgId = 65537;
    auto packet = makeMgOptPacket(pub);
    // These type numbers are the packet's own, not MQTT's: a publish is 2 here, while PUBLISH on
    // the wire is 3.
    EXPECT_EQ(packet->type, 2);
    // Ten topic bytes and five payload bytes, each followed by a zero byte: 11 + 6 = 17.
    EXPECT_EQ(packet->m_offset, 17u);
    EXPECT_EQ(str(packet->opts->topic), "0123456789");
    EXPECT_EQ(packet->opts->topic.buf[10], '\0');
    EXPECT_EQ(str(packet->opts->message), "hello");
    EXPECT_EQ(packet->opts->retransmit_id, 1);
    EXPECT_FALSE(packet->opts->dup);
    EXPECT_TRUE(makeMgOptPacket(pub, true)->opts->dup);
}

TEST(QvMqttPacket, SubscribeAndUnsubscribeDifferOnlyInType)
{
    QvMqttSubOpt sub;
    sub.topic = "a/+/c";
    sub.qos = 2;
    // A property is written as identifier, number, key, value. This one carries only the number,
    // which is expected back in iv.
    sub.props = {{0x0B, 7, "", ""}};
    auto on = makeMgOptPacket(true, sub);
    auto off = makeMgOptPacket(false, sub);
    EXPECT_EQ(on->type, 3);
    EXPECT_EQ(off->type, 4);
    for (const auto& p : {on, off}) {
        EXPECT_EQ(str(p->opts->topic), "a/+/c");
        EXPECT_EQ(p->opts->qos, 2);
        ASSERT_EQ(p->opts->num_props, 1u);
        EXPECT_EQ(p->opts->props[0].id, 0x0B);
        EXPECT_EQ(p->opts->props[0].iv, 7u);
    }
}

// Everything a packet refers to lies in its own arena, also for records far beyond 1024 bytes,
// so the caller's record may be gone before the network thread sends.
TEST(QvMqttPacket, PropertiesAndLargeRecordsLiveInTheArena)
{
    QvMqttPublishOpt pub;
    pub.topic = std::string(600, 't');
    pub.payload = QvByteArray(std::string(70000, 'p').data(), 70000);
    pub.props = {{0x26, 0, "k1", "v1"}, {0x03, 0, "", "text/plain"}, {0x26, 0, "k2", "v2"}};
    auto packet = makeMgOptPacket(pub);
    // Overwriting the record releases its strings, so a packet that still pointed into them would
    // be caught by the checks that follow.
    pub = QvMqttPublishOpt();
    const QvNetMqttOpts& o = *packet->opts;
    EXPECT_EQ(o.topic.len, 600u);
    EXPECT_EQ(o.message.len, 70000u);
    ASSERT_EQ(o.num_props, 3u);
    EXPECT_EQ(str(o.props[0].key), "k1");
    EXPECT_EQ(str(o.props[1].val), "text/plain");
    EXPECT_EQ(str(o.props[2].val), "v2");
    // Strings of any length share the byte arena with the property array, so the array's start has
    // to be aligned explicitly before it can be read as QvNetMqttProp.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(o.props) % alignof(QvNetMqttProp), 0u);
    for (const QvNetStr& s : {o.topic, o.message, o.props[0].key, o.props[2].val})
        EXPECT_TRUE(insideArena(*packet, s));
    EXPECT_LE(packet->m_offset, packet->m_buffer.size());

    QvMqttConnectOpt connect;
    connect.clientId = "c";
    connect.will.topic = "w";
    connect.will.payload = QvByteArray("bye", 3);
    connect.will.qos = 1;
    connect.will.retain = true;
    connect.will.props = {{0x18, 30, "", ""}};
    auto c = makeMgOptPacket(connect);
    // A connect packet carries its will in the topic, message, qos and retain fields that a
    // publish uses for itself. Only the properties are kept apart: the will's go to will_props,
    // and num_props stays 0 for the connection.
    EXPECT_EQ(str(c->opts->topic), "w");
    EXPECT_EQ(str(c->opts->message), "bye");
    EXPECT_EQ(c->opts->qos, 1);
    EXPECT_TRUE(c->opts->retain);
    ASSERT_EQ(c->opts->num_will_props, 1u);
    EXPECT_EQ(c->opts->will_props[0].iv, 30u);
    EXPECT_EQ(c->opts->num_props, 0u);
}

// What our client sends, byte for byte beside what mosquitto's own tools send for the same
// options, both recorded by a raw peer that plays the broker.
TEST(QvMqttPacket, ClientFramesEqualTheMosquittoToolsFrames)
{
    // One command line and the same options as records. Both sides must be changed together, since
    // any difference shows up in the compared bytes.
    struct Case
    {
        std::string tool; // mosquitto_pub or mosquitto_sub arguments after host and port
        QvMqttConnectOpt connect;
        QvMqttPublishOpt publish; // empty topic: the case subscribes instead
        QvMqttSubOpt subscribe;
    };
    std::vector<Case> cases;
    {
        Case c;
        c.tool = "mosquitto_pub -i cid -k 30 -t a/b -m hello -q 0";
        c.connect.clientId = "cid";
        c.connect.keepalive = 30;
        // The mosquitto tools ask for a clean session unless told otherwise, so each case sets it
        // to get equal CONNECT flags.
        c.connect.clean = true;
        c.publish.topic = "a/b";
        c.publish.payload = QvByteArray("hello", 5);
        cases.push_back(c);
    }
    {
        Case c;
        c.tool = "mosquitto_pub -i id2 -k 60 -t x/y/z -m payload -q 1 -r -u user -P secret";
        c.connect.clientId = "id2";
        c.connect.keepalive = 60;
        c.connect.clean = true;
        c.connect.user = "user";
        c.connect.pass = "secret";
        c.publish.topic = "x/y/z";
        c.publish.payload = QvByteArray("payload", 7);
        c.publish.qos = 1;
        // With QoS 1 and retain the PUBLISH starts with 0x30 + 0x02 + 0x01 = 0x33.
        c.publish.retain = true;
        cases.push_back(c);
    }
    {
        Case c;
        c.tool = "mosquitto_pub -i id3 -k 10 -t t -m two -q 2 --will-topic w/t --will-payload bye --will-qos 1 "
                 "--will-retain";
        c.connect.clientId = "id3";
        c.connect.keepalive = 10;
        c.connect.clean = true;
        c.connect.will.topic = "w/t";
        c.connect.will.payload = QvByteArray("bye", 3);
        c.connect.will.qos = 1;
        // Clean session 0x02, will 0x04, will QoS 1 0x08 and will retain 0x20 make the CONNECT
        // flags 0x2E.
        c.connect.will.retain = true;
        c.publish.topic = "t";
        c.publish.payload = QvByteArray("two", 3);
        c.publish.qos = 2;
        cases.push_back(c);
    }
    {
        Case c;
        // -W 1 ends mosquitto_sub after a second even if no message arrives, so that run returns.
        c.tool = "mosquitto_sub -i sub -k 30 -t a/+/# -q 1 -C 1 -W 1";
        c.connect.clientId = "sub";
        c.connect.keepalive = 30;
        c.connect.clean = true;
        c.subscribe.topic = "a/+/#";
        c.subscribe.qos = 1;
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        RawPeer theirs([](const std::string& p) { return brokerReply(p); });
        run(c.tool + " -h 127.0.0.1 -p " + std::to_string(theirs.port()));
        ASSERT_TRUE(theirs.waitPackets(2));
        const std::vector<std::string> expected = theirs.packets();

        // A fresh peer and client for each case keep the recordings apart and start the
        // identifiers at 1 again, as in the newly started tool.
        RawPeer ours([](const std::string& p) { return brokerReply(p); });
        QvMqttClient client;
        client.connectToHost(ours.url(), c.connect);
        ASSERT_TRUE(client.waitForConnected(30000));
        if (c.publish.topic.empty())
            client.subscribe(c.subscribe);
        else
            EXPECT_EQ(client.publish(c.publish), c.publish.qos == 0 ? 0 : 1);
        ASSERT_TRUE(ours.waitPackets(2));
        const std::vector<std::string> got = ours.packets();
        // Only the first two frames are compared in every case, because the tools close with a
        // DISCONNECT and the client does not.
        EXPECT_EQ(hex(got[0]), hex(expected[0])); // CONNECT
        EXPECT_EQ(hex(got[1]), hex(expected[1])); // PUBLISH (no DUP flag) or SUBSCRIBE
        // The entry leaves the outbound queue once the exchange is complete: after PUBACK for QoS
        // 1, after PUBCOMP for QoS 2.
        if (c.publish.qos > 0) {
            EXPECT_TRUE(pumpUntil([&] { return client.outboundCount() == 0; }));
        }
        if (c.publish.qos == 2) { // the engine's PUBREL after the peer's PUBREC, as mosquitto_pub's
            ASSERT_TRUE(ours.waitPackets(3));
            EXPECT_EQ(hex(ours.packets()[2]), hex(expected[2]));
        }
    }
}

// MQTT 5: properties travel both ways, and a received message lists them in wire order.
TEST(QvMqttPacket, Mqtt5PropertiesReachTheMessageInWireOrder)
{
    // Declared before the broker so that it is destroyed after it, and the directory outlives the
    // process using it.
    QvTestTempDir dir;
    auto broker = mosquitto(dir.path());
    ASSERT_TRUE(broker);
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker->port());
    QvMqttClient client;
    std::vector<QvMqttMessage> got;
    connect(&client.messageReceived, [&](const QvMqttMessage& m) { got.push_back(m); });
    QvMqttConnectOpt opt;
    opt.clientId = "v5";
    opt.version = 5;
    opt.clean = true;
    client.connectToHost(url, opt);
    ASSERT_TRUE(client.waitForConnected(30000));
    QvMqttSubOpt sub;
    sub.topic = "p/#";
    client.subscribe(sub);
    // Gives the subscription time to reach the broker; a message published before that is not
    // retained and would be missed.
    ASSERT_TRUE(qvTestSettle(300));
    run("mosquitto_pub -V 5 -h 127.0.0.1 -p " + std::to_string(broker->port())
        + " -t p/1 -m body -D publish content-type text/plain -D publish user-property a 1 -D publish user-property b "
          "2");
    // Sent after the tool has run, because the checks below expect p/1 first. The client's own
    // subscription to p/# brings this message back to it.
    QvMqttPublishOpt own;
    own.topic = "p/2";
    own.payload = QvByteArray("mine", 4);
    own.props = {{0x26, 0, "k", "v"}};
    client.publish(own);
    ASSERT_TRUE(pumpUntil([&] { return got.size() == 2; }));
    EXPECT_EQ(got[0].topic, "p/1");
    EXPECT_EQ(got[0].payload, QvByteArray("body", 4));
    EXPECT_EQ(got[0].cmd, 3);
    ASSERT_EQ(got[0].props.size(), 3u);
    EXPECT_EQ(got[0].props[0].id, 0x03);
    EXPECT_EQ(got[0].props[0].value, "text/plain");
    EXPECT_EQ(got[0].props[1].key, "a");
    EXPECT_EQ(got[0].props[1].value, "1");
    EXPECT_EQ(got[0].props[2].key, "b");
    EXPECT_EQ(got[0].props[2].value, "2");
    // The raw packet is kept beside the parsed fields; the high four bits of its first byte hold
    // the type, 0x30 >> 4 = 3, in agreement with cmd.
    EXPECT_EQ(static_cast<uint8_t>(got[0].packet.constData()[0]) >> 4, 3);
    EXPECT_EQ(got[1].topic, "p/2");
    ASSERT_EQ(got[1].props.size(), 1u);
    EXPECT_EQ(got[1].props[0].key, "k");
}
