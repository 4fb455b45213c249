/*
 * Keeps the hub's task records in memory, oldest first, and mirrors them to the task store. A task
 * moves from submission through its events to an end or a failure; appendTaskEvent joins streamed
 * pieces and keeps the turn's counters, and saveTaskRecord writes the record out. Details of
 * stored tasks are loaded on demand by ensureTaskDetail and given up again by releaseIdleDetails,
 * so code that reads or changes artifacts, usage or events has to call the former first. Two
 * caches, payload and summary, are emptied on change and rebuilt when needed.
 */
#include "server/QvAgentTaskRecords.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvString.h"

#include <algorithm>
#include <ctime>
#include <set>

namespace {

const char* const kSubmitted = "TASK_STATE_SUBMITTED";

Json::Value textData(const std::string& text)
{
    Json::Value data(Json::objectValue);
    data["text"] = text;
    return data;
}

Json::Value submittedData(const std::string& agentId)
{
    Json::Value data(Json::objectValue);
    data["agentId"] = agentId;
    data["state"] = kSubmitted;
    return data;
}

// The data of a "context_compress" event when it is an object or a text holding one.
Json::Value compressedUsage(const Json::Value& data)
{
    Json::Value parsed;
    if (data.isString() && parseJsonText(data.asString(), parsed))
        return parsed.isObject() ? parsed : Json::Value();
    return data.isObject() ? data : Json::Value();
}

// 2.0 on Monday to Friday from 09:00 to 11:59 and from 14:00 to 17:59 local time, else 1.0.
double priceFactor(int64_t wallMs)
{
    const time_t seconds = static_cast<time_t>(wallMs / 1000);
    struct tm local;
    if (!localtime_r(&seconds, &local))
        return 1.0;
    const bool workday = local.tm_wday >= 1 && local.tm_wday <= 5;
    const bool busy = (local.tm_hour >= 9 && local.tm_hour < 12) || (local.tm_hour >= 14 && local.tm_hour < 18);
    return workday && busy ? 2.0 : 1.0;
}

// Drops the milliseconds: 1500 gives "1970-01-01T00:00:01Z". Zero or less counts as no time and
// gives an empty text.
std::string utcTimestamp(int64_t wallMs)
{
    if (wallMs <= 0)
        return std::string();
    const time_t seconds = static_cast<time_t>(wallMs / 1000);
    struct tm utc;
    char text[32];
    if (!gmtime_r(&seconds, &utc) || !std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc))
        return std::string();
    return text;
}

// The figures of a turn so far, kept in its billing as its events are stored: the user messages
// and the usage of the contexts that compressions replaced.
const char* const kTurnKey = "turn";
// The order matters: recordEnd takes the first three by index as prompt, cached and completion,
// and leaves the total to taskUsageTurn.
const char* const kTurnTokens[] = {"prompt_tokens", "cached_tokens", "completion_tokens", "total_tokens"};

void countTurnEvent(Json::Value& billing, const std::string& type, const Json::Value& data)
{
    if (type != "user_msg" && type != "context_compress")
        return;
    if (!billing.isObject())
        billing = Json::Value(Json::objectValue);
    Json::Value& turn = billing[kTurnKey];
    if (!turn.isObject())
        turn = Json::Value(Json::objectValue);
    if (type == "user_msg") {
        turn["requests"] = Json::Int64(jsonInt64(turn, "requests") + 1);
        return;
    }
    const Json::Value compressed = compressedUsage(data);
    // Sums over several compressions: two that report 1000 and 500 prompt tokens leave 1500, to
    // which recordEnd adds the usage of the last context.
    for (const char* key : kTurnTokens)
        turn[key] = Json::Int64(jsonInt64(turn, key) + jsonInt64(compressed, key));
}

Json::Value artifact(const char* id, const char* name, const std::string& text)
{
    Json::Value a(Json::objectValue);
    a["artifactId"] = id;
    a["name"] = name;
    a["parts"].append(textData(text));
    return a;
}

} // namespace

// Picks where a page of about n events before `end` begins, moving back up to 60 events so that it
// can open with a user message. With end 200 and n 50 the start is 150 and events 149 down to 90
// are searched; a message at 120 gives 120, none gives 150. An n of zero or less, or one reaching
// `end`, gives the whole range from 0.
size_t eventPageBegin(const std::vector<Json::Value>& events, size_t end, int n)
{
    if (n <= 0 || static_cast<size_t>(n) >= end)
        return 0;
    const size_t start = end - static_cast<size_t>(n);
    const size_t floor = start < 60 ? 0 : start - 60;
    for (size_t i = start; i > floor; --i)
        if (qvJsonText(events[i - 1], "type") == "user_msg")
            return i - 1;
    return start;
}

