/*
 * Runs the file-editing tool against real files in a temporary directory and compares its answer
 * text and the bytes left on disk with exact expected values. The fixture roots a test host in
 * that directory and gives it to the tool before a case starts. The `modify` helper turns plain
 * strings into the JSON arguments of one call, and `edited` wraps it with a save before and a load
 * after. Cases within one test share the directory, so later calls often work on what earlier ones
 * wrote, and their order matters. The last test needs no fixture, since it checks only the snippet
 * formatter and the tool's declared parameters.
 */
#include "binary/qvworker/tool/QvModifyFileTool.h"

#include "tests/binary/qvworker/tool/QvFileSizeLimit.h"
#include "tests/common/QvTestCodeHost.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

class QvModifyFileToolTest : public ::testing::Test
{
protected:
    void SetUp() override { tool.setHost(&host); }

    ToolCallResult modify(
        const std::string& path, const std::string& old, const std::string& replacement, bool all = false)
    {
        Json::Value args;
        args["path"] = path;
        args["old_str"] = old;
        args["new_str"] = replacement;
        // Left out unless asked for, so the ordinary cases also prove that a missing replace_all
        // means a single replacement.
        if (all)
            args["replace_all"] = true;
        return qvTestCallTool(tool, args);
    }
    // Edits a fresh file and returns its bytes afterwards.
    std::string edited(const std::string& content, const std::string& old, const std::string& replacement)
    {
        // EXPECT and not ASSERT, because the fatal macros can only return from a function of type
        // void.
        EXPECT_TRUE(dir.save("f.txt", content));
        const ToolCallResult result = modify("f.txt", old, replacement);
        EXPECT_TRUE(result.ok) << result.result;
        return dir.load("f.txt");
    }

    // The order of these members matters: `host` is built from `dir.path()`, and `tool` keeps
    // company with `host` through the pointer set in SetUp. Destruction runs backwards, so the
    // tool goes before its host and the host before the directory.
    QvTestTempDir dir;
    QvTestCodeHost host{dir.path()};
    QvModifyFileTool tool;
};

