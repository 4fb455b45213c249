#pragma once

#include <functional>
#include <utility>

// Runs a clean-up function when the scope ends, unless dismissed.
class QvScopeGuard
{
public:
    explicit QvScopeGuard(std::function<void()> fn) : m_fn(std::move(fn)) {}
    ~QvScopeGuard()
    {
        if (m_active && m_fn)
            m_fn();
    }
    QvScopeGuard(const QvScopeGuard&) = delete;
    QvScopeGuard& operator=(const QvScopeGuard&) = delete;

    void dismiss() { m_active = false; }

private:
    std::function<void()> m_fn;
    bool m_active = true;
};
