/*
 * Parses the head of an HTTP/1.x response, and on its own the field block that requests and
 * responses share. The parsers keep no state between calls: the caller passes all bytes held so
 * far and tries again when more arrive. A positive result is the length consumed, 0 asks for more
 * data and -1 refuses the input. The head parser reads the status line, leaves the fields to the
 * field parser and then checks the headers that frame the body.
 */
#include "QvNet/engine/QvNetHttpHead.h"

#include <cstdint>
#include <cstring>
#include <strings.h>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Field values and reason phrases: blanks, visible characters and obs-text; no controls.
bool isTextChar(char c)
{
    // As a signed char, bytes from 0x80 up would be negative and fail the range test.
    unsigned char u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
}

// Also refuses a lone CR or LF and zero bytes inside a line.
bool isText(const char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!isTextChar(p[i]))
            return false;
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string trimmed(const char* p, size_t n)
{
    size_t b = 0;
    while (b < n && isBlank(p[b]))
        ++b;
    while (n > b && isBlank(p[n - 1]))
        --n;
    return std::string(p + b, n - b);
}

bool nameIs(const QvNetHttpHeader& h, const char* name) { return strcasecmp(h.name.c_str(), name) == 0; }

// The CR LF that ends the line at p, searched within n bytes; null when there is none.
const char* lineEnd(const char* p, size_t n)
{
    // A CR whose LF has not arrived yet counts as no line end.
    return n < 2 ? nullptr : static_cast<const char*>(memmem(p, n, "\r\n", 2));
}

// "HTTP/" digit "." digit SP 3 digits, then nothing or SP and a reason phrase.
bool parseStatusLine(const char* p, size_t n, QvNetHttpHead* head)
{
    // The length test comes first so that the fixed positions up to 11 exist; "HTTP/1.1 101" is
    // exactly 12 characters.
    if (n < 12 || std::memcmp(p, "HTTP/", 5) != 0 || !isDigit(p[5]) || p[6] != '.' || !isDigit(p[7]) || p[8] != ' '
        || !isDigit(p[9]) || !isDigit(p[10]) || !isDigit(p[11]))
        return false;
    // Version 1.1 becomes 11 and 1.0 becomes 10; others, such as 2.0 with 20, are refused.
    const int version = (p[5] - '0') * 10 + (p[7] - '0');
    if (version != 10 && version != 11)
        return false;
    if (n > 12 && (p[12] != ' ' || !isText(p + 13, n - 13)))
        return false;
    head->protocol.assign(p, 8);
    head->status = (p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0');
    head->reason = n > 13 ? std::string(p + 13, n - 13) : std::string();
    return true;
}

// A comma-separated list of equal decimal numbers; `known` carries the value across fields.
bool checkContentLength(const std::string& value, bool* seen, uint64_t* known)
{
    size_t i = 0;
    bool any = false;
    // The <= gives an empty value, or the end after a trailing comma, one more round, where the
    // empty item is refused: "5, 5" passes and "5," does not.
    while (i <= value.size()) {
        size_t end = value.find(',', i);
        if (end == std::string::npos)
            end = value.size();
        std::string item = trimmed(value.data() + i, end - i);
        if (item.empty())
            return false;
        uint64_t v = 0;
        for (char c : item) {
            // Tests before multiplying that v * 10 plus the digit still fits. With v =
            // 1844674407370955161 a 5 gives exactly UINT64_MAX, while a 6 is refused.
            if (!isDigit(c) || v > (UINT64_MAX - uint64_t(c - '0')) / 10)
                return false;
            v = v * 10 + uint64_t(c - '0');
        }
        if (*seen && v != *known)
            return false;
        *seen = true;
        *known = v;
        any = true;
        i = end + 1;
    }
    return any;
}

} // namespace

bool qvNetIsHttpTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c))
        return true;
    // strchr also finds the terminating zero of its string, so a zero byte has to be excluded
    // first.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

