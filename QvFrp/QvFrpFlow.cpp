#include "QvFrp/QvFrpFlow.h"

#include "QvNet/QvTcpSocket.h"

void QvFrpFlow::setTunnel(QvNetObject* tunnel)
{
    m_tunnel = tunnel ? tunnel->guardPointer() : QvObjectPointer();
    m_socketsPaused = false;
    m_slow.clear();
}

void QvFrpFlow::sentToTunnel()
{
    QvNetObject* link = tunnel();
    if (!m_socketsPaused && link && link->pendingWriteBytes() > kBound)
        pauseSockets(true);
}

void QvFrpFlow::tunnelWritten()
{
    QvNetObject* link = tunnel();
    if (m_socketsPaused && (!link || link->pendingWriteBytes() <= kBound / 2))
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
    if (QvNetObject* link = tunnel(); m_slow.size() == 1 && link)
        link->pauseReading(true);
    socket->notifyWritten(kBound / 2);
}

void QvFrpFlow::socketWritten(QvTcpSocket* socket)
{
    if (m_slow.count(socket) && socket->pendingWriteBytes() > kBound / 2)
        socket->notifyWritten(kBound / 2); // not yet: wait for the next report
    else if (m_slow.erase(socket))
        releaseTunnelIfClear();
}

void QvFrpFlow::forget(QvTcpSocket* socket)
{
    if (m_slow.erase(socket))
        releaseTunnelIfClear();
}

void QvFrpFlow::pauseSockets(bool paused)
{
    m_socketsPaused = paused;
    for (QvTcpSocket* socket : m_sockets())
        socket->pauseReading(paused);
}

void QvFrpFlow::releaseTunnelIfClear()
{
    if (QvNetObject* link = tunnel(); m_slow.empty() && link)
        link->pauseReading(false);
}

QvNetObject* QvFrpFlow::tunnel() const { return static_cast<QvNetObject*>(m_tunnel.object()); }
