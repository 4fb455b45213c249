/*
 * Accepts connections, keeps their clients by connection id, and bounds how many may be
 * handshaking and for how long. onAccept builds the client and hands it over to the server's
 * thread, where registerClient enters it in m_clients and m_hand. The client then reports through
 * its link: announced takes it out of m_hand and emits newConnection, ended leads to
 * onClientDisconnect, which removes it and schedules its deletion.
 */
#include "QvNet/QvNetServer.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvLogCoalescer.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvTimer.h"
#include "QvNet/QvNetClient.h"

#include <vector>

QV_META_DEFINE(QvNetServer, QvNetObject);

QvNetServer::QvNetServer(QvObject* parent)
    : QvNetObject(parent),
      m_handTimer(std::make_unique<QvTimer>(this)),
      m_refusals(std::make_unique<QvLogCoalescer>(this))
{
    connect(&m_handTimer->timeout, this, &QvNetServer::onHandTimer);
    m_handTimer->start(1000);
}

QvNetServer::~QvNetServer()
{
    // Unregistered first: once this returns no onAccept runs on a half-destroyed server.
    removeNetObject();
    m_handTimer.reset();
    m_refusals.reset();
    close();
    m_hand.clear();
    m_clients.clear();
}

void QvNetServer::setHandshakeTimeout(int timeoutMs, int intervalMs)
{
    m_handTimeoutMs = timeoutMs;
    m_handTimer->stop();
    // Restarted so that the new interval holds at once. Ages count from registration, so the new
    // timeout also applies to connections already waiting; with 5000 and 1000 a silent peer is
    // closed about 5 to 6 seconds after it was registered.
    m_handTimer->start(intervalMs);
}

bool QvNetServer::listen(std::string host, int port) { return listenOn(QV_SOCK_TCP_LISTEN, host, port); }

void QvNetServer::close()
{
    if (isListening())
        closeConn(false);
}

void QvNetServer::sendPacket(uint64_t connId, const QvNetPack* pack)
{
    // The id must belong to a registered client here, whereas closeClient and client accept
    // unknown ids.
    auto it = m_clients.find(connId);
    QV_ASSERT_X(it != m_clients.end(), "it != m_clients.end()");
    it->second->sendPacket(pack);
}

void QvNetServer::sendPacketToAll(const QvNetPack* pack)
{
    // Framed once per client: each seals with its own key and counter.
    for (const auto& entry : m_clients)
        entry.second->sendPacket(pack);
}

void QvNetServer::sendPacketToAllExclude(uint64_t connId, const QvNetPack* pack)
{
    for (const auto& entry : m_clients)
        if (entry.first != connId)
            entry.second->sendPacket(pack);
}

void QvNetServer::closeClient(uint64_t connId)
{
    auto it = m_clients.find(connId);
    if (it != m_clients.end())
        it->second->disconnectFromHost();
}

void QvNetServer::removeHandInfo(uint64_t connId) { m_hand.erase(connId); }

QvNetClient* QvNetServer::client(uint64_t connId) const
{
    auto it = m_clients.find(connId);
    // m_clients also holds clients still handshaking, so being listed is not enough.
    return it == m_clients.end() || !it->second->isConnected() ? nullptr : it->second;
}

void QvNetServer::onAccept(uint64_t connId, const QvNetAddr& addr)
{
    // Until the client is registered in the server's thread it is in neither map; it has produced
    // no results by then.
    QvObjectPointer self = guardPointer();
    // The callbacks hold a guarded pointer instead of this, since a client may outlive the server
    // and then has nobody to report to.
    QvNetClient::ServerLink link;
    link.announced = [self](uint64_t id) {
        if (auto* server = static_cast<QvNetServer*>(self.object())) {
            // At once, not at the next watch step: the server counts the connections still handshaking.
            server->removeHandInfo(id);
            server->newConnection.emit(id);
        }
    };
    link.ended = [self](QvNetClient* client, bool announced) {
        if (auto* server = static_cast<QvNetServer*>(self.object()))
            server->onClientDisconnect(client, announced);
    };
    auto* client = new QvNetClient(connId, addr, m_token, std::move(link));
    handOverAccepted(client, [this, client, connId] { registerClient(client, connId); });
}

