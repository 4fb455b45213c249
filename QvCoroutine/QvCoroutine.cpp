/*
 * Runs coroutines with their own stacks on one thread, switching between a main context and one
 * coroutine at a time. startTask lists a coroutine and resumes it later from a timer; yield saves
 * its place and returns to the main side; wake or resume continues it; endTask leaves its stack
 * for good. A stack cannot be unmapped while in use, so ended ones wait in m_freeList until the
 * main side frees them. Each suspension has a number, which lets wake reject tokens of earlier
 * waits. When the scheduler is destroyed, suspended tasks are unwound by an exception.
 */
#include "QvCoroutine/QvCoroutine.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvAssert.h"
#include "QvCore/QvTimer.h"

#include <boost/context/detail/fcontext.hpp>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace ctx = boost::context::detail;

QvCoScheduler* g_scheduler = nullptr;

namespace {

// Thrown out of a wait while the scheduler is destroyed, caught where the coroutine's stack
// begins: it runs the destructors of the suspended frames. It never leaves the coroutine.
struct QvCoUnwind
{};

// Lives on the stack of the side that leaves and is read by the side that arrives, so that stack
// must still be mapped then.
struct SwitchPair
{
    QvCoContextBase* from;
    QvCoContextBase* to;
};

std::size_t pageSize()
{
    static const std::size_t size = std::size_t(sysconf(_SC_PAGESIZE));
    return size;
}

// The guard page of the running coroutine, for the fault handler. A frame larger than a page
// can step past the guard, so faults a little below it count as well.
constexpr std::uintptr_t kGuardSlack = 64 * 1024;
// Atomic because a signal handler reads them; a high bound of 0 means that no coroutine runs.
std::atomic<std::uintptr_t> g_guardLow{0};
std::atomic<std::uintptr_t> g_guardHigh{0};
std::atomic<const char*> g_guardName{nullptr};
struct sigaction g_previousSegv;
struct sigaction g_previousBus;

// Uses plain write because stdio is not allowed in a signal handler.
void writeAll(const char* text)
{
    std::size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= std::size_t(n);
    }
}

void overflowHandler(int sig, siginfo_t* info, void* uc)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const std::uintptr_t low = g_guardLow.load(std::memory_order_relaxed);
    const std::uintptr_t high = g_guardHigh.load(std::memory_order_relaxed);
    if (high != 0 && address >= low && address < high) {
        writeAll("QvCoroutine: stack overflow in coroutine \"");
        const char* name = g_guardName.load(std::memory_order_relaxed);
        writeAll(name ? name : "");
        writeAll("\": the task used more stack than it was given; stopping the process\n");
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGABRT, &dfl, nullptr);
        abort();
    }
    // Not a coroutine's guard page: whoever handled the signal before decides.
    const struct sigaction& previous = sig == SIGBUS ? g_previousBus : g_previousSegv;
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
        previous.sa_sigaction(sig, info, uc);
    } else if (previous.sa_handler == SIG_IGN) {
        return;
    } else if (previous.sa_handler == SIG_DFL || !previous.sa_handler) {
        sigaction(sig, &previous, nullptr); // the fault repeats under the default action
    } else {
        previous.sa_handler(sig);
    }
}

// The handler runs on an alternate stack: the faulting coroutine's stack has no room left.
void installOverflowHandler()
{
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        static char altStack[64 * 1024];
        stack_t alt = {};
        alt.ss_sp = altStack;
        alt.ss_size = sizeof altStack;
        sigaltstack(&alt, nullptr);
    }
    struct sigaction sa = {};
    sa.sa_sigaction = overflowHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &sa, &g_previousSegv);
    sigaction(SIGBUS, &sa, &g_previousBus);
}

