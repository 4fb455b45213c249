/*
 * Runs real shell commands through a virtual terminal and checks its refusals, cancelling,
 * variables and working directory. Each test builds a terminal on a temporary directory of its own
 * and passes run() a callback that records the outcome. Refusals can be read as soon as run()
 * returns, while a started command is waited for with pumpUntil. A terminal runs one command at a
 * time, so the first must end before another is accepted.
 */
#include "binary/qvworker/tool/QvVirtualTerminal.h"

#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

namespace {

// Counts the calls, so a test can tell no answer from one or several. The callback holds a pointer
// to this object, which has to stay in place until the command has ended.
struct Completion
{
    int calls = 0;
    bool ok = false;
    std::string output;
    std::string status;
    QvVirtualTerminal::Callback callback()
    {
        return [this](bool o, const std::string& out, const std::string& st) {
            ++calls;
            ok = o;
            output = out;
            status = st;
        };
    }
};

// dir is declared before terminal, so the directory outlives the terminal that has it as root.
struct Terminal
{
    QvTestTempDir dir;
    QvVirtualTerminal terminal;
    Terminal()
    {
        QvVirtualTerminalConfig config;
        config.zone.rootDir = dir.path();
        config.extraMap = {{"QV_EXTRA", "from-config"}};
        terminal.setTerminalConfig(config);
        // Status texts as with Landlock, whatever this kernel offers.
        terminal.setLandlockAvailable(true);
    }
};

} // namespace

TEST(QvVirtualTerminalThread, BusyAndEmptyRefusals)
{
    Terminal t;
    Completion empty;
    const QvResult<void> none = t.terminal.run("", 1000, empty.callback());
    EXPECT_EQ(none.errorMessage(), "命令为空");
    EXPECT_EQ(empty.calls, 0);
    EXPECT_FALSE(t.terminal.cancel());

    Completion first;
    ASSERT_FALSE(t.terminal.run("sleep 30", 0, first.callback()).isError());
    EXPECT_TRUE(t.terminal.info().busy);
    Completion second;
    const std::string busy = "这个终端同时只能跑一条命令: `sleep 30` 还在跑。等它结束(或给命令设更短的 timeout_ms)再来";
    // A busy refusal arrives twice, as the return value and through the callback before run()
    // returns; an empty command is reported by the return value alone.
    EXPECT_EQ(t.terminal.run("echo x", 1000, second.callback()).errorMessage(), busy);
    EXPECT_EQ(second.calls, 1);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.output, "");
    EXPECT_EQ(second.status, busy);

    EXPECT_TRUE(t.terminal.cancel());
    ASSERT_TRUE(pumpUntil([&] { return first.calls == 1; }, 30000));
    EXPECT_EQ(first.status, "命令已被取消");
    EXPECT_FALSE(t.terminal.info().busy);
}

TEST(QvVirtualTerminalThread, EnvironmentAndDirectory)
{
    Terminal t;
    EXPECT_FALSE(t.terminal.setEnv("", "x", true));
    EXPECT_TRUE(t.terminal.setEnv("QV_ONE", "1", true));
    // Names match whatever their case and the first spelling stays: qv_one=2 changes the value of
    // QV_ONE.
    EXPECT_TRUE(t.terminal.setEnv("qv_one", "2", true));
    EXPECT_EQ(t.terminal.env(), (std::map<std::string, std::string>{{"QV_EXTRA", "from-config"}, {"QV_ONE", "2"}}));
    EXPECT_TRUE(t.terminal.unsetEnv("Qv_Extra"));
    EXPECT_FALSE(t.terminal.unsetEnv("QV_NONE"));

    std::string error;
    EXPECT_FALSE(t.terminal.changeDir("missing", error));
    EXPECT_EQ(error, "不是目录: " + t.dir / "missing");
    ASSERT_TRUE(t.dir.save("f", ""));
    EXPECT_FALSE(t.terminal.changeDir("f", error));
    std::string cwd;
    // Both failed changes leave the terminal in its root directory.
    EXPECT_TRUE(t.terminal.printDir(cwd));
    EXPECT_EQ(cwd, t.dir.path());

    // Children see the terminal's variables.
    Completion run;
    ASSERT_FALSE(t.terminal.run("env | grep '^QV_ONE='; echo $QV_ONE", 5000, run.callback()).isError());
    ASSERT_TRUE(pumpUntil([&] { return run.calls == 1; }, 30000));
    EXPECT_TRUE(run.ok) << run.status;
    EXPECT_EQ(run.output, "QV_ONE=2\n2\n");
}
