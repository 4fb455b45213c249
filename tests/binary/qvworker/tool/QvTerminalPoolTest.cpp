/*
 * Checks how a terminal pool lends terminals, takes them back and destroys them, over a temporary
 * workspace. Every test gives the pool a config rooted at its own directory before the first
 * acquire, then follows it through the returned pointers, the error text and liveCount(), which
 * counts lent and idle terminals together. A pointer that was handed back stays usable only while
 * the pool keeps that terminal idle. Commands answer through the event loop, so it has to be
 * pumped before their outcome is looked at.
 */
#include "binary/qvworker/tool/QvTerminalPool.h"

#include "QvCore/QvDateTime.h"
#include "binary/qvworker/tool/QvVirtualTerminal.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

QvVirtualTerminalConfig rootedAt(const std::string& root)
{
    QvVirtualTerminalConfig config;
    config.zone.rootDir = root;
    return config;
}

// Starts a command that runs until it is cancelled.
void startLong(QvVirtualTerminal* terminal, int* answers)
{
    // The callback writes through the pointer, so the caller's counter must outlive the command. A
    // failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_FALSE(terminal->run("sleep 30", 0, [answers](bool, const std::string&, const std::string&) { ++*answers; })
                     .isError());
}

} // namespace

TEST(QvTerminalPool, CapReuseOrderAndIdleLimit)
{
    QvTestTempDir dir;
    QvTerminalPool pool(8);
    pool.setConfig(rootedAt(dir.path()));
    std::string error;
    std::vector<QvVirtualTerminal*> lent;
    for (int i = 0; i < 8; ++i) {
        lent.push_back(pool.acquire("", error));
        ASSERT_NE(lent.back(), nullptr) << error;
    }
    EXPECT_EQ(pool.acquire("", error), nullptr);
    EXPECT_EQ(error, "并发上限 8 已满: 等前面的命令结束再来(长任务建议串行跑)");
    EXPECT_EQ(pool.liveCount(), 8);

    // The last one handed back is lent first.
    pool.release(lent[0]);
    pool.release(lent[1]);
    EXPECT_EQ(pool.acquire("", error), lent[1]);
    EXPECT_EQ(pool.acquire("", error), lent[0]);

    // Two idle ones are kept, a third is destroyed.
    pool.release(lent[5]);
    pool.release(lent[6]);
    pool.release(lent[7]);
    // Of the eight, 5 and 6 stay idle and 7 is destroyed: 8 becomes 7, and lent[7] must not be
    // touched again.
    EXPECT_EQ(pool.liveCount(), 7);
    pool.release(nullptr);
    EXPECT_EQ(pool.liveCount(), 7);
    // Just 0 to 4 are still out; 5 and 6 already lie idle.
    for (int i = 0; i < 5; ++i)
        pool.release(lent[i]);
}

TEST(QvTerminalPool, DirectoriesOfNewAndReusedTerminals)
{
    QvTestTempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    QvTerminalPool pool(0);
    pool.setConfig(rootedAt(dir.path()));
    std::string error;
    QvVirtualTerminal* terminal = pool.acquire("sub", error);
    ASSERT_NE(terminal, nullptr) << error;
    EXPECT_EQ(terminal->info().cwd, dir / "sub");
    pool.release(terminal);
    // "" keeps a reused terminal where it was; a new one starts at the root.
    EXPECT_EQ(pool.acquire("", error), terminal);
    EXPECT_EQ(terminal->info().cwd, dir / "sub");
    QvVirtualTerminal* fresh = pool.acquire("", error);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->info().cwd, dir.path());

    // A new terminal that cannot go there is not counted; a reused one is dropped silently.
    EXPECT_EQ(pool.acquire("missing", error), nullptr);
    EXPECT_EQ(error, "不是目录: " + dir / "missing");
    // Both terminals were lent, so the failed call had to try a new one.
    EXPECT_EQ(pool.liveCount(), 2);
    pool.release(terminal);
    QvVirtualTerminal* other = pool.acquire("/proc/self/qv-none", error);
    EXPECT_EQ(other, nullptr);
    // The idle terminal was taken for the call and destroyed, so only fresh is left and the old
    // pointer dangles.
    EXPECT_EQ(pool.liveCount(), 1);

    // No cap: a new terminal whenever none is idle.
    std::vector<QvVirtualTerminal*> many;
    for (int i = 0; i < 12; ++i)
        many.push_back(pool.acquire("", error));
    EXPECT_EQ(pool.liveCount(), 13);
    for (QvVirtualTerminal* t : many)
        pool.release(t);
    pool.release(fresh);
}

TEST(QvTerminalPool, CancelAllCountsRunningCommandsOnly)
{
    QvTestTempDir dir;
    QvTerminalPool pool(8);
    pool.setConfig(rootedAt(dir.path()));
    EXPECT_EQ(pool.cancelAll(), 0);
    std::string error;
    QvVirtualTerminal* a = pool.acquire("", error);
    QvVirtualTerminal* b = pool.acquire("", error);
    // Lent but without a command, so cancelAll() must leave it out of its count.
    QvVirtualTerminal* idleLent = pool.acquire("", error);
    int answers = 0;
    startLong(a, &answers);
    startLong(b, &answers);
    EXPECT_EQ(pool.cancelAll(), 2);
    // The cancelled commands answer later, and their callbacks still write to the local counter.
    ASSERT_TRUE(pumpUntil([&] { return answers == 2; }, 30000));
    EXPECT_EQ(pool.cancelAll(), 0);
    EXPECT_FALSE(idleLent->info().busy);
    for (QvVirtualTerminal* t : {a, b, idleLent})
        pool.release(t);
}

TEST(QvTerminalPool, IdleTerminalsRetireAfterTheRecycleTime)
{
    QvTestTempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    QvTerminalPool pool(8);
    pool.setConfig(rootedAt(dir.path()));
    pool.setRecycleMs(1);
    std::string error;
    QvVirtualTerminal* first = pool.acquire("sub", error);
    EXPECT_EQ(first->recycleMs(), 1);
    pool.release(first);
    // Readable after the release because the pool keeps this one idle.
    const int64_t released = first->info().lastUsedMs;
    // Waits until the idle time exceeds the limit of 1 ms: released at 1000, it goes on at 1002.
    ASSERT_TRUE(pumpUntil([&] { return QvDateTime::currentMSecsSinceEpoch() > released + 1; }));
    // A reused terminal would still be in "sub".
    QvVirtualTerminal* second = pool.acquire("", error);
    EXPECT_EQ(second->info().cwd, dir.path());
    // A count of 2 would mean the expired terminal was passed over but not destroyed.
    EXPECT_EQ(pool.liveCount(), 1);
    pool.release(second);
}
