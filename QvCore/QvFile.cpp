#include "QvCore/QvFile.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvResources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int ReadAllChunk = 4096;
constexpr int CopyChunk = 65536;

// "e" makes glibc open the descriptor with O_CLOEXEC, so no child process inherits a file.
std::string closeOnExecMode(const std::string& mode) { return mode.find('e') == std::string::npos ? mode + "e" : mode; }

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev
        && sa.st_ino == sb.st_ino;
}

bool fail(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

QvFile::~QvFile() { close(); }

bool QvFile::open(std::string path, std::string mode)
{
    if (isOpen()) {
        qvWarning() << "allready open";
        return false;
    }
    if (!QvFileInfo::isResourcePath(path)) {
        m_stream = ::fopen(path.c_str(), closeOnExecMode(mode).c_str());
        return m_stream != nullptr;
    }
    if (mode.find_first_of("aw") != std::string::npos) {
        qvWarning() << "QvFile::open failed: resource path " << path << " is read-only, mode \"" << mode
                    << "\" not allowed";
        return false;
    }
    m_resource = QvResources::instance()->find(path);
    m_resourcePos = 0;
    return m_resource != nullptr;
}

void QvFile::close()
{
    if (m_stream)
        ::fclose(m_stream);
    m_stream = nullptr;
    m_resource = nullptr;
    m_resourcePos = 0;
}

void QvFile::flush()
{
    if (m_stream)
        ::fflush(m_stream);
}

int QvFile::size()
{
    if (m_resource)
        return m_resource->size;
    if (!m_stream) {
        qvWarning() << "QvFile::size failed: file not open";
        return 0;
    }
    const long pos = ::ftell(m_stream);
    if (pos == -1) {
        qvWarning() << "QvFile::size failed: ftell error";
        return 0;
    }
    if (::fseek(m_stream, 0, SEEK_END) != 0) {
        qvWarning() << "QvFile::size failed: fseek error";
        return 0;
    }
    const long end = ::ftell(m_stream);
    ::fseek(m_stream, pos, SEEK_SET);
    return static_cast<int>(end);
}

bool QvFile::atEnd() const
{
    if (m_resource)
        return m_resourcePos >= m_resource->size;
    if (m_stream)
        return ::feof(m_stream) != 0;
    qvWarning() << "QvFile::atEnd: file not open, treat as end";
    return true;
}

void QvFile::seek(int pos) { seek(pos, SEEK_SET); }

void QvFile::seek(int offset, int whence)
{
    if (m_stream) {
        ::fseek(m_stream, offset, whence);
        return;
    }
    if (!m_resource)
        return;
    long target = m_resourcePos;
    if (whence == SEEK_SET)
        target = offset;
    else if (whence == SEEK_CUR)
        target = long(m_resourcePos) + offset;
    else if (whence == SEEK_END)
        target = long(m_resource->size) + offset;
    m_resourcePos = static_cast<int>(std::clamp<long>(target, 0, m_resource->size));
}

long QvFile::tell()
{
    if (m_stream)
        return ::ftell(m_stream);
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
    return static_cast<int>(::fwrite(data, 1, size_t(len), m_stream));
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
    out.resize(read(out.data(), maxLen));
    return out;
}

QvByteArray QvFile::readAll()
{
    QvByteArray all;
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

bool QvFile::remove(std::string path) { return ::unlink(path.c_str()) == 0; }

bool QvFile::rename(const std::string& from, const std::string& to, std::string* error)
{
    if (error)
        error->clear();
    if (!exists(from))
        return fail(error, "源不存在: " + from);
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail(error, "重命名失败: " + from + " -> " + to);
    return true;
}

bool QvFile::copy(const std::string& from, const std::string& to, bool force, std::string* error)
{
    if (error)
        error->clear();
    if (!exists(from))
        return fail(error, "源文件不存在: " + from);
    if (QvFileInfo(from).isDir())
        return fail(error, "源是目录(拷贝目录请用 QvDir::copyRecursively): " + from);
    if (exists(to)) {
        if (QvFileInfo(to).isDir())
            return fail(error, "目标是目录: " + to);
        if (!force)
            return fail(error, "目标文件已存在(force=false): " + to);
        // Opening the destination for writing would truncate the source before it is read.
        if (sameFile(from, to))
            return fail(error, "源与目标是同一文件: " + to);
    }
    QvFile source;
    if (!source.open(from, "rb"))
        return fail(error, "打开源文件失败: " + from);
    QvFile target;
    if (!target.open(to, "wb"))
        return fail(error, "创建目标文件失败: " + to);
    for (;;) {
        const QvByteArray chunk = source.read(CopyChunk);
        if (chunk.isEmpty())
            break;
        if (target.write(chunk) < chunk.size())
            return fail(error, "写入目标文件失败: " + to);
    }
    return true;
}
