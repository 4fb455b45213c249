#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KernelTestSupport.h"
#include "QvCore/QvApplication.h"
#include "QvCore/QvElapsedTimer.h"
#include "QvCore/QvFixedTimer.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvTimer.h"
#include "tests/common/QvTestPlatform.h"
#include "tests/common/QvTestUtil.h"

namespace {

// Records the timer ids it receives, and kills a victim timer when asked.
class TimerProbe : public QvObject
{
public:
    void timerEvent(QvTimerEvent* e) override
    {
        fired.push_back(e->id());
        if (e->id() == killer)
            killTimer(victim);
    }
    std::vector<int> fired;
    int killer = 0;
    int victim = 0;
};

TEST(QvTimer, DueTimersFireInOrderOfDueTimeAndAKilledOneDoesNot)
{
    TimerProbe probe;
    const int late = probe.startTimer(30);
    const int early = probe.startTimer(10);
    const int victim = probe.startTimer(20);
    probe.killer = early;
    probe.victim = victim;
    QvThread::msleep(40);
    qvApp->processEvents();
    EXPECT_EQ(probe.fired, (std::vector<int>{early, late}));
    probe.killTimer(late);
    probe.killTimer(early);
}

TEST(QvTimer, StartStopRestart)
{
    QvTimer timer;
    EXPECT_FALSE(timer.isActive());
    timer.start(100000);
    {
        QvTestConsole console;
        timer.start(5);
        EXPECT_EQ(console.take(), "[WARNING] timer allready stated\n");
    }
    EXPECT_EQ(timer.interval(), 100000);
    timer.stop();
    EXPECT_FALSE(timer.isActive());
    timer.start(100);
    timer.restart();
    EXPECT_TRUE(timer.isActive());
    EXPECT_EQ(timer.interval(), 100);
    timer.stop();
    EXPECT_FALSE(timer.isActive());
}

TEST(QvTimer, RepeatingTimerFiresAgain)
{
    QvTimer timer;
    int fired = 0;
    connect(&timer.timeout, &timer, [&] { ++fired; });
    timer.start(1);
    EXPECT_TRUE(pumpUntil([&] { return fired >= 3; }));
    EXPECT_TRUE(timer.isActive());
}

TEST(QvTimer, SingleShotTimerIsInactiveInItsSlotAndMayBeStartedThere)
{
    QvTimer timer;
    timer.setSingleShot(true);
    EXPECT_TRUE(timer.isSingleShot());
    std::vector<bool> activeInSlot;
    connect(&timer.timeout, &timer, [&] {
        activeInSlot.push_back(timer.isActive());
        if (activeInSlot.size() == 1)
            timer.start(1);
    });
    timer.start(1);
    EXPECT_TRUE(pumpUntil([&] { return activeInSlot.size() == 2; }));
    EXPECT_EQ(activeInSlot, (std::vector<bool>{false, false}));
    EXPECT_FALSE(timer.isActive());
}

TEST(QvTimer, SingleShotWithoutDelayRunsOnTheNextPass)
{
    std::vector<std::string> order;
    QvTimer::singleShot(0, [&] { order.push_back("shot"); });
    QvTimer::singleShot(-3, [&] { order.push_back("negative"); });
    order.push_back("caller");
    EXPECT_EQ(order, std::vector<std::string>{"caller"});
    qvApp->processEvents();
    EXPECT_EQ(order, (std::vector<std::string>{"caller", "shot", "negative"}));
}

TEST(QvTimer, SingleShotRunsNothingOnceItsContextIsGone)
{
    int runs = 0;
    auto* delayed = new QvObject;
    auto* immediate = new QvObject;
    QvObject alive;
    QvTimer::singleShot(5, delayed, [&] { runs += 100; });
    QvTimer::singleShot(0, immediate, [&] { runs += 100; });
    QvTimer::singleShot(5, &alive, [&] { runs += 1; });
    QvTimer::singleShot(5, [&] { runs += 1; });
    delete delayed;
    delete immediate;
    // The two that may run were started after the others, so they are due no earlier.
    EXPECT_TRUE(pumpUntil([&] { return runs >= 2; }));
    EXPECT_EQ(runs, 2);
}

TEST(QvTimer, SingleShotRunsInTheCallingThread)
{
    WorkerThread worker;
    std::atomic<bool> done{false};
    std::thread::id ranIn;
    QvObject mainContext; // decides liveness only, never the thread
    runOnThread(&worker.thread, [&] {
        QvTimer::singleShot(2, &mainContext, [&] {
            ranIn = QvThread::currentThreadId();
            done = true;
        });
    });
    ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
    EXPECT_EQ(ranIn, worker.thread.id());
}

// A platform driver whose monotonic clock moves only when the test says so.
class FakeClock : public QvTestPlatform
{
public:
    explicit FakeClock(std::int64_t* nowNs) : m_now(nowNs) {}
    std::int64_t getTickCountNs() override { return *m_now; }

private:
    std::int64_t* m_now;
};

// Runs the main thread's timers and queue on a clock the test moves in milliseconds.
class QvTimerFakeClock : public ::testing::Test
{
protected:
    void SetUp() override { QvPlatform::setInstance(new FakeClock(&m_nowNs)); }
    void TearDown() override { QvPlatform::setInstance(nullptr); }
    // Moves the clock to `ms` after the start and runs one pass.
    void passAt(std::int64_t ms)
    {
        m_nowNs = (m_startMs + ms) * 1000000;
        qvApp->processEvents();
    }

