#include "binary/qvworker/QvLogText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(QvLogText, CutsFallOnCharacterBoundaries)
{
    struct Case
    {
        std::string text;
        size_t limit;
        std::string cut;
    };
    const std::vector<Case> cases = {
        {"ab", 5, "ab"},
        {"abcde", 5, "abcde"},
        {"abcdef", 4, "abc"}, // one-byte characters keep limit - 1
        {"你好吗", 4, "你"},
        {"你好吗", 3, ""},
        {"ab\xff"
         "cdef",
            5, "ab"}, // an invalid sequence ends the walk
        {"abcd\xff"
         "ef",
            4, "abc"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(utf8CutAtByteLimit(k.text, k.limit), k.cut) << k.text << " " << k.limit;
}

TEST(QvLogText, SummariesKeepHeadAndTailOnOneLine)
{
    EXPECT_EQ(logSummary("a\tb\nc\rd", 10), "a b c d");
    std::string chinese;
    for (int i = 0; i < 10; ++i)
        chinese += i == 9 ? "尾" : "字";
    // 30 bytes, limit 10: a head below 5 bytes, a tail from the first character at or after byte 25.
    EXPECT_EQ(logSummary(chinese, 10), "字 … 尾[共 30 字节]");
    const std::string ascii = "ab\ncdefgh" + std::string(10, 'm') + "uvw\txyz";
    EXPECT_EQ(logSummary(ascii, 12), "ab cd … vw xyz[共 26 字节]");
}

} // namespace
