#pragma once
// The hub's task records: at most 500 in memory in creation order, mirrored into the task store,
// with the conversations behind them in the context history files. Events streamed as text
// pieces are merged into one stored event per segment. The hub server owns one instance and
// fills the seams below with what lives in its own parts (online agents, the running set, its
// taskFailed signal). Main thread only.

#include "QvCore/QvByteArray.h"
#include "server/QvAgentContextHistory.h"
#include "server/QvAgentTaskRecord.h"
#include "server/QvAgentTaskStore.h"
#include "server/QvServerHttp.h"

#include <json/json.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The index of the first of the `n` events before `end` a window shows, reaching back to the user
// message that opened the turn when it lies at most 60 events before the cut.
size_t eventPageBegin(const std::vector<Json::Value>& events, size_t end, int n);

// An event's data as records and streams keep it: the JSON it is, an empty object for none, else
// the text as a string, cut on a character boundary past kMaxEventText bytes and marked "…".
Json::Value qvTaskEventData(const std::string& dataText);

class QvAgentTaskRecords
{
public:
    static constexpr size_t kMaxTasks = 500;
    // A record is saved each time its event counter reaches a multiple of this.
    static constexpr int kSaveEvery = 20;
    // Event data that is no JSON is kept as a string of at most this many bytes.
    static constexpr size_t kMaxEventText = 4000;
    // A list's summary cuts the prompt, the error and each artifact text to this many bytes.
    static constexpr size_t kSummaryText = 300;
    // Finished records keep their detail in memory up to this many bytes in all, the newest
    // first; the others read it back from the store when asked.
    static constexpr size_t kKeptDetailBytes = 8 << 20;

    QvAgentTaskRecords();
    QvAgentTaskRecords(const QvAgentTaskRecords&) = delete;
    QvAgentTaskRecords& operator=(const QvAgentTaskRecords&) = delete;

    // Seams of the hub server, each optional.
    // The project of an online agent's hello, empty when it is offline.
    std::function<std::string(const std::string& agentId)> onlineProject;
    // An active task accepted an event: the running entry's last-event time moves.
    std::function<void(const std::string& taskId)> taskTouched;
    // A record was deleted (not evicted): the running entry goes.
    std::function<void(const std::string& taskId)> taskRemoved;
    // Whether a client waits for the task's end or follows its stream: such a task stays until
    // its end, over the limit if need be.
    std::function<bool(const std::string& taskId)> taskHeld;
    // The hub failed an active task itself.
    std::function<void(const std::string& taskId, const std::string& state, const std::string& error)> taskFailed;

    void setClock(QvServerClock clock);

    void recordCreate(const std::string& taskId, const std::string& agentId, const Json::Value& request,
        const std::string& origin, const std::string& parentTaskId);
    // A new turn of a final task; the parent is the delegating task's, empty for none.
    void recordContinue(const std::string& taskId, const Json::Value& request, const std::string& parentTaskId);
    // `data` as qvTaskEventData gives it.
    void recordEvent(const std::string& taskId, const std::string& type, const Json::Value& data);
    // False, changing nothing, when there is no record or it is already final.
    bool recordEnd(const std::string& taskId, const Json::Value& result);
    void recordFail(const std::string& taskId, const std::string& state, const std::string& error);
    // An active task its agent will not end: failed so, or, when a restart interrupted it,
    // canceled with the restart's words.
    void recordAgentLost(const std::string& taskId, const std::string& state, const std::string& error);
    // The error of a task that a restart interrupted and its agent did not finish.
    static constexpr const char* kRestartLostError = "服务重启打断了任务, agent 没有交回结果";

    // The event store of one record; a null record does nothing.
    void appendTaskEvent(QvAgentTaskRecord* record, const std::string& type, const Json::Value& data);
    void flushOpenSegment(QvAgentTaskRecord* record);

