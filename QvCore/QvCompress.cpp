/*
 * Compresses and inflates through zlib, as streams or in one call. Zlib's own wrapper is used only
 * for the Zlib format; gzip runs on raw deflate, and its header, checksum and length are written
 * and checked here. Compressor output goes from write() through start() and run(), and finish()
 * adds the end of the stream and the gzip trailer. The decompressor gathers the gzip header first,
 * then passes data to step() and the bytes after it to addTrailer(). Once finished or failed, a
 * stream ignores input until reset().
 */
#include "QvCore/QvCompress.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace {

constexpr int kCompressWindow = 65536;
constexpr int kInflateWindow = 32768;

// 15 selects a 32 KB window with the zlib wrapper, and the negative value selects the same window
// with no wrapper. GZip gets -15 because its framing is handled in this code.
int windowBits(int algorithm) { return algorithm == Zlib ? 15 : -15; }

void appendLe32(QvByteArray& out, uint32_t v)
{
    // Low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
    char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
    out.append(b, 4);
}

uint32_t readGzipLe32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

Bytef* zlibBytes(const QvByteArray& a) { return reinterpret_cast<Bytef*>(const_cast<char*>(a.constData())); }

enum class HeaderState { Incomplete, Bad, Complete };

// Length of a complete gzip header at the front of `h`, with its optional fields.
HeaderState parseGzipHeader(const std::vector<unsigned char>& h, size_t& length)
{
    // The signature is looked at only once the ten fixed bytes are present, so nine bytes of other
    // data count as Incomplete, not Bad.
    if (h.size() < 10)
        return HeaderState::Incomplete;
    if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 0x08)
        return HeaderState::Bad;
    const unsigned char flags = h[3];
    size_t pos = 10;
    // The extra field has a two-byte little-endian length at offset 10, followed by that many
    // bytes. A length of 5 moves pos to 17, which may lie past the bytes received so far; the
    // later size checks catch that.
    if (flags & 4) {
        if (h.size() < 12)
            return HeaderState::Incomplete;
        pos = 12 + (size_t(h[10]) | size_t(h[11]) << 8);
    }
    // File name (8), then comment (16), in the order gzip stores them, each ending in a zero byte.
    for (unsigned char bit : {8, 16}) {
        if (!(flags & bit))
            continue;
        if (pos >= h.size())
            return HeaderState::Incomplete;
        auto zero = std::find(h.begin() + static_cast<long>(pos), h.end(), 0);
        if (zero == h.end())
            return HeaderState::Incomplete;
        pos = static_cast<size_t>(zero - h.begin()) + 1;
    }
    // The optional header checksum is skipped without being compared.
    if (flags & 2)
        pos += 2;
    if (pos > h.size())
        return HeaderState::Incomplete;
    length = pos;
    return HeaderState::Complete;
}

} // namespace

const char* qvCompressAlgorithmName(QvCompressAlgorithm algorithm)
{
    switch (algorithm) {
    case Deflate: return "Deflate";
    case Zlib: return "Zlib";
    case GZip: return "GZip";
    // A value such as 7 is named Unknown here, though the streams process it as raw deflate.
    default: return "Unknown";
    }
}

// ---- compressor ----

struct QvCompressStream::Impl
{
    int algorithm;
    int level;
    int blockSize = 0;
    bool gzip;
    bool started = false;
    bool finished = false;
    z_stream z{};
    uint32_t crc = 0;
    // Counted in 64 bits, but the gzip trailer holds only the low 32, so the length is stored
    // modulo 2^32.
    uint64_t totalIn = 0;
    uint64_t sinceFlush = 0;
    std::vector<unsigned char> window;

    Impl(int a, int l) : algorithm(a), level(l), gzip(a == GZip), window(kCompressWindow)
    {
        // The unsigned cast turns negative levels into huge numbers, so one comparison rejects
        // both ends of the range.
        int effective = static_cast<unsigned>(level) <= 9 ? level : 6;
        deflateInit2(&z, effective, Z_DEFLATED, windowBits(algorithm), 8, Z_DEFAULT_STRATEGY);
    }
    ~Impl() { deflateEnd(&z); }

