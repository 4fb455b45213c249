/*
 * Lets a coroutine connect, accept and receive over WebSockets as if the calls blocked. The signal
 * handlers put each message into the text or the binary queue and wake m_condition if the current
 * m_waitType covers that kind. The wait methods look at their queue, suspend once if it is empty,
 * and then report what the queue holds, so a time-out, an error and a disconnect all come back as
 * no message. The server keeps accepted connections in m_pending for accept.
 */
#include "QvCoroutine/QvCoWebSocket.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvElapsedTimer.h"
#include "QvNet/QvWebSocket.h"

QvCoWebSocket::QvCoWebSocket(QvObject* parent) : QvObject(parent), m_socket(new QvWebSocket(this)) { connectSignals(); }

QvCoWebSocket::QvCoWebSocket(QvObject* parent, QvWebSocket* socket) : QvObject(parent), m_socket(socket)
{
    m_socket->setParent(this);
    connectSignals();
}

QvCoWebSocket::~QvCoWebSocket() { m_socket->disconnectFromHost(); }

// Direct, so that what the socket reports is in the queues the moment its state shows it: a
// queued delivery would let a message of an ended connection land after the next connect.
// No wake-up is missed: every wait looks at the queues or the state before it suspends.
void QvCoWebSocket::connectSignals()
{
    connect(&m_socket->connected, this, &QvCoWebSocket::onConnected);
    connect(&m_socket->disconnected, this, &QvCoWebSocket::onDisconnected);
    connect(&m_socket->textMessageReceived, this, &QvCoWebSocket::onTextMessageReceived);
    connect(&m_socket->binaryMessageReceived, this, &QvCoWebSocket::onBinaryMessageReceived);
    connect(&m_socket->errorOccurred, this, &QvCoWebSocket::onError);
}

void QvCoWebSocket::yield(int waitType, int timeoutMs)
{
    // One coroutine at a time waits on a connection: a second would overwrite the type that the
    // handlers test for the first, which could then miss its wake-up.
    QV_ASSERT_X(m_waitType == WaitNone, "m_waitType == WaitNone");
    m_waitType = waitType;
    m_condition.wait(timeoutMs);
    m_waitType = WaitNone;
}

void QvCoWebSocket::onConnected()
{
    if (m_waitType == WaitConnect)
        m_condition.wakeAll();
}

void QvCoWebSocket::onDisconnected()
{
    if (m_waitType != WaitNone)
        m_condition.wakeAll();
}

void QvCoWebSocket::onError() { m_condition.wakeAll(); }

void QvCoWebSocket::onTextMessageReceived(const std::string& text)
{
    m_textMessages.push_back(text);
    // A coroutine waiting for binary messages sleeps on; the text stays queued until it is asked
    // for.
    if (m_waitType == WaitText || m_waitType == WaitAny)
        m_condition.wakeAll();
}

void QvCoWebSocket::onBinaryMessageReceived(const QvByteArray& data)
{
    m_binaryMessages.push_back(data);
    if (m_waitType == WaitBinary || m_waitType == WaitAny)
        m_condition.wakeAll();
}

bool QvCoWebSocket::connectToHost(const QvNetworkRequest& request, int timeoutMs)
{
    // Cleared before the attempt starts, so nothing of the new connection is thrown away.
    m_textMessages.clear();
    m_binaryMessages.clear();
    QvElapsedTimer clock;
    clock.start();
    m_socket->connectToHost(request);
    // Waits on while the attempt is under way: a failure reports through the state.
    while (m_socket->state() == 1) {
        // Each round waits for what is left: with timeoutMs 5000 and 1200 ms gone, 3800. A
        // negative timeoutMs stays -1, without limit.
        const int left = timeoutMs < 0 ? -1 : timeoutMs - int(clock.elapsed());
        if (timeoutMs >= 0 && left <= 0)
            break;
        yield(WaitConnect, left);
    }
    // False covers a failed attempt as well as one still under way when the time ran out.
    return m_socket->isConnected();
}