    QvAgentTaskRecord* findTask(const std::string& taskId);
    const QvAgentTaskRecord* findTask(const std::string& taskId) const;

    // The A2A Task JSON with the newest `eventsWindow` events (all of them when it is not positive).
    Json::Value taskJson(QvAgentTaskRecord& record, int eventsWindow) const;
    // The list form of a Task JSON: no history and no events, the long texts cut (the detail
    // has them whole).
    Json::Value taskSummaryJson(QvAgentTaskRecord& record) const;
    // The records a list shows, newest first, each non-empty filter matching.
    std::vector<QvAgentTaskRecord*> listedTasks(const std::string& agentId, const std::string& state, int limit,
        const std::string& contextId, const std::string& origin);
    // Their summaries as a JSON array.
    Json::Value tasksJson(const std::string& agentId, const std::string& state, int limit, const std::string& contextId,
        const std::string& origin);
    // The same array as text, from each record's rendered summary, rebuilt only after it changed;
    // appended to `out`, which grows once, leaving room for `after` more bytes.
    void appendTasksText(QvByteArray& out, const std::string& agentId, const std::string& state, int limit,
        const std::string& contextId, const std::string& origin, int after = 0);
    bool deleteTask(const std::string& taskId);
    int deleteTasksOfAgent(const std::string& agentId);
    // The usage of the task's last turn, or null.
    static Json::Value taskUsageTurn(const QvAgentTaskRecord& record);
    // Moves a stored record's detail into memory and rebuilds its events from its context.
    void ensureTaskDetail(QvAgentTaskRecord& record) const;
    // Lets go of the detail of finished records past kKeptDetailBytes, newest first, that no
    // client holds and whose detail the store has as it is (the prompts stay, for the lists).
    void releaseIdleDetails();

    // At the front end's start: the context directory, then the stored records.
    void loadTaskStore(const std::string& dataDir);
    void pruneTaskStore();
    void saveTaskRecord(QvAgentTaskRecord& record);
    int countSubmits(const std::string& submitterId, const std::string& origin, int64_t sinceMs) const;
    // One turn a member asked for, counted today; the quota and the usage report read the same.
    void recordUse(const std::string& submitterId, const std::string& origin, const std::string& botKey);
    int64_t usesToday(const std::string& submitterId, const std::string& origin) const;
    bool loadBillingRows(std::vector<QvAgentTaskRecord>& rows) const;
    bool loadChainRows(
        const std::string& channelId, const std::string& botKey, std::vector<QvAgentTaskRecord>& rows) const;

    // The context history of a task's record; nothing happens without the record or its context.
    void applyContextMessage(const std::string& taskId, const Json::Value& message);
    void applyContextSystemPrompt(const std::string& taskId, const Json::Value& data);
    // Removes the context's cache entry and file when no record refers to it.
    void dropContextIfUnused(const std::string& contextId);

    QvAgentContextHistory& contexts() { return contextHistory; }
    const QvAgentContextHistory& contexts() const { return contextHistory; }
    QvAgentTaskStore& store() { return taskStore; }
    // The task ids, oldest first.
    const std::deque<std::string>& order() const { return taskOrder; }

private:
    void evictOverLimit();
    void appendHistoryMessage(QvAgentTaskRecord& record, const Json::Value& request, const std::string& messageId);
    void appendUserTurn(QvAgentTaskRecord& record);
    void storeEvent(QvAgentTaskRecord& record, int64_t at, const std::string& type, const Json::Value& data);
    std::string buildPayload(QvAgentTaskRecord& record) const;
    // The Task JSON without its events.
    Json::Value taskDetailJson(QvAgentTaskRecord& record) const;

    std::map<std::string, QvAgentTaskRecord> tasks;
    std::deque<std::string> taskOrder;
    QvAgentTaskStore taskStore{std::string()};
    QvAgentContextHistory contextHistory;
    QvServerClock clock = QvServerClock::system();
};
