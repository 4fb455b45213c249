#pragma once
// A UDP endpoint on every IPv4 interface: received datagrams are queued with their sender,
// and each write sends one datagram to a numeric address.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvSignal.h"
#include "QvNet/QvNetObject.h"

#include <deque>
#include <string>

struct QvUdpDatagram
{
    QvByteArray data;
    std::string addr; // the sender as the network thread prints it; empty when unknown
    int port = 0;
    bool truncated = false; // longer than the receive buffer: data holds only its start
};

// The target of one send, read by the network thread.
class QvUdpWriteData : public QvNetReqEventData
{
public:
    QvUdpWriteData(std::string host, int port) : host(std::move(host)), port(port) {}

    std::string host;
    int port = 0; // its low 16 bits are used
};

class QvUdpSocket : public QvNetObject
{
    QV_META_DECLARE

public:
    explicit QvUdpSocket(QvObject* parent = nullptr);
    ~QvUdpSocket() override;

    bool bind(int port); // port 0: the system picks one (localPort() tells it)
    int state() const { return m_state; } // 0 closed, 2 bound
    bool hasPendingDatagrams() const { return !m_queue.empty(); }
    QvUdpDatagram readDatagram();
    // Sends one datagram to host:port. An empty host sends to the last target or sender. False,
    // with errorString(), on an unbound socket or a host that is not a numeric address or localhost
    // (names are not resolved); nothing is sent then. A sent datagram's fate is not reported.
    bool writeDatagram(const std::string& host, int port, const char* data, int size);
    bool writeDatagram(const std::string& host, int port, const QvByteArray& data);
    std::string errorString() const { return m_error; }
    void close() { closeInternal(false); }
    void closeInternal(bool abort);
    void onNetEvent(QvNetResEvent* event) override;

    QvSignal<> readyRead{this};
    QvSignal<const std::string&> errorOccurred{this};

private:
    std::deque<QvUdpDatagram> m_queue;
    int m_state = 0;
    std::string m_error;
};
