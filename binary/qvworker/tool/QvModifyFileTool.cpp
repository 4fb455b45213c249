/*
 * Replaces an exact fragment of an existing text file. Matching runs on a normalised copy without
 * byte-order mark or CRLF, and the offsets found there are walked back onto the raw bytes, so
 * untouched parts are written as they were read. The same offsets are applied to the normalised
 * copy to build the snippet shown in the answer. Permission, file type and uniqueness are all
 * settled before anything is saved.
 */
#include "binary/qvworker/tool/QvModifyFileTool.h"

#include "QvCore/QvFileInfo.h"
#include "QvCore/QvString.h"
#include "binary/qvworker/tool/QvFileTools.h"

#include <algorithm>

namespace {

// Lines shown on either side of the centre: up to 9 lines after a change, and up to 5 for each
// ambiguous match, of which three at most are shown.
constexpr int ChangeRadius = 4;
constexpr int MatchRadius = 2;
constexpr size_t ShownMatches = 3;
const char* const Utf8Bom = "\xEF\xBB\xBF";

// Equals the 0-based index of the line that holds the offset, which is the form
// makeContextSnippet() takes as its centre.
int linesBefore(const std::string& text, size_t offset)
{
    return int(std::count(text.begin(), text.begin() + std::ptrdiff_t(offset), '\n'));
}

// Offsets of old in text, left to right, never overlapping.
std::vector<size_t> findMatches(const std::string& text, const std::string& old)
{
    std::vector<size_t> matches;
    // Resuming after the whole match keeps matches apart: "aa" in "aaaa" is found at 0 and 2, not
    // at 1. The fragment must not be empty, or the search would stay at one offset forever; call()
    // makes sure of that.
    for (size_t at = text.find(old); at != std::string::npos; at = text.find(old, at + old.size()))
        matches.push_back(at);
    return matches;
}

// Walks the raw bytes of a file alongside its normalised text, where each "\r\n" is one "\n".
class RawCursor
{
public:
    // Holds a reference, so the raw string must outlive the cursor. The start lies past a
    // byte-order mark, which the normalised text does not have.
    RawCursor(const std::string& raw, size_t start) : m_raw(raw), m_pos(start) {}

    // Moves to the raw position of the normalised offset `target` (never backwards).
    void advanceTo(size_t target)
    {
        // One normalised byte costs two raw bytes at a CRLF and one elsewhere. In "a\r\nb" the
        // normalised offset 2 is therefore raw position 3. A lone carriage return counts as one
        // byte.
        for (; m_text < target; ++m_text)
            m_pos += m_raw.compare(m_pos, 2, "\r\n") == 0 ? 2 : 1;
    }
    size_t pos() const { return m_pos; }

private:
    const std::string& m_raw;
    size_t m_pos;
    size_t m_text = 0;
};

// The file's bytes with the matches at `offsets` (into the normalised text) replaced by `insert`;
// every other byte stays as it was.
std::string replaceInRaw(const std::string& raw, size_t bodyStart, const std::vector<size_t>& offsets, size_t length,
    const std::string& insert)
{
    // Copies the byte-order mark, if there is one, so the edit does not remove it.
    std::string out = raw.substr(0, bodyStart);
    RawCursor cursor(raw, bodyStart);
    // The offsets must ascend without overlap, because the cursor cannot go back. For raw
    // "a\r\nb\r\nc", offset 2, length 1 and insert "X", the first step keeps "a\r\n", the second
    // skips "b", and the tail "\r\nc" follows after the loop.
    for (const size_t at : offsets) {
        const size_t kept = cursor.pos();
        cursor.advanceTo(at);
        out.append(raw, kept, cursor.pos() - kept);
        out += insert;
        cursor.advanceTo(at + length);
    }
    out.append(raw, cursor.pos(), std::string::npos);
    return out;
}

// The same replacement on the normalised text, where offsets apply directly. The result serves the
// snippet and is not written to disk.
std::string replaceInText(
    const std::string& text, const std::vector<size_t>& offsets, size_t length, const std::string& insert)
{
    std::string out;
    size_t kept = 0;
    for (const size_t at : offsets) {
        out.append(text, kept, at - kept);
        out += insert;
        kept = at + length;
    }
    out.append(text, kept, std::string::npos);
    return out;
}

} // namespace

std::string makeContextSnippet(const std::vector<std::string>& lines, int centre, int radius)
{
    std::string snippet;
    const int end = std::min(int(lines.size()), centre + radius + 1);
    for (int i = std::max(0, centre - radius); i < end; ++i)
        snippet += std::to_string(i + 1) + ": " + lines[size_t(i)] + "\n";
    return snippet;
}

