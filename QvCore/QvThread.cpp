/*
 * Gives a thread an event queue and timers and turns a loop over them. start() creates the thread
 * in threadMain(), which emits started, calls run() and emits finished; the default run() is
 * exec(), which alternates processEvents() and waitEvents() until interruption is requested. Other
 * threads reach in through postEvent(), which queues under m_queueMutex, whereas timers are added
 * and removed only on the thread itself. ExitState, shared by object and thread, settles whether
 * detach() may let go. A started thread must be waited for or detached before its object is
 * destroyed.
 */
#include "QvCore/QvThread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <exception>
#include <system_error>
#include <thread>

#include "QvCore/QvApplication.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvMutex.h"
#include "QvCore/QvPlatform.h"

namespace {
// Held while a new thread is created, so that it cannot run before its id is recorded.
QvMutex startMutex;

// An exception escaping a handler would end the process from the middle of the loop: it is
// logged, and the loop goes on with the next event.
template <typename Dispatch>
void dispatchGuarded(Dispatch&& dispatch)
{
    try {
        dispatch();
    } catch (const std::exception& e) {
        qvWarning().nospace().noquote() << "QvThread: an event handler threw: " << e.what();
    }
}
} // namespace

// How a run ended, for wait(timeoutMs) and detach(); the thread keeps its own share.
struct QvThread::ExitState
{
    // Guards the three flags. detached and ending exclude each other, as each side checks the
    // other's flag under this lock before setting its own.
    QvMutex mutex;
    QvConditionVariable ended;
    bool detached = false; // the object gave the thread up and may be gone
    bool ending = false; // run() returned; the thread is finishing on the object
    bool done = false; // nothing of the object is used any more
};

QvThread::QvThread(QvObject* parent) : QvObject(parent), started(this), finished(this) { setRunning(false); }

QvThread::QvThread(QvObject::MainThreadInit) : QvObject(QvObject::MainThread), started(this), finished(this)
{
    setAffinity(this);
    setRunning(false);
}

