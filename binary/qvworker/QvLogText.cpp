/*
 * Shapes text for one-line output and writes lines to the agent log. Both shortening functions
 * walk the text from its first byte, one code point at a time, so that a cut falls on a code point
 * boundary instead of inside a multi-byte character. They measure and cut the raw text first and
 * replace its line breaks afterwards.
 */
#include "binary/qvworker/QvLogText.h"

#include "QvCore/QvLogSink.h"
#include "QvCore/QvUtf8Iterator.h"

namespace {

constexpr int kAgentLogModule = 1;

// Calls step(start) for each code point from the start while it returns true; false when an
// invalid sequence stopped the walk, with stop at its start.
template <typename Step>
bool walkUtf8(const std::string& text, Step step, size_t& stop)
{
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t codepoint = 0;
        int length = 0;
        if (!QvUtf8Iterator::decode(text.data(), text.size(), pos, codepoint, length)) {
            stop = pos;
            return false;
        }
        if (!step(pos))
            break;
        pos += size_t(length);
    }
    stop = pos;
    return true;
}

} // namespace

std::string logOneLine(std::string text)
{
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return text;
}

std::string utf8CutAtByteLimit(const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    // With limit 3, "abcd" gives starts 0, 1 and 2, so cut ends at 2 and "ab" is returned.
    size_t cut = 0;
    size_t stop = 0;
    const bool whole = walkUtf8(
        text,
        [&](size_t start) {
            if (start >= limit)
                return false;
            cut = start;
            return true;
        },
        stop);
    // The walk decodes before it asks step, so it can also fail at or past limit; only a failure
    // before limit moves the cut.
    return text.substr(0, !whole && stop < limit ? stop : cut);
}

std::string logSummary(const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return logOneLine(text);
    // The tail gets the larger half: limit 5 leaves 2 bytes for the head and 3 for the tail. An
    // invalid sequence before from leaves the tail empty.
    const size_t from = text.size() - (limit - limit / 2);
    size_t stop = 0;
    const bool reached = walkUtf8(
        text, [&](size_t start) { return start < from; }, stop);
    const std::string tail = reached && stop < text.size() ? text.substr(stop) : std::string();
    return logOneLine(utf8CutAtByteLimit(text, limit / 2)) + " … " + logOneLine(tail) + "[共 "
        + std::to_string(text.size()) + " 字节]";
}

std::string logTextLine(const std::string& name, const std::string& text)
{
    const std::string shown = utf8CutAtByteLimit(text, 200);
    std::string line = name + "[" + std::to_string(text.size()) + " 字节] " + logOneLine(shown);
    if (shown.size() < text.size())
        line += " …";
    return line;
}

void agentLog(const std::string& line) { qvLogWrite(kAgentLogModule, QvLogLevel::Info, line); }
