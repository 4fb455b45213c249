/*
 * Checks the content-search tool on directory trees built for each test, comparing whole answers
 * including their notices. The first test uses grep as an independent judge on a randomly filled
 * tree; the others spell out small cases for line splitting, limits, refusals and expressions that
 * run too long. The fixture roots a test host in a temporary directory, and calls go through
 * `search`. The host also records which files were read, which lets some tests prove that a file
 * was turned away before its content was fetched.
 */
#include "binary/qvworker/tool/QvSearchContextTool.h"

#include "QvCore/QvString.h"
#include "tests/common/QvTestCodeHost.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class SearchContextTest : public testing::Test
{
protected:
    // `dir` is declared before `host`, so its path is ready here. `host` in turn is declared
    // before `tool` and outlives it.
    SearchContextTest() : host(dir.path()) { tool.setHost(&host); }

    ToolCallResult search(const Json::Value& args) { return qvTestCallTool(tool, args); }

    QvTestTempDir dir;
    QvTestCodeHost host;
    QvSearchContextTool tool;
};

// The oracle: grep over a copy of the tree whose files lost their carriage returns and byte-order
// marks (which the tool's lines never show), with the hidden and generated directories left out.
// grep -P stands in for the ECMAScript expressions, which are kept to what both read alike.
TEST_F(SearchContextTest, FindsWhatGrepFinds)
{
    // The fixed seed repeats the same choices on each run. File 26 gets both CRLF endings and a
    // byte-order mark, as 26 % 5 is 1 and 26 % 6 is 2. The name .env is there because hidden
    // directories are left out but hidden files are searched.
    ASSERT_EQ(dir.python(R"(
import os, random
random.seed(7)
words = ['alpha', 'Beta', 'GAMMA', 'todo', 'TODO:', 'ToDo', 'int main(', '  int count(', '中文', 'x', '"q"', 'a b']
def text(n):
    return '\n'.join(' '.join(random.choice(words) for _ in range(random.randint(0, 6))) for _ in range(n))
for i in range(30):
    d = 'src/m%d' % (i % 7)
    os.makedirs(d, exist_ok=True)
    body = text(random.randint(1, 60))
    if i % 5 == 1:
        body = body.replace('\n', '\r\n')
    if i % 6 == 2:
        body = '\ufeff' + body
    open('%s/f%d.%s' % (d, i, ['c', 'h', 'txt'][i % 3]), 'w', encoding='utf-8', newline='').write(body)
for d in ['build', 'node_modules/p', '.git', 'src/out', 'src/.cache']:
    os.makedirs(d, exist_ok=True)
    open(d + '/skipped.c', 'w').write('todo alpha int main(\n')
open('.env', 'w').write('TODO: alpha\n')
open('src/bin.dat', 'wb').write(b'todo\x00alpha\n')
os.symlink('/', 'r')
os.symlink('src/m1', 'm1-link')
)"),
        0);
    // A second directory, so that stripping the files for grep does not alter the tree the tool
    // searches.
    QvTestTempDir copy;
    // Perl is started once per file (the closing \;), because its line counter would otherwise run
    // on across files and the mark would be removed from the first file only. Copying with -a
    // keeps links as links, which a recursive grep does not follow either.
    ASSERT_EQ(copy.shell("cp -a " + qvTestShellQuote(dir.path())
                  + "/. . && find . -type f -exec perl -pi -e "
                    "'s/\\r$//; s/^\\xEF\\xBB\\xBF// if $. == 1' {} \\;"),
        0);
    struct Case
    {
        std::string pattern;
        bool regex;
        bool caseSensitive;
        std::string fileFilter;
        std::string grep;
    };
    // Each row pairs the tool's arguments with the grep options that mean the same. The row with
    // "*.C,*.h" against grep's '*.c' shows that the name filter ignores case.
    const Case cases[] = {
        {"todo", false, false, "*", "-F -i"},
        {"ToDo", false, true, "*", "-F"},
        {"TODO:", false, true, "*", "-F"},
        {"中文", false, false, "*", "-F"},
        {"\"q\"", false, false, "*", "-F"},
        {"a b", false, false, "*.C,*.h", "-F -i --include='*.c' --include='*.h'"},
        {"^\\s*int [a-z]+\\(", true, true, "*", "-P"},
        {"(alpha|gamma)$", true, false, "*", "-P -i"},
    };
    // The -I option makes grep pass over binary files, as the tool does with bin.dat.
    const std::string exclude =
        "--exclude-dir='.*' --exclude-dir=build --exclude-dir=out --exclude-dir=node_modules -I";
    for (const Case& c : cases) {
        Json::Value args = qvTestSearchArgs(c.pattern);
        args["regex"] = c.regex;
        args["case_sensitive"] = c.caseSensitive;
        args["file_filter"] = c.fileFilter;
        // Far above what the tree can yield, so the limit does not shorten the list.
        args["max_results"] = 100000;
        const ToolCallResult result = search(args);
        ASSERT_TRUE(result.ok) << result.result;
        std::vector<std::string> ours = qvTestAnswerLines(result.result);
        int status = -1;
        const std::string grepped = qvTestRun("cd " + qvTestShellQuote(copy.path()) + " && LC_ALL=C grep -rn " + c.grep
                + " " + exclude + " -e " + qvTestShellQuote(c.pattern),
            &status);
        std::vector<std::string> theirs;
        for (const std::string& line : str_split(grepped, "\n", Qv::SkipEmptyParts)) {
            const size_t number = line.find(':', line.find(':') + 1);
            theirs.push_back(line.substr(0, number + 1) + " " + line.substr(number + 1));
        }
        // grep returns 0 only if it found something, so a row cannot pass by comparing two empty
        // lists.
        EXPECT_EQ(status, 0) << c.pattern;
        // The two may walk the directories in different orders; only the set of lines counts.
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        EXPECT_EQ(ours, theirs) << c.pattern;
        // With a name filter bin.dat is not a candidate and so not counted. The exact 1 also shows
        // that left-out directories and links do not enter the count.
        if (c.fileFilter == "*") {
            EXPECT_NE(result.result.find("\n（另有 1 个文件因二进制内容"), std::string::npos) << "bin.dat is counted";
        }
    }
}

