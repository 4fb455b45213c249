/*
 * Keeps a WebSocket connection's state, signals, unsent-byte count and ping watchdog on top of the
 * network engine, and queues accepted sockets for a listener. Results come back in onNetEvent,
 * which moves the state to 2 when the upgrade ends and hands out messages by opcode. Closing a
 * connection, whether asked for or caused by an error, a remote close or a missing pong, goes
 * through closeInternal, which resets state, count and timer together.
 */
#include "QvNet/QvWebSocket.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvAssert.h"
#include "QvCore/QvDataStream.h"
#include "QvCore/QvElapsedTimer.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvThread.h"

#include <algorithm>
#include <cstring>

QV_META_DEFINE(QvWebSocket, QvNetObject);
QV_META_DEFINE(QvWebSocketServer, QvNetObject);

namespace {

constexpr int kTickMs = 1000;
constexpr size_t kMaxListenAddress = 31;

// Frame header bytes the engine adds to a message of `size` bytes.
int frameOverhead(int size, bool client)
{
    // Payloads up to 125 bytes fit the two-byte head, up to 65535 need two more bytes, larger ones
    // eight more; a client adds a four-byte mask. So 200 bytes cost 8 from a client and 4 from an
    // accepted socket.
    const int head = size < 126 ? 2 : size < 65536 ? 4 : 10;
    return client ? head + 4 : head;
}

} // namespace

QvWebSocket::QvWebSocket(QvObject* parent) : QvNetObject(parent), m_pingTimer(new QvTimer(this))
{
    connect(&m_pingTimer->timeout, this, &QvWebSocket::onPingTick);
}

QvWebSocket::~QvWebSocket()
{
    removeNetObject();
    disconnectFromHost();
}

void QvWebSocket::connectToHost(const QvNetworkRequest& request)
{
    QV_ASSERT_X(!m_conn, "!m_conn");
    // Header text with line breaks would add lines of its own to the upgrade: never sent.
    if (request.isWireSafe()) {
        QvSocketInfo info;
        info.type = QV_SOCK_WS;
        info.addr = request.url().url();
        info.extra = request.buildWebSocketHeader();
        openConn(info);
    }
    m_state = 1;
    m_pendingBytes = 0;
}

void QvWebSocket::connectToHost(const std::string& url) { connectToHost(QvNetworkRequest(url)); }

bool QvWebSocket::waitForConnected(int ms) { return waitForState(m_state, ms); }

void QvWebSocket::send(SocketWrite kind, const char* data, int size)
{
    if (!m_conn)
        return;
    if (kind != SocketWrite_WsPing)
        m_pendingBytes += size + frameOverhead(size, m_connType == QV_SOCK_WS);
    writeConn(kind, data, size);
}

void QvWebSocket::sendTextMessage(const std::string& text)
{
    send(SocketWrite_WsText, text.data(), static_cast<int>(text.size()));
}

void QvWebSocket::sendBinaryMessage(const QvByteArray& data)
{
    send(SocketWrite_WsBinary, data.constData(), data.size());
}

void QvWebSocket::sendPing() { send(SocketWrite_WsPing, nullptr, 0); }

void QvWebSocket::setAutoPing(bool enable, int intervalMs, int timeoutMs)
{
    m_autoPing = enable;
    m_pingIntervalMs = intervalMs;
    m_pongTimeoutMs = timeoutMs;
    // A socket already connected, such as an accepted one, starts pinging now; otherwise the timer
    // starts when the upgrade ends.
    if (!enable)
        stopAutoPing();
    else if (m_state == 2)
        startAutoPing();
}

void QvWebSocket::startAutoPing()
{
    if (!m_autoPing)
        return;
    m_lastPingMs = QvPlatform::getTickCountMs();
    // No ping is outstanding yet: with false here, the ticks would measure the pong timeout of a
    // ping that was never sent.
    m_pongReceived = true;
    m_pingTimer->start(kTickMs);
}

void QvWebSocket::stopAutoPing() { m_pingTimer->stop(); }

void QvWebSocket::onPongReceived() { m_pongReceived = true; }

