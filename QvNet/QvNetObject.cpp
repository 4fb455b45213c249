/*
 * Turns calls made in an object's own thread into request events for the network thread, and
 * passes the results that come back to onNetEvent. Requests go through postReqEvent, singly or as
 * one batch per turn; openConn bypasses it and waits for its answer. The bytes handed over, less
 * those counted as written, give the unsent amount that paces a writer. An accepted object is
 * bound on the network thread, then adopted by its listener in the listener's thread.
 */
#include "QvNet/QvNetObject.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvAssert.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvElapsedTimer.h"
#include "QvCore/QvMutex.h"
#include "QvCore/QvThread.h"
#include "QvNet/engine/QvNetSendGate.h"
#include "QvNet/QvNetThread.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

QV_META_DEFINE(QvNetObject, QvObject);

namespace {

thread_local std::vector<QvNetReqEvent*> t_heldList;
thread_local std::vector<QvNetReqEvent*>* t_held = nullptr; // the list while requests are held

} // namespace

// A nested hold finds t_held already set and changes nothing, so a handler that makes its own hold
// cannot release the batch early.
QvNetObject::HeldRequests::HeldRequests() : m_outer(t_held == nullptr)
{
    if (m_outer)
        t_held = &t_heldList;
}

QvNetObject::HeldRequests::~HeldRequests()
{
    if (!m_outer)
        return;
    // Must come before t_held is cleared: handOver returns at once on a null list, and the
    // requests would stay behind in t_heldList.
    handOver();
    t_held = nullptr;
}

void QvNetObject::HeldRequests::handOver()
{
    if (!t_held || t_held->empty())
        return;
    QvNetThread::instance()->queueRequests(t_held->data(), t_held->size());
    t_held->clear();
}

QvNetObject::QvNetObject(QvObject* parent) : QvObject(parent)
{
    QvNetThread::instance()->addObject(this);
    m_registered = true;
}

QvNetObject::~QvNetObject() { removeNetObject(); }

void QvNetObject::removeNetObject()
{
    // Subclasses call this first in their destructors; the base's call then does nothing.
    if (!m_registered)
        return;
    m_registered = false;
    QvNetThread::instance()->removeObject(this);
    // No onAccept runs any more; what was handed over and never adopted has no other owner. Its
    // hand-over event is bound to it and goes with it.
    std::vector<QvNetObject*> pending;
    {
        QvMutexLocker lock(&m_pendingMutex);
        // Taken out under the lock but deleted after it, so no destructor runs with the mutex
        // held.
        pending.swap(m_pendingAccepted);
    }
    for (QvNetObject* accepted : pending)
        delete accepted;
}

void QvNetObject::onAccept(uint64_t, const QvNetAddr&) {}

bool QvNetObject::event(QvEvent* e)
{
    if (e->type() != QvEvent::NetResult)
        return QvObject::event(e);
    auto* res = static_cast<QvNetResEvent*>(e);
    QvObjectPointer self = guardPointer();
    // Spans the main result and all following ones, so whatever their handlers post leaves as one
    // batch, also when the loop stops early.
    HeldRequests held;
    handleResult(res);
    for (const auto& next : res->following) {
        if (!self.object())
            break; // a handler deleted this object; nothing more is its to handle
        handleResult(next.get());
    }
    return true;
}

void QvNetObject::handleResult(QvNetResEvent* res)
{
    // Stored before the handler runs, so onNetEvent already reads the new addresses from this
    // object.
    if (auto* addr = dynamic_cast<QvNetAddrResData*>(res->resData.get()))
        setConnAddr(addr->addr);
    onNetEvent(res);
    if (res->netEvent == QV_NET_EV_EOF)
        postFinRes();
}

