/*
 * Turns a JSON task request into a running task object, a place in a waiting queue, or an error
 * answer. submitTask resolves the request's root, model and bot, acquireTask checks the bot and
 * makes room, and dispatchTo runs the task with a reply wrapper that answers and then discards it;
 * pumpQueue sends waiting requests down the same road. All of these work on the shared `tasks` and
 * `queue`. MCP clients are started beside this and counted down in `mcpPending`; each new task
 * object mounts the ones that are ready, so tasks borrow clients the host owns. The paths of the
 * host's secrets must be set before init, which refuses a workspace that would expose them.
 */
#include "binary/qvworker/QvAgentCli.h"

#include "QvAgent/QvMcpClient.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvString.h"
#include "QvCore/QvTimer.h"
#include "QvJson/QvJsonStream.h"
#include "binary/qvworker/QvAgentCliTask.h"
#include "binary/qvworker/QvAgentHubPacket.h"
#include "binary/qvworker/QvAgentNodePacket.h"
#include "binary/qvworker/QvHubLink.h"
#include "binary/qvworker/QvLogText.h"
#include "binary/qvworker/QvNodeLink.h"
#include "binary/qvworker/tool/QvChildSupervisor.h"
#include "binary/qvworker/tool/QvCodeTools.h"
#include "binary/qvworker/tool/QvFileOps.h"
#include "binary/qvworker/tool/QvLandlock.h"
#include "binary/qvworker/tool/QvShell.h"
#include "binary/qvworker/tool/QvVirtualTerminalConfig.h"

#include <algorithm>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An idle task object can outlive its limit by up to one sweep: with a limit of 60 s it goes
// somewhere between 60 and 65 s, unless another task's end triggers a sweep sooner.
constexpr int kRecycleSweepMs = 5000;

Json::Value errorAnswer(const std::string& text)
{
    Json::Value answer(Json::objectValue);
    answer["error"] = text;
    return answer;
}

// An empty callback is allowed: the answer is then dropped.
void answer(const QvAgentCli::ReplyCallback& onReply, const Json::Value& value)
{
    if (onReply)
        onReply(value);
}

// Both halves are needed: dispatchTo sets the id before the run starts, so a hub task counts as
// taken before it is busy, while a task without a hub id is told apart by `busy` alone.
bool isIdle(const QvAgentCliTask* task) { return !task->busy.load() && task->taskId.empty(); }

std::string joined(const std::vector<std::string>& parts, const std::string& separator)
{
    // The separator goes before each part but the first: "a", "b" with ", " gives "a, b", and an
    // empty list gives an empty string.
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i)
        out += (i ? separator : std::string()) + parts[i];
    return out;
}

bool hasModel(const QvCliConfig& config, const std::string& name)
{
    return std::any_of(
        config.models.begin(), config.models.end(), [&](const QvCliModelEntry& m) { return m.name == name; });
}

// Whether the secret (where it really lies: a link to it is no copy of it) lies where programs may
// write, in the zones as configured or as resolved: there the kernel cannot keep it from them,
// since they may move or link it to a place they read.
bool inWritableZone(const QvCliConfig& config, const std::string& secret)
{
    QvVirtualTerminalConfig terminal;
    qvCliApplyPermissions(config, terminal);
    ZoneConfig resolved{QvFileInfo::resolvedPath(config.rootDir), config.trustedDirs};
    // The loop rewrites the copy inside `resolved`, so the caller's configuration keeps its paths
    // as written.
    for (TrustedDir& dir : resolved.trustedDirs)
        dir.path = QvFileInfo::resolvedPath(dir.path);
    const std::string real = QvFileInfo::resolvedPath(secret);
    // The secret is compared in its resolved form in both passes; only the zones change. One
    // writable hit in either pass is enough to refuse.
    for (const ZoneConfig& zone : {ZoneConfig{config.rootDir, config.trustedDirs}, resolved}) {
        terminal.zone = zone;
        const Zone where = zoneOfPath(zone, real);
        if (where != ZoneOutside && (terminal.accessOfZone(where, real) & AccessWrite))
            return true;
    }
    return false;
}

} // namespace

QvAgentCli::QvAgentCli(QvObject* parent) : QvObject(parent) {}

