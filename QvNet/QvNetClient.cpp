#include "QvNet/QvNetClient.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvAssert.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvElapsedTimer.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvUuid.h"

#include <algorithm>
#include <utility>

QV_META_DEFINE(QvNetClient, QvNetObject);

QvNetClient::QvNetClient(QvObject* parent) : QvNetObject(parent) {}

QvNetClient::QvNetClient(uint64_t conn, const QvNetAddr& addr, std::string token, ServerLink server)
    : QvNetObject(nullptr)
{
    adoptAccepted(conn, QV_SOCK_TCP, addr);
    countWritesOnNetThread();
    m_state = Handshaking;
    m_server = std::move(server);
    m_serverRole = true;
    m_token = std::move(token);
    m_processor.limitNextFrame(kHandshakeFrameMax);
}

QvNetClient::~QvNetClient()
{
    removeNetObject();
    disconnectFromHost();
}

void QvNetClient::connectToHost(std::string host, int port)
{
    // A report of every written packet would wake this thread once more for each of them.
    countWritesOnNetThread();
    if (!connectTo(QV_SOCK_TCP, host, port)) {
        // No result will ever come.
        connectFailed.emit("cannot open a connection to " + host + ":" + std::to_string(port));
        return;
    }
    m_state = Handshaking;
}

void QvNetClient::disconnectFromHost()
{
    if (m_conn != INVALID_NET_HANDLE)
        closeInternal(false);
}

void QvNetClient::closeInternal(bool abort)
{
    if (m_conn != INVALID_NET_HANDLE)
        closeConn(abort);
    m_processor.clearPacket();
    m_waiting = false;
    m_awaitingProof = false;
    int old = m_state;
    m_state = Unconnected;
    if (old == Connected)
        disconnected.emit();
    if (m_serverRole)
        m_server.ended(this, old == Connected);
}

void QvNetClient::closeFailed(bool abort, const std::string& reason)
{
    const bool attempt = m_state == Handshaking;
    closeInternal(abort);
    if (attempt)
        connectFailed.emit(reason);
}

bool QvNetClient::sendPacket(const QvNetPack* pack)
{
    if (m_state != Connected) {
        qvWarning() << "not connected";
        return false;
    }
    return queuePacket(pack);
}

void QvNetClient::sendHandPacket(const QvNetPack* pack) { queuePacket(pack); }

bool QvNetClient::queuePacket(const QvNetPack* pack)
{
    QvByteArray bytes = m_processor.formatPacket(pack);
    if (bytes.isEmpty())
        return false;
    const bool queued = !m_halfClosed; // else the base drops the write with its warning
    writeConn(SocketWrite_Raw, std::move(bytes));
    return queued;
}

void QvNetClient::notifyWritten(int pending)
{
    if (writtenDownTo(pending))
        bytesWritten.emit();
}

std::shared_ptr<QvNetPack> QvNetClient::waitPacket(int ms) { return waitPacketByType(-1, ms); }

std::shared_ptr<QvNetPack> QvNetClient::waitPacketByType(int type, int ms)
{
    if (m_conn == INVALID_NET_HANDLE)
        return nullptr;
    m_waiting = true;
    std::shared_ptr<QvNetPack> pack;
    int64_t deadline = QvPlatform::getTickCountMs() + ms;
    while (ms > 0) {
        qvApp->processEvents();
        if ((pack = m_processor.takePacketByType(type)))
            break;
        QvThread::msleep(20);
        if (QvPlatform::getTickCountMs() >= deadline)
            break;
    }
    m_waiting = false;
    // What the wait left queued must not have to wait for the next data, which may never come.
    deliverQueuedLater();
    return pack;
}

bool QvNetClient::waitForConnected(int ms)
{
    QvElapsedTimer timer;
    timer.start();
    while (!timer.hasExpired(ms)) {
        if (m_state == Connected)
            return true;
        if (m_state == Unconnected)
            return false;
        qvApp->processEvents();
        QvThread::msleep(20);
    }
    return false;
}

void QvNetClient::clearPacket() { m_processor.clearPacket(); }

