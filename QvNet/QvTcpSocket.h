#pragma once
// TCP client socket (optionally TLS) and TCP listener on the network thread.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvSignal.h"
#include "QvNet/QvNetObject.h"

#include <cstdint>
#include <deque>
#include <string>

class QvTcpSocket : public QvNetObject
{
    QV_META_DECLARE

public:
    explicit QvTcpSocket(QvObject* parent = nullptr);
    // An accepted connection, made by QvTcpServer on the network thread: connected from the start.
    QvTcpSocket(uint64_t conn, const QvNetAddr& addr);
    ~QvTcpSocket() override;

    void connectToHost(std::string host, int port);
    int state() const { return m_state; } // 0 unconnected, 1 connecting, 2 connected
    bool isConnected() const { return m_state == 2; }
    bool waitForConnected(int ms);
    bool waitForReadyRead(int ms);
    int read(char* data, int maxSize);
    QvByteArray readAll();
    void write(const QvByteArray& data);
    void write(const char* data, int size);
    void write(QvByteArray&& data); // the buffer travels to the network thread without a copy
    // Emits bytesWritten once no more than `pending` bytes are unsent (at once when that holds
    // already): for a writer that waits until its peer has caught up.
    void notifyWritten(int pending);
    void shutdownWrite();
    void endWrite();
    void disconnectFromHost() { closeInternal(false); }
    void close() { closeInternal(false); }
    void abort() { closeInternal(true); }
    void closeInternal(bool abort);
    void onNetEvent(QvNetResEvent* event) override;

    QvSignal<> connected{this};
    QvSignal<> disconnected{this};
    QvSignal<> readyRead{this};
    QvSignal<> readChannelFinished{this};
    // What notifyWritten asked for: pendingWriteBytes() is down to the number given there.
    QvSignal<> bytesWritten{this};
    QvSignal<const std::string&> errorOccurred{this};

private:
    bool waitFor(int ms, bool (*done)(const QvTcpSocket*));
    void clearBuffer();

    QvByteArray m_buffer;
    int m_readPos = 0; // bytes of m_buffer already read: reading in small pieces moves no rest
    int m_state = 0;
};

class QvTcpServer : public QvNetObject
{
public:
    explicit QvTcpServer(QvObject* parent = nullptr);
    ~QvTcpServer() override;

    bool listen(std::string host, int port);
    bool listen(int port) { return listen("0.0.0.0", port); }
    bool isListening() const { return m_conn != INVALID_NET_HANDLE; }
    int port() const { return m_port; }
    void close();
    QvTcpSocket* nextPendingConnection();
    void onAccept(uint64_t connId, const QvNetAddr& addr) override;
    void onNetEvent(QvNetResEvent* event) override;

    QvSignal<> newConnection{this};

private:
    int m_port = 0;
    std::deque<QvTcpSocket*> m_pending;
};
