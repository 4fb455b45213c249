/*
 * Measures in nanoseconds and reports whole milliseconds, giving 0 while not started or after
 * invalidate().
 */
#pragma once

#include <cstdint>

// A monotonic stopwatch on the platform clock.
class QvElapsedTimer
{
public:
    QvElapsedTimer() = default;

    void start();
    std::int64_t restart();
    void invalidate();
    bool isValid() const { return m_valid; }
    std::int64_t nsecsElapsed() const;
    // Division truncates: 1999999 ns gives 1.
    std::int64_t elapsed() const { return nsecsElapsed() / 1000000; }
    // An invalid timer counts as expired although elapsed() is 0.
    bool hasExpired(long ms) const { return !m_valid || elapsed() >= ms; }
    std::int64_t currentTimeNs() const;

private:
    bool m_valid = false;
    std::int64_t m_start = 0;
};
