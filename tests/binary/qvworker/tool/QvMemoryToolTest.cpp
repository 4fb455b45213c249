/*
 * Checks the memory tool as the agent calls it: JSON arguments go in through a probe, and the
 * answer text and the files on disk are compared afterwards. The fixture sets a limit of 200
 * bytes, small enough to reach the truncation, warning and refusal rules with short texts. Files
 * are prepared with the storage layer's writeAll, so reads and searches do not depend on the
 * tool's own writing. Dates are tested in a child process under a faked clock, and the last test
 * moves a symbolic link to see when writing is refused.
 */
#include "binary/qvworker/tool/QvMemoryTool.h"

#include "QvCore/QvRegExp.h"
#include "QvCore/QvString.h"
#include "tests/binary/qvworker/tool/QvToolProbe.h"
#include "tests/common/QvTestCodeHost.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class QvMemoryToolTest : public testing::Test
{
protected:
    // An empty second argument selects the default global file inside mem.
    void SetUp() override { tool.setup(mem, "", 200); }

    // The daily file of today, and its header line of a read.
    std::string today() const { return tool.dailyFile(QvMemoryTool::dateText(0)); }
    // size is the length without trailing line breaks, as a read reports it, and not the size on
    // disk.
    std::string dailyHeader(int size) const
    {
        return "[每日 " + QvMemoryTool::dateText(0) + "] " + today() + "  共 " + std::to_string(size) + " 字节\n";
    }
    std::string globalHeader(int size) const
    {
        return "[全局] " + tool.globalFile + "  共 " + std::to_string(size) + " 字节\n";
    }
    // A fatal assertion needs a function that returns void, and it leaves this helper only, not
    // the test that called it.
    void write(const std::string& path, const std::string& content)
    {
        std::string error;
        ASSERT_TRUE(QvMemoryFiles::writeAll(path, content, error)) << error;
    }

    QvTestTempDir dir{"memtool"};
    // Built from dir, so it has to be declared after it; the probe likewise follows the tool it
    // refers to.
    const std::string mem = dir.path() + "/.qvagent/memory";
    QvMemoryTool tool;
    QvToolProbe probe{tool};
};

// Closes a read in which every file shown is empty.
const char* const kNoMemory = "还没有记忆。后面得到值得复用的结论时, 用 memory append 写进来(当天结论 scope=daily, "
                              "跨任务长期结论 scope=global)。";

TEST_F(QvMemoryToolTest, DefinitionOffersFourActions)
{
    const ToolDefine& define = tool.toolDefine();
    EXPECT_EQ(define.name, "memory");
    const std::vector<std::string> lines = str_split(define.description, "\n");
    // Must stop the test on failure, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(lines[0].find("只记\"下次还用得上\"的结论"), std::string::npos);
    // The prefixes are compared with their padding, 13 and 17 characters, so the columns of the
    // description stay aligned.
    EXPECT_EQ(lines[2].substr(0, 13), "scope=daily  ");
    EXPECT_EQ(lines[3].substr(0, 17), "action=read    : ");
    EXPECT_EQ(lines[4].substr(0, 17), "action=search  : ");
    EXPECT_EQ(lines[5].substr(0, 17), "action=append  : ");
    EXPECT_EQ(lines[6].substr(0, 17), "action=replace : ");
    std::vector<std::string> names;
    for (const ParamSchema& param : define.parameters)
        names.push_back(param.name + ":" + paramTypeToString(param.type));
    EXPECT_EQ(names,
        (std::vector<std::string>{
            "action:string", "scope:string", "query:string", "text:string", "date:string", "limit:number"}));
    EXPECT_EQ(define.required, std::vector<std::string>{"action"});
}

TEST_F(QvMemoryToolTest, ReadShowsBothFilesOrSaysThereIsNoMemory)
{
    // No arguments at all means action read on the global file and on today's.
    ToolCallResult r = probe.run("");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(
        r.result, "记忆根目录: " + mem + "\n" + globalHeader(0) + "(空)\n" + dailyHeader(0) + "(空)\n" + kNoMemory);

    // 13 is the length of "- global fact"; the two line feeds after it are neither counted nor
    // shown.
    write(tool.globalFile, "- global fact\n\n");
    // Action and scope are trimmed and compared without regard to case, and the date further down
    // is trimmed too.
    r = probe.run(R"({"action":" READ ","scope":"  Global "})");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.result, "记忆根目录: " + mem + "\n" + globalHeader(13) + "- global fact\n");

    write(tool.dailyFile("2026-01-02"), "- that day\n");
    r = probe.run(R"({"action":"read","scope":"daily","date":" 2026-01-02 "})");
    EXPECT_EQ(r.result,
        "记忆根目录: " + mem + "\n[每日 2026-01-02] " + tool.dailyFile("2026-01-02") + "  共 10 字节\n- that day\n");

    // 150 + 1 + 150 bytes make the 301 reported, above the limit of 200, so the header says that
    // only the recent part follows.
    write(tool.globalFile, std::string(150, 'g') + "\n" + std::string(150, 'h') + "\n");
    r = probe.run(R"({"action":"read","scope":"all"})");
    EXPECT_NE(r.result.find("  共 301 字节 (本次只返回最近的部分)\n(更早的内容已省略"), std::string::npos) << r.result;
    const std::string tail = dailyHeader(0) + "(空)\n";
    EXPECT_EQ(r.result.substr(r.result.size() - tail.size()), tail) << "one file with text: no closing note";
}

