/*
 * Searches file contents for plain text or a regular expression and returns one entry per matching
 * line. call() checks the arguments and resolves the start, then either walks a directory through
 * searchInDir() or scans a single file; both routes end in scanContent(). The result list and the
 * SearchStat are shared by reference through the whole recursion, so the result, file and byte
 * limits hold for the entire search and not per directory. Reaching a limit still gives a
 * successful answer with a note, while an expression that gives up fails the call.
 */
#include "binary/qvworker/tool/QvSearchContextTool.h"

#include "QvCore/QvString.h"
#include "binary/qvworker/tool/QvCodeText.h"
#include "binary/qvworker/tool/QvSearchFileTool.h"
#include "binary/qvworker/tool/QvToolArgs.h"

#include <cstring>
#include <string_view>

namespace {

constexpr int kContextMaxResults = 50;
constexpr int kDefaultMaxFiles = 1000;
// Two MiB for a file met during a directory walk. The 64 MiB below is both the total for a walk
// and the largest single file that can be named directly.
constexpr int64_t kDirFileLimit = 2097152;
constexpr int64_t kContentBudget = 67108864;
constexpr int64_t kMiB = 1048576;
constexpr size_t kShownLineBytes = 300;

// Tested between files, so the last file read may carry the byte total past the budget.
bool limitReached(const SearchStat& stat, int maxFiles)
{
    return stat.files >= maxFiles || stat.bytes >= kContentBudget;
}

void addResult(std::string_view line, int number, const std::string& display, std::vector<std::string>& results)
{
    std::string shown(line);
    // Long lines, as in generated files, are shortened to keep the answer small. The cut goes
    // through the UTF-8 helper so as not to split a character.
    if (shown.size() > kShownLineBytes)
        shown = str_utf8_truncate(shown, kShownLineBytes) + "...";
    results.push_back(display + ":" + std::to_string(number) + ": " + shown);
}

// Plain text: the needle is looked for in the whole text and each hit is taken only when it lies
// within one line as the line rules cut it, which is the same as testing every line alone.
bool scanText(const std::string& content, const std::string& display, const std::string& pattern, bool caseSensitive,
    size_t maxResults, std::vector<std::string>& results)
{
    // A line never contains a line feed, so such a pattern cannot match. True means that the
    // search may go on with the next file.
    if (pattern.find('\n') != std::string::npos)
        return true;
    const std::string needle = caseSensitive ? pattern : str_toLower(pattern);
    // Offsets found in the folded copy are used on the original content, which depends on folding
    // keeping the length. The lines are cut from the original, so results show the text in its own
    // case.
    const std::string lowered = caseSensitive ? std::string() : str_toLower(content);
    const std::string& hay = caseSensitive ? content : lowered;
    QvTextLines lines(content);
    lines.next();
    size_t from = lines.begin();
    for (;;) {
        // Works by length, so a zero byte in the content does not end the search. The needle is
        // not empty, as call() refuses an empty pattern.
        const void* found = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
        if (!found)
            return true;
        const size_t hit = size_t(static_cast<const char*>(found) - hay.data());
        // Brings the line walker up to the line that holds the hit; lines without a hit are passed
        // without being compared.
        while (hit >= lines.nextBegin())
            lines.next();
        // A hit running past the line's end is dropped. Nothing is lost by that: it was the
        // leftmost hit, so a later one starting in this line would run past the end as well.
        if (hit + needle.size() <= lines.end()) {
            addResult(lines.line(), lines.number(), display, results);
            if (results.size() >= maxResults)
                return false;
        }
        // Continues at the next line, so a line with several hits is listed once: "foo foo" gives
        // one result for "foo".
        if (!lines.next())
            return true;
        from = lines.begin();
    }
}

bool scanLines(const std::string& content, const std::string& display, const QvRegExp& expression, size_t maxResults,
    std::vector<std::string>& results, SearchStat& stat)
{
    QvTextLines lines(content);
    std::string line; // one buffer for every line: the expression takes a whole string
    while (lines.next()) {
        line.assign(lines.line());
        const QvRegExp::Result result = expression.testResult(line);
        if (result == QvRegExp::Matched) {
            addResult(lines.line(), lines.number(), display, results);
            if (results.size() >= maxResults)
                return false;
        } else if (result != QvRegExp::NoMatch) {
            stat.abort = result;
            stat.abortedAt = display + ":" + std::to_string(lines.number());
            return false;
        }
    }
    return true;
}

// False once the search must end: the results are full or the expression gave up.
bool scanContent(const std::string& content, const std::string& display, const std::string& pattern, bool caseSensitive,
    const QvRegExp* expression, int maxResults, std::vector<std::string>& results, SearchStat& stat)
{
    // Counted before scanning and for both kinds of search, so the byte budget reflects what was
    // read even when the scan stops early.
    stat.bytes += int64_t(content.size());
    if (expression)
        return scanLines(content, display, *expression, size_t(maxResults), results, stat);
    return scanText(content, display, pattern, caseSensitive, size_t(maxResults), results);
}

// Lets the callers up the recursion see why an inner directory returned, since searchInDir()
// itself returns nothing.
bool searchEnded(const std::vector<std::string>& results, const SearchStat& stat, int maxResults)
{
    return results.size() >= size_t(maxResults) || stat.abort != QvRegExp::NoMatch;
}

} // namespace

