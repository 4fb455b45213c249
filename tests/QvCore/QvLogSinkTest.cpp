/*
 * Checks where records go in three states: a sink installed, a null sink installed, and the sink
 * removed. Null sends them to standard error and a fatal one aborts, while removal drops them and
 * lets assertions return. The last two states change the whole process, so they run in death-test
 * children.
 */
#include "QvCore/QvLogSink.h"
#include "QvCore/QvAssert.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvLogManager.h"
#include "tests/common/QvTestLogSink.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

TEST(QvLogSink, AnInstalledSinkGetsTheDebugStreamAndAssertionsWithItsThreshold)
{
    QvTestLogSink sink;
    qvDebug() << "below the threshold";
    qvInfo() << "kept";
    qvassert_log("src/a.cpp", 7, "x > 0"); // the sink decides what a fatal record does
    ASSERT_EQ(sink.records().size(), 2u);
    EXPECT_EQ(sink.records()[0].level, QvLogLevel::Info);
    EXPECT_EQ(sink.records()[0].text, "kept");
    EXPECT_EQ(sink.records()[1].module, 0);
    EXPECT_EQ(sink.records()[1].level, QvLogLevel::Fatal);
    EXPECT_EQ(sink.records()[1].text, "src/a.cpp(7): x > 0");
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
    // Exit code 3 proves that qvassert_log returned, since an abort would end the child by a
    // signal.
    EXPECT_EXIT(
        {
            qvRemoveLogSink();
            qvWarning() << "dropped";
            qvassert_log("src/b.cpp", 1, "0");
            std::exit(3);
        },
        testing::ExitedWithCode(3), "^$");
}
