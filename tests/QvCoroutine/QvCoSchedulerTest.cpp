#include "QvCore/QvScopeGuard.h"
#include "QvCoroutine/QvCoSync.h"
#include "tests/QvCoroutine/QvCoTestUtil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Records its hooks, and its destruction, into a shared log.
class LoggingCoroutine : public QvCoCoroutine
{
public:
    LoggingCoroutine(std::vector<std::string>* log) : QvCoCoroutine(kCoTestStack), m_log(log) {}
    ~LoggingCoroutine() override { m_log->push_back("deleted"); }
    void beforeYield() override { m_log->push_back("beforeYield"); }
    void beforeResume() override
    {
        m_log->push_back(g_scheduler->isInCoroutine() ? "beforeResume(inside)" : "beforeResume");
    }
    void endTask() override { m_log->push_back("endTask"); }

private:
    std::vector<std::string>* m_log;
};

TEST(QvCoScheduler, SpawnRunsLaterAndInStartOrder)
{
    std::vector<std::string> log;
    auto a = qvTestSpawn([&] { log.push_back("a"); });
    auto b = qvTestSpawn([&] { log.push_back("b"); });
    log.push_back("spawned");
    EXPECT_EQ(g_scheduler->coroutineList().size(), 2u);
    ASSERT_TRUE(qvTestCoFinish({a, b}));
    EXPECT_EQ(log, (std::vector<std::string>{"spawned", "a", "b"}));
    EXPECT_TRUE(g_scheduler->coroutineList().empty());
}

TEST(QvCoScheduler, FinishedComesLaterAndKeepsTheObjectAlive)
{
    qvTestCoInit();
    std::vector<std::string> log;
    bool ran = false;
    std::vector<QvCoCoroutine*> finished;
    QvCoCoroutine* mine = nullptr;
    QvObject receiver;
    connect(&g_scheduler->finished, &receiver, [&](QvCoCoroutine* co) {
        if (co != mine)
            return;
        finished.push_back(co);
        // The stack was released before, the object is still there.
        log.push_back(co->isFinish() ? "finished" : "finished-early");
    });
    {
        std::shared_ptr<QvCoCoroutine> co(new LoggingCoroutine(&log));
        mine = co.get();
        co->setTask([&] {
            ran = true;
            log.push_back("task");
        });
        qvco_start(co);
    } // the caller's handle is gone before the coroutine ran
    ASSERT_TRUE(pumpUntil([&] { return ran; }));
    ASSERT_TRUE(pumpUntil([&] { return !finished.empty(); }));
    ASSERT_TRUE(pumpUntil([&] { return !log.empty() && log.back() == "deleted"; }));
    EXPECT_EQ(log, (std::vector<std::string>{"beforeResume", "task", "endTask", "finished", "deleted"}));
}

TEST(QvCoScheduler, SubclassHooksFollowEverySwitch)
{
    qvTestCoInit();
    std::vector<std::string> log;
    std::shared_ptr<QvCoCoroutine> co(new LoggingCoroutine(&log));
    co->setTask([&] {
        log.push_back("run");
        qvco_sleep(0);
        log.push_back("after sleep");
        qvco_yield();
        log.push_back("after yield");
    });
    qvco_start(co);
    ASSERT_TRUE(pumpUntil([&] { return log.size() > 4 && log.back() == "beforeYield"; }));
    // The second suspension is a bare yield: only a resume by hand ends it.
    qvco_resume(co.get());
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(log,
        (std::vector<std::string>{"beforeResume", "run", "beforeYield", "beforeResume", "after sleep", "beforeYield",
            "beforeResume", "after yield", "endTask"}));
    EXPECT_TRUE(co->isFinish());
}

TEST(QvCoScheduler, ThousandsSleepAndWakeInOrder)
{
    // Coroutines with the same sleep wake in the order they went to sleep, round after round.
    constexpr int kCount = 2000;
    constexpr int kGroups = 10;
    constexpr int kRounds = 3;
    std::map<int, std::vector<int>> wakes[kRounds];
    QvTestCoList list;
    for (int i = 0; i < kCount; ++i) {
        list.add(qvTestSpawn([i, &wakes] {
            for (int round = 0; round < kRounds; ++round) {
                qvco_sleep((i % kGroups) * 3);
                wakes[round][i % kGroups].push_back(i);
            }
        }));
    }
    ASSERT_TRUE(qvTestCoFinish(list));
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(wakes[round].size(), size_t(kGroups));
        for (auto& [group, order] : wakes[round]) {
            ASSERT_EQ(order.size(), size_t(kCount / kGroups));
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "round " << round << " group " << group;
        }
    }
}

