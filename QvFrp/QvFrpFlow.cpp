#include "QvFrp/QvFrpFlow.h"

#include "QvNet/QvNetClient.h"
#include "QvNet/QvTcpSocket.h"

#include <malloc.h>
#include <mutex>

namespace {
// Every chunk a tunnel relays is a fresh buffer freed on the other thread once written. With the
// allocator's default threshold each free at the top of the heap hands pages back to the system,
// which the next buffer faults in and zeroes again: a relay spent a fifth of its time so. The
// process keeps up to this much at the top instead (malloc_trim still hands it back).
constexpr int kKeptHeapTop = 16 << 20;

void keepHeapTop()
{
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_TRIM_THRESHOLD, kKeptHeapTop); });
}
} // namespace

QvFrpFlow::QvFrpFlow(
    std::function<std::vector<QvTcpSocket*>()> sockets, std::function<void(QvTcpSocket*, bool)> askPeer)
    : m_sockets(std::move(sockets)), m_askPeer(std::move(askPeer))
{
    keepHeapTop();
}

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
