/*
 * Lends agents two query tools whose work is done on the server object's thread. A call goes into
 * dispatch, which notes its id as pending, has the query run at the server and carries the answer
 * back to the tool's side, where it is emitted if the id is still pending. The queries are
 * QvAgentHttpServer methods that read the hub's records and narrow task answers to what the
 * submitter of the calling task may see. The registered factories hold a plain server pointer, so
 * they have to be withdrawn before the server goes away.
 */
#include "server/QvAgentServerTools.h"

#include "QvAgent/QvAgentTool.h"
#include "QvCore/QvObjectPointer.h"
#include "QvCore/QvThread.h"
#include "binary/qvworker/QvAgentCliTask.h"
#include "binary/qvworker/QvCliExtraTool.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"

#include <functional>
#include <set>

namespace {

constexpr int kDefaultLimit = 20;
constexpr int kMaxLimit = 100;

// Fills ok and the answer text; runs on the server object's thread.
using ServerQuery = std::function<void(QvAgentHttpServer& server, bool& ok, std::string& text)>;

ParamSchema stringParam(const char* name, const char* description, ParamType type = ParamString)
{
    ParamSchema param;
    param.name = name;
    param.description = description;
    param.type = type;
    return param;
}

class QvServerToolProxy : public QvAgentTool
{
public:
    // `task` is the task object that made the tool; it outlives the tool, which its agent owns.
    QvServerToolProxy(QvAgentHttpServer* server, QvObject* task) : server(server), task(task) {}

    // Erasing by key drops each entry under that id, so two calls sharing an id are cancelled
    // together. The query itself is not stopped; its answer later finds no entry and is discarded.
    void cancel(const std::string& id) override
    {
        // The engine names the call; an empty id stands for every call in flight.
        if (id.empty())
            pendingCalls.clear();
        else
            pendingCalls.erase(id);
    }

protected:
    // The hub task the calling agent runs now; empty outside one.
    std::string callerTaskId() const
    {
        // The cast gives null for another kind of task object as well as for none. The empty id
        // then goes to taskViewer, which needs a record under it to grant a view.
        const auto* owner = dynamic_cast<const QvAgentCliTask*>(task);
        return owner ? owner->taskId : std::string();
    }

    void dispatch(const ToolCall& call, ServerQuery query)
    {
        if (!server) {
            sigResult.emit(ToolCallResult(call.id, false, "server 不可用"));
            return;
        }
        // Each call in flight is answered on its own, even two under one id: the engine starts
        // every call of a reply at once.
        pendingCalls.insert(call.id);
        // The closures hold this guarded pointer and copies of the call, not `this`, because the
        // agent may destroy the tool while the query runs.
        const QvObjectPointer tool = guardPointer();
        runOnObject(server->guardPointer(), [tool, server = server, call, query] {
            bool ok = false;
            std::string text;
            query(*server, ok, text);
            runOnObject(tool, [tool, call, ok, text] {
                QvObjectPointerGuard guard(const_cast<QvObjectPointer*>(&tool));
                auto* self = static_cast<QvServerToolProxy*>(guard.object());
                // Unlocked before sigResult is emitted, so that its handlers do not run under this
                // lock. `self` is null if the tool is gone.
                guard.unlock();
                if (!self)
                    return;
                const auto pending = self->pendingCalls.find(call.id);
                if (pending == self->pendingCalls.end())
                    return;
                // Erasing through the iterator removes one entry. Erasing by key would drop both
                // of two calls under one id, and the second answer would be lost.
                self->pendingCalls.erase(pending);
                self->sigResult.emit(ToolCallResult(call.id, ok, text));
            });
        });
    }

private:
    QvAgentHttpServer* server;
    const QvObject* task;
    std::multiset<std::string> pendingCalls;
};

class QvServerAgentsProxyTool : public QvServerToolProxy
{
public:
    QvServerAgentsProxyTool(QvAgentHttpServer* server, QvObject* task) : QvServerToolProxy(server, task)
    {
        ToolDefine define;
        define.name = "server_agents";
        define.description =
            "列出这个集群里的所有 agent(在线/忙闲/节点/当前任务/工作区)与任务计数。给某台派任务前先用它确认 agentId。";
        setToolDefine(define);
    }

    void call(const ToolCall& call) override
    {
        dispatch(call, [](QvAgentHttpServer& server, bool& ok, std::string& text) {
            ok = true;
            text = server.serverAgentsText();
        });
    }
};

class QvServerTaskQueryProxyTool : public QvServerToolProxy
{
public:
    QvServerTaskQueryProxyTool(QvAgentHttpServer* server, QvObject* task) : QvServerToolProxy(server, task)
    {
        ToolDefine define;
        define.name = "server_task_query";
        define.description =
            "查 A2A Task。不给 task_id 时按时间倒序列出最近若干条(可按 agent_id / state 过滤);给 task_id "
            "时返回那一条的详情。";
        define.parameters = {stringParam("task_id", "Task id(留空 = 列表)"),
            stringParam("agent_id", "只看某个 agent(可选)"), stringParam("state", "只看某个 A2A TaskState(可选)"),
            stringParam("limit", "最多返回多少条, 默认 20", ParamNumber)};
        setToolDefine(define);
    }

