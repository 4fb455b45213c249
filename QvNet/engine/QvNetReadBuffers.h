#pragma once
// The buffers an engine reads plain TCP into (its shared one, and those of connections in a
// transfer), and the spares that read results give back. A large read leaves in the buffer itself,
// and a spare takes its place: a fresh buffer for every read would have the allocator hand its
// pages back and fault them in again at every batch of results.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvMutex.h"

#include <atomic>
#include <cstdint>
#include <vector>

class QvNetEngine;

class QvNetReadBuffers
{
public:
    static constexpr int kReadSize = 65536; // bytes one read may take
    // A read at least this large leaves in the buffer; a smaller one is copied into one of its
    // size, so a short message does not hold a whole read buffer.
    static constexpr int kHandOverBytes = 16384;
    static constexpr size_t kMaxSpares = 64;

    QvNetReadBuffers();
    QvNetReadBuffers(const QvNetReadBuffers&) = delete;
    QvNetReadBuffers& operator=(const QvNetReadBuffers&) = delete;

    char* data() { return m_current.data(); } // kReadSize bytes for the next read
    // Appends the n bytes just read to `to`; when `to` is empty and n is large, by handing the
    // buffer itself over.
    void moveTo(QvByteArray& to, int n);
    // The same from a connection's own read buffer: true when handed over, `from` then empty.
    bool moveFrom(QvByteArray& from, QvByteArray& to, int n);
    // Makes `buffer` kReadSize bytes for a read: a spare when one is kept.
    void fill(QvByteArray& buffer);
    // Any thread: a buffer that was handed over, kept for a later read; one of another size, or
    // one beyond the spares kept, stays the caller's.
    void giveBack(QvByteArray&& buffer);
    // Frees the spares unless a read took one since the last call; true while spares are kept.
    bool trim();

private:
    QvByteArray m_current;
    QvMutex m_mutex; // guards m_spares and m_taken
    std::vector<QvByteArray> m_spares;
    bool m_taken = false;
};

// Bytes of one connection's results (reads, or body pieces) that its owner has not handled yet.
// The owner's thread gives them back as it deletes each result; when that brings them down to the
// resume mark, the engine is woken to read the connection again.
struct QvNetReadBacklog
{
    std::atomic<int64_t> bytes{0};
    int64_t resumeAt = 0;
    QvMutex mutex; // guards engine
    QvNetEngine* engine = nullptr; // null once the connection is gone

    // Gives back n bytes, and the buffer that held them for the engine's later reads.
    void release(int64_t n, QvByteArray&& buffer);
    void detach();
};
