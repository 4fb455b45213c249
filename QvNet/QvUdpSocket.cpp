/*
 * Binds a UDP port and exchanges single datagrams through the network thread. onNetEvent() queues
 * arriving ones until readDatagram() takes them, and writeDatagram() checks its target and posts a
 * request, so true means posted, not delivered. bind() has to come first, even for a socket that
 * only sends. A failed bind or write leaves its reason in m_error, which a later success does not
 * clear.
 */
#include "QvNet/QvUdpSocket.h"

#include "QvCore/QvAssert.h"
#include "QvNet/engine/QvNetEngine.h"

QV_META_DEFINE(QvUdpSocket, QvNetObject);

QvUdpSocket::QvUdpSocket(QvObject* parent) : QvNetObject(parent) {}

QvUdpSocket::~QvUdpSocket()
{
    removeNetObject();
    close();
}

bool QvUdpSocket::bind(int port)
{
    QV_ASSERT_X(!m_conn, "!m_conn");
    if (!listenOn(QV_SOCK_UDP_BIND, "udp://", port)) {
        m_error = "QvUdpSocket: cannot bind UDP port " + std::to_string(port);
        return false;
    }
    m_state = 2;
    return true;
}

QvUdpDatagram QvUdpSocket::readDatagram()
{
    // A datagram without payload is legal in UDP, so empty data does not prove an empty queue;
    // hasPendingDatagrams() tells beforehand.
    if (m_queue.empty())
        return {};
    QvUdpDatagram d = std::move(m_queue.front());
    m_queue.pop_front();
    return d;
}

bool QvUdpSocket::writeDatagram(const std::string& host, int port, const char* data, int size)
{
    if (!m_conn) {
        m_error = "QvUdpSocket: not bound";
        return false;
    }
    // Parsed only to refuse a host name here, where the caller can still be told; the request
    // carries the host text itself.
    QvNetEngineAddr addr;
    if (!host.empty() && !QvNetEngine::parseAddr(host, &addr)) {
        m_error = "QvUdpSocket: \"" + host + "\" is not a numeric address";
        return false;
    }
    auto* req = new QvNetReqEvent;
    req->cmd = QV_NET_REQ_WRITE;
    req->conn = m_conn;
    req->writeType = SocketWrite_Udp;
    req->data = QvByteArray(data, size);
    req->reqData = std::make_shared<QvUdpWriteData>(host, port);
    postReqEvent(req);
    return true;
}

bool QvUdpSocket::writeDatagram(const std::string& host, int port, const QvByteArray& data)
{
    return writeDatagram(host, port, data.constData(), data.size());
}

void QvUdpSocket::closeInternal(bool abort)
{
    if (m_conn) {
        closeConn(abort);
        m_conn = INVALID_NET_HANDLE;
    }
    // Datagrams not yet read are dropped, also when the close came from the network side.
    m_queue.clear();
    m_state = 0;
}

void QvUdpSocket::onNetEvent(QvNetResEvent* event)
{
    if (!m_conn || event->conn != m_conn)
        return; // a result of a connection closed already
    switch (event->netEvent) {
    case QV_NET_EV_READ: {
        QvUdpDatagram d;
        d.data = event->data;
        // Without sender data the datagram is still queued, with an empty addr and port 0.
        if (auto* from = dynamic_cast<QvUdpResData*>(event->resData.get())) {
            d.addr = from->addr;
            d.port = from->port;
            d.truncated = from->truncated;
        }
        m_queue.push_back(std::move(d));
        readyRead.emit();
        break;
    }
    // The error is passed on while state and queue stay as they are, unlike in QvTcpSocket, which
    // closes.
    case QV_NET_EV_ERROR:
        errorOccurred.emit(std::string(event->data.constData(), static_cast<size_t>(event->data.size())));
        break;
    case QV_NET_EV_CLOSE:
        m_conn = INVALID_NET_HANDLE; // gone already: no close request
        closeInternal(false);
        break;
    default: break;
    }
}
