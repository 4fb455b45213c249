/*
 * Queues datagrams as the socket signals them and lets a coroutine suspend until one is there.
 * onReadyRead fills m_queue and wakes a waiting coroutine; receive takes the oldest entry or
 * explains why there is none. A wake-up carries no reason, so the waiting calls judge by the queue
 * afterwards.
 */
#include "QvCoroutine/QvCoUdpSocket.h"

#include "QvNet/QvUdpSocket.h"

QvCoUdpSocket::QvCoUdpSocket(QvObject* parent) : QvObject(parent), m_socket(new QvUdpSocket(this)) { connectSignals(); }

QvCoUdpSocket::~QvCoUdpSocket() { m_socket->close(); }

void QvCoUdpSocket::connectSignals()
{
    connect(&m_socket->readyRead, this, &QvCoUdpSocket::onReadyRead);
    connect(&m_socket->errorOccurred, this, &QvCoUdpSocket::onError);
}

void QvCoUdpSocket::yield(WaitType type, int ms)
{
    m_waitType = type;
    m_condition.wait(ms);
    m_waitType = WaitNone;
}

void QvCoUdpSocket::onReadyRead()
{
    // Empties the socket, as several datagrams can stand behind one signal.
    while (m_socket->hasPendingDatagrams()) {
        QvUdpDatagram d = m_socket->readDatagram();
        m_queue.push_back({d.addr, d.port, std::move(d.data)});
    }
    if (m_waitType == WaitReadyRead)
        m_condition.wakeAll();
}

void QvCoUdpSocket::onError(const std::string& text)
{
    m_lastError = text;
    if (m_waitType != WaitNone)
        m_condition.wakeAll();
}

bool QvCoUdpSocket::bind(int port) { return m_socket->bind(port); }

void QvCoUdpSocket::close() { m_socket->close(); }

int QvCoUdpSocket::state() const { return m_socket->state(); }

int QvCoUdpSocket::localPort() const { return m_socket->localPort(); }

bool QvCoUdpSocket::writeDatagram(const std::string& host, int port, const QvByteArray& data)
{
    return m_socket->writeDatagram(host, port, data);
}

bool QvCoUdpSocket::writeDatagram(const std::string& host, int port, const char* data, int size)
{
    return m_socket->writeDatagram(host, port, data, size);
}

bool QvCoUdpSocket::waitForReadyRead(int ms)
{
    // What is already queued counts even when the socket is no longer up.
    if (!m_queue.empty())
        return true;
    if (!isConnected())
        return false;
    yield(WaitReadyRead, ms);
    return !m_queue.empty();
}

QvResult<QvCoUdpDatagram> QvCoUdpSocket::receive(int ms)
{
    // An error text recorded by onError goes before the two general reasons; of those, a socket
    // still up means that the time ran out.
    if (m_queue.empty() && !waitForReadyRead(ms)) {
        if (!m_lastError.empty())
            return QvResult<QvCoUdpDatagram>::Error(m_lastError);
        return QvResult<QvCoUdpDatagram>::Error(isConnected() ? "timeout" : "disconnected");
    }
    QvCoUdpDatagram d = std::move(m_queue.front());
    m_queue.erase(m_queue.begin());
    return QvResult<QvCoUdpDatagram>::Ok(std::move(d));
}
