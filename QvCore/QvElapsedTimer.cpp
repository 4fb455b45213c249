/*
 * Stores a start tick in nanoseconds and measures by subtracting it from a fresh one.
 */
#include "QvCore/QvElapsedTimer.h"

#include "QvCore/QvPlatform.h"

void QvElapsedTimer::start()
{
    m_start = currentTimeNs();
    m_valid = true;
}

std::int64_t QvElapsedTimer::restart()
{
    // Read first, because start() overwrites the tick it is measured from.
    const std::int64_t ms = elapsed();
    start();
    return ms;
}

void QvElapsedTimer::invalidate()
{
    m_valid = false;
    m_start = 0;
}

std::int64_t QvElapsedTimer::nsecsElapsed() const { return m_valid ? currentTimeNs() - m_start : 0; }

std::int64_t QvElapsedTimer::currentTimeNs() const { return QvPlatform::getTickCountNs(); }
