#pragma once
// The directory the upload handlers store into. It is opened once, and every file in it is
// made, opened and renamed relative to that descriptor without following a link and never
// over an existing file: neither a link placed in it nor a name taken before can redirect a
// write or lose a file.

#include <cstdint>
#include <functional>
#include <string>

class QvHttpUploadDir
{
public:
    explicit QvHttpUploadDir(std::string path);
    ~QvHttpUploadDir();
    QvHttpUploadDir(const QvHttpUploadDir&) = delete;
    QvHttpUploadDir& operator=(const QvHttpUploadDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string filePath(const std::string& name) const { return m_path + "/" + name; }
    // Creates the directory with its parents and opens it; once open it stays so until it is
    // removed. False when it cannot be opened (tried again at the next call).
    bool open();

    // One path component: what follows the last '/' or '\', every ".." removed, control bytes
    // and the characters " * / : < > ? \ | dropped, leading dots removed; "upload" when empty.
    static std::string sanitizeName(const std::string& name);
    // The n-th other name for `name` (n >= 1): "-n" before its last extension ("a.tar-1.gz").
    static std::string variantName(const std::string& name, int n);

    // Makes a file under `name` or, when that is taken, its first free variant: `place(candidate)`
    // puts the file there without replacing anything and returns 0 or an errno value (EEXIST
    // moves on to the next candidate). With `sidecarFd`, candidate + ".md5" must be free too
    // and is created first; its descriptor lands there (-1 when it could not be made for
    // another reason). Returns the name used, empty on failure.
    std::string claim(
        const std::string& name, const std::function<int(const std::string&)>& place, int* sidecarFd = nullptr) const;

    // A new empty file, read-write (O_EXCL, O_NOFOLLOW); -1 with errno on failure.
    int create(const std::string& name) const;
    // An existing regular file, read-write, not through a link; -1 with errno on failure.
    int openFile(const std::string& name) const;
    // 0 or an errno value; EEXIST when `to` is taken.
    int renameNoReplace(const std::string& from, const std::string& to) const;
    // 0 or an errno value; a file or link under `to` is replaced, never followed.
    int renameReplace(const std::string& from, const std::string& to) const;
    // The size of a regular file, -1 when there is none.
    int64_t fileSize(const std::string& name) const;
    void remove(const std::string& name) const;

    // Writes all bytes at the descriptor's position (offset < 0) or at `offset`.
    static bool writeAll(int fd, const char* data, size_t length, int64_t offset = -1);

private:
    std::string m_path;
    int m_fd = -1;
};
