/*
 * Runs the network end of the hub: it listens through QvNet, admits agents by their hello and
 * turns their packets into record updates and signals. startHub connects the server's signals,
 * after which a packet enters at handlePacket, where a hello creates a record and other packets
 * need one to get further. Online state sits in two maps, onlineAgents by connection and
 * agentConns by agent id, which registerHello and eraseConnection change together. Replaced,
 * renamed, silent and closed connections leave through dropConnection, which emits agentGone. Task
 * reports must pass ownsTask before they reach taskHooks or a signal.
 */
#include "server/QvAgentCliServer.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvLogCoalescer.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvNetFileTrans.h"
#include "QvNet/QvNetServer.h"
#include "binary/qvworker/QvHubLink.h"
#include "server/QvAgentAuth.h"

#include <vector>

QV_META_DEFINE(QvAgentCliServer, QvObject);

namespace {

const char* const kReplacedReason = "被同 agentId 的新连接替换";
// The 20s in this text repeats kSilenceLimitMs (20000 ms) by hand, so the two have to be changed
// together.
const char* const kSilentReason = "心跳超时(>20s)";
const char* const kClosedReason = "连接断开";
const char* const kRenamedReason = "同一连接改用了另一个 agentId";

} // namespace

// Wires both directions: taskHooks lets the packet handlers reach the records and the running set,
// while the callbacks set on taskRecords let the records reach the running set, the online agents
// and the taskFailed signal.
QvAgentCliServer::QvAgentCliServer(QvObject* parent)
    : QvObject(parent),
      fileTrans(new QvNetFileTrans(this)),
      m_managedKey(qvAuthRandomToken(32)),
      m_strayReports(std::make_unique<QvLogCoalescer>(this))
{
    // The check reads fileSpaceAllowed at each request, so that callback may be set after
    // construction.
    fileTrans->setAccessCheck(
        [this](uint64_t conn, const std::string& path) { return fileRequestAllowed(conn, path); });
    taskHooks.ownerOf = [this](const std::string& taskId) {
        if (const QvAgentTaskRecord* record = taskRecords.findTask(taskId))
            return record->agentId;
        // A task whose record was evicted is still owned by the agent it runs on.
        const auto running = runningTasks.find(taskId);
        return running == runningTasks.end() ? std::string() : running->second.agentId;
    };
    taskHooks.recordEvent = [this](const std::string& taskId, const std::string& type, const Json::Value& data) {
        taskRecords.recordEvent(taskId, type, data);
    };
    // The end of an evicted task is announced all the same: its waiter and streams still end.
    taskHooks.recordEnd = [this](const std::string& taskId, const Json::Value& result) {
        // Without a record this yields true and recordEnd is not called; with one, the answer of
        // recordEnd decides whether onTaskEnd announces the end.
        return !taskRecords.findTask(taskId) || taskRecords.recordEnd(taskId, result);
    };
    taskHooks.applyContextMessage = [this](const std::string& taskId, const Json::Value& message) {
        taskRecords.applyContextMessage(taskId, message);
    };
    taskHooks.applyContextSystemPrompt = [this](const std::string& taskId, const Json::Value& prompt) {
        taskRecords.applyContextSystemPrompt(taskId, prompt);
    };
    // For an agent that is offline connOf gives 0, agentOf(0) finds no record, and the project
    // comes back empty. This relies on 0 not being the id of a registered connection.
    taskRecords.onlineProject = [this](const std::string& agentId) {
        const QvCliServerOnlineAgent* agent = agentOf(connOf(agentId));
        return agent ? agent->project : std::string();
    };
    taskHooks.taskEnded = [this](const std::string& taskId) { runningTasks.erase(taskId); };
    // Both callbacks may fire for the same task, in either order: erasing an id that is already
    // gone does nothing.
    taskRecords.taskRemoved = [this](const std::string& taskId) { runningTasks.erase(taskId); };
    // Only an existing entry is refreshed. Using operator[] here would let a late event put an
    // ended task back into the running set.
    taskRecords.taskTouched = [this](const std::string& taskId) {
        auto found = runningTasks.find(taskId);
        if (found != runningTasks.end())
            found->second.lastEventTick = m_clock.monotonicMs();
    };
    taskRecords.taskFailed = [this](const std::string& taskId, const std::string& state, const std::string& error) {
        taskFailed.emit(taskId, state, error);
    };
}

QvAgentCliServer::~QvAgentCliServer()
{
    // Done in the destructor body, while onlineAgents and the callbacks used by the access check
    // still exist.
    for (const auto& entry : onlineAgents)
        fileTrans->closeConn(entry.first);
}

