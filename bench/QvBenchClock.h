#pragma once

// The timed part of a comparison client: wall and processor time since it began (all threads
// of the process), and the one line the compare scripts read: "COUNT ELAPSED_NS CPU_NS".
// Header only and without the framework, for the plain Asio peer too.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

class QvBenchClock
{
public:
    static int64_t wallNs()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static int64_t cpuNs()
    {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    // A clock that runs for `seconds` from now.
    explicit QvBenchClock(double seconds) : m_until(m_wall0 + int64_t(seconds * 1e9)) {}
    bool running() const { return wallNs() < m_until; }
    int report(uint64_t count) const
    {
        std::printf("%llu %lld %lld\n", static_cast<unsigned long long>(count),
            static_cast<long long>(wallNs() - m_wall0), static_cast<long long>(cpuNs() - m_cpu0));
        return 0;
    }

private:
    const int64_t m_wall0 = wallNs();
    const int64_t m_cpu0 = cpuNs();
    const int64_t m_until;
};
