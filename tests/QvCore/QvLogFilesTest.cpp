/*
 * Checks the manager's file output: names, appending, daily split, flushing, failures and
 * observers. Most tests point module 41 at a temporary directory through configure, log a few
 * records, flush by hand or by timer, and compare the file with what fileTexts reads back. The
 * manager is shared by the whole process, so the fixture resets it after each test. Cases that
 * could hang or must abort run in a child process.
 */
#include "QvCore/QvLogManager.h"

#include "QvCore/QvEventLoop.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvString.h"
#include "QvCore/QvTimer.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

constexpr int FileModule = 41;

// Puts the process-wide manager back the way the other tests expect it.
class QvLogFiles : public ::testing::Test
{
protected:
    void TearDown() override
    {
        QvLogManager* log = QvLogManager::instance();
        log->setModuleConfig(FileModule, QvLogModuleConfig("Files", 0));
        log->setModuleConfig(0, QvLogModuleConfig("General", QvLogModuleConfig::Console));
        log->setConfig(QvLogConfig());
        // The daily tests install sources that capture a local string by reference. One left in
        // place would read a dead variable in a later test that splits by day.
        log->setDailyStampSource({});
    }

    // The directory goes in before the File flag, because setting that flag is what opens the
    // file. With an interval of 0 the tests flush by hand.
    static void configure(const std::string& dir, bool dailySplit, int flushIntervalMs)
    {
        QvLogConfig config;
        config.dir = dir;
        config.dailySplit = dailySplit;
        config.flushIntervalMs = flushIntervalMs;
        QvLogManager::instance()->setConfig(config);
        QvLogManager::instance()->addModule(FileModule, QvLogModuleConfig("Agent", 0));
        QvLogManager::instance()->setModuleConfig(FileModule, QvLogModuleConfig("Agent", QvLogModuleConfig::File));
    }

    // Timers need a running loop, and the test thread has none of its own. This runs one for about
    // ms milliseconds.
    static void runLoop(int ms)
    {
        QvEventLoop loop;
        QvTimer::singleShot(ms, [&loop] { loop.quit(); });
        loop.exec();
    }
};

// The texts of a log file, each line checked for the "[yyyy-MM-dd HH:mm:ss zzz] " stamp.
std::vector<std::string> fileTexts(const std::string& path)
{
    std::vector<std::string> texts;
    const std::string content = qvTestReadFile(path);
    size_t start = 0;
    // Only lines closed by a newline are collected; an unfinished tail is left out.
    for (size_t nl; (nl = content.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = content.substr(start, nl - start);
        int y, mo, d, h, mi, s, ms, used = 0;
        // The stamp is 26 characters with its last space: 1 for the bracket, 10 for the date, 1, 8
        // for the time, 1, 3, 1 and 1. %n stores that position without adding to the 7
        // conversions. A field with too few digits ends earlier, so the line is marked unstamped
        // instead of being cut at the wrong place.
        if (std::sscanf(line.c_str(), "[%4d-%2d-%2d %2d:%2d:%2d %3d] %n", &y, &mo, &d, &h, &mi, &s, &ms, &used) == 7
            && used == 26)
            texts.push_back(line.substr(26));
        else
            texts.push_back("unstamped: " + line);
    }
    return texts;
}

using Texts = std::vector<std::string>;

// Several observers append to one list, so the list shows the order of delivery among them as well
// as the records.
class Observer : public QvObject
{
public:
    Observer(std::string name, std::vector<std::pair<std::string, std::shared_ptr<QvLogItem>>>* seen)
        : m_name(std::move(name)), m_seen(seen)
    {}

    bool event(QvEvent* e) override
    {
        if (e->type() == QvEvent::Log)
            m_seen->emplace_back(m_name, static_cast<QvLogEvent*>(e)->item);
        return QvObject::event(e);
    }

private:
    std::string m_name;
    // Not owned: the list must outlive the observer. Its shared pointers keep each record alive
    // after the event that carried it is gone.
    std::vector<std::pair<std::string, std::shared_ptr<QvLogItem>>>* m_seen;
};

} // namespace

TEST_F(QvLogFiles, NamedAfterTheModuleAndAppendedOnRestart)
{
    QvTestTempDir dir;
    // The line is written before the manager opens the file, so a file that was truncated on
    // opening would lose it.
    qvTestWriteFile(dir / "Agent.log", "[2020-01-01 00:00:00 000] from the last run\n");
    configure(dir.path(), false, 0);
    QvLogManager::instance()->log(FileModule, 2, "disk almost full");
    EXPECT_EQ(fileTexts(dir / "Agent.log"), Texts{"from the last run"}); // buffered until the flush
    QvLogManager::instance()->flushFile();
    EXPECT_EQ(fileTexts(dir / "Agent.log"), (Texts{"from the last run", "disk almost full"}));

    // Configuring again while the file is open keeps that file.
    const std::string out = stdoutOf([&] {
        QvLogManager::instance()->setModuleConfig(FileModule, QvLogModuleConfig("Agent", QvLogModuleConfig::File));
    });
    EXPECT_NE(out.find("allready open"), std::string::npos) << out;
}

