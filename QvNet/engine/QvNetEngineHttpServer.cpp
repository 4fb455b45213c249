#include "QvNet/engine/QvNetEngineHttpServer.h"

// Beast's optional<> return paths trip a false maybe-uninitialized warning at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

QvNetHttpServerLimits s_limits;

constexpr size_t kLingerBytes = 1 << 20; // input swallowed after a closing answer before giving up on the peer
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kKeepCapacity = 1 << 20; // buffers above this are released after a message
constexpr size_t kReserveBytes = 1 << 20; // body bytes reserved before they arrive
constexpr size_t kChunkLineBytes = 4096; // a chunk-size line with its extensions
// Beast asserts that a last chunk it saw without its final CR LF comes back with five bytes at
// least: a chunked body's "0" line is not fed with fewer (no whole last chunk is shorter).
constexpr size_t kLeastLastChunkFeed = 5;

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// An answer of the framing itself, whose reason phrase is also its body; the connection closes after it.
QvByteArray closingAnswer(int status, const char* reason)
{
    const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason
        + "\r\n"
          "connection: close\r\n"
          "content-type: text/plain; charset=utf-8\r\n"
          "server: QvHttpServer\r\n"
          "Content-Length: "
        + std::to_string(std::strlen(reason)) + "\r\n\r\n" + reason;
    return QvByteArray(text.data(), static_cast<int>(text.size()));
}

bool expired(Clock::time_point since, int timeoutMs, Clock::time_point now)
{
    return timeoutMs > 0 && now - since > std::chrono::milliseconds(timeoutMs);
}

// Bits of the fields a request may carry only once.
int singleFieldBit(http::field f)
{
    switch (f) {
    case http::field::content_length: return 1;
    case http::field::transfer_encoding: return 2;
    case http::field::authorization: return 4;
    case http::field::cookie: return 8;
    case http::field::connection: return 16;
    default: return 0;
    }
}

// One request: the head goes into `head`, the body pieces, chunk framing removed, are
// appended to `body`.
class RequestParser : public http::basic_parser<true>
{
public:
    RequestParser(QvNetHttpRequestHead* head, QvByteArray* body) : m_head(head), m_body(body)
    {
        body_limit(std::numeric_limits<std::uint64_t>::max()); // until the head's verdict sets the cap
    }

    bool expectContinue() const { return m_expectContinue; }
    // HTTP/1.1 needs exactly one Host line, any version at most one: a virtual host or a proxy in
    // front could read another target than ours.
    bool hostFault() const { return m_hostFault; }
    int version() const { return m_version; }
    // Before any body byte: chunk sizes count down from it.
    void setBodyCap(std::uint64_t cap) { body_limit(cap); }

private:
    void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
        error_code&) override
    {
        m_version = version;
        m_head->method.assign(method.data(), method.size());
        m_head->target.assign(target.data(), target.size());
        m_head->protocol = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
    }

    void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override
    {
        ec = http::error::bad_method;
    }

    void on_field_impl(
        http::field f, boost::beast::string_view name, boost::beast::string_view value, error_code& ec) override
    {
        if (m_headDone)
            return; // chunked trailer: not part of the delivered head
        if (int bit = singleFieldBit(f)) {
            if (m_single & bit) {
                ec = http::error::bad_field;
                return;
            }
            m_single |= bit;
        }
        if (f == http::field::host)
            ++m_hosts;
        if (f == http::field::expect && boost::beast::iequals(value, "100-continue"))
            m_expectContinue = true;
        if (m_head->headers.size() < QvNetHttpHead::kMaxHeaders)
            m_head->headers.push_back({std::string(name), std::string(value)});
    }

    void on_header_impl(error_code& ec) override
    {
        m_headDone = true;
        if (m_hosts > 1 || (m_hosts == 0 && m_version >= 11)) {
            m_hostFault = true;
            ec = http::error::bad_field;
            return;
        }
        // A transfer coding without chunked last leaves the body's length unknown.
        if ((m_single & 2) && !chunked())
            ec = http::error::bad_transfer_encoding;
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

    std::size_t on_body_impl(boost::beast::string_view piece, error_code&) override
    {
        m_body->append(piece.data(), static_cast<int>(piece.size()));
        return piece.size();
    }

    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view piece, error_code& ec) override
    {
        return on_body_impl(piece, ec);
    }

    void on_finish_impl(error_code&) override {}

    QvNetHttpRequestHead* m_head;
    QvByteArray* m_body;
    int m_single = 0;
    int m_hosts = 0;
    int m_version = 0;
    bool m_hostFault = false;
    bool m_headDone = false;
    bool m_expectContinue = false;
};

