#pragma once

#include <cstdint>
#include <string>

// Snapshot of one path (disk entry via stat(), or a ":/" resource) plus path-name helpers.
class QvFileInfo
{
public:
    // FollowLinks describes what a symbolic link points to (stat), NoFollowLinks the link itself
    // (lstat): a link is then neither file nor directory, and a dangling one exists.
    enum LinkMode { FollowLinks, NoFollowLinks };

    QvFileInfo() = default;
    explicit QvFileInfo(const std::string& path, LinkMode mode = FollowLinks);
    // Describes the entry `name` of the directory open on dirFd, found by name there (one lookup,
    // not a walk of the whole path); path is its full path.
    QvFileInfo(const std::string& path, int dirFd, const std::string& name, LinkMode mode);

    void setFile(const std::string& path, LinkMode mode = FollowLinks);
    void setResource(const std::string& path);

    bool exists() const { return m_exists; }
    bool isFile() const { return m_isFile; }
    bool isDir() const { return m_isDir; }
    // The path itself is a symbolic link, in either mode (also when it dangles).
    bool isSymLink() const { return m_isSymLink; }
    bool isResource() const { return m_isResource; }
    int64_t size() const { return m_size; }
    int64_t lastModified() const { return m_lastModified; }

    std::string filePath() const { return m_path; }
    std::string fileName() const;
    std::string path() const;
    std::string baseName() const;
    std::string suffix() const;

    static bool exists(const std::string& path);
    static bool isResourcePath(const std::string& path);

    // Lexical normalisation only: resolves no link, so it is no confinement check by itself.
    static std::string weaklyCanonicalPath(std::string path);

    // Absolute form of path with every symbolic link of its existing part resolved (components
    // that do not exist yet are applied lexically). Empty when the links loop.
    static std::string resolvedPath(const std::string& path);

    // Whether path lies inside root (or is root) once links are resolved on both: the one
    // confinement test for anything that lets outside input name a file under a root.
    static bool isInsideRoot(const std::string& path, const std::string& root);

private:
    // Fills the snapshot from name looked up relative to dirFd (AT_FDCWD: the working directory).
    void describe(int dirFd, const std::string& name, LinkMode mode);

    std::string m_path;
    bool m_isResource = false;
    bool m_exists = false;
    bool m_isFile = false;
    bool m_isDir = false;
    bool m_isSymLink = false;
    int64_t m_size = 0;
    int64_t m_lastModified = 0;
};