// Walks depth first in the order searchDirEntries() gives. Result paths are built from relDir and
// the entry names, while filePath() is used for access.
void searchInDir(const std::string& dirPath, const std::string& relDir, const std::string& pattern,
    const std::string& fileFilter, bool caseSensitive, const QvRegExp* expression, int maxResults, int maxFiles,
    std::vector<std::string>& results, SearchStat& stat, const QvCodeTool& tool)
{
    if (stat.truncated || searchEnded(results, stat, maxResults))
        return;
    if (limitReached(stat, maxFiles)) {
        stat.truncated = true;
        return;
    }
    for (const QvFileInfo& entry : searchDirEntries(dirPath)) {
        if (limitReached(stat, maxFiles)) {
            stat.truncated = true;
            return;
        }
        const std::string name = entry.fileName();
        const std::string rel = relDir.empty() ? name : relDir + "/" + name;
        if (entry.isDir()) {
            // Hidden and generated directories are left out when met during the walk. The starting
            // directory is not tested here, so naming one as the path still searches it.
            if (!name.empty() && name[0] != '.' && !isSkipDir(name)) {
                searchInDir(entry.filePath(), rel, pattern, fileFilter, caseSensitive, expression, maxResults, maxFiles,
                    results, stat, tool);
                // Without this check a finished search would go on with the siblings of the
                // directory that ended it.
                if (stat.truncated || searchEnded(results, stat, maxResults))
                    return;
            }
            continue;
        }
        // A name outside the filter was not asked for, so it does not count as skipped.
        if (!fileFilterMatch(name, fileFilter, false))
            continue;
        // Secrets are refused before the file is opened at all.
        if (entry.size() > kDirFileLimit || tool.checkPathPermission(ToolRead, entry.filePath()) != DenyNone
            || !isTextFile(entry.filePath())) {
            // Counted so that the answer can say files were left out and an empty result is not
            // taken as complete.
            ++stat.skipped;
            continue;
        }
        // Counted before the read, so a file that fails to open still uses up part of the file
        // limit and then appears in both counts.
        ++stat.files;
        std::string content, error;
        if (!readHostFile(tool.host(), entry.filePath(), content, error)) {
            ++stat.skipped;
            continue;
        }
        // False means that the results are full or the expression gave up. Neither sets truncated,
        // as call() reports both cases separately.
        if (!scanContent(content, rel, pattern, caseSensitive, expression, maxResults, results, stat))
            return;
    }
    if (limitReached(stat, maxFiles))
        stat.truncated = true;
}

QvSearchContextTool::QvSearchContextTool()
{
    ToolDefine define;
    define.name = "search_context";
    define.description =
        "在工作区的代码中搜索文本或正则表达式，返回 \"相对工作区路径:行号:内容\" 形式的匹配列表。path "
        "可以是目录(递归搜索)也可以是单个文件；regex=true 时 pattern 按正则解析。默认跳过隐藏目录和 build/out "
        "等生成目录；二进制 / 超过 2MB / 读取失败的文件会跳过并在结果里注明数量，不会静默漏掉。找**文件名**请用 "
        "search_file（本工具是找内容）。";
    define.parameters = {
        makeParam("pattern", ParamString, "要搜索的文本或正则表达式"),
        makeParam("path", ParamString, "在哪个目录或文件下搜索，默认 \".\" 表示整个工作区"),
        makeParam("file_filter", ParamString, "文件名过滤，支持 * ? 与逗号分隔多个模式，如 \"*.cpp,*.h\"，默认 \"*\""),
        makeParam("case_sensitive", ParamBoolean, "是否区分大小写，默认 false"),
        makeParam("regex", ParamBoolean, "pattern 是否按正则表达式解析，默认 false（纯文本搜索）"),
        makeParam("max_results", ParamNumber, "最多返回多少条匹配，默认 50"),
        makeParam("max_files", ParamNumber, "最多扫描多少个文件，默认 1000，避免大仓库一次扫太多"),
    };
    define.required = {"pattern"};
    setToolDefine(define);
}

