/*
 * Reads and writes WAV files whose data starts right after a fixed 44-byte header. Opening parses
 * that header into the format and data size, and reads then seek by their own position, kept
 * relative to the data chunk. Creating writes a header for zero bytes, and each write appends and
 * then rewrites the header with the new size. Opening or creating closes the previous file first,
 * and closing a written file stores its header once more.
 */
#include "QvAudio/QvWaveFile.h"

#include "QvCore/QvDebug.h"

#include <cstring>
#include <limits>

namespace {

constexpr int kHeaderSize = 44;

uint32_t readU32(const char* p)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    // Assembled byte by byte, so the host's byte order does not matter: 80 3E 00 00 in hex gives
    // 16000. The casts come before the shifts because a top byte of 128 or more, shifted by 24,
    // would not fit in an int.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint16_t readU16(const char* p)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint16_t(b[0] | b[1] << 8);
}

void writeU32(char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = char((v >> (8 * i)) & 0xff);
}

void writeU16(char* p, uint16_t v)
{
    p[0] = char(v & 0xff);
    p[1] = char(v >> 8);
}

bool tagAt(const char* header, int offset, const char* tag) { return std::memcmp(header + offset, tag, 4) == 0; }

} // namespace

QvWaveFile::~QvWaveFile() { close(); }

bool QvWaveFile::open(const std::string& path)
{
    close();
    if (!m_file.open(path, "rb")) {
        qvDebug() << "QvWaveFile: failed to open" << path;
        return false;
    }
    if (!parseHeader()) {
        qvDebug() << "QvWaveFile: failed to parse WAV header";
        // The write mode is still off from the close() above, so this one leaves the rejected
        // file's bytes as they are.
        close();
        return false;
    }
    m_writeMode = false;
    m_readPos = 0;
    return true;
}

bool QvWaveFile::create(const std::string& path, const QvAudioFormat& format)
{
    close();
    m_format = format;
    if (QvAudioFormat::bytesPerSample(format.sampleFormat) == 0 || format.channels <= 0 || format.sampleRate <= 0) {
        qvDebug() << "QvWaveFile: invalid audio format for writing";
        return false;
    }
    if (!m_file.open(path, "wb")) {
        qvDebug() << "QvWaveFile: failed to open for writing" << path;
        return false;
    }
    m_writeMode = true;
    // The size must be zero before writeHeader(), which stores it in the header and seeks to the
    // end of the data it describes.
    m_dataSize = 0;
    m_dataOffset = kHeaderSize;
    m_readPos = 0;
    if (!writeHeader()) {
        qvDebug() << "QvWaveFile: failed to write WAV header";
        close();
        return false;
    }
    return true;
}

void QvWaveFile::close()
{
    if (m_file.isOpen()) {
        // The header is rewritten while the file is open and m_dataSize still holds the final
        // size; the resets come after. A second close finds no open file and only repeats the
        // resets.
        if (m_writeMode && !writeHeader())
            qvDebug() << "QvWaveFile: failed to update WAV header on close";
        m_file.close();
    }
    m_dataSize = 0;
    m_dataOffset = 0;
    m_readPos = 0;
    m_writeMode = false;
}

QvByteArray QvWaveFile::readData(int64_t bytes)
{
    const int64_t left = int64_t(m_dataSize) - m_readPos;
    if (!m_file.isOpen() || left <= 0 || bytes <= 0)
        return QvByteArray();
    // Near the end a request is cut to what is left: with 1000 data bytes and the position at 960,
    // 20 frames of 16-bit stereo ask for 80 bytes and get 40. The cut also makes the cast to int
    // below fit.
    if (bytes > left)
        bytes = left;
    if (!m_file.seek(int64_t(m_dataOffset) + m_readPos))
        return QvByteArray();
    QvByteArray data = m_file.read(int(bytes));
    // Advances by what was actually read, so after a short read the next one continues at the
    // first byte not delivered.
    m_readPos += data.size();
    return data;
}

QvByteArray QvWaveFile::read(int frames)
{
    if (frames <= 0)
        return QvByteArray();
    return readData(int64_t(frames) * m_format.channels * QvAudioFormat::bytesPerSample(m_format.sampleFormat));
}

QvByteArray QvWaveFile::readAll() { return readData(int64_t(m_dataSize) - m_readPos); }