TEST_F(SearchContextTest, LinesAreShownAsTheLineRulesCutThem)
{
    // One byte for "x" and three for each of 133 characters make 400 bytes, well over the 300
    // shown of a line.
    const std::string chinese = [] {
        std::string s = "x";
        for (int i = 0; i < 133; ++i)
            s += "中";
        return s;
    }();
    ASSERT_EQ(chinese.size(), 400u);
    // On the last two lines the match starts beyond byte 300, so finding them proves that the
    // whole line is tested and only its display is shortened.
    ASSERT_TRUE(dir.save("a.txt",
        "\xEF\xBB\xBFneedle first\r\nplain\r\nneedle crlf\r\n" + chinese + " needle\n" + std::string(400, 'n')
            + "eedle"));
    const ToolCallResult result = search(qvTestSearchArgs("NEEDLE"));
    EXPECT_TRUE(result.ok);
    // 1 + 99 * 3 is 298 bytes. A further character would end at 301, so the cut falls back to 298
    // rather than split it. The line of plain "n" is cut at exactly 300.
    std::string kept = "x";
    for (int i = 0; i < 99; ++i)
        kept += "中";
    EXPECT_EQ(result.result,
        "匹配 \"NEEDLE\" 共 4 处:\na.txt:1: needle first\na.txt:3: needle crlf\na.txt:4: " + kept
            + "...\na.txt:5: " + std::string(300, 'n') + "...\n");
}

