/*
 * Emits ticked at a fixed rate by measuring the time since start() instead of counting wake-ups.
 * The thread timer and the zero-delay calls both enter tick(), which works out the frames due,
 * emits them in limited batches and advances m_nextDue by whole periods, so lateness does not add
 * up. A backlog above m_maxCatchUp stops the clock and emits overrun.
 */
#include "QvCore/QvFixedTimer.h"

#include <algorithm>

#include "QvCore/QvDebug.h"
#include "QvCore/QvTimer.h"

QvFixedTimer::QvFixedTimer(QvObject* parent) : QvObject(parent), ticked(this), overrun(this) {}

QvFixedTimer::~QvFixedTimer() { stop(); }

void QvFixedTimer::start(int interval, int maxCatchUp)
{
    if (isActive()) {
        qvWarning() << "QvFixedTimer already started";
        return;
    }
    if (interval < 1) {
        qvWarning() << "QvFixedTimer interval must be > 0";
        return;
    }
    if (maxCatchUp < 1) {
        qvWarning() << "QvFixedTimer maxCatchUp must be > 0";
        return;
    }
    m_generation.fetch_add(1, std::memory_order_relaxed);
    m_maxCatchUp = maxCatchUp;
    m_frameCount = 0;
    m_stopwatch.start();
    m_nextDue = static_cast<std::int64_t>(interval) * 1000000;
    m_interval.store(interval, std::memory_order_relaxed);
    m_timerId = startTimer(interval);
}

void QvFixedTimer::stop()
{
    if (!isActive())
        return;
    m_interval.store(0, std::memory_order_relaxed);
    killTimer(m_timerId);
    m_timerId = 0;
}

void QvFixedTimer::restart()
{
    const int interval = this->interval();
    const int catchUp = m_maxCatchUp;
    stop();
    if (interval > 0)
        start(interval, catchUp);
}

void QvFixedTimer::timerEvent(QvTimerEvent*) { tick(); }

void QvFixedTimer::scheduleImmediateTick()
{
    QvTimer::singleShot(0, this, [this] { tick(); });
}

void QvFixedTimer::tick()
{
    if (m_inTick)
        return;
    m_inTick = true;
    // Clears the flag on every way out. The flag turns away a nested tick() when a slot runs its
    // own event loop.
    struct Leave
    {
        bool& flag;
        ~Leave() { flag = false; }
    } leave{m_inTick};

    if (!isActive())
        return;
    const std::int64_t generation = m_generation.load(std::memory_order_relaxed);
    const std::int64_t elapsed = m_stopwatch.nsecsElapsed();
    if (elapsed < m_nextDue)
        return;
    const std::int64_t period = static_cast<std::int64_t>(interval()) * 1000000;
    // Counts the frame at m_nextDue and each later one already passed: period 10 ms, next due 30
    // ms and elapsed 55 ms give 25 / 10 + 1 = 3, for 30, 40 and 50.
    const std::int64_t due = (elapsed - m_nextDue) / period + 1;
    if (due > m_maxCatchUp) {
        qvWarning() << "QvFixedTimer: too many frames to catch up (" << due << " > " << m_maxCatchUp << "), stopping";
        // Stopped before the signal, so a slot may call start() again, which refuses an active
        // timer.
        stop();
        overrun.emit(static_cast<int>(due));
        return;
    }
    const std::int64_t frames = std::min<std::int64_t>(due, m_maxFramesPerWake);
    for (std::int64_t i = 0; i < frames; ++i) {
        ticked.emit();
        ++m_frameCount;
        // A slot may have stopped or restarted the clock. After a restart m_nextDue belongs to the
        // new run and must not be advanced here.
        if (!isActive() || m_generation.load(std::memory_order_relaxed) != generation)
            return;
    }
    m_nextDue += frames * period;
    if (frames < due)
        scheduleImmediateTick();
}
