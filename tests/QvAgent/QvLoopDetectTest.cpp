#include "QvAgent/QvLoopDetect.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

std::string repeatText(const std::string& unit, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

// Text that trips nothing by itself, to bring a tail past the check interval.
std::string filler(size_t bytes)
{
    std::string out;
    for (int i = 0; out.size() < bytes; ++i)
        out += "note " + std::to_string(i * 7919 % 1000) + " on step " + std::to_string(i) + ";";
    return out + "\n\n";
}

// Letters of a simple generator: no short period, no repeated line.
std::string pseudoRandom(size_t n, uint32_t seed)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out += char('a' + (seed >> 16) % 26);
    }
    return out;
}

QvToolLoopEvent stepTimes(QvToolLoopDetector& d, int times, const std::string& name, const std::string& args,
    const std::string& result, bool poll = false)
{
    QvToolLoopEvent ev;
    for (int i = 0; i < times; ++i)
        ev = d.step(name, args, result, poll);
    return ev;
}

} // namespace

TEST(QvFnv1a64, PublishedTestVectors)
{
    const struct
    {
        std::string text;
        uint64_t hash;
    } vectors[] = {
        {"", 0xcbf29ce484222325ULL},
        {"a", 0xaf63dc4c8601ec8cULL},
        {"b", 0xaf63df4c8601f1a5ULL},
        {"foobar", 0x85944171f73967e8ULL},
        {"chongo was here!\n", 0x46810940eff5f915ULL},
    };
    for (const auto& v : vectors)
        EXPECT_EQ(qvFnv1a64(v.text.data(), v.text.size()), v.hash) << v.text;
    // Continuing from a hash equals hashing the joined bytes.
    EXPECT_EQ(qvFnv1a64("bar", 3, qvFnv1a64("foo", 3)), 0x85944171f73967e8ULL);
}

TEST(QvToolLoopDetector, FifthIdenticalCallTripsWithTheMessage)
{
    QvToolLoopDetector d;
    for (int i = 1; i <= 4; ++i) {
        QvToolLoopEvent ev = d.step("read_file", R"({"path": "a.txt"})", "same", false);
        EXPECT_FALSE(ev.tripped) << i;
        EXPECT_EQ(ev.repeats, i);
        EXPECT_EQ(ev.sameResults, i);
        EXPECT_TRUE(ev.message.empty());
    }
    QvToolLoopEvent ev = d.step("read_file", R"({"path": "a.txt"})", "same", false);
    ASSERT_TRUE(ev.tripped);
    EXPECT_EQ(ev.toolName, "read_file");
    EXPECT_EQ(ev.argsPreview, R"({"path": "a.txt"})");
    EXPECT_EQ(ev.repeats, 5);
    EXPECT_EQ(ev.sameResults, 5);
    EXPECT_EQ(ev.message,
        "循环检测: 工具 read_file 已被连续 5 次用完全相同的参数调用(其中 5 次返回结果也相同), "
        "判定为原地打转, 本轮已中止。参数: {\"path\": \"a.txt\"}。"
        "请换一种做法(换目标/换参数/换工具), 或信息已足够就直接给出结论。");
}

TEST(QvToolLoopDetector, OnlyTheRunAtTheBackCounts)
{
    QvToolLoopDetector d;
    stepTimes(d, 4, "t", "{}", "r");
    QvToolLoopEvent other = d.step("t", R"({"x":1})", "r", false);
    EXPECT_EQ(other.repeats, 1);
    QvToolLoopEvent ev = stepTimes(d, 4, "t", "{}", "r");
    EXPECT_FALSE(ev.tripped);
    EXPECT_EQ(ev.repeats, 4);
    // The same arguments for another tool are another signature.
    EXPECT_EQ(d.step("u", "{}", "r", false).repeats, 1);
}

