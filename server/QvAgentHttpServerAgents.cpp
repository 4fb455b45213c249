// The record of every agent ever seen on the hub, the agents run in-process with their routes,
// and the server's status.

#include "QvCore/QvDateTime.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvSaveFile.h"
#include "QvCore/QvString.h"
#include "QvCore/QvTimer.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvNet/QvNetFileTrans.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"
#include "server/QvInprocCli.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace {

// Upper bound for the "lines" parameter of the log call. leadingInt clamps to one past it, and
// onApiAgentLogs then cuts the result to exactly this number.
constexpr int kMaxLogLinesAsked = 5000;
constexpr int kDefaultLogLines = 200;
// A log read takes at most this much of the file's end: the lines asked for, not the whole day.
constexpr int64_t kLogTailBytes = 4 * 1024 * 1024;
// Hellos within this span share one write of agents.json; a crash loses at most the
// connects and last-seen times of that span.
constexpr int kAgentStoreSaveDelayMs = 1000;

// Builds the part of the JSON shared by agents.json and the page's list. The member names must
// stay in step with those loadAgentStore reads, or a saved field is lost at the next load.
Json::Value knownJson(const QvAgentHttpServer::KnownAgent& k)
{
    Json::Value o(Json::objectValue);
    o["agentId"] = k.agentId;
    o["name"] = k.name;
    o["version"] = k.version;
    o["rootDir"] = k.rootDir;
    o["project"] = k.project;
    o["modelName"] = k.modelName;
    o["firstSeen"] = Json::Int64(k.firstSeen);
    o["lastSeen"] = Json::Int64(k.lastSeen);
    o["connects"] = k.connects;
    return o;
}

// "failed" is not a stored state. It is worked out from a Running instance whose cli reports a
// failure, so this test has to come before the plain Running one. Callers that compare
// instance.state directly still see such an agent as Running.
const char* stateName(const QvCliServerAgentInstance& instance)
{
    if (instance.state == QvCliServerAgentInstance::Running && instance.cli && instance.cli->failed())
        return "failed";
    if (instance.state == QvCliServerAgentInstance::Starting)
        return "starting";
    return instance.state == QvCliServerAgentInstance::Running ? "running" : "stopped";
}

Json::Value agentToJson(QvCliServerAgentInstance& instance)
{
    Json::Value o(Json::objectValue);
    o["name"] = instance.entry.name;
    o["enabled"] = instance.entry.enabled;
    Json::Value args(Json::arrayValue);
    for (const std::string& arg : instance.entry.args)
        args.append(arg);
    o["args"] = args;
    // The state is taken once and reused, so "running", "state" and "error" in one answer agree
    // even if the cli fails in between. The text "failed" also implies that instance.cli is set,
    // which the lastError call below relies on.
    const std::string state = stateName(instance);
    o["running"] = state == "running";
    o["state"] = state;
    if (state == "failed")
        o["error"] = instance.cli->lastError();
    o["startTime"] = Json::Int64(instance.startTime);
    o["stopTime"] = Json::Int64(instance.stopTime);
    // The log deque is also changed by appendLog under this mutex, so even reading its size needs
    // the lock.
    QvMutexLocker locker(&instance.logMutex);
    o["logLines"] = Json::UInt64(instance.logs.size());
    return o;
}

// The decimal number at the start of the text (a sign allowed); 0 without digits.
int leadingInt(const std::string& text)
{
    // strtoll saturates on overflow, and the clamp runs before the narrowing to int, so a huge
    // number cannot wrap. "12abc" gives 12, "-7" gives -1 and "999999" gives 5001.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(value, -1, kMaxLogLinesAsked + 1));
}

// The last n lines of a text; a last piece without a line feed counts as a line.
std::string lastLines(const std::string& text, int n)
{
    // Steps over a final line feed so that it does not count as the start of one more, empty line.
    size_t at = text.size();
    if (at > 0 && text[at - 1] == '\n')
        --at;
    // Walks backwards and stops just after the n-th line feed met. For "a\nb\nc\n" and n = 2, at
    // starts at 5, the feeds at index 3 and 1 are counted, and substr(2) gives "b\nc\n". With
    // fewer lines than asked, the whole text is returned. n must be at least 1, since seen is
    // compared after it is raised.
    for (int seen = 0; at > 0; --at)
        if (text[at - 1] == '\n' && ++seen == n)
            return text.substr(at);
    return text;
}