TEST_F(QvLogFiles, DailySplitFollowsTheDate)
{
    QvTestTempDir dir;
    std::string today = "20261214";
    // The lambda reads today by reference, so assigning to the string moves the date without
    // waiting for midnight.
    QvLogManager::instance()->setDailyStampSource([&today] { return today; });
    configure(dir.path() + "/", true, 0);
    QvLogManager::instance()->log(FileModule, 1, "before midnight");
    QvLogManager::instance()->flushFile();
    // The date is looked at when the buffer is flushed, not when the record is made. This line is
    // logged on the 14th and ends up in the file of the 15th.
    QvLogManager::instance()->log(FileModule, 1, "made late, flushed after midnight");
    today = "20261215";
    QvLogManager::instance()->flushFile();
    QvLogManager::instance()->log(FileModule, 1, "next day");
    QvLogManager::instance()->flushFile();
    EXPECT_EQ(fileTexts(dir / "Agent-20261214.log"), Texts{"before midnight"});
    EXPECT_EQ(fileTexts(dir / "Agent-20261215.log"), (Texts{"made late, flushed after midnight", "next day"}));
    EXPECT_FALSE(QvFileInfo::exists(dir / "Agent.log"));
}

TEST_F(QvLogFiles, MissingDirectoryLosesRecordsSilently)
{
    QvTestTempDir dir;
    configure(dir / "later", false, 0);
    QvLogManager::instance()->log(FileModule, 1, "lost");
    QvLogManager::instance()->flushFile();
    // Creating the directory is not enough: neither log nor flushFile tries to open the file
    // again.
    ASSERT_EQ(::mkdir((dir / "later").c_str(), 0755), 0);
    QvLogManager::instance()->log(FileModule, 1, "lost too");
    QvLogManager::instance()->flushFile();
    EXPECT_FALSE(QvFileInfo::exists(dir / "later/Agent.log"));
    // Setting the module's configuration once more makes the manager try again, and from here on
    // records are kept.
    QvLogManager::instance()->setModuleConfig(FileModule, QvLogModuleConfig("Agent", QvLogModuleConfig::File));
    QvLogManager::instance()->log(FileModule, 1, "kept");
    QvLogManager::instance()->flushFile();
    EXPECT_EQ(fileTexts(dir / "later/Agent.log"), Texts{"kept"});
}

// QvFile refuses to write among the resources and warns while the manager holds its mutex; the
// warning is logged once the mutex is free. A child does it, bounded by timeout(1), since a
// manager that waited for its own mutex would never return.
TEST(QvLogFilesInResources, OpeningWarnsAfterTheMutexIsReleased)
{
    QvTestTempDir dir;
    int status = -1;
    const std::string out =
        qvTestRun("timeout 60 " QV_TEST_BINARY_DIR "/helpers/QvLogProbe resource-dir " + dir.path(), &status);
    // timeout exits with a code other than 0 when the time runs out, so a hanging child fails here
    // instead of blocking the suite.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
    std::vector<std::string> warnings;
    for (const std::string& line : str_split(out, "\n"))
        if (line.rfind("[WARNING] ", 0) == 0)
            warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 2u) << out;
    EXPECT_NE(warnings[0].find(":/logs/Agent.log"), std::string::npos) << warnings[0];
    // The second warning names the file of the 2nd, so opening the next day's file takes the same
    // care with the mutex as the first opening.
    EXPECT_NE(warnings[1].find(":/logs/Daily-20260102.log"), std::string::npos) << warnings[1];
    EXPECT_NE(out.find("still logging"), std::string::npos) << out;
    EXPECT_EQ(fileTexts(dir / "Daily-20260101.log"), Texts{});
}

TEST_F(QvLogFiles, TimerFlushesEveryInterval)
{
    QvTestTempDir dir;
    configure(dir.path(), false, 20);
    QvLogManager::instance()->log(FileModule, 1, "first");
    // No loop has run yet, so the timer could not fire and the record is still in the buffer.
    EXPECT_TRUE(fileTexts(dir / "Agent.log").empty());
    runLoop(150);
    EXPECT_EQ(fileTexts(dir / "Agent.log"), Texts{"first"});
    // A second round shows that the timer repeats and does not stop after its first flush.
    QvLogManager::instance()->log(FileModule, 1, "second");
    runLoop(150);
    EXPECT_EQ(fileTexts(dir / "Agent.log"), (Texts{"first", "second"}));
}