Json::Value qvTaskEventData(const std::string& dataText)
{
    if (dataText.empty())
        return Json::Value(Json::objectValue);
    Json::Value parsed;
    if (parseJsonText(dataText, parsed))
        return parsed;
    if (dataText.size() > QvAgentTaskRecords::kMaxEventText)
        return Json::Value(str_utf8_truncate(dataText, QvAgentTaskRecords::kMaxEventText) + "…");
    return Json::Value(dataText);
}

QvAgentTaskRecords::QvAgentTaskRecords()
{
    // The store calls back here for a payload. The lambda holds `this`, so this object has to stay
    // at one address for as long as the store may call.
    taskStore.payloadBuilder = [this](QvAgentTaskRecord& record) { return buildPayload(record); };
}

void QvAgentTaskRecords::setClock(QvServerClock value) { clock = std::move(value); }

// Null when the id is unknown. The pointer ends with the map entry, so it must not be kept across
// a deletion or evictOverLimit.
QvAgentTaskRecord* QvAgentTaskRecords::findTask(const std::string& taskId)
{
    const auto found = tasks.find(taskId);
    return found == tasks.end() ? nullptr : &found->second;
}

const QvAgentTaskRecord* QvAgentTaskRecords::findTask(const std::string& taskId) const
{
    const auto found = tasks.find(taskId);
    return found == tasks.end() ? nullptr : &found->second;
}

// The record's ids and prompt must be set beforehand: the ids overwrite what the request's message
// says, and the prompt supplies the parts when the message brings none.
void QvAgentTaskRecords::appendHistoryMessage(
    QvAgentTaskRecord& record, const Json::Value& request, const std::string& messageId)
{
    const Json::Value& given = request.isObject() ? request["message"] : Json::Value::nullSingleton();
    Json::Value message = given.isObject() ? given : Json::Value(Json::objectValue);
    message["messageId"] = messageId;
    message["role"] = "ROLE_USER";
    message["taskId"] = record.taskId;
    message["contextId"] = record.contextId;
    if (!message.isMember("parts"))
        message["parts"].append(textData(record.prompt));
    record.history.append(std::move(message));
}

// Begins a turn. The old counters go first because storing the user_msg event already counts the
// new turn's first request; removed afterwards, that count would be lost.
void QvAgentTaskRecords::appendUserTurn(QvAgentTaskRecord& record)
{
    if (record.billing.isObject())
        record.billing.removeMember(kTurnKey);
    appendTaskEvent(&record, "user_msg", textData(record.prompt));
    appendTaskEvent(&record, "submitted", submittedData(record.agentId));
}

void QvAgentTaskRecords::recordCreate(const std::string& taskId, const std::string& agentId, const Json::Value& request,
    const std::string& origin, const std::string& parentTaskId)
{
    QvAgentTaskRecord r;
    r.taskId = taskId;
    r.agentId = agentId;
    r.parentTaskId = parentTaskId;
    r.origin = origin.empty() ? "user" : origin;
    r.prompt = messageText(request);
    r.verifyCmd = qvJsonText(request, "verifyCmd");
    r.submitterId = qvJsonText(request, "submitter");
    r.state = kSubmitted;
    r.billing = Json::Value(Json::objectValue);
    r.billing["channelId"] = qvJsonText(request, "channelId");
    const std::string botKey = qvJsonText(request, "botKey");
    r.billing["botKey"] = botKey.empty() ? qvJsonText(request, "bot") : botKey;
    r.billing["lastMsgSeq"] = Json::Int64(jsonInt64(request, "lastMsgSeq"));
    r.contextId = qvJsonText(request, "contextId");
    if (r.contextId.empty())
        r.contextId = "ctx-" + taskId;
    r.project = qvJsonText(request, "project");
    if (r.project.empty())
        r.project = qvJsonText(request, "rootDir");
    if (r.project.empty() && onlineProject)
        r.project = onlineProject(agentId);
    r.startMs = r.statusMs = clock.wallMs();
    appendHistoryMessage(r, request, taskId + ":user");
    appendUserTurn(r);

    // Checked before the assignment below, which creates the entry. A repeated id replaces its
    // record but keeps its one place in the order.
    if (!tasks.count(taskId))
        taskOrder.push_back(taskId);
    tasks[taskId] = std::move(r);
    // Eviction starts at the oldest but passes over held active tasks, so it can reach the new
    // record itself; hence the fresh lookup before saving.
    evictOverLimit();
    pruneTaskStore();
    if (QvAgentTaskRecord* stored = findTask(taskId))
        saveTaskRecord(*stored);
}