// On failure returns false with err filled in. The token, the handshake caps and the signal
// handlers are all set before listen, so the first peer to connect already meets them.
bool QvAgentCliServer::startHub(const std::string& bind, int port, const std::string& token, std::string& err)
{
    // Without a token the hub admits any peer that reaches its port.
    if (token.empty() && !qvHubIsLoopbackHost(bind)) {
        err = "hub.bind=" + bind + " 对本机以外开放, 但 hub.token 为空: 拒绝启动(请在 hub.token 填一个随机值)";
        return false;
    }
    QvAgentHubPacketInit();
    netServer = new QvNetServer(this);
    if (!token.empty())
        netServer->setToken(token);
    netServer->setMaxHandshaking(m_maxHandshaking);
    netServer->setMaxHandshakingPerPeer(m_maxHandshakingPerPeer);
    fileTrans->setServer(netServer);
    // A new connection is only logged. It gets no record and counts as no agent until its hello is
    // accepted.
    connect(&netServer->newConnection, this,
        [](uint64_t conn) { qvInfo().noquote().nospace() << "控制面: 新连接 " << conn << " (等 hello)"; });
    connect(&netServer->packetReceived, this, &QvAgentCliServer::handlePacket);
    connect(&netServer->clientDisconnected, this, &QvAgentCliServer::handleDisconnected);
    if (!netServer->listen(bind, port)) {
        err = "控制面监听失败: " + bind + ":" + std::to_string(port) + " (端口被占用, 或 bind 地址不属于本机网卡)";
        qvWarning().noquote() << err;
        return false;
    }
    // Logs listenPort() and not the port argument, since port 0 lets one be picked. For the token
    // only its presence is written, not its value.
    qvInfo() << "控制面已启动(QvNet):" << bind << ":" << listenPort()
             << (token.empty() ? "  token=(无)" : "  token=(已启用)");
    return true;
}

void QvAgentCliServer::stopHub()
{
    for (const auto& entry : onlineAgents)
        fileTrans->closeConn(entry.first);
    // The transfer must let go of the server before the server is given up, or it would keep a
    // pointer to a deleted object.
    fileTrans->setServer(nullptr);
    // Deferred deletion lets stopHub be called from a handler of one of the server's own signals.
    // The member is cleared at once, so sendPack and handlePacket already return early.
    if (netServer)
        netServer->deleteLater();
    netServer = nullptr;
}

bool QvAgentCliServer::isListening() const { return netServer && netServer->isListening(); }

int QvAgentCliServer::listenPort() const { return isListening() ? netServer->localPort() : 0; }

bool QvAgentCliServer::sendPack(uint64_t conn, const QvNetPack& pack)
{
    if (!netServer)
        return false;
    if (!netServer->client(conn)) {
        qvWarning().noquote().nospace() << "控制面: 连接已不在, 包未发送(conn=" << conn
                                        << ", type=" << pack.packetType() << ")";
        return false;
    }
    if (!hubPackSendable(&pack)) {
        qvWarning().noquote().nospace() << "控制面包超过单包上限, 断开连接(conn=" << conn
                                        << ", type=" << pack.packetType() << ")";
        closeConnection(conn);
        return false;
    }
    netServer->sendPacket(conn, &pack);
    // True means the packet was handed to the server, not that the agent has received it.
    return true;
}

// Closes the network side only and leaves the maps alone. A caller that wants agentGone to carry
// its own reason calls dropConnection first.
void QvAgentCliServer::closeConnection(uint64_t conn)
{
    if (netServer)
        netServer->closeClient(conn);
}

void QvAgentCliServer::stamp(QvCliServerOnlineAgent& agent) const
{
    agent.lastSeen = m_clock.wallMs();
    agent.lastSeenTick = m_clock.monotonicMs();
}

