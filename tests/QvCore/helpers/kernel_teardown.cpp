// Builds and tears down an application in the ways the tests name on the command line, some of
// them with no thread left to start.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "QvCore/QvApplication.h"
#include "QvCore/QvProcess.h"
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

// A user at its process limit, with room for `spare` more tasks (threads or processes). Root
// ignores the limit, so the helper drops to a user of its own, whose only tasks are its own.
// Only the soft limit goes down, so that the threads of the end (the leak checker's) can have it
// back from `hard`.
bool limitTasks(rlim_t spare, rlim_t& hard)
{
    rlimit limit = {};
    getrlimit(RLIMIT_NPROC, &limit);
    hard = limit.rlim_max;
    if (setuid(uid_t(0x40000000 + getpid())) != 0) {
        std::printf("cannot drop to a user without threads\n");
        return false;
    }
    rlim_t tasks = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = dir ? readdir(dir) : nullptr)
        tasks += entry->d_name[0] != '.';
    if (dir)
        closedir(dir);
    limit.rlim_cur = tasks + spare;
    if (!dir || setrlimit(RLIMIT_NPROC, &limit) != 0) {
        std::printf("cannot limit the tasks\n");
        return false;
    }
    return true;
}

// Starts a thread under the limit, then lifts the limit back to `hard`; whether it started.
bool threadStarts(rlim_t hard)
{
    QvThread thread;
    const bool started = thread.start();
    rlimit limit = {hard, hard};
    setrlimit(RLIMIT_NPROC, &limit);
    if (started) {
        thread.quit();
        thread.wait();
    }
    return started;
}

// No thread to give: the start is refused, and the object can be destroyed as one never started.
int withoutThreads()
{
    QvApplication app;
    rlim_t hard = 0;
    if (!limitTasks(0, hard))
        return 2;
    std::printf("%s\n", threadStarts(hard) ? "started" : "refused");
    return 0;
}

// Room for the program but not for the thread that reads its output: the run goes on, its
// output read by the waits.
int processWithoutOutputThread()
{
    QvApplication app;
    rlim_t hard = 0;
    if (!limitTasks(1, hard))
        return 2;
    QvProcess cat;
    const bool started = cat.start("/bin/cat", {});
    // The output thread would start once the event loop runs; while the program runs, no
    // thread at all can start.
    app.processEvents();
    const bool threadStarted = threadStarts(hard);
    std::printf("%s, %s\n", started ? "started" : "not started", threadStarted ? "room left" : "no room left");
    if (!started)
        return 0;
    const std::string line = "through the pipe\n";
    cat.write(QvByteArray(line.data(), int(line.size())));
    cat.closeWriteChannel();
    const bool finished = cat.waitForFinished(30000);
    const QvByteArray out = cat.readAllStandardOutput();
    std::printf("%s: %.*s", finished ? "finished" : "still running", int(out.size()), out.constData());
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
    if (std::strcmp(mode, "nooutputthread") == 0)
        return processWithoutOutputThread();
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
