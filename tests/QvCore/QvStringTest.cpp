/*
 * Checks the string helpers against fixed inputs and results: cutting and editing, searching,
 * wildcards, number parsing, escapes, and UTF-8 and wide conversion. Non-ASCII text is mostly
 * written as byte escapes, so the expected bytes are plain to see. Failure has a set form that
 * callers can rely on: a number that does not parse gives 0 and clears the ok flag, and a bad
 * escape gives an empty string and one console warning. The last test hands its samples to a
 * Python process and therefore needs an interpreter to run.
 */
#include "QvCore/QvString.h"
#include "QvCore/QvLogManager.h"

#include "tests/common/QvTestBytes.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

using Parts = std::vector<std::string>;

TEST(QvString, SplitAndJoin)
{
    // The separator is searched from left to right without overlap: "a::b:::c" is cut at 1 and 4,
    // which leaves ":c". An empty separator never cuts and returns the text whole, even when that
    // is one empty part and SkipEmptyParts is given.
    const struct
    {
        std::string s, sep;
        Qv::SplitBehavior behavior;
        Parts parts;
    } cases[] = {
        {"a,,b", ",", Qv::KeepEmptyParts, {"a", "", "b"}},
        {"a,,b", ",", Qv::SkipEmptyParts, {"a", "b"}},
        {",", ",", Qv::KeepEmptyParts, {"", ""}},
        {",", ",", Qv::SkipEmptyParts, {}},
        {"", ",", Qv::KeepEmptyParts, {""}},
        {"", ",", Qv::SkipEmptyParts, {}},
        {"abc", "", Qv::KeepEmptyParts, {"abc"}},
        {"", "", Qv::SkipEmptyParts, {""}},
        {"a::b:::c", "::", Qv::KeepEmptyParts, {"a", "b", ":c"}},
        {"a b", ",", static_cast<Qv::SplitBehavior>(7), {"a b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(str_split(c.s, c.sep, c.behavior), c.parts) << c.s << " / " << c.sep;
    EXPECT_EQ(str_join({"x"}, ", "), "x");
    EXPECT_EQ(str_join({}, ","), "");
    // An empty part still gets its separators, so two of them meet: "a" + "--" + "" + "--" + "b".
    EXPECT_EQ(str_join({"a", "", "b"}, "--"), "a----b");
}

TEST(QvString, PiecesAndEditing)
{
    // A count of -1 means up to the end. A start beyond the text gives an empty string, and a
    // count that is too large is cut to what is there.
    EXPECT_EQ(str_mid("hello", 1, -1), "ello");
    EXPECT_EQ(str_mid("hello", 9, 2), "");
    EXPECT_EQ(str_mid("hello", 1, 3), "ell");
    EXPECT_EQ(str_mid("hello", 3, 100), "lo");
    EXPECT_EQ(str_left("hello", 2), "he");
    EXPECT_EQ(str_left("he", 5), "he");
    EXPECT_EQ(str_right("ab", 5), "ab");
    EXPECT_EQ(str_right("hello", 3), "llo");

    std::string s = "hello";
    str_chop(s, 2);
    EXPECT_EQ(s, "hel");
    str_chop(s, 0);
    EXPECT_EQ(s, "hel");
    // Chopping more than the length empties the string; the subtraction 3 - 10 must not wrap
    // around.
    str_chop(s, 10);
    EXPECT_EQ(s, "");

    s = "aaa";
    str_replace(s, "a", "aa"); // inserted text is not searched again
    EXPECT_EQ(s, "aaaaaa");
    s = "x.y.z";
    str_replace(s, ".", "::");
    EXPECT_EQ(s, "x::y::z");
    // An empty search text changes nothing, although it could be said to match at every position.
    str_replace(s, "", "!");
    EXPECT_EQ(s, "x::y::z");
    str_remove(s, "::");
    EXPECT_EQ(s, "xyz");
    // Both calls edit s itself as well as returning the result, which is why the second one still
    // has the ">" in front.
    EXPECT_EQ(str_prepend(s, ">"), ">xyz");
    EXPECT_EQ(str_append(s, "<"), ">xyz<");
}

TEST(QvString, CaseAndWhiteSpace)
{
    EXPECT_EQ(str_trimmed("\t a b\n"), "a b");
    EXPECT_EQ(str_trimmed(" \v\f\r "), "");
    EXPECT_EQ(str_trimmed("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0"); // only ASCII white space
    EXPECT_EQ(str_simplified("  a \t b  "), "a b");
    EXPECT_EQ(str_simplified("\n\n"), "");
    // A run of white space becomes one space whatever its length: the four bytes of "\r\n\r\n"
    // count as a single gap.
    EXPECT_EQ(str_simplified("a\r\n\r\nb c"), "a b c");
    // Only ASCII letters change case. The two bytes of the accented letter pass through, so a
    // UTF-8 sequence is not broken up.
    EXPECT_EQ(str_toLower("AbC-\xC3\x89"), "abc-\xC3\x89");
    EXPECT_EQ(str_toUpper("abc-\xC3\xA9z"), "ABC-\xC3\xA9Z");
}

TEST(QvString, Searching)
{
    // An empty needle matches at any start up to and including the length, so 3 is found in "abc"
    // but 5 is not.
    EXPECT_EQ(str_indexOf("abc", "", 5, true), -1);
    EXPECT_EQ(str_indexOf("abc", "", -3, true), 0);
    EXPECT_EQ(str_indexOf("abc", "", 3, true), 3);
    EXPECT_EQ(str_indexOf("abcabc", "c", 3, true), 5);
    EXPECT_EQ(str_indexOf("abcabc", "C", 0, false), 2);
    EXPECT_EQ(str_indexOf("abc", "d", 0, true), -1);
    EXPECT_EQ(str_lastIndexOf("abcabc", "bc", -1, true), 4);
    // The position is the last index where a match may begin. "bc" at 4 begins after 3, so the one
    // at 1 is found; -1 allows the whole text.
    EXPECT_EQ(str_lastIndexOf("abcabc", "bc", 3, true), 1);
    EXPECT_EQ(str_lastIndexOf("abc", "", 7, true), 3);
    EXPECT_EQ(str_lastIndexOf("abc", "", 1, true), 1);
    EXPECT_EQ(str_lastIndexOf("", "a", -1, true), -1);
    EXPECT_EQ(str_lastIndexOf("aBc", "b", -1, false), 1);
    EXPECT_TRUE(str_contains("Abc", "aB", false));
    EXPECT_FALSE(str_contains("Abc", "aB", true));
    EXPECT_TRUE(str_contains("Abc", "", true));
    EXPECT_FALSE(str_startsWith("ab", "abc", true));
    EXPECT_TRUE(str_startsWith("ab", "", true));
    EXPECT_TRUE(str_endsWith("ab", "", true));
    EXPECT_TRUE(str_startsWith("Hello", "hE", false));
    EXPECT_TRUE(str_endsWith("Hello", "LO", false));
    EXPECT_FALSE(str_endsWith("Hello", "LO", true));
}

TEST(QvString, Wildcards)
{
    // The pattern must cover the whole text. In "abcbd" the star of "a*bd" first meets the b at 1,
    // fails on the c and has to move on to the b at 3, so a matcher that does not go back would
    // fail. A question mark takes one whole UTF-8 character, here two bytes, or one byte that is
    // not valid UTF-8.
    const struct
    {
        const char *s, *pattern;
        bool cs, match;
    } cases[] = {
        {"abc", "a*c", true, true},
        {"abc", "*", true, true},
        {"abc", "A?C", false, true},
        {"abc", "A?C", true, false},
        {"", "", true, true},
        {"", "*", true, true},
        {"", "?", true, false},
        {"a", "", true, false},
        {"aXbXc", "a*b*c", true, true},
        {"\xFF", "?", true, true},
        {"\xC3\xA9t\xC3\xA9", "?t?", true, true},
        {"abcbd", "a*bd", true, true},
        {"abcbe", "a*bd", true, false},
        {"ab", "ab**", true, true},
        {"ab", "a", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(str_matchWildcard(c.s, c.pattern, c.cs), c.match) << c.s << " ~ " << c.pattern;
}

TEST(QvString, Numbers)
{
    // White space around the number is allowed, other leftovers are not. Base 0 reads the prefix,
    // so "010" is octal 8 and "0x10" is 16; bases 1 and 37 lie just outside the accepted 2 to 36.
    // 2147483648 is one above the largest int, while its negative just fits.
    const struct
    {
        const char* s;
        int base;
        bool ok;
        int value;
    } ints[] = {{" 42 ", 10, true, 42}, {"42abc", 10, false, 0}, {"", 10, false, 0}, {"2147483648", 10, false, 0},
        {"-2147483648", 10, true, INT32_MIN}, {"0x1A", 16, true, 26}, {"0x1A", 10, false, 0}, {"7", 1, false, 0},
        {"7", 37, false, 0}, {"010", 0, true, 8}, {"0x10", 0, true, 16}, {"z", 36, true, 35}, {"+5", 10, true, 5},
        {"- 5", 10, false, 0}, {"99999999999999999999", 10, false, 0}};
    for (const auto& c : ints) {
        // Starts as the opposite of the expected flag, so a call that forgets to write it fails
        // the check.
        bool ok = !c.ok;
        EXPECT_EQ(str_toInt(c.s, &ok, c.base), c.value) << c.s;
        EXPECT_EQ(ok, c.ok) << c.s;
    }
    bool ok = true;
    // The C function strtoul would accept a minus and wrap the value around. Here any minus is
    // refused for unsigned types, even in "-0" further down.
    EXPECT_EQ(str_toUInt("-1", &ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(str_toUInt("+7", &ok), 7u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(str_toUInt("4294967295", &ok), 4294967295u);
    EXPECT_EQ(str_toUInt("4294967296", &ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(str_toInt64("-9223372036854775808", &ok), INT64_MIN);
    EXPECT_TRUE(ok);
    EXPECT_EQ(str_toUInt64("18446744073709551615", &ok), UINT64_MAX);
    EXPECT_TRUE(ok);
    EXPECT_EQ(str_toUInt64(" -0", &ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(str_toInt("12"), 12); // ok may be null
    // Too large and too small for a double both count as failures, and so do "inf" and "nan",
    // which strtod itself would accept.
    for (const char* bad : {"1e400", "1e-400", "inf", "nan", "1.5x", ""}) {
        EXPECT_EQ(str_toDouble(bad, &ok), 0.0) << bad;
        EXPECT_FALSE(ok) << bad;
    }
    // Hexadecimal floating point is accepted: 1 times 2 to the power 3.
    EXPECT_EQ(str_toDouble("0x1p3", &ok), 8.0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(str_toDouble(" -2.5e2 ", &ok), -250.0);
    EXPECT_TRUE(ok);
}

TEST(QvString, Formatting)
{
    EXPECT_EQ(str_asprintf("%s-%04d", "id", 42), "id-0042");
    EXPECT_EQ(str_asprintf("%s", ""), "");
    // The result has 5002 characters, to show that long output is not cut to a small fixed buffer.
    std::string big(5000, 'x');
    EXPECT_EQ(str_asprintf("<%s>", big.c_str()), "<" + big + ">");
}

TEST(QvString, EscapeAndUnescape)
{
    EXPECT_EQ(str_escape("\x01"), "\\x01");
    EXPECT_EQ(str_escape("\x7F"), "\\x7F");
    EXPECT_EQ(str_escape("\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(str_escape("a\"b'c\\\a\b\t\n\v\f\r"), "a\\\"b\\'c\\\\\\a\\b\\t\\n\\v\\f\\r");
    // Escaping writes \x01 followed by a plain A; reading that back takes 01A as one number, 0x1A.
    // A hex digit after a hex escape is thus swallowed, and the round trip does not restore the
    // text.
    EXPECT_EQ(str_unescape(str_escape("\x01"
                                      "A")),
        "\x1A"); // hex escapes take every digit
    EXPECT_EQ(str_unescape("a\\\"b\\'c\\\\\\a\\b\\t\\n\\v\\f\\r"), "a\"b'c\\\a\b\t\n\v\f\r");
    EXPECT_EQ(str_unescape("\\U0001F600"), "\xF0\x9F\x98\x80");
    // A value above the Unicode range becomes the replacement character U+FFFD and is not treated
    // as malformed.
    EXPECT_EQ(str_unescape("\\UFFFFFFFF"), "\xEF\xBF\xBD");
    // The limit is on the value, not on the number of digits, so leading zeros do no harm.
    EXPECT_EQ(str_unescape("\\x000041"), "A");
    EXPECT_EQ(str_unescape("\\u00e9!"), "\xC3\xA9!");
    // 8 is not an octal digit and ends the \0 before it. The length 3 keeps the NUL in the
    // expected string.
    EXPECT_EQ(str_unescape("\\101\\0"
                           "8"),
        std::string("A\0"
                    "8",
            3));
    // Octal 377 is 255, the largest byte; \777 is 511 and appears among the malformed ones below.
    EXPECT_EQ(str_unescape("\\377"), "\xFF");
    EXPECT_EQ(str_unescape(""), "");
}

TEST(QvString, MalformedEscapesWarnAndGiveNothing)
{
    // The index is that of the backslash. Good text before it is dropped too: "ok\x100" gives an
    // empty string, not "ok".
    const struct
    {
        const char* s;
        const char* warning;
    } cases[] = {
        {"ab\\", "[WARNING] unescape warning: trailing backslash at index 2\n"},
        {"\\q", "[WARNING] unescape warning: invalid escape sequence \\q at index 0\n"},
        {"x\\xg", "[WARNING] unescape warning: incomplete hex escape \\x at index 1\n"},
        {"\\777", "[WARNING] unescape warning: octal escape \\777 overflow (val=511) at index 0\n"},
        {"\\u123", "[WARNING] unescape warning: incomplete \\uXXXX escape at index 0\n"},
        {"\\U1234567", "[WARNING] unescape warning: incomplete \\UXXXXXXXX escape at index 0\n"},
        {"ok\\x100", "[WARNING] unescape warning: hex escape overflow 0x100 at index 2\n"},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so one warning cannot leak into the next comparison.
        QvTestConsole console;
        EXPECT_EQ(str_unescape(c.s), "") << c.s;
        EXPECT_EQ(console.take(), c.warning) << c.s;
    }
}

TEST(QvString, Utf8Truncate)
{
    // The limit counts bytes, and a character that would be cut is left out whole. With 2 bytes
    // only the first half of the accented letter would fit, so just "a" remains.
    EXPECT_EQ(str_utf8_truncate("a\xC3\xA9", 2), "a");
    EXPECT_EQ(str_utf8_truncate("a\xC3\xA9", 3), "a\xC3\xA9");
    EXPECT_EQ(str_utf8_truncate("\xC3\xA9", 1), "");
    EXPECT_EQ(str_utf8_truncate("abc", 0), "");
    EXPECT_EQ(str_utf8_truncate("ab\xF0\x9F\x98\x80", 5), "ab");
}

TEST(QvString, WideStrings)
{
    // The two directions differ on surrogates: decoding lets 0xD800 through, while encoding it
    // further down gives U+FFFD.
    EXPECT_EQ(str_to_wstr("\xED\xA0\x80"), std::wstring(1, static_cast<wchar_t>(0xD800)));
    EXPECT_EQ(str_to_wstr("\xFF"
                          "A"),
        (std::wstring{static_cast<wchar_t>(0xFFFD), L'A'}));
    // Each byte of the overlong form gets a replacement character of its own.
    EXPECT_EQ(str_to_wstr("\xC0\x80"), (std::wstring{static_cast<wchar_t>(0xFFFD), static_cast<wchar_t>(0xFFFD)}));
    // Expects U+1F600 in a single wchar_t, so this holds only where wchar_t has 32 bits, as on
    // Linux.
    EXPECT_EQ(str_to_wstr("a\xE2\x82\xAC\xF0\x9F\x98\x80"),
        (std::wstring{L'a', static_cast<wchar_t>(0x20AC), static_cast<wchar_t>(0x1F600)}));
    EXPECT_EQ(wstr_to_str(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(wstr_to_str(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
    EXPECT_EQ(wstr_to_str(L"\u00e9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
    // Bytes that are not valid text come back unchanged instead of being lost or replaced.
    EXPECT_EQ(str_local_to_utf8("\xFF"), "\xFF");
    EXPECT_EQ(str_utf8_to_local("\xFF"), "\xFF");
    EXPECT_EQ(str_utf8_to_console("x"), "x");
    EXPECT_EQ(str_ensure_utf8("\xC0"), "\xC0");
}

// Python's strict UTF-8 decoder is the oracle for validity.
TEST(QvString, IsUtf8AgreesWithPython)
{
    // Hand-picked pairs sit on both sides of a rule, such as the last code point U+10FFFF and the
    // first value beyond it, or the surrogates and their direct neighbours.
    std::vector<std::string> samples = {"", "abc", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF4\x8F\xBF\xBF",
        "\xC3\xA9", "\xE2\x82", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE0\x80\xAF", "\xC1\xBF", "\xC2\x80",
        "\xEF\xBF\xBF", "\xED\x9F\xBF", "\xEE\x80\x80", "\xF8\x88\x80\x80\x80", "\x80", "a\xFF", "\xF0\x8F\xBF\xBF",
        std::string("\0", 1)};
    // The fixed seed gives the same samples in every run, so a failure can be repeated.
    std::mt19937 rng(20261215);
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
        0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    for (int i = 0; i < 400; ++i) {
        std::string s;
        int len = 1 + static_cast<int>(rng() % 5);
        for (int k = 0; k < len; ++k)
            s += static_cast<char>(interesting[rng() % sizeof interesting]);
        samples.push_back(s);
    }
    std::string script = "import sys\nfor line in sys.stdin:\n    b = bytes.fromhex(line.strip()[1:])\n"
                         "    try:\n        b.decode('utf-8', 'strict'); print(1)\n"
                         "    except UnicodeDecodeError:\n        print(0)\n";
    std::string input;
    // Hex keeps NULs and line breaks out of the line format. The script drops the leading x with
    // [1:], so the two must change together.
    for (const std::string& s : samples)
        input += "x" + qvTestHex(str_toUtf8(s)) + "\n";
    std::string verdicts = qvTestPython(script, input);
    std::vector<std::string> lines = str_split(verdicts, "\n", Qv::SkipEmptyParts);
    // Has to stop the test on a mismatch, since the loop below indexes lines by sample number.
    ASSERT_EQ(lines.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(str_is_utf8(samples[i]), lines[i] == "1") << qvTestHex(str_toUtf8(samples[i]));
}
