/*
 * Checks the byte ring in its fixed and growing forms, then the shared buffer whose copies refer
 * to one record. The ring tests fill through put and mostly empty through drain, which also check
 * what write and read return. One test runs a writer and a reader thread on the same ring with no
 * lock around the calls.
 */
#include "QvCore/QvCircleBuffer.h"
#include "QvCore/QvSharedBuffer.h"

#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

std::string drain(QvCircleBuffer& ring)
{
    std::string out(size_t(ring.size()), '\0');
    if (!out.empty()) {
        EXPECT_EQ(ring.read(out.data(), int(out.size())), int(out.size()));
    }
    return out;
}

// write reports success as 1, not as a byte count, even when old data is dropped or just the tail
// of the input is kept.
void put(QvCircleBuffer& ring, const std::string& bytes) { EXPECT_EQ(ring.write(bytes.data(), int(bytes.size())), 1); }

} // namespace

TEST(QvCircleBuffer, FixedRingDropsAtLeastHalf)
{
    // A full ring gives up at least half its capacity. With capacity 8 and 6 bytes held, 4 new
    // ones lack 2 places, yet 4 bytes go and "ef" stays. Input longer than the ring keeps its last
    // bytes: 10 into 4 leaves "6789".
    const struct
    {
        int capacity;
        std::string held, incoming, expected, warning;
    } cases[] = {
        {8, "abcdef", "WXYZ", "efWXYZ", "(cap=8, used=6, need=4)"},
        {8, "abc", "UVWXYZ", "UVWXYZ", "(cap=8, used=3, need=6)"},
        {4, "", "0123456789", "6789", "(cap=4, used=0, need=10)"},
        {0, "", "abc", "", "(cap=0, used=0, need=3)"},
    };
    for (const auto& c : cases) {
        QvCircleBuffer ring(c.capacity, false);
        if (!c.held.empty())
            put(ring, c.held);
        const std::string out = stdoutOf([&] { put(ring, c.incoming); });
        EXPECT_NE(out.find("QvCircleBuffer: buffer full, dropping oldest data " + c.warning), std::string::npos) << out;
        EXPECT_EQ(ring.capacity(), c.capacity);
        EXPECT_EQ(drain(ring), c.expected);
    }
}

TEST(QvCircleBuffer, DynamicRingGrowsAndKeepsOrder)
{
    QvCircleBuffer ring(4, true);
    put(ring, "ab");
    char c;
    ASSERT_EQ(ring.read(&c, 1), 1); // read position now 1, so the data wraps
    put(ring, "cd");
    put(ring, "efghij");
    EXPECT_EQ(ring.capacity(), 10);
    EXPECT_EQ(drain(ring), "bcdefghij");
    QvCircleBuffer empty(0, true);
    put(empty, "xyz");
    EXPECT_EQ(drain(empty), "xyz");
}

TEST(QvCircleBuffer, WrapReadDropResize)
{
    QvCircleBuffer ring(6, false);
    put(ring, "abcd");
    char buf[8];
    ASSERT_EQ(ring.read(buf, 3), 3);
    put(ring, "efgh"); // wraps past the end of the storage
    EXPECT_EQ(ring.size(), 5);
    EXPECT_EQ(ring.read(buf, 8), 5);
    EXPECT_EQ(std::string(buf, 5), "defgh");
    EXPECT_EQ(ring.read(buf, 1), 0);
    EXPECT_EQ(ring.write(nullptr, 3), 0);
    EXPECT_EQ(ring.write("x", 0), 0);
    EXPECT_EQ(ring.read(nullptr, 3), 0);

    put(ring, "12345");
    ring.dropOldest(2);
    EXPECT_EQ(ring.size(), 3);
    ring.dropOldest(3);
    EXPECT_EQ(ring.size(), 0);
    put(ring, "12345");
    // Shrinking keeps the newest bytes; a resize to 0 is ignored.
    ring.resize(2);
    EXPECT_EQ(ring.capacity(), 2);
    EXPECT_EQ(drain(ring), "45");
    ring.resize(0);
    EXPECT_EQ(ring.capacity(), 2);
    put(ring, "zz");
    ring.clear();
    EXPECT_EQ(ring.size(), 0);
    EXPECT_EQ(ring.capacity(), 2);
}

TEST(QvCircleBuffer, OneWriterOneReader)
{
    QvCircleBuffer ring(64, true);
    constexpr int Total = 20000;
    std::thread writer([&] {
        // 251 shares no factor with 64 or 128, so a block of that size lost or repeated would
        // shift the pattern and show up.
        for (int i = 0; i < Total; ++i) {
            const char byte = char(i % 251);
            ring.write(&byte, 1);
        }
    });
    std::string got;
    char buf[128];
    // An empty ring makes read return 0, so this loop polls until everything has arrived.
    while (int(got.size()) < Total)
        got.append(buf, size_t(ring.read(buf, sizeof buf)));
    writer.join();
    for (int i = 0; i < Total; ++i)
        ASSERT_EQ(got[size_t(i)], char(i % 251)) << i;
}

TEST(QvSharedBuffer, CopiesShareOneRecord)
{
    QvSharedBuffer a;
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0);
    // Copied while still empty, yet the alloc through b shows in a. Release through a likewise
    // empties b, while the clone keeps its bytes.
    QvSharedBuffer b = a;
    b.alloc(16);
    EXPECT_EQ(a.data(), b.data());
    EXPECT_EQ(a.size(), 16);
    std::memset(a.data(), 'k', 16);
    QvSharedBuffer c = a.clone();
    EXPECT_NE(c.data(), a.data());
    EXPECT_EQ(std::string(c.data(), 16), std::string(16, 'k'));
    a.release();
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(c.size(), 16);
}

TEST(QvSharedBuffer, RawMemoryIsNeverFreed)
{
    // A stack array: freeing it would be an error, and the write to the clone must not reach it.
    char frame[8] = "pixels";
    {
        QvSharedBuffer raw = QvSharedBuffer::fromRaw(frame, 8);
        EXPECT_EQ(raw.data(), frame);
        QvSharedBuffer copy = raw.clone();
        copy.data()[0] = 'P';
        raw.release(); // not owned: only forgets the pointer
        EXPECT_EQ(raw.data(), nullptr);
    }
    EXPECT_STREQ(frame, "pixels");
}
