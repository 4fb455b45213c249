#pragma once

// Raw deflate, zlib and gzip compression, whole or streamed chunk by chunk.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvResult.h"

#include <cstdint>
#include <memory>
#include <string>

// Any other value is handled as raw deflate.
enum QvCompressAlgorithm : int {
    Deflate = 0,
    Zlib = 1,
    GZip = 2,
};

// Written before gzip output: deflate method, no flags, no time, unknown system.
inline constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};

// Inflating stops (and fails) past this many output bytes unless a caller gives a cap.
inline constexpr int64_t kQvDecompressDefaultMaxOutput = int64_t(256) * 1024 * 1024;

const char* qvCompressAlgorithmName(QvCompressAlgorithm algorithm);

// A level outside 0..9 means 6. Never fails.
QvResult<QvByteArray> qvCompressBlock(const QvByteArray& data, QvCompressAlgorithm algorithm, int level);
// Success only for one complete, valid stream; bytes after its end are ignored.
// maxOutput 0 (or less) means kQvDecompressDefaultMaxOutput; one array holds at most INT_MAX bytes
// whatever the cap.
QvResult<QvByteArray> qvDecompressBlock(const QvByteArray& data, QvCompressAlgorithm algorithm, int64_t maxOutput = 0);

class QvCompressStream
{
public:
    QvCompressStream(QvCompressAlgorithm algorithm, int level);
    ~QvCompressStream();
    QvCompressStream(const QvCompressStream&) = delete;
    QvCompressStream& operator=(const QvCompressStream&) = delete;

    // Sync-flush interval in input bytes; 0 or less flushes after every write.
    void setBlockSize(int bytes);
    QvByteArray write(const QvByteArray& chunk);
    QvByteArray finish();
    void reset();
    QvCompressAlgorithm algorithm() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

class QvDecompressStream
{
public:
    // maxOutput bounds the decompressed bytes of the whole stream; 0 (or less) means
    // kQvDecompressDefaultMaxOutput, so a small bomb cannot exhaust memory. The output of one
    // write() or finish() is one array, so it also fails past INT_MAX bytes in a single call.
    QvDecompressStream(QvCompressAlgorithm algorithm, int64_t maxOutput);
    ~QvDecompressStream();
    QvDecompressStream(const QvDecompressStream&) = delete;
    QvDecompressStream& operator=(const QvDecompressStream&) = delete;

    QvByteArray write(const QvByteArray& chunk);
    QvByteArray finish();
    void reset();
    QvCompressAlgorithm algorithm() const;

    // The end of the compressed data was reached.
    bool isEnded() const;
    // The data proved bad, ended early or passed the cap; errorString() says which.
    bool isFailed() const;
    std::string errorString() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};
