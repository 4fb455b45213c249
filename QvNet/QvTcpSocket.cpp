/*
 * Gives TCP connections a buffered, signal-driven interface. Requests go out through the base
 * class, and results come back in onNetEvent(), which moves the state, appends to the read buffer
 * and emits the signals. read() and readAll() take from that buffer, while the blocking waits
 * process events until the state or the buffer changes. A server wraps each accepted connection in
 * a socket and queues it for nextPendingConnection().
 */
#include "QvNet/QvTcpSocket.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvElapsedTimer.h"
#include "QvCore/QvThread.h"

#include <algorithm>
#include <cstring>

QV_META_DEFINE(QvTcpSocket, QvNetObject);

QvTcpSocket::QvTcpSocket(QvObject* parent) : QvNetObject(parent) {}

QvTcpSocket::QvTcpSocket(uint64_t conn, const QvNetAddr& addr) : QvNetObject(nullptr)
{
    adoptAccepted(conn, QV_SOCK_TCP, addr);
    countWritesOnNetThread();
    m_state = 2;
}

QvTcpSocket::~QvTcpSocket()
{
    removeNetObject();
    disconnectFromHost();
}

void QvTcpSocket::connectToHost(std::string host, int port)
{
    // Nothing here waits for a write report: each would wake this thread for one counter.
    countWritesOnNetThread();
    if (connectTo(QV_SOCK_TCP, host, port))
        m_state = 1;
}

// Polls about every 20 ms and processes events in between, because data and state changes arrive
// through onNetEvent(). Slots can therefore run inside the wait. An unconnected socket ends it
// early instead of using up ms.
bool QvTcpSocket::waitFor(int ms, bool (*done)(const QvTcpSocket*))
{
    QvElapsedTimer timer;
    timer.start();
    while (!timer.hasExpired(ms)) {
        if (done(this))
            return true;
        if (m_state == 0)
            return false;
        qvApp->processEvents();
        QvThread::msleep(20);
    }
    return false;
}

bool QvTcpSocket::waitForConnected(int ms)
{
    return waitFor(ms, [](const QvTcpSocket* s) { return s->m_state == 2; });
}

bool QvTcpSocket::waitForReadyRead(int ms)
{
    return waitFor(ms, [](const QvTcpSocket* s) { return s->m_buffer.size() > s->m_readPos; });
}

int QvTcpSocket::read(char* data, int maxSize)
{
    // Only unread bytes count: with 10 buffered, 4 of them read and maxSize 100, n is 6.
    int n = std::min(maxSize, m_buffer.size() - m_readPos);
    if (n <= 0)
        return 0;
    std::memcpy(data, m_buffer.constData() + m_readPos, static_cast<size_t>(n));
    m_readPos += n;
    if (m_readPos == m_buffer.size())
        clearBuffer();
    return n;
}

QvByteArray QvTcpSocket::readAll()
{
    QvByteArray out;
    // With nothing consumed yet the whole buffer is handed over by a swap; otherwise only the
    // unread tail is taken.
    if (m_readPos > 0)
        out = m_buffer.mid(m_readPos);
    else
        out.swap(m_buffer);
    clearBuffer();
    return out;
}

void QvTcpSocket::clearBuffer()
{
    m_buffer = QvByteArray();
    m_readPos = 0;
}

void QvTcpSocket::write(const QvByteArray& data) { write(data.constData(), data.size()); }

void QvTcpSocket::write(const char* data, int size) { writeConn(SocketWrite_Raw, data, size); }

void QvTcpSocket::write(QvByteArray&& data) { writeConn(SocketWrite_Raw, std::move(data)); }

void QvTcpSocket::notifyWritten(int pending)
{
    if (writtenDownTo(pending))
        bytesWritten.emit();
}

void QvTcpSocket::shutdownWrite()
{
    if (!m_halfClosed)
        QvNetObject::shutdownWrite();
}

void QvTcpSocket::endWrite()
{
    if (m_state == 2 && !m_halfClosed)
        m_halfClosed = true;
}

void QvTcpSocket::closeInternal(bool abort)
{
    m_pendingBytes = 0;
    if (m_conn) {
        closeConn(abort);
        m_conn = INVALID_NET_HANDLE;
    }
    clearBuffer();
    // The state is 0 before the signal goes out, so a slot sees an unconnected socket. Only a
    // connection that was up emits disconnected; a failed attempt (state 1) ends without it.
    int old = m_state;
    m_state = 0;
    if (old == 2)
        disconnected.emit();
}

void QvTcpSocket::onNetEvent(QvNetResEvent* event)
{
    // Results can still arrive for a handle that was closed or replaced since; they are dropped.
    if (!m_conn || event->conn != m_conn)
        return;
    switch (event->netEvent) {
    case QV_NET_EV_ERROR: {
        std::string text(event->data.constData(), static_cast<size_t>(event->data.size()));
        errorOccurred.emit(text);
        // A slot of errorOccurred may have closed the socket already, and then nothing is left to
        // do.
        if (m_state != 0)
            closeInternal(true);
        break;
    }
    case QV_NET_EV_CONNECT:
        clearBuffer();
        m_state = 2;
        connected.emit();
        break;
    case QV_NET_EV_READ:
        // With 100 bytes buffered, 50 read bytes are cut off but 49 would stay, so small reads do
        // not shift the rest at every arrival.
        if (m_readPos > 0 && m_readPos >= m_buffer.size() / 2) {
            m_buffer.remove(0, m_readPos); // what was read goes once it is most of the buffer
            m_readPos = 0;
        }
        m_buffer.append(event->data);
        readyRead.emit();
        break;
    case QV_NET_EV_CLOSE:
        m_conn = INVALID_NET_HANDLE; // gone already: no close request
        closeInternal(false);
        break;
    case QV_NET_EV_EOF:
        readChannelFinished.emit(); // the base then closes once pending output is sent
        break;
    case QV_NET_EV_WRITE: // asked for by notifyWritten
        // One report answers the request, so reporting stops until notifyWritten() asks again.
        stopWriteReports();
        bytesWritten.emit();
        break;
    default: break;
    }
}

QvTcpServer::QvTcpServer(QvObject* parent) : QvNetObject(parent) {}

QvTcpServer::~QvTcpServer()
{
    // Unregistered first: once this returns no onAccept runs on a half-destroyed server.
    removeNetObject();
    close();
}

bool QvTcpServer::listen(std::string host, int port)
{
    m_port = port;
    return listenOn(QV_SOCK_TCP_LISTEN, host, port);
}

void QvTcpServer::close()
{
    if (!isListening())
        return;
    closeConn(false);
    m_port = 0;
}

// Hands out connections oldest first, and null when none is waiting.
QvTcpSocket* QvTcpServer::nextPendingConnection()
{
    if (m_pending.empty())
        return nullptr;
    QvTcpSocket* s = m_pending.front();
    m_pending.pop_front();
    return s;
}

void QvTcpServer::onAccept(uint64_t connId, const QvNetAddr& addr)
{
    auto* socket = new QvTcpSocket(connId, addr);
    handOverAccepted(socket, [this, socket] {
        // Queued before the signal, so a slot can fetch the socket with nextPendingConnection() at
        // once.
        m_pending.push_back(socket);
        newConnection.emit();
    });
}

// Accepted connections come through onAccept(); other results for the listener are ignored.
void QvTcpServer::onNetEvent(QvNetResEvent*) {}
