#include "QvCore/QvLogSink.h"
#include "QvCore/QvAssert.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvLogManager.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

struct Record
{
    int module;
    int level;
    std::string text;
};

std::vector<Record> g_records;
int g_threshold = QvLogLevel::Info;

const QvLogSink g_recordingSink{[](int module, int level, const std::string& text) {
                                    g_records.push_back({module, level, text});
                                },
    [] { return g_threshold; }};

// Puts the recording sink in place for one test and the log manager back after it.
class RecordingSink
{
public:
    RecordingSink()
    {
        g_records.clear();
        qvInstallLogSink(&g_recordingSink);
    }
    ~RecordingSink() { QvLogManager::installAsSink(); }
};

} // namespace

TEST(QvLogSink, AnInstalledSinkGetsTheDebugStreamAndAssertionsWithItsThreshold)
{
    RecordingSink sink;
    qvDebug() << "below the threshold";
    qvInfo() << "kept";
    qvassert_log("src/a.cpp", 7, "x > 0"); // the sink decides what a fatal record does
    ASSERT_EQ(g_records.size(), 2u);
    EXPECT_EQ(g_records[0].level, QvLogLevel::Info);
    EXPECT_EQ(g_records[0].text, "kept");
    EXPECT_EQ(g_records[1].module, 0);
    EXPECT_EQ(g_records[1].level, QvLogLevel::Fatal);
    EXPECT_EQ(g_records[1].text, "src/a.cpp(7): x > 0");
}

TEST(QvLogSinkDeathTest, WithoutASinkRecordsGoToStandardErrorAndAFatalOneAborts)
{
    EXPECT_EXIT(
        {
            qvInstallLogSink(nullptr);
            qvWarning() << "no sink";
            QV_ASSERT_X(false, "0");
        },
        testing::KilledBySignal(SIGABRT), "^\\[WARNING\\] no sink\n\\[FATAL\\] .*QvLogSinkTest.cpp\\([0-9]+\\): 0\n$");
}

TEST(QvLogSinkDeathTest, AfterTheSinkIsRemovedRecordsGoNowhereAndAssertionsReturn)
{
    EXPECT_EXIT(
        {
            qvRemoveLogSink();
            qvWarning() << "dropped";
            qvassert_log("src/b.cpp", 1, "0");
            std::exit(3);
        },
        testing::ExitedWithCode(3), "^$");
}
