/*
 * Implements the tools that read, overwrite and extend text files at the model's request. Each
 * call parses its arguments, turns the path into a full one and asks for permission before it
 * looks at the file. Writing and appending share writeCall, which settles the target and line
 * endings and then hands the data to saveFileText; they differ in their checks and answers.
 * Outcomes reach the model through finish, with a text that names the path as the model wrote it.
 */
#include "binary/qvworker/tool/QvFileTools.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvSaveFile.h"
#include "QvCore/QvString.h"
#include "binary/qvworker/QvErrorText.h"

#include <algorithm>
#include <limits>

namespace {

// Bounds one answer of read_file. The tool's description states the same 2000 in words, so the two
// have to be changed together.
constexpr int MaxShownLines = 2000;
constexpr int CopyChunk = 65536;

std::string number(int64_t value) { return std::to_string(value); }

// What write_file and append_file share up to their answer: the arguments, permission, what is
// at the path, line-ending adoption, the parent directories and the write itself.
struct PreparedWrite
{
    std::string path;
    std::string full;
    bool existed = false;
    std::string text;
};

// Returns false with error set at the first obstacle. On success out holds the text as written,
// after any line-ending change, and whether the file was there before, which the callers need for
// their answers.
bool writeCall(QvCodeTool& tool, const ToolCall& call, bool append, PreparedWrite& out, std::string& error)
{
    QvToolArgs args(call.args);
    out.path = args.text("path");
    out.text = args.text("content");
    if (!args.error().empty())
        return qvFail(error, args.error());
    if (out.path.empty())
        return qvFail(error, "参数 path 不能为空");
    // Empty content is refused only for appending; write_file may use it to create or empty a
    // file.
    if (append && out.text.empty())
        return qvFail(error, "参数 content 不能为空");
    const std::string& path = out.path;
    out.full = tool.fullPath(path);
    // Permission is asked on the full path before the disk is examined, so a refused path reveals
    // nothing about what is there.
    if (const DenyReason reason = tool.checkPathPermission(ToolWrite, out.full); reason != DenyNone)
        return qvFail(error, denyReasonText(reason));
    const QvFileInfo info(out.full);
    if (info.isDir())
        return qvFail(error, (append ? "目标是目录, 不能追加: " : "目标是目录, 不能写: ") + path);
    // A FIFO or device would block the reads below.
    if (info.exists() && !info.isFile())
        return qvFail(error, "文件不存在: " + path);
    if (append && info.exists() && !isTextFile(out.full))
        return qvFail(error, "不能追加二进制文件: " + path);
    // Recorded before the write, since afterwards the file exists in either case.
    out.existed = info.exists();
    std::string old, ignored;
    // If the old file uses "\r\n" and the new text has none, its breaks are converted: "a\nb" is
    // written as "a\r\nb". Text that already holds a "\r\n" is left alone, as converting it would
    // double the carriage returns. If the old file can't be read the text is written as given; the
    // reason is dropped.
    if (out.existed && !out.text.empty() && readHostFile(tool.host(), out.full, old, ignored)
        && str_contains(old, "\r\n") && !str_contains(out.text, "\r\n")) {
        str_replace(out.text, "\n", "\r\n");
    }
    const std::string parent = info.path();
    // mkpath counts any existing entry as a directory, so the result is looked at again.
    if (!QvFileInfo(parent).isDir() && (!QvDir().mkpath(parent) || !QvFileInfo(parent).isDir()))
        return qvFail(error, "创建父目录失败: " + parent);
    // Appending to a missing file becomes a plain write, because saveFileText would fail to open
    // old content that is not there.
    return saveFileText(
        out.full, out.text, append && out.existed, path, error, append ? "追加长度不符: " : "写入长度不符: ");
}

int lineCount(const std::string& text) { return int(readLines(text).size()); }

} // namespace

bool saveFileText(const std::string& path, const std::string& text, bool append, const std::string& shownPath,
    std::string& error, const char* shortWrite)
{
    // Through a link its target is written (the callers checked both), the link itself stays.
    QvSaveFile save(QvFileInfo::resolvedPath(path));
    QvFile old;
    if (!save.open() || (append && !old.open(path, "rb", QvFile::NonBlock))) {
        error = "打开文件失败(权限?): " + shownPath;
        return false;
    }
    // The message is set in advance, so each early return below reports a short write; it is
    // cleared only after commit. Those returns skip commit, which is what leaves the old file in
    // place.
    error = shortWrite + shownPath;
    char buf[CopyChunk];
    int n = 0;
    // When appending, the old content is first copied into the new file. Otherwise the loop
    // doesn't run and n stays 0, so the check for a read error below passes.
    while (append && (n = old.read(buf, CopyChunk)) > 0) {
        if (save.write(buf, n) != n)
            return false;
    }
    if (n < 0)
        return false;
    // write takes an int length, so longer text goes in pieces: 3221225472 bytes are written as
    // 2147483647 and then 1073741825.
    for (size_t done = 0; done < text.size();) {
        const int len = int(std::min<size_t>(text.size() - done, std::numeric_limits<int>::max()));
        if (save.write(text.data() + done, len) != len)
            return false;
        done += size_t(len);
    }
    if (!save.commit())
        return false;
    error.clear();
    return true;
}