void QvCoWebSocket::disconnectFromHost() { m_socket->disconnectFromHost(); }

bool QvCoWebSocket::isConnected() const { return m_socket->isConnected(); }

bool QvCoWebSocket::sendTextMessage(const std::string& text)
{
    if (!isConnected())
        return false;
    m_socket->sendTextMessage(text);
    return true;
}

bool QvCoWebSocket::sendBinaryMessage(const QvByteArray& data)
{
    if (!isConnected())
        return false;
    m_socket->sendBinaryMessage(data);
    return true;
}

bool QvCoWebSocket::getTextMessage(std::string& out)
{
    if (m_textMessages.empty())
        return false;
    out = std::move(m_textMessages.front());
    m_textMessages.pop_front();
    return true;
}

bool QvCoWebSocket::getBinaryMessage(QvByteArray& out)
{
    if (m_binaryMessages.empty())
        return false;
    out = std::move(m_binaryMessages.front());
    m_binaryMessages.pop_front();
    return true;
}

int QvCoWebSocket::getAnyMessage(std::string& text, QvByteArray& data)
{
    // Arrival order between the two kinds is not kept: if a binary message and then a text are
    // queued, the first call returns 1 and the next 2.
    if (getTextMessage(text))
        return 1;
    return getBinaryMessage(data) ? 2 : 0;
}

bool QvCoWebSocket::waitTextMessage(std::string& out, int timeoutMs)
{
    // The state is not consulted, so messages queued before a disconnect can still be taken.
    if (m_textMessages.empty())
        yield(WaitText, timeoutMs);
    return getTextMessage(out);
}

bool QvCoWebSocket::waitBinaryMessage(QvByteArray& out, int timeoutMs)
{
    if (m_binaryMessages.empty())
        yield(WaitBinary, timeoutMs);
    return getBinaryMessage(out);
}

int QvCoWebSocket::waitAnyMessage(std::string& text, QvByteArray& data, int timeoutMs)
{
    if (m_textMessages.empty() && m_binaryMessages.empty())
        yield(WaitAny, timeoutMs);
    return getAnyMessage(text, data);
}

QvCoWebSocketServer::QvCoWebSocketServer(QvObject* parent) : QvObject(parent), m_server(new QvWebSocketServer(this))
{
    connect(&m_server->newConnection, this, &QvCoWebSocketServer::onAccept, Qv::Auto);
}

QvCoWebSocketServer::~QvCoWebSocketServer() { close(); }

bool QvCoWebSocketServer::listen(int port) { return m_server->listen(port); }

bool QvCoWebSocketServer::listen(std::string host, int port) { return m_server->listen(std::move(host), port); }

bool QvCoWebSocketServer::isListening() const { return m_server->isListening(); }

int QvCoWebSocketServer::port() const { return m_server->localPort(); }

void QvCoWebSocketServer::onAccept()
{
    QvWebSocket* socket = m_server->nextPendingConnection();
    if (!socket)
        return;
    m_pending.push_back(new QvCoWebSocket(this, socket));
    m_condition.wakeAll();
}

QvCoWebSocket* QvCoWebSocketServer::accept()
{
    if (m_pending.empty()) {
        if (!isListening())
            return nullptr;
        // Both a new connection and close() end this wait, so getPendingSocket tests the list
        // again.
        m_condition.wait(-1);
    }
    return getPendingSocket();
}

QvCoWebSocket* QvCoWebSocketServer::getPendingSocket()
{
    if (m_pending.empty())
        return nullptr;
    QvCoWebSocket* socket = m_pending.front();
    m_pending.erase(m_pending.begin());
    return socket;
}

void QvCoWebSocketServer::close()
{
    // Only connections nobody has taken yet are deleted; taken ones left m_pending in
    // getPendingSocket.
    for (QvCoWebSocket* socket : m_pending)
        delete socket;
    m_pending.clear();
    m_server->close();
    // Comes after the list is cleared, so that a waiting accept returns null rather than a deleted
    // connection.
    m_condition.wakeAll();
}
