#include "binary/qvworker/QvNodeLink.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvTimer.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvNetFileTrans.h"
#include "binary/qvworker/QvAgentNodePacket.h"
#include "binary/qvworker/QvLinkClient.h"
#include "binary/qvworker/tool/QvCodeTools.h"
#include "binary/qvworker/tool/QvPromptNotes.h"
#include "binary/qvworker/tool/QvToolArgs.h"

#include <algorithm>

namespace {

constexpr int32_t kDefaultTimeoutMs = 120000;
constexpr int32_t kMaxTimeoutMs = 900000;
constexpr int kTransferWatchMs = 600000;

void logInfo(const std::string& text) { qvInfo().noquote() << text; }

void logWarning(const std::string& text) { qvWarning().noquote() << text; }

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
    client = c;
    if (!config.token.empty())
        c->setToken(config.token);
    fileTrans->setClient(c);
    qvLinkWireClient(this, c);
    logInfo("连接节点 " + config.name + " -> " + config.host + ":" + std::to_string(config.port));
    c->connectToHost(config.host, config.port);
}

QvTimer* QvNodeLink::startWatchdog(int ms, std::function<void()> fire)
{
    return qvLinkAfter(this, ms, std::move(fire));
}

std::string QvNodeLink::offlineText() const
{
    return "节点 " + config.name + " 离线" + (lastError.empty() ? std::string("(还没连上)") : "(" + lastError + ")");
}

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
    const int32_t bounded = timeoutMs <= 0 ? kDefaultTimeoutMs : std::min(timeoutMs, kMaxTimeoutMs);
    const std::string runId = config.name + ":r" + std::to_string(++runSeq);
    auto pending = std::make_unique<PendingExec>();
    pending->runId = runId;
    pending->session = session.empty() ? sessionFor(owner) : session;
    pending->callback = std::move(callback);
    pending->timeoutMs = bounded;
    pending->owner = owner;
    pending->background = background;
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
    const int32_t seq = ++helloSeq;
    qvLinkAfter(this, config.helloTimeoutMs, [this, seq] {
        if (seq != helloSeq || helloAnswered || !client)
            return;
        lastError = "节点 " + config.name + " 没有回应 hello(3s): 多半是 token 不匹配或端口不对";
        logWarning(lastError);
        client->disconnectFromHost();
    });
}

void QvNodeLink::onHelloAck(const QvNodePackHelloAck& ack)
{
    helloAnswered = true;
    nodeName = ack.nodeName;
    rootDir = ack.rootDir;
    shell = ack.shell;
    ready = ack.ok;
    lastError = ack.ok ? std::string() : ack.error;
    reconnectMs = config.reconnectMinMs;
    if (!ack.ok) {
        logWarning("节点拒绝服务: " + config.name + "  " + ack.error);
        stateChanged.emit();
        if (client)
            client->disconnectFromHost();
        return;
    }
    logInfo("节点就绪: " + config.name + " (name=" + nodeName + " root=" + rootDir + ")");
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
    if (!backgroundRuns.empty()) {
        logWarning(
            "节点 " + config.name + " 断开时还有 " + std::to_string(backgroundRuns.size()) + " 条后台命令, 结果未知");
        backgroundRuns.clear();
    }
    if (wasReady)
        logWarning("节点断开: " + config.name);
    stateChanged.emit();
    scheduleReconnect();
}

void QvNodeLink::onConnectFailed(const std::string& reason)
{
    // A node that is down or fails the handshake is tried again, like a lost connection.
    logWarning("连接节点 " + config.name + " 失败: " + reason);
    stateChanged.emit();
    scheduleReconnect();
}

void QvNodeLink::scheduleReconnect()
{
    if (config.host.empty() && !config.name.empty())
        return;
    const int delay = qvLinkNextDelay(reconnectMs, config.reconnectMaxMs);
    logInfo("节点 " + config.name + " " + std::to_string(delay) + "ms 后重连");
    qvLinkAfter(this, delay, [this] {
        if (client)
            client->deleteLater();
        client = nullptr;
        connectToNode();
    });
}

