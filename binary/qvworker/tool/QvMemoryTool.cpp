/*
 * Turns one JSON call into a read, search, append or replace on the memory files and answers it
 * with a text for the model. call() parses the arguments, picks one action and finishes once with
 * whatever that action left in the answer, be it a result or a refusal. Reads and searches share
 * their scope and date checks and may span both scopes, while a write goes to a single file.
 * Paths, limits and file access come from the QvMemoryFiles base, which has to be set up before
 * the first call.
 */
#include "binary/qvworker/tool/QvMemoryTool.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvString.h"
#include "binary/qvworker/tool/QvCodeTools.h"

#include <algorithm>
#include <ctime>
#include <vector>

namespace {

const char* const kDescription =
    "纯文本长期记忆(agent 开工时会被自动带进上下文, 所以只记\"下次还用得上\"的结论, 不记流水账)。\n"
    "scope=global 跨任务的长期结论(环境事实: 构建/运行命令、程序路径、依赖版本; 接口/目录约定; 踩过的坑; 最终做法)。\n"
    "scope=daily  当天的进展与一次性结论(默认)。按天自动分文件, 不会和旧日子混在一起。\n"
    "action=read    : 看记忆内容(scope 缺省 all = 全局 + 今天; 可加 date 看某一天)。\n"
    "action=search  : 在记忆里按关键词找(全量扫描, 不建索引; 返回 文件:行号: 内容)。query 空格分隔多个词 = "
    "都要命中, 不区分大小写。scope 缺省 all = 全局 + 所有每日文件; 加 date 只看某一天; limit "
    "限制返回行数(默认 20)。旧结论没被自动注入时, 用这个找。\n"
    "action=append  : 追加一条(自动带时间戳)。收尾前自检: 这次有没有值得下次复用的结论? 有就写, 没有就不写。\n"
    "action=replace : 整份重写。只在需要精简/纠正过时结论时用, 重写前先 read, 别丢内容。";

// Checks the form and not the calendar: 2026-03-01 passes, and so does 2026-99-99. The date
// becomes part of a file name in dailyFile(), so limiting it to digits and two dashes also keeps
// path separators out of that name.
bool isDateForm(const std::string& date)
{
    if (date.size() != 10)
        return false;
    for (size_t i = 0; i < date.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9'))
            return false;
    }
    return true;
}

std::string dateFormError(const std::string& date)
{
    return "date 必须是 YYYY-MM-DD 格式(例如 2026-03-01), 收到: " + date;
}

// The files a read or a search looks at, from its scope; then, for a search, its query; then the
// date. False with the refusal.
bool readTargets(const std::string& scope, const std::string* query, bool dateGiven, const std::string& date,
    bool& global, bool& daily, std::string& refusal)
{
    // An empty scope means both kinds here, whereas writeAction() takes it as daily. An unknown
    // scope leaves both flags false, which is what the first refusal tests.
    const bool all = scope.empty() || scope == "all";
    global = all || scope == "global";
    daily = all || scope == "daily";
    if (!global && !daily)
        refusal = "scope 必须是 global / daily / all";
    else if (query && query->empty())
        refusal = "search 需要 query(关键词; 空格分隔多个词 = 都要命中)";
    else if (dateGiven && !isDateForm(date))
        refusal = dateFormError(date);
    else
        return true;
    return false;
}

std::string sizeLine(int size, bool truncated)
{
    return "  共 " + std::to_string(size) + " 字节" + (truncated ? " (本次只返回最近的部分)" : "") + "\n";
}

std::string localStamp(const char* format)
{
    const time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    char buffer[64];
    strftime(buffer, sizeof buffer, format, &local);
    return buffer;
}

// Each keyword, ASCII case folded, must occur in the line.
bool matchesAll(const std::string& line, const std::vector<std::string>& lowerKeywords)
{
    // The line is folded once for all keywords, which searchAction() has folded beforehand. An
    // empty keyword list would match any line, so readTargets() refuses an empty query first.
    const std::string lower = str_toLower(line);
    for (const std::string& keyword : lowerKeywords)
        if (lower.find(keyword) == std::string::npos)
            return false;
    return true;
}

} // namespace

