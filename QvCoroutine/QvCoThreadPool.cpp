/*
 * Keeps blocking functions off the main thread. A coroutine queues a function with a condition and
 * suspends. The worker takes jobs in order, runs each outside the mutex, and has the main thread
 * wake the condition, since conditions belong there.
 */
#include "QvCoroutine/QvCoThreadPool.h"

#include "QvCore/QvApplication.h"
#include "QvCoroutine/QvCoSync.h"

QvCoThreadPool* QvCoThreadPool::instance()
{
    static QvCoThreadPool* inst = new QvCoThreadPool(qvApp);
    return inst;
}

QvCoThreadPool::QvCoThreadPool(QvObject* parent) : QvObject(parent)
{
    auto* worker = new QvCoThread(this);
    worker->setParent(this);
    m_threads.push_back(worker);
    worker->start();
}

QvCoThreadPool::~QvCoThreadPool()
{
    {
        // Under the mutex, so that a worker between its stop test and its wait cannot miss it.
        QvMutexLocker locker(&m_mutex);
        for (QvThread* t : m_threads)
            t->quit();
    }
    m_cond.notify_all();
    for (QvThread* t : m_threads)
        t->wait();
    QvMutexLocker locker(&m_mutex);
    m_jobs.clear();
}

void QvCoThreadPool::addTask(QvCoCondition* condition, const std::function<void()>& fn)
{
    {
        QvMutexLocker locker(&m_mutex);
        m_jobs.push_back({condition, fn});
    }
    m_cond.notify_one();
}

void QvCoThread::run()
{
    for (;;) {
        QvCoJob job;
        {
            QvMutexLocker locker(&m_pool->m_mutex);
            while (!isRequestInterruption() && m_pool->m_jobs.empty())
                m_pool->m_cond.wait(locker);
            if (isRequestInterruption())
                return;
            job = std::move(m_pool->m_jobs.front());
            m_pool->m_jobs.pop_front();
        }
        job.function();
        QvCoCondition* condition = job.condition;
        runOnThread(qvApp->mainThread(), [condition] { condition->wakeAll(); });
    }
}

void qvco_submitAndWait(const std::function<void()>& fn)
{
    QV_ASSERT_X(g_scheduler && g_scheduler->isInCoroutine(), "co && co == m_co");
    // The condition lives on this coroutine's stack, so the wait has no limit: a time-out would
    // leave the worker with a dangling address. A job that finishes early loses no wake-up, since
    // the main thread cannot run it until this coroutine suspends.
    QvCoCondition condition;
    QvCoThreadPool::instance()->addTask(&condition, fn);
    condition.wait(-1);
}

QvByteArray QvCoFile::read(int n)
{
    QvByteArray out;
    // The qualified name reaches the base class; a plain read(n) would call this method again
    // without end.
    qvco_submitAndWait([&] { out = QvFile::read(n); });
    return out;
}

QvByteArray QvCoFile::readAll()
{
    QvByteArray out;
    qvco_submitAndWait([&] { out = QvFile::readAll(); });
    return out;
}
