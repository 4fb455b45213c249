/*
 * Keeps task records in a SQLite database, tasks.db in the data directory, and answers the
 * counting, billing and usage queries that outlast them. open() has to succeed first; without a
 * connection the queries give false, zero or empty text. A record is written by upsert(), which
 * builds its payload text if that is empty, comes back from load() with the payload unparsed, and
 * gets its artifacts and history from it in ensureDetail(). prune() moves the billing columns of
 * dropped tasks to pruned_tasks, and the billing queries read both tables, taking an id found in
 * both once. The daily sums of usage_days are raised on their own by addUsage().
 */
#include "server/QvAgentTaskStore.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvSqlDatabase.h"
#include "QvCore/QvSqlQuery.h"
#include "server/QvServerHttp.h"

#include <algorithm>
#include <ctime>

namespace {

// The ord column holds the creation order. AUTOINCREMENT never hands out a used number again, so a
// pruned row keeps its old ord without meeting a newer task's. IF NOT EXISTS lets this run at each
// open, but it adds no column to a table that is already there.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS tasks ( "
    "ord INTEGER PRIMARY KEY AUTOINCREMENT, "
    "task_id TEXT NOT NULL UNIQUE, "
    "agent_id TEXT, "
    "state TEXT, "
    "context_id TEXT, "
    "project TEXT, "
    "origin TEXT, "
    "parent_task_id TEXT, "
    "prompt TEXT, "
    "verify_cmd TEXT, "
    "error TEXT, "
    "last_event_type TEXT, "
    "rounds INTEGER DEFAULT 0, "
    "round INTEGER DEFAULT 0, "
    "start_ms INTEGER DEFAULT 0, "
    "end_ms INTEGER DEFAULT 0, "
    "status_ms INTEGER DEFAULT 0, "
    "event_seq INTEGER DEFAULT 0, "
    "submitter_id TEXT, "
    "billing_json TEXT, "
    "usage_json TEXT, "
    "usage_turn_json TEXT, "
    "payload_json TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status_ms DESC);"
    "CREATE INDEX IF NOT EXISTS idx_tasks_agent_state ON tasks(agent_id, state);"
    "CREATE INDEX IF NOT EXISTS idx_tasks_context ON tasks(context_id);"
    "CREATE INDEX IF NOT EXISTS idx_tasks_origin_status ON tasks(origin, status_ms DESC);"
    "CREATE INDEX IF NOT EXISTS idx_tasks_submit_origin ON tasks(submitter_id, origin, start_ms);"
    // The billing columns of pruned tasks, under their old ord: the quota and the usage report go
    // on counting a task after its record is gone.
    "CREATE TABLE IF NOT EXISTS pruned_tasks ( "
    "ord INTEGER PRIMARY KEY, "
    "task_id TEXT NOT NULL UNIQUE, "
    "agent_id TEXT, "
    "state TEXT, "
    "context_id TEXT, "
    "origin TEXT, "
    "start_ms INTEGER DEFAULT 0, "
    "submitter_id TEXT, "
    "billing_json TEXT, "
    "usage_json TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_pruned_submit_origin ON pruned_tasks(submitter_id, origin, start_ms);"
    "CREATE INDEX IF NOT EXISTS idx_tasks_origin_start ON tasks(origin, start_ms);"
    "CREATE INDEX IF NOT EXISTS idx_pruned_origin_start ON pruned_tasks(origin, start_ms);";

// Apart from kSchema because open() must know whether the table was there before creating it. The
// primary key is the conflict target of addUsage(). Its columns are NOT NULL since SQLite treats
// nulls in a unique key as distinct, which would split one day's sum over several rows; a missing
// name is stored as empty text.
const char* const kUsageSchema = "CREATE TABLE IF NOT EXISTS usage_days ( "
                                 "origin TEXT NOT NULL, "
                                 "submitter_id TEXT NOT NULL, "
                                 "bot_key TEXT NOT NULL, "
                                 "day TEXT NOT NULL, "
                                 "uses INTEGER NOT NULL DEFAULT 0, "
                                 "requests INTEGER NOT NULL DEFAULT 0, "
                                 "prompt INTEGER NOT NULL DEFAULT 0, "
                                 "cached INTEGER NOT NULL DEFAULT 0, "
                                 "completion INTEGER NOT NULL DEFAULT 0, "
                                 "cost REAL NOT NULL DEFAULT 0, "
                                 "PRIMARY KEY(origin, submitter_id, bot_key, day));";

// A number of the billing text, 0 when it is no JSON or the member no number.
std::string billingFigure(const char* key, const char* type)
{
    // The CASE tests json_valid first because json_type raises an error on malformed text and
    // would fail the whole statement. A number held as a JSON string counts as 0, and a real cast
    // to INTEGER loses its fraction. The key is pasted into the SQL, so it has to be a plain
    // constant.
    const std::string path = std::string("'$.") + key + "'";
    return std::string("CASE WHEN json_valid(billing_json) AND json_type(billing_json, ") + path
        + ") IN ('integer', 'real') THEN CAST(json_extract(billing_json, " + path + ") AS " + type + ") ELSE 0 END";
}

// A database from before the usage sums gets them from its task rows: one use per task, and one
// request for a task without figures.
std::string usageBackfill()
{
    // UNION ALL keeps rows that look alike, as they are different tasks; a plain UNION would merge
    // them and count too few. An id in both tables is taken from tasks alone.
    const std::string rows = "SELECT origin, start_ms, submitter_id, billing_json FROM tasks UNION ALL SELECT origin, "
                             "start_ms, submitter_id, billing_json FROM pruned_tasks WHERE task_id NOT IN (SELECT "
                             "task_id FROM tasks)";
    // The four grouped columns are the primary key of usage_days. The day is the local one in the
    // form localDay() gives, so later addUsage() calls raise these same rows. Three tasks of one
    // group, with 4 requests, with readable billing but no such member, and with empty billing,
    // give 3 uses and 4 + 0 + 1 = 5 requests.
    return "INSERT INTO usage_days(origin, submitter_id, bot_key, day, uses, requests, prompt, cached, completion, "
           "cost) SELECT COALESCE(origin, ''), COALESCE(submitter_id, ''), COALESCE(CASE WHEN json_valid(billing_json) "
           "THEN json_extract(billing_json, '$.botKey') END, ''), date(start_ms / 1000, 'unixepoch', 'localtime'), "
           "COUNT(*), SUM(CASE WHEN json_valid(billing_json) THEN "
        + billingFigure("requests", "INTEGER") + " ELSE 1 END), SUM(" + billingFigure("prompt", "INTEGER") + "), SUM("
        + billingFigure("cached", "INTEGER") + "), SUM(" + billingFigure("completion", "INTEGER") + "), SUM("
        + billingFigure("cost", "REAL") + ") FROM (" + rows + ") GROUP BY 1, 2, 3, 4;";
}

// A chat task's channel and bot as its billing JSON names them; an unreadable text gives null, so
// that neither the index nor a write trips over it.
const char* const kChainChannel =
    "CASE WHEN json_valid(billing_json) THEN json_extract(billing_json, '$.channelId') END";
// SQLite uses an index on an expression only when the query holds the same expression, so the
// index and loadChainRows() share these two constants. After a change here, a database that has
// the index keeps the old one under its name, because of IF NOT EXISTS.
const char* const kChainBot = "CASE WHEN json_valid(billing_json) THEN json_extract(billing_json, '$.botKey') END";

// The chat chains' indexes: a bot's first turn in a channel finds its chain's tasks without a scan.
std::string chainIndexes()
{
    std::string sql;
    // The indexes are partial: they serve only queries whose condition implies origin='chat',
    // which is why loadChainRows() writes that as a literal and not as a bound value.
    for (const char* table : {"tasks", "pruned_tasks"})
        sql += std::string("CREATE INDEX IF NOT EXISTS idx_") + table + "_chain ON " + table + "(" + kChainChannel
            + ", " + kChainBot + ") WHERE origin='chat';";
    return sql;
}

// billingRowOf() reads these columns by position, and prune() uses the list for both sides of its
// copy, so each name must exist in tasks and in pruned_tasks.
const char* const kBillingColumns =
    "task_id, agent_id, state, context_id, origin, start_ms, submitter_id, billing_json, usage_json";

// Parameters 1 to 21 are bound by bindFields() and 22 is the task id. Leaving ord out keeps a
// saved record at its place in the creation order.
const char* const kUpdate = "UPDATE tasks SET agent_id=?,state=?,context_id=?,project=?,origin=?,parent_task_id=?,"
                            "prompt=?,verify_cmd=?,error=?,last_event_type=?,rounds=?,round=?,start_ms=?,end_ms=?,"
                            "status_ms=?,event_seq=?,submitter_id=?,billing_json=?,usage_json=?,usage_turn_json=?,"
                            "payload_json=? WHERE task_id=?";

// The id is parameter 1 here, and the other 21 follow in the same order as in kUpdate, so that
// bindFields() serves both statements from a different start.
const char* const kInsert = "INSERT INTO tasks(task_id,agent_id,state,context_id,project,origin,parent_task_id,prompt,"
                            "verify_cmd,error,last_event_type,rounds,round,start_ms,end_ms,status_ms,event_seq,"
                            "submitter_id,billing_json,usage_json,usage_turn_json,payload_json) "
                            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// load() reads by position, so a new column has to go to the same place there. The order by ord
// gives the records oldest first.
const char* const kSelectAll = "SELECT task_id, agent_id, state, context_id, project, origin, parent_task_id, prompt, "
                               "verify_cmd, error, last_event_type, rounds, round, start_ms, end_ms, status_ms, "
                               "event_seq, submitter_id, billing_json, usage_json, usage_turn_json, payload_json "
                               "FROM tasks ORDER BY ord ASC";

// An object or array as its compact line; any other value is stored as the empty text.
std::string storedJsonText(const Json::Value& value)
{
    return value.isObject() || value.isArray() ? toJsonLine(value) : std::string();
}

// Null for an empty or unreadable text and for a text that parses to null.
Json::Value jsonFromStoredText(const std::string& text)
{
    Json::Value value;
    if (text.empty() || !parseJsonText(text, value))
        return Json::Value();
    return value;
}

Json::Value arrayOrEmpty(const Json::Value& value) { return value.isArray() ? value : Json::Value(Json::arrayValue); }

// The 21 values after the task id, in column order, bound from parameter `first` on.
void bindFields(QvSqlQuery& query, int first, const QvAgentTaskRecord& r)
{
    // These are the first ten columns after the id. Nothing checks the order against the two
    // statements: two swapped texts would be stored in each other's columns without an error.
    const std::string* texts[] = {&r.agentId, &r.state, &r.contextId, &r.project, &r.origin, &r.parentTaskId, &r.prompt,
        &r.verifyCmd, &r.error, &r.lastEventType};
    int at = first;
    for (const std::string* text : texts)
        query.bind(at++, *text);
    query.bind(at++, r.rounds);
    query.bind(at++, r.round);
    query.bind(at++, r.startMs);
    query.bind(at++, r.endMs);
    query.bind(at++, r.statusMs);
    query.bind(at++, r.eventSeq);
    query.bind(at++, r.submitterId);
    query.bind(at++, storedJsonText(r.billing));
    query.bind(at++, storedJsonText(r.usage));
    query.bind(at++, storedJsonText(r.usageTurn));
    // Here the position is first + 20: 21 for the update, which leaves 22 for the id, and 22 for
    // the insert.
    query.bind(at, r.payload);
}

} // namespace

