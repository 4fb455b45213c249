// Task submission over the hub, the task API's submit and list, and the answers of held clients.

#include "QvCore/QvDebug.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"
#include "server/QvTaskSubmitPack.h"

#include <cstdlib>

namespace {

int refuse(Json::Value& out, std::string& err, int status, const std::string& message)
{
    err = message;
    out["error"] = message;
    return status;
}

// The member without adding it; null when absent.
const Json::Value* memberOf(const Json::Value& object, const char* key)
{
    return object.find(key, key + std::char_traits<char>::length(key));
}

bool hasImages(const Json::Value& submission)
{
    const Json::Value* images = memberOf(submission, "images");
    return images && ((images->isArray() && !images->empty()) || images->isString());
}

// A context-maintenance submission: no text, the agent only compresses the context it is sent.
bool isCompressOnly(const Json::Value& submission)
{
    const Json::Value* flag = memberOf(submission, "compress_only");
    return flag && flag->isBool() && flag->asBool();
}

void copyIfPresent(const Json::Value& from, const char* key, Json::Value& to, const char* as)
{
    const Json::Value* value = memberOf(from, key);
    if (value)
        to[as] = *value;
}

void copyNonEmptyText(const Json::Value& from, const char* key, Json::Value& to)
{
    const std::string text = jsonText(from, key);
    if (!text.empty())
        to[key] = text;
}

Json::Value buildTaskRequest(const Json::Value& submission, const std::string& prompt)
{
    Json::Value request(Json::objectValue);
    request["prompt"] = prompt;
    const Json::Value* images = memberOf(submission, "images");
    if (images && !images->isNull())
        request["images"] = *images;
    copyNonEmptyText(submission, "modelName", request);
    request["use_memory"] = false;
    copyIfPresent(submission, "maxRetries", request, "max_retries");
    copyIfPresent(submission, "maxRounds", request, "max_rounds");
    copyNonEmptyText(submission, "rootDir", request);
    copyNonEmptyText(submission, "bot", request);
    copyIfPresent(submission, "botConfig", request, "botConfig");
    if (const Json::Value* channel = memberOf(submission, "channelId"); channel && channel->isString())
        request["channelId"] = *channel;
    if (isCompressOnly(submission))
        request["compress_only"] = true;
    return request;
}

// The history from its newest summary on.
void startAtNewestSummary(Json::Value& context)
{
    if (!context.isObject() || !context["history"].isArray())
        return;
    const Json::Value& history = context["history"];
    for (Json::ArrayIndex i = history.size(); i > 1; --i) {
        const Json::Value& entry = history[i - 1];
        if (entry.isObject() && jsonText(entry, "kind") == "summary") {
            Json::Value kept(Json::arrayValue);
            for (Json::ArrayIndex j = i - 1; j < history.size(); ++j)
                kept.append(history[j]);
            context["history"] = std::move(kept);
            return;
        }
    }
}

} // namespace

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
    std::string agentId = jsonText(submission, "agentId");
    if (agentId.empty())
        agentId = hub->soleAgentId();
    if (agentId.empty())
        return refuse(out, err, 400, "缺少 agentId(当前在线 " + std::to_string(hub->onlineCount()) + " 台)");
    Json::Value request = buildTaskRequest(submission, prompt);
    // A continued chat turn carries the channel messages the bot has not seen.
    Json::Value turn = submission;

    std::string taskId = jsonText(submission, "taskId");
    const bool continuation = !taskId.empty();
    if (continuation) {
        const QvAgentTaskRecord* record = records.findTask(taskId);
        if (!record)
            return refuse(out, err, 404, "要接续的任务不存在: " + taskId);
        if (record->agentId != agentId)
            return refuse(
                out, err, 400, "任务 " + taskId + " 属于 agent " + record->agentId + ", 不能接着它发给 " + agentId);
        if (qvTaskStateActive(record->state) || taskWaiters.count(taskId))
            return refuse(out, err, 409, "任务 " + taskId + " 还在执行, 不能接着说");
        const Json::Value context = records.contexts().loadContextFile(record->contextId);
        if (!context.isObject() || !context["history"].isArray() || context["history"].empty())
            return refuse(out, err, 409, "任务 " + taskId + " 没有可继续的上下文");
        const std::string contextual = chatContextualPrompt(taskId, submission);
        if (!contextual.empty()) {
            request["prompt"] = contextual;
            const Json::Value* message = memberOf(turn, "message");
            if (!message || !message->isObject() || !(*message)["parts"].isArray() || (*message)["parts"].empty()
                || !(*message)["parts"][0].isObject())
                turn["message"] = Json::Value(Json::objectValue);
            turn["message"]["parts"][0]["text"] = contextual;
        }
    } else {
        taskId = "t" + std::to_string(m_clock.wallMs()) + "-" + std::to_string(++taskSeq);
    }

    if (client)
        connect(&client->destroyed, this, [this](QvObject* gone) {
            for (auto& entry : taskWaiters)
                if (entry.second.client == gone)
                    entry.second.client = nullptr;
        });
    const uint64_t conn = hub->connOf(agentId);
    if (conn == 0) {
        Json::Value online(Json::arrayValue);
        for (const std::string& id : hub->onlineAgentIds())
            online.append(id);
        out["online"] = online;
        return refuse(out, err, 404, "没有在线的 agent: " + agentId);
    }

    if (continuation)
        records.recordContinue(taskId, turn);
    else
        records.recordCreate(taskId, agentId, submission, origin, parentTaskId);
    const QvAgentTaskRecord* record = records.findTask(taskId);
    Json::Value context = record ? records.contexts().loadContextFile(record->contextId) : Json::Value();
    startAtNewestSummary(context);
    QvHubPackTaskSubmit packet;
    std::string payloadError;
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
    out = sent ? records.taskJson(*sent, 1000) : Json::Value(Json::objectValue);
    return client ? 200 : 202;
}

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
    for (const char* key : {"verifyCmd", "verify_cmd", "verify_script", "verifyTimeout", "verify_timeout",
             "maxVerifyRounds", "max_verify_rounds"})
        body.removeMember(key);
    const QvChatSession session = sessionOf(request);
    if (session.valid)
        body["submitter"] = session.userId;
    const bool immediately = body["returnImmediately"].isBool() && body["returnImmediately"].asBool();
    Json::Value out(Json::objectValue);
    std::string err;
    const int status = submitTask(
        body, immediately ? nullptr : client, out, err, "user", std::string(), request.header("Accept-Encoding"));
    if (status != 200)
        respondJson(client, request, status, out);
}

