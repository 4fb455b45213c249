// Stopping threads with a time limit, and giving up on one that does not stop.
#include "QvCore/QvThread.h"

#include "KernelTestSupport.h"
#include "QvCore/QvApplication.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

// A pipe whose read end blocks a task until the test writes a byte.
class Gate
{
public:
    Gate() { EXPECT_EQ(::pipe2(m_fds, O_CLOEXEC), 0); }
    ~Gate()
    {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Blocks the calling thread until open() is called.
    void pass() const
    {
        char c;
        [[maybe_unused]] ssize_t n = ::read(m_fds[0], &c, 1);
    }
    void open() const { [[maybe_unused]] ssize_t n = ::write(m_fds[1], "x", 1); }

private:
    int m_fds[2] = {-1, -1};
};

bool threadAlive(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

} // namespace

TEST(QvThread, WaitWithATimeLimitSaysWhetherTheThreadStopped)
{
    QvThread loop;
    loop.start();
    loop.quit();
    EXPECT_TRUE(loop.wait(60000));
    EXPECT_FALSE(loop.isRunning());
    EXPECT_TRUE(loop.wait(0)) << "nothing left to wait for";

    Gate gate;
    QvTaskThread stuck;
    stuck.setTask([&gate] { gate.pass(); });
    stuck.start();
    EXPECT_FALSE(stuck.wait(0));
    EXPECT_FALSE(stuck.wait(20));
    EXPECT_TRUE(stuck.isRunning()) << "a wait that ran out leaves the thread as it was";
    gate.open();
    EXPECT_TRUE(stuck.wait(-1));
    EXPECT_FALSE(stuck.isRunning());
}

TEST(QvThread, DetachGivesUpOnAThreadThatDoesNotStop)
{
    Gate gate;
    std::atomic<pid_t> tid{0};
    // A detached thread is never joined: this flag is what orders its last use of the gate
    // before the gate goes.
    std::atomic<bool> passed{false};
    auto* thread = new QvTaskThread;
    thread->setTask([&gate, &tid, &passed] {
        tid = ::gettid();
        gate.pass();
        passed = true;
    });
    thread->start();
    ASSERT_TRUE(pumpUntil([&] { return tid.load() != 0; }));
    ASSERT_FALSE(thread->wait(20));
    const std::string out = stdoutOf([&] { thread->detach(); });
    EXPECT_NE(out.find("QvThread::detach: thread"), std::string::npos) << out;
    EXPECT_NE(out.find("did not stop, left running"), std::string::npos) << out;
    EXPECT_FALSE(thread->isRunning());
    EXPECT_TRUE(thread->wait(0));
    // The destructor asserts on a thread that was started and not joined; a detached one passes.
    delete thread;
    EXPECT_TRUE(threadAlive(tid));

    // Once the call returns, the thread ends without touching the object that is gone.
    gate.open();
    EXPECT_TRUE(pumpUntil([&] { return passed.load() && !threadAlive(tid); }, 60000));
}
