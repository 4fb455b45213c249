#pragma once
// HTTP/1.1 request framing of the connections an HTTP listener accepts, and the request-head
// head it parsed on the way. Beast stays in the .cpp.
//
// Framing: one complete request (head, then the body by Content-Length or de-chunked) is
// raised as QVENG_EV_HTTP_MSG and marks the connection response-in-progress; later requests
// wait in recv until that flag is cleared. A read stays pending meanwhile, so a peer that
// goes away is seen at once. A head that does not parse closes the connection without an
// answer; a head over the limit is answered 431, a chunk line or trailer over its bound 400.
//
// Body cap: when a head is whole, QVENG_EV_HTTP_HDRS lets the handler set the request's body
// cap, or defer its verdict (qvNetHttpServerVerdict) while no body byte is parsed. A body over
// its cap is answered 413 as soon as its Content-Length or a chunk size passes it, and the
// connection closes without the rest being read. "100 Continue" goes out only once the cap
// admits the body.
//
// Body pieces: a verdict may take the body as it comes: each parsed piece is raised as
// QVENG_EV_HTTP_BODY, and QVENG_EV_HTTP_MSG follows with an empty body once it is whole. Reading
// pauses while more than the piece backlog is raised and not yet handled, and the body time
// does not run then: a slow owner holds the peer back, not the buffers up.
//
// Time-outs: a head must be whole within the head time from the accept or from its first
// byte; a body gets no more than the body time between two of its bytes (else 408). Until the
// connection is proven (qvNetHttpServerProve: its owner saw a session on it), a request has the
// request time for its head and whole body together, so a peer dripping bytes cannot hold it. A
// kept-alive connection waits at most the idle time for its next request; a peer that takes
// none of the queued output for the send time is dropped, and for the stall time once the
// output queued reaches the stall bound. While a request is being answered only the send
// time-outs run.
//
// Streams (qvNetHttpServerStream): an answer written on without end is judged by what its
// reader leaves unread, here and in the kernel's send queue, not by what the engine has yet to
// hand over: it is closed once its reader acknowledged nothing for the stall time while bytes
// wait, or once more than the stream backlog waits beyond the bytes queued before it became
// one (its head and the snapshot its reader asked for).

#include "QvNet/engine/QvNetEngine.h"
#include "QvNet/engine/QvNetHttpHead.h"
#include "QvNet/engine/QvNetReadBuffers.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct QvNetHttpServerLimits
{
    size_t headBytes = 64 * 1024; // a longer head (or trailer) is answered 431 (400)
    uint64_t bodyBytes = 64 * 1024; // the body cap of a request whose head event keeps it
    int headTimeoutMs = 10000; // time-outs: 0 or less = none
    int bodyTimeoutMs = 30000;
    int requestTimeoutMs = 0; // head and body together, on a connection not proven; 0 = none
    int idleTimeoutMs = 60000;
    int sendTimeoutMs = 60000;
    int stallTimeoutMs = 10000;
    uint64_t stallBytes = 16u << 20; // queued output from which the stall time applies; 0 = never
    uint64_t streamBacklogBytes = 16u << 20; // unread bytes a stream may hold; 0 = no cap
    int64_t pieceBacklogBytes = 4 << 20; // body pieces raised and not yet handled; 0 or less = no bound
    // Per listener; 0 or less = no cap. Applied by the accepting side, which makes room for a
    // newcomer by closing the oldest connection of whoever holds the most (QvNetConnShares).
    int maxConnections = 1000;
    int maxConnectionsPerPeer = 256; // per listener and peer address; 0 or less = no cap (likewise)
    // Per listener and named holder (a signed-in member): one more closes the holder's oldest.
    int maxConnectionsPerHolder = 32;
    std::vector<std::string> uncappedPeers; // peer addresses the per-peer cap does not apply to
};

// Network thread only; applies to requests framed from then on.
void qvNetHttpServerSetLimits(const QvNetHttpServerLimits& limits);
const QvNetHttpServerLimits& qvNetHttpServerLimits();

struct QvNetHttpRequestHead : QvNetHttpHead
{
    std::string method; // as received
    std::string target; // request target, undecoded
};

// A whole head, raised as QVENG_EV_HTTP_HDRS before any of its body is parsed.
struct QvNetHttpHeadEvent
{
    const QvNetHttpRequestHead* head = nullptr;
    bool bodyFollows = false; // Content-Length above 0, or chunked
    uint64_t bodyCap = 0; // in: the limits' body cap; the handler may change it
    bool defer = false; // the handler sets it to give the verdict later through qvNetHttpServerVerdict
};

// One framed request. The handler may move its parts away.
struct QvNetHttpRequestMessage
{
    QvNetHttpRequestHead head; // at most kMaxHeaders fields; a chunked body's trailer is not part of it
    QvByteArray body; // with any chunk framing removed
};

// One piece of a body taken as it comes. Its bytes are counted in the backlog; whoever handles
// them gives them back there (QvNetReadBacklog::release).
struct QvNetHttpBodyPiece
{
    QvByteArray data;
    std::shared_ptr<QvNetReadBacklog> backlog;
};

// A QvNetProtocolFactory for accepted HTTP connections. QVENG_EV_HTTP_HDRS's evData points to
// the QvNetHttpHeadEvent, QVENG_EV_HTTP_BODY's to the QvNetHttpBodyPiece, QVENG_EV_HTTP_MSG's
// to the QvNetHttpRequestMessage.
std::unique_ptr<QvNetProtocol> qvNetHttpServerProtocol();

// The deferred verdict on the head of the request being framed: read a body of at most
// bodyCap bytes, whole or in pieces, or (a non-empty answer) send the answer in its place and
// close. False when the connection waits for no verdict.
bool qvNetHttpServerVerdict(QvNetConn* c, uint64_t bodyCap, QvByteArray answer, bool pieces);
// The owner saw a session on the connection: its bodies keep the per-byte time only.
void qvNetHttpServerProve(QvNetConn* c);
// The answer being written is a stream from here on (see Streams above), until the next request.
void qvNetHttpServerStream(QvNetConn* c);
// The owner answered the request being framed before its body ended (or refused its head): no
// more of it is read, and the connection closes once the answer is sent.
void qvNetHttpServerCut(QvNetConn* c);
