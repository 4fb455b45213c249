#include "QvCore/QvApplication.h"

#include <unistd.h>

#include <climits>

#include "QvCore/QvDriver.h"
#include "QvCore/QvMutex.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvThread.h"

QvApplication* qvApp = nullptr;

namespace {
struct CurrentThreadCache
{
    QvThread* thread = nullptr;
    unsigned long generation = 0;
};
// Initial-exec: read on every emit and object construction, and the library is linked, not loaded
// later, so the cache sits in static TLS without a __tls_get_addr call per read.
thread_local CurrentThreadCache currentThreadCache __attribute__((tls_model("initial-exec")));
// Bumped whenever a thread unregisters. Process-wide, not per application: a cache filled under
// one application must not match the count of the next.
std::atomic<unsigned long> registryGeneration{0};
// Signalled when a thread unregisters, for the application's end.
QvConditionVariable threadGone;
// Threads given up while they wound down (detached) may still be ending when the application
// goes; they get this long before the end counts them as left running.
constexpr int kThreadsEndWaitMs = 10000;
}

QvApplication::QvApplication() : QvObject(QvObject::MainThread), suspended(this), resumed(this)
{
    QV_ASSERT(!qvApp);
    m_exitCode = 0;
    qvApp = this;
    m_mainThread = new QvThread(QvObject::MainThread);
    m_mainThread->attachStdThread(QvThread::currentThreadId());
    m_mainThread->moveToThread(m_mainThread);
    m_mainThread->setObjectName("main_thread");
    m_mainThread->setRunning(true);
    setAffinity(m_mainThread);
    QvDriver::init();
}

QvApplication::~QvApplication()
{
    QvDriver::deinit();
    deleteChildren();
    setAffinity(nullptr);
    m_mainThread->setRunning(false);
    m_mainThread->detachStdThread();
    removeThread(m_mainThread);
    {
        QvMutexLocker locker(&m_globalLock);
        threadGone.wait_for(locker, kThreadsEndWaitMs, [this] { return m_threads.empty(); });
        QV_ASSERT(m_threads.empty());
    }
    delete m_mainThread;
    m_mainThread = nullptr;
    qvApp = nullptr;
}

QvApplication* QvApplication::instance() { return qvApp; }

int QvApplication::exec()
{
    m_mainThread->run();
    return m_exitCode;
}

void QvApplication::quit() { m_mainThread->quit(); }

void QvApplication::exit(int code)
{
    m_exitCode = code;
    m_mainThread->quit();
}

void QvApplication::processEvents() { currentThread()->processEvents(); }

QvThread* QvApplication::findCurrentThread()
{
    CurrentThreadCache& cache = currentThreadCache;
    if (cache.thread && cache.generation == registryGeneration.load(std::memory_order_acquire))
        return cache.thread;
    const std::thread::id self = QvThread::currentThreadId();
    QvMutexLocker locker(&m_globalLock);
    for (QvThread* t : m_threads) {
        if (t->id() == self) {
            cache.thread = t;
            cache.generation = registryGeneration.load(std::memory_order_relaxed);
            return t;
        }
    }
    return nullptr;
}

QvThread* QvApplication::currentThread()
{
    QvThread* t = findCurrentThread();
    if (!t)
        qvassert_log(__FILE__, __LINE__, "0");
    return t;
}

void QvApplication::addThread(QvThread* thread)
{
    QvMutexLocker locker(&m_globalLock);
    m_threads.push_back(thread);
}

void QvApplication::removeThread(QvThread* thread)
{
    QvMutexLocker locker(&m_globalLock);
    std::erase(m_threads, thread);
    // Every cached lookup may now name a thread that is gone.
    registryGeneration.fetch_add(1, std::memory_order_release);
    threadGone.notify_all();
}

void QvApplication::postEvent(QvObject* obj, QvEvent* e) { obj->thread()->postEvent(QvEventInfo(obj, e)); }

void QvApplication::postEventWithSemaphore(QvObject* obj, QvEvent* e, QvSemaphore* done)
{
    QvEventInfo info(obj, e);
    info.semaphore = done;
    obj->thread()->postEvent(info);
}

void QvApplication::postEventAndWait(QvObject* obj, QvEvent* e)
{
    QvSemaphore done(0);
    postEventWithSemaphore(obj, e, &done);
    done.acquire(1);
}

void QvApplication::sendEvent(QvObject* obj, QvEvent* e)
{
    QvThread* t = obj->thread();
    if (t->id() == QvThread::currentThreadId())
        t->notify(obj, e);
    else
        postEventAndWait(obj, e);
}

void QvApplication::notifySuspended()
{
    if (!m_suspended.exchange(true))
        suspended.emit();
}

void QvApplication::notifyResumed()
{
    if (m_suspended.exchange(false))
        resumed.emit();
}

std::string QvApplication::applicationFilePath() { return QvPlatform::applicationFilePath(); }

std::string QvApplication::applicationDirPath() { return QvPlatform::applicationDirPath(); }

std::string QvApplication::workingDirPath() const
{
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}
