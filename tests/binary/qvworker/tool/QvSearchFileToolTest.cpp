/*
 * Checks a file-name search tool on real directory trees: entries are created in a temporary
 * directory, a test host is rooted there, and the tool gets that host through setHost before it is
 * called with JSON arguments. Most answers are compared as complete text, so wording, counts,
 * order and line ends are part of what is fixed here. Pattern matching, the skip list and path
 * shortening are first tested as plain functions, without a tree. One test takes the system's find
 * command as its judge instead of a fixed answer.
 */
#include "binary/qvworker/tool/QvSearchFileTool.h"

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

// Creates the entries under dir: a name ending in "/" is a directory, anything else a small file.
void makeTree(const QvTestTempDir& dir, const std::vector<std::string>& entries)
{
    for (const std::string& entry : entries) {
        // Cuts after the last slash: "a/x.h" gives "a/" and "B/" gives "B/" itself, so a directory
        // entry is created right here. For ".env" rfind returns npos, npos + 1 wraps to 0, and the
        // empty parent needs no mkdir.
        const std::string parent = entry.substr(0, entry.rfind('/') + 1);
        if (!parent.empty()) {
            ASSERT_EQ(dir.shell("mkdir -p " + qvTestShellQuote(parent)), 0) << entry;
        }
        // back() needs a non-empty entry. A failed ASSERT leaves only this helper, so the calling
        // test runs on with an incomplete tree.
        if (entry.back() != '/') {
            ASSERT_TRUE(dir.save(entry, "x\n")) << entry;
        }
    }
}