// Blocks the calling thread until the network thread has filled in the answer. The wait is also
// what lets the request point at objects on this stack. It does not use postReqEvent, since under
// a hold the request would stay in this thread's list while the thread sleeps on the semaphore.
bool QvNetObject::openConn(const QvSocketInfo& info, std::shared_ptr<QvNetReqEventData> data)
{
    QV_ASSERT_X(m_conn == INVALID_NET_HANDLE, "m_conn == INVALID_NET_HANDLE");
    QvSemaphore done(0);
    QvNetOpenReq open;
    open.type = info.type;
    open.addr = info.addr;
    open.extra = info.extra;
    open.object = this;
    auto* req = new QvNetReqEvent;
    req->cmd = QV_NET_REQ_OPEN;
    req->openReq = &open;
    req->semaphore = &done;
    req->reqData = std::move(data);
    HeldRequests::handOver(); // held requests were made first and go first
    QvNetReqEvent* const open1[] = {req};
    QvNetThread::instance()->queueRequests(open1, 1);
    done.acquire();
    // Handle 0 means nothing was opened; the members are left as they were.
    if (open.conn == 0)
        return false;
    m_conn = open.conn;
    m_connType = info.type;
    m_localPort = open.localPort;
    m_localAddr = open.localAddr;
    m_halfClosed = false;
    return true;
}

bool QvNetObject::openAt(
    QvSocketType type, const std::string& host, int port, std::shared_ptr<QvNetReqEventData> options)
{
    QvSocketInfo info;
    info.type = type;
    info.addr = host + ":" + std::to_string(port);
    return openConn(info, std::move(options));
}

bool QvNetObject::connectTo(QvSocketType type, const std::string& host, int port)
{
    QV_ASSERT_X(!m_conn, "!m_conn");
    if (!openAt(type, host, port))
        return false;
    m_pendingBytes = 0;
    return true;
}

bool QvNetObject::listenOn(
    QvSocketType type, const std::string& host, int port, std::shared_ptr<QvNetReqEventData> options)
{
    return openAt(type, host, port, std::move(options));
}

void QvNetObject::adoptAccepted(uint64_t conn, QvSocketType type, const QvNetAddr& addr)
{
    m_conn = conn;
    m_connType = type;
    setConnAddr(addr);
}

// A non-null m_writeCount is what makes later writes add to m_writeTotal, so this belongs before
// the first write; bytes queued earlier would be missing from the total.
void QvNetObject::countWritesOnNetThread() { m_writeCount = std::make_shared<QvNetWriteCount>(); }

bool QvNetObject::reportWrites(int64_t pending)
{
    if (!m_writeCount)
        return true;
    // Stored before the count is read again, as the network thread adds before it reads the
    // mark: one of the two sees the other, so a report reached meanwhile is not lost.
    m_writeCount->reportAt = pending >= m_writeTotal ? 0 : m_writeTotal - pending;
    return m_writeTotal - m_writeCount->written.load() <= pending;
}

void QvNetObject::stopWriteReports()
{
    if (m_writeCount)
        m_writeCount->reportAt = INT64_MAX;
}

bool QvNetObject::writtenDownTo(int64_t pending)
{
    if (!reportWrites(pending))
        return false;
    stopWriteReports();
    return true;
}

int QvNetObject::pendingWriteBytes() const
{
    if (!m_writeCount)
        return m_pendingBytes;
    // The difference is 64 bits wide but the result is an int: 3,000,000,000 unsent bytes are
    // returned as 2,147,483,647.
    return static_cast<int>(std::clamp<int64_t>(m_writeTotal - m_writeCount->written.load(), 0, INT_MAX));
}

void QvNetObject::handOverAccepted(QvNetObject* accepted, std::function<void()> adopted)
{
    // Bound while only this thread knows it: once handed over, its thread may close it (dropping
    // its write count) or delete it at any moment.
    accepted->m_sendGate = QvNetThread::instance()->bindObject(accepted->m_conn, accepted);
    accepted->moveToThread(thread());
    {
        QvMutexLocker lock(&m_pendingMutex);
        // Listed before the adoption is posted. In the other order the adoption could run first
        // and find nothing to erase, and the late entry would make removeNetObject delete an
        // object that is already the listener's child.
        m_pendingAccepted.push_back(accepted);
    }
    QvObjectPointer listener = guardPointer();
    // Runs in the thread the object was moved to, which is the listener's own, so the parent can
    // be set there. The listener is held only by a guard, because it may be gone by then.
    runOnObject(accepted->guardPointer(), [accepted, listener, adopted = std::move(adopted)] {
        auto* self = static_cast<QvNetObject*>(listener.object());
        if (!self) {
            accepted->deleteLater();
            return;
        }
        {
            QvMutexLocker lock(&self->m_pendingMutex);
            std::erase(self->m_pendingAccepted, accepted);
        }
        accepted->setParent(self);
        if (adopted)
            adopted();
    });
}