void QvWebSocket::onPingTick()
{
    // A slot of connected may close the socket just before startAutoPing starts the timer; the
    // next tick then stops it here.
    if (!m_conn || m_state != 2) {
        m_pingTimer->stop();
        return;
    }
    const int64_t now = QvPlatform::getTickCountMs();
    const int64_t elapsed = now - m_lastPingMs;
    // With the defaults of 15000 and 5000 ms, a ping goes out on the first tick at least 15 s
    // after the last one. If no pong follows, the first tick at least 5 s after that ping reports
    // the error and aborts.
    if (m_pongReceived) {
        if (elapsed >= m_pingIntervalMs) {
            m_lastPingMs = now;
            m_pongReceived = false;
            sendPing();
        }
    } else if (elapsed >= m_pongTimeoutMs) {
        errorOccurred.emit();
        closeInternal(true);
    }
}

void QvWebSocket::disconnectFromHost()
{
    if (m_conn)
        closeInternal(false);
}

void QvWebSocket::closeInternal(bool abort)
{
    m_pendingBytes = 0;
    m_pingTimer->stop();
    if (m_conn) {
        closeConn(abort);
        // Cleared before disconnected is emitted, so a slot can connect again at once without
        // meeting the assertion in connectToHost.
        m_conn = INVALID_NET_HANDLE;
    }
    const int old = m_state;
    m_state = 0;
    // An attempt that never reached state 2 ends without disconnected.
    if (old == 2)
        disconnected.emit();
}

void QvWebSocket::onNetEvent(QvNetResEvent* event)
{
    // Results of an earlier connection touch nothing of the current one.
    if (!m_conn || event->conn != m_conn)
        return;
    switch (event->netEvent) {
    case QV_NET_EV_ERROR:
        errorOccurred.emit();
        if (m_state != 0)
            closeInternal(true);
        break;
    case QV_NET_EV_WRITE:
        if (m_state == 2) { // writes of the upgrade were never counted
            int written = 0;
            QvDataStream count(&event->data);
            count >> written;
            m_pendingBytes = std::max(0, m_pendingBytes - written);
        }
        break;
    case QV_NET_EV_CLOSE:
        m_conn = INVALID_NET_HANDLE; // gone already: no close request
        closeInternal(false);
        break;
    case QV_NET_EV_WS_OPEN:
        m_state = 2;
        connected.emit();
        startAutoPing();
        break;
    case QV_NET_EV_WS_MSG: {
        auto* ws = dynamic_cast<QvWsResData*>(event->resData.get());
        const int opcode = ws ? ws->flags & 0x0F : 0;
        if (opcode == 1)
            textMessageReceived.emit(std::string(event->data.constData(), static_cast<size_t>(event->data.size())));
        else if (opcode == 2)
            binaryMessageReceived.emit(event->data);
        break;
    }
    case QV_NET_EV_WS_CTL: {
        auto* ws = dynamic_cast<QvWsResData*>(event->resData.get());
        if (ws && (ws->flags & 0x0F) == 10)
            onPongReceived();
        break;
    }
    default: break;
    }
}

QvWebSocketServer::QvWebSocketServer(QvObject* parent) : QvNetObject(parent) {}

QvWebSocketServer::~QvWebSocketServer()
{
    // Unregistered first: once this returns no onAccept runs on a half-destroyed server.
    removeNetObject();
    close();
}

bool QvWebSocketServer::listen(std::string host, int port)
{
    if (isListening() || host.size() + 1 + std::to_string(port).size() > kMaxListenAddress)
        return false;
    return listenOn(QV_SOCK_WS_LISTEN, host, port);
}

void QvWebSocketServer::close()
{
    if (!isListening())
        return;
    closeConn(true);
}

QvWebSocket* QvWebSocketServer::nextPendingConnection()
{
    if (m_pending.empty())
        return nullptr;
    QvWebSocket* s = m_pending.front();
    m_pending.pop_front();
    return s;
}

void QvWebSocketServer::onAccept(uint64_t connId, const QvNetAddr& addr)
{
    auto* socket = new QvWebSocket(nullptr);
    socket->adoptAccepted(connId, QV_SOCK_WS_ACCEPTED, addr);
    // Connected from the start: an accepted socket never passes through connectToHost and its
    // state 1.
    socket->m_state = 2;
    handOverAccepted(socket, [this, socket] {
        // Queued before newConnection is emitted, so a slot can take the socket with
        // nextPendingConnection at once.
        m_pending.push_back(socket);
        newConnection.emit();
    });
}

void QvWebSocketServer::onNetEvent(QvNetResEvent*) {}
