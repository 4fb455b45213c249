#include "binary/qvworker/tool/QvShellPattern.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvUtf8Iterator.h"
#include "binary/qvworker/tool/QvShell.h"

#include <cstring>

namespace qvsh {

namespace {

bool isExtChar(char c) { return c == '?' || c == '*' || c == '+' || c == '@' || c == '!'; }

// The ")" closing the "(" of an extended form at `open`, or null when the pattern ends first.
const char* extendedClose(const char* open)
{
    int depth = 0;
    for (const char* q = open + 1; *q; ++q) {
        if (*q == '\\') {
            if (!q[1])
                return nullptr;
            ++q;
        } else if (*q == '(') {
            ++depth;
        } else if (*q == ')') {
            if (depth == 0)
                return q;
            --depth;
        }
    }
    return nullptr;
}

std::vector<std::string> splitAlternatives(const char* begin, const char* end)
{
    std::vector<std::string> alternatives;
    int depth = 0;
    const char* start = begin;
    for (const char* q = begin; q < end; ++q) {
        if (*q == '\\' && q + 1 < end) {
            ++q;
        } else if (*q == '(') {
            ++depth;
        } else if (*q == ')') {
            depth = depth > 0 ? depth - 1 : 0;
        } else if (*q == '|' && depth == 0) {
            alternatives.emplace_back(start, q);
            start = q + 1;
        }
    }
    alternatives.emplace_back(start, end);
    return alternatives;
}

// The character at `text` (at most `n` bytes): its code point and length. A byte that starts no
// UTF-8 sequence is a character of its own, with a value no code point has.
char32_t characterAt(const char* text, size_t n, size_t& length)
{
    char32_t codepoint = 0;
    int bytes = 1;
    if (static_cast<unsigned char>(*text) < 0x80 || !QvUtf8Iterator::decode(text, n, 0, codepoint, bytes)) {
        length = 1;
        const auto byte = static_cast<unsigned char>(*text);
        return byte < 0x80 ? byte : 0x110000 + byte;
    }
    length = static_cast<size_t>(bytes);
    return codepoint;
}

// One character of a bracket expression at `p`, a backslash making the next one literal.
char32_t bracketItem(const char*& p)
{
    if (*p == '\\' && p[1])
        ++p;
    size_t length = 0;
    const char32_t c = characterAt(p, std::strlen(p), length);
    p += length;
    return c;
}

// A bracket expression at `open` against the character `c`; `after` receives the position past its
// "]". False when it is not closed, which fails the whole match.
bool bracket(const char* open, char32_t c, bool& matched, const char*& after)
{
    const char* p = open + 1;
    const bool negated = *p == '!' || *p == '^';
    if (negated)
        ++p;
    bool hit = false;
    for (bool first = true;; first = false) {
        if (!*p)
            return false;
        if (*p == ']' && !first) {
            after = p + 1;
            break;
        }
        const char32_t low = bracketItem(p);
        if (*p == '-' && p[1] && p[1] != ']') {
            ++p;
            const char32_t high = bracketItem(p);
            hit = hit || (c >= low && c <= high);
        } else {
            hit = hit || c == low;
        }
    }
    matched = hit != negated;
    return true;
}

class Depth
{
public:
    explicit Depth(GlobBudget& budget) : m_budget(budget)
    {
        if (++m_budget.depth > GlobBudget::kMaxDepth && !m_budget.stopped) {
            m_budget.stopped = true;
            m_budget.error = "模式嵌套超过上限: " + std::to_string(GlobBudget::kMaxDepth);
        }
    }
    ~Depth() { --m_budget.depth; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;

private:
    GlobBudget& m_budget;
};

bool extended(char kind, const std::vector<std::string>& alts, const std::string& rest, const char* text, size_t n,
    GlobBudget& budget)
{
    if (kind == '*' || kind == '+')
        return matchRepeat(alts, rest, text, n, kind == '+' ? 1 : 0, budget);
    if (kind == '?' && globMatch(rest.c_str(), text, n, budget))
        return true;
    for (size_t l = kind == '?' ? 1 : 0; l <= n && budget.step(); ++l) {
        const bool alt = matchAnyAlt(alts, text, l, budget);
        if ((kind == '!' ? !alt : alt) && globMatch(rest.c_str(), text + l, n - l, budget))
            return true;
    }
    return false;
}

} // namespace

bool GlobBudget::step()
{
    if (stopped)
        return false;
    ++steps;
    if (steps > stepLimit) {
        stopped = true;
        error = "模式匹配步数超过上限: " + std::to_string(stepLimit);
    } else if (steps % kPollEvery == 0 && interrupted && interrupted()) {
        stopped = true;
    }
    return !stopped;
}

bool globMatch(const char* pattern, const char* text)
{
    GlobBudget budget;
    return globMatch(pattern, text, std::strlen(text), budget);
}

bool globMatch(const char* pattern, const char* text, size_t length, GlobBudget& budget)
{
    const Depth depth(budget);
    const char* p = pattern;
    size_t n = length;
    while (budget.step()) {
        if (!*p)
            return n == 0;
        if (isExtChar(*p) && p[1] == '(') {
            if (const char* close = extendedClose(p + 1))
                return extended(*p, splitAlternatives(p + 2, close), close + 1, text, n, budget);
        }
        if (*p == '*') {
            // Further plain stars add nothing; one that opens a group is the group's.
            for (++p; *p == '*' && !(p[1] == '(' && extendedClose(p + 1)); ++p) {}
            if (!*p)
                return true;
            for (size_t k = 0; k <= n && budget.step(); k += k < n ? characterLength(text + k, n - k) : 1) {
                if (globMatch(p, text + k, n - k, budget))
                    return true;
            }
            return false;
        }
        if (n == 0)
            return false;
        size_t length = 1;
        if (*p == '[') {
            bool matched = false;
            if (!bracket(p, characterAt(text, n, length), matched, p) || !matched)
                return false;
        } else if (*p == '?') {
            characterAt(text, n, length);
            ++p;
        } else if (*p == '\\' && p[1]) {
            if (p[1] != *text)
                return false;
            p += 2;
        } else if (*p == *text) {
            ++p;
        } else {
            return false;
        }
        text += length;
        n -= length;
    }
    return false;
}

size_t characterLength(const char* text, size_t n)
{
    size_t length = 1;
    characterAt(text, n, length);
    return length;
}

bool matchAnyAlt(const std::vector<std::string>& alternatives, const char* text, size_t length, GlobBudget& budget)
{
    for (const std::string& alt : alternatives) {
        if (globMatch(alt.c_str(), text, length, budget))
            return true;
    }
    return false;
}

bool matchRepeat(const std::vector<std::string>& alternatives, const std::string& rest, const char* text, size_t length,
    size_t atLeastOne, GlobBudget& budget)
{
    // An alternative that matches the empty text is a piece of no length, which any count needs.
    if ((!atLeastOne || matchAnyAlt(alternatives, text, 0, budget)) && globMatch(rest.c_str(), text, length, budget))
        return true;
    // Positions reached after whole pieces, walked in order: no recursion per piece, so a long text
    // of short pieces cannot run the stack out. Alternatives of fixed lengths need only those
    // lengths tried, which keeps `+(ab)` linear.
    bool fixedOnly = true;
    std::vector<size_t> lengths;
    for (const std::string& alt : alternatives) {
        const size_t fixed = globFixedLength(alt);
        if (fixed == std::string::npos) {
            fixedOnly = false;
            break;
        }
        if (fixed > 0)
            lengths.push_back(fixed);
    }
    std::vector<char> reached(length + 1, 0);
    reached[0] = 1;
    // One more piece from `at` of `i` bytes; true when the tail then matches.
    auto piece = [&](size_t at, size_t i) {
        if (at + i > length || reached[at + i] || !matchAnyAlt(alternatives, text + at, i, budget))
            return false;
        reached[at + i] = 1;
        return globMatch(rest.c_str(), text + at + i, length - at - i, budget);
    };
    for (size_t at = 0; at < length && !budget.stopped; ++at) {
        if (!reached[at])
            continue;
        if (fixedOnly) {
            for (const size_t i : lengths)
                if (budget.step() && piece(at, i))
                    return true;
        } else {
            for (size_t i = 1; at + i <= length && budget.step(); ++i)
                if (piece(at, i))
                    return true;
        }
    }
    return false;
}

size_t globFixedLength(const std::string& pattern)
{
    // "?" and brackets take one character, whose bytes vary.
    size_t count = 0;
    for (const char* p = pattern.c_str(); *p; ++count) {
        if (*p == '*' || *p == '?' || *p == '[' || (isExtChar(*p) && p[1] == '(' && extendedClose(p + 1)))
            return std::string::npos;
        p += *p == '\\' && p[1] ? 2 : 1;
    }
    return count;
}

bool globCanMatch(const std::string& pattern)
{
    // Every element outside an extended group must match in turn, and an unclosed `[` never does.
    for (const char* p = pattern.c_str(); *p;) {
        if (isExtChar(*p) && p[1] == '(') {
            if (const char* close = extendedClose(p + 1)) {
                p = close + 1;
                continue;
            }
        }
        if (*p == '[') {
            bool ignored = false;
            const char* after = nullptr;
            if (!bracket(p, 'x', ignored, after))
                return false;
            p = after;
        } else {
            p += *p == '\\' && p[1] ? 2 : 1;
        }
    }
    return true;
}

} // namespace qvsh

qvsh::GlobBudget QvShell::matchBudget() const
{
    qvsh::GlobBudget budget;
    budget.interrupted = [this] { return interruptRequested(); };
    return budget;
}

std::string QvShell::matchStopMessage(const qvsh::GlobBudget& budget) const
{
    if (!budget.stopped)
        return {};
    if (!budget.error.empty())
        return budget.error;
    return cancelled.load() ? "命令已被取消" : "命令超时, 已被终止";
}

void QvShell::noteMatchStop(const qvsh::GlobBudget& budget)
{
    // A cancel or deadline fails the command being expanded, so it does not run with half its words.
    if (expandError.empty())
        expandError = matchStopMessage(budget);
}

std::vector<std::string> QvShell::expandPathname(const std::string& field)
{
    const size_t slash = field.rfind('/');
    const std::string dirPart = slash == std::string::npos ? std::string() : field.substr(0, slash);
    const std::string namePattern = slash == std::string::npos ? field : field.substr(slash + 1);
    const std::string listed = slash == std::string::npos ? std::string(".") : dirPart.empty() ? "/" : dirPart;
    qvsh::GlobBudget budget = matchBudget();
    std::vector<std::string> results;
    // Such a field (the test command `[` above all) would list the directory for nothing.
    if (!qvsh::globCanMatch(namePattern))
        return optNullglob ? results : std::vector<std::string>{field};
    // A directory that may not be read is not listed either: a secret's names stay unknown.
    std::string refusal;
    if (!zonePermits(absolutePath(listed), false, refusal))
        return optNullglob ? results : std::vector<std::string>{field};
    const QvDir dir(absolutePath(listed));
    for (const QvFileInfo& entry :
        dir.entryInfoList(QvDir::FilterFiles | QvDir::FilterDirs | QvDir::FilterNoDots, QvDir::SortName)) {
        const std::string name = entry.fileName();
        if (!budget.step())
            break;
        if (qvsh::globMatch(namePattern.c_str(), name.c_str(), name.size(), budget))
            results.push_back(slash == std::string::npos ? name : dirPart + "/" + name);
    }
    if (budget.stopped) {
        noteMatchStop(budget);
        return {};
    }
    if (results.empty() && !optNullglob)
        results.push_back(field);
    return results;
}
