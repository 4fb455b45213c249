/*
 * Turns option records into packets the network thread can read without the caller's data, and
 * received engine messages back into owned records. Each makeMgOptPacket first adds up the room
 * its texts and properties need, creates the packet with that arena, then has a
 * QvMgOptPacketBuilder copy everything in and points the engine options at the copies. The sums in
 * strRoom and propsRoom must match what copy and allocPropArr consume, or late pieces are left
 * out. The buffer must keep its size once building starts, since the options hold raw pointers
 * into it.
 */
#include "QvNet/QvMqttPacket.h"

#include "QvNet/engine/QvNetEngineMqtt.h"

#include <algorithm>
#include <cstring>

QvMgOptPacket::QvMgOptPacket(size_t arenaBytes)
    : opts(std::make_unique<QvNetMqttOpts>()), m_buffer(std::max(arenaBytes, kArenaBytes), '\0')
{}

// Defined here because QvNetMqttOpts is only declared in the header, and unique_ptr needs the
// complete type to delete it.
QvMgOptPacket::~QvMgOptPacket() = default;

QvNetStr QvMgOptPacketBuilder::copy(const char* data, size_t size)
{
    // The arena was sized for the record: a copy that does not fit is left out, never written past it.
    if (size == 0 || d->m_offset + size + 1 > d->m_buffer.size())
        return {};
    // The terminating NUL takes a byte but is not counted in the returned length: "abc" uses 4
    // bytes and reports 3.
    char* at = d->m_buffer.data() + d->m_offset;
    std::memcpy(at, data, size);
    at[size] = '\0';
    d->m_offset += size + 1;
    return {at, size};
}

QvNetStr QvMgOptPacketBuilder::buildStr(const std::string& text) { return copy(text.data(), text.size()); }

