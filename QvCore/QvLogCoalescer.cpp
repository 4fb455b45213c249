/*
 * Limits repeated warnings per key. warn() writes a key's first line and counts the following ones
 * in m_keys. endIntervals(), reached from the timer or flush(), writes those counts and erases
 * keys without repeats. The timer runs only while m_keys has entries.
 */
#include "QvCore/QvLogCoalescer.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvTimer.h"

#include <algorithm>

QvLogCoalescer::QvLogCoalescer(QvObject* parent, int intervalMs)
    : m_intervalMs(std::max(intervalMs, 1)), m_timer(std::make_unique<QvTimer>(parent))
{
    connect(&m_timer->timeout, m_timer.get(), [this] { endIntervals(false); });
}

QvLogCoalescer::~QvLogCoalescer()
{
    // Drop the timer first, so its callback cannot reach a half-destroyed object; the null checks
    // on m_timer cover the flush that follows.
    m_timer.reset();
    flush();
}

void QvLogCoalescer::warn(const std::string& key, const std::string& text)
{
    const int64_t now = QvPlatform::getTickCountMs();
    auto [it, fresh] = m_keys.try_emplace(key);
    Repeats& repeats = it->second;
    // While count is above 0, even a late line is counted, so it joins the pending summary instead
    // of overtaking it.
    if (fresh || (repeats.count == 0 && now - repeats.since >= m_intervalMs)) {
        repeats.since = now;
        qvWarning().noquote() << text;
    } else {
        ++repeats.count;
        repeats.last = text;
    }
    if (m_timer && !m_timer->isActive())
        m_timer->start(m_intervalMs);
}

void QvLogCoalescer::flush() { endIntervals(true); }

void QvLogCoalescer::endIntervals(bool all)
{
    const int64_t now = QvPlatform::getTickCountMs();
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        Repeats& repeats = it->second;
        // The + 1 accepts a call one millisecond early: with an interval of 10000, an age of 9999
        // has ended.
        if (!all && now - repeats.since + 1 < m_intervalMs) {
            ++it;
        } else if (repeats.count == 0) {
            it = m_keys.erase(it);
        } else {
            qvWarning().noquote().nospace() << repeats.last << " (" << repeats.count << " more in "
                                            << std::max<int64_t>(now - repeats.since, 1) << " ms)";
            // The key stays quiet for another interval: a flood that goes on gives one line per interval.
            repeats = Repeats{now, 0, std::string()};
            ++it;
        }
    }
    if (m_keys.empty() && m_timer)
        m_timer->stop();
}