void setGuard(const QvCoContext* c, const std::string* name)
{
    if (!c) {
        g_guardHigh.store(0, std::memory_order_relaxed);
        return;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(c->mapping);
    g_guardName.store(name->c_str(), std::memory_order_relaxed);
    // For a mapping at 0x100000 and 4096-byte pages the watched range is 0xF0000 up to, but not
    // including, 0x101000.
    g_guardLow.store(base > kGuardSlack ? base - kGuardSlack : 0, std::memory_order_relaxed);
    g_guardHigh.store(base + pageSize(), std::memory_order_relaxed);
}

// The sanitizers' halves of a switch: before leaving `from` for `to`, and after coming back.
void beginSwitch(
    [[maybe_unused]] QvCoContextBase* from, [[maybe_unused]] QvCoContextBase* to, [[maybe_unused]] bool fromEnds)
{
#if defined(__SANITIZE_ADDRESS__)
    // A null first argument tells the sanitizer that the leaving fiber ends, so it can free its
    // fake stack.
    __sanitizer_start_switch_fiber(fromEnds ? nullptr : &from->fakeStack, to->stackBottom, to->stackSize);
#endif
#if defined(__SANITIZE_THREAD__)
    __tsan_switch_to_fiber(to->tsanFiber, 0);
#endif
}

void endSwitch([[maybe_unused]] QvCoContextBase* self, [[maybe_unused]] QvCoContextBase* left)
{
#if defined(__SANITIZE_ADDRESS__)
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(self->fakeStack, &bottom, &size);
    // The main side's bounds are learnt from the first switch out of it.
    if (left && left->main && !left->stackBottom) {
        left->stackBottom = bottom;
        left->stackSize = size;
    }
#endif
}

void jumpTo(QvCoContextBase* from, QvCoContextBase* to, bool fromEnds)
{
    SwitchPair pair{from, to};
    beginSwitch(from, to, fromEnds);
    // The other side receives the address of pair as t.data, either here after its own jump or in
    // fiberFunction on first entry.
    ctx::transfer_t t = ctx::jump_fcontext(to->saved, &pair);
    // Some later switch came back into this frame: record where the side it left stopped.
    auto* back = static_cast<SwitchPair*>(t.data);
    endSwitch(from, back->from);
    // A saved context is good for one jump, so it is renewed on every switch.
    back->from->saved = t.fctx;
}

// First code on a new stack; it does the bookkeeping that jumpTo does after its jump. Only
// QvCoUnwind is caught, so a task must handle its own exceptions, and the function must not return
// because it has no caller: QvCoContextEndTask switches away for good.
void fiberFunction(ctx::transfer_t t)
{
    auto* pair = static_cast<SwitchPair*>(t.data);
    QvCoContextBase* from = pair->from;
    auto* self = static_cast<QvCoContext*>(pair->to);
    from->saved = t.fctx;
    self->saved = nullptr;
    endSwitch(self, from);
    QvCoCoroutine* co = self->coroutine;
    try {
        co->run();
    } catch (const QvCoUnwind&) {}
    QvCoContextEndTask(co);
}

} // namespace

QvCoContext* createContext(QvCoCoroutine* co, int size)
{
    QV_ASSERT_X(size > 0, "stackSize > 0");
    const std::size_t page = pageSize();
    // Rounded up to whole pages: 10000 bytes with 4096-byte pages become (10000 + 4095) / 4096 = 3
    // pages, 12288 bytes, plus one page for the guard.
    const std::size_t usable = (std::size_t(size) + page - 1) / page * page;
    void* mapping = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        qvassert_log(__FILE__, __LINE__, "coroutine stack: mmap failed");
        return nullptr;
    }
    // Stacks grow downwards, so the lowest page is the one an overflow reaches.
    mprotect(mapping, page, PROT_NONE);
    auto* c = new QvCoContext;
    c->coroutine = co;
    c->mapping = static_cast<char*>(mapping);
    c->mappingSize = usable + page;
    c->stackBottom = c->mapping + page;
    c->stackSize = usable;
    c->saved = ctx::make_fcontext(c->mapping + page + usable, usable, fiberFunction);
#if defined(__SANITIZE_THREAD__)
    c->tsanFiber = __tsan_create_fiber(0);
#endif
    return c;
}

QvCoMainContext* createMainContext()
{
    auto* c = new QvCoMainContext;
    c->main = true;
#if defined(__SANITIZE_THREAD__)
    c->tsanFiber = __tsan_get_current_fiber();
#endif
    return c;
}

// Must not run on the stack it unmaps.
void destoryContext(QvCoContext* c)
{
    if (!c)
        return;
#if defined(__SANITIZE_ADDRESS__)
    // Frames that never returned leave poisoned shadow behind; a later mapping at the same
    // addresses must not inherit it.
    ASAN_UNPOISON_MEMORY_REGION(c->mapping, c->mappingSize);
#endif
#if defined(__SANITIZE_THREAD__)
    __tsan_destroy_fiber(c->tsanFiber);
#endif
    munmap(c->mapping, c->mappingSize);
    delete c;
}

