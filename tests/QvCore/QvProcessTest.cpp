/*
 * Runs real child processes, mostly a helper program whose arguments are a list of steps, and
 * checks what the process class reports about them. Output reaches the test in two ways: pumping
 * the event loop, where signals announce it, or blocking waits, which move data while they block.
 * The recorder turns signals into a list of strings so that their order can be compared. Later
 * tests push far more data than a pipe holds, to show that reading, writing and waiting keep each
 * other going.
 */
#include "QvCore/QvProcess.h"
#include "QvCore/QvApplication.h"

#include "TestOracle.h"
#include "tests/common/QvTestBytes.h"
#include "tests/common/QvTestFile.h"
#include "tests/common/QvTestLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kHelpers = std::string(QV_TEST_BINARY_DIR) + "/helpers";
const std::string kProcessChild = kHelpers + "/QvProcessChild";

std::string processTempPath(const std::string& name) { return ::testing::TempDir() + "qvprocess_" + name; }

// A process that is gone or a zombie of someone else no longer runs.
bool processEnded(int pid)
{
    // The line has the form "12 (name) Z ...". The name may itself contain brackets, so the last
    // ')' is searched for, and the state letter is two characters behind it. If the file cannot be
    // read, the process no longer exists and counts as ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Stricter than processEnded: a zombie still has this file, so it does not count as gone.
bool processGone(int pid) { return !std::ifstream("/proc/" + std::to_string(pid) + "/stat").good(); }

struct ProcessRecorder
{
    std::vector<std::string> events;

    // The handlers capture this recorder, so it must still exist whenever the process emits a
    // signal. Direct connections run them inside the emission, which makes the list follow the
    // order of emission.
    explicit ProcessRecorder(QvProcess& process)
    {
        connect(
            &process.sigStarted, [this] { events.push_back("started"); }, Qv::Direct);
        connect(
            &process.sigReadyReadStandardOutput, [this] { note("out"); }, Qv::Direct);
        connect(
            &process.sigReadyReadStandardError, [this] { note("err"); }, Qv::Direct);
        connect(
            &process.sigFinished,
            [this](int code, QvProcess::ExitStatus status) {
                events.push_back("finished " + std::to_string(code) + " " + std::to_string(status));
            },
            Qv::Direct);
        connect(
            &process.sigError,
            [this](QvProcess::ProcessError error) { events.push_back("error " + std::to_string(error)); }, Qv::Direct);
    }
    // Ready signals repeat while output trickles in; one entry per run of them.
    void note(const std::string& what)
    {
        // Only neighbours are merged: "out", "out", "err" becomes "out", "err", but an "out" after
        // that would be a new entry.
        if (events.empty() || events.back() != what)
            events.push_back(what);
    }
    bool finished() const { return !events.empty() && events.back().rfind("finished", 0) == 0; }
};

} // namespace

TEST(QvProcess, ExitCodesAndStatuses)
{
    struct Case
    {
        std::vector<std::string> args;
        int code;
        QvProcess::ExitStatus status;
    };
    // For a crash exit the expected code is the number of the signal that ended the child, not an
    // exit value.
    const std::vector<Case> cases = {
        {{"exit", "0"}, 0, QvProcess::NormalExit},
        {{"exit", "3"}, 3, QvProcess::NormalExit},
        {{"raise", "9"}, 9, QvProcess::CrashExit},
        {{"raise", "15"}, 15, QvProcess::CrashExit},
        {{"raise", "13"}, 13, QvProcess::CrashExit},
    };
    for (const auto& c : cases) {
        QvProcess process;
        ASSERT_TRUE(process.start(kProcessChild, c.args)) << process.lastStartError();
        EXPECT_GT(process.processId(), 0);
        // -1 waits without a limit.
        EXPECT_TRUE(process.waitForFinished(-1));
        EXPECT_EQ(process.exitCode(), c.code) << c.args[0];
        EXPECT_EQ(process.exitStatus(), c.status) << c.args[0];
        EXPECT_EQ(process.state(), 0);
        EXPECT_TRUE(process.waitForFinished(-1)) << "an ended run returns at once";
    }
}

TEST(QvProcess, SignalsArriveInOrderFromTheTimer)
{
    QvProcess process;
    ProcessRecorder recorder(process);
    // The steps run in order, and the 30 ms pause keeps the two outputs apart so that "out" is
    // reported before "err".
    ASSERT_TRUE(process.start(kProcessChild, {"out", "100", "sleep", "30", "err", "7", "exit", "3"}));
    ASSERT_EQ(recorder.events, std::vector<std::string>{"started"}) << "started comes from inside start";
    ASSERT_TRUE(pumpUntil([&] { return recorder.finished(); }));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"started", "out", "err", "finished 3 0"}));
    // The buffers outlive the run: output can still be read after the finished signal.
    EXPECT_EQ(str_fromUtf8(process.readAllStandardOutput()), std::string(100, 'o'));
    EXPECT_EQ(str_fromUtf8(process.readAllStandardError()), std::string(7, 'e'));
    EXPECT_TRUE(process.readAllStandardOutput().isEmpty()) << "reading takes the whole buffer";
}

TEST(QvProcess, ChildThatExitsAtOnceStillStarts)
{
    QvProcess process;
    ProcessRecorder recorder(process);
    // The child may already have ended when start returns. Both signals must still come, once each
    // and in order.
    ASSERT_TRUE(process.start("/bin/true", {}));
    ASSERT_TRUE(pumpUntil([&] { return recorder.finished(); }));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"started", "finished 0 0"}));
}

