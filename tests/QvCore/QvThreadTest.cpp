/*
 * Exercises threads that run an event loop: start and quit, the order in which posted events and
 * functions are delivered, waking a sleeping loop, timer ids, task threads, adopted std::threads,
 * and the assertions that end the process on misuse. The tests drive the main thread's queue by
 * hand with processEvents(), or with pumpUntil when another thread has to act first. Results
 * written by another thread are either atomic or read only after wait() or join().
 */
#include <gtest/gtest.h>

#include "tests/common/QvTestUtil.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "KernelTestSupport.h"
#include "QvCore/QvApplication.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvTimer.h"

namespace {

// Keeps the types of its custom events in order of arrival, so delivery order can be compared as a
// list.
class EventTypeRecorder : public QvObject
{
public:
    using QvObject::QvObject;
    void customEvent(QvEvent* e) override { types.push_back(e->type()); }
    std::vector<int> types;
};

TEST(QvThread, StartRunsTheLoopUntilQuitAndEmitsInTheNewThread)
{
    QvThread t;
    std::thread::id startedIn;
    std::thread::id finishedIn;
    // Direct slots run in the thread that emits, so the two recorded ids tell where the signals
    // were emitted.
    connect(
        &t.started, [&] { startedIn = QvThread::currentThreadId(); }, Qv::Direct);
    connect(
        &t.finished, [&] { finishedIn = QvThread::currentThreadId(); }, Qv::Direct);
    EXPECT_FALSE(t.isRunning());
    t.quit(); // before start: no effect
    t.start();
    EXPECT_TRUE(t.isRunning());
    std::atomic<bool> ran{false};
    runOnThread(&t, [&] {
        EXPECT_EQ(QvThread::currentThread(), &t);
        ran = true;
    });
    // Waits for the function before quitting, so the test does not depend on what quit() does with
    // work still queued.
    ASSERT_TRUE(pumpUntil([&] { return ran.load(); }));
    t.quit();
    t.wait();
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(startedIn, finishedIn);
    EXPECT_NE(startedIn, QvThread::currentThreadId());
    EXPECT_EQ(t.id(), startedIn);
}

// The first pass takes 1000, the function and 1001. The 1002 posted by that function arrives after
// the pass began and is left for the second, so a handler that keeps posting cannot hold one pass
// forever.
TEST(QvThread, EventsPostedByAHandlerWaitForTheNextPass)
{
    EventTypeRecorder r;
    QvApplication::postEvent(&r, new QvEvent(1000));
    runOnObject(&r, [&] { QvApplication::postEvent(&r, new QvEvent(1002)); });
    QvApplication::postEvent(&r, new QvEvent(1001));
    qvApp->processEvents();
    EXPECT_EQ(r.types, (std::vector<int>{1000, 1001}));
    qvApp->processEvents();
    EXPECT_EQ(r.types, (std::vector<int>{1000, 1001, 1002}));
}

TEST(QvThread, PostedFunctions)
{
    int threadRuns = 0;
    int objectRuns = 0;
    auto* dying = new QvObject;
    runOnThread(qvApp->mainThread(), [&] { ++threadRuns; });
    runOnObject(dying, [&] { ++objectRuns; });
    runOnObject(dying->guardPointer(), [&] { ++objectRuns; });
    // Both functions posted for this object, by raw pointer and by guard, are still queued here
    // and must be dropped with it.
    delete dying;
    runOnObject(QvObjectPointer(), [&] { ++objectRuns; });
    qvApp->processEvents();
    EXPECT_EQ(threadRuns, 1);
    EXPECT_EQ(objectRuns, 0);
}

TEST(QvThread, AnotherThreadsPostEndsTheWait)
{
    WorkerThread worker;
    std::atomic<int> got{0};
    // The worker sleeps in its 1000 ms wait between posts; every post wakes it.
    for (int i = 0; i < 20; ++i) {
        runOnThread(&worker.thread, [&] { ++got; });
        // Each round waits for its own function, so the worker has run out of work again before
        // the next post has to wake it.
        while (got <= i)
            QvThread::msleep(1);
    }
    EXPECT_EQ(got, 20);
}

TEST(QvThread, EventsForAnObjectThatMovedAreDeliveredWhereTheyWereQueued)
{
    WorkerThread worker;
    auto* r = new EventTypeRecorder;
    QvApplication::postEvent(r, new QvEvent(1005));
    r->moveToThread(&worker.thread);
    QvTestConsole console;
    // The event sits in the main thread's queue, so the main thread delivers it although the
    // object now belongs to the worker, and prints a warning.
    qvApp->processEvents();
    const std::string out = console.take();
    EXPECT_EQ(r->types, std::vector<int>{1005});
    EXPECT_NE(out.find("moved after post to thread, current thread:"), std::string::npos) << out;
    EXPECT_NE(out.find("main_thread"), std::string::npos) << out;
    // Taken before deleteLater: the worker may delete the object at once.
    QvObjectPointer p = r->guardPointer();
    r->deleteLater();
    ASSERT_TRUE(pumpUntil([&] { return !p; }));
}

TEST(QvThread, TimerIdsArePerThreadAndFollowTheLargest)
{
    QvThread* main = qvApp->mainThread();
    QvObject a;
    int first = main->addTimer(&a, 100000);
    int second = main->addTimer(&a, 100000);
    EXPECT_EQ(second, first + 1);
    main->removeTimer(&a, second);
    // Removing the largest id frees it, so the next timer gets the same number. Ids are compared
    // with each other because the main thread may hold other timers.
    EXPECT_EQ(main->addTimer(&a, 100000), second);
    main->removeTimer(&a, 999); // not registered: nothing
    main->cancelObjectTimers(&a);
    EXPECT_EQ(main->indexOfTimer(&a, first), -1);
}

TEST(QvThread, MsleepAndConfig)
{
    QvThread::msleep(0);
    QvThread::msleep(-5);
    QvThreadConfig config;
    EXPECT_EQ(config.stackSize, 4096);
    EXPECT_EQ(config.arg1, -1);
    EXPECT_EQ(config.arg2, -1);
    config.stackSize = 8190;
    EXPECT_EQ(config.stackSizeAlign(), 8192);
    QvThread t;
    t.setConfig({8192, 6, -1});
    EXPECT_EQ(t.config().arg1, 6);
}

TEST(QvThread, TaskThreadRunsItsFunctionOnce)
{
    QvTaskThread task;
    std::atomic<int> runs{0};
    std::thread::id ranIn;
    task.setTask([&] {
        ++runs;
        ranIn = QvThread::currentThreadId();
        while (!task.isRequestInterruption())
            QvThread::msleep(1);
    });
    task.start();
    while (runs == 0)
        QvThread::msleep(1);
    // The function loops until interruption is requested, so quit() has to make that request or
    // the wait() below would never return.
    task.quit();
    task.wait();
    EXPECT_EQ(runs, 1);
    EXPECT_NE(ranIn, QvThread::currentThreadId());
}

TEST(QvThread, AdoptedThreadIsFoundUntilDetached)
{
    QvThread adopted;
    std::thread outside([&] {
        adopted.attachStdThread(QvThread::currentThreadId());
        EXPECT_EQ(QvThread::currentThread(), &adopted);
        {
            QvObject o; // objects may be built once adopted, and must be gone before the detach
            EXPECT_EQ(o.thread(), &adopted);
        }
        adopted.detachStdThread();
    });
    // The adopted thread is a local of this test, so the std::thread that attached to it is joined
    // before either goes.
    outside.join();
    EXPECT_EQ(adopted.id(), std::thread::id());
}

using QvThreadDeathTest = ::testing::Test;

// Each block breaks one rule: delete a thread after quit() without wait(), start a running thread
// again, add a timer from a thread other than the timer's own. The patterns are regular
// expressions matched against the failed condition, hence the escaped parentheses.
TEST_F(QvThreadDeathTest, TeardownErrorsEndTheProcess)
{
    EXPECT_QV_DEATH(
        {
            auto* t = new QvThread;
            t->start();
            t->quit();
            delete t;
        },
        "!isRunning\\(\\)");
    EXPECT_QV_DEATH(
        {
            QvThread t;
            t.start();
            t.start();
        },
        "!isRunning\\(\\)");
    EXPECT_QV_DEATH(
        {
            WorkerThread worker;
            QvObject o;
            worker.thread.addTimer(&o, 1);
        },
        "qvApp->currentThread\\(\\) == this");
}

} // namespace