TEST_F(QvMemoryToolTest, RefusalsNameWhatIsWrongAndTouchNothing)
{
    // Reading and searching accept the scope all, but a write needs one definite file and refuses
    // it in any case. A text of nothing but white space counts as empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"action":"delete"})", "action 必须是 read / search / append / replace"},
        {R"({"action":"read","scope":"week"})", "scope 必须是 global / daily / all"},
        {R"({"action":"search","scope":"week","query":"x"})", "scope 必须是 global / daily / all"},
        {R"({"action":"search","query":"   "})", "search 需要 query(关键词; 空格分隔多个词 = 都要命中)"},
        {R"({"action":"append","scope":"all","text":"x"})", "写记忆的 scope 只能是 global / daily"},
        {R"({"action":"replace","scope":"ALL","text":"x"})", "写记忆的 scope 只能是 global / daily"},
        {R"({"action":"append","text":" \n\t "})", "text 不能为空"},
        {R"({"action":"replace","scope":"global","text":"   "})", "text 不能为空"},
    };
    for (const auto& [arguments, text] : cases) {
        const ToolCallResult r = probe.run(arguments);
        EXPECT_FALSE(r.ok) << arguments;
        EXPECT_EQ(r.result, text) << arguments;
    }
    // The date becomes part of a file name, so it must have exactly the form YYYY-MM-DD, with no
    // missing digit, other separator or extra character.
    for (const char* arguments : {R"({"action":"append","text":"x","date":"../../../escape"})",
             R"({"action":"read","date":"2026-1-02"})", R"({"action":"search","query":"x","date":"2026/01/02"})",
             R"({"action":"replace","text":"x","date":"2026-01-02x"})"}) {
        const ToolCallResult r = probe.run(arguments);
        EXPECT_FALSE(r.ok) << arguments;
        EXPECT_NE(r.result.find("YYYY-MM-DD"), std::string::npos) << r.result;
    }
    // Values of the wrong type are refused, even a limit given as a string of digits, and so are
    // arguments that are an array instead of an object.
    for (const char* arguments : {R"({"action":{"x":1}})", R"({"action":"search","query":"x","limit":"5"})",
             R"({"action":"append","text":["a"]})", R"(["read"])"}) {
        const ToolCallResult r = probe.run(arguments);
        EXPECT_FALSE(r.ok) << arguments;
        EXPECT_FALSE(r.result.empty());
    }
    // From mem/daily the three steps up of the first date would lead to the temporary directory
    // itself, so the file would have appeared here.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/escape.md"));
    // The directory is made by the first successful write; setup and refused calls do not create
    // it.
    EXPECT_FALSE(std::filesystem::exists(mem)) << "nothing was written";

    // Without setup there is no directory to work in, and even a read is refused.
    QvMemoryTool unset;
    QvToolProbe unsetProbe(unset);
    const ToolCallResult r = unsetProbe.run(R"({"action":"read"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, "记忆功能没有配置存储目录, 不可用");
}