TEST(QvProcess, OutputChannelModes)
{
    {
        QvProcess merged;
        ProcessRecorder recorder(merged);
        merged.setProcessChannelMode(QvProcess::MergedChannels);
        // 70000 bytes exceed the usual 65536 of a Linux pipe, so the child can finish only if its
        // output is drained meanwhile. Merging adds the 5000 bytes of standard error, 75000 in
        // all.
        ASSERT_TRUE(merged.start(kProcessChild, {"out", "70000", "err", "5000"}));
        ASSERT_TRUE(pumpUntil([&] { return recorder.finished(); }));
        EXPECT_EQ(merged.readAllStandardOutput().size(), 75000);
        EXPECT_TRUE(merged.readAllStandardError().isEmpty());
        for (const auto& event : recorder.events)
            EXPECT_NE(event, "err") << "merged channels never report standard error";
    }
    {
        const std::string file = processTempPath("merged_stdout");
        QvProcess merged;
        merged.setProcessChannelMode(QvProcess::MergedChannels);
        merged.setStandardOutputFile(file, QvProcess::Truncate);
        ASSERT_TRUE(merged.start(kProcessChild, {"out", "10", "err", "4"}));
        ASSERT_TRUE(merged.waitForFinished(-1));
        EXPECT_EQ(str_fromUtf8(qvTestReadBytes(file)), std::string(10, 'o'));
        EXPECT_EQ(str_fromUtf8(merged.readAllStandardOutput()), "eeee")
            << "standard error follows the pipe, not the file";
    }
    {
        QvProcess forwarded;
        // Forwarded output goes to the streams of the test process itself, so neither buffer
        // receives anything.
        forwarded.setOutputChannelMode(QvProcess::ForwardedOutputChannels);
        ASSERT_TRUE(forwarded.start(kProcessChild, {"err", "1"}));
        ASSERT_TRUE(forwarded.waitForFinished(-1));
        EXPECT_TRUE(forwarded.readAllStandardOutput().isEmpty());
        EXPECT_TRUE(forwarded.readAllStandardError().isEmpty());
    }
}

TEST(QvProcess, Redirections)
{
    const std::string input = processTempPath("stdin"), output = processTempPath("stdout");
    qvTestWriteFile(input, str_toUtf8("from a file\n"));
    {
        QvProcess process;
        process.setStandardInputFile(input);
        process.setStandardErrorNull();
        ASSERT_TRUE(process.start(kProcessChild, {"echo", "err", "3"}));
        ASSERT_TRUE(process.waitForFinished(-1));
        EXPECT_EQ(str_fromUtf8(process.readAllStandardOutput()), "from a file\n");
        EXPECT_TRUE(process.readAllStandardError().isEmpty());
    }
    for (auto mode : {QvProcess::Truncate, QvProcess::Append}) {
        // Existing content tells the modes apart: appending gives "old;new", truncating gives
        // "new".
        qvTestWriteFile(output, str_toUtf8("old;"));
        QvProcess process;
        process.setStandardOutputFile(output, mode);
        ASSERT_TRUE(process.start(kProcessChild, {"raw", "new"}));
        ASSERT_TRUE(process.waitForFinished(-1));
        EXPECT_EQ(str_fromUtf8(qvTestReadBytes(output)), mode == QvProcess::Append ? "old;new" : "new");
    }
    {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        QvProcess process;
        process.setStandardOutputHandle(fds[1]);
        process.setStandardInputNull();
        ASSERT_TRUE(process.start(kProcessChild, {"echo", "raw", "via handle"}));
        ASSERT_TRUE(process.waitForFinished(-1));
        ::close(fds[1]);
        char buf[64] = {};
        // A failed read returns -1; raising it to 0 gives an empty string instead of an enormous
        // length. The ten bytes fit into the pipe, so the child could finish before anyone read
        // them.
        EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(0, ::read(fds[0], buf, sizeof buf)))), "via handle");
        ::close(fds[0]);
    }
    {
        QvProcess process;
        process.setStandardOutputFile(output, QvProcess::Truncate);
        process.setStandardOutputNull(); // the last setter replaces the whole record
        ASSERT_TRUE(process.start(kProcessChild, {"raw", "gone"}));
        ASSERT_TRUE(process.waitForFinished(-1));
    }
    {
        QvProcess process;
        process.setStandardInputFile(processTempPath("no_such_input"));
        // The input file is missing, so the start fails with the system's error text, under the
        // name of the program and not of the file.
        EXPECT_FALSE(process.start(kProcessChild, {}));
        EXPECT_EQ(process.lastStartError(), "无法启动 " + kProcessChild + ": " + std::strerror(ENOENT));
    }
}

TEST(QvProcess, WritingToTheChild)
{
    QvProcess echo;
    ASSERT_TRUE(echo.start(kProcessChild, {"echo"}));
    // Writing nothing succeeds with 0; -1 is kept for a channel that cannot be written to.
    EXPECT_EQ(echo.write(QvByteArray()), 0);
    EXPECT_EQ(echo.write(str_toUtf8("hello\n")), 6);
    // The child echoes until end of input, so without this the unlimited wait below would not end.
    echo.closeWriteChannel();
    EXPECT_EQ(echo.write(str_toUtf8("late")), -1);
    ASSERT_TRUE(echo.waitForFinished(-1));
    EXPECT_EQ(str_fromUtf8(echo.readAllStandardOutput()), "hello\n");
    EXPECT_EQ(echo.write(str_toUtf8("x")), -1) << "not running";

    // A child that closed its input: the write fails with EPIPE instead of ending the test process.
    QvProcess deaf;
    ASSERT_TRUE(deaf.start(kProcessChild, {"closein", "say", "closed", "sleep", "2000"}));
    // The child closes its input before it prints, so once its output has arrived the read end of
    // the pipe is known to be closed.
    ASSERT_TRUE(deaf.waitForReadyRead(30000));
    EXPECT_EQ(deaf.write(str_toUtf8("anyone?")), -1);
    deaf.killProcess();
    ASSERT_TRUE(deaf.waitForFinished(-1));
    EXPECT_EQ(deaf.exitCode(), 9);

    QvProcess inherited;
    // With forwarded input the child reads the test's own standard input, so no pipe exists and
    // write has nowhere to send its data.
    inherited.setInputChannelMode(QvProcess::ForwardedInputChannel);
    inherited.setStandardOutputNull();
    ASSERT_TRUE(inherited.start(kProcessChild, {}));
    EXPECT_EQ(inherited.write(str_toUtf8("x")), -1) << "no input pipe";
    inherited.waitForFinished(-1);
}

TEST(QvProcess, HostIgnoresSigpipeButChildrenDoNot)
{
    QvProcess process;
    struct sigaction current = {};
    ::sigaction(SIGPIPE, nullptr, &current);
    // An ignored signal stays ignored across exec, so the child reports the default only because
    // the start resets it.
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    ASSERT_TRUE(process.start(kProcessChild, {"sigpipe"}));
    ASSERT_TRUE(process.waitForFinished(-1));
    EXPECT_EQ(str_fromUtf8(process.readAllStandardOutput()), "sigpipe=default\n");
}

