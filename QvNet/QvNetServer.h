#pragma once
// The listening side of the packet protocol: each accepted connection becomes a server-role
// QvNetClient, watched until its handshake completes, then presented by connection id.

#include "QvCore/QvSignal.h"
#include "QvNet/QvNetObject.h"
#include "QvNet/QvNetPack.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class QvNetClient;
class QvLogCoalescer;
class QvTimer;

class QvNetServer : public QvNetObject
{
    QV_META_DECLARE

public:
    explicit QvNetServer(QvObject* parent = nullptr);
    ~QvNetServer() override;

    // Set before listen: accepted clients copy it on the network thread.
    void setToken(std::string token) { m_token = std::move(token); }
    std::string token() const { return m_token; }
    // A client still handshaking (handshake and hello) after timeoutMs is closed; the watch runs
    // every intervalMs.
    void setHandshakeTimeout(int timeoutMs, int intervalMs = 1000);
    // At most this many connections may be handshaking at once; one accepted beyond it takes the
    // place of the oldest still handshaking, which is closed.
    void setMaxHandshaking(int count) { m_maxHandshaking = count; }
    int maxHandshaking() const { return m_maxHandshaking; }
    // The same per peer address, so that one peer cannot take every slot; 0 or less = no cap.
    void setMaxHandshakingPerPeer(int count) { m_maxHandshakingPerPeer = count; }
    int maxHandshakingPerPeer() const { return m_maxHandshakingPerPeer; }

    bool listen(std::string host, int port);
    bool listen(int port) { return listen("0.0.0.0", port); }
    bool isListening() const { return m_conn != INVALID_NET_HANDLE; }
    void close();

    void sendPacket(uint64_t connId, const QvNetPack* pack);
    void sendPacketToAll(const QvNetPack* pack);
    void sendPacketToAllExclude(uint64_t connId, const QvNetPack* pack);
    void closeClient(uint64_t connId);
    void removeHandInfo(uint64_t connId);
    // The connected client with that id, or null.
    QvNetClient* client(uint64_t connId) const;

    void onAccept(uint64_t connId, const QvNetAddr& addr) override;
    void onNetEvent(QvNetResEvent* event) override;

    QvSignal<uint64_t> newConnection{this};
    QvSignal<uint64_t> clientDisconnected{this};
    QvSignal<uint64_t, std::shared_ptr<QvNetPack>> packetReceived{this};

private:
    void onHandTimer();
    void onClientPackReceive(uint64_t connId, std::shared_ptr<QvNetPack> pack);
    void onClientDisconnect(QvNetClient* client, bool announced);
    void registerClient(QvNetClient* client, uint64_t connId);
    int handshakingFrom(const std::string& peer) const;
    // Closes the oldest connection still handshaking, of that peer or of any; false when none is.
    bool dropOldestHandshake(const std::string* peer);

    // A child as well, so that it moves with the server to another thread.
    std::unique_ptr<QvTimer> m_handTimer;
    // Refused and timed-out handshakes: a flood of them writes a line per address and interval.
    std::unique_ptr<QvLogCoalescer> m_refusals;
    std::string m_token;
    std::map<uint64_t, QvNetClient*> m_clients;
    std::map<uint64_t, int64_t> m_hand;
    int m_handTimeoutMs = 5000;
    int m_maxHandshaking = 256;
    int m_maxHandshakingPerPeer = 32;
};
