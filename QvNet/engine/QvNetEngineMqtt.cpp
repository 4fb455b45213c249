/*
 * Speaks MQTT over one engine connection, as client or as server. Received bytes gather in recv,
 * where onEvent has takePacket cut off one whole packet at a time, check it, acknowledge it and
 * raise it to the handler before removing it. In the other direction the free functions encode a
 * packet and hand it to the MqttProtocol they find on the connection. That object holds back what
 * may not go out yet: a client's writes until its CONNECT is sent, a server's acknowledgements
 * until its owner sends the CONNACK. The version it keeps decides whether properties are read and
 * written.
 */
#include "QvNet/engine/QvNetEngineMqtt.h"

#include "QvCore/QvString.h"
#include "QvNet/engine/QvNetFirstWordDeadline.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace {

std::atomic<int> s_connectTimeoutMs{10000};

// Each length byte carries seven bits, so four of them reach 2^28 - 1.
constexpr uint32_t kMaxRemaining = 268435455; // four bytes of remaining length

// A PUBLISH topic: UTF-8 without U+0000 and without wildcards, which only filters may hold. Only
// MQTT 5 lets it be empty (a topic alias stands for it).
bool mqttTopicNameValid(std::string_view topic, bool v5)
{
    if (topic.empty())
        return v5;
    // The explicit length 3 keeps the zero byte in the searched set; built from the bare literal,
    // the view would end before it and U+0000 would pass.
    return topic.find_first_of(std::string_view("+#\0", 3)) == std::string_view::npos
        && str_is_utf8(std::string(topic));
}

enum PropType { kByte, kShort, kInt, kVarInt, kString, kBinary, kPair, kUnknown };

// Gives the wire shape of a property's value. Writing (encodeProps) and reading
// (qvNetMqttNextProp) both rely on it, so an id added here takes effect in both directions. An id
// without a shape has no known length and cannot be stepped over.
PropType propType(uint8_t id)
{
    switch (id) {
    case 0x01:
    case 0x17:
    case 0x19:
    case 0x24:
    case 0x25:
    case 0x28:
    case 0x29:
    case 0x2A: return kByte;
    case 0x13:
    case 0x21:
    case 0x22:
    case 0x23: return kShort;
    case 0x02:
    case 0x11:
    case 0x18:
    case 0x27: return kInt;
    case 0x0B: return kVarInt;
    case 0x03:
    case 0x08:
    case 0x12:
    case 0x15:
    case 0x1A:
    case 0x1C:
    case 0x1F: return kString;
    case 0x09:
    case 0x16: return kBinary;
    case 0x26: return kPair;
    default: return kUnknown;
    }
}

// Writes seven bits per byte, lowest group first, with the high bit set while more follow: 321 is
// 2 * 128 + 65 and becomes 0xC1 0x02. The loop runs at least once, so 0 still gives its one byte.
// A value above kMaxRemaining would take a fifth byte, which getVarInt refuses.
void putVarInt(std::string& out, uint32_t v)
{
    do {
        uint8_t b = v % 128;
        v /= 128;
        if (v > 0)
            b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v > 0);
}

void putShort(std::string& out, uint16_t v)
{
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void putStr(std::string& out, const QvNetStr& s)
{
    putShort(out, static_cast<uint16_t>(s.len));
    out.append(s.buf ? s.buf : "", s.len);
}

// Reads a variable byte integer at p[*at]; false when it is cut short or longer than four bytes.
bool getVarInt(const unsigned char* p, size_t size, size_t* at, uint32_t* value)
{
    uint32_t v = 0;
    // Undoes putVarInt: 0xC1 0x02 gives 65 + (2 << 7) = 321. On failure *value is left alone, but
    // *at has already moved past the bytes read.
    for (int i = 0; i < 4; ++i) {
        if (*at >= size)
            return false;
        const uint8_t b = p[(*at)++];
        v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            *value = v;
            return true;
        }
    }
    return false;
}