// While the child starts, the starting thread holds every signal back for a moment: the child
// still begins with none blocked, and the thread gets back exactly the mask it had.
TEST(QvProcess, SignalMasksOfChildAndStarter)
{
    // SIGUSR1 is blocked on purpose before the start: the child must not inherit the block, and
    // the starting thread must still have it afterwards.
    sigset_t held, before, after;
    ::sigemptyset(&held);
    ::sigaddset(&held, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &held, &before);
    // The second round starts the child through a launcher that goes straight to the exec step, so
    // both ways of starting are held to the same rule.
    for (const bool launched : {false, true}) {
        QvProcess process;
        if (launched)
            process.setChildLauncher([](const QvProcess::ChildExec& exec) -> int { exec(0); });
        ASSERT_TRUE(process.start(kProcessChild, {"sigmask"})) << process.lastStartError();
        ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
        ASSERT_TRUE(process.waitForFinished(-1));
        EXPECT_EQ(str_fromUtf8(process.readAllStandardOutput()), "sigmask=none\n") << "launched " << launched;
        // Compares the mask signal by signal: a signal should be blocked afterwards if it was
        // blocked before the test or is SIGUSR1, and not otherwise.
        for (int sig = 1; sig < SIGRTMIN; ++sig)
            EXPECT_EQ(::sigismember(&after, sig) == 1, sig == SIGUSR1 || ::sigismember(&before, sig) == 1)
                << "signal " << sig << ", launched " << launched;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(QvProcess, DownstreamPipeline)
{
    QvProcess upstream, downstream;
    upstream.setStandardOutputProcess(&downstream);
    // The downstream process has not been started yet, so there is nothing to connect to, and the
    // start is refused before a child is created.
    EXPECT_FALSE(upstream.start(kProcessChild, {"out", "10"}));
    EXPECT_EQ(upstream.lastStartError(), "下游进程还没有启动（先 start 下游，再 start 上游）");
    EXPECT_EQ(upstream.processId(), -1) << "no fork happens";

    ASSERT_TRUE(downstream.start(kProcessChild, {"echo", "say", "eof seen"}));
    // More than a pipe holds: only draining the downstream keeps the upstream going.
    ASSERT_TRUE(upstream.start(kProcessChild, {"out", "300000", "err", "2"}));
    ASSERT_TRUE(upstream.waitForFinished(-1));
    ASSERT_TRUE(downstream.waitForFinished(-1));
    // "eof seen" is printed after the echo has ended. It proves that the pipe's write end was
    // closed everywhere once the upstream was done; a copy left open in the parent would keep the
    // downstream waiting.
    EXPECT_EQ(str_fromUtf8(downstream.readAllStandardOutput()), std::string(300000, 'o') + "eof seen\n");
    EXPECT_EQ(str_fromUtf8(upstream.readAllStandardError()), "ee");
    EXPECT_TRUE(upstream.readAllStandardOutput().isEmpty());

    // Three stages: the middle one's output continues down the chain.
    QvProcess first, second, third;
    first.setStandardOutputProcess(&second);
    second.setStandardOutputProcess(&third);
    // Started from the last stage to the first, because each start needs its downstream to be
    // running.
    ASSERT_TRUE(third.start(kProcessChild, {"echo"}));
    ASSERT_TRUE(second.start(kProcessChild, {"echo"}));
    ASSERT_TRUE(first.start(kProcessChild, {"say", "three stages"}));
    ASSERT_TRUE(first.waitForFinished(-1));
    ASSERT_TRUE(second.waitForFinished(-1));
    ASSERT_TRUE(third.waitForFinished(-1));
    EXPECT_EQ(str_fromUtf8(third.readAllStandardOutput()), "three stages\n");
}

TEST(QvProcess, OwnProcessGroupAndKillOfTheWholeGroup)
{
    using Stop = std::function<void(QvProcess&)>;
    const std::vector<std::pair<std::string, Stop>> stops = {
        {"kill", [](QvProcess& p) { p.killProcess(); }},
        {"terminate", [](QvProcess& p) { p.terminate(); }},
    };
    for (const auto& [name, stop] : stops) {
        QvProcess process;
        ASSERT_TRUE(process.start(kProcessChild, {"pgid", "grandchild", "sleep", "20000"}));
        std::string output;
        // Collects output until the grandchild's line is complete. Without the check for the
        // newline, a number that arrived in two pieces could be parsed too short.
        ASSERT_TRUE(pumpUntil([&] {
            process.waitForReadyRead(100);
            output += str_fromUtf8(process.readAllStandardOutput());
            return output.find("grandchild=") != std::string::npos && output.back() == '\n';
        }));
        const int pid = process.processId();
        // The child leads its own process group: its group id equals its process id. That is what
        // lets a stop reach the grandchild too.
        EXPECT_EQ(output.rfind("pgid=" + std::to_string(pid) + " pid=" + std::to_string(pid) + "\n", 0), 0u) << output;
        // 11 is the length of "grandchild=".
        const int grandchild = std::stoi(output.substr(output.find("grandchild=") + 11));
        stop(process);
        ASSERT_TRUE(process.waitForFinished(-1));
        EXPECT_EQ(process.exitStatus(), QvProcess::CrashExit) << name;
        EXPECT_EQ(process.exitCode(), name == "kill" ? SIGKILL : SIGTERM) << name;
        // The grandchild is not a child of the test and cannot be waited for, so its state is
        // polled; ended but not yet collected is good enough.
        EXPECT_TRUE(pumpUntil([&] { return processEnded(grandchild); })) << name << ": the grandchild survived";
    }

    int grandchild = 0;
    {
        // On the heap, so that it can be deleted while the recorder still lives and can note the
        // last signal.
        auto* process = new QvProcess;
        ProcessRecorder recorder(*process);
        ASSERT_TRUE(process->start(kProcessChild, {"grandchild", "sleep", "20000"}));
        ASSERT_TRUE(process->waitForReadyRead(30000));
        grandchild = std::stoi(str_fromUtf8(process->readAllStandardOutput()).substr(11));
        delete process;
        // Signal 9 and status 1, a crash exit: the destructor killed the running child and
        // reported its end before it returned.
        EXPECT_EQ(recorder.events.back(), "finished 9 1") << "destruction waits for the killed child";
    }
    EXPECT_TRUE(pumpUntil([&] { return processEnded(grandchild); }));
}

TEST(QvProcess, DetachHandsTheChildToTheReaper)
{
    QvProcess piped;
    EXPECT_FALSE(piped.detach());
    EXPECT_EQ(piped.lastStartError(), "detach: 进程没有在运行(先 start)");
    EXPECT_FALSE(piped.canDetach());
    // Both outputs still go through pipes to this object, which is why letting go of the child is
    // refused.
    ASSERT_TRUE(piped.start(kProcessChild, {"sleep", "50"}));
    EXPECT_FALSE(piped.canDetach());
    EXPECT_FALSE(piped.detach());
    EXPECT_EQ(piped.lastStartError(),
        "detach: stdout/stderr 还接着管道 —— 先 setStandardOutputFile/Null 再 start, 否则放手之后子进程一写就破管");
    piped.waitForFinished(-1);

    QvProcess quiet;
    ProcessRecorder recorder(quiet);
    quiet.setStandardOutputNull();
    quiet.setStandardErrorNull();
    ASSERT_TRUE(quiet.start(kProcessChild, {"sleep", "100"}));
    // Taken before detach(), after which the object no longer follows the child.
    const int pid = quiet.processId();
    EXPECT_TRUE(quiet.canDetach());
    EXPECT_TRUE(quiet.detach());
    EXPECT_TRUE(quiet.detach()) << "already detached";
    // To this object the run is over at once, although the child goes on sleeping.
    EXPECT_EQ(quiet.state(), 0);
    // Gone from the process table means reaped: a zombie would still be listed.
    EXPECT_TRUE(pumpUntil([&] { return processGone(pid); }, 30000));
    EXPECT_EQ(recorder.events, std::vector<std::string>{"started"}) << "no signal after detach";

    QvProcess merged;
    merged.setProcessChannelMode(QvProcess::MergedChannels);
    merged.setStandardOutputFile(processTempPath("detached_out"), QvProcess::Truncate);
    ASSERT_TRUE(merged.start(kProcessChild, {"sleep", "10"}));
    EXPECT_TRUE(merged.detach()) << "merged channels need only standard output redirected";
}

TEST(QvProcess, StartDetachedLeavesNoChild)
{
    const std::string marker = processTempPath("detached_marker");
    ::unlink(marker.c_str());
    // The marker was removed first, so its appearance proves that this child ran, found without a
    // process object to ask.
    EXPECT_TRUE(QvProcess::startDetached(kProcessChild, {"touch", marker}, ::testing::TempDir()));
    EXPECT_TRUE(pumpUntil([&] { return std::ifstream(marker).good(); }));
    EXPECT_TRUE(QvProcess::startDetached("/nonexistent/program", {}, "")) << "whether the program runs is not reported";
    EXPECT_TRUE(QvProcess::startDetached(kProcessChild, {}, processTempPath("no_such_dir")));
}

TEST(QvProcess, NoInheritedDescriptorsLeak)
{
    // A descriptor without close-on-exec, as a careless caller would leave one.
    const int stray = ::open("/dev/null", O_RDONLY);
    // A number below 3 would be one of the standard streams, which the child has anyway, and the
    // leak could not show.
    ASSERT_GE(stray, 3);
    for (auto mode : {QvProcess::SeparateChannels, QvProcess::MergedChannels}) {
        QvProcess process;
        process.setProcessChannelMode(mode);
        ASSERT_TRUE(process.start(kProcessChild, {"fds"}));
        ASSERT_TRUE(process.waitForFinished(-1));
        EXPECT_EQ(str_fromUtf8(process.readAllStandardOutput()), "fds=0,1,2\n");
    }
    const std::string marker = processTempPath("detached_fds");
    ::unlink(marker.c_str());
    QvProcess lister;
    lister.setStandardOutputFile(marker, QvProcess::Truncate);
    // A third start covers output to a file: the descriptor opened for it must not remain beside
    // the standard one.
    ASSERT_TRUE(lister.start(kProcessChild, {"fds"}));
    ASSERT_TRUE(lister.waitForFinished(-1));
    EXPECT_EQ(str_fromUtf8(qvTestReadBytes(marker)), "fds=0,1,2\n");
    ::close(stray);
}

TEST(QvProcess, ParentKeepsNoDescriptorOfARun)
{
    // The open descriptors with what they name, but the listing's own. Another thread of the
    // process may close one of its own meanwhile, so the test asks only that the runs added none.
    auto open = [] {
        std::set<std::string> fds;
        const std::string self = "/proc/" + std::to_string(::getpid()) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(self)) {
            std::error_code error;
            // The error code overload does not throw when a descriptor disappears between the
            // listing and this call.
            const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            // Listing the folder needs a descriptor that names the folder itself; it is left out,
            // since it belongs to the listing and not to a run.
            if (target != self)
                fds.insert(entry.path().filename().string() + " " + target);
        }
        return fds;
    };
    const std::set<std::string> before = open();
    {
        // The three runs take different paths: a normal end, a program that cannot be executed,
        // and a working directory refused by start. Each has to give back what it opened.
        QvProcess ok, failed, badDir;
        ASSERT_TRUE(ok.start(kProcessChild, {"out", "5", "err", "5"}));
        ASSERT_TRUE(ok.waitForFinished(-1));
        EXPECT_FALSE(failed.start("/nonexistent/program", {}));
        badDir.setWorkingDirectory(processTempPath("no_such_dir"));
        EXPECT_FALSE(badDir.start(kProcessChild, {}));
    }
    std::vector<std::string> added;
    const std::set<std::string> after = open();
    // Keeps what is in after but not in before. The algorithm needs sorted ranges, which a set
    // provides.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    // The message is evaluated only if the check fails, and then added has a first element.
    EXPECT_TRUE(added.empty()) << added.front();
}

TEST(QvProcess, StartFailures)
{
    struct Case
    {
        std::string program;
        std::string workingDirectory;
        std::string error;
    };
    const std::string file = processTempPath("plain_file");
    qvTestWriteFile(file, str_toUtf8("not a program"));
    ::chmod(file.c_str(), 0644);
    // The plain file has no execute permission and so gives EACCES, whereas a missing or empty
    // program name gives ENOENT. A bad working directory gets a message of its own that names the
    // directory and not the program.
    const std::vector<Case> cases = {
        {"/nonexistent/program", "", "无法启动 /nonexistent/program: " + std::string(std::strerror(ENOENT))},
        {"qv-no-such-program-anywhere", "",
            "无法启动 qv-no-such-program-anywhere: " + std::string(std::strerror(ENOENT))},
        {file, "", "无法启动 " + file + ": " + std::strerror(EACCES)},
        {"", "", "无法启动 : " + std::string(std::strerror(ENOENT))},
        {kProcessChild, processTempPath("no_such_dir"),
            "工作目录不存在或不是目录: " + processTempPath("no_such_dir") + "（先创建/编译出该目录，再运行）"},
        {kProcessChild, file, "工作目录不存在或不是目录: " + file + "（先创建/编译出该目录，再运行）"},
    };
    QvProcess process; // one object: each attempt reports its own cause
    ProcessRecorder recorder(process);
    for (const auto& c : cases) {
        // Each attempt is compared alone: exactly one error signal and no "started".
        recorder.events.clear();
        process.setWorkingDirectory(c.workingDirectory);
        EXPECT_FALSE(process.start(c.program, {"arg"}));
        EXPECT_EQ(process.lastStartError(), c.error);
        EXPECT_EQ(recorder.events, std::vector<std::string>{"error 0"});
        EXPECT_EQ(process.state(), 0);
        EXPECT_EQ(process.processId(), -1);
        // The program and arguments of a failed start are still stored, unlike those of a start
        // refused because a child is running.
        EXPECT_EQ(process.arguments(), std::vector<std::string>{"arg"});
        EXPECT_EQ(process.program(), c.program);
    }
}

TEST(QvProcess, StartWhileRunningIsRefused)
{
    QvProcess process;
    ASSERT_TRUE(process.start(kProcessChild, {"sleep", "2000"}));
    const int pid = process.processId();
    EXPECT_FALSE(process.start(kProcessChild, {"other"}));
    // The refused call must leave the running child's arguments and process id untouched.
    EXPECT_EQ(process.arguments(), (std::vector<std::string>{"sleep", "2000"}));
    EXPECT_EQ(process.processId(), pid);
    // A zero timeout is enough, since the process is already running.
    EXPECT_TRUE(process.waitForStarted(0));
    process.killProcess();
    ASSERT_TRUE(process.waitForFinished(-1));
    ASSERT_TRUE(process.start(kProcessChild, {"exit", "4"})) << "a finished object starts again";
    ASSERT_TRUE(process.waitForFinished(-1));
    EXPECT_EQ(process.exitCode(), 4);
}

TEST(QvProcess, EnvironmentAndWorkingDirectory)
{
    ::setenv("QV_PROCESS_INHERITED", "parent", 1);
    {
        QvProcess process;
        // These variables are laid over the inherited environment: a new name is added, an
        // existing one is replaced, and HOME still comes through from the parent.
        process.setEnvironmentVariables({{"QV_PROCESS_SET", "child"}, {"QV_PROCESS_INHERITED", "over"}});
        process.setWorkingDirectory("/");
        ASSERT_TRUE(process.start(
            kProcessChild, {"env", "QV_PROCESS_SET", "env", "QV_PROCESS_INHERITED", "env", "HOME", "cwd"}));
        ASSERT_TRUE(process.waitForFinished(-1));
        const char* home = std::getenv("HOME");
        EXPECT_EQ(str_fromUtf8(process.readAllStandardOutput()),
            "QV_PROCESS_SET=child\nQV_PROCESS_INHERITED=over\nHOME=" + std::string(home ? home : "(unset)")
                + "\ncwd=/\n");
    }
    {
        QvProcess allowListed;
        // Replaces the whole environment instead of adding to it. With the one variable added
        // next, the child sees exactly two, and not even PATH.
        allowListed.setEnvironment({{"ONLY", "this"}});
        allowListed.setEnvironmentVariables({{"AND", "that"}});
        ASSERT_TRUE(allowListed.start(
            kProcessChild, {"envcount", "env", "ONLY", "env", "QV_PROCESS_INHERITED", "env", "PATH"}));
        ASSERT_TRUE(allowListed.waitForFinished(-1));
        EXPECT_EQ(str_fromUtf8(allowListed.readAllStandardOutput()),
            "envcount=2\nONLY=this\nQV_PROCESS_INHERITED=(unset)\nPATH=(unset)\n");
        // Goes back to the parent's environment and forgets the replacements, so the next child
        // sees "parent" again.
        allowListed.inheritEnvironment();
        ASSERT_TRUE(allowListed.start(kProcessChild, {"env", "QV_PROCESS_INHERITED"}));
        ASSERT_TRUE(allowListed.waitForFinished(-1));
        EXPECT_EQ(str_fromUtf8(allowListed.readAllStandardOutput()), "QV_PROCESS_INHERITED=parent\n");
    }
    {
        // The program is searched along the child's PATH.
        QvProcess byName;
        // The first folder does not exist, so the search has to go on to the second.
        byName.setEnvironmentVariables({{"PATH", "/nonexistent:" + kHelpers}});
        ASSERT_TRUE(byName.start("QvProcessChild", {"say", "found"})) << byName.lastStartError();
        ASSERT_TRUE(byName.waitForFinished(-1));
        EXPECT_EQ(str_fromUtf8(byName.readAllStandardOutput()), "found\n");
    }
    ::unsetenv("QV_PROCESS_INHERITED");
}

TEST(QvProcess, ReadingByChannelAndLine)
{
    QvProcess process;
    ASSERT_TRUE(process.start(kProcessChild, {"say", "ab", "raw", "cd", "err", "3"}));
    ASSERT_TRUE(process.waitForFinished(-1));
    // Standard output holds "ab", a newline and "cd", which makes 5 bytes; the three bytes of
    // standard error are not counted.
    EXPECT_EQ(process.bytesAvailable(), 5);
    EXPECT_TRUE(process.canReadLine());
    // The limit of 2 stops the read before the newline, which is then returned as a line of its
    // own. A limit of 0 means no limit.
    EXPECT_EQ(str_fromUtf8(process.readLine(2)), "ab");
    EXPECT_EQ(str_fromUtf8(process.readLine(0)), "\n");
    EXPECT_FALSE(process.canReadLine());
    // Without a newline left, readLine returns the rest, although canReadLine is already false.
    EXPECT_EQ(str_fromUtf8(process.readLine(0)), "cd");
    EXPECT_TRUE(process.read(0).isEmpty());
    // The channel selects which buffer read and bytesAvailable use. Of "eee", read(2) takes two
    // bytes and read(0) takes whatever remains.
    process.setReadChannel(QvProcess::StandardError);
    EXPECT_EQ(process.bytesAvailable(), 3);
    EXPECT_EQ(str_fromUtf8(process.read(2)), "ee");
    EXPECT_EQ(str_fromUtf8(process.read(0)), "e");
}

TEST(QvProcess, BlockingWaits)
{
    QvProcess silent;
    ASSERT_TRUE(silent.start(kProcessChild, {"sleep", "20"}));
    // An unlimited wait for output must also end when the child does, and then reports false.
    EXPECT_FALSE(silent.waitForReadyRead(-1)) << "ended without output";
    EXPECT_EQ(silent.state(), 0);

    QvProcess slow;
    ASSERT_TRUE(slow.start(kProcessChild, {"sleep", "3000"}));
    // A wait that times out leaves the child running, as state 2 shows, and a later wait can still
    // succeed.
    EXPECT_FALSE(slow.waitForFinished(30));
    EXPECT_FALSE(slow.waitForReadyRead(30));
    EXPECT_EQ(slow.state(), 2);
    slow.killProcess();
    EXPECT_TRUE(slow.waitForFinished(-1));

    QvProcess large;
    // Far more than a pipe holds, so the wait for the end has to read while it waits.
    ASSERT_TRUE(large.start(kProcessChild, {"out", "1000000"}));
    ASSERT_TRUE(large.waitForFinished(-1));
    EXPECT_EQ(large.readAllStandardOutput().size(), 1000000);
}

TEST(QvProcess, ScriptWithoutInterpreterLineRunsThroughSh)
{
    const std::string dir = ::testing::TempDir() + "qvprocess_scripts";
    ::mkdir(dir.c_str(), 0755);
    const std::string script = dir + "/plain-script";
    // There is no "#!" line, so the system cannot execute the file directly and a shell has to
    // read it. The printed $0, $1 and $2 show the script's path and that "two words" stays one
    // argument.
    qvTestWriteFile(script, str_toUtf8("printf '%s|%s|%s\\n' \"$0\" \"$1\" \"$2\"\n"));
    ::chmod(script.c_str(), 0755);
    {
        QvProcess byPath;
        ASSERT_TRUE(byPath.start(script, {"one", "two words"})) << byPath.lastStartError();
        ASSERT_TRUE(byPath.waitForFinished(-1));
        EXPECT_EQ(str_fromUtf8(byPath.readAllStandardOutput()), script + "|one|two words\n");
        EXPECT_EQ(byPath.exitCode(), 0);
    }
    {
        QvProcess byName;
        byName.setEnvironmentVariables({{"PATH", "/nonexistent:" + dir + ":/usr/bin:/bin"}});
        ASSERT_TRUE(byName.start("plain-script", {"x"})) << byName.lastStartError();
        ASSERT_TRUE(byName.waitForFinished(-1));
        // Found by name, the script still gets its full path as $0; the missing second argument
        // prints as nothing after the last bar.
        EXPECT_EQ(str_fromUtf8(byName.readAllStandardOutput()), dir + "/plain-script|x|\n");
    }
}

TEST(QvProcess, ChildSetupRunsBeforeTheProgram)
{
    QvProcess process;
    process.setChildSetup([] {
        const rlimit files = {64, 64};
        // Zero lets the start go on; any other value is taken as an error number. Resource limits
        // survive exec, so the shell can report them.
        return ::setrlimit(RLIMIT_NOFILE, &files) == 0 ? 0 : errno;
    });
    ASSERT_TRUE(process.start("/bin/bash", {"-c", "ulimit -Sn; ulimit -Hn"})) << process.lastStartError();
    ASSERT_TRUE(process.waitForFinished(-1));
    EXPECT_EQ(str_fromUtf8(process.readAllStandardOutput()), "64\n64\n");

    // A refusal fails the start with its error, and the program never runs.
    const std::string marker = processTempPath("setup_refused");
    ::unlink(marker.c_str());
    ProcessRecorder recorder(process);
    process.setChildSetup([] { return EPERM; });
    EXPECT_FALSE(process.start(kProcessChild, {"touch", marker}));
    EXPECT_EQ(process.lastStartError(), "无法启动 " + kProcessChild + ": " + std::strerror(EPERM));
    EXPECT_EQ(recorder.events, std::vector<std::string>{"error 0"});
    EXPECT_FALSE(std::ifstream(marker).good());

    // Removes the setup, so the next child has the ordinary limit again.
    process.setChildSetup(nullptr);
    ASSERT_TRUE(process.start("/bin/bash", {"-c", "ulimit -Sn"}));
    ASSERT_TRUE(process.waitForFinished(-1));
    EXPECT_NE(str_fromUtf8(process.readAllStandardOutput()), "64\n");
}

// A launcher runs after the setup and brings the program about through the exec step it is
// given; that step, given an error, or the launcher's own error fails the start.
TEST(QvProcess, ChildLauncherExecsOrFailsTheStart)
{
    // -1: the launcher returns its error without the exec step.
    const struct
    {
        int passed;
        int returned;
    } cases[] = {{0, 0}, {EACCES, 0}, {-1, EPERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.passed) + " " + std::to_string(c.returned));
        QvProcess process;
        process.setChildSetup([] {
            const rlimit files = {64, 64};
            return ::setrlimit(RLIMIT_NOFILE, &files) == 0 ? 0 : errno;
        });
        process.setChildLauncher([c](const QvProcess::ChildExec& exec) {
            struct rlimit files;
            // The limit of 64 is visible only if the setup ran before the launcher; otherwise the
            // start fails with EINVAL, which none of the cases expects.
            if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur != 64)
                return EINVAL;
            if (c.passed >= 0)
                exec(c.passed);
            return c.returned;
        });
        const bool started = process.start("/bin/bash", {"-c", "ulimit -Sn; exit 3"});
        // The cases give 0, EACCES and EPERM in turn: an error passed to the exec step counts
        // first, then the launcher's own.
        const int error = c.passed > 0 ? c.passed : c.returned;
        ASSERT_EQ(started, error == 0) << process.lastStartError();
        if (!started) {
            EXPECT_EQ(process.lastStartError(), "无法启动 /bin/bash: " + std::string(std::strerror(error)));
            continue;
        }
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(str_fromUtf8(process.readAllStandardOutput()), "64\n");
        EXPECT_EQ(process.exitCode(), 3);
    }
}

