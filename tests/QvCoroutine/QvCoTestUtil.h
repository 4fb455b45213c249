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

inline std::shared_ptr<QvCoCoroutine> qvTestSpawn(const std::function<void()>& task)
{
    qvTestCoInit();
    return qvco_spawn(task, kCoTestStack);
}
