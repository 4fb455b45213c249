/*
 * Keeps one connection to an execution node and turns its packets into callbacks. After
 * connecting, the link sends a hello, and only an accepted answer sets ready, which commands,
 * session requests and queries require. Each of these three kinds has a single pending slot with
 * its own watchdog; an answer, a time-out or a lost connection empties the slot through the
 * matching finish method. A background command leaves its slot once started and stays in
 * backgroundRuns, which blocks further commands until it ends, is cancelled or the connection
 * drops. Lost and failed connections both lead to scheduleReconnect, which replaces the client.
 */
#include "binary/qvworker/QvNodeLink.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvTimer.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvNetFileTrans.h"
#include "binary/qvworker/QvAgentNodePacket.h"
#include "binary/qvworker/QvLinkClient.h"

#include <algorithm>

namespace {

constexpr int32_t kDefaultExecTimeoutMs = 120000;
constexpr int32_t kMaxExecTimeoutMs = 900000;

// For failures the link finds itself: exitCode stays -1, and the empty runId is filled in by
// finishPending.
QvNodeLink::ExecResult failedExec(const std::string& error, bool timedOut = false)
{
    QvNodeLink::ExecResult result;
    result.timedOut = timedOut;
    result.error = error;
    return result;
}

QvNodeLink::QueryResult failedQuery(const std::string& error)
{
    QvNodeLink::QueryResult result;
    result.error = error;
    return result;
}

} // namespace

QvNodeLink::QvNodeLink(const Config& cfg, const std::string& id, QvObject* parent)
    : QvObject(parent), config(cfg), identity(id)
{
    QvAgentNodePacketInit();
    fileTrans = new QvNetFileTrans(this);
    reconnectMs = config.reconnectMinMs;
}

QvNodeLink::~QvNodeLink()
{
    // Work in flight hears of the end before the link goes.
    if (client) {
        // client is still set during this call, so a disconnected signal raised inside it passes
        // the check in qvLinkWireClient and reaches onDisconnected.
        client->disconnectFromHost();
        client->deleteLater();
        client = nullptr;
    }
}

void QvNodeLink::connectToNode()
{
    if (client)
        return;
    QvNetClient* c = new QvNetClient(this);
    // Set before the wiring and the connect, because the handlers ignore signals of a client that
    // is not the current one.
    client = c;
    if (!config.token.empty())
        c->setToken(config.token);
    fileTrans->setClient(c);
    qvLinkWireClient(this, c);
    qvLinkLogInfo("连接节点 " + config.name + " -> " + config.host + ":" + std::to_string(config.port));
    c->connectToHost(config.host, config.port);
}

// The timer calls deleteLater on itself before it runs fire, so the finish methods may still stop
// it through the watchdog pointer while it is firing.
QvTimer* QvNodeLink::startWatchdog(int ms, std::function<void()> fire)
{
    return qvLinkAfter(this, ms, std::move(fire));
}

std::string QvNodeLink::offlineText() const
{
    return "节点 " + config.name + " 离线" + (lastError.empty() ? std::string("(还没连上)") : "(" + lastError + ")");
}

// Callers check client first; it is used here without a test.
void QvNodeLink::sendCancel(const std::string& runId, const std::string& session)
{
    QvNodePackExecCancel cancel;
    cancel.runId = runId;
    cancel.session = session;
    client->sendPacket(&cancel);
}

bool QvNodeLink::exec(const std::string& command, const std::string& cwd, int32_t timeoutMs, bool background,
    const std::string& owner, ExecCallback callback, std::string& error, const std::string& session)
{
    if (command.empty()) {
        error = "command 为空";
        return false;
    }
    if (!ready || !client) {
        error = offlineText();
        return false;
    }
    if (pendingExec) {
        error = "节点 " + config.name + " 正忙(同时只跑一条命令)";
        return false;
    }
    if (!backgroundRuns.empty()) {
        error = "节点 " + config.name + " 正忙(上一条命令还在跑, 等它结束再来)";
        return false;
    }
    // Zero or a negative value becomes 120000, and 1000000 is cut to 900000. The node gets the
    // same bounded value that a foreground watchdog uses.
    const int32_t bounded = timeoutMs <= 0 ? kDefaultExecTimeoutMs : std::min(timeoutMs, kMaxExecTimeoutMs);
    const std::string runId = config.name + ":r" + std::to_string(++runSeq);
    auto pending = std::make_unique<PendingExec>();
    pending->runId = runId;
    pending->session = session.empty() ? sessionFor(owner) : session;
    pending->callback = std::move(callback);
    pending->timeoutMs = bounded;
    pending->owner = owner;
    pending->background = background;
    // For a background command the clock covers only the confirmation of its start, not its run
    // time. When it fires, a foreground command is cancelled on the node and reported as timed
    // out; for a background one no cancel is sent and the outcome is reported as unknown.
    pending->watchdog = startWatchdog(background ? config.backgroundStartMs : bounded, [this, runId] {
        if (!pendingExec || pendingExec->runId != runId)
            return;
        if (pendingExec->background) {
            finishPending(failedExec("节点没有确认后台命令已启动(15s), 结果未知"));
            return;
        }
        if (client)
            sendCancel(runId, pendingExec->session);
        finishPending(failedExec("执行超时(" + std::to_string(pendingExec->timeoutMs) + "ms), 已请求节点停止", true));
    });
    QvNodePackExec pack;
    pack.runId = runId;
    pack.command = command;
    pack.cwd = cwd;
    pack.timeoutMs = bounded;
    pack.background = background;
    pack.session = pending->session;
    // The slot is filled before the packet goes out, so that whatever follows the send finds the
    // command it belongs to.
    pendingExec = std::move(pending);
    client->sendPacket(&pack);
    return true;
}

