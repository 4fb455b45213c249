/*
 * Keeps a heap of timers in step with an index from id to heap slot, so a timer can be taken out
 * of the middle by id. Moves within the heap go through place(), which updates both; bulk removal
 * rebuilds the index itself. Firing re-arms the entry in place, so a timer stays until it is
 * removed.
 */
#include "QvCore/QvTimerQueue.h"

#include <algorithm>

namespace {

bool earlier(const QvTimerQueue::Entry& a, const QvTimerQueue::Entry& b)
{
    return a.due < b.due || (a.due == b.due && a.order < b.order);
}

} // namespace

int QvTimerQueue::add(QvObject* object, int ms, std::int64_t now)
{
    // Slot 0 is unused, so the size is the next id: with 3 as the largest id it is 4.
    const int id = m_position.empty() ? 1 : static_cast<int>(m_position.size());
    m_position.resize(static_cast<std::size_t>(id) + 1, -1);
    m_heap.push_back({id, ms, object, now + static_cast<std::int64_t>(ms) * 1000000, m_nextOrder++});
    siftUp(m_heap.size() - 1);
    return id;
}

bool QvTimerQueue::remove(QvObject* object, int id)
{
    const int at = indexOf(object, id);
    if (at < 0)
        return false;
    removeAt(static_cast<std::size_t>(at));
    return true;
}

void QvTimerQueue::removeObject(QvObject* object)
{
    const std::size_t before = m_heap.size();
    std::erase_if(m_heap, [&](const Entry& e) {
        if (e.object != object)
            return false;
        m_position[static_cast<std::size_t>(e.id)] = -1;
        return true;
    });
    if (m_heap.size() == before)
        return;
    // Erasing shifted the survivors, so their slots are rewritten before the heap order is
    // restored from the last parent back to the root.
    for (std::size_t i = 0; i < m_heap.size(); ++i)
        m_position[static_cast<std::size_t>(m_heap[i].id)] = static_cast<std::int32_t>(i);
    for (std::size_t i = m_heap.size() / 2; i-- > 0;)
        siftDown(i);
    dropTrailingIds();
}

int QvTimerQueue::indexOf(QvObject* object, int id) const
{
    if (id < 1 || static_cast<std::size_t>(id) >= m_position.size())
        return -1;
    const std::int32_t at = m_position[static_cast<std::size_t>(id)];
    // Ids are reused, so the owner must match too.
    return at >= 0 && m_heap[static_cast<std::size_t>(at)].object == object ? at : -1;
}

bool QvTimerQueue::fireNext(std::int64_t now, std::uint64_t mark, Entry* fired)
{
    if (m_heap.empty())
        return false;
    Entry& top = m_heap.front();
    if (top.due > now || top.order >= mark)
        return false;
    *fired = top;
    if (top.interval > 0) {
        const std::int64_t period = static_cast<std::int64_t>(top.interval) * 1000000;
        // Due at 100 ms with a 10 ms interval and fired at 125: 25 / 10 + 1 = 3 periods, so next
        // at 130.
        top.due += ((now - top.due) / period + 1) * period;
    } else {
        top.due = now;
    }
    // The new order is not below the pass's mark, so a timer due again at now cannot fire twice in
    // one pass.
    top.order = m_nextOrder++;
    siftDown(0);
    return true;
}

void QvTimerQueue::place(std::size_t at, const Entry& e)
{
    m_heap[at] = e;
    m_position[static_cast<std::size_t>(e.id)] = static_cast<std::int32_t>(at);
}

void QvTimerQueue::siftUp(std::size_t at)
{
    const Entry e = m_heap[at];
    while (at > 0) {
        const std::size_t parent = (at - 1) / 2;
        if (!earlier(e, m_heap[parent]))
            break;
        place(at, m_heap[parent]);
        at = parent;
    }
    place(at, e);
}

void QvTimerQueue::siftDown(std::size_t at)
{
    const Entry e = m_heap[at];
    const std::size_t size = m_heap.size();
    for (;;) {
        std::size_t child = 2 * at + 1;
        if (child >= size)
            break;
        if (child + 1 < size && earlier(m_heap[child + 1], m_heap[child]))
            ++child;
        if (!earlier(m_heap[child], e))
            break;
        place(at, m_heap[child]);
        at = child;
    }
    place(at, e);
}

void QvTimerQueue::removeAt(std::size_t at)
{
    m_position[static_cast<std::size_t>(m_heap[at].id)] = -1;
    const Entry last = m_heap.back();
    m_heap.pop_back();
    if (at < m_heap.size()) {
        place(at, last);
        // The last entry may come from another branch and be earlier than its new parent, so it
        // can have to move either way.
        if (at > 0 && earlier(last, m_heap[(at - 1) / 2]))
            siftUp(at);
        else
            siftDown(at);
    }
    dropTrailingIds();
}

void QvTimerQueue::dropTrailingIds()
{
    // With 1 and 3 in use, removing 3 also drops the free slot 2, and the next id is 2.
    while (!m_position.empty() && m_position.back() < 0)
        m_position.pop_back();
}