    void call(const ToolCall& call) override
    {
        const std::string caller = callerTaskId();
        dispatch(call, [caller, args = call.args](QvAgentHttpServer& server, bool& ok, std::string& text) {
            ok = server.serverTaskQuery(caller, args, text);
        });
    }
};

const Json::Value* argMember(const Json::Value& args, const char* key)
{
    return args.isObject() ? args.find(key, key + std::char_traits<char>::length(key)) : nullptr;
}

// The argument as text: a string as it is, a number or a boolean written out; false for an array
// or an object.
bool argText(const Json::Value& args, const char* key, std::string& out)
{
    out.clear();
    const Json::Value* value = argMember(args, key);
    // A missing or null argument succeeds with empty text, which the query takes as not given.
    if (!value || value->isNull())
        return true;
    if (value->isString()) {
        out = value->asString();
        return true;
    }
    if (value->isBool()) {
        out = value->asBool() ? "true" : "false";
        return true;
    }
    // Tested before isDouble, which in JsonCpp also holds for integers. Whole numbers thus come
    // out plain, 42 as "42", and unsigned ones beyond the int64 range keep their value.
    if (value->isIntegral()) {
        out = value->isUInt64() ? std::to_string(value->asUInt64()) : std::to_string(value->asInt64());
        return true;
    }
    if (value->isDouble()) {
        out = toJsonLine(*value);
        return true;
    }
    return false;
}

int limitArg(const Json::Value& args)
{
    const Json::Value* value = argMember(args, "limit");
    if (!value || !value->isNumeric())
        return kDefaultLimit;
    const double limit = value->asDouble();
    // Written as a negated range so that NaN fails it too. 100.5 passes and is cut to 100, while
    // 0, -3 or 101 give the default 20, not the nearest bound.
    if (!(limit >= 1 && limit < kMaxLimit + 1))
        return kDefaultLimit;
    return static_cast<int>(limit);
}

} // namespace

std::string QvAgentHttpServer::serverAgentsText() const
{
    return (hub ? hub->onlineAgentsJson() : Json::Value(Json::arrayValue)).toStyledString();
}

// Finds on whose behalf a task runs, from the task to its submitter to the chat user. It fails,
// leaving an empty id and no wider view, unless the record names a submitter whose user exists and
// is active.
bool QvAgentHttpServer::taskViewer(const std::string& taskId, std::string& userId, bool& all) const
{
    userId.clear();
    all = false;
    const QvAgentTaskRecord* record = hub ? hub->taskRecords.findTask(taskId) : nullptr;
    QvChatUser user;
    if (!record || record->submitterId.empty() || !chatStore || !chatStore->findUser(record->submitterId, user)
        || user.status != "active")
        return false;
    userId = user.id;
    all = user.role == "admin" || user.role == "superadmin";
    return true;
}

bool QvAgentHttpServer::serverTaskQuery(
    const std::string& callerTaskId, const Json::Value& args, std::string& text) const
{
    std::string taskId, agentId, state;
    if (!argText(args, "task_id", taskId) || !argText(args, "agent_id", agentId) || !argText(args, "state", state)) {
        text = "task_id / agent_id / state 必须是文本";
        return false;
    }
    std::string viewer;
    bool all = false;
    // An unknown viewer is no error for a list: it stays empty and the query succeeds. Asking for
    // one id then answers as if there were no such task.
    const bool known = taskViewer(callerTaskId, viewer, all);
    // Looks the record up again by id because the rendered tasks carry no submitter.
    const auto visible = [&](const std::string& id) {
        const QvAgentTaskRecord* record = hub ? hub->taskRecords.findTask(id) : nullptr;
        return record && known && (all || record->submitterId == viewer);
    };
    QvAgentTaskRecords* records = hub ? &hub->taskRecords : nullptr;
    if (!taskId.empty()) {
        QvAgentTaskRecord* record = records ? records->findTask(taskId) : nullptr;
        // A task the caller may not see reads as unknown, so that its existence does not leak.
        if (!record || !visible(taskId)) {
            text = "没有这个任务: " + taskId;
            return false;
        }
        text = records->taskJson(*record, 1000).toStyledString();
        return true;
    }
    const int limit = limitArg(args);
    Json::Value list(Json::arrayValue);
    if (records && known) {
        // The visibility test comes after this call, so a plain user's search asks for up to
        // kMaxTasks. With a limit of 20 applied here, 20 newer tasks of other users would crowd
        // out the caller's older ones.
        const Json::Value candidates =
            records->tasksJson(agentId, state, all ? limit : int(QvAgentTaskRecords::kMaxTasks), "", "");
        for (const Json::Value& task : candidates)
            if (int(list.size()) < limit && visible(qvJsonText(task, "id")))
                list.append(task);
    }
    text = list.toStyledString();
    return true;
}

void qvRegisterServerExtraTools(QvAgentHttpServer* server)
{
    qvRegisterCliExtraTool(
        "server_agents", [server](QvObject* task) { return new QvServerAgentsProxyTool(server, task); });
    qvRegisterCliExtraTool(
        "server_task_query", [server](QvObject* task) { return new QvServerTaskQueryProxyTool(server, task); });
}

void qvUnregisterServerExtraTools()
{
    qvUnregisterCliExtraTool("server_agents");
    qvUnregisterCliExtraTool("server_task_query");
}
