/*
 * Checks who is woken, in which order and after what limit, for conditions, mutexes, semaphores,
 * waits on coroutine lists and the worker pool. The usual course is to start coroutines, let them
 * reach their waits with qvTestSettle or pumpUntil, act from the main side, and collect them with
 * qvTestCoFinish. Coroutines switch only where they wait, so they share plain logs and counters;
 * the overlap check of the pool test uses atomics because its jobs run on another thread.
 */
#include "QvCoroutine/QvCoSync.h"
#include "QvCoroutine/QvCoThreadPool.h"
#include "tests/QvCoroutine/QvCoTestUtil.h"
#include "tests/common/QvTestFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using List = std::vector<std::shared_ptr<QvCoCoroutine>>;

// Touches nothing of its case: left running, it harms no other.
std::shared_ptr<QvCoCoroutine> sleeper(int ms)
{
    qvTestCoInit();
    // Plain qvco_spawn, not qvTestSpawn, whose handle stops its coroutine when it is dropped: a
    // sleeper runs on even if nobody holds it.
    return qvco_spawn([ms] { qvco_sleep(ms); }, kCoTestStack);
}

TEST(QvCoCondition, WakeAllInArrivalOrderWakeOneOnlyTheFirst)
{
    QvCoCondition cond;
    std::vector<std::string> log;
    auto waiter = [&](const std::string& name) {
        return qvTestSpawn([&, name] {
            cond.wait(-1);
            log.push_back(name);
        });
    };
    QvTestCoList list;
    for (const char* name : {"a", "b", "c"})
        list.add(waiter(name));
    // All three must be suspended in wait() first: a condition does not remember a wake-up, so one
    // sent earlier would be lost.
    ASSERT_TRUE(qvTestSettle(1));
    cond.wakeOne();
    ASSERT_TRUE(pumpUntil([&] { return log.size() == 1; }));
    // Gives b and c the chance to run by mistake; without these extra rounds a wakeOne that woke
    // everybody could go unnoticed.
    ASSERT_TRUE(qvTestSettle(5));
    EXPECT_EQ(log, (std::vector<std::string>{"a"}));
    cond.wakeAll();
    // A wait that begins after the wake-up is not woken by it.
    auto late = qvTestSpawn([&] {
        cond.wait(-1);
        log.push_back("late");
    });
    ASSERT_TRUE(qvTestCoFinish(list));
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(cond.hasWaiters());
    cond.wakeAll();
    ASSERT_TRUE(qvTestCoFinish({late}));
    EXPECT_EQ(log.back(), "late");
}

TEST(QvCoCondition, ZeroTimeOutReturnsWithoutAWake)
{
    QvCoCondition cond;
    auto co = qvTestSpawn([&] { cond.wait(0); });
    ASSERT_TRUE(qvTestCoFinish({co}));
    // A timed-out wait has to take itself off the condition's list, since its coroutine is no
    // longer there to be woken.
    EXPECT_FALSE(cond.hasWaiters());
}

