#pragma once
// The event engine run by the network thread: one manager, numbered connections,
// receive and send buffers, one handler per connection. Everything but wakeUp() is
// called on the thread that polls the manager. Asio and OpenSSL stay in the .cpp.

#include "QvCore/QvByteArray.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct QvNetConn;

// Event numbers raised to a connection's handler, with what evData points to.
enum QvNetEngineEvent : int {
    QVENG_EV_ERROR = 0, // const char*: error text; the connection closes next
    QVENG_EV_OPEN = 1, // connection created (inside connect/listen, before ACCEPT for accepted ones)
    QVENG_EV_POLL = 2, // in a pass with activity on the connection, at every pass with pollEveryPass,
                       // and when a pollAfter falls due; idle connections get none
    QVENG_EV_RESOLVE = 3, // host name resolved
    QVENG_EV_CONNECT = 4, // outgoing connection established
    QVENG_EV_ACCEPT = 5, // QvNetConn*: the listener that accepted this connection
    QVENG_EV_TLS_HS = 6, // TLS handshake completed
    QVENG_EV_READ = 7, // long*: bytes just appended to recv
    QVENG_EV_WRITE = 8, // long*: bytes that just left the send queue
    QVENG_EV_CLOSE = 9, // connection closed; always the last event
    QVENG_EV_HTTP_HDRS = 10, // raised by the HTTP protocol handler
    QVENG_EV_HTTP_MSG = 11, // raised by the HTTP protocol handler
    QVENG_EV_WS_OPEN = 12, // raised by the WebSocket protocol handler
    QVENG_EV_WS_MSG = 13, // raised by the WebSocket protocol handler
    QVENG_EV_WS_CTL = 14, // raised by the WebSocket protocol handler
    QVENG_EV_MQTT_CMD = 15, // raised by the MQTT protocol handler
    QVENG_EV_MQTT_MSG = 16, // raised by the MQTT protocol handler
    QVENG_EV_MQTT_OPEN = 17, // raised by the MQTT protocol handler
    QVENG_EV_SNTP_TIME = 18, // raised by an SNTP protocol handler
    QVENG_EV_EOF = 22, // plain TCP peer ended its sending direction; raised once, reading stops
    QVENG_EV_HTTP_BODY = 23, // raised by the HTTP protocol handler: a piece of a body taken as it comes
};

// An IPv4 or IPv6 address with a port in host order.
struct QvNetEngineAddr
{
    uint8_t ip[16] = {}; // IPv4 in the first four bytes
    uint16_t port = 0;
    bool isIp6 = false;
};

// TLS settings of one connection (PEM texts).
struct QvNetTlsOpts
{
    std::string ca; // client: trust these instead of the system CAs; server: require a client certificate
    std::string cert; // own certificate (chain)
    std::string key; // own private key
    std::string name; // client: server name sent (SNI) and checked against the peer certificate
    bool skipVerify = false; // client: accept any peer certificate
};

// A TLS context made once from settings: the connections a listener accepts share one.
struct QvNetTlsContext;

// Protocol framing plugged into a connection (HTTP, WebSocket, MQTT): it sees every event
// after the connection's handler, consumes what it understands from recv and raises its
// own events through QvNetEngine::callHandler. It must bound what it buffers itself.
class QvNetProtocol
{
public:
    virtual ~QvNetProtocol() = default;
    virtual void onEvent(QvNetConn* c, int ev, void* evData) = 0;
};

using QvNetHandler = void (*)(QvNetConn* c, int ev, void* evData);
using QvNetProtocolFactory = std::function<std::unique_ptr<QvNetProtocol>()>;

class QvNetEngine;
class QvNetSendGate;

// One connection. The handler may set the flags in the connection's own events; whoever sets
// them at another time calls QvNetEngine::update so that the engine acts on them.
struct QvNetConn
{
    uint64_t id = 0; // never 0, never reused
    QvNetEngine* mgr = nullptr;
    QvNetEngineAddr loc; // local address
    QvNetEngineAddr rem; // peer address (for UDP: the last sender, or the send target)
    QvByteArray recv; // received and not yet consumed; a handler may take it whole by swap
    size_t queued = 0; // bytes queued (buffers and file ranges) and not yet handed to the socket
    size_t sending = 0; // handed to the socket and not yet reported by QVENG_EV_WRITE
    uint64_t sentTotal = 0; // bytes the socket has taken so far, counted after every partial write
    uint64_t queuedTotal = 0; // bytes queued so far: queuedTotal - sentTotal are not taken yet
    QvNetHandler fn = nullptr;
    void* fnData = nullptr;
    std::unique_ptr<QvNetProtocol> protocol;
    bool isListening = false;
    bool isClient = false;
    bool isUdp = false;
    bool isTls = false;
    bool isConnected = false;
    bool isDraining = false; // send what is queued, then close
    bool isClosing = false; // close at once, discarding queued output
    bool isFull = false; // read nothing until cleared
    bool isRespInProgress = false; // HTTP: parse no further request until cleared
    bool isEof = false; // the peer ended its sending direction
    bool datagramCut = false; // UDP: the datagram of the last read was longer than the buffer
    bool pollEveryPass = false; // POLL at every pass, not only after activity (rate limits, paused reads)
    void* io = nullptr; // engine-private state