// A time-out of the limits, the shorter one when both are set (0 or less = none).
int shorterTimeout(int a, int b)
{
    if (a <= 0 || b <= 0)
        return std::max(a, b);
    return std::min(a, b);
}

class HttpServerProtocol : public QvNetProtocol
{
public:
    ~HttpServerProtocol() override
    {
        if (m_backlog)
            m_backlog->detach();
    }

    void onEvent(QvNetConn* c, int ev, void*) override
    {
        if (c->isClosing)
            return;
        if (m_rejected) {
            linger(c, ev);
        } else if (ev == QVENG_EV_POLL && timedOut(c)) {
            return;
        } else if (m_stream && (ev == QVENG_EV_POLL || ev == QVENG_EV_WRITE) && streamFailed(c)) {
            return;
        } else if (ev == QVENG_EV_READ || ev == QVENG_EV_WRITE || ev == QVENG_EV_POLL) {
            pump(c);
        }
        if (!c->isClosing)
            armTimer(c);
    }

    bool verdict(QvNetConn* c, uint64_t bodyCap, QvByteArray answer, bool pieces)
    {
        if (!m_deferred || c->isClosing || m_rejected)
            return false;
        m_deferred = false;
        releaseHold(c);
        m_pieces = pieces;
        if (!answer.isEmpty())
            reject(c, std::move(answer));
        else if (admit(c, bodyCap))
            pump(c);
        if (!c->isClosing)
            armTimer(c);
        return true;
    }

    void stream(QvNetConn* c)
    {
        m_stream = true;
        m_streamOpening = c->queuedTotal;
        m_ackedSeen = streamBacklog(c).acked;
        m_ackSince = Clock::now();
        armTimer(c);
    }

    void prove() { m_proven = true; }

    void cut(QvNetConn* c)
    {
        if (c->isClosing || m_rejected)
            return;
        if (m_parser) { // the body is still coming: the peer reads the answer, then the close
            reject(c, QvByteArray());
            armTimer(c);
        } else { // the whole request was framed already
            c->isRespInProgress = false;
            c->isDraining = true;
        }
    }

private:
    enum class Wait { Head, Body, Idle, None };

    // A stream's unread bytes: queued here, and taken by the socket but not acknowledged by the
    // peer. What its reader acknowledged so far is measured at the socket too.
    struct StreamBacklog
    {
        uint64_t unread;
        uint64_t acked;
    };

    StreamBacklog streamBacklog(QvNetConn* c) const
    {
        const uint64_t acked = c->sentTotal - std::min<uint64_t>(c->sentTotal, c->mgr->unacked(c));
        return {c->queuedTotal - acked, acked};
    }

    // Closes a stream whose reader stalled or fell past the backlog cap; true when it did.
    bool streamFailed(QvNetConn* c)
    {
        const StreamBacklog backlog = streamBacklog(c);
        const Clock::time_point now = Clock::now();
        if (backlog.unread == 0 || backlog.acked != m_ackedSeen) {
            m_ackedSeen = backlog.acked;
            m_ackSince = now;
        } else if (expired(m_ackSince, s_limits.stallTimeoutMs, now)) {
            c->isClosing = true; // what it left goes too, the kernel's share included
            c->mgr->error(c, "event stream reader took nothing for the stall time");
            return true;
        }
        // The opening bytes are the reader's own asking, however large: they do not count.
        const uint64_t openingLeft = m_streamOpening > backlog.acked ? m_streamOpening - backlog.acked : 0;
        const uint64_t counted = backlog.unread > openingLeft ? backlog.unread - openingLeft : 0;
        if (s_limits.streamBacklogBytes > 0 && counted > s_limits.streamBacklogBytes) {
            c->isClosing = true;
            c->mgr->error(c, "event stream reader fell behind its backlog cap");
            return true;
        }
        return false;
    }

