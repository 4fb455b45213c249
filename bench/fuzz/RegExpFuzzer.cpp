// libFuzzer target for the regular-expression engine: the input is two flag bytes, a pattern,
// a NUL byte and a subject. Built by scripts/fuzz-regexp.sh, not by CMake.
#include "QvCore/QvRegExp.h"
#include "QvCore/QvUtf8Iterator.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Every offset of a match lies inside the subject, and group 0 is never reversed.
void checkMatch(const QvRegExpMatch& m, const std::string& subject, int start)
{
    if (!m.matched) {
        if (m.start != -1 || m.end != -1 || !m.captures.empty())
            __builtin_trap();
        return;
    }
    const int size = int(subject.size());
    if (m.start < 0 || m.start > m.end || m.end > size || m.start < std::min(start, size) - 3)
        __builtin_trap();
    for (const auto& [from, to] : m.captures) {
        if ((from == -1) != (to == -1) || from < -1 || from > size || to > size)
            __builtin_trap();
    }
    for (size_t i = 0; i < m.captures.size(); ++i)
        m.captured(subject, int(i));
}

// A search skips the positions its prefilter rules out: what it finds must be what trying the
// sticky form of the pattern at every code point finds. Runs that hit the budget prove nothing.
void checkSearch(const QvRegExp& search, QvRegExp sticky, const std::string& subject)
{
    const QvRegExpMatch found = search.exec(subject, 0);
    if (found.aborted())
        return;
    sticky.setStepBudget(200000);
    for (size_t pos = 0;;) {
        const QvRegExpMatch m = sticky.exec(subject, int(pos));
        if (m.aborted())
            return;
        if (m.matched || pos >= subject.size()) {
            if (m.matched != found.matched || m.captures != found.captures)
                __builtin_trap();
            return;
        }
        char32_t c;
        int length;
        pos += QvUtf8Iterator::decode(subject.data(), subject.size(), pos, c, length) ? size_t(length) : 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int flags = (data[0] | (data[1] << 8)) & (1 | 2 | 4 | 8 | 16 | 32 | 256);
    const char* text = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2;
    const void* separator = std::memchr(text, 0, length);
    const size_t patternLength = separator ? size_t(static_cast<const char*>(separator) - text) : length;
    const std::string pattern(text, patternLength);
    const std::string subject = separator ? std::string(text + patternLength + 1, length - patternLength - 1) : "";

    QvRegExp re;
    if (!re.compile(pattern, flags)) {
        if (re.errorString().empty() || re.errorString().size() > 127)
            __builtin_trap();
        return 0;
    }
    re.setStepBudget(200000);
    re.test(subject);
    const int middle = int(subject.size() / 2);
    for (int start : {0, middle, int(subject.size()) + 1})
        checkMatch(re.exec(subject, start), subject, start);
    // Walk the matches as a global search does, a bounded number of times.
    int offset = 0;
    for (int i = 0; i < 16; ++i) {
        const QvRegExpMatch m = re.exec(subject, offset);
        checkMatch(m, subject, offset);
        if (!m.matched)
            break;
        offset = m.end > offset ? m.end : offset + 1;
    }
    if (!(flags & QvRegExp::Sticky))
        checkSearch(re, QvRegExp(pattern, flags | QvRegExp::Sticky), subject);
    return 0;
}