struct QvMemoryTool::Arguments
{
    std::string action;
    std::string scope;
    std::string text;
    std::string query;
    std::string date;
    // Remembers whether the caller named a date, since read() fills in today when none came.
    // Search needs the difference to choose between one day and all days, and the form check
    // applies just to a date that was given.
    bool dateGiven = false;
    int limit = 0;

    // False with the reason when a member has a JSON type without a text or number form.
    bool read(const Json::Value& args, std::string& error)
    {
        // Null counts as an object without members, so every argument takes its default and the
        // call becomes a read.
        if (!args.isObject() && !args.isNull()) {
            error = "参数必须是 JSON 对象";
            return false;
        }
        // The JSON conversions throw on a type they cannot convert, such as an array for the text
        // or a word for the limit. Catching that here turns it into an ordinary failed answer.
        try {
            action = str_toLower(str_trimmed(args.get("action", "").asString()));
            scope = str_toLower(str_trimmed(args.get("scope", "").asString()));
            // Not trimmed, unlike the other strings, because leading spaces can be part of the
            // Markdown to store.
            text = args.get("text", "").asString();
            query = str_trimmed(args.get("query", "").asString());
            date = str_trimmed(args.get("date", "").asString());
            limit = args.get("limit", 0).asInt();
        } catch (const Json::Exception& e) {
            error = std::string("参数类型不对: ") + e.what();
            return false;
        }
        dateGiven = !date.empty();
        if (!dateGiven)
            date = dateText(0);
        return true;
    }
};

QvMemoryTool::QvMemoryTool()
{
    ToolDefine define;
    define.name = "memory";
    define.description = kDescription;
    define.parameters = {
        makeParam("action", ParamString, "read / search / append / replace"),
        makeParam("scope", ParamString, "global(跨任务长期) / daily(当天, 默认); read/search 时还可用 all"),
        makeParam("query", ParamString, "search 的关键词; 空格分隔多个词 = 全部命中(AND), 不区分大小写"),
        makeParam("text", ParamString, "append / replace 要写入的内容(append 一条一句或一小段; replace 是整份新内容)"),
        makeParam("date", ParamString, "可选, YYYY-MM-DD; daily 用。read 缺省今天, search 缺省=所有每日文件"),
        makeParam("limit", ParamNumber, "可选, search 返回的最大行数(默认 20, 最多 100)"),
    };
    define.required = {"action"};
    setToolDefine(define);
}

void QvMemoryTool::call(const ToolCall& call)
{
    // Tested before the arguments are parsed, as without a directory no action has a file to work
    // on.
    if (memoryDir.empty()) {
        finish(call, false, "记忆功能没有配置存储目录, 不可用");
        return;
    }
    Arguments args;
    std::string answer;
    // The same string carries the parse error or the action's text, so one finish() at the end
    // serves success and failure alike.
    bool ok = args.read(call.args, answer);
    if (ok) {
        // A call without an action is treated as a read, which changes nothing on disk.
        if (args.action.empty() || args.action == "read") {
            ok = readAction(args, answer);
        } else if (args.action == "search") {
            ok = searchAction(args, answer);
        } else if (args.action == "append" || args.action == "replace") {
            ok = writeAction(args, args.action == "append", answer);
        } else {
            ok = false;
            answer = "action 必须是 read / search / append / replace";
        }
    }
    finish(call, ok, answer);
}