// On a loaded host the child may take long to reach exec: the start waits for its report.
TEST(QvProcess, StartWaitsForASlowExecWithoutATimer)
{
    QvProcess process;
    process.setChildSetup([] {
        // One and a half seconds pass before exec, and start must not give up in the meantime.
        const timespec pause = {1, 500000000};
        ::nanosleep(&pause, nullptr);
        return 0;
    });
    ASSERT_TRUE(process.start("/bin/echo", {"ran"})) << process.lastStartError();
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(str_fromUtf8(process.readAllStandardOutput()), "ran\n");
}

TEST(QvProcess, CappedOutputKeepsTheTailAndCountsTheRest)
{
    std::string seq; // what seq 1 300000 prints
    // The text is 1,988,895 bytes long. With a cap of 65,536 the last 65,536 bytes remain and
    // 1,923,359 are counted as dropped.
    for (int i = 1; i <= 300000; ++i)
        seq += std::to_string(i) + "\n";
    const struct
    {
        const char* name;
        QvProcess::ProcessChannelMode mode;
        std::string script;
        std::string outputTail; // what standard output keeps, the whole stream given
        std::string errorTail;
    } cases[] = {
        {"output", QvProcess::SeparateChannels, "seq 1 300000; echo -n short >&2", seq, "short"},
        {"error", QvProcess::SeparateChannels, "echo -n short; seq 1 300000 >&2", "short", seq},
        {"merged", QvProcess::MergedChannels, "seq 1 300000 >&2; seq 1 300000", seq + seq, ""},
    };
    const int64_t cap = 65536;
    for (const auto& c : cases) {
        QvProcess process;
        process.setProcessChannelMode(c.mode);
        // Both channels get the cap, so each case also shows that a short stream on the other
        // channel is kept whole and counts nothing as dropped.
        process.setStandardOutputCap(cap);
        process.setStandardErrorCap(cap);
        ASSERT_TRUE(process.start("/bin/bash", {"-c", c.script})) << process.lastStartError();
        ASSERT_TRUE(process.waitForFinished(-1));
        // The expected remainder: the last cap bytes of a longer stream, or all of a shorter one.
        auto tail = [&](const std::string& whole) {
            return whole.size() > size_t(cap) ? whole.substr(whole.size() - size_t(cap)) : whole;
        };
        auto dropped = [&](const std::string& whole) { return int64_t(whole.size()) - int64_t(tail(whole).size()); };
        // Compared whole, reported short: the streams are megabytes long.
        const std::string output = str_fromUtf8(process.readAllStandardOutput());
        const std::string error = str_fromUtf8(process.readAllStandardError());
        EXPECT_EQ(output.size(), tail(c.outputTail).size()) << c.name;
        EXPECT_TRUE(output == tail(c.outputTail)) << c.name << ": kept " << output.substr(0, 40);
        EXPECT_TRUE(error == tail(c.errorTail)) << c.name << ": kept " << error.substr(0, 40);
        EXPECT_EQ(process.droppedStandardOutputBytes(), dropped(c.outputTail)) << c.name;
        EXPECT_EQ(process.droppedStandardErrorBytes(), dropped(c.errorTail)) << c.name;
    }
}