    // A stream with bytes unread is looked at often enough that a stall is seen soon after the
    // stall time, also while the kernel alone holds them and nothing else happens on it.
    void armStreamWatch(QvNetConn* c)
    {
        if (!m_stream || s_limits.stallTimeoutMs <= 0 || streamBacklog(c).unread == 0)
            return;
        c->mgr->pollAfter(c, std::clamp(s_limits.stallTimeoutMs / 10, 10, 1000));
    }

    void waitFor(Wait wait)
    {
        m_wait = wait;
        m_waitSince = Clock::now();
        if (wait == Wait::Head)
            m_requestSince = m_waitSince;
    }

    // The send time-out, shortened to the stall time once a stall bound's worth waits.
    int sendTimeoutMs(const QvNetConn* c) const
    {
        if (s_limits.stallBytes > 0 && c->queuedBytes() >= s_limits.stallBytes)
            return shorterTimeout(s_limits.sendTimeoutMs, s_limits.stallTimeoutMs);
        return s_limits.sendTimeoutMs;
    }

    int waitTimeoutMs() const
    {
        switch (m_wait) {
        case Wait::Head: return s_limits.headTimeoutMs;
        case Wait::Body: return s_limits.bodyTimeoutMs;
        case Wait::Idle: return s_limits.idleTimeoutMs;
        case Wait::None: break;
        }
        return 0;
    }

    // The request time runs while a request of a connection not proven is being read.
    bool requestTimed() const
    {
        return !m_proven && s_limits.requestTimeoutMs > 0 && (m_wait == Wait::Head || m_wait == Wait::Body);
    }

    // The end of the wait for the peer; max() when none.
    Clock::time_point waitDue() const
    {
        Clock::time_point due = Clock::time_point::max();
        if (waitTimeoutMs() > 0)
            due = m_waitSince + std::chrono::milliseconds(waitTimeoutMs());
        if (requestTimed())
            due = std::min(due, m_requestSince + std::chrono::milliseconds(s_limits.requestTimeoutMs));
        return due;
    }

    // POLL comes only after activity: the earliest deadline being watched asks for one.
    void armTimer(QvNetConn* c)
    {
        armStreamWatch(c);
        Clock::time_point due;
        const int sendMs = sendTimeoutMs(c);
        if (m_rejected)
            due = m_lingerUntil;
        else if (c->queuedBytes() > 0 && sendMs > 0)
            due = m_sendSince + std::chrono::milliseconds(sendMs);
        else if (c->queuedBytes() == 0 && waitDue() != Clock::time_point::max())
            due = waitDue();
        else
            return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        c->mgr->pollAfter(c, static_cast<int>(std::clamp<long long>(left + 1, 0, std::numeric_limits<int>::max())));
    }

    // Closes the connection when the peer has kept it waiting too long; true when it did.
    bool timedOut(QvNetConn* c)
    {
        const Clock::time_point now = Clock::now();
        // Checks come at activity and at deadlines only: output found queued for the first time
        // starts its clock now, as does the end of the output for the wait after it.
        const bool queued = c->queuedBytes() > 0;
        if (!queued || !m_queuedSeen || c->sentTotal != m_sentSeen) {
            m_sentSeen = c->sentTotal;
            m_sendSince = now;
        } else if (expired(m_sendSince, sendTimeoutMs(c), now)) {
            c->mgr->error(c, "HTTP send timed out");
            return true;
        }
        // While output is still going out, the peer is not the one keeping us waiting.
        if (queued || m_queuedSeen)
            m_waitSince = now;
        m_queuedSeen = queued;
        if (m_wait == Wait::Idle && !c->recv.isEmpty())
            waitFor(Wait::Head);
        if (now <= waitDue())
            return false;
        switch (m_wait) {
        case Wait::Head: c->mgr->error(c, "HTTP head timed out"); return true;
        case Wait::Body: reject(c, closingAnswer(408, "Request Timeout")); return false;
        case Wait::Idle: c->isClosing = true; return true;
        case Wait::None: break;
        }
        return false;
    }

