#pragma once
// Back-pressure between a tunnel's packet connection and the TCP connections relayed through it,
// in both directions: while the bytes going one way wait unsent above the bound, the side they
// come from is not read, and reading goes on once half of them have left. The tunnel carries all
// its connections, so one slow peer holds back the tunnel's reading for all of them.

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

    // `sockets` lists the connections relayed through the tunnel now.
    explicit QvFrpFlow(std::function<std::vector<QvTcpSocket*>()> sockets) : m_sockets(std::move(sockets)) {}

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

private:
    void pauseSockets(bool paused);
    void releaseTunnelIfClear();
    QvNetClient* tunnel() const;

    std::function<std::vector<QvTcpSocket*>()> m_sockets;
    QvObjectPointer m_tunnel; // the packet connection goes with its own server or client
    bool m_socketsPaused = false;
    std::set<QvTcpSocket*> m_slow; // sockets above the bound: the tunnel is not read meanwhile
};