void QvNetObject::writeConn(SocketWrite type, const void* data, int size)
{
    writeConn(type, QvByteArray(static_cast<const char*>(data), size));
}

void QvNetObject::writeConn(SocketWrite type, QvByteArray&& data)
{
    if (m_halfClosed) {
        qvWarning() << "write after end(半关闭), 丢弃 " << data.size() << " 字节";
        return;
    }
    // Counted while data still holds its bytes, and before the network thread can write any of
    // them, so the written count does not run ahead of the total.
    if (m_writeCount)
        m_writeTotal += data.size();
    auto* req = new QvNetReqEvent;
    req->cmd = QV_NET_REQ_WRITE;
    req->conn = m_conn;
    req->writeType = type;
    req->data = std::move(data);
    postReqEvent(req);
}

// Only the tail the socket did not take is posted. Of 1000 bytes with 300 sent, the last 700 go
// on, either from data + 300 or by cutting 300 off the front of owned and giving it away. So owned
// must hold the same bytes as data.
void QvNetObject::writeWhole(const char* data, int size, QvByteArray* owned)
{
    const int sent = sendAtOnce(data, size);
    if (sent == size)
        return;
    if (!owned) {
        writeConn(SocketWrite_Raw, data + sent, size - sent);
        return;
    }
    owned->remove(0, sent);
    writeConn(SocketWrite_Raw, std::move(*owned));
}

int QvNetObject::sendAtOnce(const char* data, int size)
{
    // Only bytes no write report is asked for: the network thread would post none for them.
    if (!m_sendGate || m_halfClosed || size <= 0 || m_writeCount->reportAt.load() != INT64_MAX)
        return 0;
    const auto sent = static_cast<int>(m_sendGate->trySend(data, static_cast<size_t>(size)));
    // Both counts rise by the same number, which leaves the unsent amount unchanged. The total
    // goes first so that written does not pass it.
    m_writeTotal += sent;
    m_writeCount->written += sent;
    return sent;
}

// Closes the file when nobody has released it, so a request dropped on the way does not leak the
// descriptor.
QvNetFileReqData::~QvNetFileReqData()
{
    if (fd >= 0)
        ::close(fd);
}

// Leaves -1 behind, so the destructor closes nothing and the caller now has to close the
// descriptor.
int QvNetFileReqData::release() { return std::exchange(fd, -1); }

void QvNetObject::writeFile(int fd, int64_t offset, int64_t length)
{
    // Wrapped before the checks: the early return below then closes fd too, as this call has taken
    // it.
    auto file = std::make_shared<QvNetFileReqData>(fd, offset, length);
    if (m_halfClosed || m_conn == INVALID_NET_HANDLE) {
        qvWarning() << "file write on a closed or half-closed connection, dropped";
        return;
    }
    if (m_writeCount)
        m_writeTotal += length;
    auto* req = new QvNetReqEvent;
    req->cmd = QV_NET_REQ_SEND_FILE;
    req->conn = m_conn;
    req->reqData = std::move(file);
    postReqEvent(req);
}

void QvNetObject::postCommand(int cmd)
{
    auto* req = new QvNetReqEvent;
    req->cmd = cmd;
    req->conn = m_conn;
    postReqEvent(req);
}

void QvNetObject::closeConn(bool abort)
{
    if (m_conn == INVALID_NET_HANDLE)
        return;
    // Posted before the fields are reset, because the request takes its handle from m_conn and
    // postReqEvent asserts that the two match.
    postCommand(abort ? QV_NET_REQ_ABORT : QV_NET_REQ_CLOSE);
    m_conn = INVALID_NET_HANDLE;
    m_connType = QV_SOCK_NONE;
    m_pendingBytes = 0;
    m_writeCount.reset();
    m_sendGate.reset();
    m_writeTotal = 0;
    m_localPort = 0;
    m_peerPort = 0;
    m_localAddr.clear();
    m_peerAddr.clear();
    m_halfClosed = false;
}

