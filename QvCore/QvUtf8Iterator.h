#pragma once

#include <cstddef>
#include <string>

// Walks UTF-8 text one code point at a time; owns the system's UTF-8 decoder and encoder.
// The text is not copied: it must outlive the iterator and stay unchanged.
class QvUtf8Iterator
{
public:
    explicit QvUtf8Iterator(const std::string& text);

    bool isValid() const { return m_index < m_size; }
    explicit operator bool() const { return isValid(); }
    int byteIndex() const { return static_cast<int>(m_index); }
    int size() const { return static_cast<int>(m_size); }
    int codepointCount() const { return m_count; }

    void seek(int index);
    char32_t codepoint() const;
    int byteLength() const;
    QvUtf8Iterator& operator++();

    // Structural decode of one sequence at pos: overlong forms, surrogates and values above
    // U+10FFFF pass. A bad sequence gives U+FFFD, length 1 and false.
    static bool decode(const char* data, size_t len, size_t pos, char32_t& codepoint, int& length);
    // Appends the UTF-8 form of codepoint without validation.
    static void encode(char32_t codepoint, std::string& out);
    static int countCodepoints(const std::string& text);
    // A byte that continues a sequence, never one that starts a code point.
    static bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

private:
    const char* m_data;
    size_t m_size;
    size_t m_index = 0;
    int m_count = 0;
};
