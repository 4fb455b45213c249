#pragma once

// Helpers of the coroutine tests: the one scheduler of the process and loops that run until
// coroutines have finished.
#include "QvCoroutine/QvCoroutine.h"
#include "tests/common/QvTestLoop.h"

#include <algorithm>
#include <memory>
#include <vector>

// Test stacks: generous, since the sanitizer build's frames are large.
constexpr int kCoTestStack = 256 * 1024;

inline void qvTestCoInit()
{
    if (!g_scheduler)
        qvco_init();
}

// Runs the main loop until every listed coroutine finished and the scheduler has handled their
// ends (so that no coroutine of one test runs on into the next).
inline bool qvTestCoFinish(const std::vector<std::shared_ptr<QvCoCoroutine>>& list)
{
    return pumpUntil([&] {
        return std::all_of(list.begin(), list.end(), [](const auto& co) { return co->isFinish(); });
    }) && qvTestSettle(1); // their end events, posted before, have been handled
}

// A coroutine of one case. One still unfinished when the case returns (an assertion ended it
// early) is stopped then, before the objects it waits on go: left suspended, its time-out would
// resume it later, in another case, on objects deleted meanwhile.
class QvTestCo
{
public:
    explicit QvTestCo(std::shared_ptr<QvCoCoroutine> co) : m_co(std::move(co)) {}
    QvTestCo(QvTestCo&&) = default;
    QvTestCo& operator=(QvTestCo&&) = delete;
    ~QvTestCo()
    {
        if (m_co && !m_co->isFinish() && g_scheduler && !g_scheduler->isInCoroutine())
            g_scheduler->stop(m_co.get());
    }

    QvCoCoroutine* operator->() const { return m_co.get(); }
    // Only from a handle that lives on: a temporary's would be stopped at once.
    operator std::shared_ptr<QvCoCoroutine>() const& { return m_co; }
    operator std::shared_ptr<QvCoCoroutine>() && = delete;

private:
    std::shared_ptr<QvCoCoroutine> m_co;
};

// The coroutines of one case, each stopped as above.
class QvTestCoList
{
public:
    void add(QvTestCo co) { m_list.push_back(std::move(co)); }
    operator std::vector<std::shared_ptr<QvCoCoroutine>>() const { return {m_list.begin(), m_list.end()}; }

private:
    std::vector<QvTestCo> m_list;
};

inline QvTestCo qvTestSpawn(const std::function<void()>& task)
{
    qvTestCoInit();
    return QvTestCo(qvco_spawn(task, kCoTestStack));
}
