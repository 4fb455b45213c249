/*
 * Checks how the manager picks its level, filters records, keeps its module table, formats console
 * lines and ends the process on a fatal record. Whatever depends on the start or end of a process
 * runs in a child, either the QvLogProbe helper or a death test; the rest captures the console in
 * this process. The manager is shared, so consoleLine puts the configuration back and the fixture
 * puts the level back. Modules added here stay registered.
 */
#include "QvCore/QvLogManager.h"

#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct ChildResult
{
    std::string output;
    // A wait status, not a plain exit code: 0 means a normal exit with code 0, and other values
    // are taken apart with WIFEXITED and WEXITSTATUS.
    int status = -1;
};

// The prefix stands before the program in the shell command, so a variable set there reaches the
// child and leaves this process alone.
ChildResult runProbe(const std::string& envPrefix, const std::string& mode)
{
    ChildResult result;
    result.output = qvTestRun(envPrefix + " " QV_TEST_BINARY_DIR "/helpers/QvLogProbe " + mode, &result.status);
    return result;
}

// Captures what the manager prints for one record, restoring the settings it changes.
std::string consoleLine(int module, int level, const std::string& text, bool consoleTime = false)
{
    QvLogManager* log = QvLogManager::instance();
    QvLogConfig saved = log->config();
    QvLogConfig config = saved;
    config.consoleTime = consoleTime;
    log->setConfig(config);
    // The capture is given the current level, so the filter a test has set still decides what is
    // printed.
    QvTestConsole console(log->logLevel());
    log->log(module, level, text);
    std::string out = console.take();
    log->setConfig(saved);
    return out;
}

class QvLogManagerTest : public testing::Test
{
protected:
    void SetUp() override { m_savedLevel = QvLogManager::instance()->logLevel(); }
    void TearDown() override { QvLogManager::instance()->setLogLevel(m_savedLevel); }
    int m_savedLevel = 0;
};

} // namespace

TEST(QvLogManagerEnv, LevelIsReadOnceFromTheEnvironment)
{
    // Case and surrounding blanks do not matter, so ' INFO ' gives 1. Names may be shortened, as
    // ERR or w, and numbers count from 0 to 4. The rest falls back to 0: 5, -1, x and verbose.
    const struct
    {
        const char* env;
        int level;
    } cases[] = {{"env -u QV_LOG_LEVEL", 0}, {"QV_LOG_LEVEL=", 0}, {"QV_LOG_LEVEL=' INFO '", 1}, {"QV_LOG_LEVEL=w", 2},
        {"QV_LOG_LEVEL=3", 3}, {"QV_LOG_LEVEL=5", 0}, {"QV_LOG_LEVEL=x", 0}, {"QV_LOG_LEVEL=' Warning\t'", 2},
        {"QV_LOG_LEVEL=+3", 3}, {"QV_LOG_LEVEL=-1", 0}, {"QV_LOG_LEVEL=verbose", 0}, {"QV_LOG_LEVEL=ERR", 3},
        {"QV_LOG_LEVEL=f", 4}, {"QV_LOG_LEVEL=debug", 0}, {"QV_LOG_LEVEL=4", 4}, {"QV_LOG_LEVEL=warn", 2},
        {"QV_LOG_LEVEL=i", 1}};
    // The level is read once per process, so each case needs a new child.
    for (const auto& c : cases) {
        ChildResult r = runProbe(c.env, "level");
        EXPECT_EQ(r.status, 0) << c.env;
        EXPECT_EQ(r.output, "level=" + std::to_string(c.level) + "\n") << c.env;
    }
}

TEST(QvLogManagerEnv, LoggingAfterTeardownDoesNothing)
{
    ChildResult r = runProbe("env -u QV_LOG_LEVEL", "after-exit");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
    // The second line shows that the process got past the late logging call, and nothing else was
    // printed.
    EXPECT_EQ(r.output, "alive\nsurvived\n");
}

TEST_F(QvLogManagerTest, ConsoleLinesCarryTheLevelPrefix)
{
    QvLogManager::instance()->setLogLevel(0);
    EXPECT_EQ(consoleLine(0, 0, "plain debug"), "plain debug\n");
    EXPECT_EQ(consoleLine(0, 1, "plain info"), "plain info\n");
    EXPECT_EQ(consoleLine(0, 2, "disk almost full"), "[WARNING] disk almost full\n");
    EXPECT_EQ(consoleLine(0, 3, "broken"), "[ERROR] broken\n");
    EXPECT_EQ(consoleLine(0, 1, ""), "\n");
    EXPECT_STREQ(QvLogManager::getLevelPrefix(4), "[FATAL]");
    // Info has no prefix and neither does a level out of range. Both give null, so a caller must
    // test the result before using it.
    EXPECT_EQ(QvLogManager::getLevelPrefix(1), nullptr);
    EXPECT_EQ(QvLogManager::getLevelPrefix(5), nullptr);
}

