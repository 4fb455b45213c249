#include "QvCore/QvByteArray.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvString.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace {

const char kHexDigits[] = "0123456789abcdef";

// The standard alphabet as a lookup table: validation runs over every input byte.
struct Base64Alphabet
{
    bool letter[256] = {};
    constexpr Base64Alphabet()
    {
        for (const char* p = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"; *p; ++p)
            letter[static_cast<unsigned char>(*p)] = true;
    }
};

constexpr Base64Alphabet kBase64Alphabet;

bool isBase64Letter(char c) { return kBase64Alphabet.letter[static_cast<unsigned char>(c)]; }

// Number of final pad characters of well-formed Base64 text, or -1: complete groups of four,
// only alphabet letters, "=" only as one or two final characters.
int base64Padding(const QvByteArray& text)
{
    int size = text.size();
    if (size % 4 != 0)
        return -1;
    int pad = 0;
    while (pad < size && text[size - 1 - pad] == '=')
        ++pad;
    if (pad > 2)
        return -1;
    const char* p = text.constData();
    return std::all_of(p, p + size - pad, isBase64Letter) ? pad : -1;
}

using ByteVector = std::vector<char, QvUnsetBytesAllocator<char>>;

// The vector's own copies and growth move the bytes one by one through the allocator's construct,
// which the sanitized builds check access by access (seconds per few MiB under ThreadSanitizer):
// here they go with memcpy. Grows to n bytes, new ones unset, at least doubling the capacity.
void growBytesTo(ByteVector& bytes, size_t n)
{
    if (n <= bytes.capacity()) {
        bytes.resize(n);
        return;
    }
    ByteVector grown;
    grown.reserve(std::max(n, bytes.capacity() * 2));
    grown.resize(n);
    if (!bytes.empty())
        std::memcpy(grown.data(), bytes.data(), bytes.size());
    bytes.swap(grown);
}

void copyBytes(ByteVector& to, const ByteVector& from)
{
    to.clear();
    growBytesTo(to, from.size());
    if (!from.empty())
        std::memcpy(to.data(), from.data(), from.size());
}

} // namespace

QvByteArray::QvByteArray(const char* p, int len) { append(p, len); }

QvByteArray::QvByteArray(const QvByteArray& other) { copyBytes(m_bytes, other.m_bytes); }
QvByteArray::QvByteArray(QvByteArray&& other) noexcept = default;

QvByteArray& QvByteArray::operator=(const QvByteArray& other)
{
    if (this != &other)
        copyBytes(m_bytes, other.m_bytes);
    return *this;
}
QvByteArray& QvByteArray::operator=(QvByteArray&& other) noexcept = default;
QvByteArray::~QvByteArray() = default;

void QvByteArray::fill(char c) { std::fill(m_bytes.begin(), m_bytes.end(), c); }

void QvByteArray::append(const char* p, int len)
{
    if (len <= 0)
        return;
    const char* start = m_bytes.data();
    bool inside = start && p >= start && p < start + m_bytes.size();
    size_t offset = inside ? static_cast<size_t>(p - start) : 0;
    size_t oldSize = m_bytes.size();
    growBytesTo(m_bytes, oldSize + static_cast<size_t>(len));
    // Growing may move the storage: a source inside the array is found again by its offset.
    std::memmove(m_bytes.data() + oldSize, inside ? m_bytes.data() + offset : p, static_cast<size_t>(len));
}

QvByteArray QvByteArray::mid(int pos, int len) const
{
    int n = size();
    if (len == -1)
        len = n - pos;
    if (pos < 0 || pos > n || len <= 0)
        return QvByteArray();
    if (len > n - pos)
        len = n - pos;
    return QvByteArray(constData() + pos, len);
}

void QvByteArray::remove(int pos, int len)
{
    int n = size();
    if (pos < 0 || len < 1 || pos >= n)
        return;
    if (len >= n - pos) {
        m_bytes.resize(static_cast<size_t>(pos));
        return;
    }
    m_bytes.erase(m_bytes.begin() + pos, m_bytes.begin() + pos + len);
}

QvByteArray QvByteArray::toHex() const
{
    QvByteArray out;
    out.resize(size() * 2);
    char* w = out.data();
    for (char c : m_bytes) {
        unsigned char b = static_cast<unsigned char>(c);
        *w++ = kHexDigits[b >> 4];
        *w++ = kHexDigits[b & 0x0F];
    }
    return out;
}

QvByteArray QvByteArray::toBase64() const
{
    if (isEmpty())
        return QvByteArray();
    QvByteArray out;
    // EVP writes a terminating zero behind the text.
    out.resize(4 * ((size() + 2) / 3) + 1);
    int len = EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(constData()), size());
    out.resize(len);
    return out;
}

QvByteArray QvByteArray::fromBase64(const QvByteArray& text)
{
    if (text.isEmpty())
        return QvByteArray();
    int pad = base64Padding(text);
    QvByteArray out;
    if (pad >= 0) {
        out.resize(text.size() / 4 * 3 + 2);
        int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
            reinterpret_cast<const unsigned char*>(text.constData()), text.size());
        // EVP counts the bytes the pad characters stand for.
        if (len >= pad) {
            out.resize(len - pad);
            return out;
        }
    }
    qvError() << "Base64 decode failed: invalid input";
    return QvByteArray();
}

QvDebug operator<<(QvDebug d, const QvByteArray& bytes)
{
    std::string text = "[";
    int n = bytes.size();
    auto hex = [&](int i) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        text += kHexDigits[b >> 4];
        text += kHexDigits[b & 0x0F];
    };
    if (n <= 30) {
        for (int i = 0; i < n; ++i) {
            if (i)
                text += ' ';
            text += "0x";
            hex(i);
        }
    } else {
        for (int i = 0; i < 15; ++i) {
            hex(i);
            text += ", ";
        }
        text += "... ";
        for (int i = n - 15; i < n; ++i) {
            if (i > n - 15)
                text += ", ";
            hex(i);
        }
    }
    text += "]";
    d.append(text);
    return d;
}

QvByteArray str_toUtf8(const std::string& s) { return QvByteArray(s.data(), static_cast<int>(s.size())); }

std::string str_fromUtf8(const QvByteArray& b) { return std::string(b.constData(), static_cast<size_t>(b.size())); }

QvByteArray str_toLocal(const std::string& utf8) { return str_toUtf8(str_utf8_to_local(utf8)); }

std::string str_fromLocal(const QvByteArray& local) { return str_local_to_utf8(str_fromUtf8(local)); }