void QvNetObject::shutdownWrite()
{
    if (m_conn == INVALID_NET_HANDLE)
        return;
    postCommand(QV_NET_REQ_SHUTDOWN_WRITE);
    // The handle is kept, so results still arrive and closeConn is still needed; only further
    // writes are dropped.
    m_halfClosed = true;
}

void QvNetObject::setReadLimit(long bytesPerSecond)
{
    m_readLimit = bytesPerSecond < 0 ? 0 : bytesPerSecond;
    auto* req = new QvNetReqEvent;
    req->cmd = QV_NET_REQ_READ_LIMIT;
    req->conn = m_conn;
    req->value = m_readLimit;
    postReqEvent(req);
}

void QvNetObject::pauseReading(bool paused)
{
    auto* req = new QvNetReqEvent;
    req->cmd = QV_NET_REQ_READ_PAUSE;
    req->conn = m_conn;
    req->value = paused ? 1 : 0;
    postReqEvent(req);
}

void QvNetObject::setSslConfig(const QvSSLConfig& config) { m_ssl = std::make_unique<const QvSSLConfig>(config); }

// The reference holds until the next setSslConfig, which replaces the object. Without settings it
// refers to one shared default configuration.
const QvSSLConfig& QvNetObject::sslConfig() const
{
    static const QvSSLConfig none;
    return m_ssl ? *m_ssl : none;
}

bool QvNetObject::renewTls(const QvSSLConfig& config, std::string* why)
{
    // Made here: the network thread only swaps it in, and a failure is told to the caller.
    std::shared_ptr<QvNetReqEventData> renewal = QvNetThread::tlsRenewal(config, why);
    if (!renewal)
        return false;
    setSslConfig(config);
    // Without an open connection only the stored settings change.
    if (m_conn != INVALID_NET_HANDLE) {
        auto* req = new QvNetReqEvent;
        req->cmd = QV_NET_REQ_TLS_RENEW;
        req->conn = m_conn;
        req->reqData = std::move(renewal);
        postReqEvent(req);
    }
    return true;
}

// Builds a fresh configuration, so settings other than these three go back to their defaults.
void QvNetObject::setSsl(const std::string& ca, const std::string& cert, const std::string& key)
{
    QvSSLConfig config;
    config.ca = ca;
    config.cert = cert;
    config.key = key;
    setSslConfig(config);
}

// Merges instead of replacing: empty strings and zero ports leave the known value alone, so a
// result that carries only the peer's side keeps the local address and port.
void QvNetObject::setConnAddr(const QvNetAddr& addr)
{
    if (!addr.localAddr.empty())
        m_localAddr = addr.localAddr;
    if (addr.localPort != 0)
        m_localPort = addr.localPort;
    if (!addr.peerAddr.empty())
        m_peerAddr = addr.peerAddr;
    if (addr.peerPort != 0)
        m_peerPort = addr.peerPort;
}

void QvNetObject::postReqEvent(QvNetReqEvent* req)
{
    QV_ASSERT_X(req->conn == m_conn, "req->conn == m_conn");
    // Told before the request is held or queued, so the gate knows of it by the next direct send.
    if (m_sendGate)
        m_sendGate->posted();
    if (t_held)
        t_held->push_back(req);
    else
        QvNetThread::instance()->queueRequests(&req, 1);
}

// Does nothing when the connection was already closed on this side, for instance by the handler
// that saw the end.
void QvNetObject::postFinRes()
{
    if (m_conn != INVALID_NET_HANDLE)
        postCommand(QV_NET_REQ_FIN_CLOSE);
}

void QvNetObject::wakeUpNet() { QvNetThread::instance()->wakeUpNet(); }

// The state is a reference because the events processed here change it; it must outlive the wait.
// Time is checked before state, so a connection made after the deadline still gives false, as does
// ms of 0 or less. With ms 50 the checks fall at about 0, 20 and 40, and the one near 60 gives up.
bool QvNetObject::waitForState(const int& state, int ms)
{
    QvElapsedTimer timer;
    timer.start();
    for (;;) {
        if (ms <= 0 || timer.hasExpired(ms))
            return false;
        if (state == 2)
            return true;
        if (state == 0)
            return false;
        qvApp->processEvents();
        QvThread::msleep(20);
    }
}
