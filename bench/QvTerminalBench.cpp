// What one terminal_run call costs end to end (audit, policy, the worker's hand-over and the
// answer) for "true", and a loop that starts /bin/true 1000 times, each beside the same line in
// bash (started once per iteration, as a tool would start it); each terminal line with the kernel
// sandbox of the standard profile and with a profile that leaves writes unconfined (the supervisor
// of every program and the signal scoping stay, as they do under every profile):
//   QvTerminalBench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "QvCore/QvProcess.h"
#include "binary/qvworker/tool/QvTerminalPool.h"
#include "binary/qvworker/tool/QvTerminalRunTool.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestTempDir.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const char* const kSpawnLoop = "for i in $(seq 1000); do /bin/true; done";

// The tool over a pool of the agent task's size in a scratch workspace.
struct ToolBench
{
    QvTestTempDir dir{"qvtermbench"};
    QvTerminalPool pool{8};
    QvTerminalRunTool tool{&pool};
    QvObject receiver;
    int answers = 0;
    bool ok = true;

    explicit ToolBench(bool sandbox)
    {
        QvVirtualTerminalConfig config;
        config.zone.rootDir = dir.path();
        if (!sandbox)
            config.outsideAccess = AccessAll;
        pool.setConfig(config);
        connect(&tool.sigResult, &receiver, [this](ToolCallResult r) {
            ++answers;
            ok = ok && r.ok;
        });
    }
    bool call(const std::string& command)
    {
        ToolCall call;
        call.id = "bench";
        call.args["command"] = command;
        const int before = answers;
        tool.call(call);
        return pumpUntil([&] { return answers > before; }, 600000) && ok;
    }
};

void runTool(benchmark::State& state, const char* command, bool sandbox = true)
{
    ToolBench bench(sandbox);
    // The worker and its interpreter come into being on the first run.
    if (!bench.call("true"))
        return state.SkipWithError("the warm-up run failed");
    for (auto _ : state)
        if (!bench.call(command))
            return state.SkipWithError("a run failed");
}

void runBash(benchmark::State& state, const char* command)
{
    for (auto _ : state) {
        QvProcess bash;
        if (!bash.start("/bin/bash", {"-c", command}) || !bash.waitForFinished(600000) || bash.exitCode() != 0)
            return state.SkipWithError("bash failed");
    }
}

void BM_TerminalRunTrue(benchmark::State& state) { runTool(state, "true"); }
BENCHMARK(BM_TerminalRunTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TerminalRunTrueUnconfined(benchmark::State& state) { runTool(state, "true", false); }
BENCHMARK(BM_TerminalRunTrueUnconfined)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BashTrue(benchmark::State& state) { runBash(state, "true"); }
BENCHMARK(BM_BashTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TerminalRunSpawnLoop(benchmark::State& state) { runTool(state, kSpawnLoop); }
BENCHMARK(BM_TerminalRunSpawnLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TerminalRunSpawnLoopUnconfined(benchmark::State& state) { runTool(state, kSpawnLoop, false); }
BENCHMARK(BM_TerminalRunSpawnLoopUnconfined)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BashSpawnLoop(benchmark::State& state) { runBash(state, kSpawnLoop); }
BENCHMARK(BM_BashSpawnLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

#include "QvBenchAppMain.h"
