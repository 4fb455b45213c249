/*
 * Builds every coroutine wait here on one pattern. A waiter queues a token naming its coroutine
 * and suspension, then yields through suspendFor(); whoever releases it takes the token off the
 * queue and hands it to wakeLater(), which resumes the coroutine from the event loop. Guards on
 * the waiter's stack clear its queue entry on the way out. QvCoWatch follows the scheduler's
 * finished signal instead of a queue of its own, and can also block a caller outside any
 * coroutine.
 */
#include "QvCoroutine/QvCoSync.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvAssert.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvScopeGuard.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvTimer.h"

#include <algorithm>

namespace {

// Internal coroutines hold a sleep or a watch with its wait, plus what the sanitizers add.
constexpr int kInternalStackSize = 256 * 1024;

// Wakes from a zero timer, so the waker finishes its current step before a waiter resumes;
// g_scheduler is tested again because it may be gone by then.
void wakeLater(std::vector<QvCoWaitToken> tokens)
{
    QvTimer::singleShot(0, [tokens = std::move(tokens)] {
        for (const QvCoWaitToken& t : tokens)
            if (g_scheduler)
                g_scheduler->wake(t);
    });
}

// Suspends the running coroutine; a timer ends the suspension after ms unless ms is -1.
void suspendFor(int ms)
{
    const QvCoWaitToken token = g_scheduler->nextWaitToken();
    QvTimer timer;
    // Only -1 means no limit; another negative value, such as -5, is raised to 0.
    if (ms != -1) {
        timer.setSingleShot(true);
        connect(&timer.timeout, [token] { g_scheduler->wake(token); });
        timer.start(std::max(ms, 0));
    }
    g_scheduler->yield(g_scheduler->currentCoroutine());
}

bool allFinished(const std::vector<std::shared_ptr<QvCoCoroutine>>& list)
{
    return std::all_of(list.begin(), list.end(), [](const auto& co) { return !co || co->isFinish(); });
}

} // namespace

void QvCoCondition::wait(int ms)
{
    QV_ASSERT_X(g_scheduler && g_scheduler->isInCoroutine(), "co && co == m_co");
    const QvCoWaitToken token = g_scheduler->nextWaitToken();
    m_waiters.push_back(token);
    // Also when the stack unwinds: a list never keeps a coroutine that left it.
    QvScopeGuard leave([this, token] {
        std::erase_if(m_waiters,
            [&](const QvCoWaitToken& t) { return t.coroutine == token.coroutine && t.suspension == token.suspension; });
    });
    // Returns alike after a wake and after a time-out, so callers must test their own state
    // afterwards.
    suspendFor(ms);
}

void QvCoCondition::wakeOne()
{
    if (m_waiters.empty())
        return;
    QvCoWaitToken first = m_waiters.front();
    // Removed now and not when the coroutine resumes, so two calls in a row release two waiters.
    m_waiters.erase(m_waiters.begin());
    wakeLater({first});
}

void QvCoCondition::wakeAll()
{
    if (m_waiters.empty())
        return;
    std::vector<QvCoWaitToken> all;
    all.swap(m_waiters);
    wakeLater(std::move(all));
}

QvCoWatch::QvCoWatch(QvObject* parent) : QvObject(parent)
{
    QV_ASSERT_X(g_scheduler, "g_scheduler");
    connect(&g_scheduler->finished, this, &QvCoWatch::onFinished, Qv::Direct);
}

void QvCoWatch::blockWait()
{
    m_woken = false;
    // A coroutine suspends alone and lets the others run; outside one, a nested event loop keeps
    // events flowing until wakeWait() quits it.
    if (g_scheduler->isInCoroutine()) {
        m_condition.wait(-1);
        return;
    }
    if (!m_woken)
        m_loop.exec();
}

void QvCoWatch::wakeWait()
{
    if (m_condition.hasWaiters()) {
        m_condition.wakeOne();
        return;
    }
    m_woken = true;
    if (m_loop.isRunning())
        m_loop.quit();
}