TEST_F(SearchContextTest, EachLineIsTestedAlone)
{
    ASSERT_TRUE(dir.save("a.txt", "one\ntwo\r\nthree"));
    struct Case
    {
        std::string pattern;
        bool regex;
        std::vector<std::string> lines;
    };
    // The carriage return before a line feed belongs to the ending: "o$" finds "two", while
    // "two\r" finds nothing. A pattern that spans two lines never matches, as text or as an
    // expression. "x?" matches the empty string everywhere, yet each line is listed once.
    const Case cases[] = {
        {"^t", true, {"a.txt:2: two", "a.txt:3: three"}},
        {"o$", true, {"a.txt:2: two"}},
        {"e$", true, {"a.txt:1: one", "a.txt:3: three"}},
        {"one\ntwo", false, {}},
        {"one\\ntwo", true, {}},
        {"two\r", false, {}},
        {"x?", true, {"a.txt:1: one", "a.txt:2: two", "a.txt:3: three"}},
        {"TWO", true, {"a.txt:2: two"}},
    };
    for (const Case& c : cases) {
        Json::Value args = qvTestSearchArgs(c.pattern);
        args["regex"] = c.regex;
        const ToolCallResult result = search(args);
        EXPECT_TRUE(result.ok) << c.pattern;
        EXPECT_EQ(qvTestAnswerLines(result.result), c.lines) << c.pattern;
        // Finding nothing is still a success, and the answer tells how many files were searched.
        if (c.lines.empty()) {
            EXPECT_EQ(result.result, "没有找到匹配 \"" + c.pattern + "\" 的内容（已搜索 1 个文件）。");
        }
    }
    // Three lines match, so stopping at two must add the notice that there may be more.
    Json::Value args = qvTestSearchArgs("x?");
    args["regex"] = true;
    args["max_results"] = 2;
    EXPECT_EQ(search(args).result,
        "匹配 \"x?\" 共 2 处（已达 max_results 上限，可能还有更多，可缩小 path / file_filter）:\na.txt:1: "
        "one\na.txt:2: "
        "two\n");
}

TEST_F(SearchContextTest, LimitsAndSkippedFilesCarryTheirNotices)
{
    std::string ten;
    for (int i = 0; i < 10; ++i)
        ten += "hit\n";
    ASSERT_TRUE(dir.save("a.txt", ten));
    ASSERT_TRUE(dir.save("b.txt", "hit\n"));
    Json::Value args = qvTestSearchArgs("hit");
    // The limit falls inside a.txt, so the search has to stop in the middle of a file.
    args["max_results"] = 3;
    EXPECT_EQ(search(args).result,
        "匹配 \"hit\" 共 3 处（已达 max_results 上限，可能还有更多，可缩小 path / "
        "file_filter）:\na.txt:1: hit\na.txt:2: hit\na.txt:3: hit\n");
    args = qvTestSearchArgs("hit");
    // a.txt is listed in full and b.txt, which also matches, is not reached. The size in the
    // notice rounds down to 0MB.
    args["max_files"] = 1;
    std::string expected = "匹配 \"hit\" 共 10 处:\n";
    for (int i = 1; i <= 10; ++i)
        expected += "a.txt:" + std::to_string(i) + ": hit\n";
    EXPECT_EQ(search(args).result,
        expected
            + "\n（已扫描 1 个文件 / 约 0MB，达到单次搜索上限，结果可能不全；可缩小 path / file_filter 范围后重试）");

    // Over 2 MiB inside a directory search: skipped and counted; named directly: searched.
    ASSERT_EQ(dir.shell("mkdir d && cp a.txt d/ && (head -c 3145728 /dev/zero | tr '\\0' 'x'; echo; echo hit) > "
                        "d/big.txt && printf 'hit\\0' > d/bin.txt && echo hit > d/unread.txt"),
        0);
    // Makes the third skipped file: big.txt is too large, bin.txt holds a zero byte, and this one
    // cannot be read.
    host.refused.insert(dir.file("d/unread.txt"));
    // The same ten hits as before, only under the other directory's name.
    std::string inD = expected;
    str_replace(inD, "a.txt", "d/a.txt");
    EXPECT_EQ(search(qvTestSearchArgs("hit", "d")).result,
        inD + "\n（另有 3 个文件因二进制内容 / 超过 2MB / 读取失败被跳过）");
    EXPECT_EQ(search(qvTestSearchArgs("hit", "d/big.txt")).result, "匹配 \"hit\" 共 1 处:\nd/big.txt:2: hit\n");
    // The same refusal that is merely counted in a directory search becomes the whole answer when
    // the file is named directly.
    EXPECT_EQ(search(qvTestSearchArgs("hit", "d/unread.txt")).result, "宿主拒绝读取");
}

