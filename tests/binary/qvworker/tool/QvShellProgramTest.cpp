#include "QvCore/QvFileInfo.h"
#include "binary/qvworker/tool/QvLandlock.h"
#include "binary/qvworker/tool/QvShell.h"
#include "tests/binary/qvworker/tool/QvProcessCount.h"
#include "tests/binary/qvworker/tool/QvZoneDirs.h"
#include "tests/common/QvTestFile.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

const std::string kChild = std::string(QV_TEST_BINARY_DIR) + "/helpers/QvShellChild";

// A shell that finds the helper program under the name "child".
struct ChildShell
{
    QvShell sh;
    explicit ChildShell(const std::string& dir = "")
    {
        sh.addProgramPath("Child", kChild);
        sh.resetState(dir);
    }
    QvShell::Result run(const std::string& script)
    {
        sh.resetState(sh.cwd);
        return sh.exec(script);
    }
};

// Processes whose command line holds `marker`.
int processesWith(const std::string& marker) { return qvTestProcessesWith(marker, kChild); }

} // namespace

TEST(QvShellProgram, LookupAndChildPath)
{
    QvTestTempDir dir("qvprog");
    QvShell sh;
    sh.resetState(dir.path());
    sh.addProgramPath("Child", kChild);
    EXPECT_EQ(sh.resolveProgram("CHILD"), kChild);
    const std::string systemSh = sh.resolveProgram("sh");
    EXPECT_NE(systemSh, "") << "the process PATH is searched";
    EXPECT_EQ(sh.resolveProgram("no-such-program"), "");
    qvTestWriteFile(dir.path() + "/tool", "#!/bin/sh\necho tool\n");
    EXPECT_EQ(sh.resolveProgram("./tool"), dir.path() + "/tool");
    EXPECT_EQ(sh.resolveProgram("tool"), "");
    // A registered program whose file is gone falls through to the search.
    sh.addProgramPath("sh", dir.path() + "/gone/sh");
    EXPECT_EQ(sh.resolveProgram("sh"), systemSh);

    QvShell paths;
    paths.addPathDir("/opt/x");
    paths.addProgramPath("prog", "/opt/X/prog");
    paths.addProgramPath("root", "/prog");
    EXPECT_EQ(paths.childPathValue("/bin::/usr/bin:/opt/x"), "/opt/x:/bin:/usr/bin");
}

TEST(QvShellProgram, ProgramsGetArgumentsInputAndEnvironment)
{
    ChildShell c;
    QvShell::Result r = c.run("child args a 'b c'; echo $?");
    EXPECT_EQ(r.output, "a\nb c\n0\n");
    r = c.run("child status 3; echo $?");
    EXPECT_EQ(r.output, "3\n");
    r = c.run("echo hi | child cat");
    EXPECT_EQ(r.output, "hi\n");
    r = c.run("child cat <<< 'from here'");
    EXPECT_EQ(r.output, "from here\n");
    r = c.run("child count");
    EXPECT_EQ(r.output, "0\n") << "the child sees end of input";
    // Several megabytes of input reach the child whole.
    r = c.run("x=0123456789abcdef; for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18; do x=$x$x; done; "
              "child count <<< \"$x\"");
    EXPECT_EQ(r.output, std::to_string((16u << 18) + 1) + "\n");
    r = c.run("export E=1; F=2 child env F; child env E; child env F; G=3; child env G");
    EXPECT_EQ(r.output, "2\n1\nunset\nunset\n");
    r = c.run("child stderr oops 2>&1 | child cat; child stderr two");
    EXPECT_EQ(r.output, "oops\ntwo\n");
}

TEST(QvShellProgram, OperatingSystemPipelines)
{
    ChildShell c;
    QvShell::Result r = c.run("child args a b | child cat; echo ${PIPESTATUS[@]}");
    EXPECT_EQ(r.output, "a\nb\n0 0\n");
    r = c.run("child status 1 | child status 0; echo $? ${PIPESTATUS[@]}; set -o pipefail; "
              "child status 1 | child status 0; echo $?");
    EXPECT_EQ(r.output, "0 1 0\n1\n");
    r = c.run("child stderr e1 | child args x");
    EXPECT_EQ(r.output, "x\ne1\n");
    // A builtin stage runs stage by stage, with the same result.
    r = c.run("echo a | child cat | child cat");
    EXPECT_EQ(r.output, "a\n");
}

