#pragma once

// WebSocket connections and listeners for coroutines: received messages wait in two queues, and
// a coroutine takes them at once or waits for the next one with a time-out.
#include "QvCore/QvByteArray.h"
#include "QvCore/QvObject.h"
#include "QvCoroutine/QvCoSync.h"
#include "QvNet/QvNetworkRequest.h"

#include <deque>
#include <string>
#include <vector>

class QvWebSocket;
class QvWebSocketServer;

class QvCoWebSocket : public QvObject
{
public:
    enum WaitType { WaitNone = 0, WaitConnect = 1, WaitText = 2, WaitBinary = 3, WaitAny = 4 };

    explicit QvCoWebSocket(QvObject* parent = nullptr);
    // Adopts a connection: it becomes this wrapper's child.
    QvCoWebSocket(QvObject* parent, QvWebSocket* socket);
    ~QvCoWebSocket() override;

    // Discards what an earlier connection left queued. True when connected on return.
    bool connectToHost(const QvNetworkRequest& request, int timeoutMs);
    void disconnectFromHost();
    bool isConnected() const;
    // False when the connection is not up: nothing was queued.
    bool sendTextMessage(const std::string& text);
    bool sendBinaryMessage(const QvByteArray& data);
    bool getTextMessage(std::string& out);
    bool getBinaryMessage(QvByteArray& out);
    // 1: a text into `text`, 2: a binary message into `data`, 0: none. Text goes first.
    int getAnyMessage(std::string& text, QvByteArray& data);
    bool waitTextMessage(std::string& out, int timeoutMs);
    bool waitBinaryMessage(QvByteArray& out, int timeoutMs);
    int waitAnyMessage(std::string& text, QvByteArray& data, int timeoutMs);

private:
    void yield(int waitType, int timeoutMs);
    void connectSignals();
    void onConnected();
    void onDisconnected();
    void onError();
    void onTextMessageReceived(const std::string& text);
    void onBinaryMessageReceived(const QvByteArray& data);

    int m_waitType = WaitNone;
    std::deque<std::string> m_textMessages;
    std::deque<QvByteArray> m_binaryMessages;
    QvWebSocket* m_socket;
    QvCoCondition m_condition;
};

class QvCoWebSocketServer : public QvObject
{
public:
    explicit QvCoWebSocketServer(QvObject* parent = nullptr);
    ~QvCoWebSocketServer() override;

    bool listen(int port);
    bool listen(std::string host, int port);
    bool isListening() const;
    int port() const; // the bound port, also when listen asked for 0
    // Waits without limit for the next connection; null when not listening, after close(), or
    // when another waiter took the one that came. It stays this server's child.
    QvCoWebSocket* accept();
    QvCoWebSocket* getPendingSocket();
    void close();

private:
    void onAccept();

    QvWebSocketServer* m_server;
    std::vector<QvCoWebSocket*> m_pending;
    QvCoCondition m_condition;
};