TEST(QvProcess, EndlessWriterStaysWithinTheCap)
{
    QvProcess process;
    const int64_t cap = 1 << 20;
    process.setStandardOutputCap(cap);
    ASSERT_TRUE(process.start("/usr/bin/yes", {"0123456789abcdef"}));
    int64_t largest = 0;
    // Far more than a test would hold unbounded.
    ASSERT_TRUE(pumpUntil(
        [&] {
            // Sampled while the child keeps writing, because a look at the end could miss a buffer
            // that had grown too large in between.
            largest = std::max<int64_t>(largest, process.bytesAvailable());
            // Waits until 256 MiB have been thrown away, which is 256 times the cap of 1 MiB.
            return process.droppedStandardOutputBytes() > (int64_t(256) << 20);
        },
        60000));
    EXPECT_LE(largest, cap);
    const std::string kept = str_fromUtf8(process.readAllStandardOutput());
    process.killProcess();
    ASSERT_TRUE(process.waitForFinished(-1));
    ASSERT_GE(kept.size(), 17u);
    // The tail of a stream of whole lines: only its first line may be cut.
    const std::string whole = kept.substr(kept.find('\n') + 1);
    ASSERT_FALSE(whole.empty());
    // A line is 16 characters and a newline, 17 bytes. Reading starts behind the first newline,
    // and the loop stops before an incomplete last line, so cuts at either end do not matter.
    for (size_t i = 0; i + 17 <= whole.size(); i += 17)
        ASSERT_EQ(whole.substr(i, 17), "0123456789abcdef\n") << i;

    // Zero turns the cap off. The following run also returns exactly 300000 bytes, so nothing
    // unread from the killed run is carried over.
    process.setStandardOutputCap(0);
    ASSERT_TRUE(process.start(kProcessChild, {"out", "300000"}));
    ASSERT_TRUE(process.waitForFinished(-1));
    EXPECT_EQ(process.readAllStandardOutput().size(), 300000) << "no cap, nothing dropped";
    EXPECT_EQ(process.droppedStandardOutputBytes(), 0) << "counts start again with each run";
}

