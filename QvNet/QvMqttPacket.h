#pragma once
// MQTT option and message records, and the payloads that carry them to and from the network
// thread: a QvMgOptPacket holds a complete set of engine options whose strings and property
// array live in the packet's own arena, so the caller's records may go before it is sent.

#include "QvCore/QvByteArray.h"
#include "QvNet/QvNetEvent.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The engine's records, filled by the builder below; only the network layer reads them.
struct QvNetMqttMessage;
struct QvNetMqttOpts;
struct QvNetMqttProp;
struct QvNetStr;

struct QvMqttProp
{
    uint8_t id = 0; // MQTT 5 property identifier
    uint32_t iv = 0; // value of an integer property
    std::string key; // name of a user property
    std::string value; // value of a string, binary or user property
};

struct QvMqttPublishOpt
{
    std::string topic;
    QvByteArray payload;
    uint8_t qos = 0;
    bool retain = false;
    uint32_t msgId = 0; // only the low 16 bits are used; 0 = none
    std::vector<QvMqttProp> props;
};

struct QvMqttConnectOpt
{
    std::string clientId;
    std::string user; // empty: none
    std::string pass; // empty: none; travels only in the CONNECT packet
    uint16_t keepalive = 0;
    uint8_t version = 4; // 4 (MQTT 3.1.1) or 5; 0 is taken as 4
    bool clean = false;
    // The longest packet (remaining length) this client takes from the broker; the protocol's
    // maximum unless set, and never more than the network configuration's maxRecv when that is set.
    uint32_t maxIncoming = 268435455;
    std::vector<QvMqttProp> props; // CONNECT properties (MQTT 5)
    QvMqttPublishOpt will; // an empty topic: no will; its props are the will properties
};

struct QvMqttSubOpt
{
    std::string topic; // one topic filter
    uint8_t qos = 0; // requested QoS (subscribe only)
    std::vector<QvMqttProp> props;
};

// One received control packet.
struct QvMqttMessage
{
    std::string topic; // PUBLISH only
    QvByteArray payload; // PUBLISH only
    QvByteArray packet; // the whole packet as received
    uint16_t id = 0;
    uint8_t cmd = 0;
    uint8_t qos = 0;
    uint8_t ack = 0; // CONNACK return code
    std::vector<QvMqttProp> props;
};

class QvMqttResPacket : public QvNetResEventData
{
public:
    ~QvMqttResPacket() override = default;
    QvMqttMessage msg;
};

class QvMgOptPacket : public QvNetReqEventData
{
public:
    // The arena holds at least 1024 bytes, more when a record needs them.
    explicit QvMgOptPacket(size_t arenaBytes = kArenaBytes);
    ~QvMgOptPacket() override;

    static constexpr size_t kArenaBytes = 1024;

    int type = 0; // 1 connect, 2 publish, 3 subscribe, 4 unsubscribe
    std::unique_ptr<QvNetMqttOpts> opts;
    size_t m_offset = 0;
    std::vector<char> m_buffer;
};

// Fills one packet's arena.
class QvMgOptPacketBuilder
{
public:
    explicit QvMgOptPacketBuilder(QvMgOptPacket* packet) : d(packet) {}

    QvNetStr buildStr(const std::string& text);
    QvNetStr buildStr(const QvByteArray& bytes);
    QvNetMqttProp buildProp(const QvMqttProp& prop);
    QvNetMqttProp* allocPropArr(size_t n);

    QvMgOptPacket* d;

private:
    QvNetStr copy(const char* data, size_t size);
};

// One raw control packet: fixed header fields and the body after it.
class QvMgServerPacket : public QvNetReqEventData
{
public:
    ~QvMgServerPacket() override = default;
    uint8_t cmd = 0;
    uint8_t flags = 0;
    uint32_t len = 0;
    std::vector<unsigned char> body;
};

std::shared_ptr<QvMgOptPacket> makeMgOptPacket(const QvMqttConnectOpt& opt);
std::shared_ptr<QvMgOptPacket> makeMgOptPacket(bool subscribe, const QvMqttSubOpt& opt);
// `dup` marks a retransmission; a first transmission never carries the DUP flag.
std::shared_ptr<QvMgOptPacket> makeMgOptPacket(const QvMqttPublishOpt& opt, bool dup = false);
void mgMsgToMqttMessage(const QvNetMqttMessage* message, QvMqttMessage* target);
