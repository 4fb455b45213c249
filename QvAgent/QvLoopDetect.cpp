/*
 * Decides whether an agent run is going in circles. For tool calls, step() reduces each finished
 * call to a signature and a result hash, appends them to a bounded history and counts backwards
 * from the newest entry. For streamed text, check() waits until a source has grown enough,
 * normalises the line ends of its tail and runs up to four checks (lines, paragraphs, fixed
 * periods, overlapping phrases), stopping at the first that trips. The tool detector stays latched
 * after a trip until reset(); the text detector keeps only the examined length per source, so
 * grown text may trip again.
 */
#include "QvAgent/QvLoopDetect.h"

#include "QvJson/QvJsonParse.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace {

// Must equal the default argument of qvFnv1a64: phraseHashes starts its groups of four from this
// constant and its leftover phrases from the default, and equal phrases have to hash alike on both
// ways.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr const char* kEllipsis = "…";
// Counted in code points, not bytes; the ellipsis comes on top.
constexpr int kSampleChars = 80;

bool isCollapsible(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A run of blanks is only remembered, and written as one space when a further character follows.
// Leading and trailing white space therefore disappears: "  a \n b " becomes "a b".
std::string collapseSpaces(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool pending = false;
    for (char c : text) {
        if (isCollapsible(c)) {
            pending = !out.empty();
            continue;
        }
        if (pending)
            out += ' ';
        pending = false;
        out += c;
    }
    return out;
}

// FastWriter ends its text with a line end, which is cut off here so that nested values join
// without breaks.
std::string compactScalar(const Json::Value& value)
{
    Json::FastWriter writer;
    std::string text = writer.write(value);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Writes a value recursively with sorted keys, so {"b":1, "a":2} and {"a":2,"b":1} both give
// {"a":2,"b":1}. Array elements keep their order, since there order is part of the meaning. The
// text serves comparison, not parsing.
void normalizeJson(const Json::Value& value, std::string& out)
{
    if (value.isObject()) {
        std::vector<std::string> keys = value.getMemberNames();
        std::sort(keys.begin(), keys.end());
        out += '{';
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i)
                out += ',';
            out += '"';
            out += keys[i];
            out += "\":";
            normalizeJson(value[keys[i]], out);
        }
        out += '}';
    } else if (value.isArray()) {
        out += '[';
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            if (i)
                out += ',';
            normalizeJson(value[i], out);
        }
        out += ']';
    } else {
        out += compactScalar(value);
    }
}

// Byte offsets of the code points of a text: unit i spans [at[i], at[i + 1]). A lead byte with
// its continuation bytes is one unit; every other byte stands alone.
std::vector<uint32_t> splitUtf8(std::string_view text)
{
    std::vector<uint32_t> at;
    at.reserve(text.size() + 1);
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        at.push_back(uint32_t(i));
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t more = 0;
        if ((c & 0xE0) == 0xC0)
            more = 1;
        else if ((c & 0xF0) == 0xE0)
            more = 2;
        else if ((c & 0xF8) == 0xF0)
            more = 3;
        // A sequence cut off by the end of the text, or one with a wrong continuation byte, is not
        // whole; its lead byte then counts as one unit, so the loop moves on by at least one byte.
        bool whole = more > 0 && i + more < n;
        for (size_t k = 1; whole && k <= more; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        i += whole ? more + 1 : 1;
    }
    // The closing offset gives the last unit its end and keeps count() from wrapping: an empty
    // text yields one offset and zero units.
    at.push_back(uint32_t(n));
    return at;
}

// A text split into units, viewed unit by unit.
struct Units
{
    explicit Units(std::string_view t) : text(t), at(splitUtf8(t)) {}
    size_t count() const { return at.size() - 1; }
    std::string_view unit(size_t i) const { return text.substr(at[i], at[i + 1] - at[i]); }
    // The bytes of units [from, from + len).
    std::string_view range(size_t from, size_t len) const { return text.substr(at[from], at[from + len] - at[from]); }

    // A view, not a copy: the string behind it must outlive this object and the views cut from it.
    std::string_view text;
    std::vector<uint32_t> at;
};

bool isBlankUnit(std::string_view u) { return u.size() == 1 && isCollapsible(u[0]); }

