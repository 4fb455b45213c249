// Task events, the run's records and the request history of a task object.
#include "binary/qvworker/QvAgentCli.h"
#include "binary/qvworker/QvAgentCliTask.h"
#include "binary/qvworker/QvHubLink.h"
#include "binary/qvworker/QvLogText.h"

namespace {

// Turns what the agent reports during a run into task events, and keeps the run's text, tool calls
// and request history. The stream callbacks update the task's own fields first and build an event
// only when somebody listens, so state and logs stay complete with no listener. pushHistory opens
// an item as "running", and finishHistory closes the newest such item. stateJson shows the run in
// hand, recentJson the kept requests.
constexpr size_t kHistoryItems = 20;

} // namespace

void QvAgentCliTask::pushEvent(const std::string& type, const Json::Value& data)
{
    // Without a host the event is dropped. With one, it goes to the host first, and to the hub
    // link only while a task id is set.
    if (!host)
        return;
    host->pushEvent(type, data);
    if (host->hubLink && !taskId.empty())
        host->hubLink->sendTaskEvent(taskId, type, data);
}

// Gates just the stream events; the history and compression events below are pushed without asking
// it.
bool QvAgentCliTask::listening() const { return host && (host->hubOnline() || host->eventHook); }

void QvAgentCliTask::onThinking(const std::string& piece)
{
    thinkText += piece;
    if (!listening())
        return;
    Json::Value data(Json::objectValue);
    data["text"] = piece;
    pushEvent("thinking", data);
}

void QvAgentCliTask::onReply(const std::string& piece)
{
    // The collected thinking is logged once, at the first reply piece that follows it, instead of
    // piece by piece.
    if (!thinkLogged && !thinkText.empty()) {
        agentLog(logTextLine("think", thinkText));
        thinkLogged = true;
    }
    // After "Done." and a tool call, the piece "Next" makes the stored reply "Done.\n\nNext". A
    // reply already ending in a newline gets no extra break. The event below carries the bare
    // piece, so the break exists only in replyText.
    if (replyBroken && !replyText.empty() && replyText.back() != '\n')
        replyText += "\n\n";
    replyBroken = false;
    replyText += piece;
    if (!listening())
        return;
    Json::Value data(Json::objectValue);
    data["text"] = piece;
    pushEvent("reply", data);
}

void QvAgentCliTask::onToolCall(const ToolCall& call)
{
    replyBroken = true;
    QvCliToolSnap snap;
    snap.id = call.id;
    snap.name = call.name;
    snap.args = call.arguments;
    toolSnaps.push_back(snap);
    if (!listening())
        return;
    Json::Value data(Json::objectValue);
    data["id"] = call.id;
    data["name"] = call.name;
    data["args"] = call.arguments;
    pushEvent("tool_call", data);
}

void QvAgentCliTask::onToolResult(const ToolCallResult& result)
{
    // The result is matched to its call by id, and the first match takes it. An unknown id changes
    // no record and logs nothing, but its event is still sent.
    for (QvCliToolSnap& snap : toolSnaps) {
        if (snap.id != result.id)
            continue;
        snap.done = true;
        snap.ok = result.ok;
        snap.result = result.result;
        // A successful file read is logged by its size alone, which keeps file contents out of the
        // log.
        const std::string summary = result.ok && snap.name == "read_file"
            ? "<file content " + std::to_string(result.result.size()) + " bytes>"
            : logSummary(result.result, 300);
        agentLog("tool: " + snap.name + " args=" + logSummary(snap.args, 300) + " => " + (result.ok ? "ok" : "fail")
            + " " + summary);
        break;
    }
    if (!listening())
        return;
    Json::Value data(Json::objectValue);
    data["id"] = result.id;
    data["ok"] = result.ok;
    data["result"] = result.result;
    pushEvent("tool_result", data);
}

void QvAgentCliTask::onLLMHistory(std::shared_ptr<LLMHistory> entry)
{
    if (entry)
        pushEvent("context_history", entry->toJson());
    // A compression-only task ends with its summary reported: ended at the compression signal,
    // which comes first, its end would reach the server before the summary does.
    if (!entry || !compressOnly || entry->kind != LLMHistory::Summary)
        return;
    // Cleared before the end result goes out, so a further summary entry cannot end the task a
    // second time.
    compressOnly = false;
    respondTask("success", 0, std::string(), std::string(), std::string());
    endLoop();
}

