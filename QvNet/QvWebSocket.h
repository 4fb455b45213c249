#pragma once
// WebSocket connection (client, or the server side of an accepted one) and WebSocket listener on
// the network thread. The engine does the upgrade, framing, masking, pongs and the close
// handshake; these add the states, signals, pending-byte count and a ping watchdog.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvSignal.h"
#include "QvCore/QvTimer.h"
#include "QvNet/QvNetObject.h"
#include "QvNet/QvNetworkRequest.h"

#include <cstdint>
#include <deque>
#include <string>

class QvWebSocket : public QvNetObject
{
    QV_META_DECLARE

public:
    explicit QvWebSocket(QvObject* parent = nullptr);
    ~QvWebSocket() override;

    // A "ws://" or "wss://" URL; the request's headers join the upgrade request.
    void connectToHost(const QvNetworkRequest& request);
    void connectToHost(const std::string& url);
    bool waitForConnected(int ms);
    int state() const { return m_state; } // 0 unconnected, 1 connecting, 2 connected
    bool isConnected() const { return m_state == 2; }
    void sendTextMessage(const std::string& text);
    void sendBinaryMessage(const QvByteArray& data);
    void sendPing();
    void setAutoPing(bool enable, int intervalMs, int timeoutMs);
    void startAutoPing();
    void stopAutoPing();
    void onPongReceived();
    void onPingTick();
    void disconnectFromHost();
    void closeInternal(bool abort);
    void onNetEvent(QvNetResEvent* event) override;

    QvSignal<> connected{this};
    QvSignal<> disconnected{this};
    QvSignal<const std::string&> textMessageReceived{this};
    QvSignal<const QvByteArray&> binaryMessageReceived{this};
    QvSignal<> errorOccurred{this};

private:
    friend class QvWebSocketServer;
    void send(SocketWrite kind, const char* data, int size);

    int m_state = 0;
    bool m_autoPing = false;
    int m_pingIntervalMs = 15000;
    int m_pongTimeoutMs = 5000;
    QvTimer* m_pingTimer;
    int64_t m_lastPingMs = 0;
    bool m_pongReceived = true;
};

class QvWebSocketServer : public QvNetObject
{
    QV_META_DECLARE

public:
    explicit QvWebSocketServer(QvObject* parent = nullptr);
    ~QvWebSocketServer() override;

    bool listen(std::string host, int port); // false when it cannot listen there
    bool listen(int port) { return listen("0.0.0.0", port); }
    bool isListening() const { return m_conn != INVALID_NET_HANDLE; }
    void close();
    // The oldest upgraded connection not yet taken, or null; it stays the server's child.
    QvWebSocket* nextPendingConnection();
    void onAccept(uint64_t connId, const QvNetAddr& addr) override;
    void onNetEvent(QvNetResEvent* event) override;

    QvSignal<> newConnection{this};

private:
    std::deque<QvWebSocket*> m_pending;
};
