/*
 * The tests drive a mutex, a condition variable, a semaphore and a read-write lock through their
 * waits and timeouts. Most hold a lock on the test thread and probe it with a try call, often from
 * a second thread that is joined before its result is read. Timing checks pair a strict lower
 * bound, the timeout itself, with a generous upper bound so that a slow host does not fail them.
 * The last test runs misuse in a child process, because it ends in an abort.
 */
#include "QvCore/QvMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Constant-initialised: safe to use from other static initialisers.
constinit QvMutex g_staticMutex;

} // namespace

TEST(QvMutex, StaticMutexAndTryLock)
{
    EXPECT_TRUE(g_staticMutex.tryLock());
    EXPECT_FALSE(g_staticMutex.tryLock());
    g_staticMutex.unlock();
    QvMutexLocker locker(&g_staticMutex);
    // Starts true, so the check below passes just when the probe thread ran and was refused.
    bool taken = true;
    std::thread([&] { taken = g_staticMutex.tryLock(); }).join();
    EXPECT_FALSE(taken);
}

TEST(QvMutex, UnlockedLockerDoesNotUnlockAgain)
{
    QvMutex m;
    {
        QvMutexLocker locker(&m);
        EXPECT_EQ(locker.mutex(), &m);
        locker.unlock();
        m.lock(); // held by this thread now; the locker's destructor must leave it so
    }
    bool taken = true;
    std::thread([&] { taken = m.tryLock(); }).join();
    EXPECT_FALSE(taken);
    m.unlock();
    EXPECT_TRUE(m.tryLock());
    m.unlock();
}

TEST(QvConditionVariable, ZeroTimeChecksConditionOnce)
{
    QvMutex m;
    QvConditionVariable cv;
    QvMutexLocker locker(&m);
    auto start = Clock::now();
    EXPECT_FALSE(cv.wait_for(locker, 0, [] { return false; }));
    EXPECT_TRUE(cv.wait_for(locker, 0, [] { return true; }));
    EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(QvConditionVariable, TimedWaitEndsAtDeadlineOrNotification)
{
    QvMutex m;
    QvConditionVariable cv;
    bool flag = false;
    QvMutexLocker locker(&m);
    auto start = Clock::now();
    // A plain integer timeout counts milliseconds: 30 must keep the wait going for at least 30ms
    // when the flag stays false.
    EXPECT_FALSE(cv.wait_for(locker, 30, [&] { return flag; }));
    EXPECT_GE(Clock::now() - start, 30ms);

    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        QvMutexLocker l(&m);
        flag = true;
        cv.notify_all();
    });
    EXPECT_TRUE(cv.wait_for(locker, 10000, [&] { return flag; }));
    // If the wait had timed out, the setter could still be blocked on m; unlocking before the join
    // keeps a failure from becoming a hang.
    locker.unlock();
    setter.join();
}

TEST(QvConditionVariable, NanosecondTimeoutsEndAtTheDeadlineOrWhenTheConditionHolds)
{
    QvMutex m;
    QvConditionVariable cv;
    bool flag = false;
    QvMutexLocker locker(&m);
    EXPECT_FALSE(cv.wait_for(locker, std::chrono::nanoseconds(-5), [&] { return flag; }));
    EXPECT_FALSE(cv.wait_for(locker, 200us, [&] { return flag; }));
    // The setter needs no sleep: the locker holds m, so the flag can change only after wait_for
    // has given the mutex up.
    std::thread setter([&] {
        QvMutexLocker l(&m);
        flag = true;
        cv.notify_all();
    });
    EXPECT_TRUE(cv.wait_for(locker, 10s, [&] { return flag; }));
    locker.unlock();
    setter.join();
}

TEST(QvSemaphore, PermitsAcrossThreads)
{
    QvSemaphore sem(0);
    EXPECT_FALSE(sem.tryAcquire(1));
    sem.release(2);
    std::thread a([&] { sem.acquire(1); });
    std::thread b([&] { sem.acquire(1); });
    a.join();
    b.join();
    EXPECT_EQ(sem.available(), 0);
}

TEST(QvSemaphore, TimedAcquire)
{
    QvSemaphore sem(0);
    auto start = Clock::now();
    EXPECT_FALSE(sem.tryAcquire(1, 50));
    EXPECT_GE(Clock::now() - start, 50ms);

    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        sem.release(1);
    });
    start = Clock::now();
    EXPECT_TRUE(sem.tryAcquire(1, 10000));
    // Half the 10000 ms timeout: a success this early must come from the release and not from the
    // deadline.
    EXPECT_LT(Clock::now() - start, 5000ms);
    releaser.join();
    EXPECT_EQ(sem.available(), 0);
}

TEST(QvReadWriteLock, WaitingWriterHoldsBackNewReaders)
{
    QvReadWriteLock lock;
    lock.lockForRead();
    std::atomic<int> step{0};
    // The writer blocks on the read lock held above. It sets 1 on entry and 2 just before leaving,
    // so a reader that sees 1 overlapped it and one that sees 0 overtook it.
    std::thread writer([&] {
        QvWriteLocker w(&lock);
        step = 1;
        std::this_thread::sleep_for(20ms);
        step = 2;
    });
    // Wait until the writer is counted as waiting: then readers are refused.
    while (lock.tryLockForRead()) {
        lock.unlockRead();
        std::this_thread::yield();
    }
    std::atomic<int> seenByReader{-1};
    std::thread reader([&] {
        QvReadLocker r(&lock);
        seenByReader = step.load();
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(step, 0);
    EXPECT_EQ(seenByReader, -1);
    EXPECT_FALSE(lock.tryLockForWrite());
    lock.unlockRead();
    writer.join();
    reader.join();
    EXPECT_EQ(seenByReader, 2);
    EXPECT_TRUE(lock.tryLockForWrite());
    EXPECT_FALSE(lock.tryLockForRead());
    lock.unlockWrite();
}

TEST(QvReadWriteLock, ReadersShareAndLockersRelock)
{
    QvReadWriteLock lock;
    QvReadLocker a(&lock);
    EXPECT_TRUE(lock.tryLockForRead());
    lock.unlockRead();
    EXPECT_FALSE(lock.tryLockForWrite());
    a.unlock();
    {
        QvWriteLocker w(&lock);
        EXPECT_EQ(w.lock(), &lock);
        EXPECT_FALSE(lock.tryLockForRead());
        w.unlock();
        EXPECT_TRUE(lock.tryLockForRead());
        lock.unlockRead();
        // Locking again hands the lock back to w, whose destructor releases it; a.relock() below
        // would block otherwise.
        w.relock();
        EXPECT_FALSE(lock.tryLockForRead());
    }
    a.relock();
    EXPECT_FALSE(lock.tryLockForWrite());
}

TEST(QvLocksDeathTest, MisuseIsAnAssertion)
{
    EXPECT_EXIT(
        {
            QvReadWriteLock lock;
            lock.unlockRead();
        },
        testing::KilledBySignal(SIGABRT), "");
    // The empty pattern matches whatever is printed, so the signal alone decides.
    EXPECT_EXIT(QvMutexLocker(nullptr), testing::KilledBySignal(SIGABRT), "");
}
