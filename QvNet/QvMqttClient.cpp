/*
 * Drives one MQTT connection through three states: connectToHost opens it, the OPEN event makes it
 * usable and closeInternal ends it. Outgoing packets funnel into post, which queues them for the
 * network thread and stamps the send time that the ping logic reads. Publishes above QoS 0 also
 * enter m_outbound, which onQosTimer scans for overdue entries and onPubAck empties. Answers come
 * back through onNetEvent, except on a connection owned by a broker, whose events are passed to
 * that broker untouched.
 */
#include "QvNet/QvMqttClient.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvPlatform.h"
#include "QvNet/QvMqttServer.h"
#include "QvNet/engine/QvNetEngineMqtt.h"

#include <algorithm>

QV_META_DEFINE(QvMqttClient, QvNetObject);

namespace {

constexpr int kQosTickMs = 1000;
// The test is a strict greater-than on one-second ticks: an entry sent at 0 ms is left alone at
// 4000 and goes again at the tick that sees 5000.
constexpr int64_t kResendAfterMs = 4999;
constexpr int kPingTickMaxMs = 1000;

} // namespace

QvMqttClient::QvMqttClient(QvObject* parent)
    : QvNetObject(parent), m_qosTimer(new QvTimer(this)), m_pingTimer(new QvTimer(this))
{
    connect(&m_qosTimer->timeout, this, &QvMqttClient::onQosTimer);
    connect(&m_pingTimer->timeout, this, &QvMqttClient::onPingTimer);
}

// Emits disconnected if still connected, which is how the broker drops its subscriptions for a
// client that is deleted while online.
QvMqttClient::~QvMqttClient()
{
    removeNetObject();
    disconnectFromHost();
}

void QvMqttClient::connectToHost(const std::string& address, const QvMqttConnectOpt& opt)
{
    QV_ASSERT_X(!m_conn, "!m_conn");
    QvSocketInfo info;
    info.type = QV_SOCK_MQTT;
    info.addr = address;
    m_keepalive = opt.keepalive;
    // Only the texts of the last connection are reset; m_outbound is left as it is, so publishes
    // that outlived that connection are there for the OPEN event to resend.
    m_errorText.clear();
    m_disconnectReason.clear();
    openConn(info, makeMgOptPacket(opt));
    m_state = 1;
}

bool QvMqttClient::waitForConnected(int ms) { return waitForState(m_state, ms); }

void QvMqttClient::post(SocketWrite kind, std::shared_ptr<QvNetReqEventData> payload)
{
    auto* req = new QvNetReqEvent;
    req->cmd = QV_NET_REQ_WRITE;
    req->conn = m_conn;
    req->writeType = kind;
    req->reqData = std::move(payload);
    postReqEvent(req);
    // Counts for each packet queued here, resends and pings included, so steady traffic puts off
    // the next PINGREQ.
    m_lastSendMs = QvPlatform::getTickCountMs();
}

void QvMqttClient::write(std::shared_ptr<QvMgOptPacket> packet) { post(SocketWrite_Mqtt, std::move(packet)); }

void QvMqttClient::writeServerPacket(std::shared_ptr<QvMgServerPacket> packet)
{
    post(SocketWrite_MqttRaw, std::move(packet));
}

uint16_t QvMqttClient::publish(const QvMqttPublishOpt& opt)
{
    if (opt.qos == 0) {
        write(makeMgOptPacket(opt));
        return 0;
    }
    // Identifiers run from 1 to 65535 and then start over at 1: 0 is skipped because it stands for
    // none and is what a QoS 0 publish returns.
    m_nextMsgId = m_nextMsgId == 65535 ? 1 : m_nextMsgId + 1;
    const uint16_t id = m_nextMsgId;
    MqttOutboundQos entry;
    entry.msgId = id;
    entry.opt = opt;
    entry.opt.msgId = id;
    entry.lastSendMs = QvPlatform::getTickCountMs();
    // Built while entry still holds the options: the next line moves them into the table.
    auto packet = makeMgOptPacket(entry.opt);
    m_outbound[id] = std::move(entry);
    write(std::move(packet));
    if (!m_qosTimer->isActive())
        m_qosTimer->start(kQosTickMs);
    return id;
}

void QvMqttClient::resend(MqttOutboundQos& entry, int64_t now)
{
    entry.lastSendMs = now;
    if (!entry.released) {
        write(makeMgOptPacket(entry.opt, true));
        return;
    }
    auto rel = std::make_shared<QvMgServerPacket>();
    rel->cmd = QVMQTT_PUBREL;
    // MQTT fixes the header flags of PUBREL at 0010, and its body is just the identifier, high
    // byte first: 0x1234 goes out as 0x12, 0x34.
    rel->flags = 2;
    rel->len = 2;
    rel->body = {static_cast<unsigned char>(entry.msgId >> 8), static_cast<unsigned char>(entry.msgId)};
    writeServerPacket(std::move(rel));
}

void QvMqttClient::onQosTimer()
{
    const int64_t now = QvPlatform::getTickCountMs();
    // resend edits entries in place and neither adds nor removes one, so the loop's iterators
    // hold.
    for (auto& [id, entry] : m_outbound)
        if (now - entry.lastSendMs > kResendAfterMs)
            resend(entry, now);
    if (m_outbound.empty())
        m_qosTimer->stop();
}

