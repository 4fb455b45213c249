/*
 * Does the thread and event work of signals: it finds the thread of an object or a call, records
 * senders, and posts queued calls as events. A blocking call also waits until its receiver is
 * done.
 */
#include "QvCore/QvSignal.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvMutex.h"
#include "QvCore/QvThread.h"

QvThread* QvBaseSignal::objectThread(QvObject* o) { return o->thread(); }

void QvBaseSignal::pushSender(QvThread* t, QvObject* o)
{
    if (t)
        t->pushSender(o);
}

void QvBaseSignal::popSender(QvThread* t)
{
    if (t)
        t->popSender();
}

QvThread* QvBaseSignal::currentThread() { return qvApp->currentThread(); }

// Null while there is no application object; pushSender() and popSender() accept that.
QvThread* QvBaseSignal::emittingThread() { return qvApp ? qvApp->findCurrentThread() : nullptr; }

bool QvBaseSignal::isCurrentThread(QvObject* o) { return QvThread::currentThreadId() == o->thread()->id(); }

bool QvBaseSignal::isBlockSingals(QvObject* o) { return o && o->isBlockSignals(); }

QvObjectPointer QvBaseSignal::guardPointer(QvObject* o) { return o->guardPointer(); }

void QvBaseSignal::postEvent(QvObject* receiver, QvAsyncSignalEvent* e) { QvApplication::postEvent(receiver, e); }

void QvBaseSignal::postEventAndWait(QvObject* receiver, QvAsyncSignalEvent* e, QvObjectPointerGuard& guard)
{
    QvSemaphore done(0);
    QvApplication::postEventWithSemaphore(receiver, e, &done);
    // Released only after the event is posted, and before the wait, so that this thread doesn't
    // block with the guard locked.
    guard.unlock();
    done.acquire(1);
    // The receiver may use the event until it releases the semaphore, so it is deleted only here.
    delete e;
}

void QvBaseSignal::postEvent(QvAsyncSignalEvent* e)
{
    QvThread* t = currentThread();
    t->postEvent(QvEventInfo(t, e));
}

void QvBaseSignal::packFailed(const char* file, int line)
{
    qvError() << "packFunc called with unregistered argument types";
    qvassert_log(file, line, "0");
}

void QvBaseSignal::queuedRefused(const char* file, int line)
{
    qvassert_log(file, line,
        "Queued/BlockingQueued connections require all signal argument types to be registered with QvVariant");
}

void QvSignalDestory::emitDestory()
{
    if (!m_connects)
        return;
    // A queued call would reach its slot after the object is gone, so each connection is made
    // direct before the emit.
    for (const List::Entry& e : m_connects->entries)
        e.connect->type = Qv::Direct;
    emit(m_object);
}
