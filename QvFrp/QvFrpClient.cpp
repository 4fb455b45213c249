/*
 * Relays connections announced by the tunnel server to the configured local targets and back. Once
 * the packet connection is up, onConnect sends the hand; onRecvPacket takes the answer and passes
 * trans events to onTrans, which opens, feeds or ends local sockets. The sockets' own signals go
 * back as trans packets through send. m_locals ties a socket to its (serverPort, connectId) pair
 * and serves both directions, while m_flow holds back whichever side outruns the other. The
 * configuration must be set before connectToServer, which reads the token and address.
 */
#include "QvFrp/QvFrpClient.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvAssert.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvElapsedTimer.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvTimer.h"
#include "QvFrp/QvFrpPack.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvTcpSocket.h"

namespace {
// Also bounds the wait before a retry: a link lost 5 s after a tick is tried again about 10 s
// later.
constexpr int kCheckIntervalMs = 15000;
}

void QvFrpClientConfig::addProxy(std::string name, std::string localIp, int localPort, int remotePort)
{
    proxies.push_back({std::move(name), std::move(localIp), localPort, remotePort});
}

// Both callbacks look at m_locals when m_flow calls them, so the flow keeps no socket list of its
// own to hold in step. The second turns a pause into a packet naming the connection by its ids.
QvFrpClient::QvFrpClient(QvObject* parent)
    : QvObject(parent),
      m_checkTimer(std::make_unique<QvTimer>(this)),
      m_flow(
          [this] {
              std::vector<QvTcpSocket*> sockets;
              for (const auto& entry : m_locals)
                  sockets.push_back(entry.first);
              return sockets;
          },
          [this](QvTcpSocket* socket, bool paused) {
              if (auto it = m_locals.find(socket); it != m_locals.end())
                  send(QvFrpTrans(
                      paused ? FrpTrans_Pause : FrpTrans_Resume, it->second.serverPort, it->second.connectId));
          })
{
    connect(&m_checkTimer->timeout, this, &QvFrpClient::onCheckTimer);
}

QvFrpClient::~QvFrpClient()
{
    disconnectFromServer();
    m_checkTimer.reset();
}

// The signals are wired and the token is set before connectToHost, so nothing the attempt reports
// is missed. The timer starts here too, which means a failed first attempt is retried like a lost
// link.
void QvFrpClient::connectToServer()
{
    QV_ASSERT_X(!m_client, "!m_client");
    m_client = new QvNetClient(this);
    connect(&m_client->connected, this, &QvFrpClient::onConnect);
    connect(&m_client->disconnected, this, &QvFrpClient::onDisconnect);
    connect(&m_client->packetReceived, this, &QvFrpClient::onRecvPacket);
    connect(&m_client->bytesWritten, this, [this] { m_flow.tunnelWritten(); });
    m_checkTimer->start(kCheckIntervalMs);
    if (!m_config.token.empty())
        m_client->setToken(m_config.token);
    m_client->connectToHost(m_config.serverIp, m_config.serverPort);
}

void QvFrpClient::disconnectFromServer()
{
    if (!m_client)
        return;
    // Done while nothing is reported back: the sockets are silenced, so no Close packets go out
    // for them.
    clearLocalConnects();
    QvNetClient* client = m_client;
    m_client = nullptr; // onDisconnect, run inside the close, finds nothing left
    client->disconnectFromHost();
    client->deleteLater();
    m_checkTimer->stop();
    m_handAccepted = false;
}

// Polls in rounds of event handling plus a 20 ms sleep, so it can overrun ms by the last round. A
// link that is down ends the wait at once, even though the check timer may reconnect later.
bool QvFrpClient::waitForConnected(int ms)
{
    if (!m_client)
        return false;
    QvElapsedTimer timer;
    timer.start();
    while (!timer.hasExpired(ms)) {
        // Tested again each round because the events processed below may run disconnectFromServer
        // and clear m_client.
        if (!m_client || m_client->state() == QvNetClient::Unconnected)
            return false;
        if (m_handAccepted)
            return true;
        qvApp->processEvents();
        QvThread::msleep(20);
    }
    return false;
}

void QvFrpClient::send(const QvNetPack& pack)
{
    if (m_client)
        m_client->sendPacket(&pack);
}

