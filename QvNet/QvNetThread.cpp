#include "QvNet/QvNetThread.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvAssert.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvDriver.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvScopeGuard.h"
#include "QvNet/QvMqttPacket.h"
#include "QvNet/QvNetConfig.h"
#include "QvNet/QvNetConnShares.h"
#include "QvNet/QvNetObject.h"
#include "QvNet/engine/QvNetSendGate.h"
#include "QvNet/QvUdpSocket.h"
#include "QvNet/QvUrl.h"
#include "QvNet/engine/QvNetClientTarget.h"
#include "QvNet/engine/QvNetEngine.h"
#include "QvNet/engine/QvNetEngineHttpServer.h"
#include "QvNet/engine/QvNetEngineMqtt.h"
#include "QvNet/engine/QvNetEngineWebSocket.h"
#include "QvNet/engine/QvNetReadBuffers.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

QvMutex s_instanceMutex;
QvNetThread* s_instance = nullptr;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

QvByteArray leInt32(int value)
{
    char b[4];
    for (int i = 0; i < 4; ++i)
        b[i] = char((uint32_t(value) >> (8 * i)) & 0xff);
    return QvByteArray(b, 4);
}

// HTTP framing limits from the configuration. A body travels as one QvByteArray, whose size is
// a signed 32-bit number.
// A message travels as one QvByteArray, whose size is a signed 32-bit number.
uint64_t wsMaxMessage()
{
    return static_cast<uint64_t>(std::clamp<int64_t>(QvNet::config().wsMaxMessage, 0, INT32_MAX));
}

QvNetHttpServerLimits httpLimits()
{
    const QvNetConfig config = QvNet::config();
    QvNetHttpServerLimits limits;
    int head = std::clamp(config.httpMaxHead, 1, 1 << 30);
    limits.headBytes = static_cast<size_t>(head);
    limits.bodyBytes = static_cast<uint64_t>(std::clamp<int64_t>(config.httpMaxBody, 0, INT32_MAX));
    limits.headTimeoutMs = config.httpHeadTimeoutMs;
    limits.bodyTimeoutMs = config.httpBodyTimeoutMs;
    limits.requestTimeoutMs = config.httpRequestTimeoutMs;
    limits.stallTimeoutMs = config.httpStallTimeoutMs;
    limits.stallBytes = static_cast<uint64_t>(std::max<int64_t>(0, config.httpSendBound));
    limits.streamBacklogBytes = static_cast<uint64_t>(std::max<int64_t>(0, config.httpStreamBacklog));
    limits.idleTimeoutMs = config.httpIdleTimeoutMs;
    limits.sendTimeoutMs = config.httpSendTimeoutMs;
    limits.maxConnections = config.httpMaxConnections;
    limits.maxConnectionsPerPeer = config.httpMaxConnectionsPerPeer;
    limits.maxConnectionsPerHolder = config.httpMaxConnectionsPerHolder;
    limits.uncappedPeers = config.httpUncappedPeers;
    limits.pieceBacklogBytes = config.maxReadBacklog; // body pieces are read results of their own kind
    return limits;
}

QvNetTlsOpts tlsOpts(const QvSSLConfig& ssl, const std::string& serverName)
{
    QvNetTlsOpts opts;
    opts.ca = ssl.ca;
    opts.cert = ssl.cert;
    opts.key = ssl.key;
    opts.name = serverName;
    opts.skipVerify = ssl.skipVerify;
    return opts;
}

} // namespace

namespace {

// A read result that gives its bytes, and the buffer that held them, back once deleted: after its
// owner handled it, or at once when it found no owner.
class ReadResult : public QvNetResEvent
{
public:
    ~ReadResult() override
    {
        if (backlog)
            backlog->release(size, std::move(data));
    }

    std::shared_ptr<QvNetReadBacklog> backlog;
    int64_t size = 0;
};

// A listener's new TLS settings with the context made from them.
class TlsRenewal : public QvNetReqEventData
{
public:
    std::shared_ptr<const QvSSLConfig> ssl;
    std::shared_ptr<QvNetTlsContext> context;
};

// One turn's results for the owners on one thread, handled there in one go, so that what they
// write meanwhile reaches the network thread in one hand-over.
class ResultBatch
{
public:
    void add(const QvObjectPointer& owner, QvNetResEvent* res)
    {
        m_items.push_back({owner, std::unique_ptr<QvNetResEvent>(res)});
    }

    void deliver()
    {
        QvNetObject::HeldRequests held;
        QvThread* here = QvThread::currentThread();
        for (auto& [owner, res] : m_items) {
            QvObject* object = owner.object();
            if (!object)
                continue; // gone, maybe by an earlier owner's handler
            if (object->thread() != here)
                QvApplication::postEvent(object, res.release()); // moved since the turn
            else
                here->notify(object, res.get());
            res.reset();
        }
    }

private:
    std::vector<std::pair<QvObjectPointer, std::unique_ptr<QvNetResEvent>>> m_items;
};

} // namespace