// The values are built first because the length in front of them varies in size itself. With no
// properties the result is a single zero byte, which MQTT 5 still requires.
std::string encodeProps(const QvNetMqttProp* props, size_t n)
{
    std::string body;
    for (size_t i = 0; i < n; ++i) {
        const QvNetMqttProp& p = props[i];
        body.push_back(static_cast<char>(p.id));
        switch (propType(p.id)) {
        case kByte: body.push_back(static_cast<char>(p.iv)); break;
        case kShort: putShort(body, static_cast<uint16_t>(p.iv)); break;
        case kInt:
            putShort(body, static_cast<uint16_t>(p.iv >> 16));
            putShort(body, static_cast<uint16_t>(p.iv));
            break;
        case kVarInt: putVarInt(body, p.iv); break;
        case kString:
        case kBinary: putStr(body, p.val); break;
        case kPair:
            putStr(body, p.key);
            putStr(body, p.val);
            break;
        // Takes back the id byte pushed before the switch.
        case kUnknown: body.pop_back(); break; // cannot be framed: left out
        }
    }
    std::string out;
    putVarInt(out, static_cast<uint32_t>(body.size()));
    return out + body;
}

// The remaining length counts the body only, not the first byte or the length's own bytes.
std::string packet(uint8_t first, const std::string& body)
{
    std::string out(1, static_cast<char>(first));
    putVarInt(out, static_cast<uint32_t>(body.size()));
    return out + body;
}

class MqttProtocol : public QvNetProtocol
{
public:
    MqttProtocol(bool client, std::string connect, uint8_t version, uint64_t maxPacket)
        : m_client(client),
          m_connect(std::move(connect)),
          m_version(version),
          m_max(maxPacket),
          m_connectDeadline(client ? 0 : s_connectTimeoutMs.load())
    {}

    void onEvent(QvNetConn* c, int ev, void*) override
    {
        if (c->isClosing)
            return;
        // Once the CONNECT has arrived, m_gotConnect short-circuits this test and the deadline is
        // no longer consulted.
        if (!m_client && !m_gotConnect && m_connectDeadline.expired(c, ev, "MQTT no CONNECT in time"))
            return;
        // Over TLS the CONNECT has to wait for the handshake event; on a plain connection it goes
        // out as soon as the transport is up. The held writes follow in the order they were made.
        if (m_client && !m_connectSent && ((ev == QVENG_EV_CONNECT && !c->isTls) || ev == QVENG_EV_TLS_HS)) {
            m_connectSent = true;
            c->mgr->send(c, m_connect.data(), m_connect.size());
            for (std::string& bytes : m_early)
                c->mgr->send(c, bytes.data(), bytes.size());
            m_early.clear();
        }
        if (ev != QVENG_EV_READ && ev != QVENG_EV_POLL)
            return;
        // One read may bring several packets, or part of one. isClosing is tested again each round
        // because a refusing CONNACK sets it in takePacket.
        while (!c->isClosing && !c->recv.isEmpty() && takePacket(c)) {}
    }

    bool send(QvNetConn* c, const std::string& bytes)
    {
        if (m_client && !m_connectSent) { // written while connecting: goes out after the CONNECT
            m_early.push_back(bytes);
            return true;
        }
        return c->mgr->send(c, bytes.data(), bytes.size());
    }

    // The owner's raw packet; its CONNACK lets the acknowledgements held back go out after it.
    bool sendRaw(QvNetConn* c, const std::string& bytes)
    {
        if (!c->mgr->send(c, bytes.data(), bytes.size()))
            return false;
        // The packet type is the high half of the first byte. The held acknowledgements follow at
        // once, so the CONNACK has to be complete in these bytes. Clients are excluded because
        // their m_early holds writes waiting for the CONNECT.
        if (!m_client && !m_connackSent && (static_cast<uint8_t>(bytes[0]) >> 4) == QVMQTT_CONNACK) {
            m_connackSent = true;
            for (std::string& held : m_early)
                c->mgr->send(c, held.data(), held.size());
            m_early.clear();
        }
        return true;
    }

    // After 65535 the counter wraps to 0, which is skipped: MQTT allows no packet id 0, and
    // qvNetMqttPub reads a retransmit_id of 0 as none given.
    uint16_t nextId()
    {
        if (++m_lastId == 0)
            m_lastId = 1;
        return m_lastId;
    }

    bool v5() const { return m_version == 5; }

private:
    // Builds the four-byte form: first byte, remaining length 2, then the id high byte first, so
    // id 258 ends in 1, 2. MQTT 5 reads this short form, without a reason code, as success.
    void ack(QvNetConn* c, uint8_t first, uint16_t id)
    {
        const char bytes[] = {static_cast<char>(first), 2, static_cast<char>(id >> 8), static_cast<char>(id)};
        if (!m_client && !m_connackSent) {
            m_early.emplace_back(bytes, sizeof bytes); // nothing may reach the client before its CONNACK
            return;
        }
        send(c, std::string(bytes, sizeof bytes));
    }