void QvFrpClient::onConnect()
{
    m_flow.setTunnel(m_client); // a new connection: nothing held up yet
    QvFrpHand hand;
    for (const QvFrpClientConfig::Proxy& proxy : m_config.proxies)
        hand.ports.push_back(proxy.remotePort);
    send(hand);
}

// Keeps m_client and the timer, so the next tick reconnects. The local sockets must go: the
// server's new listeners count connectId from 0 again, and an old entry could match a new peer.
void QvFrpClient::onDisconnect()
{
    clearLocalConnects();
    m_handAccepted = false;
}

void QvFrpClient::onCheckTimer()
{
    // Any state but Unconnected, such as an attempt under way, is left alone. The retry reuses the
    // same packet client, so its signal wiring still holds.
    if (!m_client || m_client->state() != QvNetClient::Unconnected)
        return;
    qvDebug() << "reconnect to server ip:" << m_config.serverIp << ", port:" << m_config.serverPort;
    m_client->connectToHost(m_config.serverIp, m_config.serverPort);
}

void QvFrpClient::onRecvPacket(std::shared_ptr<QvNetPack> pack)
{
    switch (pack->packetType()) {
    case FrpPack_HandRes: {
        const auto& res = static_cast<const QvFrpHandRes&>(*pack);
        m_handAccepted = res.code == 0;
        if (m_handAccepted)
            return;
        qvError() << res.message;
        // onDisconnect leaves the timer running, so without this stop the next tick would repeat
        // the refused hand. To try again, call disconnectFromServer first: connectToServer asserts
        // while m_client is held.
        m_checkTimer->stop();
        m_client->disconnectFromHost(); // stays in place: no reconnect until asked
        return;
    }
    case FrpPack_Trans: onTrans(static_cast<QvFrpTrans&>(*pack)); return;
    default: return;
    }
}

// With a proxy from remotePort 8001 to localPort 80, a Connect for (8001, 3) opens a socket to
// port 80 and files it as {8001, 3}; later events with that pair find it through localClient.
void QvFrpClient::onTrans(QvFrpTrans& trans)
{
    if (trans.op == FrpTrans_Connect) {
        // The target comes from this side's own configuration only, never from the server.
        for (const QvFrpClientConfig::Proxy& proxy : m_config.proxies) {
            if (proxy.remotePort != trans.serverPort)
                continue;
            auto* socket = new QvTcpSocket(this);
            socket->connectToHost(proxy.localIp, proxy.localPort);
            connect(&socket->connected, this, &QvFrpClient::onLocalConnect);
            connect(&socket->disconnected, this, &QvFrpClient::onLocalDisconnect);
            connect(&socket->errorOccurred, this, &QvFrpClient::onLocalError);
            connect(&socket->readyRead, this, &QvFrpClient::onLocalRead);
            connect(&socket->bytesWritten, this, &QvFrpClient::onLocalWritten);
            m_locals[socket] = {trans.serverPort, trans.connectId};
            // A running hold was applied to the sockets listed at that time, so one opened during
            // it has to be paused here.
            m_flow.adopt(socket);
            return;
        }
        qvError() << "unexcept server port" << trans.serverPort;
        m_client->disconnectFromHost(); // the check timer connects again
        return;
    }
    // Connect was handled above, so 2 to 6 pass; 0, the default of an unfilled packet, is refused.
    if (trans.op < FrpTrans_Connect || trans.op > FrpTrans_Resume) {
        qvError() << "unexcept trans message";
        m_client->disconnectFromHost();
        return;
    }
    QvTcpSocket* socket = localClient(trans.serverPort, trans.connectId);
    if (!socket && (trans.op == FrpTrans_Pause || trans.op == FrpTrans_Resume))
        return; // the connection ended while the request travelled
    // The server ignores an Error for a connection it no longer holds, so this reply starts no
    // exchange.
    if (!socket) {
        replyInvalidClient(trans.serverPort, trans.connectId);
        return;
    }
    switch (trans.op) {
    // Nothing is sent back, as the server has dropped its end already.
    case FrpTrans_Close: removeLocalClient(socket); break;
    case FrpTrans_Error:
        if (socket->state() == 1)
            removeLocalClient(socket);
        else
            socket->abort(); // a connected socket reports its end: op 2 goes back
        break;
    case FrpTrans_Data: // queued while still connecting
        socket->write(std::move(trans.data));
        // Measured after the write so that these bytes count: above 4 MiB waiting, the server is
        // asked to pause this connection's source, and onLocalWritten lets it resume at 2 MiB or
        // less.
        m_flow.sentToSocket(socket);
        break;
    case FrpTrans_Pause:
    case FrpTrans_Resume: m_flow.peerAsks(socket, trans.op == FrpTrans_Pause); break;
    default: break;
    }
}