QvNetThread::QvNetThread(QvObject* parent) : QvThread(parent), m_mgr(std::make_unique<QvNetEngine>())
{
    moveToThread(this);
    setObjectName("net_thread");
    const QvNetConfig config = QvNet::config();
    setConfig({8192, config.threadArg1, config.threadArg2});
    const char* log = std::getenv("QVNET_MG_LOG");
    m_mgr->setLogLevel(log && *log ? 1 : 0);
    m_mgr->setDnsServers(config.dns4, config.dns6);
    connect(&finished, this, &QvNetThread::onFinished);
}

QvNetThread::~QvNetThread()
{
    quit();
    wait();
    takeRequests(); // an open waiting for its answer must not wait forever; the rest goes too
    m_mgr.reset(); // closes what is left; the close results still reach registered owners
    flushResults();
    {
        QvMutexLocker lock(&s_instanceMutex);
        s_instance = nullptr;
    }
    m_connMap.clear();
    m_objects.clear();
}

void QvNetThread::adoptByApplication()
{
    QvMutexLocker lock(&s_instanceMutex);
    if (s_instance && !s_instance->parent())
        s_instance->setParent(qvApp);
}

namespace {
// An application that ends before its loop ran the posted adoption still owns, and so ends, the thread.
const QvDriverRegistration adoption(QvDriver::NetworkThreadOrder, nullptr, QvNetThread::adoptByApplication);
} // namespace

QvNetThread* QvNetThread::instance()
{
    QvMutexLocker lock(&s_instanceMutex);
    if (!s_instance) {
        // The application's child list belongs to the main thread: a first network object made
        // on another thread leaves the adoption to the main thread's loop.
        bool onMain = qvApp->currentThread() == qvApp->mainThread();
        s_instance = new QvNetThread(onMain ? qvApp : nullptr);
        if (!onMain)
            runOnObject(qvApp, adoptByApplication);
        s_instance->start();
    }
    return s_instance;
}

void QvNetThread::run()
{
    while (!isRequestInterruption()) {
        m_mgr->setRecvCap(static_cast<size_t>(static_cast<unsigned>(QVNET_MAX_RECV)));
        // Connections' deadlines are the engine's timers, requests and posted events wake it: with
        // nothing due the thread sleeps until something comes.
        m_mgr->poll(nextTimerMs());
        takeRequests();
        processEvents();
        flushResults();
    }
}

void QvNetThread::queueRequests(QvNetReqEvent* const* reqs, size_t count)
{
    if (count == 0)
        return;
    bool wake;
    {
        QvMutexLocker lock(&m_inboxMutex);
        wake = m_inbox.empty();
        m_inbox.insert(m_inbox.end(), reqs, reqs + count);
    }
    if (wake)
        m_mgr->wakeUp();
}

void QvNetThread::takeRequests()
{
    {
        QvMutexLocker lock(&m_inboxMutex);
        m_taking.swap(m_inbox);
    }
    for (QvNetReqEvent* req : m_taking) {
        std::unique_ptr<QvNetReqEvent> owned(req);
        onNetEvent(req);
    }
    m_taking.clear();
}

void QvNetThread::flushResults()
{
    std::vector<std::pair<QvThread*, std::shared_ptr<ResultBatch>>> batches;
    {
        QvMutexLocker lock(&m_mutex);
        for (Outgoing& out : m_outgoing) {
            QvObject* owner = out.owner.object();
            if (!owner || !m_objects.count(owner)) {
                delete out.first;
                continue;
            }
            QvThread* thread = owner->thread();
            auto at =
                std::find_if(batches.begin(), batches.end(), [thread](const auto& b) { return b.first == thread; });
            if (at == batches.end())
                at = batches.insert(batches.end(), {thread, std::make_shared<ResultBatch>()});
            at->second->add(out.owner, out.first);
        }
        m_outgoing.clear();
        m_outgoingIndex.clear();
        // Posted under the lock: an owner's removal waits for it, so the thread it lives in cannot
        // be destroyed between the check above and the post.
        for (auto& [thread, batch] : batches)
            runOnThread(thread, [batch] { batch->deliver(); });
    }
}

void QvNetThread::wakeUp()
{
    QvThread::wakeUp();
    if (m_mgr)
        m_mgr->wakeUp();
}

void QvNetThread::requestInterruption()
{
    QvThread::requestInterruption();
    if (m_mgr)
        m_mgr->wakeUp();
}

void QvNetThread::wakeUpNet() { m_mgr->wakeUp(); }

void QvNetThread::onFinished() { moveToThread(parent()->thread()); }

void QvNetThread::addObject(QvNetObject* object)
{
    // On the network thread this runs inside onAccept, with m_mutex already held.
    if (currentThreadId() == id()) {
        m_objects.insert(object);
        return;
    }
    QvMutexLocker lock(&m_mutex);
    m_objects.insert(object);
    if (m_objects.size() == 1 && !isRunning())
        start();
}

void QvNetThread::removeObject(QvNetObject* object)
{
    QvMutexLocker lock(&m_mutex);
    m_objects.erase(object);
    m_outgoingIndex.erase(object); // its results of this turn are dropped at the flush
    // Its entries are left as they are, an old connection still closing among them: a result for
    // one finds its owner unregistered (or its pointer empty) and is dropped.
}