// Megabytes read while the child writes them, taken out piece by piece as the signals come:
// every byte arrives once and in order, also from a channel that outlives the other.
TEST(QvProcess, StreamedOutputIsWholeAndInOrder)
{
    std::string seq; // what seq 1 1000000 prints
    for (int i = 1; i <= 1000000; ++i)
        seq += std::to_string(i) + "\n";
    QvProcess process;
    std::string output, error;
    connect(
        &process.sigReadyReadStandardOutput,
        [&] {
            // read() works on the selected channel, so it is chosen before the call. Taking part
            // of the data first and the rest afterwards checks that the two calls join without a
            // gap.
            process.setReadChannel(QvProcess::StandardOutput);
            output += str_fromUtf8(process.read(100000));
            output += str_fromUtf8(process.readAllStandardOutput());
        },
        Qv::Direct);
    connect(
        &process.sigReadyReadStandardError, [&] { error += str_fromUtf8(process.readAllStandardError()); }, Qv::Direct);
    bool done = false;
    connect(
        &process.sigFinished, [&](int, QvProcess::ExitStatus) { done = true; }, Qv::Direct);
    // The script closes its standard output in the middle, with "exec >&-", and goes on writing to
    // standard error. The end of one channel must not stop the reading of the other.
    ASSERT_TRUE(
        process.start("/bin/bash", {"-c", "seq 1 1000000; exec >&-; seq 1 20000 >&2; sleep 0.05; echo end >&2"}));
    ASSERT_TRUE(pumpUntil([&] { return done; }, 60000));
    // Collects anything that arrived after the last ready signal was handled.
    output += str_fromUtf8(process.readAllStandardOutput());
    error += str_fromUtf8(process.readAllStandardError());
    EXPECT_EQ(output.size(), seq.size());
    EXPECT_TRUE(output == seq) << "kept " << output.substr(0, 40);
    // The cut falls just behind the newline that ends 20000, which leaves what "seq 1 20000"
    // prints.
    EXPECT_EQ(error, seq.substr(0, seq.find("\n20001\n") + 1) + "end\n");
}

