/*
 * Runs the server's side of one accepted connection: network events come in through onNetEvent and
 * go to the message callback or a handler, and answers go out through send. Orders to the network
 * thread are posted as request events. send reads each answer's head as it passes, to learn
 * whether the client can tell where the body ends, and sendFinished then keeps or closes the
 * connection. m_pieces tracks a body delivered in pieces: Taking while its handler receives it,
 * Cut once the rest is unwanted, None otherwise.
 */
#include "QvHttpServer/QvHttpServerClient.h"

#include "QvHttpServer/QvHttpHandler.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpRespone.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvString.h"
#include "QvNet/QvNetEvent.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

QV_META_DEFINE(QvHttpServerClient, QvNetObject);

namespace {

// Send bounds a response may leave unsent while its writer goes on writing though blocked.
constexpr int kOverrunBounds = 4;
// A body up to this size is copied behind its head, so the answer is one buffer to send; a larger
// one is queued as it is after a buffer of its own for the head.
constexpr int kJoinedBody = 16384;

} // namespace

QvHttpServerClient::QvHttpServerClient(QvObject* parent) : QvNetObject(parent) {}

// onMessage gets a null body for a head that awaits its verdict, and a body for a complete
// request. The object starts without a parent, and onNetEvent drops events until it has one.
QvHttpServerClient::QvHttpServerClient(
    uint64_t conn, const QvNetAddr& addr, int64_t sendBound, MessageHandler onMessage)
    : QvNetObject(nullptr), m_onMessage(std::move(onMessage)), m_sendBound(sendBound)
{
    adoptAccepted(conn, QV_SOCK_HTTP_ACCEPTED, addr);
    countWritesOnNetThread();
}

QvHttpServerClient::~QvHttpServerClient()
{
    removeNetObject();
    closeConn(false);
}

// Resets what belongs to a single answer. The result says whether giveBodyVerdict already ran for
// this request, so that the head filter is not asked twice; reading it clears it for the next
// request on the connection.
bool QvHttpServerClient::beginRequest(bool keepAlive, bool headOnly)
{
    const bool judged = std::exchange(m_headJudged, false);
    // m_writeBlocked is kept: a backlog from the previous answer still blocks, but does not count
    // against this one's writer.
    m_blockedInResponse = false;
    m_keepAlive = keepAlive;
    m_headOnly = headOnly;
    m_framed = true;
    m_headSeen = false;
    m_headBuffer.clear();
    return judged;
}

// An empty answer admits the body up to bodyCap; onHttpHead refuses a request by passing a ready
// answer with a cap of 0.
void QvHttpServerClient::giveBodyVerdict(int64_t bodyCap, QvByteArray answer)
{
    if (m_conn == INVALID_NET_HANDLE)
        return;
    m_headJudged = true;
    auto* req = new QvNetReqEvent;
    req->cmd = QV_NET_REQ_HTTP_BODY;
    req->conn = m_conn;
    req->value = bodyCap;
    req->data = std::move(answer);
    postReqEvent(req);
}

// Comes before the filter and beginBody run, so that an answer from either finds Taking and cuts
// the body. The handler is held weakly, and pieces are dropped once it is gone.
void QvHttpServerClient::takeBodyPieces(QvHttpHandler* handler)
{
    m_pieces = Pieces::Taking;
    m_pieceHandler = handler->guardPointer();
}

void QvHttpServerClient::readBodyPieces(int64_t bodyCap)
{
    // The handler may have answered in beginBody, which leaves Cut here, and then no body is asked
    // for.
    if (m_conn == INVALID_NET_HANDLE || m_pieces != Pieces::Taking)
        return;
    auto* req = new QvNetReqEvent;
    req->cmd = QV_NET_REQ_HTTP_BODY_PIECES;
    req->conn = m_conn;
    req->value = bodyCap;
    postReqEvent(req);
}

// True when this message ends a body taken in pieces. With the state back at None, the answer that
// follows ends normally instead of cutting the body.
bool QvHttpServerClient::endBodyPieces()
{
    if (m_pieces != Pieces::Taking)
        return false;
    m_pieces = Pieces::None;
    m_pieceHandler = QvObjectPointer();
    return true;
}

void QvHttpServerClient::markProven(const std::string& holder)
{
    if (holder.empty() || holder == m_holder || m_conn == INVALID_NET_HANDLE)
        return;
    m_holder = holder;
    auto* req = new QvNetReqEvent;
    req->cmd = QV_NET_REQ_HTTP_PROVE;
    req->conn = m_conn;
    req->host = holder;
    postReqEvent(req);
}

// Does nothing unless a body is being taken, so the server may call it after a filter whose answer
// has already cut it. Cut lasts until the message event or the close, and pieces arriving
// meanwhile are ignored.
void QvHttpServerClient::cutBody()
{
    if (m_pieces != Pieces::Taking)
        return;
    m_pieces = Pieces::Cut;
    m_pieceHandler = QvObjectPointer();
    m_keepAlive = false;
    if (m_conn == INVALID_NET_HANDLE)
        return;
    auto* req = new QvNetReqEvent;
    req->cmd = QV_NET_REQ_HTTP_CUT;
    req->conn = m_conn;
    postReqEvent(req);
}

