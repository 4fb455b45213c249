// What the kernel's Landlock offers is reported once per process in the agent log, never on the
// console of a program that embeds the agent core: the probe runs in a child program of its own.
#include "binary/qvworker/tool/QvLandlock.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

namespace {

struct ProbeRun
{
    int code = -1;
    std::string out;
    std::string err;
};

// The probe program, with the directory of its agent log when one is given.
ProbeRun runLandlockProbe(const std::string& logDir)
{
    QvTestTempDir capture("qvprobe");
    std::string command = qvTestShellQuote(std::string(QV_TEST_BINARY_DIR) + "/helpers/QvLandlockProbe");
    if (!logDir.empty())
        command += " " + qvTestShellQuote(logDir);
    int status = -1;
    ProbeRun run;
    run.out = qvTestRun(command + " 2>" + qvTestShellQuote(capture.file("err")), &status);
    run.err = capture.load("err");
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace

TEST(QvLandlock, TheNoticeGoesOnceToTheAgentLogAndNeverToTheConsole)
{
    const ProbeRun bare = runLandlockProbe("");
    EXPECT_EQ(bare.code, 0);
    EXPECT_EQ(bare.out, "") << "a program that keeps no agent log prints nothing";
    EXPECT_EQ(bare.err, "");

    QvTestTempDir logs("qvprobelog");
    const ProbeRun kept = runLandlockProbe(logs.path());
    EXPECT_EQ(kept.code, 0);
    EXPECT_EQ(kept.out, "");
    EXPECT_EQ(kept.err, "");
    const std::string log = logs.load("Agent.log");
    const std::string notice = "Landlock: " + qvLandlockFeatures(qvLandlockAbi()) + "\n";
    const size_t at = log.find(notice);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("Landlock", at + notice.size()), std::string::npos) << "probed twice, reported once:\n" << log;
}