TEST_F(SearchContextTest, TheContentBudgetStopsAtTheNextEntry)
{
    // 33 files of 2 MiB: the 32nd reaches 64 MiB and is still searched whole; the 33rd is not taken.
    ASSERT_EQ(dir.python(R"(
block = ('a' * 1023 + '\n') * 2047 + 'a' * 1020 + 'hit\n'
assert len(block) == 2097152
for i in range(33):
    open('f%02d.txt' % i, 'w').write(block)
)"),
        0);
    // The helper leaves its script in the searched directory, where it would be one more file and
    // contains "hit" itself.
    ASSERT_EQ(dir.shell("rm script.py"), 0);
    Json::Value args = qvTestSearchArgs("hit");
    // Above the 33 possible hits, so that only the content budget can end the search.
    args["max_results"] = 100;
    const ToolCallResult result = search(args);
    EXPECT_EQ(qvTestAnswerLines(result.result).size(), 32u);
    // Each file has 2048 lines with "hit" on the last, so this line appears only if the 32nd file
    // was read to its end. Its text is longer than the display width, hence only the start is
    // compared.
    EXPECT_NE(result.result.find("f31.txt:2048: "), std::string::npos);
    EXPECT_NE(result.result.find("\n（已扫描 32 个文件 / 约 64MB，达到单次搜索上限"), std::string::npos)
        << result.result;
}

TEST_F(SearchContextTest, SingleFilesAndRefusals)
{
    ASSERT_TRUE(dir.save("a.c", "int x;\n"));
    ASSERT_TRUE(dir.save("bin.c", std::string("a\0b", 3)));
    // Opening a pipe that has no writer would block, so the answer must come without reading from
    // it.
    ASSERT_EQ(::mkfifo(dir.file("pipe.c").c_str(), 0600), 0);
    // 100 MiB whose sample is text; the rest is never read.
    ASSERT_EQ(dir.shell("head -c 20000 /dev/zero | tr '\\0' 'x' > huge.c && truncate -s 100M huge.c"), 0);
    // Compiled here only to obtain the engine's own error text, which the expected answer below
    // embeds.
    QvRegExp broken;
    ASSERT_FALSE(broken.compile("(a", QvRegExp::Global | QvRegExp::IgnoreCase));
    // The path is missing too, which pins that the expression is checked before the path.
    Json::Value badRegex = qvTestSearchArgs("(a", "no/such/path");
    badRegex["regex"] = true;
    Json::Value upperFilter = qvTestSearchArgs("int", "a.c");
    upperFilter["file_filter"] = "*.C";
    // Case sensitivity applies to the content only: "*.C" still accepts a.c.
    upperFilter["case_sensitive"] = true;
    // The filter holds even for a file named directly.
    Json::Value filtered = qvTestSearchArgs("int", "a.c");
    filtered["file_filter"] = "*.h, *.txt";
    Json::Value badFlag = qvTestSearchArgs("int");
    badFlag["regex"] = "yes";
    struct Case
    {
        Json::Value args;
        bool ok;
        std::string text;
    };
    const Case cases[] = {
        {qvTestSearchArgs("INT", "a.c"), true, "匹配 \"INT\" 共 1 处:\na.c:1: int x;\n"},
        {upperFilter, true, "匹配 \"int\" 共 1 处:\na.c:1: int x;\n"},
        {filtered, false, "文件名不匹配 file_filter: a.c (file_filter = *.h, *.txt)"},
        {qvTestSearchArgs("a", "bin.c"), false, "二进制文件无法搜索: bin.c"},
        {qvTestSearchArgs("a", "pipe.c"), false, "二进制文件无法搜索: pipe.c"},
        {qvTestSearchArgs("x", "huge.c"), false, "文件过大(100MB)，请改用 read_file 分段查看: huge.c"},
        {badRegex, false, "正则表达式无效: (a (" + broken.errorString() + ")"},
        {qvTestSearchArgs("x", "no/such/path"), false, "路径不存在: no/such/path"},
        {qvTestSearchArgs(""), false, "参数 pattern 不能为空"},
        {badFlag, false, "参数 regex 的类型不对，应为布尔值"},
    };
    for (const Case& c : cases) {
        const ToolCallResult result = search(c.args);
        EXPECT_EQ(result.ok, c.ok) << c.args.toStyledString();
        EXPECT_EQ(result.result, c.text);
    }
    // The refusal for size has to come before the host is asked for the content.
    EXPECT_TRUE(std::none_of(host.reads.begin(), host.reads.end(),
        [](const std::string& path) { return path.find("huge.c") != std::string::npos; }));
}

