#pragma once
// One packet-protocol connection: in the client role it connects and performs the handshake;
// in the server role (made by QvNetServer for an accepted connection) it checks and answers it.

#include "QvCore/QvSignal.h"
#include "QvNet/QvNetObject.h"
#include "QvNet/QvNetPacketProcessor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QvNetClient : public QvNetObject
{
    QV_META_DECLARE

public:
    enum State { Unconnected = 0, Handshaking = 1, Connected = 2 };

    // What a server-role client tells its server. The server's functions reach it weakly, so that a
    // client outliving it reaches nothing.
    struct ServerLink
    {
        std::function<void(uint64_t conn)> announced; // the peer's handshake was accepted
        std::function<void(QvNetClient* client, bool announced)> ended; // every close, in any state
    };

    explicit QvNetClient(QvObject* parent = nullptr);
    // Server role, made by QvNetServer on the network thread for an accepted connection: it waits
    // for the peer's handshake and checks it against the token.
    QvNetClient(uint64_t conn, const QvNetAddr& addr, std::string token, ServerLink server);
    ~QvNetClient() override;

    void setToken(std::string token) { m_token = std::move(token); }
    std::string token() const { return m_token; }

    void connectToHost(std::string host, int port);
    void disconnectFromHost();
    // Closes at once when abort, else once pending output has gone; emits disconnected from state 2.
    void closeInternal(bool abort);
    int state() const { return m_state; }
    bool isConnected() const { return m_state == Connected; }

    // Whether the packet was queued for sending: not outside state 2, nor when it cannot be framed.
    bool sendPacket(const QvNetPack* pack);
    void sendHandPacket(const QvNetPack* pack);
    std::shared_ptr<QvNetPack> waitPacket(int ms);
    // Pumps this thread's loop until a packet of the type (-1 any) is queued; null on time-out.
    std::shared_ptr<QvNetPack> waitPacketByType(int type, int ms);
    bool waitForConnected(int ms);
    void clearPacket();
    // Emits bytesWritten once no more than `pending` bytes are unsent (at once when that holds
    // already): for a sender that waits until its peer has caught up.
    void notifyWritten(int pending);

    void setLastError(std::string text) { m_lastError = std::move(text); }
    std::string lastError() const { return m_lastError; }
    void clearLastError() { m_lastError.clear(); }

    void onNetEvent(QvNetResEvent* event) override;

    QvSignal<> connected{this};
    QvSignal<> disconnected{this};
    QvSignal<std::shared_ptr<QvNetPack>> packetReceived{this};
    // What notifyWritten asked for: pendingWriteBytes() is down to the number given there.
    QvSignal<> bytesWritten{this};
    // An attempt ended before its handshake completed (refused open, connect error, the peer's
    // close, a broken or wrong handshake), with the reason; the state is already 0. A close the
    // owner asks for is no failure.
    QvSignal<const std::string&> connectFailed{this};

private:
    // The largest frame of a handshake: a handshake packet carrying a UUID. Before its handshake
    // completes a connection may send nothing larger.
    static constexpr int kHandshakeFrameMax = QvNetPacketProcessor::kFrameHeader + 4 + 36;

    // closeInternal, then connectFailed with the reason when the handshake had not completed.
    void closeFailed(bool abort, const std::string& reason);
    void unknownHandshake(int type);
    bool queuePacket(const QvNetPack* pack);
    void onRead(const QvByteArray& data);
    void clientHandshake(const std::shared_ptr<QvNetPack>& pack);
    void serverHandshake(const std::shared_ptr<QvNetPack>& pack);
    void announce();
    void deliverQueued();
    void deliverQueuedLater();

    QvNetPacketProcessor m_processor;
    std::string m_lastError;
    bool m_waiting = false;
    int m_state = Unconnected;
    ServerLink m_server; // server role only
    bool m_serverRole = false;
    // Server role with a token: the handshake was answered, the peer has not yet proven the token
    // (its sealed answer to the reply, or any record of it that opens, does).
    bool m_awaitingProof = false;
    std::string m_token;
};
