/*
 * Keeps bytes in a ring over one array: writes enter at the write position, reads leave from the
 * read position, and both wrap at the end, so a transfer takes up to two copies. Equal positions
 * mean either empty or full, and the used count tells which. Public calls take the lock
 * themselves, save copyCircleToLinear, which write and resize call with it held.
 */
#include "QvCore/QvCircleBuffer.h"

#include "QvCore/QvDebug.h"

#include <algorithm>
#include <cstring>

QvCircleBuffer::QvCircleBuffer(int capacity, bool dynamic) : m_dynamic(dynamic)
{
    if (capacity > 0)
        m_storage.resize(capacity);
}

void QvCircleBuffer::setDynamic(bool on)
{
    QvMutexLocker locker(&m_lock);
    m_dynamic = on;
}

bool QvCircleBuffer::isDynamic() const
{
    QvMutexLocker locker(&m_lock);
    return m_dynamic;
}

// Returns 1 when the data was taken and 0 for a null source or a count below 1, not a number of
// bytes.
int QvCircleBuffer::write(const char* src, int n)
{
    if (!src || n < 1)
        return 0;
    QvMutexLocker locker(&m_lock);
    const int cap = m_storage.size();
    if (cap - m_used < n) {
        if (m_dynamic) {
            QvByteArray grown;
            // Doubling may be too little: a capacity of 4 and 10 bytes to write give 14. The sum
            // also lets a ring of capacity 0 grow.
            grown.resize(std::max(2 * cap, cap + n));
            copyCircleToLinear(grown.data());
            m_storage.swap(grown);
            m_readPos = 0;
            m_writePos = m_used;
        } else {
            qvWarning("QvCircleBuffer: buffer full, dropping oldest data (cap=%d, used=%d, need=%d)", cap, m_used, n);
            // The source alone exceeds the ring: its last cap bytes replace everything held.
            if (cap < n) {
                if (cap > 0)
                    std::memcpy(m_storage.data(), src + (n - cap), size_t(cap));
                m_used = cap;
                m_readPos = m_writePos = 0;
                return 1;
            }
            // With capacity 8, 6 used and 5 to write, 3 bytes must go but 4 do; 2 stay, and 7 are
            // held after the write.
            dropOldestLocked(std::max(cap / 2, n - (cap - m_used)));
        }
    }
    const int capacity = m_storage.size();
    const int first = std::min(n, capacity - m_writePos);
    std::memcpy(m_storage.data() + m_writePos, src, size_t(first));
    std::memcpy(m_storage.data(), src + first, size_t(n - first));
    m_writePos = (m_writePos + n) % capacity;
    m_used += n;
    return 1;
}

int QvCircleBuffer::read(char* dst, int n)
{
    if (!dst || n < 1)
        return 0;
    QvMutexLocker locker(&m_lock);
    if (m_used == 0)
        return 0;
    const int count = std::min(n, m_used);
    const int capacity = m_storage.size();
    const int first = std::min(count, capacity - m_readPos);
    std::memcpy(dst, m_storage.constData() + m_readPos, size_t(first));
    std::memcpy(dst + first, m_storage.constData(), size_t(count - first));
    m_readPos = (m_readPos + count) % capacity;
    m_used -= count;
    return count;
}

int QvCircleBuffer::size() const
{
    QvMutexLocker locker(&m_lock);
    return m_used;
}

int QvCircleBuffer::capacity() const
{
    QvMutexLocker locker(&m_lock);
    return m_storage.size();
}

void QvCircleBuffer::clear()
{
    QvMutexLocker locker(&m_lock);
    dropOldestLocked(m_used);
}

void QvCircleBuffer::dropOldest(int n)
{
    if (n <= 0)
        return;
    QvMutexLocker locker(&m_lock);
    dropOldestLocked(n);
}

// The caller holds the lock. Dropping everything returns early, so the modulo below is not reached
// with an empty storage.
void QvCircleBuffer::dropOldestLocked(int n)
{
    if (n >= m_used) {
        m_readPos = m_writePos = m_used = 0;
        return;
    }
    m_used -= n;
    m_readPos = (m_readPos + n) % m_storage.size();
}

void QvCircleBuffer::resize(int n)
{
    if (n <= 0)
        return;
    QvMutexLocker locker(&m_lock);
    QvByteArray linear;
    linear.resize(m_used);
    copyCircleToLinear(linear.data());
    // A smaller ring keeps the newest bytes, taken from the end of the linear copy.
    const int kept = std::min(n, m_used);
    QvByteArray storage;
    storage.resize(n);
    if (kept > 0)
        std::memcpy(storage.data(), linear.constData() + (m_used - kept), size_t(kept));
    m_storage.swap(storage);
    m_readPos = 0;
    m_used = kept;
    // A ring filled exactly wraps its write position to 0.
    m_writePos = kept % n;
}

void QvCircleBuffer::copyCircleToLinear(char* dst) const
{
    const int capacity = m_storage.size();
    if (m_used == 0)
        return;
    const int first = std::min(m_used, capacity - m_readPos);
    std::memcpy(dst, m_storage.constData() + m_readPos, size_t(first));
    std::memcpy(dst + first, m_storage.constData(), size_t(m_used - first));
}
