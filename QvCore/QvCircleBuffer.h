#pragma once

#include "QvCore/QvByteArray.h"
#include "QvCore/QvMutex.h"

// Thread-safe byte ring. A dynamic ring grows when full; a fixed one drops its oldest bytes
// (at least half the ring at once, with a warning) and never refuses data.
class QvCircleBuffer
{
public:
    QvCircleBuffer(int capacity, bool dynamic);
    QvCircleBuffer(const QvCircleBuffer&) = delete;
    QvCircleBuffer& operator=(const QvCircleBuffer&) = delete;

    void setDynamic(bool on);
    bool isDynamic() const;

    int write(const char* src, int n);
    int read(char* dst, int n);
    int size() const;
    int capacity() const;
    void clear();
    void dropOldest(int n);
    void resize(int n);

    // Copies the held bytes, oldest first; the caller holds the lock.
    void copyCircleToLinear(char* dst) const;

private:
    void dropOldestLocked(int n);

    mutable QvMutex m_lock;
    QvByteArray m_storage;
    int m_readPos = 0;
    int m_writePos = 0;
    int m_used = 0;
    bool m_dynamic;
};
