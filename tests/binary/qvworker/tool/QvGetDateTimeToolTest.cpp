/*
 * Checks a tool that answers with the current date and time, both at known moments and for the way
 * it treats its arguments. For the known moments the test program starts a second copy of itself
 * under faketime, with a chosen TZ and a stopped clock. The arguments travel to that child in an
 * environment variable, and it prints the tool's answer between two marks for the parent to cut
 * out. The other tests call the tool in process on the real clock, so they compare the shape of an
 * answer, not a given time.
 */
#include "binary/qvworker/tool/QvGetDateTimeTool.h"

#include "tests/common/QvTestBytes.h"
#include "tests/common/QvTestCodeHost.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <string>

namespace {

const char* const kArgsVariable = "QV_TEST_DATETIME_ARGS";
const std::string kMark = "@@answer@@";

// The answer of a copy of this test program that runs under faketime with a frozen clock and TZ.
std::string answerAt(const std::string& tz, const std::string& localTime, const std::string& args)
{
    // readlink writes no terminating NUL; the zeroed buffer and the one byte held back supply it.
    char self[PATH_MAX] = {};
    EXPECT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const char* asan = std::getenv("ASAN_OPTIONS");
    // libfaketime comes in by LD_PRELOAD, ahead of the sanitizer's runtime.
    const std::string command = "TZ=" + tz + " " + kArgsVariable + "=" + qvTestShellQuote(args)
        + " ASAN_OPTIONS=" + qvTestShellQuote(std::string(asan ? asan : "") + ":verify_asan_link_order=0")
        + " faketime -f " + qvTestShellQuote(localTime) + " " + qvTestShellQuote(self)
        + " --gtest_filter=QvGetDateTimeChild.Answer --gtest_brief=1";
    int status = -1;
    const std::string out = qvTestRun(command, &status);
    EXPECT_EQ(status, 0) << out;
    // With one mark or none there is no complete answer, and the whole output is returned so that
    // the failed comparison shows it. For "@@answer@@12@@answer@@" begin is 0 and end is 12, so
    // two characters are taken from position 10.
    const size_t begin = out.find(kMark);
    const size_t end = out.rfind(kMark);
    if (begin == std::string::npos || end == begin)
        return "no answer: " + out;
    return out.substr(begin + kMark.size(), end - begin - kMark.size());
}

// Runs only as the child of answerAt.
TEST(QvGetDateTimeChild, Answer)
{
    const char* args = std::getenv(kArgsVariable);
    // In an ordinary run of the whole program the variable is unset, and the test skips instead of
    // failing.
    if (!args)
        GTEST_SKIP() << "runs as the child of the faketime tests";
    QvGetDateTimeTool tool;
    const ToolCallResult result = qvTestCallTool(tool, qvTestJson(args));
    // A refused call still prints both marks, with "failed: " inside them, so the parent's
    // comparison shows the tool's own message.
    std::printf("%s%s%s%s", kMark.c_str(), result.ok ? "" : "failed: ", result.result.c_str(), kMark.c_str());
}

TEST(QvGetDateTime, AnswersTheClockInTheZoneAsked)
{
    struct Case
    {
        std::string tz;
        std::string localTime;
        std::string args;
        std::string answer;
    };
    const Case cases[] = {
        {"Asia/Shanghai", "2026-12-13 22:34:40", "{}",
            "{\"date\":\"2026-12-13\",\"datetime\":\"2026-12-13T22:34:40\",\"time\":\"22:34:40\",\"timestamp\":"
            "1797172480,\"weekday\":\"\\u661f\\u671f\\u65e5\"}\n"},
        {"Asia/Shanghai", "2026-12-13 22:34:40", "{\"utc\":true}",
            "{\"date\":\"2026-12-13\",\"datetime\":\"2026-12-13T14:34:40\",\"time\":\"14:34:40\",\"timestamp\":"
            "1797172480,\"weekday\":\"\\u661f\\u671f\\u65e5\"}\n"},
        // Monday here is still Sunday in UTC.
        {"Asia/Shanghai", "2026-12-14 02:00:00", "{\"utc\":false,\"format\":\"   \"}",
            "{\"date\":\"2026-12-14\",\"datetime\":\"2026-12-14T02:00:00\",\"time\":\"02:00:00\",\"timestamp\":"
            "1797184800,\"weekday\":\"\\u661f\\u671f\\u4e00\"}\n"},
        {"Asia/Shanghai", "2026-12-14 02:00:00", "{\"utc\":true}",
            "{\"date\":\"2026-12-13\",\"datetime\":\"2026-12-13T18:00:00\",\"time\":\"18:00:00\",\"timestamp\":"
            "1797184800,\"weekday\":\"\\u661f\\u671f\\u65e5\"}\n"},
        {"America/New_York", "2026-07-04 09:05:06", "{\"format\":\"  %Y/%m/%d %H:%M:%S %A %Z %s  \"}",
            "2026/07/04 09:05:06 Saturday EDT 1783170306"},
        {"America/New_York", "2026-07-04 09:05:06", "{\"format\":\"%F %T %Z\",\"utc\":true}",
            "2026-07-04 13:05:06 GMT"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answerAt(c.tz, c.localTime, c.args), c.answer) << c.tz << " " << c.localTime << " " << c.args;
}

TEST(QvGetDateTime, FormatsAndArguments)
{
    QvGetDateTimeTool tool;
    struct Case
    {
        std::string args;
        bool ok;
        std::string answer;
    };
    // A number is accepted as a format and read as text, while an object is refused; utc takes no
    // string.
    const Case cases[] = {
        {"{\"format\":\"no conversions here\"}", true, "no conversions here"},
        {"{\"format\":\"" + std::string(300, 'x') + "\"}", true, ""}, // does not fit in 255 bytes
        {"{\"format\":\"%%\"}", true, "%"},
        {"{\"utc\":\"yes\"}", false, "参数 utc 的类型不对，应为布尔值"},
        {"{\"format\":{}}", false, "参数 format 的类型不对，应为字符串"},
        {"{\"format\":12}", true, "12"},
    };
    for (const Case& c : cases) {
        const ToolCallResult result = qvTestCallTool(tool, qvTestJson(c.args));
        EXPECT_EQ(result.ok, c.ok) << c.args;
        EXPECT_EQ(result.result, c.answer) << c.args;
    }

    const std::set<std::string> weekdays = {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};
    // A null value stands for a call without arguments and gets the default JSON answer.
    const ToolCallResult result = qvTestCallTool(tool, Json::Value());
    EXPECT_TRUE(result.ok);
    // This has to stop the test, because back() on an empty string is undefined.
    ASSERT_FALSE(result.result.empty());
    EXPECT_EQ(result.result.back(), '\n');
    EXPECT_NE(result.result.find("\"weekday\":\"\\u661f\\u671f"), std::string::npos) << result.result;
    const Json::Value value = qvTestJson(result.result);
    EXPECT_EQ(value.getMemberNames(), (std::vector<std::string>{"date", "datetime", "time", "timestamp", "weekday"}));
    EXPECT_TRUE(weekdays.count(value["weekday"].asString())) << result.result;
    EXPECT_EQ(value["datetime"].asString(), value["date"].asString() + "T" + value["time"].asString());
    EXPECT_TRUE(value["timestamp"].isInt64());
}

TEST(QvGetDateTime, Definition)
{
    QvGetDateTimeTool tool;
    const ToolDefine& define = tool.toolDefine();
    EXPECT_EQ(define.name, "get_datetime");
    EXPECT_EQ(qvTestParamList(define), (std::vector<std::string>{"format:string", "utc:boolean"}));
    EXPECT_TRUE(define.required.empty());
}

} // namespace