TEST(QvToolLoopDetector, SignatureNormalisesJsonAndWhiteSpace)
{
    const struct
    {
        std::string a, b;
        bool same;
    } cases[] = {
        {R"({"a": 1, "b": 2})", R"({ "b":2,"a":1 })", true}, {R"({"a": 1})", R"({"a": 1.0})", false},
        {R"({"o": {"z": [1, 2], "y": null}})", R"({"o":{"y":null,"z":[1,2]}})", true},
        {R"({"a": "x  y"})", R"({"a": "x y"})", false}, // white space inside strings counts
        {R"([1, 2])", R"([2, 1])", false},
        {"  open the  file\n", "open\tthe file", true}, // not JSON: white space collapsed
        {"", "   ", true}, {R"({"a": 1} // why)", R"({"a":1})", true}, // comments are allowed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QvToolLoopDetector::signature("t", c.a) == QvToolLoopDetector::signature("t", c.b), c.same)
            << c.a << " vs " << c.b << ": " << QvToolLoopDetector::signature("t", c.a);
    }
    EXPECT_EQ(QvToolLoopDetector::signature("t", R"({ "b":2,"a":[1, {"d":true,"c":"x"}] })"),
        R"(t|{"a":[1,{"c":"x","d":true}],"b":2})");
    EXPECT_EQ(QvToolLoopDetector::signature("t", " not  json "), "t|not json");
    // Nested past the reader's limit: compared as text, like anything that does not parse.
    EXPECT_EQ(QvToolLoopDetector::signature("t", std::string(5000, '[')), "t|" + std::string(5000, '['));
}

TEST(QvToolLoopDetector, ResultHashCoversThePrefixAndTheLength)
{
    const std::string prefix = pseudoRandom(4096, 7);
    const std::string a = prefix + std::string(10000 - 4096, 'x');
    const std::string b = prefix + std::string(10000 - 4096, 'y');
    EXPECT_EQ(QvToolLoopDetector::resultHash(a, 4096), QvToolLoopDetector::resultHash(b, 4096));
    EXPECT_NE(QvToolLoopDetector::resultHash(a, 0), QvToolLoopDetector::resultHash(b, 0));
    const std::string c = prefix + std::string(5000 - 4096, 'x');
    const std::string e = prefix + std::string(6000 - 4096, 'x');
    EXPECT_NE(QvToolLoopDetector::resultHash(c, 4096), QvToolLoopDetector::resultHash(e, 4096));

    // The same in the counts of step.
    QvToolLoopDetector d;
    d.step("t", "{}", a, false);
    EXPECT_EQ(d.step("t", "{}", b, false).sameResults, 2);
    EXPECT_EQ(d.step("t", "{}", c, false).sameResults, 1);
    EXPECT_EQ(d.step("t", "{}", e, false).sameResults, 1);
}

TEST(QvToolLoopDetector, LimitsTable)
{
    struct Case
    {
        const char* what;
        QvLoopDetectConfig config;
        bool poll;
        bool sameResultEachTime;
        int calls;
        int tripAt; // 0: never
        int repeats, sameResults;
    };
    QvLoopDetectConfig sameResult3;
    sameResult3.sameResult = 3;
    QvLoopDetectConfig window3;
    window3.window = 3;
    QvLoopDetectConfig repeat2;
    repeat2.repeat = 2;
    QvLoopDetectConfig off;
    off.repeat = 0;
    off.sameResult = 0;
    QvLoopDetectConfig unbounded;
    unbounded.window = 0;
    unbounded.repeat = 40;
    const Case cases[] = {
        {"defaults, equal results", {}, false, true, 5, 5, 5, 5},
        {"defaults, varying results", {}, false, false, 5, 5, 5, 1},
        {"sameResult 3", sameResult3, false, true, 3, 3, 3, 3},
        {"window 3 never reaches 5", window3, false, true, 30, 0, 3, 3},
        {"repeat 2, varying results", repeat2, false, false, 2, 2, 2, 1},
        {"both limits off", off, false, true, 30, 0, 24, 24},
        {"window 0 keeps everything", unbounded, false, false, 40, 40, 40, 1},
        {"poll tool, varying results", {}, true, false, 16, 16, 16, 1},
        {"poll tool, equal results", {}, true, true, 6, 6, 6, 6},
    };
    for (const Case& c : cases) {
        QvToolLoopDetector d;
        d.config = c.config;
        QvToolLoopEvent last;
        int trippedAt = 0;
        for (int i = 1; i <= c.calls; ++i) {
            last = d.step("poll_status", R"({"job": 7})", c.sameResultEachTime ? "r" : "r" + std::to_string(i), c.poll);
            if (last.tripped) {
                trippedAt = i;
                break;
            }
        }
        EXPECT_EQ(trippedAt, c.tripAt) << c.what;
        EXPECT_EQ(last.repeats, c.repeats) << c.what;
        EXPECT_EQ(last.sameResults, c.sameResults) << c.what;
        if (!last.tripped)
            continue;
        EXPECT_EQ(
            last.message.find(c.poll ? "循环检测: 轮询类工具 poll_status 已被连续 " : "循环检测: 工具 poll_status"), 0u)
            << c.what;
        const std::string paren = "(其中 " + std::to_string(c.sameResults) + " 次返回结果也相同)";
        EXPECT_EQ(last.message.find(paren) != std::string::npos, c.sameResults > 1) << c.what << ": " << last.message;
    }
}