TEST(QvShellProgram, OutputIsBoundedAndStreamsToFiles)
{
    QvTestTempDir dir("qvflood");
    ChildShell c(dir.path());
    // Output is kept whole up to a bound; a program that writes past it is stopped, and says so.
    c.sh.timeoutMs = 0;
    // A lower bound than the shipped one keeps the flood short; the rule is the same.
    c.sh.maxGatheredBytes = 16 << 20;
    QvShell::Result r = c.run("child flood");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_GE(r.output.size(), c.sh.maxGatheredBytes);
    EXPECT_LE(r.output.size(), c.sh.maxGatheredBytes + (64 << 20));
    EXPECT_NE(r.output.find("输出超过上限 16777216B, 已终止: child", c.sh.maxGatheredBytes), std::string::npos);
    r = c.run("child flood | child cat");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("输出超过上限 16777216B, 已终止", c.sh.maxGatheredBytes), std::string::npos);
    // A stage run inside the shell takes a spilled input as text, within the same bound.
    r = c.run("head -c 20000000 /dev/zero | { wc -c; }; echo $?; head -c 20000000 /dev/zero | read -r x; echo $?; "
              "head -c 1000 /dev/zero | { wc -c; }");
    EXPECT_EQ(r.output, "输出超过上限 16777216B, 已终止\n1\n输出超过上限 16777216B, 已终止\n1\n1000\n");
    r = c.run("child args one > out.txt; child args two >> out.txt; child stderr e 2> err.txt; echo $?");
    EXPECT_EQ(r.output, "0\n");
    EXPECT_EQ(qvTestReadFile(dir.path() + "/out.txt"), "one\ntwo\n");
    EXPECT_EQ(qvTestReadFile(dir.path() + "/err.txt"), "e\n");
    r = c.run("child stderr both &> both.txt; child args x > /no/such/dir/f; echo $?");
    EXPECT_EQ(qvTestReadFile(dir.path() + "/both.txt"), "both\n");
    EXPECT_EQ(r.output, "重定向目标打不开: /no/such/dir/f\n1\n");
}

TEST(QvShellProgram, ScriptsRunInTheInterpreterWhenTheyAreShellText)
{
    QvTestTempDir dir("qvscript");
    ChildShell c(dir.path());
    qvTestWriteFile(dir.path() + "/s.sh", "#!/bin/bash\ncd /; x=2; shift; f() { echo f$1; }; echo in $1; exit 3\n");
    qvTestWriteFile(dir.path() + "/py", "#!/usr/bin/env python3\nprint('python ran')\n");
    qvTestWriteFile(dir.path() + "/bad.sh", "#!/bin/sh\nif then\n");
    chmod((dir.path() + "/py").c_str(), 0755);
    QvShell::Result r = c.run("x=1; ./s.sh a b; echo $? $x $PWD; f z");
    EXPECT_EQ(r.output, "in b\n3 1 " + dir.path() + "\nfz\n");
    r = c.run("./py");
    EXPECT_EQ(r.output, "python ran\n");
    r = c.run("./bad.sh; echo after");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.error.find("syntax error"), std::string::npos) << r.error;
}

// The cancel flag is written from another thread while a child runs.
TEST(QvShellProgramThreads, CancelKillsTheChildren)
{
    for (const char* script : {"child hang cancel-one", "child hang cancel-pipe | child cat cancel-pipe"}) {
        ChildShell c;
        std::atomic<bool> done{false};
        const std::string marker = std::string(script).find("pipe") != std::string::npos ? "cancel-pipe" : "cancel-one";
        std::thread canceller([&] {
            while (!done && processesWith(marker) == 0)
                std::this_thread::yield();
            c.sh.cancelled = true;
        });
        const QvShell::Result r = c.sh.exec(std::string(script) + "; echo after", true);
        done = true;
        canceller.join();
        EXPECT_EQ(r.exitCode, 130) << script;
        EXPECT_EQ(r.output.find("after"), std::string::npos) << script;
        EXPECT_EQ(processesWith(marker), 0) << script;
    }
}