TEST(QvSearchFile, FilterMatchTable)
{
    struct Case
    {
        std::string name;
        std::string filter;
        bool caseSensitive;
        bool match;
    };
    // One matching item is enough for the whole filter, and blanks around an item do not count. A
    // "*" also crosses slashes: in the js_wrapper row it takes "x/y". Without wildcards the whole
    // name must match, which is why "tsconfig.json.bak" fails.
    const Case cases[] = {
        {"a.d.ts", "*.d.ts,tsconfig.json", false, true},
        {"tsconfig.json", "*.d.ts,tsconfig.json", false, true},
        {"tsconfig.json.bak", "*.d.ts,tsconfig.json", false, false},
        {"js_wrapper/x/y/types/a.d.ts", "js_wrapper/*/types/*.d.ts", false, true},
        {"README.MD", "readme.md", false, true},
        {"README.MD", "readme.md", true, false},
        {"Über.txt", "über.txt", false, false}, // ASCII letters only
        {"main.cpp", "  *.h ,  main.cpp ", false, true},
        {"main.cpp", ",", false, true},
        {"main.cpp", "", false, true},
        {"main.cpp", "*.h, ,*.c", false, true}, // an item of blanks matches all
        {"main.cpp", "*.h,*.c", false, false},
        {"ab", "a?", false, true},
        {"中", "?", false, false}, // "?" is one byte
        {"中", "???", false, true},
        {"x*y", "x*y", false, true},
        // A "*" in the name is an ordinary byte for the pattern's "*".
        {"*xa", "*a", false, true},
        {"*xa", "**a", false, true},
        {"*x", "*a", false, false},
        {"a*b*c", "a*c", false, true},
        {"", "*", false, true},
        {"", "?", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fileFilterMatch(c.name, c.filter, c.caseSensitive), c.match) << c.name << " ~ " << c.filter;
}

TEST(QvSearchFile, SkipDirsAndRelativePaths)
{
    for (const char* name : {"build", "out", "bin", "obj", "Debug", "Release", "node_modules", "cmake-build-debug",
             "cmake-build-release", "__pycache__"})
        EXPECT_TRUE(isSkipDir(name)) << name;
    // The skip list is compared with exact case, so "Debug" is on it and "debug" is not. ".git" is
    // absent because this function knows only generated directories; the walks below still pass
    // over hidden ones.
    for (const char* name : {"Build", "debug", "src", ".git", ""})
        EXPECT_FALSE(isSkipDir(name)) << name;

    // The root is given with a trailing slash, yet "/w" itself must still come out as "." and
    // doubled slashes or "." steps must vanish. "/wx/a" shares the leading characters of the root
    // but not the path component, so it counts as outside.
    QvTestCodeHost host("/w/");
    EXPECT_EQ(workspaceRelPath(&host, "/w/src/a.c"), "src/a.c");
    EXPECT_EQ(workspaceRelPath(&host, "/w//src/./a.c"), "src/a.c");
    EXPECT_EQ(workspaceRelPath(&host, "/w"), ".");
    EXPECT_EQ(workspaceRelPath(&host, "/wx/a"), "/wx/a");
    EXPECT_EQ(workspaceRelPath(&host, "/opt//sdk"), "/opt//sdk") << "outside paths come back as passed";
    EXPECT_EQ(workspaceRelPath(nullptr, "/w/src"), "/w/src");
    // With no root there is nothing to be relative to, so the path is returned unchanged, just as
    // with a null host.
    host.config.zone.rootDir.clear();
    EXPECT_EQ(workspaceRelPath(&host, "/w/src"), "/w/src");
}

// The oracle: find over the same tree, with the hidden and generated directories pruned, names
// and relative paths matched without regard to case.
TEST(QvSearchFile, FindsWhatFindFinds)
{
    QvTestTempDir dir;
    // Some entries are there to trip a careless walk: directories named like files ("a/b.h"),
    // names holding a literal "*", links to "/" and to a sibling, a dangling link and a fifo. The
    // links and the fifo must appear in neither list, since find is asked for plain files and
    // directories only.
    ASSERT_EQ(dir.python(R"(
import os
for i in range(12):
    d = 'src/m%02d/%s' % (i, ['types', 'impl', 'Types'][i % 3])
    os.makedirs(d, exist_ok=True)
    for j in range(8):
        for name in ['f%d.d.ts' % j, 'F%d.H' % j, 'tsconfig.json', '*star%d.h' % j, '中文 %d.txt' % j]:
            open(os.path.join(d, name), 'w').write('x')
for d in ['build', 'node_modules/p', '.git/objects', 'src/m01/out', 'src/.cache', 'src/bin/x.h', 'a-b', 'a/b.h']:
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, 'hidden.h'), 'w').write('x')
open('.env', 'w').write('x')
open('*xa', 'w').write('x')
open('*x', 'w').write('x')
open('src/types.h', 'w').write('x')
os.symlink('/', 'r')
os.symlink('src', 'src-link')
os.symlink('src/types.h', 'types-link.h')
os.symlink('missing', 'dangling.h')
os.mkfifo('fifo.h')
)"),
        0);
    QvTestCodeHost host(dir.path());
    QvSearchFileTool tool;
    tool.setHost(&host);

    // -prune is true for a directory it cuts off, so the "-o" that follows never prints it. The
    // names cover just the generated directories this tree contains; a new one added to the script
    // must be added here too.
    const std::string prune = "\\( -type d \\( -name '.*' -o -name build -o -name out -o -name bin -o -name obj -o "
                              "-name node_modules \\) -prune \\)";
    struct Case
    {
        std::string pattern;
        // -iname looks at the last path component and -ipath at the whole path, which starts with
        // "./" because find runs on ".". A pattern with a slash therefore needs -ipath, and
        // "types" matches directories called types or Types but not "types.h".
        std::string findTest;
    };
    const Case cases[] = {
        {"*.d.ts,tsconfig.json", "\\( -iname '*.d.ts' -o -iname tsconfig.json \\)"},
        {"*.h", "\\( -iname '*.h' -o -ipath './*.h' \\)"},
        {"src/*/types/*.d.ts", "-ipath './src/*/types/*.d.ts'"},
        {"types", "-iname types"},
        {"*a", "-iname '*a'"},
        {"*star?.h", "-iname '*star?.h'"},
        {"中文 ?.txt", "-iname '中文 ?.txt'"},
    };
    for (const Case& c : cases) {
        Json::Value args = qvTestSearchArgs(c.pattern);
        // Keeps the result limit out of the comparison. The module directories alone hold 12 x 33
        // = 396 files: four names for each of 8 numbers plus one tsconfig.json.
        args["max_results"] = 100000;
        const ToolCallResult result = qvTestCallTool(tool, args);
        ASSERT_TRUE(result.ok) << result.result;
        std::vector<std::string> ours = qvTestAnswerLines(result.result);
        // -mindepth 1 also keeps the start directory "." from being tested; it would match '.*'
        // and prune the entire tree. %P prints the path without "./" and %y appends the type
        // letter.
        const std::string found = qvTestRun("cd " + qvTestShellQuote(dir.path()) + " && LC_ALL=C find . -mindepth 1 "
            + prune + " -o \\( -type f -o -type d \\) " + c.findTest + " -printf '%P%y\\n'");
        std::vector<std::string> theirs;
        for (std::string line : str_split(found, "\n", Qv::SkipEmptyParts)) {
            // Turns find's type letter into the tool's notation: "src/m00/typesd" becomes
            // "src/m00/types/", while "src/types.hf" becomes "src/types.h".
            const char kind = line.back();
            line.pop_back();
            theirs.push_back(kind == 'd' ? line + "/" : line);
        }
        // find lists entries in directory order, so both sides are sorted and only the sets are
        // compared. The order of the tool's own output is checked in the next test.
        std::vector<std::string> sorted = ours;
        std::sort(sorted.begin(), sorted.end());
        std::sort(theirs.begin(), theirs.end());
        // Guards against a mistyped find test: two empty lists would be equal and prove nothing.
        EXPECT_FALSE(theirs.empty()) << c.pattern;
        EXPECT_EQ(sorted, theirs) << c.pattern;
        // rfind with position 0 can only match at the start, so this is a prefix test. It ties the
        // total in the heading to the number of lines really listed.
        EXPECT_EQ(
            result.result.rfind("匹配 \"" + c.pattern + "\" 共 " + std::to_string(ours.size()) + " 项（文件 ", 0), 0u)
            << result.result;
    }
}

