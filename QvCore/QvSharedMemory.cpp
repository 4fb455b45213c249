/*
 * Creates, maps and removes named shared memory segments. create() and attach() first drop what
 * the object held, then open a descriptor and map it; each failure goes through fail(), which
 * undoes the partial work and keeps the message. detach() ends only this process's mapping, while
 * remove() takes the name away.
 */
#include "QvCore/QvSharedMemory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string systemText(int error) { return std::strerror(error); }

} // namespace

QvSharedMemory::QvSharedMemory(const std::string& key) : m_key(key) {}

QvSharedMemory::~QvSharedMemory() { detach(); }

std::string QvSharedMemory::platformKey(const std::string& key)
{
    std::string name = "/qv_";
    // Keys that differ only in replaced characters share a segment: "a b" and "a:b" both give
    // "/qv_a_b".
    for (char c : key)
        name += (c == ' ' || c == ':' || c == '\\' || c == '/') ? '_' : c;
    return name;
}

bool QvSharedMemory::fail(const std::string& text)
{
    detach();
    m_error = text;
    return false;
}

bool QvSharedMemory::create(int size, AccessMode)
{
    detach();
    if (size < 1)
        return fail("共享内存大小必须大于 0");
    const std::string name = platformKey(m_key);
    m_fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        if (errno == EEXIST)
            return fail("共享内存已存在: " + m_key + "（用 attach() 打开）");
        return fail("创建共享内存失败: " + systemText(errno));
    }
    // A umask may narrow 0600 further; other processes of the same user must still attach.
    fchmod(m_fd, 0600);
    std::string error;
    if (ftruncate(m_fd, size) != 0) {
        error = "设置共享内存大小失败: " + systemText(errno);
    } else {
        void* data = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        if (data == MAP_FAILED)
            error = "映射共享内存失败: " + systemText(errno);
        else
            m_data = data;
    }
    if (!error.empty()) {
        // O_EXCL proves that this call made the segment; if it stayed, the next create() would
        // fail because the name exists.
        shm_unlink(name.c_str());
        return fail(error);
    }
    m_size = size;
    m_attached = 1;
    m_error.clear();
    return true;
}

bool QvSharedMemory::attach(AccessMode mode)
{
    detach();
    m_fd = shm_open(platformKey(m_key).c_str(), (mode ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (m_fd < 0) {
        if (errno == ENOENT)
            return fail("共享内存不存在: " + m_key);
        return fail("打开共享内存失败: " + systemText(errno));
    }
    struct stat st
    {};
    // The creator sets the size after opening, so a new segment can briefly have 0 bytes;
    // attaching then fails here.
    if (fstat(m_fd, &st) != 0 || st.st_size < 1)
        return fail("共享内存大小无效");
    void* data = mmap(nullptr, size_t(st.st_size), mode ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, m_fd, 0);
    if (data == MAP_FAILED)
        return fail("映射共享内存失败: " + systemText(errno));
    m_data = data;
    m_size = long(st.st_size);
    m_attached = 1;
    m_error.clear();
    return true;
}

bool QvSharedMemory::detach()
{
    // Must run before m_size is cleared, as munmap needs the mapped length.
    if (m_data)
        munmap(m_data, size_t(m_size));
    m_data = nullptr;
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_attached = 0;
    m_size = 0;
    return true;
}

// Processes already attached keep their mapping after the name is gone.
bool QvSharedMemory::remove(const std::string& key) { return shm_unlink(platformKey(key).c_str()) == 0; }
