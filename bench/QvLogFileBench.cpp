// Log file throughput (records buffered, then one flush) next to fwrite of lines of the same size.
#include "QvCore/QvLogManager.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

constexpr int Batch = 1000;
const std::string Text(80, 'x');

std::string benchDir()
{
    char name[] = "/tmp/qvlogbench-XXXXXX";
    const char* made = ::mkdtemp(name);
    return made ? made : "/tmp";
}

void BM_LogFile(benchmark::State& state)
{
    QvLogConfig config;
    config.dir = benchDir();
    config.flushIntervalMs = 0;
    QvLogManager* log = QvLogManager::instance();
    log->setConfig(config);
    log->addModule(1, QvLogModuleConfig("Bench", QvLogModuleConfig::File));
    log->setModuleConfig(1, QvLogModuleConfig("Bench", QvLogModuleConfig::File));
    for (auto _ : state) {
        for (int i = 0; i < Batch; ++i)
            log->log(1, 1, Text);
        log->flushFile();
    }
    log->setModuleConfig(1, QvLogModuleConfig("Bench", 0));
    state.SetItemsProcessed(int64_t(state.iterations()) * Batch);
    std::remove((config.dir + "/Bench.log").c_str());
    ::rmdir(config.dir.c_str());
}

void BM_Fwrite(benchmark::State& state)
{
    const std::string dir = benchDir();
    const std::string path = dir + "/fwrite.log";
    FILE* f = std::fopen(path.c_str(), "ae");
    const std::string line = "[2026-12-15 05:00:00 000] " + Text + "\n";
    for (auto _ : state) {
        for (int i = 0; i < Batch; ++i)
            std::fwrite(line.data(), 1, line.size(), f);
        std::fflush(f);
    }
    std::fclose(f);
    state.SetItemsProcessed(int64_t(state.iterations()) * Batch);
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
}

} // namespace

BENCHMARK(BM_LogFile);
BENCHMARK(BM_Fwrite);
BENCHMARK_MAIN();