// Whether units [from, from + len) hold at most one distinct unit besides blanks and line ends.
bool atMostOneDistinct(const Units& units, size_t from, size_t len)
{
    // Units are never empty, so an empty view can mean that none was seen yet.
    std::string_view seen;
    for (size_t i = from; i < from + len; ++i) {
        std::string_view u = units.unit(i);
        if (isBlankUnit(u))
            continue;
        if (seen.empty())
            seen = u;
        else if (u != seen)
            return false;
    }
    return true;
}

// Cuts between code points, never inside one: 80 units come back unchanged, 81 become the first 80
// plus the ellipsis.
std::string truncateChars(std::string_view text)
{
    Units units(text);
    if (units.count() <= size_t(kSampleChars))
        return std::string(text);
    return std::string(units.range(0, kSampleChars)) + kEllipsis;
}

std::string_view trimLine(std::string_view line)
{
    size_t b = 0, e = line.size();
    while (b < e && isCollapsible(line[b]))
        ++b;
    while (e > b && isCollapsible(line[e - 1]))
        --e;
    return line.substr(b, e - b);
}

// Drops the \r of a \r\n pair and turns a lone \r into \n, so "a\r\nb\rc" becomes "a\nb\nc" and
// the later checks need to know one line end only.
std::string normalizeLineEnds(std::string_view tail)
{
    std::string out;
    out.reserve(tail.size());
    for (size_t i = 0; i < tail.size(); ++i) {
        if (tail[i] != '\r')
            out += tail[i];
        else if (i + 1 >= tail.size() || tail[i + 1] != '\n')
            out += '\n';
    }
    return out;
}

// The result holds at least one line, and a text ending in \n gets an empty last one. The views
// point into the text, which must stay alive and unchanged.
std::vector<std::string_view> splitLineViews(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t at = 0;
    for (;;) {
        size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(at));
            return lines;
        }
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
}

// Counts how often the last non-blank line stands directly above itself. A blank line in between
// ends the run; such repeats are left to paragraphCheck. Like the other checks, it writes to the
// event only when it trips, so a failed check leaves nothing behind for the next.
bool lineCheck(const std::vector<std::string_view>& lines, int limit, QvTextLoopEvent& ev)
{
    size_t last = lines.size();
    while (last > 0 && trimLine(lines[last - 1]).empty())
        --last;
    if (last == 0)
        return false;
    const std::string_view reference = trimLine(lines[last - 1]);
    Units units(reference);
    // Rulers such as "-----" or a lone "}" repeat in ordinary text and are not judged.
    if (atMostOneDistinct(units, 0, units.count()))
        return false;
    int count = 0;
    for (size_t i = last; i > 0 && trimLine(lines[i - 1]) == reference; --i)
        ++count;
    if (count < limit)
        return false;
    ev.unitChars = int(units.count());
    ev.repeats = count;
    ev.sample = truncateChars(reference);
    return true;
}

// Rebuilds paragraphs from trimmed lines, a blank line closing the open one, and counts equal ones
// from the end. Indentation and the number of blank lines between paragraphs make no difference.
bool paragraphCheck(const std::vector<std::string_view>& lines, int limit, QvTextLoopEvent& ev)
{
    std::vector<std::string> paragraphs;
    bool open = false;
    for (std::string_view line : lines) {
        std::string_view t = trimLine(line);
        if (t.empty()) {
            open = false;
            continue;
        }
        if (!open)
            paragraphs.emplace_back();
        else
            paragraphs.back() += '\n';
        paragraphs.back() += t;
        open = true;
    }
    if (paragraphs.size() < size_t(limit))
        return false;
    int count = 0;
    for (size_t i = paragraphs.size(); i > 0 && paragraphs[i - 1] == paragraphs.back(); --i)
        ++count;
    if (count < limit)
        return false;
    ev.unitChars = int(Units(paragraphs.back()).count());
    ev.repeats = count;
    ev.sample = truncateChars(collapseSpaces(paragraphs.back()));
    return true;
}

