// Spawn latency of QvProcess against posix_spawn, and output throughput of a
// child collected by the 10 ms read timer, by the blocking wait, and by a
// plain blocking pipe read (what `cat` would see).
#include "QvCore/QvApplication.h"
#include "QvCore/QvProcess.h"
#include "tests/common/QvTestLoop.h"

#include <benchmark/benchmark.h>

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
BENCHMARK(BM_QvProcessOutputTimer)->Arg(64 << 20)->Arg(1 << 30)->Iterations(1)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_QvProcessOutputBlockingWait)->Arg(64 << 20)->Arg(1 << 30)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlainPipeRead(benchmark::State& state)
{
    const std::string command = "/usr/bin/head -c " + std::to_string(state.range(0)) + " /dev/zero";
    std::vector<char> buf(65536);
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        int64_t total = 0;
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0)
            total += int64_t(n);
        pclose(pipe);
        if (total != state.range(0))
            state.SkipWithError("short output");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainPipeRead)->Arg(64 << 20)->Arg(1 << 30)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

#include "bench/QvBenchAppMain.h"
