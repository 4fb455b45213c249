/*
 * Holds the agent's control connection to a server. After connecting it sends a hello; once that
 * is accepted, heartbeats, task events and results go out, and incoming commands reach the
 * installed callbacks through onPacket, which sorts packets by type. Questions to the server wait
 * in maps under a request id until an answer, a timeout or a disconnect takes them out. A lost
 * connection and a failed attempt both run through onDisconnected, which resets the state and
 * schedules the next try. Task results that come up in between are queued until the next accepted
 * hello.
 */
#include "binary/qvworker/QvHubLink.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvString.h"
#include "QvCore/QvTimer.h"
#include "QvJson/QvJsonParse.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvNetFileTrans.h"
#include "binary/qvworker/QvAgentHubPacket.h"
#include "binary/qvworker/QvLinkClient.h"

#include <arpa/inet.h>

namespace {

// Takes the pending entry of a request out of its map; false when it already ended.
template <typename Callback>
bool takePending(std::map<std::string, Callback>& pending, const std::string& reqId, Callback& callback)
{
    auto it = pending.find(reqId);
    if (it == pending.end())
        return false;
    // The entry leaves the map before its callback runs, so of answer, timeout and disconnect only
    // the first to come can call it.
    callback = std::move(it->second);
    pending.erase(it);
    return true;
}

// Parses a JSON text; false for text that does not parse or parses to null.
bool parseJson(const std::string& text, Json::Value& value) { return qvJsonParse(text, value) && !value.isNull(); }

Json::Value failedResult(const char* error)
{
    Json::Value result(Json::objectValue);
    result["status"] = "failed";
    result["error"] = error;
    return result;
}

} // namespace