QvHttpHandler* QvHttpServerClient::pieceHandler() const { return static_cast<QvHttpHandler*>(m_pieceHandler.object()); }

// Returns how many of the new bytes go on the wire: all of them, except that a HEAD answer stops
// where its head ends.
int QvHttpServerClient::examineHead(const char* data, int length)
{
    if (m_headSeen)
        return m_headOnly ? 0 : length;
    // Only the head is kept: its end is looked for across the last bytes kept and the new ones,
    // and a body written with it is not copied.
    static const char kEnd[] = "\r\n\r\n";
    const size_t before = m_headBuffer.size();
    const size_t kept = std::min<size_t>(before, 3);
    const size_t n = static_cast<size_t>(length);
    // The end mark may be split between writes: with "\r\n\r" kept and "\nBODY" new it is found at
    // 0, and 0 + 4 - 3 gives 1 new byte that belongs to the head.
    std::string seam = m_headBuffer.substr(before - kept) + std::string(data, std::min<size_t>(n, 3));
    size_t end = seam.find(kEnd);
    if (end != std::string::npos) {
        end = end + 4 - kept;
    } else {
        end = std::string_view(data, n).find(kEnd);
        if (end == std::string::npos) {
            m_headBuffer.append(data, n);
            return length;
        }
        end += 4;
    }
    m_headBuffer.append(data, end);
    std::string head = str_toLower(m_headBuffer);
    size_t te;
    if (head.find("content-length:") != std::string::npos)
        m_framed = true;
    else if ((te = head.find("transfer-encoding:")) != std::string::npos)
        m_framed = head.find("chunked", te) != std::string::npos;
    else
        m_framed = false;
    m_headSeen = true;
    std::string().swap(m_headBuffer); // a connection kept alive waits holding none of it
    return m_headOnly ? static_cast<int>(end) : length;
}

void QvHttpServerClient::send(const char* data, int length, QvByteArray* owned, bool last)
{
    // Declared out here because data and owned point into it until the write below.
    QvByteArray withServerLines;
    // Only the first write of an answer gets the server's lines, and it must hold the whole status
    // line for that.
    const size_t statusEnd = m_headSeen || !m_headBuffer.empty() || m_answerHeaderLines.empty() || length <= 0
        ? std::string::npos
        : std::string_view(data, static_cast<size_t>(length)).find("\r\n");
    if (statusEnd != std::string::npos) {
        const int cut = static_cast<int>(statusEnd) + 2;
        withServerLines.reserve(length + static_cast<int>(m_answerHeaderLines.size()));
        withServerLines.append(data, cut);
        withServerLines.append(m_answerHeaderLines.data(), static_cast<int>(m_answerHeaderLines.size()));
        withServerLines.append(data + cut, length - cut);
        data = withServerLines.constData();
        length = withServerLines.size();
        owned = &withServerLines;
    }
    // Both flags are taken before the write: examineHead may set m_headSeen, and the write that
    // first causes the block is not held against the writer.
    const bool unpaced = m_writeBlocked && m_blockedInResponse; // the writer did not wait for `writable`
    const bool whole = last && !m_headSeen; // the answer in one write: no stream, nothing before it
    int wire = length > 0 ? examineHead(data, length) : 0;
    if (wire > 0) {
        if (owned) {
            owned->resize(wire);
            data = owned->constData();
        }
        if (whole)
            writeWhole(data, wire, owned);
        else if (owned)
            writeConn(SocketWrite_Raw, std::move(*owned));
        else
            writeConn(SocketWrite_Raw, data, wire);
        // With a bound of 65536 the connection closes from 262148 pending bytes on.
        if (unpaced && pendingWriteBytes() / kOverrunBounds > m_sendBound) {
            // A stream whose reader stopped: it would hold everything written; the reader reconnects.
            qvWarning() << "http"
                        << "reader fell four send bounds behind, connection closed";
            closeConn(true);
            return;
        }
        checkBlocked();
    }
    if (last)
        sendFinished();
}

void QvHttpServerClient::markStream()
{
    m_stream = true;
    if (m_conn == INVALID_NET_HANDLE)
        return;
    auto* req = new QvNetReqEvent;
    req->cmd = QV_NET_REQ_HTTP_STREAM;
    req->conn = m_conn;
    postReqEvent(req);
}

// A bound of 0 or less turns pacing off. With 65536, writing blocks at 65536 pending bytes and
// resumes at 32768 or fewer.
void QvHttpServerClient::checkBlocked()
{
    if (m_sendBound <= 0 || m_writeBlocked || pendingWriteBytes() < m_sendBound)
        return;
    m_writeBlocked = true;
    m_blockedInResponse = true;
    // The network thread may have sent it down to the resume mark before it saw the request.
    if (reportWrites(m_sendBound / 2))
        m_writeBlocked = false;
    updateWriteReports();
}

// Chooses by m_handler and m_writeBlocked, so it has to run again when either changes on a live
// connection.
void QvHttpServerClient::updateWriteReports()
{
    if (handler())
        reportWrites(INT64_MAX);
    else if (m_writeBlocked)
        reportWrites(m_sendBound / 2);
    else
        stopWriteReports();
}

