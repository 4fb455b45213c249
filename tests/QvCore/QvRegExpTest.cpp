#include "QvCore/QvRegExp.h"
#include "QvCore/QvUtf8Iterator.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::string fixturePath() { return std::string(QV_TEST_FIXTURES) + "/regexp/node-results.json"; }

std::vector<std::pair<int, int>> pairs(std::initializer_list<std::pair<int, int>> list)
{
    return std::vector<std::pair<int, int>>(list);
}

// Where the engine follows its own rules instead of node's, by pattern and flags.
struct Deliberate
{
    const char* pattern;
    const char* flags;
    const char* reason;
};

const Deliberate deliberateDifferences[] = {
    // Group names are taken as written, without the identifier rules.
    {"(?<\\ud83d\\ude00>a)", "", "group names are not checked against the identifier rules"},
    // Property escapes are not supported.
    {"\\p{L}", "u", "property escapes are refused in unicode mode"},
    {"\\P{L}", "u", "property escapes are refused in unicode mode"},
};

const Deliberate* deliberateFor(const std::string& pattern, const std::string& flags)
{
    for (const Deliberate& d : deliberateDifferences) {
        if (pattern == d.pattern && flags == d.flags)
            return &d;
    }
    return nullptr;
}

} // namespace

// Every case of the corpus against the results node's RegExp gave for it (fixture written
// by tests/peers/regexp_oracle.js).
TEST(QvRegExp, AgreesWithNodeOnTheCorpus)
{
    Json::Value root;
    std::istringstream in(qvTestReadFile(fixturePath()));
    Json::CharReaderBuilder builder;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
    const Json::Value& results = root["results"];
    int runs = 0;
    for (const Json::Value& entry : results) {
        const std::string pattern = entry["pattern"].asString();
        const std::string flags = entry["flags"].asString();
        SCOPED_TRACE("/" + pattern + "/" + flags);
        QvRegExp re(pattern, entry["bits"].asInt());
        if (const Deliberate* d = deliberateFor(pattern, flags)) {
            EXPECT_NE(re.isValid(), !entry.isMember("error")) << d->reason;
            continue;
        }
        EXPECT_EQ(re.isValid(), !entry.isMember("error")) << re.errorString();
        for (const Json::Value& run : entry["runs"]) {
            const std::string subject = run["subject"].asString();
            const int start = run["start"].asInt();
            SCOPED_TRACE("subject \"" + subject + "\" from " + std::to_string(start));
            const QvRegExpMatch m = re.exec(subject, start);
            EXPECT_EQ(m.matched, run["matched"].asBool());
            ++runs;
            if (!m.matched || !run["matched"].asBool())
                continue;
            const Json::Value& expected = run["captures"];
            EXPECT_EQ(m.captures.size(), expected.size());
            if (m.captures.size() != expected.size())
                continue;
            for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
                const std::pair<int, int> want = expected[i].isNull()
                    ? std::pair<int, int>(-1, -1)
                    : std::pair<int, int>(expected[i][0].asInt(), expected[i][1].asInt());
                EXPECT_EQ(m.captures[i], want) << "group " << i;
            }
            EXPECT_EQ(m.start, m.captures[0].first);
            EXPECT_EQ(m.end, m.captures[0].second);
        }
    }
    EXPECT_GT(runs, 0);
}

// The checked-in fixture is what node gives for the corpus today.
TEST(QvRegExp, FixtureIsNodesOutputForTheCorpus)
{
    const std::string script = std::string(QV_TEST_PEERS) + "/regexp_oracle.js";
    int status = -1;
    const std::string output = qvTestRun("node '" + script + "' 2>/dev/null", &status);
    if (status != 0 && output.empty())
        GTEST_SKIP() << "node is not available";
    EXPECT_EQ(output, qvTestReadFile(fixturePath()))
        << "regenerate: node tests/peers/regexp_oracle.js > " << fixturePath();
}