TEST_F(QvMemoryToolTest, SearchMatchesEveryKeywordInAnyCase)
{
    write(tool.globalFile, "Build FAILED on arm\n\n\nfailed to build the docs\nonly build here\n");
    write(tool.dailyFile("2026-01-01"), "old: build failed\r\n");
    write(tool.dailyFile("2026-02-01"), "new: BUILD Failed again\n");
    // Files in the daily directory that do not end in .md are left out, so three files are scanned
    // and not four.
    write(mem + "/daily/notes.txt", "build failed, not a memory file\n");
    const ToolCallResult r = probe.run(R"({"action":"search","query":"  build \t FAILED  "})");
    EXPECT_TRUE(r.ok);
    // Global hits come first, then the daily files from the newest date to the oldest. The query
    // is repeated with its ends trimmed but its inner blanks kept, and the carriage return is gone
    // from the last hit.
    EXPECT_EQ(r.result,
        "搜索 \"build \t FAILED\": 扫了 3 个记忆文件, 命中 4 行\n"
        "[全局] "
            + tool.globalFile
            + ":1: Build FAILED on arm\n"
              "[全局] "
            + tool.globalFile
            + ":4: failed to build the docs\n"
              "[每日] "
            + tool.dailyFile("2026-02-01")
            + ":1: new: BUILD Failed again\n"
              "[每日] "
            + tool.dailyFile("2026-01-01") + ":1: old: build failed\n");

    const ToolCallResult day = probe.run(R"({"action":"search","scope":"daily","query":"failed","date":"2026-01-01"})");
    EXPECT_EQ(day.result,
        "搜索 \"failed\": 扫了 1 个记忆文件, 命中 1 行\n[每日] " + tool.dailyFile("2026-01-01")
            + ":1: old: build failed\n");
    // Finding nothing is a successful answer with a hint, not a failure.
    const ToolCallResult none = probe.run(R"({"action":"search","scope":"global","query":"nowhere"})");
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.result,
        "搜索 \"nowhere\": 扫了 1 个记忆文件, 命中 0 行\n没有命中。换个关键词试试, 或者用 action=read "
        "直接看全文(read 的 scope=all 会带上全局和今天)。");
}

TEST_F(QvMemoryToolTest, SearchListsUpToTheLimit)
{
    std::string many;
    for (int i = 0; i < 150; ++i)
        many += "  match " + std::to_string(i) + "  \n";
    write(tool.dailyFile("2026-01-01"), many);
    // limit is raw JSON with its leading comma, so an empty string leaves the request valid
    // without the field.
    const auto listed = [&](const std::string& limit) {
        const ToolCallResult r = probe.run(R"({"action":"search","scope":"daily","query":"match")" + limit + "}");
        return r.result;
    };
    const std::string byDefault = listed("");
    EXPECT_NE(
        byDefault.find("命中 150 行(只列最近的 20 行; 用 date 限定某天, 或换更精确的关键词)\n"), std::string::npos);
    // Hits keep the order of the file, so the twentieth line, "match 19", is the last one listed.
    EXPECT_NE(byDefault.find(":20: match 19\n"), std::string::npos) << "trimmed";
    EXPECT_EQ(byDefault.find(":21: "), std::string::npos);
    // Zero means the default of 20, and larger values are capped at 100.
    EXPECT_NE(listed(R"(,"limit":0)").find("只列最近的 20 行"), std::string::npos);
    EXPECT_NE(listed(R"(,"limit":500)").find("只列最近的 100 行"), std::string::npos);
    EXPECT_NE(listed(R"(,"limit":3)").find("只列最近的 3 行"), std::string::npos);
    // The words "match" and "14" both occur in 14, 114 and 140 to 149, twelve lines. That is below
    // the default of 20, so the count carries no remark.
    const ToolCallResult few = probe.run(R"({"action":"search","scope":"daily","query":"match 14"})");
    EXPECT_NE(few.result.find("命中 12 行\n"), std::string::npos) << "all listed: " << few.result;

    // Lines are cut at 300 bytes without splitting a character.
    std::string wide;
    for (int i = 0; i < 150; ++i)
        wide += "宽";
    write(tool.dailyFile("2026-01-02"), "match " + wide + "\n");
    const ToolCallResult r = probe.run(R"({"action":"search","query":"match","date":"2026-01-02"})");
    const std::string line = r.result.substr(r.result.rfind(":1: ") + 4);
    // "match " takes 6 bytes and 98 characters of 3 bytes take 294, together the 300 allowed.
    EXPECT_EQ(line, "match " + wide.substr(0, 294) + "\n");
}

