#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "QvCore/QvMutex.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvTimerQueue.h"

struct QvThreadConfig
{
    int stackSize = 4096;
    int arg1 = -1;
    int arg2 = -1;

    int stackSizeAlign() const { return (stackSize + 15) / 16 * 16; }
};

// One entry of a thread's event queue.
struct QvEventInfo
{
    QvEventInfo() = default;
    QvEventInfo(QvObject* target, QvEvent* event) : target(target->guardPointer()), event(event) {}

    QvObjectPointer target;
    QvEvent* event = nullptr;
    QvSemaphore* semaphore = nullptr;
};

class QvThread : public QvObject
{
public:
    // Timers one pass fires at most; the rest wait for the next pass, after the posted events.
    static constexpr int maxTimersPerPass = 256;

    explicit QvThread(QvObject* parent = nullptr);
    explicit QvThread(QvObject::MainThreadInit);
    ~QvThread() override;

    virtual void requestInterruption();
    virtual void run();
    // For threads that wait elsewhere than on their queue: called with the queue mutex held after
    // an event is queued or a wake marked (an override must not take it again). The queue's own
    // wait is signalled after the mutex is released.
    virtual void wakeUp();

    // False when the system has no thread to give (the reason is logged).
    bool start();
    int exec();
    void quit() { requestInterruption(); }
    bool isRequestInterruption() const { return !m_running.load(std::memory_order_acquire); }
    void wait();
    // Waits at most timeoutMs (-1: no limit) for the thread to end and joins it; false while it
    // still runs.
    bool wait(int timeoutMs);
    // Gives up on a thread that does not stop (wait(timeoutMs) said false): it is unregistered and
    // left running, and the object may then be destroyed. Should run() return later, the thread
    // ends without touching the object and without emitting finished; until then, run() itself
    // must not use the object (a task thread runs its own copy of the task). A thread that is
    // already ending is simply joined.
    void detach();
    bool isRunning() const { return m_handle.joinable(); }
    std::thread::id id() const { return m_id.load(std::memory_order_acquire); }

    void attachStdThread(std::thread::id id);
    void detachStdThread();

    void setConfig(QvThreadConfig config) { m_config = config; }
    QvThreadConfig config() const { return m_config; }

    static QvThread* currentThread();
    static std::thread::id currentThreadId() { return std::this_thread::get_id(); }
    static void msleep(int ms);

    void postEvent(const QvEventInfo& info);
    bool notify(QvObject* obj, QvEvent* e);
    void processEvents();
    void waitEvents();
    void processTimers();
    // Milliseconds until this thread's next timer is due (0 when one is), -1 without timers; own thread.
    int nextTimerMs() const;
    // Ends a wait in progress (or the next one) without posting anything.
    void interruptWait();

    int addTimer(QvObject* obj, int ms);
    // True when a timer of obj with that id was registered.
    bool removeTimer(QvObject* obj, int id);
    void cancelObjectTimers(QvObject* obj);
    int indexOfTimer(QvObject* obj, int id) const;

    void pushSender(QvObject* sender) { m_senders.push_back(sender); }
    void popSender() { m_senders.pop_back(); }
    QvObject* currentSender() const { return m_senders.empty() ? nullptr : m_senders.back(); }

    void threadMoveWarning(QvObject* obj);

    QvSignal<> started;
    QvSignal<> finished;

protected:
    void setRunning(bool running) { m_running.store(running, std::memory_order_release); }

private:
    void assertOwnThread() const;
    void deliver(const QvEventInfo& info);
    void signalQueued();
    struct ExitState;
    void threadMain(const std::shared_ptr<ExitState>& exit);

    std::atomic<bool> m_running{false};
    std::atomic<std::thread::id> m_id{};
    std::thread m_handle;
    std::shared_ptr<ExitState> m_exit; // shared with the running thread, which may outlive us
    QvThreadConfig m_config;
    QvTimerQueue m_timers;
    std::deque<QvEventInfo> m_queue;
    std::vector<QvObject*> m_senders;
    QvConditionVariable m_wake;
    QvMutex m_queueMutex;
    // Set by interruptWait(), consumed by the wait it ends.
    bool m_wakePending = false;
    std::atomic<int> m_signalling{0}; // posters that queued under the lock and signal after it

    friend class QvApplication;
};

// Runs one function on its own thread instead of an event loop.
class QvTaskThread : public QvThread
{
public:
    using QvThread::QvThread;
    void setTask(const std::function<void()>& task) { m_task = task; }
    void run() override;

private:
    std::function<void()> m_task;
};

void runOnThread(QvThread* thread, const std::function<void()>& fn);
void runOnObject(QvObject* obj, const std::function<void()>& fn);
void runOnObject(QvObjectPointer ptr, const std::function<void()>& fn);
