// The event streams of single tasks, the page event of each task step, and the hub's task slots
// that feed them and answer the held submitters.

#include "QvCore/QvDebug.h"
#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "server/QvAgentAuth.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"

#include <algorithm>

namespace {

// Streams the progress of single tasks to HTTP clients as server-sent events and settles the
// submitters waiting for a result. A subscriber gets a snapshot first and is then listed under its
// task; agent steps are wrapped as numbered events and sent both to the open pages and to that
// task's subscribers. Slim subscribers share the same list but are marked in a separate set, so
// each broadcast prepares at most two texts. When a task ends, its events and final snapshot go
// out before the streams close, and the held submitter is answered last. A lost agent's waiters
// are failed before its remaining active tasks.
const char* const kStreamEnd = "0\r\n\r\n";
// Page events whose data is larger have these text members cut.
constexpr size_t kPageEventDataCap = 4096;
constexpr size_t kLongFieldCap = 512;
// Only top-level members with these names are cut, so data whose bulk sits elsewhere can still
// exceed the cap.
const char* const kLongFields[] = {"text", "result", "output", "args", "content"};

Json::Value makeSlimTaskSignal(const std::string& taskId, const std::string& state, long eventSeq)
{
    Json::Value signal(Json::objectValue);
    signal["id"] = taskId;
    signal["state"] = state;
    signal["eventSeq"] = Json::Int64(eventSeq);
    return signal;
}

std::string eventChunk(const std::string& name, const std::string& dataText)
{
    return sseChunk(makeSseFrame(name, dataText));
}

// Counts one byte more than the JSON line: a line of 4095 bytes measures 4096 and passes the cap,
// one of 4096 measures 4097 and is cut.
size_t fastWriterLength(const Json::Value& value) { return toJsonLine(value).size() + 1; }

// The page event's copy of oversized object data: long texts cut, the measured size noted.
bool capPageEventData(Json::Value& data)
{
    // Strings, arrays and null pass through whatever their size.
    if (!data.isObject())
        return false;
    // Measured before any cut, so "full_bytes" gives the original size.
    const size_t bytes = fastWriterLength(data);
    if (bytes <= kPageEventDataCap)
        return false;
    for (const char* name : kLongFields) {
        // Looks the member up with find, because operator[] on this non-const value would add a
        // null member for each absent name.
        const Json::Value* member = data.find(name, name + std::char_traits<char>::length(name));
        if (member && member->isString() && member->asString().size() > kLongFieldCap)
            data[name] = str_utf8_truncate(member->asString(), kLongFieldCap);
    }
    data["truncated"] = true;
    data["full_bytes"] = Json::Int64(bytes);
    return true;
}

} // namespace

// An invalid session sees nothing and an admin role sees everything; the origin of the task
// decides for the others.
bool QvAgentHttpServer::maySeeTask(const QvChatSession& session, const QvAgentTaskRecord& record) const
{
    if (!session.valid)
        return false;
    if (qvChatAdminRole(session.role))
        return true;
    // A chat chain keeps the task of the member who started it, while later turns are others': the
    // conversation belongs to the channel, for whoever may see it now.
    if (record.origin == "chat") {
        std::string spaceId;
        // There is no fallback to the submitter: a member who can no longer see the channel also
        // loses the chat tasks they started there.
        return chatCanSeeChannel(session, qvJsonText(record.billing, "channelId"), spaceId);
    }
    return record.submitterId == session.userId;
}

