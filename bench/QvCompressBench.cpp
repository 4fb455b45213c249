// Compression speed and ratio of qvCompressBlock beside the gzip program at level 6.

#include "QvCore/QvCompress.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// Log-like text with some noise: neither trivial nor incompressible.
const std::string& sample()
{
    // Built once, on the first call, and kept for the life of the process, so all the benchmarks
    // here work on the same bytes and none pays for the building inside its timed loop.
    static const std::string data = [] {
        std::string s;
        // The fixed seed gives the same text on every run, which keeps ratios comparable between
        // runs.
        std::mt19937 rng(7);
        // The size is tested before a line is appended, so the text ends on a whole line, at or
        // slightly past 8388608 bytes.
        for (int i = 0; s.size() < 8u * 1024 * 1024; ++i)
            s += "2026-12-15 04:00:" + std::to_string(i % 60) + " [info] request " + std::to_string(rng() % 100000)
                + " served in " + std::to_string(rng() % 900) + " ms\n";
        return s;
    }();
    return data;
}

void BM_QvCompressBlock(benchmark::State& state)
{
    const QvByteArray data(sample().data(), static_cast<int>(sample().size()));
    // Each Args pair below supplies the algorithm as range(0) and the level as range(1).
    const auto algorithm = static_cast<QvCompressAlgorithm>(state.range(0));
    const int level = static_cast<int>(state.range(1));
    int packed = 0;
    for (auto _ : state) {
        QvByteArray out = qvCompressBlock(data, algorithm, level).value();
        packed = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
    state.counters["ratio"] = static_cast<double>(data.size()) / packed;
}
BENCHMARK(BM_QvCompressBlock)
    ->Args({GZip, 1})
    ->Args({GZip, 6})
    ->Args({GZip, 9})
    ->Args({Deflate, 6})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_QvDecompressBlock(benchmark::State& state)
{
    const QvByteArray data(sample().data(), static_cast<int>(sample().size()));
    // Packed before the loop, so only decompression is timed.
    const QvByteArray packed = qvCompressBlock(data, GZip, 6).value();
    for (auto _ : state)
        benchmark::DoNotOptimize(qvDecompressBlock(packed, GZip));
    // Counts the unpacked bytes, not the smaller packed input, so the rate compares directly with
    // the compression figures.
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_QvDecompressBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same input through `gzip -6` (process start included, output counted, not stored).
void BM_GzipProgramLevel6(benchmark::State& state)
{
    const std::string path = "/tmp/qv_bench_compress.txt";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(sample().data(), 1, sample().size(), f);
    std::fclose(f);
    long packed = 0;
    for (auto _ : state) {
        FILE* p = popen(("gzip -6 -c " + path + " | wc -c").c_str(), "r");
        if (!p || std::fscanf(p, "%ld", &packed) != 1)
            state.SkipWithError("gzip did not run");
        // pclose waits for the shell to end, so process exit is timed as well.
        if (p)
            pclose(p);
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<long>(sample().size()));
    // packed stays 0 when no count was ever read; the test then reports 0 instead of dividing by
    // it.
    state.counters["ratio"] = packed ? static_cast<double>(sample().size()) / packed : 0;
}
// The work happens in child processes, which this process's CPU time leaves out, so wall time is
// the meaningful measure.
BENCHMARK(BM_GzipProgramLevel6)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
