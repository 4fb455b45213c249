#pragma once

#include <cstdint>
#include <vector>

class QvObject;

// The timers of one thread: a binary min-heap on (due time, arming order) with each timer's heap
// position kept by its id, so that start, stop and expiry cost O(log n) and the next deadline O(1).
// Ids are one more than the largest id present (1 for an empty queue), as the thread hands them out.
class QvTimerQueue
{
public:
    struct Entry
    {
        int id;
        int interval; // milliseconds
        QvObject* object;
        std::int64_t due; // nanoseconds of the monotonic tick count
        std::uint64_t order; // arming order: of two timers due at once, the first armed fires first
    };

    int add(QvObject* object, int ms, std::int64_t now);
    bool remove(QvObject* object, int id);
    void removeObject(QvObject* object);
    // The timer's position in the queue, or -1.
    int indexOf(QvObject* object, int id) const;

    bool empty() const { return m_heap.empty(); }
    // Due time of the earliest timer; the queue must not be empty.
    std::int64_t nextDue() const { return m_heap.front().due; }
    // Marks the start of a pass: timers armed from now on wait for the next one.
    std::uint64_t passMark() const { return m_nextOrder; }
    // Takes the earliest timer due at `now` and armed before `mark`, copies it to `fired` and re-arms
    // it: a timer with an interval keeps its phase and skips the periods it missed, so it is due
    // once after `now`; one without is due again at `now`, in the next pass.
    bool fireNext(std::int64_t now, std::uint64_t mark, Entry* fired);

private:
    void place(std::size_t at, const Entry& e);
    void siftUp(std::size_t at);
    void siftDown(std::size_t at);
    void removeAt(std::size_t at);
    void dropTrailingIds();

    std::vector<Entry> m_heap;
    // Heap position by timer id, -1 for an id not in use; ends with the largest id in use.
    std::vector<std::int32_t> m_position;
    std::uint64_t m_nextOrder = 0;
};
