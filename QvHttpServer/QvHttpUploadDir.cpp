/*
 * Keeps one directory open and does its file work through that descriptor, so names are looked up
 * in that directory whatever its path later leads to. open() has to succeed before the file
 * methods can work. claim() walks candidate names and relies on a creating or renaming step that
 * refuses a taken name with EEXIST, so finding a free name and taking it are one step with no gap
 * between them.
 */
#include "QvHttpServer/QvHttpUploadDir.h"

#include "QvCore/QvDir.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Variants tried before a name counts as taken for good.
constexpr int kMaxVariants = 99999;

} // namespace

QvHttpUploadDir::QvHttpUploadDir(std::string path) : m_path(std::move(path)) {}

QvHttpUploadDir::~QvHttpUploadDir()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool QvHttpUploadDir::open()
{
    struct stat st;
    // A removed directory leaves the descriptor valid, so fstat() alone would still succeed; the
    // link count of 0 is what shows that it is gone.
    if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && st.st_nlink > 0)
        return true;
    if (m_fd >= 0) // removed since it was opened: it is made anew
        ::close(m_fd);
    QvDir().mkpath(m_path);
    m_fd = ::open(m_path.empty() ? "." : m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return m_fd >= 0;
}

std::string QvHttpUploadDir::sanitizeName(const std::string& name)
{
    std::string s = name;
    const size_t slash = s.find_last_of("/\\");
    if (slash != std::string::npos)
        s.erase(0, slash + 1);
    for (size_t dots; (dots = s.find("..")) != std::string::npos;)
        s.erase(dots, 2);
    std::string kept;
    for (unsigned char c : s)
        if (c >= 0x20 && !std::strchr("\"*/:<>?\\|", c))
            kept += static_cast<char>(c);
    // Trimmed last, because dropping characters can bring a dot to the front: "?.txt" becomes
    // ".txt" and then "txt".
    kept.erase(0, kept.find_first_not_of('.'));
    return kept.empty() ? "upload" : kept;
}

std::string QvHttpUploadDir::variantName(const std::string& name, int n)
{
    const size_t dot = name.rfind('.');
    const size_t stem = dot == std::string::npos || dot == 0 ? name.size() : dot;
    return name.substr(0, stem) + "-" + std::to_string(n) + name.substr(stem);
}

std::string QvHttpUploadDir::claim(
    const std::string& name, const std::function<int(const std::string&)>& place, int* sidecarFd) const
{
    for (int n = 0; n <= kMaxVariants; ++n) {
        const std::string candidate = n == 0 ? name : variantName(name, n);
        int sidecar = -1;
        if (sidecarFd) {
            // With "a.txt.md5" already present, "a.txt" is passed over even if free, and "a-1.txt"
            // is tried with "a-1.txt.md5".
            sidecar = create(candidate + ".md5");
            if (sidecar < 0 && errno == EEXIST)
                continue;
        }
        const int error = place(candidate);
        if (error == 0) {
            if (sidecarFd)
                *sidecarFd = sidecar;
            return candidate;
        }
        // The sidecar reserved for this candidate goes with it, or each taken name would leave an
        // empty ".md5" behind.
        if (sidecar >= 0) {
            ::close(sidecar);
            remove(candidate + ".md5");
        }
        if (error != EEXIST)
            return std::string();
    }
    return std::string();
}

int QvHttpUploadDir::create(const std::string& name) const
{
    return ::openat(m_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

int QvHttpUploadDir::openFile(const std::string& name) const
{
    // O_NONBLOCK keeps the open from waiting on a special file before the type check below can
    // turn it away.
    const int fd = ::openat(m_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        // Set after close(), which may change errno itself.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int QvHttpUploadDir::renameNoReplace(const std::string& from, const std::string& to) const
{
    if (::renameat2(m_fd, from.c_str(), m_fd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // Only these two values mean that the flag is not supported; others, such as EEXIST, are the
    // real answer and go to the caller.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the flag: a hard link is just as unable to replace.
    if (::linkat(m_fd, from.c_str(), m_fd, to.c_str(), 0) != 0)
        return errno;
    ::unlinkat(m_fd, from.c_str(), 0);
    return 0;
}

int QvHttpUploadDir::renameReplace(const std::string& from, const std::string& to) const
{
    return ::renameat(m_fd, from.c_str(), m_fd, to.c_str()) == 0 ? 0 : errno;
}

int64_t QvHttpUploadDir::fileSize(const std::string& name) const
{
    struct stat st;
    // A link is examined itself rather than its target, so it counts as no regular file and gives
    // -1.
    if (::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

void QvHttpUploadDir::remove(const std::string& name) const { ::unlinkat(m_fd, name.c_str(), 0); }

bool QvHttpUploadDir::writeAll(int fd, const char* data, size_t length, int64_t offset)
{
    while (length > 0) {
        const ssize_t n = offset < 0 ? ::write(fd, data, length) : ::pwrite(fd, data, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes written counts as failure, since repeating the call might never advance.
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
        if (offset >= 0)
            offset += n;
    }
    return true;
}
