#pragma once
// A small in-memory MQTT 3.1.1 broker: subscriptions with the + and # wildcards, retained
// messages, QoS lowered to the subscription's, wills, and keep-alive. Each accepted connection is
// a QvMqttClient, queued for the owner; nothing outlives its connection.
//
// It listens on the configured address (loopback unless set), handles nothing of a connection
// before its CONNECT, compares configured credentials in constant time, and caps each client's
// subscriptions and the size of the packets it takes in.

#include "QvCore/QvSignal.h"
#include "QvCore/QvTimer.h"
#include "QvNet/QvMqttClient.h"
#include "QvNet/QvMqttPacket.h"
#include "QvNet/QvNetObject.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

class QvMqttServer : public QvNetObject
{
public:
    explicit QvMqttServer(QvObject* parent = nullptr);
    ~QvMqttServer() override;

    void setListenAddress(const std::string& host) { m_host = host; } // "127.0.0.1" unless set
    bool listen(int port);
    bool isListening() const { return m_conn != INVALID_NET_HANDLE; }
    void close();
    QvMqttClient* nextPendingConnection();
    // With at least one user added, a CONNECT must name one of them with its password.
    void addUser(const std::string& user, const std::string& password);
    void setMaxSubscriptions(size_t perClient) { m_maxSubs = perClient; } // filters one client may hold
    // The longest remaining length of a packet a client may send (read by listen): a longer one
    // closes its connection, with a warning.
    void setMaxPacketSize(uint32_t bytes) { m_maxPacket = bytes; }
    void onAccept(uint64_t connId, const QvNetAddr& addr) override;
    void onNetEvent(QvNetResEvent* event) override;
    void onClientNetEvent(QvMqttClient* client, QvNetResEvent* event);
    void onClientDisconnect(QvMqttClient* client);
    void onKeepaliveTimer();

    static bool topicMatch(const std::string& filter, const std::string& topic);

    struct SubEntry
    {
        QvMqttClient* client = nullptr;
        uint8_t qos = 0;
    };
    struct SubscribeTopic
    {
        std::string topic;
        uint8_t qos = 0;
    };
    struct ClientConnState
    {
        uint16_t keepalive = 0;
        int64_t lastActiveMs = 0;
        bool hasWill = false;
        QvMqttPublishOpt will;
        // QoS 2 packet identifiers routed and not yet released: a resent PUBLISH is not routed again.
        std::set<uint16_t> qos2Received;
    };

    // `user` and `pass` get the credentials of the CONNECT (empty when absent), for the check only.
    static bool parseConnect(const QvByteArray& packet, ClientConnState* state, std::string* user, std::string* pass);
    static bool parseSubscribeMessage(const char* data, int size, uint16_t* id, std::vector<SubscribeTopic>* topics);

    QvSignal<> newConnection{this};

private:
    void handleCommand(QvMqttClient* client, const QvMqttMessage& msg);
    void handleSubscribe(QvMqttClient* client, const QvMqttMessage& msg);
    void handleUnsubscribe(QvMqttClient* client, const QvMqttMessage& msg);
    bool readSubscription(QvMqttClient* client, const QvMqttMessage& msg, const char* failure, uint16_t* id,
        std::vector<SubscribeTopic>* topics);
    bool credentialsMatch(const std::string& user, const std::string& pass) const;
    // The retained store, then every matching subscriber, with the message's retain flag cleared.
    void route(const QvMqttPublishOpt& message);
    void deliverRetained(QvMqttClient* client, const std::string& filter, uint8_t qos);
    void removeClient(QvMqttClient* client);
    size_t subscriptionCount(QvMqttClient* client) const;
    static void answer(QvMqttClient* client, uint8_t cmd, std::vector<unsigned char> body);

    std::map<std::string, std::vector<SubEntry>> m_subs;
    std::map<std::string, QvMqttPublishOpt> m_retained;
    std::map<QvMqttClient*, ClientConnState> m_clients;
    std::deque<QvObjectPointer> m_pending;
    QvTimer* m_keepaliveTimer;
    std::string m_host = "127.0.0.1";
    size_t m_maxSubs = 1000;
    uint32_t m_maxPacket = 1 << 20;
    struct User
    {
        QvByteArray nameDigest;
        QvByteArray passDigest;
    };
    std::vector<User> m_users;
};