    // Takes one whole packet off recv; false when more bytes are needed or the connection ends.
    bool takePacket(QvNetConn* c)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(c->recv.constData());
        const size_t held = static_cast<size_t>(c->recv.size());
        size_t at = 1;
        uint32_t len = 0;
        // One first byte and up to four length bytes make five. With fewer held, the length may
        // merely be incomplete; with five it can only be malformed.
        if (!getVarInt(p, held, &at, &len)) {
            if (held >= 5)
                c->mgr->error(c, "MQTT malformed remaining length");
            return false;
        }
        // Checked before the body has arrived, so an oversized packet is refused without being
        // gathered in recv first.
        if (len > m_max) {
            c->mgr->error(c,
                "MQTT packet of " + std::to_string(len) + " bytes is longer than the cap of " + std::to_string(m_max)
                    + " bytes");
            return false;
        }
        if (held < at + len)
            return false;
        QvNetMqttMessage m;
        // The message's views point into recv, not into a copy, so they hold only until the packet
        // is removed below; a handler that needs the bytes later must copy them.
        m.dgram = {c->recv.constData(), at + len};
        m.cmd = p[0] >> 4;
        m.qos = (p[0] >> 1) & 3;
        if (!parse(p, at, at + len, &m)) {
            c->mgr->error(c, "MQTT malformed packet");
            return false;
        }
        if (m.cmd == QVMQTT_PUBLISH && !mqttTopicNameValid({m.topic.buf, m.topic.len}, v5())) {
            c->mgr->error(c, "MQTT PUBLISH topic name not allowed");
            return false;
        }
        if (!m_client) {
            // Equal values are the two errors: a CONNECT when one was already taken, or another
            // packet when none was.
            if ((m.cmd == QVMQTT_CONNECT) == m_gotConnect) {
                c->mgr->error(c, m_gotConnect ? "MQTT second CONNECT" : "MQTT packet before CONNECT");
                return false;
            }
            m_gotConnect = true;
        }
        // Acknowledgements go out, or are queued, before the handler runs, so they confirm receipt
        // and not handling. A QoS 2 message passes through PUBLISH, PUBREC, PUBREL and PUBCOMP,
        // each side answering the other's last step.
        switch (m.cmd) {
        case QVMQTT_PUBLISH:
            if (m.qos == 1)
                ack(c, QVMQTT_PUBACK << 4, m.id);
            else if (m.qos == 2)
                ack(c, QVMQTT_PUBREC << 4, m.id);
            break;
        // MQTT fixes the low four bits of a PUBREL's first byte at 2.
        case QVMQTT_PUBREC: ack(c, (QVMQTT_PUBREL << 4) | 2, m.id); break;
        case QVMQTT_PUBREL: ack(c, QVMQTT_PUBCOMP << 4, m.id); break;
        default: break;
        }
        c->mgr->callHandler(c, QVENG_EV_MQTT_CMD, &m);
        if (m.cmd == QVMQTT_PUBLISH)
            c->mgr->callHandler(c, QVENG_EV_MQTT_MSG, &m);
        // The open event is raised for a refusal too, with the code in m.ack, so the handler
        // learns the reason before the connection closes.
        if (m.cmd == QVMQTT_CONNACK && m_client) {
            c->mgr->callHandler(c, QVENG_EV_MQTT_OPEN, &m);
            if (m.ack != 0)
                c->isClosing = true;
        }
        // Must come after the handlers, since m still points at these bytes.
        c->recv.remove(0, static_cast<int>(at + len));
        return true;
    }

    // Fills the fields of the packet whose body is p[begin, end).
    bool parse(const unsigned char* p, size_t begin, size_t end, QvNetMqttMessage* m)
    {
        const auto* base = reinterpret_cast<const char*>(p);
        size_t at = begin;
        // at never passes end, so the unsigned difference cannot wrap; the later length checks
        // depend on this as well.
        auto take16 = [&](uint16_t* v) {
            if (end - at < 2)
                return false;
            *v = static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
            at += 2;
            return true;
        };
        switch (m->cmd) {
        // The level sits at offset 6, after a two-byte name length and a four-letter name. With
        // another name length the version stays as it was.
        case QVMQTT_CONNECT:
            // The protocol level sets whether later packets carry properties.
            if (end - at >= 7 && p[at] == 0 && p[at + 1] == 4)
                m_version = p[at + 6];
            return true;
        case QVMQTT_CONNACK:
            if (end - at < 2)
                return false;
            m->ack = p[at + 1];
            return true;
        // For example, a version 5 packet at QoS 1 with topic "a/b", no properties and data "hi"
        // has a 10-byte body from offset 2: topic at 4, id at 7, property length at 9, data at 10
        // to 12.
        case QVMQTT_PUBLISH: {
            uint16_t topicLen = 0;
            if (m->qos == 3 || !take16(&topicLen) || end - at < topicLen)
                return false;
            m->topic = {base + at, topicLen};
            at += topicLen;
            if (m->qos > 0 && !take16(&m->id))
                return false;
            if (v5()) {
                uint32_t propLen = 0;
                if (!getVarInt(p, end, &at, &propLen) || end - at < propLen)
                    return false;
                // Counted from the start of the packet, as qvNetMqttNextProp adds it to dgram.buf.
                m->props_start = at;
                m->props_size = propLen;
                at += propLen;
            }
            m->data = {base + at, end - at};
            return true;
        }
        case QVMQTT_PUBACK:
        case QVMQTT_PUBREC:
        case QVMQTT_PUBREL:
        case QVMQTT_PUBCOMP:
        case QVMQTT_SUBSCRIBE:
        case QVMQTT_SUBACK:
        case QVMQTT_UNSUBSCRIBE:
        case QVMQTT_UNSUBACK: return take16(&m->id);
        case 0:
        case 15: return false;
        default: return true;
        }
    }

    const bool m_client;
    std::string m_connect;
    // Fixed by the options on a client; on a server 4 until the CONNECT names its level.
    uint8_t m_version;
    const uint64_t m_max;
    QvNetFirstWordDeadline m_connectDeadline;
    bool m_connectSent = false;
    bool m_gotConnect = false;
    bool m_connackSent = false;
    uint16_t m_lastId = 0;
    std::vector<std::string> m_early; // client: written before the CONNECT; server: acks before the CONNACK
};

