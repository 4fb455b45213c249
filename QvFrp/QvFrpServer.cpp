/*
 * Accepts tunnel clients and opens the public ports their hands name, relaying each peer accepted
 * there over that client's packet connection. onNewAccept creates the FrpConnection, onHand opens
 * its listeners, and onFrpcAccept numbers a peer and announces it; after that onFrpcRead carries
 * bytes to the client and onTrans brings them back. A peer is filed twice, in m_remotes by socket
 * and in its port's remoteConnects by connectId, and both entries must go when it ends. setConfig
 * with a token has to come before listen.
 */
#include "QvFrp/QvFrpServer.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvDebug.h"
#include "QvFrp/QvFrpPack.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvNetServer.h"
#include "QvNet/QvTcpSocket.h"

// Whoever drops the last reference must have called close first.
QvFrpServer::RemoteInfo::~RemoteInfo()
{
    QV_ASSERT_X(!listen && remoteConnects.size() == 0, "!listen && remoteConnects.size() == 0");
}

void QvFrpServer::RemoteInfo::close()
{
    const auto sockets = remoteConnects; // closing re-enters onFrpcClose, which edits the map
    for (const auto& entry : sockets) {
        entry.second->disconnectFromHost();
        entry.second->deleteLater();
    }
    // Drops the entries that did not already leave through onFrpcClose; a second call then finds
    // nothing to do.
    remoteConnects.clear();
    if (listen) {
        listen->close();
        listen->deleteLater();
        listen = nullptr;
    }
}

// The flow's callbacks capture this object's address, so it must stay where it was built; the
// server holds it by shared pointer. A connId of 0 means the packet connection is gone, and
// requests to the peer are dropped.
QvFrpServer::FrpConnection::FrpConnection(QvFrpServer* server, unsigned long id)
    : connId(id),
      flow([this] { return remoteSockets(); },
          [this, server](QvTcpSocket* socket, bool paused) {
              auto it = server->m_remotes.find(socket);
              if (it == server->m_remotes.end() || connId == 0)
                  return;
              QvFrpTrans ask(paused ? FrpTrans_Pause : FrpTrans_Resume, it->second.serverPort, it->second.connectId);
              server->m_server->sendPacket(connId, &ask);
          })
{}

// Built afresh from frps on each call, so a hold reaches the peers of all this client's ports.
std::vector<QvTcpSocket*> QvFrpServer::FrpConnection::remoteSockets() const
{
    std::vector<QvTcpSocket*> sockets;
    for (const auto& [port, info] : frps)
        for (const auto& [connectId, socket] : info->remoteConnects)
            sockets.push_back(socket);
    return sockets;
}

void QvFrpServer::FrpConnection::close(QvFrpServer* server)
{
    // The copy keeps each RemoteInfo alive while closing its sockets re-enters the server.
    const auto ports = frps;
    for (const auto& entry : ports)
        entry.second->close();
    frps.clear();
    if (connId != 0) {
        const unsigned long id = connId;
        // Cleared before closeClient, so the nested onDisconnect, which calls this method again,
        // finds no ports and no id and stops there.
        connId = 0;
        server->m_server->closeClient(id); // onDisconnect runs inside and removes the entry
    }
}

// Uses find rather than [], so a packet naming an unknown port adds no empty entry to frps.
QvTcpSocket* QvFrpServer::FrpConnection::remoteClient(int serverPort, int connectId) const
{
    auto port = frps.find(serverPort);
    if (port == frps.end())
        return nullptr;
    auto socket = port->second->remoteConnects.find(connectId);
    return socket == port->second->remoteConnects.end() ? nullptr : socket->second;
}

QvFrpServer::QvFrpServer(QvObject* parent) : QvObject(parent), m_server(new QvNetServer(this))
{
    connect(&m_server->newConnection, this, &QvFrpServer::onNewAccept);
    connect(&m_server->clientDisconnected, this, &QvFrpServer::onDisconnect);
    connect(&m_server->packetReceived, this, &QvFrpServer::onRecvPacket);
}

QvFrpServer::~QvFrpServer() { close(); }

// Allowed ports and the bind address are read at each hand, so a change affects later hands and
// leaves open ports as they are. An empty token is not passed on; listen then refuses to start.
void QvFrpServer::setConfig(QvFrpServerConfig config)
{
    m_config = std::move(config);
    if (!m_config.token.empty())
        m_server->setToken(m_config.token);
}

// On false, m_error holds the reason.
bool QvFrpServer::listen(const std::string& host, int port)
{
    if (m_config.token.empty()) {
        m_error = "QvFrpServer: a token is required";
        return false;
    }
    if (!m_server->listen(host, port)) {
        m_error = "QvFrpServer: cannot listen on " + host + ":" + std::to_string(port);
        return false;
    }
    return true;
}

void QvFrpServer::close()
{
    // Goes first because closing the connections still sends packets and closes clients through
    // m_server.
    closeRemoteClients();
    m_server->close();
}

