/*
 * Turns a thread's numbered timers into a signal or a one-time callback. The id from startTimer
 * marks a timer as active until killTimer ends it, and expiry arrives in timerEvent. One-shots of
 * at least 1 ms get a self-deleting object; shorter ones go through runOnThread.
 */
#include "QvCore/QvTimer.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvThread.h"

QvTimer::QvTimer(QvObject* parent) : QvObject(parent), timeout(this) {}

QvTimer::~QvTimer() { stop(); }

void QvTimer::start(int ms)
{
    if (isActive()) {
        qvWarning() << "timer allready stated";
        return;
    }
    m_interval = ms;
    m_id = startTimer(ms);
}

void QvTimer::stop()
{
    if (!isActive())
        return;
    killTimer(m_id);
    m_id = 0;
}

void QvTimer::restart()
{
    stop();
    m_id = startTimer(m_interval);
}

void QvTimer::timerEvent(QvTimerEvent*)
{
    // Stopped before the signal, so a slot may call start() again without being refused as active.
    if (m_singleShot)
        stop();
    timeout.emit();
}

namespace {
void scheduleSingleShot(int ms, std::function<void()> fn, bool hasContext, QvObjectPointer context)
{
    if (ms >= 1) {
        new QvSingleTimer(ms, std::move(fn), hasContext, std::move(context));
        return;
    }
    runOnThread(QvThread::currentThread(), [fn = std::move(fn), hasContext, context] {
        // Tested when the call runs, not when it is queued, since the context may be destroyed in
        // between.
        if (!hasContext || context)
            fn();
    });
}
}

void QvTimer::singleShot(int ms, std::function<void()> fn)
{
    scheduleSingleShot(ms, std::move(fn), false, QvObjectPointer());
}

void QvTimer::singleShot(int ms, QvObject* context, std::function<void()> fn)
{
    const bool hasContext = context != nullptr;
    scheduleSingleShot(ms, std::move(fn), hasContext, hasContext ? context->guardPointer() : QvObjectPointer());
}

QvSingleTimer::QvSingleTimer(int ms, std::function<void()> fn, bool hasContext, QvObjectPointer context)
    : QvObject(nullptr),
      m_fn(std::move(fn)),
      m_id(startTimer(ms)),
      m_hasContext(hasContext),
      m_context(std::move(context))
{}

void QvSingleTimer::timerEvent(QvTimerEvent*)
{
    // The queue re-arms a timer as it fires, so it is killed first in case the callback processes
    // events.
    killTimer(m_id);
    if (!m_hasContext || m_context)
        m_fn();
    deleteLater();
}
