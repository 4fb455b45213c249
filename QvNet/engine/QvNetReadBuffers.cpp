/*
 * Recycles fixed-size read buffers between reading and the handling of results. Large reads leave
 * by swap and small ones by copy; handled buffers return to the engine through the backlog's
 * release, and fill prefers a kept spare to a new allocation.
 */
#include "QvNet/engine/QvNetReadBuffers.h"

#include "QvNet/engine/QvNetEngine.h"

#include <utility>

QvNetReadBuffers::QvNetReadBuffers() { m_current.appendUnset(kReadSize); }

void QvNetReadBuffers::moveTo(QvByteArray& to, int n)
{
    if (moveFrom(m_current, to, n))
        fill(m_current);
}

bool QvNetReadBuffers::moveFrom(QvByteArray& from, QvByteArray& to, int n)
{
    if (!to.isEmpty() || n < kHandOverBytes) {
        to.append(from.constData(), n);
        return false;
    }
    to.swap(from);
    to.resize(n);
    from = QvByteArray(); // what `to` held before (nothing but room) goes
    return true;
}

void QvNetReadBuffers::fill(QvByteArray& buffer)
{
    QvByteArray next;
    {
        QvMutexLocker lock(&m_mutex);
        m_taken = true;
        if (!m_spares.empty()) {
            next.swap(m_spares.back());
            m_spares.pop_back();
        }
    }
    next.appendUnset(kReadSize);
    buffer.swap(next);
}

void QvNetReadBuffers::giveBack(QvByteArray&& buffer)
{
    if (buffer.capacity() != kReadSize)
        return;
    buffer.clear();
    QvMutexLocker lock(&m_mutex);
    if (m_spares.size() < kMaxSpares)
        m_spares.push_back(std::move(buffer));
}

bool QvNetReadBuffers::trim()
{
    // Declared before the lock, so the buffers are freed after the mutex is released.
    std::vector<QvByteArray> freed;
    QvMutexLocker lock(&m_mutex);
    if (!m_taken)
        freed.swap(m_spares);
    m_taken = false;
    return !m_spares.empty();
}

void QvNetReadBacklog::release(int64_t n, QvByteArray&& buffer)
{
    int64_t left = bytes.fetch_sub(n) - n;
    QvMutexLocker lock(&mutex);
    if (!engine)
        return;
    engine->recycle(std::move(buffer));
    // Just the release that crosses the mark wakes the engine: with resumeAt 100, going from 150
    // to 90 does, from 90 to 40 does not.
    if (left <= resumeAt && left + n > resumeAt)
        engine->wakeUp();
}

void QvNetReadBacklog::detach()
{
    QvMutexLocker lock(&mutex);
    engine = nullptr;
}
