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

TEST(QvLogText, NamedLinesAndSummaries)
{
    const std::string ascii300(300, 'a');
    EXPECT_EQ(logTextLine("reply", "ok"), "reply[2 字节] ok");
    EXPECT_EQ(logTextLine("x", ascii300), "x[300 字节] " + std::string(199, 'a') + " …");
    EXPECT_EQ(logTextLine("x", std::string(200, 'b')), "x[200 字节] " + std::string(200, 'b'));
    EXPECT_EQ(logTextLine("t", "a\tb\nc\rd"), "t[7 字节] a b c d");
    std::string text;
    for (int i = 0; i < 1000; ++i)
        text += char('a' + i % 26);
    EXPECT_EQ(logSummary(text, 300), text.substr(0, 149) + " … " + text.substr(850) + "[共 1000 字节]");
    EXPECT_EQ(logSummary("short\nline", 300), "short line");
    // Three-byte characters: never split; the cut falls before the one that crosses the limit.
    const std::string han = "汉汉汉";
    EXPECT_EQ(utf8CutAtByteLimit(han, 7), "汉汉");
    EXPECT_EQ(utf8CutAtByteLimit(han, 9), han);
    EXPECT_EQ(utf8CutAtByteLimit("ab\xff"
                                 "cdef",
                  5),
        "ab");
}

} // namespace