bool QvNodeLink::sessionOp(const std::string& action, const std::string& session, const std::string& cwd,
    SessionCallback callback, std::string& error)
{
    if (!ready || !client) {
        error = offlineText();
        return false;
    }
    // This slot is separate from pendingExec, so a session can be closed while a command is still
    // running.
    if (pendingSession) {
        error = "上一次会话操作还没回, 等一下再来";
        return false;
    }
    const std::string reqId = config.name + ":s" + std::to_string(++sessionSeq);
    pendingSession = std::make_unique<PendingSession>();
    pendingSession->reqId = reqId;
    pendingSession->callback = std::move(callback);
    pendingSession->watchdog = startWatchdog(config.answerTimeoutMs, [this, reqId] {
        if (pendingSession && pendingSession->reqId == reqId)
            finishSession(false, "", "节点 10s 没回会话操作(网络/版本不一致?)");
    });
    QvNodePackSess pack;
    pack.reqId = reqId;
    pack.action = action;
    pack.session = session;
    pack.cwd = cwd;
    client->sendPacket(&pack);
    return true;
}

bool QvNodeLink::query(const std::string& runId, int32_t intArg, const std::string& textArg, bool flagArg,
    QueryCallback callback, std::string& error)
{
    if (!ready || !client) {
        error = offlineText();
        return false;
    }
    if (pendingQuery) {
        error = "上一次查询还没回";
        return false;
    }
    pendingQuery = std::make_unique<PendingQuery>();
    pendingQuery->runId = runId;
    pendingQuery->callback = std::move(callback);
    // Queries carry no request number of their own, so the watchdog recognises its query by the
    // object's address.
    PendingQuery* asked = pendingQuery.get();
    pendingQuery->watchdog = startWatchdog(config.answerTimeoutMs, [this, asked] {
        if (pendingQuery.get() == asked)
            finishQuery(failedQuery("查询超时(节点 10s 没回)"));
    });
    QvNodePackTermQuery pack;
    pack.runId = runId;
    pack.intArg = intArg;
    pack.textArg = textArg;
    pack.flagArg = flagArg;
    client->sendPacket(&pack);
    return true;
}

// True means the cancel was sent, not that the node has stopped the command. An id the link does
// not know is sent too, with an empty session. A pending command is answered at once, without
// waiting for the node.
bool QvNodeLink::cancelRun(const std::string& runId, std::string& error)
{
    if (!ready || !client) {
        error = "节点 " + config.name + " 离线";
        return false;
    }
    if (runId.empty()) {
        error = "run_id 为空";
        return false;
    }
    std::string session;
    const bool isPending = pendingExec && pendingExec->runId == runId;
    auto background = backgroundRuns.find(runId);
    if (isPending)
        session = pendingExec->session;
    else if (background != backgroundRuns.end())
        session = sessionFor(background->second);
    sendCancel(runId, session);
    if (background != backgroundRuns.end())
        backgroundRuns.erase(background);
    if (isPending)
        finishPending(failedExec("已请求节点停止"));
    return true;
}

void QvNodeLink::cancelRunning(const std::string& owner)
{
    if (pendingExec && (owner.empty() || pendingExec->owner == owner)) {
        if (client)
            sendCancel(pendingExec->runId, pendingExec->session);
        finishPending(failedExec("任务被重置, 已请求节点停止"));
    }
    // Without a client no cancel can be sent; onDisconnected clears the background runs itself.
    if (!client)
        return;
    for (auto it = backgroundRuns.begin(); it != backgroundRuns.end();) {
        if (owner.empty() || it->second == owner) {
            sendCancel(it->first, sessionFor(it->second));
            it = backgroundRuns.erase(it);
        } else
            ++it;
    }
}