QvReadFileTool::QvReadFileTool()
{
    ToolDefine define;
    define.name = "read_file";
    define.description =
        "读取工作区中某个文本文件的内容，带行号返回。展示统一按文本语义处理：UTF-8 BOM 不展示，CRLF 显示为 "
        "LF；可以用 start_line / line_count 只读取感兴趣的行范围（行号从 1 "
        "开始），避免把大文件整篇灌进上下文；单次最多返回 2000 行，超出请分段读取。二进制文件会被拒绝。"
        "读文件优先用本工具而不是 `cat` —— 行号 / 分段 / 编码判定 shell 都给不了。";
    define.parameters = {makeParam("path", ParamString, "相对工作区或绝对路径"),
        makeParam("start_line", ParamNumber, "起始行号（从 1 开始），默认 1"),
        makeParam("line_count", ParamNumber, "读取多少行，0 或省略表示读到文件末尾")};
    define.required = {"path"};
    setToolDefine(define);
}

void QvReadFileTool::call(const ToolCall& call)
{
    QvToolArgs args(call.args);
    const std::string path = args.text("path");
    const int start = args.number("start_line", 1);
    const int count = args.number("line_count", 0);
    if (!args.error().empty())
        return finish(call, false, args.error());
    if (path.empty())
        return finish(call, false, "参数 path 不能为空");
    const std::string full = fullPath(path);
    if (const DenyReason reason = checkPathPermission(ToolRead, full); reason != DenyNone)
        return finish(call, false, denyReasonText(reason), reason);
    const QvFileInfo info(full);
    if (info.isDir())
        return finish(call, false,
            "这是个**目录**, 不是文件: " + path + "   (列内容: terminal_run 里 `ls " + path + "`, 或 search_file)");
    if (!info.isFile())
        return finish(call, false, "文件不存在: " + path);
    if (!isTextFile(full))
        return finish(call, false, "不是文本文件（或含二进制内容）: " + path);
    std::string content, error;
    if (!readHostFile(host(), full, content, error))
        return finish(call, false, error);
    const std::vector<std::string> lines = readLines(content);
    const int64_t total = int64_t(lines.size());
    const int64_t first = std::max(start, 1) - 1;
    if (first >= total)
        return finish(call, false, "start_line 超出文件行数（共 " + number(total) + " 行）");
    int64_t end = count <= 0 ? total : std::min(first + count, total);
    const bool capped = end - first > MaxShownLines;
    if (capped)
        end = first + MaxShownLines;
    std::string text = "文件 " + path + "（共 " + number(total) + " 行）:\n";
    for (int64_t i = first; i < end; ++i)
        text += number(i + 1) + ": " + lines[size_t(i)] + "\n";
    if (capped)
        text += "... 单次最多返回 " + number(MaxShownLines) + " 行，请用 start_line / line_count 分段读取\n";
    finish(call, true, text);
}

QvWriteFileTool::QvWriteFileTool()
{
    ToolDefine define;
    define.name = "write_file";
    define.description = "创建文件，或整文件覆盖写入（完全重写，局部修改请用 modify_file）。content "
                         "为文件的完整内容；已存在文件会被整体替换。父目录不存在会自动创建。";
    define.parameters = {makeParam("path", ParamString, "相对工作区或绝对路径"),
        makeParam("content", ParamString, "文件的完整内容（会整体覆盖旧文件）")};
    define.required = {"path", "content"};
    setToolDefine(define);
}

void QvWriteFileTool::call(const ToolCall& call)
{
    PreparedWrite write;
    std::string error;
    if (!writeCall(*this, call, false, write, error))
        return finish(call, false, error);
    finish(call, true,
        (write.existed ? "已完整覆写文件 " : "已新建文件 ") + write.path + "，共 " + number(lineCount(write.text))
            + " 行。");
}

QvAppendFileTool::QvAppendFileTool()
{
    ToolDefine define;
    define.name = "append_file";
    define.description = "向文件末尾追加内容（不覆盖原内容）。文件不存在会自动创建。大文件建议先用 write_file "
                         "写第一段，再用 append_file 分段追加，避免单次生成过大的 JSON 参数被截断。";
    define.parameters = {makeParam("path", ParamString, "相对工作区或绝对路径"),
        makeParam("content", ParamString, "要追加到文件末尾的文本")};
    define.required = {"path", "content"};
    setToolDefine(define);
}

void QvAppendFileTool::call(const ToolCall& call)
{
    PreparedWrite write;
    std::string error;
    if (!writeCall(*this, call, true, write, error))
        return finish(call, false, error);
    // The line count covers only the text of this call, while the size is read afresh after the
    // write and covers the whole file, old content included.
    finish(call, true,
        (write.existed ? "已追加到文件 " : "已新建文件 ") + write.path + "，本次 " + number(lineCount(write.text))
            + " 行，当前 " + number(QvFileInfo(write.full).size()) + " 字节。");
}
