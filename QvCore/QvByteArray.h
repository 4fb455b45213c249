#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

class QvDebug;

// Leaves the bytes a vector grows by unset: append and reads overwrite them at once, and resize
// sets them itself.
template <typename T>
struct QvUnsetBytesAllocator : std::allocator<T>
{
    template <typename U>
    struct rebind
    {
        using other = QvUnsetBytesAllocator<U>;
    };
    QvUnsetBytesAllocator() = default;
    template <typename U>
    QvUnsetBytesAllocator(const QvUnsetBytesAllocator<U>&) noexcept
    {}
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The system's byte buffer: one growable vector of bytes with deep copies, signed 32-bit sizes
// and no terminating zero byte (data() is never a C string).
class QvByteArray
{
public:
    QvByteArray() = default;
    QvByteArray(const char* p, int len);
    // Out of line, so that every caller copies and frees the bytes with the library's optimised
    // code: an unoptimised caller's copy of the vector's code walks them one by one.
    QvByteArray(const QvByteArray& other);
    QvByteArray(QvByteArray&& other) noexcept;
    QvByteArray& operator=(const QvByteArray& other);
    QvByteArray& operator=(QvByteArray&& other) noexcept;
    ~QvByteArray();

    void swap(QvByteArray& other) { m_bytes.swap(other.m_bytes); }

    bool isEmpty() const { return m_bytes.empty(); }
    int size() const { return static_cast<int>(m_bytes.size()); }
    // New bytes are zero.
    void resize(int n) { m_bytes.resize(static_cast<size_t>(n), '\0'); }
    void resize(int n, char c) { m_bytes.resize(static_cast<size_t>(n), c); }
    void fill(char c);
    void reserve(int n) { m_bytes.reserve(static_cast<size_t>(n)); }
    int capacity() const { return static_cast<int>(m_bytes.capacity()); }
    // Grows by n bytes left unset, for a read to fill, and returns where they begin; a
    // resize afterwards drops what the read did not fill.
    char* appendUnset(int n)
    {
        const size_t size = m_bytes.size();
        m_bytes.resize(size + static_cast<size_t>(n));
        return m_bytes.data() + size;
    }
    void clear() { m_bytes.clear(); }

    char* data() { return m_bytes.data(); }
    const char* data() const { return m_bytes.data(); }
    const char* constData() const { return m_bytes.data(); }
    char* begin() { return m_bytes.data(); }
    char* end() { return m_bytes.data() + m_bytes.size(); }
    const char* begin() const { return m_bytes.data(); }
    const char* end() const { return m_bytes.data() + m_bytes.size(); }
    char& operator[](int i) { return m_bytes[static_cast<size_t>(i)]; }
    char operator[](int i) const { return m_bytes[static_cast<size_t>(i)]; }

    void push_back(char c) { m_bytes.push_back(c); }
    // The source may lie inside this array.
    void append(const char* p, int len);
    void append(const QvByteArray& other) { append(other.constData(), other.size()); }

    QvByteArray mid(int pos, int len = -1) const;
    QvByteArray left(int n) const { return mid(0, n); }
    void remove(int pos, int len);

    QvByteArray toHex() const;
    QvByteArray toBase64() const;
    // Strict standard Base64 with "=" padding; invalid input logs an error and gives an empty array.
    static QvByteArray fromBase64(const QvByteArray& text);

    bool operator==(const QvByteArray& other) const { return m_bytes == other.m_bytes; }
    bool operator!=(const QvByteArray& other) const { return m_bytes != other.m_bytes; }
    bool operator<(const QvByteArray& other) const { return m_bytes < other.m_bytes; }

private:
    std::vector<char, QvUnsetBytesAllocator<char>> m_bytes;
};

QvDebug operator<<(QvDebug d, const QvByteArray& bytes);

QvByteArray str_toUtf8(const std::string& s);
std::string str_fromUtf8(const QvByteArray& b);
QvByteArray str_toLocal(const std::string& utf8);
std::string str_fromLocal(const QvByteArray& local);