TEST_F(QvLogManagerTest, ConsoleTimeOfDay)
{
    QvLogManager::instance()->setLogLevel(0);
    std::string line = consoleLine(0, 2, "disk almost full", true);
    // The match covers the whole output, newline included, so extra text before or after the line
    // fails. Seconds may start with 6 to allow a leap second.
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        line, "\\[[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9][0-9][0-9]\\] \\[WARNING\\] disk almost full\n"))
        << line;
}

TEST_F(QvLogManagerTest, LevelFilterAndUnknownModules)
{
    QvLogManager* log = QvLogManager::instance();
    log->setLogLevel(3);
    EXPECT_EQ(consoleLine(0, 2, "dropped"), "");
    EXPECT_EQ(consoleLine(0, 3, "kept"), "[ERROR] kept\n");
    // A module never added swallows everything, even a fatal record: the process goes on.
    EXPECT_EQ(consoleLine(7, 4, "nowhere"), "");
    log->setLogLevel(9);
    // Levels outside 0 to 4 are ignored, not clamped: after 9 and after -1 the level is still 3.
    EXPECT_EQ(log->logLevel(), 3);
    log->setLogLevel(-1);
    EXPECT_EQ(log->logLevel(), 3);
}

TEST_F(QvLogManagerTest, ModuleTable)
{
    QvLogManager* log = QvLogManager::instance();
    log->setLogLevel(0);
    EXPECT_EQ(log->moduleName(0), "General");
    EXPECT_EQ(log->moduleConfig(0).flags, QvLogModuleConfig::Console);
    EXPECT_EQ(log->moduleName(42), "");
    // Asking about an unknown module gives an empty name and no flags, which looks the same as a
    // module with all output off.
    EXPECT_EQ(log->moduleConfig(42).flags, 0);

    log->setModuleConfig(43, {"Ghost", 2}); // unregistered: ignored
    EXPECT_EQ(log->moduleName(43), "");

    log->addModule(42, {"Agent", 0});
    EXPECT_EQ(log->moduleName(42), "Agent");
    EXPECT_EQ(consoleLine(42, 2, "silent"), "");
    log->setModuleConfig(42, {"Agent2", QvLogModuleConfig::Console});
    EXPECT_EQ(log->moduleConfig(42).name, "Agent2");
    EXPECT_EQ(consoleLine(42, 2, "loud"), "[WARNING] loud\n");
    // Adding an id that exists replaces its entry, flags included, so the console output turned on
    // above is off again.
    log->addModule(42, {"Replaced", 0});
    EXPECT_EQ(log->moduleName(42), "Replaced");
    EXPECT_EQ(consoleLine(42, 2, "silent again"), "");
}

TEST_F(QvLogManagerTest, FormattedRecordAndItem)
{
    QvLogManager::instance()->setLogLevel(0);
    QvTestConsole console;
    QvLogManager::instance()->logFmt(0, 3, "code %d: %s", 7, "bad");
    EXPECT_EQ(console.take(), "[ERROR] code 7: bad\n");

    auto item = QvLogItem::makeLog(3, 2, "t");
    EXPECT_EQ(item->module, 3);
    EXPECT_EQ(item->level, 2);
    EXPECT_EQ(item->text, "t");
    // The time is in milliseconds since 1970. A value in seconds would have about ten digits and
    // fail this bound.
    EXPECT_GT(item->time, 1600000000000LL);
}

// Eight threads write 300 lines each, with a tail of 40 to 89 characters. The changing length lets
// the comparison below notice a line that was cut or mixed with another.
TEST_F(QvLogManagerTest, LinesOfConcurrentThreadsStayWhole)
{
    const int threads = 8;
    const int perThread = 300;
    std::string captured;
    {
        QvTestConsole console;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([t] {
                for (int i = 0; i < perThread; ++i)
                    QvLogManager::instance()->log(0, 2,
                        "thread " + std::to_string(t) + " line " + std::to_string(i) + " "
                            + std::string(static_cast<size_t>(40 + i % 50), 'x'));
            });
        for (std::thread& w : workers)
            w.join();
        captured = console.take();
    }
    // The number expected next from each thread. A lost, repeated or swapped line breaks the
    // sequence.
    std::vector<int> next(threads, 0);
    size_t pos = 0;
    int lines = 0;
    while (pos < captured.size()) {
        size_t end = captured.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = captured.substr(pos, end - pos);
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "[WARNING] thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        EXPECT_EQ(i, next[t]++) << line; // each thread's records in its own order
        EXPECT_EQ(line,
            "[WARNING] thread " + std::to_string(t) + " line " + std::to_string(i) + " "
                + std::string(static_cast<size_t>(40 + i % 50), 'x'));
        ++lines;
        pos = end + 1;
    }
    // The sequence check cannot see lines missing at the end of a thread's run; the total of 2400
    // can.
    EXPECT_EQ(lines, threads * perThread);
}

TEST(QvLogManagerDeathTest, FatalIsPrintedThenAborts)
{
    // A death test matches standard error only, so the child first sends its standard output
    // there.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            QvLogManager::instance()->setLogLevel(3);
            QvLogManager::instance()->log(0, 4, "the end");
        },
        testing::KilledBySignal(SIGABRT), "^\\[FATAL\\] the end\n$");
}
