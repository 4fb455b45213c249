#include "QvCore/QvAssert.h"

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

TEST(QvAssert, PassingCheckDoesNothing)
{
    QV_ASSERT(1 + 1 == 2);
    QV_ASSERT_X(true, "never shown");
}