    const std::int64_t m_startMs = 5000000;
    std::int64_t m_nowNs = m_startMs * 1000000;
};

TEST_F(QvTimerFakeClock, FixedTimerCatchesUpOnAnAbsoluteSchedule)
{
    QvFixedTimer timer;
    std::vector<std::uint64_t> frames;
    connect(&timer.ticked, &timer, [&] { frames.push_back(timer.frameCount()); });
    timer.start(10);
    EXPECT_TRUE(timer.isActive());
    passAt(9);
    EXPECT_TRUE(frames.empty());
    passAt(45);
    EXPECT_EQ(frames, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(timer.frameCount(), 4u);
    passAt(55); // the frame due at 50 ms
    EXPECT_EQ(timer.frameCount(), 5u);
}

TEST_F(QvTimerFakeClock, FixedTimerStopsWhenTooFarBehind)
{
    QvFixedTimer timer;
    std::vector<int> overruns;
    connect(&timer.overrun, &timer, [&](int n) { overruns.push_back(n); });
    timer.start(10);
    QvTestConsole console;
    passAt(75);
    EXPECT_EQ(console.take(), "[WARNING] QvFixedTimer: too many frames to catch up ( 7  >  5 ), stopping\n");
    EXPECT_EQ(overruns, std::vector<int>{7});
    EXPECT_FALSE(timer.isActive());
    EXPECT_EQ(timer.frameCount(), 0u);
}

TEST_F(QvTimerFakeClock, FixedTimerSpreadsABurstOverPasses)
{
    QvFixedTimer timer;
    timer.setMaxFramesPerWake(2);
    timer.start(10);
    passAt(50); // 5 frames due: 2 now, 2 from the immediate tick queued in this pass
    EXPECT_EQ(timer.frameCount(), 4u);
    qvApp->processEvents();
    EXPECT_EQ(timer.frameCount(), 5u);
    qvApp->processEvents();
    EXPECT_EQ(timer.frameCount(), 5u);
}

TEST_F(QvTimerFakeClock, FixedTimerStoppedOrRestartedBySlotEmitsNoMore)
{
    QvFixedTimer timer;
    int ticks = 0;
    connect(&timer.ticked, &timer, [&] {
        if (++ticks == 2)
            timer.restart();
    });
    timer.start(10, 8);
    passAt(45);
    EXPECT_EQ(ticks, 2);
    EXPECT_TRUE(timer.isActive());
    // The frame whose slot restarted the timer is counted after the restart, then the loop stops.
    EXPECT_EQ(timer.frameCount(), 1u);
    EXPECT_EQ(timer.maxCatchUp(), 8);
    passAt(56); // one interval after the restart at 45 ms
    EXPECT_EQ(ticks, 3);
}

TEST_F(QvTimerFakeClock, FixedTimerRefusals)
{
    QvFixedTimer timer;
    QvTestConsole console;
    timer.start(0);
    timer.start(10, 0);
    timer.setMaxCatchUp(0);
    timer.start(10);
    timer.setMaxCatchUp(3);
    timer.start(10);
    timer.start(20);
    EXPECT_EQ(console.take(),
        "[WARNING] QvFixedTimer interval must be > 0\n"
        "[WARNING] QvFixedTimer maxCatchUp must be > 0\n"
        "[WARNING] QvFixedTimer maxCatchUp must be > 0\n"
        "[WARNING] QvFixedTimer already started\n");
    EXPECT_EQ(timer.interval(), 10);
    timer.stop();
    EXPECT_FALSE(timer.isActive());
    timer.setMaxFramesPerWake(-4);
    EXPECT_EQ(timer.maxFramesPerWake(), 1);
}

TEST_F(QvTimerFakeClock, ImmediateTickOfADestroyedTimerDoesNothing)
{
    int ticks = 0;
    {
        QvFixedTimer timer;
        connect(&timer.ticked, [&] { ++ticks; });
        timer.start(10);
        m_nowNs += 20 * 1000000;
        timer.scheduleImmediateTick();
    }
    qvApp->processEvents();
    EXPECT_EQ(ticks, 0);
}

TEST_F(QvTimerFakeClock, ElapsedTimerFollowsThePlatformClock)
{
    QvElapsedTimer t;
    t.start();
    m_nowNs += 2500000;
    EXPECT_EQ(t.nsecsElapsed(), 2500000);
    EXPECT_EQ(t.elapsed(), 2);
    EXPECT_TRUE(t.hasExpired(2));
    EXPECT_FALSE(t.hasExpired(3));
    EXPECT_EQ(t.restart(), 2);
    EXPECT_EQ(t.elapsed(), 0);
}

TEST(QvElapsedTimer, InvalidStopwatch)
{
    QvElapsedTimer t;
    EXPECT_FALSE(t.isValid());
    EXPECT_EQ(t.elapsed(), 0);
    EXPECT_EQ(t.nsecsElapsed(), 0);
    EXPECT_TRUE(t.hasExpired(0));
    t.start();
    EXPECT_TRUE(t.isValid());
    EXPECT_FALSE(t.hasExpired(100000));
    t.invalidate();
    EXPECT_FALSE(t.isValid());
}

} // namespace