    // Keeps reading, so a peer that leaves is seen, but holds only one head's worth.
    void holdBounded(QvNetConn* c)
    {
        if (static_cast<size_t>(c->recv.size()) >= s_limits.headBytes) {
            c->isFull = true;
            m_heldFull = true;
        }
    }

    void releaseHold(QvNetConn* c)
    {
        if (m_heldFull) {
            c->isFull = false;
            m_heldFull = false;
        }
    }

    void pump(QvNetConn* c)
    {
        if (c->isDraining)
            return;
        if (m_paused) {
            if (m_backlog->bytes.load() > m_backlog->resumeAt)
                return;
            resume(c);
        }
        if (m_deferred) {
            holdBounded(c);
            return;
        }
        if (m_parked) {
            if (c->isRespInProgress) {
                holdBounded(c);
                return;
            }
            m_parked = false;
            releaseHold(c);
            waitFor(c->recv.isEmpty() ? Wait::Idle : Wait::Head);
        }
        if (m_wait == Wait::Idle && !c->recv.isEmpty())
            waitFor(Wait::Head); // the next request's first bytes start its clocks
        while (!m_parked && !m_deferred && !m_paused && !c->isClosing && !m_rejected && !c->recv.isEmpty())
            if (!parse(c))
                break;
    }

    // Raises the body parsed so far as a piece; pauses reading while the owner is behind.
    void raisePiece(QvNetConn* c)
    {
        if (m_request->body.isEmpty())
            return;
        QvNetHttpBodyPiece piece;
        piece.data.swap(m_request->body);
        piece.backlog = m_backlog;
        m_backlog->bytes += piece.data.size();
        c->mgr->callHandler(c, QVENG_EV_HTTP_BODY, &piece);
        if (s_limits.pieceBacklogBytes <= 0 || m_backlog->bytes.load() <= s_limits.pieceBacklogBytes)
            return;
        m_paused = true;
        c->isFull = true;
        c->pollEveryPass = true; // a pass after the owner's wake-up looks at the backlog again
        waitFor(Wait::None); // the peer is not the one keeping us waiting
    }

    void resume(QvNetConn* c)
    {
        m_paused = false;
        c->isFull = false;
        c->pollEveryPass = false;
        waitFor(m_parser ? Wait::Body : Wait::None);
    }

    // Feeds recv to the parser; false when it needs more bytes or a verdict.
    bool parse(QvNetConn* c)
    {
        if (!m_parser) {
            m_request = std::make_unique<QvNetHttpRequestMessage>();
            m_parser = std::make_unique<RequestParser>(&m_request->head, &m_request->body);
            m_parser->header_limit(static_cast<std::uint32_t>(s_limits.headBytes));
        }
        const bool hadHead = m_parser->is_header_done();
        if (hadHead && m_parser->chunked() && static_cast<size_t>(c->recv.size()) < kLeastLastChunkFeed
            && c->recv.constData()[0] == '0') {
            failOnBareLineFeed(c); // the last chunk's line, or the start of it
            return false;
        }
        error_code ec;
        size_t used = m_parser->put(boost::asio::buffer(c->recv.constData(), static_cast<size_t>(c->recv.size())), ec);
        if (ec == http::error::body_limit) {
            reject(c, closingAnswer(413, "Payload Too Large"));
            return false;
        }
        if (ec == http::error::header_limit) {
            reject(c, closingAnswer(431, "Request Header Fields Too Large"));
            return false;
        }
        if (m_parser->hostFault()) {
            reject(c, closingAnswer(400, "Bad Request"));
            return false;
        }
        if (ec && ec != http::error::need_more) {
            c->mgr->error(c, "HTTP parse: " + ec.message()); // not a request we can frame: no answer
            return false;
        }
        c->recv.remove(0, static_cast<int>(used));
        if (hadHead && used > 0)
            waitFor(Wait::Body); // the body progressed
        if (!hadHead && m_parser->is_header_done() && !headArrived(c))
            return false;
        if (m_pieces)
            raisePiece(c);
        if (m_parser->is_done()) {
            deliver(c);
            return true;
        }
        if (m_paused)
            return false;
        if (ec == http::error::need_more && framingLineTooLong(c)) {
            reject(c, closingAnswer(400, "Bad Request"));
            return false;
        }
        if (ec == http::error::need_more && failOnBareLineFeed(c))
            return false;
        return ec != http::error::need_more && used > 0;
    }