const std::string* QvNetHttpHead::header(const std::string& name) const
{
    for (const auto& h : headers)
        if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0)
            return &h.value;
    return nullptr;
}

// Appends to `fields` as it reads, so entries may be there even when the result is 0 or -1. Bad
// lines are refused before the block is complete.
long qvNetParseHttpFields(const char* data, size_t len, size_t maxBytes, std::vector<QvNetHttpHeader>* fields)
{
    const size_t limit = len < maxBytes ? len : maxBytes;
    size_t pos = 0;
    for (;;) {
        const char* end = lineEnd(data + pos, limit - pos);
        // Once maxBytes are held without an end, more data cannot help; below that the rest may
        // still come.
        if (!end)
            return len >= maxBytes ? -1 : 0;
        const char* line = data + pos;
        const size_t n = size_t(end - line);
        pos += n + 2;
        // The blank line counts in the length: "A: b" with its CR LF and the blank line returns 6
        // + 2 = 8.
        if (n == 0)
            return long(pos);
        if (!isText(line, n))
            return -1;
        // A line that starts with a blank continues the previous value, joined by one space: "b"
        // and then "  c" become "b c". With no field before it, there is nothing to continue.
        if (isBlank(line[0])) {
            if (fields->empty())
                return -1;
            std::string more = trimmed(line, n);
            std::string& value = fields->back().value;
            if (!more.empty())
                value += value.empty() ? more : " " + more;
            continue;
        }
        size_t colon = 0;
        while (colon < n && qvNetIsHttpTokenChar(line[colon]))
            ++colon;
        // A blank before the colon is refused too, since it stops the name scan. The value may be
        // empty and may hold more colons.
        if (colon == 0 || colon == n || line[colon] != ':')
            return -1;
        fields->push_back({std::string(line, colon), trimmed(line + colon + 1, n - colon - 1)});
    }
}

long qvNetParseHttpHead(const char* data, size_t len, QvNetHttpHead* head)
{
    *head = QvNetHttpHead();
    // What does not start like a status line is refused before its end arrives.
    if (std::memcmp(data, "HTTP/", len < 5 ? len : 5) != 0)
        return -1;
    // The status line and the fields share one cap: the field parser below gets only what the line
    // has left over.
    const size_t limit = len < QvNetHttpHead::kMaxHeadBytes ? len : QvNetHttpHead::kMaxHeadBytes;
    const char* end = lineEnd(data, limit);
    if (!end)
        return len >= QvNetHttpHead::kMaxHeadBytes ? -1 : 0;
    const size_t lineLen = size_t(end - data) + 2;
    if (!parseStatusLine(data, lineLen - 2, head))
        return -1;
    std::vector<QvNetHttpHeader> fields;
    long n = qvNetParseHttpFields(data + lineLen, len - lineLen, QvNetHttpHead::kMaxHeadBytes - lineLen, &fields);
    // Clears the status line already stored, so an unfinished head does not look like a parsed
    // one.
    if (n <= 0) {
        *head = QvNetHttpHead();
        return n;
    }
    bool lengthSeen = false;
    uint64_t length = 0;
    // Runs over all fields before the list is cut, so a conflicting Content-Length is found even
    // past the number kept.
    for (size_t i = 0; i < fields.size(); ++i) {
        const bool isLength = nameIs(fields[i], "Content-Length");
        if (isLength && !checkContentLength(fields[i].value, &lengthSeen, &length))
            return -1;
        // A framing header that would not be kept would frame the body wrongly.
        if (i >= QvNetHttpHead::kMaxHeaders && (isLength || nameIs(fields[i], "Transfer-Encoding")))
            return -1;
    }
    if (fields.size() > QvNetHttpHead::kMaxHeaders)
        fields.resize(QvNetHttpHead::kMaxHeaders);
    head->headers = std::move(fields);
    // The offset of the first byte after the head.
    return long(lineLen) + n;
}