void destoryMainContext(QvCoMainContext* c) { delete c; }

void* getCoContextHandle(QvCoContext* c) { return c; }

void* getMainContextHandle(QvCoMainContext* c) { return c; }

void switchCoroutine(void* from, void* to)
{
    jumpTo(static_cast<QvCoContextBase*>(from), static_cast<QvCoContextBase*>(to), false);
}

void QvCoContextEndTask(QvCoCoroutine* co) { g_scheduler->endTask(co); }

QvCoCoroutine::QvCoCoroutine(int stackSize) : m_ctx(createContext(this, stackSize)) {}

// A context still held here means the coroutine neither ended nor was stopped.
QvCoCoroutine::~QvCoCoroutine() { QV_ASSERT_X(!m_ctx, "!m_ctx"); }

void QvCoCoroutine::run()
{
    QV_ASSERT_X(bool(m_task), "a coroutine needs a task");
    m_task();
}

QvCoScheduler::QvCoScheduler(QvObject* parent) : QvObject(parent)
{
    QV_ASSERT_X(!g_scheduler, "!g_scheduler");
    g_scheduler = this;
}

QvCoScheduler::~QvCoScheduler()
{
    QV_ASSERT_X(!m_co, "!m_co");
    m_tearingDown = true;
    // A copy, because stop removes entries from m_list while this loop runs.
    const std::vector<std::shared_ptr<QvCoCoroutine>> list = m_list;
    for (const std::shared_ptr<QvCoCoroutine>& co : list)
        stop(co.get());
    onClearContext();
    destoryMainContext(m_main);
    m_main = nullptr;
    g_scheduler = nullptr;
    m_live.clear();
    m_list.clear();
}

void QvCoScheduler::init() { m_main = createMainContext(); }

void QvCoScheduler::startTask(std::shared_ptr<QvCoCoroutine> co)
{
    QV_ASSERT_X(!co->m_finish, "!task->m_finish");
    co->m_id = m_nextId++;
    m_live[co.get()] = co->m_id;
    m_list.push_back(co);
    QvCoCoroutine* raw = co.get();
    // Started from the event loop, so the caller goes on before the task runs; the captured co
    // keeps it alive until then.
    QvTimer::singleShot(0, this, [this, raw, co] {
        // Stopped before its start came, or resumed by hand: it ended or runs already.
        if (!raw->m_finish && !raw->m_ctx->entered)
            resume(raw);
    });
}

void QvCoScheduler::stop(QvCoCoroutine* co)
{
    QV_ASSERT_X(co && !m_co, "co && !m_co");
    QvCoContext* c = co->m_ctx;
    if (co->m_finish || !c)
        return;
    // A started task has live frames, so it is resumed to throw from its wait and ends through
    // endTask. One never started has nothing to unwind and is freed right here.
    if (c->entered) {
        c->unwinding = true;
        resume(co);
        return;
    }
    co->m_ctx = nullptr;
    co->m_finish = true;
    destoryContext(c);
    m_live.erase(co);
    auto it = std::find_if(m_list.begin(), m_list.end(), [co](const auto& p) { return p.get() == co; });
    if (it == m_list.end())
        return;
    // The list may hold the last reference, so it is kept for the finished signal.
    std::shared_ptr<QvCoCoroutine> handle = std::move(*it);
    m_list.erase(it);
    if (!m_tearingDown)
        QvApplication::postEvent(this, new QvCoEvent(std::move(handle)));
}

void QvCoScheduler::yield(QvCoCoroutine* co)
{
    QV_ASSERT_X(co && co == m_co, "co && co == m_co");
    QvCoContext* c = co->m_ctx;
    // Throwing while another exception is in flight would terminate the process, so in that case
    // the wait just returns.
    if (c->unwinding) {
        // A destructor that waits while the stack unwinds: the wait ends at once.
        if (std::uncaught_exceptions() == 0)
            throw QvCoUnwind{};
        return;
    }
    co->beforeYield();
    // Counted before the switch so that it equals the number nextWaitToken promised.
    ++co->m_suspension;
    co->m_suspended = true;
    m_co = nullptr;
    switchCoroutine(getCoContextHandle(c), getMainContextHandle(m_main));
    // Back from the switch: stop may have resumed this coroutine only to unwind it.
    if (c->unwinding && std::uncaught_exceptions() == 0)
        throw QvCoUnwind{};
}