bool QvMemoryTool::readAction(const Arguments& args, std::string& answer) const
{
    bool global = false;
    bool daily = false;
    if (!readTargets(args.scope, nullptr, args.dateGiven, args.date, global, daily, answer))
        return false;
    answer = "记忆根目录: " + memoryDir + "\n";
    bool any = false;
    // Appends one file with its header and size line. A file that is missing or unreadable comes
    // back as empty text and size 0, so it is shown as empty and does not fail the read.
    auto show = [&](Scope scope, const std::string& header) {
        int size = 0;
        bool truncated = false;
        const std::string text = readMemory(scope, args.date, &size, &truncated);
        answer += header + sizeLine(size, truncated);
        if (isBlank(text)) {
            answer += "(空)\n";
        } else {
            answer += text + "\n";
            any = true;
        }
    };
    if (global)
        show(Global, "[全局] " + globalFile);
    if (daily)
        show(Daily, "[每日 " + args.date + "] " + dailyFile(args.date));
    // The hint to start writing appears when none of the chosen files had text; one non-blank file
    // is enough to suppress it.
    if (!any)
        answer += "还没有记忆。后面得到值得复用的结论时, 用 memory append 写进来(当天结论 scope=daily, 跨任务长期结论 "
                  "scope=global)。";
    return true;
}

bool QvMemoryTool::searchAction(const Arguments& args, std::string& answer) const
{
    bool global = false;
    bool daily = false;
    if (!readTargets(args.scope, &args.query, args.dateGiven, args.date, global, daily, answer))
        return false;
    // Zero, negative or absent gives 20, and larger requests are capped: 500 becomes 100.
    const int limit = args.limit <= 0 ? 20 : std::min(args.limit, 100);
    std::vector<std::string> keywords;
    std::string word;
    // The added space flushes the last word, which would otherwise stay in the buffer. Runs of
    // white space yield no empty keywords: "CMake  path" becomes "cmake" and "path".
    for (const char c : args.query + " ") {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!word.empty())
                keywords.push_back(str_toLower(word));
            word.clear();
        } else {
            word += c;
        }
    }
    std::vector<std::pair<std::string, std::string>> candidates; // label, path
    if (global)
        candidates.emplace_back("[全局] ", globalFile);
    // One named day needs no directory listing; without a date all daily files are candidates.
    if (daily && args.dateGiven) {
        candidates.emplace_back("[每日] ", dailyFile(args.date));
    } else if (daily) {
        const QvDir dir(memoryDir + "/daily");
        // The names are dates, so reversed name order puts the newest day first. The listing limit
        // therefore drops the oldest days, and the global file, added earlier, comes before them
        // all.
        for (const QvFileInfo& entry :
            dir.entryInfoList({"*.md"}, QvDir::FilterFiles, QvDir::SortName | QvDir::SortReversed))
            candidates.emplace_back("[每日] ", codeNormalizePath(entry.filePath()));
    }
    int matches = 0;
    int listed = 0;
    std::string lines;
    for (const auto& [label, path] : candidates) {
        std::string content;
        // A candidate may not exist yet, such as the file of a day without notes; it is passed
        // over without an error.
        if (!readRaw(path, content))
            continue;
        int number = 0;
        // Walks the lines by offset, and moving past the end of the content ends the loop. For
        // "a\n" the second round starts at offset 2, equal to the size, and yields an empty line
        // that is skipped below. Empty lines still advance the number, so reported positions agree
        // with the file.
        for (size_t start = 0; start <= content.size();) {
            size_t end = content.find('\n', start);
            if (end == std::string::npos)
                end = content.size();
            std::string line = content.substr(start, end - start);
            start = end + 1;
            ++number;
            // Files with CRLF endings would otherwise keep the carriage return, and a blank line
            // would not count as empty.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty() || !matchesAll(line, keywords))
                continue;
            // Counting goes on past the limit, so the answer can give the true total next to the
            // shorter list.
            ++matches;
            if (listed < limit) {
                ++listed;
                lines += label + path + ":" + std::to_string(number) + ": " + str_utf8_truncate(str_trimmed(line), 300)
                    + "\n";
            }
        }
    }
    answer = "搜索 \"" + args.query + "\": 扫了 " + std::to_string(candidates.size()) + " 个记忆文件, 命中 "
        + std::to_string(matches) + " 行";
    if (listed < matches)
        answer += "(只列最近的 " + std::to_string(listed) + " 行; 用 date 限定某天, 或换更精确的关键词)";
    answer += "\n";
    answer += matches > 0 ? lines
                          : std::string("没有命中。换个关键词试试, 或者用 action=read 直接看全文(read 的 scope=all "
                                        "会带上全局和今天)。");
    return true;
}

