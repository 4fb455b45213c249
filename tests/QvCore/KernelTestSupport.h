#pragma once

#include <unistd.h>

#include "QvCore/QvThread.h"
#include "tests/common/QvTestLoop.h"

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
