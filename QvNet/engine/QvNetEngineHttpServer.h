#pragma once
// HTTP/1.1 request framing of the connections an HTTP listener accepts, and the request-head
// head it parsed on the way. Beast stays in the .cpp.
//
// Framing: one complete request (head, then the body by Content-Length or de-chunked) is
// raised as QVENG_EV_HTTP_MSG and marks the connection response-in-progress; later requests
// wait in recv until that flag is cleared. A read stays pending meanwhile, so a peer that
// goes away is seen at once. A head that does not parse closes the connection without an
// answer; a head over the limit is answered 431, a body over the limit 413, a chunk line or
// trailer over its bound 400.
//
// Time-outs: a head must be whole within the head time from the accept or from its first
// byte; a kept-alive connection waits at most the idle time for its next request; a peer that
// takes none of the queued output for the send time is dropped. While a request is being
// answered only the send time-out runs.

#include "QvNet/engine/QvNetEngine.h"
#include "QvNet/engine/QvNetHttpHead.h"

#include <cstdint>
#include <memory>
#include <string>

struct QvNetHttpServerLimits
{
    size_t headBytes = 64 * 1024; // a longer head (or trailer) is answered 431 (400)
    uint64_t bodyBytes = 80ull << 20; // a longer body is answered 413
    int headTimeoutMs = 30000; // time-outs: 0 or less = none
    int idleTimeoutMs = 60000;
    int sendTimeoutMs = 60000;
    int maxConnections = 1000; // per listener; 0 or less = no cap (applied by the accepting side)
};

// Network thread only; applies to requests framed from then on.
void qvNetHttpServerSetLimits(const QvNetHttpServerLimits& limits);
const QvNetHttpServerLimits& qvNetHttpServerLimits();

struct QvNetHttpRequestHead : QvNetHttpHead
{
    std::string method; // as received
    std::string target; // request target, undecoded
};

// One framed request. The handler may move its parts away.
struct QvNetHttpRequestMessage
{
    QvNetHttpRequestHead head; // at most kMaxHeaders fields; a chunked body's trailer is not part of it
    size_t headLength = 0; // bytes of the head at the start of message
    QvByteArray message; // the head as received, then the body with any chunk framing removed
};

// A QvNetProtocolFactory for accepted HTTP connections. QVENG_EV_HTTP_MSG's evData points to
// the QvNetHttpRequestMessage; QVENG_EV_HTTP_HDRS carries nothing.
std::unique_ptr<QvNetProtocol> qvNetHttpServerProtocol();