void QvHttpServerClient::write(const char* data, int length, bool last) { send(data, length, nullptr, last); }

void QvHttpServerClient::write(const QvByteArray& data, bool last)
{
    send(data.constData(), data.size(), nullptr, last);
}

void QvHttpServerClient::write(QvByteArray&& data, bool last) { send(data.constData(), data.size(), &data, last); }

// Takes over fd, closing it here when nothing is to be sent. The head must have been written
// before, as file bytes do not pass through examineHead.
void QvHttpServerClient::writeFile(int fd, int64_t offset, int64_t length, bool last)
{
    if (m_headOnly || length <= 0) {
        ::close(fd);
    } else {
        QvNetObject::writeFile(fd, offset, length);
        checkBlocked();
    }
    if (last)
        sendFinished();
}

void QvHttpServerClient::response(const QvByteArray& bytes) { write(bytes, true); }

void QvHttpServerClient::response(QvByteArray&& bytes) { write(std::move(bytes), true); }

void QvHttpServerClient::response(QvHttpRespone&& respone, const QvHttpRequest& request)
{
    response(std::move(respone), request.header("Accept-Encoding"));
}

void QvHttpServerClient::response(QvHttpRespone&& respone, const std::string& acceptEncoding)
{
    // Must precede the length below, since compression changes the body's size.
    if (!acceptEncoding.empty())
        respone.applyContentEncoding(acceptEncoding);
    const int length = respone.body().size();
    if (length <= kJoinedBody) {
        response(respone.toByteArray());
        return;
    }
    // For a HEAD request the second write sends nothing, yet still ends the answer.
    write(respone.toHeadByteArray(length), false);
    write(respone.takeBody(), true);
}

// Ends an answer exactly once, after its last byte was queued. The done event is posted before any
// close.
void QvHttpServerClient::sendFinished()
{
    if (m_pieces == Pieces::Taking) { // answered before the body's end: the network thread closes after the answer
        cutBody();
        return;
    }
    if (m_conn == INVALID_NET_HANDLE)
        return;
    auto* req = new QvNetReqEvent;
    req->cmd = QV_NET_REQ_RESP_DONE;
    req->conn = m_conn;
    postReqEvent(req);
    if (!m_keepAlive || !m_framed)
        closeConn(false);
}

void QvHttpServerClient::setHandle(QvHttpHandler* handler)
{
    m_handler = handler ? handler->guardPointer() : QvObjectPointer();
    updateWriteReports(); // a handler sees every event
}

QvHttpHandler* QvHttpServerClient::handler() const { return static_cast<QvHttpHandler*>(m_handler.object()); }

void QvHttpServerClient::onNetEvent(QvNetResEvent* event)
{
    if (!m_onMessage || !parent())
        return;
    if (QvHttpHandler* h = handler())
        h->onNetEvent(this, event);
    switch (event->netEvent) {
    case QV_NET_EV_WRITE:
        // Reports come while a writer waits (or a handler sees them), from the network thread's count.
        if (m_writeBlocked && pendingWriteBytes() <= m_sendBound / 2) {
            // Cleared before the signal, because a slot may write at once and block again.
            m_writeBlocked = false;
            updateWriteReports();
            writable.emit();
        }
        break;
    case QV_NET_EV_ERROR:
        if (m_stream) // the network thread closed a stream whose reader stopped
            qvWarning() << "http" << std::string(event->data.constData(), size_t(event->data.size()))
                        << "connection closed";
        break;
    case QV_NET_EV_HTTP_HDRS:
        // Other heads are passed over here; their request is judged when its message arrives.
        if (auto* head = dynamic_cast<QvHttpRequestResData*>(event->resData.get()); head && head->verdictDue)
            m_onMessage(this, *head->head, nullptr);
        break;
    case QV_NET_EV_HTTP_BODY:
        if (QvHttpHandler* h = m_pieces == Pieces::Taking ? pieceHandler() : nullptr)
            h->bodyPiece(this, event->data.constData(), event->data.size());
        break;
    case QV_NET_EV_HTTP_MSG:
        if (m_pieces == Pieces::Cut) { // its answer has gone already
            m_pieces = Pieces::None;
            break;
        }
        if (auto* request = dynamic_cast<QvHttpRequestResData*>(event->resData.get()); request && request->head)
            m_onMessage(this, *request->head, &event->data);
        break;
    case QV_NET_EV_CLOSE:
        // Asked while m_pieces is still Taking, so only a handler whose body was broken off hears
        // of it.
        if (QvHttpHandler* h = m_pieces == Pieces::Taking ? pieceHandler() : nullptr)
            h->bodyFailed(this);
        m_pieces = Pieces::None;
        m_pieceHandler = QvObjectPointer();
        m_handler = QvObjectPointer();
        // Later calls see the invalid handle and post nothing; deletion is deferred because this
        // object's own method is still running.
        m_conn = INVALID_NET_HANDLE;
        deleteLater();
        break;
    default: break;
    }
}