void QvAgentTaskRecords::recordContinue(
    const std::string& taskId, const Json::Value& request, const std::string& parentTaskId)
{
    QvAgentTaskRecord* r = findTask(taskId);
    if (!r)
        return;
    // Loading comes first, as the history size forms the message id and a save must include the
    // earlier turns. The flush then puts a reply still open ahead of the new user message.
    ensureTaskDetail(*r);
    flushOpenSegment(r);
    r->prompt = messageText(request);
    if (!r->billing.isObject())
        r->billing = Json::Value(Json::objectValue);
    if (request.isObject() && request.isMember("lastMsgSeq"))
        r->billing["lastMsgSeq"] = request["lastMsgSeq"];
    if (request.isObject() && request.isMember("verifyCmd"))
        r->verifyCmd = qvJsonText(request, "verifyCmd");
    r->state = kSubmitted;
    r->parentTaskId = parentTaskId;
    r->interrupted = false;
    r->error.clear();
    r->endMs = 0;
    r->statusMs = clock.wallMs();
    // Numbered from the history so far: with one message stored, the next ends in ":user:2".
    appendHistoryMessage(*r, request, taskId + ":user:" + std::to_string(r->history.size() + 1));
    appendUserTurn(*r);
    saveTaskRecord(*r);
}

void QvAgentTaskRecords::recordEvent(const std::string& taskId, const std::string& type, const Json::Value& data)
{
    QvAgentTaskRecord* r = findTask(taskId);
    if (!r || !qvTaskStateActive(r->state))
        return;
    // The first event after submission shows the agent at work. The summary is cleared here
    // because a streamed piece may just be buffered, without reaching storeEvent, which would
    // clear it.
    if (r->state == kSubmitted && type != "submitted") {
        r->state = "TASK_STATE_WORKING";
        r->summary.clear();
    }
    if (taskTouched)
        taskTouched(taskId);
    ensureTaskDetail(*r);
    // Read after loading, which can reset the counter. One call can store two events, the open
    // segment and its own, so the counter may step over a multiple; comparing quotients catches
    // that: were kSaveEvery 50, going from 49 to 51 compares 0 with 1.
    const int before = r->eventSeq;
    appendTaskEvent(r, type, data);
    // Once per multiple reached (merged pieces leave the counter where it rests), and at once for
    // what the bill counts.
    if (r->eventSeq / kSaveEvery != before / kSaveEvery || type == "context_compress")
        saveTaskRecord(*r);
}

// Gives the event the next number and its own time, which for a streamed segment lies before now.
// An emptied payload marks the record as ahead of the store, and releaseIdleDetails then leaves it
// in memory.
void QvAgentTaskRecords::storeEvent(
    QvAgentTaskRecord& record, int64_t at, const std::string& type, const Json::Value& data)
{
    Json::Value line(Json::objectValue);
    line["seq"] = ++record.eventSeq;
    line["at"] = Json::Int64(at);
    line["type"] = type;
    const std::string id = qvJsonText(data, "id");
    if (!id.empty())
        line["id"] = id;
    line["data"] = data;
    record.events.push_back(std::move(line));
    countTurnEvent(record.billing, type, data);
    record.lastEventType = type;
    record.statusMs = clock.wallMs();
    record.payload.clear();
    record.summary.clear();
}

// Joins streamed text: the reply pieces "Hel" and "lo" followed by an event of another type are
// stored as one reply event "Hello" and then that event. A change between reply and thinking also
// closes the segment. Until then the text waits in the open fields, without a number.
void QvAgentTaskRecords::appendTaskEvent(QvAgentTaskRecord* record, const std::string& type, const Json::Value& data)
{
    if (!record)
        return;
    ensureTaskDetail(*record);
    if (type != "reply" && type != "thinking") {
        flushOpenSegment(record);
        storeEvent(*record, clock.wallMs(), type, data);
        return;
    }
    const std::string piece = data.isString() ? data.asString() : qvJsonText(data, "text");
    if (record->openKind == type) {
        record->openText += piece;
        return;
    }
    flushOpenSegment(record);
    record->openKind = type;
    record->openText = piece;
    record->openAt = clock.wallMs();
}

void QvAgentTaskRecords::flushOpenSegment(QvAgentTaskRecord* record)
{
    if (!record || record->openKind.empty())
        return;
    // Goes to storeEvent directly, since appendTaskEvent would buffer the text again. The time is
    // that of the first piece.
    storeEvent(*record, record->openAt ? record->openAt : clock.wallMs(), record->openKind, textData(record->openText));
    record->openKind.clear();
    record->openText.clear();
    record->openAt = 0;
}

