/*
 * Searches the workspace for files and directories by name and holds the helpers that the content
 * search shares. A call reads its arguments, lets resolveSearchStart check the path, then walks a
 * directory with findInDir or tests the single start file, and turns the names and counters into
 * one text answer. One FindStat and one result list pass through the whole recursion, so both
 * limits hold for the complete walk and not per directory.
 */
#include "binary/qvworker/tool/QvSearchFileTool.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvString.h"
#include "binary/qvworker/tool/QvCodeTools.h"
#include "binary/qvworker/tool/QvToolArgs.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr int kFindMaxResults = 100;
constexpr int kDefaultMaxEntries = 20000;
// Caps only the names reported in the answer; directories beyond it are still skipped.
constexpr size_t kMaxSkippedNames = 20;

// isSkipDir compares these byte for byte, so "build" is skipped while "Build" is walked, whatever
// case_sensitive says.
const char* const skip_list[] = {"build", "out", "bin", "obj", "Debug", "Release", "node_modules", "cmake-build-debug",
    "cmake-build-release", "__pycache__"};

// A "*" of the pattern is taken as a wildcard before anything else, so that a "*" in the name
// is an ordinary byte: "*a" matches "*xa".
bool wildcardMatch(const std::string& name, const std::string& pattern)
{
    // Only the latest "*" is remembered for a retry. With name "xab" and pattern "*ab", the star
    // first takes nothing, "x" fails against "a", the star grows to "x", and "ab" then matches to
    // the end.
    size_t i = 0, j = 0;
    size_t starPattern = std::string::npos, starName = 0;
    while (i < name.size()) {
        if (j < pattern.size() && pattern[j] == '*') {
            starPattern = ++j;
            starName = i;
        } else if (j < pattern.size() && (pattern[j] == '?' || pattern[j] == name[i])) {
            ++i;
            ++j;
        } else if (starPattern != std::string::npos) {
            // The star swallows one more byte and matching resumes just behind it.
            i = ++starName;
            j = starPattern;
        } else {
            return false;
        }
    }
    // Stars left over match an empty run, so "ab" fits "ab*"; other leftovers, as in "ab?", make
    // the match fail.
    while (j < pattern.size() && pattern[j] == '*')
        ++j;
    return j == pattern.size();
}

} // namespace

std::string quotedPattern(const std::string& pattern) { return "\"" + pattern + "\""; }

bool fileFilterMatch(const std::string& name, const std::string& filter, bool caseSensitive)
{
    // Both sides are lowered here because wildcardMatch itself compares exact bytes.
    const std::string subject = caseSensitive ? name : str_toLower(name);
    const std::vector<std::string> items =
        str_split(caseSensitive ? filter : str_toLower(filter), ",", Qv::SkipEmptyParts);
    if (items.empty())
        return true;
    for (const std::string& raw : items) {
        // Trimming allows "*.h, *.cpp". An item of blanks alone survives the split, becomes empty
        // here and so matches every name.
        const std::string item = str_trimmed(raw);
        if (item.empty() || item == "*" || wildcardMatch(subject, item))
            return true;
    }
    return false;
}

bool isSkipDir(const std::string& name)
{
    return std::find(std::begin(skip_list), std::end(skip_list), name) != std::end(skip_list);
}

std::string workspaceRelPath(ICodeToolHost* host, const std::string& path)
{
    std::string root = host ? codeNormalizePath(host->toolTerminalConfig()->zone.rootDir) : std::string();
    // The length test keeps a root such as "/" from being stripped to nothing, which would read as
    // no root.
    while (root.size() > 2 && root.back() == '/')
        root.pop_back();
    if (root.empty())
        return path;
    const std::string normal = codeNormalizePath(path);
    if (!codeIsSubPath(normal, root))
        return path;
    // With root "/w", "/w/src/a.c" leaves "/src/a.c" and then "src/a.c"; the root itself leaves
    // nothing and becomes ".".
    std::string rel = normal.substr(root.size());
    rel.erase(0, rel.find_first_not_of('/'));
    return rel.empty() ? "." : rel;
}

