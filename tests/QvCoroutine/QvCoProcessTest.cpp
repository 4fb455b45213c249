/*
 * Runs real child programs through QvCoProcess inside a coroutine and turns each wait's outcome
 * into one line of text, so exit code, exit status and both channels are compared in one go. The
 * lines go into variables of the test and are compared after qvTestCoFinish has seen the coroutine
 * end. An assertion that fails inside a coroutine body leaves only that lambda, so the comparison
 * at the end also shows how far the body got.
 */
#include "QvCoroutine/QvCoProcess.h"
#include "tests/QvCoroutine/QvCoTestUtil.h"
#include "tests/common/QvTestBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One line per outcome: "ok <code> <status> [<stdout>] [<stderr>]" or "error <text>".
std::string describeRun(const QvResult<QvCoProcessResult>& r)
{
    if (!r.isOk())
        return "error " + r.errorMessage();
    const QvCoProcessResult& v = r.value();
    return "ok " + std::to_string(v.exitCode) + " " + std::to_string(int(v.exitStatus)) + " ["
        + str_fromUtf8(v.standardOutput) + "] [" + str_fromUtf8(v.standardError) + "]";
}

TEST(QvCoProcess, RealChildrenEndAsTheyShould)
{
    struct Case
    {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        std::string input; // written, then the input is closed; empty: nothing written
        std::string want;
    };
    const std::vector<Case> cases = {
        {"cat echoes its input", "/bin/cat", {}, "through cat", "ok 0 0 [through cat] []"},
        {"both channels and an exit code", "/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, "",
            "ok 3 0 [out] [err]"},
        {"killed by a signal is a crash exit, not an error", "/bin/sh", {"-c", "kill -9 $$"}, "", "ok 9 1 [] []"},
        {"a missing program", "/nonexistent/program", {}, "", "error failed to start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        bool started = false;
        auto co = qvTestSpawn([&] {
            QvCoProcess process;
            started = process.start(c.program, c.args);
            // cat ends only at the end of its input: without the close it would keep reading and
            // the wait would run into its 30000 limit.
            if (!c.input.empty()) {
                process.write(QvByteArray(c.input.data(), int(c.input.size())));
                process.closeWriteChannel();
            }
            got = describeRun(process.waitForFinished(30000));
        });
        ASSERT_TRUE(qvTestCoFinish({co}));
        // The prefix of the wanted text says whether start() should succeed: "ok 9 1 [] []"
        // expects true, "error failed to start" expects false.
        EXPECT_EQ(started, c.want.rfind("ok", 0) == 0);
        EXPECT_EQ(got, c.want); // a crash reports the signal as its code
    }
}

TEST(QvCoProcess, TimeOutLeavesTheChildToBeCollectedLater)
{
    std::vector<std::string> got;
    auto co = qvTestSpawn([&] {
        QvCoProcess process;
        ASSERT_TRUE(process.start("/bin/sh", {"-c", "read line; echo got $line"}));
        // The shell blocks in read until a line arrives, so this wait must time out. The child has
        // to survive that, because the next lines still talk to it.
        got.push_back(describeRun(process.waitForFinished(50)));
        EXPECT_NE(process.state(), 0);
        process.write(QvByteArray("go\n", 3));
        got.push_back(describeRun(process.waitForFinished(-1)));
        got.push_back(describeRun(process.waitForFinished(0))); // again: same end, output taken
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(got, (std::vector<std::string>{"error timeout", "ok 0 0 [got go\n] []", "ok 0 0 [] []"}));
}

TEST(QvCoProcess, NeverStartedAndMergedChannels)
{
    std::vector<std::string> got;
    auto co = qvTestSpawn([&] {
        QvCoProcess idle;
        got.push_back(describeRun(idle.waitForFinished(30000)));
        QvCoProcess merged;
        merged.setProcessChannelMode(QvProcess::MergedChannels);
        // Each printf ends before the next begins and both channels share one stream, so b lands
        // between a and c and the error channel stays empty.
        ASSERT_TRUE(merged.start("/bin/sh", {"-c", "printf a; printf b >&2; printf c"}));
        got.push_back(describeRun(merged.waitForFinished(30000)));
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(got, (std::vector<std::string>{"ok -1 0 [] []", "ok 0 0 [abc] []"}));
}

} // namespace
