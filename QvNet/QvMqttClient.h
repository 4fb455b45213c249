#pragma once
// MQTT client over the network thread; the same class stands for one connection that the broker
// accepted (its events then go to the broker). Unacknowledged QoS 1 and 2 publishes are kept and
// sent again, with the DUP flag, until the broker acknowledges them; a QoS 2 publish whose PUBREC
// arrived is followed up with PUBREL instead. With a keep-alive set, a PINGREQ goes out once nothing
// was sent for half the interval, and a PINGRESP missing for a whole interval ends the connection.

#include "QvCore/QvSignal.h"
#include "QvCore/QvTimer.h"
#include "QvNet/QvMqttPacket.h"
#include "QvNet/QvNetObject.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class QvMqttServer;

class QvMqttClient : public QvNetObject
{
    QV_META_DECLARE

public:
    explicit QvMqttClient(QvObject* parent = nullptr);
    ~QvMqttClient() override;

    // "mqtt://host:port", or "mqtts://" for TLS under this object's TLS settings.
    void connectToHost(const std::string& address, const QvMqttConnectOpt& opt);
    bool waitForConnected(int ms);
    int state() const { return m_state; } // 0 unconnected, 1 connecting, 2 connected
    uint16_t publish(const QvMqttPublishOpt& opt); // the packet identifier, 0 for QoS 0
    void subscribe(const QvMqttSubOpt& opt);
    void unsubscribe(const QvMqttSubOpt& opt);
    void disconnectFromHost();
    // Why the last connection ended (or failed to open); set before `disconnected` is emitted.
    const std::string& disconnectReason() const { return m_disconnectReason; }
    void onPubAck(uint16_t msgId);
    void clearOutboundQos();
    void onQosTimer();
    void closeInternal(bool now);
    void write(std::shared_ptr<QvMgOptPacket> packet);
    void writeServerPacket(std::shared_ptr<QvMgServerPacket> packet); // a raw control packet
    void onNetEvent(QvNetResEvent* event) override;
    size_t outboundCount() const { return m_outbound.size(); }

    QvSignal<> connected{this};
    QvSignal<> disconnected{this};
    // Carries a record without a variant form: connect only receivers of this thread.
    QvSignal<const QvMqttMessage&> messageReceived{this};

    struct MqttOutboundQos
    {
        uint16_t msgId = 0;
        QvMqttPublishOpt opt;
        int64_t lastSendMs = 0;
        bool released = false; // QoS 2: PUBREC came, PUBREL is what goes again
    };

private:
    friend class QvMqttServer;
    void post(SocketWrite kind, std::shared_ptr<QvNetReqEventData> payload);
    void resend(MqttOutboundQos& entry, int64_t now);
    void onPingTimer();
    void startPing();
    void lose(const std::string& reason);

    QvMqttServer* m_server = nullptr;
    int m_state = 0;
    std::map<uint16_t, MqttOutboundQos> m_outbound;
    uint16_t m_nextMsgId = 0;
    QvTimer* m_qosTimer;
    QvTimer* m_pingTimer;
    uint16_t m_keepalive = 0; // seconds, as sent in CONNECT
    int64_t m_lastSendMs = 0;
    int64_t m_pingSentMs = 0; // 0: no PINGREQ waits for its PINGRESP
    std::string m_errorText; // the engine's error on this connection, reported at its close
    std::string m_disconnectReason;
};
