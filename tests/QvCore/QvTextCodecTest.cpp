// Charset conversion to UTF-8: Python's codecs encode the samples, invalid bytes of every family
// must come out as U+FFFD with the text around them intact.
#include "QvCore/QvTextCodec.h"

#include "QvCore/QvString.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

std::string decoded(const std::string& bytes, const std::string& charset)
{
    QvResult<std::string> r = QvTextCodec::toUtf8(bytes, charset);
    EXPECT_TRUE(r.isOk()) << charset << ": " << r.errorMessage();
    return r.isOk() ? r.value() : std::string();
}

} // namespace

TEST(QvTextCodec, DecodesWhatPythonEncodes)
{
    const struct
    {
        const char* charset;
        const char* python;
        const char* text;
    } cases[] = {
        {"GBK", "gbk", "中文测试，汉字"},
        {"gb18030", "gb18030", "中文𠀀 €"},
        {"Big5", "big5", "繁體中文"},
        {"Shift_JIS", "shift_jis", "日本語テキスト ｶﾅ"},
        {"EUC-KR", "euc_kr", "한국어 텍스트"},
        {"ISO-8859-1", "latin-1", "café naïve ÿ"},
        {"ISO-8859-2", "iso8859_2", "Łódź żółć"},
        {"iso-8859-5", "iso8859_5", "Привет"},
        {"ISO-8859-15", "iso8859_15", "€ œ"},
        {"Windows-1250", "cp1250", "Příliš žluťoučký"},
        {"windows-1251", "cp1251", "Привет, мир"},
        {"Windows-1252", "cp1252", "“quotes” café €"},
        {" UTF-8 ", "utf-8", "plain ✓ 😀"},
    };
    for (const auto& c : cases) {
        const std::string bytes = qvTestRun(std::string("/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(\"")
            + c.text + "\".encode(\"" + c.python + "\"))'");
        ASSERT_FALSE(bytes.empty()) << c.charset;
        EXPECT_EQ(decoded(bytes, c.charset), c.text) << c.charset;
    }
    EXPECT_EQ(decoded("", "GBK"), "");
}

TEST(QvTextCodec, InvalidSequencesBecomeReplacementCharacters)
{
    const struct
    {
        const char* charset;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"GBK", "A\x81 B", "A" + R + " B"}, // a lead byte without its trail
        {"GBK",
            "A\xFF"
            "B",
            "A" + R + "B"}, // no lead byte at all
        {"GBK", "\xD6\xD0\xD6", "中" + R}, // cut off at the end
        {"GB18030", "\x81\x30 x", R + "0 x"}, // a broken four-byte form: the bytes after it survive
        {"GB18030", "\xFF\xD6\xD0", R + "中"},
        {"Big5", "\xA4 \xA4\x40", R + " 一"},
        {"Big5", "\xFFok", R + "ok"},
        {"Shift_JIS", "\x81 \xA0\x82\xA0", R + " " + R + "あ"},
        {"EUC-KR", "\xB0 \xFF", R + " " + R},
        {"ISO-8859-3",
            "a\xA5"
            "b",
            "a" + R + "b"}, // a byte the charset leaves unassigned
        {"ISO-8859-6", "\xA1", R},
        {"Windows-1252", "x\x81y", "x" + R + "y"},
        {"windows-1253", "\xAA", R},
        {"UTF-8", "\xC0\x80", R + R}, // overlong
        {"UTF-8", "\xED\xA0\x80!", R + "!"}, // a surrogate
        {"utf8", "\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
        {"UTF-8", "a\xF8\x88\x80\x80\x80", "a" + R + R + R + R + R}, // a five-byte form
        {"UTF-8", "ok\xE4\xB8", "ok" + R + R},
    };
    for (const auto& c : cases) {
        const std::string out = decoded(c.bytes, c.charset);
        EXPECT_EQ(out, c.text) << c.charset;
        EXPECT_TRUE(str_is_utf8(out)) << c.charset;
    }
}

TEST(QvTextCodec, UnknownCharsetIsAnError)
{
    for (const char* charset : {"no-such-charset", "", "  ", "UTF-8//IGNORE", "GBK//TRANSLIT"}) {
        QvResult<std::string> r = QvTextCodec::toUtf8("abc", charset);
        EXPECT_FALSE(r.isOk()) << charset;
        EXPECT_EQ(r.errorMessage(), std::string("不支持的字符集: ") + charset);
    }
}