// The end of a file, at most kLogTailBytes and starting at a line; empty when unreadable.
std::string readFileTail(const std::string& path)
{
    QvFile file;
    if (!file.open(path, "rb"))
        return std::string();
    const int64_t size = file.size();
    // A 5 MiB file is read from offset 1 MiB, while a file of 4 MiB or less is read from its
    // start. This bound also keeps the cast to int below in range.
    const int64_t from = std::max<int64_t>(0, size - kLogTailBytes);
    if (from > 0 && !file.seek(from))
        return std::string();
    const QvByteArray bytes = file.read(static_cast<int>(size - from));
    std::string text(bytes.constData(), static_cast<size_t>(bytes.size()));
    if (from > 0) {
        // A read that began inside the file most likely starts in the middle of a line, so
        // everything up to the first line feed is dropped. If there is no line feed at all,
        // nothing is kept.
        const size_t newline = text.find('\n');
        text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
    }
    return text;
}

// A directory of the search path holds the system's programs too: the terminal must keep them.
bool onSearchPath(const std::string& dir)
{
    const char* path = std::getenv("PATH");
    if (!path || dir.empty())
        return false;
    // Both sides are resolved before they are compared, so different spellings of one directory
    // count as equal.
    const std::string wanted = QvFileInfo::resolvedPath(dir);
    for (const std::string& entry : str_split(path, ":"))
        if (!entry.empty() && QvFileInfo::resolvedPath(entry) == wanted)
            return true;
    return false;
}

} // namespace

void QvAgentHttpServer::loadAgentStore()
{
    // The path is set before anything can return early. saveAgentStore and scheduleAgentStoreSave
    // do nothing while it is empty, so records are saved only after this method has run, even when
    // there was no file to load.
    agentStorePath = dataDir() + "/agents.json";
    std::string text;
    // An empty file says nothing, which is no list of agents either.
    if (!readTextFile(agentStorePath, text) && !QvFile::exists(agentStorePath))
        return;
    Json::Value root;
    if (!parseJsonText(text, root) || !root.isArray()) {
        qvWarning() << "agents.json 解析失败, 先忽略:" << agentStorePath;
        return;
    }
    for (const Json::Value& element : root) {
        KnownAgent k;
        k.agentId = qvJsonText(element, "agentId");
        // The id is the key of knownAgents, so an element without one cannot be stored. When an id
        // occurs twice, the later element replaces the earlier one.
        if (k.agentId.empty())
            continue;
        k.name = qvJsonText(element, "name");
        k.version = qvJsonText(element, "version");
        k.rootDir = qvJsonText(element, "rootDir");
        k.project = qvJsonText(element, "project");
        k.modelName = qvJsonText(element, "modelName");
        k.firstSeen = jsonInt64(element, "firstSeen");
        k.lastSeen = jsonInt64(element, "lastSeen");
        k.connects = static_cast<int>(jsonInt64(element, "connects"));
        knownAgents[k.agentId] = k;
    }
    qvInfo().noquote().nospace() << "agent 记录: 载入 " << knownAgents.size() << " 台(含离线)";
}

void QvAgentHttpServer::saveAgentStore()
{
    // Writes the whole map each time. It is called by the timer, and a direct call also works at
    // any moment, since it cancels the pending one first.
    if (agentStorePath.empty())
        return;
    if (agentStoreTimer)
        agentStoreTimer->stop(); // this save covers the one that was due
    Json::Value list(Json::arrayValue);
    for (const auto& entry : knownAgents)
        list.append(knownJson(entry.second));
    // jsoncpp's styled form: one member per line, three blanks a level, a final line feed.
    Json::StreamWriterBuilder styled;
    styled["indentation"] = "   ";
    const std::string text = Json::writeString(styled, list) + "\n";
    QvSaveFile file(agentStorePath);
    file.setOwnerOnly(true);
    // The conditions run in order and stop at the first failure, so commit is reached only after
    // the full text was written. A failure is only logged; the records stay in memory and go out
    // with the next save.
    if (!file.open() || file.write(text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())
        || !file.commit())
        qvWarning() << "agent 记录写不进去:" << agentStorePath;
}