// Ends the exchange on PUBACK for QoS 1 and on PUBCOMP for QoS 2; the broker calls it too for its
// accepted clients. An unknown or repeated identifier erases nothing.
void QvMqttClient::onPubAck(uint16_t msgId)
{
    m_outbound.erase(msgId);
    if (m_outbound.empty())
        m_qosTimer->stop();
}

void QvMqttClient::clearOutboundQos()
{
    m_outbound.clear();
    m_qosTimer->stop();
}

void QvMqttClient::subscribe(const QvMqttSubOpt& opt) { write(makeMgOptPacket(true, opt)); }

void QvMqttClient::unsubscribe(const QvMqttSubOpt& opt) { write(makeMgOptPacket(false, opt)); }

void QvMqttClient::disconnectFromHost()
{
    // A client that is already closed keeps the reason of its earlier loss.
    if (m_state != 0)
        m_disconnectReason = "closed by the client";
    closeInternal(false);
}

void QvMqttClient::closeInternal(bool now)
{
    m_pingTimer->stop();
    // The outbound table is dropped only while a handle is held, which is why the CLOSE event
    // zeroes m_conn before it gets here.
    if (m_conn) {
        clearOutboundQos();
        closeConn(now);
    }
    const int was = m_state;
    // Zeroed before the signal, so slots see an unconnected client and a nested close emits
    // nothing. An attempt that never reached state 2 ends without disconnected.
    m_state = 0;
    if (was == 2)
        disconnected.emit();
}

// Half the keep-alive leaves the other half, and the broker's grace, for the PINGREQ to arrive.
void QvMqttClient::startPing()
{
    m_pingSentMs = 0;
    if (m_keepalive == 0 || m_server)
        return;
    // A quarter of the keep-alive, capped at one second: 1 s gives ticks of 250 ms, 2 s gives 500,
    // 4 s and above 1000.
    m_pingTimer->start(std::min(kPingTickMaxMs, m_keepalive * 250));
}

void QvMqttClient::onPingTimer()
{
    if (m_state != 2 || !m_conn) {
        m_pingTimer->stop();
        return;
    }
    const int64_t now = QvPlatform::getTickCountMs();
    const int64_t interval = int64_t(m_keepalive) * 1000;
    // With a keep-alive of 60, 30 s without a send brings one PINGREQ, and 60 s more without its
    // PINGRESP end the connection. No second one is sent while the first is pending.
    if (m_pingSentMs != 0) {
        if (now - m_pingSentMs >= interval)
            lose("no PINGRESP within the keep-alive interval");
        return;
    }
    if (now - m_lastSendMs < interval / 2)
        return;
    auto ping = std::make_shared<QvMgServerPacket>();
    ping->cmd = QVMQTT_PINGREQ;
    writeServerPacket(std::move(ping));
    m_pingSentMs = now;
}

void QvMqttClient::lose(const std::string& reason)
{
    m_disconnectReason = reason;
    qvWarning() << "MQTT connection lost:" << reason;
    closeInternal(true);
}

void QvMqttClient::onNetEvent(QvNetResEvent* event)
{
    if (m_server) {
        m_server->onClientNetEvent(this, event);
        return;
    }
    // Null when the event has no payload or one of another type, so the cases below test it first.
    auto* packet = dynamic_cast<QvMqttResPacket*>(event->resData.get());
    switch (event->netEvent) {
    case QV_NET_EV_MQTT_OPEN: {
        m_state = 2;
        // What the last connection left unacknowledged goes out now, not a timer tick later.
        const int64_t now = QvPlatform::getTickCountMs();
        for (auto& [id, entry] : m_outbound)
            resend(entry, now);
        startPing();
        // Comes last: a publish made in a slot enters the table after the resend loop and so is
        // not sent twice.
        connected.emit();
        break;
    }
    case QV_NET_EV_MQTT_CMD:
        if (!packet)
            break;
        if (packet->msg.cmd == QVMQTT_PUBACK || packet->msg.cmd == QVMQTT_PUBCOMP) {
            onPubAck(packet->msg.id);
        } else if (packet->msg.cmd == QVMQTT_PINGRESP) {
            m_pingSentMs = 0;
        } else if (packet->msg.cmd == QVMQTT_PUBREC) {
            // The engine answered with PUBREL; from now on that is what is sent again.
            auto it = m_outbound.find(packet->msg.id);
            if (it != m_outbound.end()) {
                it->second.released = true;
                // Restarts the wait, so PUBREL is repeated only after a further five seconds.
                it->second.lastSendMs = QvPlatform::getTickCountMs();
            }
        }
        break;
    case QV_NET_EV_MQTT_MSG:
        if (packet) {
            QvMqttMessage message = std::move(packet->msg);
            messageReceived.emit(message);
        }
        break;
    case QV_NET_EV_ERROR:
        // Later errors do not replace the first, and its text waits for CLOSE to become the
        // disconnect reason.
        if (event->conn == m_conn && m_errorText.empty())
            m_errorText.assign(event->data.constData(), static_cast<size_t>(event->data.size()));
        break;
    case QV_NET_EV_CLOSE:
        // A CLOSE for some other handle, while a connection is held, matches neither branch and is
        // ignored.
        if (m_conn && event->conn == m_conn) {
            m_conn = INVALID_NET_HANDLE; // already gone: nothing to close, the table stays
            lose(m_errorText.empty() ? std::string("closed by the broker") : m_errorText);
        } else if (!m_conn) {
            closeInternal(false);
        }
        break;
    default: break;
    }
}
