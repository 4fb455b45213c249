// Signal delivery of the kernel side by side with two floors: a plain mutex + condition-variable
// queue and Boost.Asio's io_context::post.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "QvCore/QvApplication.h"
#include "QvCore/QvThread.h"
#include "tests/common/QvTestLoop.h"

namespace {

QvApplication& app()
{
    static QvApplication instance;
    return instance;
}

class Emitter : public QvObject
{
public:
    QvSignal<int> value{this};
};

class Receiver : public QvObject
{
public:
    void onValue(int v) { sum.fetch_add(v, std::memory_order_relaxed); }
    std::atomic<long> sum{0};
};

// A started framework thread with one receiver living in it.
struct QvWorker
{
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
        thread.wait();
    }
    QvThread thread;
    Receiver* receiver;
};

// The floor: one std::function queue under a mutex and a condition variable.
class PlainQueue
{
public:
    void post(std::function<void()> fn)
    {
        {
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
        m_cond.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty())
            return false;
        std::function<void()> fn = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        fn();
        return true;
    }
    void stop()
    {
        {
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
        queue.stop();
        thread.join();
    }
    PlainQueue queue;
    std::thread thread;
};

struct AsioWorker
{
    AsioWorker() : guard(boost::asio::make_work_guard(context)), thread([this] { context.run(); }) {}
    ~AsioWorker()
    {
        guard.reset();
        thread.join();
    }
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::thread thread;
};

void BM_DirectEmit_Qv(benchmark::State& state)
{
    app();
    Emitter e;
    Receiver r;
    connect(&e.value, &r, &Receiver::onValue, Qv::Direct);
    for (auto _ : state)
        e.value.emit(1);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectEmit_Qv);

void BM_DirectCall_StdFunction(benchmark::State& state)
{
    Receiver r;
    std::function<void(int)> fn = [&r](int v) { r.onValue(v); };
    for (auto _ : state)
        fn(1);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectCall_StdFunction);

constexpr int batch = 1000;

void BM_Queued_Qv(benchmark::State& state)
{
    QvWorker worker;
    Emitter e;
    connect(&e.value, worker.receiver, &Receiver::onValue, Qv::Queued);
    long expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            e.value.emit(1);
        expected += batch;
        while (worker.receiver->sum.load(std::memory_order_acquire) < expected)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Queued_Qv)->UseRealTime();

// Posts batches of counting functions through `post` and waits until the worker ran each batch.
template <class Post>
void queuedBatches(benchmark::State& state, Post post)
{
    std::atomic<long> sum{0};
    long expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            post([&sum] { sum.fetch_add(1, std::memory_order_relaxed); });
        expected += batch;
        while (sum.load(std::memory_order_acquire) < expected)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_Queued_PlainQueue(benchmark::State& state)
{
    PlainWorker worker;
    queuedBatches(state, [&](std::function<void()> fn) { worker.queue.post(std::move(fn)); });
}
BENCHMARK(BM_Queued_PlainQueue)->UseRealTime();

void BM_Queued_Asio(benchmark::State& state)
{
    AsioWorker worker;
    queuedBatches(state, [&](auto fn) { boost::asio::post(worker.context, std::move(fn)); });
}
BENCHMARK(BM_Queued_Asio)->UseRealTime();

void BM_PingPong_Qv(benchmark::State& state)
{
    QvWorker worker;
    QvThread* self = QvThread::currentThread();
    std::atomic<long> replies{0};
    long expected = 0;
    for (auto _ : state) {
        runOnObject(worker.receiver,
            [self, &replies] { runOnThread(self, [&replies] { replies.fetch_add(1, std::memory_order_release); }); });
        ++expected;
        if (!pumpUntil([&] { return replies.load(std::memory_order_acquire) >= expected; }, 60000))
            return state.SkipWithError("no reply");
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
        home.runOne();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingPong_PlainQueue)->UseRealTime();

void BM_PingPong_Asio(benchmark::State& state)
{
    AsioWorker worker;
    boost::asio::io_context home;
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
    for (auto _ : state)
        e.value.emit(1);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockingQueued_Qv)->UseRealTime();

// Keeps each benchmark's items per second so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end())
                rates[run.benchmark_name()] = it->second.value;
        }
    }
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ours, const char* floor) {
        auto a = reporter.rates.find(ours);
        auto b = reporter.rates.find(floor);
        if (a != reporter.rates.end() && b != reporter.rates.end() && b->second > 0)
            std::printf("%-24s / %-28s = %.2f\n", ours, floor, a->second / b->second);
    };
    std::printf("\nThroughput ratios (kernel / floor; 1.00 means as fast as the floor):\n");
    ratio("BM_DirectEmit_Qv", "BM_DirectCall_StdFunction");
    ratio("BM_Queued_Qv/real_time", "BM_Queued_PlainQueue/real_time");
    ratio("BM_Queued_Qv/real_time", "BM_Queued_Asio/real_time");
    ratio("BM_PingPong_Qv/real_time", "BM_PingPong_PlainQueue/real_time");
    ratio("BM_PingPong_Qv/real_time", "BM_PingPong_Asio/real_time");
    ratio("BM_BlockingQueued_Qv/real_time", "BM_PingPong_PlainQueue/real_time");
    ratio("BM_BlockingQueued_Qv/real_time", "BM_PingPong_Asio/real_time");
    benchmark::Shutdown();
    return 0;
}