    // Called by both write() and finish(), so the gzip header comes out exactly once, even for a
    // stream that never receives data.
    void start(QvByteArray& out)
    {
        if (started)
            return;
        // Needed after QvCompressStream::reset(), which clears only the flags and counters and
        // leaves the zlib state to this call.
        deflateReset(&z);
        started = true;
        if (gzip) {
            out.append(reinterpret_cast<const char*>(kGzipHeader), 10);
            crc = 0;
            totalIn = 0;
        }
    }

    // Runs the compressor until it has nothing more to give for this input and mode, so
    // a sync flush always delivers everything written so far.
    int run(QvByteArray& out, int mode)
    {
        int rc;
        do {
            z.next_out = window.data();
            z.avail_out = kCompressWindow;
            rc = deflate(&z, mode);
            out.append(reinterpret_cast<const char*>(window.data()), kCompressWindow - static_cast<int>(z.avail_out));
        } while (rc == Z_OK && (z.avail_out == 0 || z.avail_in > 0));
        return rc;
    }
};

QvCompressStream::QvCompressStream(QvCompressAlgorithm algorithm, int level)
    : d(std::make_unique<Impl>(algorithm, level))
{}

QvCompressStream::~QvCompressStream() = default;

void QvCompressStream::setBlockSize(int zlibBytes) { d->blockSize = zlibBytes; }

QvCompressAlgorithm QvCompressStream::algorithm() const { return static_cast<QvCompressAlgorithm>(d->algorithm); }

QvByteArray QvCompressStream::write(const QvByteArray& chunk)
{
    QvByteArray out;
    if (d->finished)
        return out;
    d->start(out);
    if (chunk.size() == 0)
        return out;
    d->sinceFlush += static_cast<uint64_t>(chunk.size());
    int mode = Z_NO_FLUSH;
    // With a block size of 100 and writes of 60 bytes, the second write brings the count to 120
    // and flushes. The count restarts at 0, so the 20 extra bytes are not carried over.
    if (d->blockSize <= 0 || d->sinceFlush >= static_cast<uint64_t>(d->blockSize)) {
        mode = Z_SYNC_FLUSH;
        d->sinceFlush = 0;
    }
    d->z.next_in = zlibBytes(chunk);
    d->z.avail_in = static_cast<uInt>(chunk.size());
    d->run(out, mode);
    uInt consumed = static_cast<uInt>(chunk.size()) - d->z.avail_in;
    if (d->gzip) {
        // The gzip checksum covers the uncompressed input, not the bytes produced.
        d->crc = static_cast<uint32_t>(crc32(d->crc, zlibBytes(chunk), consumed));
        d->totalIn += consumed;
    }
    d->z.avail_in = 0;
    return out;
}

QvByteArray QvCompressStream::finish()
{
    QvByteArray out;
    if (d->finished)
        return out;
    d->finished = true;
    // Emits the header if nothing was written, so empty input still gives a complete stream.
    d->start(out);
    d->z.next_in = nullptr;
    d->z.avail_in = 0;
    d->run(out, Z_FINISH);
    if (d->gzip) {
        // The trailer order is fixed: checksum first, then length, each in four bytes.
        appendLe32(out, d->crc);
        appendLe32(out, static_cast<uint32_t>(d->totalIn));
    }
    return out;
}

void QvCompressStream::reset()
{
    d->crc = 0;
    d->totalIn = 0;
    d->sinceFlush = 0;
    d->started = false;
    d->finished = false;
}

// ---- decompressor ----

struct QvDecompressStream::Impl
{
    int algorithm;
    bool gzip;
    uint64_t maxOutput;
    bool closed = false;
    // Set at the end of the deflate data. For gzip the trailer may still be outstanding at that
    // point.
    bool ended = false;
    bool failed = false;
    std::string error;
    z_stream z{};
    uint32_t crc = 0;
    uint64_t totalOut = 0;
    bool headerParsed = false;
    std::vector<unsigned char> header;
    std::vector<unsigned char> trailer;
    std::vector<unsigned char> window;