TEST(QvRegExp, CompileErrorMessages)
{
    struct Case
    {
        std::string pattern;
        int flags;
        const char* message;
    };
    const Case cases[] = {
        {"a{2,1}", 0, "invalid repetition count"},
        {"a{", 16, "invalid repetition count"},
        {"a{2", 16, "expecting '}'"},
        {"*a", 0, "nothing to repeat"},
        {"{1}", 0, "nothing to repeat"},
        {"a**", 0, "nothing to repeat"},
        {"(?<=a)*", 0, "nothing to repeat"},
        {"a)", 0, "extraneous characters at the end"},
        {"(a", 0, "expecting ')'"},
        {"(?:a|b", 0, "expecting ')'"},
        {"(?<ab", 0, "invalid group name"},
        {"(?<>a)", 0, "invalid group name"},
        {"(?<a\\x41>b)", 0, "invalid group name"},
        {"(?<a\\u0000>b)", 0, "invalid group name"},
        {"(?<" + std::string(128, 'n') + ">a)", 0, "invalid group name"},
        {"(?a)", 0, "invalid group"},
        {"(?", 0, "invalid group"},
        {"(?<n>a)(?<n>b)", 0, "duplicate group name"},
        {"(?<a>.)\\k", 0, "expecting group name"},
        {"\\k", 16, "expecting group name"},
        {"(?<a>.)\\k<b>", 0, "group name not defined"},
        {"(?<a>.)\\k<a", 0, "invalid group name"},
        {"[b-a]", 0, "invalid class range"},
        {"[\\d-z]", 16, "invalid class range"},
        {"[(]", 256, "invalid class range"},
        {"[&&]", 256, "invalid class range"},
        {"[^^^]", 256, "invalid class range"},
        {"[a-]", 256, "invalid class range"},
        {"\\p{L}", 16, "invalid escape sequence in regular expression"},
        {"\\c1", 16, "invalid escape sequence in regular expression"},
        {"\\q", 16, "invalid escape sequence in regular expression"},
        {"\\u{110000}", 16, "invalid escape sequence in regular expression"},
        {"\\-", 16, "invalid escape sequence in regular expression"},
        {"\\01", 16, "invalid decimal escape in regular expression"},
        {"(a)\\2", 16, "back reference out of range in regular expression"},
        {"]", 16, "syntax error"},
        {"}", 16, "syntax error"},
        {"{", 16, "syntax error"},
        {"\\", 0, "unexpected end"},
        {"[a", 0, "unexpected end"},
        {"[\\", 0, "unexpected end"},
    };
    for (const Case& c : cases) {
        QvRegExp re;
        EXPECT_FALSE(re.compile(c.pattern, c.flags)) << c.pattern;
        EXPECT_EQ(re.errorString(), c.message) << c.pattern << " flags " << c.flags;
        EXPECT_FALSE(re.isValid());
        EXPECT_EQ(re.captureCount(), 0);
    }
}

TEST(QvRegExp, ClassIntervalLimit)
{
    // Every second code point from U+0100: one interval each.
    auto classOf = [](int intervals) {
        std::string pattern = "[";
        for (int i = 0; i < intervals; ++i)
            QvUtf8Iterator::encode(char32_t(0x100 + 2 * i), pattern);
        return pattern + "]";
    };
    QvRegExp re;
    EXPECT_TRUE(re.compile(classOf(65534), 0)) << re.errorString();
    std::string last;
    QvUtf8Iterator::encode(char32_t(0x100 + 2 * 65533), last);
    EXPECT_TRUE(re.test("x" + last));
    EXPECT_FALSE(re.compile(classOf(65535), 0));
    EXPECT_EQ(re.errorString(), "too many ranges");
}