std::vector<QvFileInfo> searchDirEntries(const std::string& dirPath)
{
    return QvDir(dirPath).entryInfoList(
        QvDir::FilterFiles | QvDir::FilterDirs | QvDir::FilterNoDots | QvDir::FilterNoFollowLinks, QvDir::SortName);
}

// When this gives false the call has already been finished, so the caller must return without
// answering again.
bool resolveSearchStart(QvCodeTool& tool, const ToolCall& call, const std::string& path, SearchStart& start)
{
    start.full = tool.fullPath(path);
    DenyReason reason = tool.checkPathPermission(ToolRead, start.full);
    if (reason == DenyNone && tool.host()) {
        const std::string root = codeNormalizeRoot(tool.host()->toolTerminalConfig()->zone.rootDir);
        if (!root.empty() && codeIsSubPath(codeNormalizePath(start.full), root)
            && !QvFileInfo::isInsideRoot(start.full, root))
            reason = DenyZoneOperation;
    }
    if (reason != DenyNone) {
        tool.finish(call, false, denyReasonText(reason), reason);
        return false;
    }
    // Existence is reported only after the permission checks, so a refused path gets the refusal
    // as its answer.
    start.info.setFile(start.full);
    if (!start.info.exists()) {
        tool.finish(call, false, "路径不存在: " + path);
        return false;
    }
    start.rel = workspaceRelPath(tool.host(), start.full);
    return true;
}

void findInDir(const std::string& dirPath, const std::string& relDir, const std::string& pattern, bool caseSensitive,
    int maxResults, int maxEntries, std::vector<std::string>& results, std::vector<std::string>& skipped,
    FindStat& stat)
{
    const size_t limit = size_t(maxResults);
    if (stat.truncated || results.size() >= limit)
        return;
    if (stat.scanned >= maxEntries) {
        stat.truncated = true;
        return;
    }
    for (const QvFileInfo& entry : searchDirEntries(dirPath)) {
        if (results.size() >= limit)
            return;
        // Tested before counting, so scanned never exceeds maxEntries.
        if (stat.scanned >= maxEntries) {
            stat.truncated = true;
            return;
        }
        ++stat.scanned;
        const std::string name = entry.fileName();
        const std::string rel = relDir.empty() ? name : relDir + "/" + name;
        const bool matched =
            fileFilterMatch(name, pattern, caseSensitive) || fileFilterMatch(rel, pattern, caseSensitive);
        if (!entry.isDir()) {
            if (matched) {
                results.push_back(rel);
                ++stat.files;
            }
            continue;
        }
        // Such a directory is neither entered nor listed, even if its name matches. Hidden files
        // were handled above and can be results.
        if (name.empty() || name[0] == '.' || isSkipDir(name)) {
            // Each name is noted once, however many directories carry it.
            if (skipped.size() < kMaxSkippedNames && std::find(skipped.begin(), skipped.end(), name) == skipped.end())
                skipped.push_back(name);
            continue;
        }
        ++stat.dirs;
        if (matched) {
            results.push_back(rel + "/");
            ++stat.dirsMatched;
            // The callers up the recursion see the same full list and stop as well.
            if (results.size() >= limit)
                return;
        }
        findInDir(entry.filePath(), rel, pattern, caseSensitive, maxResults, maxEntries, results, skipped, stat);
    }
    // Reaching the limit exactly also counts as truncated; the answer only says that results may
    // be incomplete.
    if (stat.scanned >= maxEntries)
        stat.truncated = true;
}