int QvWaveFile::write(const QvByteArray& data)
{
    if (!m_writeMode || !m_file.isOpen()) {
        qvDebug() << "QvWaveFile: write called without opening in write mode";
        return 0;
    }
    // The header holds signed 32-bit sizes: a data chunk that would pass them is refused whole.
    if (int64_t(m_dataSize) + data.size() > std::numeric_limits<int32_t>::max() - kHeaderSize) {
        qvDebug() << "QvWaveFile: data chunk would exceed 2 GiB";
        return 0;
    }
    const int written = m_file.write(data);
    if (written > 0) {
        // Only bytes the file took are counted, so a partial write still gets a matching header.
        // writeHeader() ends with a seek behind the data, which is where the next write has to
        // start.
        m_dataSize += written;
        writeHeader();
    }
    return written;
}

bool QvWaveFile::parseHeader()
{
    const QvByteArray header = m_file.read(kHeaderSize);
    if (header.size() < kHeaderSize) {
        qvDebug() << "QvWaveFile: file too small for WAV header";
        return false;
    }
    const char* h = header.constData();
    if (!tagAt(h, 0, "RIFF") || !tagAt(h, 8, "WAVE")) {
        qvDebug() << "QvWaveFile: not a valid WAV file";
        return false;
    }
    if (!tagAt(h, 12, "fmt ")) {
        qvDebug() << "QvWaveFile: fmt chunk not found";
        return false;
    }
    const uint16_t code = readU16(h + 20);
    if (code != 1 && code != 3) {
        qvDebug() << "QvWaveFile: only PCM/float format supported, got" << code;
        return false;
    }
    m_format.channels = readU16(h + 22);
    m_format.sampleRate = int32_t(readU32(h + 24));
    const uint16_t bits = readU16(h + 34);
    if (bits == 8)
        m_format.sampleFormat = QvAudioFormat::UInt8;
    else if (bits == 16)
        m_format.sampleFormat = QvAudioFormat::Int16;
    else if (bits == 32)
        m_format.sampleFormat = code == 3 ? QvAudioFormat::Float : QvAudioFormat::Int32;
    else {
        qvDebug() << "QvWaveFile: unsupported bits_per_sample" << bits;
        return false;
    }
    // The data chunk must follow the 16-byte fmt body directly; a file with another chunk in
    // between is refused.
    if (!tagAt(h, 36, "data")) {
        qvDebug() << "QvWaveFile: data chunk not found";
        return false;
    }
    const uint32_t declared = readU32(h + 40);
    if (declared > uint32_t(std::numeric_limits<int32_t>::max())) {
        qvDebug() << "QvWaveFile: data chunk size out of range" << declared;
        return false;
    }
    // The header's size is a claim: a cut file serves what it holds.
    const int64_t present = m_file.size() - kHeaderSize;
    // The smaller size wins: 1000 declared bytes in a file of 544 leave 500 to read, and anything
    // stored after the declared data is ignored.
    m_dataSize = int(std::min<int64_t>(declared, present < 0 ? 0 : present));
    m_dataOffset = kHeaderSize;
    qvDebug() << "QvWaveFile: opened,"
              << "channels=" << m_format.channels << "sampleRate=" << m_format.sampleRate << "bits=" << bits
              << "dataSize=" << m_dataSize;
    return true;
}

bool QvWaveFile::writeHeader()
{
    const int sample = QvAudioFormat::bytesPerSample(m_format.sampleFormat);
    char h[kHeaderSize];
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own tag and size field, 44 - 8 = 36 header bytes plus the data:
    // 1000 data bytes give 1036.
    writeU32(h + 4, uint32_t(m_dataSize) + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    writeU32(h + 16, 16);
    writeU16(h + 20, m_format.sampleFormat == QvAudioFormat::Float ? 3 : 1);
    writeU16(h + 22, uint16_t(m_format.channels));
    writeU32(h + 24, uint32_t(m_format.sampleRate));
    // Bytes per second, then bytes per frame: 16-bit stereo at 16000 gives 64000 and 4.
    writeU32(h + 28, uint32_t(m_format.channels) * uint32_t(sample) * uint32_t(m_format.sampleRate));
    writeU16(h + 32, uint16_t(m_format.channels * sample));
    writeU16(h + 34, uint16_t(sample * 8));
    std::memcpy(h + 36, "data", 4);
    writeU32(h + 40, uint32_t(m_dataSize));
    if (!m_file.seek(0) || m_file.write(h, kHeaderSize) < kHeaderSize) {
        qvDebug() << "QvWaveFile: failed to write full header";
        return false;
    }
    return m_file.seek(int64_t(kHeaderSize) + m_dataSize);
}
