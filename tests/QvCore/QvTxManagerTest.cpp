/*
 * Exercises call stack tracing through hand-made log records and through real QvTxTracer scopes.
 * Kind 1 records open an entry, kind 2 records close the innermost one, and the tests read the
 * state back as text captured from stdout or by taking the records out. The manager is a single
 * object for the process, so the switch set by init() outlives a test, while the fixture clears
 * the log after it. Test order therefore matters: the first test needs tracing still off, and the
 * later ones call init() themselves so that they also run alone.
 */
#include "QvCore/QvTxManager.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

QvTxTraceLog entry(const char* name, int depth)
{
    QvTxTraceLog r;
    r.kind = 1;
    r.tid = QvTxManager::currentTid();
    // Just the pointer goes into the record, so the text has to outlive it.
    r.name = name;
    r.nameLen = int(std::strlen(name));
    r.stackDepth = depth;
    return r;
}

QvTxTraceLog exitRecord()
{
    QvTxTraceLog r;
    r.kind = 2;
    r.tid = QvTxManager::currentTid();
    return r;
}

std::string noStackLine(uint64_t tid) { return "Current thread(" + std::to_string(tid) + ") has no call stack.\n"; }

std::string printed(void (QvTxManager::*print)())
{
    // gtest allows one stdout capture at a time, so two calls must not overlap, not even from
    // different threads.
    testing::internal::CaptureStdout();
    (QvTxManager::instance()->*print)();
    return testing::internal::GetCapturedStdout();
}

// Nests `left` more tracers below this one; `inner` runs at the innermost.
void nest(int left, const std::function<void()>& inner)
{
    QvTxTracer tracer(QvTxFixedStr{"nest", 4});
    // Makes each level's frame larger by at least 256 bytes; volatile keeps the compiler from
    // dropping the array.
    volatile char pad[256] = {};
    (void)pad;
    if (left > 0)
        nest(left - 1, inner);
    else
        inner();
}

class QvTxManagerTest : public ::testing::Test
{
protected:
    void TearDown() override { QvTxManager::instance()->clearLog(QvTxTraceLog()); }
};

} // namespace

// First in this file: tracing is off for the whole process until some test calls init().
TEST_F(QvTxManagerTest, RecordsNothingUntilInit)
{
    QvTxManager* tx = QvTxManager::instance();
    ASSERT_FALSE(tx->isInit()) << "a test before this one turned tracing on";
    const QvTxFixedStr name = tx->addString("ignored");
    EXPECT_EQ(name.length, 0);
    EXPECT_STREQ(name.text, "");
    tx->addLog(entry("a", 100));
    {
        QvTxTracer tracer("scoped");
        EXPECT_EQ(printed(&QvTxManager::printCurrentBacktrace), noStackLine(QvTxManager::currentTid()));
    }
    EXPECT_TRUE(tx->takeRecords().empty());
    // Comes last because nothing here turns tracing off again.
    tx->init(QvTxConfig());
    EXPECT_TRUE(tx->isInit());
}

TEST_F(QvTxManagerTest, StackTableNumbersRowsOutwardAndGivesFrameSizes)
{
    QvTxManager* tx = QvTxManager::instance();
    tx->init(QvTxConfig());
    const std::string fifty(50, 'f');
    tx->addLog(entry("outer", 100));
    tx->addLog(entry("middle", 300));
    tx->addLog(entry(fifty.c_str(), 800));
    const uint64_t tid = QvTxManager::currentTid();
    char row[3][128];
    // Rows print innermost first. Frame size is the depth minus that of the next outer entry: 800
    // - 300 = 500, 300 - 100 = 200, and 100 for the outermost. A 50-character name is cut to 39
    // plus "...", 42 in total, so it overruns its 40-wide column.
    std::snprintf(
        row[0], sizeof row[0], "  %2d | %-40s | %19d | %17d\n", 2, (fifty.substr(0, 39) + "...").c_str(), 800, 500);
    std::snprintf(row[1], sizeof row[1], "  %2d | %-40s | %19d | %17d\n", 1, "middle", 300, 200);
    std::snprintf(row[2], sizeof row[2], "  %2d | %-40s | %19d | %17d\n", 0, "outer", 100, 100);
    const std::string table = "================ Current Thread Call Stack ================\n"
                              "Thread ID: "
        + std::to_string(tid)
        + "\n\n"
          "  # | Function                   | Stack Depth (bytes) | Frame Size (bytes)\n"
          "----|----------------------------|---------------------|-------------------\n"
        + row[0] + row[1] + row[2] + "===========================================================\n\n";
    EXPECT_EQ(printed(&QvTxManager::printCurrentBacktrace), table);
    EXPECT_EQ(printed(&QvTxManager::printMaxBacktrace), table);

    // Exits close the innermost entries first; an exit with nothing open changes nothing.
    tx->addLog(exitRecord());
    tx->addLog(exitRecord());
    tx->addLog(exitRecord());
    tx->addLog(exitRecord());
    EXPECT_EQ(printed(&QvTxManager::printCurrentBacktrace), noStackLine(tid));
    // The deepest stack stays stored; an entry just as deep does not replace it.
    tx->addLog(entry("other", 800));
    EXPECT_EQ(printed(&QvTxManager::printMaxBacktrace), table);
    tx->addLog(exitRecord());
}

TEST_F(QvTxManagerTest, TracersMeasureDeeperStackUseForNestedScopesPerThread)
{
    QvTxManager* tx = QvTxManager::instance();
    tx->init(QvTxConfig());
    std::vector<QvTxTraceLog> stack;
    nest(3, [&] {
        // Taking the records empties the log, so they are put back while the four tracers (left =
        // 3 to 0) are still open. Otherwise their exits would find nothing to close and the last
        // printout would prove nothing.
        tx->takeRecords().swap(stack);
        for (const QvTxTraceLog& r : stack)
            tx->addLog(r);
    });
    ASSERT_EQ(stack.size(), 4u);
    for (size_t i = 1; i < stack.size(); ++i)
        EXPECT_GT(stack[i].stackDepth, stack[i - 1].stackDepth) << i;
    EXPECT_GT(stack[0].stackDepth, 0);
    EXPECT_EQ(printed(&QvTxManager::printCurrentBacktrace), noStackLine(QvTxManager::currentTid()));

    // Another thread has its own key and, never having entered a trace point, no deepest stack.
    std::string other;
    uint64_t otherTid = 0;
    std::thread thread([&] {
        otherTid = QvTxManager::currentTid();
        other = printed(&QvTxManager::printMaxBacktrace);
    });
    thread.join();
    EXPECT_NE(otherTid, QvTxManager::currentTid());
    EXPECT_EQ(other, noStackLine(otherTid));

    // Names given as std::string are copied and kept.
    std::string name = "copied";
    QvTxTracer tracer(name);
    name = "changed";
    // Taken while the tracer is still open, since its exit would close the entry.
    const std::vector<QvTxTraceLog> open = tx->takeRecords();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(std::string(open[0].name, size_t(open[0].nameLen)), "copied");
}