// Ends a turn: settles the state, bills the usage and stores the result. It accepts an active
// task, or one whose interrupted flag is set even after recordFail closed it. Neither condition
// holds once it returns true, so a repeated end is refused and not billed twice.
bool QvAgentTaskRecords::recordEnd(const std::string& taskId, const Json::Value& result)
{
    QvAgentTaskRecord* r = findTask(taskId);
    if (!r || !(qvTaskStateActive(r->state) || r->interrupted))
        return false;
    const bool restarted = r->interrupted;
    r->interrupted = false;
    ensureTaskDetail(*r);
    flushOpenSegment(r);
    const std::string reply = qvJsonText(result, "agent_reply");
    const std::string verifyOutput = qvJsonText(result, "last_verify_output");

    // Read before the answer is added below, so the state is judged from the context as it stood
    // when the end arrived. The role "user" there means that no answer followed the last question.
    const auto [lastRole, lastError] = contextHistory.lastHistory(*r);
    // An agent keeps only the end of a turn it finished while the server was away, not the
    // events before it: its answer enters the context from the end, so that a continuation has it.
    if (restarted && lastRole == "user" && !reply.empty()) {
        Json::Value answer(Json::objectValue);
        answer["role"] = "assistant";
        answer["kind"] = "message";
        answer["content"] = reply;
        answer["at"] = Json::Int64(clock.wallMs());
        contextHistory.applyContextMessage(*r, answer);
    }
    if (lastRole == "error") {
        r->state = lastError == "cancel" ? "TASK_STATE_CANCELED" : "TASK_STATE_FAILED";
    } else {
        static const std::map<std::string, std::string> kStates = {{"success", "TASK_STATE_COMPLETED"},
            {"cancelled", "TASK_STATE_CANCELED"}, {"rejected", "TASK_STATE_REJECTED"}, {"failed", "TASK_STATE_FAILED"},
            {"timeout", "TASK_STATE_FAILED"}};
        const auto found = kStates.find(qvJsonText(result, "status"));
        // An answer without a known status that names an error is the agent's refusal.
        r->state = found != kStates.end()         ? found->second
            : qvJsonText(result, "error").empty() ? "TASK_STATE_UNSPECIFIED"
                                                  : "TASK_STATE_FAILED";
    }
    r->rounds = static_cast<int>(jsonInt64(result, "verify_rounds"));
    r->error = qvJsonText(result, "error");
    // A usage that is no object becomes null, so figures left from an earlier turn are not shown
    // as this one's.
    r->usage = result.isObject() && result["usage"].isObject() ? result["usage"] : Json::Value();
    r->usageTurn = taskUsageTurn(*r);

    // This turn's figures: its end's usage and the user messages and compressions its billing
    // counted since it began (a stored record keeps them across a restart). The record sums them.
    if (!r->billing.isObject())
        r->billing = Json::Value(Json::objectValue);
    const Json::Value turn = r->billing.get(kTurnKey, Json::Value());
    int64_t tokens[3];
    for (int i = 0; i < 3; ++i)
        tokens[i] = jsonInt64(r->usage, kTurnTokens[i]) + jsonInt64(turn, kTurnTokens[i]);
    const int64_t requests = std::max<int64_t>(jsonInt64(turn, "requests"), 1);
    const int64_t now = clock.wallMs();
    const double factor = priceFactor(now);
    const int64_t cached = std::min(tokens[1], tokens[0]);
    // For example, 1,000,000 prompt tokens, 400,000 of them cached, and 100,000 completion tokens
    // make (300,000 + 4,000 + 200,000) / 1,000,000 = 0.504, or 1.008 at factor 2. The factor
    // follows the time the turn ends.
    const double cost =
        (double(tokens[0] - cached) * 0.5 + double(cached) * 0.01 + double(tokens[2]) * 2.0) / 1000000.0 * factor;
    const char* const keys[] = {"prompt", "cached", "completion"};
    // Token counts, cost and requests add up over the turns of the record, whereas the factor
    // stored is that of the latest.
    for (int i = 0; i < 3; ++i)
        r->billing[keys[i]] = Json::Int64(jsonInt64(r->billing, keys[i]) + tokens[i]);
    const Json::Value& costBefore = r->billing["cost"];
    r->billing["cost"] = (costBefore.isNumeric() ? costBefore.asDouble() : 0.0) + cost;
    r->billing["factor"] = factor;
    r->billing["requests"] = Json::Int64(jsonInt64(r->billing, "requests") + requests);
    // The day's figures get this turn alone; the record's sums would count earlier turns of a
    // continued task again.
    QvTaskUsageDay figures;
    figures.origin = r->origin;
    figures.submitterId = r->submitterId;
    figures.botKey = qvJsonText(r->billing, "botKey");
    figures.day = QvAgentTaskStore::localDay(now);
    figures.requests = requests;
    figures.prompt = tokens[0];
    figures.cached = tokens[1];
    figures.completion = tokens[2];
    figures.cost = cost;
    taskStore.addUsage(figures);

    r->endMs = r->statusMs = now;
    if (!reply.empty())
        r->artifacts.append(artifact("reply", "agent 回复", reply));
    if (!verifyOutput.empty())
        r->artifacts.append(artifact("verify", "验证输出", verifyOutput));
    Json::Value end(Json::objectValue);
    end["state"] = r->state;
    end["error"] = r->error;
    end["verifyRounds"] = r->rounds;
    end["artifacts"] = static_cast<int>(r->artifacts.size());
    // Appended directly, because recordEvent refuses events once the state is final, and before
    // the save, so that the saved event counter includes it.
    appendTaskEvent(r, "task_end", end);
    saveTaskRecord(*r);
    return true;
}