// A blocking wait hands the output on while the child runs: a reader that takes it as the
// signals come finds the buffer small however much the child writes.
TEST(QvProcess, BlockingWaitHandsOutputOnWhileTheChildRuns)
{
    QvProcess process;
    int64_t taken = 0;
    int64_t largest = 0;
    int signals = 0;
    connect(
        &process.sigReadyReadStandardOutput,
        [&] {
            ++signals;
            // Measured before the buffer is emptied, so it is the most that had piled up between
            // two signals.
            largest = std::max<int64_t>(largest, process.bytesAvailable());
            taken += process.readAllStandardOutput().size();
        },
        Qv::Direct);
    const int64_t total = int64_t(64) << 20;
    ASSERT_TRUE(process.start("/usr/bin/head", {"-c", std::to_string(total), "/dev/zero"}));
    ASSERT_TRUE(process.waitForFinished(-1));
    taken += process.readAllStandardOutput().size();
    EXPECT_EQ(taken, total);
    // More than two signals, and never over 8 of the 64 MiB in the buffer: the wait must hand data
    // on in portions and not collect it until the child ends.
    EXPECT_GT(signals, 2);
    EXPECT_LE(largest, int64_t(8) << 20);

    // Nobody reads: the wait still keeps every byte.
    QvProcess unread;
    ASSERT_TRUE(unread.start("/usr/bin/head", {"-c", std::to_string(total), "/dev/zero"}));
    ASSERT_TRUE(unread.waitForFinished(-1));
    EXPECT_EQ(unread.readAllStandardOutput().size(), total);
}

