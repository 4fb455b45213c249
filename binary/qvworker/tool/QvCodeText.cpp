/*
 * Judges from a file's first bytes whether it is text, and cuts text into numbered lines.
 * isTextFile fills a sample and hands it to isUtf8Sample, which gives up at the first zero or
 * ill-formed byte. QvTextLines only keeps offsets into the caller's text, and next() has to return
 * true before line() and the offsets describe a line. readLines copies the lines of that same
 * walk.
 */
#include "binary/qvworker/tool/QvCodeText.h"

#include "QvCore/QvString.h"

#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kTextSample = 16384;

bool startsWithBom(std::string_view text) { return text.size() > 2 && text.compare(0, 3, "\xEF\xBB\xBF") == 0; }

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Well-formed UTF-8 after the Unicode standard's table; a sequence cut off by the end of the
// sample is judged only by its continuation bytes.
bool isUtf8Sample(const unsigned char* s, size_t n)
{
    constexpr uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
    size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes without a zero byte at a time: most of a source file.
        if (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, s + i, 8);
            // With every high bit clear, taking 1 from each byte sets a high bit only when some
            // byte is zero (0x00 - 0x01 borrows to 0xFF). Such a word goes through the byte steps
            // below, which reject the zero.
            if ((word & kHigh) == 0 && ((word - kOnes) & kHigh) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = s[i];
        if (c == 0)
            return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t more;
        // Range of the second byte, narrowed for four lead bytes: E0 and F0 shut out overlong
        // forms, ED the surrogates, F4 values above U+10FFFF. E0 80 80 fails because 80 is below
        // A0.
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        // With E4 at 16382 and B8 at 16383, i + 2 equals n = 16384: only B8 can be checked, and
        // s[i + 2] would lie outside the sample.
        if (i + more >= n) {
            for (size_t k = i + 1; k < n; ++k) {
                if (!isContinuation(s[k]))
                    return false;
            }
            return true;
        }
        if (s[i + 1] < low || s[i + 1] > high)
            return false;
        for (size_t k = 2; k <= more; ++k) {
            if (!isContinuation(s[i + k]))
                return false;
        }
        i += more + 1;
    }
    return true;
}

} // namespace

bool isTextFile(const std::string& path)
{
    // Without O_NONBLOCK, a FIFO with no writer would hang the open before fstat could turn it
    // away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    unsigned char sample[kTextSample];
    size_t size = 0;
    bool failed = false;
    while (size < kTextSample) {
        const ssize_t n = ::read(fd, sample + size, kTextSample - size);
        if (n == 0)
            break;
        if (n < 0) {
            failed = true;
            break;
        }
        size += size_t(n);
    }
    ::close(fd);
    return !failed && isUtf8Sample(sample, size);
}

QvTextLines::QvTextLines(std::string_view text) : m_text(text)
{
    if (startsWithBom(text))
        m_next = 3;
}

bool QvTextLines::next()
{
    // m_next == size still yields a line: "a\n" gives "a", then an empty line at offset 2, which
    // moves m_next to 3 and ends the walk.
    if (m_next > m_text.size())
        return false;
    m_begin = m_next;
    const void* nl =
        m_begin < m_text.size() ? std::memchr(m_text.data() + m_begin, '\n', m_text.size() - m_begin) : nullptr;
    m_end = nl ? size_t(static_cast<const char*>(nl) - m_text.data()) : m_text.size();
    // Set before the "\r" is dropped, or the next line would start too early: in "ab\r\ncd" m_next
    // becomes 4, then m_end goes from 3 to 2.
    m_next = m_end + 1;
    if (m_end > m_begin && m_text[m_end - 1] == '\r')
        --m_end;
    ++m_number;
    return true;
}

std::string stripUtf8Bom(const std::string& text)
{
    if (startsWithBom(text))
        return text.substr(3);
    return text;
}

std::string normalizeNewlines(std::string text)
{
    str_replace(text, "\r\n", "\n");
    return text;
}

std::vector<std::string> readLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (QvTextLines walk(text); walk.next();)
        lines.emplace_back(walk.line());
    return lines;
}
