/*
 * Carries one exchange at a time over one socket: attach() ties a reply to it, network events
 * drive the connect, an optional CONNECT tunnel, the write and the decoding, and applyStep() turns
 * each decoder step into reply data, signals and an outcome. finishExchange() parts reply and
 * connection before the caller is told, and release() keeps the socket for a later request or
 * closes it. m_closed bars a connection from reuse, while m_conn tells whether there is still a
 * socket to close. Signal handlers may destroy the object, which applyStep() and peerClosed()
 * check through a guard pointer.
 */
#include "QvNet/QvNetworkConnect.h"

#include "QvCore/QvPlatform.h"
#include "QvCore/QvString.h"
#include "QvNet/QvNetworkAccessManager.h"
#include "QvNet/QvNetworkRequest.h"
#include "QvNet/QvUrl.h"
#include "QvNet/engine/QvNetHttpHead.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <utility>

QV_META_DEFINE(QvNetworkConnect, QvNetObject);

namespace {

// Timeouts and deadlines of a running reply are polled at this interval, so a 1000 ms timeout may
// fire about 200 ms late.
constexpr int kBusyCheckMs = 200;

// Nanoseconds: two releases within one millisecond must still order the pool's idlest.
int64_t nowNs() { return QvPlatform::getTickCountNs(); }

constexpr int64_t kNsPerMs = 1000000;

// The engine's address text in the form a peer check compares: IPv6 short and without
// brackets, an IPv4-mapped IPv6 address as its IPv4 address.
std::string canonicalAddress(const std::string& text)
{
    std::string bare = text.size() > 2 && text.front() == '[' ? text.substr(1, text.size() - 2) : text;
    in6_addr ip6{};
    if (::inet_pton(AF_INET6, bare.c_str(), &ip6) != 1)
        return bare;
    char out[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&ip6))
        ::inet_ntop(AF_INET, &ip6.s6_addr[12], out, sizeof out);
    else
        ::inet_ntop(AF_INET6, &ip6, out, sizeof out);
    return out;
}

} // namespace

QvNetworkConnect::QvNetworkConnect(QvNetworkAccessManager* manager, std::string hostKey)
    : QvNetObject(manager), m_hostKey(std::move(hostKey)), m_manager(manager)
{}

void QvNetworkConnect::setTunnel(const std::string& host, int port, const std::string& proxyAuth)
{
    // Must run before open(), which picks the socket type by m_tunnel. State 1 lasts from here
    // until the TLS handshake inside the tunnel is done, and state 2 means the request may travel.
    m_tunnel = true;
    m_tunnelState = 1;
    m_tunnelHost = host;
    m_tunnelPort = port;
    m_tunnelAuth = proxyAuth;
}

QvNetworkConnect::~QvNetworkConnect()
{
    // close() detaches a reply that is still attached, so it keeps no pointer to this object.
    removeNetObject();
    close();
}

// On false the reply is already detached and its error scheduled; the caller only has to dispose
// of the connection.
bool QvNetworkConnect::open(const std::string& text)
{
    QvSocketInfo info;
    if (m_tunnel) {
        QvUrl proxy(text);
        info.type = QV_SOCK_HTTP_PROXY;
        info.addr = proxy.host() + ":" + std::to_string(proxy.port());
    } else {
        info.type = QV_SOCK_HTTP;
        info.addr = text;
    }
    m_url = text;
    takeBodyLimits();
    if (!openConn(info)) {
        // The caller may still be inside get/post: the reply learns of it from the loop.
        m_closed = true;
        if (QvNetworkReply* reply = detach())
            reply->finishLater(QvNetworkReply::ConnectError);
        return false;
    }
    restartTimer(kBusyCheckMs);
    m_lastActiveNs = nowNs();
    return true;
}

void QvNetworkConnect::reopen()
{
    // The pooled connection reached its peer before: this request checks it all the same.
    std::string refusal;
    // Needs the reply that attach() has just set. After a refusal only the reply is detached: the
    // socket keeps its idle timer and stays available to a request whose own check accepts the
    // peer.
    if (!peerAccepted(&refusal)) {
        QvNetworkReply* reply = detach();
        reply->m_peerRefusal = refusal;
        reply->finishLater(QvNetworkReply::PeerRefusedError); // still inside get, post or a redirect
        return;
    }
    resetConnection();
    restartTimer(kBusyCheckMs);
    // Time spent idle in the pool must not count against the new reply's timeout.
    m_lastActiveNs = nowNs();
    writeRequest();
}

void QvNetworkConnect::attach(QvNetworkReply* reply)
{
    m_reply = reply;
    reply->m_connect = this;
    takeBodyLimits();
}

