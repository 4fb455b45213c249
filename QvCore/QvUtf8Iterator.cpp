/*
 * Walks UTF-8 bytes by index and converts both ways between bytes and code points. Reading and
 * stepping both go through decode, which judges one sequence at a byte position, so a step moves
 * over a whole sequence or to the end. The step counter is kept apart from the index.
 */
#include "QvCore/QvUtf8Iterator.h"

QvUtf8Iterator::QvUtf8Iterator(const std::string& text) : m_data(text.data()), m_size(text.size()) {}

// Clamps to the range from 0 to the text size. The index is not aligned to the start of a
// sequence, and the step counter stays as it was.
void QvUtf8Iterator::seek(int index)
{
    m_index = index < 0 ? 0 : (static_cast<size_t>(index) > m_size ? m_size : static_cast<size_t>(index));
}

char32_t QvUtf8Iterator::codepoint() const
{
    char32_t cp;
    int len;
    decode(m_data, m_size, m_index, cp, len);
    return cp;
}

int QvUtf8Iterator::byteLength() const
{
    char32_t cp;
    int len;
    decode(m_data, m_size, m_index, cp, len);
    return len;
}

QvUtf8Iterator& QvUtf8Iterator::operator++()
{
    char32_t cp;
    int len;
    // A bad sequence ends the walk: the index jumps to the end.
    m_index = decode(m_data, m_size, m_index, cp, len) ? m_index + static_cast<size_t>(len) : m_size;
    // Bad steps count too: the bytes 61 FF 62 give 2, since the walk ends at FF.
    ++m_count;
    return *this;
}

bool QvUtf8Iterator::decode(const char* data, size_t len, size_t pos, char32_t& codepoint, int& length)
{
    codepoint = 0xFFFD;
    length = 1;
    if (pos >= len)
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data) + pos;
    unsigned char b = p[0];
    if (b < 0x80) {
        codepoint = b;
        return true;
    }
    int extra;
    char32_t cp;
    if ((b & 0xE0) == 0xC0) {
        extra = 1;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3;
        cp = b & 0x07;
    } else {
        return false;
    }
    // The lead byte and its continuation bytes must all fit: with extra 2, at least three bytes
    // must remain.
    if (len - pos <= static_cast<size_t>(extra))
        return false;
    for (int i = 1; i <= extra; ++i) {
        if (!isContinuation(p[i]))
            return false;
        // Each continuation byte adds six low bits: E4 BD A0 goes through 0x4 and 0x13D to 0x4F60.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    codepoint = cp;
    length = extra + 1;
    return true;
}

void QvUtf8Iterator::encode(char32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Splits the value into four, six and six bits: U+20AC becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int QvUtf8Iterator::countCodepoints(const std::string& text)
{
    QvUtf8Iterator it(text);
    while (it.isValid())
        ++it;
    return it.codepointCount();
}
