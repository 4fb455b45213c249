#pragma once
// Requests that network objects post to the network thread, the results it posts back,
// and the records both carry.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvEvent.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QvNetObject;
class QvSemaphore;
struct QvNetHttpRequestHead;

#define INVALID_NET_HANDLE 0

// What kind of connection an open request makes.
enum QvSocketType {
    QV_SOCK_NONE = 0, // no connection; an open request of this kind is a programming error
    QV_SOCK_TCP = 1,
    QV_SOCK_TCP_LISTEN = 2,
    QV_SOCK_UDP_CONNECT = 3,
    QV_SOCK_UDP_BIND = 4,
    QV_SOCK_HTTP = 5,
    QV_SOCK_HTTP_PROXY = 6,
    QV_SOCK_HTTP_ACCEPTED = 7,
    QV_SOCK_HTTP_LISTEN = 8,
    QV_SOCK_WS = 9,
    QV_SOCK_WS_ACCEPTED = 10,
    QV_SOCK_WS_LISTEN = 11,
    QV_SOCK_MQTT = 12,
    QV_SOCK_MQTT_ACCEPTED = 13,
    QV_SOCK_MQTT_LISTEN = 14,
};

// Request commands (QvNetReqEvent::cmd).
enum QvNetReqCmd {
    QV_NET_REQ_OPEN = 0,
    QV_NET_REQ_WRITE = 1,
    QV_NET_REQ_CLOSE = 2,
    QV_NET_REQ_START_TLS = 3,
    QV_NET_REQ_RESP_DONE = 4,
    QV_NET_REQ_ABORT = 5,
    QV_NET_REQ_READ_LIMIT = 6,
    QV_NET_REQ_SHUTDOWN_WRITE = 7,
    QV_NET_REQ_FIN_CLOSE = 8,
    QV_NET_REQ_SEND_FILE = 9, // reqData: QvNetFileReqData
    QV_NET_REQ_HTTP_BODY = 10, // the verdict on a request head: value the body cap, data an answer in its place
    QV_NET_REQ_HTTP_BODY_PIECES = 11, // the same verdict, the body to come in pieces (QV_NET_EV_HTTP_BODY)
    QV_NET_REQ_HTTP_CUT = 12, // the request was answered before its body ended: read no more, close after the answer
    QV_NET_REQ_READ_PAUSE = 13, // value 1: read nothing more until value 0 comes
    QV_NET_REQ_HTTP_PROVE = 14, // the owner saw a session of `host` on the connection (qvNetHttpServerProve)
    QV_NET_REQ_HTTP_STREAM = 15, // the answer is a stream from here on (qvNetHttpServerStream)
    QV_NET_REQ_TLS_RENEW = 16, // a listener's new TLS context, for the connections it accepts from now on
};

enum SocketWrite {
    SocketWrite_Raw = 0,
    SocketWrite_WsText = 1,
    SocketWrite_WsBinary = 2,
    SocketWrite_WsPing = 3,
    SocketWrite_Mqtt = 4,
    SocketWrite_MqttRaw = 5,
    SocketWrite_Udp = 6,
};

// Result numbers (QvNetResEvent::netEvent).
enum QvNetEventType {
    QV_NET_EV_ERROR = 0,
    QV_NET_EV_OPEN = 1,
    QV_NET_EV_POLL = 2,
    QV_NET_EV_RESOLVE = 3,
    QV_NET_EV_CONNECT = 4,
    QV_NET_EV_ACCEPT = 5,
    QV_NET_EV_TLS_HS = 6,
    QV_NET_EV_READ = 7,
    QV_NET_EV_WRITE = 8,
    QV_NET_EV_CLOSE = 9,
    QV_NET_EV_HTTP_HDRS = 10,
    QV_NET_EV_HTTP_MSG = 11,
    QV_NET_EV_WS_OPEN = 12,
    QV_NET_EV_WS_MSG = 13,
    QV_NET_EV_WS_CTL = 14,
    QV_NET_EV_MQTT_CMD = 15,
    QV_NET_EV_MQTT_MSG = 16,
    QV_NET_EV_MQTT_OPEN = 17,
    QV_NET_EV_SNTP_TIME = 18,
    QV_NET_EV_EOF = 19,
    QV_NET_EV_HTTP_BODY = 20, // data: the next piece of a body taken as it comes
};

