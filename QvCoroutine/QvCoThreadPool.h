#pragma once

// The one worker thread on which coroutines run blocking functions, and the file whose reads
// run there.
#include "QvCore/QvByteArray.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvMutex.h"
#include "QvCore/QvThread.h"

#include <deque>
#include <functional>
#include <vector>

class QvCoCondition;
class QvCoThreadPool;

struct QvCoJob
{
    QvCoCondition* condition = nullptr; // woken on the main thread once the function ran
    std::function<void()> function;
};

// Runs the pool's jobs one at a time instead of an event loop.
class QvCoThread : public QvThread
{
public:
    explicit QvCoThread(QvCoThreadPool* pool) : m_pool(pool) {}
    void run() override;

private:
    QvCoThreadPool* m_pool;
};

class QvCoThreadPool : public QvObject
{
public:
    static QvCoThreadPool* instance();
    ~QvCoThreadPool() override;

    void addTask(QvCoCondition* condition, const std::function<void()>& fn);

private:
    friend class QvCoThread;
    explicit QvCoThreadPool(QvObject* parent);

    std::vector<QvThread*> m_threads;
    std::deque<QvCoJob> m_jobs;
    QvConditionVariable m_cond;
    QvMutex m_mutex;
};

// Runs fn on the worker thread; the calling coroutine waits until it has run.
void qvco_submitAndWait(const std::function<void()>& fn);

// A file whose two reads run on the worker thread while the calling coroutine waits.
class QvCoFile : public QvFile
{
public:
    QvByteArray read(int n);
    QvByteArray readAll();
};