// Null when the connection runs another protocol; the public calls then return false.
MqttProtocol* mqttOf(QvNetConn* c) { return dynamic_cast<MqttProtocol*>(c->protocol.get()); }

uint8_t levelOf(const QvNetMqttOpts& opts) { return opts.version == 0 ? 4 : opts.version; }

} // namespace

// Encodes the whole CONNECT up front, so the option strings are copied into it and onEvent only
// has to send it. The flags must agree with the fields that follow, whose order MQTT fixes: client
// id, will, user, password.
std::unique_ptr<QvNetProtocol> qvNetMqttClientProtocol(const QvNetMqttOpts& o)
{
    const uint8_t level = levelOf(o);
    const bool will = o.topic.len > 0;
    uint8_t flags = 0;
    if (o.user.len > 0)
        flags |= 0x80;
    if (o.pass.len > 0)
        flags |= 0x40;
    // The options' topic, message, qos and retain describe the will here. A retained will at QoS 1
    // with a clean session gives 0x20 | 0x08 | 0x04 | 0x02 = 0x2E.
    if (will)
        flags |= static_cast<uint8_t>((o.retain ? 0x20 : 0) | ((o.qos & 3) << 3) | 0x04);
    if (o.clean)
        flags |= 0x02;
    std::string body;
    putStr(body, {"MQTT", 4});
    body.push_back(static_cast<char>(level));
    body.push_back(static_cast<char>(flags));
    putShort(body, o.keepalive);
    if (level == 5)
        body += encodeProps(o.props, o.num_props);
    putStr(body, o.client_id);
    if (will) {
        if (level == 5)
            body += encodeProps(o.will_props, o.num_will_props);
        putStr(body, o.topic);
        putStr(body, o.message);
    }
    if (o.user.len > 0)
        putStr(body, o.user);
    if (o.pass.len > 0)
        putStr(body, o.pass);
    return std::make_unique<MqttProtocol>(true, packet(QVMQTT_CONNECT << 4, body), level, o.max_packet);
}

std::unique_ptr<QvNetProtocol> qvNetMqttServerProtocol(uint64_t maxPacket)
{
    return std::make_unique<MqttProtocol>(false, "", 4, maxPacket);
}