TEST_F(QvMemoryToolTest, AppendAddsOneStampedEntry)
{
    // The trailing breaks are removed before the entry is added, so it follows the old one without
    // an empty line.
    write(today(), "- [09:00] old entry\n\n\n\r\n");
    ToolCallResult r = probe.run(R"({"action":"append","text":"first line\r\nsecond line"})");
    EXPECT_TRUE(r.ok) << r.result;
    const std::string content = qvTestReadFile(today());
    // Further lines of the text are indented by two blanks, which keeps them inside the same list
    // item; the carriage return is dropped.
    EXPECT_TRUE(
        QvRegExp("^- \\[09:00\\] old entry\n- \\[\\d\\d:\\d\\d\\] first line\n  second line\n$", 0).test(content))
        << content;
    EXPECT_EQ(r.result,
        "已追加到每日记忆 " + QvMemoryTool::dateText(0) + "(" + today() + ", 现在 " + std::to_string(content.size())
            + " 字节)");

    r = probe.run(R"({"action":"append","scope":"global","text":"  kept as given  "})");
    EXPECT_TRUE(r.ok);
    const std::string global = qvTestReadFile(tool.globalFile);
    // A global entry carries the date as well as the time, since its file name tells no day. The
    // three blanks are one separator and two from the text, which is not trimmed.
    EXPECT_TRUE(QvRegExp("^- \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\\]   kept as given  \n$", 0).test(global)) << global;
    EXPECT_EQ(r.result.rfind("已追加到全局记忆(" + tool.globalFile + ", 现在 ", 0), 0u) << r.result;

    // The string literal is free to go on after \xBF because "-" is not a hexadecimal digit.
    write(tool.globalFile, "\xEF\xBB\xBF- with mark\n");
    probe.run(R"({"action":"append","scope":"global","text":"x"})");
    EXPECT_EQ(qvTestReadFile(tool.globalFile).substr(0, 12), "- with mark\n") << "the mark is not written back";
}

TEST_F(QvMemoryToolTest, AppendStopsAtFourTimesTheLimit)
{
    // The check looks at the size before the append and refuses above 4 x 200 bytes, so a file of
    // exactly 800 still takes one more entry.
    const std::string full(800, 'f');
    write(tool.globalFile, full);
    ToolCallResult r = probe.run(R"({"action":"append","scope":"global","text":"fits"})");
    EXPECT_TRUE(r.ok) << "exactly 4 x 200 bytes";
    EXPECT_NE(
        r.result.find("。⚠ 已超过注入上限 200 字节, 超出的旧内容不会被自动带进上下文, 建议用 memory replace 精简"),
        std::string::npos);
    // The entry adds a line feed and 26 bytes with its stamp, which makes 827, so the next append
    // is refused and the file stays as it is.
    const std::string over = qvTestReadFile(tool.globalFile);
    ASSERT_GT(over.size(), 801u);
    r = probe.run(R"({"action":"append","scope":"global","text":"refused"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result,
        "记忆文件已 " + std::to_string(over.size())
            + " 字节, 超过上限 800 字节。请先 read, 再用 memory "
              "replace 精简成条目式结论(合并重复的、删掉过时的), 然后继续。");
    EXPECT_EQ(qvTestReadFile(tool.globalFile), over);
}

TEST_F(QvMemoryToolTest, ReplaceRewritesTheWholeFile)
{
    write(tool.dailyFile("2026-01-02"), "old\n");
    // Leading blanks are kept and a missing final line feed is added: 10 characters and 1 make the
    // 11 bytes reported.
    ToolCallResult r = probe.run(R"({"action":"replace","text":"  new text","date":"2026-01-02"})");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(qvTestReadFile(tool.dailyFile("2026-01-02")), "  new text\n");
    EXPECT_EQ(r.result, "已重写每日记忆 2026-01-02(" + tool.dailyFile("2026-01-02") + ", 现在 11 字节)");
    // This text ends with its own line feed, which is not doubled, so the file has exactly 200
    // bytes. The 200 letters further down get one added and reach 201, which brings the warning.
    const std::string exact = std::string(199, 'r') + "\n";
    r = probe.run(R"({"action":"replace","scope":"global","text":")" + std::string(199, 'r') + R"(\n"})");
    EXPECT_EQ(qvTestReadFile(tool.globalFile), exact);
    EXPECT_EQ(r.result, "已重写全局记忆(" + tool.globalFile + ", 现在 200 字节)") << "at the limit: no warning";
    r = probe.run(R"({"action":"replace","scope":"global","text":")" + std::string(200, 'r') + R"("})");
    EXPECT_NE(r.result.find("现在 201 字节)。⚠ 已超过注入上限 200 字节"), std::string::npos);
}

