/*
 * Turns a TCP socket's signals into calls that suspend the calling coroutine. The signal handlers
 * move arriving bytes into m_buffer and wake m_condition when the current m_waitType asks for it;
 * the calls test the buffer or the state first, suspend through yield, then test again, because
 * waking tells them nothing about the cause. The server follows the same pattern with m_pending, a
 * list of wrapped connections that accept takes from the front.
 */
#include "QvCoroutine/QvCoTcpSocket.h"

#include "QvCore/QvElapsedTimer.h"
#include "QvNet/QvTcpSocket.h"

#include <algorithm>

QV_META_DEFINE(QvCoTcpServer, QvObject);

QvCoTcpSocket::QvCoTcpSocket(QvObject* parent) : QvObject(parent), m_socket(new QvTcpSocket(this)) { connectSignals(); }

QvCoTcpSocket::QvCoTcpSocket(QvObject* parent, QvTcpSocket* accepted) : QvObject(parent), m_socket(accepted)
{
    m_socket->setParent(this);
    connectSignals();
    m_buffer.append(m_socket->readAll()); // bytes that came before this wrapper listened
}

QvCoTcpSocket::~QvCoTcpSocket() { m_socket->disconnectFromHost(); }

void QvCoTcpSocket::connectSignals()
{
    connect(&m_socket->connected, this, &QvCoTcpSocket::onConnected);
    connect(&m_socket->disconnected, this, &QvCoTcpSocket::onDisconnected);
    connect(&m_socket->readyRead, this, &QvCoTcpSocket::onReadyRead);
    connect(&m_socket->errorOccurred, this, &QvCoTcpSocket::onError);
}

// The handlers read m_waitType to decide on a wake-up, so it is set before suspending. It has room
// for one wait, so one coroutine at a time waits on a socket.
void QvCoTcpSocket::yield(WaitType type, int ms)
{
    m_waitType = type;
    m_condition.wait(ms);
    m_waitType = WaitNone;
}

void QvCoTcpSocket::onConnected()
{
    if (m_waitType == WaitConnect)
        m_condition.wakeAll();
}

void QvCoTcpSocket::onDisconnected()
{
    // A lost connection ends a wait of either kind, so no coroutine sleeps out its time-out on a
    // dead socket.
    if (m_waitType != WaitNone)
        m_condition.wakeAll();
}

void QvCoTcpSocket::onReadyRead()
{
    m_buffer.append(m_socket->readAll());
    if (m_waitType == WaitReadyRead)
        m_condition.wakeAll();
}

void QvCoTcpSocket::onError(const std::string&)
{
    if (m_waitType != WaitNone)
        m_condition.wakeAll();
}

int QvCoTcpSocket::state() const { return m_socket->state(); }

bool QvCoTcpSocket::connectToHost(std::string host, int port, int ms)
{
    if (isConnected())
        return true;
    m_socket->connectToHost(std::move(host), port);
    // A connect that fails inside the call reports before any wait could begin.
    if (m_socket->state() != 0)
        yield(WaitConnect, ms);
    return isConnected();
}

bool QvCoTcpSocket::waitForReadyRead(int ms)
{
    if (!isConnected())
        return false;
    // Buffered bytes do not end this wait, so callers test m_buffer before they come here.
    yield(WaitReadyRead, ms);
    return isConnected();
}

QvResult<QvByteArray> QvCoTcpSocket::readAll(int ms)
{
    // The buffer is tested again because the last bytes can arrive just before the disconnect and
    // are still handed out. A time-out on a standing connection gives Ok with an empty array.
    if (m_buffer.isEmpty() && !waitForReadyRead(ms) && m_buffer.isEmpty())
        return QvResult<QvByteArray>::Error("disconnected");
    QvByteArray out;
    std::swap(out, m_buffer);
    return QvResult<QvByteArray>::Ok(std::move(out));
}

QvResult<QvByteArray> QvCoTcpSocket::read(int n, int ms)
{
    if (n < 1)
        return QvResult<QvByteArray>::Error("invalid length");
    QvElapsedTimer clock;
    clock.start();
    QvByteArray collected;
    auto fail = [&](const char* text) {
        // What was collected goes back in front of what came since, for the next read.
        collected.append(m_buffer);
        m_buffer = std::move(collected);
        return QvResult<QvByteArray>::Error(text);
    };
    while (collected.size() < n) {
        if (m_buffer.isEmpty()) {
            if (!isConnected())
                return fail("disconnected");
            // With ms at 0 this fails before suspending, so such a read succeeds only if n bytes
            // are buffered already.
            if (ms != -1 && clock.elapsed() >= ms)
                return fail("timeout");
            if (!waitForReadyRead(ms) && m_buffer.isEmpty())
                return fail("disconnected");
            continue;
        }
        // With n = 10 and 4 bytes buffered, the first pass takes 4; if 16 then arrive, the next
        // takes min(6, 16) = 6 and leaves 10 for later reads.
        const int take = std::min(n - collected.size(), m_buffer.size());
        collected.append(m_buffer.constData(), take);
        m_buffer = m_buffer.mid(take);
    }
    return QvResult<QvByteArray>::Ok(std::move(collected));
}

bool QvCoTcpSocket::write(const QvByteArray& data) { return write(data.constData(), data.size()); }

bool QvCoTcpSocket::write(const char* data, int size)
{
    if (!isConnected())
        return false;
    m_socket->write(data, size);
    return true;
}

void QvCoTcpSocket::disconnectFromHost() { m_socket->disconnectFromHost(); }

QvCoTcpServer::QvCoTcpServer(QvObject* parent) : QvObject(parent), m_server(new QvTcpServer(this))
{
    connect(&m_server->newConnection, this, &QvCoTcpServer::onAccept);
}

QvCoTcpServer::~QvCoTcpServer() { close(); }

bool QvCoTcpServer::listen(int port) { return m_server->listen(port); }

bool QvCoTcpServer::listen(std::string host, int port) { return m_server->listen(std::move(host), port); }

bool QvCoTcpServer::isListening() const { return m_server->isListening(); }

int QvCoTcpServer::port() const { return m_server->localPort(); }

void QvCoTcpServer::onAccept()
{
    QvTcpSocket* socket = m_server->nextPendingConnection();
    if (!socket)
        return;
    m_pending.push_back(new QvCoTcpSocket(this, socket));
    // Wakes every waiting accept, but the first to run takes the connection and the others find
    // m_pending empty and return null.
    m_condition.wakeAll();
}

QvCoTcpSocket* QvCoTcpServer::accept(int ms)
{
    if (m_pending.empty()) {
        if (!isListening())
            return nullptr;
        m_condition.wait(ms);
        if (m_pending.empty())
            return nullptr;
    }
    QvCoTcpSocket* socket = m_pending.front();
    m_pending.erase(m_pending.begin());
    return socket;
}

void QvCoTcpServer::close()
{
    // Connections already taken through accept are no longer in m_pending and are left alone.
    for (QvCoTcpSocket* socket : m_pending)
        delete socket;
    m_pending.clear();
    m_server->close();
    // Woken last, so a waiting accept finds the list empty and returns null.
    m_condition.wakeAll();
}