void QvAgentHttpServer::scheduleAgentStoreSave()
{
    if (agentStorePath.empty())
        return;
    if (!agentStoreTimer) {
        agentStoreTimer = new QvTimer(this);
        agentStoreTimer->setSingleShot(true);
        connect(&agentStoreTimer->timeout, this, &QvAgentHttpServer::saveAgentStore);
    }
    // A running timer is not restarted, so a steady flow of hellos cannot put the write off for
    // ever. With hellos at 0, 400 and 900 ms, one write at about 1000 ms covers all three.
    if (!agentStoreTimer->isActive())
        agentStoreTimer->start(kAgentStoreSaveDelayMs);
}

// Merges one hello into the record of its agent, keyed by agentId. Each call counts as one
// connect, so it must run once per hello and not for other updates.
void QvAgentHttpServer::upsertKnown(const KnownAgent& k)
{
    auto it = knownAgents.find(k.agentId);
    if (it == knownAgents.end()) {
        KnownAgent stored = k;
        // A new agent was first seen at this hello unless the caller gives an earlier time.
        // connects starts at 1 whatever the caller passed.
        stored.firstSeen = k.firstSeen != 0 ? k.firstSeen : k.lastSeen;
        stored.connects = 1;
        knownAgents.emplace(k.agentId, stored);
    } else {
        KnownAgent& stored = it->second;
        // An old record without a first time gets the best one available. This has to run before
        // lastSeen is overwritten below, because the previous lastSeen is the earlier time.
        if (stored.firstSeen == 0)
            stored.firstSeen = k.firstSeen != 0 ? k.firstSeen : stored.lastSeen;
        // An empty field in a hello means "not told" and keeps the stored value; a non-empty one
        // replaces it. A new name with an empty project thus changes the name alone.
        for (auto field : {&KnownAgent::name, &KnownAgent::version, &KnownAgent::rootDir, &KnownAgent::project,
                 &KnownAgent::modelName})
            if (!(k.*field).empty())
                stored.*field = k.*field;
        ++stored.connects;
        stored.lastSeen = k.lastSeen;
    }
    scheduleAgentStoreSave();
}

// Combines the stored records with the live state the hub holds. Each item first gets offline
// defaults, so the page finds the same members whether or not the agent is connected.
Json::Value QvAgentHttpServer::knownAgentsJson() const
{
    std::vector<Json::Value> items;
    for (const auto& entry : knownAgents) {
        const KnownAgent& k = entry.second;
        Json::Value o = knownJson(k);
        o["builtin"] = false;
        // A connection number of 0 stands for "not connected", here and in agentKnown.
        const uint64_t conn = hub ? hub->connOf(k.agentId) : 0;
        o["online"] = conn != 0;
        o["busy"] = false;
        o["taskId"] = "";
        o["round"] = 0;
        o["lastEventType"] = "";
        o["nodes"] = Json::Value(Json::arrayValue);
        if (const QvCliServerOnlineAgent* online = conn ? hub->agentOf(conn) : nullptr) {
            o["busy"] = online->busy;
            o["taskId"] = online->taskId;
            o["round"] = online->round;
            // The live time replaces the stored one, which moves only at a hello and would be old
            // for an agent that has been connected for hours.
            o["lastSeen"] = Json::Int64(online->lastSeen);
            o["lastEventType"] = online->lastEventType;
            Json::Value nodes;
            // The node list arrives as JSON text. If it cannot be parsed, the empty array set
            // above stays, so the member remains an array.
            if (parseJsonText(online->nodesJson, nodes))
                o["nodes"] = nodes;
        }
        items.push_back(std::move(o));
    }
    // Online agents come first, and within each group the latest seen. The comparison must stay
    // strict, returning false for equal items, as std::sort requires.
    std::sort(items.begin(), items.end(), [](const Json::Value& a, const Json::Value& b) {
        const bool aOnline = a.get("online", false).asBool();
        if (aOnline != b.get("online", false).asBool())
            return aOnline;
        return a.get("lastSeen", 0).asInt64() > b.get("lastSeen", 0).asInt64();
    });
    Json::Value out(Json::arrayValue);
    for (Json::Value& item : items)
        out.append(std::move(item));
    return out;
}

