#include "QvCore/QvLogCoalescer.h"

#include "QvCore/QvObject.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> warningTexts(const QvTestLogSink& sink)
{
    std::vector<std::string> texts;
    for (const QvTestLogSink::Record& r : sink.records())
        if (r.level == QvLogLevel::Warning)
            texts.push_back(r.text);
    return texts;
}

} // namespace

TEST(QvLogCoalescer, EachKeyWritesItsFirstLineAtOnceAndItsRepeatsAsOneCountedLinePerInterval)
{
    QvTestLogSink sink;
    QvObject owner;
    QvLogCoalescer log(&owner, 300);
    for (int k = 0; k < 50; ++k)
        log.warn("a", "refused a #" + std::to_string(k));
    log.warn("b", "refused b");
    EXPECT_EQ(warningTexts(sink), (std::vector<std::string>{"refused a #0", "refused b"}));

    // The interval's end writes a's count with its latest line; b repeated nothing.
    ASSERT_TRUE(pumpUntil([&] { return warningTexts(sink).size() == 3; }));
    const std::string counted = warningTexts(sink)[2];
    EXPECT_EQ(counted.rfind("refused a #49 (49 more in ", 0), 0u) << counted;

    // A flood that goes on stays at one line per interval; once a key was quiet for a whole
    // interval its next line is written at once again.
    log.warn("a", "refused a again");
    EXPECT_EQ(warningTexts(sink).size(), 3u);
    ASSERT_TRUE(pumpUntil([&] { return warningTexts(sink).size() == 4; }));
    EXPECT_EQ(warningTexts(sink)[3].rfind("refused a again (1 more in ", 0), 0u) << warningTexts(sink)[3];
    ASSERT_TRUE(qvTestSettle(700));
    log.warn("a", "quiet a");
    ASSERT_EQ(warningTexts(sink).size(), 5u);
    EXPECT_EQ(warningTexts(sink)[4], "quiet a");
}

TEST(QvLogCoalescer, CountsNotWrittenYetAreWrittenWhenItGoes)
{
    QvTestLogSink sink;
    QvObject owner;
    {
        QvLogCoalescer log(&owner, 60000);
        log.warn("a", "x");
        log.warn("a", "y");
        log.warn("a", "z");
    }
    ASSERT_EQ(warningTexts(sink).size(), 2u);
    EXPECT_EQ(warningTexts(sink)[1].rfind("z (2 more in ", 0), 0u) << warningTexts(sink)[1];
}