// Answers with an event stream that stays open until the task ends, is deleted or the client goes
// away. Refusals are plain JSON answers, so they must all come before the stream head is written.
void QvAgentHttpServer::onApiTaskSubscribe(QvHttpServerClient* client, const QvHttpRequest& request)
{
    const std::string id = request.queryParam("id");
    if (id.empty()) {
        respondJson(client, request, 400, Json::Value("缺少 id"));
        return;
    }
    const bool slim = request.queryParam("slim") == "1";
    QvAgentTaskRecord* record = hub->taskRecords.findTask(id);
    const QvChatSession session = sessionOf(request);
    // Another member's task is answered as if it did not exist.
    if (!record || !maySeeTask(session, *record)) {
        respondJson(client, request, 404, Json::Value("没有这个任务: " + id));
        return;
    }
    writeSseHead(client);

    taskStreams[id].push_back(client);
    // A slim client stands in both containers: the list decides who is written to, this set
    // decides which text it gets.
    if (slim)
        taskStreamClients.insert(client);
    // Keeps the hash of the session token with the stream, not the token itself.
    taskStreamSessions[client] = StreamSession{session.userId, qvAuthHashToken(sessionTokenOf(request))};
    // The containers hold raw pointers, so a client must leave them when it is destroyed, or the
    // next broadcast would write to a dead object. The removal uses the pointer only as a key.
    connect(&client->destroyed, this, [this, client](QvObject*) { removeTaskStream(client); });

    const Json::Value snapshot =
        slim ? makeSlimTaskSignal(id, record->state, record->eventSeq) : hub->taskRecords.taskJson(*record, 1000);
    writeSsePiece(client, eventChunk("task", toJsonLine(snapshot)));
    // A task that is no longer active gets its snapshot and the zero-length chunk that closes a
    // chunked response; left open, the stream would wait for an end that has already passed.
    if (!qvTaskStateActive(record->state)) {
        writeSsePiece(client, kStreamEnd, true);
        removeTaskStream(client);
        return;
    }
    // The snapshot, however large, goes out as the socket drains; only what follows it counts
    // against the stream's backlog.
    client->markStream();
}

// The lists are keyed by task and not by client, so all of them are searched. Calling this for a
// client already removed changes nothing.
void QvAgentHttpServer::removeTaskStream(QvHttpServerClient* client)
{
    taskStreamClients.erase(client);
    taskStreamSessions.erase(client);
    for (auto it = taskStreams.begin(); it != taskStreams.end();) {
        std::vector<QvHttpServerClient*>& list = it->second;
        list.erase(std::remove(list.begin(), list.end(), client), list.end());
        // Empty lists are erased, so an entry in taskStreams means that the task has a subscriber.
        it = list.empty() ? taskStreams.erase(it) : std::next(it);
    }
}

void QvAgentHttpServer::broadcastTaskEvent(
    const std::string& taskId, const std::string& event, const std::string& dataText, int seq)
{
    // With no page open, the record lookup and the parsing of the event text are skipped.
    if (!pageStreams.empty()) {
        Json::Value page(Json::objectValue);
        page["taskId"] = taskId;
        page["event"] = event;
        page["seq"] = seq;
        if (const QvAgentTaskRecord* record = hub->taskRecords.findTask(taskId)) {
            page["state"] = record->state;
            page["lastEventType"] = record->lastEventType;
        }
        Json::Value d;
        // Only step events are unpacked. "task_end" and "artifact_update" reach the pages with the
        // task id, event name, sequence number and record state, but without their data.
        if (event == "status_update" && !dataText.empty() && parseJsonText(dataText, d) && d.isObject()) {
            const std::string type = qvJsonText(d, "type");
            page["type"] = type;
            page["at"] = d.isMember("at") ? d["at"] : Json::Value(0);
            if (d.isMember("id"))
                page["id"] = d["id"];
            Json::Value o = d["data"];
            // Capping comes before the chunk is taken, so the chunk of an oversized object is cut
            // too: a "text" of 5000 bytes yields a chunk of at most 512.
            if (capPageEventData(o))
                page["truncated"] = true;
            if (type == "thinking" || type == "reply") {
                const std::string chunk = o.isString() ? o.asString() : qvJsonText(o, "text");
                if (!chunk.empty())
                    page["chunk"] = chunk;
            }
            // Moved only now, because the chunk above is still read from it.
            page["data"] = std::move(o);
        }
        broadcastPageEvent("task", page);
    }
    auto found = taskStreams.find(taskId);
    if (found == taskStreams.end())
        return;
    // Works on a copy, so a client that leaves through removeTaskStream during a write cannot
    // invalidate the loop.
    const std::vector<QvHttpServerClient*> clients = found->second;
    std::string full;
    std::string slim;
    for (QvHttpServerClient* client : clients) {
        // Each text is built for the first client that needs it and reused for the rest. Slim
        // clients get the event name with an empty object.
        std::string& chunk = taskStreamClients.count(client) ? slim : full;
        if (chunk.empty())
            chunk = eventChunk(event, &chunk == &slim ? std::string("{}") : dataText);
        writeSsePiece(client, chunk);
    }
}

