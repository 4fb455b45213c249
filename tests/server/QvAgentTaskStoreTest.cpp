/*
 * Exercises the task store against real SQLite files in temporary directories and looks at each
 * write from two sides: through the store's own reads, and through raw SQL on the same file.
 * Records come from one helper, go in by upsert, and come back as full rows, billing rows, chain
 * rows or submit counts. Pruning takes a row out of the tasks table, while the billing, chain and
 * count reads still find it in pruned_tasks. A store has to be open before its table can be used,
 * but ensureDetail works on a record alone.
 */
#include "server/QvAgentTaskStore.h"

#include "QvCore/QvSqlDatabase.h"
#include "server/QvServerHttp.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

namespace {

// The numbers set here all differ, so two columns swapped in a write or a read show up. Texts
// built from the id, such as agent-a and ctx-a for "a", tell one row from another.
QvAgentTaskRecord taskRecord(const std::string& id, const std::string& state = "TASK_STATE_COMPLETED")
{
    QvAgentTaskRecord r;
    r.taskId = id;
    r.agentId = "agent-" + id;
    r.state = state;
    r.contextId = "ctx-" + id;
    r.project = "proj";
    r.origin = "user";
    r.parentTaskId = "parent";
    // The single quotes would end an SQL literal if the text were pasted into a statement, and the
    // Chinese characters check that UTF-8 survives the round trip.
    r.prompt = "写一个函数 'quoted'";
    r.verifyCmd = "make test";
    r.error = "boom";
    r.lastEventType = "reply";
    r.rounds = 3;
    r.round = 1;
    r.startMs = 1000;
    r.endMs = 2000;
    r.statusMs = 1500;
    r.eventSeq = 7;
    r.submitterId = "u1";
    r.usage["prompt_tokens"] = 11;
    r.usageTurn["prompt_tokens"] = 5;
    r.billing["channelId"] = "c1";
    // A filled payload lets upsert work without a payloadBuilder; an empty one would be refused.
    r.payload = R"({"history":[]})";
    return r;
}

// A store opened in a temporary directory.
struct OpenStore
{
    // Members are built in this order and destroyed in reverse, so the directory exists before the
    // store gets its path and outlives the open database. The data subdirectory is left for open
    // to create.
    QvTestTempDir dir{"qvtasks"};
    QvAgentTaskStore store{dir.path() + "/data"};

    // A constructor cannot use ASSERT, which returns from the function, so a failed open is
    // recorded here and the test carries on.
    OpenStore()
    {
        std::string error;
        EXPECT_TRUE(store.open(&error)) << error;
    }
    // Goes past the store to the file, so it shows what was really committed. Rows come back one
    // to a line with | between columns.
    std::string sql(const std::string& text) const { return sqlite(store.databasePath(), text); }
    std::vector<QvAgentTaskRecord> load()
    {
        std::vector<QvAgentTaskRecord> records;
        std::string error;
        EXPECT_TRUE(store.load(records, &error)) << error;
        return records;
    }
};

} // namespace