void QvNodeLink::onPacket(std::shared_ptr<QvNetPack> pack)
{
    if (!pack)
        return;
    const int type = pack->packetType();
    if (QvNetFileTrans::isFilePack(type)) {
        fileTrans->recvPack(0, pack);
        return;
    }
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
        if (pack.backgroundStarted)
            backgroundRuns[pack.runId] = pendingExec->owner;
        finishPending(result);
        return;
    }
    auto it = backgroundRuns.find(pack.runId);
    if (it == backgroundRuns.end())
        return;
    backgroundRuns.erase(it);
    logInfo("后台命令结束: " + pack.runId + (pack.ok ? std::string(" (ok)") : " (失败: " + pack.error + ")"));
}

void QvNodeLink::onQueryResult(const QvNodePackTermQueryResult& pack)
{
    if (!pendingQuery || (!pendingQuery->runId.empty() && pendingQuery->runId != pack.runId))
        return;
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

QvNodeLink* qvNodeToolLink(
    const QvNodeLookup& lookup, const std::string& host, const std::string& nodeList, std::string& error)
{
    if (host.empty()) {
        error = "host 必填(就是节点名)。\n" + nodeList;
        return nullptr;
    }
    QvNodeLink* link = lookup ? lookup(host) : nullptr;
    if (!link)
        error = "没有这个节点: \"" + host + "\"。\n" + nodeList;
    return link;
}

QvRemoteSshTool::QvRemoteSshTool(QvNodeLookup lookup, const std::string& nodeList, const std::string& owner)
    : m_lookup(std::move(lookup)), m_nodeList(nodeList), m_owner(owner)
{
    ToolDefine define;
    define.name = "remote_ssh";
    define.description = "在远端节点上执行命令 / 管理远端终端会话(语义与本地 terminal **完全一致**, 只是走网络)。\n"
        + qvTerminalRunNotes()
        + "  - session 省略 = 用当前任务自己的终端; open 时可自己起名(便于之后按名字复用); 每台节点的会话各自独立, "
          "要并行就在同一节点上开多个 session。\n  - 这里的超时默认 120s(上限 15min), 超时会请求节点停止该命令。\n"
          "可用节点(host 必填, 就是节点名):\n"
        + m_nodeList + "\naction: run(默认) / open / close / list。";
    define.parameters = {
        makeParam("host", ParamString, "节点名(必填, 见上方列表)"),
        makeParam(
            "action", ParamString, "run(默认)=跑命令; open=开/复用会话; close=关会话(在跑的命令会被终止); list=列会话"),
        makeParam("command", ParamString, "action=run 时要执行的完整 shell 命令"),
        makeParam("session", ParamString,
            "会话名: run 时指定用哪台终端(省略 = 当前任务自己的); open 时可省略(节点自动起名); close 时必填"),
        makeParam("cwd", ParamString, "工作目录(相对路径按该节点工作区解析); 省略 = 节点工作区根 / 会话当前目录"),
        makeParam("timeout_ms", ParamNumber, "超时毫秒数, 默认 120000, 上限 900000"),
    };
    setToolDefine(define);
}

std::string QvRemoteSshTool::formatRun(const std::string& node, const QvNodeLink::ExecResult& result)
{
    std::string text = "[node " + node + "] ";
    if (result.ok)
        text += "exit=0";
    else if (result.timedOut)
        text += "超时";
    else if (result.exitCode >= 0)
        text += "失败(exit=" + std::to_string(result.exitCode) + ")";
    else
        text += "失败";
    if (result.durationMs > 0)
        text += " " + std::to_string(result.durationMs) + "ms";
    if (!result.cwd.empty())
        text += "  cwd=" + result.cwd;
    if (!result.error.empty())
        text += "  " + result.error;
    text += "\n";
    text += result.output.empty() ? std::string("(无输出)") : result.output;
    return text;
}

void QvRemoteSshTool::call(const ToolCall& call)
{
    QvToolArgs args(call.args);
    std::string action = args.text("action", "run");
    if (action.empty())
        action = "run";
    const std::string host = args.text("host");
    const std::string command = args.text("command");
    const std::string cwd = args.text("cwd");
    const std::string session = args.text("session");
    const int timeoutMs = args.number("timeout_ms", 120000);
    std::string error;
    QvNodeLink* link = qvNodeToolLink(m_lookup, host, m_nodeList, error);
    if (!link) {
        finish(call, false, error);
        return;
    }
    if (!args.error().empty()) {
        finish(call, false, args.error());
        return;
    }
    const std::string node = link->config.name;
    QvObjectPointer guard = guardPointer();
    const std::string id = call.id;
    bool started = false;
    if (action == "open" || action == "list" || action == "close") {
        if (action == "close" && session.empty()) {
            finish(call, false, "action=close 需要 session(先 list 看看有哪些)");
            return;
        }
        started = link->sessionOp(
            action, session, cwd,
            [this, guard, id, node, action](bool ok, const std::string& result, const std::string& failure) {
                if (!guard)
                    return;
                const std::string head = "[node " + node + "] " + action;
                sigResult.emit(ToolCallResult(id, ok, ok ? head + "\n" + result : head + " 失败: " + failure));
            },
            error);
    } else if (action == "run") {
        if (command.empty()) {
            finish(call, false, "action=run 需要 command");
            return;
        }
        started = link->exec(
            command, cwd, timeoutMs, false, m_owner,
            [this, guard, id, node](const QvNodeLink::ExecResult& result) {
                if (guard)
                    sigResult.emit(ToolCallResult(id, result.ok, formatRun(node, result)));
            },
            error, session);
    } else {
        finish(call, false, "未知的 action: " + action + "(支持 run / open / close / list)");
        return;
    }
    if (!started)
        finish(call, false, error);
}

namespace {

// The methods of node_file that read or write a path in the workspace.
bool usesLocal(const std::string& method)
{
    static const std::set<std::string> methods = {
        "push_file", "pull_file", "push_dir", "pull_dir", "push_dir_sync", "pull_dir_sync", "check_md5"};
    return methods.count(method) != 0;
}

// Starts a method on the link's connection; null for an unknown method.
std::shared_ptr<QvNetFileTask> startTransfer(
    QvNetFileTrans& trans, const std::string& method, const std::string& local, const std::string& remote, bool& known)
{
    known = true;
    if (method == "push_file")
        return trans.pushFile(0, local, remote);
    if (method == "pull_file")
        return trans.pullFile(0, local, remote);
    if (method == "push_dir")
        return trans.pushDir(0, local, remote);
    if (method == "pull_dir")
        return trans.pullDir(0, local, remote);
    if (method == "push_dir_sync")
        return trans.pushDirSync(0, local, remote);
    if (method == "pull_dir_sync")
        return trans.pullDirSync(0, local, remote);
    if (method == "check_md5")
        return trans.checkMd5(0, local, remote);
    if (method == "mkdir")
        return trans.mkdir(0, remote);
    if (method == "rmdir")
        return trans.rmdir(0, remote);
    if (method == "rmfile")
        return trans.rmfile(0, remote);
    if (method == "list_dir")
        return trans.listDir(0, remote);
    known = false;
    return nullptr;
}

} // namespace

QvNodeFileTool::QvNodeFileTool(QvNodeLookup lookup, const std::string& nodeList, const std::string& root)
    : m_lookup(std::move(lookup)), m_nodeList(nodeList), m_root(root)
{
    ToolDefine define;
    define.name = "node_file";
    define.description = "本机与远端节点之间的文件传输(host = 节点名)。\n"
                         "method: push_file/pull_file 单文件, push_dir/pull_dir 整目录, push_dir_sync/pull_dir_sync "
                         "目录同步(自动删除对端多余的文件), check_md5 校验两端是否一致, mkdir/rmdir/rmfile "
                         "建/删远端目录或文件, list_dir 列出远端目录内容。\n"
                         "local 是本机工作区内的路径(相对路径以工作区为基准); remote 是节点工作区内的相对路径, "
                         "越界会被节点拒绝。\n"
                         "二进制/大文件/整目录只能用它搬, 不要靠命令里拼文本输出。\n"
                         "可用节点(host 必填):\n"
        + m_nodeList;
    define.parameters = {
        makeParam("host", ParamString, "节点名(必填, 见上方列表)"),
        makeParam("method", ParamString,
            "push_file/pull_file/push_dir/pull_dir/push_dir_sync/pull_dir_sync/check_md5/mkdir/rmdir/rmfile/list_dir"),
        makeParam("local", ParamString, "本机路径(相对路径以任务工作区为基准)"),
        makeParam("remote", ParamString, "节点工作区内的相对路径"),
    };
    define.required = {"host", "method"};
    setToolDefine(define);
}

void QvNodeFileTool::call(const ToolCall& call)
{
    QvToolArgs args(call.args);
    const std::string host = args.text("host");
    std::string error;
    QvNodeLink* link = qvNodeToolLink(m_lookup, host, m_nodeList, error);
    if (!link) {
        finish(call, false, error);
        return;
    }
    if (!link->ready) {
        finish(call, false,
            "节点 " + host + " 离线(" + (link->lastError.empty() ? std::string("还没连上") : link->lastError)
                + "), 无法传文件");
        return;
    }
    const std::string method = args.text("method");
    const std::string local = args.text("local");
    const std::string remote = args.text("remote");
    const bool withLocal = usesLocal(method);
    std::string resolved;
    if (withLocal) {
        if (!codeResolvePath(m_root, local, resolved, error)) {
            finish(call, false, "local 解析失败: " + error);
            return;
        }
        if (method == "push_file" && !QvFileInfo(resolved).exists()) {
            finish(call, false, "本地文件不存在: " + local);
            return;
        }
        const bool needsDir =
            method == "push_dir" || method == "push_dir_sync" || method == "pull_dir" || method == "pull_dir_sync";
        if (needsDir && !QvDir(resolved).exists()) {
            finish(call, false, "本地目录不存在: " + local);
            return;
        }
    }
    bool known = false;
    std::shared_ptr<QvNetFileTask> task = startTransfer(*link->fileTrans, method, resolved, remote, known);
    if (!known) {
        finish(call, false, "未知 method: " + method);
        return;
    }
    if (!task) {
        finish(call, false, "文件传输启动失败(method=" + method + ", remote=" + remote + ")");
        return;
    }
    if (m_connected.insert(link).second)
        connect(&link->fileTrans->taskFinished, this,
            [this, link](
                int taskId, bool ok, const std::vector<std::string>& names) { onFinished(link, taskId, ok, names); });
    const Key key(link, task->taskId);
    const std::string id = call.id;
    Pending& slot = m_pending[key];
    if (slot.watch)
        slot.watch->deleteLater();
    slot.answer = [this, link, id, host, method, local, remote, withLocal](
                      bool ok, const std::vector<std::string>& names) {
        const std::string head = "[node " + host + "] ";
        if (method == "check_md5" && !ok && !link->ready) {
            // A lost connection compared nothing: saying the files differ would mislead.
            sigResult.emit(ToolCallResult(id, false,
                "文件传输失败(node " + host + ", method=" + method + ", remote=" + remote + ")：与节点的连接已断开"));
            return;
        }
        std::string text;
        if (method != "check_md5" && !ok)
            text = "文件传输失败(node " + host + ", method=" + method + ", remote=" + remote
                + ")：节点侧拒绝(越界/不存在)或连接中断";
        else if (method == "list_dir") {
            text = head + "目录内容(" + remote + "):\n";
            if (names.empty())
                text += "（空）";
            for (const std::string& name : names)
                text += "  " + name + "\n";
        } else if (method == "mkdir")
            text = head + "已创建远端目录: " + remote;
        else if (method == "rmdir" || method == "rmfile")
            text = head + "已删除远端目标: " + remote;
        else if (method != "check_md5")
            text = head + "已同步: " + method + " remote=" + remote + (withLocal ? " local=" + local : std::string());
        else if (ok)
            text = head + "MD5 一致(remote=" + remote + ")";
        else
            text = head + "MD5 不一致(remote=" + remote + "): 两端文件不同, 需要重新 push_file / push_dir";
        sigResult.emit(ToolCallResult(id, ok, text));
    };
    // The watch goes with the answer, so that a finished transfer leaves no timer for ten minutes.
    slot.watch = qvLinkAfter(this, kTransferWatchMs, [this, key, id, host] {
        auto it = m_pending.find(key);
        if (it == m_pending.end())
            return;
        m_pending.erase(it);
        sigResult.emit(ToolCallResult(id, false,
            "[node " + host
                + "] 文件传输超时(10 分钟无结果), 远端/本机可能只传了一部分, 请用 list_dir / check_md5 确认实际状态"));
    });
}

void QvNodeFileTool::onFinished(QvNodeLink* link, int taskId, bool ok, const std::vector<std::string>& names)
{
    auto it = m_pending.find(Key(link, taskId));
    if (it == m_pending.end())
        return;
    Pending pending = std::move(it->second);
    m_pending.erase(it);
    if (pending.watch)
        pending.watch->deleteLater();
    pending.answer(ok, names);
}
