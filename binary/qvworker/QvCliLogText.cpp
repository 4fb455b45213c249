/*
 * Shortens long texts for the agent log. The cutting helpers walk the text with the UTF-8 decoder
 * and measure in bytes, and the line builders flatten the pieces and add the full size when they
 * shorten.
 */
#include "binary/qvworker/QvCliLogText.h"

#include "QvCore/QvLogSink.h"
#include "QvCore/QvUtf8Iterator.h"

namespace {

constexpr int kAgentLogModule = 1;

// The byte offset of the first code point that begins at or after `from`; the text's size
// when none does, and npos when an invalid sequence stops the walk before it.
size_t codepointStartAtOrAfter(const std::string& text, size_t from)
{
    size_t at = 0;
    while (at < text.size() && at < from) {
        char32_t cp = 0;
        int length = 0;
        if (!QvUtf8Iterator::decode(text.data(), text.size(), at, cp, length))
            return std::string::npos;
        at += size_t(length);
    }
    return at;
}

} // namespace

std::string logOneLine(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return out;
}

std::string utf8CutAtByteLimit(const std::string& text, int limit)
{
    // A negative limit would become a huge bound in the cast to size_t and cut nothing.
    if (limit < 0)
        limit = 0;
    if (text.size() <= size_t(limit))
        return text;
    size_t at = 0;
    size_t cut = 0;
    while (at < text.size() && at < size_t(limit)) {
        char32_t cp = 0;
        int length = 0;
        if (!QvUtf8Iterator::decode(text.data(), text.size(), at, cp, length)) {
            cut = at;
            break;
        }
        // cut trails at by one code point, so the last one begun is dropped even when it ends
        // exactly at the limit: six ASCII letters with limit 4 give three.
        cut = at;
        at += size_t(length);
    }
    return text.substr(0, cut);
}

std::string logTextLine(const std::string& name, const std::string& text)
{
    const std::string shown = utf8CutAtByteLimit(text, 200);
    std::string line = name + "[" + std::to_string(text.size()) + " 字节] " + logOneLine(shown);
    if (shown.size() < text.size())
        line += " …";
    return line;
}

std::string logSummary(const std::string& text, int limit)
{
    if (text.size() <= size_t(limit))
        return logOneLine(text);
    // With limit 101 the head gets at most 50 bytes and the tail 51. The text is longer than limit
    // here, so the subtraction below cannot wrap.
    const int headLimit = limit / 2;
    const size_t tailBytes = size_t(limit - headLimit);
    const size_t start = codepointStartAtOrAfter(text, text.size() - tailBytes);
    const std::string tail = start == std::string::npos ? std::string() : text.substr(start);
    return logOneLine(utf8CutAtByteLimit(text, headLimit)) + " … " + logOneLine(tail) + "[共 "
        + std::to_string(text.size()) + " 字节]";
}

void agentLog(const std::string& line) { qvLogWrite(kAgentLogModule, QvLogLevel::Info, line); }
