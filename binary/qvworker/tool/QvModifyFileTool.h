#pragma once

// The workspace tool that replaces an exact fragment of a text file. Matching sees the file as
// read_file shows it (no byte-order mark, "\r\n" as "\n"); only the matched bytes are replaced, so
// the rest of the file keeps its bytes, its line endings included.
#include "binary/qvworker/tool/QvCodeTool.h"

#include <string>
#include <vector>

// Lines centre - radius to centre + radius (0-based, clipped), each as "number: line\n".
std::string makeContextSnippet(const std::vector<std::string>& lines, int centre, int radius);

class QvModifyFileTool : public QvCodeTool
{
public:
    QvModifyFileTool();
    void call(const ToolCall& call) override;
};
