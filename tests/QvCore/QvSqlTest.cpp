/*
 * Drives the SQLite wrapper through real databases, some in memory and some as files in a
 * temporary directory. A connection is opened first, then a query is prepared on it, bound,
 * stepped and read by column. Because step returns false both at the end of the rows and on
 * failure, the tests pair it with isDone or errorString to tell the two apart. The later tests
 * cover what the connection shares between queries: locks against other connections, and compiled
 * statements that are kept by their text and handed out again.
 */
#include "QvCore/QvSqlDatabase.h"
#include "QvCore/QvSqlQuery.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class QvSqlTest : public ::testing::Test
{
protected:
    std::string file(const std::string& name) const { return m_dir.file(name); }

    // GoogleTest builds a new fixture for each test, so each one gets its own directory object.
    QvTestTempDir m_dir;
};

} // namespace

TEST_F(QvSqlTest, FileDatabaseInWalModeReadByTheCommandLineTool)
{
    QvSqlDatabase db;
    ASSERT_TRUE(db.open(file("t.db"))) << db.errorString();
    EXPECT_EQ(db.path(), file("t.db"));
    db.setBusyTimeout(3000);
    ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")) << db.errorString();
    ASSERT_TRUE(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, n INTEGER, x REAL, b BLOB)"));

    QvSqlQuery q;
    ASSERT_TRUE(q.prepare(db, "INSERT INTO t(name, n, x, b) VALUES(?, ?, ?, ?)")) << q.errorString();
    // The explicit length keeps the embedded NUL; built from the literal alone, the string would
    // end after "a".
    std::string withNul("a\0b", 3);
    EXPECT_TRUE(q.bind(1, withNul));
    // 2^40 does not fit in 32 bits, so a value cut to int on the way in or out would show.
    EXPECT_TRUE(q.bind(2, int64_t(1) << 40));
    EXPECT_TRUE(q.bind(3, 2.5));
    EXPECT_TRUE(q.bind(4, "\x01\x02", 2));
    // The statement has four placeholders, so index 9 is refused. The four good bindings stay in
    // place for the step below.
    EXPECT_FALSE(q.bind(9, 1));
    // An INSERT gives no row, so step returns false even on success; isDone is what proves it ran.
    EXPECT_FALSE(q.step());
    EXPECT_TRUE(q.isDone());
    EXPECT_EQ(db.changes(), 1);
    EXPECT_EQ(db.lastInsertRowId(), 1);
    // In SQLite a reset rewinds the statement but leaves its bindings. Clearing them as well makes
    // the second row NULL in every column but id, which the reads of row two rely on.
    q.reset();
    q.clearBindings();
    EXPECT_FALSE(q.step());
    EXPECT_TRUE(q.isDone());
    EXPECT_EQ(db.lastInsertRowId(), 2);

    ASSERT_TRUE(q.prepare(db, "SELECT name, n, x, b FROM t ORDER BY id"));
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.columnCount(), 4);
    EXPECT_EQ(q.columnText(0), withNul);
    EXPECT_EQ(q.columnInt64(1), int64_t(1) << 40);
    EXPECT_DOUBLE_EQ(q.columnDouble(2), 2.5);
    // Starts at -1 so that a size of 2 can only have been written by columnBlob.
    int size = -1;
    const void* blob = q.columnBlob(3, &size);
    ASSERT_EQ(size, 2);
    EXPECT_EQ(std::string(static_cast<const char*>(blob), 2), "\x01\x02");
    ASSERT_TRUE(q.step());
    EXPECT_TRUE(q.columnIsNull(0));
    // NULL reads as an empty string or 0, so columnIsNull is the way to tell it from a stored ""
    // or 0.
    EXPECT_EQ(q.columnText(0), "");
    EXPECT_EQ(q.columnInt(1), 0);
    EXPECT_FALSE(q.step());
    EXPECT_TRUE(q.isDone());
    EXPECT_EQ(q.errorString(), "");
    q.finalize();

    // WAL mode is recorded in the file, so a separate process sees it too. max(x) skips the NULL
    // of row two and gives 2.5.
    EXPECT_EQ(qvTestRun("sqlite3 '" + file("t.db") + "' 'PRAGMA journal_mode; SELECT count(*), max(x) FROM t'"),
        "wal\n2|2.5\n");
}

