// Task submission over the hub, the task API's submit and list, and the answers of held clients.

#include "QvCore/QvDebug.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"
#include "server/QvTaskSubmitPack.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {

// Turns a submission into a packet for an online agent, and serves the task API that lists, shows,
// cancels and deletes the resulting records. A POST body is type-checked and stripped, then
// submitTask validates it, stores or continues a record, attaches the trimmed context and sends
// it. A client that wants the result is held in taskWaiters and answered when the task ends;
// otherwise the current snapshot is returned at once. The waiter entry also marks a task as busy,
// which continuing, cancelling and deleting rely on.
int refuse(Json::Value& out, std::string& err, int status, const std::string& message)
{
    err = message;
    out["error"] = message;
    return status;
}

// The member without adding it; null when absent.
const Json::Value* lookupMember(const Json::Value& object, const char* key)
{
    return object.find(key, key + std::char_traits<char>::length(key));
}

// The typed members of a submission in the forms the submission reads; false with the reader's
// text naming the first member of a wrong type.
bool normaliseSubmissionTypes(Json::Value& body, std::string& error)
{
    // The reader collects type errors while the members are converted, so on failure the body may
    // be partly rewritten and must be dropped, as onApiTasks does. Absent and null members stay as
    // they are.
    QvRequestReader reader(body);
    const auto present = [&](const char* name) {
        const Json::Value* value = lookupMember(body, name);
        return value && !value->isNull();
    };
    for (const char* name :
        {"agentId", "taskId", "modelName", "model", "rootDir", "bot", "botKey", "channelId", "contextId", "project"})
        if (present(name))
            body[name] = reader.text(name);
    for (const char* name : {"taskTimeoutMs", "maxRetries", "maxRounds", "lastMsgSeq"})
        if (present(name))
            body[name] = Json::Int64(reader.integer(name));
    // Flags are only checked here, not rewritten. Later code tests isBool itself, so an absent or
    // null flag counts as false.
    for (const char* name : {"returnImmediately", "compress_only"})
        reader.flag(name);
    reader.object("botConfig");
    error = reader.errorString();
    return reader.ok();
}

bool hasImages(const Json::Value& submission)
{
    const Json::Value* images = lookupMember(submission, "images");
    // An empty array does not count as an image, while a string does.
    return images && ((images->isArray() && !images->empty()) || images->isString());
}

// A context-maintenance submission: no text, the agent only compresses the context it is sent.
bool isCompressOnly(const Json::Value& submission)
{
    const Json::Value* flag = lookupMember(submission, "compress_only");
    return flag && flag->isBool() && flag->asBool();
}

// An absent member is not added, but one that is present is copied even when it is null.
void copyIfPresent(const Json::Value& from, const char* key, Json::Value& to, const char* as)
{
    const Json::Value* value = lookupMember(from, key);
    if (value)
        to[as] = *value;
}

void copyNonEmptyText(const Json::Value& from, const char* key, Json::Value& to)
{
    const std::string text = qvJsonText(from, key);
    if (!text.empty())
        to[key] = text;
}

// Only the members picked here enter the request; others, such as "submitter", stay behind in the
// submission. Some change their names on the way, as "maxRetries" becomes "max_retries".
Json::Value buildTaskRequest(const Json::Value& submission, const std::string& prompt)
{
    Json::Value request(Json::objectValue);
    request["prompt"] = prompt;
    const Json::Value* images = lookupMember(submission, "images");
    if (images && !images->isNull())
        request["images"] = *images;
    copyNonEmptyText(submission, "modelName", request);
    request["use_memory"] = false;
    copyIfPresent(submission, "maxRetries", request, "max_retries");
    copyIfPresent(submission, "maxRounds", request, "max_rounds");
    copyNonEmptyText(submission, "rootDir", request);
    copyNonEmptyText(submission, "bot", request);
    copyIfPresent(submission, "botConfig", request, "botConfig");
    if (const Json::Value* channel = lookupMember(submission, "channelId"); channel && channel->isString())
        request["channelId"] = *channel;
    if (isCompressOnly(submission))
        request["compress_only"] = true;
    return request;
}