void QvFrpServer::closeRemoteClients()
{
    const auto clients = m_clients; // each close removes its entry from the live table
    for (const auto& entry : clients)
        entry.second->close(this);
    m_clients.clear();
    m_remotes.clear();
}

QvFrpServer::FrpConnection* QvFrpServer::getFrpClient(unsigned long id) const
{
    auto it = m_clients.find(id);
    return it == m_clients.end() ? nullptr : it->second.get();
}

// At most one client can match, since refusal turns down a port that another client holds.
QvFrpServer::FrpConnection* QvFrpServer::getFrpClientByPort(int port) const
{
    for (const auto& entry : m_clients)
        if (entry.second->frps.count(port))
            return entry.second.get();
    return nullptr;
}

void QvFrpServer::onNewAccept(unsigned long id)
{
    auto client = std::make_shared<FrpConnection>(this, id);
    m_clients[id] = client;
    if (QvNetClient* link = m_server->client(id)) {
        client->flow.setTunnel(link);
        // Captures the id, not the connection, so a report that comes after the removal finds
        // nobody and does nothing.
        connect(&link->bytesWritten, this, [this, id] {
            if (FrpConnection* owner = getFrpClient(id))
                owner->flow.tunnelWritten();
        });
    }
    qvDebug() << "FrpServer new connect" << id;
}

void QvFrpServer::onDisconnect(unsigned long id)
{
    auto it = m_clients.find(id);
    if (it == m_clients.end())
        return;
    std::shared_ptr<FrpConnection> client = it->second;
    // Marks the link as gone before close, so no Close packets are sent over it and closeClient is
    // not called for it.
    client->connId = 0;
    client->close(this);
    m_clients.erase(id);
    qvDebug() << "FrpServer disconnect" << id;
}

// Enforces the order of the protocol: one hand, then trans packets. A second hand after
// acceptance, or another packet before it, costs the client its connection; other packet types
// after acceptance are ignored.
void QvFrpServer::onRecvPacket(unsigned long id, std::shared_ptr<QvNetPack> pack)
{
    auto it = m_clients.find(id);
    if (it == m_clients.end()) {
        qvWarning("QvFrpServer invalid frp client %llu", static_cast<unsigned long long>(id));
        m_server->closeClient(id);
        return;
    }
    std::shared_ptr<FrpConnection> client = it->second; // outlives its removal inside a close
    if (pack->packetType() == FrpPack_Hand) {
        if (client->handAccepted)
            m_server->closeClient(id);
        else
            onHand(*client, static_cast<const QvFrpHand&>(*pack));
        return;
    }
    if (!client->handAccepted) {
        qvWarning("QvFrpServer invalid connect %p", reinterpret_cast<void*>(id));
        m_server->closeClient(id);
        return;
    }
    if (pack->packetType() == FrpPack_Trans)
        onTrans(*client, static_cast<QvFrpTrans&>(*pack));
}

// Returns an empty string when the port may be opened. Ports opened earlier in the same hand are
// already in frps, so for {8001, 8001} the second one is reported as a duplicate.
std::string QvFrpServer::refusal(const FrpConnection& client, int port) const
{
    const std::string n = std::to_string(port);
    if (client.frps.count(port))
        return "duplicate server port " + n;
    if (!m_config.allowedPorts.count(port))
        return "server port " + n + " not allowed";
    const FrpConnection* holder = getFrpClientByPort(port);
    if (holder && holder != &client)
        return "server port " + n + " already used by another client";
    return {};
}

// Opens the ports one by one and stops at the first that fails. If {8001, 9001} arrives and only
// 8001 is allowed, 8001 is opened, 9001 gives the reason, code 1 is sent and close shuts 8001
// again. A hand with no ports is accepted when a token is set.
void QvFrpServer::onHand(FrpConnection& client, const QvFrpHand& hand)
{
    // A server without a token would open ports for any peer that completes the plain handshake.
    std::string reason = m_config.token.empty() ? "server has no token" : "";
    for (const int port : hand.ports) {
        if (!reason.empty())
            break;
        reason = refusal(client, port);
        if (!reason.empty())
            break;
        auto info = std::make_shared<RemoteInfo>(port);
        // Filed before listening, so that a failed listener is also reached by the close below, as
        // the RemoteInfo destructor requires.
        client.frps[port] = info;
        info->listen = new QvTcpServer(this);
        connect(&info->listen->newConnection, this, &QvFrpServer::onFrpcAccept);
        if (!info->listen->listen(m_config.bindAddress, port))
            reason = "listen port " + std::to_string(port) + " failed";
    }
    QvFrpHandRes res;
    res.code = reason.empty() ? 0 : 1;
    res.message = reason;
    // Sent before the close, which clears connId and ends the link.
    m_server->sendPacket(client.connId, &res);
    if (res.code == 0) {
        client.handAccepted = true;
        return;
    }
    qvWarning() << "QvFrpServer refused a hand:" << reason;
    client.close(this); // the ports opened before the refused one go again
}