std::shared_ptr<QvNetSendGate> QvNetThread::bindObject(uint64_t conn, QvNetObject* object)
{
    auto it = m_connMap.find(conn);
    if (it == m_connMap.end())
        return nullptr;
    it->second.object = object->guardPointer();
    it->second.writeCount = object->writeCount();
    // Its writes go through the gate only while the network thread counts them.
    return it->second.writeCount ? it->second.sendGate : nullptr;
}

void QvNetThread::initTls(QvNetConn* c, const QvSSLConfig& ssl, const std::string& serverName)
{
    m_mgr->initTls(c, tlsOpts(ssl, serverName));
}

std::shared_ptr<QvNetReqEventData> QvNetThread::tlsRenewal(const QvSSLConfig& ssl, std::string* why)
{
    auto renewal = std::make_shared<TlsRenewal>();
    renewal->context = QvNetEngine::makeTlsContext(tlsOpts(ssl, std::string()), false, why);
    if (!renewal->context)
        return nullptr;
    renewal->ssl = std::make_shared<const QvSSLConfig>(ssl);
    return renewal;
}

void QvNetThread::shutdownWriteConn(QvNetConn* c)
{
    if (c)
        c->mgr->shutdownWrite(c);
}

void QvNetThread::printNetConnect() {}

int64_t QvNetThread::unreadBytes(uint64_t conn)
{
    QvMutexLocker lock(&m_mutex);
    auto it = m_connMap.find(conn);
    if (it == m_connMap.end() || !it->second.backlog)
        return 0;
    return it->second.backlog->bytes.load();
}

void QvNetThread::trackBacklog(ConnInfo& info)
{
    info.maxBacklog = std::max<int64_t>(0, QvNet::config().maxReadBacklog);
    info.backlog = std::make_shared<QvNetReadBacklog>();
    info.backlog->resumeAt = info.maxBacklog / 2;
    info.backlog->engine = m_mgr.get();
    info.backlogFull = false;
}

void QvNetThread::onNetEvent(QvNetReqEvent* req)
{
    QV_ASSERT_X(req->cmd >= QV_NET_REQ_OPEN && req->cmd <= QV_NET_REQ_TLS_RENEW, "req->cmd <= QV_NET_REQ_TLS_RENEW");
    if (req->cmd == QV_NET_REQ_OPEN) {
        QvScopeGuard release([req] { req->semaphore->release(); });
        openConn(req->openReq, req->reqData);
        return;
    }
    auto it = m_connMap.find(req->conn);
    if (it == m_connMap.end())
        return;
    ConnInfo& info = it->second;
    QvNetConn* c = info.mgConn;
    switch (req->cmd) {
    case QV_NET_REQ_WRITE:
        if (!c->isDraining && !c->isClosing)
            writeConn(req, info);
        break;
    case QV_NET_REQ_SEND_FILE:
        if (auto* file = dynamic_cast<QvNetFileReqData*>(req->reqData.get()); file && !c->isDraining && !c->isClosing)
            m_mgr->sendFile(
                c, file->release(), static_cast<uint64_t>(file->offset), static_cast<uint64_t>(file->length));
        break;
    case QV_NET_REQ_CLOSE:
    case QV_NET_REQ_FIN_CLOSE:
        if (info.type == QV_SOCK_WS || info.type == QV_SOCK_WS_ACCEPTED)
            qvNetWsClose(c, 1000); // the close handshake, before the queued output drains
        c->isDraining = true;
        break;
    case QV_NET_REQ_START_TLS: initTls(c, info.ssl ? *info.ssl : QvSSLConfig(), req->host); break;
    case QV_NET_REQ_RESP_DONE:
        c->isRespInProgress = false; // the update below frames the request held back in the next pass
        break;
    case QV_NET_REQ_ABORT: c->isClosing = true; break;
    case QV_NET_REQ_HTTP_BODY:
        // A body travels as one QvByteArray, whose size is a signed 32-bit number.
        qvNetHttpServerVerdict(
            c, static_cast<uint64_t>(std::clamp<int64_t>(req->value, 0, INT32_MAX)), std::move(req->data), false);
        break;
    case QV_NET_REQ_HTTP_BODY_PIECES: // no single buffer holds the body
        qvNetHttpServerVerdict(c, static_cast<uint64_t>(std::max<int64_t>(req->value, 0)), QvByteArray(), true);
        break;
    case QV_NET_REQ_HTTP_CUT: qvNetHttpServerCut(c); break;
    case QV_NET_REQ_HTTP_PROVE:
        qvNetHttpServerProve(c);
        hold(c, info, req->host);
        break;
    case QV_NET_REQ_HTTP_STREAM: qvNetHttpServerStream(c); break;
    case QV_NET_REQ_TLS_RENEW:
        if (auto* renewal = dynamic_cast<TlsRenewal*>(req->reqData.get()); renewal && c->isListening) {
            QvMutexLocker lock(&m_mutex);
            info.ssl = renewal->ssl; // what it accepted before keeps the settings it was opened with
            info.tlsContext = renewal->context;
            info.tlsError.clear();
        }
        break;
    case QV_NET_REQ_READ_LIMIT:
        info.readLimit = req->value;
        info.readBudget = 0;
        info.refillRemainder = 0;
        info.lastRefillMs = QvPlatform::getTickCountMs();
        if (!c->isUdp)
            updateFull(c, info);
        break;
    case QV_NET_REQ_READ_PAUSE:
        info.readPaused = req->value != 0;
        if (!c->isUdp)
            updateFull(c, info);
        break;
    case QV_NET_REQ_SHUTDOWN_WRITE:
        if (c->queuedBytes() == 0)
            shutdownWriteConn(c);
        else
            info.shutdownPending = true;
        break;
    }
    if (info.sendGate) // after its output is queued: the owner's own writes must not overtake it
        info.sendGate->taken();
    // Queued output starts in the next pass, together with the rest of this turn's (a head with
    // its file); only a failure needs acting on now.
    if ((req->cmd == QV_NET_REQ_WRITE || req->cmd == QV_NET_REQ_SEND_FILE) && !c->isClosing)
        return;
    m_mgr->update(c);
}