TEST(QvRegExp, CaptureLimitAndNestingBound)
{
    std::string groups;
    for (int i = 0; i < 254; ++i)
        groups += "(a)";
    QvRegExp re(groups, 0);
    ASSERT_TRUE(re.isValid()) << re.errorString();
    EXPECT_EQ(re.captureCount(), 255);
    QvRegExpMatch m = re.exec(std::string(254, 'a'));
    ASSERT_TRUE(m.matched);
    EXPECT_EQ(m.captures[254], std::make_pair(253, 254));

    EXPECT_FALSE(re.compile(groups + "(a)", 0));
    EXPECT_EQ(re.errorString(), "too many captures");

    EXPECT_FALSE(re.compile(std::string(100000, '(') + std::string(100000, ')'), 0));
    EXPECT_EQ(re.errorString(), "too many nested groups");
    EXPECT_TRUE(re.compile(std::string(150, '(') + "a" + std::string(150, ')'), 0)) << re.errorString();
}

TEST(QvRegExp, ProgramGrowthAndQuantifierDepthAreBounded)
{
    // Every level copies the body once more: 2^40 copies would be needed.
    std::string doubling = "a";
    for (int i = 0; i < 40; ++i)
        doubling = "(?:" + doubling + "|b){2,9}";
    QvRegExp re;
    EXPECT_FALSE(re.compile(doubling, 0));
    EXPECT_EQ(re.errorString(), "out of memory");

    // Each level keeps a counter and a position on the value stack.
    std::string nested = "a";
    for (int i = 0; i < 130; ++i)
        nested = "(?:" + nested + "){0,2}";
    EXPECT_FALSE(re.compile(nested, 0));
    EXPECT_EQ(re.errorString(), "too many imbricated quantifiers");
}

TEST(QvRegExp, LongAlternationsAndLookbehinds)
{
    std::string words;
    for (int i = 0; i < 20000; ++i)
        words += (i ? "|w" : "w") + std::to_string(i) + "x";
    QvRegExp alternation("(" + words + ")", 0);
    ASSERT_TRUE(alternation.isValid()) << alternation.errorString();
    QvRegExpMatch m = alternation.exec("..w19999x..w5x");
    ASSERT_TRUE(m.matched);
    EXPECT_EQ(m.captured("..w19999x..w5x", 1), "w19999x");

    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += char('a' + i % 26);
    QvRegExp behind("(?<=^" + text + "(?:1|2|3))!", 0);
    ASSERT_TRUE(behind.isValid()) << behind.errorString();
    m = behind.exec(text + "3!");
    ASSERT_TRUE(m.matched);
    EXPECT_EQ(m.start, 5001);
    EXPECT_FALSE(behind.test("x" + text + "3!"));
}

TEST(QvRegExp, ByteOffsetsAndStartPositions)
{
    const std::string aeb = "a\xC3\xA9"
                            "b";
    QvRegExp b("b", 0);
    QvRegExpMatch m = b.exec(aeb);
    ASSERT_TRUE(m.matched);
    EXPECT_EQ(m.start, 3);
    EXPECT_EQ(m.end, 4);

    QvRegExp e("\xC3\xA9", 0);
    m = e.exec(aeb, 2); // inside the two bytes of é: starts at é
    ASSERT_TRUE(m.matched);
    EXPECT_EQ(m.start, 1);

    QvRegExp empty("", 0);
    m = empty.exec(aeb, 99);
    ASSERT_TRUE(m.matched);
    EXPECT_EQ(m.start, 4);
    EXPECT_FALSE(b.exec(aeb, 99).matched);
    EXPECT_TRUE(b.exec(aeb, -5).matched);

    QvRegExp sticky("b", QvRegExp::Sticky);
    EXPECT_FALSE(sticky.exec("ab", 0).matched);
    EXPECT_TRUE(sticky.exec("ab", 1).matched);
    EXPECT_FALSE(sticky.test("ab"));
}

