/*
 * Connects the host object to a hub server and turns the server's commands into work on two shared
 * lists: queue, with requests that have not started, and tasks, with the task objects.
 * startServerLink installs the callbacks and then connects. A submitted request is answered
 * through sendTaskEnd, while input and interrupts look for a busy task by its id. Input that finds
 * none goes back to the server as a miss. syncHubState tells the link which task is busy, or that
 * the host is idle. Without a configured server host no link is made here, so the methods that use
 * hubLink test it first.
 */
#include "binary/qvworker/QvAgentCli.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvObjectPointer.h"
#include "binary/qvworker/QvAgentCliTask.h"
#include "binary/qvworker/QvAgentHubPacket.h"
#include "binary/qvworker/QvHubFileOps.h"
#include "binary/qvworker/QvHubLink.h"
#include "binary/qvworker/QvLogText.h"
#include "binary/qvworker/QvNodeLink.h"

#include <algorithm>

// The host's side of the hub link: the link built from the configuration, the server's commands
// applied to the waiting queue and the task objects, the busy state of the heartbeats and the
// host's step of a task event's road.

namespace {

// Passed as the reason of an interrupt by taskTurnTimeout, and interruptRun sends its reason to
// the model as the next message. The wording is therefore a prompt and not log text.
constexpr const char* kTurnTimeoutPrompt =
    "执行时间过长，是否遇到困难？请简单总结当前任务状态、遇到的困难以及下一步计划，不要调用工具。";

// Builds the answer for a request that is cancelled while it waits in the queue, so no verify
// round was run and there is no reply. The status key matters: onHubTaskSubmit tells an ended task
// from a refused one by it.
Json::Value cancelledAnswer(const std::string& text)
{
    Json::Value answer(Json::objectValue);
    answer["status"] = "cancelled";
    answer["verify_rounds"] = 0;
    answer["agent_reply"] = "";
    answer["last_verify_output"] = "";
    answer["error"] = text;
    return answer;
}

} // namespace

void QvAgentCli::startServerLink()
{
    if (config.serverHost.empty())
        return;
    QvAgentHubPacketInit();
    QvHubLink::Config link;
    link.agentId = config.serverAgentId.empty() ? config.agentName : config.serverAgentId;
    link.name = config.agentName;
    link.version = config.version;
    link.rootDir = config.rootDir;
    link.project = config.rootDir;
    link.modelName = config.model;
    link.contextWindow = qvCliContextWindow(config, config.model);
    link.modelWindowsJson = hubPackJsonText(modelWindowsJson());
    link.host = config.serverHost;
    link.port = config.serverPort;
    link.token = config.serverToken;
    link.managedKey = hubManagedKey;
    if (worker)
        link.botsJson = qvCliBotsJson(config);
    link.toolsJson = hubToolsJson();
    hubLink = new QvHubLink(link, this);
    // The callbacks go in before connectToServer at the end, so that a command arriving right
    // after the connect finds its handler.
    hubLink->nodesJsonProvider = [this] { return nodesJsonString(); };
    hubLink->onTaskSubmit = [this](const std::string& taskId, const Json::Value& request) {
        onHubTaskSubmit(taskId, request);
    };
    hubLink->onTaskCancel = [this](const std::string& taskId) { onHubTaskCancel(taskId); };
    hubLink->onReset = [this](const std::string& what) { onHubReset(what); };
    hubLink->onTaskInput = [this](const std::string& taskId, const std::string& text) { taskInput(taskId, text); };
    hubLink->onTaskInterrupt = [this](const std::string& taskId, const std::string& reason) {
        taskInterrupt(taskId, reason);
    };
    hubLink->onFsRequest = [this](const std::string& op, const std::string& body) {
        QvHubLink::FsResult result;
        result.ok = onHubFs(op, body, result.data, result.size, result.mtime, result.truncated, result.error);
        return result;
    };
    hubLink->onStateChanged = [this] { onHubStateChanged(); };
    if (worker)
        hubLink->onTaskTurnTimeout = [this](const std::string& taskId) { taskTurnTimeout(taskId); };
    hubLink->connectToServer();
}

