/*
 * Wraps pthread mutexes and condition variables, and builds a counting semaphore and a
 * writer-preferring read-write lock on them. Both keep plain counters under their own mutex, which
 * is held only while the counters are checked or changed, not while the caller owns permits or the
 * lock. Blocked threads sleep on a condition variable and recheck the counters after each wake-up.
 * Timed waits use absolute deadlines on the monotonic clock, so changes to the wall clock do not
 * affect them.
 */
#include "QvCore/QvMutex.h"

#include "QvCore/QvAssert.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {

timespec monotonicDeadline(std::chrono::nanoseconds timeout)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // A negative timeout counts as 0. The sum can exceed one second, so it is split again:
    // 700000000 ns plus a 1500 ms timeout gives 2200000000, that is 2 more seconds and 200000000
    // ns.
    long long ns = ts.tv_nsec + std::max<long long>(timeout.count(), 0);
    ts.tv_sec += ns / 1000000000LL;
    ts.tv_nsec = ns % 1000000000LL;
    return ts;
}

bool reached(const timespec& deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

} // namespace

QvMutex::~QvMutex() { pthread_mutex_destroy(&m_handle); }

void QvMutex::lock() { pthread_mutex_lock(&m_handle); }

void QvMutex::unlock() { pthread_mutex_unlock(&m_handle); }

bool QvMutex::tryLock() { return pthread_mutex_trylock(&m_handle) == 0; }

QvMutexLocker::QvMutexLocker(QvMutex* m) : m_mutex(m)
{
    QV_ASSERT(m_mutex);
    relock();
}

QvMutexLocker::~QvMutexLocker()
{
    // m_locked is false after an early unlock(), so the mutex is not released twice.
    if (m_locked)
        m_mutex->unlock();
}

void QvMutexLocker::unlock()
{
    m_mutex->unlock();
    m_locked = false;
}

void QvMutexLocker::relock()
{
    m_mutex->lock();
    m_locked = true;
}

QvConditionVariable::QvConditionVariable()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The condition variable must use the clock monotonicDeadline() reads; the default is the
    // realtime clock, against which these deadlines would be meaningless.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
}

QvConditionVariable::~QvConditionVariable() { pthread_cond_destroy(&m_cond); }

void QvConditionVariable::notify_one() { pthread_cond_signal(&m_cond); }

void QvConditionVariable::notify_all() { pthread_cond_broadcast(&m_cond); }

bool QvConditionVariable::wait(QvMutexLocker& locker) { return wait_for(locker, -1); }

// The locker must hold its mutex; the wait releases it and takes it back before returning. True
// does not prove a notification, since wake-ups can be spurious, so the caller must recheck its
// state.
bool QvConditionVariable::wait_for(QvMutexLocker& locker, int ms)
{
    QvMutex* mutex = locker.mutex();
    QV_ASSERT(mutex);
    if (ms == -1) {
        pthread_cond_wait(&m_cond, mutex->handle());
        return true;
    }
    timespec deadline = monotonicDeadline(std::chrono::milliseconds(ms));
    return pthread_cond_timedwait(&m_cond, mutex->handle(), &deadline) != ETIMEDOUT;
}

bool QvConditionVariable::wait(QvMutexLocker& locker, const std::function<bool()>& condition)
{
    return wait_for(locker, -1, condition);
}

bool QvConditionVariable::wait_for(QvMutexLocker& locker, int ms, const std::function<bool()>& condition)
{
    QV_ASSERT(condition);
    // Handled before the conversion below, where -1 ms would be clamped to a zero timeout instead
    // of waiting without limit.
    if (ms == -1) {
        QvMutex* mutex = locker.mutex();
        QV_ASSERT(mutex);
        while (!condition())
            pthread_cond_wait(&m_cond, mutex->handle());
        return true;
    }
    return wait_for(locker, std::chrono::milliseconds(ms), condition);
}