// Closes an active task without billing it. The interrupted flag is left as it is, which lets
// recordEnd still accept a late end. The callback comes last, when the record is final and has
// been handed to the store.
void QvAgentTaskRecords::recordFail(const std::string& taskId, const std::string& state, const std::string& error)
{
    QvAgentTaskRecord* r = findTask(taskId);
    if (!r || !qvTaskStateActive(r->state))
        return;
    ensureTaskDetail(*r);
    flushOpenSegment(r);
    r->state = state;
    r->error = error;
    r->endMs = r->statusMs = clock.wallMs();
    Json::Value end(Json::objectValue);
    end["state"] = state;
    end["error"] = error;
    appendTaskEvent(r, "task_end", end);
    saveTaskRecord(*r);
    if (taskFailed)
        taskFailed(taskId, state, error);
}

// A task left over from the last run is closed as canceled with the restart error, whatever state
// and error the caller gives.
void QvAgentTaskRecords::recordAgentLost(const std::string& taskId, const std::string& state, const std::string& error)
{
    const QvAgentTaskRecord* r = findTask(taskId);
    if (r && r->interrupted)
        recordFail(taskId, "TASK_STATE_CANCELED", kRestartLostError);
    else
        recordFail(taskId, state, error);
}

// Null without a usage object. Otherwise it covers the whole turn: a usage of 300 prompt tokens
// after compressions of 1500 gives 1800.
Json::Value QvAgentTaskRecords::taskUsageTurn(const QvAgentTaskRecord& record)
{
    if (!record.usage.isObject())
        return Json::Value();
    const Json::Value counted = record.billing.isObject() ? record.billing.get(kTurnKey, Json::Value()) : Json::Value();
    Json::Value turn(Json::objectValue);
    for (const char* key : kTurnTokens)
        turn[key] = Json::Int64(jsonInt64(record.usage, key) + jsonInt64(counted, key));
    return turn;
}

void QvAgentTaskRecords::ensureTaskDetail(QvAgentTaskRecord& record) const
{
    if (record.detailLoaded)
        return;
    taskStore.ensureDetail(record);
    // The summary shows usage and event counts, which loading changes.
    record.summary.clear();
    // The payload never holds events: a stored record gets them from its context, once.
    if (!record.events.empty())
        return;
    Json::Value rebuilt = contextHistory.eventsFromContext(record);
    for (Json::Value& event : rebuilt)
        record.events.push_back(std::move(event));
    // Numbering continues from the rebuilt list: after 12 events the next gets 13.
    record.eventSeq = static_cast<int>(record.events.size());
}

namespace {

// About what a held value takes: its texts and a node's own size for each member.
size_t heldBytes(const Json::Value& value)
{
    size_t bytes = sizeof(Json::Value);
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (value.getString(&begin, &end))
            bytes += static_cast<size_t>(end - begin);
    } else if (value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            bytes += it.name().size() + heldBytes(*it);
    } else if (value.isArray()) {
        for (const Json::Value& item : value)
            bytes += heldBytes(item);
    }
    return bytes;
}

} // namespace

// Walks from the newest task to the oldest and adds up what idle records hold. The sum is not
// lowered on release, so once it passes the budget every older idle record goes too: with a budget
// of 100 and sizes 60, 50 and 10, the first stays and the other two are released.
void QvAgentTaskRecords::releaseIdleDetails()
{
    size_t kept = 0;
    for (auto id = taskOrder.rbegin(); id != taskOrder.rend(); ++id) {
        QvAgentTaskRecord* r = findTask(*id);
        // An empty payload is a change the store does not have yet.
        if (!r || !r->detailLoaded || r->payload.empty() || qvTaskStateActive(r->state) || r->interrupted
            || (taskHeld && taskHeld(*id)))
            continue;
        // The payload's text, and about as much again for the artifacts parsed from it.
        kept += r->payload.size() * 2;
        for (const Json::Value& event : r->events)
            kept += heldBytes(event);
        if (kept <= kKeptDetailBytes)
            continue;
        // Swapping with a temporary gives the memory back, which clear() would keep as capacity.
        // The events have to be empty for ensureTaskDetail to rebuild them. History and summary
        // stay, so appendTasksText can list the record without a reload.
        std::vector<Json::Value>().swap(r->events);
        r->artifacts = Json::Value(Json::arrayValue);
        std::string().swap(r->payload);
        r->detailLoaded = false;
    }
}

