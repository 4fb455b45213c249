#include "QvCore/QvProcessPrivate.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvThread.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

extern char** environ;

namespace {

// A read takes what the pipe holds, up to its size; below this much free room the buffer grows first.
constexpr int kMinReadRoom = 64 << 10;
constexpr int kPipeFlags = O_CLOEXEC | O_NONBLOCK;
constexpr int kReaperIntervalMs = 200;
// Large pipes let a fast child write on while output is read in big blocks. The input pipe
// gets the same room, so that queued input drains at a like pace.
constexpr int kPipeSize = 1 << 20;
// Past this much unread output in a channel the output thread reads on only once the owner has
// looked (emitted the ready signals): a reader that takes the data keeps the memory bounded.
constexpr int kReadBacklog = 4 << 20;

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void closePair(int fds[2])
{
    closeFd(fds[0]);
    closeFd(fds[1]);
}

void reap(int pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

// Everything exec needs, built before fork: between fork and exec the child
// may only call async-signal-safe functions, so it must not allocate.
class ExecPlan
{
public:
    ExecPlan(const std::string& program, const std::vector<std::string>& arguments,
        const std::map<std::string, std::string>* baseEnvironment, const std::map<std::string, std::string>& overrides)
    {
        m_args.push_back(program);
        m_args.insert(m_args.end(), arguments.begin(), arguments.end());
        for (std::string& arg : m_args)
            m_argv.push_back(arg.data());
        m_argv.push_back(nullptr);
        // As execvp does for a file without a "#!" line: the shell runs it, the script's path
        // in the slot that exec() fills.
        m_shellArgv.push_back(m_shell.data());
        m_shellArgv.push_back(nullptr);
        m_shellArgv.insert(m_shellArgv.end(), m_argv.begin() + 1, m_argv.end());

        std::map<std::string, std::string> environment;
        if (baseEnvironment) {
            environment = *baseEnvironment;
        } else {
            for (char** entry = environ; entry && *entry; ++entry) {
                const char* eq = std::strchr(*entry, '=');
                if (eq)
                    environment.emplace(std::string(*entry, size_t(eq - *entry)), std::string(eq + 1));
            }
        }
        for (const auto& [name, value] : overrides)
            environment[name] = value;
        for (const auto& [name, value] : environment)
            m_env.push_back(name + "=" + value);
        for (std::string& entry : m_env)
            m_envp.push_back(entry.data());
        m_envp.push_back(nullptr);

        // The search follows the child's own PATH, as execvp after setenv would.
        if (program.find('/') != std::string::npos) {
            m_candidates.push_back(program);
        } else if (!program.empty()) {
            const auto path = environment.find("PATH");
            const std::string dirs = path != environment.end() ? path->second : "/bin:/usr/bin";
            size_t pos = 0;
            for (;;) {
                const size_t colon = dirs.find(':', pos);
                const std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
                m_candidates.push_back((dir.empty() ? "." : dir) + "/" + program);
                if (colon == std::string::npos)
                    break;
                pos = colon + 1;
            }
        }
        const long openMax = ::sysconf(_SC_OPEN_MAX);
        m_maxFd = openMax > 0 && openMax < 65536 ? int(openMax) : 65536;
    }

    // Child only: inherited descriptors above 2 go at exec. The exec-status
    // pipe is close-on-exec already, so it stays usable until then.
    void closeInheritedOnExec() const
    {
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
            return;
        for (int fd = 3; fd < m_maxFd; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }

    // Child only: returns the errno to report when no candidate could be executed.
    int exec()
    {
        bool denied = false;
        for (std::string& candidate : m_candidates) {
            ::execve(candidate.c_str(), m_argv.data(), m_envp.data());
            if (errno == ENOEXEC) {
                m_shellArgv[1] = candidate.data();
                ::execve(m_shell.c_str(), m_shellArgv.data(), m_envp.data());
            }
            switch (errno) {
            case EACCES: denied = true; continue;
            case ENOENT:
            case ENOTDIR:
            case ESTALE:
            case ENODEV:
            case ETIMEDOUT: continue;
            default: return errno;
            }
        }
        return denied ? EACCES : ENOENT;
    }

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_argv;
    std::string m_shell = "/bin/sh";
    std::vector<char*> m_shellArgv;
    std::vector<std::string> m_env;
    std::vector<char*> m_envp;
    std::vector<std::string> m_candidates;
    int m_maxFd = 0;
};

// Child only. Signal state survives exec for ignored signals: the host ignores
// SIGPIPE, the program it starts must not.
void resetSignals()
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void signalWake(int fd)
{
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t sent = ::write(fd, &one, sizeof one);
}

void clearWake(int fd)
{
    uint64_t count = 0;
    [[maybe_unused]] ssize_t got = ::read(fd, &count, sizeof count);
}

void clearNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Child only: puts a redirection onto descriptor target; 0 or the errno.
int placeRedirect(const QvProcessRedirect& redirect, bool output, int target)
{
    int fd;
    if (redirect.kind == QvProcessRedirect::File)
        fd = ::open(redirect.path.c_str(),
            output ? O_WRONLY | O_CREAT | (redirect.append ? O_APPEND : O_TRUNC) : O_RDONLY, 0644);
    else if (redirect.kind == QvProcessRedirect::Handle)
        fd = static_cast<int>(redirect.handle);
    else
        fd = ::open("/dev/null", output ? O_WRONLY : O_RDONLY);
    if (fd < 0)
        return errno;
    if (fd != target && ::dup2(fd, target) < 0)
        return errno;
    if (fd != target && redirect.kind != QvProcessRedirect::Handle)
        ::close(fd);
    return 0;
}

// Child only: a pipe end onto descriptor target, blocking; 0 or the errno.
int placePipe(int fd, int target)
{
    if (::dup2(fd, target) < 0)
        return errno;
    clearNonBlocking(target);
    return 0;
}

struct ChildEnds
{
    int stdinRead;
    int outputTarget;
    int stderrWrite;
    int statusRead;
    int statusWrite;
};

// Child only: the exec, or the report of why the start failed, as the last step of a start.
struct ChildFinish
{
    ExecPlan& plan;
    int statusWrite;

    [[noreturn]] static void finish(const void* context, int error)
    {
        const ChildFinish& f = *static_cast<const ChildFinish*>(context);
        if (error == 0)
            error = f.plan.exec();
        [[maybe_unused]] ssize_t sent = ::write(f.statusWrite, &error, sizeof error);
        ::_exit(1);
    }
};

[[noreturn]] void runChild(const QvProcessPrivate& run, const ChildEnds& ends, ExecPlan& plan)
{
    ::setpgid(0, 0);
    ::close(ends.statusRead);
    resetSignals();
    int error = 0;
    if (run.stdinRedirect.kind != QvProcessRedirect::Default)
        error = placeRedirect(run.stdinRedirect, false, 0);
    else if (run.inputChannelMode == QvProcess::ManagedInputChannel)
        error = placePipe(ends.stdinRead, 0);

    const bool forwardOutput = run.outputChannelMode == QvProcess::ForwardedOutputChannels;
    if (error == 0) {
        if (run.stdoutRedirect.kind != QvProcessRedirect::Default)
            error = placeRedirect(run.stdoutRedirect, true, 1);
        else if (!forwardOutput)
            error = placePipe(ends.outputTarget, 1);
    }
    if (error == 0) {
        if (run.stderrRedirect.kind != QvProcessRedirect::Default)
            error = placeRedirect(run.stderrRedirect, true, 2);
        else if (ends.stderrWrite >= 0)
            error = placePipe(ends.stderrWrite, 2);
        else if (!forwardOutput)
            error = placePipe(ends.outputTarget, 2);
    }
    if (error == 0) {
        plan.closeInheritedOnExec();
        if (!run.workingDirectory.empty() && ::chdir(run.workingDirectory.c_str()) != 0)
            error = errno;
    }
    if (error == 0 && run.childSetup)
        error = run.childSetup();
    const ChildFinish finish{plan, ends.statusWrite};
    if (error == 0 && run.childLauncher)
        error = run.childLauncher(QvProcess::ChildExec{&ChildFinish::finish, &finish});
    ChildFinish::finish(&finish, error);
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kShareMemoryUntilExec = false; // the thread checker's state may not be shared so
#else
constexpr bool kShareMemoryUntilExec = true;
#endif
// The child's stack while it shares this process's memory; the lowest page stays a guard.
constexpr size_t kChildStackBytes = 256 * 1024;
constexpr size_t kGuardBytes = 4096;

struct SharedStart
{
    const QvProcessPrivate& run;
    const ChildEnds& ends;
    ExecPlan& plan;
};

int runSharedChild(void* argument)
{
    const SharedStart& start = *static_cast<const SharedStart*>(argument);
    QvProcess::resetSignalHandlersInChild();
    runChild(start.run, start.ends, start.plan);
}

// Starts the child; its pid, or -1 with errno set. A child that only puts its channels in place
// and executes shares this process's memory until its exec, as posix_spawn's does, with the
// caller held until then: no copy of the page tables, which a fork costs in proportion to the
// caller's size. A launcher's child lives on beside the caller (the terminal's supervisor), so
// it gets a copy of its own.
pid_t startChild(const QvProcessPrivate& run, const ChildEnds& ends, ExecPlan& plan)
{
    if (!kShareMemoryUntilExec || run.childLauncher) {
        const pid_t child = ::fork();
        if (child == 0)
            runChild(run, ends, plan);
        return child;
    }
    void* const stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED)
        return -1;
    ::mprotect(stack, kGuardBytes, PROT_NONE);
    // Every signal waits until the child has put the inherited handlers aside: none may run in
    // the memory this process goes on with.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    SharedStart start{run, ends, plan};
    const pid_t child =
        ::clone(runSharedChild, static_cast<char*>(stack) + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The child's frames marked parts of the stack; the pages may come back as any memory.
    __asan_unpoison_memory_region(stack, kChildStackBytes);
#endif
    ::munmap(stack, kChildStackBytes);
    errno = error;
    return child;
}

// Keeps the last `cap` bytes (0: all), counting the ones that go.
void keepTail(QvByteArray& buffer, int64_t cap, int64_t& dropped)
{
    if (cap <= 0 || buffer.size() <= cap)
        return;
    const int excess = int(buffer.size() - cap);
    buffer.remove(0, excess);
    dropped += excess;
}

// One read straight into the free room at the end of buffer; false once the pipe holds no
// more for now or has ended (then fd is closed).
bool readOnce(int& fd, QvByteArray& buffer, int64_t cap, int64_t& dropped, bool& appended)
{
    if (fd < 0)
        return false;
    const int size = buffer.size();
    const int room = std::clamp(buffer.capacity() - size, kMinReadRoom, kPipeSize);
    const ssize_t n = ::read(fd, buffer.appendUnset(room), size_t(room));
    const int error = errno;
    buffer.resize(size + int(std::max<ssize_t>(n, 0)));
    if (n > 0) {
        appended = true;
        // Trimmed once it passes twice the cap, so each byte is moved a bounded number of times.
        if (cap > 0 && buffer.size() >= 2 * cap + kPipeSize)
            keepTail(buffer, cap, dropped);
        return true;
    }
    if (n < 0 && error == EINTR)
        return true;
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK))
        return false;
    closeFd(fd);
    return false;
}

// What the pipe holds, up to a backlog's worth: the owner hands that on before it reads more
// from a child that writes fast.
bool drainInto(int& fd, QvByteArray& buffer, int64_t cap, int64_t& dropped)
{
    bool appended = false;
    for (int64_t taken = 0; taken < kReadBacklog;) {
        // Trimmed bytes move to the drop count: the sum only grows.
        const int64_t before = buffer.size() + dropped;
        if (!readOnce(fd, buffer, cap, dropped, appended))
            break;
        taken += buffer.size() + dropped - before;
    }
    return appended;
}

// Shared by the reaper thread and every detach. Never destroyed: the thread
// outlives static destruction at exit.
struct Reaper
{
    std::mutex zombieQueueMutex;
    std::vector<int> zombieQueue;
    bool started = false;
};

Reaper& reaper()
{
    static Reaper* instance = new Reaper;
    return *instance;
}

void startZombieReaper()
{
    std::thread([] {
        for (;;) {
            QvThread::msleep(kReaperIntervalMs);
            std::lock_guard<std::mutex> lock(reaper().zombieQueueMutex);
            std::vector<int>& queue = reaper().zombieQueue;
            for (size_t i = 0; i < queue.size();) {
                const pid_t result = ::waitpid(queue[i], nullptr, WNOHANG);
                if (result < 0 && errno == EINTR)
                    continue;
                if (result == queue[i] || result < 0)
                    queue.erase(queue.begin() + static_cast<long>(i));
                else
                    ++i;
            }
        }
    }).detach();
}

} // namespace

void QvProcess::resetSignalHandlersInChild()
{
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current;
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)
            ::sigaction(sig, &plain, nullptr);
    }
}