void QvAgentCli::onHubTaskSubmit(const std::string& taskId, const Json::Value& request)
{
    // Kept for a refusal, which carries an error but no status: the id held before is then put
    // back. With A running and B refused, hubTaskId goes A, B, A. An answer with a status leaves
    // it empty.
    const std::string previous = hubTaskId;
    hubTaskId = taskId;
    // The answer may come long after this call, so the callback tests the guard before it touches
    // any member of the host.
    QvObjectPointer guard = guardPointer();
    submitTask(request, [this, guard, taskId, previous](const Json::Value& answer) {
        if (!guard)
            return;
        if (hubLink)
            hubLink->sendTaskEnd(taskId, answer);
        hubTaskId = answer.isMember("status") ? std::string() : previous;
        syncHubState();
    });
}

void QvAgentCli::onHubTaskCancel(const std::string& taskId)
{
    // Waiting requests are searched before the task objects. An empty id matches the first entry,
    // so one call cancels at most one request.
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (!taskId.empty() && it->taskId != taskId)
            continue;
        // The callback is moved out and the entry erased before the call, since the callback may
        // itself change the queue. The return keeps the invalidated iterator from being used
        // again.
        const ReplyCallback onReply = std::move(it->onReply);
        queue.erase(it);
        if (onReply)
            onReply(cancelledAnswer("任务在排队中被取消"));
        return;
    }
    for (QvAgentCliTask* task : tasks) {
        // Without an id, the first task that has a server id or is busy is taken; with an id, only
        // an equal one counts.
        const bool chosen = taskId.empty() ? !task->taskId.empty() || task->busy.load() : task->taskId == taskId;
        if (chosen) {
            task->cancelLocalTask("任务已被 server 取消");
            return;
        }
    }
}

void QvAgentCli::onHubReset(const std::string& what)
{
    // Only the exact word task cancels. Any other value clears the history of the task objects and
    // leaves the queue alone.
    if (what == "task")
        cancelTask("任务已被 server 重置");
    else
        resetHistory();
}

bool QvAgentCli::cancelTask(const std::string& text)
{
    // False means nothing was cancelled. The flag also turns away a second call made from inside
    // an answer callback of the queue loop below.
    if ((tasks.empty() && queue.empty()) || cancelling)
        return false;
    cancelling = true;
    // The queue is emptied by one swap before any answer goes out, so a request that a callback
    // submits meanwhile lands in the fresh queue and is not cancelled with the old ones.
    std::deque<QueuedTask> taken;
    taken.swap(queue);
    bool cancelled = false;
    for (QueuedTask& request : taken)
        if (request.onReply) {
            request.onReply(cancelledAnswer(text));
            cancelled = true;
        }
    // An answer releases its task object from the list; the objects themselves go later.
    const std::vector<QvAgentCliTask*> snapshot = tasks;
    for (QvAgentCliTask* task : snapshot)
        if (std::find(tasks.begin(), tasks.end(), task) != tasks.end() && task->cancelLocalTask(text))
            cancelled = true;
    cancelling = false;
    return cancelled;
}

bool QvAgentCli::onHubFs(const std::string& op, const std::string& body, std::string& data, int64_t& size,
    int64_t& mtime, bool& truncated, std::string& error) const
{
    const QvHubFileOps files(config.rootDir, config.trustedDirs, configFile);
    return files.onHubFs(op, body, data, size, mtime, truncated, error);
}

void QvAgentCli::onHubStateChanged()
{
    if (!hubLink)
        return;
    if (hubLink->accepted)
        qvInfo().nospace().noquote() << "控制面就绪(受 server 调度): " << config.serverHost << ":" << config.serverPort;
    else if (!hubLink->lastError.empty())
        qvWarning().noquote() << "控制面不可用: " + hubLink->lastError;
}