// The history from its newest summary on.
void startAtNewestSummary(Json::Value& context)
{
    // The object test comes first because operator[] with a key is not allowed on arrays or plain
    // values.
    if (!context.isObject() || !context["history"].isArray())
        return;
    const Json::Value& history = context["history"];
    // Walks backwards, so the last summary wins: with five entries and summaries at index 1 and 3,
    // entries 3 and 4 remain. Index 0 is not tested, since starting there would keep everything
    // anyway.
    for (Json::ArrayIndex i = history.size(); i > 1; --i) {
        const Json::Value& entry = history[i - 1];
        if (entry.isObject() && qvJsonText(entry, "kind") == "summary") {
            // Collected in a separate array because the history reference points into the context,
            // which is replaced only when the copying is done.
            Json::Value kept(Json::arrayValue);
            for (Json::ArrayIndex j = i - 1; j < history.size(); ++j)
                kept.append(history[j]);
            context["history"] = std::move(kept);
            return;
        }
    }
}

// How long the task may stay silent: "taskTimeoutMs", 15 minutes by default, within 1 s to 1 day.
int32_t idleLimitOf(const Json::Value& submission)
{
    const int64_t limit = jsonInt64(submission, "taskTimeoutMs", QvAgentCliServer::kTaskIdleLimitMs);
    // Clamped as 64 bits before narrowing, so a huge value cannot wrap: 0 becomes 1000 and
    // 100000000 becomes 86400000, which fits in 32 bits.
    return int32_t(std::clamp<int64_t>(limit, 1000, 86400000));
}

} // namespace