// The first owner gets "q0", the next "q1", and the same owner gets its name again on later calls.
// A disconnect keeps the map, so the names outlast a reconnect.
std::string QvNodeLink::sessionFor(const std::string& owner)
{
    auto it = ownerSessions.find(owner);
    if (it != ownerSessions.end())
        return it->second;
    const std::string name = "q" + std::to_string(ownerSessionSeq++);
    ownerSessions[owner] = name;
    return name;
}

void QvNodeLink::onConnected()
{
    QvNodePackHello hello;
    hello.identity = identity;
    hello.version = "1.0.0";
    client->sendPacket(&hello);
    // The timer is not kept, so it has to find out by itself whether it is outdated: if connection
    // 1 was followed by a hello on connection 2, its seq 1 no longer equals helloSeq 2.
    const int32_t seq = ++helloSeq;
    qvLinkAfter(this, config.helloTimeoutMs, [this, seq] {
        if (seq != helloSeq || helloAnswered || !client)
            return;
        lastError = "节点 " + config.name + " 没有回应 hello(3s): 多半是 token 不匹配或端口不对";
        qvLinkLogWarning(lastError);
        client->disconnectFromHost();
    });
}

void QvNodeLink::onHelloAck(const QvNodePackHelloAck& ack)
{
    // A refusal counts as an answer too; otherwise the hello timer would replace the node's own
    // error in lastError with its guess about the token or port.
    helloAnswered = true;
    nodeName = ack.nodeName;
    rootDir = ack.rootDir;
    shell = ack.shell;
    ready = ack.ok;
    lastError = ack.ok ? std::string() : ack.error;
    if (!ack.ok) {
        qvLinkLogWarning("节点拒绝服务: " + config.name + "  " + ack.error);
        stateChanged.emit();
        if (client)
            client->disconnectFromHost();
        return;
    }
    // Only an accepted hello ends the back-off: a node that keeps refusing is not hammered.
    reconnectMs = config.reconnectMinMs;
    qvLinkLogInfo("节点就绪: " + config.name + " (name=" + nodeName + " root=" + rootDir + ")");
    // The timer is created and connected once and restarted after each reconnect; connecting it
    // again would send several pings per tick.
    if (!pingTimer) {
        pingTimer = new QvTimer(this);
        connect(&pingTimer->timeout, this, &QvNodeLink::sendPing);
    }
    pingTimer->start(config.pingMs);
    sendPing();
    stateChanged.emit();
}

void QvNodeLink::sendPing()
{
    if (!client || !ready)
        return;
    QvNodePackPing ping;
    ping.identity = identity;
    client->sendPacket(&ping);
}

void QvNodeLink::onDisconnected()
{
    const bool wasReady = ready;
    // Cleared before any callback runs, so that a new request made from one is refused as offline.
    // The check_md5 answer of the file tool also reads ready, to tell a lost connection from
    // differing files.
    ready = false;
    helloAnswered = false;
    if (pingTimer)
        pingTimer->stop();
    fileTrans->closeConn(0);
    if (pendingSession)
        finishSession(false, "", "与节点的连接已断开");
    if (pendingExec)
        finishPending(failedExec("与节点 " + config.name + " 的连接已断开, 命令结果未知"));
    if (pendingQuery)
        finishQuery(failedQuery("与节点 " + config.name + " 的连接已断开, 查不到运行状态"));
    // These commands had their callback when they started, so their loss is only logged.
    if (!backgroundRuns.empty()) {
        qvLinkLogWarning(
            "节点 " + config.name + " 断开时还有 " + std::to_string(backgroundRuns.size()) + " 条后台命令, 结果未知");
        backgroundRuns.clear();
    }
    if (wasReady)
        qvLinkLogWarning("节点断开: " + config.name);
    stateChanged.emit();
    scheduleReconnect();
}

void QvNodeLink::onConnectFailed(const std::string& reason)
{
    // A node that is down or fails the handshake is tried again, like a lost connection.
    qvLinkLogWarning("连接节点 " + config.name + " 失败: " + reason);
    stateChanged.emit();
    scheduleReconnect();
}

void QvNodeLink::scheduleReconnect()
{
    // A node with a name but no host is not retried.
    if (config.host.empty() && !config.name.empty())
        return;
    // With the default settings the waits are 1000, 2000, 4000, 8000, 16000 and then 30000 ms,
    // until an accepted hello sets the delay back.
    const int delay = qvLinkNextDelay(reconnectMs, config.reconnectMaxMs);
    qvLinkLogInfo("节点 " + config.name + " " + std::to_string(delay) + "ms 后重连");
    qvLinkAfter(this, delay, [this] {
        // The old client stays current until the delay is over. It has to be dropped here, because
        // connectToNode returns at once while client is set.
        if (client)
            client->deleteLater();
        client = nullptr;
        connectToNode();
    });
}

