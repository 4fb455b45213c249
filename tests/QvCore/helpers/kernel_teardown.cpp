// Builds and tears down an application in the ways the tests name on the command line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "QvCore/QvApplication.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvTimer.h"

namespace {

// A second application after the first was destroyed: what the first's main thread looked up
// must not carry over to the second.
int secondApplication()
{
    {
        QvApplication first;
        QvObject object;
    }
    QvApplication second;
    QvObject object;
    QvTimer::singleShot(0, [&second] { second.quit(); });
    second.exec();
    std::printf("%s\n", object.thread() == second.mainThread() ? "second main thread" : "stale main thread");
    return 0;
}

// No thread to give (a user at its process limit; root ignores the limit, so the helper drops to
// nobody): the start is refused, and the object can be destroyed as one never started.
int withoutThreads()
{
    QvApplication app;
    // Only the soft limit goes to 0, so that the threads of the end (the leak checker's) can have it back.
    rlimit limit = {};
    getrlimit(RLIMIT_NPROC, &limit);
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = 0;
    if (setrlimit(RLIMIT_NPROC, &limit) != 0 || setuid(65534) != 0) {
        std::printf("cannot drop to a user without threads\n");
        return 2;
    }
    QvThread thread;
    const bool started = thread.start();
    limit.rlim_cur = hard;
    setrlimit(RLIMIT_NPROC, &limit);
    std::printf("%s\n", started ? "started" : "refused");
    if (started) {
        thread.quit();
        thread.wait();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "twice") == 0)
        return secondApplication();
    if (std::strcmp(mode, "nothreads") == 0)
        return withoutThreads();
    {
        QvApplication app;
        if (std::strcmp(mode, "registered") == 0) {
            // An adopted thread that is never detached is still registered when the application goes.
            auto* adopted = new QvThread;
            adopted->attachStdThread(std::thread::id());
        } else if (std::strcmp(mode, "winding") == 0) {
            // A thread given up while its own thread still winds down: the end waits for the late
            // one instead of failing on it. Both objects stay for the life of the process.
            static std::atomic<bool> lateRunning{false};
            static auto* late = new QvTaskThread;
            late->setTask([] {
                lateRunning = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            });
            static auto* owner = new QvTaskThread;
            owner->setTask([] {
                late->start();
                late->wait();
            });
            owner->start();
            while (!lateRunning)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            owner->detach();
        } else {
            QvThread worker;
            auto* child = new QvObject;
            child->moveToThread(&worker);
            worker.start();
            child->deleteLater();
            runOnThread(&worker, [&] {
                std::printf("worker done\n");
                worker.quit();
            });
            worker.wait();
        }
    }
    std::printf("application gone\n");
    return 0;
}