TEST(QvAgentTaskStore, OpensAMissingDirectoryWithTheSchemaAndKeepsRowsAcrossOpens)
{
    OpenStore s;
    // Sorting makes the list independent of creation order, and the name filter leaves out the
    // indexes SQLite makes by itself, whose names start with sqlite_autoindex.
    EXPECT_EQ(s.sql("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='tasks' AND name LIKE 'idx_%' "
                    "ORDER BY name;"),
        "idx_tasks_agent_state\nidx_tasks_chain\nidx_tasks_context\nidx_tasks_origin_start\nidx_tasks_origin_status\n"
        "idx_tasks_status\nidx_tasks_submit_origin\n");
    // WAL mode is recorded in the database file, which is why a query from outside the store can
    // see it.
    EXPECT_EQ(s.sql("PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(s.sql("SELECT count(*) FROM pragma_table_info('tasks');"), "23\n");
    QvAgentTaskRecord r = taskRecord("t1");
    ASSERT_TRUE(s.store.upsert(r));

    // Moving the directory of an open store does nothing; a second open keeps the table.
    const std::string path = s.store.databasePath();
    s.store.setDataDir(s.dir.path() + "/elsewhere");
    EXPECT_EQ(s.store.databasePath(), path);
    EXPECT_TRUE(s.store.open());
    EXPECT_EQ(s.sql("SELECT task_id FROM tasks;"), "t1\n");
}

TEST(QvAgentTaskStore, UpsertInsertsThenUpdatesTheSameRowWithEveryColumn)
{
    OpenStore s;
    QvAgentTaskRecord first = taskRecord("a");
    QvAgentTaskRecord second = taskRecord("b");
    ASSERT_TRUE(s.store.upsert(first));
    ASSERT_TRUE(s.store.upsert(second));
    first.state = "TASK_STATE_FAILED";
    first.error = "它坏了";
    first.endMs = 9000;
    first.usage = 42; // neither object nor array: stored empty
    ASSERT_TRUE(s.store.upsert(first));

    // Row a keeps ord 1 after its second write: the upsert changes the row in place, and the order
    // in which tasks load does not shift when one is updated.
    EXPECT_EQ(s.sql("SELECT ord, task_id, state, error, end_ms FROM tasks ORDER BY ord;"),
        "1|a|TASK_STATE_FAILED|它坏了|9000\n2|b|TASK_STATE_COMPLETED|boom|2000\n");
    // The two bars with nothing between them are usage_json, emptied by the value 42. The other
    // columns still carry what taskRecord("a") set.
    EXPECT_EQ(s.sql("SELECT agent_id, context_id, project, origin, parent_task_id, prompt, verify_cmd, "
                    "last_event_type, rounds, round, start_ms, status_ms, event_seq, submitter_id, billing_json, "
                    "usage_json, usage_turn_json, payload_json FROM tasks WHERE task_id='a';"),
        "agent-a|ctx-a|proj|user|parent|写一个函数 'quoted'|make test|reply|3|1|1000|1500|7|u1|{\"channelId\":\"c1\"}||"
        "{\"prompt_tokens\":5}|{\"history\":[]}\n");

    const std::vector<QvAgentTaskRecord> rows = s.load();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].usage.isNull());
    EXPECT_EQ(rows[0].usageTurn["prompt_tokens"].asInt(), 5);
    EXPECT_EQ(rows[0].billing["channelId"].asString(), "c1");
    EXPECT_EQ(rows[0].payload, R"({"history":[]})");
    // load hands over the payload as raw text and leaves the flag false; ensureDetail parses it
    // when the details are needed.
    EXPECT_FALSE(rows[0].detailLoaded);
    EXPECT_EQ(rows[1].taskId, "b");
}

// An upsert calls the builder when the record's payload is empty and leaves the text in the
// record, so the next upsert stores that text as it is. The event_seq column therefore moves on to
// 8 while the payload still says 7.
TEST(QvAgentTaskStore, PayloadIsBuiltOnceAndWithoutABuilderNothingIsWritten)
{
    OpenStore s;
    QvAgentTaskRecord r = taskRecord("p");
    r.payload.clear();
    {
        QvTestLogSink log;
        EXPECT_FALSE(s.store.upsert(r));
        EXPECT_TRUE(log.holds("任务库缺少 payload 构造器, 写入跳过:"));
        EXPECT_TRUE(log.holds("p"));
    }
    EXPECT_EQ(s.sql("SELECT count(*) FROM tasks;"), "0\n");

    int built = 0;
    // The text carries the eventSeq of the moment it was built, which shows later whether it was
    // built again.
    s.store.payloadBuilder = [&](QvAgentTaskRecord& record) {
        ++built;
        return R"({"metadata":{"eventSeq":)" + std::to_string(record.eventSeq) + "}}";
    };
    ASSERT_TRUE(s.store.upsert(r));
    r.eventSeq = 8;
    ASSERT_TRUE(s.store.upsert(r));
    EXPECT_EQ(built, 1);
    EXPECT_EQ(r.payload, R"({"metadata":{"eventSeq":7}})");
    EXPECT_EQ(s.sql("SELECT event_seq, payload_json FROM tasks;"), "8|{\"metadata\":{\"eventSeq\":7}}\n");
}

