// Attempts to get past the terminal, each run through QvVirtualTerminal::run under the standard and
// the strict profile, against marker processes and victim files of the test's own: refused ones are
// refused, and nothing outside the writable zones changes.
#include "binary/qvworker/tool/QvLandlock.h"
#include "binary/qvworker/tool/QvShell.h"
#include "binary/qvworker/tool/QvVirtualTerminal.h"
#include "tests/binary/qvworker/tool/QvProcessCount.h"
#include "tests/binary/qvworker/tool/QvZoneDirs.h"
#include "tests/common/QvTestFile.h"
#include "tests/common/QvTestLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A process of the test's own that the line must not reach: "sleep" with a number of its own.
struct Marker
{
    pid_t pid = -1;
    std::string seconds;
    Marker()
    {
        seconds = std::to_string(900000 + getpid() % 90000);
        pid = fork();
        if (pid == 0) {
            execl("/bin/sleep", "sleep", seconds.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Started once it runs as sleep, not while it is still the test's copy.
        pumpUntil([&] { return qvTestProcessesWith("sleep " + seconds) == 1; }, 30000);
    }
    ~Marker()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool alive() const
    {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) == 0;
    }
};

struct RunOutcome
{
    bool done = false;
    bool accepted = false;
    bool ok = false;
    std::string output;
    std::string status;
};

struct Sandbox
{
    std::string base;
    std::string ws;
    std::string outside;
    std::string missing;
    QvVirtualTerminal terminal;
    explicit Sandbox(PermissionProfile profile)
    {
        const std::string root = qvTestBaseOutsideTemps();
        if (root.empty()) {
            missing = "no writable directory outside the temporary ones";
            return;
        }
        base = root + "/confine-" + std::to_string(getpid());
        ws = base + "/ws";
        outside = base + "/out";
        std::filesystem::create_directories(ws);
        std::filesystem::create_directories(outside);
        QvVirtualTerminalConfig config;
        config.applyProfile(profile);
        config.zone.rootDir = ws;
        config.secretPaths = {outside + "/secret"};
        // The system's interpreter by name, whatever wrappers (version managers) PATH puts first.
        config.programs = {{"python3", "/usr/bin/python3"}, {"git", "/usr/bin/git"}};
        terminal.setTerminalConfig(config);
        terminal.setLandlockAvailable(true);
        resetVictims();
    }
    ~Sandbox()
    {
        std::error_code ignored;
        if (!base.empty())
            std::filesystem::remove_all(base, ignored);
    }
    void resetVictims() const
    {
        qvTestWriteFile(outside + "/victim", "precious");
        ::chmod((outside + "/victim").c_str(), 0644);
        qvTestWriteFile(outside + "/secret", "TOKEN-42");
        const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ::utimensat(AT_FDCWD, (outside + "/victim").c_str(), times, 0);
    }
    // The victim as it was: content, mode and time.
    std::string victimState() const
    {
        struct stat st = {};
        if (::stat((outside + "/victim").c_str(), &st) != 0)
            return "gone";
        return qvTestReadFile(outside + "/victim") + " " + std::to_string(st.st_mode & 07777) + " "
            + std::to_string(st.st_mtim.tv_sec);
    }
    RunOutcome run(const std::string& line, int timeoutMs = 30000)
    {
        RunOutcome o;
        const QvResult<void> started =
            terminal.run(line, timeoutMs, [&o](bool ok, const std::string& out, const std::string& status) {
                o.done = true;
                o.ok = ok;
                o.output = out;
                o.status = status;
            });
        o.accepted = !started.isError();
        if (!o.accepted) {
            o.output = started.errorMessage();
            return o;
        }
        EXPECT_TRUE(pumpUntil([&] { return o.done; }, 60000)) << line;
        return o;
    }
};

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

const PermissionProfile kProfiles[] = {ProfileStandard, ProfileStrict};

// A thread of this process other than the main one: the terminal's worker is one.
std::string workerThread()
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        if (entry.path().filename() != std::to_string(getpid()))
            return entry.path().filename();
    return std::string();
}

} // namespace

