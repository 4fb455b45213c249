#pragma once

#include "QvCore/QvByteArray.h"

#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

class QvFile;

namespace Qv {
enum OpenMode { ReadOnly = 1, WriteOnly = 2, ReadWrite = 3 };
}

// Binary serialiser over a QvByteArray or an open QvFile. Fixed-width values in the stream's byte
// order; vector and map counts always little-endian. The first failure is sticky: every later
// operation does nothing until clearError().
class QvDataStream
{
public:
    enum ByteOrder { LittleEndian = 0, BigEndian = 1 };

    explicit QvDataStream(QvFile* file);
    explicit QvDataStream(const QvByteArray* array);
    QvDataStream(QvByteArray* array, Qv::OpenMode mode);
    // Reads these bytes in place; they must outlive the stream.
    QvDataStream(const char* data, int len);
    ~QvDataStream();
    QvDataStream(const QvDataStream&) = delete;
    QvDataStream& operator=(const QvDataStream&) = delete;

    void setByteOrder(ByteOrder order) { m_byteOrder = order; }
    ByteOrder byteOrder() const { return m_byteOrder; }

    void setError(const std::string& text);
    void clearError();
    bool hasError() const { return m_error; }
    std::string errorString() const { return m_errorText; }
    void setMaxSize(long n) { m_maxSize = n; }
    // Whether n more bytes can be read; over a file, the bytes between the position and the end.
    bool checkReadCapacity(long n) const;

    int writeRawData(const char* p, int len);
    int readRawData(char* p, int len);
    // Moves forward by n bytes; a negative n is refused with an error and does not move.
    void skipRawData(int n);

    QvDataStream& operator<<(bool v);
    QvDataStream& operator<<(char v) { return writeFixed(v); }
    QvDataStream& operator<<(signed char v) { return writeFixed(v); }
    QvDataStream& operator<<(unsigned char v) { return writeFixed(v); }
    QvDataStream& operator<<(short v) { return writeFixed(v); }
    QvDataStream& operator<<(unsigned short v) { return writeFixed(v); }
    QvDataStream& operator<<(int v) { return writeFixed(v); }
    QvDataStream& operator<<(unsigned int v) { return writeFixed(v); }
    QvDataStream& operator<<(long v) { return writeFixed(v); }
    QvDataStream& operator<<(unsigned long v) { return writeFixed(v); }
    QvDataStream& operator<<(float v) { return writeFixed(v); }
    QvDataStream& operator<<(double v) { return writeFixed(v); }

    QvDataStream& operator>>(bool& v);
    QvDataStream& operator>>(char& v) { return readFixed(v); }
    QvDataStream& operator>>(signed char& v) { return readFixed(v); }
    QvDataStream& operator>>(unsigned char& v) { return readFixed(v); }
    QvDataStream& operator>>(short& v) { return readFixed(v); }
    QvDataStream& operator>>(unsigned short& v) { return readFixed(v); }
    QvDataStream& operator>>(int& v) { return readFixed(v); }
    QvDataStream& operator>>(unsigned int& v) { return readFixed(v); }
    QvDataStream& operator>>(long& v) { return readFixed(v); }
    QvDataStream& operator>>(unsigned long& v) { return readFixed(v); }
    QvDataStream& operator>>(float& v) { return readFixed(v); }
    QvDataStream& operator>>(double& v) { return readFixed(v); }

    // The count of vectors and maps: a signed 32-bit value that is always little-endian.
    void writeCount(int count);
    bool readCount(int& count);

    // Writes n elements of width w in the stream's byte order; reads them back into p.
    void writeBlock(const void* p, int n, int width);
    bool readBlock(void* p, int n, int width);

private:
    template <typename T>
    QvDataStream& writeFixed(T v)
    {
        char bytes[sizeof(T)];
        std::memcpy(bytes, &v, sizeof(T));
        writeBytes(bytes, int(sizeof(T)));
        return *this;
    }
    template <typename T>
    QvDataStream& readFixed(T& v)
    {
        char bytes[sizeof(T)];
        if (readBytes(bytes, int(sizeof(T))))
            std::memcpy(&v, bytes, sizeof(T));
        return *this;
    }
    // One fixed-width value: swapped to the byte order, then to the file or the array.
    void writeBytes(char* bytes, int width);
    bool readBytes(char* bytes, int width);
    // Bytes left to read; -1 when unknown.
    long bytesLeft() const;
    // The bytes being read: the array's as they are now (it may grow while written), or the view.
    const char* readData() const { return m_view ? m_viewData : m_readArray->constData(); }
    int readSize() const { return m_view ? m_viewSize : m_readArray->size(); }

    int m_pos = 0;
    ByteOrder m_byteOrder = LittleEndian;
    QvByteArray* m_array = nullptr;
    const QvByteArray* m_readArray = nullptr;
    const char* m_viewData = nullptr;
    int m_viewSize = 0;
    bool m_view = false;
    QvFile* m_file = nullptr;
    bool m_error = false;
    std::string m_errorText;
    long m_maxSize = -1;
};

QvDataStream& operator<<(QvDataStream& s, const std::string& v);
QvDataStream& operator>>(QvDataStream& s, std::string& v);
QvDataStream& operator<<(QvDataStream& s, const QvByteArray& v);
QvDataStream& operator>>(QvDataStream& s, QvByteArray& v);

namespace QvDataStreamDetail {
template <typename T>
constexpr bool isBlock = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;
}

template <typename T>
QvDataStream& operator<<(QvDataStream& s, const std::vector<T>& v)
{
    if (s.hasError())
        return s;
    s.writeCount(int(v.size()));
    if constexpr (QvDataStreamDetail::isBlock<T>) {
        s.writeBlock(v.data(), int(v.size()), int(sizeof(T)));
    } else {
        for (const T& item : v)
            s << item;
    }
    return s;
}

template <typename T>
QvDataStream& operator>>(QvDataStream& s, std::vector<T>& v)
{
    int count = 0;
    if (s.hasError() || !s.readCount(count))
        return s;
    if (count < 0) {
        s.setError("QvDataStream: invalid vector size");
        return s;
    }
    if constexpr (QvDataStreamDetail::isBlock<T>) {
        if (!s.checkReadCapacity(long(count) * long(sizeof(T)))) {
            v.clear();
            s.setError("QvDataStream: vector size exceeds available buffer");
            return s;
        }
        v.resize(size_t(count));
        if (!s.readBlock(v.data(), count, int(sizeof(T))))
            v.clear();
    } else {
        // No reserve from the count: a damaged count must not allocate what the data cannot fill.
        for (int i = 0; i < count; ++i) {
            T item{};
            s >> item;
            if (s.hasError()) {
                v.clear();
                return s;
            }
            v.push_back(std::move(item));
        }
    }
    return s;
}

template <typename K, typename V, typename C>
QvDataStream& operator<<(QvDataStream& s, const std::map<K, V, C>& m)
{
    if (s.hasError())
        return s;
    s.writeCount(int(m.size()));
    for (const auto& entry : m)
        s << entry.first << entry.second;
    return s;
}

template <typename K, typename V, typename C>
QvDataStream& operator>>(QvDataStream& s, std::map<K, V, C>& m)
{
    int count = 0;
    if (s.hasError() || !s.readCount(count))
        return s;
    if (count < 0) {
        s.setError("QvDataStream: invalid map size");
        return s;
    }
    for (int i = 0; i < count; ++i) {
        K key{};
        V value{};
        s >> key >> value;
        if (s.hasError())
            return s;
        m.emplace(std::move(key), std::move(value));
    }
    return s;
}
