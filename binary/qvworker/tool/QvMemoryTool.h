#pragma once

// The "memory" tool: the model reads, searches, appends to and rewrites its memory files.
#include "binary/qvworker/tool/QvCodeTool.h"
#include "binary/qvworker/tool/QvMemoryFiles.h"

class QvMemoryTool : public QvCodeTool, public QvMemoryFiles
{
public:
    QvMemoryTool();

    // Answered before it returns.
    void call(const ToolCall& call) override;

private:
    struct Arguments;

    bool readAction(const Arguments& args, std::string& answer) const;
    bool searchAction(const Arguments& args, std::string& answer) const;
    bool writeAction(const Arguments& args, bool append, std::string& answer) const;
};