void QvAgentHttpServer::onApiTaskList(QvHttpServerClient* client, const QvHttpRequest& request)
{
    SlowReqGuard guard(m_clock, "api/tasks(list)");
    std::string origin = request.queryParam("origin");
    if (origin != "user" && origin != "agent")
        origin.clear();
    const long asked = std::strtol(request.queryParam("limit").c_str(), nullptr, 10);
    const int limit = asked >= 1 && asked <= 500 ? int(asked) : 50;
    Json::Value out(Json::objectValue);
    out["tasks"] = hub->taskRecords.tasksJson(
        request.queryParam("agentId"), request.queryParam("state"), limit, request.queryParam("contextId"), origin);
    out["nextPageToken"] = "";
    out["pageSize"] = limit;
    out["totalSize"] = Json::UInt64(hub->taskRecords.order().size());
    respondJson(client, request, 200, out);
}

void QvAgentHttpServer::onCliTaskEnd(const std::string& taskId, const Json::Value&)
{
    chatFinishRun(taskId);
    auto found = taskWaiters.find(taskId);
    QvAgentTaskRecord* record = hub->taskRecords.findTask(taskId);
    if (found == taskWaiters.end()) {
        qvInfo().noquote().nospace() << "任务结束(无提交方在等): " << taskId;
        return;
    }
    const TaskWaiter waiter = found->second;
    taskWaiters.erase(found);
    respondJsonAsync(waiter.client, 200,
        record ? hub->taskRecords.taskJson(*record, 1000) : Json::Value(Json::objectValue), waiter.acceptEncoding);
    qvInfo().noquote().nospace() << "任务完成: " << taskId << "  agent=" << waiter.agentId
                                 << "  state=" << (record ? record->state : std::string("TASK_STATE_UNSPECIFIED"));
}

void QvAgentHttpServer::failPendingTasksOf(const std::string& agentId, const std::string& reason)
{
    for (auto it = taskWaiters.begin(); it != taskWaiters.end();) {
        if (it->second.agentId != agentId) {
            ++it;
            continue;
        }
        const TaskWaiter waiter = it->second;
        it = taskWaiters.erase(it);
        hub->taskRecords.recordFail(waiter.taskId, "TASK_STATE_UNSPECIFIED", reason);
        QvAgentTaskRecord* record = hub->taskRecords.findTask(waiter.taskId);
        respondJsonAsync(waiter.client, 502,
            record ? hub->taskRecords.taskJson(*record, 1000) : Json::Value(Json::objectValue), waiter.acceptEncoding);
    }
}