void QvNetworkConnect::takeBodyLimits()
{
    if (!m_reply)
        return;
    m_decoder.setMaxBody(m_reply->m_maxBodySize);
    m_decoder.setTruncateAt(m_reply->m_bodyTruncateSize);
}

// The first Connection header decides, whatever the case of its name; a value of "close" makes
// release() close the socket instead of pooling it.
void QvNetworkConnect::updateRequestKeepAlive(const QvNetworkRequest& request)
{
    m_requestClose = 0;
    for (const auto& [name, value] : request.rawHeaders()) {
        if (str_toLower(name) == "connection") {
            m_requestClose = str_toLower(str_trimmed(value)) == "close" ? 1 : 0;
            return;
        }
    }
}

void QvNetworkConnect::resetConnection()
{
    m_decoder.reset();
    takeBodyLimits();
    m_closed = false;
    m_requestClose = 0;
    // A read limit set for the last reply must not slow down the next one.
    if (readLimit() != 0)
        setReadLimit(0);
}

bool QvNetworkConnect::shouldCloseConnection() const { return m_requestClose == 1 || m_decoder.responseClose(); }

void QvNetworkConnect::emitFinish(QvNetworkReply::NetworkError error) { finishExchange(error, false); }

QvNetworkReply* QvNetworkConnect::detach()
{
    QvNetworkReply* reply = m_reply;
    if (reply) {
        reply->m_connect = nullptr;
        m_reply = nullptr;
    }
    return reply;
}

// `complete` says that the response was read to its end, without which the socket cannot be
// reused; emitFinish() passes false and so always gives the connection up. The reply's signal goes
// out last, because its handler may delete this object.
void QvNetworkConnect::finishExchange(QvNetworkReply::NetworkError error, bool complete)
{
    QvNetworkReply* reply = detach();
    // Pooled before `finished` goes out, so a handler's next request can reuse it.
    release(complete);
    if (reply)
        reply->emitFinish(error);
}

// The reply lives on for the next hop, so it is not finished here. Passing true does not force
// reuse: applyStep() sets m_closed beforehand when the 3xx body was cut, and release() obeys that.
void QvNetworkConnect::releaseForRedirect()
{
    detach();
    release(true);
}

void QvNetworkConnect::release(bool complete)
{
    if (shouldCloseConnection())
        m_closed = true;
    m_lastActiveNs = nowNs();
    restartTimer(0);
    // Reset at once, so that the decoder holds nothing of the old response when the next request
    // arrives; from here the timer measures idle time.
    if (complete && !m_closed && m_conn != INVALID_NET_HANDLE) {
        resetConnection();
        restartTimer(int(m_manager->connectionIdleTimeout()));
        m_lastActiveNs = nowNs();
        return;
    }
    // Never pooled: a later exchange must not read the rest of an abandoned response.
    closeConnection();
}

void QvNetworkConnect::close()
{
    if (m_reply)
        emitFinish(QvNetworkReply::ConnectError);
    closeConnection();
}

void QvNetworkConnect::closeConnection()
{
    m_closed = true;
    restartTimer(0);
    // Without a socket nothing is emitted: peerClosed() clears m_conn before it finishes the reply
    // and sends disconnected itself afterwards.
    if (m_conn == INVALID_NET_HANDLE)
        return;
    closeConn(false);
    disconnected.emit();
}

QvByteArray QvNetworkConnect::getHttpBody(const QvByteArray& data)
{
    const char* b = data.constData();
    const char* end = b + data.size();
    for (const char* p = b; p + 4 <= end; ++p)
        if (std::memcmp(p, "\r\n\r\n", 4) == 0)
            return QvByteArray(p + 4, int(end - p - 4));
    return {};
}

// The proxy's credentials travel here, outside the tunnel, and so never reach the target host.
std::string QvNetworkConnect::buildConnectRequest() const
{
    std::string authority = m_tunnelHost + ":" + std::to_string(m_tunnelPort);
    std::string text = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!m_tunnelAuth.empty())
        text += "Proxy-Authorization: " + m_tunnelAuth + "\r\n";
    return text + "\r\n";
}

bool QvNetworkConnect::qvApplyContentEncoding(QvNetworkReply* reply, QvByteArray& body)
{
    std::string encoding = str_toLower(str_trimmed(reply->header("content-encoding")));
    return QvHttpResponseDecoder::decodeWhole(encoding, body, reply->m_maxBodySize);
}