// The typed open payload is read by the MQTT kind: its connect options.
void QvNetThread::openConn(QvNetOpenReq* req, const std::shared_ptr<QvNetReqEventData>& payload)
{
    const std::string& addr = req->addr;
    const QvSSLConfig& ssl = req->object->sslConfig();
    std::string serverName;
    if (req->type == QV_SOCK_TCP || qvNetUrlSchemeIs(addr, "https") || startsWith(addr, "wss://")
        || startsWith(addr, "mqtts://"))
        serverName = QvUrl(addr).host();
    std::string udpAddr = startsWith(addr, "udp://") ? addr : "udp://" + addr;

    QvNetConn* c = nullptr;
    bool tls = false;
    switch (req->type) {
    case QV_SOCK_TCP:
        c = m_mgr->connect(addr, mg_thread_fn, this);
        tls = !ssl.ca.empty() || !ssl.cert.empty();
        break;
    case QV_SOCK_TCP_LISTEN: c = m_mgr->listen(addr, mg_thread_fn, this); break;
    case QV_SOCK_UDP_CONNECT: c = m_mgr->connect(udpAddr, mg_thread_fn, this); break;
    case QV_SOCK_UDP_BIND:
        c = m_mgr->listen(udpAddr, mg_thread_fn, this);
        if (c)
            m_mgr->setBroadcast(c, true);
        break;
    case QV_SOCK_HTTP:
        c = m_mgr->connect(addr, mg_thread_fn, this);
        tls = qvNetUrlSchemeIs(addr, "https");
        break;
    case QV_SOCK_HTTP_PROXY: c = m_mgr->connect(addr, mg_thread_fn, this); break;
    case QV_SOCK_HTTP_LISTEN:
        qvNetHttpServerSetLimits(httpLimits());
        c = m_mgr->listen(addr, mg_thread_fn, this, qvNetHttpServerProtocol);
        break;
    case QV_SOCK_WS:
        qvNetWsSetMaxMessage(wsMaxMessage());
        c = m_mgr->connect(addr, mg_thread_fn, this);
        if (c)
            c->protocol = qvNetWsClientProtocol(addr, req->extra);
        tls = startsWith(addr, "wss://");
        break;
    case QV_SOCK_WS_LISTEN:
        qvNetWsSetMaxMessage(wsMaxMessage());
        qvNetWsSetUpgradeTimeout(QvNet::config().wsUpgradeTimeoutMs);
        c = m_mgr->listen(addr, mg_thread_fn, this, qvNetWsServerProtocol);
        break;
    case QV_SOCK_MQTT: {
        auto* options = dynamic_cast<QvMgOptPacket*>(payload.get());
        if (!options)
            return;
        const int recvCap = QVNET_MAX_RECV;
        if (recvCap > 0)
            options->opts->max_packet = std::min(options->opts->max_packet, static_cast<uint32_t>(recvCap));
        c = m_mgr->connect(addr, mg_thread_fn, this);
        if (c)
            c->protocol = qvNetMqttClientProtocol(*options->opts);
        tls = startsWith(addr, "mqtts://");
        break;
    }
    case QV_SOCK_MQTT_LISTEN: {
        // The broker's packet cap comes with the request.
        auto* options = dynamic_cast<QvMgOptPacket*>(payload.get());
        const uint64_t maxPacket = options ? options->opts->max_packet : 0;
        qvNetMqttSetConnectTimeout(QvNet::config().mqttConnectTimeoutMs);
        c = m_mgr->listen(addr, mg_thread_fn, this, [maxPacket] { return qvNetMqttServerProtocol(maxPacket); });
        break;
    }
    default: qvassert_log(__FILE__, __LINE__, "open kind"); return;
    }
    if (!c)
        return;
    req->conn = c->id;
    req->localPort = c->loc.port;
    req->localAddr = QvNetEngine::ipText(c->loc);
    {
        QvMutexLocker lock(&m_mutex);
        ConnInfo& info = m_connMap[c->id];
        info.type = req->type;
        info.object = req->object->guardPointer();
        info.mgConn = c;
        info.listenConn = 0;
        info.readLimit = req->object->readLimit();
        info.readBudget = 0;
        info.refillRemainder = 0;
        info.lastRefillMs = QvPlatform::getTickCountMs();
        const bool hasSsl = !ssl.ca.empty() || !ssl.cert.empty() || !ssl.key.empty() || ssl.skipVerify;
        info.ssl = hasSsl ? std::make_shared<const QvSSLConfig>(ssl) : nullptr;
        if (c->isListening && !ssl.cert.empty()) {
            info.tlsContext = QvNetEngine::makeTlsContext(tlsOpts(ssl, std::string()), false, &info.tlsError);
            if (info.tlsError.empty() && !info.tlsContext)
                info.tlsError = "TLS context";
        }
        info.shutdownPending = false;
        info.writeCount = req->object->writeCount();
        if (req->type == QV_SOCK_TCP || req->type == QV_SOCK_HTTP || req->type == QV_SOCK_HTTP_PROXY)
            trackBacklog(info);
        if (info.readLimit > 0 && !c->isUdp)
            updateFull(c, info);
    }
    // After the entry is complete, so that a TLS set-up error reaches the owner.
    if (tls)
        initTls(c, ssl, serverName);
    m_mgr->update(c);
}

