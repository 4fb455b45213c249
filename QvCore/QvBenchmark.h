#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct QvBenchmarkResult
{
    std::string name;
    int64_t iters = 0; // measured calls
    int64_t total = 0; // ns in all measured calls
    int64_t min = 0; // ns per call in the fastest sample
    int64_t max = 0; // ns per call in the slowest sample
};

// How a measurement is cut: `samples` timed runs of `batch` calls each.
struct QvBenchmarkPlan
{
    int64_t samples = 1;
    int64_t batch = 1;
};

// Runs a function often enough to measure its cost per call: the number of calls follows from a
// calibration, the target time and two bounds on the time all measured calls take together.
class QvBenchmark
{
public:
    explicit QvBenchmark(int targetMs = 100, double minSeconds = 0.01, double maxSeconds = 1.0);

    void setTargetMs(int targetMs) { m_targetMs = targetMs; }
    void setTimeBounds(double minSeconds, double maxSeconds);

    QvBenchmarkResult run(const std::string& name, const std::function<void()>& function);
    void runAndPrint(const std::string& name, const std::function<void()>& function);
    // The cut for a calibrated cost per call (ns).
    QvBenchmarkPlan plan(int64_t costNs) const;

    static std::string formatNs(long ns);
    static void printResult(const QvBenchmarkResult& result);

private:
    int m_targetMs;
    double m_minSeconds;
    double m_maxSeconds;
};
