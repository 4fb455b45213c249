#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "QvCore/QvMutex.h"
#include "QvCore/QvObject.h"

class QvThread;

// The one application object of a process: main thread, thread registry, global lock, exit code.
class QvApplication : public QvObject
{
public:
    QvApplication();
    ~QvApplication() override;

    static QvApplication* instance();
    QvThread* mainThread() const { return m_mainThread; }

    int exec();
    void quit();
    void exit(int code);
    void processEvents();

    QvThread* currentThread();
    void addThread(QvThread* thread);
    void removeThread(QvThread* thread);
    void globalLock() { m_globalLock.lock(); }
    void globalUnlock() { m_globalLock.unlock(); }

    static void postEvent(QvObject* obj, QvEvent* e);
    static void postEventAndWait(QvObject* obj, QvEvent* e);
    static void sendEvent(QvObject* obj, QvEvent* e);
    // Posts e to obj's thread with a semaphore that the delivering pass releases once.
    static void postEventWithSemaphore(QvObject* obj, QvEvent* e, QvSemaphore* done);

    void notifySuspended();
    void notifyResumed();

    static std::string applicationFilePath();
    static std::string applicationDirPath();
    std::string workingDirPath() const;

    void timerEvent(QvTimerEvent*) override {}

    QvSignal<> suspended;
    QvSignal<> resumed;

private:
    // The caller's registered thread, or null; cached per thread until any thread unregisters,
    // the main thread at the end of an application included.
    QvThread* findCurrentThread();

    QvThread* m_mainThread = nullptr;
    std::vector<QvThread*> m_threads;
    QvMutex m_globalLock;
    std::atomic<int> m_exitCode{0};
    std::atomic<bool> m_suspended{false};

    friend class QvBaseSignal;
};

extern QvApplication* qvApp;