namespace {

std::string clipped(const std::string& text, bool clip)
{
    if (!clip || text.size() <= QvAgentTaskRecords::kSummaryText)
        return text;
    return str_utf8_truncate(text, QvAgentTaskRecords::kSummaryText) + "…";
}

// What the full form and the summary share; `clip` cuts the long texts.
Json::Value taskHead(const QvAgentTaskRecord& record, bool clip)
{
    const int64_t statusTime = record.statusMs ? record.statusMs : (record.endMs ? record.endMs : record.startMs);
    Json::Value task(Json::objectValue);
    task["id"] = record.taskId;
    task["contextId"] = record.contextId;
    Json::Value& status = task["status"];
    status["state"] = record.state;
    if (!record.error.empty()) {
        Json::Value& message = status["message"];
        message["messageId"] = record.taskId + ":status";
        message["role"] = "ROLE_AGENT";
        message["parts"].append(textData(clipped(record.error, clip)));
    }
    status["timestamp"] = utcTimestamp(statusTime);

    Json::Value& meta = task["metadata"];
    meta["agentId"] = record.agentId;
    meta["project"] = record.project;
    meta["prompt"] = clipped(record.prompt, clip);
    meta["verifyCmd"] = clipped(record.verifyCmd, clip);
    meta["origin"] = record.origin.empty() ? std::string("user") : record.origin;
    meta["parentTaskId"] = record.parentTaskId;
    meta["rounds"] = record.rounds;
    meta["round"] = record.round;
    if (record.usage.isObject())
        meta["usage"] = record.usage;
    if (record.usageTurn.isObject())
        meta["usage_turn"] = record.usageTurn;
    meta["lastEventType"] = record.lastEventType;
    meta["eventSeq"] = record.eventSeq;
    meta["eventsTotal"] = static_cast<Json::UInt64>(record.events.size());
    meta["startMs"] = Json::Int64(record.startMs);
    meta["endMs"] = Json::Int64(record.endMs);
    // Zero while the task runs, as endMs is still 0; a run from 1000 to 4500 gives 3500.
    meta["costMs"] = Json::Int64(record.endMs >= 1 && record.startMs >= 1 ? record.endMs - record.startMs : 0);
    meta["statusMs"] = Json::Int64(statusTime);
    return task;
}

// An artifact with each part's text cut; "truncated" marks one that lost text.
Json::Value artifactSummary(const Json::Value& whole)
{
    Json::Value artifact = whole;
    if (!artifact.isObject() || !artifact["parts"].isArray())
        return artifact;
    for (Json::Value& part : artifact["parts"]) {
        const std::string text = qvJsonText(part, "text");
        if (text.size() > QvAgentTaskRecords::kSummaryText) {
            part["text"] = clipped(text, true);
            artifact["truncated"] = true;
        }
    }
    return artifact;
}

} // namespace

// Loads before rendering the head, whose usage and event counts come from the detail.
Json::Value QvAgentTaskRecords::taskDetailJson(QvAgentTaskRecord& record) const
{
    ensureTaskDetail(record);
    Json::Value task = taskHead(record, false);
    task["artifacts"] = record.artifacts;
    task["history"] = record.history;
    return task;
}

Json::Value QvAgentTaskRecords::taskJson(QvAgentTaskRecord& record, int eventsWindow) const
{
    Json::Value task = taskDetailJson(record);
    Json::Value& meta = task["metadata"];
    const size_t begin = eventPageBegin(record.events, record.events.size(), eventsWindow);
    Json::Value& events = meta["events"] = Json::Value(Json::arrayValue);
    for (size_t i = begin; i < record.events.size(); ++i)
        events.append(record.events[i]);
    meta["eventsOffset"] = static_cast<Json::UInt64>(begin);
    // The open segment has no number yet, so it is given apart from the events, and left out when
    // the window is zero or less.
    if (!record.openKind.empty() && eventsWindow > 0) {
        Json::Value& open = meta["open"];
        open["kind"] = record.openKind;
        open["text"] = record.openText;
        open["at"] = Json::Int64(record.openAt);
    }
    return task;
}