void QvNetServer::registerClient(QvNetClient* client, uint64_t connId)
{
    // The handshake map holds exactly the clients still handshaking: an announced client leaves
    // it at once. Full slots are freed by dropping the oldest pending handshake, so connections
    // that sit idle never take a newcomer's turn.
    const std::string peer = client->peerAddr();
    const bool full = int(m_hand.size()) >= m_maxHandshaking;
    const bool peerFull = m_maxHandshakingPerPeer > 0 && handshakingFrom(peer) >= m_maxHandshakingPerPeer;
    // The newcomer itself is closed only when no place can be freed, as with a maximum of 0, where
    // full is true while m_hand is empty. With a peer cap of 32, the 33rd connection from one
    // address closes that address's oldest, which keeps the count at 32.
    if ((full && !dropOldestHandshake(nullptr)) || (peerFull && !dropOldestHandshake(&peer))) {
        client->closeInternal(true);
        return;
    }
    connect(&client->packetReceived, this,
        [this, connId](std::shared_ptr<QvNetPack> pack) { onClientPackReceive(connId, std::move(pack)); });
    m_clients[connId] = client;
    m_hand[connId] = QvPlatform::getTickCountMs();
}

bool QvNetServer::dropOldestHandshake(const std::string* peer)
{
    for (const auto& entry : m_hand) { // ids grow with the accepts: the first is the oldest
        auto client = m_clients.find(entry.first);
        if (client == m_clients.end() || (peer && client->second->peerAddr() != *peer))
            continue;
        // Copied, because the erase below destroys the entry the loop refers to.
        const uint64_t id = entry.first;
        const std::string last = " (last: connection " + std::to_string(id) + ")";
        if (peer)
            m_refusals->warn("peer " + *peer, "too many connections in handshake from " + *peer + last);
        else
            m_refusals->warn("all", "too many connections in handshake" + last);
        QvNetClient* oldest = client->second;
        // Taken out before the close, so that the place is free at once, however late the close is
        // reported.
        m_hand.erase(id);
        oldest->closeInternal(true);
        return true;
    }
    return false;
}

int QvNetServer::handshakingFrom(const std::string& peer) const
{
    int count = 0;
    for (const auto& entry : m_hand) {
        auto client = m_clients.find(entry.first);
        count += client != m_clients.end() && client->second->peerAddr() == peer;
    }
    return count;
}

void QvNetServer::onNetEvent(QvNetResEvent*) {}

void QvNetServer::onHandTimer()
{
    int64_t now = QvPlatform::getTickCountMs();
    std::vector<QvNetClient*> late;
    for (auto it = m_hand.begin(); it != m_hand.end();) {
        auto client = m_clients.find(it->first);
        if (client == m_clients.end() || client->second->state() != QvNetClient::Handshaking) {
            it = m_hand.erase(it);
        } else if (now - it->second > m_handTimeoutMs - 1) {
            // Late from the full timeout on: with 5000, an age of 4999 passes and 5000 does not.
            m_refusals->warn("timeout " + client->second->peerAddr(),
                "handshake timeout from " + client->second->peerAddr() + " (last: connection "
                    + std::to_string(it->first) + ")");
            // The pointer stays good until the closing loop, since onClientDisconnect releases
            // clients through deleteLater.
            late.push_back(client->second);
            it = m_hand.erase(it);
        } else {
            ++it;
        }
    }
    // Closed after the walk: each close edits the maps.
    for (QvNetClient* client : late)
        client->closeInternal(true);
}

void QvNetServer::onClientPackReceive(uint64_t connId, std::shared_ptr<QvNetPack> pack)
{
    // A packet delivered after its client has left the map is dropped, so that none follows
    // clientDisconnected for that id.
    if (m_clients.count(connId))
        packetReceived.emit(connId, pack);
}

void QvNetServer::onClientDisconnect(QvNetClient* client, bool announced)
{
    client->deleteLater();
    // Searched by pointer, as the link passes no id. A client refused in registerClient is not in
    // the map and goes without a signal.
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (it->second != client)
            continue;
        uint64_t id = it->first;
        m_hand.erase(id);
        m_clients.erase(it);
        // Emitted after both entries are gone, so a slot that asks for client(id) gets null. Only
        // an announced client is reported, which pairs this signal with newConnection.
        if (announced)
            clientDisconnected.emit(id);
        return;
    }
}