TEST(QvSearchFile, WalksDepthFirstInNameOrderAndSaysWhatItSkipped)
{
    QvTestTempDir dir;
    makeTree(dir,
        {"a/x.h", "a-b.h", "a.h", "B/", "build/y.h", ".git/z.h", ".env", "node_modules/", "src/build/", "src/c.h"});
    QvTestCodeHost host(dir.path());
    QvSearchFileTool tool;
    tool.setHost(&host);

    ToolCallResult result = qvTestCallTool(tool, qvTestSearchArgs("*"));
    EXPECT_TRUE(result.ok);
    // Siblings are ordered by name bytes, "B" before "a", and a directory's content follows it at
    // once. Sorting whole paths would put "a-b.h" and "a.h" ahead of "a/x.h", since "-" and "."
    // come before "/". The hidden file .env is listed although hidden directories are skipped, and
    // "build" is named once for the two that exist.
    EXPECT_EQ(result.result,
        "匹配 \"*\" 共 8 项（文件 5 / 目录 3）:\n.env\nB/\na/\na/x.h\na-b.h\na.h\nsrc/\nsrc/c.h\n"
        "\n（已跳过这些生成/隐藏目录: .git, build, node_modules；要找里面的东西请直接把 path 指到该目录）");
    // Named directly, a generated directory is searched.
    result = qvTestCallTool(tool, qvTestSearchArgs("*.h", "build"));
    // The listing ends without a skip notice because nothing below build was passed over.
    EXPECT_EQ(result.result, "匹配 \"*.h\" 共 1 项（文件 1 / 目录 0）:\nbuild/y.h\n");
    // From a sub-directory the names stay relative to the workspace.
    result = qvTestCallTool(tool, qvTestSearchArgs("C.H", dir.file("src")));
    EXPECT_EQ(result.result,
        "匹配 \"C.H\" 共 1 项（文件 1 / 目录 0）:\nsrc/c.h\n"
        "\n（已跳过这些生成/隐藏目录: build；要找里面的东西请直接把 path 指到该目录）");
    Json::Value args = qvTestSearchArgs("C.H", "src");
    args["case_sensitive"] = true;
    result = qvTestCallTool(tool, args);
    EXPECT_TRUE(result.ok);
    // Finding nothing is still a successful call. The two entries scanned are src/build and
    // src/c.h: a skipped directory counts as an entry but not as a directory walked.
    EXPECT_EQ(result.result,
        "没有匹配 \"C.H\" 的文件或目录（已扫描 2 个目录项 / 0 个目录）。"
        "\n（已跳过这些生成/隐藏目录: build；要找里面的东西请直接把 path 指到该目录）");
}