// Returns an HTTP status. 200 means the client is held and must not be answered by the caller, 202
// means the task was sent with nobody waiting, and other values are refusals explained in both
// "out" and "err". The checks run before a record is written, except the packet size, which needs
// the stored context.
int QvAgentHttpServer::submitTask(const Json::Value& submission, QvHttpServerClient* client, Json::Value& out,
    std::string& err, const std::string& origin, const std::string& parentTaskId, const std::string& acceptEncoding)
{
    if (!out.isObject())
        out = Json::Value(Json::objectValue);
    if (!hub || !submission.isObject())
        return refuse(out, err, 400, "body 必须是 JSON 对象");
    QvAgentTaskRecords& records = hub->taskRecords;
    const std::string prompt = messageText(submission);
    if (prompt.empty() && !hasImages(submission) && !isCompressOnly(submission))
        return refuse(out, err, 400, "缺少 message.parts[].text（只发图片时请用 images 字段）");
    // Without an agent id, the hub's sole agent is taken; if it names none, the submission is
    // refused.
    std::string agentId = qvJsonText(submission, "agentId");
    if (agentId.empty())
        agentId = hub->soleAgentId();
    if (agentId.empty())
        return refuse(out, err, 400, "缺少 agentId(当前在线 " + std::to_string(hub->onlineCount()) + " 台)");
    Json::Value request = buildTaskRequest(submission, prompt);
    // A continued chat turn carries the channel messages the bot has not seen.
    Json::Value turn = submission;

    std::string taskId = qvJsonText(submission, "taskId");
    const bool continuation = !taskId.empty();
    if (continuation) {
        const QvAgentTaskRecord* record = records.findTask(taskId);
        if (!record)
            return refuse(out, err, 404, "要接续的任务不存在: " + taskId);
        // A task can be continued only on the agent it already belongs to.
        if (record->agentId != agentId)
            return refuse(
                out, err, 400, "任务 " + taskId + " 属于 agent " + record->agentId + ", 不能接着它发给 " + agentId);
        // A waiter counts as busy even when the record is no longer active, because its submitter
        // has not been answered yet.
        if (qvTaskStateActive(record->state) || taskWaiters.count(taskId))
            return refuse(out, err, 409, "任务 " + taskId + " 还在执行, 不能接着说");
        const Json::Value& context = records.contexts().context(record->contextId);
        // There must be history to continue from; an empty one is refused like a missing one.
        if (!context.isObject() || !context["history"].isArray() || context["history"].empty())
            return refuse(out, err, 409, "任务 " + taskId + " 没有可继续的上下文");
        const std::string contextual = chatContextualPrompt(taskId, submission);
        // The contextual prompt has to replace the text in two places: the request that goes to
        // the agent and the turn that is recorded. An empty one leaves both as submitted.
        if (!contextual.empty()) {
            request["prompt"] = contextual;
            const Json::Value* message = lookupMember(turn, "message");
            // If there is no usable first part, the message is replaced by an empty object, so
            // that the indexing below can build it. Otherwise only the first part's text changes
            // and further parts stay.
            if (!message || !message->isObject() || !(*message)["parts"].isArray() || (*message)["parts"].empty()
                || !(*message)["parts"][0].isObject())
                turn["message"] = Json::Value(Json::objectValue);
            turn["message"]["parts"][0]["text"] = contextual;
        }
    } else {
        // The counter keeps ids apart within one millisecond, as in "t1000-1" and "t1000-2".
        taskId = "t" + std::to_string(m_clock.wallMs()) + "-" + std::to_string(++taskSeq);
    }

    // When the client goes away, only its pointer is cleared. The entry stays, so the task runs
    // on, still counts as busy and can still be cancelled.
    if (client)
        connect(&client->destroyed, this, [this](QvObject* gone) {
            for (auto& entry : taskWaiters)
                if (entry.second.client == gone)
                    entry.second.client = nullptr;
        });
    const uint64_t conn = hub->connOf(agentId);
    // Connection 0 means the agent is offline. Checked before anything is recorded, so this
    // refusal leaves no record, and the answer lists the agents that are online.
    if (conn == 0) {
        Json::Value online(Json::arrayValue);
        for (const std::string& id : hub->onlineAgentIds())
            online.append(id);
        out["online"] = online;
        return refuse(out, err, 404, "没有在线的 agent: " + agentId);
    }

    if (continuation)
        records.recordContinue(taskId, turn, parentTaskId);
    else
        records.recordCreate(taskId, agentId, submission, origin, parentTaskId);
    const QvAgentTaskRecord* record = records.findTask(taskId);
    // Read after the record is written, because a new task has no context id before that. It is a
    // copy, so trimming it to the newest summary leaves the stored history whole.
    Json::Value context = record ? records.contexts().context(record->contextId) : Json::Value();
    startAtNewestSummary(context);
    QvHubPackTaskSubmit packet;
    std::string payloadError;
    // By now the record exists, so a payload that does not fit must also be recorded as failed;
    // otherwise the task would remain as one that was never sent.
    if (!fitTaskSubmitPack(taskId, request, context, packet, payloadError)) {
        const std::string message = "任务 " + taskId + ": " + payloadError;
        out = Json::Value(Json::objectValue);
        out["taskId"] = taskId;
        refuse(out, err, 413, message);
        records.recordFail(taskId, "TASK_STATE_FAILED", message);
        return 413;
    }
    if (context.isObject())
        qvInfo() << "续会话: " << taskId << " 带上 " << context["history"].size() << " 条历史";
    hub->markTaskRunning(taskId, agentId, m_clock.wallMs(), m_clock.monotonicMs(), idleLimitOf(submission));
    // Registered before the packet is sent, so the end of the task finds its submitter. No earlier
    // waiter is overwritten, because a continued task that has one was refused above.
    if (client)
        taskWaiters[taskId] = TaskWaiter{taskId, agentId, client, acceptEncoding};
    if (QvCliServerOnlineAgent* agent = hub->agentOf(conn)) {
        agent->busy = true;
        agent->taskId = taskId;
        agent->round = 0;
    }
    hub->sendPack(conn, packet);
    qvInfo().noquote().nospace() << "任务下发: " << taskId << " -> " << agentId;
    QvAgentTaskRecord* sent = records.findTask(taskId);
    // Rendered after sending, so the caller sees the record as a running task.
    out = sent ? records.taskJson(*sent, 1000) : Json::Value(Json::objectValue);
    return client ? 200 : 202;
}