    Impl(int a, int64_t cap)
        : algorithm(a),
          gzip(a == GZip),
          maxOutput(static_cast<uint64_t>(cap > 0 ? cap : kQvDecompressDefaultMaxOutput)),
          window(kInflateWindow)
    {
        inflateInit2(&z, windowBits(algorithm));
    }
    ~Impl() { inflateEnd(&z); }

    void fail(const char* why)
    {
        failed = true;
        error = why;
    }

    void addTrailer(const unsigned char* p, size_t n)
    {
        // The trailer can arrive split over chunks: 5 bytes and then 6 are taken as 5 and 3, and
        // the rest is ignored. Requiring take > 0 below makes the comparison run once, when the
        // eighth byte arrives.
        size_t take = std::min(n, 8 - trailer.size());
        trailer.insert(trailer.end(), p, p + take);
        if (take > 0 && trailer.size() == 8
            && (readGzipLe32(trailer.data()) != crc
                || readGzipLe32(trailer.data() + 4) != static_cast<uint32_t>(totalOut)))
            fail("QvCompress: gzip trailer does not match the data");
    }

    // Inflates `n` bytes; with `final` the input is complete and the data must end in it.
    void step(const unsigned char* p, size_t n, bool final, QvByteArray& out)
    {
        if (ended || failed)
            return;
        z.next_in = const_cast<Bytef*>(p);
        z.avail_in = static_cast<uInt>(n);
        for (;;) {
            z.next_out = window.data();
            z.avail_out = kInflateWindow;
            int rc = inflate(&z, Z_NO_FLUSH);
            size_t produced = kInflateWindow - z.avail_out;
            // The cap counts the whole stream; one call's output must also fit its array.
            const uint64_t room = std::min(maxOutput - totalOut, uint64_t(INT_MAX - out.size()));
            // totalOut never passes maxOutput, so the subtraction cannot wrap. With a cap of 10, 8
            // bytes already out and 5 produced, room is 2: two bytes are appended and the stream
            // fails. Reaching the cap exactly is allowed.
            if (produced > room) {
                out.append(reinterpret_cast<const char*>(window.data()), static_cast<int>(room));
                totalOut += room;
                fail("QvCompress: decompressed data exceeds the output limit");
                return;
            }
            out.append(reinterpret_cast<const char*>(window.data()), static_cast<int>(produced));
            if (gzip)
                crc = static_cast<uint32_t>(crc32(crc, window.data(), static_cast<uInt>(produced)));
            totalOut += produced;
            // Input that inflate left unread after the end of the data is the start of the gzip
            // trailer.
            if (rc == Z_STREAM_END) {
                ended = true;
                if (gzip)
                    addTrailer(z.next_in, z.avail_in);
                return;
            }
            // Z_BUF_ERROR means only that no progress was possible, for example without input, so
            // it is not treated as corruption.
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                fail("QvCompress: corrupt compressed data");
                return;
            }
            // Stop when neither input nor a full window remains to drive another round.
            if (rc == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out != 0)) {
                // Running dry is normal between chunks; it is an error only when finish() has
                // declared the input complete.
                if (final)
                    fail("QvCompress: compressed data is truncated");
                return;
            }
        }
    }

    void write(const unsigned char* p, size_t n, QvByteArray& out)
    {
        if (closed || failed)
            return;
        if (ended) {
            if (gzip)
                addTrailer(p, n);
            return;
        }
        if (!gzip || headerParsed) {
            step(p, n, false, out);
            return;
        }
        // Header bytes accumulate over writes and are parsed again from the start each time, so
        // the header may be split anywhere.
        header.insert(header.end(), p, p + n);
        size_t length = 0;
        switch (parseGzipHeader(header, length)) {
        case HeaderState::Incomplete: return;
        case HeaderState::Bad:
            closed = true;
            fail("QvCompress: not gzip data");
            return;
        case HeaderState::Complete: break;
        }
        headerParsed = true;
        // Bytes behind the header already belong to the compressed data: a first chunk of 25 bytes
        // with a 10-byte header passes 15 on to step().
        std::vector<unsigned char> rest(header.begin() + static_cast<long>(length), header.end());
        header.clear();
        step(rest.data(), rest.size(), false, out);
    }

    void finish(QvByteArray& out)
    {
        if (closed || failed)
            return;
        closed = true;
        // Also reached when a gzip stream received no input at all.
        if (gzip && !headerParsed) {
            fail("QvCompress: gzip header is truncated");
            return;
        }
        // Returns at once if the data has ended; otherwise inflate gets a last chance to reach the
        // end before the data is declared truncated.
        step(nullptr, 0, true, out);
        // A gzip member is complete only with its whole trailer.
        if (ended && gzip && trailer.size() < 8 && !failed)
            fail("QvCompress: gzip trailer is truncated");
    }
};