std::shared_ptr<QvCoCoroutine> QvCoWatch::waitAny(const std::vector<std::shared_ptr<QvCoCoroutine>>& list)
{
    m_watched = list;
    if (m_watched.empty())
        return nullptr;
    // One that has already finished will not signal again, so it is returned without blocking; the
    // first in list order wins.
    for (const std::shared_ptr<QvCoCoroutine>& co : m_watched)
        if (co && co->isFinish())
            return co;
    m_mode = 1;
    m_firstFinished = nullptr;
    blockWait();
    m_mode = 0;
    for (const std::shared_ptr<QvCoCoroutine>& co : m_watched)
        if (co.get() == m_firstFinished)
            return co;
    return nullptr;
}

void QvCoWatch::waitAll(const std::vector<std::shared_ptr<QvCoCoroutine>>& list)
{
    m_watched = list;
    // With three given and one finished, two stay; onFinished() removes each as it ends and wakes
    // the caller when none is left.
    std::erase_if(m_watched, [](const auto& co) { return !co || co->isFinish(); });
    if (m_watched.empty())
        return;
    m_mode = 2;
    blockWait();
    m_mode = 0;
}

void QvCoWatch::waitAllCoroutines()
{
    if (allFinished(g_scheduler->coroutineList()))
        return;
    m_mode = 3;
    blockWait();
    m_mode = 0;
}

void QvCoWatch::onFinished(QvCoCoroutine* co)
{
    if (m_mode == 3) {
        // The list is read anew at each finish, so coroutines it has gained during the wait count
        // too.
        if (allFinished(g_scheduler->coroutineList()))
            wakeWait();
        return;
    }
    if (m_mode == 0)
        return;
    auto it = std::find_if(m_watched.begin(), m_watched.end(), [co](const auto& p) { return p.get() == co; });
    if (it == m_watched.end())
        return;
    if (m_mode == 1) {
        // Only the first is kept: the wake is deferred, so another may finish before the waiter
        // resumes.
        if (!m_firstFinished) {
            m_firstFinished = co;
            wakeWait();
        }
    } else if (m_mode == 2) {
        m_watched.erase(it);
        if (m_watched.empty())
            wakeWait();
    }
}

QvCoMutex::~QvCoMutex() { QV_ASSERT_X(!m_locked, "!m_locked"); }

bool QvCoMutex::tryLock()
{
    if (m_locked)
        return false;
    m_locked = true;
    return true;
}

void QvCoMutex::lock()
{
    if (!m_locked) {
        m_locked = true;
        return;
    }
    const QvCoWaitToken token = g_scheduler->nextWaitToken();
    m_waiters.push_back(token);
    // After a normal resume unlock() has already taken the token out; this matters when the stack
    // unwinds, or the lock could be handed to a coroutine that has left.
    QvScopeGuard leave([this, token] {
        std::erase_if(m_waiters,
            [&](const QvCoWaitToken& t) { return t.coroutine == token.coroutine && t.suspension == token.suspension; });
    });
    // Resumed only by unlock, which leaves the mutex locked for this waiter.
    suspendFor(-1);
}

void QvCoMutex::unlock()
{
    if (!m_locked)
        return;
    if (m_waiters.empty()) {
        m_locked = false;
        return;
    }
    // Handed over in arrival order: a coroutine that unlocks and locks again queues behind.
    QvCoWaitToken next = m_waiters.front();
    // m_locked stays true through the handover, so a tryLock() made before the next holder resumes
    // still fails.
    m_waiters.pop_front();
    wakeLater({next});
}

bool QvCoSemaphore::tryAcquire(int n)
{
    if (n < 1)
        return true;
    if (m_available < n)
        return false;
    m_available -= n;
    return true;
}

void QvCoSemaphore::acquire(int n)
{
    if (n < 1 || tryAcquire(n))
        return;
    QvCoCoroutine* co = g_scheduler->currentCoroutine();
    m_queue.push_back({g_scheduler->nextWaitToken(), n});
    QvScopeGuard leave([this, co] { removeFromWaitList(co); });
    suspendFor(-1);
}

