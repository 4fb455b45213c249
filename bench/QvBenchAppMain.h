#pragma once

// The main of a benchmark program whose cases need the one application object
// (network objects, processes). Include it once, in place of BENCHMARK_MAIN().
#include "QvCore/QvApplication.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    QvApplication app;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
