#pragma once

// The ways coroutine code waits: sleeps, conditions, list waits and the coroutine mutex and
// semaphore. Everything runs on the main thread with the scheduler.
#include "QvCore/QvEventLoop.h"
#include "QvCore/QvObject.h"
#include "QvCoroutine/QvCoroutine.h"

#include <deque>
#include <memory>
#include <vector>

// The waiting list every suspension of the subsystem is built on, in arrival order.
class QvCoCondition
{
public:
    QvCoCondition() = default;
    QvCoCondition(const QvCoCondition&) = delete;
    QvCoCondition& operator=(const QvCoCondition&) = delete;

    // Coroutines only; -1 waits without limit. A wake-up and a time-out look the same.
    void wait(int ms);
    void wakeOne();
    void wakeAll();
    bool hasWaiters() const { return !m_waiters.empty(); }

private:
    std::vector<QvCoWaitToken> m_waiters;
};

// One list wait: a coroutine waits on its condition, the main side on its nested loop.
class QvCoWatch : public QvObject
{
public:
    explicit QvCoWatch(QvObject* parent);

    std::shared_ptr<QvCoCoroutine> waitAny(const std::vector<std::shared_ptr<QvCoCoroutine>>& list);
    void waitAll(const std::vector<std::shared_ptr<QvCoCoroutine>>& list);
    void waitAllCoroutines();
    void onFinished(QvCoCoroutine* co);
    void blockWait();
    void wakeWait();

private:
    QvEventLoop m_loop;
    QvCoCondition m_condition;
    std::vector<std::shared_ptr<QvCoCoroutine>> m_watched;
    int m_mode = 0; // 0 none, 1 any, 2 all, 3 every coroutine of the scheduler
    QvCoCoroutine* m_firstFinished = nullptr;
    bool m_woken = false; // a wake for the nested loop that came before it ran
};

class QvCoMutex
{
public:
    QvCoMutex() = default;
    ~QvCoMutex();
    QvCoMutex(const QvCoMutex&) = delete;
    QvCoMutex& operator=(const QvCoMutex&) = delete;

    bool tryLock();
    void lock();
    void unlock();

private:
    bool m_locked = false;
    // Waiters in arrival order; unlock hands the mutex to the first of them.
    std::deque<QvCoWaitToken> m_waiters;
};

class QvCoMutexLocker
{
public:
    explicit QvCoMutexLocker(QvCoMutex* mutex) : m_mutex(mutex) { m_mutex->lock(); }
    ~QvCoMutexLocker() { m_mutex->unlock(); }
    QvCoMutexLocker(const QvCoMutexLocker&) = delete;
    QvCoMutexLocker& operator=(const QvCoMutexLocker&) = delete;

private:
    QvCoMutex* m_mutex;
};

class QvCoSemaphore
{
public:
    explicit QvCoSemaphore(int n) : m_available(n) {}
    QvCoSemaphore(const QvCoSemaphore&) = delete;
    QvCoSemaphore& operator=(const QvCoSemaphore&) = delete;

    int available() const { return m_available; }
    bool tryAcquire(int n);
    // A negative ms does not wait.
    bool tryAcquire(int n, int ms);
    void acquire(int n);
    void release(int n);
    void wakeupWaiting();
    void removeFromWaitList(QvCoCoroutine* co);

private:
    struct WaitNode
    {
        QvCoWaitToken token;
        int count = 0;
    };
    bool isWaiting(QvCoCoroutine* co) const;

    int m_available;
    std::deque<WaitNode> m_queue;
};

void qvco_sleep(int ms);
std::shared_ptr<QvCoCoroutine> qvco_after(int ms);
void qvco_waitCoroutine(const std::vector<std::shared_ptr<QvCoCoroutine>>& list);
std::shared_ptr<QvCoCoroutine> qvco_waitAny(const std::vector<std::shared_ptr<QvCoCoroutine>>& list, int ms);
bool qvco_waitAll(const std::vector<std::shared_ptr<QvCoCoroutine>>& list, int ms);
void qvco_waitAllCoroutines();
