/*
 * Alternates processing and waiting on the current thread until exit() clears the running flag,
 * then returns the stored code.
 */
#include "QvCore/QvEventLoop.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvThread.h"

QvEventLoop::QvEventLoop() : QvObject(nullptr) {}

int QvEventLoop::exec()
{
    m_running.store(true, std::memory_order_release);
    QvThread* t = QvThread::currentThread();
    do {
        t->processEvents();
        t->waitEvents();
    } while (isRunning());
    return code();
}

void QvEventLoop::exit(int code)
{
    // Stored before the flag drops, because exec() reads the code once its loop ends.
    m_code.store(code, std::memory_order_release);
    m_running.store(false, std::memory_order_release);
    thread()->interruptWait();
}

void QvEventLoop::processEvents() { qvApp->processEvents(); }