QvAgentCli::~QvAgentCli()
{
    // Nothing may call back into a host that is going: the links first, then the waiting
    // requests (dropped unanswered), then the tasks, which reference the MCP clients.
    if (hubLink) {
        // The link itself is not deleted here. Emptying its callbacks keeps a packet that still
        // arrives from reaching the members torn down below.
        hubLink->nodesJsonProvider = nullptr;
        hubLink->onTaskSubmit = nullptr;
        hubLink->onTaskCancel = nullptr;
        hubLink->onTaskInput = nullptr;
        hubLink->onTaskInterrupt = nullptr;
        hubLink->onFsRequest = nullptr;
        hubLink->onReset = nullptr;
        hubLink->onStateChanged = nullptr;
        hubLink->onTaskTurnTimeout = nullptr;
    }
    for (QvNodeLink* link : nodeLinks)
        link->blockSignals(true);
    queue.clear();
    // pumpQueue returns at once while this is set, so a task that ends during its own deletion
    // cannot start another one.
    cancelling = true;
    // The member list is emptied before the first delete: a dying task that reaches releaseTask is
    // then not found, and its object is not scheduled for a second deletion.
    const std::vector<QvAgentCliTask*> snapshot = tasks;
    tasks.clear();
    for (QvAgentCliTask* task : snapshot)
        delete task;
    // This must stay after the tasks: every agent made by acquireTask was given pointers to these
    // same clients.
    for (QvMcpClient* client : mcpClients)
        delete client;
    mcpClients.clear();
}

void QvAgentCli::normalizeDirs(QvCliConfig& config)
{
    if (config.rootDir.empty())
        config.rootDir = QvDir::currentPath();
    // Normalising may itself leave nothing, hence the second fallback to the current directory.
    // Later checks compare against this root, so it has to be in its final form here.
    config.rootDir = codeNormalizePath(config.rootDir);
    if (config.rootDir.empty())
        config.rootDir = codeNormalizePath(QvDir::currentPath());
    for (TrustedDir& dir : config.trustedDirs)
        dir.path = codeNormalizePath(dir.path);
}

