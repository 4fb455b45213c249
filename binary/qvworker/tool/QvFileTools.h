#pragma once

// The workspace tools that show, write and append whole text files, and the text rules that all
// file tools share: bytes are UTF-8 text, a leading byte-order mark is not shown, and "\r\n" reads
// as "\n".
#include "binary/qvworker/tool/QvCodeTool.h"

#include <json/json.h>

#include <string>
#include <vector>

// The first 16384 bytes hold no zero byte and are well-formed UTF-8; a sequence that the end of
// the sample cuts off counts as well-formed. A file that cannot be opened is not text.
bool isTextFile(const std::string& path);
// Without one leading EF BB BF (only when more follows it).
std::string stripUtf8Bom(const std::string& text);
// Every "\r\n" becomes "\n"; a lone "\r" stays.
std::string normalizeNewlines(std::string text);
// Without the byte-order mark, split at every "\n" (a final "\n" gives an empty last line), and
// one "\r" of a Windows line ending removed from each line.
std::vector<std::string> readLines(const std::string& text);

// Arguments of one call, read with jsoncpp's conversions: an absent or null member gives the
// fallback, a number or flag given for a text reads as its JSON text. A member of a kind that the
// conversions refuse gives the fallback too, and error() then names it.
class QvToolArguments
{
public:
    explicit QvToolArguments(const Json::Value& args) : m_args(args) {}

    std::string text(const char* name, const std::string& fallback = std::string());
    // A fraction is cut off.
    int number(const char* name, int fallback);
    bool flag(const char* name, bool fallback);
    // Empty while every member read so far could be converted.
    const std::string& error() const { return m_error; }

private:
    template <typename T, typename Convert>
    T read(const char* name, T fallback, Convert convert);

    const Json::Value& m_args;
    std::string m_error;
};

// Replaces the file at path by text (when `append`, by its current content followed by text)
// through a temporary file renamed over it: a failed or short write leaves the file as it was, and
// a symbolic link there is replaced, never written through. The refusal names `shownPath`, after
// `shortWrite` when the data did not all reach the file.
bool saveFileText(const std::string& path, const std::string& text, bool append, const std::string& shownPath,
    std::string& error, const char* shortWrite = "写入长度不符: ");

class QvReadFileTool : public QvCodeTool
{
public:
    QvReadFileTool();
    void call(const ToolCall& call) override;
};

class QvWriteFileTool : public QvCodeTool
{
public:
    QvWriteFileTool();
    void call(const ToolCall& call) override;
};

class QvAppendFileTool : public QvCodeTool
{
public:
    QvAppendFileTool();
    void call(const ToolCall& call) override;
};
