// The liveness watchdog of tasks: the hub's running set and the pass of the maintenance tick that
// fails tasks whose agent fell silent, nudges chat turns that run too long and retries parked
// receipts.

#include "QvCore/QvDebug.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"

#include <algorithm>

namespace {

// The text travels as the reason of the interrupt pack that interruptLongTurns sends. It asks for
// a summary without tool calls.
const char* const kTurnTimeoutPrompt =
    "执行时间过长，是否遇到困难？请简单总结当前任务状态、遇到的困难以及下一步计划，不要调用工具。";

// "15 分钟", "30 秒": the limit in whole minutes from one minute on, else in whole seconds.
std::string idleLimitText(int32_t idleLimitMs)
{
    // Integer division drops the remainder: 900000 gives "15 分钟", 90000 gives "1 分钟" and 59999
    // gives "59 秒".
    if (idleLimitMs >= 60000)
        return std::to_string(idleLimitMs / 60000) + " 分钟";
    return std::to_string(idleLimitMs / 1000) + " 秒";
}

} // namespace

void QvAgentCliServer::markTaskRunning(
    const std::string& taskId, const std::string& agentId, int64_t startMs, int64_t lastEventTick, int32_t idleLimitMs)
{
    // Overwrites an earlier entry of the same task, so marking it again also replaces its silence
    // clock and limit.
    runningTasks[taskId] = RunningTask{agentId, startMs, lastEventTick, idleLimitMs};
}

void QvAgentCliServer::clearTaskRunning(const std::string& taskId) { runningTasks.erase(taskId); }

void QvAgentCliServer::watchInterruptedTasks()
{
    // The silence clock starts now, because monotonic ticks of an earlier run cannot be compared
    // with this one's. The agent gets the full kTaskIdleLimitMs to report before reapStuckTasks
    // fails the task.
    const int64_t now = m_clock.monotonicMs();
    for (const std::string& taskId : taskRecords.order())
        if (const QvAgentTaskRecord* record = taskRecords.findTask(taskId); record && record->interrupted)
            markTaskRunning(taskId, record->agentId, record->startMs, now, kTaskIdleLimitMs);
}

void QvAgentCliServer::settleInterruptedTasksOf(const std::string& agentId)
{
    // The ids are gathered before any record is touched, so the walk over order() is finished when
    // recordAgentLost starts changing records.
    std::vector<std::string> lost;
    for (const std::string& taskId : taskRecords.order())
        if (const QvAgentTaskRecord* record = taskRecords.findTask(taskId);
            record && record->interrupted && record->agentId == agentId && qvTaskStateActive(record->state))
            lost.push_back(taskId);
    for (const std::string& taskId : lost) {
        // Out of the running set first, so that a later reapStuckTasks does not judge the task a
        // second time.
        runningTasks.erase(taskId);
        taskRecords.recordAgentLost(taskId, std::string(), std::string());
    }
}

std::vector<std::string> QvAgentCliServer::reapStuckTasks()
{
    std::vector<std::string> reaped;
    if (runningTasks.empty())
        return reaped;
    const int64_t now = m_clock.monotonicMs();
    // Gathered first because erasing from runningTasks inside the range loop would invalidate its
    // iterator.
    std::vector<std::string> stuck;
    // A limit of 0 or less exempts the task. The comparison is strict: with a limit of 900000, a
    // silence of exactly 900000 ms is still tolerated and 900001 is not.
    for (const auto& [taskId, task] : runningTasks)
        if (task.idleLimitMs > 0 && now - task.lastEventTick > task.idleLimitMs)
            stuck.push_back(taskId);
    for (const std::string& taskId : stuck) {
        auto found = runningTasks.find(taskId);
        if (found == runningTasks.end())
            continue;
        // A copy, since the erase destroys the entry while its agent and limit are still needed
        // below.
        const RunningTask task = found->second;
        runningTasks.erase(found);
        // Already final (the agent was lost, say): the record stays as it is.
        taskRecords.recordAgentLost(
            taskId, "TASK_STATE_FAILED", "任务无响应(" + idleLimitText(task.idleLimitMs) + "没有任何事件)");
        // The result is ignored: with the agent offline no cancel goes out, yet the task still
        // counts as reaped.
        sendTaskCancel(task.agentId, taskId);
        reaped.push_back(taskId);
    }
    return reaped;
}

bool QvAgentCliServer::sendTaskCancel(const std::string& agentId, const std::string& taskId)
{
    const uint64_t conn = connOf(agentId);
    if (conn == 0 || !netServer)
        return false;
    QvHubPackTaskCancel cancel;
    cancel.taskId = taskId;
    return sendPack(conn, cancel);
}

void QvAgentHttpServer::interruptLongTurns()
{
    const int64_t limit = config.chatTurnTimeoutMs;
    if (limit < 1)
        return;
    // Wall time, to match the records' startMs; the hub's silence check uses monotonic ticks
    // instead.
    const int64_t now = m_clock.wallMs();
    std::vector<std::string> ids(hub->taskRecords.order().begin(), hub->taskRecords.order().end());
    std::sort(ids.begin(), ids.end());
    for (const std::string& taskId : ids) {
        const QvAgentTaskRecord* record = hub->taskRecords.findTask(taskId);
        // The limit is inclusive: with 600000, a chat turn is left alone at 599999 ms and
        // interrupted at 600000.
        if (!record || record->origin != "chat" || !qvTaskStateActive(record->state) || turnInterrupted.count(taskId)
            || now - record->startMs < limit)
            continue;
        // Marked even when the agent is offline: each task is asked once in the server's life.
        turnInterrupted.insert(taskId);
        chatInterruptMarks[taskId] = "timeout";
        const uint64_t conn = hub->connOf(record->agentId);
        if (conn == 0 || !hub->isListening())
            continue;
        QvHubPackTaskInterrupt interrupt;
        interrupt.taskId = taskId;
        interrupt.reason = kTurnTimeoutPrompt;
        hub->sendPack(conn, interrupt);
    }
}

void QvAgentHttpServer::reapStuckTasks()
{
    if (hub) {
        interruptLongTurns();
        // The hub has already recorded the failure of each returned task, so the snapshot below is
        // taken after that attempt.
        for (const std::string& taskId : hub->reapStuckTasks()) {
            auto found = taskWaiters.find(taskId);
            if (found == taskWaiters.end())
                continue;
            // Copied and removed before the response goes out, so each waiter is answered once.
            const TaskWaiter waiter = found->second;
            taskWaiters.erase(found);
            const Json::Value task = snapshotTask(taskId);
            respondJsonAsync(
                waiter.client, 504, task.isNull() ? Json::Value(Json::objectValue) : task, waiter.acceptEncoding);
        }
    }
    chatRetryBotWakes();
    // Stop requests left unanswered and old finish marks.
    chatSweepRuns();
}