// Cuts the root off the path, which is taken to begin with it, and uses the first name that
// follows as the space key. With root "/srv/files" and path "/srv/files/u1/a.txt" the search
// starts at index 10, skips the slash, and gives rest "u1/a.txt" and key "u1". A path that is just
// the root, or the root with only slashes after it, has an empty key and is refused.
bool QvAgentCliServer::fileRequestAllowed(uint64_t conn, const std::string& path) const
{
    const QvCliServerOnlineAgent* agent = agentOf(conn);
    const std::string root = fileTrans->rootDir();
    const size_t start = path.size() > root.size() ? path.find_first_not_of('/', root.size()) : std::string::npos;
    const std::string rest = start == std::string::npos ? std::string() : path.substr(start);
    const std::string key = rest.substr(0, rest.find('/'));
    // Refusal is the default: a connection without a record, an empty key or an unset
    // fileSpaceAllowed all end in the warning below.
    if (agent && !key.empty() && fileSpaceAllowed && fileSpaceAllowed(agent->agentId, key))
        return true;
    qvWarning().noquote().nospace() << "控制面: 文件请求不在该 agent 可用的空间内, 已拒绝(agent="
                                    << (agent ? agent->agentId : std::string()) << ", path=" << rest
                                    << ", conn=" << conn << ")";
    return false;
}

void QvAgentCliServer::handlePacket(uint64_t conn, std::shared_ptr<QvNetPack> pack)
{
    if (!pack || !netServer)
        return;
    const int type = pack->packetType();
    // Handled ahead of the record lookup because the hello is what creates the record. It may also
    // come again on a connection that already has one.
    if (type == QvHubPackHello::Type) {
        onHello(conn, static_cast<const QvHubPackHello&>(*pack));
        return;
    }
    QvCliServerOnlineAgent* agent = agentOf(conn);
    if (!agent) {
        // File transfer included: the hub's files are for agents it accepted.
        qvWarning().noquote().nospace() << "控制面: 未 hello 的包(type=" << type << "), 已丢弃";
        return;
    }
    if (QvNetFileTrans::isFilePack(type)) {
        // A transfer alone does not keep a connection alive.
        fileTrans->recvPack(conn, pack);
        return;
    }
    // Stamped before the switch, so a packet of an unknown type, or a report that ownsTask then
    // drops, still counts as a sign of life.
    stamp(*agent);
    switch (type) {
    case QvHubPackHeartbeat::Type: {
        const auto& beat = static_cast<const QvHubPackHeartbeat&>(*pack);
        updateHeartbeat(conn, beat.busy, beat.round, beat.taskId, beat.nodesJson);
        break;
    }
    case QvHubPackTaskEvent::Type: onTaskEvent(*agent, static_cast<const QvHubPackTaskEvent&>(*pack)); break;
    case QvHubPackTaskEnd::Type: onTaskEnd(*agent, static_cast<const QvHubPackTaskEnd&>(*pack)); break;
    case QvHubPackTaskInputMiss::Type: {
        const auto& miss = static_cast<const QvHubPackTaskInputMiss&>(*pack);
        // Submitted again under the original user, another agent's input would be an injection.
        if (ownsTask(*agent, miss.taskId, type))
            taskInputMiss.emit(miss.taskId, miss.text);
        break;
    }
    case QvHubPackFsRes::Type: fsResult.emit(conn, static_cast<const QvHubPackFsRes&>(*pack)); break;
    // The connection id is emitted along with reqId, which gives a listener what it needs to
    // answer on the same connection.
    case QvHubPackGroupInfoReq::Type: {
        const auto& request = static_cast<const QvHubPackGroupInfoReq&>(*pack);
        groupInfoRequested.emit(conn, request.reqId, request.channelId);
        break;
    }
    case QvHubPackBotCallReq::Type: {
        const auto& call = static_cast<const QvHubPackBotCallReq&>(*pack);
        if (ownsTask(*agent, call.taskId, type))
            botCallRequested.emit(conn, call.reqId, call.taskId, call.bot, call.task);
        break;
    }
    // Unknown packet types are ignored and the connection stays open.
    default: break;
    }
}

void QvAgentCliServer::sendHelloAck(uint64_t conn, bool accepted, const std::string& reason)
{
    QvHubPackHelloAck ack;
    ack.accepted = accepted;
    ack.reason = reason;
    // Set in refusals too, so accepted is the field that tells the two answers apart.
    ack.acceptTasks = true;
    ack.serverTimeMs = m_clock.wallMs();
    sendPack(conn, ack);
}

void QvAgentCliServer::refuseHello(uint64_t conn, const std::string& reason)
{
    // The ack has to come before the close, because sendPack needs the connection to be there
    // still.
    sendHelloAck(conn, false, reason);
    closeConnection(conn);
}