TEST_F(QvModifyFileToolTest, OnlyTheMatchedBytesChange)
{
    struct Case
    {
        std::string content, old, replacement, written;
    };
    // In these rows an inserted line break takes the style of the file's first line break,
    // whatever style the fragment used: "1\r\n2" lands in a file that starts with "one\n" as
    // "1\n2". Breaks outside the match keep their own bytes. A carriage return that does not
    // directly precede a line feed is ordinary text, so "c\r\r\nd" has to be given with both of
    // them.
    const Case cases[] = {
        // Windows file, fragment given with bare line feeds: inserted lines get "\r\n" too.
        {"a\r\nb\r\nc\r\n", "a\nb", "x\ny\nz", "x\r\ny\r\nz\r\nc\r\n"},
        // Mixed endings stay as they are around the edit.
        {"one\ntwo\r\nthree\n", "three", "3", "one\ntwo\r\n3\n"},
        {"one\ntwo\r\nthree\n", "one\ntwo\nthree", "1\r\n2", "1\n2\n"},
        {"one\r\ntwo\nthree\r\n", "one", "1\n1", "1\r\n1\r\ntwo\nthree\r\n"},
        {"one\r\ntwo\nthree\r\nfour", "two\nthree\n", "2\n", "one\r\n2\r\nfour"},
        {"a\rb\nc\r\r\nd", "c\r\r\nd", "C\nD", "a\rb\nC\nD"},
        {"a\r\r\nb", "a", "A", "A\r\r\nb"},
        // One line feed matches line endings like any text.
        {"a\r\nb", "\n", " ", "a b"},
        // The mark stays single, whether or not the fragments carry one.
        {"\xEF\xBB\xBFhello\n", "\xEF\xBB\xBFhello",
            "\xEF\xBB\xBF"
            "bye",
            "\xEF\xBB\xBF"
            "bye\n"},
        {"hello\n", "hello",
            "\xEF\xBB\xBF"
            "bye",
            "bye\n"},
        {"\xEF\xBB\xBFx\r\ny\r\n", "y\n", "", "\xEF\xBB\xBFx\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(edited(c.content, c.old, c.replacement), c.written) << c.content;
}

TEST_F(QvModifyFileToolTest, AnswersWithTheChangedPlace)
{
    // Long enough that the context window of four lines on either side is cut by the file's start
    // in some edits and by its end in another.
    std::string twenty;
    for (int i = 1; i <= 20; ++i)
        twenty += "line" + std::to_string(i) + "\n";
    ASSERT_TRUE(dir.save("f.txt", twenty));
    ToolCallResult result = modify("f.txt", "line3\n", "NEW\n");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.result,
        "已修改 f.txt, 替换 1 处。改动位置上下文:\n1: line1\n2: line2\n3: NEW\n4: line4\n5: line5\n6: line6\n7: "
        "line7\n");
    result = modify("f.txt", "line1\n", "FIRST\n");
    // Everything up to the first line feed is the headline, so only the numbered lines are
    // compared.
    EXPECT_EQ(result.result.substr(result.result.find('\n') + 1), "1: FIRST\n2: line2\n3: NEW\n4: line4\n5: line5\n");
    result = modify("f.txt", "line10\n", "");
    EXPECT_EQ(result.result.substr(result.result.find('\n') + 1), "1: FIRST\n2: line2\n3: NEW\n4: line4\n5: line5\n")
        << "a deletion shows the start of the file";
    result = modify("f.txt", "line20\n", "x");
    EXPECT_EQ(
        result.result.substr(result.result.find('\n') + 1), "15: line16\n16: line17\n17: line18\n18: line19\n19: x\n");
}

TEST_F(QvModifyFileToolTest, SeveralMatchesNeedContextOrReplaceAll)
{
    const std::string twice = "x\nfoo\ny\nz\nfoo\n";
    ASSERT_TRUE(dir.save("f.txt", twice));
    ToolCallResult result = modify("f.txt", "foo", "bar");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.result,
        "old_str 在 f.txt 中匹配了 2 处, 请补上上下文使它唯一, 或者设 replace_all=true。命中位置:\n"
        "-- 第 2 行附近:\n1: x\n2: foo\n3: y\n4: z\n"
        "-- 第 5 行附近:\n3: y\n4: z\n5: foo\n6: \n");
    EXPECT_EQ(dir.load("f.txt"), twice);

    ASSERT_TRUE(dir.save("five.txt", "k\nk\r\nk k\nk"));
    result = modify("five.txt", "k", "K");
    EXPECT_EQ(result.result.substr(0, result.result.find('\n')),
        "old_str 在 five.txt 中匹配了 5 处, 请补上上下文使它唯一, 或者设 replace_all=true。命中位置:");
    size_t blocks = 0;
    // Counts the block headers; moving on by one byte is enough to get past the header just found.
    for (size_t at = result.result.find("-- 第 "); at != std::string::npos; at = result.result.find("-- 第 ", at + 1))
        ++blocks;
    EXPECT_EQ(blocks, 3u);

    result = modify("f.txt", "foo", "bar", true);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.result.substr(0, result.result.find('\n')), "已修改 f.txt, 替换 2 处。改动位置上下文:");
    EXPECT_EQ(dir.load("f.txt"), "x\nbar\ny\nz\nbar\n");
    result = modify("five.txt", "k", "kk", true);
    EXPECT_EQ(dir.load("five.txt"), "kk\nkk\r\nkk kk\nkk") << "inserted text is not searched again";

    // Matches do not overlap: "aa" is taken at offset 0, the search resumes at offset 2, and the
    // single "a" left there stays. The count is therefore 1 and the result "ba".
    ASSERT_TRUE(dir.save("run.txt", "aaa"));
    result = modify("run.txt", "aa", "b", true);
    EXPECT_EQ(result.result.substr(0, result.result.find('\n')), "已修改 run.txt, 替换 1 处。改动位置上下文:");
    EXPECT_EQ(dir.load("run.txt"), "ba");
}