void QvNetThread::writeConn(QvNetReqEvent* req, ConnInfo& info)
{
    QvNetConn* c = info.mgConn;
    size_t size = static_cast<size_t>(req->data.size());
    bool capped = QVNET_MAX_SEND > 0 && c->queuedBytes() + size > static_cast<size_t>(QVNET_MAX_SEND);
    switch (req->writeType) {
    case SocketWrite_Raw:
        if (capped || !m_mgr->send(c, std::move(req->data)))
            refuseWrite(c, size);
        break;
    case SocketWrite_Udp: {
        // The owner checked the address; an empty one keeps the last target or sender.
        auto* to = dynamic_cast<QvUdpWriteData*>(req->reqData.get());
        QvNetEngineAddr addr;
        if (c->isUdp && to && !to->host.empty() && QvNetEngine::parseAddr(to->host, &addr)) {
            addr.port = static_cast<uint16_t>(to->port);
            c->rem = addr;
        }
        if (c->isUdp)
            m_mgr->send(c, req->data.constData(), size); // a failed send is not reported back
        break;
    }
    case SocketWrite_WsText:
    case SocketWrite_WsBinary:
    case SocketWrite_WsPing: {
        static const int opcodes[] = {0, QVWS_OP_TEXT, QVWS_OP_BINARY, QVWS_OP_PING};
        if (capped || !qvNetWsSend(c, opcodes[req->writeType], req->data.constData(), size)) {
            qvWarning() << "websocket send faild, buf len" << static_cast<unsigned long>(c->queuedBytes())
                        << ", try len" << static_cast<unsigned long>(size);
            c->isClosing = true;
        }
        break;
    }
    case SocketWrite_Mqtt: {
        auto* packet = dynamic_cast<QvMgOptPacket*>(req->reqData.get());
        bool sent = false;
        if (packet && !(QVNET_MAX_SEND > 0 && c->queuedBytes() > static_cast<size_t>(QVNET_MAX_SEND))) {
            switch (packet->type) {
            case 2: sent = qvNetMqttPub(c, *packet->opts); break;
            case 3: sent = qvNetMqttSub(c, *packet->opts); break;
            case 4: sent = qvNetMqttUnsub(c, *packet->opts); break;
            default: qvassert_log(__FILE__, __LINE__, "MQTT options packet command"); return;
            }
        }
        if (!sent)
            refuseWrite(c, size);
        break;
    }
    case SocketWrite_MqttRaw: {
        auto* packet = dynamic_cast<QvMgServerPacket*>(req->reqData.get());
        const size_t body = packet ? packet->body.size() : 0;
        const bool bodyCapped = QVNET_MAX_SEND > 0 && c->queuedBytes() + body > static_cast<size_t>(QVNET_MAX_SEND);
        if (!packet || bodyCapped
            || !qvNetMqttSendHeader(c, packet->cmd, packet->flags, packet->len, packet->body.data(), body))
            refuseWrite(c, body);
        break;
    }
    default: break;
    }
}

void QvNetThread::refuseWrite(QvNetConn* c, size_t size)
{
    qvWarning() << "send faild, net close buf len" << static_cast<unsigned long>(c->queuedBytes()) << ", try len"
                << static_cast<unsigned long>(size);
    c->isClosing = true;
}

void QvNetThread::refill(ConnInfo& info)
{
    int64_t now = QvPlatform::getTickCountMs();
    int64_t elapsed = now - info.lastRefillMs;
    if (elapsed < 1)
        return;
    // The fraction of a byte earned is carried to the next refill, so low rates refill too.
    int64_t credit = elapsed * info.readLimit + info.refillRemainder;
    info.readBudget += credit / 1000;
    info.refillRemainder = credit % 1000;
    if (info.readBudget >= info.readLimit) {
        info.readBudget = info.readLimit;
        info.refillRemainder = 0;
    }
    info.lastRefillMs = now;
}

// Counts written bytes for an owner that keeps no write reports; true when a report is wanted.
bool QvNetThread::countWrite(ConnInfo& info, long bytes)
{
    if (!info.writeCount)
        return true;
    int64_t written = info.writeCount->written.fetch_add(bytes) + bytes;
    return written >= info.writeCount->reportAt.load();
}

// Whether results that only tell that bytes came (the HTTP protocol took them) reach the owner.
bool QvNetThread::wantsNotices(const ConnInfo& info)
{
    return info.type != QV_SOCK_HTTP_ACCEPTED || !info.writeCount || info.writeCount->reportAt.load() == 0;
}