TEST(QvRegExp, CapturesOfGroupsThatTookNoPart)
{
    QvRegExp re("(a)|b", 0);
    QvRegExpMatch m = re.exec("b");
    ASSERT_TRUE(m.matched);
    EXPECT_EQ(m.captures, pairs({{0, 1}, {-1, -1}}));
    EXPECT_EQ(m.captured("b", 1), "");
    EXPECT_EQ(m.captured("b", 0), "b");
    EXPECT_EQ(m.captured("b", 2), "");
    EXPECT_EQ(m.captured("b", -1), "");
    EXPECT_EQ(QvRegExpMatch().captured("b", 0), "");

    QvRegExp lookbehind("(?<=(a))b", 0);
    m = lookbehind.exec("ab");
    ASSERT_TRUE(m.matched);
    EXPECT_EQ(m.captures, pairs({{1, 2}, {0, 1}}));
    // Offsets past a shorter subject are clamped.
    EXPECT_EQ(m.captured("a", 0), "");
    EXPECT_EQ(m.captured("a", 1), "a");
}

TEST(QvRegExp, LineTerminatorsWordsAndInvalidUtf8)
{
    QvRegExp multi("^b", QvRegExp::Multiline);
    QvRegExp single("^b", 0);
    for (const std::string& before : {std::string("\n"), std::string("\r"), std::string("\xE2\x80\xA8")}) {
        EXPECT_TRUE(multi.test("a" + before + "b")) << before;
        EXPECT_FALSE(single.test("a" + before + "b")) << before;
    }
    QvRegExp dot(".", 0), dotAll(".", QvRegExp::DotAll);
    EXPECT_FALSE(dot.test("\r"));
    EXPECT_FALSE(dot.test("\xE2\x80\xA9"));
    EXPECT_TRUE(dotAll.test("\xE2\x80\xA9"));

    QvRegExp boundary("\\b", 0);
    EXPECT_FALSE(boundary.test("\xC3\xA9"));

    // Each bad byte is one code point, and offsets stay those of the bytes.
    QvRegExp three("^...$", 0);
    EXPECT_TRUE(three.test("a\xFF"
                           "b"));
    QvRegExp afterBad("(?<=\\xFF|\\uFFFD)b", 0);
    EXPECT_TRUE(afterBad.test("\xC3"
                              "b"));
    QvRegExp any(".", 0);
    QvRegExpMatch m = any.exec("\xE2\x82", 1);
    ASSERT_TRUE(m.matched);
    EXPECT_EQ(m.start, 1);
    EXPECT_EQ(m.end, 2);
    QvRegExp back("(.)\\1", 0);
    m = back.exec("\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
    ASSERT_TRUE(m.matched);
    EXPECT_EQ(m.end, 8);
    // A valid sequence after stray continuation bytes is still found going backwards.
    QvRegExp behind("(?<=\\uFFFD\\u00e9)x", 0);
    EXPECT_TRUE(behind.test("\x80\xC3\xA9x"));
}

// A search skips positions by their first byte; every encoding the decoder accepts for a
// code point (overlong forms too) and every case under ignore case must still be found.
TEST(QvRegExp, SearchFindsEveryEncodingOfTheFirstCodePoint)
{
    struct Case
    {
        const char* pattern;
        int flags;
        std::string subject;
        int start;
    };
    const Case cases[] = {
        {"a", 0, "xx\xC1\xA1", 2}, // overlong two-byte a
        {"/", 0, "x\xE0\x80\xAF", 1}, // overlong three-byte /
        {"[a-c]b", 0,
            "\xF0\x80\x81\xA3"
            "b",
            0}, // overlong four-byte c
        {"A", QvRegExp::IgnoreCase, "xxa", 2},
        {"a", QvRegExp::IgnoreCase | QvRegExp::Unicode, "xxA", 2},
        {"[^x]", QvRegExp::IgnoreCase, "xXa", 2},
        {"[k-m]", QvRegExp::IgnoreCase | QvRegExp::Unicode, "xL", 1},
        {"\\xE9", 0, "a\xC3\xA9", 1},
        {"[\\u00e0-\\u{1F600}]", QvRegExp::Unicode, "ab\xF0\x9F\x98\x80", 2},
        {"[\\uFFFD]", 0, "ab\x80", 2}, // a bad byte is U+FFFD
        {"\\W", 0, "ab\xFF", 2},
        {"(?:x|y)*z", 0, "aaz", 2},
        {"\\bq", 0, "a q", 2},
    };
    for (const Case& c : cases) {
        QvRegExp re(c.pattern, c.flags);
        ASSERT_TRUE(re.isValid()) << c.pattern << ": " << re.errorString();
        const QvRegExpMatch m = re.exec(c.subject);
        EXPECT_TRUE(m.matched) << c.pattern;
        EXPECT_EQ(m.start, c.start) << c.pattern;
    }
}

namespace {

int nextCodepoint(const std::string& text, int pos)
{
    char32_t c;
    int length;
    return pos + (QvUtf8Iterator::decode(text.data(), text.size(), size_t(pos), c, length) ? length : 1);
}

// The search without any skipping: the sticky form of the pattern tried at each code point in
// turn from start, a code-point start.
QvRegExpMatch tryEveryPosition(const QvRegExp& sticky, const std::string& subject, int start)
{
    for (int pos = start;; pos = nextCodepoint(subject, pos)) {
        QvRegExpMatch m = sticky.exec(subject, pos);
        if (m.matched || m.aborted() || pos >= int(subject.size()))
            return m;
    }
}

// Text of the given pieces in random order, with the bytes that trouble a byte-wise scan: bad
// bytes, cut sequences, overlong encodings of ASCII and lead bytes of the overlong forms.
std::string noisyText(std::mt19937& rng, const std::vector<std::string>& pieces, size_t size)
{
    static const std::vector<std::string> noise = {" ", " ", "\n", "x", "Q", "7", "\xC3\xA9", "\xF0\x9F\x98\x80",
        "\xFF", "\x80", "\xC3", "\xE0\xA0\x80", "\xE0\xA0", "\xC1\xA1", "\xE0\x81\xB0", "\xF0\x80\x81\xA5", "\xC0\xA0",
        "\xEF\xBF\xBD", "\xE2\x80\xA8", "\r"};
    std::string text;
    while (text.size() < size) {
        const unsigned pick = rng() % 8;
        text += pick < 3 ? pieces[rng() % pieces.size()] : noise[rng() % noise.size()];
    }
    return text;
}

// ASCII c in the overlong encoding of the given length (2 to 4 bytes).
std::string overlong(char c, int length)
{
    const unsigned v = unsigned(c);
    if (length == 2)
        return {char(0xC0 | (v >> 6)), char(0x80 | (v & 0x3F))};
    if (length == 3)
        return {char(0xE0), char(0x80 | (v >> 6)), char(0x80 | (v & 0x3F))};
    return {char(0xF0), char(0x80), char(0x80 | (v >> 6)), char(0x80 | (v & 0x3F))};
}

} // namespace

// A search skips positions by the bytes a match must begin with. Over long texts full of the
// pattern's own pieces, of bad and overlong bytes, every match it finds, walking from match to
// match, is the one trying every position finds.
TEST(QvRegExp, SearchAgreesWithTryingEveryPosition)
{
    struct Case
    {
        const char* pattern;
        int flags;
        std::vector<std::string> pieces;
    };
    const int i = QvRegExp::IgnoreCase, u = QvRegExp::Unicode, m = QvRegExp::Multiline;
    const Case cases[] = {
        {"zebra brown", 0, {"zebra", "brown", "zebra brown", "zebra br" + overlong('o', 2) + "wn"}},
        {"[0-9]{4}", 0, {"2024", "x9", "12", "20" + overlong('2', 3) + "4"}},
        {"apple|banana|cherry", 0, {"apple", "banana", "cherry", "appl" + overlong('e', 4), "ban", "ch"}},
        {"quick fox", i, {"QUICK", "quick", "fox", "QuIcK FoX", "quick " + overlong('F', 2) + "ox"}},
        {"quick fox", i | u, {"QUICK", "quick", "fox", "QuIcK FoX"}},
        {"TODO|FIXME|XXX", 0, {"TODO", "FIXME", "XX", "TOD", "// TODO:", "FIX" + overlong('M', 2) + "E"}},
        {"\"[^\"]*\"", 0, {"\"", "\"quoted\"", "\\\"", "\"\xC3\xA9\""}},
        {"\\b\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\b", 0, {"10.0.0.1", "192.168.", "1.2.3", "255", ".", "7"}},
        {"qvRegExpExec", 0, {"qvRegExpExec", "qvRegExp", "Exec", "qv"}},
        {"[a-c]p+le", i, {"apple", "APPLE", "bple", "cpp", "ple"}},
        {"\xC3\xA9+x", 0, {"\xC3\xA9x", "\xC3\xA9\xC3\xA9", "x", "\xE0\x83\xA9x"}},
        {"[\\u00e0-\\u00ff]a", i,
            {"\xC3\xA9"
             "a",
                "\xC3\xA0"
                "A",
                "a"}},
        {"(?:ab|a)c", 0, {"abc", "ac", "ab", "a"}},
        {"a(?=b)|(?<=a)c", 0, {"ab", "ac", "a", "b"}},
        {"x*yz", 0, {"xxyz", "yz", "xy", "y"}},
        {"^ap", m, {"\nap", "ap", "\rap", "a"}},
        {"ap$", m, {"ap", "a"}},
        {"\\w+ing\\b", 0, {"string", "ing", "thing ", "in"}},
        {"\\W[a-z]", 0, {"!a", " b", "\xC3\xA9z"}},
        {"[^\\x00-\\x7f]b", 0,
            {"\xC3\xA9"
             "b",
                "\xFF"
                "b",
                "b"}},
        {"\\uFFFDa", 0,
            {"\xFF"
             "a",
                "\xEF\xBF\xBD"
                "a",
                "\x80"
                "a"}},
        {"a.b", 0,
            {"axb", "a\nb",
                "a\xC3\xA9"
                "b"}},
        {"(a)\\1b", 0, {"aab", "aa", "ab"}},
        {"A{3}b", i, {"aaab", "AAaB", "aa"}},
        {"\\u{1F600}a|[\\u{1F601}-\\u{1F64F}]", u,
            {"\xF0\x9F\x98\x80"
             "a",
                "\xF0\x9F\x98\x81", "\xF0\x9F\x98\x80"}},
        {"(?:)x|y?z", 0, {"x", "z", "yz", "y"}},
        {"[aeiou]x[b-df-h]", 0, {"ax", "axb", "exf", "ix", "x", "u" + overlong('x', 3) + "d"}},
        {"[k-m]x", i | u, {"Kx", "lX", "mx", "x"}},
        // Up to the highest code point, written as a table of 16-bit bounds.
        {"[^\\x00-\\uFFFD]x", 0, {"\xF0\x9F\x98\x80x", "\xEF\xBF\xBFx", "\xEF\xBF\xBDx", "x"}},
        {"(?:ab){2,3}c|d{3}", 0, {"ababc", "abababc", "abc", "ddd", "dd"}},
        {"[]a|b", 0, {"a", "b"}},
        // An overlong form just past a block ends a match that begins inside it, while a later
        // position of the block fits the other branches byte for byte.
        {"abcde|bcd\\u0801|zzz\\u00c1", 0, {"abcd" + overlong('e', 3), "bcd\xE0\xA0\x81", "zzz\xC3\x81"}},
        // Literal texts only: the first alternative that is there wins, whichever is longer.
        {"ab|abc|b", 0, {"abc", "ab", "a" + overlong('b', 2) + "c", "bc"}},
        {"abc|ab|b", 0, {"abc", "ab", "ab" + overlong('c', 3), "b"}},
        {"(?:ca|x)(?:t|ts)s", 0, {"cats", "cass", "xts", "xtss", "c" + overlong('a', 4) + "ts"}},
        {"\\u00e9t\\u00e9|\\u00e9", 0, {"\xC3\xA9t\xC3\xA9", "\xC3\xA9", "\xE0\x83\xA9t\xC3\xA9", "t\xC3\xA9"}},
    };
    std::mt19937 rng(20261215);
    for (const Case& c : cases) {
        const QvRegExp search(c.pattern, c.flags), sticky(c.pattern, c.flags | QvRegExp::Sticky);
        ASSERT_TRUE(search.isValid()) << c.pattern << ": " << search.errorString();
        // Random texts of three sizes, and each piece at every place around the ends of the
        // sixteen-byte blocks a scan looks at.
        std::vector<std::string> texts;
        for (size_t size : {size_t(20), size_t(300), size_t(3000)})
            texts.push_back(noisyText(rng, c.pieces, size));
        for (const std::string& piece : c.pieces) {
            for (size_t before = 0; before < 40; ++before)
                texts.push_back(std::string(before, '-') + piece + "---");
        }
        for (const std::string& text : texts) {
            SCOPED_TRACE(std::string("/") + c.pattern + "/ on \"" + text + "\"");
            int found = 0;
            for (int offset = 0, walked = 0; walked < 400; ++walked) {
                const QvRegExpMatch got = search.exec(text, offset), want = tryEveryPosition(sticky, text, offset);
                ASSERT_EQ(got.result, want.result) << "from " << offset;
                if (!want.matched)
                    break;
                ASSERT_EQ(got.captures, want.captures) << "from " << offset;
                ++found;
                offset = want.end > offset ? want.end : nextCodepoint(text, offset);
            }
            if (text.size() >= 3000) {
                EXPECT_GT(found, 0) << "the text holds no match: the case tests nothing";
            }
        }
    }
}

TEST(QvRegExp, StepBudgetAbortsAreNotFailures)
{
    QvRegExp re("(a+)+b", 0);
    const std::string subject(100000, 'a');
    EXPECT_EQ(re.testResult(subject), QvRegExp::StepBudgetExhausted);
    // The same with a smaller budget, which keeps the test quick.
    re.setStepBudget(1000000);
    EXPECT_FALSE(re.test(subject));
    const QvRegExpMatch m = re.exec(subject);
    EXPECT_FALSE(m.matched);
    EXPECT_TRUE(m.aborted());
    EXPECT_EQ(m.result, QvRegExp::StepBudgetExhausted);
    EXPECT_EQ(m.start, -1);
    EXPECT_TRUE(m.captures.empty());

    EXPECT_EQ(re.testResult("aaab"), QvRegExp::Matched);
    const QvRegExpMatch miss = re.exec("ccc");
    EXPECT_EQ(miss.result, QvRegExp::NoMatch);
    EXPECT_FALSE(miss.aborted());

    // A small explicit budget stops even a modest run; a large one lets it finish.
    QvRegExp scan(".x", 0);
    scan.setStepBudget(20000);
    EXPECT_EQ(scan.testResult(std::string(100000, 'a')), QvRegExp::StepBudgetExhausted);
    scan.setStepBudget(10000000);
    EXPECT_EQ(scan.testResult(std::string(100000, 'a')), QvRegExp::NoMatch);
}

// A back-reference compares its whole group each time: those comparisons spend the budget too,
// so a quadratic pattern ends with the budget result instead of running for minutes.
TEST(QvRegExp, BackReferencesSpendTheStepBudgetByTheirLength)
{
    struct Case
    {
        const char* pattern;
        int flags;
        std::string subject;
        int start;
        int64_t budget; // 0: the default, sized from the subject
        QvRegExp::Result result;
    };
    const std::string as(400000, 'a');
    const Case cases[] = {
        // Few steps without the comparisons, a hundred million with them.
        {"^(a+)\\1*$", 0, std::string(10000, 'a') + "b", 0, 2000000, QvRegExp::StepBudgetExhausted},
        // 399 comparisons of 1000 code points each fit the default budget, not a small one.
        {"^(a{1000})\\1*$", 0, as, 0, 0, QvRegExp::Matched},
        {"^(a{1000})\\1*$", 0, as, 0, 100000, QvRegExp::StepBudgetExhausted},
        // The same comparisons made backwards, in a lookbehind tried only at the end.
        {"(?<=^\\1*(a{1000}))", QvRegExp::Sticky, as, int(as.size()), 0, QvRegExp::Matched},
        {"(?<=^\\1*(a{1000}))", QvRegExp::Sticky, as, int(as.size()), 100000, QvRegExp::StepBudgetExhausted},
        {"^(a+)\\1*$", 0, as + "b", 0, 0, QvRegExp::StepBudgetExhausted},
    };
    for (const Case& c : cases) {
        QvRegExp re(c.pattern, c.flags);
        ASSERT_TRUE(re.isValid()) << c.pattern << ": " << re.errorString();
        re.setStepBudget(c.budget);
        EXPECT_EQ(re.exec(c.subject, c.start).result, c.result)
            << c.pattern << " on " << c.subject.size() << " bytes, budget " << c.budget;
    }
}

TEST(QvRegExp, RepeatedExecWalksEveryMatch)
{
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "w" + std::to_string(i) + " \xC3\xA9 ";
    QvRegExp re("w(\\d+)", QvRegExp::Global);
    int count = 0, offset = 0;
    for (;;) {
        const QvRegExpMatch m = re.exec(text, offset);
        if (!m.matched)
            break;
        EXPECT_EQ(m.captured(text, 1), std::to_string(count));
        ++count;
        offset = m.end > m.start ? m.end : m.end + 1;
    }
    EXPECT_EQ(count, 2000);
}

TEST(QvRegExp, ObjectLifecycle)
{
    QvRegExp none;
    EXPECT_FALSE(none.isValid());
    EXPECT_FALSE(none.test("a"));
    EXPECT_EQ(none.testResult("a"), QvRegExp::NoMatch);
    EXPECT_FALSE(none.exec("a").matched);
    EXPECT_EQ(none.captureCount(), 0);

    QvRegExp bad("(", 0);
    EXPECT_FALSE(bad.test("("));
    EXPECT_EQ(bad.errorString(), "expecting ')'");
    bad.clear();
    EXPECT_EQ(bad.errorString(), "");

    QvRegExp re("(a)(b)?", 0);
    EXPECT_EQ(re.captureCount(), 3);
    QvRegExp copy = re;
    re.clear();
    EXPECT_FALSE(re.isValid());
    EXPECT_TRUE(copy.test("xa"));
    EXPECT_TRUE(re.compile("c", QvRegExp::IgnoreCase));
    EXPECT_TRUE(re.test("C"));
    EXPECT_FALSE(copy.test("C"));
}

TEST(QvRegExp, ThreadsShareOneCompiledObject)
{
    const QvRegExp re("(\\w+)@(\\w+)\\.com", QvRegExp::IgnoreCase);
    std::vector<std::thread> threads;
    std::vector<int> found(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&re, &found, t] {
            const std::string subject = "mail user" + std::to_string(t) + "@Host.COM now";
            for (int i = 0; i < 200; ++i) {
                const QvRegExpMatch m = re.exec(subject);
                if (m.matched && m.captured(subject, 1) == "user" + std::to_string(t))
                    ++found[size_t(t)];
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(found, std::vector<int>(4, 200));
}