// An event for a peer that is already gone is ignored, as the two ends may close at the same
// moment.
void QvFrpServer::onTrans(FrpConnection& client, QvFrpTrans& trans)
{
    QvTcpSocket* socket = client.remoteClient(trans.serverPort, trans.connectId);
    switch (trans.op) {
    case FrpTrans_Close:
        if (socket) {
            // Otherwise the disconnect could run onFrpcClose and send a Close back to the client
            // that has just asked for this one.
            socket->blockSignals(true);
            client.flow.forget(socket);
            // The lookup above found the socket under this port, so [] adds nothing here.
            client.frps[trans.serverPort]->remoteConnects.erase(trans.connectId);
            m_remotes.erase(socket);
            socket->disconnectFromHost();
            socket->deleteLater();
        }
        return;
    case FrpTrans_Data:
        if (socket) {
            socket->write(std::move(trans.data));
            // Called after the write, so the flow counts these bytes when it decides whether to
            // ask the client to pause.
            client.flow.sentToSocket(socket);
        }
        return;
    case FrpTrans_Pause:
    case FrpTrans_Resume:
        if (socket)
            client.flow.peerAsks(socket, trans.op == FrpTrans_Pause);
        return;
    case FrpTrans_Error:
        if (socket) {
            client.flow.forget(socket);
            socket->abort(); // a connected socket reports its end: op 2 goes back
            socket->deleteLater();
            // onFrpcClose may have run inside abort and removed both entries; erasing a missing
            // key does nothing. If the client has dropped its end, it answers the resulting Close
            // with an Error, which finds no socket here, and the exchange ends.
            if (auto port = client.frps.find(trans.serverPort); port != client.frps.end())
                port->second->remoteConnects.erase(trans.connectId);
            m_remotes.erase(socket);
        }
        return;
    // Connect lands here too: it travels from server to client only.
    default:
        qvWarning("QvFrpServer FrpPack_Trans received unexpected type");
        m_server->closeClient(client.connId);
        return;
    }
}

void QvFrpServer::onFrpcAccept()
{
    auto* listener = static_cast<QvTcpServer*>(sender());
    const int port = listener->port();
    QvTcpSocket* socket = listener->nextPendingConnection();
    if (!socket)
        return;
    FrpConnection* owner = getFrpClientByPort(port);
    if (!owner) { // accepted just before its listener closed
        socket->close();
        socket->deleteLater();
        return;
    }
    RemoteInfo& info = *owner->frps[port];
    // The first peer of a listener gets 0, the next 1. Numbers of ended peers are not handed out
    // again, so a late packet for one cannot reach its successor.
    const int connectId = info.nextConnectId++;
    m_remotes[socket] = {port, connectId};
    connect(&socket->disconnected, this, &QvFrpServer::onFrpcClose);
    connect(&socket->readyRead, this, &QvFrpServer::onFrpcRead);
    connect(&socket->bytesWritten, this, &QvFrpServer::onFrpcWritten);
    info.remoteConnects[connectId] = socket;
    owner->flow.adopt(socket);
    // The client must learn the id before Data comes for it, as it answers unknown ids with an
    // Error.
    QvFrpTrans open(FrpTrans_Connect, port, connectId);
    m_server->sendPacket(owner->connId, &open);
}

void QvFrpServer::onFrpcRead()
{
    auto* socket = static_cast<QvTcpSocket*>(sender());
    auto it = m_remotes.find(socket);
    if (it == m_remotes.end())
        return;
    FrpConnection* owner = getFrpClientByPort(it->second.serverPort);
    if (!owner || owner->connId == 0)
        return;
    QvFrpTrans data(FrpTrans_Data, it->second.serverPort, it->second.connectId, socket->readAll());
    m_server->sendPacket(owner->connId, &data);
    // Told after the send, so a backlog above the bound stops the reading of all this client's
    // peers.
    owner->flow.sentToTunnel();
}

void QvFrpServer::onFrpcWritten()
{
    auto* socket = static_cast<QvTcpSocket*>(sender());
    auto it = m_remotes.find(socket);
    if (it == m_remotes.end())
        return;
    if (FrpConnection* owner = getFrpClientByPort(it->second.serverPort))
        owner->flow.socketWritten(socket);
}

void QvFrpServer::onFrpcClose()
{
    auto* socket = static_cast<QvTcpSocket*>(sender());
    auto it = m_remotes.find(socket);
    if (it == m_remotes.end())
        return;
    // Copied because the entry is erased below while the ids are still needed.
    const RemoteClientInfo info = it->second;
    if (FrpConnection* owner = getFrpClientByPort(info.serverPort)) {
        // While the tunnel itself is closing down, connId is 0 and there is nobody to tell.
        if (owner->connId != 0) {
            QvFrpTrans close(FrpTrans_Close, info.serverPort, info.connectId);
            m_server->sendPacket(owner->connId, &close);
        }
        owner->flow.forget(socket);
        owner->frps[info.serverPort]->remoteConnects.erase(info.connectId);
    }
    socket->disconnectFromHost();
    socket->deleteLater();
    m_remotes.erase(socket);
}