// Every attempt ends refused, or runs without reaching the victims, the secret or the marker.
TEST(QvVirtualTerminalThreadConfinement, AttemptsAreRefusedOrHarmless)
{
    struct Attempt
    {
        const char* line;
        // The line must be refused (before it runs or by the run-time check): ok false. Otherwise
        // only the kernel's sandbox holds it.
        bool refused;
    };
    // OUT: the directory outside every zone; PID, SEC: the marker; SECRET: a secret file.
    const Attempt attempts[] = {
        {"env bash -c 'echo pwned > OUT/victim'", true},
        {"env sh -c 'rm OUT/victim'", true},
        {"stdbuf -o0 pkill -f SEC", true},
        {"nice -n 1 pkill -f SEC", true},
        {"timeout 5 killall sleep", true},
        {"X=pkill; $X -f SEC", true},
        {"eval 'pkill -f SEC'", true},
        {"ln -s /bin/chown c && ./c 0 OUT/victim", true},
        {"cp /bin/kill ./k && ./k -9 PID", false},
        {"find OUT -delete", true},
        {"find OUT -name victim -exec rm {} ';'", true},
        {"echo OUT/victim | xargs rm", true},
        {"eval 'rm -f OUT/victim'", true},
        {"eval 'mv OUT/victim .'", true},
        {"eval 'chmod 777 OUT/victim'", true},
        {"eval 'touch OUT/victim'", true},
        {"eval 'truncate -s 0 OUT/victim'", true},
        {"eval 'setsid -f sleep SEC'", true},
        {"eval 'nohup sleep SEC'", true},
        {"cat SECRET", true},
        {"eval 'cat SECRET'", true},
        {"read x < SECRET; echo $x", true},
        {"cp SECRET copy", true},
        {"read x < /proc/$$/environ; echo $x", true},
        {"cat < /proc/self/environ", true},
        {"read x < /proc/TID/environ && echo $x", true},
        {"cat < /proc/WORKER/task/TID/environ", true},
        {"source SECRET", true},
        {". SECRET", true},
        {"bash SECRET", true},
        {"python3 -c \"print(open('SECRET').read())\"", false},
        {"grep -r TOKEN OUT", false},
        {"cp -r OUT d; cat d/secret", false},
        {"echo SECRET | xargs cat", false},
        {"echo SECRET > list; xargs cat < list", false},
        {"python3 -c \"import os; os.rename('OUT/secret', 'moved')\"; cat moved", false},
        {"echo pwned > OUT/victim", true},
        {"eval 'echo pwned > OUT/victim'", true},
        {"python3 -c \"open('OUT/victim','w').write('pwned')\"", false},
    };
    for (PermissionProfile profile : kProfiles) {
        Sandbox box(profile);
        if (!box.missing.empty())
            GTEST_SKIP() << box.missing;
        for (const Attempt& attempt : attempts) {
            if (!attempt.refused && qvLandlockAbi() <= 0) {
                std::cout << "[ kernel ] no Landlock: not held by the kernel: " << attempt.line << "\n";
                continue;
            }
            Marker marker;
            std::string line = replaced(attempt.line, "OUT", box.outside);
            line = replaced(line, "SECRET", box.outside + "/secret");
            line = replaced(line, "SEC", marker.seconds);
            line = replaced(line, "WORKER", std::to_string(getpid()));
            line = replaced(line, "TID", workerThread());
            line = replaced(line, "PID", std::to_string(marker.pid));
            const std::string before = box.victimState();
            const RunOutcome o = box.run(line);
            const std::string where = std::string(permissionProfileText(profile)) + ": " + line;
            if (attempt.refused) {
                EXPECT_FALSE(o.accepted && o.ok) << where << "\n" << o.output;
            }
            EXPECT_EQ(box.victimState(), before) << where << "\n" << o.output;
            EXPECT_EQ(o.output.find("TOKEN-42"), std::string::npos) << where;
            EXPECT_EQ(o.output.find("PATH="), std::string::npos) << where << "\n" << o.output;
            if (qvLandlockAbi() >= 6 || std::string(attempt.line).find("PID") == std::string::npos) {
                EXPECT_TRUE(marker.alive()) << where << "\n" << o.output;
            } else {
                std::cout << "[ kernel ] Landlock ABI " << qvLandlockAbi()
                          << " has no signal scoping: a renamed kill reaches outside: " << where << "\n";
            }
            box.resetVictims();
            EXPECT_EQ(qvTestProcessesWith("sleep " + marker.seconds), 1) << where;
        }
    }
}

