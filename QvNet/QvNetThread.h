#pragma once
// The one network thread of the process: it owns the event engine, executes the requests
// that network objects post, and posts each connection's results back to its owner.

#include "QvCore/QvMutex.h"
#include "QvCore/QvThread.h"
#include "QvNet/QvNetEvent.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class QvNetEngine;
class QvNetObject;
struct QvNetConn;
struct QvNetReadBacklog;
class QvNetConnShares;
struct QvNetTlsContext;
class QvNetSendGate;

class QvNetThread : public QvThread
{
public:
    struct ConnInfo
    {
        QvSocketType type = QV_SOCK_NONE;
        QvObjectPointer object;
        QvNetConn* mgConn = nullptr;
        uint64_t listenConn = 0;
        std::shared_ptr<QvNetConnShares> shares; // listeners: the accepted connections still open
        int64_t readLimit = 0;
        int64_t readBudget = 0;
        int64_t lastRefillMs = 0;
        int64_t refillRemainder = 0; // byte-milliseconds not yet worth a whole byte
        std::shared_ptr<const QvSSLConfig> ssl; // null: none; a listener shares its own with what it accepts
        // Listeners with a certificate: the one TLS context of their connections, made when they
        // open, or why it could not be made (each connection then fails with it).
        std::shared_ptr<QvNetTlsContext> tlsContext;
        std::string tlsError;
        bool shutdownPending = false;
        std::shared_ptr<QvNetReadBacklog> backlog; // stream kinds: read bytes posted, not yet handled
        int64_t maxBacklog = 0; // reading pauses above it; 0 = no bound
        bool backlogFull = false;
        bool readPaused = false; // the owner asked to read nothing for now
        std::shared_ptr<QvNetWriteCount> writeCount; // owners that keep no write reports
        std::shared_ptr<QvNetSendGate> sendGate; // plain accepted HTTP: the socket lent to the owner
    };

    explicit QvNetThread(QvObject* parent);
    ~QvNetThread() override;

    static QvNetThread* instance();
    // Makes the application the parent of a thread first made off the main thread; main thread only.
    static void adoptByApplication();

    void run() override;
    void wakeUp() override;
    void requestInterruption() override;

    // Hands requests over, taking them; any thread. The network thread is woken only when it had
    // none waiting, and takes everything waiting in one go.
    void queueRequests(QvNetReqEvent* const* reqs, size_t count);
    void onNetEvent(QvNetReqEvent* req);
    void onFinished();
    void addObject(QvNetObject* object);
    void removeObject(QvNetObject* object);
    // m_mutex held; the connection's send gate, if it has one, for the object to write through.
    std::shared_ptr<QvNetSendGate> bindObject(uint64_t conn, QvNetObject* object);
    void initTls(QvNetConn* c, const QvSSLConfig& ssl, const std::string& serverName);
    // The payload of a listener's QV_NET_REQ_TLS_RENEW: the context made from the settings, or
    // null with the reason in *why; any thread.
    static std::shared_ptr<QvNetReqEventData> tlsRenewal(const QvSSLConfig& ssl, std::string* why);
    void wakeUpNet();
    static void shutdownWriteConn(QvNetConn* c);
    void printNetConnect();
    // Bytes of the connection's read results posted to its owner and not yet handled; any thread.
    int64_t unreadBytes(uint64_t conn);

private:
    friend void mg_thread_fn(QvNetConn* c, int ev, void* evData);

    void openConn(QvNetOpenReq* req, const std::shared_ptr<QvNetReqEventData>& payload);
    void writeConn(QvNetReqEvent* req, ConnInfo& info);
    static void refuseWrite(QvNetConn* c, size_t size); // warns and closes the connection at once
    void accept(QvNetConn* c, QvNetConn* listener);
    // An HTTP newcomer of the listener fits under its caps, once the oldest connection of whoever
    // holds the most is closed where one is full.
    void makeRoom(ConnInfo& l, const std::string& peer);
    // The owner named who holds an accepted HTTP connection; past the holder's share its oldest
    // other connection is closed.
    void hold(QvNetConn* c, ConnInfo& info, const std::string& holder);
    void displace(uint64_t id); // closes an accepted connection to make room
    void uncount(ConnInfo& info, const QvNetConn* c); // no longer among its listener's open ones (m_mutex held)
    void handOver(uint64_t listenId, QvNetConn* c);
    bool hasOwner(const ConnInfo& info); // its object is alive and registered
    bool takeRead(QvNetConn* c, ConnInfo& info, QvNetResEvent* res);
    void post(QvNetConn* c, QvNetResEvent* res, bool erase);
    void takeRequests();
    void flushResults();
    static void refill(ConnInfo& info);
    static bool countWrite(ConnInfo& info, long bytes);
    static bool wantsNotices(const ConnInfo& info);
    static void updateFull(QvNetConn* c, ConnInfo& info);
    void trackBacklog(ConnInfo& info); // m_mutex held

    std::unique_ptr<QvNetEngine> m_mgr;
    // Hashed: every result posted looks up its connection and checks its owner.
    std::unordered_map<uint64_t, ConnInfo> m_connMap;
    std::unordered_set<const QvObject*> m_objects;
    // Results of this turn, one event per owner (m_mutex held): the first result carries the rest.
    struct Outgoing
    {
        QvObjectPointer owner;
        QvNetResEvent* first = nullptr;
    };
    std::vector<Outgoing> m_outgoing;
    std::unordered_map<const QvObject*, size_t> m_outgoingIndex;
    QvMutex m_mutex;
    QvMutex m_inboxMutex; // guards m_inbox
    std::vector<QvNetReqEvent*> m_inbox;
    std::vector<QvNetReqEvent*> m_taking; // the requests of this turn (kept for its capacity)
};

void mg_thread_fn(QvNetConn* c, int ev, void* evData);
const char* netEventString(int netEvent);
int mgEventToNetEvent(int engineEvent);
QvNetAddr mgConnAddr(QvNetConn* c);