TEST(QvSearchFile, SkipNoticeNamesTheFirstTwentyDistinctDirectories)
{
    QvTestTempDir dir;
    std::vector<std::string> entries;
    std::string expected;
    // Each name from ".da" to ".dy" exists twice, at the top and under sub, so the notice must
    // drop repeats before it stops at twenty names, the last being ".dt".
    for (int i = 0; i < 25; ++i) {
        const std::string name = ".d" + std::string(1, char('a' + i));
        entries.push_back(name + "/");
        entries.push_back("sub/" + name + "/");
        if (i < 20)
            expected += (i ? ", " : "") + name;
    }
    makeTree(dir, entries);
    QvTestCodeHost host(dir.path());
    QvSearchFileTool tool;
    tool.setHost(&host);
    const ToolCallResult result = qvTestCallTool(tool, qvTestSearchArgs("nothing"));
    // 51 entries are the 25 hidden directories at the top, sub, and the 25 inside it; sub is the
    // one directory counted as walked.
    EXPECT_EQ(result.result,
        "没有匹配 \"nothing\" 的文件或目录（已扫描 51 个目录项 / 1 个目录）。\n（已跳过这些生成/隐藏目录: " + expected
            + "；要找里面的东西请直接把 path 指到该目录）");
}

TEST(QvSearchFile, LimitsEndTheWalkWithTheirNotices)
{
    QvTestTempDir dir;
    makeTree(dir, {"lib/a.h", "lib/b.h", "z.h"});
    QvTestCodeHost host(dir.path());
    QvSearchFileTool tool;
    tool.setHost(&host);

    Json::Value args = qvTestSearchArgs("*");
    // lib/ comes first in the walk and fills the limit, so its files are not reached.
    args["max_results"] = 1;
    ToolCallResult result = qvTestCallTool(tool, args);
    EXPECT_EQ(result.result,
        "匹配 \"*\" 共 1 项（文件 0 / 目录 1）:\nlib/\n"
        "（已达 max_results 上限，可能还有更多，可缩小 path / pattern）");

    // Exactly as many entries as the limit, and one more: both say the walk was cut.
    const std::string cut = "\n（已扫描 4 个目录项，达到单次搜索上限，结果可能不全；可缩小 path 后重试）";
    args = qvTestSearchArgs("*.h");
    // This limit counts entries seen, not matches: lib, lib/a.h, lib/b.h and z.h make four,
    // although lib does not fit "*.h".
    args["max_entries"] = 4;
    result = qvTestCallTool(tool, args);
    EXPECT_EQ(result.result, "匹配 \"*.h\" 共 3 项（文件 3 / 目录 0）:\nlib/a.h\nlib/b.h\nz.h\n" + cut);
    // zz.h sorts last and would be the fifth entry, so the answer must stay the same as before.
    makeTree(dir, {"zz.h"});
    result = qvTestCallTool(tool, args);
    EXPECT_EQ(result.result, "匹配 \"*.h\" 共 3 项（文件 3 / 目录 0）:\nlib/a.h\nlib/b.h\nz.h\n" + cut);
    args["max_entries"] = 0; // not positive: the default
    args["max_results"] = -5;
    // With both limits back at their defaults the walk sees all five entries, finds zz.h and adds
    // no notice.
    result = qvTestCallTool(tool, args);
    EXPECT_EQ(result.result, "匹配 \"*.h\" 共 4 项（文件 4 / 目录 0）:\nlib/a.h\nlib/b.h\nz.h\nzz.h\n");
}

