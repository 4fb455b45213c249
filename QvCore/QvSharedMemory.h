#pragma once

#include <string>

// A named POSIX shared memory segment: one process creates it with a size, others attach to it by
// the same key. No lock of its own.
class QvSharedMemory
{
public:
    enum AccessMode { ReadOnly = 0, ReadWrite = 1 };

    explicit QvSharedMemory(const std::string& key);
    ~QvSharedMemory(); // detaches; the segment stays in the system
    QvSharedMemory(const QvSharedMemory&) = delete;
    QvSharedMemory& operator=(const QvSharedMemory&) = delete;

    // A new segment (mode 0600), always mapped for reading and writing.
    bool create(int size, AccessMode mode = ReadWrite);
    bool attach(AccessMode mode = ReadWrite);
    bool detach();

    static bool remove(const std::string& key);
    // "/qv_" and the key with blanks, ':', '\' and '/' replaced by '_': never a path.
    static std::string platformKey(const std::string& key);

    const std::string& key() const { return m_key; }
    const std::string& errorString() const { return m_error; }
    void* data() const { return m_data; }
    long size() const { return m_size; }
    bool isAttached() const { return m_attached != 0; }

private:
    bool fail(const std::string& text);

    std::string m_key;
    std::string m_error;
    void* m_data = nullptr;
    long m_size = 0;
    int m_attached = 0;
    int m_fd = -1;
};