bool qvHubIsLoopbackHost(const std::string& host)
{
    std::string name = host;
    // Removes the brackets of an IPv6 literal, so [::1] is tested as ::1. Names other than
    // localhost are not looked up and count as remote.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (str_toLower(name) == "localhost")
        return true;
    in_addr v4{};
    // The whole block with 127 as its first octet is loopback; ntohl brings that octet into the
    // top byte.
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    // An IPv4-mapped address carries the IPv4 octets in bytes 12 to 15, so byte 12 is the one to
    // compare with 127.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

QvHubLink::QvHubLink(const Config& config, QvObject* parent) : QvObject(parent), m_config(config)
{
    QvAgentHubPacketInit();
    // Agents configured without an id announce their name instead, so such names have to differ
    // for the server to tell them apart.
    agentId = m_config.agentId.empty() ? m_config.name : m_config.agentId;
    fileTrans = new QvNetFileTrans(this);
    reconnectDelayMs = m_config.reconnectMinMs;
}

QvHubLink::~QvHubLink()
{
    // The host that installed the callbacks is going too; pending requests still hear of the end.
    nodesJsonProvider = nullptr;
    onTaskSubmit = nullptr;
    onTaskCancel = nullptr;
    onTaskInput = nullptr;
    onTaskInterrupt = nullptr;
    onFsRequest = nullptr;
    onReset = nullptr;
    onStateChanged = nullptr;
    onTaskTurnTimeout = nullptr;
    if (client) {
        client->disconnectFromHost();
        client->deleteLater();
    }
}

bool QvHubLink::connectToServer()
{
    // An existing client counts as success even while it is still connecting. After a loss the
    // reconnect timer therefore clears the pointer before it calls this method.
    if (client)
        return true;
    if (m_config.token.empty() && !qvHubIsLoopbackHost(m_config.host)) {
        // Without a token nothing authenticates the server or seals the traffic.
        lastError = "server.token 为空, 只允许连接本机回环地址, 拒绝连接 " + m_config.host;
        qvLinkLogWarning(lastError);
        return false;
    }
    QvNetClient* c = new QvNetClient(this);
    client = c;
    if (!m_config.token.empty())
        c->setToken(m_config.token);
    fileTrans->setClient(c);
    // Token, file transfer and event wiring are in place before connectToHost, so no event of the
    // new connection can come too early for them.
    qvLinkWireClient(this, c);
    qvLinkLogInfo(
        "连接 server(控制面) " + m_config.host + ":" + std::to_string(m_config.port) + "  agentId=" + agentId);
    c->connectToHost(m_config.host, m_config.port);
    return true;
}

void QvHubLink::setTaskState(bool isBusy, int taskRound, const std::string& taskId)
{
    busy = isBusy;
    round = taskRound;
    currentTaskId = taskId;
    // While the link is down this sends nothing, but the stored state goes out with the next
    // heartbeat.
    sendHeartbeat();
}

void QvHubLink::sendTaskEvent(const std::string& taskId, const std::string& type, const Json::Value& data)
{
    // Events are dropped while the link is not accepted; only the final result of a task is kept
    // for later.
    if (!client || !accepted || taskId.empty())
        return;
    QvHubPackTaskEvent event;
    event.taskId = taskId;
    event.type = type;
    event.data = capPayload(data, kHubPayloadCap, event.enc);
    sendPack(&event);
}

void QvHubLink::sendTaskEnd(const std::string& taskId, const Json::Value& result)
{
    // Packed before the connection is tested, so a queued result already has its capped form and
    // can later be sent as it is.
    auto end = std::make_shared<QvHubPackTaskEnd>();
    end->taskId = taskId;
    end->result = capPayload(result, kHubEndPayloadCap, end->enc);
    if (client && accepted) {
        sendPack(end.get());
        return;
    }
    // A full queue gives up its oldest result for the newest one, which bounds the memory used
    // during a long outage.
    if (m_unsentEnds.size() == kMaxUnsentEnds) {
        qvLinkLogWarning("与 server 断开, 任务 " + m_unsentEnds.front()->taskId + " 的回包没能送达");
        m_unsentEnds.pop_front();
    }
    qvLinkLogWarning("与 server 断开, 任务 " + taskId + " 的回包暂存, 重连后补发");
    m_unsentEnds.push_back(std::move(end));
}

void QvHubLink::sendUnsentEnds()
{
    // The conditions are tested again on each turn, because a failed send closes the connection;
    // the remaining results then wait for the next accepted hello. Each entry is taken out before
    // it is sent, so one that is too large is not retried at every reconnect.
    while (!m_unsentEnds.empty() && client && accepted) {
        const std::shared_ptr<QvHubPackTaskEnd> end = std::move(m_unsentEnds.front());
        m_unsentEnds.pop_front();
        sendPack(end.get());
    }
}

void QvHubLink::sendTaskInputMiss(const std::string& taskId, const std::string& text)
{
    if (!client || !accepted || taskId.empty())
        return;
    QvHubPackTaskInputMiss miss;
    miss.taskId = taskId;
    miss.text = text;
    sendPack(&miss);
}

void QvHubLink::after(int ms, std::function<void()> fn) { qvLinkAfter(this, ms, std::move(fn)); }

template <typename Callback, typename TimedOut>
bool QvHubLink::startRequest(std::map<std::string, Callback>& pending, const std::string& reqId,
    const QvNetPack& request, Callback callback, int timeoutMs, TimedOut timedOut)
{
    // Entered before sending, so that an answer or a disconnect arriving during the send finds the
    // callback.
    pending[reqId] = std::move(callback);
    if (!sendPack(&request)) {
        pending.erase(reqId); // unless the disconnect of an oversized request failed it already
        return false;
    }
    // The timer is not cancelled by an answer: it then finds no entry and does nothing. The map is
    // captured by reference and must outlive the timer, so callers pass a member of this link.
    after(timeoutMs, [&pending, reqId, timedOut] {
        Callback waiting;
        if (takePending(pending, reqId, waiting) && waiting)
            timedOut(waiting);
    });
    return true;
}

bool QvHubLink::requestGroupInfo(const std::string& channelId, GroupInfoCallback callback)
{
    // On this refusal the callback is not called, so the caller has to deal with false itself.
    if (!client || !accepted || channelId.empty())
        return false;
    // Each request takes a new number, for example gi5 after gi4, so the timer of an old request
    // cannot end a newer one.
    const std::string reqId = "gi" + std::to_string(++groupInfoSeq);
    QvHubPackGroupInfoReq request;
    request.reqId = reqId;
    request.channelId = channelId;
    return startRequest(pendingGroupInfo, reqId, request, std::move(callback), m_config.groupInfoTimeoutMs,
        [](GroupInfoCallback& waiting) { waiting(false, Json::Value(), "群信息查询超时(server 没有回包)"); });
}

bool QvHubLink::requestBotCall(
    const std::string& taskId, const std::string& bot, const std::string& task, BotCallCallback callback)
{
    if (!client || !accepted || taskId.empty())
        return false;
    const std::string reqId = "bc" + std::to_string(++botCallSeq);
    QvHubPackBotCallReq request;
    request.reqId = reqId;
    request.taskId = taskId;
    request.bot = bot;
    request.task = task;
    return startRequest(pendingBotCalls, reqId, request, std::move(callback), m_config.botCallTimeoutMs,
        [](BotCallCallback& waiting) { waiting(false, "", "", "派活超时(server 没有回包)"); });
}

bool QvHubLink::sendPack(const QvNetPack* pack)
{
    if (!client)
        return false;
    // With a packet that may not be sent the connection is closed as well, so after false a caller
    // must look at client and accepted again before going on.
    if (hubPackSendable(pack)) {
        client->sendPacket(pack);
        return true;
    }
    qvWarning() << "控制面包超过单包上限, 断开连接(type=" << (pack ? pack->packetType() : 0) << ")";
    client->disconnectFromHost();
    return false;
}

void QvHubLink::setToolsJson(const std::string& toolsJson)
{
    // An unchanged list causes no traffic. A changed one is announced by a repeated hello on an
    // open connection; otherwise the hello in onConnected carries it.
    if (m_config.toolsJson == toolsJson)
        return;
    m_config.toolsJson = toolsJson;
    // A hello already on its way went out with the old list.
    if (client && client->isConnected())
        sendHello();
}

void QvHubLink::sendHello()
{
    if (!client)
        return;
    QvHubPackHello hello;
    hello.agentId = agentId;
    hello.name = m_config.name;
    hello.version = m_config.version;
    hello.rootDir = m_config.rootDir;
    hello.project = m_config.project;
    hello.modelName = m_config.modelName;
    hello.contextWindow = m_config.contextWindow;
    hello.modelWindowsJson = m_config.modelWindowsJson;
    hello.nodesJson = nodesJson();
    hello.botsJson = m_config.botsJson;
    hello.toolsJson = m_config.toolsJson;
    hello.managedKey = m_config.managedKey;
    sendPack(&hello);
}

void QvHubLink::sendHeartbeat()
{
    if (!client || !accepted)
        return;
    QvHubPackHeartbeat beat;
    beat.busy = busy;
    beat.round = round;
    beat.taskId = currentTaskId;
    beat.nodesJson = nodesJson();
    sendPack(&beat);
}

// Without a provider the field still holds valid JSON, an empty array.
std::string QvHubLink::nodesJson() const { return nodesJsonProvider ? nodesJsonProvider() : std::string("[]"); }

void QvHubLink::notifyState()
{
    if (onStateChanged)
        onStateChanged();
}

void QvHubLink::onConnected()
{
    // Numbers the connection so that the timer judges only its own: if connection 4 drops and 5
    // comes up before the timeout, the timer of 4 sees the number 5 and returns.
    const int seq = ++connectionSeq;
    sendHello();
    after(m_config.helloTimeoutMs, [this, seq] {
        if (seq != connectionSeq || helloAnswered || !client || !client->isConnected())
            return;
        // Set before the disconnect, so the state callback that follows can already show the
        // reason.
        lastError = "server 没有回应 hello(3s): 多半是 token 不匹配或端口不对";
        qvLinkLogWarning(lastError);
        client->disconnectFromHost();
    });
}

void QvHubLink::onDisconnected()
{
    // Remembered because the flag is cleared just below, while the warning is meant only for a
    // link that had been accepted.
    const bool wasAccepted = accepted;
    // A server's maintenance mode lasts no longer than its connection; the next hello answer sets
    // the flag anew.
    acceptTasks = true;
    accepted = false;
    helloAnswered = false;
    if (heartbeatTimer)
        heartbeatTimer->stop();
    if (wasAccepted)
        qvLinkLogWarning("与 server 的连接断开(任务仍在本地继续跑, 结束后再补发)");
    // The transfers of the lost connection can never end now: they end failed, so no caller waits.
    fileTrans->closeConn(0);
    // Swapping empties the member map before any callback runs, so a callback that touches it
    // cannot disturb the loop. A request repeated from inside a callback is refused at once, since
    // accepted is already false.
    std::map<std::string, GroupInfoCallback> groups;
    groups.swap(pendingGroupInfo);
    for (auto& entry : groups)
        if (entry.second)
            entry.second(false, Json::Value(), "与 server 的连接已断开, 群信息查询失败");
    std::map<std::string, BotCallCallback> calls;
    calls.swap(pendingBotCalls);
    for (auto& entry : calls)
        if (entry.second)
            entry.second(false, "", "", "与 server 的连接已断开, 派活请求失败");
    // Comes after the flags are reset and the waiting requests have failed, so the listener finds
    // a settled state.
    notifyState();
    scheduleReconnect();
}

void QvHubLink::onConnectFailed(const std::string& reason)
{
    // A hub that is down or refuses the handshake is a loss like any other: retry with back-off.
    qvLinkLogWarning("连接 server 失败: " + reason);
    onDisconnected();
}

bool QvHubLink::commandAllowed(int type) const
{
    // Relies on the command types lying in one run of numbers from QvHubPackTaskSubmit to
    // QvHubPackFsReq. A new command outside that run has to be named here, as
    // QvHubPackTaskTurnTimeout is, or it would be obeyed before the hello is accepted. The hello
    // answer itself must stay outside, because it is what sets accepted.
    const bool command =
        (type >= QvHubPackTaskSubmit::Type && type <= QvHubPackFsReq::Type) || type == QvHubPackTaskTurnTimeout::Type;
    return !command || accepted;
}

void QvHubLink::onPacket(std::shared_ptr<QvNetPack> pack)
{
    if (qvLinkTakeFilePack(fileTrans, pack))
        return;
    const int type = pack->packetType();
    if (!commandAllowed(type))
        return;
    QvNetPack* p = pack.get();
    // The casts choose the handler by the packet's real class; a packet of none of these classes
    // is ignored. The shared pointer keeps the object alive until the handler returns.
    if (auto* ack = dynamic_cast<QvHubPackHelloAck*>(p))
        onHelloAck(*ack);
    else if (auto* submit = dynamic_cast<QvHubPackTaskSubmit*>(p))
        onTaskSubmitPack(*submit);
    else if (auto* cancel = dynamic_cast<QvHubPackTaskCancel*>(p)) {
        if (onTaskCancel)
            onTaskCancel(cancel->taskId);
    } else if (auto* reset = dynamic_cast<QvHubPackReset*>(p)) {
        if (onReset)
            onReset(reset->what);
    } else if (auto* input = dynamic_cast<QvHubPackTaskInput*>(p)) {
        if (onTaskInput)
            onTaskInput(input->taskId, input->text);
    } else if (auto* interrupt = dynamic_cast<QvHubPackTaskInterrupt*>(p)) {
        if (onTaskInterrupt)
            onTaskInterrupt(interrupt->taskId, interrupt->reason);
    } else if (auto* request = dynamic_cast<QvHubPackFsReq*>(p))
        onFsRequestPack(*request);
    else if (auto* info = dynamic_cast<QvHubPackGroupInfoAck*>(p))
        onGroupInfoAck(*info);
    else if (auto* call = dynamic_cast<QvHubPackBotCallAck*>(p))
        onBotCallAck(*call);
    else if (auto* turn = dynamic_cast<QvHubPackTaskTurnTimeout*>(p)) {
        if (onTaskTurnTimeout)
            onTaskTurnTimeout(turn->taskId);
    }
}

void QvHubLink::onHelloAck(const QvHubPackHelloAck& ack)
{
    // Set for a refusal too, so the hello timer does not report a refused agent as an unanswered
    // one.
    helloAnswered = true;
    accepted = ack.accepted;
    acceptTasks = ack.acceptTasks;
    if (accepted) {
        lastError.clear();
        // Only an accepted hello ends the back-off: a hub that keeps refusing is not hammered.
        reconnectDelayMs = m_config.reconnectMinMs;
        qvLinkLogInfo("server 已接受: agentId=" + agentId + (acceptTasks ? "" : "  (维护模式: 不接任务)"));
        // A repeated hello brings a further answer, so the timer is created once, its signal
        // connected once, and a running timer is not restarted.
        if (!heartbeatTimer) {
            heartbeatTimer = new QvTimer(this);
            connect(&heartbeatTimer->timeout, this, &QvHubLink::sendHeartbeat);
        }
        if (!heartbeatTimer->isActive())
            heartbeatTimer->start(m_config.heartbeatMs);
        // Must follow the setting of accepted, without which the queue would not be sent.
        sendUnsentEnds();
    } else {
        // With accepted false, heartbeats, events and requests stay blocked although the
        // connection is not closed here.
        lastError = ack.reason;
        qvLinkLogWarning("server 拒绝上线: " + ack.reason);
    }
    notifyState();
}

void QvHubLink::onTaskSubmitPack(const QvHubPackTaskSubmit& submit)
{
    std::string text;
    // Each early return below answers with a failed task end, so the server is not left waiting
    // for a task that was never started.
    if (!hubPackZipDecode(submit.body, submit.enc, text)) {
        sendTaskEnd(submit.taskId, failedResult("taskSubmit body 解压失败"));
        return;
    }
    Json::Value request;
    if (!parseJson(text, request) || !request.isObject()) {
        qvLinkLogWarning("taskSubmit 的 body 不是 JSON 对象, 已丢弃");
        sendTaskEnd(submit.taskId, failedResult("taskSubmit body 不是合法 JSON"));
        return;
    }
    if (!acceptTasks) {
        sendTaskEnd(submit.taskId, failedResult("server 处于维护模式, 不接受任务"));
        return;
    }
    qvLinkLogInfo("收到任务: " + submit.taskId);
    if (onTaskSubmit)
        onTaskSubmit(submit.taskId, request);
}

void QvHubLink::onFsRequestPack(const QvHubPackFsReq& request)
{
    if (!client)
        return;
    FsResult result;
    // The callback runs to its end before the answer is packed, so a slow file operation also
    // delays whatever else this thread has to handle.
    if (onFsRequest)
        result = onFsRequest(request.op, request.body);
    else
        result.error = "这台 cli 没有启用文件操作";
    QvHubPackFsRes answer;
    // The id goes back unchanged, since it ties the answer to its request.
    answer.reqId = request.reqId;
    answer.ok = result.ok;
    answer.error = result.error;
    answer.size = result.size;
    answer.mtime = result.mtime;
    answer.truncated = result.truncated;
    // Data and enc are written together, because the receiver needs enc to decode the data.
    hubPackZipEncode(result.data, answer.data, answer.enc);
    sendPack(&answer);
}

void QvHubLink::onGroupInfoAck(const QvHubPackGroupInfoAck& ack)
{
    GroupInfoCallback callback;
    // An unknown id is normal here: the request has timed out or was ended by a disconnect, and
    // its late answer is dropped.
    if (!takePending(pendingGroupInfo, ack.reqId, callback) || !callback)
        return;
    if (!ack.ok) {
        callback(false, Json::Value(), ack.error.empty() ? std::string("群信息查询失败") : ack.error);
        return;
    }
    std::string text;
    Json::Value info;
    // Success is reported only for a JSON object, so the callback can look up members without
    // testing the type first.
    if (hubPackZipDecode(ack.infoJson, ack.enc, text) && parseJson(text, info) && info.isObject())
        callback(true, info, std::string());
    else
        callback(false, Json::Value(), "群信息回包解析失败");
}

void QvHubLink::onBotCallAck(const QvHubPackBotCallAck& ack)
{
    BotCallCallback callback;
    if (!takePending(pendingBotCalls, ack.reqId, callback) || !callback)
        return;
    // A refusal by the server still passes on its subTaskId and botName, whereas a timeout or a
    // disconnect gives empty strings.
    if (ack.ok)
        callback(true, ack.subTaskId, ack.botName, std::string());
    else
        callback(false, ack.subTaskId, ack.botName, ack.error.empty() ? std::string("派活失败") : ack.error);
}

void QvHubLink::scheduleReconnect()
{
    // Without a host there is nothing to return to, and the chain of attempts ends here.
    if (m_config.host.empty())
        return;
    const int delay = qvLinkNextDelay(reconnectDelayMs, m_config.reconnectMaxMs);
    qvLinkLogInfo("server 连接 " + std::to_string(delay) + "ms 后重试");
    after(delay, [this] {
        if (client)
            client->deleteLater();
        // Left set, the pointer would make connectToServer return at once without connecting. Each
        // attempt gets a new client, and the old one is left to deleteLater.
        client = nullptr;
        connectToServer();
    });
}
