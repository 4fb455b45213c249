#pragma once

// search_file: finds workspace files and directories by name or relative path with the wildcards
// "*" and "?". Also the pieces the content search shares: the name filter, the generated
// directories both skip, relative names, the listing of a searched directory and the check of
// where a search may start.
#include "QvCore/QvFileInfo.h"
#include "binary/qvworker/tool/QvCodeTool.h"

#include <string>
#include <vector>

struct FindStat
{
    int scanned = 0;
    int dirs = 0;
    int files = 0;
    int dirsMatched = 0;
    bool truncated = false;
};

// Comma-separated wildcard items, each matched against the whole name byte by byte; "*" is any
// run of bytes (also "/"), "?" one byte. No items at all, an empty item or a lone "*" match all.
bool fileFilterMatch(const std::string& name, const std::string& filter, bool caseSensitive);
bool isSkipDir(const std::string& name);
// The pattern in double quotes, as both searches' answers show it.
std::string quotedPattern(const std::string& pattern);
// The path relative to the host's workspace root, "." for the root itself; a path outside it (or
// without a host) comes back unchanged.
std::string workspaceRelPath(ICodeToolHost* host, const std::string& path);

// The entries a search walks in a directory: files and directories in byte order of their names,
// hidden ones included. Links are not listed, so a walk never leaves the tree through one.
std::vector<QvFileInfo> searchDirEntries(const std::string& dirPath);
// Where a search starts: the full path, its snapshot and its name relative to the workspace.
struct SearchStart
{
    std::string full;
    QvFileInfo info;
    std::string rel;
};
// Resolves the model's path and checks it for reading; a refused or missing path answers the
// call and gives false. A start inside the workspace must resolve inside it as well, so a link
// there cannot turn a workspace search into one of where it leads.
bool resolveSearchStart(QvCodeTool& tool, const ToolCall& call, const std::string& path, SearchStart& start);

void findInDir(const std::string& dirPath, const std::string& relDir, const std::string& pattern, bool caseSensitive,
    int maxResults, int maxEntries, std::vector<std::string>& results, std::vector<std::string>& skipped,
    FindStat& stat);

class QvSearchFileTool : public QvCodeTool
{
public:
    QvSearchFileTool();

    void call(const ToolCall& call) override;
};