void QvAgentHttpServer::onCliTaskEvent(
    const std::string& taskId, const std::string& type, const std::string&, const Json::Value& data)
{
    // streamTaskEvent reads the record without checking it, so this test is its precondition. The
    // chat side hears the event even when no record exists.
    if (hub->taskRecords.findTask(taskId))
        streamTaskEvent(taskId, type, data);
    chatOnTaskEvent(taskId, type, data);
}

void QvAgentHttpServer::streamTaskEvent(const std::string& taskId, const std::string& type, const Json::Value& payload)
{
    const QvAgentTaskRecord* record = hub->taskRecords.findTask(taskId);
    Json::Value event(Json::objectValue);
    // The number comes from the record, so it can be compared with the "eventSeq" of the slim
    // snapshots.
    event["seq"] = record->eventSeq;
    event["at"] = Json::Int64(m_clock.wallMs());
    event["type"] = type;
    // Lifts the payload's id to the top level of the event, where broadcastTaskEvent looks for it.
    const std::string id = qvJsonText(payload, "id");
    if (!id.empty())
        event["id"] = id;
    event["data"] = payload;
    broadcastTaskEvent(taskId, "status_update", toJsonLine(event), record->eventSeq);
}

// The result passed in is ignored; what subscribers and the submitter receive is read from the
// record.
void QvAgentHttpServer::onCliTaskEnd(const std::string& taskId, const Json::Value&)
{
    if (QvAgentTaskRecord* record = hub->taskRecords.findTask(taskId)) {
        Json::Value end(Json::objectValue);
        end["state"] = record->state;
        end["error"] = record->error;
        end["verifyRounds"] = record->rounds;
        end["artifacts"] = Json::UInt64(record->artifacts.size());
        const int seq = record->eventSeq;
        broadcastTaskEvent(taskId, "task_end", toJsonLine(end), seq);
        broadcastTaskEvent(taskId, "artifact_update", toJsonLine(record->artifacts), seq);
    }
    // Runs even without a record, so subscribers of a deleted task are not left hanging.
    finishTaskStreams(taskId);
    chatFinishRun(taskId);
    chatWakeParent(taskId);
    auto found = taskWaiters.find(taskId);
    if (found == taskWaiters.end()) {
        flushTaskMissInputs(taskId, std::string());
        qvInfo().noquote().nospace() << "任务结束(无提交方在等): " << taskId;
        return;
    }
    // Copied because the erase invalidates the iterator. The entry must go before the missed
    // inputs are flushed: submitTask refuses with 409 any task that still has a waiter.
    const TaskWaiter waiter = found->second;
    taskWaiters.erase(found);
    QvAgentTaskRecord* record = hub->taskRecords.findTask(taskId);
    const Json::Value answer = record ? hub->taskRecords.taskJson(*record, 1000) : Json::Value(Json::objectValue);
    const std::string state = record ? record->state : std::string("TASK_STATE_UNSPECIFIED");
    // The answer was taken first: a missed input submitted now continues the task.
    flushTaskMissInputs(taskId, std::string());
    respondJsonAsync(waiter.client, 200, answer, waiter.acceptEncoding);
    qvInfo().noquote().nospace() << "任务完成: " << taskId << "  agent=" << waiter.agentId << "  state=" << state;
}

void QvAgentHttpServer::onCliTaskFailed(const std::string& taskId, const std::string& state, const std::string& error)
{
    if (const QvAgentTaskRecord* record = hub->taskRecords.findTask(taskId)) {
        Json::Value end(Json::objectValue);
        // State and error are those passed in, not those stored in the record.
        end["state"] = state;
        end["error"] = error;
        broadcastTaskEvent(taskId, "task_end", toJsonLine(end), record->eventSeq);
        finishTaskStreams(taskId);
    }
    // A run the server failed ends as failed in its channel, not busy for ever.
    chatOnTaskFailed(taskId, error);
    flushTaskMissInputs(taskId, std::string());
    chatWakeParent(taskId);
}