// Only the paths are noted; nothing is touched on disk until open().
QvAgentTaskStore::QvAgentTaskStore(const std::string& dir) : dataDir(dir), dbPath(dir + "/tasks.db") {}

QvAgentTaskStore::~QvAgentTaskStore() { close(); }

void QvAgentTaskStore::setDataDir(const std::string& dir)
{
    // An open database keeps its directory, so that the paths go on naming the file in use. To
    // move, close() comes first.
    if (db)
        return;
    dataDir = dir;
    dbPath = dir + "/tasks.db";
}

bool QvAgentTaskStore::checkpoint() { return db && db->checkpoint(false); }

void QvAgentTaskStore::close()
{
    if (!db)
        return;
    db->checkpoint(true); // the log is emptied, not left for the next start
    db->close();
    db.reset();
}

// Needs a connection object, opened or not. The error text is copied before close() destroys the
// object it comes from, and the false result lets open() return this call directly.
bool QvAgentTaskStore::openFailed(const char* warning, std::string* error)
{
    const std::string text = db->errorString();
    if (error)
        *error = text;
    qvWarning() << warning << text;
    close();
    return false;
}

bool QvAgentTaskStore::open(std::string* error)
{
    // A repeated open() starts afresh and leaves no earlier connection behind.
    close();
    QvDir().mkpathOwnerOnly(dataDir);
    db = std::make_unique<QvSqlDatabase>();
    if (!db->open(dbPath, true))
        return openFailed("任务库打不开:", error);
    // Set before the first statements, so that the schema work too waits for a lock another
    // connection holds, where it would otherwise fail at once.
    db->setBusyTimeout(3000);
    // The chain indexes refer to both task tables and so come after kSchema.
    if (!db->useWriteAheadLog() || !db->exec(kSchema) || !db->exec(chainIndexes()))
        return openFailed("任务库初始化失败:", error);
    // Asked before kUsageSchema runs, since afterwards the table would exist in either case and
    // the backfill would not be known to be due.
    bool hadUsage = false;
    {
        QvSqlQuery probe;
        hadUsage =
            probe.prepare(*db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='usage_days'") && probe.step();
    }
    // The table and its sums are committed together. If the table alone reached the disk, the next
    // open() would find it and skip the backfill, and the older tasks would be missing from the
    // sums for good. On a failure the connection is closed, which rolls an unfinished transaction
    // back.
    if (!hadUsage
        && !(
            db->exec("BEGIN IMMEDIATE;") && db->exec(kUsageSchema) && db->exec(usageBackfill()) && db->exec("COMMIT;")))
        return openFailed("任务库用量表初始化失败:", error);
    return true;
}

bool QvAgentTaskStore::upsert(QvAgentTaskRecord& record)
{
    if (!db)
        return false;
    // A payload already there is written as it stands, so a change to the artifacts or history
    // reaches the payload column only if the payload was cleared before. The text built here stays
    // in the record and is used again by the next write.
    if (record.payload.empty()) {
        if (!payloadBuilder) {
            qvWarning() << "任务库缺少 payload 构造器, 写入跳过:" << record.taskId;
            return false;
        }
        record.payload = payloadBuilder(record);
    }
    // changes() counts the last statement that completed: it says something only about a
    // statement that did.
    QvSqlQuery update;
    // The update is tried first because it keeps the row's ord. SQLite counts a matched row as
    // changed even when its values are equal, so 0 changes means that no row has this id.
    if (update.prepare(*db, kUpdate)) {
        bindFields(update, 1, record);
        update.bind(22, record.taskId);
        update.step();
        if (update.isDone() && db->changes() > 0)
            return true;
    }
    // Also reached when the update failed. If the row does exist, the UNIQUE task_id makes the
    // insert fail, and no second row appears.
    QvSqlQuery insert;
    if (!insert.prepare(*db, kInsert)) {
        qvWarning() << "任务库写入准备失败:" << insert.errorString();
        return false;
    }
    insert.bind(1, record.taskId);
    bindFields(insert, 2, record);
    insert.step();
    if (!insert.isDone() || db->changes() < 1) {
        qvWarning() << "任务库写入失败:" << insert.errorString();
        return false;
    }
    return true;
}

// Counts tasks started at or after sinceMs, whether pruned or not. With sinceMs 1000, stored tasks
// started at 1000 and 1500 and a pruned one at 900 give 2. An empty submitter counts as 0 without
// a query.
int QvAgentTaskStore::countSubmits(const std::string& submitterId, const std::string& origin, int64_t sinceMs) const
{
    QvSqlQuery query;
    if (!db || submitterId.empty()
        || !query.prepare(*db,
            "SELECT (SELECT COUNT(*) FROM tasks WHERE submitter_id=?1 AND origin=?2 AND start_ms>=?3) + "
            "(SELECT COUNT(*) FROM pruned_tasks WHERE submitter_id=?1 AND origin=?2 AND start_ms>=?3 "
            "AND task_id NOT IN (SELECT task_id FROM tasks))"))
        return 0;
    // The numbered parameters occur in both subqueries, so three values fill six places.
    query.bind(1, submitterId);
    query.bind(2, origin);
    query.bind(3, sinceMs);
    return query.step() ? query.columnInt(0) : 0;
}

// Drops each stored task whose id is not in `keep`; an empty set drops them all.
void QvAgentTaskStore::prune(const std::set<std::string>& keep)
{
    if (!db)
        return;
    // The ids are collected and the query is ended before anything is deleted, as SQLite leaves it
    // undefined which rows a running SELECT still visits when its table changes.
    std::vector<std::string> drop;
    {
        QvSqlQuery ids;
        if (!ids.prepare(*db, "SELECT task_id FROM tasks"))
            return;
        while (ids.step()) {
            std::string id = ids.columnText(0);
            if (!keep.count(id))
                drop.push_back(std::move(id));
        }
    }
    // OR REPLACE covers an id that was pruned, stored again and is now pruned once more: the newer
    // figures take the place of the old row.
    QvSqlQuery retire;
    QvSqlQuery erase;
    if (drop.empty()
        || !retire.prepare(*db,
            std::string("INSERT OR REPLACE INTO pruned_tasks(ord, ") + kBillingColumns + ") SELECT ord, "
                + kBillingColumns + " FROM tasks WHERE task_id=?")
        || !erase.prepare(*db, "DELETE FROM tasks WHERE task_id=?"))
        return;
    // One transaction spares a commit for each statement, and other connections see the moves all
    // at once.
    db->exec("BEGIN IMMEDIATE;");
    for (const std::string& id : drop)
        for (QvSqlQuery* step : {&retire, &erase}) {
            // The copy has to run before the delete, as it reads the row the delete removes.
            // SQLite refuses new bindings on a statement that was stepped and not reset.
            step->reset();
            step->clearBindings();
            step->bind(1, id);
            step->step();
        }
    db->exec("COMMIT;");
}

bool QvAgentTaskStore::load(std::vector<QvAgentTaskRecord>& records, std::string* error) const
{
    // Cleared before the checks, so that a failed load leaves no rows of an earlier one in the
    // list.
    records.clear();
    if (!db)
        return false;
    QvSqlQuery query;
    if (!query.prepare(*db, kSelectAll)) {
        if (error)
            *error = query.errorString();
        qvWarning() << "任务库查询失败:" << query.errorString();
        return false;
    }
    while (query.step()) {
        QvAgentTaskRecord r;
        std::string* texts[] = {&r.taskId, &r.agentId, &r.state, &r.contextId, &r.project, &r.origin, &r.parentTaskId,
            &r.prompt, &r.verifyCmd, &r.error, &r.lastEventType};
        // The column index only moves forward, so the reads below must keep the order of
        // kSelectAll.
        int col = 0;
        for (std::string* text : texts)
            *text = query.columnText(col++);
        r.rounds = query.columnInt(col++);
        r.round = query.columnInt(col++);
        r.startMs = query.columnInt64(col++);
        r.endMs = query.columnInt64(col++);
        r.statusMs = query.columnInt64(col++);
        r.eventSeq = query.columnInt(col++);
        r.submitterId = query.columnText(col++);
        r.billing = jsonFromStoredText(query.columnText(col++));
        r.usage = jsonFromStoredText(query.columnText(col++));
        r.usageTurn = jsonFromStoredText(query.columnText(col++));
        // The payload is carried as text; parsing it is put off until ensureDetail() is called for
        // the record.
        r.payload = query.columnText(col);
        r.detailLoaded = false;
        // A task the last run left active stays so, waiting for the end its agent kept, until the
        // agent is known to have lost it. Any other state, an unknown one included, is final.
        r.interrupted = qvTaskStateActive(r.state);
        records.push_back(std::move(r));
    }
    return true;
}

bool QvAgentTaskStore::loadBillingRows(std::vector<QvAgentTaskRecord>& records) const
{
    return loadBillingRowsWhere(records, std::string(), std::string(), std::string());
}

bool QvAgentTaskStore::loadChainRows(
    const std::string& channelId, const std::string& botKey, std::vector<QvAgentTaskRecord>& records) const
{
    // The two ids are bound as values, while the shared expressions go into the text so that the
    // chain indexes apply.
    return loadBillingRowsWhere(records,
        std::string(" WHERE origin='chat' AND ") + kChainChannel + "=?1 AND " + kChainBot + "=?2", channelId, botKey);
}

bool QvAgentTaskStore::loadBillingRowsWhere(std::vector<QvAgentTaskRecord>& records, const std::string& where,
    const std::string& first, const std::string& second) const
{
    records.clear();
    QvSqlQuery query;
    const std::string columns = kBillingColumns;
    // The pruned half needs its own condition as well: with no filter it becomes " WHERE task_id
    // NOT IN ...", with one the filter followed by " AND task_id NOT IN ...".
    const std::string pruned = where.empty() ? std::string(" WHERE ") : where + " AND ";
    // Pruned rows kept their ord, so sorting by it restores the creation order across both tables.
    if (!db
        || !query.prepare(*db,
            "SELECT " + columns + " FROM (SELECT ord, " + columns + " FROM tasks" + where + " UNION ALL SELECT ord, "
                + columns + " FROM pruned_tasks" + pruned
                + "task_id NOT IN (SELECT task_id FROM tasks)) ORDER BY ord ASC"))
        return false;
    // The parameters exist only when there is a filter, and a non-empty `where` must use both ?1
    // and ?2. Each serves both halves of the union.
    if (!where.empty()) {
        query.bind(1, first);
        query.bind(2, second);
    }
    while (query.step())
        records.push_back(billingRowOf(query));
    return true;
}

// Expects the columns in the order of kBillingColumns. The other fields keep their defaults, so
// such a record is for reading figures: saving it would overwrite the task's remaining columns
// with those defaults.
QvAgentTaskRecord QvAgentTaskStore::billingRowOf(const QvSqlQuery& query)
{
    QvAgentTaskRecord r;
    r.taskId = query.columnText(0);
    r.agentId = query.columnText(1);
    r.state = query.columnText(2);
    r.contextId = query.columnText(3);
    r.origin = query.columnText(4);
    r.startMs = query.columnInt64(5);
    r.submitterId = query.columnText(6);
    r.billing = jsonFromStoredText(query.columnText(7));
    r.usage = jsonFromStoredText(query.columnText(8));
    return r;
}

bool QvAgentTaskStore::loadNewestBillingRows(
    const std::string& origin, int limit, std::vector<QvAgentTaskRecord>& records) const
{
    records.clear();
    // Each table through its index, then merged: the cost follows the limit, not the history.
    const std::string columns = kBillingColumns;
    for (const char* table : {"tasks", "pruned_tasks"}) {
        QvSqlQuery query;
        // Only the pruned half leaves out ids that are still in tasks, so a task in both appears
        // once.
        const std::string pruned =
            std::string(table) == "pruned_tasks" ? " AND task_id NOT IN (SELECT task_id FROM tasks)" : "";
        if (!db
            || !query.prepare(*db,
                "SELECT " + columns + " FROM " + table + " WHERE origin=?1" + pruned
                    + " ORDER BY start_ms DESC LIMIT ?2"))
            return false;
        query.bind(1, origin);
        query.bind(2, limit);
        while (query.step())
            records.push_back(billingRowOf(query));
    }
    // Each table gave its own newest rows, so the newest of both together are among them. With
    // limit 2, starts of 90 and 70 from tasks and 80 and 60 from pruned_tasks sort to 90, 80, 70,
    // 60 and are cut to 90 and 80. Equal starts keep the tasks row first.
    std::stable_sort(records.begin(), records.end(),
        [](const QvAgentTaskRecord& a, const QvAgentTaskRecord& b) { return a.startMs > b.startMs; });
    // A negative LIMIT means no limit to SQLite, so the clamp to 0 is what makes such a call end
    // with an empty list; it also keeps the cast from turning it into a huge size.
    if (records.size() > size_t(std::max(limit, 0)))
        records.resize(size_t(std::max(limit, 0)));
    return true;
}

// Gives the day as YYYY-MM-DD in the local time zone, or empty text when the conversion fails.
// Where local time is UTC, 86400000 gives 1970-01-02.
std::string QvAgentTaskStore::localDay(int64_t wallMs)
{
    const time_t seconds = static_cast<time_t>(wallMs / 1000);
    struct tm local;
    char text[16] = {0};
    if (!localtime_r(&seconds, &local) || std::strftime(text, sizeof text, "%Y-%m-%d", &local) == 0)
        return std::string();
    return text;
}

// Adds the figures to the row of their origin, submitter, bot and day, or starts that row with
// them. A row with 2 uses and cost 0.5, given 1 use and cost 0.25, becomes 3 and 0.75. As this is
// one statement, no other writer can come between reading the old sum and writing the new one.
bool QvAgentTaskStore::addUsage(const QvTaskUsageDay& f)
{
    QvSqlQuery query;
    if (!db
        || !query.prepare(*db,
            "INSERT INTO usage_days(origin, submitter_id, bot_key, day, uses, requests, prompt, cached, completion, "
            "cost) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(origin, submitter_id, bot_key, day) DO "
            "UPDATE SET uses=uses+?5, requests=requests+?6, prompt=prompt+?7, cached=cached+?8, "
            "completion=completion+?9, cost=cost+?10"))
        return false;
    // The two loops and the last bind fill ?1 to ?10 in the order of the column list.
    int at = 1;
    for (const std::string* text : {&f.origin, &f.submitterId, &f.botKey, &f.day})
        query.bind(at++, *text);
    for (const int64_t number : {f.uses, f.requests, f.prompt, f.cached, f.completion})
        query.bind(at++, number);
    query.bind(at, f.cost);
    query.step();
    if (!query.isDone()) {
        qvWarning() << "任务库用量写入失败:" << query.errorString();
        return false;
    }
    return true;
}

bool QvAgentTaskStore::loadUsageDays(const std::string& origin, std::vector<QvTaskUsageDay>& rows) const
{
    rows.clear();
    QvSqlQuery query;
    if (!db
        || !query.prepare(*db,
            "SELECT submitter_id, bot_key, day, uses, requests, prompt, cached, completion, cost FROM usage_days "
            "WHERE origin=? ORDER BY submitter_id, bot_key, day"))
        return false;
    query.bind(1, origin);
    while (query.step()) {
        QvTaskUsageDay row;
        // The origin is the filter and the same for each row, so it is not selected and comes from
        // the argument.
        row.origin = origin;
        row.submitterId = query.columnText(0);
        row.botKey = query.columnText(1);
        row.day = query.columnText(2);
        row.uses = query.columnInt64(3);
        row.requests = query.columnInt64(4);
        row.prompt = query.columnInt64(5);
        row.cached = query.columnInt64(6);
        row.completion = query.columnInt64(7);
        row.cost = query.columnDouble(8);
        rows.push_back(std::move(row));
    }
    return true;
}

// Adds up the rows of one submitter's bots for the day: 2 uses with one bot and 3 with another
// give 5. The day must be written as localDay() writes it, since it is compared as text.
int64_t QvAgentTaskStore::countUses(
    const std::string& submitterId, const std::string& origin, const std::string& day) const
{
    QvSqlQuery query;
    // SUM over no rows is null in SQL; COALESCE turns that into 0.
    if (!db || submitterId.empty()
        || !query.prepare(
            *db, "SELECT COALESCE(SUM(uses), 0) FROM usage_days WHERE origin=? AND submitter_id=? AND day=?"))
        return 0;
    query.bind(1, origin);
    query.bind(2, submitterId);
    query.bind(3, day);
    return query.step() ? query.columnInt64(0) : 0;
}

// Empty text stands for no database, a failed query and an unknown id alike; ensureDetail() takes
// each as a record without stored detail.
std::string QvAgentTaskStore::storedPayload(const std::string& taskId) const
{
    QvSqlQuery query;
    if (!db || !query.prepare(*db, "SELECT payload_json FROM tasks WHERE task_id=?"))
        return std::string();
    query.bind(1, taskId);
    return query.step() ? query.columnText(0) : std::string();
}

void QvAgentTaskStore::ensureDetail(QvAgentTaskRecord& record) const
{
    if (record.detailLoaded)
        return;
    // Set before anything is read, so a record with a missing or unreadable payload is not tried
    // again at each call.
    record.detailLoaded = true;
    // A record whose detail was let go reads it back.
    if (record.payload.empty())
        record.payload = storedPayload(record.taskId);
    if (record.payload.empty())
        return;
    const Json::Value payload = jsonFromStoredText(record.payload);
    if (payload.isObject()) {
        // A member of another type than expected reads as absent.
        const Json::Value& stored = payload["metadata"];
        const Json::Value metadata = stored.isObject() ? stored : Json::Value(Json::objectValue);
        record.artifacts = arrayOrEmpty(payload["artifacts"]);
        record.history = arrayOrEmpty(payload["history"]);
        // The usage from its own column goes first; the payload's copy fills in only where the
        // column gave no object. The same holds for the last turn's usage below.
        if (!record.usage.isObject())
            record.usage = metadata.get("usage", Json::Value());
        if (!record.usageTurn.isObject())
            record.usageTurn = metadata.get("usage_turn", Json::Value());
        const Json::Value& seq = metadata["eventSeq"];
        record.eventSeq = seq.isInt() ? seq.asInt() : 0;
    }
    // The next write rebuilds the payload from the record's fields.
    record.payload.clear();
}
