// Kernel paths side by side with their peers and floors, in one run: direct emission (Boost.Signals2,
// a plain loop over std::function), timers (Boost.Asio steady_timer in one io_context), object trees,
// and work handed across threads (Boost.Asio post, a mutex + condition-variable queue). Every
// benchmark repeats (5 runs unless --benchmark_repetitions says otherwise); the summary at the end
// prints medians with the spread [min-max] of the runs, and the ratios of the medians.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/signal.hpp>

#include "QvCore/QvApplication.h"
#include "QvCore/QvEventLoop.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvTimer.h"

namespace {
// Allocations made by the calling thread, counted by the replaced operator new below.
thread_local long t_allocations = 0;
}

// Not inlined: the compiler would otherwise pair each inlined new with free() and warn.
[[gnu::noinline]] void* operator new(std::size_t size)
{
    // The counter is per thread, so what a worker or the poster thread allocates does not show up
    // in the benchmark's figure. Array new is counted too, because its default form calls this
    // one.
    ++t_allocations;
    // malloc(0) may return null, which would be taken for exhausted memory, so a zero-size request
    // asks for one byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }

[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// Built on first use and shared by the benchmarks that follow. Benchmarks call it before they
// create their first QvObject.
QvApplication& app()
{
    static QvApplication instance;
    return instance;
}

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// CPU time of the calling thread alone: time asleep in a loop and the work of other threads are
// left out.
std::int64_t threadCpuNs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class Emitter : public QvObject
{
public:
    QvSignal<int> value{this};
};

// The slot of the single-thread benchmarks: as cheap as a slot can be.
class Sink : public QvObject
{
public:
    // A plain long is enough because emission and slot run on the same thread.
    void onValue(int v) { sum += v; }
    long sum = 0;
};

// The slot of the cross-thread benchmarks: written by the worker, read by the poster.
class Receiver : public QvObject
{
public:
    // The release pairs with the acquire load in handOverBatches, which waits on this sum from the
    // posting thread.
    void onValue(int v) { sum.fetch_add(v, std::memory_order_release); }
    std::atomic<long> sum{0};
};

// ---- Direct emission ----

void setAllocations(benchmark::State& state, long before)
{
    // Call it after the benchmark loop, with a count taken just before it; otherwise the
    // connection setup would be spread over the iterations.
    state.counters["allocs_per_op"] =
        static_cast<double>(t_allocations - before) / static_cast<double>(state.iterations());
}

// Connects one sink per slot through `add`, then emits through `emit` and counts its allocations.
template <class Add, class Emit>
void emitToSinks(benchmark::State& state, Add add, Emit emit)
{
    app();
    // Sized once and not grown afterwards, because the connected slots keep the addresses of the
    // elements. The sinks end with this function, before the caller's signal, so nothing may be
    // emitted after it returns.
    std::vector<Sink> sinks(static_cast<std::size_t>(state.range(0)));
    for (Sink& s : sinks)
        add(s);
    const long before = t_allocations;
    for (auto _ : state)
        emit();
    setAllocations(state, before);
    // Makes the sums observable, so that the compiler cannot drop the additions in the slots.
    for (Sink& s : sinks)
        benchmark::DoNotOptimize(s.sum);
}

void BM_Emit_Qv(benchmark::State& state)
{
    // Needed here although emitToSinks calls it as well: the emitter is constructed before that
    // call.
    app();
    Emitter e;
    emitToSinks(
        state, [&](Sink& s) { connect(&e.value, &s, &Sink::onValue); }, [&] { e.value.emit(1); });
}
BENCHMARK(BM_Emit_Qv)->Arg(1)->Arg(4);

void BM_Emit_Signals2(benchmark::State& state)
{
    boost::signals2::signal<void(int)> signal;
    emitToSinks(
        state, [&](Sink& s) { signal.connect([&s](int v) { s.onValue(v); }); }, [&] { signal(1); });
}
BENCHMARK(BM_Emit_Signals2)->Arg(1)->Arg(4);

void BM_Emit_FunctionLoop(benchmark::State& state)
{
    std::vector<std::function<void(int)>> slots;
    emitToSinks(
        state, [&](Sink& s) { slots.emplace_back([&s](int v) { s.onValue(v); }); },
        [&] {
            // Iterates by reference; copying each std::function would add its cost to what is
            // meant to be the floor.
            for (const std::function<void(int)>& slot : slots)
                slot(1);
        });
}
BENCHMARK(BM_Emit_FunctionLoop)->Arg(1)->Arg(4);

// ---- Timers ----

constexpr int timerCount = 10000;
// Fires during the warm-up move the schedules on but are not recorded. It spans about three
// periods of the longest timer in the 1-100 ms range, but less than one for the slowest in the
// 10-1000 ms range.
constexpr int timerWarmupMs = 300;
constexpr int timerMeasureMs = 2000;

// One timer's ideal schedule: start + k * interval. A fire that is late by whole periods skips
// them, as both loops under test re-arm.
struct Schedule
{
    // Absolute time of the next due fire, in steady-clock nanoseconds as nowNs() returns them.
    std::int64_t next;
    // In nanoseconds; must not be zero, since fired() divides by it.
    std::int64_t interval;
};

// Both fired() and posted() run on the thread of the loop under test, so the fields need no lock.
struct TimerStats
{
    TimerStats()
    {
        // Room for the whole measurement, so that push_back does not reallocate inside it. With
        // intervals of 1-100 ms, 10,000 timers are due about 520,000 times a second, roughly a
        // million samples in 2 s.
        lateness.reserve(4000000);
        postLateness.reserve(10000);
    }
    void fired(Schedule& s)
    {
        const std::int64_t now = nowNs();
        const std::int64_t late = now - s.next;
        // Moves to the first due time after now. With a 10 ms interval, a fire 3 ms late advances
        // by 10 ms; one 25 ms late advances by 30 ms, skipping two periods.
        s.next += (late / s.interval + 1) * s.interval;
        // Tested after the schedule has moved on, so that the first measured fire is not compared
        // with a due time left over from the warm-up.
        if (!measuring)
            return;
        ++fires;
        lateness.push_back(late);
    }
    void posted(std::int64_t stamp)
    {
        // What counts is when the call runs, not when it was stamped: a post made late in the
        // warm-up but run in the measurement is included.
        if (measuring)
            postLateness.push_back(nowNs() - stamp);
    }

    bool measuring = false;
    long fires = 0;
    std::vector<std::int64_t> lateness;
    std::vector<std::int64_t> postLateness;
};

// Takes the sample at rank p * (n - 1), rounded down: of 5 values, p = 0.5 picks index 2 and p =
// 0.99 picks index 3. The vector is partly reordered in place, which does no harm to a second call
// for another percentile. Nanoseconds go in, microseconds come out.
double percentileUs(std::vector<std::int64_t>& values, double p)
{
    // Without this, size() - 1 would wrap around. A result of 0 can therefore also mean that there
    // were no samples.
    if (values.empty())
        return 0;
    auto at = values.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return static_cast<double>(*at) / 1000.0;
}

std::vector<int> timerIntervals(int lo, int hi)
{
    // The fixed seed gives both loops, and each repetition, the same intervals in the same order.
    std::mt19937 random(42);
    std::uniform_int_distribution<int> pick(lo, hi);
    std::vector<int> intervals(timerCount);
    for (int& i : intervals)
        i = pick(random);
    return intervals;
}

// Posts a stamped call to the loop every millisecond from another thread, so that the timer
// benchmarks also show how long posted work waits behind the timers.
class Poster
{
public:
    explicit Poster(std::function<void(std::int64_t)> post)
        : m_thread([this, post = std::move(post)] {
              while (!m_stop.load(std::memory_order_acquire)) {
                  post(nowNs());
                  // The sleep comes on top of the post itself, so the rate stays somewhat below
                  // 1000 posts a second.
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {}
    ~Poster() { stop(); }
    void stop()
    {
        // May be called twice, as the benchmarks do by stopping explicitly before the destructor
        // runs: after the first join the thread is no longer joinable. No new post starts once
        // this returns, but earlier ones may still be queued in the loop.
        m_stop.store(true, std::memory_order_release);
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    // Must stay declared before m_thread: members are initialized in this order, and the thread
    // reads the flag as soon as it starts.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Runs `warmup` then `measure` and reports the second part.
template <class RunFor>
void measureTimers(benchmark::State& state, TimerStats& stats, RunFor runFor)
{
    // The same loop state carries over from this run to the measured one; timers stay armed in
    // between.
    runFor(timerWarmupMs);
    stats.measuring = true;
    const std::int64_t wall = nowNs();
    // Taken on the thread that runs the loop, so the poster thread's CPU time is not charged to
    // it.
    const std::int64_t cpu = threadCpuNs();
    runFor(timerMeasureMs);
    // Uses the elapsed time rather than timerMeasureMs, because the loop may return later than
    // asked.
    const double wallS = static_cast<double>(nowNs() - wall) / 1e9;
    const double cpuS = static_cast<double>(threadCpuNs() - cpu) / 1e9;
    stats.measuring = false;
    state.SetIterationTime(wallS);
    state.counters["fires_per_s"] = static_cast<double>(stats.fires) / wallS;
    // The share of one core the loop thread used: 0.25 means it was busy for a quarter of the
    // time.
    state.counters["cpu_per_s"] = cpuS / wallS;
    state.counters["late_p50_us"] = percentileUs(stats.lateness, 0.5);
    state.counters["late_p99_us"] = percentileUs(stats.lateness, 0.99);
    state.counters["post_p99_us"] = percentileUs(stats.postLateness, 0.99);
}

// Both ranges, one long iteration each.
void timerRuns(benchmark::internal::Benchmark* b)
{
    // A single iteration already lasts the warm-up plus two seconds, so the library must not pick
    // a count itself. These settings also become part of the benchmark name that printSummary
    // looks up.
    b->Args({1, 100})->Args({10, 1000})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// Each call runs a new loop on the current thread. The quitting shot is a timer as well, competing
// with those under test, so the run can last longer than ms.
void runQvLoopFor(int ms)
{
    QvEventLoop loop;
    QvTimer::singleShot(ms, &loop, [&loop] { loop.quit(); });
    loop.exec();
}

void BM_Timers_Qv(benchmark::State& state)
{
    app();
    const std::vector<int> intervals =
        timerIntervals(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    // Fetched here because the poster's lambda runs on its own thread, where currentThread() would
    // name the wrong one.
    QvThread* loopThread = QvThread::currentThread();
    for (auto _ : state) {
        TimerStats stats;
        // Full size from the start: the timer slots hold pointers to its elements.
        std::vector<Schedule> schedules(timerCount);
        {
            // This scope ends the poster and the timers while stats and schedules still exist, so
            // the processEvents() call after it finds no benchmark timer left to fire.
            std::vector<std::unique_ptr<QvTimer>> timers;
            for (int i = 0; i < timerCount; ++i) {
                auto timer = std::make_unique<QvTimer>();
                Schedule* s = &schedules[static_cast<std::size_t>(i)];
                connect(&timer->timeout, timer.get(), [s, &stats] { stats.fired(*s); });
                s->interval = static_cast<std::int64_t>(intervals[static_cast<std::size_t>(i)]) * 1000000;
                // Set per timer right before its start, so the time spent creating the other
                // timers does not count as lateness.
                s->next = nowNs() + s->interval;
                timer->start(intervals[static_cast<std::size_t>(i)]);
                timers.push_back(std::move(timer));
            }
            Poster poster([loopThread, &stats](std::int64_t stamp) {
                runOnThread(loopThread, [&stats, stamp] { stats.posted(stamp); });
            });
            measureTimers(state, stats, runQvLoopFor);
            poster.stop();
        }
        qvApp->processEvents(); // the posts still queued refer to stats
    }
}
BENCHMARK(BM_Timers_Qv)->Apply(timerRuns);

void BM_Timers_Asio(benchmark::State& state)
{
    const std::vector<int> intervals =
        timerIntervals(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        TimerStats stats;
        std::vector<Schedule> schedules(timerCount);
        boost::asio::io_context io;
        // A deque, because emplace_back leaves the existing elements where they are while waits on
        // them are already pending.
        std::deque<boost::asio::steady_timer> timers;
        // A named std::function, so that the completion handler can call it again. The handlers
        // refer to it, the timers and the schedules by reference, and run inside io.run_for()
        // below, while these are alive.
        std::function<void(std::size_t)> arm = [&](std::size_t i) {
            // Arms for the absolute due time, not for now plus interval, so lateness does not add
            // up from one fire to the next.
            timers[i].expires_at(Clock::time_point(std::chrono::nanoseconds(schedules[i].next)));
            timers[i].async_wait([&, i](const boost::system::error_code& ec) {
                if (ec)
                    return;
                // Must come before arm(i), which reads the due time that fired() has just moved
                // on; the other way round, the timer would expire at once for the old time.
                stats.fired(schedules[i]);
                arm(i);
            });
        };
        for (std::size_t i = 0; i < timerCount; ++i) {
            timers.emplace_back(io);
            schedules[i].interval = static_cast<std::int64_t>(intervals[i]) * 1000000;
            schedules[i].next = nowNs() + schedules[i].interval;
            arm(i);
        }
        Poster poster(
            [&io, &stats](std::int64_t stamp) { boost::asio::post(io, [&stats, stamp] { stats.posted(stamp); }); });
        // The pending waits keep the context supplied with work, so run_for() lasts its full time
        // and can be called again without a restart.
        measureTimers(state, stats, [&io](int ms) { io.run_for(std::chrono::milliseconds(ms)); });
        // The poster must be finished before io goes away. Posts still queued need no draining
        // here: the context destroys them without running them.
        poster.stop();
    }
}
BENCHMARK(BM_Timers_Asio)->Apply(timerRuns);

// ---- Object trees ----

// Builds and deletes parents of N children, as many parents as make about 100,000 objects, so
// that every size works on the same amount of memory.
void BM_ObjectTree(benchmark::State& state)
{
    app();
    const auto children = static_cast<int>(state.range(0));
    // 10 children give 10,000 parents, 1,000 give 100, and 100,000 give one.
    const int parents = std::max(1, 100000 / children);
    std::vector<QvObject*> roots(static_cast<std::size_t>(parents));
    std::int64_t build = 0;
    std::int64_t remove = 0;
    for (auto _ : state) {
        const std::int64_t t0 = nowNs();
        for (QvObject*& root : roots) {
            root = new QvObject;
            for (int c = 0; c < children; ++c)
                new QvObject(root);
        }
        const std::int64_t t1 = nowNs();
        // Deleting a root takes its children with it, which is why the cost is divided by children
        // + 1 objects per root below.
        for (QvObject* root : roots)
            delete root;
        const std::int64_t t2 = nowNs();
        build += t1 - t0;
        remove += t2 - t1;
        // Build and delete together; the two parts are reported separately through the counters.
        state.SetIterationTime(static_cast<double>(t2 - t0) / 1e9);
    }
    const double objects = static_cast<double>(state.iterations()) * parents * (children + 1);
    state.counters["build_ns_per_object"] = static_cast<double>(build) / objects;
    state.counters["delete_ns_per_object"] = static_cast<double>(remove) / objects;
}
BENCHMARK(BM_ObjectTree)->Arg(10)->Arg(1000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

// A child made and deleted again and again under a parent that holds 1,000 others.
void BM_ChildNewDelete(benchmark::State& state)
{
    app();
    QvObject parent;
    for (int i = 0; i < 1000; ++i)
        new QvObject(&parent);
    for (auto _ : state)
        delete new QvObject(&parent);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChildNewDelete);

// An object made and deleted on a thread that runs N timers of other objects.
void BM_ObjectNewDelete(benchmark::State& state)
{
    app();
    QvObject holder;
    // An hour each, so the timers are present on the thread but do not fire during the benchmark.
    for (int i = 0; i < state.range(0); ++i)
        (new QvTimer(&holder))->start(3600000);
    for (auto _ : state)
        delete new QvObject;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObjectNewDelete)->ArgName("timers")->Arg(0)->Arg(10000);

// ---- Work handed to another thread ----

// A started framework thread with one receiver living in it.
struct QvWorker
{
    // The receiver is created on the calling thread and moved before the thread starts, so no
    // event can reach it on two threads.
    QvWorker()
    {
        app();
        receiver = new Receiver;
        receiver->moveToThread(&thread);
        thread.start();
    }
    ~QvWorker()
    {
        // Quit from inside, so that the receiver is gone before the loop ends.
        runOnObject(receiver, [this] {
            delete receiver;
            thread.quit();
        });
        // The thread must have ended before the member is destroyed.
        thread.wait();
    }
    QvThread thread;
    // A raw pointer, because the deletion has to happen on the worker thread and not when the
    // struct's members are destroyed.
    Receiver* receiver;
};

// The floor: one std::function queue under a mutex and a condition variable.
class PlainQueue
{
public:
    void post(std::function<void()> fn)
    {
        {
            // The lock is released before the notification, so that the woken thread does not run
            // straight into a held mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(std::move(fn));
        }
        m_cond.notify_one();
    }
    // Runs queued functions until stop() was called and the queue is empty.
    void run()
    {
        while (runOne()) {}
    }
    // Waits for one function and runs it; false once stopped with nothing left.
    bool runOne()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers spurious wakeups and a post made before the wait began.
        m_cond.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        // Tests the queue and not m_stop, so functions queued before stop() still run.
        if (m_queue.empty())
            return false;
        std::function<void()> fn = std::move(m_queue.front());
        m_queue.pop_front();
        // Unlocked before the call, so that posters are not held up while it runs and fn may
        // itself post to this queue; the mutex is not recursive.
        lock.unlock();
        fn();
        return true;
    }
    void stop()
    {
        {
            // Set under the mutex, since otherwise a waiter that has just tested the predicate
            // could go to sleep after the notification and miss it.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::function<void()>> m_queue;
    bool m_stop = false;
};

struct PlainWorker
{
    PlainWorker() : thread([this] { queue.run(); }) {}
    ~PlainWorker()
    {
        // Stopping comes before the join, which would otherwise wait forever on an idle queue.
        queue.stop();
        thread.join();
    }
    // Declared before the thread, which uses the queue from its first moment.
    PlainQueue queue;
    std::thread thread;
};

struct AsioWorker
{
    // The guard keeps run() from returning while the context has no work. The thread starts last,
    // when context and guard are both constructed, so the order of the members matters.
    AsioWorker() : guard(boost::asio::make_work_guard(context)), thread([this] { context.run(); }) {}
    ~AsioWorker()
    {
        // Without the guard, run() finishes the handlers still queued and returns, and the join
        // can complete.
        guard.reset();
        thread.join();
    }
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::thread thread;
};

// Waiting once per thousand items makes this a measure of throughput; the ping-pong benchmarks
// measure the single round trip.
constexpr int batch = 1000;

// Hands batches of `receiver->onValue(1)` to the worker through `post` and waits until each batch
// has run; every side carries the same payload (a receiver and an int) to the same slot.
template <class Post>
void handOverBatches(benchmark::State& state, Receiver* receiver, Post post)
{
    // Grows over the whole run because the receiver's sum is not reset: the third batch waits for
    // 3000. This works as the posted value is 1, which makes the sum a count of calls.
    long expected = 0;
    const long before = t_allocations;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            post(1);
        expected += batch;
        // Also bounds the queue: a new batch starts after the previous one has run, so at most
        // 1000 items are outstanding.
        while (receiver->sum.load(std::memory_order_acquire) < expected)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["allocs_per_op"] =
        static_cast<double>(t_allocations - before) / static_cast<double>(state.iterations() * batch);
}

void BM_Handover_QvQueuedEmit(benchmark::State& state)
{
    // Declared before the emitter, so that app() has run when the emitter is made, and the emitter
    // is gone before the worker deletes the receiver.
    QvWorker worker;
    Emitter e;
    connect(&e.value, worker.receiver, &Receiver::onValue, Qv::Queued);
    handOverBatches(state, worker.receiver, [&e](int v) { e.value.emit(v); });
}
// Timed by the wall clock, because much of the work happens on the other thread and would be
// missing from this thread's CPU time.
BENCHMARK(BM_Handover_QvQueuedEmit)->UseRealTime();

void BM_Handover_QvPostedCall(benchmark::State& state)
{
    QvWorker worker;
    Receiver* r = worker.receiver;
    handOverBatches(state, r, [r](int v) { runOnObject(r, [r, v] { r->onValue(v); }); });
}
BENCHMARK(BM_Handover_QvPostedCall)->UseRealTime();

void BM_Handover_AsioPost(benchmark::State& state)
{
    // Asio does not need it, but Receiver is a QvObject.
    app();
    AsioWorker worker;
    // Destroyed before the worker joins its thread; this holds because handOverBatches returns
    // only after the last onValue() has added to the sum.
    Receiver r;
    handOverBatches(state, &r, [&](int v) { boost::asio::post(worker.context, [p = &r, v] { p->onValue(v); }); });
}
BENCHMARK(BM_Handover_AsioPost)->UseRealTime();

void BM_Handover_PlainQueue(benchmark::State& state)
{
    app();
    PlainWorker worker;
    Receiver r;
    handOverBatches(state, &r, [&](int v) { worker.queue.post([p = &r, v] { p->onValue(v); }); });
}
BENCHMARK(BM_Handover_PlainQueue)->UseRealTime();

// Runs the calling thread's loop until the counter reaches the target.
void pumpUntil(const std::atomic<long>& counter, long target)
{
    QvThread* self = QvThread::currentThread();
    while (counter.load(std::memory_order_acquire) < target) {
        self->processEvents();
        // Asked again because the events just processed may have raised the counter to the target;
        // waiting then could block with nothing left to arrive.
        if (counter.load(std::memory_order_acquire) < target)
            self->waitEvents();
    }
}

void BM_PingPong_Qv(benchmark::State& state)
{
    QvWorker worker;
    // Captured here, as the reply is sent from the worker, where currentThread() would be the
    // worker itself.
    QvThread* self = QvThread::currentThread();
    std::atomic<long> replies{0};
    long expected = 0;
    for (auto _ : state) {
        runOnObject(worker.receiver,
            [self, &replies] { runOnThread(self, [&replies] { replies.fetch_add(1, std::memory_order_release); }); });
        // One message is in flight at a time, so the time per iteration is a full round trip.
        pumpUntil(replies, ++expected);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingPong_Qv)->UseRealTime();

void BM_PingPong_PlainQueue(benchmark::State& state)
{
    PlainWorker worker;
    PlainQueue home;
    for (auto _ : state) {
        worker.queue.post([&home] { home.post([] {}); });
        // Blocks until the worker has posted the empty reply, which ends the round trip.
        home.runOne();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingPong_PlainQueue)->UseRealTime();

void BM_PingPong_Asio(benchmark::State& state)
{
    AsioWorker worker;
    boost::asio::io_context home;
    // Without the guard, run_one() would return at once if the reply had not arrived yet, and the
    // context would count as stopped.
    auto guard = boost::asio::make_work_guard(home);
    for (auto _ : state) {
        boost::asio::post(worker.context, [&home] { boost::asio::post(home, [] {}); });
        home.run_one();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingPong_Asio)->UseRealTime();

void BM_BlockingQueued_Qv(benchmark::State& state)
{
    QvWorker worker;
    Emitter e;
    connect(&e.value, worker.receiver, &Receiver::onValue, Qv::BlockingQueued);
    // The loop has no wait of its own; the summary sets the time per emit beside the round trips.
    for (auto _ : state)
        e.value.emit(1);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockingQueued_Qv)->UseRealTime();

// ---- Summary ----

// Keeps every repetition's values (time per iteration in ns and the counters) and shows only the
// aggregates on the console.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            // With repetitions, the single runs are hidden in favour of the aggregates; without
            // them there are no aggregates, so the run itself is shown.
            if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1)
                shown.push_back(run);
            // Aggregates must not enter the stored values, or the library's own means and medians
            // would be counted as further runs.
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            // The run name is the same for each repetition, so their values gather in one vector
            // per metric.
            std::map<std::string, std::vector<double>>& values = m_values[run.run_name.str()];
            // The time comes in the unit of the benchmark, and the multiplier is that unit's count
            // per second: 2 ms becomes 2 * 1e9 / 1e3 = 2,000,000 ns.
            values["ns"].push_back(run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
            for (const auto& [name, counter] : run.counters)
                values[name].push_back(counter.value);
        }
        if (!shown.empty())
            ConsoleReporter::ReportRuns(shown);
    }

    // Median and spread of one value over the repetitions; count 0 when the benchmark did not run.
    struct Stat
    {
        double median = 0;
        double min = 0;
        double max = 0;
        std::size_t count = 0;
    };
    Stat stat(const std::string& bench, const std::string& metric) const
    {
        // Returned unchanged, with count 0, for an unknown benchmark or metric; format() prints
        // that as "-", so a filtered run still gets its summary.
        Stat s;
        auto b = m_values.find(bench);
        if (b == m_values.end())
            return s;
        auto m = b->second.find(metric);
        if (m == b->second.end() || m->second.empty())
            return s;
        std::vector<double> v = m->second;
        std::sort(v.begin(), v.end());
        s.count = v.size();
        s.min = v.front();
        s.max = v.back();
        // Five runs give the third value; four give the mean of the second and third.
        s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        return s;
    }

private:
    std::map<std::string, std::map<std::string, std::vector<double>>> m_values;
};

std::string format(const SummaryReporter::Stat& s, const char* unit = "")
{
    if (!s.count)
        return "-";
    char text[96];
    // Keeps about three digits: 123.4 prints as 123, 12.34 as 12.3 and 1.234 as 1.23.
    auto pick = [](double v) { return v >= 100 ? "%.0f" : v >= 10 ? "%.1f" : "%.2f"; };
    // Each number gets its own precision, so the format string is put together here; its order
    // must match the arguments below. A median of 12.34 between 9.5 and 101 gives "12.3
    // [9.50-101]".
    std::string pattern = std::string(pick(s.median)) + "%s [" + pick(s.min) + "-" + pick(s.max) + "]";
    std::snprintf(text, sizeof text, pattern.c_str(), s.median, unit, s.min, s.max);
    return text;
}

// The ratio of two medians, with the widest ratio the spreads allow.
std::string ratio(const SummaryReporter::Stat& a, const SummaryReporter::Stat& b)
{
    // Both divisors below, b.median and b.max, are nonzero for positive values that pass this
    // test, as is b.min.
    if (!a.count || !b.count || b.median == 0 || b.min == 0)
        return "-";
    SummaryReporter::Stat r;
    // Any nonzero count will do; with 0, format() would print "-".
    r.count = 1;
    r.median = a.median / b.median;
    // With a in 10-20 and b in 2-5, the ratio lies between 10 / 5 = 2 and 20 / 2 = 10.
    r.min = a.min / b.max;
    r.max = a.max / b.min;
    return format(r);
}

// Finds results by full name, including what the registration adds, such as "/4", "/real_time" or
// "/iterations:1/manual_time". Changing a registration or a counter's name without changing it
// here turns the figure into "-".
void printSummary(const SummaryReporter& rep, long repetitions)
{
    auto s = [&](const std::string& bench, const char* metric) { return rep.stat(bench, metric); };
    std::printf("\n== Summary: medians of %ld runs, [min-max] of the runs ==\n", repetitions);

    std::printf("\nDirect emission, ns per emit (allocations per emit in parentheses):\n");
    for (const char* slots : {"1", "4"}) {
        const std::string qv = std::string("BM_Emit_Qv/") + slots;
        const std::string s2 = std::string("BM_Emit_Signals2/") + slots;
        const std::string loop = std::string("BM_Emit_FunctionLoop/") + slots;
        std::printf("  %s slot(s): Qv %s (%s), Signals2 %s (%s), std::function loop %s\n", slots,
            format(s(qv, "ns")).c_str(), format(s(qv, "allocs_per_op")).c_str(), format(s(s2, "ns")).c_str(),
            format(s(s2, "allocs_per_op")).c_str(), format(s(loop, "ns")).c_str());
        std::printf("    time Qv/loop %s, Qv/Signals2 %s\n", ratio(s(qv, "ns"), s(loop, "ns")).c_str(),
            ratio(s(qv, "ns"), s(s2, "ns")).c_str());
    }

    std::printf("\nTimers, %d at once (lateness in us):\n", timerCount);
    for (const char* range : {"1/100", "10/1000"}) {
        const std::string qv = std::string("BM_Timers_Qv/") + range + "/iterations:1/manual_time";
        const std::string asio = std::string("BM_Timers_Asio/") + range + "/iterations:1/manual_time";
        std::printf("  intervals %s ms:\n", range);
        for (const auto& [side, name] : {std::pair{"Qv  ", qv}, std::pair{"Asio", asio}})
            std::printf("    %s fires/s %s, cpu/s %s, late p50 %s, late p99 %s, post p99 %s\n", side,
                format(s(name, "fires_per_s")).c_str(), format(s(name, "cpu_per_s")).c_str(),
                format(s(name, "late_p50_us")).c_str(), format(s(name, "late_p99_us")).c_str(),
                format(s(name, "post_p99_us")).c_str());
        std::printf("    Qv/Asio fires %s, cpu %s\n", ratio(s(qv, "fires_per_s"), s(asio, "fires_per_s")).c_str(),
            ratio(s(qv, "cpu_per_s"), s(asio, "cpu_per_s")).c_str());
    }

    std::printf("\nObject trees, ns per object:\n");
    auto tree = [](const char* n) { return std::string("BM_ObjectTree/") + n + "/manual_time"; };
    for (const char* n : {"10", "1000", "100000"})
        std::printf("  %6s children: build %s, delete %s\n", n, format(s(tree(n), "build_ns_per_object")).c_str(),
            format(s(tree(n), "delete_ns_per_object")).c_str());
    std::printf("  per-object delete, 100000 / 10 children: %s\n",
        ratio(s(tree("100000"), "delete_ns_per_object"), s(tree("10"), "delete_ns_per_object")).c_str());
    std::printf("  child new+delete under 1000 siblings: %s ns\n", format(s("BM_ChildNewDelete", "ns")).c_str());
    const auto idle = s("BM_ObjectNewDelete/timers:0", "ns");
    const auto busy = s("BM_ObjectNewDelete/timers:10000", "ns");
    std::printf("  object new+delete, 0 timers on its thread %s ns, 10000 timers %s ns, ratio %s\n",
        format(idle).c_str(), format(busy).c_str(), ratio(busy, idle).c_str());

    std::printf("\nWork handed to another thread, M items/s (allocations per item in parentheses):\n");
    auto rate = [&](const char* name) {
        // The metric comes from SetItemsProcessed(), which the library reports as a counter of
        // this name.
        SummaryReporter::Stat r = s(std::string(name) + "/real_time", "items_per_second");
        r.median /= 1e6;
        r.min /= 1e6;
        r.max /= 1e6;
        return r;
    };
    for (const char* name :
        {"BM_Handover_QvQueuedEmit", "BM_Handover_QvPostedCall", "BM_Handover_AsioPost", "BM_Handover_PlainQueue"})
        std::printf("  %-26s %s (%s)\n", name, format(rate(name)).c_str(),
            format(s(std::string(name) + "/real_time", "allocs_per_op")).c_str());
    // These are ratios of rates, so above 1 the first side is faster; in the ratios of times
    // further up, above 1 means slower.
    std::printf("  queued emit / Asio post %s, posted call / Asio post %s\n",
        ratio(rate("BM_Handover_QvQueuedEmit"), rate("BM_Handover_AsioPost")).c_str(),
        ratio(rate("BM_Handover_QvPostedCall"), rate("BM_Handover_AsioPost")).c_str());
    std::printf("  round trip, ns: Qv %s, Asio %s, plain queue %s, Qv blocking emit %s\n",
        format(s("BM_PingPong_Qv/real_time", "ns")).c_str(), format(s("BM_PingPong_Asio/real_time", "ns")).c_str(),
        format(s("BM_PingPong_PlainQueue/real_time", "ns")).c_str(),
        format(s("BM_BlockingQueued_Qv/real_time", "ns")).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    // Repeated by default: the summary is made of medians and their spread.
    std::vector<char*> args(argv, argv + argc);
    long repetitions = 5;
    // A named string because the argument list needs a writable char pointer that stays valid
    // while the library parses it.
    std::string defaultRepetitions = "--benchmark_repetitions=5";
    bool given = false;
    for (char* a : args)
        if (std::strncmp(a, "--benchmark_repetitions=", 24) == 0) {
            given = true;
            // Used for the heading of the summary; the library parses the flag itself. If the flag
            // is given twice, the last value is kept.
            repetitions = std::strtol(a + 24, nullptr, 10);
        }
    if (!given)
        args.push_back(defaultRepetitions.data());
    // Counted after the default flag may have been added; Initialize() lowers it as it removes the
    // flags it recognises.
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    SummaryReporter reporter;
    // Fills the reporter, so it has to come before printSummary().
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter, repetitions);
    benchmark::Shutdown();
    return 0;
}