// Asks the request's own check, if it has one, about the address actually connected to; a reply
// must be attached.
bool QvNetworkConnect::peerAccepted(std::string* refusal) const
{
    const QvNetworkPeerCheck& check = m_reply->m_request.peerCheck();
    if (!check)
        return true;
    QvNetworkPeer peer;
    peer.host = m_reply->m_request.url().host();
    peer.address = canonicalAddress(peerAddr());
    peer.port = peerPort();
    // Through a proxy, address and port are the proxy's while host is still the target's, so the
    // check needs this flag to judge them.
    peer.viaProxy = m_hostKey.rfind("proxy-", 0) == 0;
    std::string why;
    if (check(peer, &why))
        return true;
    const bool ip6 = peer.address.find(':') != std::string::npos;
    *refusal = (ip6 ? "[" + peer.address + "]" : peer.address) + ":" + std::to_string(peer.port) + " (" + peer.host
        + (peer.viaProxy ? ", via the proxy" : "") + ")" + (why.empty() ? "" : ": " + why);
    return false;
}

void QvNetworkConnect::restartTimer(int ms)
{
    if (m_timerId != 0)
        killTimer(m_timerId);
    // Zero or less only stops the running timer.
    m_timerId = ms > 0 ? startTimer(ms) : 0;
}

void QvNetworkConnect::writeRequest()
{
    if (m_reply)
        writeConn(SocketWrite_Raw, m_reply->m_sendData.constData(), m_reply->m_sendData.size());
}

void QvNetworkConnect::timerEvent(QvTimerEvent* event)
{
    if (event->id() != m_timerId)
        return;
    const int64_t nowAtNs = nowNs();
    const int64_t now = nowAtNs / kNsPerMs;
    const int64_t idle = (nowAtNs - m_lastActiveNs) / kNsPerMs;
    if (m_reply) {
        int32_t limit = m_reply->m_timeout;
        const int64_t deadline = m_reply->m_deadlineAtMs;
        // Two separate limits: the timeout counts from the last data received and -1 turns it off,
        // while the deadline is a fixed point on the tick clock and 0 means none. With a timeout
        // of 5000, a download that delivers something every second goes on until its deadline.
        if ((limit != -1 && idle > limit) || (deadline > 0 && now >= deadline))
            emitFinish(QvNetworkReply::TimeOutError);
        return;
    }
    if (idle >= m_manager->connectionIdleTimeout())
        close();
}

void QvNetworkConnect::onNetEvent(QvNetResEvent* event)
{
    // Handled before the reply is looked at: an idle connection has none, yet must leave the pool
    // when its peer closes it.
    if (event->netEvent == QV_NET_EV_CLOSE) {
        peerClosed();
        return;
    }
    if (!m_reply || event->conn != m_conn)
        return;
    switch (event->netEvent) {
    case QV_NET_EV_ERROR: emitFinish(QvNetworkReply::ConnectError); break;
    case QV_NET_EV_CONNECT:
        if (std::string refusal; !peerAccepted(&refusal)) {
            m_reply->m_peerRefusal = refusal;
            finishExchange(QvNetworkReply::PeerRefusedError, false); // nothing was sent on it
        } else if (m_tunnel && m_tunnelState == 1) {
            std::string connect = buildConnectRequest();
            writeConn(SocketWrite_Raw, connect.data(), int(connect.size()));
        } else {
            writeRequest();
        }
        break;
    case QV_NET_EV_TLS_HS:
        // Only a tunnel has waited for the handshake; other connections wrote their request at
        // QV_NET_EV_CONNECT. Sending it earlier would show it to the proxy unencrypted.
        if (m_tunnel) {
            m_tunnelState = 2;
            writeRequest();
        }
        break;
    case QV_NET_EV_READ:
        m_lastActiveNs = nowNs();
        if (m_tunnel && m_tunnelState == 1)
            receiveTunnelAnswer(event->data);
        else if (!event->data.isEmpty())
            receive(event->data);
        break;
    default: break;
    }
}

void QvNetworkConnect::peerClosed()
{
    m_closed = true;
    if (m_conn == INVALID_NET_HANDLE)
        return; // this side asked for the close
    // Cleared before the reply finishes: release() then finds no socket to pool or close, and
    // disconnected goes out just once, at the end.
    m_conn = INVALID_NET_HANDLE;
    QvObjectPointer self = guardPointer();
    if (m_reply) {
        // A close before the tunnel stands is a failure. Later the decoder decides, since an HTTP
        // body sent without a length ends with the connection.
        if (m_tunnel && m_tunnelState == 1)
            emitFinish(QvNetworkReply::ConnectError);
        else
            applyStep(m_decoder.finishAtClose());
        // A handler of `finished` may have deleted the manager and with it this connection.
        if (!self)
            return;
        if (m_reply)
            emitFinish(QvNetworkReply::ConnectError); // a step that did not end the exchange
        if (!self)
            return;
    }
    restartTimer(0);
    disconnected.emit();
}