TEST_F(QvSqlTest, PrepareTakesOnlyTheFirstStatement)
{
    QvSqlDatabase db;
    ASSERT_TRUE(db.openInMemory());
    ASSERT_TRUE(db.exec("CREATE TABLE t(v)"));
    QvSqlQuery q;
    ASSERT_TRUE(q.prepare(db, "INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)"));
    EXPECT_FALSE(q.step());
    ASSERT_TRUE(q.prepare(db, "SELECT count(*) FROM t"));
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.columnInt(0), 1);

    // Text without a statement is no prepare error, yet it leaves nothing to run: the query counts
    // as unprepared and the complaint comes from step.
    for (const char* empty : {"", "-- only a comment"}) {
        EXPECT_TRUE(q.prepare(db, empty)) << empty;
        EXPECT_FALSE(q.isPrepared());
        EXPECT_FALSE(q.step());
        EXPECT_EQ(q.errorString(), "step on an unprepared query");
    }
    EXPECT_FALSE(q.prepare(db, "SELEC 1"));
    EXPECT_EQ(q.errorString().rfind("prepare failed: ", 0), 0u) << q.errorString();
    EXPECT_NE(q.errorString().find("syntax error"), std::string::npos);
    EXPECT_FALSE(q.isPrepared());

    // Statements run one after another up to the first failure, and the earlier ones stay. The row
    // 3 joins the row 1 from above, hence the count of 2 at the end.
    EXPECT_FALSE(db.exec("INSERT INTO t VALUES(3); INSERT INTO missing VALUES(1)"));
    EXPECT_EQ(db.errorString(), "no such table: missing");
    // The given text goes in front of SQLite's own message. On a connection that was never opened
    // there is none, and the text stands alone, as the next test shows with "plain".
    db.setError("store failed");
    EXPECT_EQ(db.errorString(), "store failed: no such table: missing");
    ASSERT_TRUE(q.prepare(db, "SELECT count(*) FROM t"));
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.columnInt(0), 2);
}

TEST_F(QvSqlTest, ClosedObjectsAndFailedOpen)
{
    QvSqlDatabase db;
    EXPECT_EQ(db.lastInsertRowId(), 0);
    EXPECT_EQ(db.changes(), 0);
    EXPECT_FALSE(db.exec("SELECT 1"));
    EXPECT_EQ(db.errorString(), "exec on a closed database");
    db.setError("plain");
    EXPECT_EQ(db.errorString(), "plain");
    QvSqlQuery q;
    EXPECT_FALSE(q.prepare(db, "SELECT 1"));
    EXPECT_EQ(q.errorString(), "prepare on a closed database");
    EXPECT_EQ(q.columnCount(), 0);
    EXPECT_TRUE(q.columnIsNull(0));
    int size = 7;
    EXPECT_EQ(q.columnBlob(0, &size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(q.bindNull(1));

    // A good open comes first, so the failed one must also drop that connection and its path
    // instead of leaving them in use.
    ASSERT_TRUE(db.open(file("ok.db")));
    std::string bad = file("missing/dir/x.db");
    EXPECT_FALSE(db.open(bad));
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(db.path(), "");
    EXPECT_EQ(db.errorString(), "open failed: " + bad + ": unable to open database file");
}

TEST_F(QvSqlTest, StatementOutlivesItsConnectionObject)
{
    // Declared outside the block so that the connection object is destroyed first, while the
    // statement is still to be stepped.
    QvSqlQuery q;
    {
        QvSqlDatabase db;
        ASSERT_TRUE(db.openInMemory());
        ASSERT_TRUE(q.prepare(db, "SELECT 42"));
    }
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.columnInt(0), 42);
}

TEST_F(QvSqlTest, BusyWriterLockAndTimeout)
{
    QvSqlDatabase holder, waiter;
    ASSERT_TRUE(holder.open(file("busy.db")));
    ASSERT_TRUE(holder.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v)"));
    ASSERT_TRUE(waiter.open(file("busy.db")));
    // BEGIN IMMEDIATE takes the write lock at once and keeps it until COMMIT. WAL allows one
    // writer at a time, so the other connection has to wait.
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(1)"));

    waiter.setBusyTimeout(50);
    QvSqlQuery q;
    ASSERT_TRUE(q.prepare(waiter, "INSERT INTO t VALUES(2)"));
    EXPECT_FALSE(q.step());
    // 5 is SQLITE_BUSY, returned once the 50 ms have run out.
    EXPECT_EQ(q.errorString(), "step failed (rc=5)");
    EXPECT_FALSE(q.isDone());

    // With a long timeout SQLite waits inside the step until the holder commits.
    q.reset();
    waiter.setBusyTimeout(10000);
    // The commit needs a thread of its own, since this one is blocked inside step. Should the
    // commit come before the step, the insert still succeeds, only without waiting.
    std::thread commit([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        holder.exec("COMMIT");
    });
    EXPECT_FALSE(q.step());
    EXPECT_TRUE(q.isDone()) << q.errorString();
    commit.join();
    ASSERT_TRUE(q.prepare(waiter, "SELECT count(*) FROM t"));
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.columnInt(0), 2);
}