    size_t queuedBytes() const { return queued + sending; }
};

// The manager. Owner-thread only, except wakeUp().
class QvNetEngine
{
public:
    QvNetEngine(); // initialise the manager and its wake-up channel
    ~QvNetEngine(); // close every connection (CLOSE still raised), free the manager
    QvNetEngine(const QvNetEngine&) = delete;
    QvNetEngine& operator=(const QvNetEngine&) = delete;

    // One pass: wait up to timeoutMs (no limit when negative) for I/O or a timer, then POLL the
    // connections due. It does not wait while connections marked or closed meanwhile are pending.
    void poll(int timeoutMs);
    void wakeUp(); // end the current or next poll wait at once; any thread
    // Gives back the buffer of a read result once its bytes are handled, for a later read to
    // reuse; any thread.
    void recycle(QvByteArray&& buffer);
    QvNetConn* connect(const std::string& url, QvNetHandler fn,
        void* fnData); // outgoing TCP or udp:// connection; null if it cannot be created
    QvNetConn* listen(const std::string& url, QvNetHandler fn, void* fnData,
        QvNetProtocolFactory protocol = nullptr); // TCP or udp:// listener; null when it cannot bind
    bool send(QvNetConn* c, const void* data, size_t len); // queue bytes (UDP: one datagram to rem at once)
    bool send(QvNetConn* c, QvByteArray&& data); // the same, the buffer joining the queue without a copy
    // Queues length bytes of the open file fd from offset, after what is queued. Takes fd (closed
    // once sent or with the connection); false when it cannot be queued. A file that ends before
    // the range does fails the connection: the peer was promised those bytes.
    bool sendFile(QvNetConn* c, int fd, uint64_t offset, uint64_t length);
    void initTls(QvNetConn* c, const QvNetTlsOpts& opts); // TLS on this connection; starts now when already connected
    void initTls(QvNetConn* c, std::shared_ptr<QvNetTlsContext> ctx); // the same over a context made before
    // A plain connection's socket is lent through the gate whenever its output here is idle.
    void lendSocket(QvNetConn* c, std::shared_ptr<QvNetSendGate> gate);
    // Null, with the reason in *why, on bad settings; the certificate chain and key are parsed here.
    static std::shared_ptr<QvNetTlsContext> makeTlsContext(const QvNetTlsOpts& opts, bool client, std::string* why);
    void update(QvNetConn* c); // flags set outside the connection's events: act on them now, POLL follows
    void pollAfter(QvNetConn* c, int ms); // one POLL within ms at the latest (an earlier request stands)
    void shutdownWrite(QvNetConn* c); // shut the socket's sending direction
    // Bytes the socket took that its peer has not acknowledged yet (SIOCOUTQ); 0 for no TCP socket.
    size_t unacked(QvNetConn* c);
    void setBroadcast(QvNetConn* c, bool on); // UDP broadcast socket option
    void setRecvCap(size_t bytes); // error "MG_MAX_RECV_SIZE" and close once recv holds this much
    bool setDnsServers(
        const std::string& dns4, const std::string& dns6); // "udp://ip[:port]" or empty each; both empty = system
                                                           // resolver; false (and lookups fail) on a bad URL
    void setLogLevel(int level); // 0 silent, 1 errors on stderr
    void callHandler(QvNetConn* c, int ev, void* evData); // raise an event to the connection's handler only
    void error(QvNetConn* c, const std::string& text); // raise ERROR and close the connection

    static bool parseAddr(const std::string& text, QvNetEngineAddr* addr); // IPv4, IPv6 with or without [], "localhost"
    static std::string ipText(const QvNetEngineAddr& addr); // dotted IPv4, or [x:x:x:x:x:x:x:x] uncompressed

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};