// Takes the last len units as the candidate and compares it with the blocks right before it, for
// each length in turn. Line ends count as units here, so a period may span lines.
bool periodCheck(std::string_view tail, int periodMax, int limit, QvTextLoopEvent& ev)
{
    Units units(tail);
    const size_t n = units.count();
    // A longer unit could not fit limit times into the tail: 1000 units with a limit of 8 allow
    // periods up to 125.
    const size_t longest = std::min(size_t(periodMax), n / size_t(limit));
    // Shortest first, so "abcabcabc..." is reported with unit 3 rather than 6.
    for (size_t len = 3; len <= longest; ++len) {
        const size_t start = n - len;
        if (atMostOneDistinct(units, start, len))
            continue;
        const std::string_view candidate = units.range(start, len);
        int count = 1;
        // The test at >= len keeps the unsigned subtraction from wrapping. With 24 units, len 3
        // and limit 8, at runs from 21 down to 3: seven matches plus the candidate make 8.
        // Counting stops at the limit, so the reported repeats equal it.
        for (size_t at = start; at >= len && count < limit; at -= len) {
            if (units.range(at - len, len) != candidate)
                break;
            ++count;
        }
        if (count >= limit) {
            ev.unitChars = int(len);
            ev.repeats = count;
            ev.sample = truncateChars(collapseSpaces(candidate));
            return true;
        }
    }
    return false;
}

// FNV-1a of every phrase of `len` units, four phrases at a time: their hash chains are
// independent, so the multiplications overlap instead of waiting on each other.
std::vector<uint64_t> phraseHashes(const Units& units, size_t len, size_t samples)
{
    std::vector<uint64_t> out(samples);
    size_t i = 0;
    for (; i + 4 <= samples; i += 4) {
        const std::string_view p0 = units.range(i, len), p1 = units.range(i + 1, len), p2 = units.range(i + 2, len),
                               p3 = units.range(i + 3, len);
        // Phrases of equal unit count differ in bytes once multi-byte characters occur. The joint
        // loop covers the shortest, and qvFnv1a64 continues each chain over its remaining bytes,
        // giving the same hash as one pass over the phrase.
        const size_t common = std::min(std::min(p0.size(), p1.size()), std::min(p2.size(), p3.size()));
        // Plain locals: a byte read may alias anything, which would keep an array in memory.
        uint64_t h0 = kFnvOffset, h1 = kFnvOffset, h2 = kFnvOffset, h3 = kFnvOffset;
        for (size_t b = 0; b < common; ++b) {
            h0 = (h0 ^ static_cast<unsigned char>(p0[b])) * kFnvPrime;
            h1 = (h1 ^ static_cast<unsigned char>(p1[b])) * kFnvPrime;
            h2 = (h2 ^ static_cast<unsigned char>(p2[b])) * kFnvPrime;
            h3 = (h3 ^ static_cast<unsigned char>(p3[b])) * kFnvPrime;
        }
        out[i] = qvFnv1a64(p0.data() + common, p0.size() - common, h0);
        out[i + 1] = qvFnv1a64(p1.data() + common, p1.size() - common, h1);
        out[i + 2] = qvFnv1a64(p2.data() + common, p2.size() - common, h2);
        out[i + 3] = qvFnv1a64(p3.data() + common, p3.size() - common, h3);
    }
    for (; i < samples; ++i) {
        const std::string_view phrase = units.range(i, len);
        out[i] = qvFnv1a64(phrase.data(), phrase.size());
    }
    return out;
}