TEST_F(SearchContextTest, NeitherLinksNorSecretsAreSearched)
{
    ASSERT_EQ(::symlink("/", dir.file("r").c_str()), 0);
    ASSERT_EQ(::symlink("/etc/passwd", dir.file("passwd").c_str()), 0);
    ASSERT_TRUE(dir.save("config.json", "root: token\n"));
    ASSERT_EQ(dir.shell("mkdir -p src/keys"), 0);
    ASSERT_TRUE(dir.save("src/keys/k.txt", "root: key\n"));
    ASSERT_TRUE(dir.save("notes.txt", "root: notes\n"));
    host.config.secretPaths = {dir.file("config.json"), dir.file("src/keys")};

    // Covers the links themselves as well as paths that pass through one.
    for (const char* path : {"r", "r/etc", "passwd", "r/etc/passwd"}) {
        const ToolCallResult result = search(qvTestSearchArgs("root", path));
        EXPECT_FALSE(result.ok) << path;
        EXPECT_EQ(result.result, "该区域不允许此操作") << path;
    }
    EXPECT_EQ(search(qvTestSearchArgs("root", "config.json")).result, "该区域不允许此操作");
    // The two skipped files are the secret ones, config.json and src/keys/k.txt, the latter
    // covered by its directory. The links r and passwd are not counted.
    EXPECT_EQ(search(qvTestSearchArgs("root")).result,
        "匹配 \"root\" 共 1 处:\nnotes.txt:1: root: notes\n\n（另有 2 个文件因二进制内容 / 超过 2MB / "
        "读取失败被跳过）");
    // The secret file must not even be requested from the host, not just be missing from the
    // answer.
    EXPECT_TRUE(std::none_of(host.reads.begin(), host.reads.end(),
        [](const std::string& path) { return path.find("config.json") != std::string::npos; }));
}

TEST_F(SearchContextTest, CatastrophicExpressionIsAbortedAndReported)
{
    // The closing "!" makes the match fail after 40 letters, which forces the engine to try the
    // other ways of dividing them. The harmless first line shows that the reported place names the
    // right line.
    ASSERT_TRUE(dir.save("a.txt", "hello\n" + std::string(40, 'a') + "!\n"));
    ASSERT_TRUE(dir.save("b.txt", "aaa\n"));
    // The back-reference keeps any engine to backtracking through every split of the run.
    Json::Value args = qvTestSearchArgs("^(a+)+\\1$");
    args["regex"] = true;
    const ToolCallResult result = search(args);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.result, "正则表达式匹配步数超出上限，已中止搜索（在 a.txt:2）: ^(a+)+\\1$；请换用更简单的写法");
    // b.txt would match the expression, so its absence from the reads shows that the abort ends
    // the whole search and not just that file.
    EXPECT_EQ(host.reads, std::vector<std::string>{dir.file("a.txt")}) << "the search ends at the abort";
}

TEST_F(SearchContextTest, Definition)
{
    const ToolDefine& define = tool.toolDefine();
    EXPECT_EQ(define.name, "search_context");
    // Names, types and order are compared together; of the seven, only the pattern must be given.
    EXPECT_EQ(qvTestParamList(define),
        (std::vector<std::string>{"pattern:string", "path:string", "file_filter:string", "case_sensitive:boolean",
            "regex:boolean", "max_results:number", "max_files:number"}));
    EXPECT_EQ(define.required, std::vector<std::string>{"pattern"});
}

} // namespace