void QvNetworkConnect::receiveTunnelAnswer(const QvByteArray& data)
{
    m_tunnelBuffer.append(data);
    QvNetHttpHead head;
    long n = qvNetParseHttpHead(m_tunnelBuffer.constData(), size_t(m_tunnelBuffer.size()), &head);
    // Zero means the head is still incomplete, so the bytes wait in m_tunnelBuffer for the next
    // read; a negative result is a head that cannot be parsed.
    if (n == 0)
        return;
    if (n < 0 || head.status != 200) {
        m_tunnelBuffer.clear();
        finishExchange(QvNetworkReply::ConnectError, false);
        return;
    }
    m_tunnelBuffer.clear();
    // The HTTP request is held back until QV_NET_EV_TLS_HS; the host given here is the target's,
    // not the proxy's.
    auto* req = new QvNetReqEvent;
    req->cmd = QV_NET_REQ_START_TLS;
    req->conn = m_conn;
    req->host = m_tunnelHost;
    postReqEvent(req);
}

void QvNetworkConnect::receive(const QvByteArray& data)
{
    // The reply's caps as they are now: the caller may have changed them after get or post.
    takeBodyLimits();
    applyStep(m_decoder.feed(data.constData(), size_t(data.size())));
}

void QvNetworkConnect::storeHead()
{
    QvNetworkReply* reply = m_reply;
    reply->m_rawHeaders = m_decoder.rawHead();
    reply->m_headers.clear();
    for (const auto& [name, value] : m_decoder.headers())
        reply->m_headers[name] = value;
    // The reply gets the Set-Cookie lines even when the jar is off. They are saved under the URL
    // of this hop and before followRedirect() runs, so cookies set by a 3xx answer can already go
    // with the next request.
    reply->m_setCookies = m_decoder.setCookies();
    if (m_manager->cookieJarEnabled())
        m_manager->saveCookies(reply->m_request.url(), reply->m_setCookies);
}

void QvNetworkConnect::applyStep(QvHttpResponseDecoder::Step step)
{
    QvNetworkReply* reply = m_reply;
    if (!reply)
        return;
    if (m_decoder.hasHead()) {
        reply->m_statusCode = m_decoder.statusCode();
        reply->m_statusText = m_decoder.head().reason;
    }
    if (step.headStored)
        storeHead();
    if (step.truncated)
        reply->m_bodyTruncated = true;
    // Moved, not copied: a Content-Length body arrives whole and may be large.
    if (step.replaceBody || reply->m_buffer.isEmpty())
        reply->m_buffer = std::move(step.body);
    else
        reply->m_buffer.append(step.body);
    // The cap holds for one step and for what has piled up unread: with a cap of 100, 60 bytes
    // waiting and 50 new ones make 110 and fail, while exactly 100 pass. This comes before
    // readyRead, so no handler sees the oversized body.
    if (step.outcome == QvHttpResponseDecoder::TooLarge || int64_t(reply->m_buffer.size()) > reply->m_maxBodySize) {
        // Nothing stays readable: a body cut at the cap must not pass for the whole one.
        reply->m_buffer.clear();
        finishExchange(QvNetworkReply::BodyTooLargeError, false);
        return;
    }
    QvObjectPointer self = guardPointer();
    for (int i = 0; i < step.readyReads; ++i) {
        reply->readyRead.emit();
        // A handler may have closed or deleted the reply, or deleted the whole manager.
        if (!self || m_reply != reply)
            return;
    }
    switch (step.outcome) {
    case QvHttpResponseDecoder::Running: break;
    case QvHttpResponseDecoder::Success: finishExchange(QvNetworkReply::NoError, step.complete); break;
    case QvHttpResponseDecoder::HttpFailure: finishExchange(QvNetworkReply::HttpError, step.complete); break;
    case QvHttpResponseDecoder::Redirect:
        // A cut 3xx body leaves bytes unread: the connection must not serve another exchange.
        if (!step.complete)
            m_closed = true;
        // On true the reply may already be attached to this same connection again with its next
        // request written, so nothing after this may touch the exchange. On false it is still
        // attached and ends here with the 3xx as its result.
        if (!m_manager->followRedirect(reply, m_decoder.location()))
            finishExchange(QvNetworkReply::HttpError, step.complete);
        break;
    case QvHttpResponseDecoder::FramingFailure: finishExchange(QvNetworkReply::ConnectError, false); break;
    case QvHttpResponseDecoder::TooLarge: break; // handled with the cap above
    case QvHttpResponseDecoder::EncodingFailure: finishExchange(QvNetworkReply::ContentEncodingError, false); break;
    }
}