Json::Value QvAgentTaskRecords::taskSummaryJson(QvAgentTaskRecord& record) const
{
    ensureTaskDetail(record);
    Json::Value task = taskHead(record, true);
    Json::Value& artifacts = task["artifacts"] = Json::Value(Json::arrayValue);
    for (const Json::Value& artifact : record.artifacts)
        artifacts.append(artifactSummary(artifact));
    return task;
}

// Newest first, with an empty filter matching all. The limit counts matches, not records looked
// at, and zero or less gives an empty list. Origin "user" also takes in "chat", and a record with
// no origin counts as "user".
std::vector<QvAgentTaskRecord*> QvAgentTaskRecords::listedTasks(const std::string& agentId, const std::string& state,
    int limit, const std::string& contextId, const std::string& origin)
{
    std::vector<QvAgentTaskRecord*> list;
    for (auto id = taskOrder.rbegin(); id != taskOrder.rend() && limit > 0 && int(list.size()) < limit; ++id) {
        QvAgentTaskRecord* r = findTask(*id);
        if (!r || (!agentId.empty() && r->agentId != agentId) || (!state.empty() && r->state != state)
            || (!contextId.empty() && r->contextId != contextId))
            continue;
        const std::string recordOrigin = r->origin.empty() ? std::string("user") : r->origin;
        if (!origin.empty() && recordOrigin != origin && !(origin == "user" && recordOrigin == "chat"))
            continue;
        // The history decides whether a record is listed, so the detail is loaded when it seems
        // empty; a record still without one is left out.
        if (r->history.empty())
            ensureTaskDetail(*r);
        if (!r->history.empty())
            list.push_back(r);
    }
    return list;
}

Json::Value QvAgentTaskRecords::tasksJson(const std::string& agentId, const std::string& state, int limit,
    const std::string& contextId, const std::string& origin)
{
    Json::Value list(Json::arrayValue);
    for (QvAgentTaskRecord* r : listedTasks(agentId, state, limit, contextId, origin))
        list.append(taskSummaryJson(*r));
    return list;
}

// Lists the same tasks as tasksJson but as text, and reuses each cached summary, so unchanged
// records are not rendered again.
void QvAgentTaskRecords::appendTasksText(QvByteArray& out, const std::string& agentId, const std::string& state,
    int limit, const std::string& contextId, const std::string& origin, int after)
{
    const std::vector<QvAgentTaskRecord*> listed = listedTasks(agentId, state, limit, contextId, origin);
    // Room for the text so far, the brackets and commas, and `after` further bytes for the caller.
    // Three summaries need 2 brackets and 2 commas, within the 3 + 2 counted.
    size_t size = static_cast<size_t>(out.size()) + listed.size() + 2 + static_cast<size_t>(after);
    for (QvAgentTaskRecord* r : listed) {
        if (r->summary.empty())
            r->summary = toJsonLine(taskSummaryJson(*r));
        size += r->summary.size();
    }
    out.reserve(static_cast<int>(size));
    out.push_back('[');
    for (size_t i = 0; i < listed.size(); ++i) {
        if (i)
            out.push_back(',');
        out.append(listed[i]->summary.data(), static_cast<int>(listed[i]->summary.size()));
    }
    out.push_back(']');
}

bool QvAgentTaskRecords::deleteTask(const std::string& taskId)
{
    if (!tasks.erase(taskId))
        return false;
    taskOrder.erase(std::remove(taskOrder.begin(), taskOrder.end(), taskId), taskOrder.end());
    // Told once the record is out of both containers, so that a handler calling
    // dropContextIfUnused does not find the deleted task still using its context.
    if (taskRemoved)
        taskRemoved(taskId);
    pruneTaskStore();
    return true;
}

int QvAgentTaskRecords::deleteTasksOfAgent(const std::string& agentId)
{
    // Ids are collected first, as erasing inside the loop over tasks would invalidate its
    // iterator. The store is pruned once at the end, not per task.
    std::vector<std::string> removed;
    for (const auto& [id, record] : tasks)
        if (record.agentId == agentId)
            removed.push_back(id);
    for (const std::string& id : removed) {
        tasks.erase(id);
        taskOrder.erase(std::remove(taskOrder.begin(), taskOrder.end(), id), taskOrder.end());
        if (taskRemoved)
            taskRemoved(id);
    }
    if (!removed.empty())
        pruneTaskStore();
    return static_cast<int>(removed.size());
}