bool QvAgentHttpServer::agentKnown(const std::string& agentId) const
{
    // Three sources make an id known: a live connection, a stored record, or an in-process agent.
    // The last is looked up by the key of managedAgents, which is the agent's name.
    return !agentId.empty()
        && ((hub && hub->connOf(agentId) != 0) || knownAgents.count(agentId) || managedAgents.count(agentId));
}

void QvAgentHttpServer::onCliHello(uint64_t conn, const QvHubPackHello&)
{
    // The fields are taken from the hub's entry for the connection, not from the hello packet, so
    // that entry must exist before this is called. Without it nothing is recorded or broadcast.
    const QvCliServerOnlineAgent* online = hub ? hub->agentOf(conn) : nullptr;
    if (!online)
        return;
    KnownAgent k;
    k.agentId = online->agentId;
    k.name = online->name;
    k.version = online->version;
    k.rootDir = online->rootDir;
    k.project = online->project;
    k.modelName = online->modelName;
    k.lastSeen = m_clock.wallMs();
    upsertKnown(k);
    // The record is updated first, then the pages and the chat spaces are told.
    broadcastAgentEvent();
    pushAllBotStates();
}

void QvAgentHttpServer::handleAgentGone(const std::string& agentId, const std::string& reason)
{
    qvWarning().noquote().nospace() << "cli 掉线: " << agentId << " (" << reason << ")";
    // The tasks of the lost agent are settled before the broadcasts, so that what the pages hear
    // follows the settled state.
    settleTasksOfLostAgent(agentId, reason);
    broadcastAgentEvent();
    pushAllBotStates();
}

void QvAgentHttpServer::pushAllBotStates()
{
    if (!chatStore)
        return;
    for (const QvChatSpace& space : chatStore->listSpaces())
        chatPushBotStates(space.id);
}

// Starts one in-process agent. Returns false for an unknown name, for one that is starting or
// running, and when the cli does not start; the last case also leaves a line in the agent's log.
bool QvAgentHttpServer::spawnAgent(const std::string& name)
{
    auto it = managedAgents.find(name);
    if (it == managedAgents.end())
        return false;
    QvCliServerAgentInstance& instance = *it->second;
    // The derived state is used here on purpose: an agent that reports "failed" is still stored as
    // Running, and this lets it be started again without a stop first.
    const std::string state = stateName(instance);
    if (state == "starting" || state == "running")
        return false;
    const std::string path = qvManagedAgentConfigPath(instance.entry, QvPlatform::applicationDirPath());
    // The previous cli stays allocated after a stop, so its last state can still be asked for. It
    // is stopped and deleted only here, before the new one takes its place.
    if (instance.cli) {
        instance.cli->stop();
        delete instance.cli;
        instance.cli = nullptr;
    }
    instance.cli = new QvInprocCli;
    instance.state = QvCliServerAgentInstance::Starting;
    std::string err;
    QvInprocCli::Launch launch;
    launch.cfgPath = path;
    launch.name = name;
    launch.hubHost = "127.0.0.1";
    // The port the hub really listens on is preferred; the configured one serves only while there
    // is no hub.
    launch.hubPort = hub ? hub->listenPort() : config.hubPort;
    launch.hubToken = config.hubToken;
    launch.managedKey = hub ? hub->managedAgentKey() : std::string();
    launch.tools = instance.entry.tools;
    // The paths the agent is to be kept away from are collected anew at each start, so they follow
    // the stores and the hub as they are now.
    launch.secrets = agentSecretPaths();
    launch.channelSpaces = hub && hub->fileTransfer() ? hub->fileTransfer()->rootDir() : std::string();
    // On failure the cli object is kept and the state goes back to Stopped, so a later start
    // passes the state check and replaces it.
    if (!instance.cli->startCli(launch, err)) {
        instance.state = QvCliServerAgentInstance::Stopped;
        appendLog(instance, "[error] 启动失败: " + err);
        qvWarning().noquote() << "agent 启动失败:" << name << err;
        return false;
    }
    instance.state = QvCliServerAgentInstance::Running;
    instance.startTime = m_clock.wallMs();
    instance.stopTime = 0;
    qvInfo().noquote() << "agent 启动:" << name << "  cfg=" << path;
    return true;
}