// The order matters. The refusals come first, so a hello that is turned away cannot push out the
// connection that now serves the agent. Then the old connection of this id and the earlier id of
// this connection are dropped, and only after that is the new record written, acknowledged and
// announced.
void QvAgentCliServer::onHello(uint64_t conn, const QvHubPackHello& hello)
{
    if (hello.agentId.empty()) {
        refuseHello(conn, "hello 缺 agentId");
        return;
    }
    if (m_managedAgentIds.count(hello.agentId)) {
        const QvNetClient* client = netServer->client(conn);
        const std::string peer = client ? client->peerAddr() : std::string();
        if (!qvHubIsLoopbackHost(peer)) {
            qvWarning().noquote().nospace() << "控制面: 托管 agent 的 hello 来自非本机地址, 已拒绝: " << hello.agentId
                                            << " peer=" << peer << " conn=" << conn;
            refuseHello(conn, "托管 agent 只接受本机连接");
            return;
        }
        // The token is every worker's: only the server's own agents know this start's key.
        if (m_managedKey.empty() || !qvAuthTokenEquals(hello.managedKey, m_managedKey)) {
            qvWarning().noquote().nospace()
                << "控制面: 托管 agent 的 hello 没有本次启动的密钥, 已拒绝: " << hello.agentId << " peer=" << peer
                << " conn=" << conn;
            refuseHello(conn, "托管 agent 的 hello 缺少本进程的密钥");
            return;
        }
    }
    auto other = agentConns.find(hello.agentId);
    // A repeated hello on the same connection is no replacement; without the second test the
    // connection would close itself.
    if (other != agentConns.end() && other->second != conn) {
        // Copied because dropConnection erases the map entry that other points to.
        const uint64_t old = other->second;
        qvWarning().noquote().nospace() << "控制面: agentId " << hello.agentId << " 已在线(conn=" << old
                                        << "), 由新连接 conn=" << conn << " 替换";
        // Dropping before closing fixes the reason. If agent A moves from conn 5 to conn 9,
        // agentGone is emitted here as replaced, and a later disconnect of 5 finds no record and
        // stays quiet.
        dropConnection(old, kReplacedReason);
        closeConnection(old);
    }
    const QvCliServerOnlineAgent* before = agentOf(conn);
    if (before && before->agentId != hello.agentId) {
        // The connection no longer speaks for its earlier agent: no task may go there under it.
        const std::string earlier = before->agentId;
        qvWarning().noquote().nospace() << "控制面: conn=" << conn << " 的 agentId 由 " << earlier << " 改为 "
                                        << hello.agentId;
        // This erases the record that before points to, which is why the earlier id was copied.
        // The connection itself stays open and is registered again below under the new id.
        dropConnection(conn, kRenamedReason);
    }
    registerHello(conn, hello);
    sendHelloAck(conn, true, std::string());
    qvInfo().noquote().nospace() << "cli 上线: " << hello.agentId << " (" << hello.name << " v" << hello.version
                                 << ")  conn=" << conn;
    // Emitted last, so listeners find the agent in both maps and whatever they send follows the
    // ack.
    helloReceived.emit(conn, hello);
}

// Writes a fresh record, so a repeated hello resets busy, round, taskId and the last event to
// their defaults. A caller must first have dropped any other connection of this agent id, as
// onHello does; otherwise the old record stays in onlineAgents while agentConns points to the new
// one.
void QvAgentCliServer::registerHello(uint64_t conn, const QvHubPackHello& hello)
{
    QvCliServerOnlineAgent agent;
    agent.conn = conn;
    agent.agentId = hello.agentId;
    agent.name = hello.name;
    agent.version = hello.version;
    agent.rootDir = hello.rootDir;
    agent.project = hello.project;
    agent.modelName = hello.modelName;
    agent.contextWindow = hello.contextWindow;
    agent.modelWindowsJson = hello.modelWindowsJson;
    agent.nodesJson = hello.nodesJson;
    agent.toolsJson = hello.toolsJson;
    stamp(agent);
    onlineAgents[conn] = agent;
    agentConns[hello.agentId] = conn;
}

void QvAgentCliServer::updateHeartbeat(
    uint64_t conn, bool busy, int round, const std::string& taskId, const std::string& nodesJson)
{
    QvCliServerOnlineAgent* agent = agentOf(conn);
    if (!agent)
        return;
    // Each beat replaces the earlier state as a whole, so an empty taskId or nodesJson overwrites
    // what was there.
    agent->busy = busy;
    agent->round = round;
    agent->taskId = taskId;
    agent->nodesJson = nodesJson;
    // handlePacket has stamped the record already; this covers direct callers of this public
    // method.
    stamp(*agent);
    // The ends it kept came before this beat: what it does not run now, it will not end.
    if (!busy)
        settleInterruptedTasksOf(agent->agentId);
}