QvThread::~QvThread()
{
    releaseGuardPointer();
    std::deque<QvEventInfo> pending;
    {
        // The events are taken out under the lock but disposed of after it, so no event destructor
        // runs with the queue locked.
        QvMutexLocker locker(&m_queueMutex);
        pending.swap(m_queue);
    }
    // A poster may still be signalling the condition variable it queued under the lock.
    while (m_signalling.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
    // Whoever waits on a semaphore is released and the event is left to it; the others are
    // deleted, the same split as in deliver().
    for (QvEventInfo& info : pending) {
        if (info.semaphore)
            info.semaphore->release(1);
        else
            delete info.event;
    }
    deleteChildren();
    if (thread() == this)
        setAffinity(nullptr);
    QV_ASSERT(!isRunning());
}

void QvThread::requestInterruption()
{
    // The flag is set before the lock is taken: waitEvents() tests it with the lock held, so the
    // notification cannot fall between that test and the sleep.
    setRunning(false);
    QvMutexLocker locker(&m_queueMutex);
    m_wake.notify_one();
}

void QvThread::run() { exec(); }

// Called by postEvent() and interruptWait() with m_queueMutex held.
void QvThread::wakeUp() {}

void QvThread::interruptWait()
{
    {
        QvMutexLocker locker(&m_queueMutex);
        // Recorded as a flag, so a call made while the loop is busy is not lost: the next
        // waitEvents() returns at once and clears it.
        m_wakePending = true;
        wakeUp();
        // Counted before the lock is released, so a destructor that takes the lock next sees the
        // signal still to come.
        m_signalling.fetch_add(1, std::memory_order_relaxed);
    }
    signalQueued();
}

// Outside the queue lock: on a shared core the woken thread runs at once and would only wait for
// it. The count keeps the destructor from taking the condition variable away meanwhile.
void QvThread::signalQueued()
{
    m_wake.notify_one();
    m_signalling.fetch_sub(1, std::memory_order_release);
}

bool QvThread::start()
{
    QV_ASSERT(!isRunning());
    // Set here and not on the new thread, which could otherwise overwrite a requestInterruption()
    // made right after start().
    setRunning(true);
    qvApp->addThread(this);
    // A fresh state for each start, as the flags of an earlier run stay set. The thread holds its
    // own share, which remains valid after detach().
    m_exit = std::make_shared<ExitState>();
    QvMutexLocker locker(&startMutex);
    try {
        m_handle = std::thread([this, exit = m_exit] { threadMain(exit); });
    } catch (const std::system_error& e) {
        // Out of threads or memory: the caller reports it, and the object can be started again.
        setRunning(false);
        qvApp->removeThread(this);
        qvWarning().nospace().noquote() << "QvThread::start: no thread could be created: " << e.what();
        return false;
    }
    m_id.store(m_handle.get_id(), std::memory_order_release);
    return true;
}

void QvThread::threadMain(const std::shared_ptr<ExitState>& exit)
{
    {
        // Taken and dropped at once, just to wait until start() has stored m_id.
        QvMutexLocker locker(&startMutex);
    }
    started.emit();
    run();
    {
        QvMutexLocker locker(&exit->mutex);
        // Once detached, the object may be gone: the thread leaves without touching a member or
        // emitting finished.
        if (exit->detached)
            return;
        // From here on detach() joins instead of letting go, which keeps the object alive for the
        // steps below.
        exit->ending = true;
    }
    setRunning(false);
    finished.emit();
    qvApp->removeThread(this);
    QvMutexLocker locker(&exit->mutex);
    exit->done = true;
    exit->ended.notify_all();
}

int QvThread::exec()
{
    // Events still queued when the loop ends stay there until the thread is started again or the
    // destructor discards them.
    while (!isRequestInterruption()) {
        processEvents();
        waitEvents();
    }
    return 0;
}

void QvThread::wait()
{
    if (m_handle.joinable())
        m_handle.join();
    m_handle = std::thread();
}

bool QvThread::wait(int timeoutMs)
{
    if (!m_handle.joinable())
        return true;
    {
        QvMutexLocker locker(&m_exit->mutex);
        ExitState* exit = m_exit.get();
        // std::thread has no timed join, so this waits for done. After a timeout nothing has
        // changed, and the caller may wait again or detach().
        if (!exit->ended.wait_for(locker, timeoutMs, [exit] { return exit->done; }))
            return false;
    }
    wait();
    return true;
}

void QvThread::detach()
{
    if (!m_handle.joinable())
        return;
    bool ending;
    {
        QvMutexLocker locker(&m_exit->mutex);
        // Either run() is still going and the thread will leave the object alone afterwards, or it
        // has returned and the thread still needs the object, so it is joined.
        ending = m_exit->ending;
        m_exit->detached = !ending;
    }
    if (ending) {
        wait();
        return;
    }
    qvWarning() << "QvThread::detach: thread" << static_cast<const QvObject*>(this) << "did not stop, left running";
    m_handle.detach();
    // Done here because a detached thread returns before its own removeThread() call.
    qvApp->removeThread(this);
}

void QvThread::attachStdThread(std::thread::id id)
{
    // For a thread that start() did not create: no handle is held, so wait() and detach() have
    // nothing to do.
    m_id.store(id, std::memory_order_release);
    qvApp->addThread(this);
}

void QvThread::detachStdThread()
{
    qvApp->removeThread(this);
    m_id.store(std::thread::id(), std::memory_order_release);
}

QvThread* QvThread::currentThread() { return qvApp->currentThread(); }

void QvThread::msleep(int ms)
{
    if (ms < 1)
        return;
    // 1500 ms becomes 1 s and 500000000 ns. A signal ends nanosleep early with the remainder in
    // left, so the loop sleeps only for the rest.
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {}
}

void QvThread::postEvent(const QvEventInfo& info)
{
    {
        QvMutexLocker locker(&m_queueMutex);
        // Without a semaphore the event now belongs to the queue and may be deleted before this
        // call returns, so the poster must not use it again.
        m_queue.push_back(info);
        wakeUp();
        m_signalling.fetch_add(1, std::memory_order_relaxed);
    }
    signalQueued();
}

bool QvThread::notify(QvObject* obj, QvEvent* e)
{
    if (obj->applyEventFilters(e))
        return true;
    return obj->event(e);
}

void QvThread::processEvents()
{
    processTimers();
    std::size_t count;
    {
        QvMutexLocker locker(&m_queueMutex);
        // Only events queued by now are handled, so handlers that keep posting cannot prolong the
        // pass: with 3 queued, a fourth posted meanwhile waits for the next one.
        count = m_queue.size();
    }
    for (std::size_t i = 0; i < count; ++i) {
        QvEventInfo info;
        {
            QvMutexLocker locker(&m_queueMutex);
            // A handler that calls processEvents() itself may have emptied the queue already.
            if (m_queue.empty())
                break;
            info = std::move(m_queue.front());
            m_queue.pop_front();
        }
        deliver(info);
    }
}

void QvThread::deliver(const QvEventInfo& info)
{
    QvEvent* e = info.event;
    if (e->type() == QvEvent::AsyncSignal) {
        auto* call = static_cast<QvAsyncSignalEvent*>(e);
        QvObject* receiver = call->hasReceiver ? call->receiver.object() : nullptr;
        // A call bound to a receiver is skipped when object() gives null; one without a receiver
        // is made regardless.
        if (!call->hasReceiver || receiver) {
            if (receiver && receiver->thread() != this)
                threadMoveWarning(receiver);
            // dispatchGuarded() swallows standard exceptions, so popSender() still follows and the
            // two stay paired.
            if (call->sender)
                pushSender(call->sender);
            dispatchGuarded([&] { call->callback->invoke(receiver, call->args); });
            if (call->sender)
                popSender();
        }
    } else if (e->type() == QvEvent::DeleteObject) {
        delete static_cast<QvObjectDeleteEvent*>(e)->object();
    } else if (QvObject* target = info.target.object()) {
        if (target->thread() != this)
            threadMoveWarning(target);
        dispatchGuarded([&] { notify(target, e); });
    }
    // Reached for skipped events too, or a waiting poster would hang. After the release the event
    // is the poster's again and must not be touched here.
    if (info.semaphore)
        info.semaphore->release(1);
    else
        delete e;
}

void QvThread::waitEvents()
{
    const std::int64_t now = QvPlatform::getTickCountNs();
    QvMutexLocker locker(&m_queueMutex);
    if (!isRequestInterruption()) {
        // Sleeps for at most 1 s, less if a timer is due sooner: one due in 250 ms gives
        // 250000000. An overdue timer makes the limit negative, and there is no wait.
        std::int64_t limit = std::int64_t(1000) * 1000000;
        if (!m_timers.empty())
            limit = std::min(limit, m_timers.nextDue() - now);
        if (limit >= 0 && m_queue.empty() && !m_wakePending)
            m_wake.wait_for(locker, std::chrono::nanoseconds(limit),
                [this] { return isRequestInterruption() || !m_queue.empty() || m_wakePending; });
    }
    m_wakePending = false;
}

void QvThread::processTimers()
{
    if (m_timers.empty())
        return;
    const std::int64_t now = QvPlatform::getTickCountNs();
    const std::uint64_t mark = m_timers.passMark();
    QvTimerQueue::Entry t;
    // The cap ends the pass even if more timers are due, so that posted events get their turn; the
    // overdue ones keep waitEvents() from sleeping.
    for (int fired = 0; fired < maxTimersPerPass && m_timers.fireNext(now, mark, &t); ++fired) {
        QV_ASSERT(t.object->thread() == this);
        QvTimerEvent e(t.id);
        dispatchGuarded([&] { notify(t.object, &e); });
    }
}

int QvThread::nextTimerMs() const
{
    if (m_timers.empty())
        return -1;
    // A timer already due gives 0. With 1500000 ns left the result is 2499999 / 1000000 = 2 ms,
    // and INT_MAX keeps the cast in range.
    const std::int64_t left = m_timers.nextDue() - QvPlatform::getTickCountNs();
    if (left <= 0)
        return 0;
    // Rounded up: a wait that ends before the timer is due would only wait again.
    return static_cast<int>(std::min<std::int64_t>((left + 999999) / 1000000, INT_MAX));
}

void QvThread::assertOwnThread() const { QV_ASSERT(qvApp->currentThread() == this); }

int QvThread::addTimer(QvObject* obj, int ms)
{
    assertOwnThread();
    return m_timers.add(obj, ms, QvPlatform::getTickCountNs());
}

bool QvThread::removeTimer(QvObject* obj, int id)
{
    assertOwnThread();
    return m_timers.remove(obj, id);
}

void QvThread::cancelObjectTimers(QvObject* obj)
{
    assertOwnThread();
    m_timers.removeObject(obj);
}

int QvThread::indexOfTimer(QvObject* obj, int id) const { return m_timers.indexOf(obj, id); }

void QvThread::threadMoveWarning(QvObject* obj)
{
    qvWarning() << "object" << static_cast<const QvObject*>(obj)
                << "moved after post to thread, current thread:" << static_cast<const QvObject*>(this) << ", "
                << "object thread:" << static_cast<const QvObject*>(obj->thread());
}

void QvTaskThread::run()
{
    // A copy: a detached thread may still run the task after the object is gone.
    const std::function<void()> task = m_task;
    task();
}

void runOnThread(QvThread* thread, const std::function<void()>& fn)
{
    // Returns without waiting: fn runs when the thread reaches the event, or not at all if the
    // QvThread is destroyed first.
    auto* e = new QvAsyncSignalEvent;
    e->callback = new QvSlotCallback<void>(nullptr, fn);
    thread->postEvent(QvEventInfo(thread, e));
}

void runOnObject(QvObject* obj, const std::function<void()>& fn)
{
    auto* e = new QvAsyncSignalEvent;
    // The receiver only decides whether the call is made when the event is delivered; fn itself is
    // not passed the object.
    e->hasReceiver = true;
    e->receiver = obj->guardPointer();
    e->callback = new QvSlotCallback<void>(nullptr, fn);
    QvApplication::postEvent(obj, e);
}

void runOnObject(QvObjectPointer ptr, const std::function<void()>& fn)
{
    // The guard stays in scope until the event is posted, as obj is a bare pointer from here on.
    // When object() gives null, fn is dropped.
    QvObjectPointerGuard guard(&ptr);
    if (QvObject* obj = guard.object())
        runOnObject(obj, fn);
}