TEST(QvSearchFile, SingleFilesRefusalsAndBadArguments)
{
    QvTestTempDir dir;
    makeTree(dir, {"src/a.c"});
    QvTestCodeHost host(dir.path());
    QvSearchFileTool tool;
    tool.setHost(&host);
    struct Case
    {
        Json::Value args;
        bool ok;
        std::string text;
    };
    Json::Value wrongType = qvTestSearchArgs("*");
    wrongType["max_results"] = "many";
    Json::Value notText = qvTestSearchArgs("*");
    notText["pattern"] = Json::Value(Json::arrayValue);
    const Case cases[] = {
        {qvTestSearchArgs("*.c", "src/a.c"), true, "匹配 \"*.c\" 共 1 项（文件 1 / 目录 0）:\nsrc/a.c\n"},
        {qvTestSearchArgs("src/*", "src/a.c"), true, "匹配 \"src/*\" 共 1 项（文件 1 / 目录 0）:\nsrc/a.c\n"},
        {qvTestSearchArgs("*.h", "src/a.c"), false, "文件名/路径不匹配 pattern: src/a.c (pattern = *.h)"},
        {qvTestSearchArgs(""), false, "参数 pattern 不能为空"},
        {Json::Value(), false, "参数 pattern 不能为空"},
        {qvTestSearchArgs("*", "nope"), false, "路径不存在: nope"},
        {wrongType, false, "参数 max_results 的类型不对，应为整数"},
        {notText, false, "参数 pattern 的类型不对，应为字符串"},
        {Json::Value("*"), false, "工具参数必须是 JSON 对象"},
    };
    for (const Case& c : cases) {
        const ToolCallResult result = qvTestCallTool(tool, c.args);
        EXPECT_EQ(result.ok, c.ok) << c.args.toStyledString();
        EXPECT_EQ(result.result, c.text);
    }
    // Changed only after the table has run. With this setting a path outside the root is refused,
    // whatever the pattern.
    host.config.outsideAccess = 0;
    const ToolCallResult result = qvTestCallTool(tool, qvTestSearchArgs("*", "/etc"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.result, "该区域不允许此操作");
}

TEST(QvSearchFile, LinksLeadNowhereOutsideTheWorkspace)
{
    QvTestTempDir dir;
    makeTree(dir, {"ws/a.h", "outside/secret.h"});
    ASSERT_EQ(::symlink("/", dir.file("ws/r").c_str()), 0);
    // A relative target is resolved from the directory holding the link, so ws/o leads to the
    // outside directory next to ws. The host is rooted at ws, which puts that directory beyond the
    // workspace.
    ASSERT_EQ(::symlink("../outside", dir.file("ws/o").c_str()), 0);
    QvTestCodeHost host(dir.file("ws"));
    QvSearchFileTool tool;
    tool.setHost(&host);

    // Covers the link itself and a path that passes through it; both must be judged by where they
    // lead, not by how they are spelled.
    for (const char* path : {"r", "r/etc", "o", "o/secret.h"}) {
        const ToolCallResult result = qvTestCallTool(tool, qvTestSearchArgs("*", path));
        EXPECT_FALSE(result.ok) << path;
        EXPECT_EQ(result.result, "该区域不允许此操作") << path;
    }
    const ToolCallResult result = qvTestCallTool(tool, qvTestSearchArgs("*"));
    EXPECT_EQ(result.result, "匹配 \"*\" 共 1 项（文件 1 / 目录 0）:\na.h\n") << "links are not walked";

    // An outside directory, which the zones let the tool read, is listed under its own path.
    const ToolCallResult outside = qvTestCallTool(tool, qvTestSearchArgs("*.h", dir.file("outside")));
    // The file refused as "o/secret.h" is found here, so the refusal depends on the way in through
    // the workspace and not on the file.
    EXPECT_EQ(outside.result, "匹配 \"*.h\" 共 1 项（文件 1 / 目录 0）:\n" + dir.file("outside") + "/secret.h\n");
}

TEST(QvSearchFile, Definition)
{
    QvSearchFileTool tool;
    const ToolDefine& define = tool.toolDefine();
    EXPECT_EQ(define.name, "search_file");
    // Parameter names, types and order are compared together; adding or renaming a parameter of
    // the tool means changing this list.
    EXPECT_EQ(qvTestParamList(define),
        (std::vector<std::string>{
            "pattern:string", "path:string", "case_sensitive:boolean", "max_results:number", "max_entries:number"}));
    EXPECT_EQ(define.required, std::vector<std::string>{"pattern"});
}

} // namespace
