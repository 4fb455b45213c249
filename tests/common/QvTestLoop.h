#pragma once

// Turning the calling thread's event loop until something holds, for tests, their helper
// programs and benchmarks (no gtest).
#include "QvCore/QvApplication.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvTimer.h"

#include <chrono>
#include <functional>
#include <thread>

// Runs the calling thread's events until done() holds; false once ms milliseconds passed first.
// The first millisecond only yields between passes, so that a quick round trip (what benchmarks
// time) is seen at once; after that a pass sleeps 1 ms, so that a long wait costs no processor.
// (The test main's thread runs no exec(), so it cannot wait on its queue.)
inline bool pumpUntil(const std::function<bool()>& done, int ms = 30000)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point spinEnd = start + std::chrono::milliseconds(1);
    const Clock::time_point end = start + std::chrono::milliseconds(ms);
    if (done())
        return true;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now > end)
            return done();
        qvApp->processEvents();
        if (done())
            return true;
        if (now < spinEnd)
            std::this_thread::yield();
        else
            QvThread::msleep(1);
    }
}

// Turns the loop until a timer started now has fired after ms: what an ended run had posted has
// run by then, so a test can show that it did nothing.
inline bool qvTestSettle(int ms = 50)
{
    QvObject witness;
    bool fired = false;
    QvTimer::singleShot(ms, &witness, [&] { fired = true; });
    return pumpUntil([&] { return fired; }, ms + 30000);
}