// Runs the named test of this program again, in a child whose clock faketime sets in Shanghai's
// local time (UTC+8): dates and stamps must come from the local calendar.
void runUnderFakedClock(const std::string& when, const std::string& test)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const char* asan = std::getenv("ASAN_OPTIONS");
    // libfaketime goes first in the preload list, which the address sanitizer would refuse.
    const std::string env = "QV_TEST_FAKED_CLOCK=1 TZ=Asia/Shanghai FAKETIME_DONT_FAKE_MONOTONIC=1 ASAN_OPTIONS="
        + qvTestShellQuote(std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    int status = -1;
    const std::string out = qvTestRun("env " + env + " faketime " + qvTestShellQuote(when) + " "
            + qvTestShellQuote(self) + " --gtest_filter=" + qvTestShellQuote(test) + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    // A filter that matches no test also exits with 0, so the line about one passed test is what
    // proves that the child ran it.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(QvMemoryToolClock, DatesAndStampsFollowTheLocalCalendar)
{
    // The variable tells the child apart from the parent; without it the child would start another
    // copy of itself, and so on.
    if (!std::getenv("QV_TEST_FAKED_CLOCK")) {
        // At this moment it is still 2026-02-28 16:00:30 in UTC, so a date taken from UTC would be
        // one day behind. The clock keeps running from here, which leaves 30 seconds before the
        // minute in the stamps changes.
        runUnderFakedClock("2026-03-01 00:00:30", "QvMemoryToolClock.DatesAndStampsFollowTheLocalCalendar");
        return;
    }
    EXPECT_EQ(QvMemoryTool::dateText(0), "2026-03-01");
    EXPECT_EQ(QvMemoryTool::dateText(-1), "2026-02-28") << "shortly after local midnight";
    EXPECT_EQ(QvMemoryTool::dateText(1), "2026-03-02");
    // 365 days back is 2025-03-01, as no leap day lies between, and one more gives the last of
    // February.
    EXPECT_EQ(QvMemoryTool::dateText(-366), "2025-02-28");
    QvTestTempDir dir("memclock");
    QvMemoryTool tool;
    tool.setup(dir.path(), "", 0);
    QvToolProbe probe(tool);
    EXPECT_TRUE(probe.run(R"({"action":"append","text":"night shift"})").ok);
    // A daily entry has the time alone, because the file name holds the date.
    EXPECT_EQ(qvTestReadFile(dir.path() + "/daily/2026-03-01.md"), "- [00:00] night shift\n");
    EXPECT_TRUE(probe.run(R"({"action":"append","scope":"global","text":"lasting"})").ok);
    EXPECT_EQ(qvTestReadFile(dir.path() + "/.agent_memory.md"), "- [2026-03-01 00:00] lasting\n");
    // The date argument chooses the file; the stamp still comes from the current clock.
    EXPECT_TRUE(probe.run(R"({"action":"append","text":"back-dated file, current stamp","date":"2026-02-28"})").ok);
    EXPECT_EQ(qvTestReadFile(dir.path() + "/daily/2026-02-28.md"), "- [00:00] back-dated file, current stamp\n");
    const ToolCallResult read = probe.run(R"({"action":"read","scope":"daily"})");
    // The entry is 22 bytes on disk, and the read leaves out its final line feed.
    EXPECT_NE(
        read.result.find("[每日 2026-03-01] " + dir.path() + "/daily/2026-03-01.md  共 21 字节\n"), std::string::npos)
        << read.result;
}

} // namespace

namespace {

// ".qvagent" made a link to a directory outside the workspace: no memory is written there, while
// a link that stays inside the workspace is written through.
TEST(QvMemoryToolLinks, NoWriteLeavesTheWorkspaceThroughALink)
{
    QvTestTempDir ws("memws");
    QvTestTempDir outside("memout");
    ASSERT_EQ(ws.shell("ln -s '" + outside.path() + "' .qvagent"), 0);
    QvTestCodeHost host(ws.path());
    QvMemoryTool tool;
    // The host supplies the workspace that the link check measures against.
    tool.setHost(&host);
    tool.setup(ws.file(".qvagent/memory"), "", 200);
    QvToolProbe probe{tool};
    for (const char* arguments : {R"({"action":"append","text":"x"})", R"({"action":"replace","text":"x"})",
             R"({"action":"append","scope":"global","text":"x"})"}) {
        const ToolCallResult r = probe.run(arguments);
        EXPECT_FALSE(r.ok) << arguments;
        // The message gives the path as configured, through .qvagent, and not the place the link
        // leads to.
        EXPECT_EQ(r.result.rfind("记忆文件经链接指向工作区之外, 不写: " + ws.file(".qvagent/memory/"), 0), 0u)
            << r.result;
    }
    // Not even the missing memory directories may be created on the far side of the link.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));

    // rm removes the link and not the directory behind it. The same tool is used again without a
    // new setup, so the link has to be judged at the time of each write.
    ASSERT_EQ(ws.shell("rm .qvagent && mkdir inner && ln -s inner .qvagent"), 0);
    const ToolCallResult r = probe.run(R"({"action":"append","text":"kept"})");
    EXPECT_TRUE(r.ok) << r.result;
    EXPECT_NE(ws.load("inner/memory/daily/" + QvMemoryTool::dateText(0) + ".md").find("kept"), std::string::npos);
}

} // namespace