QvDecompressStream::QvDecompressStream(QvCompressAlgorithm algorithm, int64_t maxOutput)
    : d(std::make_unique<Impl>(algorithm, maxOutput))
{}

QvDecompressStream::~QvDecompressStream() = default;

QvCompressAlgorithm QvDecompressStream::algorithm() const { return static_cast<QvCompressAlgorithm>(d->algorithm); }

bool QvDecompressStream::isEnded() const { return d->ended; }

bool QvDecompressStream::isFailed() const { return d->failed; }

std::string QvDecompressStream::errorString() const { return d->error; }

QvByteArray QvDecompressStream::write(const QvByteArray& chunk)
{
    QvByteArray out;
    // Bytes inflated before a failure are still returned, so callers have to check isFailed() as
    // well as the result.
    d->write(reinterpret_cast<const unsigned char*>(chunk.constData()), static_cast<size_t>(chunk.size()), out);
    return out;
}

QvByteArray QvDecompressStream::finish()
{
    QvByteArray out;
    d->finish(out);
    return out;
}

void QvDecompressStream::reset()
{
    // The algorithm and output cap are kept, and the cap counts from zero again.
    d->closed = d->ended = d->failed = false;
    d->error.clear();
    d->crc = 0;
    d->totalOut = 0;
    d->headerParsed = false;
    d->header.clear();
    d->trailer.clear();
    inflateReset(&d->z);
}

QvResult<QvByteArray> qvCompressBlock(const QvByteArray& data, QvCompressAlgorithm algorithm, int level)
{
    QvCompressStream stream(algorithm, level);
    // The largest interval keeps write() from adding a sync flush for any input shorter than
    // INT_MAX bytes.
    stream.setBlockSize(INT_MAX);
    QvByteArray out = stream.write(data);
    out.append(stream.finish());
    return QvResult<QvByteArray>::Ok(std::move(out));
}

QvResult<QvByteArray> qvDecompressBlock(const QvByteArray& data, QvCompressAlgorithm algorithm, int64_t maxOutput)
{
    // Using Impl directly lets write and finish append to the same reserved array.
    QvDecompressStream::Impl stream(algorithm, maxOutput);
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData());
    const size_t n = static_cast<size_t>(data.size());
    // Growing the output step by step costs more than inflating: reserve a likely size
    // (gzip records it in its trailer), never beyond the cap or deflate's largest ratio.
    uint64_t hint = algorithm == GZip && n >= 18 ? readGzipLe32(p + n - 4) : uint64_t(n) * 4;
    QvByteArray out;
    // For 100 bytes of raw deflate the hint is 400 and the ratio bound 103200, so 400 is reserved.
    // A wrong gzip length only affects this reservation; addTrailer() checks the real one.
    out.reserve(static_cast<int>(std::min({hint, uint64_t(n) * 1032, stream.maxOutput, uint64_t(INT_MAX)})));
    stream.write(p, n, out);
    stream.finish(out);
    if (stream.failed)
        return QvResult<QvByteArray>::Error(stream.error);
    if (!stream.ended)
        return QvResult<QvByteArray>::Error("QvCompress: compressed data is truncated");
    return QvResult<QvByteArray>::Ok(std::move(out));
}