namespace {

// Waits at most thirty seconds for the condition.
template <typename Condition>
bool eventually(Condition condition)
{
    for (int i = 0; i < 3000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

} // namespace

// Background jobs run on threads of their own, and end with the run that started them.
TEST(QvShellProgramThreads, BackgroundJobsEndWithTheirRun)
{
    ChildShell c;
    // A copy of the variables of its own; its program is stopped when the line ends.
    QvShell::Result r = c.run("x=1; { x=2; child hang bg-one; } & echo started $x");
    EXPECT_EQ(r.output, "started 1\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(c.sh.hasRunningBackgroundJobs());
    EXPECT_EQ(processesWith("bg-one"), 0);

    // The run's deadline reaches the job too.
    c.sh.timeoutMs = 300;
    r = c.run("child hang bg-two & child hang fg-two");
    EXPECT_EQ(r.exitCode, 124);
    EXPECT_FALSE(c.sh.hasRunningBackgroundJobs());
    EXPECT_EQ(processesWith("bg-two"), 0);

    // A cancel of the run stops the jobs it started.
    c.sh.timeoutMs = 0;
    std::thread canceller([&] {
        eventually([] { return processesWith("bg-three") == 1; });
        c.sh.cancelled = true;
    });
    r = c.sh.exec("child hang bg-three & while :; do child status 0; done", true);
    canceller.join();
    EXPECT_EQ(r.exitCode, 130);
    EXPECT_FALSE(c.sh.hasRunningBackgroundJobs());
    EXPECT_EQ(processesWith("bg-three"), 0);
}

// Commands that come into being only while the line runs get the policy's verdict too.
TEST(QvShellProgram, RunTimePolicyJudgesExpandedAndWrappedCommands)
{
    ChildShell c;
    c.sh.policy.addProgram("QvShellChild", {"child"}, CmdCategory::Dangerous, {}, {}, {});
    const char* const refused[] = {
        "child args x",
        "eval 'child args x'",
        "x=child; $x args x",
        "env A=1 child args x",
        "command child args x",
        "nice -n 5 timeout 5 child args x",
        "find / -maxdepth 0 -exec child args x \\;",
        "echo a | child cat",
    };
    for (const char* script : refused) {
        const QvShell::Result r = c.run(std::string(script) + "; echo status $?");
        EXPECT_NE(r.output.find("危险命令, 不放行"), std::string::npos) << script << ": " << r.output;
        EXPECT_EQ(r.output.find("x\n"), std::string::npos) << script << ": " << r.output;
    }
    QvShell::Result r = c.run("y=$(child args x); echo \"[$y] $?\"");
    EXPECT_EQ(r.output, "[] 126\n");
    r = c.run("env true; echo $?");
    EXPECT_EQ(r.output, "0\n");
}

// A pipeline of programs expands its words once, whether it runs as processes or, with a stage
// the policy refuses, stage by stage; and each stage expands them in its own isolation.
TEST(QvShellProgram, PipelineWordsExpandOnce)
{
    QvTestTempDir dir("qvonce");
    for (const bool refuse : {false, true}) {
        ChildShell c(dir.path());
        if (refuse)
            c.sh.policy.addProgram("QvShellChild", {"child"}, CmdCategory::Dangerous, {}, {}, {});
        std::remove(dir.file("log").c_str());
        const QvShell::Result r = c.run("unset x; child args $(echo x >> log) ${x=set} | child cat; echo ${x-unset}");
        EXPECT_EQ(qvTestReadFile(dir.file("log")), "x\n") << "refused " << refuse;
        EXPECT_EQ(r.output.substr(r.output.size() - 6), "unset\n") << r.output;
        EXPECT_EQ(r.output.find("危险命令, 不放行") != std::string::npos, refuse) << r.output;
    }
}

namespace {

// A workspace, a trusted directory and a place outside every zone, none of them inside the
// temporary directories (which are writable under every profile).
struct ZoneDirs
{
    std::string base;
    std::string workspace;
    std::string trusted;
    std::string outside;
    // Why the test cannot run here; empty when it can.
    std::string missing;
    ZoneDirs()
    {
        const std::string root = qvTestBaseOutsideTemps();
        missing = !qvLandlockAvailable() ? "the kernel offers no Landlock"
            : root.empty()               ? "no writable directory outside the temporary ones"
                                         : "";
        if (!missing.empty())
            return;
        base = root + "/landlock-" + std::to_string(getpid());
        workspace = base + "/ws";
        trusted = base + "/trusted";
        outside = base + "/out";
        for (const std::string* dir : {&workspace, &trusted, &outside})
            std::filesystem::create_directories(*dir);
    }
    ~ZoneDirs()
    {
        std::error_code ignored;
        if (!base.empty())
            std::filesystem::remove_all(base, ignored);
    }
    void configure(QvShell& sh) const
    {
        sh.policy.config.zone.rootDir = workspace;
        sh.policy.config.zone.trustedDirs = {{trusted, false}};
    }
};

} // namespace

// The policy cannot know what a program writes: the kernel confines it to the writable zones.
TEST(QvShellProgram, ChildrenWriteOnlyInsideTheWritableZones)
{
    ZoneDirs dirs;
    if (!dirs.missing.empty())
        GTEST_SKIP() << dirs.missing;
    // The shell's private temporary directory, and another one beside it that is not its own.
    QvTestTempDir temp("qvll");
    QvTestTempDir foreign("qvll");
    qvTestWriteFile(dirs.outside + "/keep", "k");
    const std::string denied = std::strerror(EACCES);
    struct Case
    {
        PermissionProfile profile;
        bool outsideWritable;
        std::string command;
        std::string expected;
    };
    const Case cases[] = {
        {ProfileStandard, false, "child write " + dirs.workspace + "/f", "ok"},
        {ProfileStandard, false, "child write sub/../g", "ok"},
        {ProfileStandard, false, "child write " + temp.path() + "/f", "ok"},
        {ProfileStandard, false, "child write " + foreign.path() + "/f", denied},
        {ProfileStandard, false, "child write /dev/null", "ok"},
        {ProfileStandard, false, "child write /dev/stdout", "xok"},
        {ProfileStandard, false, "child write " + dirs.outside + "/f", denied},
        {ProfileStandard, false, "child remove " + dirs.outside + "/keep", denied},
        {ProfileStandard, false, "child write " + dirs.trusted + "/f", denied},
        {ProfileStandard, false, "child write " + dirs.outside + "/f | child cat", denied},
        {ProfileLoose, false, "child write " + dirs.trusted + "/f", "ok"},
        {ProfileLoose, false, "child write " + dirs.outside + "/f", denied},
        {ProfileLoose, true, "child write " + dirs.outside + "/f", "ok"},
    };
    for (const Case& test : cases) {
        ChildShell c(dirs.workspace);
        dirs.configure(c.sh);
        c.sh.policy.config.privateTemp = temp.path();
        c.sh.policy.config.applyProfile(test.profile);
        if (test.outsideWritable)
            c.sh.policy.config.outsideAccess |= AccessWrite;
        std::filesystem::create_directories(dirs.workspace + "/sub");
        const QvShell::Result r = c.run(test.command);
        EXPECT_EQ(r.output, test.expected + "\n") << test.command << " " << r.error;
    }
    EXPECT_TRUE(QvFileInfo(dirs.outside + "/keep").exists());
    // Without a workspace the shell is no terminal's, and nothing is confined.
    ChildShell bare(dirs.workspace);
    EXPECT_EQ(bare.run("child write " + dirs.outside + "/bare").output, "ok\n");
}

// A background job's children are confined like the line's own.
TEST(QvShellProgramThreads, BackgroundJobsAreConfinedToo)
{
    ZoneDirs dirs;
    if (!dirs.missing.empty())
        GTEST_SKIP() << dirs.missing;
    ChildShell c(dirs.workspace);
    dirs.configure(c.sh);
    c.run("child write " + dirs.outside + "/bg & child write " + dirs.workspace + "/bg & wait");
    EXPECT_TRUE(QvFileInfo(dirs.workspace + "/bg").exists());
    EXPECT_FALSE(QvFileInfo(dirs.outside + "/bg").exists());
}
