#pragma once
// One warning line per key and interval, however often it repeats: the first of a key is written
// at once, the repeats of the interval are counted and written as one line with their count when
// the interval ends. For lines a peer can make us write at will (refused connections, stray packets).

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class QvObject;
class QvTimer;

class QvLogCoalescer
{
public:
    // The timer that ends the intervals is a child of `parent`, so that it moves with it to
    // another thread; the coalescer is used on that thread only.
    explicit QvLogCoalescer(QvObject* parent, int intervalMs = 10000);
    ~QvLogCoalescer(); // counts not yet written are written now
    QvLogCoalescer(const QvLogCoalescer&) = delete;
    QvLogCoalescer& operator=(const QvLogCoalescer&) = delete;

    void warn(const std::string& key, const std::string& text);
    void flush(); // ends the interval of every key now

private:
    struct Repeats
    {
        int64_t since = 0; // the interval's start
        int count = 0; // lines of the interval not written
        std::string last; // the latest of them
    };
    // Writes the counts of the intervals that ended (all: of every interval) and forgets the
    // keys that stayed quiet through theirs.
    void endIntervals(bool all);

    int m_intervalMs;
    std::map<std::string, Repeats> m_keys;
    std::unique_ptr<QvTimer> m_timer;
};