TEST(QvToolLoopDetector, LatchedUntilReset)
{
    QvToolLoopDetector d;
    ASSERT_TRUE(stepTimes(d, 5, "t", "{}", "r").tripped);
    for (int i = 0; i < 3; ++i) {
        QvToolLoopEvent ev = d.step("t", "{}", "r", false);
        EXPECT_FALSE(ev.tripped);
        EXPECT_EQ(ev.repeats, 0);
        EXPECT_EQ(ev.sameResults, 0);
        EXPECT_EQ(ev.toolName, "t");
    }
    EXPECT_EQ(d.history().size(), 5u);
    d.config.repeat = 2;
    d.reset();
    EXPECT_TRUE(d.history().empty());
    EXPECT_EQ(d.step("t", "{}", "r", false).repeats, 1);
    EXPECT_TRUE(d.step("t", "{}", "r", false).tripped); // the limits survive the reset
}

TEST(QvToolLoopDetector, DisabledRecordsNothing)
{
    QvToolLoopDetector d;
    d.config.enabled = false;
    QvToolLoopEvent ev = stepTimes(d, 10, "t", "  a   b ", "r");
    EXPECT_FALSE(ev.tripped);
    EXPECT_EQ(ev.toolName, "t");
    EXPECT_EQ(ev.argsPreview, "a b");
    EXPECT_EQ(ev.repeats, 0);
    EXPECT_EQ(ev.sameResults, 0);
    EXPECT_TRUE(d.history().empty());
}

TEST(QvToolLoopDetector, ArgsPreviewCutsBytes)
{
    const std::string long300 = pseudoRandom(300, 3);
    EXPECT_EQ(QvToolLoopDetector::argsPreview(long300, 120), long300.substr(0, 120) + "…");
    EXPECT_EQ(QvToolLoopDetector::argsPreview(long300.substr(0, 120), 120), long300.substr(0, 120));
    EXPECT_EQ(QvToolLoopDetector::argsPreview(long300, 0), long300);
    EXPECT_EQ(QvToolLoopDetector::argsPreview("\t a \n\r b \f", 120), "a b \f"); // form feed is no blank
    // Bytes are counted: the cut may fall inside a character.
    EXPECT_EQ(QvToolLoopDetector::argsPreview("日本", 4), std::string("日\xe6") + "…");
}

TEST(QvTextLoopDetector, GateExaminesOncePerInterval)
{
    QvTextLoopDetector d;
    std::string text(127, 'x');
    d.check(text, "回复");
    EXPECT_EQ(d.examinedLength("回复"), 0u);
    text += 'x';
    d.check(text, "回复");
    EXPECT_EQ(d.examinedLength("回复"), 128u);
    text += std::string(127, 'x');
    d.check(text, "回复");
    EXPECT_EQ(d.examinedLength("回复"), 128u);
    text += 'x';
    d.check(text, "回复");
    EXPECT_EQ(d.examinedLength("回复"), 256u);
    d.reset();
    EXPECT_EQ(d.examinedLength("回复"), 0u);

    d.config.checkInterval = 0; // at least one byte of growth all the same
    d.check("a", "回复");
    EXPECT_EQ(d.examinedLength("回复"), 1u);
    d.check("a", "回复");
    d.check("ab", "回复");
    EXPECT_EQ(d.examinedLength("回复"), 2u);

    QvTextLoopDetector off;
    off.config.enabled = false;
    EXPECT_FALSE(off.check(filler(200) + repeatText("abc\n", 6), "回复").tripped);
}