void QvSearchContextTool::call(const ToolCall& call)
{
    QvToolArgs args(call.args);
    const std::string pattern = args.text("pattern");
    // An argument error takes precedence over the empty pattern, and is reported below once all
    // arguments have been fetched.
    if (args.error().empty() && pattern.empty())
        return finish(call, false, "参数 pattern 不能为空");
    const std::string path = args.text("path", ".");
    const std::string fileFilter = args.text("file_filter", "*");
    const bool caseSensitive = args.flag("case_sensitive", false);
    const bool regex = args.flag("regex", false);
    int maxResults = args.number("max_results", kContextMaxResults);
    int maxFiles = args.number("max_files", kDefaultMaxFiles);
    if (!args.error().empty())
        return finish(call, false, args.error());
    // Zero or negative falls back to the default and does not mean unlimited.
    if (maxResults <= 0)
        maxResults = kContextMaxResults;
    if (maxFiles <= 0)
        maxFiles = kDefaultMaxFiles;

    QvRegExp expression;
    // Compiled once here and used for all files, so a bad expression is reported before the path
    // is resolved or a file is read.
    if (regex
        && !expression.compile(pattern, caseSensitive ? QvRegExp::Global : QvRegExp::Global | QvRegExp::IgnoreCase))
        return finish(call, false, "正则表达式无效: " + pattern + " (" + expression.errorString() + ")");

    SearchStart start;
    // The call is handed over for the refusal, so a false return needs no further answer here.
    if (!resolveSearchStart(*this, call, path, start))
        return;
    const std::string& rel = start.rel;
    const QvRegExp* compiled = regex ? &expression : nullptr;
    std::vector<std::string> results;
    SearchStat stat;
    if (start.info.isDir()) {
        // The workspace root is passed as an empty prefix, giving "src/a.cpp" and not
        // "./src/a.cpp".
        searchInDir(start.full, rel == "." ? std::string() : rel, pattern, fileFilter, caseSensitive, compiled,
            maxResults, maxFiles, results, stat, *this);
    } else {
        const std::string name = start.info.fileName();
        // For a single file a filter mismatch is an error with the reason, since silently finding
        // nothing would mislead.
        if (!fileFilterMatch(name, fileFilter, false))
            return finish(call, false, "文件名不匹配 file_filter: " + name + " (file_filter = " + fileFilter + ")");
        if (!start.info.isFile() || !isTextFile(start.full))
            return finish(call, false, "二进制文件无法搜索: " + path);
        // A file named directly may be larger than the 2 MiB allowed in a walk. The size is
        // checked before the read because the content is held in memory whole.
        if (start.info.size() > kContentBudget)
            return finish(call, false,
                "文件过大(" + std::to_string(start.info.size() / kMiB) + "MB)，请改用 read_file 分段查看: " + path);
        std::string content, error;
        if (!readHostFile(host(), start.full, content, error))
            return finish(call, false, error);
        stat.files = 1;
        // The return value is not needed, as no other file follows; an abort is picked up from the
        // stat below.
        scanContent(content, rel, pattern, caseSensitive, compiled, maxResults, results, stat);
    }
    // Fails the call even when earlier lines matched, because the rest of the text was not
    // examined and a partial list would look complete.
    if (stat.abort != QvRegExp::NoMatch) {
        const char* why = stat.abort == QvRegExp::StepBudgetExhausted ? "匹配步数超出上限" : "匹配时内存不足";
        return finish(call, false,
            std::string("正则表达式") + why + "，已中止搜索（在 " + stat.abortedAt + "）: " + pattern
                + "；请换用更简单的写法");
    }

    std::string text;
    if (results.empty()) {
        text =
            "没有找到匹配 " + quotedPattern(pattern) + " 的内容（已搜索 " + std::to_string(stat.files) + " 个文件）。";
    } else {
        text = "匹配 " + quotedPattern(pattern) + " 共 " + std::to_string(results.size()) + " 处";
        // Scanning stops at the limit, so the count can equal it but not exceed it. Equality may
        // also be the exact total, hence the cautious wording of the note.
        if (results.size() == size_t(maxResults))
            text += "（已达 max_results 上限，可能还有更多，可缩小 path / file_filter）";
        text += ":\n";
        for (const std::string& result : results)
            text += result + "\n";
    }
    // The megabytes come from integer division, so a total under 1 MiB is shown as 0.
    if (stat.truncated)
        text += "\n（已扫描 " + std::to_string(stat.files) + " 个文件 / 约 " + std::to_string(stat.bytes / kMiB)
            + "MB，达到单次搜索上限，结果可能不全；可缩小 path / file_filter 范围后重试）";
    // Added to empty results as well, where the skipped files may be the reason nothing was found.
    if (stat.skipped > 0)
        text += "\n（另有 " + std::to_string(stat.skipped) + " 个文件因二进制内容 / 超过 2MB / 读取失败被跳过）";
    finish(call, true, text);
}