bool QvConditionVariable::wait_for(
    QvMutexLocker& locker, std::chrono::nanoseconds timeout, const std::function<bool()>& condition)
{
    QV_ASSERT(condition);
    QvMutex* mutex = locker.mutex();
    QV_ASSERT(mutex);
    // One deadline for the whole wait: wake-ups meant for other waiters do not extend it.
    timespec deadline = monotonicDeadline(timeout);
    for (;;) {
        if (condition())
            return true;
        pthread_cond_timedwait(&m_cond, mutex->handle(), &deadline);
        // The condition gets a last check at the deadline, so a change that arrives together with
        // the timeout still counts as success.
        if (reached(deadline))
            return condition();
    }
}

QvSemaphore::QvSemaphore(int n) : m_count(n) {}

void QvSemaphore::acquire(int n)
{
    QvMutexLocker locker(&m_mutex);
    // All n permits are taken in one step or none, so a waiter never sits on a part of them.
    m_cond.wait(locker, [&] { return m_count >= n; });
    m_count -= n;
}

bool QvSemaphore::tryAcquire(int n)
{
    QvMutexLocker locker(&m_mutex);
    if (m_count < n)
        return false;
    m_count -= n;
    return true;
}

bool QvSemaphore::tryAcquire(int n, int ms)
{
    QvMutexLocker locker(&m_mutex);
    // An ms of -1 waits without limit; 0 gives up almost at once if the permits are lacking.
    if (!m_cond.wait_for(locker, ms, [&] { return m_count >= n; }))
        return false;
    m_count -= n;
    return true;
}

void QvSemaphore::release(int n)
{
    // Signalled under the mutex: a woken waiter may destroy the semaphore as soon as it returns.
    // Several permits wake every waiter, so one that needs more cannot swallow a wake-up.
    QvMutexLocker locker(&m_mutex);
    m_count += n;
    if (n == 1)
        m_cond.notify_one();
    else
        m_cond.notify_all();
}

int QvSemaphore::available() const
{
    QvMutexLocker locker(&m_mutex);
    return m_count;
}

void QvReadWriteLock::lockForRead()
{
    QvMutexLocker locker(&m_mutex);
    // New readers also queue behind waiting writers. A thread must therefore not take the read
    // lock again while holding it: a writer waiting in between would block both.
    m_readersCond.wait(locker, [&] { return !m_writer && m_waitingWriters == 0; });
    ++m_readers;
}

bool QvReadWriteLock::tryLockForRead()
{
    QvMutexLocker locker(&m_mutex);
    if (m_writer || m_waitingWriters > 0)
        return false;
    ++m_readers;
    return true;
}

void QvReadWriteLock::unlockRead()
{
    QvMutexLocker locker(&m_mutex);
    QV_ASSERT(m_readers > 0);
    if (--m_readers == 0)
        handOver();
}

void QvReadWriteLock::lockForWrite()
{
    QvMutexLocker locker(&m_mutex);
    // Counted before the wait, so that new readers stay out; otherwise a steady stream of them
    // could keep m_readers above 0 forever.
    ++m_waitingWriters;
    m_writersCond.wait(locker, [&] { return !m_writer && m_readers == 0; });
    --m_waitingWriters;
    m_writer = true;
}

bool QvReadWriteLock::tryLockForWrite()
{
    QvMutexLocker locker(&m_mutex);
    if (m_writer || m_readers > 0)
        return false;
    m_writer = true;
    return true;
}

void QvReadWriteLock::unlockWrite()
{
    QvMutexLocker locker(&m_mutex);
    QV_ASSERT(m_writer);
    m_writer = false;
    handOver();
}

// Writers first, one at a time; readers all at once when no writer waits.
void QvReadWriteLock::handOver()
{
    // Runs with m_mutex held. A woken writer stays in m_waitingWriters until it owns the lock, so
    // no reader slips in before it.
    if (m_waitingWriters > 0)
        m_writersCond.notify_one();
    else
        m_readersCond.notify_all();
}