// Removes the oldest records beyond kMaxTasks, passing over active ones that taskHeld claims; if
// too many are held, the count stays above the limit. With three too many and just the oldest
// held, the second to fourth go. No callback is made, and the callers prune the store afterwards.
void QvAgentTaskRecords::evictOverLimit()
{
    // Only the record goes: its context file and running entry stay.
    size_t excess = taskOrder.size() > kMaxTasks ? taskOrder.size() - kMaxTasks : 0;
    for (auto id = taskOrder.begin(); excess > 0 && id != taskOrder.end();) {
        const QvAgentTaskRecord* r = findTask(*id);
        if (r && qvTaskStateActive(r->state) && taskHeld && taskHeld(*id)) {
            ++id;
            continue;
        }
        tasks.erase(*id);
        id = taskOrder.erase(id);
        --excess;
    }
}

void QvAgentTaskRecords::loadTaskStore(const std::string& dataDir)
{
    contextHistory.setDir(dataDir + "/ctx");
    QvDir().mkpath(contextHistory.dir());
    taskStore.setDataDir(dataDir);
    std::string error;
    if (!taskStore.open(&error)) {
        qvWarning() << "任务库打开失败:" << error;
        return;
    }
    std::vector<QvAgentTaskRecord> rows;
    // Returning on failure also skips the prune, which would otherwise hand the store a set of ids
    // without the stored ones.
    if (!taskStore.load(rows, &error)) {
        qvWarning() << "任务库载入失败:" << error;
        return;
    }
    for (QvAgentTaskRecord& row : rows) {
        // The order of the rows becomes the order of age, so eviction treats the first ones as the
        // oldest.
        if (!tasks.count(row.taskId))
            taskOrder.push_back(row.taskId);
        tasks[row.taskId] = std::move(row);
    }
    evictOverLimit();
    pruneTaskStore();
    qvInfo().noquote().nospace() << "任务记录: 载入 " << static_cast<int64_t>(rows.size()) << " 条摘要 ("
                                 << taskStore.databasePath() << ")";
}

// Hands the store the ids still in memory, so it has to run after removals, and in loadTaskStore
// after the rows are in the map.
void QvAgentTaskRecords::pruneTaskStore()
{
    std::set<std::string> keep;
    for (const auto& entry : tasks)
        keep.insert(entry.first);
    taskStore.prune(keep);
}

void QvAgentTaskRecords::saveTaskRecord(QvAgentTaskRecord& record)
{
    // Every change that is kept passes here.
    record.summary.clear();
    taskStore.upsert(record);
}

void QvAgentTaskRecords::recordUse(const std::string& submitterId, const std::string& origin, const std::string& botKey)
{
    QvTaskUsageDay use;
    use.origin = origin;
    use.submitterId = submitterId;
    use.botKey = botKey;
    use.day = QvAgentTaskStore::localDay(clock.wallMs());
    use.uses = 1;
    taskStore.addUsage(use);
}

int64_t QvAgentTaskRecords::usesToday(const std::string& submitterId, const std::string& origin) const
{
    return taskStore.countUses(submitterId, origin, QvAgentTaskStore::localDay(clock.wallMs()));
}

int QvAgentTaskRecords::countSubmits(const std::string& submitterId, const std::string& origin, int64_t sinceMs) const
{
    return taskStore.countSubmits(submitterId, origin, sinceMs);
}

bool QvAgentTaskRecords::loadBillingRows(std::vector<QvAgentTaskRecord>& rows) const
{
    return taskStore.loadBillingRows(rows);
}

bool QvAgentTaskRecords::loadChainRows(
    const std::string& channelId, const std::string& botKey, std::vector<QvAgentTaskRecord>& rows) const
{
    return taskStore.loadChainRows(channelId, botKey, rows);
}

// Reached through the store's callback. taskDetailJson loads the detail first, so a record whose
// artifacts were released is not written without them.
std::string QvAgentTaskRecords::buildPayload(QvAgentTaskRecord& record) const
{
    // The events are not part of it: a save does not render them.
    Json::Value payload = taskDetailJson(record);
    payload["metadata"].removeMember("eventsTotal");
    return toJsonLine(payload) + "\n";
}

void QvAgentTaskRecords::applyContextMessage(const std::string& taskId, const Json::Value& message)
{
    if (const QvAgentTaskRecord* r = findTask(taskId))
        contextHistory.applyContextMessage(*r, message);
}

void QvAgentTaskRecords::applyContextSystemPrompt(const std::string& taskId, const Json::Value& data)
{
    if (const QvAgentTaskRecord* r = findTask(taskId))
        contextHistory.applyContextSystemPrompt(*r, data, clock.wallMs());
}

// Several tasks can share a context, so it is kept while any record names it. A task being removed
// must be out of the map first, or it would keep its own context.
void QvAgentTaskRecords::dropContextIfUnused(const std::string& contextId)
{
    if (contextId.empty())
        return;
    for (const auto& entry : tasks)
        if (entry.second.contextId == contextId)
            return;
    contextHistory.dropContext(contextId);
}
