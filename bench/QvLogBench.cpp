// Records per second of the log manager's console output against spdlog writing the same lines
// to the same stream, from 1 and 8 threads. Standard output goes to /dev/null; the report goes
// to standard error.
#include "QvCore/QvLogManager.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace {

// Both benchmarks log this one text, so the lines differ only in what each logger adds.
const std::string kText = "worker 7 finished task 1234 in 18 ms";

void configureQv(bool consoleTime)
{
    QvLogConfig config;
    config.consoleTime = consoleTime;
    QvLogManager::instance()->setConfig(config);
    QvLogManager::instance()->setLogLevel(0);
}

// The library calls a benchmark function several times, and spdlog refuses a second logger of the
// same name, so the registered one is looked up first and only its pattern and level are set
// again.
std::shared_ptr<spdlog::logger> spdLogger(const char* pattern)
{
    auto logger = spdlog::get("bench");
    if (!logger)
        logger = spdlog::stdout_logger_mt("bench");
    logger->set_pattern(pattern);
    logger->set_level(spdlog::level::info);
    return logger;
}

void BM_QvLog(benchmark::State& state)
{
    // The settings are shared by the process, so one thread applies them. No thread enters the
    // timed loop until all have reached it, so the others start with the settings in place.
    if (state.thread_index() == 0)
        configureQv(state.range(0) != 0);
    for (auto _ : state)
        QvLogManager::instance()->log(0, 1, kText);
    state.SetItemsProcessed(state.iterations());
}

void BM_Spdlog(benchmark::State& state)
{
    // Static so that all threads use the logger that thread 0 stores; the common start of the loop
    // makes it ready before the others read it.
    static std::shared_ptr<spdlog::logger> logger;
    if (state.thread_index() == 0)
        logger = spdLogger(state.range(0) != 0 ? "[%H:%M:%S.%e] %v" : "%v");
    for (auto _ : state)
        logger->info(kText);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// Argument 0 logs without the time and 1 with it. Rates are taken over wall time, which is what
// counts when 8 threads compete for one stream.
BENCHMARK(BM_QvLog)->ArgName("time")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Spdlog)->ArgName("time")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Done before the first run, so no log line reaches the terminal; the reporter then needs
    // standard error, as its usual stream is discarded too.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
