#pragma once

// The workspace tools that show, write and append whole text files, and the text rules that all
// file tools share: bytes are UTF-8 text, a leading byte-order mark is not shown, and "\r\n" reads
// as "\n".
#include "binary/qvworker/tool/QvCodeText.h"
#include "binary/qvworker/tool/QvCodeTool.h"
#include "binary/qvworker/tool/QvToolArgs.h"

#include <json/json.h>

#include <string>
#include <vector>

// Replaces the file at path by text (when `append`, by its current content followed by text)
// through a temporary file renamed over it: a failed or short write leaves the file as it was. A
// symbolic link there is written through and stays: the callers judge the path and its target. The
// refusal names `shownPath`, after `shortWrite` when the data did not all reach the file.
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
