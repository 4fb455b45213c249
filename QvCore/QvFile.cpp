/*
 * Reads and writes either a disk file through a C stream or a read-only resource in memory, behind
 * one set of calls. open() picks the kind by the path and sets m_stream or m_resource; the other
 * methods branch on which of the two is set. System errors pass through failWith(), which keeps
 * the text and errno, and a refused write also sets m_writeFailed so that close() still reports
 * it. The static helpers work on paths alone; copy() reads through a QvFile and writes through a
 * QvSaveFile, which has to be committed at the end.
 */
#include "QvCore/QvFile.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvResources.h"

#include "QvCore/QvSaveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

constexpr int ReadAllChunk = 4096;
constexpr int CopyChunk = 65536;

// The open(2) flags and the fdopen mode of a C stream mode: its first letter and a '+' or 'x'
// after it decide; 'b' and 't' change nothing on Linux. False for a mode fopen would refuse.
bool modeToFlags(const std::string& mode, int& flags, std::string& streamMode)
{
    if (mode.empty())
        return false;
    // The search starts after the first letter, so "r+b" and "rb+" both count as update modes.
    const bool update = mode.find('+', 1) != std::string::npos;
    const int access = update ? O_RDWR : O_WRONLY;
    switch (mode[0]) {
    case 'r': flags = update ? O_RDWR : O_RDONLY; break;
    case 'w': flags = access | O_CREAT | O_TRUNC; break;
    case 'a': flags = access | O_CREAT | O_APPEND; break;
    default: return false;
    }
    if (mode.find('x', 1) != std::string::npos)
        flags |= O_EXCL;
    // Only the letter and '+' go on to fdopen: "w+bx" becomes "w+". The 'x' has done its work once
    // the descriptor is open.
    streamMode = std::string(1, mode[0]) + (update ? "+" : "");
    return true;
}

bool sameFile(const std::string& a, const std::string& b)
{
    // Device and inode together identify a file, so a hard link or a symbolic link to the same
    // file matches too. If either path cannot be examined, the answer is false.
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev
        && sa.st_ino == sb.st_ino;
}