void QvNetClient::onNetEvent(QvNetResEvent* event)
{
    if (m_conn == INVALID_NET_HANDLE || event->conn != m_conn)
        return;
    switch (event->netEvent) {
    case QV_NET_EV_CONNECT: {
        m_processor.clearPacket();
        m_processor.resetCrypto();
        m_processor.clear(); // nothing of an earlier connection may reach this one's parser
        if (m_serverRole || m_state != Handshaking)
            break;
        m_processor.limitNextFrame(kHandshakeFrameMax);
        QvNetPackHand hand;
        if (!m_token.empty())
            hand.uuid = QvUuid::createUuid().toString(QvUuid::Dashed);
        sendHandPacket(&hand);
        if (!m_token.empty())
            m_processor.setPassword(QvNetPacketProcessor::secretText(hand.uuid, m_token), true);
        break;
    }
    case QV_NET_EV_READ: onRead(event->data); break;
    case QV_NET_EV_WRITE: // asked for by notifyWritten
        stopWriteReports();
        bytesWritten.emit();
        break;
    case QV_NET_EV_CLOSE:
        m_conn = INVALID_NET_HANDLE; // already closed by the network thread
        closeFailed(false, "connection closed during handshake");
        break;
    case QV_NET_EV_ERROR:
        closeFailed(true, std::string(event->data.constData(), static_cast<size_t>(event->data.size())));
        break;
    default: break;
    }
}

void QvNetClient::onRead(const QvByteArray& data)
{
    if (!m_processor.feed(data.constData(), data.size())) {
        const char* text = m_token.empty() ? "报文解析失败(明文模式)" : "报文解析/解密失败: 多半是两端 token 不一致";
        qvWarning() << text;
        closeFailed(true, text);
        return;
    }
    if (m_state == Handshaking) {
        QvObjectPointer self = guardPointer(); // a receiver of the announcement may destroy this
        if (m_awaitingProof) {
            // Any opened record proves the peer holds the token: only now is it announced. The
            // client's answer to the reply is the last step of the handshake, not a packet.
            const QvNetPack* first = m_processor.peekPacket();
            if (!first)
                return;
            if (first->packetType() == QvNetPackHandRes::Type)
                m_processor.takePacket();
            m_awaitingProof = false;
            announce();
        } else {
            std::shared_ptr<QvNetPack> first = m_processor.takePacket();
            if (!first)
                return;
            if (m_serverRole)
                serverHandshake(first);
            else
                clientHandshake(first);
        }
        if (!self || m_state != Connected)
            return;
    }
    deliverQueued();
}

void QvNetClient::clientHandshake(const std::shared_ptr<QvNetPack>& pack)
{
    if (pack->packetType() != QvNetPackHandRes::Type) {
        unknownHandshake(pack->packetType());
        return;
    }
    // With a token the server has no proof yet that this end holds it: a sealed answer gives it,
    // so that the server can announce a client that has nothing to send.
    if (m_processor.isSealing()) {
        QvNetPackHandRes answer;
        sendHandPacket(&answer);
    }
    m_state = Connected;
    connected.emit();
}

void QvNetClient::serverHandshake(const std::shared_ptr<QvNetPack>& pack)
{
    auto* hand = dynamic_cast<QvNetPackHand*>(pack.get());
    if (!hand) {
        unknownHandshake(pack->packetType());
        return;
    }
    const std::string uuid = hand->uuid;
    if (uuid.empty() != m_token.empty()) {
        qvWarning() << "client server token not equal";
        closeFailed(true, "client server token not equal");
        return;
    }
    if (!uuid.empty()) {
        m_processor.setPassword(QvNetPacketProcessor::secretText(uuid, m_token), false);
        // Frames that came unsealed behind the handshake prove nothing and are not trusted.
        m_processor.clearPacket();
        m_processor.limitNextFrame(kHandshakeFrameMax); // the client's answer
    }
    QvNetPackHandRes reply;
    sendHandPacket(&reply);
    if (!uuid.empty()) {
        m_awaitingProof = true;
        return;
    }
    announce();
}

void QvNetClient::unknownHandshake(int type)
{
    qvWarning() << "unknow packet in connecting state" << type;
    closeFailed(true, "unknow packet in connecting state " + std::to_string(type));
}

void QvNetClient::announce()
{
    m_state = Connected;
    m_server.announced(m_conn);
}

void QvNetClient::deliverQueued()
{
    QvObjectPointer self = guardPointer();
    while (!m_waiting && m_state == Connected) {
        std::shared_ptr<QvNetPack> pack = m_processor.takePacket();
        if (!pack)
            return;
        packetReceived.emit(pack);
        if (!self)
            return; // a receiver destroyed this connection
    }
}

void QvNetClient::deliverQueuedLater()
{
    if (m_state == Connected && m_processor.hasPacket())
        runOnObject(guardPointer(), [this] { deliverQueued(); });
}
