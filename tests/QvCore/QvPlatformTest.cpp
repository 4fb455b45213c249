/*
 * Covers the platform layer in two states: with no driver installed, where clock, environment and
 * program path come from the system, and with a driver that replaces them. The fake driver returns
 * recognisable values and counts its own deletions, which shows when the layer disposes of it. The
 * test that installs drivers ends by setting null, so the others find no driver left behind.
 */
#include "QvCore/QvPlatform.h"
#include "QvCore/QvLogManager.h"

#include "tests/common/QvTestPlatform.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

// A driver with a clock of its own; the other slots are not used by the framework.
class FakeDriver : public QvTestPlatform
{
public:
    explicit FakeDriver(int* deletions) : m_deletions(deletions) {}
    ~FakeDriver() override { ++*m_deletions; }

    int64_t getTickCountNs() override { return 7'500'000'000LL; }
    std::string getEnv(const std::string& name) override { return "driver:" + name; }

private:
    int* m_deletions;
};

} // namespace

TEST(QvPlatform, MonotonicClockWithoutDriver)
{
    int64_t last = QvPlatform::getTickCountMs();
    for (int i = 0; i < 1000; ++i) {
        int64_t now = QvPlatform::getTickCountMs();
        EXPECT_GE(now, last);
        last = now;
    }
    // The nanosecond value is read first, so the later millisecond value cannot be smaller once
    // both use the same unit; the upper bound allows for a pause between the two calls.
    int64_t ns = QvPlatform::getTickCountNs();
    int64_t ms = QvPlatform::getTickCountMs();
    EXPECT_GE(ms, ns / 1000000);
    EXPECT_LT(ms - ns / 1000000, 1000);
}

TEST(QvPlatform, Environment)
{
    const std::string name = "QV_PLATFORM_TEST_VAR";
    EXPECT_EQ(QvPlatform::getEnv(name), "");
    EXPECT_TRUE(QvPlatform::setEnv(name, "value"));
    EXPECT_EQ(QvPlatform::getEnv(name), "value");
    EXPECT_TRUE(QvPlatform::setEnv(name, "other"));
    EXPECT_EQ(std::getenv(name.c_str()), std::string("other"));
    // An empty value removes the variable instead of storing an empty string, as the null from
    // getenv shows.
    EXPECT_TRUE(QvPlatform::setEnv(name, ""));
    EXPECT_EQ(std::getenv(name.c_str()), nullptr);
    setenv(name.c_str(), "", 1);
    EXPECT_EQ(QvPlatform::getEnv(name), "");
    unsetenv(name.c_str());
    EXPECT_FALSE(QvPlatform::setEnv("", "x"));
    EXPECT_EQ(QvPlatform::platform(), "linux");
}

TEST(QvPlatform, ProgramPath)
{
    char buf[4096];
    // readlink does not terminate the string, so the path is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    std::string expected(buf, static_cast<size_t>(n));
    EXPECT_EQ(QvPlatform::applicationFilePath(), expected);
    EXPECT_EQ(QvPlatform::applicationDirPath(), expected.substr(0, expected.rfind('/')));
    // "/test_QvCore" has 12 characters, so finding it at size - 12 means that the path ends with
    // it.
    EXPECT_EQ(QvPlatform::applicationFilePath().rfind("/test_QvCore"), expected.size() - 12);
}

TEST(QvPlatform, DriverReplacementDeletesAndWarnsOnce)
{
    int deletions = 0;
    auto* first = new FakeDriver(&deletions);
    auto* second = new FakeDriver(&deletions);

    QvTestConsole console;
    QvPlatform::setInstance(first);
    // Setting the installed driver again must neither delete it nor warn: the single warning and
    // the count of 1 below belong to the change to the second driver.
    QvPlatform::setInstance(first);
    EXPECT_EQ(QvPlatform::instance(), first);
    EXPECT_EQ(QvPlatform::getTickCountNs(), 7'500'000'000LL);
    // 7,500,000,000 ns divided by 1,000,000 gives 7500 ms, so the millisecond clock follows the
    // driver's nanosecond clock.
    EXPECT_EQ(QvPlatform::getTickCountMs(), 7500);
    EXPECT_EQ(QvPlatform::getEnv("HOME"), "driver:HOME");
    EXPECT_FALSE(QvPlatform::setEnv("", "x")); // base setEnv of the driver
    void* p = QvPlatform::malloc(16);
    EXPECT_NE(p, nullptr);
    QvPlatform::free(p);
    QvPlatform::setInstance(second);
    EXPECT_EQ(deletions, 1);
    QvPlatform::setInstance(nullptr);
    EXPECT_EQ(deletions, 2);
    EXPECT_EQ(QvPlatform::instance(), nullptr);
    EXPECT_EQ(console.take(), "[WARNING] QvPlatformWrapper instance already set, replacing old driver\n");
}

TEST(QvPlatformDeathTest, TemporaryPathIsNotAvailable)
{
    // A death test matches what the child writes to standard error, so standard output is pointed
    // there first and the message is found on either stream.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            QvPlatform::applicationTmpPath();
        },
        testing::KilledBySignal(SIGABRT), "QvPlatform.cpp\\([0-9]+\\): 0\n");
}