bool QvAgentCliServer::ownsTask(const QvCliServerOnlineAgent& agent, const std::string& taskId, int type)
{
    // An unknown task has an empty owner, which matches no agent because an accepted agent id is
    // never empty.
    if (taskHooks.ownerOf && taskHooks.ownerOf(taskId) == agent.agentId)
        return true;
    // The packet type is left out of the key, so events, ends and bot calls for the same task and
    // agent share one key.
    m_strayReports->warn("not-owner " + taskId + " " + agent.agentId,
        "控制面: 任务不属于该连接的 agent, 已丢弃(type=" + std::to_string(type) + ", task=" + taskId
            + ", agent=" + agent.agentId + ", conn=" + std::to_string(agent.conn) + ")");
    return false;
}

// Events take one of three routes. "context_history" goes to the context only, "system_prompt" is
// recorded and goes to the context but is not emitted, and the others are recorded, kept as the
// agent's last event and emitted.
void QvAgentCliServer::onTaskEvent(QvCliServerOnlineAgent& agent, const QvHubPackTaskEvent& event)
{
    if (!ownsTask(agent, event.taskId, QvHubPackTaskEvent::Type))
        return;
    std::string text;
    // An event that cannot be decoded is dropped whole; an end, by contrast, is turned into a
    // failed result in onTaskEnd.
    if (!hubPackZipDecode(event.data, event.enc, text))
        return;
    // Parsed here once: the record, the context, the streams and the chat take this value.
    const Json::Value value = qvTaskEventData(text);
    // Only a non-empty payload that holds a JSON object may reach the context. The record and the
    // signal take the value whatever its kind.
    const bool object = !text.empty() && value.isObject();
    if (event.type == "context_history") {
        if (object && taskHooks.applyContextMessage)
            taskHooks.applyContextMessage(event.taskId, value);
        return;
    }
    if (taskHooks.recordEvent)
        taskHooks.recordEvent(event.taskId, event.type, value);
    if (event.type == "system_prompt") {
        if (object && taskHooks.applyContextSystemPrompt)
            taskHooks.applyContextSystemPrompt(event.taskId, value);
        return;
    }
    // Stored before the emit, since a listener may drop this connection and agent would then refer
    // to an erased record. Nothing may use it after the emit.
    agent.lastEventType = event.type;
    agent.lastEvent = text;
    taskEvent.emit(event.taskId, event.type, text, value);
}

// An owned task comes to an end here even when its result is unreadable: a failed result takes its
// place, so a waiter is not left hanging.
void QvAgentCliServer::onTaskEnd(QvCliServerOnlineAgent& agent, const QvHubPackTaskEnd& end)
{
    if (!ownsTask(agent, end.taskId, QvHubPackTaskEnd::Type))
        return;
    // Cleared at once, without waiting for the agent's next heartbeat.
    agent.busy = false;
    agent.taskId.clear();
    std::string text;
    if (!hubPackZipDecode(end.result, end.enc, text)) {
        // Removes any partial output, so that a decoding failure takes the same path as invalid
        // JSON below.
        text.clear();
        qvWarning() << "taskEnd 解压失败: " << end.taskId;
    }
    Json::Value result;
    // Valid JSON is not enough: a result such as [1,2] parses but is no object, and it is replaced
    // by the failed one.
    if (!parseJsonText(text, result) || !result.isObject()) {
        result = Json::Value(Json::objectValue);
        result["status"] = "failed";
        result["error"] = "cli 返回的任务结果不是合法 JSON";
    }
    // If the server has already failed the task, recordEnd returns false: the running entry is
    // still cleared below, but taskEnd is not emitted a second time. An unset recordEnd counts as
    // applied.
    const bool applied = !taskHooks.recordEnd || taskHooks.recordEnd(end.taskId, result);
    if (taskHooks.taskEnded)
        taskHooks.taskEnded(end.taskId);
    if (applied)
        taskEnd.emit(end.taskId, result);
}

// The pointer stays valid while other connections come and go, because std::map does not move its
// entries, but it dangles once this connection is erased.
QvCliServerOnlineAgent* QvAgentCliServer::agentOf(uint64_t conn)
{
    auto it = onlineAgents.find(conn);
    return it == onlineAgents.end() ? nullptr : &it->second;
}

const QvCliServerOnlineAgent* QvAgentCliServer::agentOf(uint64_t conn) const
{
    auto it = onlineAgents.find(conn);
    return it == onlineAgents.end() ? nullptr : &it->second;
}