bool QvMemoryTool::writeAction(const Arguments& args, bool append, std::string& answer) const
{
    // A write needs exactly one target, so "all" is refused here although reads accept it.
    if (!args.scope.empty() && args.scope != "daily" && args.scope != "global") {
        answer = "写记忆的 scope 只能是 global / daily";
        return false;
    }
    const Scope scope = args.scope == "global" ? Global : Daily;
    // Also keeps a replace from wiping the file with white space, and guarantees the non-empty
    // text that content.back() relies on below.
    if (isBlank(args.text)) {
        answer = "text 不能为空";
        return false;
    }
    // A malformed date is refused for the global scope too, even though that path does not use it.
    if (args.dateGiven && !isDateForm(args.date)) {
        answer = dateFormError(args.date);
        return false;
    }
    const std::string path = fileOf(scope, args.date);
    std::string content;
    if (append) {
        std::string old;
        readRaw(path, old);
        // Four times the prompt limit, so 32768 bytes for the default 8192. The multiplication is
        // done in 64 bits because a large configured maximum could overflow an int. The old size
        // alone is tested, so one append may take the file past the cap and the next one is
        // refused.
        const int64_t cap = int64_t(maxBytes) * 4;
        if (int64_t(old.size()) > cap) {
            answer = "记忆文件已 " + std::to_string(old.size()) + " 字节, 超过上限 " + std::to_string(cap)
                + " 字节。请先 read, 再用 memory replace 精简成条目式结论(合并重复的、删掉过时的), 然后继续。";
            return false;
        }
        // Leaves exactly one line break between the old text and the new entry, however the file
        // ended.
        while (!old.empty() && (old.back() == '\n' || old.back() == '\r'))
            old.pop_back();
        std::string entry = args.text;
        // CRLF must be reduced first, or a carriage return would remain before each inserted
        // indent. The two spaces keep later lines inside the same Markdown list item: "a\r\nb"
        // becomes "- [09:30] a" followed by "  b".
        str_replace(entry, "\r\n", "\n");
        str_replace(entry, "\n", "\n  ");
        // The global file spans many days and needs the date in the stamp; a daily file already
        // has it in its name.
        const std::string line = "- [" + localStamp(scope == Global ? "%Y-%m-%d %H:%M" : "%H:%M") + "] " + entry;
        content = (old.empty() ? line : old + "\n" + line) + "\n";
    } else {
        content = args.text;
        if (content.back() != '\n')
            content += '\n';
    }
    // A link below the workspace (an earlier task's terminal may have made ".qvagent" one) must not
    // carry the write out of it.
    const std::string root = host() ? host()->toolTerminalConfig()->zone.rootDir : std::string();
    // Applies when a workspace root is known and the path lies below it by name; such a path must
    // also be inside once links are followed. A memory file configured elsewhere is not held to
    // the workspace. The test comes before writeAll(), which might otherwise create directories
    // through the link.
    if (!root.empty() && codeIsSubPath(path, codeNormalizeRoot(root)) && !QvFileInfo::isInsideRoot(path, root)) {
        answer = "记忆文件经链接指向工作区之外, 不写: " + path;
        return false;
    }
    std::string error;
    if (!writeAll(path, content, error)) {
        answer = error;
        return false;
    }
    answer = std::string(append ? "已追加到" : "已重写") + (scope == Global ? "全局记忆" : "每日记忆 " + args.date)
        + "(" + path + ", 现在 " + std::to_string(content.size()) + " 字节)";
    // The write has succeeded at this point and this is just advice. With the defaults, sizes
    // above 8192 bytes bring the warning, and appends are refused once the file is above 32768.
    if (content.size() > size_t(maxBytes))
        answer += "。⚠ 已超过注入上限 " + std::to_string(maxBytes)
            + " 字节, 超出的旧内容不会被自动带进上下文, 建议用 memory replace 精简";
    return true;
}