std::vector<std::string> QvAgentHttpServer::agentSecretPaths() const
{
    // The data directory holds every channel's space, the logs, the stores and the contexts; a
    // chat task gets its own channel's space back as a zone.
    std::vector<std::string> paths = {
        dataDir(), config.configFile, config.sslCert, config.sslKey, agentStorePath, qvServerLogDir(config)};
    // The program's own directory is listed only when it is not on PATH. Installed into a shared
    // program directory, listing it would hide the system's tools from the agent's terminal.
    const std::string program = QvPlatform::applicationDirPath();
    if (!onSearchPath(program))
        paths.push_back(program);
    std::vector<std::string> databases;
    if (chatStore)
        databases.push_back(chatStore->databasePath());
    if (hub) {
        databases.push_back(hub->taskRecords.store().databasePath());
        paths.push_back(hub->taskRecords.contexts().dir());
    }
    // SQLite keeps recent pages in side files next to the database, so each database is listed
    // together with them. Two databases add eight paths.
    for (const std::string& database : databases)
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            paths.push_back(database + suffix);
    return paths;
}

// Returns false when there is nothing to stop. A failed agent still counts as Running here, so it
// can be stopped. The cli object is kept for spawnAgent to delete.
bool QvAgentHttpServer::stopAgent(const std::string& name)
{
    auto it = managedAgents.find(name);
    if (it == managedAgents.end() || it->second->state == QvCliServerAgentInstance::Stopped)
        return false;
    QvCliServerAgentInstance& instance = *it->second;
    if (instance.cli)
        instance.cli->stop();
    {
        QvMutexLocker locker(&instance.logMutex);
        instance.state = QvCliServerAgentInstance::Stopped;
        instance.stopTime = m_clock.wallMs();
    }
    qvInfo() << "agent 停止:" << name;
    return true;
}

bool QvAgentHttpServer::restartAgent(const std::string& name)
{
    auto it = managedAgents.find(name);
    if (it == managedAgents.end())
        return false;
    QvCliServerAgentInstance& instance = *it->second;
    // An agent that is already stopped is simply started, so a restart works from any state.
    if (instance.state != QvCliServerAgentInstance::Stopped && instance.cli)
        instance.cli->stop();
    {
        QvMutexLocker locker(&instance.logMutex);
        // The state must be Stopped before spawnAgent is called, which would otherwise refuse an
        // agent it takes for running.
        instance.state = QvCliServerAgentInstance::Stopped;
    }
    return spawnAgent(name);
}

void QvAgentHttpServer::appendLog(QvCliServerAgentInstance& instance, const std::string& text)
{
    size_t at = 0;
    // The loop ends once at passes the size, which also covers a text without a final line feed.
    // "a\r\n\nb" adds the lines "a" and "b": the carriage return is cut off and the empty line is
    // skipped.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        at = end + 1;
        if (line.empty())
            continue;
        // The lock is taken line by line, so lines from two threads may mix, but a single line
        // stays whole.
        QvMutexLocker locker(&instance.logMutex);
        instance.logs.push_back(std::move(line));
        // The oldest lines go first, which keeps the deque at maxLogLines at most.
        while (instance.logs.size() > instance.maxLogLines)
            instance.logs.pop_front();
    }
}