void QvNodeLink::onPacket(std::shared_ptr<QvNetPack> pack)
{
    // File packets go to the transfer component first; what remains is told apart by its type
    // number, which makes the casts below valid. Other types are ignored.
    if (qvLinkTakeFilePack(fileTrans, pack))
        return;
    const int type = pack->packetType();
    QvNetPack* p = pack.get();
    if (type == QvNodePackHelloAck::Type)
        onHelloAck(static_cast<const QvNodePackHelloAck&>(*p));
    else if (type == QvNodePackExecResult::Type)
        onExecResult(static_cast<const QvNodePackExecResult&>(*p));
    else if (type == QvNodePackSessResult::Type)
        onSessResult(static_cast<const QvNodePackSessResult&>(*p));
    else if (type == QvNodePackTermQueryResult::Type)
        onQueryResult(static_cast<const QvNodePackTermQueryResult&>(*p));
}

void QvNodeLink::onExecResult(const QvNodePackExecResult& pack)
{
    if (pendingExec && pendingExec->runId == pack.runId) {
        ExecResult result;
        result.runId = pack.runId;
        result.ok = pack.ok;
        result.backgroundStarted = pack.backgroundStarted;
        result.exitCode = pack.exitCode;
        result.timedOut = pack.timedOut;
        result.durationMs = pack.durationMs;
        result.cwd = pack.cwd;
        result.output = pack.output;
        result.error = pack.error;
        // Recorded before finishPending, which destroys the owner's name with the slot and runs a
        // callback that may ask busy().
        if (pack.backgroundStarted)
            backgroundRuns[pack.runId] = pendingExec->owner;
        finishPending(result);
        return;
    }
    // A second result for a background run marks its end and frees the node for the next command.
    // Answers that come after a time-out or cancel match neither place and are dropped.
    auto it = backgroundRuns.find(pack.runId);
    if (it == backgroundRuns.end())
        return;
    backgroundRuns.erase(it);
    qvLinkLogInfo("后台命令结束: " + pack.runId + (pack.ok ? std::string(" (ok)") : " (失败: " + pack.error + ")"));
}

void QvNodeLink::onQueryResult(const QvNodePackTermQueryResult& pack)
{
    // A query asked with an empty run id accepts the answer for whichever run the node names.
    if (!pendingQuery || (!pendingQuery->runId.empty() && pendingQuery->runId != pack.runId))
        return;
    // A failed answer counts as ended, like ok with running false; both let exec accept commands
    // again.
    if (!(pack.ok && pack.running))
        backgroundRuns.erase(pack.runId);
    QueryResult result;
    result.runId = pack.runId;
    result.ok = pack.ok;
    result.running = pack.running;
    result.flag2 = pack.flag2;
    result.flag3 = pack.flag3;
    result.flag4 = pack.flag4;
    result.intValue = pack.intValue;
    result.value1 = pack.value1;
    result.value2 = pack.value2;
    result.value3 = pack.value3;
    result.value4 = pack.value4;
    result.text = pack.text;
    result.error = pack.error;
    finishQuery(result);
}

void QvNodeLink::onSessResult(const QvNodePackSessResult& pack)
{
    if (pendingSession && pendingSession->reqId == pack.reqId)
        finishSession(pack.ok, pack.result, pack.error);
}

// The slot must be filled, as the watchdog is used without a test. It is emptied before the
// callback runs, so the callback may start the next command right away. finishQuery and
// finishSession follow the same order.
void QvNodeLink::finishPending(const ExecResult& result)
{
    std::unique_ptr<PendingExec> done = std::move(pendingExec);
    done->watchdog->stop();
    done->watchdog->deleteLater();
    ExecResult copy = result;
    if (copy.runId.empty())
        copy.runId = done->runId;
    ExecCallback callback = std::move(done->callback);
    done.reset();
    if (callback)
        callback(copy);
}

void QvNodeLink::finishQuery(const QueryResult& result)
{
    std::unique_ptr<PendingQuery> done = std::move(pendingQuery);
    done->watchdog->stop();
    done->watchdog->deleteLater();
    QueryCallback callback = std::move(done->callback);
    done.reset();
    if (callback)
        callback(result);
}

void QvNodeLink::finishSession(bool ok, const std::string& result, const std::string& error)
{
    std::unique_ptr<PendingSession> done = std::move(pendingSession);
    done->watchdog->stop();
    done->watchdog->deleteLater();
    SessionCallback callback = std::move(done->callback);
    done.reset();
    if (callback)
        callback(ok, result, error);
}