bool QvProcessPrivate::createProcess()
{
    int in[2] = {-1, -1}, out[2] = {-1, -1}, status[2] = {-1, -1}, err[2] = {-1, -1};
    auto fail = [&](int error) {
        closePair(in);
        closePair(out);
        closePair(status);
        closePair(err);
        pid = -1;
        if (startError.empty()) {
            if (!workingDirectory.empty() && !QvFileInfo(workingDirectory).isDir())
                startError = "工作目录不存在或不是目录: " + workingDirectory;
            else if (error != 0)
                startError = "无法启动 " + program + ": " + std::strerror(error);
            else
                startError = "无法启动: " + program;
        }
        errno = error;
        return false;
    };

    if (::pipe2(in, kPipeFlags) != 0 || ::pipe2(out, kPipeFlags) != 0 || ::pipe2(status, kPipeFlags) != 0)
        return fail(errno);
    // Best effort: the kernel may cap the size (pipe-max-size, per-user limits).
    ::fcntl(out[0], F_SETPIPE_SZ, kPipeSize);
    ::fcntl(in[1], F_SETPIPE_SZ, kPipeSize);
    int outputTarget = out[1];
    if (downstream) {
        if (!downstream->d || downstream->d->stdinWrite < 0) {
            startError = "下游进程还没有启动（先 start 下游，再 start 上游）";
            return fail(EINVAL);
        }
        // Only dup2 in the child passes it on; it stays close-on-exec for every other child.
        outputTarget = downstream->d->stdinWrite;
    }
    if (processChannelMode == QvProcess::SeparateChannels && outputChannelMode != QvProcess::ForwardedOutputChannels
        && ::pipe2(err, kPipeFlags) != 0)
        return fail(errno);
    if (err[0] >= 0)
        ::fcntl(err[0], F_SETPIPE_SZ, kPipeSize);

    ExecPlan plan(program, arguments, inheritEnvironment ? nullptr : &environment, environmentVariables);
    const pid_t child = startChild(*this, ChildEnds{in[0], outputTarget, err[1], status[0], status[1]}, plan);
    if (child < 0)
        return fail(errno);
    pid = child;

    closeFd(status[1]);
    closeFd(in[0]);
    closeFd(out[1]);
    closeFd(err[1]);
    // No timer: on a loaded host exec can take long, and the pipe's end of file (exec done,
    // or the child gone) or the reported errno always comes.
    for (;;) {
        pollfd watch = {status[0], POLLIN, 0};
        const int ready = ::poll(&watch, 1, -1);
        if (ready > 0)
            break;
        if (ready < 0 && errno == EINTR)
            continue;
        const int error = errno;
        ::kill(pid, SIGKILL);
        reap(pid);
        return fail(error);
    }
    int reported = 0;
    ssize_t n;
    while ((n = ::read(status[0], &reported, sizeof reported)) < 0 && errno == EINTR) {}
    const int readError = errno;
    closeFd(status[0]);
    if (n != 0) {
        reap(pid);
        return fail(n > 0 ? reported : readError);
    }

    stdinWrite = in[1];
    in[1] = -1;
    if (inputChannelMode == QvProcess::ForwardedInputChannel)
        closeFd(stdinWrite);
    stdoutRead = out[0];
    out[0] = -1;
    if (downstream) {
        // The downstream sees end of file once this child's output ends.
        closeFd(stdoutRead);
        closeFd(downstream->d->stdinWrite);
    }
    stderrRead = err[0];
    err[0] = -1;
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0)
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    state = 2;
    return true;
}