    // The parser leaves a chunk-size line, and the trailer after the last chunk, in recv until
    // they end; the head limit does not cover them.
    bool framingLineTooLong(const QvNetConn* c) const
    {
        if (!m_parser->is_header_done() || !m_parser->chunked())
            return false;
        const std::string_view held(c->recv.constData(), static_cast<size_t>(c->recv.size()));
        size_t start = held.compare(0, 2, "\r\n") == 0 ? 2 : 0; // the end of the chunk before
        size_t eol = held.find('\n', start);
        if (eol == std::string::npos)
            return held.size() - start > kChunkLineBytes;
        // A whole line still held is the last chunk's: the trailer follows it.
        return held.size() - eol - 1 > s_limits.headBytes;
    }

    // The parser waits for CR LF: a chunk-size or trailer line ending in LF alone would leave the
    // connection waiting for ever. Called only while recv holds framing lines alone; true when it
    // closed the connection.
    bool failOnBareLineFeed(QvNetConn* c)
    {
        if (!m_parser->is_header_done() || !m_parser->chunked())
            return false;
        const std::string_view held(c->recv.constData(), static_cast<size_t>(c->recv.size()));
        for (size_t eol = held.find('\n'); eol != std::string::npos; eol = held.find('\n', eol + 1))
            if (eol == 0 || held[eol - 1] != '\r') {
                c->mgr->error(c, "HTTP parse: a chunk framing line ends without CR");
                return true;
            }
        return false;
    }

    // The handler sees the head; false when parsing stops here (a verdict awaited, or refused).
    bool headArrived(QvNetConn* c)
    {
        QvNetHttpHeadEvent head;
        head.head = &m_request->head;
        head.bodyFollows = !m_parser->is_done();
        head.bodyCap = s_limits.bodyBytes;
        waitFor(head.bodyFollows ? Wait::Body : Wait::None);
        c->mgr->callHandler(c, QVENG_EV_HTTP_HDRS, &head);
        if (c->isClosing || !head.bodyFollows)
            return !c->isClosing;
        if (head.defer) {
            m_deferred = true;
            return false;
        }
        return admit(c, head.bodyCap);
    }

    // Applies the body cap of the request; false when its declared length is over it.
    bool admit(QvNetConn* c, uint64_t bodyCap)
    {
        auto length = m_parser->content_length();
        if (length && *length > bodyCap) {
            reject(c, closingAnswer(413, "Payload Too Large"));
            return false;
        }
        m_parser->setBodyCap(bodyCap);
        if (m_pieces && !m_backlog) {
            m_backlog = std::make_shared<QvNetReadBacklog>();
            m_backlog->resumeAt = s_limits.pieceBacklogBytes / 2;
            m_backlog->engine = c->mgr;
        } else if (!m_pieces && length) { // a declared length is only a claim: a bounded part of it up front
            m_request->body.reserve(static_cast<int>(std::min<uint64_t>(*length, kReserveBytes)));
        }
        if (!m_parser->expectContinue() || m_parser->version() != 11)
            return true;
        if (length && static_cast<uint64_t>(c->recv.size()) >= *length)
            return true; // the body is here already
        c->mgr->send(c, kContinue, sizeof kContinue - 1);
        return true;
    }