// Measures how much of the tail consists of phrases already seen in it, which also catches loops
// whose copies differ slightly or have no fixed period. All overlapping phrases are sampled: 4096
// units with a length of 32 give 4065 samples.
bool phraseCheck(std::string_view tail, const QvLoopDetectConfig& c, QvTextLoopEvent& ev)
{
    const std::string collapsed = collapseSpaces(tail);
    Units units(collapsed);
    const size_t n = units.count();
    const size_t len = size_t(c.phraseLen);
    if (n <= len)
        return false;
    const size_t samples = n - len + 1;
    if (samples < size_t(c.phraseMinSamples))
        return false;
    // Occurrences per hash in an open-addressed table; the first start of a hash is its lowest.
    struct Slot
    {
        uint64_t hash;
        uint32_t count; // 0: empty
        uint32_t first;
    };
    // A power of two, so that a mask can replace the modulo, and at least twice the samples, so
    // that probing always meets an empty slot. 4065 samples lead to 8192 slots. The table never
    // grows, which keeps the pointer best valid.
    size_t capacity = 16;
    while (capacity < samples * 2)
        capacity <<= 1;
    std::vector<Slot> table(capacity, Slot{0, 0, 0});
    size_t distinct = 0;
    const Slot* best = nullptr;
    const std::vector<uint64_t> hashes = phraseHashes(units, len, samples);
    for (size_t i = 0; i < samples; ++i) {
        const uint64_t hash = hashes[i];
        // Mixes high bits into the low ones, as the mask keeps only the latter.
        size_t at = size_t(hash ^ (hash >> 29)) & (capacity - 1);
        while (table[at].count && table[at].hash != hash)
            at = (at + 1) & (capacity - 1);
        Slot& slot = table[at];
        if (!slot.count) {
            slot = {hash, 0, uint32_t(i)};
            ++distinct;
        }
        ++slot.count;
        // On equal counts the earliest phrase wins, so the sample does not depend on the table's
        // layout.
        if (!best || slot.count > best->count || (slot.count == best->count && slot.first < best->first))
            best = &slot;
    }
    // The share of samples that repeat an earlier one: 1000 samples with 300 distinct phrases give
    // 0.7.
    const double rate = double(samples - distinct) / double(samples);
    if (rate < c.phraseRate)
        return false;
    ev.unitChars = c.phraseLen;
    // The copies need not be adjacent, so no repeat count is given; check() builds its message
    // from the detail instead.
    ev.repeats = 0;
    ev.detail = std::to_string(c.phraseLen) + " 字片语重复率 " + std::to_string(int(rate * 100 + 0.5)) + "%";
    ev.sample = truncateChars(units.range(best->first, len));
    return true;
}

} // namespace

// Hashing a text in pieces, each call starting from the previous result, equals hashing it in one
// go; phraseHashes and resultHash rely on this. Size 0 returns the hash unchanged.
uint64_t qvFnv1a64(const char* data, size_t size, uint64_t hash)
{
    for (size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= kFnvPrime;
    }
    return hash;
}

QvToolLoopEvent QvToolLoopDetector::step(
    const std::string& toolName, const std::string& arguments, const std::string& result, bool poll)
{
    QvToolLoopEvent ev;
    ev.toolName = toolName;
    ev.argsPreview = argsPreview(arguments, 120);
    if (!config.enabled || m_latched)
        return ev;

    m_history.push_back({signature(toolName, arguments), resultHash(result, config.resultChars)});
    // A window of 0 or less keeps the whole history. Otherwise the window also caps the counts
    // below, so a repeat limit above it can never be reached.
    if (config.window > 0)
        while (m_history.size() > size_t(config.window))
            m_history.pop_front();

    const Step& last = m_history.back();
    bool sameSoFar = true;
    // Walks back over the calls with the newest signature. sameResults stops at the first
    // differing result while repeats goes on: results A, B, B for one signature give repeats 3 and
    // sameResults 2.
    for (auto it = m_history.rbegin(); it != m_history.rend() && it->signature == last.signature; ++it) {
        ++ev.repeats;
        sameSoFar = sameSoFar && it->resultHash == last.resultHash;
        if (sameSoFar)
            ++ev.sameResults;
    }

    const int repeatLimit = poll ? config.pollRepeat : config.repeat;
    const int sameLimit = poll ? config.pollSameResult : config.sameResult;
    // Either limit suffices, and a limit of 0 or less switches its rule off.
    if (!((sameLimit > 0 && ev.sameResults >= sameLimit) || (repeatLimit > 0 && ev.repeats >= repeatLimit)))
        return ev;

    m_latched = true;
    ev.tripped = true;
    ev.message = std::string("循环检测: ") + (poll ? "轮询类工具 " : "工具 ") + toolName + " 已被连续 "
        + std::to_string(ev.repeats) + " 次用完全相同的参数调用";
    if (ev.sameResults > 1)
        ev.message += "(其中 " + std::to_string(ev.sameResults) + " 次返回结果也相同)";
    ev.message += ", 判定为原地打转, 本轮已中止。参数: " + ev.argsPreview
        + "。请换一种做法(换目标/换参数/换工具), 或信息已足够就直接给出结论。";
    return ev;
}

