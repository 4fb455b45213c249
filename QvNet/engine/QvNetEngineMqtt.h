#pragma once
// MQTT 3.1.1 and 5 on engine connections: packet framing, the CONNECT of an outgoing
// connection, and the acknowledgements the engine sends itself (PUBACK or PUBREC for a received
// PUBLISH with QoS 1 or 2, PUBREL for a PUBREC, PUBCOMP for a PUBREL).
//
// Every packet raises QVENG_EV_MQTT_CMD; a PUBLISH then raises QVENG_EV_MQTT_MSG, and on the
// client side the CONNACK raises QVENG_EV_MQTT_OPEN (a refusing CONNACK then closes). A packet
// longer than the packet cap, a malformed one, and on the server side any packet before the
// first CONNECT or a second CONNECT close the connection with an error. On the server side the
// engine's acknowledgements wait until the owner's CONNACK has gone out, which comes first.
//
// Engine calls and what they stand for:
//   qvNetMqttClientProtocol  connect (the CONNECT goes out once the connection is up)
//   qvNetMqttServerProtocol  the framing of the connections an MQTT listener accepts
//   qvNetMqttPub             publish
//   qvNetMqttSub             subscribe
//   qvNetMqttUnsub           unsubscribe
//   qvNetMqttSendHeader      a raw fixed header and the body after it
//   qvNetMqttNextProp        walks the MQTT 5 properties of a received packet

#include "QvNet/engine/QvNetEngine.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// A byte range that the caller keeps alive.
struct QvNetStr
{
    const char* buf = nullptr;
    size_t len = 0;
};

// One MQTT 5 property; `key` only for a user property.
struct QvNetMqttProp
{
    uint8_t id = 0;
    uint32_t iv = 0;
    QvNetStr key;
    QvNetStr val;
};

// What to send: connect, publish, subscribe or unsubscribe. Read only during the call.
struct QvNetMqttOpts
{
    QvNetStr user;
    QvNetStr pass;
    QvNetStr client_id;
    QvNetStr topic; // publish: topic; subscribe, unsubscribe: filter; connect: will topic (empty: no will)
    QvNetStr message; // publish: payload; connect: will payload
    uint8_t qos = 0; // publish; subscribe: requested; connect: the will's
    uint8_t version = 0; // protocol level, 4 or 5; 0 means 4
    uint16_t keepalive = 0;
    uint16_t retransmit_id = 0; // publish: send this packet identifier instead of a new one
    bool retain = false; // publish; connect: the will's
    bool clean = false;
    bool dup = false; // publish: a retransmission (DUP flag, QoS above 0 only)
    uint32_t max_packet = 268435455; // connect: the longest remaining length this side takes in
    QvNetMqttProp* props = nullptr; // MQTT 5 properties of the packet
    size_t num_props = 0;
    QvNetMqttProp* will_props = nullptr; // connect: MQTT 5 properties of the will
    size_t num_will_props = 0;
};

enum QvNetMqttCmd : uint8_t {
    QVMQTT_CONNECT = 1,
    QVMQTT_CONNACK = 2,
    QVMQTT_PUBLISH = 3,
    QVMQTT_PUBACK = 4,
    QVMQTT_PUBREC = 5,
    QVMQTT_PUBREL = 6,
    QVMQTT_PUBCOMP = 7,
    QVMQTT_SUBSCRIBE = 8,
    QVMQTT_SUBACK = 9,
    QVMQTT_UNSUBSCRIBE = 10,
    QVMQTT_UNSUBACK = 11,
    QVMQTT_PINGREQ = 12,
    QVMQTT_PINGRESP = 13,
    QVMQTT_DISCONNECT = 14,
};

// evData of QVENG_EV_MQTT_CMD and QVENG_EV_MQTT_MSG; the ranges point into the received packet
// and are valid during the event only.
struct QvNetMqttMessage
{
    QvNetStr topic; // PUBLISH
    QvNetStr data; // PUBLISH payload
    QvNetStr dgram; // the whole packet, fixed header included
    uint16_t id = 0; // packet identifier, 0 when the packet has none
    uint8_t cmd = 0;
    uint8_t qos = 0; // QoS bits of the fixed header
    uint8_t ack = 0; // CONNACK return code
    size_t props_start = 0; // MQTT 5 properties: offset in dgram and length
    size_t props_size = 0;
};

std::unique_ptr<QvNetProtocol> qvNetMqttClientProtocol(const QvNetMqttOpts& connect);
// `maxPacket`: the longest remaining length an accepted connection takes in.
std::unique_ptr<QvNetProtocol> qvNetMqttServerProtocol(uint64_t maxPacket);
// Frame and queue one packet; false when the connection has no MQTT framing or the engine
// refuses the bytes. Subscribe and unsubscribe take the connection's next packet identifier.
bool qvNetMqttPub(QvNetConn* c, const QvNetMqttOpts& opts);
bool qvNetMqttSub(QvNetConn* c, const QvNetMqttOpts& opts);
bool qvNetMqttUnsub(QvNetConn* c, const QvNetMqttOpts& opts);
bool qvNetMqttSendHeader(QvNetConn* c, uint8_t cmd, uint8_t flags, uint32_t len, const void* body, size_t size);
// The property at `ofs` of the message's properties into `prop`; returns the offset of the next
// one, or 0 when there is none (or it is malformed).
size_t qvNetMqttNextProp(const QvNetMqttMessage* msg, QvNetMqttProp* prop, size_t ofs);
// Milliseconds an accepted connection has for its CONNECT (0 or less: no limit), for the
// connections that listeners opened from then on accept; any thread.
void qvNetMqttSetConnectTimeout(int ms);