bool reportFailure(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

QvFile::~QvFile() { close(); }

bool QvFile::open(std::string path, std::string mode, int flags)
{
    if (isOpen()) {
        qvWarning() << "allready open";
        return false;
    }
    if (!QvFileInfo::isResourcePath(path)) {
        int openFlags = 0;
        std::string streamMode;
        if (!modeToFlags(mode, openFlags, streamMode))
            return failWith(EINVAL);
        // Setting O_CLOEXEC in the open call itself leaves no moment in which another thread's
        // fork and exec could inherit the descriptor.
        openFlags |= O_CLOEXEC | ((flags & NoFollow) ? O_NOFOLLOW : 0) | ((flags & Exclusive) ? O_EXCL : 0)
            | ((flags & NonBlock) ? O_NONBLOCK : 0);
        // Without O_CREAT the meaning of O_EXCL is undefined.
        if ((openFlags & O_EXCL) && !(openFlags & O_CREAT))
            return failWith(EINVAL);
        const int fd = ::open(path.c_str(), openFlags, 0666);
        if (fd < 0)
            return failWith(errno);
        // On success the stream owns fd and fclose closes it. On failure fd still belongs to this
        // method, which closes it by hand.
        m_stream = ::fdopen(fd, streamMode.c_str());
        if (!m_stream) {
            // Saved first, because close() may overwrite errno.
            const int error = errno;
            ::close(fd);
            return failWith(error);
        }
        m_writeFailed = false;
        return true;
    }
    // "r+" passes this test and opens the resource, but write() still refuses it.
    if (mode.find_first_of("aw") != std::string::npos) {
        qvWarning() << "QvFile::open failed: resource path " << path << " is read-only, mode \"" << mode
                    << "\" not allowed";
        return false;
    }
    m_resource = QvResources::instance()->find(path);
    m_resourcePos = 0;
    return m_resource != nullptr;
}

bool QvFile::close()
{
    bool ok = true;
    if (m_stream) {
        // A loss noted earlier by write(), flush() or sync() makes the result false even if fclose
        // succeeds. With nothing open, close() returns true.
        ok = !m_writeFailed;
        // fclose writes out what is still buffered, so a full disk may show only here. The stream
        // is gone even when it fails, hence the unconditional reset below.
        if (::fclose(m_stream) != 0)
            ok = failWith(errno);
    }
    m_stream = nullptr;
    m_resource = nullptr;
    m_resourcePos = 0;
    m_writeFailed = false;
    return ok;
}

bool QvFile::flush()
{
    if (m_resource)
        return true;
    if (!m_stream)
        return failWith(EBADF);
    if (::fflush(m_stream) != 0) {
        m_writeFailed = true;
        return failWith(errno);
    }
    return true;
}

bool QvFile::sync()
{
    if (m_resource)
        return true;
    // fsync covers only what the kernel already holds, so the stream's own buffer has to go out
    // first.
    if (!flush())
        return false;
    if (::fsync(::fileno(m_stream)) != 0) {
        m_writeFailed = true;
        return failWith(errno);
    }
    return true;
}

int64_t QvFile::size()
{
    if (m_resource)
        return m_resource->size;
    if (!m_stream) {
        qvWarning() << "QvFile::size failed: file not open";
        return 0;
    }
    // The size is found by seeking to the end and back, so the saved position must be restored. A
    // successful seek also clears the end-of-file mark: after size(), atEnd() is false until
    // another read hits the end.
    const off_t pos = ::ftello(m_stream);
    if (pos == -1) {
        qvWarning() << "QvFile::size failed: ftell error";
        return 0;
    }
    if (::fseeko(m_stream, 0, SEEK_END) != 0) {
        qvWarning() << "QvFile::size failed: fseek error";
        return 0;
    }
    const off_t end = ::ftello(m_stream);
    ::fseeko(m_stream, pos, SEEK_SET);
    return int64_t(end);
}

// The two kinds differ at the boundary. A resource is at its end once the position reaches its
// size. A stream is so only after a read has run into the end: reading exactly 10 bytes of a
// 10-byte file leaves this false, and the next read returns 0.
bool QvFile::atEnd() const
{
    if (m_resource)
        return m_resourcePos >= m_resource->size;
    // A read error (a directory, an I/O error) ends the data too: readers looping to the end stop.
    if (m_stream)
        return ::feof(m_stream) != 0 || ::ferror(m_stream) != 0;
    qvWarning() << "QvFile::atEnd: file not open, treat as end";
    return true;
}

bool QvFile::seek(int64_t pos) { return seek(pos, SEEK_SET); }

bool QvFile::seek(int64_t offset, int whence)
{
    if (m_stream)
        return ::fseeko(m_stream, off_t(offset), whence) == 0;
    if (!m_resource)
        return false;
    int64_t target = m_resourcePos;
    if (whence == SEEK_SET)
        target = offset;
    else if (whence == SEEK_CUR)
        target = m_resourcePos + offset;
    else if (whence == SEEK_END)
        target = m_resource->size + offset;
    // A target outside the resource is moved to the nearest end and still counts as success: size
    // 100, position 90 and SEEK_CUR with 50 give 140, clamped to 100. An unknown whence leaves the
    // position alone.
    m_resourcePos = static_cast<int>(std::clamp<int64_t>(target, 0, m_resource->size));
    return true;
}

int64_t QvFile::tell()
{
    if (m_stream)
        return int64_t(::ftello(m_stream));
    return m_resource ? m_resourcePos : -1;
}

int QvFile::write(const char* data, int len)
{
    if (m_resource) {
        qvWarning() << "QvFile::write failed: resource is read-only";
        return 0;
    }
    if (!m_stream || len <= 0)
        return 0;
    // A full count means only that the stream took the bytes; they may still sit in its buffer,
    // and a later flush() or close() can fail.
    const size_t written = ::fwrite(data, 1, size_t(len), m_stream);
    if (written < size_t(len)) {
        m_writeFailed = true;
        failWith(errno);
    }
    return static_cast<int>(written);
}

int QvFile::write(const QvByteArray& data) { return write(data.data(), data.size()); }

int QvFile::read(char* buf, int maxLen)
{
    if (maxLen <= 0)
        return 0;
    if (m_stream)
        return static_cast<int>(::fread(buf, 1, size_t(maxLen), m_stream));
    if (!m_resource)
        return 0;
    // Limited to the bytes left: with size 10, position 8 and maxLen 4 this gives 2.
    const int n = std::min(m_resource->size - m_resourcePos, maxLen);
    if (n < 1)
        return 0;
    std::memcpy(buf, m_resource->data + m_resourcePos, size_t(n));
    m_resourcePos += n;
    return n;
}

QvByteArray QvFile::read(int maxLen)
{
    QvByteArray out;
    if (maxLen <= 0)
        return out;
    out.resize(maxLen);
    // Shrinks the buffer to the bytes really read, so an empty result means end of data or
    // failure.
    out.resize(read(out.data(), maxLen));
    return out;
}

QvByteArray QvFile::readAll()
{
    QvByteArray all;
    // Reads from the current position, not from the start, until a chunk comes back empty. A
    // 5000-byte file gives 4096 bytes, then 904, then none.
    for (;;) {
        const QvByteArray chunk = read(ReadAllChunk);
        if (chunk.isEmpty())
            return all;
        all.append(chunk);
    }
}

bool QvFile::exists(std::string path)
{
    if (QvFileInfo::isResourcePath(path))
        return QvResources::instance()->find(path) != nullptr;
    return QvFileInfo(path).exists();
}

// unlink removes a symbolic link itself, not its target, and does not remove directories.
bool QvFile::remove(std::string path) { return ::unlink(path.c_str()) == 0; }

bool QvFile::rename(const std::string& from, const std::string& to, std::string* error)
{
    if (error)
        error->clear();
    // exists() follows links, so a dangling link is reported as a missing source.
    if (!exists(from))
        return reportFailure(error, "源不存在: " + from);
    // An existing destination file is replaced without asking. The call fails when the two paths
    // are on different file systems.
    if (::rename(from.c_str(), to.c_str()) != 0)
        return reportFailure(error, "重命名失败: " + from + " -> " + to);
    return true;
}

bool QvFile::copy(const std::string& from, const std::string& to, bool force, std::string* error)
{
    if (error)
        error->clear();
    if (!exists(from))
        return reportFailure(error, "源文件不存在: " + from);
    if (QvFileInfo(from).isDir())
        return reportFailure(error, "源是目录(拷贝目录请用 QvDir::copyRecursively): " + from);
    if (exists(to)) {
        if (QvFileInfo(to).isDir())
            return reportFailure(error, "目标是目录: " + to);
        if (!force)
            return reportFailure(error, "目标文件已存在(force=false): " + to);
        // A file is not replaced by a copy of itself.
        if (sameFile(from, to))
            return reportFailure(error, "源与目标是同一文件: " + to);
    }
    QvFile source;
    // The source may also be a ":/" resource, since open() accepts both kinds.
    if (!source.open(from, "rb"))
        return reportFailure(error, "打开源文件失败: " + from);
    QvSaveFile target(to);
    if (!target.open())
        return reportFailure(error, "创建目标文件失败: " + to);
    for (;;) {
        const QvByteArray chunk = source.read(CopyChunk);
        if (chunk.isEmpty())
            break;
        if (target.write(chunk) < chunk.size())
            return reportFailure(error, "写入目标文件失败: " + to);
    }
    if (!target.commit())
        return reportFailure(error, "写入目标文件失败: " + to);
    return true;
}

bool QvFile::failWith(int error)
{
    m_error = std::generic_category().message(error);
    // Set again because building the message may have changed errno, and callers may read it right
    // after the failure.
    errno = error;
    return false;
}

const char* qvDiskFullText() { return "磁盘已满, 写入失败"; }