void QvNetThread::updateFull(QvNetConn* c, ConnInfo& info)
{
    if (info.backlog && info.maxBacklog > 0) {
        int64_t unread = info.backlog->bytes.load();
        if (unread > info.maxBacklog)
            info.backlogFull = true;
        else if (unread <= info.backlog->resumeAt)
            info.backlogFull = false;
    }
    const bool spent = info.readLimit > 0 && info.readBudget < 1;
    c->isFull = spent || info.backlogFull || info.readPaused;
    // Refills need the time to pass, and a full backlog waits for its owner to catch up; a pause
    // the owner asked for ends with its own request.
    c->pollEveryPass = info.readLimit > 0 || spent || info.backlogFull;
    if (!spent)
        return;
    // Passes come only when something is due: the refill that lets reading go on is.
    const int64_t credit = (1 - info.readBudget) * 1000 - info.refillRemainder;
    const int64_t due = info.lastRefillMs + (credit + info.readLimit - 1) / info.readLimit;
    const int64_t left = due - QvPlatform::getTickCountMs();
    c->mgr->pollAfter(c, static_cast<int>(std::clamp<int64_t>(left, 1, INT_MAX)));
}

bool QvNetThread::takeRead(QvNetConn* c, ConnInfo& info, QvNetResEvent* res)
{
    int64_t size = static_cast<int64_t>(c->recv.size());
    if (info.readLimit > 0 && !c->isUdp)
        info.readBudget -= size;
    if (info.backlog) { // stream kinds, whose bytes all go to the owner
        auto* read = static_cast<ReadResult*>(res);
        read->backlog = info.backlog;
        read->size = size;
        info.backlog->bytes += size;
    }
    // The engine issues its next read right after this one: pause it here, not only at the poll.
    if (!c->isUdp && (info.readLimit > 0 || info.backlog))
        updateFull(c, info);
    switch (info.type) {
    case QV_SOCK_TCP:
    case QV_SOCK_HTTP:
    case QV_SOCK_HTTP_PROXY:
        res->data.swap(c->recv); // an idle connection holds no receive buffer
        return true;
    case QV_SOCK_UDP_CONNECT:
    case QV_SOCK_UDP_BIND: {
        if (info.readLimit > 0) {
            refill(info);
            if (size > info.readBudget) {
                c->recv.clear();
                return false;
            }
            info.readBudget -= size;
        }
        res->data.swap(c->recv);
        auto from = std::make_shared<QvUdpResData>();
        from->addr = QvNetEngine::ipText(c->rem);
        from->port = c->rem.port;
        from->truncated = c->datagramCut;
        res->resData = from;
        return true;
    }
    default: return true; // a protocol handler consumes these bytes and raises its own events
    }
}

void QvNetThread::post(QvNetConn* c, QvNetResEvent* res, bool erase)
{
    QvMutexLocker lock(&m_mutex);
    auto it = m_connMap.find(c->id);
    QvObject* owner = it == m_connMap.end() ? nullptr : it->second.object.object();
    if (owner && m_objects.count(owner)) {
        auto [slot, added] = m_outgoingIndex.try_emplace(owner, m_outgoing.size());
        if (added)
            m_outgoing.push_back({it->second.object, res});
        else
            m_outgoing[slot->second].first->following.emplace_back(res);
    } else {
        delete res;
    }
    if (erase && it != m_connMap.end()) {
        if (it->second.backlog)
            it->second.backlog->detach();
        uncount(it->second, c);
        m_connMap.erase(it);
    }
}

void QvNetThread::uncount(ConnInfo& info, const QvNetConn* c)
{
    if (info.listenConn == 0)
        return;
    auto lit = m_connMap.find(info.listenConn);
    info.listenConn = 0;
    if (lit != m_connMap.end() && lit->second.shares)
        lit->second.shares->remove(c->id);
}

void QvNetThread::accept(QvNetConn* c, QvNetConn* listener)
{
    auto lit = m_connMap.find(listener->id);
    auto it = m_connMap.find(c->id);
    if (lit == m_connMap.end() || it == m_connMap.end())
        return;
    ConnInfo& l = lit->second;
    QvSocketType type = QV_SOCK_NONE;
    bool now = true;
    switch (l.type) {
    case QV_SOCK_TCP_LISTEN: type = QV_SOCK_TCP; break;
    case QV_SOCK_HTTP_LISTEN: type = QV_SOCK_HTTP_ACCEPTED; break;
    case QV_SOCK_MQTT_LISTEN: type = QV_SOCK_MQTT_ACCEPTED; break;
    case QV_SOCK_WS_LISTEN:
        type = QV_SOCK_WS_ACCEPTED;
        now = false; // handed over at its WebSocket open, after the upgrade
        break;
    default: qvassert_log(__FILE__, __LINE__, "listener type"); return;
    }
    const std::string peer = QvNetEngine::ipText(c->rem);
    if (type == QV_SOCK_HTTP_ACCEPTED)
        makeRoom(l, peer);
    {
        QvMutexLocker lock(&m_mutex);
        it->second.listenConn = listener->id;
        if (!l.shares)
            l.shares = std::make_shared<QvNetConnShares>();
        l.shares->add(c->id, peer);
        it->second.type = type;
        it->second.ssl = l.ssl;
        if (type == QV_SOCK_TCP)
            trackBacklog(it->second);
    }
    if (type == QV_SOCK_HTTP_ACCEPTED && !l.ssl) {
        it->second.sendGate = std::make_shared<QvNetSendGate>();
        m_mgr->lendSocket(c, it->second.sendGate);
    }
    // The listener's one context: nothing is parsed per connection before its first byte.
    if (l.tlsContext)
        m_mgr->initTls(c, l.tlsContext);
    else if (!l.tlsError.empty())
        m_mgr->error(c, l.tlsError);
    if (now)
        handOver(listener->id, c);
}