TEST(QvCoMutex, WaitersTakeItInTurnEvenWhenTheHolderLocksAgainAtOnce)
{
    QvCoMutex mutex;
    std::vector<char> order;
    int inside = 0;
    bool overlapped = false;
    QvTestCoList list;
    for (char name : {'a', 'b', 'c'}) {
        list.add(qvTestSpawn([&, name] {
            for (int i = 0; i < 4; ++i) {
                // The locker is released at the end of each round and the same coroutine locks
                // again at once. The mutex must pass to the longest waiter: if a could take it
                // straight back, the order would begin "aaaa" instead of "abca".
                QvCoMutexLocker locker(&mutex);
                // A lone holder raises the count from 0 to 1; a second one inside would make it 2.
                overlapped |= ++inside > 1;
                order.push_back(name);
                // Sleeping with the mutex held lets the other coroutines run and queue up for it.
                qvco_sleep(1);
                --inside;
            }
        }));
    }
    ASSERT_TRUE(qvTestCoFinish(list));
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(std::string(order.begin(), order.end()), "abcabcabcabc");
    EXPECT_TRUE(mutex.tryLock());
    EXPECT_FALSE(mutex.tryLock());
    mutex.unlock();
    mutex.unlock(); // a free mutex: nothing happens
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

TEST(QvCoSemaphore, SmallerLaterRequestIsServedFirst)
{
    QvCoSemaphore sem(0);
    std::vector<std::string> log;
    auto two = qvTestSpawn([&] {
        sem.acquire(2);
        log.push_back("two");
    });
    auto one = qvTestSpawn([&] {
        sem.acquire(1);
        log.push_back("one");
    });
    ASSERT_TRUE(qvTestSettle(1));
    // One unit cannot serve the earlier request for two, so it goes to the later request for one
    // instead of being held back. The release of two below then serves the first request and
    // leaves 0 available.
    sem.release(1);
    ASSERT_TRUE(pumpUntil([&] { return log.size() == 1; }));
    ASSERT_TRUE(qvTestSettle(5));
    EXPECT_EQ(log, (std::vector<std::string>{"one"}));
    sem.release(2);
    ASSERT_TRUE(qvTestCoFinish({one, two}));
    EXPECT_EQ(log, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(sem.available(), 0);
}

TEST(QvCoSemaphore, TimedTryAcquireTakesOnceOrLeavesNoNode)
{
    struct Case
    {
        const char* name;
        int releaseAfterMs; // -1: never
        bool acquired;
        int availableAfter;
    };
    const Case cases[] = {
        {"released while it waits", 10, true, 0},
        {"never released", -1, false, 0},
    };
    for (const Case& c : cases) {
        QvCoSemaphore sem(0);
        // Starts as the opposite of the expected value, so a call that never stored its result
        // cannot pass.
        bool result = !c.acquired;
        // The case without a release gets a short limit because it has to run out; the other gets
        // a long one, so a slow machine does not time out before the release at 10.
        auto co = qvTestSpawn([&] { result = sem.tryAcquire(2, c.releaseAfterMs < 0 ? 50 : 30000); });
        QvTestCoList list;
        list.add(std::move(co));
        if (c.releaseAfterMs >= 0)
            list.add(qvTestSpawn([&] {
                qvco_sleep(c.releaseAfterMs);
                sem.release(2);
            }));
        ASSERT_TRUE(qvTestCoFinish(list)) << c.name;
        EXPECT_EQ(result, c.acquired) << c.name;
        EXPECT_EQ(sem.available(), c.availableAfter) << c.name;
        // No node stayed behind: a release now stays available.
        sem.release(1);
        EXPECT_EQ(sem.available(), c.availableAfter + 1) << c.name;
    }
    QvCoSemaphore empty(0);
    EXPECT_FALSE(empty.tryAcquire(1, -1)); // never waits, also outside a coroutine
    // A request for nothing is granted even when nothing is available.
    EXPECT_TRUE(empty.tryAcquire(0, 100));
}

TEST(QvCoWait, ListWaitsOnTheMainSide)
{
    struct Case
    {
        const char* name;
        // A check puts sleepers that may outlast it into the list it is given, and the loop at the
        // end cuts their sleep short.
        std::function<void(List&)> check;
    };
    const Case cases[] = {
        // First: the timer coroutines of the timed waits below run on after their waits.
        {"every coroutine of the scheduler",
            [](List&) {
                qvco_waitAllCoroutines();
                EXPECT_TRUE(g_scheduler->coroutineList().empty());
                qvco_waitAllCoroutines(); // none running: at once
                auto a = sleeper(20), b = sleeper(5);
                qvco_waitAllCoroutines();
                EXPECT_TRUE(a->isFinish() && b->isFinish());
                EXPECT_TRUE(g_scheduler->coroutineList().empty());
            }},
        {"any: a finished entry wins at once",
            [](List& keep) {
                auto done = sleeper(0);
                ASSERT_TRUE(qvTestCoFinish({done}));
                auto slow = sleeper(30000);
                keep.push_back(slow);
                // The unfinished coroutine stands first in the list: position must not matter when
                // another entry has already ended.
                EXPECT_EQ(qvco_waitAny({slow, done}, -1), done);
                EXPECT_EQ(qvco_waitAny({slow, done}, 10), done);
            }},
        {"any: time-out gives null, the others run on",
            [](List& keep) {
                auto a = sleeper(1000), b = sleeper(1000);
                keep.insert(keep.end(), {a, b});
                EXPECT_EQ(qvco_waitAny({a, b}, 50), nullptr);
                EXPECT_FALSE(a->isFinish());
            }},
        {"any: the first to finish",
            [](List& keep) {
                auto slow = sleeper(30000), quick = sleeper(5);
                keep.push_back(slow);
                EXPECT_EQ(qvco_waitAny({slow, quick}, -1), quick);
            }},
        {"all: time-out gives false",
            [](List& keep) {
                auto a = sleeper(1000), b = sleeper(5);
                keep.insert(keep.end(), {a, b});
                // b ends after 5 but a sleeps for 1000, so the limit of 50 passes with one
                // coroutine still running, and one is enough for false.
                EXPECT_FALSE(qvco_waitAll({a, b}, 50));
            }},
        {"all: quick ones give true",
            [](List&) {
                auto a = sleeper(10), b = sleeper(1);
                EXPECT_TRUE(qvco_waitAll({a, b}, 30000));
                EXPECT_TRUE(a->isFinish() && b->isFinish());
            }},
        {"all without limit",
            [](List&) {
                auto a = sleeper(10), b = sleeper(1);
                EXPECT_TRUE(qvco_waitAll({a, b}, -1));
                EXPECT_TRUE(a->isFinish() && b->isFinish());
            }},
        {"empty lists",
            [](List&) {
                // With no entry there is none to return, so any gives null, while all holds
                // trivially and gives true.
                EXPECT_EQ(qvco_waitAny({}, 10), nullptr);
                EXPECT_TRUE(qvco_waitAll({}, 10));
                qvco_waitCoroutine({});
            }},
        {"poll until finished",
            [](List&) {
                auto a = sleeper(30);
                qvco_waitCoroutine({a});
                EXPECT_TRUE(a->isFinish());
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvTestCoInit();
        List keep;
        c.check(keep);
        ASSERT_TRUE(qvTestSettle(1)); // every sleeper has started its sleep
        // Without this the 30000 sleeps would have to run out before the case could finish.
        for (auto& co : keep)
            if (!co->isFinish())
                qvco_resume(co.get()); // ends the long sleeps now
        ASSERT_TRUE(qvTestCoFinish(keep));
    }
}

TEST(QvCoWait, ListWaitsInsideACoroutine)
{
    std::vector<std::string> log;
    auto co = qvTestSpawn([&] {
        auto a = qvco_spawn([] { qvco_sleep(10); }, kCoTestStack);
        auto b = qvco_spawn([] { qvco_sleep(1); }, kCoTestStack);
        EXPECT_TRUE(qvco_waitAll({a, b}, -1));
        log.push_back(a->isFinish() && b->isFinish() ? "all" : "early");
        auto c = qvco_spawn([] { qvco_sleep(1000); }, kCoTestStack);
        // Here the wait suspends the calling coroutine. c sleeps for 1000, so the limit of 20
        // passes first; c is not disturbed and the wait below can still see it end.
        EXPECT_EQ(qvco_waitAny({c}, 20), nullptr);
        log.push_back("timed out");
        EXPECT_TRUE(qvco_waitAll({c}, -1));
        log.push_back(c->isFinish() ? "c" : "early");
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(log, (std::vector<std::string>{"all", "timed out", "c"}));
}

TEST(QvCoThreadPool, JobsRunOneAfterTheOtherOnOneWorker)
{
    // Sized beforehand so that each job only writes its own slot and the worker never resizes the
    // vector.
    std::vector<std::thread::id> threads(2);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> done;
    QvTestCoList list;
    for (int i = 0; i < 2; ++i)
        list.add(qvTestSpawn([&, i] {
            qvco_submitAndWait([&, i] {
                // fetch_add returns the count before the addition: 0 for a job that is alone, 1 if
                // the other is still inside.
                overlapped = overlapped || inside.fetch_add(1) > 0;
                threads[i] = std::this_thread::get_id();
                // Keeps the job inside long enough that a second worker would be caught
                // overlapping.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                inside.fetch_sub(1);
            });
            // Runs after the wait, back in the coroutine and not on the worker, so a plain vector
            // will do.
            done.push_back(i);
        }));
    ASSERT_TRUE(qvTestCoFinish(list));
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(done, (std::vector<int>{0, 1}));
}

TEST(QvCoThreadPool, FileReadsRunOnTheWorker)
{
    const std::string path = testing::TempDir() + "/co-file.txt";
    ASSERT_TRUE(qvTestWriteFile(path, "0123456789"));
    std::string head, rest;
    auto co = qvTestSpawn([&] {
        QvCoFile file;
        ASSERT_TRUE(file.open(path, "r"));
        head = str_fromUtf8(file.read(4));
        // The first read moved the position to 4, so this returns the remaining six digits and not
        // the whole file.
        rest = str_fromUtf8(file.readAll());
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(head, "0123");
    EXPECT_EQ(rest, "456789");
}

} // namespace
