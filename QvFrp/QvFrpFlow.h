#pragma once
// Back-pressure between a tunnel's packet connection and the TCP connections relayed through it.
// While the tunnel's own unsent bytes are above the bound, no relayed socket is read. While the
// bytes waiting for one relayed socket are above the bound, the peer is asked to stop reading that
// connection's source only, and to go on once half of them have left: the tunnel itself is always
// read, so one slow peer never holds back the other connections.

#include "QvCore/QvObjectPointer.h"

#include <functional>
#include <set>
#include <vector>

class QvNetClient;
class QvTcpSocket;

class QvFrpFlow
{
public:
    static constexpr int kBound = 4 << 20;

    // `sockets` lists the connections relayed through the tunnel now; `askPeer` sends the peer the
    // request to pause (true) or resume (false) reading the source of one socket's connection.
    QvFrpFlow(std::function<std::vector<QvTcpSocket*>()> sockets, std::function<void(QvTcpSocket*, bool)> askPeer);

    void setTunnel(QvNetClient* tunnel);
    // A socket's bytes went into the tunnel / the tunnel sent what it was asked to report.
    void sentToTunnel();
    void tunnelWritten();
    // A new relayed socket: it reads only while the tunnel is not held up.
    void adopt(QvTcpSocket* socket);
    // Tunnel bytes went into the socket / the socket sent some of its bytes / it goes away.
    void sentToSocket(QvTcpSocket* socket);
    void socketWritten(QvTcpSocket* socket);
    void forget(QvTcpSocket* socket);
    // The peer asks this side to pause or resume reading the socket.
    void peerAsks(QvTcpSocket* socket, bool paused);

private:
    void pauseSockets(bool paused);
    QvNetClient* tunnel() const;

    std::function<std::vector<QvTcpSocket*>()> m_sockets;
    std::function<void(QvTcpSocket*, bool)> m_askPeer;
    QvObjectPointer m_tunnel; // the packet connection goes with its own server or client
    bool m_socketsPaused = false;
    std::set<QvTcpSocket*> m_slow; // sockets above the bound: their sources are paused by the peer
    std::set<QvTcpSocket*> m_heldByPeer; // sockets the peer asked not to read
};