void QvToolLoopDetector::reset()
{
    m_history.clear();
    m_latched = false;
}

// Empty arguments are not parsed, so "" and "{}" give different signatures: "read|" and "read|{}".
std::string QvToolLoopDetector::signature(const std::string& toolName, const std::string& arguments)
{
    std::string out = toolName + "|";
    Json::Value parsed;
    if (!arguments.empty() && qvJsonParse(arguments, parsed))
        normalizeJson(parsed, out);
    else
        out += collapseSpaces(arguments);
    return out;
}

std::string QvToolLoopDetector::argsPreview(const std::string& arguments, int maxBytes)
{
    std::string text = collapseSpaces(arguments);
    if (maxBytes > 0 && text.size() > size_t(maxBytes)) {
        text.resize(size_t(maxBytes));
        text += kEllipsis;
    }
    return text;
}

uint64_t QvToolLoopDetector::resultHash(const std::string& result, int resultChars)
{
    const size_t n = result.size();
    const size_t covered = resultChars > 0 ? std::min(n, size_t(resultChars)) : n;
    uint64_t hash = qvFnv1a64(result.data(), covered);
    unsigned char length[8];
    // Adding the length separates results that agree in the covered bytes but go on differently
    // long. It is written lowest byte first by shifting, independent of the machine's byte order.
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<unsigned char>(uint64_t(n) >> (8 * i));
    return qvFnv1a64(reinterpret_cast<const char*>(length), sizeof length, hash);
}

QvTextLoopEvent QvTextLoopDetector::check(const std::string& text, const std::string& source)
{
    QvTextLoopEvent ev;
    ev.source = source;
    if (!config.enabled || text.empty())
        return ev;
    const uint64_t n = text.size();
    uint64_t& examined = m_examined[source];
    // A shorter text is a new answer of this source: it is judged from its own start.
    if (n < examined)
        examined = 0;
    // With an interval of 128, a first text of 100 bytes waits, one of 130 is examined, and the
    // next examination comes at 258. An interval below 1 counts as 1, so an unchanged text is not
    // examined twice.
    if (n < examined + uint64_t(std::max(1, config.checkInterval)))
        return ev;
    examined = n;

    std::string_view tail(text);
    if (config.tailChars > 0 && uint64_t(config.tailChars) < n)
        tail = tail.substr(size_t(n) - size_t(config.tailChars));
    // Has to live until the checks are done, because the lines are views into it.
    const std::string normalized = normalizeLineEnds(tail);
    const std::vector<std::string_view> lines = splitLineViews(normalized);

    // Limits that make no sense switch their check off: a repeat limit of 1 would trip on any
    // text, and a period has at least 3 units.
    const bool tripped = (config.lineRepeat > 1 && lineCheck(lines, config.lineRepeat, ev))
        || (config.blockRepeat > 1 && paragraphCheck(lines, config.blockRepeat, ev))
        || (config.periodRepeat > 1 && config.periodMax > 2
            && periodCheck(normalized, config.periodMax, config.periodRepeat, ev))
        || (config.phraseLen >= 4 && config.phraseMinSamples >= 1 && config.phraseRate > 0
            && phraseCheck(normalized, config, ev));
    if (!tripped)
        return ev;

    ev.tripped = true;
    std::string middle;
    if (!ev.detail.empty())
        middle = ev.detail + ", ";
    else if (ev.unitChars > 0 && ev.repeats > 0)
        middle = "重复单元 " + std::to_string(ev.unitChars) + " 字符 x " + std::to_string(ev.repeats) + " 次, ";
    ev.message = "循环检测(" + source + "): 输出在尾部原地打转(" + middle + "片段: " + ev.sample
        + "), 已中止本轮。不要再重复同样的内容: 换个说法/推进下一步, 或者直接给出最终结论。";
    return ev;
}

void QvTextLoopDetector::reset() { m_examined.clear(); }

// Uses find, not the index operator, so asking about an unknown source adds no entry.
uint64_t QvTextLoopDetector::examinedLength(const std::string& source) const
{
    auto it = m_examined.find(source);
    return it == m_examined.end() ? 0 : it->second;
}