// A write that the database refuses as busy never completed, so the changes reported then are
// those of the statement before: the upsert must not count them as its own.
TEST(QvAgentTaskStore, AWriteThatDoesNotCompleteIsNoSuccess)
{
    OpenStore s;
    QvAgentTaskRecord r = taskRecord("t");
    // Leaves one change behind on the store's connection, the old count that the refused write
    // below must not take for its own.
    ASSERT_TRUE(s.store.upsert(r));
    QvSqlDatabase other;
    ASSERT_TRUE(other.open(s.store.databasePath()));
    // BEGIN IMMEDIATE takes the write lock at once, before any statement writes. In WAL mode
    // others can still read, but the store's write is refused until the COMMIT.
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE;"));
    r.state = "TASK_STATE_REJECTED";
    {
        QvTestLogSink log;
        EXPECT_FALSE(s.store.upsert(r));
        EXPECT_TRUE(log.holds("任务库写入失败:"));
    }
    ASSERT_TRUE(other.exec("COMMIT;"));
    EXPECT_EQ(s.sql("SELECT state FROM tasks;"), "TASK_STATE_COMPLETED\n");
    // The refused write leaves nothing behind that blocks a retry: the same record goes in once
    // the lock is gone.
    EXPECT_TRUE(s.store.upsert(r));
    EXPECT_EQ(s.sql("SELECT state FROM tasks;"), "TASK_STATE_REJECTED\n");
}

TEST(QvAgentTaskStore, ARestartMarksTheTasksLeftActiveInterruptedAndKeepsEveryState)
{
    // The order matters: the loop below expects the first four states, and no others, to be marked
    // interrupted. TASK_STATE_UNSPECIFIED at index 4 is already outside that group.
    const char* const states[] = {"TASK_STATE_WORKING", "TASK_STATE_SUBMITTED", "TASK_STATE_INPUT_REQUIRED",
        "TASK_STATE_AUTH_REQUIRED", "TASK_STATE_UNSPECIFIED", "TASK_STATE_COMPLETED", "TASK_STATE_FAILED",
        "TASK_STATE_CANCELED", "TASK_STATE_REJECTED"};
    QvTestTempDir dir("qvtasks");
    {
        // This store ends with the block, so the one opened afterwards stands for a new process
        // finding the old file.
        QvAgentTaskStore store(dir.path());
        ASSERT_TRUE(store.open());
        int n = 0;
        for (const char* state : states) {
            QvAgentTaskRecord r = taskRecord("t" + std::to_string(++n), state);
            ASSERT_TRUE(store.upsert(r));
        }
    }
    // The full text of the rows, taken before the second open, is compared again after loading. It
    // shows that interrupted is worked out on the loaded record and not written to the table.
    const std::string rowsBefore = sqlite(dir.path() + "/tasks.db", "SELECT * FROM tasks ORDER BY ord;");

    QvAgentTaskStore store(dir.path());
    ASSERT_TRUE(store.open());
    std::vector<QvAgentTaskRecord> rows;
    ASSERT_TRUE(store.load(rows));
    ASSERT_EQ(rows.size(), 9u);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].taskId);
        EXPECT_EQ(rows[i].taskId, "t" + std::to_string(i + 1));
        EXPECT_EQ(rows[i].state, states[i]);
        EXPECT_EQ(rows[i].error, "boom");
        EXPECT_EQ(rows[i].endMs, 2000);
        EXPECT_EQ(rows[i].interrupted, i < 4) << "waiting for the end its agent kept";
    }
    // Loading changes nothing stored.
    EXPECT_EQ(sqlite(dir.path() + "/tasks.db", "SELECT * FROM tasks ORDER BY ord;"), rowsBefore);

    std::vector<QvAgentTaskRecord> billing;
    ASSERT_TRUE(store.loadBillingRows(billing));
    ASSERT_EQ(billing.size(), 9u);
    EXPECT_EQ(billing[0].state, "TASK_STATE_WORKING");
    EXPECT_EQ(billing[0].billing["channelId"].asString(), "c1");
    EXPECT_EQ(billing[0].usage["prompt_tokens"].asInt(), 11);
    // A billing row is not a full record: its prompt stays empty although the table holds one.
    EXPECT_EQ(billing[0].prompt, "");
}