void QvAgentHttpServer::finishTaskStreams(const std::string& taskId)
{
    auto found = taskStreams.find(taskId);
    if (found == taskStreams.end())
        return;
    const std::vector<QvHttpServerClient*> clients = found->second;
    QvAgentTaskRecord* record = hub->taskRecords.findTask(taskId);
    std::string full;
    std::string slim;
    for (QvHttpServerClient* client : clients) {
        const bool isSlim = taskStreamClients.count(client) != 0;
        std::string& chunk = isSlim ? slim : full;
        if (chunk.empty()) {
            // Without a record, the closing snapshot is an empty object.
            Json::Value snapshot(Json::objectValue);
            if (record)
                snapshot = isSlim ? makeSlimTaskSignal(taskId, record->state, record->eventSeq)
                                  : hub->taskRecords.taskJson(*record, 1000);
            chunk = eventChunk("task", toJsonLine(snapshot));
        }
        endTaskStream(client, chunk);
    }
    // Erased by key, not through the iterator, which would be stale if a client's removal had
    // already erased the entry.
    taskStreams.erase(taskId);
}

void QvAgentHttpServer::dropTaskStreams(const std::string& taskId)
{
    Json::Value deleted(Json::objectValue);
    deleted["taskId"] = taskId;
    // Pages are told of the deletion even when nobody follows this task.
    broadcastPageEvent("deleted", deleted);
    auto found = taskStreams.find(taskId);
    if (found == taskStreams.end())
        return;
    const std::vector<QvHttpServerClient*> clients = found->second;
    Json::Value gone(Json::objectValue);
    gone["id"] = taskId;
    const std::string chunk = eventChunk("deleted", toJsonLine(gone));
    for (QvHttpServerClient* client : clients)
        endTaskStream(client, chunk);
    taskStreams.erase(taskId);
}

// Does not touch taskStreams: the callers walk a copy of the list and erase the whole entry
// afterwards.
void QvAgentHttpServer::endTaskStream(QvHttpServerClient* client, const std::string& chunk)
{
    if (!chunk.empty())
        writeSsePiece(client, chunk);
    writeSsePiece(client, kStreamEnd, true);
    taskStreamClients.erase(client);
    taskStreamSessions.erase(client);
}

void QvAgentHttpServer::failPendingTasksOf(const std::string& agentId, const std::string& reason)
{
    for (auto it = taskWaiters.begin(); it != taskWaiters.end();) {
        if (it->second.agentId != agentId) {
            ++it;
            continue;
        }
        // The waiter is copied and removed before recordFail, so whatever that call sets off no
        // longer finds it.
        const TaskWaiter waiter = it->second;
        it = taskWaiters.erase(it);
        hub->taskRecords.recordFail(waiter.taskId, "TASK_STATE_UNSPECIFIED", reason);
        // Looked up after recordFail, so the 502 answer is rendered from the record as that call
        // left it.
        QvAgentTaskRecord* record = hub->taskRecords.findTask(waiter.taskId);
        respondJsonAsync(waiter.client, 502,
            record ? hub->taskRecords.taskJson(*record, 1000) : Json::Value(Json::objectValue), waiter.acceptEncoding);
    }
}

// Waiters go first because they need an HTTP answer. The second pass takes the tasks that are
// still active, such as those submitted without a held client.
void QvAgentHttpServer::settleTasksOfLostAgent(const std::string& agentId, const std::string& reason)
{
    failPendingTasksOf(agentId, "agent " + agentId + " " + reason + ", 任务结果未知");
    // Ids are gathered first, so the walk over order() is finished before recordAgentLost touches
    // the records.
    std::vector<std::string> active;
    for (const std::string& taskId : hub->taskRecords.order()) {
        const QvAgentTaskRecord* record = hub->taskRecords.findTask(taskId);
        if (record && record->agentId == agentId && qvTaskStateActive(record->state))
            active.push_back(taskId);
    }
    // Sorts ids as text, so "t1000-10" is settled before "t1000-2".
    std::sort(active.begin(), active.end());
    for (const std::string& taskId : active)
        hub->taskRecords.recordAgentLost(
            taskId, "TASK_STATE_UNSPECIFIED", "agent " + agentId + " " + reason + ", 结果未知");
}