void QvNetThread::makeRoom(ConnInfo& l, const std::string& peer)
{
    if (!l.shares)
        return;
    const QvNetHttpServerLimits& limits = qvNetHttpServerLimits();
    // The peer's own share first, then the listener's.
    const bool uncapped =
        std::find(limits.uncappedPeers.begin(), limits.uncappedPeers.end(), peer) != limits.uncappedPeers.end();
    if (!uncapped && limits.maxConnectionsPerPeer > 0 && l.shares->openFrom(peer) >= limits.maxConnectionsPerPeer)
        displace(l.shares->displaceable(&peer));
    if (limits.maxConnections > 0 && l.shares->open() >= limits.maxConnections)
        displace(l.shares->displaceable(nullptr));
}

void QvNetThread::hold(QvNetConn* c, ConnInfo& info, const std::string& holder)
{
    auto lit = m_connMap.find(info.listenConn);
    if (info.listenConn == 0 || lit == m_connMap.end() || !lit->second.shares)
        return;
    QvNetConnShares& shares = *lit->second.shares;
    const int share = qvNetHttpServerLimits().maxConnectionsPerHolder;
    if (shares.hold(c->id, holder) > share && share > 0 && !holder.empty())
        displace(shares.oldestBeside(c->id));
}

void QvNetThread::displace(uint64_t id)
{
    auto it = m_connMap.find(id);
    if (id == 0 || it == m_connMap.end() || !it->second.mgConn)
        return;
    QvNetConn* victim = it->second.mgConn;
    {
        QvMutexLocker lock(&m_mutex);
        uncount(it->second, victim);
    }
    victim->isClosing = true;
    m_mgr->update(victim);
}

bool QvNetThread::hasOwner(const ConnInfo& info)
{
    QvMutexLocker lock(&m_mutex);
    QvObject* owner = info.object.object();
    return owner && m_objects.count(owner);
}

void QvNetThread::handOver(uint64_t listenId, QvNetConn* c)
{
    QvMutexLocker lock(&m_mutex);
    auto lit = m_connMap.find(listenId);
    QvObject* owner = lit == m_connMap.end() ? nullptr : lit->second.object.object();
    if (!owner || !m_objects.count(owner)) {
        // The listener's owner is gone (destroyed while accepts were in flight): nobody would
        // ever read or close this connection, and its peer would wait on it forever.
        c->isClosing = true;
        return;
    }
    static_cast<QvNetObject*>(owner)->onAccept(c->id, mgConnAddr(c));
}

