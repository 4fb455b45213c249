// Base64 encode and decode throughput of QvByteArray against coreutils base64 on the same data.
// The coreutils runs include one process start per iteration, small against 16 MiB.
#include "QvCore/QvByteArray.h"
#include "tests/common/QvTestTempDir.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

namespace {

constexpr int kSize = 16 * 1024 * 1024;

const QvByteArray& sample()
{
    static const QvByteArray data = [] {
        QvByteArray d;
        d.resize(kSize);
        std::mt19937 rng(1);
        for (char& c : d)
            c = static_cast<char>(rng());
        return d;
    }();
    return data;
}

void runCommand(benchmark::State& state, const std::string& command)
{
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("base64 failed");
            break;
        }
    }
}

void BM_QvToBase64(benchmark::State& state)
{
    const QvByteArray& data = sample();
    for (auto _ : state)
        benchmark::DoNotOptimize(data.toBase64());
    state.SetBytesProcessed(state.iterations() * data.size());
}

void BM_QvFromBase64(benchmark::State& state)
{
    QvByteArray encoded = sample().toBase64();
    for (auto _ : state)
        benchmark::DoNotOptimize(QvByteArray::fromBase64(encoded));
    state.SetBytesProcessed(state.iterations() * sample().size());
}

void BM_CoreutilsEncode(benchmark::State& state)
{
    const QvTestTempDir dir("qvb64bench");
    if (!qvTestWriteFile(dir.file("in.bin"), sample()))
        return state.SkipWithError("cannot write the input");
    runCommand(state, "base64 -w0 < " + dir.file("in.bin") + " > /dev/null");
    state.SetBytesProcessed(state.iterations() * sample().size());
}

void BM_CoreutilsDecode(benchmark::State& state)
{
    const QvTestTempDir dir("qvb64bench");
    if (!qvTestWriteFile(dir.file("in.txt"), sample().toBase64()))
        return state.SkipWithError("cannot write the input");
    runCommand(state, "base64 -d < " + dir.file("in.txt") + " > /dev/null");
    state.SetBytesProcessed(state.iterations() * sample().size());
}

} // namespace

BENCHMARK(BM_QvToBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreutilsEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QvFromBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreutilsDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