TEST_F(QvLogFiles, ObserversGetTheSharedRecordLastRegisteredFirst)
{
    std::vector<std::pair<std::string, std::shared_ptr<QvLogItem>>> seen;
    Observer a("a", &seen), b("b", &seen);
    QvLogManager* log = QvLogManager::instance();
    // Flags of 0 turn off console and file, yet observers still get the records.
    log->addModule(FileModule, QvLogModuleConfig("Files", 0));
    log->addObserver(FileModule, &a);
    log->addObserver(FileModule, &b);
    log->addObserver(99, &a); // no such module: nothing happens
    log->log(FileModule, 1, "one");
    log->log(FileModule, 3, "two");
    // The loop lets the log events arrive before seen is read.
    runLoop(20);
    ASSERT_EQ(seen.size(), 4u);
    const char* expected[][2] = {{"b", "one"}, {"a", "one"}, {"b", "two"}, {"a", "two"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[i].first, expected[i][0]);
        EXPECT_EQ(seen[i].second->text, expected[i][1]);
        EXPECT_EQ(seen[i].second->module, FileModule);
    }
    EXPECT_EQ(seen[0].second, seen[1].second); // one record, shared
    EXPECT_EQ(seen[2].second->level, 3);

    log->addObserver(FileModule, &a);
    // a is registered twice at this point. One removal takes out both entries, so "three" reaches
    // b alone.
    log->removeObserver(FileModule, &a); // every occurrence
    log->log(FileModule, 1, "three");
    runLoop(20);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[4].first, "b");
    // b is a local object while the manager lives on, so it is taken out before it is destroyed.
    log->removeObserver(FileModule, &b);
}

TEST_F(QvLogFiles, FatalRecordWritesThePendingLinesFirst)
{
    // The child writes the file and the parent reads it, so both must arrive at the same path,
    // even where the death test starts the program anew. The user id keeps users of one machine
    // apart.
    const std::string dir = "/tmp/qvfiles-fatal-" + std::to_string(::getuid());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directories(dir);
    // The block runs in a child, so its settings never touch the parent's manager. With no flush
    // interval, "buffered" can reach the disk only if the fatal record flushes before the process
    // ends.
    EXPECT_DEATH(
        {
            QvLogConfig config;
            config.dir = dir;
            config.flushIntervalMs = 0;
            QvLogManager::instance()->setConfig(config);
            QvLogManager::instance()->setModuleConfig(0, QvLogModuleConfig("General", QvLogModuleConfig::File));
            QvLogManager::instance()->log(0, 1, "buffered");
            QvLogManager::instance()->log(0, 4, "the end");
        },
        "");
    EXPECT_EQ(fileTexts(dir + "/General.log"), (Texts{"buffered", "the end"}));
    std::filesystem::remove_all(dir, ignored);
}

TEST(QvLogDirOf, Table)
{
    const struct
    {
        const char* path;
        const char* dir;
    } cases[] = {
        {"logs/app.log", "logs"},
        {"logs/", "logs"},
        {"/var/log/app", "/var/log/app"},
        {"app.log", "."},
        {"/app.log", "/"},
        {"a/b.c/", "a"},
        {"a\\b.txt", "a"},
        {"///", "/"},
        {"\\", "\\"},
        {"", "FALLBACK"},
    };
    // Trailing separators are dropped first, then a last part with a dot counts as a file name and
    // is cut off. So "a/b.c/" gives "a", while "/var/log/app" has no dot in its last part and
    // stays whole. Backslashes separate too, and only the empty path takes the fallback.
    for (const auto& c : cases)
        EXPECT_EQ(qvLogDirOf(c.path, "FALLBACK"), c.dir) << c.path;
}

TEST(QvLogDirOf, VecRemoveAllKeepsOrder)
{
    std::vector<int> v{1, 2, 1, 3, 1};
    vec_removeAll(v, 1);
    EXPECT_EQ(v, (std::vector<int>{2, 3}));
}

TEST_F(QvLogFiles, AFullDiskIsReportedOnceOnStandardError)
{
    QvTestTempDir dir;
    std::string today = "20270101";
    QvLogManager::instance()->setDailyStampSource([&today] { return today; });
    // The files of the first and the third day sit on a device that is always full.
    ASSERT_EQ(::symlink("/dev/full", (dir / "Agent-20270101.log").c_str()), 0);
    // Opening /dev/full succeeds and each write to it fails with ENOSPC, so the error shows up
    // when the manager writes, not when it opens.
    ASSERT_EQ(::symlink("/dev/full", (dir / "Agent-20270103.log").c_str()), 0);
    configure(dir.path(), true, 0);
    QvLogManager* log = QvLogManager::instance();
    testing::internal::CaptureStderr();
    log->log(FileModule, 1, "lost");
    log->flushFile();
    log->log(FileModule, 1, "lost too");
    log->flushFile();
    today = "20270102";
    log->log(FileModule, 1, "kept");
    log->flushFile();
    today = "20270103";
    log->log(FileModule, 1, "lost again");
    log->flushFile();
    const std::string reported = testing::internal::GetCapturedStderr();
    // The system's own text for the error is used, so the expected line fits whatever wording the
    // platform has.
    const std::string full = std::generic_category().message(ENOSPC);
    // Two failed flushes on the first day give one message. The third day has another file, and
    // its failure is reported anew.
    EXPECT_EQ(reported,
        "QvLogManager: log file " + dir / "Agent-20270101.log" + " write failed: " + full + "\n"
            + "QvLogManager: log file " + dir / "Agent-20270103.log" + " write failed: " + full + "\n");
    EXPECT_EQ(fileTexts(dir / "Agent-20270102.log"), Texts{"kept"});
}