void QvAgentHttpServer::onApiAgents(QvHttpServerClient* client, const QvHttpRequest& request)
{
    Json::Value out(Json::objectValue);
    out["agents"] = Json::Value(Json::arrayValue);
    for (auto& entry : managedAgents)
        out["agents"].append(agentToJson(*entry.second));
    out["online"] = hub ? hub->onlineAgentsJson() : Json::Value(Json::arrayValue);
    respondJson(client, request, 200, out);
}

void QvAgentHttpServer::onApiAgentLogs(QvHttpServerClient* client, const QvHttpRequest& request)
{
    auto it = managedAgents.find(request.queryParam("name"));
    if (it == managedAgents.end()) {
        respondJson(client, request, 404, Json::Value("no such agent"));
        return;
    }
    int n = leadingInt(request.queryParam("lines"));
    // A missing, zero, negative or non-numeric value falls back to the default.
    if (n < 1)
        n = kDefaultLogLines;
    n = std::min(n, kMaxLogLinesAsked);
    QvCliServerAgentInstance& instance = *it->second;
    std::string text;
    {
        QvMutexLocker locker(&instance.logMutex);
        // The index of the first line to send. With 500 lines held and 200 asked for it is 300;
        // with fewer held than asked for it is 0. The test comes first because the unsigned
        // subtraction would wrap.
        const size_t first = instance.logs.size() > size_t(n) ? instance.logs.size() - size_t(n) : 0;
        for (size_t i = first; i < instance.logs.size(); ++i)
            text += instance.logs[i] + "\n";
    }
    const std::string dir = qvServerLogDir(config);
    // The day's file is tried first, and the undated one only when that is missing, unreadable or
    // empty.
    std::string file = readFileTail(dir + "/Agent-" + QvDateTime::currentDateTime().toString("yyyyMMdd") + ".log");
    if (file.empty())
        file = readFileTail(dir + "/Agent.log");
    if (!file.empty()) {
        // The limit applies to the memory lines and the file lines separately, so an answer can
        // hold up to 2n lines, the agent's own ones first.
        text += lastLines(file, n);
        if (text.back() != '\n')
            text += "\n";
    }
    respondText(client, request, 200, text, "text/plain; charset=utf-8", "", "");
}

// The action comes from the route and the agent's name from the query. Every refusal, from a
// missing name to a failed start, is answered with 400 and a message, so the caller has to read
// "msg" for the cause.
void QvAgentHttpServer::onApiAgentAction(
    QvHttpServerClient* client, const QvHttpRequest& request, const std::string& action)
{
    if (!requirePost(client, request))
        return;
    const std::string& name = request.queryParam("name");
    bool ok = false;
    std::string msg;
    if (name.empty()) {
        msg = "缺少 name";
    } else if (action == "start") {
        ok = spawnAgent(name);
        msg = ok ? "已启动" : "启动失败/已在运行";
    } else if (action == "stop") {
        ok = stopAgent(name);
        msg = ok ? "已停止" : "未在运行";
    } else if (action == "restart") {
        ok = restartAgent(name);
        msg = ok ? "已重启" : "重启失败";
    } else {
        msg = "未知动作: " + action;
    }
    Json::Value out(Json::objectValue);
    out["ok"] = ok;
    out["msg"] = msg;
    respondJson(client, request, ok ? 200 : 400, out);
}

void QvAgentHttpServer::onApiStatus(QvHttpServerClient* client, const QvHttpRequest& request)
{
    Json::Value out(Json::objectValue);
    out["http"]["bind"] = config.httpBind;
    out["http"]["port"] = config.httpPort;
    out["hub"]["bind"] = config.hubBind;
    out["hub"]["port"] = config.hubPort;
    out["hub"]["listening"] = hub && hub->isListening();
    // Wall time is used at both ends, so a change of the system clock shows up in the uptime.
    out["uptimeMs"] = Json::Int64(m_clock.wallMs() - startedAtMs);
    out["agents"] = Json::Value(Json::arrayValue);
    for (auto& entry : managedAgents)
        out["agents"].append(agentToJson(*entry.second));
    out["online"] = hub ? hub->onlineAgentsJson() : Json::Value(Json::arrayValue);
    out["known"] = knownAgentsJson();
    respondJson(client, request, 200, out);
}