bool QvProcessPrivate::tryWaitForExit()
{
    if (state != 2 || pid <= 0)
        return false;
    int status = 0;
    pid_t result;
    while ((result = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {}
    if (result == 0)
        return false;
    if (result == pid) {
        const bool normal = WIFEXITED(status);
        stopOutputThread();
        processRead();
        state = 0;
        closeAll();
        q->finished(
            normal ? WEXITSTATUS(status) : WTERMSIG(status), normal ? QvProcess::NormalExit : QvProcess::CrashExit);
        return true;
    }
    // Reaped elsewhere: the exit status is lost.
    state = 0;
    closeAll();
    q->finished(255, QvProcess::CrashExit);
    return true;
}

void QvProcessPrivate::processRead()
{
    bool gotOutput = false, gotError = false;
    {
        QvMutexLocker lock(&mutex);
        if (!outputThread.joinable()) {
            stdoutFresh |= drainInto(stdoutRead, stdoutBuffer, stdoutCap, stdoutDropped);
            if (processChannelMode == QvProcess::SeparateChannels)
                stderrFresh |= drainInto(stderrRead, stderrBuffer, stderrCap, stderrDropped);
        }
        gotOutput = std::exchange(stdoutFresh, false);
        gotError = std::exchange(stderrFresh, false);
        // The output thread may be holding a full channel until the owner looks.
        if (std::exchange(ownerWoken, false) && outputThread.joinable())
            signalWake(outputWake);
    }
    if (gotOutput)
        q->sigReadyReadStandardOutput.emit();
    if (gotError)
        q->sigReadyReadStandardError.emit();
}

void QvProcessPrivate::startOutputThread()
{
    const bool separate = processChannelMode == QvProcess::SeparateChannels;
    if (stdoutRead < 0 && !(separate && stderrRead >= 0))
        return;
    outputWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ownerWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (outputWake < 0 || ownerWake < 0) {
        closeFd(outputWake);
        closeFd(ownerWake);
        return; // the timer and the waits read the pipes then
    }
    stopOutput = false;
    try {
        outputThread = std::thread([this, separate, owner = q->guardPointer()] { readOutput(separate, owner); });
    } catch (const std::system_error& e) {
        // Out of threads or memory: the run goes on as without the wake-ups.
        qvWarning().nospace().noquote() << "QvProcess: no output thread could be created, the owner reads the pipes: "
                                        << e.what();
        closeFd(outputWake);
        closeFd(ownerWake);
    }
}

void QvProcessPrivate::readOutput(bool separate, const QvObjectPointer& owner)
{
    struct Channel
    {
        int& fd;
        QvByteArray& buffer;
        const int64_t& cap;
        int64_t& dropped;
        bool& fresh;
    };
    Channel channels[2] = {{stdoutRead, stdoutBuffer, stdoutCap, stdoutDropped, stdoutFresh},
        {stderrRead, stderrBuffer, stderrCap, stderrDropped, stderrFresh}};
    for (;;) {
        bool held[2] = {false, false};
        {
            QvMutexLocker lock(&mutex);
            if (stopOutput)
                return;
            for (int c = 0; c < 2; ++c)
                held[c] = ownerWoken && channels[c].buffer.size() >= kReadBacklog;
        }
        pollfd watch[3];
        int slot[2] = {-1, -1};
        nfds_t count = 0;
        bool open = false;
        for (int c = 0; c < (separate ? 2 : 1); ++c) {
            open = open || channels[c].fd >= 0;
            if (channels[c].fd >= 0 && !held[c]) {
                slot[c] = int(count);
                watch[count++] = {channels[c].fd, POLLIN, 0};
            }
        }
        if (!open)
            return; // both pipes have ended
        watch[count] = {outputWake, POLLIN, 0};
        if (::poll(watch, count + 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (watch[count].revents) {
            clearWake(outputWake); // a stop, or the owner has looked: see above
            continue;
        }
        bool wake = false;
        {
            QvMutexLocker lock(&mutex);
            for (int c = 0; c < 2; ++c) {
                Channel& ch = channels[c];
                bool appended = false;
                if (slot[c] >= 0 && watch[slot[c]].revents)
                    readOnce(ch.fd, ch.buffer, ch.cap, ch.dropped, appended);
                ch.fresh |= appended;
            }
            wake = (stdoutFresh || stderrFresh) && !ownerWoken;
            ownerWoken |= wake;
        }
        if (wake) {
            signalWake(ownerWake); // an owner blocked in a wait
            runOnObject(owner, [this] { processRead(); });
        }
    }
}

void QvProcessPrivate::stopOutputThread()
{
    if (!outputThread.joinable())
        return;
    {
        QvMutexLocker lock(&mutex);
        stopOutput = true;
    }
    signalWake(outputWake);
    outputThread.join();
    closeFd(outputWake);
    closeFd(ownerWake);
}

void QvProcessPrivate::keepWithinCaps()
{
    keepTail(stdoutBuffer, stdoutCap, stdoutDropped);
    keepTail(stderrBuffer, stderrCap, stderrDropped);
}

void QvProcessPrivate::drainDownstream(int depth)
{
    if (depth >= kChainDepth - 1 || !downstream || !downstream->d || downstream->d.get() == this)
        return;
    downstream->d->processRead();
    downstream->d->drainDownstream(depth + 1);
}

void QvProcessPrivate::waitForChange(int msecs)
{
    if (pidfd < 0) {
        QvThread::msleep(msecs < 0 ? kWaitStepMs : std::min(msecs, kWaitStepMs));
        return;
    }
    // The pid, the input, and two pipes or one wake for each process of the chain this one feeds.
    constexpr nfds_t slots = 2 + 2 * kChainDepth;
    pollfd watch[slots];
    nfds_t count = 0;
    watch[count++] = {pidfd, POLLIN, 0};
    if (!inputQueue.empty() && stdinWrite >= 0)
        watch[count++] = {stdinWrite, POLLOUT, 0};
    // New output here or in the processes this one feeds: the caller hands it on while it waits.
    // Where an output thread reads, it signals a wake; else the waits read the pipes themselves.
    auto chain = [this](auto each) {
        const QvProcessPrivate* run = this;
        for (int depth = 0; run && depth < kChainDepth; ++depth) {
            each(*run);
            run = run->downstream && run->downstream->d.get() != this ? run->downstream->d.get() : nullptr;
        }
    };
    chain([&](const QvProcessPrivate& run) {
        if (!run.outputThread.joinable())
            for (const int fd : {run.stdoutRead, run.stderrRead})
                if (fd >= 0)
                    watch[count++] = {fd, POLLIN, 0};
    });
    const nfds_t firstWake = count;
    chain([&](const QvProcessPrivate& run) {
        if (run.ownerWake >= 0)
            watch[count++] = {run.ownerWake, POLLIN, 0};
    });
    // An interruption just ends this wait early; the caller looks again.
    if (::poll(watch, count, msecs) > 0)
        for (nfds_t i = firstWake; i < count; ++i)
            if (watch[i].revents)
                clearWake(watch[i].fd);
}

void QvProcessPrivate::killTree(int signal)
{
    if (::kill(-pid, signal) == 0 || ::kill(pid, signal) == 0)
        return;
    tryWaitForExit();
}

bool QvProcessPrivate::processWrite()
{
    if (inputQueue.empty())
        return true;
    while (!inputQueue.empty()) {
        const QvByteArray& front = inputQueue.front();
        const long n = writeNow(front.constData() + inputOffset, front.size() - inputOffset);
        if (n < 0) {
            closeInput(); // the child stopped reading: nothing queued can reach it
            return false;
        }
        inputOffset += n;
        inputQueued -= n;
        if (inputOffset < front.size())
            return true; // the pipe is full
        inputQueue.pop_front();
        inputOffset = 0;
    }
    if (closeInputWhenWritten)
        closeInput();
    q->sigWriteQueueEmpty.emit();
    return true;
}

long QvProcessPrivate::writeNow(const char* data, long size)
{
    long written = 0;
    while (written < size) {
        const ssize_t n = ::write(stdinWrite, data + written, size_t(size - written));
        if (n > 0)
            written += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        else
            return -1;
    }
    return written;
}

void QvProcessPrivate::queueInput(const char* data, long size)
{
    inputQueue.emplace_back(data, int(size));
    inputQueued += size;
}

void QvProcessPrivate::clearInput()
{
    inputQueue.clear();
    inputOffset = 0;
    inputQueued = 0;
    closeInputWhenWritten = false;
}

void QvProcessPrivate::closeInput()
{
    clearInput();
    closeFd(stdinWrite);
}

void QvProcessPrivate::closeAll()
{
    stopOutputThread();
    closeInput();
    closeFd(stdoutRead);
    closeFd(stderrRead);
    closeFd(pidfd);
}

bool QvProcessPrivate::startDetached(
    const std::string& program, const std::vector<std::string>& arguments, const std::string& workingDirectory)
{
    ExecPlan plan(program, arguments, nullptr, {});
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    const pid_t middle = ::fork();
    if (middle < 0) {
        closePair(fds);
        return false;
    }
    if (middle == 0) {
        ::close(fds[0]);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::setsid();
            ::close(fds[1]);
            resetSignals();
            plan.closeInheritedOnExec();
            if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0)
                ::_exit(127);
            plan.exec();
            ::_exit(127);
        }
        const int id = grandchild;
        [[maybe_unused]] ssize_t sent = ::write(fds[1], &id, sizeof id);
        ::_exit(0);
    }
    closeFd(fds[1]);
    int id = 0;
    while (::read(fds[0], &id, sizeof id) < 0 && errno == EINTR) {}
    closeFd(fds[0]);
    reap(middle);
    return true;
}

void QvProcessPrivate::handToReaper(int pid)
{
    std::lock_guard<std::mutex> lock(reaper().zombieQueueMutex);
    if (!reaper().started) {
        reaper().started = true;
        startZombieReaper();
    }
    reaper().zombieQueue.push_back(pid);
}