QvModifyFileTool::QvModifyFileTool()
{
    ToolDefine define;
    define.name = "modify_file";
    define.description =
        "对已有文件做局部片段精确替换（不动其它内容）。\nold_str 必须非空，且**默认要求唯一匹配**文件里的原文并替换为 "
        "new_str(匹配到多处会报错, 这时请补上上下文使它唯一, 或者设 replace_all=true)。\n整文件写入 / 新建文件请用 "
        "write_file；本工具只做片段级修改。\n改代码务必先看清原文: 空格、缩进必须完全一致; 换行 CRLF/LF "
        "等价(内部按文本语义匹配)。";
    define.parameters = {makeParam("path", ParamString, "文件路径(相对工作区或绝对路径)"),
        makeParam("old_str", ParamString, "要被替换掉的原文(必须非空; 整文件写入请改用 write_file)"),
        makeParam("new_str", ParamString, "替换后的新内容"),
        makeParam("replace_all", ParamBoolean, "old_str 匹配多处时是否全部替换(默认 false = 报错)")};
    define.required = {"path", "old_str", "new_str"};
    setToolDefine(define);
}

void QvModifyFileTool::call(const ToolCall& call)
{
    QvToolArgs args(call.args);
    const std::string path = args.text("path");
    const std::string old = args.text("old_str");
    const std::string replacement = args.text("new_str");
    const bool all = args.flag("replace_all", false);
    // Checked once after all arguments are fetched, before any of them is used.
    if (!args.error().empty())
        return finish(call, false, args.error());
    if (path.empty())
        return finish(call, false, "参数 path 不能为空");
    const std::string full = fullPath(path);
    // Permission is decided on the full path before the file is examined, so a refused path
    // reveals nothing about what is there.
    if (const DenyReason reason = checkPathPermission(ToolWrite, full); reason != DenyNone)
        return finish(call, false, denyReasonText(reason), reason);
    const QvFileInfo info(full);
    if (info.isDir())
        return finish(call, false, "目标是目录, 不能写: " + path);
    if (old.empty())
        return finish(call, false, "old_str 不能为空：整文件写入 / 新建文件请用 write_file，本工具只做片段级替换。");
    // A FIFO or device would block the reads below: refused like a missing file.
    if (!info.isFile())
        return finish(call, false, "文件不存在: " + path + "  (新建文件请用 write_file)");
    if (!isTextFile(full))
        return finish(call, false, "不能修改二进制文件: " + path);
    std::string content, error;
    if (!readHostFile(host(), full, content, error))
        return finish(call, false, error);

    // The mark and the line-ending style are read from the raw content, since the normalised text
    // below has lost both.
    const bool bom = content.size() > 2 && content.compare(0, 3, Utf8Bom) == 0;
    const size_t firstNewline = content.find('\n');
    // The first line break decides the style for inserted text. A file with mixed endings keeps
    // its other lines as they are, and a file without a line break gets plain line feeds.
    const bool windows = firstNewline != std::string::npos && firstNewline > 0 && content[firstNewline - 1] == '\r';
    // All three texts get the same normalisation, so a fragment copied with either line ending
    // still matches.
    const std::string text = normalizeNewlines(stripUtf8Bom(content));
    const std::string oldText = normalizeNewlines(stripUtf8Bom(old));
    const std::string newText = normalizeNewlines(stripUtf8Bom(replacement));
    // The fragment was not empty as given but can become so once a byte-order mark is stripped,
    // and findMatches() cannot take an empty one.
    if (oldText.empty())
        return finish(call, false, "old_str 不能只有 BOM/换行");
    std::vector<size_t> matches = findMatches(text, oldText);
    if (matches.empty())
        return finish(
            call, false, "在 " + path + " 中找不到 old_str, 请先看清原文(空格/缩进必须完全一致; 换行 CRLF/LF 等价)。");
    // Nothing has been written yet, so an ambiguous fragment leaves the file alone and the answer
    // shows where the first matches lie.
    if (matches.size() > 1 && !all) {
        const std::vector<std::string> lines = readLines(text);
        std::string answer = "old_str 在 " + path + " 中匹配了 " + std::to_string(matches.size())
            + " 处, 请补上上下文使它唯一, 或者设 replace_all=true。命中位置:\n";
        for (size_t i = 0; i < std::min(matches.size(), ShownMatches); ++i) {
            const int line = linesBefore(text, matches[i]);
            answer += "-- 第 " + std::to_string(line + 1) + " 行附近:\n" + makeContextSnippet(lines, line, MatchRadius);
        }
        return finish(call, false, answer);
    }

    std::string insert = newText;
    // The new text holds no CRLF after normalisation, so this expansion cannot double a carriage
    // return.
    if (windows)
        str_replace(insert, "\n", "\r\n");
    // The length is that of the normalised fragment; the cursor finds how many raw bytes it
    // covers. A fragment with one line break takes one byte more in a CRLF file.
    const std::string bytes = replaceInRaw(content, bom ? 3 : 0, matches, oldText.size(), insert);
    if (!saveFileText(full, bytes, false, path, error))
        return finish(call, false, error);
    const std::string edited = replaceInText(text, matches, oldText.size(), newText);
    const int centre = linesBefore(edited, edited.find(newText));
    finish(call, true,
        "已修改 " + path + ", 替换 " + std::to_string(matches.size()) + " 处。改动位置上下文:\n"
            + makeContextSnippet(readLines(edited), centre, ChangeRadius));
}
