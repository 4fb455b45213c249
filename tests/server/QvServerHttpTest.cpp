/*
 * Checks the helpers that turn HTTP request bodies into typed values and write JSON, text and
 * slow-request output, without starting a server. One constant JSON body feeds many
 * QvRequestReader objects, each holding its own error state, so a failed read in one case cannot
 * affect the next. Time comes from a lambda over a local counter, which lets the slow-request
 * limit be tested to the millisecond without waiting. The last test passes a null client to the
 * response functions and expects them to return quietly.
 */
#include "server/QvServerHttp.h"

#include "QvHttpServer/QvHttpRequest.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace {

// What the scope wrote to standard error.
template <typename Fn>
std::string stderrOf(Fn fn)
{
    // Capture is process-wide and cannot be nested, so fn must finish its writing before it
    // returns. An object created inside fn is destroyed by then, so output from its destructor is
    // included.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(QvServerHttp, ParseJsonTextAndJsonLine)
{
    Json::Value value;
    // A bare null is valid JSON but counts as a failure here, while other scalars such as 0 are
    // accepted.
    for (const char* bad : {"", "null", "{", "{\"a\":", "nul"})
        EXPECT_FALSE(parseJsonText(bad, value)) << bad;
    for (const char* good : {"{}", "[]", "0", "\"x\"", "/* c */ {\"a\": 1}"})
        EXPECT_TRUE(parseJsonText(good, value)) << good;
    // Members come out sorted by name and non-ASCII text is escaped, so the input order b, a
    // becomes a, b. Expected strings elsewhere can therefore be compared byte by byte.
    EXPECT_EQ(toJsonLine(parsed(R"({"b": [1, "é"], "a": null})")), R"({"a":null,"b":[1,"\u00e9"]})");
    EXPECT_EQ(toJsonLine(Json::Value("x\r\n")), R"("x\r\n")");
}

TEST(QvServerHttp, RequestReaderConvertsOrRefusesEachType)
{
    const Json::Value body = parsed(R"({"s": "t", "i": 42, "neg": -7.9, "r": 2.5, "b": true, "f": false, "n": null,
        "o": {"k": 1}, "a": ["x", "y"], "mixed": ["x", 1], "huge": 1e300, "big": 18446744073709551615})");
    {
        QvRequestReader r(body);
        EXPECT_EQ(r.text("s"), "t");
        EXPECT_EQ(r.text("i"), "42");
        EXPECT_EQ(r.text("r"), "2.5");
        EXPECT_EQ(r.text("b"), "true");
        EXPECT_EQ(r.text("n", "d"), "d");
        EXPECT_EQ(r.text("absent", "d"), "d");
        EXPECT_EQ(r.integer("i"), 42);
        // The fraction is cut off toward zero: -7.9 gives -7, not -8.
        EXPECT_EQ(r.integer("neg"), -7);
        EXPECT_EQ(r.integer("b"), 1);
        EXPECT_EQ(r.integer("f"), 0);
        EXPECT_EQ(r.integer("n", 9), 9);
        EXPECT_TRUE(r.flag("b"));
        EXPECT_TRUE(r.flag("absent", true));
        EXPECT_EQ(r.textList("a"), (std::vector<std::string>{"x", "y"}));
        EXPECT_TRUE(r.textList("absent").empty());
        EXPECT_EQ(r.object("o")["k"].asInt(), 1);
        EXPECT_TRUE(r.object("absent").isObject());
        // Neither the conversions nor the absent and null members above count as errors; only a
        // present member of an unsuitable type does.
        EXPECT_TRUE(r.ok()) << r.errorString();
    }

    // Each wrong type fails the reader with the member's name and what it should be.
    struct Case
    {
        std::function<void(QvRequestReader&)> read;
        const char* error;
    };
    // Two of the integer cases are numbers that do not fit: 1e300, and 18446744073709551615, which
    // is 2^64 - 1 and so above the signed 64-bit maximum.
    const Case cases[] = {
        {[](QvRequestReader& r) { r.text("o"); }, "参数 o 的类型不对: 应为文本"},
        {[](QvRequestReader& r) { r.text("a"); }, "参数 a 的类型不对: 应为文本"},
        {[](QvRequestReader& r) { r.integer("s"); }, "参数 s 的类型不对: 应为整数"},
        {[](QvRequestReader& r) { r.integer("o"); }, "参数 o 的类型不对: 应为整数"},
        {[](QvRequestReader& r) { r.integer("huge"); }, "参数 huge 的类型不对: 应为整数"},
        {[](QvRequestReader& r) { r.integer("big"); }, "参数 big 的类型不对: 应为整数"},
        {[](QvRequestReader& r) { r.flag("s"); }, "参数 s 的类型不对: 应为布尔值"},
        {[](QvRequestReader& r) { r.flag("i"); }, "参数 i 的类型不对: 应为布尔值"},
        {[](QvRequestReader& r) { r.textList("s"); }, "参数 s 的类型不对: 应为文本数组"},
        {[](QvRequestReader& r) { r.textList("mixed"); }, "参数 mixed 的类型不对: 应为文本数组"},
        {[](QvRequestReader& r) { r.object("a"); }, "参数 a 的类型不对: 应为对象"},
        {[](QvRequestReader& r) { r.object("s"); }, "参数 s 的类型不对: 应为对象"},
    };
    for (const Case& c : cases) {
        QvRequestReader r(body);
        c.read(r);
        EXPECT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.errorString(), c.error);
        // The first failure stays, and later reads give their defaults.
        EXPECT_EQ(r.text("s", "d"), "d");
        EXPECT_EQ(r.integer("i", 3), 3);
        EXPECT_EQ(r.errorString(), c.error);
        EXPECT_TRUE(r.refused(nullptr, QvHttpRequest()));
    }
}

TEST(QvServerHttp, RequestReaderWantsAnObjectBody)
{
    // "[]", "5" and "\"x\"" parse without error but are not objects, so they get the same message
    // as broken text.
    for (const char* text : {"", "null", "[]", "5", "\"x\"", "{bad"}) {
        QvHttpRequest request;
        request.setBody(QvByteArray(text, static_cast<int>(std::string(text).size())));
        QvRequestReader r(request);
        EXPECT_EQ(r.errorString(), "请求体必须是 JSON") << text;
        EXPECT_EQ(r.text("a", "d"), "d");
    }
    QvHttpRequest request;
    request.setBody(QvByteArray("{\"a\": 1}", 8));
    EXPECT_TRUE(QvRequestReader(request).ok());
}

TEST(QvServerHttp, SlowRequestLineFromFiveHundredMilliseconds)
{
    int64_t now = 1000;
    QvServerClock clock{[&now] { return now; }, [] { return int64_t(0); }};
    EXPECT_EQ(stderrOf([&] {
        SlowReqGuard guard(clock, "api/fs");
        // 499 is the last value that stays silent. The next guard starts at 1499 and ends at 1999,
        // exactly 500 later, so the limit itself already counts as slow.
        now += 499;
    }),
        "");
    EXPECT_EQ(stderrOf([&] {
        SlowReqGuard guard(clock, "api/fs");
        now += 500;
    }),
        "[slow] api/fs 500ms\n");
}

TEST(QvServerHttp, ResponsesToNoClientDoNothing)
{
    const QvHttpRequest request;
    respondJson(nullptr, request, 200, Json::Value(1));
    respondText(nullptr, request, 200, "x", "text/plain", "", "");
    respondJsonAsync(nullptr, 200, Json::Value(1), "gzip");
    EXPECT_FALSE(requirePost(nullptr, request));
}
