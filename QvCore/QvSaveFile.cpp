#include "QvCore/QvSaveFile.h"

#include "QvCore/QvFileInfo.h"
#include "QvCore/QvUuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

constexpr int TempAttempts = 8;

// A hidden name in the target's own directory, so that the rename stays on one file system; the
// name is cut so that the whole stays within a file name's 255 bytes.
std::string saveTempNameFor(const QvFileInfo& target)
{
    return target.path() + "/." + target.fileName().substr(0, 200) + ".qvsave-"
        + QvUuid::createUuid().toString(QvUuid::HexOnly).substr(0, 12);
}

std::string errnoText(int error) { return std::generic_category().message(error); }

// Makes the rename itself durable; the file is already replaced, so a failure here is no
// failure of the save.
void syncDirectory(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

QvSaveFile::QvSaveFile(const std::string& path) : m_path(path) {}

QvSaveFile::~QvSaveFile() { cancel(); }

bool QvSaveFile::open()
{
    if (isOpen())
        return fail("文件已打开: ", "");
    const QvFileInfo target(m_path);
    if (target.fileName().empty() || target.isDir())
        return fail("目标是目录: ", "");
    m_writeFailed = false;
    for (int attempt = 0; attempt < TempAttempts; ++attempt) {
        // Exclusive and without following links: the name can be nothing that is already there.
        m_temp = saveTempNameFor(target);
        if (m_file.open(m_temp, "wb", QvFile::Exclusive | QvFile::NoFollow))
            break;
        const int error = errno;
        m_temp.clear();
        if (error != EEXIST)
            return fail("创建临时文件失败: ", m_file.errorString());
    }
    if (m_temp.empty())
        return fail("创建临时文件失败: ", errnoText(EEXIST));
    struct stat st;
    if (m_ownerOnly)
        ::chmod(m_temp.c_str(), 0600);
    else if (::lstat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ::chmod(m_temp.c_str(), st.st_mode & 07777);
    return true;
}

int QvSaveFile::write(const char* data, int len)
{
    if (!isOpen() || len <= 0)
        return 0;
    const int written = m_file.write(data, len);
    if (written < len && !m_writeFailed) {
        m_writeFailed = true;
        fail("写入失败: ", m_file.errorString());
    }
    return written;
}

int QvSaveFile::write(const QvByteArray& data) { return write(data.constData(), data.size()); }

bool QvSaveFile::commit()
{
    if (!isOpen())
        return fail("文件未打开: ", "");
    if (m_writeFailed) {
        cancel();
        return false;
    }
    // fsync before the rename: a crash must leave the old file or the whole new one.
    if ((m_syncOnCommit && !m_file.sync()) || !m_file.close()) {
        const std::string reason = m_file.errorString();
        cancel();
        return fail("写入失败: ", reason);
    }
    if (::rename(m_temp.c_str(), m_path.c_str()) != 0) {
        const std::string reason = errnoText(errno);
        cancel();
        return fail("替换目标文件失败: ", reason);
    }
    m_temp.clear();
    if (m_syncOnCommit)
        syncDirectory(QvFileInfo(m_path).path());
    return true;
}

void QvSaveFile::cancel()
{
    m_file.close();
    if (!m_temp.empty())
        ::unlink(m_temp.c_str());
    m_temp.clear();
}

bool QvSaveFile::fail(const std::string& what, const std::string& reason)
{
    m_error = what + m_path + (reason.empty() ? std::string() : ": " + reason);
    return false;
}
