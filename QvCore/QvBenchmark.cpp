/*
 * Times a function in two rounds: a short calibration estimates the cost of one call, and the plan
 * made from it sets how many calls the real measurement makes. Each sample times a whole batch, so
 * the clock is read per batch and not per call. The per-call figures are divided out afterwards
 * and printed in a readable unit.
 */
#include "QvCore/QvBenchmark.h"

#include "QvCore/QvElapsedTimer.h"
#include "QvCore/QvString.h"

#include <algorithm>
#include <iostream>
#include <limits>

namespace {

// The loop and the std::function call are timed too, so their cost is part of the result.
int64_t timeCalls(const std::function<void()>& function, int64_t calls)
{
    QvElapsedTimer timer;
    timer.start();
    for (int64_t i = 0; i < calls; ++i)
        function();
    return timer.nsecsElapsed();
}

} // namespace

QvBenchmark::QvBenchmark(int targetMs, double minSeconds, double maxSeconds)
    : m_targetMs(targetMs), m_minSeconds(minSeconds), m_maxSeconds(maxSeconds)
{}

void QvBenchmark::setTimeBounds(double minSeconds, double maxSeconds)
{
    m_minSeconds = minSeconds;
    m_maxSeconds = maxSeconds;
}

// With the default target of 100 ms, a 1000 ns call gets 3 samples of 33333 calls; a 40 ms call
// gets 2 samples of one call.
QvBenchmarkPlan QvBenchmark::plan(int64_t c) const
{
    c = std::max<int64_t>(c, 1);
    const int64_t goal = int64_t(m_targetMs) * 1000000;
    const auto lower = int64_t(m_minSeconds * 1e9);
    const auto upper = int64_t(m_maxSeconds * 1e9);
    QvBenchmarkPlan p;
    if (c >= goal)
        p.samples = 1;
    else if (3 * c <= goal)
        p.samples = 3;
    else
        p.samples = std::max<int64_t>(goal / c, 1);
    const int64_t perBatch = p.samples * c;
    p.batch = std::max<int64_t>(goal / perBatch, 1);
    if (p.batch * perBatch < lower)
        p.batch = (lower + perBatch - 1) / perBatch;
    // Applied after the lower bound, so the upper one wins. For a very slow call the division
    // gives 0, which the clamp lifts to 1.
    if (p.batch * perBatch > upper)
        p.batch = upper / perBatch;
    p.batch = std::clamp<int64_t>(p.batch, 1, std::numeric_limits<int32_t>::max());
    return p;
}

QvBenchmarkResult QvBenchmark::run(const std::string& name, const std::function<void()>& function)
{
    // Unmeasured calls first, so that one-time costs such as cold caches stay out of the
    // calibration.
    for (int i = 0; i < 5; ++i)
        function();
    const int64_t calibration = timeCalls(function, 10);
    const QvBenchmarkPlan p = plan(calibration < 10 ? 1 : calibration / 10);
    QvBenchmarkResult result;
    result.name = name;
    int64_t fastest = std::numeric_limits<int64_t>::max();
    int64_t slowest = 0;
    for (int64_t s = 0; s < p.samples; ++s) {
        const int64_t ns = timeCalls(function, p.batch);
        result.total += ns;
        fastest = std::min(fastest, ns);
        slowest = std::max(slowest, ns);
    }
    result.iters = p.samples * p.batch;
    result.min = fastest / p.batch;
    result.max = slowest / p.batch;
    return result;
}

void QvBenchmark::runAndPrint(const std::string& name, const std::function<void()>& function)
{
    printResult(run(name, function));
}

std::string QvBenchmark::formatNs(long ns)
{
    if (ns <= 999)
        return std::to_string(ns) + " ns";
    if (ns <= 999999)
        return str_asprintf("%f", double(ns) / 1000.0) + " us";
    if (ns <= 999999999)
        return str_asprintf("%f", double(ns) / 1e6) + " ms";
    return str_asprintf("%f", double(ns) / 1e9) + " s";
}

void QvBenchmark::printResult(const QvBenchmarkResult& r)
{
    // A result without calls shows an average of 0 instead of dividing by zero.
    const int64_t avg = r.iters < 1 ? 0 : int64_t(double(r.total) / double(r.iters));
    std::cout << "  [bench] " << r.name << std::endl
              << "    iters : " << r.iters << std::endl
              << "    total : " << formatNs(long(r.total)) << std::endl
              << "    avg   : " << formatNs(long(avg)) << std::endl
              << "    min   : " << formatNs(long(r.min)) << std::endl
              << "    max   : " << formatNs(long(r.max)) << std::endl;
}
