#pragma once

// Stackful coroutines on the main thread's event loop: the coroutine object, its context records
// and the one process-wide scheduler that performs every switch.
#include "QvCore/QvEvent.h"
#include "QvCore/QvObject.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class QvCoCoroutine;

// What both context records share, in this order: the main flag first, the saved context next,
// so that switchCoroutine takes either kind. The rest serves the sanitizers' view of the stacks.
struct QvCoContextBase
{
    bool main = false;
    void* saved = nullptr; // where this side continues when it is switched to
    const void* stackBottom = nullptr; // lowest usable address
    std::size_t stackSize = 0;
    void* fakeStack = nullptr; // AddressSanitizer's per-side save slot
    void* tsanFiber = nullptr;
};

// The record of one coroutine: its stack is one mapping whose lowest page is a guard page.
struct QvCoContext : QvCoContextBase
{
    QvCoCoroutine* coroutine = nullptr;
    char* mapping = nullptr;
    std::size_t mappingSize = 0;
    bool entered = false; // its task started running
    bool unwinding = false; // the scheduler is going away: waits end by unwinding the stack
};

struct QvCoMainContext : QvCoContextBase
{};

class QvCoCoroutine
{
public:
    explicit QvCoCoroutine(int stackSize);
    virtual ~QvCoCoroutine();
    QvCoCoroutine(const QvCoCoroutine&) = delete;
    QvCoCoroutine& operator=(const QvCoCoroutine&) = delete;

    // On the coroutine's own stack just before it suspends.
    virtual void beforeYield() {}
    // On the main side just before it is resumed.
    virtual void beforeResume() {}
    // On the coroutine's stack after its task returned, before the final switch.
    virtual void endTask() {}

    void setTask(const std::function<void()>& task) { m_task = task; }
    std::string name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); }
    void quit() { m_interrupt = true; }
    bool isInterrupt() const { return m_interrupt; }
    bool isFinish() const { return m_finish; }
    void run();

private:
    friend class QvCoScheduler;
    bool m_interrupt = false;
    bool m_finish = false;
    std::string m_name;
    QvCoContext* m_ctx = nullptr;
    std::function<void()> m_task;
    uint64_t m_id = 0; // process-unique, so that a stale wake-up never reaches a new coroutine
    uint64_t m_suspension = 0; // counts the suspensions; a wake-up names the one it ends
    bool m_suspended = false;
};

// Names one suspension of one coroutine: a wake-up for it resumes the coroutine only while it is
// still in that suspension, so each suspension is ended exactly once.
struct QvCoWaitToken
{
    QvCoCoroutine* coroutine = nullptr;
    uint64_t id = 0;
    uint64_t suspension = 0;
};

// Keeps a finished coroutine alive until the scheduler has handled its end.
class QvCoEvent : public QvEvent
{
public:
    explicit QvCoEvent(std::shared_ptr<QvCoCoroutine> co) : QvEvent(Coroutine), coroutine(std::move(co)) {}
    std::shared_ptr<QvCoCoroutine> coroutine;
};

class QvCoScheduler : public QvObject
{
public:
    explicit QvCoScheduler(QvObject* parent);
    ~QvCoScheduler() override;

    void init();
    bool isInCoroutine() const { return m_co != nullptr; }
    QvCoCoroutine* currentCoroutine() const { return m_co; }
    QvCoMainContext* mainContext() const { return m_main; }
    std::vector<std::shared_ptr<QvCoCoroutine>> coroutineList() const { return m_list; }

    void startTask(std::shared_ptr<QvCoCoroutine> co);
    // Ends an unfinished coroutine from the main side: a suspended one is resumed into an
    // unwinding of its stack, so that its frames' destructors run; one that never ran is dropped.
    void stop(QvCoCoroutine* co);
    void yield(QvCoCoroutine* co);
    void resume(QvCoCoroutine* co);
    [[noreturn]] void endTask(QvCoCoroutine* co);
    void onClearContext();
    bool event(QvEvent* e) override;

    // The token of the suspension the running coroutine enters at its next yield.
    QvCoWaitToken nextWaitToken() const;
    // Resumes the token's coroutine when it is still in that suspension; false otherwise.
    bool wake(const QvCoWaitToken& token);

    QvSignal<QvCoCoroutine*> finished{this};

private:
    std::vector<std::shared_ptr<QvCoCoroutine>> m_list;
    std::vector<QvCoContext*> m_freeList;
    QvCoMainContext* m_main = nullptr;
    QvCoCoroutine* m_co = nullptr;
    std::unordered_map<QvCoCoroutine*, uint64_t> m_live; // started, unfinished: pointer to id
    uint64_t m_nextId = 1;
    bool m_tearingDown = false;
};

extern QvCoScheduler* g_scheduler;

QvCoContext* createContext(QvCoCoroutine* co, int size);
QvCoMainContext* createMainContext();
void destoryContext(QvCoContext* ctx);
void destoryMainContext(QvCoMainContext* ctx);
void* getCoContextHandle(QvCoContext* ctx);
void* getMainContextHandle(QvCoMainContext* ctx);
void switchCoroutine(void* from, void* to);
[[noreturn]] void QvCoContextEndTask(QvCoCoroutine* co);

void qvco_init();
std::shared_ptr<QvCoCoroutine> qvco_spawn(const std::function<void()>& task, int stackSize);
void qvco_start(std::shared_ptr<QvCoCoroutine> co);
void qvco_yield();
void qvco_resume(QvCoCoroutine* co);