TEST_F(QvSqlTest, KeptStatementsComeBackAsNew)
{
    QvSqlDatabase db;
    ASSERT_TRUE(db.openInMemory());
    ASSERT_TRUE(db.exec("CREATE TABLE t(v); INSERT INTO t VALUES(1), (2), (3)"));
    // The first column reports the binding itself: 0 while ?1 holds a value, 1 when it is unbound.
    const std::string unbound = "SELECT ?1 IS NULL, ?2";
    {
        // Leaves scope with a row pending and both values bound; the next query of the same text
        // must inherit neither.
        QvSqlQuery q;
        ASSERT_TRUE(q.prepare(db, unbound));
        q.bind(1, 5);
        q.bind(2, "kept");
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.columnInt(0), 0);
    }
    QvSqlQuery again;
    ASSERT_TRUE(again.prepare(db, unbound));
    ASSERT_TRUE(again.step());
    EXPECT_EQ(again.columnInt(0), 1);
    EXPECT_TRUE(again.columnIsNull(1));

    // The same text twice at once: each query walks its own rows.
    const std::string rows = "SELECT v FROM t ORDER BY v";
    QvSqlQuery outer;
    ASSERT_TRUE(outer.prepare(db, rows));
    std::string seen;
    // Each inner pass adds 1 + 2 + 3 = 6. If both queries shared one statement, the inner prepare
    // would disturb the outer position.
    while (outer.step()) {
        QvSqlQuery inner;
        ASSERT_TRUE(inner.prepare(db, rows));
        int sum = 0;
        while (inner.step())
            sum += inner.columnInt(0);
        seen += std::to_string(outer.columnInt(0)) + ":" + std::to_string(sum) + " ";
    }
    EXPECT_EQ(seen, "1:6 2:6 3:6 ");
    outer.finalize();

    // A kept statement neither holds the table nor misses a change of its columns.
    QvSqlQuery wide;
    ASSERT_TRUE(wide.prepare(db, "SELECT * FROM t"));
    ASSERT_TRUE(wide.step());
    wide.finalize();
    ASSERT_TRUE(db.exec("ALTER TABLE t ADD COLUMN w DEFAULT 'x'")) << db.errorString();
    ASSERT_TRUE(wide.prepare(db, "SELECT * FROM t"));
    ASSERT_TRUE(wide.step());
    EXPECT_EQ(wide.columnCount(), 2);
    EXPECT_EQ(wide.columnText(1), "x");
    // SQLite refuses to drop a table while a SELECT on it is unfinished, so the query is released
    // after its first row.
    wide.finalize();
    ASSERT_TRUE(db.exec("DROP TABLE t")) << db.errorString();
    // Kept, its text compiles again at its step, which fails without the table.
    ASSERT_TRUE(wide.prepare(db, "SELECT * FROM t"));
    EXPECT_FALSE(wide.step());
    EXPECT_FALSE(wide.isDone());
    // This text was not prepared before, so it is compiled here and the lost table shows in
    // prepare, not in step.
    EXPECT_FALSE(wide.prepare(db, "SELECT v FROM t"));
    EXPECT_NE(wide.errorString().find("no such table: t"), std::string::npos) << wide.errorString();
}

TEST_F(QvSqlTest, MoreStatementsAtOnceThanTheConnectionKeeps)
{
    QvSqlDatabase db;
    ASSERT_TRUE(db.openInMemory());
    // Twice what is kept, all taken at once, then each text again once they are back.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::unique_ptr<QvSqlQuery>> open;
        // All are prepared before one is stepped, so 256 are out together. They go back when the
        // vector dies at the end of the pass.
        for (int i = 0; i < 256; ++i) {
            open.push_back(std::make_unique<QvSqlQuery>());
            ASSERT_TRUE(open.back()->prepare(db, "SELECT " + std::to_string(i)));
        }
        for (int i = 0; i < 256; ++i) {
            ASSERT_TRUE(open[i]->step());
            EXPECT_EQ(open[i]->columnInt(0), i);
        }
    }
    // Taken statements outlive a close and a new connection gets its own.
    QvSqlQuery held;
    ASSERT_TRUE(held.prepare(db, "SELECT 7"));
    // Opening again replaces the in-memory connection while a statement made on it is still held.
    ASSERT_TRUE(db.open(file("second.db")));
    ASSERT_TRUE(db.exec("CREATE TABLE s(v); INSERT INTO s VALUES(8)"));
    QvSqlQuery fresh;
    ASSERT_TRUE(fresh.prepare(db, "SELECT v FROM s"));
    ASSERT_TRUE(held.step());
    EXPECT_EQ(held.columnInt(0), 7);
    ASSERT_TRUE(fresh.step());
    EXPECT_EQ(fresh.columnInt(0), 8);
}
