#pragma once
// The task store: tasks.db in the server's data directory, one row per task record, so that task
// summaries survive a restart. The detail of a record travels as one JSON payload that the owner's
// builder produces. No cache: every call but ensureDetail goes to the database. Main thread only.

#include "server/QvAgentTaskRecord.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QvSqlDatabase;

class QvAgentTaskStore
{
public:
    using PayloadBuilder = std::function<std::string(QvAgentTaskRecord&)>;

    explicit QvAgentTaskStore(const std::string& dataDir);
    ~QvAgentTaskStore();
    QvAgentTaskStore(const QvAgentTaskStore&) = delete;
    QvAgentTaskStore& operator=(const QvAgentTaskStore&) = delete;

    // Ignored while the database is open.
    void setDataDir(const std::string& dir);
    // Creates the directory, opens the file and its schema; on failure `error` (when given) holds
    // the database's text and the store is closed.
    bool open(std::string* error = nullptr);
    void close();
    // A passive checkpoint of the write-ahead log, for the maintenance tick; false when it failed.
    bool checkpoint();
    bool isOpen() const { return db != nullptr; }
    const std::string& databasePath() const { return dbPath; }

    // The wall clock (ms since the epoch) that load stamps end times with; the system's by default.
    void setWallClock(std::function<int64_t()> wallMs) { m_wallMs = std::move(wallMs); }

    // Writes the record's row, updating it or else inserting it. True only when a statement ran to
    // its end and changed a row; a failure is logged and leaves the stored row as it was.
    bool upsert(QvAgentTaskRecord& record);
    // Tasks of that submitter and origin started at or after sinceMs, pruned ones included; 0 for an
    // empty submitter.
    int countSubmits(const std::string& submitterId, const std::string& origin, int64_t sinceMs) const;
    // Deletes every row whose task id is not kept, in one transaction; the billing columns of each
    // stay behind for countSubmits and loadBillingRows.
    void prune(const std::set<std::string>& keep);
    // Every row as a fresh record, oldest first; a task left active by the last run loads as
    // canceled (its row unchanged until it is written again).
    bool load(std::vector<QvAgentTaskRecord>& records, std::string* error = nullptr) const;
    // The billing columns of every task ever stored, pruned ones included, oldest first, states as
    // stored.
    bool loadBillingRows(std::vector<QvAgentTaskRecord>& records) const;
    // The same for the chat tasks of one channel and bot, through an index.
    bool loadChainRows(
        const std::string& channelId, const std::string& botKey, std::vector<QvAgentTaskRecord>& records) const;
    // Moves the stored payload into the record's detail fields once.
    void ensureDetail(QvAgentTaskRecord& record) const;

    // The owner's builder of a record's payload, asked only when the record's payload is empty.
    PayloadBuilder payloadBuilder;

private:
    bool openFailed(const char* warning, std::string* error);
    // The billing rows matching `where` (empty: all), which binds ?1 and ?2 to first and second.
    bool loadBillingRowsWhere(std::vector<QvAgentTaskRecord>& records, const std::string& where,
        const std::string& first, const std::string& second) const;

    std::unique_ptr<QvSqlDatabase> db;
    std::string dataDir;
    std::string dbPath;
    std::function<int64_t()> m_wallMs;
};
