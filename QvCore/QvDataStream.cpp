#include "QvCore/QvDataStream.h"

#include "QvCore/QvFile.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace {

void swapBytes(char* p, int width) { std::reverse(p, p + width); }

// Where len bytes are written at pos: a gap that a skip left before pos becomes zeros, the
// room itself is left unset for the write to fill.
char* roomAt(QvByteArray* array, int pos, int len)
{
    if (array->size() < pos)
        array->resize(pos);
    // A large write would grow the array to exactly its end, and the next few bytes (a record's
    // tag) would copy all of it again: such a growth leaves some room behind it.
    constexpr int kSlack = 64;
    const int64_t end = int64_t(pos) + len;
    if (end > 2 * int64_t(array->capacity())) // wide: capacities past 1 GiB would overflow
        array->reserve(int(std::min<int64_t>(end + kSlack, INT_MAX)));
    if (array->size() < pos + len)
        array->appendUnset(pos + len - array->size());
    return array->data() + pos;
}

// Room for the length bytes a read fills at once: a byte array's is left unset, since zeroing
// a large payload first costs as much as reading it.
char* readRoom(std::string& out, int length)
{
    out.resize(static_cast<size_t>(length));
    return out.data();
}

char* readRoom(QvByteArray& out, int length)
{
    out.clear();
    return out.appendUnset(length);
}

// Reads a length prefix and the bytes behind it into a string or byte array.
template <typename Buffer>
void readSized(QvDataStream& s, Buffer& out, const char* invalidText, const char* exceedsText)
{
    int length = 0;
    if (s.hasError())
        return;
    s >> length;
    if (s.hasError())
        return;
    if (length < 0) {
        s.setError(invalidText);
        return;
    }
    if (!s.checkReadCapacity(length)) {
        s.setError(exceedsText);
        return;
    }
    const int got = s.readRawData(readRoom(out, length), length);
    if (got < length) // a short file: nothing unset stays behind
        out.resize(std::max(got, 0));
}

template <typename Buffer>
void writeSized(QvDataStream& s, const Buffer& in)
{
    if (s.hasError())
        return;
    s << int(in.size());
    s.writeRawData(in.data(), int(in.size()));
}

} // namespace

QvDataStream::QvDataStream(QvFile* file) : m_file(file) {}

QvDataStream::QvDataStream(const QvByteArray* array) : m_readArray(array) {}

QvDataStream::QvDataStream(QvByteArray* array, Qv::OpenMode) : m_array(array), m_readArray(array) {}

QvDataStream::QvDataStream(const char* data, int len) : m_viewData(data), m_viewSize(len > 0 ? len : 0), m_view(true) {}

QvDataStream::~QvDataStream() = default;

void QvDataStream::setError(const std::string& text)
{
    m_error = true;
    m_errorText = text;
}

void QvDataStream::clearError()
{
    m_error = false;
    m_errorText.clear();
}

long QvDataStream::bytesLeft() const
{
    if (m_readArray || m_view)
        return long(readSize()) - m_pos;
    if (!m_file)
        return 0;
    const long pos = m_file->tell();
    if (pos < 0)
        return -1;
    return std::max(0L, long(m_file->size()) - pos);
}

bool QvDataStream::checkReadCapacity(long n) const
{
    if (n < 0)
        return false;
    const long left = bytesLeft();
    return left < 0 || n <= left;
}

int QvDataStream::writeRawData(const char* p, int len)
{
    if (m_error || len <= 0)
        return 0;
    if (m_file)
        return m_file->write(p, len);
    if (!m_array) {
        setError("QvDataStream: write on a read-only stream");
        return 0;
    }
    if (m_maxSize >= 0 && long(m_pos) + len > m_maxSize) {
        setError("QvDataStream: writeRawData exceeds max size");
        return 0;
    }
    std::memcpy(roomAt(m_array, m_pos, len), p, size_t(len));
    m_pos += len;
    return len;
}

int QvDataStream::readRawData(char* p, int len)
{
    if (m_error)
        return 0;
    if (m_file)
        return m_file->read(p, len);
    if ((!m_readArray && !m_view) || len <= 0)
        return 0;
    if (long(m_pos) + len > readSize()) {
        setError("QvDataStream: readRawData out of range");
        return 0;
    }
    std::memcpy(p, readData() + m_pos, size_t(len));
    m_pos += len;
    return len;
}

