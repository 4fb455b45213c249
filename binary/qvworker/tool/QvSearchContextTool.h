#pragma once

// search_context: searches the lines of workspace files for a text or an ECMAScript regular
// expression and answers grep-like "path:line: text" lines.
#include "QvCore/QvRegExp.h"
#include "binary/qvworker/tool/QvCodeTool.h"

#include <cstdint>
#include <string>
#include <vector>

struct SearchStat
{
    int files = 0;
    int64_t bytes = 0;
    int skipped = 0;
    bool truncated = false;
    // Set when the expression gave up on a line (step budget or memory): the QvRegExp result and
    // where, as "path:line". The search ends there.
    QvRegExp::Result abort = QvRegExp::NoMatch;
    std::string abortedAt;
};

// Searches the files below dirPath that fileFilter accepts; expression is null for plain text.
// Files are checked against the tool's permissions and read through its host.
void searchInDir(const std::string& dirPath, const std::string& relDir, const std::string& pattern,
    const std::string& fileFilter, bool caseSensitive, const QvRegExp* expression, int maxResults, int maxFiles,
    std::vector<std::string>& results, SearchStat& stat, const QvCodeTool& tool);

class QvSearchContextTool : public QvCodeTool
{
public:
    QvSearchContextTool();

    void call(const ToolCall& call) override;
};