QvSearchFileTool::QvSearchFileTool()
{
    ToolDefine define;
    define.name = "search_file";
    define.description =
        "按**文件名 / 相对路径**在工作区里找文件，返回相对工作区路径列表(目录带尾 \"/\")。pattern 用通配符 * "
        "?，可逗号分隔多个(如 \"*.d.ts,tsconfig.json\")；命中规则 = 文件名或相对工作区路径任一匹配(所以既能写 "
        "\"*.d.ts\"，也能写 \"js_wrapper/*/types/*.d.ts\")。本工具只回路径、不回内容: 找内容用 "
        "search_context，看内容用 read_file。默认跳过隐藏目录和 build/out/bin "
        "等生成目录，跳过与触顶都会在结果末尾注明。";
    // The defaults quoted in these texts repeat kFindMaxResults and kDefaultMaxEntries and must
    // change with them.
    define.parameters = {
        makeParam("pattern", ParamString, "文件名/路径通配符(* ?)，逗号分隔多个，如 \"*.d.ts,tsconfig.json\""),
        makeParam("path", ParamString, "从哪个目录或文件开始找，默认 \".\" 表示整个工作区"),
        makeParam("case_sensitive", ParamBoolean, "是否区分大小写，默认 false"),
        makeParam("max_results", ParamNumber, "最多返回多少个文件/目录，默认 100"),
        makeParam("max_entries", ParamNumber, "最多扫描多少个目录项，默认 20000，避免大仓库一次扫太多"),
    };
    define.required = {"pattern"};
    setToolDefine(define);
}

void QvSearchFileTool::call(const ToolCall& call)
{
    QvToolArgs args(call.args);
    const std::string pattern = args.text("pattern");
    // An argument error takes precedence over the empty-pattern message and is reported below,
    // once all arguments are read.
    if (args.error().empty() && pattern.empty())
        return finish(call, false, "参数 pattern 不能为空");
    const std::string path = args.text("path", ".");
    const bool caseSensitive = args.flag("case_sensitive", false);
    int maxResults = args.number("max_results", kFindMaxResults);
    int maxEntries = args.number("max_entries", kDefaultMaxEntries);
    if (!args.error().empty())
        return finish(call, false, args.error());
    // A negative limit must not reach findInDir, where the conversion to size_t would make it
    // huge.
    if (maxResults <= 0)
        maxResults = kFindMaxResults;
    if (maxEntries <= 0)
        maxEntries = kDefaultMaxEntries;

    SearchStart start;
    if (!resolveSearchStart(*this, call, path, start))
        return;
    const std::string& rel = start.rel;
    std::vector<std::string> results, skipped;
    FindStat stat;
    if (start.info.isDir()) {
        // The workspace root is passed as an empty prefix, so results read "src/a.c" and not
        // "./src/a.c".
        findInDir(start.full, rel == "." ? std::string() : rel, pattern, caseSensitive, maxResults, maxEntries, results,
            skipped, stat);
    } else if (fileFilterMatch(start.info.fileName(), pattern, caseSensitive)
        || fileFilterMatch(rel, pattern, caseSensitive)) {
        results.push_back(rel);
        stat.scanned = 1;
        stat.files = 1;
    } else {
        // A single file that does not match fails the call, whereas a directory walk without
        // matches is a successful answer.
        return finish(call, false, "文件名/路径不匹配 pattern: " + rel + " (pattern = " + pattern + ")");
    }

    std::string text;
    if (results.empty()) {
        text = "没有匹配 " + quotedPattern(pattern) + " 的文件或目录（已扫描 " + std::to_string(stat.scanned)
            + " 个目录项 / " + std::to_string(stat.dirs) + " 个目录）。";
    } else {
        text = "匹配 " + quotedPattern(pattern) + " 共 " + std::to_string(results.size()) + " 项（文件 "
            + std::to_string(stat.files) + " / 目录 " + std::to_string(stat.dirsMatched) + "）:\n";
        for (const std::string& result : results)
            text += result + "\n";
        // A list that is exactly full gets this note too, since the walk stops there without
        // looking for more.
        if (results.size() >= size_t(maxResults))
            text += "（已达 max_results 上限，可能还有更多，可缩小 path / pattern）";
    }
    if (stat.truncated)
        text += "\n（已扫描 " + std::to_string(stat.scanned)
            + " 个目录项，达到单次搜索上限，结果可能不全；可缩小 path 后重试）";
    if (!skipped.empty())
        text +=
            "\n（已跳过这些生成/隐藏目录: " + str_join(skipped, ", ") + "；要找里面的东西请直接把 path 指到该目录）";
    finish(call, true, text);
}
