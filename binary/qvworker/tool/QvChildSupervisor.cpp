#include "binary/qvworker/tool/QvChildSupervisor.h"

#include "binary/qvworker/tool/QvLandlock.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Everything below runs between fork and exec of a multi-threaded parent: system calls only, no
// allocation, no locks.

constexpr int kMaxProcesses = 8192;
constexpr int kKillRounds = 2000;
constexpr long kRoundPauseNs = 5 * 1000 * 1000;
// Short, since each slice ends with the cheap look at the machine's task count that bounds how far
// a fork loop gets before it is counted.
constexpr long kWaitSliceNs = 20 * 1000 * 1000;
constexpr unsigned kSlicesPerCount = 50;
// The program's process runs on this much stack until its exec.
constexpr size_t kProgramStackBytes = 64 * 1024;

struct ProcessEntry
{
    int pid;
    int parent;
    bool below;
};

// The start of a small file as text, at most `size` - 1 bytes; false when nothing can be read.
bool readStart(const char* path, char* text, size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, text, size - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    return true;
}

// The parent of `pid` from /proc/PID/stat ("pid (name) state ppid ..."; the name may hold any
// byte, so the last ')' ends it); -1 when it cannot be read.
int parentPidOf(const char* pidText)
{
    char path[64] = "/proc/";
    size_t at = 6;
    for (const char* c = pidText; *c && at < sizeof path - 6; ++c)
        path[at++] = *c;
    std::memcpy(path + at, "/stat", 6);
    char text[512];
    if (!readStart(path, text, sizeof text))
        return -1;
    const char* close = nullptr;
    for (const char* c = text; *c; ++c)
        if (*c == ')')
            close = c;
    if (!close || close[1] != ' ' || !close[2] || close[3] != ' ')
        return -1;
    int parent = 0;
    for (const char* c = close + 4; *c >= '0' && *c <= '9'; ++c)
        parent = parent * 10 + (*c - '0');
    return parent;
}

// Sends SIGKILL to every process below this one (only counts them without `kill`); returns how
// many it found.
int killBelow(pid_t self, bool kill = true)
{
    static ProcessEntry table[kMaxProcesses];
    int count = 0;
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;
    alignas(8) char buffer[16384];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (long offset = 0; offset < n;) {
            const auto* reclen = reinterpret_cast<const unsigned short*>(buffer + offset + 16);
            const char* name = buffer + offset + 19;
            offset += *reclen;
            if (*name < '1' || *name > '9' || count >= kMaxProcesses)
                continue;
            int pid = 0;
            for (const char* c = name; *c >= '0' && *c <= '9'; ++c)
                pid = pid * 10 + (*c - '0');
            const int parent = parentPidOf(name);
            if (parent >= 0)
                table[count++] = {pid, parent, false};
        }
    }
    ::close(dir);
    // Marks spread down from this process until no entry changes.
    bool changed = true;
    while (changed) {
        changed = false;
        for (int i = 0; i < count; ++i) {
            if (table[i].below)
                continue;
            if (table[i].parent == self) {
                table[i].below = changed = true;
                continue;
            }
            for (int j = 0; j < count; ++j)
                if (table[j].below && table[j].pid == table[i].parent) {
                    table[i].below = changed = true;
                    break;
                }
        }
    }
    int found = 0;
    for (int i = 0; i < count; ++i)
        if (table[i].below && table[i].pid != self) {
            if (kill)
                ::kill(table[i].pid, SIGKILL);
            ++found;
        }
    return found;
}

// Reaps the children that have ended; true when none is left, and so no descendant either.
bool reapEnded()
{
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {}
    return reaped < 0 && errno == ECHILD;
}

