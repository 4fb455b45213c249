/*
 * Holds the state that links a socket's signals to a waiting coroutine: onReadyRead fills m_queue,
 * and m_waitType tells the handlers whether to wake m_condition.
 */
#pragma once

// A UDP socket for coroutines: datagrams are queued as they arrive, and a receive waits for one.
#include "QvCore/QvByteArray.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvResult.h"
#include "QvCoroutine/QvCoSync.h"

#include <string>
#include <vector>

class QvUdpSocket;

struct QvCoUdpDatagram
{
    std::string address;
    int port = 0;
    QvByteArray data;
};

class QvCoUdpSocket : public QvObject
{
public:
    enum WaitType { WaitNone = 0, WaitReadyRead = 1 };

    explicit QvCoUdpSocket(QvObject* parent = nullptr);
    ~QvCoUdpSocket() override;

    bool bind(int port);
    void close();
    int state() const;
    // receive uses this to tell a time-out from a socket that is down.
    bool isConnected() const { return state() == 2; }
    int localPort() const;
    bool writeDatagram(const std::string& host, int port, const QvByteArray& data);
    bool writeDatagram(const std::string& host, int port, const char* data, int size);
    bool hasPendingDatagrams() const { return !m_queue.empty(); }
    // True means a datagram is queued, so a receive straight after it does not suspend.
    bool waitForReadyRead(int ms);
    QvResult<QvCoUdpDatagram> receive(int ms);

    void yield(WaitType type, int ms);
    void connectSignals();
    void onReadyRead();
    void onError(const std::string& text);

private:
    QvUdpSocket* m_socket;
    // Differs from WaitNone only while yield is suspended, for one wait at a time.
    WaitType m_waitType = WaitNone;
    QvCoCondition m_condition;
    std::vector<QvCoUdpDatagram> m_queue;
    std::string m_lastError;
};
