/*
 * Tests the text helpers and the read, write and append tools as a caller meets them: JSON
 * arguments go in, one result with an ok flag and a text comes out. The fixtures place a host over
 * a temporary workspace and bind the tools to it, so a call passes argument checks, path
 * permission and the real file system. Message texts are compared word for word, and after a
 * refusal the tests look at the disk to prove that nothing changed. The same line rules serve all
 * three tools: they decide the numbering when reading, the line counts in reports and the line
 * endings adopted when writing.
 */
#include "binary/qvworker/tool/QvFileTools.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "tests/binary/qvworker/QvJsonObject.h"
#include "tests/binary/qvworker/tool/QvFileSizeLimit.h"
#include "tests/common/QvTestCodeHost.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

TEST(QvFileText, TextRuleLooksAtTheFirst16384BytesOnly)
{
    QvTestTempDir dir;
    // Leaves exactly two bytes of the 16384-byte sample for the sequences appended to it.
    const std::string fill(16382, 'a');
    struct Case
    {
        std::string content;
        bool text;
        const char* what;
    };
    // A sequence cut by the end of the sample passes if the bytes seen are a lead and
    // continuations: 16382 + E4 B8 lacks only its third byte. E0 80 passes there too, though a
    // complete sequence starting that way would be overlong. With 16381 + 3 bytes the sequence
    // just fits, and a zero byte at offset 16384 is not looked at. Contents with embedded zeros
    // need an explicit length, since a plain literal would end at the first one.
    const std::vector<Case> cases = {
        {"", true, "empty"},
        {"plain\n", true, "ascii"},
        {"\xEF\xBB\xBF中文\r\n", true, "byte-order mark and CJK"},
        {"\xF0\x9F\x98\x80", true, "four-byte sequence"},
        {std::string("ab\0cd", 5), false, "zero byte"},
        {std::string(16384, 'a') + std::string(1, '\0'), true, "zero byte after the sample"},
        {fill + "a\xE4", true, "lead byte as the last byte"},
        {fill + "\xE4\xB8", true, "cut one byte into a three-byte sequence"},
        {fill + "\xE0\x80", true, "narrow ranges are not applied to a cut sequence"},
        {fill + "\xE4" + "a", false, "cut sequence with a byte that is no continuation"},
        {fill.substr(1) + "\xE4\xB8\xAD", true, "three-byte sequence ends the sample"},
        {"\xC0\x80", false, "overlong zero"},
        {"\xC1\xBF", false, "overlong lead"},
        {"\xED\xA0\x80", false, "encoded surrogate"},
        {"\xF4\x90\x80\x80", false, "beyond U+10FFFF"},
        {"\xE0\x9F\xBF", false, "overlong three-byte"},
        {"\xF0\x8F\xBF\xBF", false, "overlong four-byte"},
        {"caf\xE9 au lait", false, "Latin-1"},
        {"\xF5\x80\x80\x80", false, "F5 lead"},
        {"\x80", false, "lone continuation"},
        {std::string("\xFF\xFEh\0i\0", 6), false, "UTF-16"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(dir.save("f", c.content));
        EXPECT_EQ(isTextFile(dir / "f"), c.text) << c.what;
    }
    // A file that cannot be read is reported as not text, so false alone does not prove binary
    // content.
    EXPECT_FALSE(isTextFile(dir / "missing"));
}

TEST(QvFileText, BomNewlinesAndLines)
{
    EXPECT_EQ(stripUtf8Bom("\xEF\xBB\xBFx"), "x");
    // Only one mark is removed; a second one is content.
    EXPECT_EQ(stripUtf8Bom("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
    EXPECT_EQ(stripUtf8Bom("\xEF\xBB\xBF"), "");
    // Two of the three bytes are not a mark and stay.
    EXPECT_EQ(stripUtf8Bom("\xEF\xBB"), "\xEF\xBB");
    // Only a CR directly before an LF is dropped. The lone CR in "b\rc" stays, and "\r\r\n" loses
    // one CR in a single pass, so the "\r\n" left over is not converted again.
    EXPECT_EQ(normalizeNewlines("a\r\nb\rc\r\r\n"), "a\nb\rc\r\n");
    EXPECT_EQ(readLines(""), std::vector<std::string>{""});
    // A final newline opens one more, empty line, and an empty text has one line. The counts in
    // the tools' messages follow this rule.
    EXPECT_EQ(readLines("a\nb\n"), (std::vector<std::string>{"a", "b", ""}));
    // One CR is taken off the end of each line, also from the last line "z\r", which has no
    // newline. normalizeNewlines would keep that one.
    EXPECT_EQ(readLines("\xEF\xBB\xBFx\r\ny\r\r\nz\r"), (std::vector<std::string>{"x", "y\r", "z"}));
}

// A workspace with a host over it.
class QvFileToolsTest : public ::testing::Test
{
protected:
    std::string ws(const std::string& name) const { return dir / name; }

    // Has to stay above host: members are initialised in the order of declaration, and the host
    // takes its root from this path.
    QvTestTempDir dir;
    QvTestCodeHost host{dir.path()};
};

class QvReadFileToolTest : public QvFileToolsTest
{
protected:
    void SetUp() override { tool.setHost(&host); }
    ToolCallResult read(const Json::Value& a) { return qvTestCallTool(tool, a); }
    QvReadFileTool tool;
};

TEST_F(QvReadFileToolTest, ShowsNumberedLinesAsText)
{
    struct Case
    {
        std::string content, shown;
    };
    // The byte-order mark and the CRs are not shown, but the empty line after a final newline is,
    // with its own number.
    const Case cases[] = {
        {"a\nb\n", "文件 f.txt（共 3 行）:\n1: a\n2: b\n3: \n"},
        {"", "文件 f.txt（共 1 行）:\n1: \n"},
        {"\xEF\xBB\xBFx\r\ny\r\n", "文件 f.txt（共 3 行）:\n1: x\n2: y\n3: \n"},
        {"no end", "文件 f.txt（共 1 行）:\n1: no end\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(dir.save("f.txt", c.content));
        const ToolCallResult result = read(jsonObject({{"path", "f.txt"}}));
        EXPECT_TRUE(result.ok) << result.result;
        EXPECT_EQ(result.result, c.shown);
    }
    EXPECT_EQ(dir.load("f.txt"), "no end");
    // The header repeats the path as the caller gave it, so an absolute argument is not shortened.
    EXPECT_EQ(read(jsonObject({{"path", ws("f.txt")}})).result, "文件 " + ws("f.txt") + "（共 1 行）:\n1: no end\n");
}

TEST_F(QvReadFileToolTest, RangesAndTheLineCap)
{
    std::string content;
    // The newline goes before each line except the first. With one at the end the file would count
    // 2501 lines.
    for (int i = 1; i <= 2500; ++i)
        content += (i > 1 ? "\n" : "") + std::string("L") + std::to_string(i);
    ASSERT_TRUE(dir.save("long.txt", content));
    const std::string notice = "... 单次最多返回 2000 行，请用 start_line / line_count 分段读取\n";
    const std::string head = "文件 long.txt（共 2500 行）:\n";

    std::string all = read(jsonObject({{"path", "long.txt"}})).result;
    // The 9 characters after the header are "1: L1\n" (6) and "2: " (3).
    EXPECT_EQ(all.substr(0, head.size() + 9), head + "1: L1\n2: ");
    EXPECT_NE(all.find("\n2000: L2000\n" + notice), std::string::npos);
    EXPECT_EQ(all.find("2001: "), std::string::npos);
    // Asking for more than the cap is no error: 5000 is cut to 2000, with the same notice as when
    // no count is given.
    EXPECT_EQ(read(jsonObject({{"path", "long.txt"}, {"line_count", 5000}})).result, all);

    // From 2400 to the end there are 101 lines, below the cap, so the text ends with the last line
    // and no notice.
    const std::string tail = read(jsonObject({{"path", "long.txt"}, {"start_line", 2400}})).result;
    EXPECT_EQ(tail.substr(0, head.size() + 12), head + "2400: L2400\n");
    EXPECT_EQ(tail.substr(tail.size() - 12), "2500: L2500\n");

    EXPECT_EQ(
        read(jsonObject({{"path", "long.txt"}, {"start_line", 2}, {"line_count", 2}})).result, head + "2: L2\n3: L3\n");
    // A fractional number is accepted and cut to its whole part, 2.
    EXPECT_EQ(
        read(jsonObject({{"path", "long.txt"}, {"start_line", 2.9}, {"line_count", 1}})).result, head + "2: L2\n");
    // A start below 1 is moved up to the first line.
    for (int start : {0, -3})
        EXPECT_EQ(read(jsonObject({{"path", "long.txt"}, {"start_line", start}, {"line_count", 1}})).result,
            head + "1: L1\n");
    // A negative count is not refused; from the last line on there is just one line to show.
    EXPECT_EQ(read(jsonObject({{"path", "long.txt"}, {"start_line", 2500}, {"line_count", -1}})).result,
        head + "2500: L2500\n");
    // One past the last line is an error and not an empty listing, and the message carries the
    // real count so the caller can correct itself.
    const ToolCallResult beyond = read(jsonObject({{"path", "long.txt"}, {"start_line", 2501}}));
    EXPECT_FALSE(beyond.ok);
    EXPECT_EQ(beyond.result, "start_line 超出文件行数（共 2500 行）");

    // Exactly as many lines as the cap: all shown, without the notice; one more brings it.
    for (const int lines : {2000, 2001}) {
        std::string exact;
        for (int i = 1; i <= lines; ++i)
            exact += (i > 1 ? "\n" : "") + std::string("L") + std::to_string(i);
        ASSERT_TRUE(dir.save("exact.txt", exact));
        const std::string shown = read(jsonObject({{"path", "exact.txt"}})).result;
        const std::string last = "\n2000: L2000\n";
        // Both sizes are unsigned, so a shorter text would make the subtraction below wrap around.
        ASSERT_GE(shown.size(), last.size()) << lines;
        if (lines == 2000)
            EXPECT_EQ(shown.substr(shown.size() - last.size()), last);
        else
            EXPECT_NE(shown.find(last + notice), std::string::npos);
        EXPECT_EQ(shown.find(std::to_string(lines + 1) + ": "), std::string::npos) << lines;
        EXPECT_EQ(shown.find("2001: "), std::string::npos) << lines;
    }
}

TEST_F(QvReadFileToolTest, Refusals)
{
    // The zero byte makes bin binary. The FIFO has no writer, so a tool that simply opened it for
    // reading could wait forever.
    ASSERT_EQ(dir.shell("mkdir sub && printf 'a\\0b' > bin && mkfifo fifo"), 0);
    ASSERT_TRUE(dir.save("ok.txt", "ok"));
    struct Case
    {
        Json::Value args;
        std::string error;
    };
    // Missing arguments act like an empty object, while any other value that is not an object is
    // refused. Numbers are checked by type and range: "2" is a string, and 1e12 does not fit a
    // 32-bit integer. Special files such as a FIFO or /dev/null get the same answer as a missing
    // file, but a directory gets its own text, which tells the caller how to list it.
    const std::vector<Case> cases = {
        {jsonObject({}), "参数 path 不能为空"},
        {Json::Value(), "参数 path 不能为空"},
        {jsonObject({{"path", ""}}), "参数 path 不能为空"},
        {jsonObject({{"path", Json::Value(Json::arrayValue)}}), "参数 path 的类型不对，应为字符串"},
        {jsonObject({{"path", "ok.txt"}, {"start_line", "2"}}), "参数 start_line 的类型不对，应为整数"},
        {jsonObject({{"path", "ok.txt"}, {"line_count", 1e12}}), "参数 line_count 的类型不对，应为整数"},
        {Json::Value("ok.txt"), "工具参数必须是 JSON 对象"},
        {jsonObject({{"path", "sub"}}),
            "这是个**目录**, 不是文件: sub   (列内容: terminal_run 里 `ls sub`, 或 search_file)"},
        {jsonObject({{"path", "missing.txt"}}), "文件不存在: missing.txt"},
        {jsonObject({{"path", "fifo"}}), "文件不存在: fifo"},
        {jsonObject({{"path", "/dev/null"}}), "文件不存在: /dev/null"},
        {jsonObject({{"path", "bin"}}), "不是文本文件（或含二进制内容）: bin"},
    };
    for (const Case& c : cases) {
        const ToolCallResult result = read(c.args);
        EXPECT_FALSE(result.ok) << c.error;
        EXPECT_EQ(result.result, c.error);
    }
    // The refused entry is the full path although the call passes a relative one, because the tool
    // resolves the path before it asks the host.
    host.refused = {ws("ok.txt")};
    EXPECT_EQ(read(jsonObject({{"path", "ok.txt"}})).result, host.refusal) << "the host's text, unchanged";
}

TEST_F(QvReadFileToolTest, PermissionAndSecrets)
{
    ASSERT_TRUE(dir.save("config.json", "{}"));
    ASSERT_EQ(::symlink("/", ws("r").c_str()), 0);
    // One secret lies inside the workspace and one outside. The outside one is tried directly and
    // through the link r, and both spellings must be refused.
    host.config.secretPaths = {ws("config.json"), "/etc/hostname"};
    for (const char* path : {"config.json", "r/etc/hostname", "/etc/hostname"}) {
        const ToolCallResult result = read(jsonObject({{"path", path}}));
        EXPECT_FALSE(result.ok) << path;
        EXPECT_EQ(result.result, "该区域不允许此操作") << path;
    }
    EXPECT_TRUE(read(jsonObject({{"path", "r/etc/passwd"}})).ok) << "outside, reads stay allowed";
    // With outside access gone, the way through the link and the way through ".." close alike. The
    // same link path was readable just before.
    host.config.outsideAccess = 0;
    EXPECT_EQ(read(jsonObject({{"path", "r/etc/passwd"}})).result, "该区域不允许此操作");
    EXPECT_EQ(read(jsonObject({{"path", "../../etc/passwd"}})).result, "该区域不允许此操作");
}

class QvWriteFileToolTest : public QvFileToolsTest
{
protected:
    void SetUp() override
    {
        // Both tools share one host, so its config, refusals and record of reads apply to writing
        // and appending alike.
        tool.setHost(&host);
        appender.setHost(&host);
    }
    ToolCallResult write(const std::string& path, const std::string& content)
    {
        return qvTestCallTool(tool, jsonObject({{"path", path}, {"content", content}}));
    }
    ToolCallResult append(const std::string& path, const std::string& content)
    {
        return qvTestCallTool(appender, jsonObject({{"path", path}, {"content", content}}));
    }
    QvWriteFileTool tool;
    QvAppendFileTool appender;
};

TEST_F(QvWriteFileToolTest, CreatesAndReplacesAdoptingWindowsLineEndings)
{
    // The directories a and a/b do not exist yet and are made on the way.
    ToolCallResult result = write("a/b/c.txt", "x\ny");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.result, "已新建文件 a/b/c.txt，共 2 行。");
    EXPECT_EQ(dir.load("a/b/c.txt"), "x\ny");

    struct Case
    {
        std::string old, text, written;
    };
    // LF becomes CRLF if the old file holds any CRLF, even among plain LFs, and the new text holds
    // none. "p\r\nq\n" already has one, so it is written exactly as given. The old byte-order mark
    // is not carried over to the new content.
    const Case cases[] = {
        {"one\r\ntwo\r\n", "p\nq\n", "p\r\nq\r\n"},
        {"one\r\ntwo\r\n", "p\r\nq\n", "p\r\nq\n"},
        {"one\ntwo\n", "p\nq\n", "p\nq\n"},
        {"one\ntwo\r\n", "p\n", "p\r\n"},
        {"\xEF\xBB\xBFold\r\n", "new\n", "new\r\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(dir.save("f.txt", c.old));
        result = write("f.txt", c.text);
        // The count is taken from the text as passed in: "p\nq\n" gives 3 lines.
        EXPECT_EQ(result.result, "已完整覆写文件 f.txt，共 " + std::to_string(readLines(c.text).size()) + " 行。");
        EXPECT_EQ(dir.load("f.txt"), c.written) << c.old;
    }

    ASSERT_TRUE(dir.save("f.txt", "one\r\n"));
    // Reading the old content serves only to find its line endings. Without it the text goes out
    // unchanged, so the LF stays even though the file had CRLF.
    host.refused = {ws("f.txt")};
    EXPECT_TRUE(write("f.txt", "p\n").ok) << "a refused read only skips the adoption";
    EXPECT_EQ(dir.load("f.txt"), "p\n");
    host.refused.clear();

    const size_t readsBefore = host.reads.size();
    // Empty content is a valid request that empties the file, and by the line rule it counts as
    // one line.
    EXPECT_EQ(write("f.txt", "").result, "已完整覆写文件 f.txt，共 1 行。");
    EXPECT_EQ(host.reads.size(), readsBefore) << "nothing to adopt for an empty text";
    EXPECT_EQ(QvFileInfo(ws("f.txt")).size(), 0);
    EXPECT_EQ(write("empty.txt", "").result, "已新建文件 empty.txt，共 1 行。");
    EXPECT_TRUE(QvFileInfo(ws("empty.txt")).isFile());
}

TEST_F(QvWriteFileToolTest, Refusals)
{
    ASSERT_EQ(dir.shell("mkdir sub && mkfifo fifo && echo x > plain"), 0);
    // Links out of the workspace, to places that are not temporary directories (those stay writable).
    ASSERT_EQ(::symlink("/", ws("r").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", ws("out").c_str()), 0);
    ASSERT_EQ(::symlink("/etc/hostname", ws("to-outside").c_str()), 0);
    // Kept so that the test can prove later that no write went through the link to-outside.
    const std::string hostname = qvTestReadFile("/etc/hostname");
    struct Case
    {
        std::string path, error;
    };
    // Surplus ".." steps stop at "/", so the long path ends up at /etc/x. For r/etc/qv-new-dir/x
    // the refusal has to come before missing parent directories are made. In plain/x the parent is
    // a regular file, so making the directory fails, and the message gives its full path.
    const std::vector<Case> cases = {
        {"", "参数 path 不能为空"},
        {"/etc/x", "只读区域"},
        {"../../../../../../../../../etc/x", "只读区域"},
        {"r/etc/x", "只读区域"},
        {"r/etc/qv-new-dir/x", "只读区域"},
        {"out/new.txt", "只读区域"},
        {"to-outside", "只读区域"},
        {"sub", "目标是目录, 不能写: sub"},
        {"fifo", "文件不存在: fifo"},
        {"plain/x", "创建父目录失败: " + ws("plain")},
    };
    for (const Case& c : cases) {
        // Both tools must refuse the same paths; only the text for a directory differs.
        for (bool appending : {false, true}) {
            ToolCallResult result = appending ? append(c.path, "data\n") : write(c.path, "data\n");
            std::string expected = c.error;
            if (appending && c.path == "sub")
                expected = "目标是目录, 不能追加: sub";
            EXPECT_FALSE(result.ok) << c.path;
            EXPECT_EQ(result.result, expected) << c.path << (appending ? " (append)" : "");
        }
    }
    // The messages alone would not show a directory or file made before the refusal, so the
    // targets are looked up too.
    EXPECT_FALSE(QvFileInfo::exists("/etc/x"));
    EXPECT_FALSE(QvFileInfo::exists("/etc/qv-new-dir"));
    EXPECT_FALSE(QvFileInfo::exists("/etc/new.txt"));
    EXPECT_EQ(qvTestReadFile("/etc/hostname"), hostname);
    // Appending needs some content, and a missing argument is reported like an empty one.
    EXPECT_EQ(qvTestCallTool(appender, jsonObject({{"path", "plain"}})).result, "参数 content 不能为空");
    EXPECT_EQ(qvTestCallTool(tool, jsonObject({{"path", "plain"}, {"content", Json::Value(Json::objectValue)}})).result,
        "参数 content 的类型不对，应为字符串");
    EXPECT_EQ(dir.load("plain"), "x\n");
}

TEST_F(QvWriteFileToolTest, ALinkToAnAllowedTargetIsWrittenThroughAndStays)
{
    ASSERT_TRUE(QvDir().mkpath(ws("sub")));
    ASSERT_TRUE(dir.save("sub/real.txt", "real"));
    // The link's target is relative, so it has to be resolved from the directory of the link and
    // not from the process's working directory.
    ASSERT_EQ(::symlink("sub/real.txt", ws("alias").c_str()), 0);
    ASSERT_EQ(::symlink("sub", ws("dirlink").c_str()), 0);
    EXPECT_TRUE(write("alias", "new").ok);
    // Putting a new file in place of the name "alias" would turn the link into a regular file and
    // leave sub/real.txt with its old text.
    EXPECT_TRUE(QvFileInfo(ws("alias"), QvFileInfo::NoFollowLinks).isSymLink());
    EXPECT_EQ(dir.load("sub/real.txt"), "new");
    EXPECT_TRUE(append("alias", " more").ok);
    EXPECT_TRUE(QvFileInfo(ws("alias"), QvFileInfo::NoFollowLinks).isSymLink());
    EXPECT_EQ(dir.load("sub/real.txt"), "new more");
    // The file does not exist yet, so here the link is its parent directory and the new entry must
    // appear behind it.
    EXPECT_TRUE(write("dirlink/made.txt", "made").ok);
    EXPECT_EQ(dir.load("sub/made.txt"), "made");
    // A link to where writing is not allowed still refuses.
    ASSERT_EQ(::symlink("/etc/hostname", ws("host").c_str()), 0);
    EXPECT_FALSE(write("host", "x").ok);
    EXPECT_TRUE(QvFileInfo(ws("host"), QvFileInfo::NoFollowLinks).isSymLink());
}

TEST_F(QvWriteFileToolTest, AShortWriteLeavesTheFileAsItWas)
{
    // The sizes are chosen around the limit of 4096: the 3000 old bytes fit, 10000 new ones do
    // not, and an append of 2000 would reach 5000 and break off partway.
    const std::string old(3000, 'o');
    ASSERT_TRUE(dir.save("f.txt", old));
    ASSERT_TRUE(dir.save("log.txt", old));
    ::chmod(ws("log.txt").c_str(), 0640);
    {
        // The limit applies to the whole process, so it lives in its own block and is lifted
        // before the checks and the later append.
        QvFileSizeLimit limit(4096);
        ToolCallResult result = write("f.txt", std::string(10000, 'n'));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.result, "写入长度不符: f.txt");
        result = write("new.txt", std::string(10000, 'n'));
        EXPECT_EQ(result.result, "写入长度不符: new.txt") << "never reported as created";
        result = append("log.txt", std::string(2000, 'n'));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.result, "追加长度不符: log.txt");
    }
    // The append had room for 1096 more bytes before it failed, so an unchanged log also proves
    // that no partial tail is left behind.
    EXPECT_EQ(dir.load("f.txt"), old);
    EXPECT_EQ(dir.load("log.txt"), old);
    EXPECT_FALSE(QvFileInfo::exists(ws("new.txt")));
    // Listing the whole directory catches a leftover under whatever name it might have.
    EXPECT_EQ(QvDir(dir.path()).entryList(QvDir::FilterFiles | QvDir::FilterNoDots, QvDir::SortName),
        (std::vector<std::string>{"f.txt", "log.txt"}))
        << "no temporary file stays behind";

    // The same file takes a normal append once the limit is gone, so the failure left nothing that
    // blocks it.
    EXPECT_TRUE(append("log.txt", "\n").ok);
    struct stat st;
    ASSERT_EQ(::stat(ws("log.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its permission bits";
}

TEST_F(QvWriteFileToolTest, AppendAdoptsLineEndingsAndRefusesBinaryFiles)
{
    ToolCallResult result = append("n.txt", "ab\n");
    EXPECT_TRUE(result.ok);
    // "ab\n" counts as 2 lines by the rule of readLines, and as 3 bytes.
    EXPECT_EQ(result.result, "已新建文件 n.txt，本次 2 行，当前 3 字节。");

    ASSERT_TRUE(dir.save("w.txt", "abc\r\ndef\r\n"));
    result = append("w.txt", "x\n");
    // The old file has 10 bytes, and "x\n" grows to "x\r\n", 3 bytes, because the file uses CRLF.
    // The reported size is the one after this conversion.
    EXPECT_EQ(result.result, "已追加到文件 w.txt，本次 2 行，当前 13 字节。");
    EXPECT_EQ(dir.load("w.txt"), "abc\r\ndef\r\nx\r\n");

    ASSERT_TRUE(dir.save("u.txt", "tail"));
    // The mark is kept as ordinary bytes in the middle of the file: 4 + 3 + 4 = 11.
    EXPECT_EQ(append("u.txt", "\xEF\xBB\xBFmore").result, "已追加到文件 u.txt，本次 1 行，当前 11 字节。");
    EXPECT_EQ(dir.load("u.txt"), "tail\xEF\xBB\xBFmore");

    const std::string binary("a\0b", 3);
    ASSERT_TRUE(dir.save("bin", binary));
    // The content to append is plain text; it is the existing file that decides the refusal.
    result = append("bin", "x");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.result, "不能追加二进制文件: bin");
    EXPECT_EQ(dir.load("bin"), binary);
}

TEST(QvFileToolDefines, NamesParametersAndRequiredLists)
{
    QvReadFileTool read;
    QvWriteFileTool write;
    QvAppendFileTool append;
    struct Case
    {
        const ToolDefine& define;
        std::string name;
        std::vector<std::string> parameters, required;
        std::vector<ParamType> types;
    };
    // The range parameters of read_file are optional, so only path is in its required list, while
    // the two writing tools require both of theirs.
    const Case cases[] = {
        {read.toolDefine(), "read_file", {"path", "start_line", "line_count"}, {"path"},
            {ParamString, ParamNumber, ParamNumber}},
        {write.toolDefine(), "write_file", {"path", "content"}, {"path", "content"}, {ParamString, ParamString}},
        {append.toolDefine(), "append_file", {"path", "content"}, {"path", "content"}, {ParamString, ParamString}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.define.name, c.name);
        std::vector<std::string> names;
        std::vector<ParamType> types;
        // Names and types are collected in declaration order and compared as sequences, so
        // swapping two parameters fails the test too.
        for (const ParamSchema& param : c.define.parameters) {
            names.push_back(param.name);
            types.push_back(param.type);
        }
        EXPECT_EQ(names, c.parameters);
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(c.define.required, c.required);
    }
    // The text is compared whole because it is what tells a caller that an existing file is
    // replaced entirely and that small edits belong to another tool.
    EXPECT_EQ(write.toolDefine().description,
        "创建文件，或整文件覆盖写入（完全重写，局部修改请用 modify_file）。content "
        "为文件的完整内容；已存在文件会被整体替换。父目录不存在会自动创建。");
}

} // namespace
