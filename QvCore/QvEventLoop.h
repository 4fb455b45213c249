#pragma once

#include <atomic>

#include "QvCore/QvObject.h"

// A nested loop on the calling thread: the thread's own timers and events keep flowing while it runs.
class QvEventLoop : public QvObject
{
public:
    QvEventLoop();

    int exec();
    void exit(int code);
    void quit() { exit(0); }
    bool isRunning() const { return m_running.load(std::memory_order_acquire); }
    int code() const { return m_code.load(std::memory_order_acquire); }
    void processEvents();

private:
    std::atomic<bool> m_running{false};
    std::atomic<int> m_code{0};
};