bool QvCoSemaphore::tryAcquire(int n, int ms)
{
    if (n < 1)
        return true;
    // Here a negative time-out means no waiting at all, not a wait without limit as in
    // QvCoCondition::wait(-1).
    if (ms < 0)
        return tryAcquire(n);
    if (tryAcquire(n))
        return true;
    QvCoCoroutine* co = g_scheduler->currentCoroutine();
    m_queue.push_back({g_scheduler->nextWaitToken(), n});
    QvScopeGuard leave([this, co] { removeFromWaitList(co); });
    qvco_sleep(ms);
    // wakeupWaiting() removes a node when it serves it, so one still queued means the time ran
    // out. This is read before the guard clears the queue.
    return !isWaiting(co);
}

void QvCoSemaphore::release(int n)
{
    if (n < 1)
        return;
    m_available += n;
    wakeupWaiting();
}

void QvCoSemaphore::wakeupWaiting()
{
    std::vector<QvCoWaitToken> served;
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        // With requests for 3 and 1 queued and 2 available, the 3 is passed over and the 1 served,
        // leaving 1, so a large request can be overtaken. Deducting here means the waiter already
        // holds its share when it resumes.
        if (it->count <= m_available) {
            m_available -= it->count;
            served.push_back(it->token);
            it = m_queue.erase(it);
        } else {
            ++it;
        }
    }
    if (!served.empty())
        wakeLater(std::move(served));
}

void QvCoSemaphore::removeFromWaitList(QvCoCoroutine* co)
{
    std::erase_if(m_queue, [co](const WaitNode& node) { return node.token.coroutine == co; });
}

bool QvCoSemaphore::isWaiting(QvCoCoroutine* co) const
{
    return std::any_of(m_queue.begin(), m_queue.end(), [co](const WaitNode& n) { return n.token.coroutine == co; });
}

void qvco_sleep(int ms)
{
    // A -1 would reach suspendFor() as a wait with no timer.
    QV_ASSERT_X(ms >= 0, "ms >= 0");
    QV_ASSERT_X(g_scheduler && g_scheduler->isInCoroutine(), "qvco_sleep must use in coroutine");
    suspendFor(ms);
}

std::shared_ptr<QvCoCoroutine> qvco_after(int ms)
{
    return qvco_spawn([ms] { qvco_sleep(ms); }, kInternalStackSize);
}

void qvco_waitCoroutine(const std::vector<std::shared_ptr<QvCoCoroutine>>& list)
{
    // Polls, so an end may be noticed some 20 ms late; outside a coroutine, events must be
    // processed by hand or the coroutines could not advance.
    while (!allFinished(list)) {
        if (g_scheduler->isInCoroutine()) {
            qvco_sleep(20);
        } else {
            qvApp->processEvents();
            QvThread::msleep(20);
        }
    }
}

std::shared_ptr<QvCoCoroutine> qvco_waitAny(const std::vector<std::shared_ptr<QvCoCoroutine>>& list, int ms)
{
    if (list.empty()) {
        qvWarning("qvco_waitAny co_list is empty");
        return nullptr;
    }
    if (ms == -1)
        return QvCoWatch(nullptr).waitAny(list);
    std::shared_ptr<QvCoCoroutine> timer = qvco_after(ms);
    std::vector<std::shared_ptr<QvCoCoroutine>> withTimer = list;
    // Placed last, so a listed coroutine that has already finished is preferred to the timer.
    withTimer.push_back(timer);
    std::shared_ptr<QvCoCoroutine> first = QvCoWatch(nullptr).waitAny(withTimer);
    return first == timer ? nullptr : first;
}

bool qvco_waitAll(const std::vector<std::shared_ptr<QvCoCoroutine>>& list, int ms)
{
    if (list.empty()) {
        qvWarning("qvco_waitAll co_list is empty");
        return true;
    }
    if (ms == -1) {
        QvCoWatch(nullptr).waitAll(list);
        return true;
    }
    std::shared_ptr<QvCoCoroutine> timer = qvco_after(ms);
    // Captures the list by copy, since after a time-out this helper goes on waiting when the call
    // has returned.
    std::shared_ptr<QvCoCoroutine> all = qvco_spawn([list] { QvCoWatch(nullptr).waitAll(list); }, kInternalStackSize);
    return QvCoWatch(nullptr).waitAny({all, timer}) == all;
}

void qvco_waitAllCoroutines() { QvCoWatch(nullptr).waitAllCoroutines(); }