// A reasoning text and a reply grow side by side: a long reasoning must not keep the reply
// from being examined, and a new, shorter answer of the same source is examined from its start.
TEST(QvTextLoopDetector, EachSourceKeepsItsOwnExaminedLength)
{
    const std::string loop = repeatText("the same line again\n", 8);
    QvTextLoopDetector d;
    const std::string reasoning = filler(2000);
    EXPECT_FALSE(d.check(reasoning, "思考").tripped);
    QvTextLoopEvent ev = d.check(loop, "回复");
    EXPECT_TRUE(ev.tripped) << "reply of " << loop.size() << " bytes after a reasoning of " << reasoning.size();
    EXPECT_EQ(ev.source, "回复");

    QvTextLoopDetector next;
    EXPECT_FALSE(next.check(filler(2000), "回复").tripped);
    EXPECT_TRUE(next.check(loop, "回复").tripped); // the next round's answer
}

TEST(QvTextLoopDetector, LineCheck)
{
    QvTextLoopDetector d;
    QvTextLoopEvent ev = d.check(filler(150) + repeatText("abc\n", 6) + "\n\n", "回复");
    ASSERT_TRUE(ev.tripped);
    EXPECT_EQ(ev.source, "回复");
    EXPECT_EQ(ev.unitChars, 3);
    EXPECT_EQ(ev.repeats, 6);
    EXPECT_EQ(ev.sample, "abc");
    EXPECT_TRUE(ev.detail.empty());
    EXPECT_EQ(ev.message,
        "循环检测(回复): 输出在尾部原地打转(重复单元 3 字符 x 6 次, 片段: abc), 已中止本轮。"
        "不要再重复同样的内容: 换个说法/推进下一步, 或者直接给出最终结论。");
}

TEST(QvTextLoopDetector, TripTable)
{
    const std::string cjkLine = repeatText("重", 50) + repeatText("复", 50); // 100 characters
    const std::string block = pseudoRandom(300, 11);
    struct Case
    {
        const char* what;
        std::string text;
        int unitChars; // 0: no trip
        int repeats;
        std::string sample;
    };
    const Case cases[] = {
        {"five lines", filler(150) + repeatText("abc\n", 5), 0, 0, ""},
        {"six lines, indented and padded", filler(150) + repeatText("  abc \t\n", 6), 3, 6, "abc"},
        {"rule of dashes", filler(150) + repeatText("=====\n", 6), 0, 0, ""},
        {"lines between empty lines: paragraphs", filler(150) + repeatText("abc\n\n", 3), 3, 3, "abc"},
        {"two empty lines between", filler(150) + repeatText("abc\n\n\n", 3), 3, 3, "abc"},
        {"only two paragraphs", filler(150) + repeatText("abc\n\n", 2), 0, 0, ""},
        {"paragraphs of two lines", filler(150) + repeatText("step one\nstep  two\n\n", 3), 18, 3, "step one step two"},
        {"paragraph of one character", filler(150) + repeatText("=\n\n", 3), 1, 3, "="},
        {"period abcde", repeatText("abcde", 30), 5, 8, "abcde"},
        {"period ab", repeatText("ab", 80), 4, 8, "abab"},
        {"one repeated character", std::string(200, 'a'), 0, 0, ""},
        {"period across lines", filler(150) + repeatText("x1 y2\nx3 y4\n", 12), 12, 8, "x1 y2 x3 y4"},
        {"long CJK line", filler(150) + repeatText(cjkLine + "\n", 6), 100, 6,
            repeatText("重", 50) + repeatText("复", 30) + "…"},
        {"varied text", filler(3000), 0, 0, ""},
        {"phrase rate", repeatText(block, 13), 32, 0, ""},
    };
    for (const Case& c : cases) {
        for (const char* end : {"\n", "\r\n", "\r"}) {
            std::string text;
            for (char ch : c.text)
                text += ch == '\n' ? std::string(end) : std::string(1, ch);
            QvTextLoopDetector d;
            QvTextLoopEvent ev = d.check(text, "思考");
            ASSERT_EQ(ev.tripped, c.unitChars > 0) << c.what << " " << ev.message;
            EXPECT_EQ(ev.unitChars, c.unitChars) << c.what;
            EXPECT_EQ(ev.repeats, c.repeats) << c.what;
            if (!c.sample.empty()) {
                EXPECT_EQ(ev.sample, c.sample) << c.what;
            }
        }
    }
}