TEST(QvCoScheduler, AWakeUpAfterTheSuspensionEndedDoesNothing)
{
    // A condition's wake and its time-out both come for one suspension: only the first resumes.
    QvCoCondition cond;
    int resumed = 0;
    auto co = qvTestSpawn([&] {
        cond.wait(0);
        ++resumed;
        qvco_sleep(30);
        ++resumed;
    });
    ASSERT_TRUE(pumpUntil([&] { return cond.hasWaiters(); }));
    cond.wakeAll(); // posted after the zero time-out: it finds the coroutine asleep elsewhere
    ASSERT_TRUE(pumpUntil([&] { return resumed == 1; }));
    EXPECT_EQ(resumed, 1);
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(resumed, 2);
}

// What a case that an assertion ends early leaves: its coroutines are stopped as it returns,
// while what they wait on still exists, and the one that never ran does not run later.
TEST(QvCoScheduler, ACaseThatReturnsEarlyStopsItsCoroutines)
{
    bool unwound = false;
    bool ranOn = false;
    std::shared_ptr<QvCoCoroutine> waiting, unstarted;
    auto caseBody = [&] {
        QvCoCondition cond;
        auto co = qvTestSpawn([&] {
            QvScopeGuard witness([&] { unwound = true; });
            cond.wait(30000);
            ranOn = true;
        });
        waiting = co;
        ASSERT_TRUE(pumpUntil([&] { return cond.hasWaiters(); }));
        auto late = qvTestSpawn([&] { ranOn = true; });
        unstarted = late;
        // Returns here, as a failed assertion would, with both coroutines unfinished.
    };
    caseBody();
    EXPECT_TRUE(waiting->isFinish() && unstarted->isFinish());
    EXPECT_TRUE(unwound); // its frames ran their destructors (the wait's left the condition)
    ASSERT_TRUE(qvTestSettle(5));
    EXPECT_FALSE(ranOn);
    const auto live = g_scheduler->coroutineList();
    EXPECT_EQ(std::count(live.begin(), live.end(), waiting) + std::count(live.begin(), live.end(), unstarted), 0);
}

using QvCoSchedulerDeathTest = testing::Test;

TEST(QvCoSchedulerDeathTest, MisuseStopsWithItsAssertion)
{
    struct Case
    {
        const char* what;
        std::function<void()> misuse;
    };
    const Case cases[] = {
        {"co && co == m_co",
            [] {
                qvTestCoInit();
                qvco_yield();
            }},
        {"co && co == m_co",
            [] {
                qvTestCoInit();
                QvCoCondition c;
                c.wait(10);
            }},
        {"qvco_sleep must use in coroutine",
            [] {
                qvTestCoInit();
                qvco_sleep(1);
            }},
        {"co && !m_co",
            [] {
                auto co = qvTestSpawn([] { qvco_resume(g_scheduler->currentCoroutine()); });
                qvTestCoFinish({co});
            }},
        {"!task->m_finish",
            [] {
                auto co = qvTestSpawn([] {});
                qvTestCoFinish({co});
                qvco_start(co);
            }},
        {"!g_scheduler",
            [] {
                qvTestCoInit();
                qvco_init();
            }},
    };
    for (const Case& c : cases)
        EXPECT_DEATH(
            {
                dup2(2, 1); // fatal records go to the standard output
                c.misuse();
            },
            c.what);
}

void recurse(int depth)
{
    volatile char frame[512];
    frame[0] = char(depth);
    if (depth >= 0)
        recurse(depth + 1);
    frame[1] = frame[0];
}

TEST(QvCoSchedulerDeathTest, StackOverflowStopsWithAClearMessage)
{
    EXPECT_DEATH(
        {
            qvTestCoInit();
            auto co = qvco_spawn([] { recurse(0); }, 32 * 1024);
            co->setName("deep");
            qvTestCoFinish({co});
        },
        "stack overflow in coroutine \"deep\"");
}

TEST(QvCoScheduler, DestroyingTheSchedulerUnwindsSuspendedCoroutines)
{
    qvTestCoInit();
    struct Witness
    {
        int* count;
        ~Witness() { ++*count; }
    };
    int destroyed = 0;
    bool ranOn = false;
    auto sleeping = qvco_spawn(
        [&] {
            Witness w{&destroyed};
            qvco_sleep(60000);
            ranOn = true;
        },
        kCoTestStack);
    QvCoCondition never;
    auto waiting = qvco_spawn(
        [&] {
            Witness w{&destroyed};
            never.wait(-1);
            ranOn = true;
        },
        kCoTestStack);
    ASSERT_TRUE(pumpUntil([&] { return never.hasWaiters(); }));
    auto neverStarted = qvco_spawn([&] { ranOn = true; }, kCoTestStack);
    delete g_scheduler;
    EXPECT_EQ(g_scheduler, nullptr);
    EXPECT_EQ(destroyed, 2); // both frames ran their destructors while their stacks existed
    EXPECT_FALSE(ranOn); // and nothing after their waits ran
    EXPECT_FALSE(never.hasWaiters());
    EXPECT_TRUE(sleeping->isFinish() && waiting->isFinish() && neverStarted->isFinish());
    // A new scheduler starts clean.
    qvco_init();
    bool again = false;
    auto co = qvco_spawn([&] { again = true; }, kCoTestStack);
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_TRUE(again);
}

} // namespace