TEST_F(QvModifyFileToolTest, RefusalsInTheirOrderLeaveTheFileAlone)
{
    // Sets up one target for each kind of refusal: a directory, a file with a zero byte, a pipe
    // and a plain text file.
    ASSERT_EQ(dir.shell("mkdir sub && printf 'a\\0b' > bin && mkfifo fifo && printf 'keep me' > f.txt"), 0);
    // With this link, r/etc/hostname looks like a path inside the directory but resolves outside
    // it, and must be refused just like the absolute path.
    ASSERT_EQ(::symlink("/", (dir / "r").c_str()), 0);
    const std::string notFound = "中找不到 old_str, 请先看清原文(空格/缩进必须完全一致; 换行 CRLF/LF 等价)。";
    struct Case
    {
        std::string path, old, error;
    };
    // Some rows break two rules at once to pin which is reported. "sub" with an empty old_str is
    // answered as a directory, so that check comes before the one for old_str; "nope.txt" with an
    // empty old_str complains about old_str, so that one comes before the check for existence. A
    // pipe is reported as a missing file.
    const std::vector<Case> cases = {
        {"", "x", "参数 path 不能为空"},
        {"r/etc/hostname", "x", "只读区域"},
        {"/etc/hostname", "x", "只读区域"},
        {"sub", "", "目标是目录, 不能写: sub"},
        {"nope.txt", "", "old_str 不能为空：整文件写入 / 新建文件请用 write_file，本工具只做片段级替换。"},
        {"nope.txt", "x", "文件不存在: nope.txt  (新建文件请用 write_file)"},
        {"fifo", "x", "文件不存在: fifo  (新建文件请用 write_file)"},
        {"bin", "x", "不能修改二进制文件: bin"},
        {"f.txt", "\xEF\xBB\xBF", "old_str 不能只有 BOM/换行"},
        {"f.txt", "Keep", "在 f.txt " + notFound},
        {"f.txt", "keep  me", "在 f.txt " + notFound},
    };
    for (const Case& c : cases) {
        const ToolCallResult result = modify(c.path, c.old, "new");
        EXPECT_FALSE(result.ok) << c.error;
        EXPECT_EQ(result.result, c.error);
    }
    // Built by hand because `modify` can only send strings and a true flag. new_str is still
    // absent in the first call, yet the answer names replace_all, whose type is thus checked
    // first.
    Json::Value args;
    args["path"] = "f.txt";
    args["old_str"] = "keep";
    args["replace_all"] = "yes";
    EXPECT_EQ(qvTestCallTool(tool, args).result, "参数 replace_all 的类型不对，应为布尔值");
    // A null replace_all passes as if it were not given, so the complaint moves on to new_str.
    args["replace_all"] = Json::nullValue;
    args["new_str"] = Json::Value(Json::arrayValue);
    EXPECT_EQ(qvTestCallTool(tool, args).result, "参数 new_str 的类型不对，应为字符串");
    // The edit itself would be valid here; the answer must be the host's own refusal text,
    // unchanged.
    host.refused = {dir / "f.txt"};
    EXPECT_EQ(modify("f.txt", "keep", "x").result, host.refusal);
    EXPECT_EQ(dir.load("f.txt"), "keep me");
}

TEST_F(QvModifyFileToolTest, AShortWriteLeavesTheFileAsItWas)
{
    // 3006 bytes, which fit under the limit of 4096 below, while the edited text of 13002 bytes
    // does not.
    const std::string old = std::string(3000, 'o') + "\nmark\n";
    ASSERT_TRUE(dir.save("f.txt", old));
    ::chmod((dir / "f.txt").c_str(), 0600);
    {
        // The inner scope ends the limit before the file is loaded and edited again.
        QvFileSizeLimit limit(4096);
        const ToolCallResult result = modify("f.txt", "mark", std::string(10000, 'n'));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.result, "写入长度不符: f.txt");
    }
    EXPECT_EQ(dir.load("f.txt"), old);
    // A small edit of the same file succeeds afterwards, and the check of the mode below shows
    // that it keeps the 0600 set above.
    EXPECT_TRUE(modify("f.txt", "mark", "MARK").ok);
    struct stat st;
    ASSERT_EQ(::stat((dir / "f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(QvModifyFileTool, ContextSnippetAndDefinition)
{
    // The position counts from 0 while the printed numbers count from 1, so position 2 with no
    // surrounding lines prints "3: c". A position past the end, or no lines, gives an empty
    // string.
    const std::vector<std::string> lines = {"a", "b", "c"};
    EXPECT_EQ(makeContextSnippet(lines, 1, 4), "1: a\n2: b\n3: c\n");
    EXPECT_EQ(makeContextSnippet(lines, 2, 0), "3: c\n");
    EXPECT_EQ(makeContextSnippet(lines, 9, 2), "");
    EXPECT_EQ(makeContextSnippet({}, 0, 2), "");

    const QvModifyFileTool tool;
    EXPECT_EQ(tool.toolDefine().name, "modify_file");
    EXPECT_EQ(tool.toolDefine().required, (std::vector<std::string>{"path", "old_str", "new_str"}));
    // Fatal on a mismatch, because index 3 is read right after it.
    ASSERT_EQ(tool.toolDefine().parameters.size(), 4u);
    EXPECT_EQ(tool.toolDefine().parameters[3].name, "replace_all");
    EXPECT_EQ(tool.toolDefine().parameters[3].type, ParamBoolean);
}

} // namespace
