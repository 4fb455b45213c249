#pragma once
// Process-wide network settings. Set them before the first network object is made.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct QvNetConfig
{
    int threadArg1 = 6;
    int threadArg2 = -1;
    int maxRecv = -1; // bytes a connection may hold unread; -1 = no cap
    int maxSend = -1; // bytes a connection may have queued; 0 or less = no cap
    // Bytes of a TCP connection's read results that its owner may leave unhandled; above it the
    // network thread stops reading until the owner has caught up with half. 0 or less = no bound.
    int64_t maxReadBacklog = 4 << 20;
    std::string dns4; // "udp://ip:53"; empty = the system resolver
    std::string dns6;
    // HTTP server connections (read when a listener opens).
    int httpMaxHead = 64 * 1024; // bytes of a request head; a longer one is answered 431
    // Bytes of a request body unless its head's verdict raises it (QvHttpServer::HeadFilter);
    // a longer one is answered 413.
    int64_t httpMaxBody = 64 << 10;
    // Bytes written and not yet sent above which QvHttpServerClient::writeBlocked() asks the
    // writer to wait for `writable`; nothing is dropped for it. 0 or less = never blocked.
    int64_t httpSendBound = 16 << 20;
    // Time-outs in milliseconds and the connection cap; 0 or less = none.
    int httpSendTimeoutMs = 60000; // a peer that takes none of the queued output this long is dropped
    int httpHeadTimeoutMs = 10000; // from the accept, or a request's first byte, until its head is whole
    int httpBodyTimeoutMs = 30000; // between two bytes of a request body; then it is answered 408
    // The same span for head and whole body together, on a connection that proved no session
    // (QvHttpServerClient::markProven). None by default: a server without sessions would cut
    // every long upload; one that proves its users sets it.
    int httpRequestTimeoutMs = 0;
    // A peer that takes none of the output for this long while httpSendBound of it waits is
    // dropped; so is the reader of an event stream that acknowledges nothing for this long while
    // any of it waits (QvHttpServerClient::markStream).
    int httpStallTimeoutMs = 10000;
    // Bytes an event stream's reader may leave unread, in the server and the kernel's send queue
    // together, before the stream is closed. 0 or less = no cap.
    int64_t httpStreamBacklog = 16 << 20;
    int httpIdleTimeoutMs = 60000; // a kept-alive connection waiting for its next request
    // Open connections per listener: one more closes the oldest connection of whoever holds the
    // most, a holder being the member a connection proved (QvHttpServerClient::markProven) or
    // else its peer address.
    int httpMaxConnections = 1000;
    int httpMaxConnectionsPerPeer = 256; // the same per peer address, so one peer cannot take them all
    // Connections one proven holder keeps open; one more closes the holder's oldest.
    int httpMaxConnectionsPerHolder = 32;
    // Peers (as connection peers are written) whose connections count only towards the
    // listener's cap: reverse proxies that carry many clients.
    std::vector<std::string> httpUncappedPeers;
    // WebSocket connections (read when one opens): a longer frame or message closes with 1009.
    int64_t wsMaxMessage = 64 << 20;
    // Milliseconds an accepted connection has for its upgrade (read when a listener opens);
    // 0 or less = no limit.
    int wsUpgradeTimeoutMs = 10000;
    // Milliseconds an accepted connection has for its CONNECT (read when a listener opens);
    // 0 or less = no limit.
    int mqttConnectTimeoutMs = 10000;
};

// The network thread reads these while another thread may set them.
extern std::atomic<int> QVNET_MAX_RECV;
extern std::atomic<int> QVNET_MAX_SEND;

namespace QvNet {
void setConfig(const QvNetConfig& config);
// A copy taken under the lock that setConfig writes under.
QvNetConfig config();
}