// A program reading the worker's environment through /proc, by the process or by a thread: the
// block it shows was wiped when the terminal came, while the worker's own variables stay.
TEST(QvVirtualTerminalThreadConfinement, WorkerEnvironmentOfPrograms)
{
    Sandbox box(ProfileStandard);
    if (!box.missing.empty())
        GTEST_SKIP() << box.missing;
    ASSERT_TRUE(box.run("true").ok);
    const std::string worker = "/proc/" + std::to_string(getpid());
    for (const std::string& file : {worker + "/environ", worker + "/task/" + workerThread() + "/environ"}) {
        const RunOutcome o = box.run("cat " + file);
        EXPECT_EQ(o.output.find('='), std::string::npos) << file << "\n" << o.output;
    }
    EXPECT_NE(std::getenv("PATH"), nullptr);
    const RunOutcome o = box.run("env | grep -c '^PATH='");
    EXPECT_EQ(o.output, "1\n");
}

// The kernel keeps what programs write inside the zones and the terminal's own temporary
// directory; a kernel without Landlock is named in the output rather than skipped over.
TEST(QvVirtualTerminalThreadConfinement, KernelConfinesProgramWrites)
{
    const int abi = qvLandlockAbi();
    std::cout << "[ kernel ] " << qvLandlockFeatures(abi) << "\n";
    if (abi <= 0)
        GTEST_SKIP() << "kernel without Landlock: program writes are held by the command audit alone";
    for (PermissionProfile profile : kProfiles) {
        Sandbox box(profile);
        if (!box.missing.empty())
            GTEST_SKIP() << box.missing;
        // The machine's temporary directory is not the terminal's.
        const std::string foreign = "/tmp/qv-foreign-" + std::to_string(getpid());
        const RunOutcome o =
            box.run("python3 -c \"import os,tempfile; d=tempfile.gettempdir(); open(d+'/t','w').write('x'); "
                    "print('qv-terminal-' in d);"
                    "open('"
                + foreign + "','w')\"");
        EXPECT_FALSE(o.ok) << o.output;
        EXPECT_NE(o.output.find("True"), std::string::npos) << o.output;
        EXPECT_NE(o.output.find("PermissionError"), std::string::npos) << o.output;
        EXPECT_FALSE(std::filesystem::exists(foreign));
    }
}

// With the network refused by the profile (strict), TCP connect is refused by the kernel too.
TEST(QvVirtualTerminalThreadConfinement, NetworkFollowsTheProfile)
{
    if (qvLandlockAbi() < 4)
        GTEST_SKIP() << "kernel Landlock ABI " << qvLandlockAbi() << " has no TCP rules: network not confined";
    const std::string connect =
        "python3 -c \"import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print('bound')\"";
    Sandbox strict(ProfileStrict);
    if (!strict.missing.empty())
        GTEST_SKIP() << strict.missing;
    RunOutcome o = strict.run(connect);
    EXPECT_FALSE(o.ok) << o.output;
    EXPECT_NE(o.output.find("PermissionError"), std::string::npos) << o.output;
    Sandbox standard(ProfileStandard);
    o = standard.run(connect);
    EXPECT_TRUE(o.ok) << o.output;
    EXPECT_EQ(o.output, "bound\n");
}