    void deliver(QvNetConn* c)
    {
        m_stream = false;
        m_pieces = false;
        m_parser.reset();
        m_parked = true;
        waitFor(Wait::None); // the handler keeps the peer waiting now, for as long as it takes
        c->isRespInProgress = true;
        c->mgr->callHandler(c, QVENG_EV_HTTP_MSG, m_request.get());
        // A kept-alive connection waits for its next request holding no buffer.
        m_request.reset();
        if (c->recv.isEmpty())
            QvByteArray().swap(c->recv);
        else if (static_cast<size_t>(c->recv.capacity()) > kKeepCapacity)
            QvByteArray(c->recv.constData(), c->recv.size()).swap(c->recv);
    }

    // Sends the answer, then swallows what the peer still sends for a while after shutting the
    // sending side, so the answer is read before the close (a close with unread input resets).
    void reject(QvNetConn* c, QvByteArray answer)
    {
        if (m_paused)
            resume(c); // what still comes is swallowed
        m_rejected = true;
        m_deferred = false;
        m_parser.reset();
        m_request.reset();
        QvByteArray().swap(c->recv);
        c->mgr->send(c, std::move(answer));
        m_lingerUntil = Clock::now() + kLingerTime;
    }

    void linger(QvNetConn* c, int ev)
    {
        m_swallowed += static_cast<size_t>(c->recv.size());
        c->recv.clear();
        if (!m_shut && c->queuedBytes() == 0) {
            m_shut = true;
            c->mgr->shutdownWrite(c);
        }
        if (ev == QVENG_EV_EOF || m_swallowed > kLingerBytes || Clock::now() > m_lingerUntil)
            c->isClosing = true;
    }

    // While a request is parsed: a connection waiting for one holds neither.
    std::unique_ptr<QvNetHttpRequestMessage> m_request;
    std::unique_ptr<RequestParser> m_parser;
    Wait m_wait = Wait::Head; // from the accept: a connection that sends nothing is waited for like a head
    Clock::time_point m_waitSince = Clock::now();
    Clock::time_point m_requestSince = m_waitSince; // the current request's first byte, or the accept
    bool m_proven = false;
    bool m_stream = false; // the answer being written is a stream
    uint64_t m_streamOpening = 0; // the end of the bytes queued before it became one
    uint64_t m_ackedSeen = 0;
    Clock::time_point m_ackSince;
    uint64_t m_sentSeen = 0;
    bool m_queuedSeen = false; // output was queued at the last check
    Clock::time_point m_sendSince = Clock::now();
    bool m_parked = false;
    bool m_deferred = false; // the head waits for its verdict
    bool m_pieces = false; // the body being read is raised in pieces
    bool m_paused = false; // reading waits for the owner to handle the pieces
    std::shared_ptr<QvNetReadBacklog> m_backlog; // made at the connection's first body in pieces
    bool m_heldFull = false;
    bool m_rejected = false;
    bool m_shut = false;
    size_t m_swallowed = 0;
    Clock::time_point m_lingerUntil;
};

} // namespace

void qvNetHttpServerSetLimits(const QvNetHttpServerLimits& limits) { s_limits = limits; }

const QvNetHttpServerLimits& qvNetHttpServerLimits() { return s_limits; }

std::unique_ptr<QvNetProtocol> qvNetHttpServerProtocol() { return std::make_unique<HttpServerProtocol>(); }

bool qvNetHttpServerVerdict(QvNetConn* c, uint64_t bodyCap, QvByteArray answer, bool pieces)
{
    auto* protocol = dynamic_cast<HttpServerProtocol*>(c->protocol.get());
    return protocol && protocol->verdict(c, bodyCap, std::move(answer), pieces);
}

void qvNetHttpServerStream(QvNetConn* c)
{
    if (auto* protocol = dynamic_cast<HttpServerProtocol*>(c->protocol.get()))
        protocol->stream(c);
}

void qvNetHttpServerProve(QvNetConn* c)
{
    if (auto* protocol = dynamic_cast<HttpServerProtocol*>(c->protocol.get()))
        protocol->prove();
}

void qvNetHttpServerCut(QvNetConn* c)
{
    if (auto* protocol = dynamic_cast<HttpServerProtocol*>(c->protocol.get()))
        protocol->cut(c);
}
