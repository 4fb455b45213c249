#include "QvCore/QvAssert.h"

#include "QvCore/QvLogManager.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

TEST(QvAssertDeathTest, FatalRecordThenAbort)
{
    // Module 0 prints to standard output; the child points it at the stream the death test reads.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            qvassert_log("src/file.cpp", 72, "0");
        },
        testing::KilledBySignal(SIGABRT), "^\\[FATAL\\] src/file.cpp\\(72\\): 0\n$");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            int answer = 41;
            QV_ASSERT(answer == 42);
        },
        testing::KilledBySignal(SIGABRT), "\\[FATAL\\] .*QvAssertTest.cpp\\([0-9]+\\): answer == 42\n$");
}

// A check that holds evaluates its condition once, reports nothing and lets the caller go on.
TEST(QvAssert, PassingCheckDoesNothing)
{
    QvTestConsole console;
    int evaluated = 0;
    QV_ASSERT(++evaluated == 1);
    QV_ASSERT_X(++evaluated == 2, "never shown");
    EXPECT_EQ(evaluated, 2);
    EXPECT_EQ(console.take(), "");
    EXPECT_EQ(QvLogManager::instance()->fatalError(), "");
}