TEST(QvTextLoopDetector, PhraseCheckDetailAndSwitches)
{
    const std::string block = pseudoRandom(300, 11);
    const std::string text = repeatText(block, 14);
    // The rate from the distinct 32-character phrases, counted without hashing.
    std::set<std::string> distinct;
    const std::string tail = text.substr(text.size() - 4096);
    for (size_t i = 0; i + 32 <= tail.size(); ++i)
        distinct.insert(tail.substr(i, 32));
    const double samples = double(tail.size() - 32 + 1);
    const int percent = int((samples - double(distinct.size())) / samples * 100 + 0.5);

    QvTextLoopDetector d;
    QvTextLoopEvent ev = d.check(text, "思考");
    ASSERT_TRUE(ev.tripped);
    EXPECT_EQ(ev.unitChars, 32);
    EXPECT_EQ(ev.repeats, 0);
    EXPECT_EQ(ev.detail, "32 字片语重复率 " + std::to_string(percent) + "%");
    EXPECT_EQ(ev.sample.size(), 32u);
    EXPECT_NE(tail.find(ev.sample), std::string::npos);
    EXPECT_EQ(ev.message,
        "循环检测(思考): 输出在尾部原地打转(" + ev.detail + ", 片段: " + ev.sample
            + "), 已中止本轮。不要再重复同样的内容: 换个说法/推进下一步, 或者直接给出最终结论。");

    QvLoopDetectConfig rate0, len3, samples0, fewSamples;
    rate0.phraseRate = 0;
    len3.phraseLen = 3;
    samples0.phraseMinSamples = 0;
    fewSamples.phraseMinSamples = 5000;
    for (const QvLoopDetectConfig& c : {rate0, len3, samples0, fewSamples}) {
        QvTextLoopDetector off;
        off.config = c;
        EXPECT_FALSE(off.check(text, "思考").tripped);
    }
}

TEST(QvTextLoopDetector, OtherSwitchesTurnChecksOff)
{
    const std::string lines = filler(150) + repeatText("abc\n", 6);
    QvTextLoopDetector d;
    d.config.lineRepeat = 1;
    EXPECT_FALSE(d.check(lines, "回复").tripped);

    const std::string paragraphs = filler(150) + repeatText("abc\n\n", 3);
    QvTextLoopDetector p;
    p.config.blockRepeat = 1;
    EXPECT_FALSE(p.check(paragraphs, "回复").tripped);

    for (auto tweak :
        {+[](QvLoopDetectConfig& c) { c.periodMax = 2; }, +[](QvLoopDetectConfig& c) { c.periodRepeat = 1; }}) {
        QvTextLoopDetector q;
        tweak(q.config);
        EXPECT_FALSE(q.check(repeatText("abcde", 30), "回复").tripped);
    }
    // Only the tail is examined; tailChars 0 examines the whole text.
    QvTextLoopDetector shortTail;
    shortTail.config.tailChars = 10;
    EXPECT_FALSE(shortTail.check(lines, "回复").tripped);
    QvTextLoopDetector whole;
    whole.config.tailChars = 0;
    EXPECT_TRUE(whole.check(lines, "回复").tripped);
}

TEST(QvTextLoopDetector, TailCutInsideACharacterStillChecks)
{
    // 3-byte characters: a 4096-byte tail starts one byte into a character.
    const std::string line = repeatText("字符", 10) + "\n"; // 61 bytes
    const std::string text = filler(1000) + repeatText(line, 80);
    ASSERT_NE((80 * line.size() - 4096) % line.size() % 3, 0u);
    QvTextLoopDetector d;
    QvTextLoopEvent ev = d.check(text, "回复");
    ASSERT_TRUE(ev.tripped);
    EXPECT_EQ(ev.unitChars, 20);
    EXPECT_EQ(ev.repeats, 67); // the lines whole inside the tail
}
