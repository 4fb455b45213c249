#include "QvCore/QvAssert.h"
#include "QvCore/QvCrashReport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace {

// What the test's callback saw, printed where the death test reads it.
void printReport(QvCrashReport report)
{
    std::fprintf(stderr, "[crash] %s|%d|%s|%s|frames:%d\n", report.errorText.c_str(), report.signalNo,
                 report.platform.c_str(), report.assertText.c_str(),
                 int(std::count(report.stackText.begin(), report.stackText.end(), '\n')));
    std::fflush(stderr);
}

// A real invalid access (not a null pointer, which the sanitizer reports on its own).
[[gnu::noinline]] void writeToInaccessiblePage()
{
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

TEST(QvCrashReportDeathTest, SegmentationFaultReachesCallbackAndKills)
{
    EXPECT_EXIT(
        {
            QvCrashReportManager::instance()->init(printReport);
            writeToInaccessiblePage();
        },
        testing::KilledBySignal(SIGSEGV), "\\[crash\\] 程序崩溃，信号：11\\|11\\|linux\\|\\|frames:[1-9]");
}

TEST(QvCrashReportDeathTest, FailedAssertionCarriesItsText)
{
    EXPECT_EXIT(
        {
            dup2(2, 1);
            QvCrashReportManager::instance()->init(printReport);
            int answer = 41;
            QV_ASSERT(answer == 42);
        },
        testing::KilledBySignal(SIGABRT),
        "\\[crash\\] 程序崩溃，信号：6\\|6\\|linux\\|.*QvCrashReportTest.cpp\\([0-9]+\\): answer == 42\\|frames:[1-9]");
}

TEST(QvCrashReportDeathTest, WithoutCallbackTheSignalStillKills)
{
    EXPECT_EXIT(
        {
            QvCrashReportManager::instance()->init(nullptr);
            std::raise(SIGFPE);
        },
        testing::KilledBySignal(SIGFPE), "^$");
}

} // namespace
