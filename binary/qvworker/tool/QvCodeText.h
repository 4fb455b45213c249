#pragma once

// The text rules every file tool shares: which files count as text, and how a text splits into
// the lines the tools number and show.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// True for a file whose first 16384 bytes hold no zero byte and are well-formed UTF-8 (a sequence
// cut off by the end of the sample counts when its continuation bytes are); an empty file is text,
// one that cannot be opened is not, nor is anything but a regular file (opened without blocking).
bool isTextFile(const std::string& path);

// Without one leading EF BB BF.
std::string stripUtf8Bom(const std::string& text);
// Every "\r\n" becomes "\n"; a lone "\r" stays.
std::string normalizeNewlines(std::string text);
// The lines QvTextLines walks, as copies.
std::vector<std::string> readLines(const std::string& text);

// Walks the lines of a text: a leading byte-order mark is not part of the first line, every "\n"
// ends a line (an empty text and a text ending in "\n" end with an empty line), and a line loses
// one "\r" at its end. Views into the text, which must outlive the walk.
class QvTextLines
{
public:
    explicit QvTextLines(std::string_view text);

    // Moves to the next line; false after the last one.
    bool next();
    std::string_view line() const { return m_text.substr(m_begin, m_end - m_begin); }
    // Line number from 1, and the offsets in the text of the line's first byte, of the end of
    // what line() shows and of the next line's first byte (past the text after the last line).
    int number() const { return m_number; }
    size_t begin() const { return m_begin; }
    size_t end() const { return m_end; }
    size_t nextBegin() const { return m_next; }

private:
    std::string_view m_text;
    size_t m_next = 0; // where the next line starts; past the end once the last line was taken
    size_t m_begin = 0;
    size_t m_end = 0;
    int m_number = 0;
};