// One address serves both uses: GET lists the tasks, and whatever requirePost accepts is a
// submission.
void QvAgentHttpServer::onApiTasks(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (request.method() == QvHttpRequest::GET) {
        onApiTaskList(client, request);
        return;
    }
    if (!requirePost(client, request))
        return;
    SlowReqGuard guard(m_clock, "api/tasks(submit)");
    Json::Value body;
    const QvByteArray& bytes = request.body();
    if (!parseJsonText(std::string(bytes.constData(), size_t(bytes.size())), body) || !body.isObject()) {
        respondJson(client, request, 400, Json::Value("body 必须是 JSON 对象"));
        return;
    }
    // Verification settings are removed from API submissions before the body is used or stored.
    for (const char* key : {"verifyCmd", "verify_cmd", "verify_script", "verifyTimeout", "verify_timeout",
             "maxVerifyRounds", "max_verify_rounds"})
        body.removeMember(key);
    std::string typeError;
    if (!normaliseSubmissionTypes(body, typeError)) {
        respondJson(client, request, 400, Json::Value(typeError));
        return;
    }
    const QvChatSession session = sessionOf(request);
    // A valid session replaces whatever submitter the body names.
    if (session.valid)
        body["submitter"] = session.userId;
    const bool immediately = body["returnImmediately"].isBool() && body["returnImmediately"].asBool();
    Json::Value out(Json::objectValue);
    std::string err;
    // Passing no client is what makes the submission immediate: submitTask then returns 202
    // instead of holding the connection.
    const int status = submitTask(
        body, immediately ? nullptr : client, out, err, "user", std::string(), request.header("Accept-Encoding"));
    // On 200 the client waits in taskWaiters and is answered when the task ends; answering here as
    // well would give one request two answers.
    if (status != 200)
        respondJson(client, request, status, out);
}

void QvAgentHttpServer::onApiTaskList(QvHttpServerClient* client, const QvHttpRequest& request)
{
    SlowReqGuard guard(m_clock, "api/tasks(list)");
    // Any origin other than "user" or "agent" is taken as no filter, not as an error.
    std::string origin = request.queryParam("origin");
    if (origin != "user" && origin != "agent")
        origin.clear();
    const long asked = std::strtol(request.queryParam("limit").c_str(), nullptr, 10);
    // Values out of range fall back to 50 rather than to the nearest bound: 500 is kept, while
    // 501, 0 and "abc" give 50.
    const int limit = asked >= 1 && asked <= 500 ? int(asked) : 50;
    // The members in the order the JSON writer puts them, around the records' rendered summaries,
    // written into the one buffer the answer takes.
    const std::string head = "{\"nextPageToken\":\"\",\"pageSize\":" + std::to_string(limit) + ",\"tasks\":";
    // Counts all the records, not only those that pass the filters. Just numbers are inserted into
    // the hand-written JSON, so nothing needs escaping.
    const std::string tail = ",\"totalSize\":" + std::to_string(hub->taskRecords.order().size()) + "}";
    QvByteArray text(head.data(), static_cast<int>(head.size()));
    hub->taskRecords.appendTasksText(text, request.queryParam("agentId"), request.queryParam("state"), limit,
        request.queryParam("contextId"), origin, static_cast<int>(tail.size()));
    text.append(tail.data(), static_cast<int>(tail.size()));
    respondText(client, request, 200, std::move(text), "application/json; charset=utf-8");
}

namespace {

// A query number: an optional sign and the leading digits; 0 without digits.
long queryNumber(const QvHttpRequest& request, const char* name)
{
    return std::strtol(request.queryParam(name).c_str(), nullptr, 10);
}

// A missing or malformed body becomes an empty object, so callers that also accept the id in the
// query need no separate case.
Json::Value bodyObject(const QvHttpRequest& request)
{
    Json::Value body;
    const QvByteArray& bytes = request.body();
    if (!parseJsonText(std::string(bytes.constData(), size_t(bytes.size())), body) || !body.isObject())
        return Json::Value(Json::objectValue);
    return body;
}

} // namespace