void QvAgentCliTask::onContextCompress(const QvAgentTokenUsage& usage)
{
    pushEvent("context_compress", usage.toJson());
}

// ---- History ----

void QvAgentCliTask::pushHistory(const std::string& prompt, const std::string& command)
{
    QvCliHistoryItem item;
    // Numbers start at 1, which leaves 0 free to mean "nothing to skip" in skipFinishSeq.
    item.seq = ++nextSeq;
    item.prompt = prompt;
    item.verifyCmd = command;
    item.status = "running";
    item.startMs = nowMs();
    history.push_back(std::move(item));
    // The oldest items sit in front, so the 21st request pushes out the first.
    while (history.size() > kHistoryItems)
        history.erase(history.begin());
}

void QvAgentCliTask::finishHistory(const std::string& status, int rounds, const std::string& reply,
    const std::string& verifyOutput, const std::string& error, const Json::Value& usage)
{
    // The running item was removed by removeHistory. Its finish is swallowed once here; otherwise
    // the fallback below would bring the deleted request back as a new item.
    if (skipFinishSeq != 0) {
        skipFinishSeq = 0;
        return;
    }
    auto running = [this]() -> QvCliHistoryItem* {
        for (auto it = history.rbegin(); it != history.rend(); ++it)
            if (it->status == "running")
                return &*it;
        return nullptr;
    };
    QvCliHistoryItem* item = running();
    // With no open item, one is made from the current prompt and verify command, so the result is
    // still recorded. Its start time is then the moment of finishing.
    if (!item) {
        pushHistory(promptText, verifyCmd);
        item = running();
    }
    item->status = status;
    item->rounds = rounds;
    item->reply = reply;
    item->verifyOutput = verifyOutput;
    item->error = error;
    item->endMs = nowMs();
    if (usage.isObject())
        item->usage = usage;
}

bool QvAgentCliTask::removeHistory(int seq)
{
    for (auto it = history.begin(); it != history.end(); ++it) {
        if (it->seq != seq)
            continue;
        // Must be noted before the erase, since the item's status is gone afterwards.
        if (it->status == "running")
            skipFinishSeq = seq;
        history.erase(it);
        return true;
    }
    return false;
}

bool QvAgentCliTask::dropRunningHistory()
{
    for (auto it = history.rbegin(); it != history.rend(); ++it)
        if (it->status == "running")
            return removeHistory(it->seq);
    return false;
}

void QvAgentCliTask::resetHistory()
{
    history.clear();
    nextSeq = 0;
    lastResult = Json::Value();
    resultReady = false;
}

Json::Value QvAgentCliTask::stateJson() const
{
    Json::Value state(Json::objectValue);
    state["busy"] = busy.load();
    state["taskId"] = taskId;
    state["round"] = verifyRound;
    state["verify_cmd"] = verifyCmd;
    state["prompt"] = promptText;
    state["reply"] = replyText;
    state["think"] = thinkText;
    state["last_verify_output"] = lastVerifyOutput;
    return state;
}

Json::Value QvAgentCliTask::recentJson() const
{
    Json::Value list(Json::arrayValue);
    // Walks backwards, so the list is newest first, the reverse of the stored order. A request
    // still running shows end_ms as 0.
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        Json::Value item(Json::objectValue);
        item["seq"] = it->seq;
        item["prompt"] = it->prompt;
        item["verify_cmd"] = it->verifyCmd;
        item["status"] = it->status;
        item["reply"] = it->reply;
        item["verify_output"] = it->verifyOutput;
        item["error"] = it->error;
        item["rounds"] = it->rounds;
        item["start_ms"] = Json::Int64(it->startMs);
        item["end_ms"] = Json::Int64(it->endMs);
        // A request without usage gets no "usage" key at all, rather than a null one.
        if (it->usage.isObject())
            item["usage"] = it->usage;
        list.append(item);
    }
    return list;
}