// Stops at the first secret that is refused, so the text names one file even when several are
// badly placed. The directories must already be normalised.
std::string QvAgentCli::secretsRefusal(const QvCliConfig& config, const std::vector<std::string>& secrets)
{
    for (const std::string& secret : secrets) {
        if (inWritableZone(config, secret))
            return "工作区或可写的授信目录里有代理自己的机密文件, 终端里的程序能读到或挪走它: " + secret
                + "。请把它移到这些目录之外, 或换一个工作区";
        // Where its other names lie cannot be told, and the kernel lets programs read by any name
        // in a place they read.
        struct stat info = {};
        // The link count includes the file's own name, so a count of 3 is reported as 2 other
        // names. A path that does not exist passes, and so does a directory, whose link count
        // commonly exceeds 1 merely because it has subdirectories.
        if (::stat(secret.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1)
            return "代理自己的机密文件另有 " + std::to_string(info.st_nlink - 1)
                + " 个硬链接(别的名字), 终端里的程序能经由它们读到: " + secret + "。请删掉它的其它名字";
    }
    return std::string();
}

bool QvAgentCli::init(const QvCliConfig& source, std::string& error)
{
    // The member is filled before the check, so after a refusal the host already holds the new
    // configuration but has no recycle timer and must not be used for tasks.
    config = source;
    normalizeDirs(config);
    const std::string refusal = secretsRefusal(config, taskSecrets());
    if (!refusal.empty()) {
        error = refusal;
        return false;
    }
    // Derived only now, from the normalised configuration; every task's configuration is later
    // copied from this one.
    config.skillsDir = qvCliGlobalSkillsDir(config);
    tasks.clear();
    queue.clear();
    recycleTimer = new QvTimer(this);
    connect(&recycleTimer->timeout, this, &QvAgentCli::recycleIdleTasks);
    recycleTimer->start(kRecycleSweepMs);
    error.clear();
    return true;
}

// Starts the connections and returns without waiting for them. `mcpReady` turns true here when
// none could be started, otherwise in finishMcpPending once the last one has reported.
void QvAgentCli::startMcp()
{
    if (!config.mcpEnabled || config.mcpServers.empty()) {
        mcpReady = true;
        return;
    }
    mcpStates.clear();
    mcpStates.reserve(config.mcpServers.size());
    mcpReady = false;
    mcpPending = 0;
    for (size_t i = 0; i < config.mcpServers.size(); ++i) {
        const QvCliMcpServer& entry = config.mcpServers[i];
        QvCliMcpState state;
        state.transport = str_toLower(entry.transport);
        state.name = entry.name.empty() ? state.transport : entry.name;
        if (state.transport == "http") {
            state.target = entry.url;
        } else {
            state.target = entry.command;
            for (const std::string& arg : entry.args)
                state.target += " " + arg;
        }
        // Every configured server gets a record, the unusable ones too, so a position in
        // `mcpStates` equals the position in `config.mcpServers`. onMcpFinished relies on that to
        // find its record.
        mcpStates.push_back(state);
        // This reference is good for the current round only. The callback below captures the index
        // instead, as it runs after the list may have changed.
        QvCliMcpState& record = mcpStates.back();
        if (record.transport != "stdio" && record.transport != "http") {
            record.message = "transport 不支持(要用 stdio 或 http): " + entry.transport;
            qvWarning() << "MCP server" << record.name << record.message;
            continue;
        }
        if (record.transport == "stdio" && entry.command.empty()) {
            record.message = "stdio 缺 command";
            qvWarning() << "MCP server" << record.name << record.message;
            continue;
        }
        if (record.transport == "http" && entry.url.empty()) {
            record.message = "http 缺 url";
            qvWarning() << "MCP server" << record.name << record.message;
            continue;
        }
        // The client has no parent, so its lifetime is settled by hand: it either ends up in
        // `mcpClients`, which the destructor deletes, or gets a deleteLater on a failure path.
        auto* client = new QvMcpClient();
        if (!entry.toolPrefix.empty())
            client->setToolPrefix(entry.toolPrefix);
        // Zero or a negative value leaves the client's own time-out in place.
        if (entry.callTimeoutMs > 0)
            client->setCallTimeout(entry.callTimeoutMs);
        // A server's tools answer the chat tasks of every space: it is held as they are.
        if (!channelSpacesDir.empty())
            client->setProcessSetup(
                [this](QvProcess& process, std::string& error) { return confineMcpProcess(process, error); });
        const int index = int(i);
        // Connected before the start, so that a quick result is not missed. The signal reports the
        // end of the attempt, not its success: onMcpFinished asks isReady.
        connect(&client->sigReady, this, [this, client, index] { onMcpFinished(client, index); });
        const bool started = record.transport == "stdio"
            ? client->startProcess(entry.command, entry.args, entry.timeoutMs)
            : client->startHttp(entry.url, entry.timeoutMs);
        if (started) {
            // Only attempts that really began are counted, since only these come back through
            // onMcpFinished. With three servers, one of them of an unknown transport, the count is
            // 2 and the host becomes ready after two reports.
            ++mcpPending;
            // Arguments and URLs may carry secrets.
            std::string shown = record.transport == "http" ? QvMcpClient::redactUrl(entry.url) : entry.command;
            if (record.transport != "http")
                for (const std::string& arg : QvMcpClient::redactArguments(entry.args))
                    shown += " " + arg;
            qvInfo() << "MCP 连接中:" << record.name << shown;
        } else {
            record.message = "发起连接失败: " + client->errorString();
            qvWarning() << "MCP" << record.name << record.message;
            client->deleteLater();
        }
    }
    if (mcpPending > 0) {
        qvInfo().nospace().noquote() << "MCP 初始化中: " << mcpPending << " 个连接 —— 完成前提交任务会被拒绝";
        return;
    }
    mcpReady = true;
}

// Builds the same kind of rules a chat task gets: reads limited to listed places, the host's
// secrets named as such, and the system's programs readable. It returns false with the reason in
// `error` when the kernel rules cannot be built.
bool QvAgentCli::confineMcpProcess(QvProcess& process, std::string& error) const
{
    QvCliToolHost rules(&config);
    rules.secretPaths = taskSecrets();
    rules.readsListed = true;
    rules.readablePaths = zoneSystemReadablePaths();
    rules.refresh();
    // Shared, because the launcher below is copied and runs after this method has returned; the
    // rules behind handle() must live as long as the launcher does.
    auto confinement = std::make_shared<QvLandlockRules>();
    if (qvLandlockAvailable() && !confinement->build(qvLandlockPlanOf(rules.terminalConfig), error))
        return false;
    if (!config.rootDir.empty())
        process.setWorkingDirectory(config.rootDir);
    QvSupervisedLimits limits;
    limits.processes = QvShell::kMaxProgramProcesses;
    limits.fileBytes = QvShell::kMaxSpillBytes;
    // The process id is taken now, in the host, and stored in the launcher. Read inside the
    // launcher after a fork, it would be the child's own.
    process.setChildLauncher([confinement, parent = int(::getpid()), limits](const QvProcess::ChildExec& exec) {
        return qvSuperviseChild(confinement->handle(), parent, limits, exec);
    });
    return true;
}

void QvAgentCli::onMcpFinished(QvMcpClient* client, int index)
{
    // The record is null when the index lies outside the list; the outcome is then still handled,
    // only not noted.
    QvCliMcpState* record = index >= 0 && size_t(index) < mcpStates.size() ? &mcpStates[size_t(index)] : nullptr;
    const std::string label = record && !record->name.empty() ? record->name : "?";
    if (!client->isReady()) {
        if (record)
            record->message = "连接失败: " + client->errorString();
        qvWarning() << "MCP 连接失败:" << label << client->errorString();
        // This runs inside the client's own signal, so the object may only be deleted once control
        // is back in the event loop. Each way out of this method also calls finishMcpPending once;
        // missing one would leave the host waiting forever.
        client->deleteLater();
        finishMcpPending();
        return;
    }
    const int toolCount = int(client->tools().size());
    // Without a task object there is nothing to mount on yet: the client is just kept, and
    // acquireTask hands it to each task made later.
    QvAgent* firstAgent = tasks.empty() ? nullptr : tasks.front()->agent;
    if (!firstAgent) {
        mcpClients.push_back(client);
        if (record) {
            record->ready = true;
            record->toolCount = toolCount;
        }
        finishMcpPending();
        return;
    }
    // An agent takes tools only before its first conversation.
    if (firstAgent->state() == QvAgent::Inactive) {
        firstAgent->addMcp(client);
        mcpClients.push_back(client);
        if (record) {
            record->ready = true;
            record->toolCount = toolCount;
        }
        std::vector<std::string> names;
        for (QvAgentTool* t : client->tools())
            names.push_back(t->toolName());
        auto line = qvInfo().nospace().noquote();
        line << "MCP 已挂载: " << client->serverName() << " " << client->serverVersion() << "  工具数:" << toolCount;
        if (!names.empty())
            line << "  [" << joined(names, ", ") << "]";
        finishMcpPending();
        return;
    }
    // A refused client is not kept in `mcpClients`, so tasks made later do not get its tools
    // either.
    if (record)
        record->message = "挂载被拒: agent 已经有会话在跑(改工具表会作废 KV 前缀缓存), 需重启进程";
    qvWarning() << "MCP 工具挂载被拒:" << label << " —— agent 已有会话在跑, 这个 server 的工具要重启进程才会生效";
    client->deleteLater();
    finishMcpPending();
}

void QvAgentCli::finishMcpPending()
{
    // The guard keeps the count from going below zero. The test of `mcpReady` below makes the
    // closing step, with its new tool list for the hub, run once per start.
    if (mcpPending > 0)
        --mcpPending;
    if (mcpPending == 0 && !mcpReady) {
        mcpReady = true;
        qvInfo().noquote() << "MCP 初始化完毕 —— 现在可以提交任务了";
        // The hub lists the servers' tools too, so that a bot can be given them.
        if (hubLink)
            hubLink->setToolsJson(hubToolsJson());
    }
}

// Takes the configured tools first, then two names that are added whatever the configuration says,
// then the tools of the kept MCP clients. Names are not checked for duplicates, and clients still
// connecting are missing, which is why finishMcpPending sends the list again.
std::string QvAgentCli::hubToolsJson() const
{
    Json::Value tools(Json::arrayValue);
    for (const std::string& name : qvCliToolNames(config, worker))
        tools.append(name);
    for (const char* name : {"group_info", "call_bot"})
        tools.append(name);
    for (const QvMcpClient* client : mcpClients)
        for (const QvAgentTool* tool : client->tools())
            tools.append(tool->toolName());
    return hubPackJsonText(tools);
}

void QvAgentCli::startNodes()
{
    if (config.nodes.empty())
        return;
    // Runs ahead of the first link, and is skipped altogether when no nodes are configured.
    QvAgentNodePacketInit();
    for (const QvCliNodeConfig& node : config.nodes) {
        QvNodeLink::Config linkConfig;
        linkConfig.name = node.name;
        linkConfig.host = node.host;
        linkConfig.port = node.port;
        linkConfig.token = node.token;
        auto* link = new QvNodeLink(linkConfig, config.agentName, this);
        nodeLinks.push_back(link);
        link->connectToNode();
    }
}

QvNodeLink* QvAgentCli::nodeLink(const std::string& name) const
{
    if (name.empty())
        return nullptr;
    // When two nodes share a name, the first configured one is found.
    for (QvNodeLink* link : nodeLinks)
        if (link->config.name == name)
            return link;
    return nullptr;
}

// The result is a position in `tasks`, or -1 when none is idle. It holds only until that list
// changes: removing an earlier task object shifts the later ones.
int QvAgentCli::idleWorker() const
{
    for (size_t i = 0; i < tasks.size(); ++i)
        if (isIdle(tasks[i]))
            return int(i);
    return -1;
}

// ---- Admission and the waiting queue ----

std::vector<std::string> QvAgentCli::taskSecrets() const
{
    // Worked out afresh on each call, so relative paths follow the current directory:
    // "conf/a.json" becomes "/srv/conf/a.json" when the process stands in "/srv". The
    // configuration file comes first, and empty entries are dropped, since they would otherwise
    // turn into the current directory itself.
    std::vector<std::string> secrets;
    for (const std::string& path : secretPaths)
        if (!path.empty())
            secrets.push_back(QvDir::isAbsolutePath(path) ? path : QvDir::currentPath() + "/" + path);
    if (!configFile.empty())
        secrets.insert(
            secrets.begin(), QvDir::isAbsolutePath(configFile) ? configFile : QvDir::currentPath() + "/" + configFile);
    return secrets;
}

bool QvAgentCli::workspaceAllowed(std::string& path, std::string& error) const
{
    // Judged once links are resolved, and the task works there: a directory that is a link (an
    // earlier task may have made one) must lead inside the root, and cannot be turned elsewhere later.
    const std::string resolved = QvFileInfo::resolvedPath(path);
    // The resolved form is tested as well, so a link that leads to "/" is refused like "/" itself,
    // even if the configured root is "/".
    if (path.empty() || path == "/" || resolved == "/") {
        error = "不能把根目录 / 作为工作目录";
        return false;
    }
    const std::string& root = config.rootDir;
    if (resolved.empty() || !QvFileInfo::isInsideRoot(resolved, root)) {
        error = "工作目录不在配置的根目录之内: " + path + " (根目录: " + root + ")";
        return false;
    }
    // The caller gets the real path back: with the root "/work", a link "/work/a" to "/work/b"
    // yields "/work/b", while one that leads to "/etc" was refused above.
    path = resolved;
    return true;
}

// An empty result means failure, with the reason in `error`. A missing, null or empty value picks
// the configured root; a named directory must already exist, unlike a bot's folder, which
// acquireTask creates.
std::string QvAgentCli::resolveRootDir(const Json::Value& request, std::string& error) const
{
    const Json::Value value = request.isObject() ? request["rootDir"] : Json::Value();
    if (value.isNull() || (value.isString() && value.asString().empty()))
        return config.rootDir;
    if (!value.isString()) {
        error = "rootDir 必须是字符串";
        return std::string();
    }
    std::string path = codeNormalizePath(value.asString());
    QvFileInfo info(path);
    if (!info.exists() || !info.isDir()) {
        error = "工作目录不存在: " + path;
        return std::string();
    }
    if (!workspaceAllowed(path, error))
        return std::string();
    return path;
}

// A "modelName" that is a string wins even when it is blank: with "modelName" set to "" and
// "model" to "x", the configured default is used. Only a name given by the request is checked
// against the model list.
std::string QvAgentCli::resolveModelName(const Json::Value& request, std::string& error) const
{
    std::string name;
    if (request.isObject()) {
        if (request.isMember("modelName") && request["modelName"].isString())
            name = request["modelName"].asString();
        else if (request.isMember("model") && request["model"].isString())
            name = request["model"].asString();
    }
    name = str_trimmed(name);
    if (name.empty())
        return config.model;
    if (hasModel(config, name))
        return name;
    error = "模型不在 llm.models 配置中: " + name;
    return std::string();
}

// False means the request runs as an ordinary task, not that it is rejected. A definition sent
// along takes precedence over the local list, which only the worker program consults.
bool QvAgentCli::resolveBot(const Json::Value& request, QvCliBotConfig& bot) const
{
    if (!request.isObject() || !request["bot"].isString() || request["bot"].asString().empty())
        return false;
    const std::string id = request["bot"].asString();
    const Json::Value& definition = request["botConfig"];
    if (!definition.isObject()) {
        if (worker)
            return localBot(id, bot);
        qvWarning() << "任务请求里的 bot 没有下发定义(botConfig), 已按普通任务执行:" << id;
        return false;
    }
    bot = QvCliBotConfig();
    // Set before the definition is read, so that memory is off unless the definition says
    // otherwise.
    bot.memory = QvCliBotConfig::MemoryOff;
    QvJsonStream stream(&definition);
    stream >> bot;
    // The id of the request replaces whatever the definition carried, so later messages name the
    // bot as the caller did.
    bot.id = id;
    if (bot.name.empty())
        bot.name = id;
    return true;
}

bool QvAgentCli::localBot(const std::string& id, QvCliBotConfig& bot) const
{
    const auto it =
        std::find_if(config.bots.begin(), config.bots.end(), [&](const QvCliBotConfig& b) { return b.id == id; });
    if (it == config.bots.end()) {
        qvWarning().noquote() << "任务请求里的 bot 不在配置中, 已按普通任务执行:" << id;
        return false;
    }
    bot = *it;
    return true;
}

// Root and model are settled now and travel with the request if it has to wait. The bot's folder
// and model are checked only in acquireTask, so such an error can come back long after the
// submission.
void QvAgentCli::submitTask(const Json::Value& request, ReplyCallback onReply, TaskCallback onTask)
{
    // Copied at once, because the id is a member of the host and may belong to another request by
    // the time this one is dispatched from the queue.
    const std::string taskId = hubTaskId;
    std::string error;
    const std::string root = resolveRootDir(request, error);
    if (!error.empty()) {
        answer(onReply, errorAnswer(error));
        return;
    }
    const std::string model = resolveModelName(request, error);
    if (!error.empty()) {
        answer(onReply, errorAnswer(error));
        return;
    }
    QvCliBotConfig bot;
    const bool hasBot = resolveBot(request, bot);
    const std::string channelId =
        request.isObject() && request["channelId"].isString() ? request["channelId"].asString() : std::string();
    // A new request may take a task object directly only when nobody waits; otherwise it would
    // overtake the queue.
    if (queue.empty()) {
        QvAgentCliTask* task = acquireTask(root, model, hasBot ? &bot : nullptr, error, channelId);
        if (task) {
            if (onTask)
                onTask(task);
            dispatchTo(task, request, taskId, onReply);
            return;
        }
        // An error is final and is answered. A null task without an error only means there is no
        // room, and falls through to the queue.
        if (!error.empty()) {
            answer(onReply, errorAnswer(error));
            return;
        }
    }
    const int limit = config.taskMaxPending;
    const int waiting = int(queue.size());
    // A limit of 0 or less turns waiting off. With a limit of 2 and one request waiting, 1 < 2
    // holds and this one is queued; the next finds 2 waiting and is told the queue is full.
    if (limit > 0 && waiting < limit) {
        queue.push_back({request, taskId, root, model, hasBot, bot, channelId, std::move(onReply), std::move(onTask)});
        qvInfo().nospace().noquote() << "任务排队: " << queue.size() << "/" << limit;
        return;
    }
    Json::Value full = errorAnswer(
        "所有任务都在跑, 且排队已满(" + std::to_string(waiting) + "/" + std::to_string(limit) + "), 稍后重试");
    full["queue_full"] = true;
    full["queues"] = int(tasks.size());
    answer(onReply, full);
}

QvAgentCliTask* QvAgentCli::acquireTask(const std::string& rootDir, const std::string& modelName,
    const QvCliBotConfig* bot, std::string& error, const std::string& channelId)
{
    // For a bot this is only the base: its relative folder is placed below the requested root,
    // while an absolute one stands alone. Both must pass workspaceAllowed, which also swaps in the
    // resolved path.
    std::string root = rootDir.empty() ? config.rootDir : rootDir;
    if (bot) {
        if (bot->dir.empty()) {
            error = "bot " + bot->id + " 没有配产物目录(管理台 bot 页必填)";
            return nullptr;
        }
        if (bot->model.empty()) {
            error = "bot " + bot->id + " 没有配固定模型(管理台 bot 页必填)";
            return nullptr;
        }
        if (!hasModel(config, bot->model)) {
            error = "模型不在 llm.models 配置中: " + bot->model;
            return nullptr;
        }
        root = codeNormalizePath(qvCliIsAbsoluteDir(bot->dir) ? bot->dir : root + "/" + bot->dir);
        if (!workspaceAllowed(root, error))
            return nullptr;
        // A new bot's folder is made with its first task, which works there.
        if (!QvFileInfo(root).isDir() && !QvDir().mkpath(root)) {
            error = "bot " + bot->id + " 的产物目录创建失败: " + root;
            return nullptr;
        }
    }
    // At the limit, one idle task object is given up, however recently it finished. If none is
    // idle, the null result without an error tells the caller to wait.
    if (int(tasks.size()) >= config.taskQueues) {
        auto idle = std::find_if(tasks.begin(), tasks.end(), isIdle);
        if (idle == tasks.end())
            return nullptr;
        QvAgentCliTask* dropped = *idle;
        tasks.erase(idle);
        dropped->deleteLater();
        agentLog("丢弃已结束的任务对象, 给新任务腾位置(剩余 " + std::to_string(tasks.size()) + " 个)");
        // One removal may not be enough when the limit is below the present number: with 4 objects
        // and a limit of 2, 3 remain and there is still no room.
        if (int(tasks.size()) >= config.taskQueues)
            return nullptr;
    }
    auto* task = new QvAgentCliTask(this, this);
    // A copy, so that the root, model, tools and extra zone set below stay with this one task.
    QvCliConfig taskConfig = config;
    taskConfig.rootDir = root;
    if (!modelName.empty())
        taskConfig.model = modelName;
    if (bot) {
        taskConfig.tools = bot->tools;
        taskConfig.toolsRestricted = true;
        // The bot's fixed model replaces the one the request asked for.
        taskConfig.model = bot->model;
        taskConfig.memoryEnabled =
            bot->memory == QvCliBotConfig::MemoryUnset ? config.memoryEnabled : bot->memory == QvCliBotConfig::MemoryOn;
    }
    // The channel id becomes part of a path, so it must be a plain entry name; any other id gets
    // no space.
    if (!channelSpacesDir.empty() && QvFileOps::validEntryName(channelId)) {
        // Made now, so that the kernel's rules for programs have a place to grant.
        const std::string space = codeNormalizePath(channelSpacesDir + "/" + channelId);
        QvDir().mkpath(space);
        taskConfig.trustedDirs.push_back({space, true});
    }
    // Wider than the test above: a bot's task, or one whose channel id was not a valid entry name,
    // has its reads limited too.
    if (!channelSpacesDir.empty() && (bot || !channelId.empty())) {
        // A chat task of the server's own agent reads its space, its bot's folder, the trusted
        // places and the system's programs, not the rest of the server user's files (another
        // agent's configuration among them).
        task->toolHost.readsListed = true;
        task->toolHost.readablePaths = zoneSystemReadablePaths();
    }
    // The object is not in `tasks` yet, so a failure only has to discard it.
    if (!task->init(taskConfig, error)) {
        task->deleteLater();
        return nullptr;
    }
    // Mounted before the task's first conversation, the only time an agent takes tools.
    for (QvMcpClient* client : mcpClients)
        task->agent->addMcp(client);
    tasks.push_back(task);
    agentLog(
        "创建任务对象(共 " + std::to_string(tasks.size()) + " 个, 上限 " + std::to_string(config.taskQueues) + ")");
    return task;
}

void QvAgentCli::dispatchTo(
    QvAgentCliTask* task, const Json::Value& request, const std::string& taskId, ReplyCallback onReply)
{
    task->taskId = taskId;
    // Zero marks a run that has not finished, and recycleIdleTasks skips such an object even if it
    // looks idle for a moment.
    task->finishedAtMs = 0;
    // The wrapper can outlive the host, so the guard is tested before any member is touched.
    QvObjectPointer guard = guardPointer();
    auto wrapper = [this, guard, task, onReply = std::move(onReply)](const Json::Value& result) {
        if (!guard)
            return;
        task->taskId.clear();
        // The answer goes out while the task object is still listed and alive; only then is it
        // released. The hub state is synced last, when the object no longer counts.
        answer(onReply, result);
        releaseTask(task);
        syncHubState();
    };
    task->runTask(request, std::move(wrapper));
    // If the run ends at once, the wrapper has already released the task, so nothing after runTask
    // may use it.
    syncHubState();
}

// The pointer is only compared, never followed, until it is found in the list. A null or already
// released task is therefore ignored.
void QvAgentCli::releaseTask(QvAgentCliTask* task)
{
    auto it = std::find(tasks.begin(), tasks.end(), task);
    if (!task || it == tasks.end())
        return;
    tasks.erase(it);
    // Deferred, since this is reached from the task's own reply callback and its code is still on
    // the stack.
    task->deleteLater();
    agentLog("任务结束, 销毁任务对象(剩余 " + std::to_string(tasks.size()) + " 个)");
}

void QvAgentCli::onTaskFinished(QvAgentCliTask* task)
{
    // Starts the idle clock that recycleIdleTasks reads. The sweep comes before the pump, so that
    // waiting requests meet the list after old objects are gone.
    if (task)
        task->finishedAtMs = QvAgentCliTask::nowMs();
    syncHubState();
    recycleIdleTasks();
    pumpQueue();
}

void QvAgentCli::recycleIdleTasks()
{
    const int keep = config.taskKeepAlive;
    // Widened before multiplying: 3,000,000 s would be 3,000,000,000 ms, more than a 32-bit int
    // holds.
    const int64_t limitMs = int64_t(config.taskIdleRecycleSec) * 1000;
    const int64_t now = QvAgentCliTask::nowMs();
    int number = 0;
    for (size_t i = 0; i < tasks.size();) {
        QvAgentCliTask* task = tasks[i];
        if (!isIdle(task)) {
            ++i;
            continue;
        }
        ++number;
        // `number` counts idle objects in list order, and the first `keep` of them stay however
        // old they are. With keep 1, a limit of 60 s and three objects idle for 90 s, the first
        // stays and the other two go.
        if (number > keep && task->finishedAtMs > 0 && now - task->finishedAtMs >= limitMs) {
            // The index stays put after an erase, because the next object has moved into this
            // position.
            tasks.erase(tasks.begin() + long(i));
            task->deleteLater();
            agentLog("回收空闲任务对象(剩余 " + std::to_string(tasks.size()) + " 个)");
            continue;
        }
        ++i;
    }
}

void QvAgentCli::pumpQueue()
{
    // A dispatched task can end at once and come back here through onTaskFinished. The nested call
    // returns, and the outer loop goes on to the next request.
    if (cancelling || pumping)
        return;
    pumping = true;
    while (!queue.empty()) {
        QueuedTask& front = queue.front();
        std::string error;
        QvAgentCliTask* task =
            acquireTask(front.rootDir, front.modelName, front.hasBot ? &front.bot : nullptr, error, front.channelId);
        // No room: the request stays at the head, and those behind it are not tried, which keeps
        // the order of arrival.
        if (!task && error.empty())
            break;
        // Moved out and popped before any callback runs, since a callback may change the queue.
        // `front` must not be used after the pop.
        QueuedTask taken = std::move(front);
        queue.pop_front();
        if (!task) {
            // A failed request costs only itself: it gets its error, and the loop tries the next
            // one.
            answer(taken.onReply, errorAnswer(error));
            continue;
        }
        if (taken.onTask)
            taken.onTask(task);
        qvInfo().nospace().noquote() << "派发排队任务(剩 " << queue.size() << " 条)";
        dispatchTo(task, taken.request, taken.taskId, std::move(taken.onReply));
    }
    pumping = false;
}