// Kills and reaps every descendant; what falls back to this subreaper meanwhile is killed in the
// next round. A program that left nothing behind costs no walk of /proc.
void endDescendants(pid_t self)
{
    for (int round = 0; round < kKillRounds; ++round) {
        if (reapEnded())
            return;
        const int found = killBelow(self);
        if (reapEnded())
            return;
        if (found == 0) {
            const timespec pause = {0, kRoundPauseNs};
            ::nanosleep(&pause, nullptr);
        }
    }
}

[[noreturn]] void exitLike(int status)
{
    if (WIFEXITED(status))
        ::_exit(WEXITSTATUS(status));
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    struct sigaction plain;
    std::memset(&plain, 0, sizeof plain);
    plain.sa_handler = SIG_DFL;
    ::sigaction(sig, &plain, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
}

// The machine's count of tasks (processes and threads), the fourth field of /proc/loadavg
// ("0.00 0.01 0.05 1/234 5678"); -1 when it cannot be read.
long machineTasks()
{
    char text[128];
    const char* slash = readStart("/proc/loadavg", text, sizeof text) ? std::strchr(text, '/') : nullptr;
    if (!slash)
        return -1;
    long total = 0;
    for (const char* c = slash + 1; *c >= '0' && *c <= '9'; ++c)
        total = total * 10 + (*c - '0');
    return total;
}

// Closes every descriptor but `keep` (-1: none).
void closeAllBut(int keep)
{
    const unsigned first = keep < 0 ? 0U : static_cast<unsigned>(keep) + 1;
    if (keep > 0 && ::syscall(SYS_close_range, 0U, static_cast<unsigned>(keep) - 1, 0U) != 0)
        for (int fd = 0; fd < keep; ++fd)
            ::close(fd);
    if (::syscall(SYS_close_range, first, ~0U, 0U) != 0)
        for (int fd = static_cast<int>(first); fd < 1024; ++fd)
            ::close(fd);
}

[[noreturn]] void supervise(pid_t program, const sigset_t& watched, const QvSupervisedLimits& limits)
{
    const pid_t self = ::getpid();
    // Its channels belong to the program: holding them would keep the caller's pipes open, and the
    // start report's pipe too.
    closeAllBut(limits.reportFd);
    // The machine's tasks that are not below this process, as far as known: only growth past the
    // limit over them makes the count of the descendants worth its walk of /proc.
    long others = machineTasks();
    unsigned slices = 0;
    for (;;) {
        const timespec slice = {0, kWaitSliceNs};
        siginfo_t info;
        const int sig = ::sigtimedwait(&watched, &info, &slice);
        if (sig == SIGTERM || sig == SIGHUP || sig == SIGINT) {
            endDescendants(self);
            ::_exit(128 + sig);
        }
        // The machine's other tasks may also end meanwhile, hiding growth below: a count each
        // second whatever the machine's total says.
        const bool due = ++slices % kSlicesPerCount == 0;
        const long tasks = limits.processes > 0 ? machineTasks() : -1;
        if (tasks >= 0 && (due || others < 0 || tasks - others >= limits.processes)) {
            const int below = killBelow(self, false);
            if (below >= limits.processes) {
                if (limits.reportFd >= 0)
                    (void)!::write(limits.reportFd, &QvSupervisedLimits::kProcessLimitHit, 1);
                endDescendants(self);
                ::_exit(128 + SIGKILL);
            }
            others = tasks - below;
        }
        int status = 0;
        pid_t reaped;
        while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (reaped == program) {
                endDescendants(self);
                exitLike(status);
            }
        }
    }
}

// What the program's process needs from the supervisor that starts it.
struct ProgramStart
{
    int confinement;
    const QvSupervisedLimits& limits;
    pid_t supervisor;
    const sigset_t& previous;
    const QvProcess::ChildExec& exec;
};

