#pragma once
// Base of every network object. It lives in its creator's thread, asks the network thread
// to open, write and close its one connection, and gets that connection's results back as
// events in its own thread (onNetEvent).

#include "QvCore/QvObject.h"
#include "QvNet/QvNetEvent.h"

#include <cstdint>
#include <memory>
#include <string>

class QvNetObject : public QvObject
{
    QV_META_DECLARE

public:
    explicit QvNetObject(QvObject* parent = nullptr);
    ~QvNetObject() override;

    bool event(QvEvent* e) override;
    // Runs on the network thread with its lock held: returns the owner of an accepted
    // connection, or null. Must not block or wait for the network thread.
    virtual QvNetObject* onAccept(unsigned long conn, const QvNetAddr& addr);
    virtual void onNetEvent(QvNetResEvent* event) = 0;

    bool openConn(const QvSocketInfo& info, std::shared_ptr<QvNetReqEventData> data = nullptr);
    void writeConn(SocketWrite type, const void* data, int size);
    void closeConn(bool abort);
    void shutdownWrite();
    void setReadLimit(long bytesPerSecond);
    void setSslConfig(const QvSSLConfig& config) { m_ssl = config; }
    void setSsl(const std::string& ca, const std::string& cert, const std::string& key);
    void setConnAddr(const QvNetAddr& addr);
    int pendingWriteBytes() const { return m_pendingBytes; }
    void postReqEvent(QvNetReqEvent* req);
    void postFinRes();
    void wakeUpNet();
    void removeNetObject();

    const QvSSLConfig& sslConfig() const { return m_ssl; }
    int64_t readLimit() const { return m_readLimit; }
    int localPort() const { return m_localPort; }
    const std::string& localAddr() const { return m_localAddr; }
    int peerPort() const { return m_peerPort; }
    const std::string& peerAddr() const { return m_peerAddr; }

protected:
    uint64_t m_conn = INVALID_NET_HANDLE;
    int m_connType = 0;
    int m_pendingBytes = 0;
    bool m_halfClosed = false;

private:
    void postCommand(int cmd); // a request with no payload for the current connection

    QvSSLConfig m_ssl;
    int64_t m_readLimit = 0;
    int m_localPort = 0;
    std::string m_localAddr;
    int m_peerPort = 0;
    std::string m_peerAddr;
    bool m_registered = false;
};