void QvDataStream::skipRawData(int n)
{
    if (m_error)
        return;
    // A skip back, or one past the largest position, would leave the position before the array.
    if (n < 0 || (!m_file && long(m_pos) + n > INT_MAX)) {
        setError("QvDataStream: invalid skip size");
        return;
    }
    if (m_file)
        m_file->seek(n, SEEK_CUR);
    else
        m_pos += n;
}

void QvDataStream::writeBytes(char* bytes, int width)
{
    if (m_error)
        return;
    if (m_byteOrder != LittleEndian)
        swapBytes(bytes, width);
    if (m_file) {
        if (m_file->write(bytes, width) != width)
            setError("QvDataStream: write failed");
        return;
    }
    if (!m_array) {
        setError("QvDataStream: write on a read-only stream");
        return;
    }
    if (m_maxSize >= 0 && long(m_pos) + width > m_maxSize) {
        setError("QvDataStream: write exceeds max size");
        return;
    }
    std::memcpy(roomAt(m_array, m_pos, width), bytes, size_t(width));
    m_pos += width;
}

bool QvDataStream::readBytes(char* bytes, int width)
{
    if (m_error)
        return false;
    if (m_file) {
        if (m_file->read(bytes, width) != width) {
            setError("QvDataStream: read failed");
            return false;
        }
    } else {
        if ((!m_readArray && !m_view) || long(m_pos) + width > readSize()) {
            setError("QvDataStream: read out of range");
            return false;
        }
        std::memcpy(bytes, readData() + m_pos, size_t(width));
        m_pos += width;
    }
    if (m_byteOrder != LittleEndian)
        swapBytes(bytes, width);
    return true;
}

QvDataStream& QvDataStream::operator<<(bool v) { return writeFixed<char>(v ? 1 : 0); }

QvDataStream& QvDataStream::operator>>(bool& v)
{
    char byte = 0;
    if (readBytes(&byte, 1))
        v = byte != 0;
    return *this;
}

void QvDataStream::writeCount(int count)
{
    const ByteOrder saved = m_byteOrder;
    m_byteOrder = LittleEndian;
    *this << count;
    m_byteOrder = saved;
}

bool QvDataStream::readCount(int& count)
{
    const ByteOrder saved = m_byteOrder;
    m_byteOrder = LittleEndian;
    *this >> count;
    m_byteOrder = saved;
    return !m_error;
}

void QvDataStream::writeBlock(const void* p, int n, int width)
{
    const char* bytes = static_cast<const char*>(p);
    if (m_byteOrder == LittleEndian || n <= 0) {
        writeRawData(bytes, n * width);
        return;
    }
    QvByteArray swapped(bytes, n * width);
    for (int i = 0; i < n; ++i)
        swapBytes(swapped.data() + i * width, width);
    writeRawData(swapped.constData(), swapped.size());
}

bool QvDataStream::readBlock(void* p, int n, int width)
{
    char* bytes = static_cast<char*>(p);
    const int total = n * width;
    if (total > 0 && readRawData(bytes, total) != total) {
        // Over a file a short block is not caught by the raw read itself.
        if (!m_error)
            setError("QvDataStream: read failed");
        return false;
    }
    if (m_byteOrder != LittleEndian)
        for (int i = 0; i < n; ++i)
            swapBytes(bytes + i * width, width);
    return !m_error;
}

QvDataStream& operator<<(QvDataStream& s, const std::string& v)
{
    writeSized(s, v);
    return s;
}

QvDataStream& operator>>(QvDataStream& s, std::string& v)
{
    readSized(s, v, "QvDataStream: invalid string size", "QvDataStream: string size exceeds available buffer");
    return s;
}

QvDataStream& operator<<(QvDataStream& s, const QvByteArray& v)
{
    writeSized(s, v);
    return s;
}

QvDataStream& operator>>(QvDataStream& s, QvByteArray& v)
{
    readSized(s, v, "QvDataStream: invalid buffer size", "QvDataStream: buffer size exceeds available buffer");
    return s;
}
