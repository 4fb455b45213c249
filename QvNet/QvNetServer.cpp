#include "QvNet/QvNetServer.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvTimer.h"
#include "QvNet/QvNetClient.h"

#include <vector>

QV_META_DEFINE(QvNetServer, QvNetObject);

QvNetServer::QvNetServer(QvObject* parent) : QvNetObject(parent), m_handTimer(new QvTimer(this))
{
    connect(&m_handTimer->timeout, this, &QvNetServer::onHandTimer);
    m_handTimer->start(1000);
}

QvNetServer::~QvNetServer()
{
    // Unregistered first: once this returns no onAccept runs on a half-destroyed server.
    removeNetObject();
    m_handTimer->stop();
    delete m_handTimer;
    m_handTimer = nullptr;
    close();
    m_hand.clear();
    m_clients.clear();
}

void QvNetServer::setHandshakeTimeout(int timeoutMs, int intervalMs)
{
    m_handTimeoutMs = timeoutMs;
    m_handTimer->stop();
    m_handTimer->start(intervalMs);
}

bool QvNetServer::listen(std::string host, int port)
{
    QvSocketInfo info;
    info.type = QV_SOCK_TCP_LISTEN;
    info.addr = host + ":" + std::to_string(port);
    return openConn(info);
}

void QvNetServer::close()
{
    if (isListening())
        closeConn(false);
}

void QvNetServer::sendPacket(unsigned long connId, const QvNetPack* pack)
{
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

void QvNetServer::sendPacketToAllExclude(unsigned long connId, const QvNetPack* pack)
{
    for (const auto& entry : m_clients)
        if (entry.first != connId)
            entry.second->sendPacket(pack);
}

void QvNetServer::closeClient(unsigned long connId)
{
    auto it = m_clients.find(connId);
    if (it != m_clients.end())
        it->second->disconnectFromHost();
}

void QvNetServer::removeHandInfo(unsigned long connId) { m_hand.erase(connId); }

QvNetClient* QvNetServer::client(unsigned long connId) const
{
    auto it = m_clients.find(connId);
    return it == m_clients.end() || !it->second->isConnected() ? nullptr : it->second;
}

QvNetObject* QvNetServer::onAccept(unsigned long connId, const QvNetAddr& addr)
{
    // Network thread: the client gets its parent in the server's thread, where the server's
    // child list belongs; until then it is in neither map and has produced no results.
    auto* client = new QvNetClient(nullptr);
    client->m_conn = connId;
    client->m_connType = QV_SOCK_TCP;
    client->m_state = QvNetClient::Handshaking;
    client->m_serverRole = true;
    client->m_server = guardPointer();
    client->m_token = m_token;
    client->m_processor.limitNextFrame(QvNetClient::kHandshakeFrameMax);
    client->setConnAddr(addr);
    client->moveToThread(thread());
    QvObjectPointer server = guardPointer();
    runOnObject(client->guardPointer(), [client, server] {
        if (auto* self = static_cast<QvNetServer*>(server.object())) {
            self->registerClient(client);
            return;
        }
        client->closeInternal(true);
        client->deleteLater();
    });
    return client;
}

void QvNetServer::registerClient(QvNetClient* client)
{
    // The handshake map holds exactly the clients still handshaking: an announced client leaves
    // it at once.
    if (int(m_hand.size()) >= m_maxHandshaking) {
        qvWarning() << "too many connections in handshake, close connection" << client->m_conn;
        client->closeInternal(true);
        return;
    }
    client->setParent(this);
    connect(&client->packetReceived, this,
        [this, client](std::shared_ptr<QvNetPack> pack) { onClientPackReceive(client, std::move(pack)); });
    m_clients[static_cast<unsigned long>(client->m_conn)] = client;
    m_hand[static_cast<unsigned long>(client->m_conn)] = QvPlatform::getTickCountMs();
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
            qvWarning() << "handshake timeout, close connection" << it->first;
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

void QvNetServer::onClientPackReceive(QvNetClient* client, std::shared_ptr<QvNetPack> pack)
{
    unsigned long id = static_cast<unsigned long>(client->m_conn);
    if (m_clients.count(id))
        packetReceived.emit(id, pack);
}

void QvNetServer::onClientDisconnect(QvNetClient* client, bool announced)
{
    client->deleteLater();
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (it->second != client)
            continue;
        unsigned long id = it->first;
        m_hand.erase(id);
        m_clients.erase(it);
        if (announced)
            clientDisconnected.emit(id);
        return;
    }
}
