// Spawn latency of QvProcess against posix_spawn, and output throughput of a child writing to
// standard output: collected by QvProcess (through the owner thread's loop and through the
// blocking wait), read through a plain pipe, and piped into `cat > /dev/null`. Side by side,
// repeated, the rounds interleaved, with medians and the spread:
//   QvProcessBench --benchmark_filter='Output|Pipe' --benchmark_repetitions=7 \
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include "QvCore/QvApplication.h"
#include "QvCore/QvProcess.h"
#include "tests/common/QvTestLoop.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

void BM_QvProcessSpawnTrue(benchmark::State& state)
{
    for (auto _ : state) {
        QvProcess process;
        process.start("/bin/true", {});
        process.waitForFinished(-1);
    }
}
BENCHMARK(BM_QvProcessSpawnTrue)->Unit(benchmark::kMicrosecond);

void BM_PosixSpawnTrue(benchmark::State& state)
{
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    for (auto _ : state) {
        pid_t pid;
        posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
        waitpid(pid, nullptr, 0);
    }
}
BENCHMARK(BM_PosixSpawnTrue)->Unit(benchmark::kMicrosecond);

std::vector<std::string> zeros(int64_t bytes) { return {"-c", std::to_string(bytes), "/dev/zero"}; }

std::string zerosCommand(int64_t bytes) { return "/usr/bin/head -c " + std::to_string(bytes) + " /dev/zero"; }

// The output cases: 1 GiB, timed by the wall clock (QvProcess reads on a thread of its own), with
// the spread of the repetitions beside their median.
void outputCase(benchmark::internal::Benchmark* b)
{
    b->Arg(1 << 30)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

// The owner thread's loop, as an application would run it.
void BM_QvProcessOutputTimer(benchmark::State& state)
{
    for (auto _ : state) {
        QvProcess process;
        int64_t total = 0;
        bool done = false;
        connect(
            &process.sigReadyReadStandardOutput, [&] { total += process.readAllStandardOutput().size(); }, Qv::Direct);
        connect(
            &process.sigFinished, [&](int, QvProcess::ExitStatus) { done = true; }, Qv::Direct);
        process.start("/usr/bin/head", zeros(state.range(0)));
        if (!pumpUntil([&] { return done; }, 600000))
            return state.SkipWithError("the child did not end");
        total += process.readAllStandardOutput().size();
        if (total != state.range(0))
            state.SkipWithError("short output");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QvProcessOutputTimer)->Apply(outputCase);

void BM_QvProcessOutputBlockingWait(benchmark::State& state)
{
    for (auto _ : state) {
        QvProcess process;
        int64_t total = 0;
        connect(
            &process.sigReadyReadStandardOutput, [&] { total += process.readAllStandardOutput().size(); }, Qv::Direct);
        process.start("/usr/bin/head", zeros(state.range(0)));
        process.waitForFinished(-1);
        total += process.readAllStandardOutput().size();
        if (total != state.range(0))
            state.SkipWithError("short output");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QvProcessOutputBlockingWait)->Apply(outputCase);

void BM_PlainPipeRead(benchmark::State& state)
{
    const std::string command = zerosCommand(state.range(0));
    std::vector<char> buf(65536);
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        int64_t total = 0;
        ssize_t n;
        while ((n = ::read(fileno(pipe), buf.data(), buf.size())) > 0)
            total += n;
        pclose(pipe);
        if (total != state.range(0))
            state.SkipWithError("short output");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainPipeRead)->Apply(outputCase);

void BM_PipeToCatDevNull(benchmark::State& state)
{
    const std::string command = zerosCommand(state.range(0)) + " | cat > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("the pipeline failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PipeToCatDevNull)->Apply(outputCase);

} // namespace

#include "bench/QvBenchAppMain.h"
