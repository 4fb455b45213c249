#pragma once

// TCP connections and listeners for coroutines: what arrives is buffered by the wrapper, and
// reads wait for it with a time-out.
#include "QvCore/QvByteArray.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvResult.h"
#include "QvCoroutine/QvCoSync.h"

#include <string>
#include <vector>

class QvTcpSocket;
class QvTcpServer;

class QvCoTcpSocket : public QvObject
{
public:
    enum WaitType { WaitNone = 0, WaitConnect = 1, WaitReadyRead = 2 };

    explicit QvCoTcpSocket(QvObject* parent = nullptr);
    // Takes over an accepted connection: it becomes this wrapper's child and dies with it.
    QvCoTcpSocket(QvObject* parent, QvTcpSocket* accepted);
    ~QvCoTcpSocket() override;

    bool connectToHost(std::string host, int port, int ms);
    // False once the connection is not up; true after a time-out while it stands.
    bool waitForReadyRead(int ms);
    QvResult<QvByteArray> readAll(int ms);
    // Exactly n bytes. A read that fails leaves what it had collected buffered for the next read.
    QvResult<QvByteArray> read(int n, int ms);
    // False when the connection is not up: nothing was queued.
    bool write(const QvByteArray& data);
    bool write(const char* data, int size);
    void disconnectFromHost();
    int state() const;
    bool isConnected() const { return state() == 2; }
    QvTcpSocket* socket() const { return m_socket; }

    void yield(WaitType type, int ms);
    void connectSignals();
    void onConnected();
    void onDisconnected();
    void onReadyRead();
    void onError(const std::string& text);

private:
    QvTcpSocket* m_socket;
    WaitType m_waitType = WaitNone;
    QvCoCondition m_condition;
    QvByteArray m_buffer;
};

class QvCoTcpServer : public QvObject
{
    QV_META_DECLARE

public:
    explicit QvCoTcpServer(QvObject* parent = nullptr);
    ~QvCoTcpServer() override;

    bool listen(int port);
    bool listen(std::string host, int port);
    bool isListening() const;
    int port() const; // the bound port, also when listen asked for 0
    // The oldest accepted connection, null after a time-out, when not listening or after close().
    // The connection stays this server's child until the server is destroyed, whichever
    // coroutine uses it; its user may delete it (which disconnects) or give it another parent.
    QvCoTcpSocket* accept(int ms);
    void close();
    void onAccept();

private:
    QvTcpServer* m_server;
    std::vector<QvCoTcpSocket*> m_pending;
    QvCoCondition m_condition;
};
