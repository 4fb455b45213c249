/*
 * Normalises paths as plain text and confines them to the workspace root. codeResolvePath is the
 * gate: it normalises root and path, refuses a path that climbs above its own start, joins the
 * rest to the root and then tests the result both as text and on disk. codeListDir passes through
 * that gate before it opens a directory. The other functions work on the string alone and never
 * touch the file system.
 */
#include "binary/qvworker/tool/QvCodeTools.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"

#include <algorithm>

std::string codeNormalizePath(const std::string& path, bool* escaped)
{
    if (escaped)
        *escaped = false;
    const std::string text = codeForwardSlashes(path);
    std::string prefix;
    size_t start = 0;
    // The drive prefix is kept out of the stack, so ".." cannot remove it; "C:a" comes out as
    // "C:/a".
    if (text.size() >= 2 && text[1] == ':') {
        prefix = text.substr(0, 2);
        start = 2;
    } else if (!text.empty() && text[0] == '/') {
        prefix = "/";
        start = 1;
    }
    std::vector<std::string> stack;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".")
            continue;
        // "a/../../b" pushes a, pops it, then finds the stack empty: escaped turns true and stays
        // so, and the result is "b".
        if (piece == "..") {
            if (!stack.empty())
                stack.pop_back();
            else if (escaped)
                *escaped = true;
            continue;
        }
        stack.push_back(piece);
    }
    std::string joined;
    for (const std::string& piece : stack) {
        if (!joined.empty())
            joined += '/';
        joined += piece;
    }
    if (prefix.empty())
        return joined;
    if (prefix == "/")
        return "/" + joined;
    return prefix + "/" + joined;
}

bool codeIsAbsolutePath(const std::string& path)
{
    return (!path.empty() && path[0] == '/') || (path.size() >= 2 && path[1] == ':');
}

std::string codeForwardSlashes(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string codeNormalizeRoot(const std::string& root)
{
    std::string out = codeNormalizePath(root);
    // The limit of 2 cuts "C:/" to "C:" but leaves "/" alone. codeIsSubPath expects the '/' right
    // after the root, which "C:/" would already have swallowed.
    while (out.size() > 2 && out.back() == '/')
        out.pop_back();
    return out;
}

bool codeIsSubPath(const std::string& path, const std::string& root)
{
    if (path == root || root.empty())
        return true;
    // The separator test keeps siblings out: "/ws2/a" starts with "/ws", but its next character is
    // '2'.
    return root.size() < path.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool codeResolvePath(const std::string& root, const std::string& path, std::string& resolved, std::string& error)
{
    const std::string workspace = codeNormalizeRoot(root);
    if (workspace.empty()) {
        error = "工作区未配置";
        return false;
    }
    bool escaped = false;
    const std::string normal = codeNormalizePath(path, &escaped);
    // Checked before joining, because normalising drops the extra "..": "../x" would otherwise
    // turn into "x" inside the workspace.
    if (escaped) {
        error = "路径越界，不能超出工作区根目录: " + path;
        return false;
    }
    // An empty result, from "" or ".", means the workspace itself; an absolute path is taken as it
    // is and has to pass the inside tests below.
    std::string candidate = normal.empty() ? workspace : codeIsAbsolutePath(normal) ? normal : workspace + "/" + normal;
    // Gives a bare drive root its '/' back: workspace "C:" with an empty path becomes "C:/".
    candidate = codeNormalizePath(candidate);
    // The lexical test alone would let a link inside the workspace lead anywhere.
    if (!codeIsSubPath(candidate, workspace) || !QvFileInfo::isInsideRoot(candidate, workspace)) {
        error = "路径越界，只允许访问工作区内的文件: " + path + " (工作区: " + workspace + ")";
        return false;
    }
    resolved = candidate;
    return true;
}

bool codeListDir(const std::string& root, const std::string& path, std::vector<std::string>& names, std::string& error)
{
    std::string dirPath;
    if (!codeResolvePath(root, path, dirPath, error))
        return false;
    const QvDir dir(dirPath);
    if (!dir.exists()) {
        error = "目录不存在: " + (path.empty() ? std::string(".") : path);
        return false;
    }
    // Cleared only once the directory is known to exist, so a failed call leaves the caller's list
    // untouched.
    names.clear();
    for (const QvFileInfo& info :
        dir.entryInfoList(QvDir::FilterFiles | QvDir::FilterDirs | QvDir::FilterNoDots, QvDir::SortName)) {
        names.push_back(info.isDir() ? info.fileName() + "/" : info.fileName());
    }
    return true;
}

std::string codeBashPathToWindows(const std::string& path, const std::vector<std::string>&) { return path; }

bool codeLooksLikeBashPath(const std::string& path)
{
    // The size test accepts a lone "/" and keeps path[1] from being read past its end.
    return !path.empty() && path[0] == '/' && (path.size() == 1 || path[1] != ':');
}