struct QvNetAddr
{
    std::string localAddr;
    int localPort = 0;
    std::string peerAddr;
    int peerPort = 0;
};

struct QvSSLConfig
{
    std::string ca;
    std::string cert;
    std::string key;
    bool skipVerify = false;
};

// What a network object asks to open.
struct QvSocketInfo
{
    QvSocketType type = QV_SOCK_NONE;
    std::string addr;
    std::string extra;
};

// An open request; lives on the waiting caller's stack.
struct QvNetOpenReq
{
    QvSocketType type = QV_SOCK_NONE;
    std::string addr;
    std::string extra;
    QvNetObject* object = nullptr;
    uint64_t conn = 0;
    int localPort = 0;
    std::string localAddr;
};

// Written bytes of a connection whose owner keeps no write reports: the network thread counts
// them, and posts QV_NET_EV_WRITE only once the count reaches reportAt (INT64_MAX: never). The
// read and head results of an accepted HTTP connection, whose bytes its protocol took, are
// posted only with reportAt 0 (every report) too.
struct QvNetWriteCount
{
    std::atomic<int64_t> written{0};
    std::atomic<int64_t> reportAt{INT64_MAX};
};

class QvNetReqEventData
{
public:
    virtual ~QvNetReqEventData() = default;
};

// A file range to send after what is queued; owns the descriptor until the engine takes it.
class QvNetFileReqData : public QvNetReqEventData
{
public:
    QvNetFileReqData(int fd, int64_t offset, int64_t length) : fd(fd), offset(offset), length(length) {}
    ~QvNetFileReqData() override;
    int release();

    int fd;
    int64_t offset;
    int64_t length;
};

class QvNetResEventData
{
public:
    virtual ~QvNetResEventData() = default;
};

class QvNetReqEvent : public QvEvent
{
public:
    QvNetReqEvent() : QvEvent(NetRequest) {}

    int cmd = 0;
    QvNetOpenReq* openReq = nullptr;
    uint64_t conn = 0;
    QvSemaphore* semaphore = nullptr;
    SocketWrite writeType = SocketWrite_Raw;
    QvByteArray data;
    std::shared_ptr<QvNetReqEventData> reqData;
    std::string host;
    int64_t value = 0;
};

class QvNetResEvent : public QvEvent
{
public:
    QvNetResEvent() : QvEvent(NetResult) {}

    int netEvent = 0;
    uint64_t conn = 0;
    QvByteArray data;
    std::shared_ptr<QvNetResEventData> resData;
    // Later results of the same network-thread turn for the same owner, handled after this one.
    std::vector<std::unique_ptr<QvNetResEvent>> following;

    // For QV_NET_EV_WRITE: the count carried in data (32-bit little-endian); 0 otherwise.
    int writtenBytes() const
    {
        if (data.size() != 4)
            return 0;
        const auto* b = reinterpret_cast<const unsigned char*>(data.constData());
        return int(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
    }
};

class QvNetAddrResData : public QvNetResEventData
{
public:
    QvNetAddr addr;
};

class QvUdpResData : public QvNetResEventData
{
public:
    std::string addr;
    int port = 0;
    bool truncated = false; // the datagram was longer than the receive buffer and was cut
};

class QvHttpResData : public QvNetResEventData
{
public:
    int status = 0;
    std::string reason;
};

// An accepted HTTP request's head as the network thread framed it; data holds the message.
class QvHttpRequestResData : public QvNetResEventData
{
public:
    std::shared_ptr<const QvNetHttpRequestHead> head;
    bool verdictDue = false; // a head result: the network thread reads no body before the verdict
};

class QvWsResData : public QvNetResEventData
{
public:
    int flags = 0;
};
