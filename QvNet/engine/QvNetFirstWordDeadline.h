#pragma once
// The time the peer of an accepted connection has to say its first word (an MQTT CONNECT, a
// WebSocket upgrade): one that never speaks would otherwise hold its descriptor for good.

#include "QvNet/engine/QvNetEngine.h"

#include <chrono>

class QvNetFirstWordDeadline
{
public:
    explicit QvNetFirstWordDeadline(int ms) : m_ms(ms) {}

    // Fed every event until the peer has spoken; true when the time is up and the connection
    // fails with `error`.
    bool expired(QvNetConn* c, int ev, const char* error)
    {
        if (m_ms <= 0)
            return false;
        const Clock::time_point now = Clock::now();
        if (ev == QVENG_EV_ACCEPT) {
            m_due = now + std::chrono::milliseconds(m_ms);
            m_armed = true;
            c->mgr->pollAfter(c, m_ms);
            return false;
        }
        if (!m_armed || ev != QVENG_EV_POLL)
            return false;
        if (now < m_due) { // a POLL of other activity: the deadline still stands
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_due - now).count();
            c->mgr->pollAfter(c, static_cast<int>(left) + 1);
            return false;
        }
        c->mgr->error(c, error);
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    const int m_ms;
    bool m_armed = false;
    Clock::time_point m_due;
};