// The program's own process, on a stack of its own in the supervisor's memory until the exec.
int startProgram(void* argument)
{
    const ProgramStart& start = *static_cast<const ProgramStart*>(argument);
    QvProcess::resetSignalHandlersInChild();
    ::sigprocmask(SIG_SETMASK, &start.previous, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != start.supervisor)
        ::_exit(137);
    // No program may look into another process's memory or environment, the worker's above all
    // (which is not dumpable for that reason), even when it runs as root.
    ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0);
    // A group of its own: the caller's fallback kill of the supervisor's group leaves the program
    // to the supervisor's clean-up.
    ::setpgid(0, 0);
    int error = 0;
    const rlimit size = {start.limits.fileBytes, start.limits.fileBytes};
    if (start.limits.fileBytes > 0 && ::setrlimit(RLIMIT_FSIZE, &size) != 0)
        error = errno;
    else if (start.confinement >= 0)
        error = QvLandlockRules::restrictSelf(start.confinement);
    // Without a sandbox still no set-user-id program lifts the program's rights.
    else if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        error = errno;
    start.exec(error);
}

} // namespace

int qvSuperviseChild(int confinement, int parentPid, const QvSupervisedLimits& limits, const QvProcess::ChildExec& exec)
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        return errno;
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGHUP);
    sigaddset(&watched, SIGINT);
    sigaddset(&watched, SIGCHLD);
    sigset_t previous;
    // Blocked before the program exists, so that no stop request and no end of it is missed.
    ::sigprocmask(SIG_BLOCK, &watched, &previous);
    // Before the program exists, and checked once set: a caller killed since the fork would
    // never send it, and the program would outlive the worker.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    if (::getppid() != parentPid) {
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        return ESRCH;
    }
    // The program's process shares this one's memory until its exec, as a vfork child does: no
    // copy of the caller's page tables, which a fork costs in proportion to the caller's size.
    // It runs on this stack, in this frame, while the supervisor waits for its exec; every signal
    // stays blocked until it has put the handlers it inherits aside.
    alignas(16) char stack[kProgramStackBytes];
    sigset_t all, supervising;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &supervising);
    ProgramStart start{confinement, limits, ::getpid(), previous, exec};
    const int program = ::clone(startProgram, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    const int error = errno;
    if (program < 0) {
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        return error;
    }
    ::sigprocmask(SIG_SETMASK, &supervising, nullptr);
    supervise(static_cast<pid_t>(program), watched, limits);
}

void qvStopSupervised(int supervisorPid)
{
    if (supervisorPid > 0)
        ::kill(supervisorPid, SIGTERM);
}

namespace {

// /proc/PID/environ shows the environment block the process started with, and kernels let
// processes of the same user read it whatever the dumpable flag says: the variables move to the
// heap, where the process keeps using them, and the block is wiped.
void clearInitialEnvironment()
{
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return;
    text[n] = '\0';
    // The fields after the name, which ends at the last ')': env_start is the 50th, env_end the
    // 51st.
    const char* at = std::strrchr(text, ')');
    unsigned long long start = 0, end = 0;
    for (int field = 2; at && field < 51; ++field) {
        at = std::strchr(at + 1, ' ');
        if (at && field == 49)
            start = std::strtoull(at + 1, nullptr, 10);
        if (at && field == 50)
            end = std::strtoull(at + 1, nullptr, 10);
    }
    if (start == 0 || end <= start)
        return;
    char* const first = reinterpret_cast<char*>(start);
    const size_t size = static_cast<size_t>(end - start);
    // One copy for the life of the process; the variables that setenv replaces later stay in it.
    static char* const copy = static_cast<char*>(std::malloc(size));
    if (!copy)
        return;
    std::memcpy(copy, first, size);
    for (char** entry = environ; entry && *entry; ++entry)
        if (*entry >= first && *entry < first + size)
            *entry = copy + (*entry - first);
    std::memset(first, 0, size);
}

} // namespace

void qvProtectWorkerProcess()
{
    static const bool once = [] {
        clearInitialEnvironment();
        // Undumpable, its memory is closed to every process without CAP_SYS_PTRACE, which the
        // supervised programs lose.
        return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    }();
    (void)once;
}