// Gives a JSON null when there is no such record, which callers must turn into something they can
// send.
Json::Value QvAgentHttpServer::snapshotTask(const std::string& taskId) const
{
    QvAgentTaskRecord* record = hub ? hub->taskRecords.findTask(taskId) : nullptr;
    return record ? hub->taskRecords.taskJson(*record, 1000) : Json::Value();
}

void QvAgentHttpServer::onApiTaskDetail(QvHttpServerClient* client, const QvHttpRequest& request)
{
    QvAgentTaskRecords& records = hub->taskRecords;
    QvAgentTaskRecord* record = records.findTask(request.queryParam("id"));
    if (!record) {
        respondJson(client, request, 404, Json::Value("没有这个任务"));
        return;
    }
    SlowReqGuard guard(m_clock, "api/tasks/detail");
    // The detail is ensured before the state is judged, because the answer and the last history
    // entry depend on it.
    records.ensureTaskDetail(*record);
    if (record->state == "TASK_STATE_COMPLETED") {
        // A run that ended in an error is not reported as completed.
        const auto [role, error] = records.contexts().lastHistory(*record);
        if (role == "error") {
            record->state = error == "cancel" ? "TASK_STATE_CANCELED" : "TASK_STATE_FAILED";
            records.saveTaskRecord(*record);
        }
    }
    respondJson(client, request, 200, records.taskJson(*record, 1000));
}

// Pages through the stored events in two ways: "after" walks forward by sequence number, while
// "before" walks back from the newest by position in the list.
void QvAgentHttpServer::onApiTaskEvents(QvHttpServerClient* client, const QvHttpRequest& request)
{
    QvAgentTaskRecords& records = hub->taskRecords;
    QvAgentTaskRecord* record = records.findTask(request.queryParam("id"));
    if (!record) {
        respondJson(client, request, 404, Json::Value("没有这个任务"));
        return;
    }
    SlowReqGuard guard(m_clock, "api/tasks/events");
    records.ensureTaskDetail(*record);
    const long askedLimit = queryNumber(request, "limit");
    // A limit outside 1 to 2000 falls back to 1000.
    const size_t limit = askedLimit >= 1 && askedLimit <= 2000 ? size_t(askedLimit) : 1000;
    const std::vector<Json::Value>& stored = record->events;
    const long total = long(stored.size());
    const long after = queryNumber(request, "after");
    Json::Value out(Json::objectValue);
    Json::Value events(Json::arrayValue);
    if (after >= 1) {
        // Starts at the caller's own position, so an empty page returns the same cursor. With
        // events 1 to 5, after=2 and limit=2, events 3 and 4 are returned, "end" is 4, and
        // "hasMore" is true because the record's number is 5.
        long end = after;
        for (const Json::Value& event : stored) {
            if (events.size() >= limit)
                break;
            const int64_t seq = jsonInt64(event, "seq");
            if (seq > after) {
                end = long(seq);
                events.append(event);
            }
        }
        out["events"] = events;
        out["offset"] = Json::Int64(after);
        out["end"] = Json::Int64(end);
        out["total"] = Json::Int64(total);
        out["hasMore"] = record->eventSeq > end;
    } else {
        long before = queryNumber(request, "before");
        // A missing, negative or too large position means the end of the list, which gives the
        // newest page.
        if (before <= 0 || before > total)
            before = total;
        const size_t start = eventPageBegin(stored, size_t(before), int(limit));
        for (size_t i = start; i < size_t(before); ++i)
            events.append(stored[i]);
        out["events"] = events;
        // The start of this page can be passed as the next "before" to read older events, as long
        // as "hasMore" is true.
        out["offset"] = Json::UInt64(start);
        out["end"] = Json::Int64(before);
        out["total"] = Json::Int64(total);
        out["hasMore"] = start != 0;
    }
    respondJson(client, request, 200, out);
}

