/*
 * Checks the build description and version texts: their layout, the module list, and that repeated
 * or concurrent calls return the same pointer, so callers share one cached string.
 */
#include "QvCore/QvBuildInfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

TEST(QvBuildInfo, CachedTextWithLayout)
{
    const char* first = qvBuildInfo();
    EXPECT_EQ(first, qvBuildInfo());
    char branch[64], commit[64], platform[64];
    int y, mo, d, h, mi, s;
    // Nine conversions must succeed. Each %63 leaves room for the terminating zero in a 64-byte
    // array, and an empty field stops the scan.
    ASSERT_EQ(std::sscanf(first, "branch:%63[^,], commit:%63[^,], built:%4d-%2d-%2d %2d:%2d:%2d UTC, platform:%63[^\n]",
                  branch, commit, &y, &mo, &d, &h, &mi, &s, platform),
        9)
        << first;
    EXPECT_STREQ(platform, "Linux x86_64");
}

TEST(QvBuildInfo, VersionNamesTheModulesInOrder)
{
    std::string version = qvVersion();
    EXPECT_NE(version.find(" (modules: QvCore,QvJson,QvNet,QvFrp,QvSerialPort,QvGpio,QvSensor,QvCoroutine,"
                           "QvAgent,QvCamera,QvCrashReport,QvModbus,QvOTA, MG_TLS=2(OpenSSL), MG_ARCH=1(UNIX))"),
        std::string::npos)
        << version;
    EXPECT_EQ(version.back(), ')');
    EXPECT_EQ(version.rfind("branch:", 0), 0u);
}

TEST(QvBuildInfo, ConcurrentFirstCallersAgree)
{
    std::vector<const char*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes its own slot and is joined before the slots are compared.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = qvVersion(); });
    for (auto& t : threads)
        t.join();
    for (const char* p : seen)
        EXPECT_EQ(p, seen[0]);
}
