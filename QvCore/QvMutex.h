#pragma once

#include "QvCore/QvAssert.h"

#include <pthread.h>

#include <chrono>
#include <functional>

// Plain non-recursive mutex: a thread must not lock it again while it holds it.
class QvMutex
{
public:
    constexpr QvMutex() = default; // constant-initialised: usable from static initialisers
    ~QvMutex();
    QvMutex(const QvMutex&) = delete;
    QvMutex& operator=(const QvMutex&) = delete;

    void lock();
    void unlock();
    bool tryLock();

    pthread_mutex_t* handle() { return &m_handle; }

private:
    pthread_mutex_t m_handle = PTHREAD_MUTEX_INITIALIZER;
};

class QvMutexLocker
{
public:
    explicit QvMutexLocker(QvMutex* m);
    ~QvMutexLocker();
    QvMutexLocker(const QvMutexLocker&) = delete;
    QvMutexLocker& operator=(const QvMutexLocker&) = delete;

    void unlock();
    void relock();
    QvMutex* mutex() const { return m_mutex; }

private:
    QvMutex* m_mutex;
    bool m_locked = false;
};

// Condition variable over a QvMutexLocker; timed waits measure a deadline on the monotonic clock.
// Times are milliseconds, -1 waits without limit.
class QvConditionVariable
{
public:
    QvConditionVariable();
    ~QvConditionVariable();
    QvConditionVariable(const QvConditionVariable&) = delete;
    QvConditionVariable& operator=(const QvConditionVariable&) = delete;

    void notify_one();
    void notify_all();

    bool wait(QvMutexLocker& locker);
    bool wait_for(QvMutexLocker& locker, int ms);
    bool wait(QvMutexLocker& locker, const std::function<bool()>& condition);
    bool wait_for(QvMutexLocker& locker, int ms, const std::function<bool()>& condition);
    // The same with a time-out finer than a millisecond (a thread sleeping until its next timer).
    bool wait_for(QvMutexLocker& locker, std::chrono::nanoseconds timeout, const std::function<bool()>& condition);

private:
    pthread_cond_t m_cond;
};

class QvSemaphore
{
public:
    explicit QvSemaphore(int n = 0);

    void acquire(int n = 1);
    bool tryAcquire(int n = 1);
    bool tryAcquire(int n, int ms);
    void release(int n = 1);
    int available() const;

private:
    mutable QvMutex m_mutex;
    QvConditionVariable m_cond;
    int m_count;
};

// Writer-preferring reader/writer lock: once a writer waits, new readers wait too.
class QvReadWriteLock
{
public:
    QvReadWriteLock() = default;
    QvReadWriteLock(const QvReadWriteLock&) = delete;
    QvReadWriteLock& operator=(const QvReadWriteLock&) = delete;

    void lockForRead();
    bool tryLockForRead();
    void unlockRead();
    void lockForWrite();
    bool tryLockForWrite();
    void unlockWrite();

private:
    void handOver();

    QvMutex m_mutex;
    QvConditionVariable m_readersCond;
    QvConditionVariable m_writersCond;
    int m_readers = 0;
    bool m_writer = false;
    int m_waitingWriters = 0;
};

// Scoped holder of one side of a QvReadWriteLock; QvReadLocker and QvWriteLocker below.
template <void (QvReadWriteLock::*Acquire)(), void (QvReadWriteLock::*Release)()>
class QvReadWriteLocker
{
public:
    explicit QvReadWriteLocker(QvReadWriteLock* l) : m_lock(l)
    {
        QV_ASSERT(m_lock);
        relock();
    }
    ~QvReadWriteLocker()
    {
        if (m_locked)
            (m_lock->*Release)();
    }
    QvReadWriteLocker(const QvReadWriteLocker&) = delete;
    QvReadWriteLocker& operator=(const QvReadWriteLocker&) = delete;

    void unlock()
    {
        (m_lock->*Release)();
        m_locked = false;
    }
    void relock()
    {
        (m_lock->*Acquire)();
        m_locked = true;
    }
    QvReadWriteLock* lock() const { return m_lock; }

private:
    QvReadWriteLock* m_lock;
    bool m_locked = false;
};

using QvReadLocker = QvReadWriteLocker<&QvReadWriteLock::lockForRead, &QvReadWriteLock::unlockRead>;
using QvWriteLocker = QvReadWriteLocker<&QvReadWriteLock::lockForWrite, &QvReadWriteLock::unlockWrite>;