TEST(QvAgentTaskStore, StoredJsonThatDoesNotReadLoadsAsNull)
{
    OpenStore s;
    // Raw SQL puts in texts that upsert would not produce. They reach null in three ways:
    // '{broken' fails to parse, 'null' parses to null, and '' holds nothing.
    s.sql("INSERT INTO tasks(task_id, state, billing_json, usage_json, usage_turn_json, payload_json) "
          "VALUES('x', 'TASK_STATE_COMPLETED', '{broken', 'null', '', 'not json');");
    const std::vector<QvAgentTaskRecord> rows = s.load();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].billing.isNull());
    EXPECT_TRUE(rows[0].usage.isNull());
    EXPECT_TRUE(rows[0].usageTurn.isNull());
    // The payload is not parsed on loading, so even a text that is no JSON comes through
    // unchanged.
    EXPECT_EQ(rows[0].payload, "not json");
}

// The argument lists the ids to keep, not the ids to delete.
TEST(QvAgentTaskStore, PruneDeletesEveryRowNotKept)
{
    OpenStore s;
    for (const char* id : {"a", "b", "c"}) {
        QvAgentTaskRecord r = taskRecord(id);
        ASSERT_TRUE(s.store.upsert(r));
    }
    // An id without a row is ignored, and all three rows stay.
    s.store.prune({"a", "b", "c", "unknown"});
    EXPECT_EQ(s.sql("SELECT count(*) FROM tasks;"), "3\n");
    s.store.prune({"b"});
    EXPECT_EQ(s.sql("SELECT task_id FROM tasks;"), "b\n");
    // An empty list keeps nothing, so it clears the table. A caller must not pass a list that it
    // merely failed to fill.
    s.store.prune({});
    EXPECT_EQ(s.sql("SELECT count(*) FROM tasks;"), "0\n");
}

TEST(QvAgentTaskStore, CountSubmitsCountsFromTheGivenTimeOn)
{
    OpenStore s;
    struct Row
    {
        const char* id;
        const char* submitter;
        const char* origin;
        int64_t start;
    };
    // Rows 1 and 2 are the ones to count for u1 and chat. Row 3 differs in origin, row 4 in
    // submitter, and row 5 has no submitter.
    for (const Row& row : {Row{"1", "u1", "chat", 100}, Row{"2", "u1", "chat", 200}, Row{"3", "u1", "user", 300},
             Row{"4", "u2", "chat", 300}, Row{"5", "", "chat", 300}}) {
        QvAgentTaskRecord r = taskRecord(row.id);
        r.submitterId = row.submitter;
        r.origin = row.origin;
        r.startMs = row.start;
        ASSERT_TRUE(s.store.upsert(r));
    }
    // The start time is inclusive: from 100 both rows count, from 101 only the one at 200, and
    // from 201 none.
    EXPECT_EQ(s.store.countSubmits("u1", "chat", 100), 2);
    EXPECT_EQ(s.store.countSubmits("u1", "chat", 101), 1);
    EXPECT_EQ(s.store.countSubmits("u1", "chat", 201), 0);
    EXPECT_EQ(s.store.countSubmits("u1", "user", 0), 1);
    // An empty submitter counts as nobody: the answer is 0 although row 5 would match by plain
    // comparison.
    EXPECT_EQ(s.store.countSubmits("", "chat", 0), 0);
}

