/*
 * Checks the application object, event loops and event delivery against the one qvApp that exists
 * before the tests start. What runs the main loop or ends the process happens in a child, through
 * a gtest exit test or a helper program whose output and wait status are judged. Nested loops and
 * sends to a worker thread run in the test process itself.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KernelTestSupport.h"
#include "QvCore/QvApplication.h"
#include "QvCore/QvEventLoop.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvTimer.h"
#include "tests/common/QvTestUtil.h"

namespace {

// The count is atomic because the handler can run in a worker. The thread id is not, so it is read
// after sendEvent() has returned.
class EventCounter : public QvObject
{
public:
    using QvObject::QvObject;
    void customEvent(QvEvent*) override
    {
        ++count;
        thread = QvThread::currentThreadId();
    }
    std::atomic<int> count{0};
    std::thread::id thread;
};

TEST(QvApplication, MainThreadIsAdoptedAndNamed)
{
    ASSERT_NE(qvApp, nullptr);
    EXPECT_EQ(QvApplication::instance(), qvApp);
    EXPECT_EQ(QvThread::currentThread(), qvApp->mainThread());
    EXPECT_EQ(qvApp->mainThread()->objectName(), "main_thread");
    EXPECT_EQ(qvApp->mainThread()->thread(), qvApp->mainThread());
    EXPECT_EQ(qvApp->thread(), qvApp->mainThread());
    // False although this very thread runs the test: it was adopted, not started through QvThread.
    EXPECT_FALSE(qvApp->mainThread()->isRunning());
    EXPECT_EQ(qvApp->workingDirPath(), std::filesystem::current_path().string());
}

TEST(QvApplication, ExecReturnsTheExitCode)
{
    // Each run of the main loop happens in a child process: a process runs it once.
    EXPECT_EXIT(
        {
            QvTimer::singleShot(5, [] {
                // The first code stands: the quit() after it does not turn the 3 into 0.
                qvApp->exit(3);
                qvApp->quit();
            });
            std::_Exit(qvApp->exec());
        },
        ::testing::ExitedWithCode(3), "");
    // An exit before exec() is remembered, and a second exec() returns the code as well: 4 + 4 =
    // 8. QvEventLoop differs and forgets an earlier exit.
    EXPECT_EXIT(
        {
            qvApp->exit(4);
            std::_Exit(qvApp->exec() + qvApp->exec());
        },
        ::testing::ExitedWithCode(8), "");
    // A quit() from another thread ends the loop with 0; the added 10 sets this apart from a child
    // that ended with 0 some other way.
    EXPECT_EXIT(
        {
            std::thread other([] {
                QvThread::msleep(20);
                qvApp->quit();
            });
            const int code = qvApp->exec();
            other.join();
            std::_Exit(code + 10);
        },
        ::testing::ExitedWithCode(10), "");
}

TEST(QvApplication, NestedLoopKeepsTheThreadFlowingUntilExit)
{
    QvEventLoop loop;
    int timerFired = 0;
    int posted = 0;
    QvTimer timer;
    // Reaching exit(7) takes three timer ticks and a call handed to the loop's own thread, so
    // exec() has to serve both kinds of work.
    connect(&timer.timeout, &loop, [&] {
        if (++timerFired == 3)
            runOnThread(QvThread::currentThread(), [&] {
                ++posted;
                loop.exit(7);
            });
    });
    timer.start(1);
    EXPECT_EQ(loop.exec(), 7);
    EXPECT_EQ(timerFired, 3);
    EXPECT_EQ(posted, 1);
    EXPECT_FALSE(loop.isRunning());
}

TEST(QvApplication, NestedLoopsInsideASlotAndQuitFromAnotherThread)
{
    QvEventLoop outer;
    int innerCode = -1;
    QvTimer::singleShot(0, [&] {
        QvEventLoop inner;
        std::thread other([&] {
            // exec() starts the loop afresh, so a quit sent before it would be lost.
            while (!inner.isRunning())
                QvThread::msleep(1);
            inner.quit();
        });
        // Given before exec(), so it is dropped: innerCode becomes 0 from the other thread's
        // quit(), not 9.
        inner.exit(9); // the code of the last exit wins
        innerCode = inner.exec();
        // The other thread uses inner by reference, so it is joined before inner goes out of
        // scope.
        other.join();
        outer.quit();
    });
    EXPECT_EQ(outer.exec(), 0);
    EXPECT_EQ(innerCode, 0);
}

TEST(QvApplication, SendEventDeliversInTheTargetsThreadBeforeReturning)
{
    EventCounter local;
    QvEvent e(1000);
    QvApplication::sendEvent(&local, &e);
    EXPECT_EQ(local.count, 1);

    WorkerThread worker;
    // On the heap, because deleteLater() is to delete it after its move to the worker.
    auto* remote = new EventCounter;
    remote->moveToThread(&worker.thread);
    // Returns after the handler has run in the worker, so the event can live on this stack and the
    // count be read at once.
    QvApplication::sendEvent(remote, &e);
    EXPECT_EQ(remote->count, 1);
    EXPECT_EQ(remote->thread, worker.thread.id());
    QvApplication::postEventAndWait(remote, &e);
    EXPECT_EQ(remote->count, 2);
    // Taken while the object lives; it turns false on deletion, which is waited for while the
    // worker still runs.
    QvObjectPointer p = remote->guardPointer();
    remote->deleteLater();
    ASSERT_TRUE(pumpUntil([&] { return !p; }));
}

TEST(QvApplication, SuspendAndResumeFireOncePerChange)
{
    int suspended = 0;
    int resumed = 0;
    QvObject context;
    connect(&qvApp->suspended, &context, [&] { ++suspended; });
    connect(&qvApp->resumed, &context, [&] { ++resumed; });
    // Nothing was suspended yet, so there is no change to report.
    qvApp->notifyResumed();
    EXPECT_EQ(resumed, 0);
    qvApp->notifySuspended();
    qvApp->notifySuspended();
    EXPECT_EQ(suspended, 1);
    qvApp->notifyResumed();
    qvApp->notifyResumed();
    EXPECT_EQ(resumed, 1);
}

using QvApplicationDeathTest = ::testing::Test;

TEST_F(QvApplicationDeathTest, ASecondApplicationEndsTheProcess) { EXPECT_QV_DEATH(QvApplication second, "!qvApp"); }

// Runs a teardown helper and returns its standard output; the wait status goes to *status.
std::string runHelper(const std::string& mode, int* status)
{
    // exec puts the helper in the shell's place, so the wait status is the helper's own and death
    // by a signal shows as one, not as a shell exit code.
    return qvTestRun("exec " + std::string(QV_TEST_BINARY_DIR) + "/helpers/kernel_teardown " + mode, status);
}

TEST(QvApplicationTeardown, ARegisteredThreadAtApplicationExitEndsTheProcess)
{
    int status = 0;
    const std::string out = runHelper("registered", &status);
    ASSERT_TRUE(WIFSIGNALED(status)) << out;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_NE(out.find("[FATAL] "), std::string::npos) << out;
    EXPECT_NE(out.find("m_threads.empty()"), std::string::npos) << out;
}

TEST(QvApplicationTeardown, AnOrderlyTeardownExitsCleanly)
{
    const struct
    {
        const char* mode;
        const char* output;
    } cases[] = {
        {"orderly", "worker done\napplication gone\n"},
        // A second application after the first, which looked up its main thread.
        {"twice", "second main thread\n"},
    };
    for (const auto& c : cases) {
        // -1 does not read as a normal exit, since its low seven bits are not zero, so a status
        // left unset fails the check below.
        int status = -1;
        const std::string out = runHelper(c.mode, &status);
        ASSERT_TRUE(WIFEXITED(status)) << c.mode << ": " << out;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.mode << ": " << out;
        // Compared whole, so an extra line, such as a warning, fails too.
        EXPECT_EQ(out, c.output);
    }
}

// A thread still ending when the application goes (started by one that was given up) is waited for.
TEST(QvApplicationTeardown, AThreadStillEndingIsWaitedFor)
{
    int status = -1;
    const std::string out = runHelper("winding", &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("did not stop, left running"), std::string::npos) << out;
    EXPECT_NE(out.find("application gone\n"), std::string::npos) << out;
}

// No thread left to start: a thread's start is refused, and a program starts without the thread
// that reads its output; neither ends the process.
TEST(QvApplicationTeardown, AThreadThatCannotStartIsRefusedNotFatal)
{
    const struct
    {
        const char* mode;
        std::vector<std::string> lines;
    } cases[] = {
        {"nothreads", {"QvThread::start: no thread could be created", "refused\n"}},
        {"nooutputthread",
            {"QvProcess: no output thread could be created, the owner reads the pipes", "started, no room left\n",
                "finished: through the pipe\n"}},
    };
    for (const auto& c : cases) {
        int status = -1;
        const std::string out = runHelper(c.mode, &status);
        ASSERT_TRUE(WIFEXITED(status)) << c.mode << ": " << out;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.mode << ": " << out;
        // Looked for as parts of the output and in no set order, so other text may stand around
        // them.
        for (const std::string& line : c.lines)
            EXPECT_NE(out.find(line), std::string::npos) << c.mode << ": " << out;
    }
}

} // namespace
