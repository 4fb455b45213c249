#pragma once

#include "QvCore/QvFileInfo.h"

#include <cstdint>
#include <string>
#include <vector>

// One directory path (disk or ":/" resource directory); every operation asks the file system anew.
class QvDir
{
public:
    // FilterSymLinks lists symbolic links as well; FilterNoFollowLinks describes every entry
    // without following links (QvFileInfo::NoFollowLinks), so a link to a directory is no
    // directory and a listing that leaves out FilterSymLinks holds no link at all.
    enum Filter { FilterFiles = 1, FilterDirs = 2, FilterNoDots = 4, FilterSymLinks = 8, FilterNoFollowLinks = 16 };
    enum Sort { SortName = 1, SortSize = 2, SortTime = 4, SortReversed = 8 };

    QvDir() = default;
    explicit QvDir(const std::string& path);

    void setPath(const std::string& path);
    std::string path() const { return m_path; }
    std::string name() const;
    bool isResource() const;

    bool exists() const;
    bool exists(const std::string& name) const;
    std::string absolutePath() const;
    std::string absoluteFilePath(std::string name) const;

    bool mkdir(const std::string& name) const;
    bool mkpath(const std::string& name) const;
    // As mkpath; the last directory, when made here, is its owner's alone (0700).
    bool mkpathOwnerOnly(const std::string& name) const;
    bool rmdir(const std::string& name) const;
    bool remove(const std::string& name) const;
    // Walks by descriptor and never follows a link, so nothing outside the tree is touched.
    bool removeRecursively() const;
    bool cdUp();

    // Of the files only the first maxFiles in sort order (every directory and other entry stays).
    // Sorted by name (or not at all), only the entries returned are examined beyond what the
    // directory itself tells of them.
    std::vector<QvFileInfo> entryInfoList(int filters, int sort, size_t maxFiles = SIZE_MAX) const;
    std::vector<QvFileInfo> entryInfoList(const std::vector<std::string>& nameFilters, int filters, int sort) const;
    std::vector<std::string> entryList(int filters, int sort) const;
    std::vector<std::string> entryList(const std::vector<std::string>& nameFilters, int filters, int sort) const;

    static bool isAbsolutePath(std::string path);
    static std::string currentPath();
    static bool setCurrentPath(const std::string& path);
    static bool rename(const std::string& from, const std::string& to, std::string* error = nullptr);
    // Links are copied as links when they stay inside the source tree and skipped otherwise;
    // a destination inside the source is refused.
    static bool copyRecursively(
        const std::string& from, const std::string& to, bool force = false, std::string* error = nullptr);

private:
    bool dirExists(const std::string& path) const;
    bool createDir(const std::string& path) const;
    bool removeDirRev(const std::string& path) const;

    std::string m_path;
};