uint64_t QvAgentCliServer::connOf(const std::string& agentId) const
{
    auto it = agentConns.find(agentId);
    return it == agentConns.end() ? 0 : it->second;
}

std::vector<std::string> QvAgentCliServer::onlineAgentIds() const
{
    std::vector<std::string> ids;
    for (const auto& entry : agentConns)
        ids.push_back(entry.first);
    return ids;
}

std::string QvAgentCliServer::eraseConnection(uint64_t conn)
{
    auto it = onlineAgents.find(conn);
    if (it == onlineAgents.end())
        return std::string();
    // Copied first, because the erase destroys the string and the id is still needed for
    // agentConns and the return value.
    const std::string agentId = it->second.agentId;
    onlineAgents.erase(it);
    // An older connection never unmaps a newer one.
    auto mapped = agentConns.find(agentId);
    // If the agent is already mapped to conn 9, erasing its old conn 5 leaves that mapping in
    // place.
    if (mapped != agentConns.end() && mapped->second == conn)
        agentConns.erase(mapped);
    return agentId;
}

// The record is gone before the signal, so listeners already see the agent as offline. A
// connection without a record, because it never said hello or was dropped earlier, causes no
// signal, so a second call does nothing.
void QvAgentCliServer::dropConnection(uint64_t conn, const char* reason)
{
    const std::string agentId = eraseConnection(conn);
    if (!agentId.empty())
        agentGone.emit(agentId, reason);
}

void QvAgentCliServer::reapDeadConnections()
{
    const int64_t now = m_clock.monotonicMs();
    // The ids are collected first because dropConnection erases from onlineAgents, which would
    // invalidate the iterator of the loop.
    std::vector<uint64_t> silent;
    for (const auto& entry : onlineAgents) {
        // The limit itself is still allowed: with now at 50000, a last packet at 30000 is kept and
        // one at 29999 is dropped.
        if (now - entry.second.lastSeenTick > kSilenceLimitMs)
            silent.push_back(entry.first);
    }
    for (uint64_t conn : silent) {
        dropConnection(conn, kSilentReason);
        closeConnection(conn);
    }
}

// Runs for connections that never said hello as well. If the hub dropped the record earlier, only
// the transfer cleanup has an effect.
void QvAgentCliServer::handleDisconnected(uint64_t conn)
{
    fileTrans->closeConn(conn);
    dropConnection(conn, kClosedReason);
}

// Builds one object per record. The fields an agent sent as JSON text are parsed here, and text
// that cannot be used becomes an empty value, so one bad field does not spoil the listing.
Json::Value QvAgentCliServer::onlineAgentsJson() const
{
    Json::Value list(Json::arrayValue);
    for (const auto& entry : onlineAgents) {
        const QvCliServerOnlineAgent& a = entry.second;
        Json::Value item(Json::objectValue);
        item["agentId"] = a.agentId;
        item["name"] = a.name;
        item["version"] = a.version;
        item["rootDir"] = a.rootDir;
        item["project"] = a.project;
        item["modelName"] = a.modelName;
        item["contextWindow"] = a.contextWindow;
        Json::Value windows;
        // Forced to an object because getMemberNames below may not be called on an array or a
        // plain value.
        if (!parseJsonText(a.modelWindowsJson, windows) || !windows.isObject())
            windows = Json::Value(Json::objectValue);
        item["modelWindows"] = windows;
        Json::Value models(Json::arrayValue);
        // The model list is just the keys of modelWindows, so {"a":1000,"b":2000} gives ["a","b"].
        for (const std::string& name : windows.getMemberNames())
            models.append(name);
        item["modelList"] = models;
        item["busy"] = a.busy;
        item["round"] = a.round;
        item["taskId"] = a.taskId;
        item["acceptTasks"] = a.acceptTasks;
        // The wall clock value is listed; lastSeenTick has meaning only inside this process.
        item["lastSeen"] = Json::Int64(a.lastSeen);
        item["lastEventType"] = a.lastEventType;
        item["lastEvent"] = a.lastEvent;
        Json::Value nodes;
        // Any JSON that parses is passed on as it is, whereas tools below must also be an array.
        if (!parseJsonText(a.nodesJson, nodes))
            nodes = Json::Value(Json::arrayValue);
        item["nodes"] = nodes;
        Json::Value tools;
        if (!parseJsonText(a.toolsJson, tools) || !tools.isArray())
            tools = Json::Value(Json::arrayValue);
        item["tools"] = tools;
        list.append(item);
    }
    return list;
}