TEST(QvProcess, WriteQueuesWhatThePipeDoesNotTake)
{
    std::string data(8 << 20, '\0');
    // The pattern shifts by one letter with each block of 4096 bytes: byte 0 is 'a' and byte 4096
    // is 'v'. A swapped or lost block therefore changes the text, which a plain repetition could
    // hide.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char('a' + (i * 7 + i / 4096) % 26);
    const QvByteArray bytes(data.data(), int(data.size()));
    const std::string marker = processTempPath("write_queue_go");
    ::unlink(marker.c_str());

    // The child reads nothing until the marker exists, then echoes its input.
    QvProcess process;
    ProcessRecorder recorder(process);
    int empties = 0;
    connect(
        &process.sigWriteQueueEmpty, [&] { ++empties; }, Qv::Direct);
    // The argument after the script becomes $0 in the shell, so the marker's path needs no quoting
    // inside the script.
    ASSERT_TRUE(process.start("/bin/bash", {"-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exec cat", marker}));
    // The full length is returned although the pipe took just a part; the remainder waits in the
    // queue that bytesToWrite() counts.
    EXPECT_EQ(process.write(bytes), long(data.size()));
    EXPECT_GT(process.bytesToWrite(), 0) << "a pipe holds less than 8 MiB";
    EXPECT_EQ(process.write(str_toUtf8("|end")), 4) << "queued behind the rest";
    process.closeWriteChannel(); // once everything is written
    EXPECT_EQ(process.write(str_toUtf8("late")), -1);
    EXPECT_FALSE(process.waitForBytesWritten(30)) << "the child does not read yet";
    EXPECT_EQ(empties, 0);
    // Creating the marker lets the child start reading, and the event loop then empties the queue.
    qvTestWriteFile(marker, QvByteArray());
    ASSERT_TRUE(pumpUntil([&] { return recorder.finished(); }, 30000));
    // Two writes and several portions, but the queue became empty once, so there is one signal.
    EXPECT_EQ(empties, 1);
    EXPECT_EQ(process.bytesToWrite(), 0);
    EXPECT_EQ(recorder.events.back(), "finished 0 0") << "cat saw end of file";
    const std::string echoed = str_fromUtf8(process.readAllStandardOutput());
    // The 4 extra bytes are "|end", the second write.
    EXPECT_EQ(echoed.size(), data.size() + 4);
    EXPECT_TRUE(echoed == data + "|end") << "bytes lost or out of order";

    // Blocking: output is read while input is written, or cat would stall on its full output.
    QvProcess blocking;
    ASSERT_TRUE(blocking.start("/bin/cat", {}));
    EXPECT_EQ(blocking.write(bytes), long(data.size()));
    EXPECT_TRUE(blocking.waitForBytesWritten(-1));
    EXPECT_EQ(blocking.bytesToWrite(), 0);
    // Queue written, the channel can be closed, and cat then reaches end of file and exits.
    blocking.closeWriteChannel();
    ASSERT_TRUE(blocking.waitForFinished(-1));
    EXPECT_TRUE(str_fromUtf8(blocking.readAllStandardOutput()) == data);

    // The wait for the end also writes what is still queued while it waits for the child.
    QvProcess queued;
    ASSERT_TRUE(queued.start("/bin/cat", {}));
    EXPECT_EQ(queued.write(bytes), long(data.size()));
    EXPECT_GT(queued.bytesToWrite(), 0);
    // Closing does not discard the queue: the input ends only after the waiting bytes have gone
    // out.
    queued.closeWriteChannel();
    ASSERT_TRUE(queued.waitForFinished(30000));
    EXPECT_TRUE(str_fromUtf8(queued.readAllStandardOutput()) == data);

    // A child that stops reading: the queue is dropped, not written forever. It starts
    // reading only after the write, which must not meet the broken pipe yet.
    const std::string readTen = processTempPath("write_queue_head");
    ::unlink(readTen.c_str());
    QvProcess early;
    ASSERT_TRUE(
        early.start("/bin/bash", {"-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exec head -c 10", readTen}));
    EXPECT_EQ(early.write(bytes), long(data.size()));
    qvTestWriteFile(readTen, QvByteArray());
    // Even the unlimited wait returns, and reports false, because the data can no longer be
    // delivered.
    EXPECT_FALSE(early.waitForBytesWritten(-1));
    EXPECT_EQ(early.bytesToWrite(), 0);
    EXPECT_EQ(early.write(str_toUtf8("x")), -1);
    ASSERT_TRUE(early.waitForFinished(-1));
    // What the child did read still comes back in full, although its input broke off.
    EXPECT_EQ(str_fromUtf8(early.readAllStandardOutput()), data.substr(0, 10));
}
