#pragma once

// File operations behind the remote file browsers (agent host, server administration, chat-group
// file spaces). Listing and reading take no root: their callers decide what may be seen. Creating,
// renaming and deleting act only inside a root, never on the root itself, and on a symbolic link
// itself rather than on what it points to.
#include "QvCore/QvFileInfo.h"

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

class QvFileOps
{
public:
    // Lexical: path is root or lies below it; an empty root contains nothing.
    static bool pathInRoot(const std::string& root, const std::string& path);
    // One directory entry: non-empty, not "." or "..", no '/' or '\\'.
    static bool validEntryName(const std::string& name);

    // At most maxBytes from the start (1 MiB when 0 or less); truncated when the file holds more.
    static bool readFile(const std::string& path, int64_t maxBytes, std::string& content, int64_t& size, int64_t& mtime,
        bool& truncated, std::string& error);
    static bool remove(const std::string& root, const std::string& path, std::string& error);
    static bool renamePath(const std::string& root, const std::string& path, const std::string& name,
        std::string& newPath, std::string& error);
    static bool create(const std::string& root, const std::string& dir, const std::string& name, bool isDir,
        std::string& newPath, std::string& error);
    // {"path", "parent", "dirs", "files" (at most 3000), "drives", "home"}; null on failure.
    static Json::Value list(const std::string& path, const std::string& defaultDir, std::string& error);
    // The entries a listing of the directory shows, in name order: every directory and the first
    // 3000 files; none when it cannot be read.
    static std::vector<QvFileInfo> listedEntries(const std::string& dir);
    // A listed entry's own name: all after the last '/', a backslash being part of a name here.
    static std::string entryName(const QvFileInfo& entry);
};