// Scans the whole map, which is keyed by socket, so the cost of each incoming event grows with the
// open connections.
QvTcpSocket* QvFrpClient::localClient(int serverPort, int connectId) const
{
    const LocalClientInfo wanted{serverPort, connectId};
    for (const auto& [socket, info] : m_locals)
        if (info == wanted)
            return socket;
    return nullptr;
}

// Valid only inside a slot run by a local socket's signal: the cast is unchecked.
QvTcpSocket* QvFrpClient::senderSocket() const { return static_cast<QvTcpSocket*>(sender()); }

void QvFrpClient::onLocalConnect()
{
    QvTcpSocket* socket = senderSocket();
    if (m_locals.count(socket)) {
        qvDebug("local client connect %p", static_cast<void*>(socket));
        return;
    }
    qvWarning("invalid local connect %p", static_cast<void*>(socket));
    socket->disconnectFromHost();
    socket->deleteLater();
}

void QvFrpClient::onLocalDisconnect()
{
    QvTcpSocket* socket = senderSocket();
    auto it = m_locals.find(socket);
    if (it == m_locals.end()) {
        removeInvalidClient(socket);
        return;
    }
    qvDebug("local client disconnect %p", static_cast<void*>(socket));
    // Sent before the removal, which erases the entry holding the ids.
    send(QvFrpTrans(FrpTrans_Close, it->second.serverPort, it->second.connectId));
    removeLocalClient(socket);
}

void QvFrpClient::onLocalRead()
{
    QvTcpSocket* socket = senderSocket();
    auto it = m_locals.find(socket);
    if (it == m_locals.end()) {
        removeInvalidClient(socket);
        return;
    }
    send(QvFrpTrans(FrpTrans_Data, it->second.serverPort, it->second.connectId, socket->readAll()));
    // Comes after the send, so the flow sees the tunnel's backlog with this data included.
    m_flow.sentToTunnel();
}

void QvFrpClient::onLocalWritten()
{
    QvTcpSocket* socket = senderSocket();
    if (m_locals.count(socket))
        m_flow.socketWritten(socket);
}

void QvFrpClient::onLocalError(const std::string& text)
{
    QvTcpSocket* socket = senderSocket();
    auto it = m_locals.find(socket);
    if (it == m_locals.end()) {
        removeInvalidClient(socket);
        return;
    }
    // The text travels as the packet's bytes; the server acts on the ids alone.
    send(QvFrpTrans(FrpTrans_Error, it->second.serverPort, it->second.connectId,
        QvByteArray(text.data(), static_cast<int>(text.size()))));
    removeLocalClient(socket);
}

// Ends a connection without telling the server; callers send first if it must know. Signals are
// blocked before the disconnect, or onLocalDisconnect would run and send a Close.
void QvFrpClient::removeLocalClient(QvTcpSocket* socket)
{
    m_flow.forget(socket);
    socket->blockSignals(true);
    socket->disconnectFromHost();
    socket->deleteLater();
    m_locals.erase(socket);
}

void QvFrpClient::removeInvalidClient(QvTcpSocket* socket)
{
    qvWarning("invalid local client %p", static_cast<void*>(socket));
    socket->disconnectFromHost();
    socket->deleteLater();
}

void QvFrpClient::replyInvalidClient(int serverPort, int connectId)
{
    qvWarning("QvFrpClient invalid client, serverPort = %d, connectId = %d", serverPort, connectId);
    send(QvFrpTrans(FrpTrans_Error, serverPort, connectId));
}

void QvFrpClient::clearLocalConnects()
{
    for (const auto& entry : m_locals) {
        m_flow.forget(entry.first);
        // An unblocked abort could run onLocalDisconnect, which erases from the map this loop is
        // walking.
        entry.first->blockSignals(true);
        entry.first->abort();
        entry.first->deleteLater();
    }
    m_locals.clear();
}