TEST(QvAgentTaskStore, EnsureDetailMovesThePayloadIntoTheRecordOnce)
{
    // This store is never opened, since ensureDetail needs only the record.
    QvAgentTaskStore store("");
    QvAgentTaskRecord r;
    r.detailLoaded = false;
    // Usage is already an object, so the payload's "theirs" is not taken over, while usageTurn is
    // still null and gets filled from the payload.
    r.usage["mine"] = 1;
    r.payload = R"({"artifacts":[{"artifactId":"reply"},"plain"],"history":[{"role":"ROLE_USER"}],)"
                R"("metadata":{"usage":{"theirs":2},"usage_turn":{"turn":3},"eventSeq":12}})";
    store.ensureDetail(r);
    EXPECT_TRUE(r.detailLoaded);
    EXPECT_EQ(toJsonLine(r.artifacts), R"([{"artifactId":"reply"},"plain"])");
    EXPECT_EQ(toJsonLine(r.history), R"([{"role":"ROLE_USER"}])");
    EXPECT_TRUE(r.usage.isMember("mine")) << "an object already there stays";
    EXPECT_EQ(r.usageTurn["turn"].asInt(), 3);
    EXPECT_EQ(r.eventSeq, 12);
    // The text is dropped once its parts are in the record, so the same data is not held twice.
    EXPECT_EQ(r.payload, "");

    // Already loaded: nothing happens.
    r.payload = R"({"history":[]})";
    store.ensureDetail(r);
    EXPECT_EQ(r.history.size(), 1u);
    EXPECT_EQ(r.payload, R"({"history":[]})");

    // A payload that is not an object changes only the payload and the flag; members of other
    // types read as absent.
    struct Case
    {
        const char* payload;
        size_t artifacts;
        int eventSeq;
    };
    // Each record starts with one artifact and eventSeq 4. The first two payloads are no objects,
    // so 1 and 4 remain. The last two are objects, so both fields are overwritten: artifacts of
    // the wrong type or missing become empty, and a missing eventSeq or the text "9" becomes 0.
    for (const Case& c :
        {Case{"not json", 1, 4}, Case{"[1,2]", 1, 4}, Case{R"({"metadata":5,"history":"x","artifacts":{}})", 0, 0},
            Case{R"({"metadata":{"eventSeq":"9"}})", 0, 0}}) {
        SCOPED_TRACE(c.payload);
        QvAgentTaskRecord other;
        other.detailLoaded = false;
        other.artifacts.append("kept");
        other.eventSeq = 4;
        other.payload = c.payload;
        store.ensureDetail(other);
        EXPECT_TRUE(other.detailLoaded);
        EXPECT_EQ(other.payload, "");
        EXPECT_EQ(other.artifacts.size(), c.artifacts);
        EXPECT_EQ(other.eventSeq, c.eventSeq);
    }
}

TEST(QvAgentTaskStore, AClosedStoreWritesAndReadsNothing)
{
    QvTestTempDir dir("qvtasks");
    // A directory where the file should be: the database cannot open.
    ASSERT_EQ(dir.shell("mkdir -p data/tasks.db"), 0);
    QvAgentTaskStore store(dir.path() + "/data");
    std::string error;
    {
        QvTestLogSink log;
        EXPECT_FALSE(store.open(&error));
        EXPECT_TRUE(log.holds("任务库打不开:"));
    }
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(store.isOpen());

    QvAgentTaskRecord r = taskRecord("t");
    EXPECT_FALSE(store.upsert(r));
    store.prune({});
    // A closed store answers 0, which a caller cannot tell from a submitter without tasks; isOpen
    // makes the difference.
    EXPECT_EQ(store.countSubmits("u1", "user", 0), 0);
    // The vector starts with one entry to show that a failed load also empties it, so no old rows
    // pass for loaded ones.
    std::vector<QvAgentTaskRecord> rows(1);
    EXPECT_FALSE(store.load(rows));
    EXPECT_TRUE(rows.empty());
    rows.resize(1);
    EXPECT_FALSE(store.loadBillingRows(rows));
    EXPECT_TRUE(rows.empty());
}