void mg_thread_fn(QvNetConn* c, int ev, void* evData)
{
    auto* inst = static_cast<QvNetThread*>(c->fnData);
    auto it = inst->m_connMap.find(c->id);
    switch (ev) {
    case QVENG_EV_POLL:
        inst->printNetConnect();
        if (it != inst->m_connMap.end() && !c->isUdp && (it->second.readLimit > 0 || it->second.backlog)) {
            if (it->second.readLimit > 0)
                QvNetThread::refill(it->second);
            QvNetThread::updateFull(c, it->second);
        }
        return;
    case QVENG_EV_RESOLVE: return;
    case QVENG_EV_OPEN: {
        QvMutexLocker lock(&inst->m_mutex);
        QV_ASSERT_X(it == inst->m_connMap.end(), "!map_contains(inst->m_connMap, (uint64_t)c->id)");
        inst->m_connMap[c->id].mgConn = c;
        return;
    }
    case QVENG_EV_ACCEPT: inst->accept(c, static_cast<QvNetConn*>(evData)); return;
    case QVENG_EV_WRITE:
        if (it != inst->m_connMap.end() && it->second.shutdownPending && c->queuedBytes() == 0) {
            it->second.shutdownPending = false;
            QvNetThread::shutdownWriteConn(c);
        }
        if (it != inst->m_connMap.end() && !QvNetThread::countWrite(it->second, *static_cast<long*>(evData)))
            return;
        break;
    case QVENG_EV_HTTP_HDRS: {
        // A head with a body waits for its owner's verdict; only an owner that gives it is asked.
        auto* head = static_cast<QvNetHttpHeadEvent*>(evData);
        head->defer = head->bodyFollows && it != inst->m_connMap.end() && inst->hasOwner(it->second);
        if (!head->defer && (it == inst->m_connMap.end() || !QvNetThread::wantsNotices(it->second)))
            return;
        break;
    }
    case QVENG_EV_WS_OPEN:
        if (it != inst->m_connMap.end() && it->second.type == QV_SOCK_WS_ACCEPTED && it->second.listenConn) {
            inst->handOver(it->second.listenConn, c);
            return;
        }
        break;
    case QVENG_EV_READ: // without a read limit nothing is counted for what the protocol took
        if (it != inst->m_connMap.end() && it->second.readLimit <= 0 && !QvNetThread::wantsNotices(it->second))
            return;
        break;
    default: break;
    }
    auto* res = ev == QVENG_EV_READ || ev == QVENG_EV_HTTP_BODY ? new ReadResult : new QvNetResEvent;
    res->netEvent = mgEventToNetEvent(ev);
    res->conn = c->id;
    switch (ev) {
    case QVENG_EV_ERROR: {
        const char* text = static_cast<const char*>(evData);
        res->data = QvByteArray(text, static_cast<int>(std::strlen(text)));
        break;
    }
    case QVENG_EV_READ:
        if (it == inst->m_connMap.end()) {
            c->recv.clear();
        } else if (!inst->takeRead(c, it->second, res) || !QvNetThread::wantsNotices(it->second)) {
            delete res;
            return;
        }
        break;
    case QVENG_EV_WRITE: res->data = leInt32(static_cast<int>(*static_cast<long*>(evData))); break;
    case QVENG_EV_HTTP_HDRS: {
        auto* event = static_cast<QvNetHttpHeadEvent*>(evData);
        auto head = std::make_shared<QvHttpRequestResData>();
        head->head = std::make_shared<const QvNetHttpRequestHead>(*event->head);
        head->verdictDue = event->defer;
        res->resData = std::move(head);
        break;
    }
    case QVENG_EV_HTTP_MSG: {
        auto* request = static_cast<QvNetHttpRequestMessage*>(evData);
        res->data.swap(request->body);
        auto head = std::make_shared<QvHttpRequestResData>();
        head->head = std::make_shared<const QvNetHttpRequestHead>(std::move(request->head));
        res->resData = std::move(head);
        break;
    }
    case QVENG_EV_HTTP_BODY: { // its bytes count against the connection's body backlog until handled
        auto* piece = static_cast<QvNetHttpBodyPiece*>(evData);
        auto* read = static_cast<ReadResult*>(res);
        read->size = piece->data.size();
        read->backlog = piece->backlog;
        res->data.swap(piece->data);
        break;
    }
    case QVENG_EV_WS_MSG:
    case QVENG_EV_WS_CTL: {
        auto* message = static_cast<QvNetWsMessage*>(evData);
        auto ws = std::make_shared<QvWsResData>();
        ws->flags = message->flags;
        res->data.swap(message->data);
        res->resData = std::move(ws);
        break;
    }
    case QVENG_EV_MQTT_CMD:
    case QVENG_EV_MQTT_MSG: {
        auto packet = std::make_shared<QvMqttResPacket>();
        mgMsgToMqttMessage(static_cast<const QvNetMqttMessage*>(evData), &packet->msg);
        res->resData = std::move(packet);
        break;
    }
    case QVENG_EV_CONNECT: {
        auto addr = std::make_shared<QvNetAddrResData>();
        addr->addr = mgConnAddr(c);
        res->resData = addr;
        break;
    }
    default: break;
    }
    inst->post(c, res, ev == QVENG_EV_CLOSE);
}

const char* netEventString(int netEvent)
{
    static const char* const names[] = {
        "QV_NET_EV_ERROR",
        "QV_NET_EV_OPEN",
        "QV_NET_EV_POLL",
        "QV_NET_EV_RESOLVE",
        "QV_NET_EV_CONNECT",
        "QV_NET_EV_ACCEPT",
        "QV_NET_EV_TLS_HS",
        "QV_NET_EV_READ",
        "QV_NET_EV_WRITE",
        "QV_NET_EV_CLOSE",
        "QV_NET_EV_HTTP_HDRS",
        "QV_NET_EV_HTTP_MSG",
        "QV_NET_EV_WS_OPEN",
        "QV_NET_EV_WS_MSG",
        "QV_NET_EV_WS_CTL",
        "QV_NET_EV_MQTT_CMD",
        "QV_NET_EV_MQTT_MSG",
        "QV_NET_EV_MQTT_OPEN",
        "QV_NET_EV_SNTP_TIME",
    };
    if (netEvent < 0 || netEvent > QV_NET_EV_SNTP_TIME)
        return "UNKNOWN_QV_NET_EVENT";
    return names[netEvent];
}

int mgEventToNetEvent(int engineEvent)
{
    if (engineEvent == QVENG_EV_EOF)
        return QV_NET_EV_EOF;
    if (engineEvent == QVENG_EV_HTTP_BODY)
        return QV_NET_EV_HTTP_BODY;
    QV_ASSERT_X(engineEvent >= QVENG_EV_ERROR && engineEvent <= QVENG_EV_SNTP_TIME, "engine event number");
    return engineEvent;
}

QvNetAddr mgConnAddr(QvNetConn* c)
{
    QvNetAddr addr;
    if (!c)
        return addr;
    addr.localAddr = QvNetEngine::ipText(c->loc);
    addr.localPort = c->loc.port;
    addr.peerAddr = QvNetEngine::ipText(c->rem);
    addr.peerPort = c->rem.port;
    return addr;
}
