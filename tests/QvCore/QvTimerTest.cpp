/*
 * Tests repeating and single-shot timers, the fixed-rate timer, the stopwatch and the per-thread
 * timer bookkeeping beneath them. The tests on real time wait with msleep or pumpUntil. Those
 * built on QvTimerFakeClock install a platform driver whose clock moves only when m_nowNs is
 * changed, so each due time and each pass is exact. One of them sends random operations to a
 * worker thread's timers and to TimerListModel, a plain restatement of the rules, and requires
 * both to fire the same ids in the same order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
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
    // The kill happens inside the handler, so the victim may already be due in the very pass that
    // is running.
    void timerEvent(QvTimerEvent* e) override
    {
        fired.push_back(e->id());
        if (e->id() == killer)
            killTimer(victim);
    }
    std::vector<int> fired;
    // Ids start at 1, so 0 means that no timer kills another.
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
    // After 40 ms all three are due, in the order 10, 20, 30 ms. The handler of the first kills
    // the second, which must then stay silent even though its time had come before the pass began.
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
        // Starting an active timer is refused with a warning, and the running interval of 100000
        // stays.
        timer.start(5);
        EXPECT_EQ(console.take(), "[WARNING] timer allready stated\n");
    }
    EXPECT_EQ(timer.interval(), 100000);
    timer.stop();
    EXPECT_FALSE(timer.isActive());
    timer.start(100);
    // Unlike start(), restart() is accepted on an active timer and keeps the interval it had.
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
    // The timer is already inactive when its slot runs, so start(1) here is not refused as a
    // second start. Only the first call starts it again, which makes two shots in all.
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
    // Zero and negative delays both mean the next pass, in the order of the calls; neither runs
    // inside singleShot() itself.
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
    // The weights show who ran: the two allowed shots add up to 2, while a shot whose context was
    // deleted would add 100.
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
            // Set after ranIn: the atomic store is what lets the main thread read the plain id
            // once it sees true.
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
    // Holds a pointer to the fixture's counter, so a change to it shows at the next clock reading
    // without telling the driver.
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
    // Takes the driver out while m_nowNs, which it reads through its pointer, still exists.
    void TearDown() override { QvPlatform::setInstance(nullptr); }
    // Moves the clock to `ms` after the start and runs one pass.
    void passAt(std::int64_t ms)
    {
        // The time is absolute, not a step: passAt(45) after passAt(9) sets the clock to 45 ms,
        // not 54. One millisecond is 1000000 ns.
        m_nowNs = (m_startMs + ms) * 1000000;
        qvApp->processEvents();
    }

    // Must stay declared before m_nowNs, whose initializer uses it; members are initialized in
    // order of declaration.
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
    // The frames due at 10, 20, 30 and 40 ms all come in this one pass. Inside the slot
    // frameCount() is the index of the current frame; it goes up after the slot returns, so the
    // slot sees 0 to 3 and the caller then reads 4.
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
    // Seven frames, due at 10 to 70 ms, exceed the default limit of 5. None of them is emitted:
    // the timer reports the 7 through overrun and stops with its count at 0.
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
    // The clock still stands at 50 ms and the next frame is due at 60, so a caught-up timer adds
    // nothing.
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
    // Four frames are due at 45 ms, but the restart in the second slot abandons the other two. The
    // limit of 8 given to start() survives the restart.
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
    // A refused start leaves the timer stopped, so the next attempt is judged afresh.
    // setMaxCatchUp(0) prints nothing itself; the start(10) after it is what gets refused. With
    // the limit at 3, start(10) succeeds and start(20) meets a running timer, so the interval
    // stays 10.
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
    // Values below 1 are raised to 1, since a wake that may emit no frames would never catch up.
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
        // Two frames are due and the tick is queued, but the timer is destroyed before the pass
        // that would run it. The queued call must notice that and emit nothing.
        timer.scheduleImmediateTick();
    }
    qvApp->processEvents();
    EXPECT_EQ(ticks, 0);
}

TEST_F(QvTimerFakeClock, ElapsedTimerFollowsThePlatformClock)
{
    QvElapsedTimer t;
    t.start();
    // 2.5 ms: elapsed() cuts this down to 2, and a limit of 2 counts as expired while 3 does not.
    m_nowNs += 2500000;
    EXPECT_EQ(t.nsecsElapsed(), 2500000);
    EXPECT_EQ(t.elapsed(), 2);
    EXPECT_TRUE(t.hasExpired(2));
    EXPECT_FALSE(t.hasExpired(3));
    // Returns the time up to now and begins again from the same moment, hence the 0 that follows.
    EXPECT_EQ(t.restart(), 2);
    EXPECT_EQ(t.elapsed(), 0);
}

TEST_F(QvTimerFakeClock, RepeatingTimerKeepsItsPhaseAndSkipsMissedPeriods)
{
    TimerProbe probe;
    const int id = probe.startTimer(10);
    // {pass time in ms after the start, fires in that pass}: due at 10, 20, 30 ... however late a pass
    // comes, once per pass, never a burst for the periods missed.
    const std::vector<std::pair<std::int64_t, bool>> passes = {
        {9, false}, {13, true}, {19, false}, {20, true}, {45, true}, {49, false}, {50, true}, {50, false}};
    // At 45 ms the periods due at 30 and 40 give a single shot, and the next due time is 50, not
    // 55. So the pass at 49 is silent and the one at 50 fires, once only.
    for (const auto& [ms, fires] : passes) {
        const std::size_t before = probe.fired.size();
        passAt(ms);
        EXPECT_EQ(probe.fired.size() - before, fires ? 1u : 0u) << "pass at " << ms << " ms";
    }
    probe.killTimer(id);
}

TEST_F(QvTimerFakeClock, APassFiresABoundedNumberOfTimersThenThePostedEvents)
{
    TimerProbe probe;
    std::vector<int> ids;
    // Ten more timers than one pass may fire, all due at the same 5 ms.
    for (int i = 0; i < QvThread::maxTimersPerPass + 10; ++i)
        ids.push_back(probe.startTimer(5));
    std::size_t firedBeforePost = 0;
    runOnThread(qvApp->mainThread(), [&] { firedBeforePost = probe.fired.size(); });
    passAt(5);
    // The posted function ran after the first full batch and before the remaining ten, so a flood
    // of due timers cannot starve the queue.
    EXPECT_EQ(firedBeforePost, static_cast<std::size_t>(QvThread::maxTimersPerPass));
    qvApp->processEvents(); // same time: the rest are still due
    // Timers due at the same time fire in the order they were started.
    EXPECT_EQ(probe.fired, ids);
    // Each timer has fired once and is next due at 10 ms, so a third pass at 5 ms adds nothing.
    qvApp->processEvents();
    EXPECT_EQ(probe.fired.size(), ids.size());
    for (int id : ids)
        probe.killTimer(id);
}

TEST_F(QvTimerFakeClock, ATimerArmedDuringAPassWaitsForTheNextPass)
{
    QvTimer timer;
    timer.setSingleShot(true);
    int shots = 0;
    connect(&timer.timeout, &timer, [&] {
        ++shots;
        // With no delay the timer is due again at once. Unless it waited for the next pass, this
        // slot would be called over and over within the current one.
        timer.start(0);
    });
    timer.start(0);
    TimerProbe probe;
    const int zero = probe.startTimer(0);
    passAt(0);
    EXPECT_EQ(shots, 1);
    EXPECT_EQ(probe.fired, std::vector<int>{zero});
    // The clock has not moved: a new pass alone lets both zero-delay timers fire again.
    passAt(0);
    EXPECT_EQ(shots, 2);
    EXPECT_EQ(probe.fired, (std::vector<int>{zero, zero}));
    timer.stop();
    probe.killTimer(zero);
}

// One thread's timers as a plain list: the earliest (due time, arming order) fires first, at most
// maxTimersPerPass of those armed before the pass; ids are one above the largest in use.
class TimerListModel
{
public:
    // Gives 1 when the list is empty, otherwise the largest id plus one: with 1, 2 and 5 in use
    // the result is 6, and gaps are not filled. The order number breaks ties between equal due
    // times.
    int add(std::int64_t now, int ms)
    {
        int id = 1;
        for (const Timer& t : m_timers)
            id = std::max(id, t.id + 1);
        m_timers.push_back({id, ms, now + ms, m_order++});
        return id;
    }
    void kill(int id)
    {
        std::erase_if(m_timers, [id](const Timer& t) { return t.id == id; });
    }
    std::vector<int> pass(std::int64_t now)
    {
        std::vector<int> fired;
        // Timers rearmed in the loop get an order number at or above this mark, so none fires
        // twice in a pass, not even one with interval 0.
        const std::uint64_t mark = m_order;
        while (fired.size() < static_cast<std::size_t>(QvThread::maxTimersPerPass)) {
            Timer* next = nullptr;
            for (Timer& t : m_timers)
                if (t.due <= now && t.order < mark
                    && (!next || t.due < next->due || (t.due == next->due && t.order < next->order)))
                    next = &t;
            if (!next)
                break;
            fired.push_back(next->id);
            // Moves to the first multiple of the interval after now, in phase with the old due
            // time: due 10, interval 10, now 45 gives 10 + (35 / 10 + 1) * 10 = 50. An interval of
            // 0 cannot be divided by, so such a timer is simply due at now.
            next->due =
                next->interval > 0 ? next->due + ((now - next->due) / next->interval + 1) * next->interval : now;
            // Rearming counts as arming anew, so this timer goes behind those already waiting for
            // the same due time.
            next->order = m_order++;
        }
        return fired;
    }

private:
    struct Timer
    {
        int id;
        std::int64_t interval;
        std::int64_t due;
        std::uint64_t order;
    };
    std::vector<Timer> m_timers;
    std::uint64_t m_order = 0;
};

TEST_F(QvTimerFakeClock, TimersFireAsAPlainListWould)
{
    // On a worker, whose timers are all this test's own.
    WorkerThread worker;
    std::atomic<bool> done{false};
    // A lambda returning void, because a failed ASSERT_EQ returns from the function it stands in.
    // That ends the run but still lets the caller set done.
    auto run = [&] {
        TimerProbe probe;
        TimerListModel model;
        // The fixed seed repeats the same operations in each run, so a step number in a failure
        // message can be reached again.
        std::mt19937 random(7);
        std::int64_t now = 0;
        std::vector<int> live;
        for (int step = 0; step < 4000; ++step) {
            const unsigned op = random() % 20;
            // Of 20 values, 8 start a timer, 5 kill one and 7 move the clock and run a pass. With
            // no live timer it always starts one, since the remainder by live.size() below would
            // divide by zero.
            if (op < 8 || live.empty()) {
                const int ms = static_cast<int>(random() % 40);
                const int id = probe.startTimer(ms);
                ASSERT_EQ(id, model.add(now, ms)) << "step " << step;
                live.push_back(id);
            } else if (op < 13) {
                const auto at = live.begin() + static_cast<std::ptrdiff_t>(random() % live.size());
                probe.killTimer(*at);
                model.kill(*at);
                EXPECT_EQ(worker.thread.indexOfTimer(&probe, *at), -1);
                // Erased last, because the calls above still read the id through this iterator.
                live.erase(at);
            } else {
                // Steps of 0 to 14 ms against intervals of 0 to 39 ms give passes with nothing
                // due, passes with several timers due, and short timers that miss whole periods.
                now += static_cast<std::int64_t>(random() % 15);
                // Emptied before the pass, so the comparison covers the ids of this pass alone.
                probe.fired.clear();
                passAt(now);
                ASSERT_EQ(probe.fired, model.pass(now)) << "step " << step;
            }
        }
        for (int id : live)
            probe.killTimer(id);
    };
    runOnThread(&worker.thread, [&] {
        run(); // returns early on a failed assertion
        done = true;
    });
    // The worker uses locals of this test by reference, so the test must not leave before done is
    // set. That is the last thing the posted function does.
    while (!done)
        QvThread::msleep(1);
}

TEST(QvTimer, DeletingAnObjectDropsTheTimersItLeftRunningAndNoOthers)
{
    QvThread* main = qvApp->mainThread();
    TimerProbe keeper;
    const int kept = keeper.startTimer(100000);
    auto* dying = new TimerProbe;
    const int killed = dying->startTimer(100000);
    const int running = dying->startTimer(100000);
    dying->killTimer(killed);
    // One timer was killed by hand and the other is still running; the deletion itself has to
    // remove it from the thread.
    delete dying;
    EXPECT_EQ(main->indexOfTimer(dying, running), -1);
    EXPECT_GE(main->indexOfTimer(&keeper, kept), 0);
    // With both of the dead object's ids gone, the next id follows the keeper's again.
    const int next = keeper.startTimer(100000);
    // If the kept id is k, the dead object held k + 1 and k + 2. Had k + 2 stayed registered, this
    // timer would have got k + 3.
    EXPECT_EQ(next, kept + 1);
    keeper.killTimer(next);
    keeper.killTimer(kept);
}

TEST(QvElapsedTimer, InvalidStopwatch)
{
    QvElapsedTimer t;
    EXPECT_FALSE(t.isValid());
    // Before start() both readings are a plain 0, not a time counted from wherever the clock
    // began.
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
