#pragma once

#include <unistd.h>

#include <functional>

#include "QvCore/QvEventLoop.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvTimer.h"

// Runs the calling thread's loop until done() holds or the limit passes; true when done() held.
inline bool runUntil(const std::function<bool()>& done, int limitMs = 5000)
{
    QvEventLoop loop;
    QvTimer poll;
    QvTimer limit;
    limit.setSingleShot(true);
    bool timedOut = false;
    connect(&poll.timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    connect(&limit.timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    if (done())
        return true;
    poll.start(1);
    limit.start(limitMs);
    loop.exec();
    return !timedOut;
}

// A started worker thread that is quit and joined when the scope ends.
class WorkerThread
{
public:
    WorkerThread() { thread.start(); }
    ~WorkerThread()
    {
        thread.quit();
        thread.wait();
    }
    QvThread thread;
};

// Death test of a fatal record: the log prints to standard output, the death test reads standard error.
#define EXPECT_QV_DEATH(statement, regex)                                                                              \
    EXPECT_DEATH(                                                                                                      \
        {                                                                                                              \
            dup2(2, 1);                                                                                                \
            statement;                                                                                                 \
        },                                                                                                             \
        regex)