bool qvNetMqttPub(QvNetConn* c, const QvNetMqttOpts& o)
{
    MqttProtocol* mqtt = mqttOf(c);
    if (!mqtt)
        return false;
    const uint8_t qos = std::min<uint8_t>(o.qos, 2); // 3 is no QoS: the strongest one is sent
    std::string body;
    putStr(body, o.topic);
    // A repeated PUBLISH has to carry its first id, which the caller passes as retransmit_id. QoS
    // 0 has no id field at all.
    if (qos > 0)
        putShort(body, o.retransmit_id != 0 ? o.retransmit_id : mqtt->nextId());
    if (mqtt->v5())
        body += encodeProps(o.props, o.num_props);
    body.append(o.message.buf ? o.message.buf : "", o.message.len);
    if (body.size() > kMaxRemaining)
        return false;
    // The DUP bit is dropped at QoS 0, where MQTT forbids it. With dup, QoS 1 and retain the low
    // half is 8 + 2 + 1 = 0x0B.
    const uint8_t first =
        static_cast<uint8_t>((QVMQTT_PUBLISH << 4) | (o.dup && qos > 0 ? 0x08 : 0) | (qos << 1) | (o.retain ? 1 : 0));
    return mqtt->send(c, packet(first, body));
}

namespace {

bool subscription(QvNetConn* c, const QvNetMqttOpts& o, bool subscribe)
{
    MqttProtocol* mqtt = mqttOf(c);
    if (!mqtt)
        return false;
    std::string body;
    putShort(body, mqtt->nextId());
    if (mqtt->v5())
        body += encodeProps(o.props, o.num_props);
    putStr(body, o.topic);
    if (subscribe)
        body.push_back(static_cast<char>(o.qos & 3));
    // Both types carry the fixed low bits 2, as PUBREL does.
    const uint8_t first = subscribe ? (QVMQTT_SUBSCRIBE << 4) | 2 : (QVMQTT_UNSUBSCRIBE << 4) | 2;
    return mqtt->send(c, packet(first, body));
}

} // namespace

bool qvNetMqttSub(QvNetConn* c, const QvNetMqttOpts& opts) { return subscription(c, opts, true); }

bool qvNetMqttUnsub(QvNetConn* c, const QvNetMqttOpts& opts) { return subscription(c, opts, false); }

// len is the remaining length announced to the peer and is not compared with size. A caller
// passing fewer bytes must send the rest itself before any other packet.
bool qvNetMqttSendHeader(QvNetConn* c, uint8_t cmd, uint8_t flags, uint32_t len, const void* body, size_t size)
{
    MqttProtocol* mqtt = mqttOf(c);
    if (!mqtt || len > kMaxRemaining)
        return false;
    std::string bytes(1, static_cast<char>((cmd << 4) | (flags & 0x0F)));
    putVarInt(bytes, len);
    if (size > 0)
        bytes.append(static_cast<const char*>(body), size);
    return mqtt->sendRaw(c, bytes);
}

// Steps through a message's properties: start with ofs 0 and pass each result back in. A one-byte
// property followed by a two-byte one returns 2, then 5, then 0. The end and a malformed property
// both give 0.
size_t qvNetMqttNextProp(const QvNetMqttMessage* msg, QvNetMqttProp* prop, size_t ofs)
{
    const auto* p = reinterpret_cast<const unsigned char*>(msg->dgram.buf);
    const size_t end = msg->props_start + msg->props_size;
    size_t at = msg->props_start + ofs;
    if (!p || at >= end || end > msg->dgram.len)
        return 0;
    *prop = QvNetMqttProp();
    prop->id = p[at++];
    auto str = [&](QvNetStr* s) {
        if (end - at < 2)
            return false;
        const size_t n = static_cast<size_t>((p[at] << 8) | p[at + 1]);
        at += 2;
        if (end - at < n)
            return false;
        *s = {msg->dgram.buf + at, n};
        at += n;
        return true;
    };
    // Reads high byte first into iv, which relies on the reset of *prop above for its zero start.
    auto fixed = [&](int bytes) {
        if (end - at < static_cast<size_t>(bytes))
            return false;
        for (int i = 0; i < bytes; ++i)
            prop->iv = (prop->iv << 8) | p[at++];
        return true;
    };
    bool ok = false;
    switch (propType(prop->id)) {
    case kByte: ok = fixed(1); break;
    case kShort: ok = fixed(2); break;
    case kInt: ok = fixed(4); break;
    case kVarInt: ok = getVarInt(p, end, &at, &prop->iv); break;
    case kString:
    case kBinary: ok = str(&prop->val); break;
    case kPair: ok = str(&prop->key) && str(&prop->val); break;
    case kUnknown: ok = false; break;
    }
    return ok ? at - msg->props_start : 0;
}

// Each protocol object reads the value when it is constructed, so a change leaves existing
// connections on their old deadline.
void qvNetMqttSetConnectTimeout(int ms) { s_connectTimeoutMs = ms; }