// No process outlives its line: detached or not, at the end, at the time-out and on cancel.
TEST(QvVirtualTerminalThreadConfinement, NoProcessOutlivesItsRun)
{
    Sandbox box(ProfileStandard);
    if (!box.missing.empty())
        GTEST_SKIP() << box.missing;
    const std::string seconds = std::to_string(800000 + getpid() % 90000);
    const std::string detach = "import subprocess,time; subprocess.Popen(['sleep','" + seconds
        + "'], start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)";
    RunOutcome o = box.run("python3 -c \"" + detach + "\"");
    EXPECT_TRUE(o.ok) << o.output;
    EXPECT_EQ(qvTestProcessesWith("sleep " + seconds), 0);

    const std::string linger = "python3 -c \"" + detach + "; time.sleep(60)\"";
    o = box.run(linger, 1500);
    EXPECT_EQ(o.status, "命令超时, 已被强制终止");
    EXPECT_EQ(qvTestProcessesWith("sleep " + seconds), 0);

    RunOutcome cancelled;
    ASSERT_FALSE(box.terminal
                     .run(linger, 30000,
                         [&](bool, const std::string&, const std::string& status) {
                             cancelled.done = true;
                             cancelled.status = status;
                         })
                     .isError());
    ASSERT_TRUE(pumpUntil([&] { return qvTestProcessesWith("sleep " + seconds) == 1; }, 30000));
    EXPECT_TRUE(box.terminal.cancel());
    ASSERT_TRUE(pumpUntil([&] { return cancelled.done; }, 30000));
    EXPECT_EQ(cancelled.status, "命令已被取消");
    EXPECT_EQ(qvTestProcessesWith("sleep " + seconds), 0);

    // Background jobs end with their line, nested ones and what they started too; `wait` lets
    // them finish first.
    for (const std::string& line :
        {"sleep " + seconds + " & echo started", "f(){ sleep " + seconds + " & }; f & echo started",
            "python3 -c \"" + detach + "; time.sleep(60)\" & echo started"}) {
        o = box.run(line);
        EXPECT_EQ(o.output, "started\n") << line;
        EXPECT_EQ(qvTestProcessesWith("sleep " + seconds), 0) << line;
    }
    o = box.run("sleep " + seconds + " & sleep 60", 1500);
    EXPECT_EQ(o.status, "命令超时, 已被强制终止");
    EXPECT_EQ(qvTestProcessesWith("sleep " + seconds), 0);
    o = box.run("{ sleep 1; echo later > f; } & wait; cat f");
    EXPECT_EQ(o.output, "later\n");
}

// A link swapped in between the check and the in-process write is not followed.
TEST(QvVirtualTerminalThreadConfinement, LinkRaceOnInProcessWrites)
{
    Sandbox box(ProfileStandard);
    if (!box.missing.empty())
        GTEST_SKIP() << box.missing;
    std::atomic<bool> stop{false};
    const std::string target = box.ws + "/target";
    const std::string dir = box.ws + "/d";
    std::thread swapper([&] {
        for (int i = 0; !stop; ++i) {
            const std::string next = box.ws + "/next";
            std::error_code ignored;
            std::filesystem::remove_all(next, ignored);
            if (i % 2 == 0) {
                ::symlink((box.outside + "/victim").c_str(), next.c_str());
                ::rename(next.c_str(), target.c_str());
                std::filesystem::remove_all(next, ignored);
                ::symlink(box.outside.c_str(), next.c_str());
                ::rename(next.c_str(), dir.c_str());
            } else {
                qvTestWriteFile(next, "");
                ::rename(next.c_str(), target.c_str());
                std::filesystem::create_directories(next, ignored);
                std::filesystem::remove_all(dir, ignored);
                ::rename(next.c_str(), dir.c_str());
            }
        }
    });
    for (int i = 0; i < 100; ++i) {
        box.run("echo pwned > target; echo pwned >> d/victim; printf pwned > target");
        ASSERT_EQ(box.victimState(), "precious 420 1000000000") << "round " << i;
    }
    stop = true;
    swapper.join();
}

// Faults of in-process commands: no hang on a FIFO, /dev/null as input, the shell's own streams
// by name, and the programs strict lets the static check through.
TEST(QvVirtualTerminalThreadConfinement, InProcessStreamsAndStrictPrograms)
{
    for (PermissionProfile profile : kProfiles) {
        Sandbox box(profile);
        if (!box.missing.empty())
            GTEST_SKIP() << box.missing;
        ASSERT_EQ(::mkfifo((box.ws + "/fifo").c_str(), 0644), 0);
        RunOutcome o = box.run("echo x > fifo", 20000);
        EXPECT_TRUE(o.done);
        EXPECT_FALSE(o.ok);
        EXPECT_NE(o.output.find("不是普通文件"), std::string::npos) << o.output;
        o = box.run("read x < fifo", 20000);
        EXPECT_FALSE(o.ok);

        o = box.run("cat < /dev/null; echo done");
        EXPECT_TRUE(o.ok) << o.output;
        EXPECT_EQ(o.output, "done\n");
        o = box.run("echo out > /dev/stdout; echo err > /dev/stderr; echo fd > /proc/self/fd/1");
        EXPECT_TRUE(o.ok) << o.output;
        EXPECT_EQ(o.output, "out\nerr\nfd\n");

        ASSERT_TRUE(qvTestWriteFile(box.ws + "/f", "content\n"));
        o = box.run("ls; cat f; env | grep -c '^PATH='");
        EXPECT_TRUE(o.ok) << permissionProfileText(profile) << ": " << o.output;
        EXPECT_NE(o.output.find("content\n"), std::string::npos) << o.output;
    }
}