TEST(QvAgentTaskStore, PrunedTasksStillCountForTheQuotaAndTheBillingRows)
{
    OpenStore s;
    for (const char* id : {"old", "kept", "gone"}) {
        QvAgentTaskRecord r = taskRecord(id);
        r.origin = "chat";
        // "old" starts at 100, "kept" and "gone" at 300, so a bound of 200 splits them.
        r.startMs = id[0] == 'o' ? 100 : 300;
        ASSERT_TRUE(s.store.upsert(r));
    }
    s.store.prune({"kept"});
    EXPECT_EQ(s.sql("SELECT task_id FROM tasks;"), "kept\n");
    // The count adds both tables: one live row and two pruned ones. From 200 on it is "kept" and
    // "gone", one from each table.
    EXPECT_EQ(s.store.countSubmits("u1", "chat", 0), 3);
    EXPECT_EQ(s.store.countSubmits("u1", "chat", 200), 2);
    std::vector<QvAgentTaskRecord> rows;
    ASSERT_TRUE(s.store.loadBillingRows(rows));
    ASSERT_EQ(rows.size(), 3u);
    // Live and pruned rows form one list in the order they were first stored: the live "kept" sits
    // between the two pruned ones.
    EXPECT_EQ(rows[0].taskId, "old");
    EXPECT_EQ(rows[2].taskId, "gone");
    EXPECT_EQ(rows[2].billing["channelId"].asString(), "c1");
    EXPECT_EQ(rows[2].usage["prompt_tokens"].asInt(), 11);

    // A task stored again under a pruned id counts once, as its live row.
    QvAgentTaskRecord again = taskRecord("gone");
    again.origin = "chat";
    again.startMs = 400;
    ASSERT_TRUE(s.store.upsert(again));
    EXPECT_EQ(s.store.countSubmits("u1", "chat", 0), 3);
    ASSERT_TRUE(s.store.loadBillingRows(rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].startMs, 400);
    s.store.prune({});
    // "gone" appears once and with 400: pruning it a second time replaces its earlier pruned row
    // with start 300 instead of adding another.
    EXPECT_EQ(s.sql("SELECT count(*) FROM tasks; SELECT task_id, start_ms FROM pruned_tasks ORDER BY ord;"),
        "0\nold|100\nkept|300\ngone|400\n");
    EXPECT_EQ(s.store.countSubmits("u1", "chat", 0), 3);
}

TEST(QvAgentTaskStore, AChainsTasksComeThroughAnIndexPrunedOnesIncluded)
{
    OpenStore s;
    struct Row
    {
        const char* id;
        const char* origin;
        const char* billing;
    };
    // A row matches on origin chat, channelId and botKey together. For c1 and b1 that is a and f;
    // b has another bot, c another origin, d another channel, and e a number as its channel.
    const Row rows[] = {{"a", "chat", R"({"channelId":"c1","botKey":"b1","lastMsgSeq":3})"},
        {"b", "chat", R"({"channelId":"c1","botKey":"b2"})"}, {"c", "user", R"({"channelId":"c1","botKey":"b1"})"},
        {"d", "chat", R"({"channelId":"c2","botKey":"b1"})"}, {"e", "chat", R"({"channelId":1,"botKey":"b1"})"},
        {"f", "chat", R"({"channelId":"c1","botKey":"b1"})"}};
    for (const Row& row : rows) {
        QvAgentTaskRecord r = taskRecord(row.id);
        r.origin = row.origin;
        // Drops the billing that taskRecord set, so that nothing but the row's own text is stored.
        r.billing = Json::Value();
        ASSERT_TRUE(parseJsonText(row.billing, r.billing));
        ASSERT_TRUE(s.store.upsert(r));
    }
    // A billing text that is no JSON neither fails the write nor matches.
    s.sql("INSERT INTO tasks(task_id, origin, billing_json, payload_json) VALUES('g', 'chat', '{broken', '{}');");
    // Keeps f and g and prunes a to e, so the matches asked for below lie in both tables.
    s.store.prune({"f", "g"});
    // Writes each id followed by its lastMsgSeq if that is an integer, so "a3" proves that a
    // pruned row still brings its billing along.
    const auto ids = [&s](const char* channel, const char* bot) {
        std::vector<QvAgentTaskRecord> found;
        EXPECT_TRUE(s.store.loadChainRows(channel, bot, found));
        std::string out;
        for (const QvAgentTaskRecord& r : found)
            out += r.taskId + (r.billing["lastMsgSeq"].isInt() ? r.billing["lastMsgSeq"].asString() : "") + " ";
        return out;
    };
    EXPECT_EQ(ids("c1", "b1"), "a3 f ");
    EXPECT_EQ(ids("c1", "b2"), "b ");
    // The text "1" does not match the JSON number 1 in row e: no conversion takes place.
    EXPECT_EQ(ids("1", "b1"), "");
    EXPECT_EQ(ids("c3", "b1"), "");
}
