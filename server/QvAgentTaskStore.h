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
class QvSqlQuery;

// Figures of one origin, submitter, bot and local day ("yyyy-MM-dd"), summed as they are
// recorded: uses are the turns a member asked for, the rest what the model served.
struct QvTaskUsageDay
{
    std::string origin;
    std::string submitterId;
    std::string botKey;
    std::string day;
    int64_t uses = 0;
    int64_t requests = 0;
    int64_t prompt = 0;
    int64_t cached = 0;
    int64_t completion = 0;
    double cost = 0.0;
};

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

    // Writes the record's row, updating it or else inserting it. True only when a statement ran to
    // its end and changed a row; a failure is logged and leaves the stored row as it was.
    bool upsert(QvAgentTaskRecord& record);
    // Tasks of that submitter and origin started at or after sinceMs, pruned ones included; 0 for an
    // empty submitter.
    int countSubmits(const std::string& submitterId, const std::string& origin, int64_t sinceMs) const;
    // Deletes every row whose task id is not kept, in one transaction; the billing columns of each
    // stay behind for countSubmits and loadBillingRows.
    void prune(const std::set<std::string>& keep);
    // Every row as a fresh record, oldest first; a task left active by the last run loads as it
    // was, marked interrupted.
    bool load(std::vector<QvAgentTaskRecord>& records, std::string* error = nullptr) const;
    // The billing columns of every task ever stored, pruned ones included, oldest first, states as
    // stored.
    bool loadBillingRows(std::vector<QvAgentTaskRecord>& records) const;
    // The same for the chat tasks of one channel and bot, through an index.
    bool loadChainRows(
        const std::string& channelId, const std::string& botKey, std::vector<QvAgentTaskRecord>& records) const;
    // The local day of a wall time, as the usage sums key it.
    static std::string localDay(int64_t wallMs);
    // Adds the figures to their day's sums; false when nothing was written.
    bool addUsage(const QvTaskUsageDay& figures);
    // The sums of one origin, in submitter, bot and day order.
    bool loadUsageDays(const std::string& origin, std::vector<QvTaskUsageDay>& rows) const;
    int64_t countUses(const std::string& submitterId, const std::string& origin, const std::string& day) const;
    // The billing columns of the `limit` newest tasks of one origin by start, pruned ones
    // included, newest first.
    bool loadNewestBillingRows(const std::string& origin, int limit, std::vector<QvAgentTaskRecord>& records) const;
    // Moves the payload into the record's detail fields once, read from the store when the
    // record holds none.
    void ensureDetail(QvAgentTaskRecord& record) const;
    // The stored payload of a task, empty when there is none.
    std::string storedPayload(const std::string& taskId) const;

    // The owner's builder of a record's payload, asked only when the record's payload is empty.
    PayloadBuilder payloadBuilder;

private:
    bool openFailed(const char* warning, std::string* error);
    // Reads one billing row of the query's kBillingColumns.
    static QvAgentTaskRecord billingRowOf(const QvSqlQuery& query);
    // The billing rows matching `where` (empty: all), which binds ?1 and ?2 to first and second.
    bool loadBillingRowsWhere(std::vector<QvAgentTaskRecord>& records, const std::string& where,
        const std::string& first, const std::string& second) const;

    std::unique_ptr<QvSqlDatabase> db;
    std::string dataDir;
    std::string dbPath;
};
