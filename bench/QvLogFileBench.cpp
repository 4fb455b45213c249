// Log file throughput (records buffered, then one flush) next to fwrite of lines of the same size.
#include "QvCore/QvLogManager.h"
#include "tests/common/QvTestTempDir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Both benchmarks flush once per this many lines, so the cost of a flush is spread equally.
constexpr int Batch = 1000;
const std::string Text(80, 'x');

void BM_LogFile(benchmark::State& state)
{
    const QvTestTempDir dir("qvlogbench");
    QvLogConfig config;
    config.dir = dir.path();
    config.flushIntervalMs = 0;
    QvLogManager* log = QvLogManager::instance();
    log->setConfig(config);
    log->addModule(1, QvLogModuleConfig("Bench", QvLogModuleConfig::File));
    // An earlier run leaves this module's flags at 0, so File is set again here, whatever
    // addModule does with an id it already has.
    log->setModuleConfig(1, QvLogModuleConfig("Bench", QvLogModuleConfig::File));
    for (auto _ : state) {
        for (int i = 0; i < Batch; ++i)
            log->log(1, 1, Text);
        log->flushFile();
    }
    // The log manager outlives this function, so file output for the module is switched off before
    // dir goes out of scope.
    log->setModuleConfig(1, QvLogModuleConfig("Bench", 0));
    state.SetItemsProcessed(int64_t(state.iterations()) * Batch);
}

void BM_Fwrite(benchmark::State& state)
{
    const QvTestTempDir dir("qvlogbench");
    const std::string path = dir.file("fwrite.log");
    FILE* f = std::fopen(path.c_str(), "ae");
    // A fixed prefix of 26 characters, the 80 of Text and a newline make 107 bytes per line.
    const std::string line = "[2026-12-15 05:00:00 000] " + Text + "\n";
    for (auto _ : state) {
        for (int i = 0; i < Batch; ++i)
            std::fwrite(line.data(), 1, line.size(), f);
        std::fflush(f);
    }
    std::fclose(f);
    state.SetItemsProcessed(int64_t(state.iterations()) * Batch);
}

} // namespace

BENCHMARK(BM_LogFile);
BENCHMARK(BM_Fwrite);
BENCHMARK_MAIN();