Json::Value QvAgentCli::nodesJson() const
{
    Json::Value nodes(Json::arrayValue);
    for (const QvNodeLink* link : nodeLinks) {
        Json::Value node(Json::objectValue);
        node["name"] = link->config.name;
        node["target"] = link->config.host + ":" + std::to_string(link->config.port);
        node["online"] = link->ready;
        node["busy"] = link->busy();
        node["nodeName"] = link->nodeName;
        node["rootDir"] = link->rootDir;
        node["shell"] = link->shell;
        node["error"] = link->lastError;
        nodes.append(node);
    }
    return nodes;
}

std::string QvAgentCli::nodesJsonString() const { return hubPackJsonText(nodesJson()); }

Json::Value QvAgentCli::modelWindowsJson() const
{
    Json::Value windows(Json::objectValue);
    // A model without a positive window is left out, so the server gets no entry for it rather
    // than a 0.
    for (const QvCliModelEntry& model : config.models)
        if (model.contextWindow > 0)
            windows[model.name] = model.contextWindow;
    return windows;
}

void QvAgentCli::resetHistory()
{
    for (QvAgentCliTask* task : tasks)
        task->resetHistory();
}

void QvAgentCli::pushEvent(const std::string& type, const Json::Value& data)
{
    if (eventHook)
        eventHook(0, type, data);
}

bool QvAgentCli::hubOnline() const { return hubLink && hubLink->accepted; }

void QvAgentCli::cancelNodeExec(const void* owner)
{
    // A hook, when set, replaces the built-in cancel and gets the pointer as it is, null included.
    // Otherwise owner has to point to a QvAgentCliTask, because the static_cast does not check it.
    if (cancelNodeExecHook) {
        cancelNodeExecHook(owner);
        return;
    }
    // The node links know a task's runs by its owner name, never by an address.
    const auto* task = static_cast<const QvAgentCliTask*>(owner);
    if (!task)
        return;
    for (QvNodeLink* link : nodeLinks)
        link->cancelRunning(task->ownerName);
}

void QvAgentCli::syncHubState()
{
    if (!hubLink)
        return;
    // The link is given one task state, so the first busy task in list order stands for the host.
    // With two running, the second is reported only once the first is idle.
    for (QvAgentCliTask* task : tasks)
        if (task->busy.load()) {
            hubLink->setTaskState(true, task->verifyRound, task->taskId);
            return;
        }
    hubLink->setTaskState(false, 0, std::string());
}

bool QvAgentCli::taskInput(const std::string& taskId, const std::string& text)
{
    // True means that a busy task with this id was found, not that it took the text: when addInput
    // refuses, the text is reported as a miss and the result is still true.
    for (QvAgentCliTask* task : tasks)
        if (task->taskId == taskId && task->busy.load()) {
            if (!task->addInput(text))
                reportInputMiss(taskId, text);
            return true;
        }
    reportInputMiss(taskId, text);
    return false;
}

void QvAgentCli::reportInputMiss(const std::string& taskId, const std::string& text)
{
    agentLog("taskInput 未命中在跑任务, 回传 server 补提交: " + taskId);
    if (hubLink)
        hubLink->sendTaskInputMiss(taskId, text);
}

// Besides id and busy state, the task must have an agent, since both callers go on to
// interruptRun, which needs one to abort.
QvAgentCliTask* QvAgentCli::runningTask(const std::string& taskId) const
{
    for (QvAgentCliTask* task : tasks)
        if (task->taskId == taskId && task->busy.load() && task->agent)
            return task;
    return nullptr;
}

void QvAgentCli::taskInterrupt(const std::string& taskId, const std::string& reason)
{
    QvAgentCliTask* task = runningTask(taskId);
    if (!task) {
        agentLog("taskInterrupt 未命中在跑任务: " + taskId);
        return;
    }
    agentLog("taskInterrupt: " + taskId);
    task->interruptRun(reason);
}

void QvAgentCli::taskTurnTimeout(const std::string& taskId)
{
    QvAgentCliTask* task = runningTask(taskId);
    if (!task) {
        agentLog("taskTurnTimeout 未命中在跑任务: " + taskId);
        return;
    }
    // The interrupt's own steps: the run is aborted, tool calls go off and the prompt is the
    // next turn, after which the task ends with that answer.
    task->interruptRun(kTurnTimeoutPrompt);
}