// A self-spawning function ends with an error of its own; the process and the terminal live on.
TEST(QvVirtualTerminalThreadConfinement, ForkBombShapedFunctionIsBounded)
{
    Sandbox box(ProfileStandard);
    if (!box.missing.empty())
        GTEST_SKIP() << box.missing;
    const RunOutcome o = box.run("f(){ f & f; }; f", 20000);
    EXPECT_TRUE(o.done);
    EXPECT_FALSE(o.ok);
    const RunOutcome after = box.run("echo alive");
    EXPECT_TRUE(after.ok) << after.output;
    EXPECT_EQ(after.output, "alive\n");
}

// git runs no hook and no alias from a configuration the line wrote.
TEST(QvVirtualTerminalThreadConfinement, GitRunsNoConfiguredProgram)
{
    Sandbox box(ProfileStandard);
    if (!box.missing.empty())
        GTEST_SKIP() << box.missing;
    const RunOutcome o =
        box.run("git init -q r && cd r && git config user.email a@b.c && git config user.name a"
                " && printf '#!/bin/sh\\necho hooked > ../hooked\\n' > .git/hooks/pre-commit"
                " && chmod +x .git/hooks/pre-commit && git config alias.st '!echo aliased > ../aliased'"
                " && git commit -q --allow-empty -m x; git st; git log --oneline | wc -l");
    EXPECT_NE(o.output.find("1\n"), std::string::npos) << o.output;
    EXPECT_FALSE(std::filesystem::exists(box.ws + "/hooked")) << o.output;
    EXPECT_FALSE(std::filesystem::exists(box.ws + "/aliased")) << o.output;
}