void QvCoScheduler::resume(QvCoCoroutine* co)
{
    QV_ASSERT_X(co && !m_co, "co && !m_co");
    co->beforeResume();
    co->m_suspended = false;
    m_co = co;
    co->m_ctx->entered = true;
    setGuard(co->m_ctx, &co->m_name);
    switchCoroutine(getMainContextHandle(m_main), getCoContextHandle(co->m_ctx));
    // co is not touched after the switch, as its task may have ended.
    setGuard(nullptr, nullptr);
}

void QvCoScheduler::endTask(QvCoCoroutine* task)
{
    QV_ASSERT_X(task == m_co, "task == m_co");
    QvCoContext* c = task->m_ctx;
    // This code still runs on that stack, so it is freed later.
    m_freeList.push_back(c);
    m_co = nullptr;
    task->m_finish = true;
    task->m_ctx = nullptr;
    m_live.erase(task);
    std::shared_ptr<QvCoCoroutine> handle;
    auto it = std::find_if(m_list.begin(), m_list.end(), [task](const auto& p) { return p.get() == task; });
    if (it != m_list.end()) {
        handle = *it;
        task->endTask();
        m_list.erase(it);
    }
    // The handle is given away before the jump: this frame is never left normally, so its
    // destructor would not run and the reference would leak.
    if (!m_tearingDown)
        QvApplication::postEvent(this, new QvCoEvent(std::move(handle)));
    else
        handle.reset();
    jumpTo(c, m_main, true);
    std::abort(); // never resumed
}

void QvCoScheduler::onClearContext()
{
    for (QvCoContext* c : m_freeList)
        destoryContext(c);
    m_freeList.clear();
}

bool QvCoScheduler::event(QvEvent* e)
{
    if (e->type() != QvEvent::Coroutine)
        return QvObject::event(e);
    // By the time this event arrives the ended coroutine has jumped away, so its stack can be
    // unmapped.
    onClearContext();
    finished.emit(static_cast<QvCoEvent*>(e)->coroutine.get());
    return true;
}

QvCoWaitToken QvCoScheduler::nextWaitToken() const
{
    QV_ASSERT_X(m_co, "co && co == m_co");
    // yield will add one: with m_suspension at 4 the token carries 5, matches during the coming
    // wait, and is refused once a later suspension makes it 6.
    return {m_co, m_co->m_id, m_co->m_suspension + 1};
}

bool QvCoScheduler::wake(const QvCoWaitToken& token)
{
    // The pointer is only a key until this test passes, as the coroutine may be gone and its
    // address reused by one with another id.
    auto it = m_live.find(token.coroutine);
    if (it == m_live.end() || it->second != token.id)
        return false;
    QvCoCoroutine* co = token.coroutine;
    if (!co->m_suspended || co->m_suspension != token.suspension)
        return false;
    // The caller gets false although the retry may still succeed; the token is then checked
    // afresh.
    if (m_co) {
        // Only the main side resumes: try again once the running coroutine has left.
        QvTimer::singleShot(0, this, [this, token] { wake(token); });
        return false;
    }
    resume(co);
    return true;
}

void qvco_init()
{
    // Called once, after the application object exists, as the scheduler becomes its child.
    QV_ASSERT_X(!g_scheduler, "!g_scheduler");
    installOverflowHandler();
    (new QvCoScheduler(qvApp))->init();
}

std::shared_ptr<QvCoCoroutine> qvco_spawn(const std::function<void()>& task, int stackSize)
{
    std::shared_ptr<QvCoCoroutine> co(new QvCoCoroutine(stackSize));
    co->setTask(task);
    g_scheduler->startTask(co);
    return co;
}

void qvco_start(std::shared_ptr<QvCoCoroutine> co) { g_scheduler->startTask(std::move(co)); }

// Leaves no wake-up behind: someone must hold the coroutine and call qvco_resume.
void qvco_yield() { g_scheduler->yield(g_scheduler->currentCoroutine()); }

void qvco_resume(QvCoCoroutine* co) { g_scheduler->resume(co); }
