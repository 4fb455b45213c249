#include "QvFrp/QvFrpFlow.h"

#include "QvNet/QvNetClient.h"
#include "QvNet/QvTcpSocket.h"

void QvFrpFlow::setTunnel(QvNetClient* tunnel)
{
    m_tunnel = tunnel ? tunnel->guardPointer() : QvObjectPointer();
    m_socketsPaused = false;
    m_slow.clear();
    m_heldByPeer.clear();
}

void QvFrpFlow::sentToTunnel()
{
    QvNetClient* link = tunnel();
    if (m_socketsPaused || !link || link->pendingWriteBytes() <= kBound)
        return;
    pauseSockets(true);
    link->notifyWritten(kBound / 2);
}

void QvFrpFlow::tunnelWritten()
{
    QvNetClient* link = tunnel();
    if (!m_socketsPaused)
        return;
    if (link && link->pendingWriteBytes() > kBound / 2)
        link->notifyWritten(kBound / 2); // not yet: wait for the next report
    else
        pauseSockets(false);
}

void QvFrpFlow::adopt(QvTcpSocket* socket)
{
    if (m_socketsPaused)
        socket->pauseReading(true);
}

void QvFrpFlow::sentToSocket(QvTcpSocket* socket)
{
    if (socket->pendingWriteBytes() <= kBound || !m_slow.insert(socket).second)
        return;
    m_askPeer(socket, true);
    socket->notifyWritten(kBound / 2);
}

void QvFrpFlow::socketWritten(QvTcpSocket* socket)
{
    if (!m_slow.count(socket))
        return;
    if (socket->pendingWriteBytes() > kBound / 2) {
        socket->notifyWritten(kBound / 2); // not yet: wait for the next report
        return;
    }
    m_slow.erase(socket);
    m_askPeer(socket, false);
}

void QvFrpFlow::forget(QvTcpSocket* socket)
{
    m_slow.erase(socket);
    m_heldByPeer.erase(socket);
}

void QvFrpFlow::peerAsks(QvTcpSocket* socket, bool paused)
{
    if (paused)
        m_heldByPeer.insert(socket);
    else
        m_heldByPeer.erase(socket);
    socket->pauseReading(paused || m_socketsPaused);
}

void QvFrpFlow::pauseSockets(bool paused)
{
    m_socketsPaused = paused;
    for (QvTcpSocket* socket : m_sockets())
        socket->pauseReading(paused || m_heldByPeer.count(socket));
}

QvNetClient* QvFrpFlow::tunnel() const { return static_cast<QvNetClient*>(m_tunnel.object()); }