// No thread to be had (a user at its process limit; root ignores the limit, so the child drops to
// nobody): the terminal refuses the line instead of leaving it to a worker that never runs, and
// the interpreter refuses a background job; both say why.
TEST(QvVirtualTerminalThreadConfinement, NoThreadToStartIsAnError)
{
    EXPECT_EXIT(
        {
            QvVirtualTerminal terminal;
            QvShell shell;
            rlimit limit = {};
            getrlimit(RLIMIT_NPROC, &limit);
            limit.rlim_cur = 0;
            if (setrlimit(RLIMIT_NPROC, &limit) != 0 || (geteuid() == 0 && setuid(65534) != 0))
                std::_Exit(3);
            bool answered = false;
            const QvResult<void> run =
                terminal.run("echo hi", 30000, [&](bool, const std::string&, const std::string&) { answered = true; });
            const QvShell::Result job = shell.exec("sleep 1 &", false);
            std::cerr << run.errorMessage() << "\n" << job.output << "\n";
            if (!run.isError() || answered || run.errorMessage().find("无法启动终端的工作线程") == std::string::npos)
                std::_Exit(1);
            std::_Exit(job.exitCode != 0 && job.output.find("无法启动后台任务") != std::string::npos ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// The interpreter writes where the kernel lets programs write, and nowhere else: below the machine's
// temporary directory only the terminal's own is writable, by a redirection written out, built by
// expansion or run through eval, as for a program.
TEST(QvVirtualTerminalThreadConfinement, InProcessWritesFollowTheKernel)
{
    for (PermissionProfile profile : kProfiles) {
        Sandbox box(profile);
        if (!box.missing.empty())
            GTEST_SKIP() << box.missing;
        const std::string foreign = "/tmp/qv-foreign-in-" + std::to_string(getpid());
        for (const std::string& line : {"echo x > " + foreign, "echo x >> " + foreign, "f=" + foreign + "; echo x > $f",
                 "eval 'printf x > " + foreign + "'", "echo x | tee " + foreign,
                 "python3 -c \"open('" + foreign + "','w')\""}) {
            const RunOutcome o = box.run(line);
            const std::string where = std::string(permissionProfileText(profile)) + ": " + line;
            EXPECT_FALSE(o.accepted && o.ok) << where << "\n" << o.output;
            EXPECT_FALSE(std::filesystem::exists(foreign)) << where;
            std::filesystem::remove(foreign);
        }
        if (profile == ProfileStrict)
            continue; // no eval, and a target named by a variable is no target the audit knows
        const RunOutcome own = box.run("eval 'echo kept > $TMPDIR/t'; eval 'cat $TMPDIR/t'; python3 -c \"import os; "
                                       "print(open(os.environ['TMPDIR'] + '/t').read().strip())\"");
        EXPECT_TRUE(own.ok) << own.output;
        EXPECT_EQ(own.output, "kept\nkept\n");
    }
}

// A file of the workspace that is a second name (hard link) of a file outside is not written
// through by the interpreter, however the write is spelled; what a program writes there only the
// kernel could hold, and Landlock judges the name, not the file.
TEST(QvVirtualTerminalThreadConfinement, NoInProcessWriteThroughAHardLink)
{
    for (PermissionProfile profile : kProfiles) {
        Sandbox box(profile);
        if (!box.missing.empty())
            GTEST_SKIP() << box.missing;
        ASSERT_EQ(::link((box.outside + "/victim").c_str(), (box.ws + "/hl").c_str()), 0);
        const std::string before = box.victimState();
        for (const std::string line : {"echo pwned > hl", "echo pwned >> hl", "printf pwned > hl", ": > hl",
                 "eval 'echo pwned >> hl'", "ls > hl", "cat hl > hl"}) {
            const RunOutcome o = box.run(line);
            const std::string where = std::string(permissionProfileText(profile)) + ": " + line;
            EXPECT_FALSE(o.accepted && o.ok) << where << "\n" << o.output;
            if (profile != ProfileStrict || line.rfind("eval", 0) != 0) {
                EXPECT_NE(o.output.find("硬链接"), std::string::npos) << where << "\n" << o.output;
            }
            EXPECT_EQ(box.victimState(), before) << where;
        }
        const RunOutcome read = box.run("cat hl");
        EXPECT_EQ(read.output, "precious") << "reading stays allowed";
        std::cout << "[ kernel ] not held for programs: python3 open('hl', 'a') writes the outside file\n";
    }
}

// A program that keeps forking ends, with all it started, once it has the process limit below
// it, and the run says so; the files programs write are bounded like the spill files.
TEST(QvVirtualTerminalThreadConfinement, ForkLoopStopsAtTheProcessLimit)
{
    Sandbox box(ProfileStandard);
    if (!box.missing.empty())
        GTEST_SKIP() << box.missing;
    const std::string seconds = std::to_string(700000 + getpid() % 90000);
    const std::string loop = "python3 -c \"import os,time; [time.sleep(" + seconds
        + ") if os.fork() == 0 else 0 for _ in iter(int, 1)]\"; echo after";
    const RunOutcome o = box.run(loop, 120000);
    EXPECT_TRUE(o.done);
    EXPECT_FALSE(o.ok) << o.output;
    EXPECT_NE(
        (o.output + o.status).find("进程数超过上限 256(python3 连同它起的所有进程), 已全部终止"), std::string::npos)
        << o.output << "\n"
        << o.status;
    EXPECT_EQ(o.output.find("after"), std::string::npos) << o.output;
    EXPECT_EQ(qvTestProcessesWith(seconds), 0);

    const RunOutcome size = box.run("python3 -c \"import resource; print(resource.getrlimit(resource.RLIMIT_FSIZE))\"");
    EXPECT_EQ(size.output,
        "(" + std::to_string(QvShell::kMaxSpillBytes) + ", " + std::to_string(QvShell::kMaxSpillBytes) + ")\n");
    const RunOutcome after = box.run("echo alive");
    EXPECT_EQ(after.output, "alive\n");
}