QvNetStr QvMgOptPacketBuilder::buildStr(const QvByteArray& bytes)
{
    return copy(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QvNetMqttProp QvMgOptPacketBuilder::buildProp(const QvMqttProp& prop)
{
    QvNetMqttProp p;
    p.id = prop.id;
    p.iv = prop.iv;
    p.key = buildStr(prop.key);
    p.val = buildStr(prop.value);
    return p;
}

QvNetMqttProp* QvMgOptPacketBuilder::allocPropArr(size_t n)
{
    if (n == 0)
        return nullptr;
    const size_t align = alignof(QvNetMqttProp);
    // Rounds the offset up to the array's alignment: for an alignment of 8, offset 13 becomes (13
    // + 7) / 8 * 8 = 16. Offsets count from the buffer's start, so that start has to be aligned
    // too.
    const size_t start = (d->m_offset + align - 1) / align * align;
    if (start + n * sizeof(QvNetMqttProp) > d->m_buffer.size())
        return nullptr;
    d->m_offset = start + n * sizeof(QvNetMqttProp);
    return new (d->m_buffer.data() + start) QvNetMqttProp[n];
}

namespace {

// Mirrors copy: an empty text takes nothing, any other its size plus the NUL.
size_t strRoom(size_t size) { return size == 0 ? 0 : size + 1; }

size_t propsRoom(const std::vector<QvMqttProp>& props)
{
    if (props.empty())
        return 0;
    // The worst-case padding is counted, since the offset at which the array will start is not
    // known here.
    size_t n = alignof(QvNetMqttProp) - 1 + props.size() * sizeof(QvNetMqttProp);
    for (const QvMqttProp& p : props)
        n += strRoom(p.key.size()) + strRoom(p.value.size());
    return n;
}

size_t publishRoom(const QvMqttPublishOpt& opt)
{
    return strRoom(opt.topic.size()) + strRoom(static_cast<size_t>(opt.payload.size())) + propsRoom(opt.props);
}

// The property array, filled in list order, with each entry's texts right after the array.
QvNetMqttProp* buildProps(QvMgOptPacketBuilder& b, const std::vector<QvMqttProp>& props)
{
    QvNetMqttProp* arr = b.allocPropArr(props.size());
    if (arr)
        for (size_t i = 0; i < props.size(); ++i)
            arr[i] = b.buildProp(props[i]);
    return arr;
}

} // namespace

std::shared_ptr<QvMgOptPacket> makeMgOptPacket(const QvMqttConnectOpt& opt)
{
    // Room for the will is counted even when its topic is empty and it is not sent; that only
    // makes the arena larger.
    const size_t room = strRoom(opt.clientId.size()) + strRoom(opt.user.size()) + strRoom(opt.pass.size())
        + publishRoom(opt.will) + propsRoom(opt.props);
    auto packet = std::make_shared<QvMgOptPacket>(room);
    packet->type = 1;
    QvMgOptPacketBuilder b(packet.get());
    QvNetMqttOpts& o = *packet->opts;
    o.client_id = b.buildStr(opt.clientId);
    o.user = b.buildStr(opt.user);
    o.pass = b.buildStr(opt.pass);
    o.keepalive = opt.keepalive;
    o.version = opt.version;
    o.clean = opt.clean;
    o.max_packet = opt.maxIncoming;
    if (!opt.will.topic.empty()) {
        o.topic = b.buildStr(opt.will.topic);
        o.message = b.buildStr(opt.will.payload);
        o.qos = opt.will.qos;
        o.retain = opt.will.retain;
    }
    o.props = buildProps(b, opt.props);
    // A null array, from an empty list or a lack of room, gets a count of 0, so that count and
    // pointer agree.
    o.num_props = o.props ? opt.props.size() : 0;
    if (!opt.will.topic.empty()) {
        o.will_props = buildProps(b, opt.will.props);
        o.num_will_props = o.will_props ? opt.will.props.size() : 0;
    }
    return packet;
}

std::shared_ptr<QvMgOptPacket> makeMgOptPacket(bool subscribe, const QvMqttSubOpt& opt)
{
    auto packet = std::make_shared<QvMgOptPacket>(strRoom(opt.topic.size()) + propsRoom(opt.props));
    packet->type = subscribe ? 3 : 4;
    QvMgOptPacketBuilder b(packet.get());
    QvNetMqttOpts& o = *packet->opts;
    o.topic = b.buildStr(opt.topic);
    o.qos = opt.qos;
    o.props = buildProps(b, opt.props);
    o.num_props = o.props ? opt.props.size() : 0;
    return packet;
}

std::shared_ptr<QvMgOptPacket> makeMgOptPacket(const QvMqttPublishOpt& opt, bool dup)
{
    auto packet = std::make_shared<QvMgOptPacket>(publishRoom(opt));
    packet->type = 2;
    QvMgOptPacketBuilder b(packet.get());
    QvNetMqttOpts& o = *packet->opts;
    o.topic = b.buildStr(opt.topic);
    o.message = b.buildStr(opt.payload);
    o.qos = opt.qos;
    o.retain = opt.retain;
    // The identifier chosen by QvMqttClient::publish is set on the first send as well, so the
    // broker's answer can be found in the client's table. The mask keeps the low half: 65537
    // becomes 1.
    o.retransmit_id = static_cast<uint16_t>(opt.msgId & 0xFFFF);
    o.dup = dup;
    o.props = buildProps(b, opt.props);
    o.num_props = o.props ? opt.props.size() : 0;
    return packet;
}

// Copies each text and byte range, so the target stays valid after the engine's buffers are gone.
void mgMsgToMqttMessage(const QvNetMqttMessage* message, QvMqttMessage* target)
{
    // A std::string may not be built from a null pointer, so an absent field is read from an empty
    // literal.
    auto text = [](const QvNetStr& s) { return std::string(s.buf ? s.buf : "", s.len); };
    auto bytes = [](const QvNetStr& s) { return QvByteArray(s.buf ? s.buf : "", static_cast<int>(s.len)); };
    target->topic = text(message->topic);
    target->payload = bytes(message->data);
    target->packet = bytes(message->dgram);
    target->id = message->id;
    target->cmd = message->cmd;
    target->qos = message->qos;
    target->ack = message->ack;
    target->props.clear();
    QvNetMqttProp prop;
    // Each call takes the last offset and returns the next one; 0 starts the walk and also ends
    // it.
    for (size_t ofs = 0; (ofs = qvNetMqttNextProp(message, &prop, ofs)) != 0;)
        target->props.push_back({prop.id, prop.iv, text(prop.key), text(prop.val)});
}
