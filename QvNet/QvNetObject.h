#pragma once
// Base of every network object. It lives in its creator's thread, asks the network thread
// to open, write and close its one connection, and gets that connection's results back as
// events in its own thread (onNetEvent).

#include "QvCore/QvMutex.h"
#include "QvCore/QvObject.h"
#include "QvNet/QvNetEvent.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QvNetSendGate;

class QvNetObject : public QvObject
{
    QV_META_DECLARE

public:
    explicit QvNetObject(QvObject* parent = nullptr);
    ~QvNetObject() override;

    // While one lives, the requests this thread's network objects post are held, and go to the
    // network thread together when the outermost one ends. Handling a turn's results holds them.
    class HeldRequests
    {
    public:
        HeldRequests();
        ~HeldRequests();
        HeldRequests(const HeldRequests&) = delete;
        HeldRequests& operator=(const HeldRequests&) = delete;
        static void handOver(); // what this thread holds goes now

    private:
        bool m_outer;
    };

    bool event(QvEvent* e) override;
    // Runs on the network thread with its lock held: makes the owner of an accepted connection
    // and hands it over (handOverAccepted), or leaves the connection unowned. Must not block or
    // wait for the network thread.
    virtual void onAccept(uint64_t conn, const QvNetAddr& addr);
    virtual void onNetEvent(QvNetResEvent* event) = 0;

    bool openConn(const QvSocketInfo& info, std::shared_ptr<QvNetReqEventData> data = nullptr);
    void writeConn(SocketWrite type, const void* data, int size);
    void writeConn(SocketWrite type, QvByteArray&& data); // the buffer travels to the engine without a copy
    // Sends length bytes of the open file fd from offset after what was written, taking fd: the
    // network thread hands them to the socket itself, paced by the socket. A file that turns out
    // shorter ends the connection.
    void writeFile(int fd, int64_t offset, int64_t length);
    void closeConn(bool abort);
    void shutdownWrite();
    void setReadLimit(long bytesPerSecond);
    // Stops reading from the peer (what is on its way still arrives) until called with false:
    // the owner's own back-pressure, for a peer faster than where its bytes go.
    void pauseReading(bool paused);
    void setSslConfig(const QvSSLConfig& config);
    void setSsl(const std::string& ca, const std::string& cert, const std::string& key);
    // An open listener's new TLS settings: the connections it accepts from now on use them, those
    // open keep theirs. False, with the reason in *why, when they make no TLS context (a broken
    // certificate or key, or a pair that does not match): everything stays as it was.
    bool renewTls(const QvSSLConfig& config, std::string* why);
    void setConnAddr(const QvNetAddr& addr);
    int pendingWriteBytes() const;
    // The network thread's count of this connection's written bytes, when it keeps one.
    const std::shared_ptr<QvNetWriteCount>& writeCount() const { return m_writeCount; }
    // Handed to the network thread at once, or with the rest of the turn while one is held.
    void postReqEvent(QvNetReqEvent* req);
    void postFinRes();
    void wakeUpNet();
    void removeNetObject();

    const QvSSLConfig& sslConfig() const;
    int64_t readLimit() const { return m_readLimit; }
    int localPort() const { return m_localPort; }
    const std::string& localAddr() const { return m_localAddr; }
    int peerPort() const { return m_peerPort; }
    const std::string& peerAddr() const { return m_peerAddr; }

protected:
    // The one way every subclass connects, listens and takes over accepted connections.
    // Opens an outgoing connection of the kind to host:port; holding a connection already is a
    // programming error. False when the network thread opened nothing.
    bool connectTo(QvSocketType type, const std::string& host, int port);
    // Opens a listener of the kind on host:port, with the kind's options if it takes any; false
    // when it cannot be opened.
    bool listenOn(
        QvSocketType type, const std::string& host, int port, std::shared_ptr<QvNetReqEventData> options = nullptr);
    // For the constructor of an accepted object: it holds the connection from the start.
    void adoptAccepted(uint64_t conn, QvSocketType type, const QvNetAddr& addr);
    // Network thread, inside onAccept: binds the connection to `accepted` (made there without a
    // parent, since this listener's child list belongs to its own thread) and moves it to this
    // listener's thread, where it becomes the listener's child and `adopted` runs; deleted instead
    // when the listener is gone first (also when its thread never got to the hand-over).
    void handOverAccepted(QvNetObject* accepted, std::function<void()> adopted);
    // For the constructor of an accepted object that needs its write reports only for pacing:
    // the network thread counts the written bytes (pendingWriteBytes reads that count) and posts
    // QV_NET_EV_WRITE only while reports are asked for, so a short answer costs no report.
    void countWritesOnNetThread();
    // Asks for every write report from the one after which at most `pending` bytes are unsent on
    // (INT64_MAX: every one). True when no more than that are unsent already; the report may
    // still come then.
    bool reportWrites(int64_t pending);
    void stopWriteReports();
    // Raw bytes of a whole answer: what the socket takes at once goes straight from this thread
    // when its socket is lent (QvNetSendGate), the rest through the network thread. `owned`,
    // when given, holds the bytes and may be taken.
    void writeWhole(const char* data, int size, QvByteArray* owned);
    // For a notifyWritten(pending): true, with reports stopped, when no more than `pending` bytes
    // are unsent already; otherwise the report after which that holds is asked for.
    bool writtenDownTo(int64_t pending);
    // Turns this thread's loop until `state` (0 unconnected, 1 connecting, 2 connected) is 2 (true),
    // 0 or ms have passed (false).
    static bool waitForState(const int& state, int ms);

    uint64_t m_conn = INVALID_NET_HANDLE;
    QvSocketType m_connType = QV_SOCK_NONE;
    int m_pendingBytes = 0;
    bool m_halfClosed = false;

private:
    void postCommand(int cmd); // a request with no payload for the current connection
    // Writes what the socket takes at once, when it is lent; the bytes written.
    int sendAtOnce(const char* data, int size);
    void handleResult(QvNetResEvent* res);
    bool openAt(
        QvSocketType type, const std::string& host, int port, std::shared_ptr<QvNetReqEventData> options = nullptr);

    std::unique_ptr<const QvSSLConfig> m_ssl; // null until set: most objects never have one
    std::shared_ptr<QvNetWriteCount> m_writeCount;
    std::shared_ptr<QvNetSendGate> m_sendGate; // plain accepted HTTP connections, with m_writeCount
    int64_t m_writeTotal = 0; // bytes handed to the network thread, with m_writeCount
    int64_t m_readLimit = 0;
    int m_localPort = 0;
    std::string m_localAddr;
    int m_peerPort = 0;
    std::string m_peerAddr;
    bool m_registered = false;
    // Accepted objects handed over but not yet adopted: the network thread adds, this one takes.
    QvMutex m_pendingMutex;
    std::vector<QvNetObject*> m_pendingAccepted;
};
