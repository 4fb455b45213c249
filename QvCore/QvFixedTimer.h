/*
 * A clock that reports each elapsed interval through ticked, and through overrun the number of
 * frames due when it gives up. The limits set here shape how it catches up after a delay, and
 * start(interval) reuses the last catch-up limit.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "QvCore/QvElapsedTimer.h"
#include "QvCore/QvObject.h"

// A fixed-rate frame clock: frames follow start + k * interval however late the thread timer fires.
class QvFixedTimer : public QvObject
{
public:
    explicit QvFixedTimer(QvObject* parent = nullptr);
    ~QvFixedTimer() override;

    void start(int interval, int maxCatchUp);
    void start(int interval) { start(interval, maxCatchUp()); }
    void stop();
    void restart();

    void setMaxCatchUp(int n) { m_maxCatchUp = n; }
    int maxCatchUp() const { return m_maxCatchUp; }
    // At least 1: a batch of zero frames would make no progress and reschedule itself endlessly.
    void setMaxFramesPerWake(int n) { m_maxFramesPerWake = n < 1 ? 1 : n; }
    int maxFramesPerWake() const { return m_maxFramesPerWake; }
    int interval() const { return m_interval.load(std::memory_order_relaxed); }
    bool isActive() const { return interval() != 0; }
    std::uint64_t frameCount() const { return m_frameCount; }

    void scheduleImmediateTick();

    QvSignal<> ticked;
    QvSignal<int> overrun;

protected:
    void timerEvent(QvTimerEvent* e) override;

private:
    void tick();

    int m_timerId = 0;
    // In milliseconds; 0 means stopped.
    std::atomic<int> m_interval{0};
    // Changes with each start(), so a running tick() can tell a restart from the same run.
    std::atomic<std::int64_t> m_generation{0};
    bool m_inTick = false;
    int m_maxCatchUp = 5;
    int m_maxFramesPerWake = 4;
    // Nanoseconds from start() to the next frame not yet emitted.
    std::int64_t m_nextDue = 0;
    std::uint64_t m_frameCount = 0;
    QvElapsedTimer m_stopwatch;
};