void QvAgentHttpServer::onApiTaskCancel(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!requirePost(client, request))
        return;
    std::string id = request.queryParam("id");
    // The id in the query wins; the body is read only when the query has none.
    if (id.empty())
        id = qvJsonText(bodyObject(request), "id");
    if (id.empty()) {
        respondJson(client, request, 400, Json::Value("缺少 id"));
        return;
    }
    auto found = taskWaiters.find(id);
    if (found == taskWaiters.end()) {
        respondJson(client, request, 404, Json::Value("没有这个在跑的任务: " + id));
        return;
    }
    // This only asks the agent to stop. The waiter stays in place, so the submitter is answered
    // when the end arrives, and the caller gets 202 with the current snapshot.
    hub->sendTaskCancel(found->second.agentId, id);
    const Json::Value task = snapshotTask(id);
    respondJson(client, request, 202, task.isNull() ? Json::Value(Json::objectValue) : task);
}

void QvAgentHttpServer::onApiTaskDelete(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!requirePost(client, request))
        return;
    // Ids from the query, the body's "id" and its "ids" array are joined. A repeated id is
    // harmless: its record is gone the second time, so it is skipped and counted once.
    std::vector<std::string> ids;
    if (!request.queryParam("id").empty())
        ids.push_back(request.queryParam("id"));
    const Json::Value body = bodyObject(request);
    if (!qvJsonText(body, "id").empty())
        ids.push_back(qvJsonText(body, "id"));
    if (const Json::Value* list = lookupMember(body, "ids"); list && list->isArray())
        for (const Json::Value& item : *list)
            if (item.isString())
                ids.push_back(item.asString());
    if (ids.empty()) {
        respondJson(client, request, 400, Json::Value("缺少 id(或 ids 数组)"));
        return;
    }
    QvAgentTaskRecords& records = hub->taskRecords;
    int removed = 0;
    int canceled = 0;
    std::vector<std::string> contexts;
    for (const std::string& id : ids) {
        const QvAgentTaskRecord* record = id.empty() ? nullptr : records.findTask(id);
        if (!record)
            continue;
        // Decided before the steps below, which remove the waiter this test depends on.
        const bool running = qvTaskStateActive(record->state) || taskWaiters.count(id);
        // Subscribers get the deletion event and their streams close while the record still
        // exists.
        dropTaskStreams(id);
        if (running) {
            hub->sendTaskCancel(record->agentId, id);
            ++canceled;
        }
        // The agent's end will find no record and be dropped: the held submitter hears it now.
        if (auto held = taskWaiters.find(id); held != taskWaiters.end()) {
            // Copied and erased before answering, so the submitter is answered once even if an end
            // for this task still arrives.
            const TaskWaiter waiter = held->second;
            taskWaiters.erase(held);
            Json::Value gone(Json::objectValue);
            gone["id"] = id;
            gone["error"] = "任务已被删除: " + id;
            respondJsonAsync(waiter.client, 410, gone, waiter.acceptEncoding);
        }
        // Taken before deleteTask, after which the record pointer must not be used.
        contexts.push_back(record->contextId);
        records.deleteTask(id);
        ++removed;
    }
    if (removed > 0) {
        // Contexts are checked only after all the records are deleted: tasks deleted together may
        // share one, and it becomes unused only when the last of them is gone.
        for (const std::string& contextId : contexts)
            records.dropContextIfUnused(contextId);
        qvInfo().noquote().nospace() << "任务记录删除: " << removed << " 条"
                                     << (canceled > 0 ? "(其中在跑的已请求取消)" : "");
    }
    Json::Value out(Json::objectValue);
    out["ok"] = removed > 0;
    out["removed"] = removed;
    out["canceled"] = canceled;
    out["skipped"] = Json::Value(Json::arrayValue);
    if (removed == 0)
        out["error"] = "没有这条任务记录";
    // One removed record is enough for 200; 404 means that none of the ids matched.
    respondJson(client, request, removed > 0 ? 200 : 404, out);
}
