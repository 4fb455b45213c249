#include "QvJson/QvJsonWrite.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// jsoncpp's FastWriter is the oracle: answers written straight to text must not differ in a byte
// from the ones it writes.
TEST(QvJsonWrite, QuotedTextMatchesFastWriterByteForByte)
{
    const std::string cases[] = {"", "plain words", "quote \" and \\ backslash", "tab\tline\nreturn\rbell\x07", "\b\f",
        std::string("nul \0 inside", 12), std::string("\0", 1), "\x7f del", "中文 消息", "emoji 😀 beyond",
        "cut lead \xe4\xb8", "lone \x80 continuation", "surrogate \xed\xa0\x80 coded", "overlong \xc0\xaf",
        "</script>"};
    for (const std::string& text : cases) {
        std::string expected = Json::FastWriter().write(Json::Value(text));
        expected.pop_back();
        std::string out = "[";
        qvJsonAppendQuoted(out, text);
        EXPECT_EQ(out, "[" + expected) << text;
    }
}

} // namespace
