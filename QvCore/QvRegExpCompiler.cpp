/*
 * Turns a pattern into bytecode in one recursive descent, without a syntax tree. The text is
 * decoded to code points; disjunctions call alternatives, these call groups, atoms and
 * quantifiers, and their code goes into one shared buffer. Splits and loops are known only after
 * the code they govern, so most are inserted in front of it; that works because jumps are relative
 * and a moved piece takes its inner jumps along. A failed allocation sticks in its buffer and
 * becomes an error at a later check. The result is header, code and, with named groups, the name
 * table.
 */
#include "QvCore/QvRegExpCompiler.h"

#include "QvCore/QvRegExpProgram.h"
#include "QvCore/QvUtf8Iterator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

using namespace QvRegExpProgram;

namespace {

// Nested repetitions copy their bodies; this bound turns runaway growth into "out of memory".
constexpr size_t MaxCodeSize = size_t(16) << 20;
// Each nesting level of groups costs a few stack frames of the parser.
constexpr int MaxGroupNesting = 200;
// Lies above 0x10FFFF, so one uint32_t can hold either a code point or the notice that the set is
// in the CharRange.
constexpr uint32_t ClassMarker = 0x40000000;
// The interval count is written as 16 bits.
constexpr size_t MaxIntervals = 65534;
constexpr int MaxNameBytes = 127;
constexpr uint32_t OpenEnd = 0xFFFFFFFF;

// A growable array that remembers a failed allocation and drops appends from then on.
template <typename T, size_t Limit>
class DynBuf
{
public:
    DynBuf() = default;
    DynBuf(const DynBuf&) = delete;
    DynBuf& operator=(const DynBuf&) = delete;
    ~DynBuf() { std::free(m_data); }

    T* data() { return m_data; }
    const T* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool error() const { return m_error; }
    T& operator[](size_t i) { return m_data[i]; }
    const T& operator[](size_t i) const { return m_data[i]; }

    // Capacity grows by half: 100 full elements and one more needed give room for 150. Beyond
    // Limit, counted in elements, or when realloc fails, the error sticks and the old contents
    // stay valid.
    bool reserve(size_t needed)
    {
        if (m_error)
            return false;
        if (needed <= m_capacity)
            return true;
        size_t capacity = std::max(needed, m_capacity + m_capacity / 2);
        if (needed > Limit) {
            m_error = true;
            return false;
        }
        capacity = std::min(capacity, Limit);
        T* grown = static_cast<T*>(std::realloc(m_data, capacity * sizeof(T)));
        if (!grown) {
            m_error = true;
            return false;
        }
        m_data = grown;
        m_capacity = capacity;
        return true;
    }

    // A failed reserve drops the whole append. The values must not lie in this array, since
    // growing may move it; putSelf() takes an index for that reason.
    void put(const T* values, size_t count)
    {
        if (!reserve(m_size + count))
            return;
        std::copy(values, values + count, m_data + m_size);
        m_size += count;
    }

    void push(T value) { put(&value, 1); }

    // Appends a copy of an earlier piece of the array.
    void putSelf(size_t from, size_t count)
    {
        if (!reserve(m_size + count))
            return;
        std::copy(m_data + from, m_data + from + count, m_data + m_size);
        m_size += count;
    }

    // Opens a gap of count elements at pos.
    bool insert(size_t pos, size_t count)
    {
        if (!reserve(m_size + count))
            return false;
        // The ranges overlap and move up, hence the backward copy. The gap keeps stale elements
        // until the caller fills it.
        std::copy_backward(m_data + pos, m_data + m_size, m_data + m_size + count);
        m_size += count;
        return true;
    }

    void truncate(size_t size) { m_size = std::min(size, m_size); }

    void swap(DynBuf& other)
    {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
        std::swap(m_error, other.m_error);
    }

    T* release()
    {
        T* data = m_data;
        m_data = nullptr;
        m_size = m_capacity = 0;
        return data;
    }

private:
    T* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
    bool m_error = false;
};

using CodeBuf = DynBuf<uint8_t, MaxCodeSize>;

struct Interval
{
    uint32_t low;
    uint32_t high; // exclusive; OpenEnd reaches past the highest code point
};

// Class tables are pairs of first code point and one past the last, in ascending order: the digits
// are 0x30 to 0x39.
const uint16_t char_range_d[] = {0x30, 0x3A};
const uint16_t char_range_s[] = {0x09, 0x0E, 0x20, 0x21, 0xA0, 0xA1, 0x1680, 0x1681, 0x2000, 0x200B, 0x2028, 0x202A,
    0x202F, 0x2030, 0x205F, 0x2060, 0x3000, 0x3001, 0xFEFF, 0xFF00};
const uint16_t char_range_w[] = {0x30, 0x3A, 0x41, 0x5B, 0x5F, 0x60, 0x61, 0x7B};

// A class under construction: intervals are collected unordered and put in order by compress().
class CharRange
{
public:
    size_t size() const { return m_intervals.size(); }
    bool error() const { return m_intervals.error(); }
    const Interval& operator[](size_t i) const { return m_intervals[i]; }

    void cr_union1(uint32_t low, uint32_t high)
    {
        // cr_invert() and fold() count on empty and reversed ranges being dropped here.
        if (low < high)
            m_intervals.push({low, high});
    }

    void addAll(const CharRange& other) { m_intervals.put(other.m_intervals.data(), other.size()); }

    void addTable(const uint16_t* table, size_t count, bool inverted)
    {
        // The table is inverted on its own, so that in [5\D] the 5 already collected is not
        // inverted with it.
        CharRange r;
        for (size_t i = 0; i + 1 < count; i += 2)
            r.cr_union1(table[i], table[i + 1]);
        if (inverted)
            r.cr_invert();
        addAll(r);
    }

    // Sorts, drops empty intervals and joins overlapping or touching ones.
    void cr_compress()
    {
        Interval* begin = m_intervals.data();
        size_t count = m_intervals.size();
        if (count == 0)
            return;
        std::sort(begin, begin + count, [](const Interval& a, const Interval& b) { return a.low < b.low; });
        size_t out = 0;
        for (size_t i = 0; i < count; ++i) {
            if (begin[i].low >= begin[i].high)
                continue;
            // Touching ranges join because high is exclusive: [5,8) and [8,10) become [5,10).
            if (out > 0 && begin[i].low <= begin[out - 1].high)
                begin[out - 1].high = std::max(begin[out - 1].high, begin[i].high);
            else
                begin[out++] = begin[i];
        }
        m_intervals.truncate(out);
    }

    // Collects the gaps between the sorted ranges: {0x30, 0x3A} becomes {0, 0x30} and {0x3A,
    // OpenEnd}. An empty class becomes everything, which is how [^] matches any code point.
    void cr_invert()
    {
        cr_compress();
        CharRange inverted;
        uint32_t from = 0;
        for (size_t i = 0; i < size(); ++i) {
            inverted.cr_union1(from, m_intervals[i].low);
            from = m_intervals[i].high;
        }
        if (from != OpenEnd)
            inverted.cr_union1(from, OpenEnd);
        swapWith(inverted);
    }

    // Replaces the class by its image under the matcher's input folding.
    void fold(bool unicode)
    {
        // Only ASCII letters move: to lower case in unicode mode, to upper case otherwise. Without
        // unicode [X-c] is {0x58, 0x64}: the part below 'a' stays as {0x58, 0x61}, and {0x61,
        // 0x64} moves to {0x41, 0x44}.
        const uint32_t from = unicode ? 'A' : 'a';
        const uint32_t to = from + 26;
        const uint32_t shifted = unicode ? 'a' : 'A';
        cr_compress();
        CharRange image;
        for (size_t i = 0; i < size(); ++i) {
            const Interval iv = m_intervals[i];
            image.cr_union1(iv.low, std::min(iv.high, from));
            uint32_t low = std::max(iv.low, from), high = std::min(iv.high, to);
            if (low < high)
                image.cr_union1(low - from + shifted, high - from + shifted);
            image.cr_union1(std::max(iv.low, to), iv.high);
        }
        image.cr_compress();
        swapWith(image);
    }

private:
    void swapWith(CharRange& other)
    {
        // A failed class must stay failed: if this side had the error and the new contents do not,
        // the swap is undone, so a later check still sees it.
        const bool failed = error();
        m_intervals.swap(other.m_intervals);
        if (failed && !error())
            m_intervals.swap(other.m_intervals);
    }

    DynBuf<Interval, (size_t(1) << 24)> m_intervals;
};

bool isDigit(uint32_t c) { return c >= '0' && c <= '9'; }

bool isOctal(uint32_t c) { return c >= '0' && c <= '7'; }

bool isAsciiLetter(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hexValue(uint32_t c)
{
    if (isDigit(c))
        return int(c - '0');
    if (c >= 'a' && c <= 'f')
        return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return int(c - 'A' + 10);
    return -1;
}

bool isSyntaxChar(uint32_t c)
{
    static const char chars[] = "^$\\.*+?()[]{}|/";
    // Without the bound of 128 the cast to char could turn a larger code point into syntax: 0x15B
    // would become '['.
    return c != 0 && c < 128 && std::char_traits<char>::find(chars, sizeof chars - 1, char(c)) != nullptr;
}

// One compilation. The parse methods read at m_pos, move it past what they took and append to
// m_code; false from them means fail() has recorded a message. atomStart is set to where a
// repeatable term's code begins and stays -1 for others, and capturesBefore is the next group
// number before that term, which parseQuantifier() needs to reset the groups inside it.
class Parser
{
public:
    Parser(const std::string& pattern, int flags)
        : m_flags(flags),
          m_unicode(isUnicodeMode(flags)),
          m_unicodeSets((flags & QvRegExp::UnicodeSets) != 0),
          m_ignoreCase((flags & QvRegExp::IgnoreCase) != 0),
          m_dotAll((flags & QvRegExp::DotAll) != 0)
    {
        decodePattern(pattern);
    }

    std::shared_ptr<const uint8_t> compile(std::string& error);

private:
    void decodePattern(const std::string& pattern);
    // Reads 0 past the end, so lookahead needs no bounds checks. A NUL in the pattern also reads
    // as 0; where that matters, the position is compared with m_end.
    uint32_t at(size_t i) const { return i < m_end ? m_cp[i] : 0; }
    bool fail(const char* message);
    bool expect(uint32_t c);

    bool re_parse_disjunction(bool backward);
    bool re_parse_alternative(bool backward);
    bool parseGroup(bool backward, long& atomStart, int& capturesBefore);
    bool parseCapture(bool backward, const std::string& name);
    bool parseEscapeTerm(bool backward, long& atomStart, int& capturesBefore);
    bool parseNamedReference(bool backward, long& atomStart, int& capturesBefore);
    bool parseAtom(bool backward, long& atomStart, int& capturesBefore);
    bool parseQuantifier(size_t atomStart, int capturesBefore);
    bool re_parse_char_class(CharRange& cr);
    bool get_class_atom(CharRange& cr, size_t& pos, bool inClass, uint32_t& out);
    int lre_parse_escape(size_t& pos, int mode) const;
    bool re_parse_group_name(size_t& pos, std::string& name) const;
    int re_parse_captures(bool& hasNamed, const std::string* name) const;
    bool isVerboten(size_t pos) const;
    bool isCountForm(size_t pos) const;
    uint32_t parseDigits(size_t& pos) const;
    int findName(const std::string& name) const;
    int totalCaptures();
    bool hasNamedGroups();

    void re_emit_op(uint8_t op) { m_code.push(op); }
    void re_emit_op_u8(uint8_t op, uint8_t value);
    void re_emit_op_u32(uint8_t op, uint32_t value);
    void re_emit_goto(uint8_t op, size_t target);
    void emitChar(uint32_t c);
    bool re_emit_range(const CharRange& cr);
    void emitTerm(bool backward, uint32_t c, CharRange* cr, bool folded = false);
    bool reverseTerms(const DynBuf<size_t, MaxCodeSize>& termStarts);
    int computeStackSize();

    const int m_flags;
    const bool m_unicode;
    const bool m_unicodeSets;
    const bool m_ignoreCase;
    const bool m_dotAll;
    DynBuf<uint32_t, (size_t(1) << 30)> m_cp;
    size_t m_pos = 0;
    size_t m_end = 0;
    // The number the next group will get; group 0 is the whole match.
    int m_captureCount = 1;
    // -1 until totalCaptures() has scanned the pattern.
    int m_totalCaptures = -1;
    // -1 while unknown; set by that scan or by the first named group parsed.
    int m_hasNamed = -1;
    bool m_namedSeen = false;
    // Group numbers found by scanning ahead, with -1 for names that do not exist.
    std::map<std::string, int> m_forwardNames;
    // Open disjunctions, the outermost included.
    int m_depth = 0;
    CodeBuf m_code;
    // One NUL-terminated entry per group from 1 on, empty for an unnamed group.
    DynBuf<char, MaxCodeSize> m_names;
    char m_text[128] = {};
    bool m_failed = false;
};

void Parser::decodePattern(const std::string& pattern)
{
    m_cp.reserve(pattern.size() + 1);
    size_t pos = 0;
    while (pos < pattern.size()) {
        char32_t c;
        int length;
        // A byte that does not decode becomes U+FFFD and moves the position by one, so malformed
        // text still ends the loop and gives a pattern.
        if (!QvUtf8Iterator::decode(pattern.data(), pattern.size(), pos, c, length)) {
            c = 0xFFFD;
            length = 1;
        }
        m_cp.push(uint32_t(c));
        pos += size_t(length);
    }
    m_end = m_cp.size();
}

bool Parser::fail(const char* message)
{
    // The first message wins, as outer levels may fail again while unwinding. It is copied because
    // expect() passes a local buffer.
    if (!m_failed) {
        std::snprintf(m_text, sizeof m_text, "%s", message);
        m_failed = true;
    }
    return false;
}

bool Parser::expect(uint32_t c)
{
    if (at(m_pos) != c) {
        char message[32];
        std::snprintf(message, sizeof message, "expecting '%c'", char(c));
        return fail(message);
    }
    ++m_pos;
    return true;
}

void Parser::re_emit_op_u8(uint8_t op, uint8_t value)
{
    const uint8_t bytes[2] = {op, value};
    m_code.put(bytes, 2);
}

void Parser::re_emit_op_u32(uint8_t op, uint32_t value)
{
    uint8_t bytes[5] = {op};
    putU32(bytes + 1, value);
    m_code.put(bytes, 5);
}

void Parser::re_emit_goto(uint8_t op, size_t target)
{
    // Offsets count from the end of the 5-byte instruction: with 40 bytes of code, a jump to 16 is
    // stored as 16 - 45 = -29.
    re_emit_op_u32(op, uint32_t(int32_t(int64_t(target) - int64_t(m_code.size() + 5))));
}

void Parser::emitChar(uint32_t c)
{
    // Literals are folded at compile time because they are compared with folded input.
    if (m_ignoreCase)
        c = foldCase(c, m_unicode);
    if (c < 128) {
        re_emit_op_u8(op_char8, uint8_t(c));
    } else if (c <= 0xFFFF) {
        uint8_t bytes[3] = {op_char16};
        putU16(bytes + 1, uint16_t(c));
        m_code.put(bytes, 3);
    } else {
        re_emit_op_u32(op_char32, c);
    }
}

bool Parser::re_emit_range(const CharRange& cr)
{
    if (cr.error())
        return fail("out of memory");
    const size_t count = cr.size();
    if (count == 0) {
        // An empty class such as [] becomes a comparison with NoCodepoint, still an instruction
        // for one character, so parseQuantifier() counts it like other atoms.
        re_emit_op_u32(op_char32, NoCodepoint);
        return true;
    }
    if (count > MaxIntervals)
        return fail("too many ranges");
    const Interval& last = cr[count - 1];
    // An open end does not force the wide form: \D is stored as 0-0x2F and 0x3A-0xFFFF. A range
    // really ending at 0xFFFF has high 0x10000 and goes wide, so a narrow upper bound of 0xFFFF
    // stands for an open end.
    const bool wide = last.high == OpenEnd ? last.low > 0xFFFF : last.high > 0xFFFF;
    uint8_t head[3] = {uint8_t(wide ? op_range32 : op_range)};
    putU16(head + 1, uint16_t(count));
    m_code.put(head, 3);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t low = cr[i].low;
        // Stored bounds are inclusive, unlike those of Interval.
        const uint32_t high = cr[i].high == OpenEnd ? (wide ? OpenEnd - 1 : 0xFFFF) : cr[i].high - 1;
        if (wide) {
            uint8_t pair[8];
            putU32(pair, low);
            putU32(pair + 4, high);
            m_code.put(pair, 8);
        } else {
            uint8_t pair[4];
            putU16(pair, uint16_t(low));
            putU16(pair + 2, uint16_t(high));
            m_code.put(pair, 4);
        }
    }
    return true;
}

// One code point or class; a lookbehind steps back before reading it and again after.
// Bracket classes come folded; a class escape is folded here.
void Parser::emitTerm(bool backward, uint32_t c, CharRange* cr, bool folded)
{
    if (backward)
        re_emit_op(op_prev);
    if (cr) {
        // Folding a negated class again would undo it: without unicode [^a] is everything but 'A'
        // and still holds 'a', which a second fold would turn into 'A'.
        if (m_ignoreCase && !folded)
            cr->fold(m_unicode);
        re_emit_range(*cr);
    } else {
        emitChar(c);
    }
    if (backward)
        re_emit_op(op_prev);
}

// Inside a lookbehind the terms of an alternative run last to first.
bool Parser::reverseTerms(const DynBuf<size_t, MaxCodeSize>& termStarts)
{
    if (termStarts.error() || m_code.error())
        return fail("out of memory");
    const size_t count = termStarts.size();
    if (count < 2)
        return true;
    const size_t end = m_code.size();
    CodeBuf reversed;
    // Each term moves as a whole with its quantifier: terms at 20, 22 and 30 with the end at 35
    // are copied as 30-34, 22-29, 20-21.
    for (size_t i = count; i-- > 0;) {
        const size_t from = termStarts[i];
        reversed.put(m_code.data() + from, (i + 1 < count ? termStarts[i + 1] : end) - from);
    }
    if (reversed.error())
        return fail("out of memory");
    std::copy(reversed.data(), reversed.data() + reversed.size(), m_code.data() + termStarts[0]);
    return true;
}

uint32_t Parser::parseDigits(size_t& pos) const
{
    uint64_t value = 0;
    while (isDigit(at(pos))) {
        value = std::min<uint64_t>(value * 10 + (at(pos) - '0'), Unbounded);
        ++pos;
    }
    return uint32_t(value);
}

bool Parser::isCountForm(size_t pos) const
{
    // pos is at the '{'. {2}, {2,} and {2,5} pass, {,5} does not.
    ++pos;
    if (!isDigit(at(pos)))
        return false;
    parseDigits(pos);
    if (at(pos) == ',') {
        ++pos;
        parseDigits(pos);
    }
    return at(pos) == '}';
}

bool Parser::isVerboten(size_t pos) const
{
    // Groups of tokens one, two and three code points long, each group NUL-terminated.
    static const char verboten[] = "()[{}/-|\0&&!!##$$%%**++,,..::;;<<==>>??@@``~~\0^^^_^^";
    const char* group = verboten;
    // True when the class holds exactly one of these tokens right up to its ']': [(] and [&&] are
    // refused, [(a] is not refused by this check.
    for (size_t tokenLength = 1; tokenLength <= 3; ++tokenLength) {
        const size_t groupLength = std::char_traits<char>::length(group);
        for (size_t t = 0; t + tokenLength <= groupLength; t += tokenLength) {
            size_t i = 0;
            while (i < tokenLength && at(pos + i) == uint32_t(static_cast<unsigned char>(group[t + i])))
                ++i;
            if (i == tokenLength && at(pos + i) == ']')
                return true;
        }
        group += groupLength + 1;
    }
    return false;
}

// pos is at the character after the backslash and moves on success only. Mode 2 applies the
// unicode rules, mode 0 the legacy ones. -1 is a malformed escape, -2 a character that starts none
// handled here; get_class_atom() treats the two differently in unicode mode.
int Parser::lre_parse_escape(size_t& pos, int mode) const
{
    const uint32_t c = at(pos);
    size_t p = pos + 1;
    uint32_t value;
    switch (c) {
    case 'b': value = 8; break;
    case 'f': value = 12; break;
    case 'n': value = 10; break;
    case 'r': value = 13; break;
    case 't': value = 9; break;
    case 'v': value = 11; break;
    case 'x':
    case 'u':
        if (mode == 2 && at(p) == '{') {
            ++p;
            value = 0;
            size_t digits = 0;
            for (; hexValue(at(p)) >= 0; ++p, ++digits) {
                value = value * 16 + uint32_t(hexValue(at(p)));
                // Stopping at the first excess keeps the value from overflowing, however many
                // digits follow.
                if (value > 0x10FFFF)
                    return -1;
            }
            if (digits == 0 || at(p) != '}')
                return -1;
            ++p;
        } else {
            auto readHex = [this](size_t from, int count, uint32_t& out) {
                out = 0;
                for (int i = 0; i < count; ++i) {
                    const int h = hexValue(at(from + size_t(i)));
                    if (h < 0)
                        return false;
                    out = out * 16 + uint32_t(h);
                }
                return true;
            };
            const int count = c == 'x' ? 2 : 4;
            if (!readHex(p, count, value))
                return -1;
            p += size_t(count);
            uint32_t low;
            if (c == 'u' && mode == 2 && value >= 0xD800 && value < 0xDC00 && at(p) == '\\' && at(p + 1) == 'u'
                && readHex(p + 2, 4, low) && low >= 0xDC00 && low < 0xE000) {
                value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
                p += 6;
            }
        }
        break;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
        value = c - '0';
        if (mode == 2) {
            if (value != 0 || isDigit(at(p)))
                return -1;
        } else {
            // Legacy octal: up to three digits from 0 to 3, up to two from 4 to 7.
            const int more = value < 4 ? 2 : 1;
            // \101 gives 1, 8, 65. \400 stops at 32 and leaves the last 0 as the next character,
            // so the result does not exceed 255.
            for (int i = 0; i < more && isOctal(at(p)); ++i, ++p)
                value = value * 8 + (at(p) - '0');
        }
        break;
    default: return -2;
    }
    pos = p;
    return int(value);
}

// Reads one atom, in or outside brackets. out is a code point, or ClassMarker when the atom is a
// set, which is then added to cr. Running out of pattern fails here, which also ends the loop of
// re_parse_char_class() on a class without ']'.
bool Parser::get_class_atom(CharRange& cr, size_t& pos, bool inClass, uint32_t& out)
{
    const uint32_t c = at(pos);
    if (pos >= m_end)
        return fail("unexpected end");
    if (c != '\\') {
        ++pos;
        out = c;
        return true;
    }
    if (pos + 1 >= m_end)
        return fail("unexpected end");
    const uint32_t e = m_cp[pos + 1];
    pos += 2;
    out = ClassMarker;
    switch (e) {
    case 'd': cr.addTable(char_range_d, std::size(char_range_d), false); return true;
    case 'D': cr.addTable(char_range_d, std::size(char_range_d), true); return true;
    case 's': cr.addTable(char_range_s, std::size(char_range_s), false); return true;
    case 'S': cr.addTable(char_range_s, std::size(char_range_s), true); return true;
    case 'w': cr.addTable(char_range_w, std::size(char_range_w), false); return true;
    case 'W': cr.addTable(char_range_w, std::size(char_range_w), true); return true;
    case 'c': {
        const uint32_t x = at(pos);
        // \cJ is 74 % 32 = 10, a line feed. Digits and '_' count only inside a legacy class.
        if (isAsciiLetter(x) || (!m_unicode && inClass && (isDigit(x) || x == '_'))) {
            ++pos;
            out = x % 32;
        } else if (m_unicode) {
            return fail("invalid escape sequence in regular expression");
        } else {
            // A lone backslash; the c is read as the next atom.
            --pos;
            out = '\\';
        }
        return true;
    }
    case 'p':
    case 'P':
        if (m_unicode)
            return fail("invalid escape sequence in regular expression");
        out = e;
        return true;
    default: {
        size_t q = pos - 1;
        const int value = lre_parse_escape(q, m_unicode ? 2 : 0);
        if (value >= 0) {
            pos = q;
            out = uint32_t(value);
        } else if (m_unicode && !(value == -2 && (isSyntaxChar(e) || (e == '-' && inClass)))) {
            return fail("invalid escape sequence in regular expression");
        } else {
            out = e;
        }
        return true;
    }
    }
}

bool Parser::re_parse_group_name(size_t& pos, std::string& name) const
{
    size_t p = pos;
    name.clear();
    for (;;) {
        if (p >= m_end)
            return false;
        uint32_t c = m_cp[p];
        if (c == '>')
            break;
        if (c == '\\') {
            if (at(p + 1) != 'u')
                return false;
            size_t q = p + 1;
            const int value = lre_parse_escape(q, 2);
            if (value < 0)
                return false;
            c = uint32_t(value);
            p = q;
        } else {
            ++p;
        }
        // The name table is NUL-separated, so a NUL cannot be part of a name.
        if (c == 0)
            return false;
        QvUtf8Iterator::encode(char32_t(c), name);
        if (name.size() > size_t(MaxNameBytes))
            return false;
    }
    if (name.empty())
        return false;
    pos = p + 1;
    return true;
}

int Parser::re_parse_captures(bool& hasNamed, const std::string* name) const
{
    // Scans the pattern without parsing it, stepping over escapes and classes, whose parentheses
    // open no group. For (a)(?<n>b) it returns 3, the count with group 0, or 2 when asked for n,
    // because index is still that group's own number then; an unknown name gives -1.
    int index = 1;
    hasNamed = false;
    for (size_t p = 0; p < m_end && index < MaxCaptures; ++p) {
        const uint32_t c = m_cp[p];
        if (c == '\\') {
            ++p;
        } else if (c == '[') {
            for (++p; p < m_end && m_cp[p] != ']'; ++p) {
                if (m_cp[p] == '\\')
                    ++p;
            }
        } else if (c == '(') {
            if (at(p + 1) != '?') {
                ++index;
            } else if (at(p + 2) == '<' && at(p + 3) != '=' && at(p + 3) != '!') {
                hasNamed = true;
                size_t q = p + 3;
                std::string found;
                if (name && re_parse_group_name(q, found) && found == *name)
                    return index;
                ++index;
            }
        }
    }
    return name ? -1 : index;
}

int Parser::totalCaptures()
{
    if (m_totalCaptures < 0) {
        bool hasNamed;
        m_totalCaptures = re_parse_captures(hasNamed, nullptr);
        m_hasNamed = hasNamed ? 1 : 0;
    }
    return m_totalCaptures;
}

bool Parser::hasNamedGroups()
{
    if (m_hasNamed < 0)
        totalCaptures();
    return m_hasNamed > 0;
}

int Parser::findName(const std::string& name) const
{
    const char* p = m_names.data();
    const char* end = p + m_names.size();
    // The entry's place is its group number: for (a)(?<n>b) the table is an empty entry and n, so
    // n is group 2. Only groups opened so far are listed.
    for (int group = 1; p < end; ++group) {
        const size_t length = std::char_traits<char>::length(p);
        if (name.size() == length && name.compare(0, length, p, length) == 0)
            return group;
        p += length + 1;
    }
    return -1;
}

// Alternatives are parsed one after the other, each but the last followed by a goto to the
// end; then one split per further alternative goes in front, in a single move of the code.
bool Parser::re_parse_disjunction(bool backward)
{
    // The outermost disjunction counts too, so 199 nested groups fit. The count is not restored on
    // failure, as parsing ends there.
    if (++m_depth > MaxGroupNesting)
        return fail("too many nested groups");
    const size_t start = m_code.size();
    DynBuf<size_t, MaxCodeSize> gotos;
    if (!re_parse_alternative(backward))
        return false;
    while (m_pos < m_end && m_cp[m_pos] == '|') {
        ++m_pos;
        gotos.push(m_code.size());
        re_emit_op_u32(op_goto, 0);
        if (!re_parse_alternative(backward))
            return false;
    }
    const size_t splits = gotos.size();
    if (gotos.error() || !m_code.insert(start, 5 * splits))
        return fail("out of memory");
    const size_t end = m_code.size();
    for (size_t i = 0; i < splits; ++i) {
        // The split at i is tried last first: it resumes at the alternative after goto splits-1-i.
        const size_t split = start + 5 * i;
        // For a|b|c at start 0 the gotos sit at 2 and 9, and two splits move the code by 10. The
        // first split gets 9 + 10 + 5 = 24, the code of c, the second 2 + 10 + 5 = 17, that of b;
        // then a follows at 10. Backtracking thus tries a, b, c.
        const size_t target = gotos[splits - 1 - i] + 5 * splits + 5;
        m_code[split] = op_split_next_first;
        putU32(&m_code[split + 1], uint32_t(target - (split + 5)));
    }
    for (size_t i = 0; i < splits; ++i) {
        const size_t pos = gotos[i] + 5 * splits;
        putU32(&m_code[pos + 1], uint32_t(end - (pos + 5)));
    }
    --m_depth;
    return true;
}

bool Parser::re_parse_alternative(bool backward)
{
    DynBuf<size_t, MaxCodeSize> termStarts;
    while (m_pos < m_end) {
        const uint32_t c = m_cp[m_pos];
        // The delimiter is left for the caller; a ')' that no group claims comes out in compile()
        // as extraneous characters.
        if (c == '|' || c == ')')
            break;
        if (backward)
            termStarts.push(m_code.size());
        // -1 marks a term that takes no quantifier, such as ^, \b or a lookbehind. A '*' after it
        // is then read as a new term and fails with "nothing to repeat".
        long atomStart = -1;
        int capturesBefore = 0;
        bool ok = true;
        switch (c) {
        case '^':
            ++m_pos;
            re_emit_op(op_line_start);
            break;
        case '$':
            ++m_pos;
            re_emit_op(op_line_end);
            break;
        case '.':
            ++m_pos;
            atomStart = long(m_code.size());
            capturesBefore = m_captureCount;
            if (backward)
                re_emit_op(op_prev);
            re_emit_op(m_dotAll ? op_any : op_dot);
            if (backward)
                re_emit_op(op_prev);
            break;
        case '{':
            if (m_unicode)
                return fail("syntax error");
            // Legacy patterns may hold a literal '{', including one parseQuantifier() left unread,
            // as in a{x. A complete count with nothing before it is still an error.
            if (isCountForm(m_pos))
                return fail("nothing to repeat");
            ok = parseAtom(backward, atomStart, capturesBefore);
            break;
        case '*':
        case '+':
        case '?': return fail("nothing to repeat");
        case '(': ok = parseGroup(backward, atomStart, capturesBefore); break;
        case '\\': ok = parseEscapeTerm(backward, atomStart, capturesBefore); break;
        case ']':
        case '}':
            if (m_unicode)
                return fail("syntax error");
            ok = parseAtom(backward, atomStart, capturesBefore);
            break;
        default: ok = parseAtom(backward, atomStart, capturesBefore); break;
        }
        if (!ok)
            return false;
        if (atomStart >= 0 && !parseQuantifier(size_t(atomStart), capturesBefore))
            return false;
        if (m_code.error())
            return fail("out of memory");
    }
    return !backward || reverseTerms(termStarts);
}

bool Parser::parseGroup(bool backward, long& atomStart, int& capturesBefore)
{
    if (at(m_pos + 1) != '?') {
        ++m_pos;
        atomStart = long(m_code.size());
        // Taken before the group gets its number, so a repeated group resets itself as well.
        capturesBefore = m_captureCount;
        return parseCapture(backward, std::string());
    }
    const uint32_t kind = at(m_pos + 2);
    if (kind == ':') {
        m_pos += 3;
        atomStart = long(m_code.size());
        capturesBefore = m_captureCount;
        return re_parse_disjunction(backward) && expect(')');
    }
    const bool behind = kind == '<' && (at(m_pos + 3) == '=' || at(m_pos + 3) == '!');
    if (kind == '=' || kind == '!' || behind) {
        const bool negative = (behind ? at(m_pos + 3) : kind) == '!';
        m_pos += behind ? 4 : 3;
        // Only a legacy lookahead can be repeated; a lookbehind, and a lookahead in unicode mode,
        // leave atomStart at -1.
        if (!m_unicode && !behind) {
            atomStart = long(m_code.size());
            capturesBefore = m_captureCount;
        }
        const size_t pos = m_code.size();
        re_emit_op_u32(negative ? op_negative_lookahead : op_lookahead, 0);
        // The direction comes from this assertion, not from the one around it: a lookahead inside
        // a lookbehind reads forward.
        if (!re_parse_disjunction(behind) || !expect(')'))
            return false;
        re_emit_op(op_match);
        // With appends dropped, the offset below could lie outside the buffer.
        if (m_code.error())
            return fail("out of memory");
        // The distance over the body: for (?=a) it is 2 bytes of op_char8 and 1 of op_match, 3 in
        // total.
        putU32(&m_code[pos + 1], uint32_t(m_code.size() - (pos + 5)));
        return true;
    }
    if (kind != '<')
        return fail("invalid group");
    m_pos += 3;
    std::string name;
    if (!re_parse_group_name(m_pos, name))
        return fail("invalid group name");
    if (findName(name) >= 0)
        return fail("duplicate group name");
    m_namedSeen = true;
    m_hasNamed = 1;
    atomStart = long(m_code.size());
    capturesBefore = m_captureCount;
    return parseCapture(backward, name);
}

bool Parser::parseCapture(bool backward, const std::string& name)
{
    if (m_captureCount >= MaxCaptures)
        return fail("too many captures");
    // Groups are numbered by their opening parenthesis, and the name is stored before the body is
    // parsed so that nested groups keep the table in that order.
    const uint8_t index = uint8_t(m_captureCount++);
    m_names.put(name.data(), name.size());
    m_names.push('\0');
    // A lookbehind reaches the end of the group's text first, so the two saves trade places.
    re_emit_op_u8(backward ? op_save_end : op_save_start, index);
    if (!re_parse_disjunction(backward) || !expect(')'))
        return false;
    re_emit_op_u8(backward ? op_save_start : op_save_end, index);
    return true;
}

bool Parser::parseEscapeTerm(bool backward, long& atomStart, int& capturesBefore)
{
    const uint32_t e = at(m_pos + 1);
    if (e == 'b' || e == 'B') {
        m_pos += 2;
        re_emit_op(e == 'b' ? op_word_boundary : op_not_word_boundary);
        return true;
    }
    if (e == 'k')
        return parseNamedReference(backward, atomStart, capturesBefore);
    if (e == '0') {
        m_pos += 2;
        uint32_t value = 0;
        if (m_unicode) {
            if (isDigit(at(m_pos)))
                return fail("invalid decimal escape in regular expression");
        } else {
            for (int i = 0; i < 2 && isOctal(at(m_pos)); ++i, ++m_pos)
                value = value * 8 + (at(m_pos) - '0');
        }
        atomStart = long(m_code.size());
        capturesBefore = m_captureCount;
        emitTerm(backward, value, nullptr);
        return true;
    }
    if (e >= '1' && e <= '9') {
        size_t q = m_pos + 1;
        const uint32_t number = parseDigits(q);
        // A group already opened settles it without a scan; otherwise the whole pattern is
        // counted, so \2(a)(b) starts with a reference. In (a)\2 both counts are 2 and \2 is a
        // legacy octal escape for code point 2.
        if (number < uint32_t(m_captureCount) || number < uint32_t(totalCaptures())) {
            m_pos = q;
            atomStart = long(m_code.size());
            capturesBefore = m_captureCount;
            re_emit_op_u8(backward ? op_backward_back_reference : op_back_reference, uint8_t(number));
            return true;
        }
        if (m_unicode)
            return fail("back reference out of range in regular expression");
        m_pos += 2;
        // \8 and \9 stand for the digits themselves.
        uint32_t value = e >= '8' ? e : e - '0';
        if (e <= '7') {
            const int more = e <= '3' ? 2 : 1;
            for (int i = 0; i < more && isOctal(at(m_pos)); ++i, ++m_pos)
                value = value * 8 + (at(m_pos) - '0');
        }
        atomStart = long(m_code.size());
        capturesBefore = m_captureCount;
        emitTerm(backward, value, nullptr);
        return true;
    }
    return parseAtom(backward, atomStart, capturesBefore);
}

bool Parser::parseNamedReference(bool backward, long& atomStart, int& capturesBefore)
{
    const size_t escapeStart = m_pos;
    // One named group anywhere in the pattern makes \k strict in legacy mode as well.
    const bool strict = m_unicode || hasNamedGroups();
    size_t p = m_pos + 2;
    const char* problem = nullptr;
    int group = -1;
    std::string name;
    if (at(p) != '<') {
        problem = "expecting group name";
    } else if (++p, !re_parse_group_name(p, name)) {
        problem = "invalid group name";
    } else {
        group = findName(name);
        if (group < 0) {
            // Forward references scan the whole pattern once per name.
            auto known = m_forwardNames.find(name);
            if (known == m_forwardNames.end()) {
                bool hasNamed;
                known = m_forwardNames.emplace(name, re_parse_captures(hasNamed, &name)).first;
            }
            group = known->second;
        }
        if (group < 0)
            problem = "group name not defined";
    }
    if (problem) {
        if (strict)
            return fail(problem);
        // Without named groups \k is the letter k.
        m_pos = escapeStart;
        return parseAtom(backward, atomStart, capturesBefore);
    }
    m_pos = p;
    atomStart = long(m_code.size());
    capturesBefore = m_captureCount;
    re_emit_op_u8(backward ? op_backward_back_reference : op_back_reference, uint8_t(group));
    return true;
}

bool Parser::parseAtom(bool backward, long& atomStart, int& capturesBefore)
{
    CharRange cr;
    uint32_t c;
    const bool bracket = at(m_pos) == '[';
    if (bracket) {
        if (!re_parse_char_class(cr))
            return false;
        c = ClassMarker;
    } else if (!get_class_atom(cr, m_pos, false, c)) {
        return false;
    }
    atomStart = long(m_code.size());
    capturesBefore = m_captureCount;
    emitTerm(backward, c, c == ClassMarker ? &cr : nullptr, bracket);
    return !m_failed;
}

bool Parser::re_parse_char_class(CharRange& cr)
{
    ++m_pos;
    if (m_unicodeSets && isVerboten(m_pos))
        return fail("invalid class range");
    bool invert = false;
    if (at(m_pos) == '^') {
        ++m_pos;
        invert = true;
    }
    auto addAtom = [&cr](const CharRange& atomRange, uint32_t c) {
        if (c == ClassMarker)
            cr.addAll(atomRange);
        else
            cr.cr_union1(c, c + 1);
    };
    while (at(m_pos) != ']') {
        CharRange first;
        uint32_t c1;
        if (!get_class_atom(first, m_pos, true, c1))
            return false;
        if (at(m_pos) == '-' && at(m_pos + 1) != ']') {
            const size_t dash = m_pos++;
            CharRange second;
            uint32_t c2;
            if (!get_class_atom(second, m_pos, true, c2))
                return false;
            if (c1 == ClassMarker || c2 == ClassMarker) {
                if (m_unicode)
                    return fail("invalid class range");
                // The dash between a class escape and an atom is a member of its own.
                m_pos = dash;
                // In [\d-x] the digits are added and the '-' is read again as the next atom, so
                // the class also holds '-' and x.
                addAtom(first, c1);
                continue;
            }
            if (c2 < c1)
                return fail("invalid class range");
            cr.cr_union1(c1, c2 + 1);
        } else {
            if (m_unicodeSets && at(m_pos) == '-')
                return fail("invalid class range");
            addAtom(first, c1);
        }
    }
    ++m_pos;
    cr.cr_compress();
    // Folding comes before inverting. The other way round [^a] without unicode would keep 'A', and
    // an input 'a', folded to 'A', would match.
    if (m_ignoreCase)
        cr.fold(m_unicode);
    if (invert)
        cr.cr_invert();
    if (cr.error())
        return fail("out of memory");
    return true;
}

// Wraps the atom that is the tail of m_code, from atomStart to the end, in the code for its
// quantifier. Without one, or with a legacy '{' that forms no count, it returns true and consumes
// nothing, and the '{' becomes a literal term. Greedy atoms of plain characters get one compact
// instruction; the rest are built from splits and counted loops.
bool Parser::parseQuantifier(size_t atomStart, int capturesBefore)
{
    uint32_t qmin, qmax;
    switch (at(m_pos)) {
    case '*':
        qmin = 0;
        qmax = Unbounded;
        ++m_pos;
        break;
    case '+':
        qmin = 1;
        qmax = Unbounded;
        ++m_pos;
        break;
    case '?':
        qmin = 0;
        qmax = 1;
        ++m_pos;
        break;
    case '{': {
        if (!isDigit(at(m_pos + 1))) {
            if (m_unicode)
                return fail("invalid repetition count");
            return true;
        }
        size_t q = m_pos + 1;
        qmin = qmax = parseDigits(q);
        if (at(q) == ',') {
            ++q;
            qmax = isDigit(at(q)) ? parseDigits(q) : Unbounded;
        }
        if (at(q) != '}') {
            if (m_unicode)
                return fail("expecting '}'");
            return true;
        }
        if (qmax < qmin)
            return fail("invalid repetition count");
        m_pos = q + 1;
        break;
    }
    default: return true;
    }
    bool greedy = true;
    if (at(m_pos) == '?') {
        ++m_pos;
        greedy = false;
    }
    if (m_code.error())
        return fail("out of memory");

    size_t length = m_code.size() - atomStart;
    // codepoints counts the instructions that read one character. simple stays true for those and
    // zero-width tests alone. advances turns false at instructions such as jumps, splits, loops
    // and lookarounds, because then the counted characters may be skipped or not consumed.
    uint32_t codepoints = 0;
    bool simple = true, advances = true;
    for (size_t i = 0; i < length; i += size_t(instructionSize(&m_code[atomStart + i]))) {
        switch (m_code[atomStart + i]) {
        case op_char8:
        case op_char16:
        case op_char32:
        case op_dot:
        case op_any:
        case op_range:
        case op_range32: ++codepoints; break;
        case op_line_start:
        case op_line_end:
        case op_word_boundary:
        case op_not_word_boundary: break;
        case op_save_start:
        case op_save_end:
        case op_save_reset:
        case op_push_i32:
        case op_drop:
        case op_back_reference:
        case op_backward_back_reference:
        case op_push_char_pos:
        case op_prev: simple = false; break;
        default:
            simple = false;
            advances = false;
            break;
        }
    }

    // The body is closed with op_match and gets a 17-byte head: opcode, body length, qmin, qmax
    // and characters per round. a+ becomes 17 + 2 + 1 = 20 bytes with the fields 3, 1, Unbounded,
    // 1.
    if (greedy && qmax > 0 && simple && codepoints > 0) {
        re_emit_op(op_match);
        if (!m_code.insert(atomStart, 17))
            return fail("out of memory");
        m_code[atomStart] = op_simple_greedy_quant;
        putU32(&m_code[atomStart + 1], uint32_t(length + 1));
        putU32(&m_code[atomStart + 5], qmin);
        putU32(&m_code[atomStart + 9], qmax);
        putU32(&m_code[atomStart + 13], codepoints);
        return true;
    }
    if (qmax == 0) {
        // The atom's code goes, but its groups keep their numbers.
        m_code.truncate(atomStart);
        return true;
    }

    // Groups inside a repeated atom start every iteration unset.
    if (m_captureCount > capturesBefore) {
        if (!m_code.insert(atomStart, 3))
            return fail("out of memory");
        m_code[atomStart] = op_save_reset;
        m_code[atomStart + 1] = uint8_t(capturesBefore);
        m_code[atomStart + 2] = uint8_t(m_captureCount - 1);
        // The reset belongs to the body from now on, so jumps and copies have to cover it.
        length += 3;
    }

    // A round that may match nothing could repeat forever, as in (a*)*. Such a body is bracketed
    // by the one-byte op_push_char_pos and op_check_advance.
    const bool check = !(advances && codepoints > 0);
    const size_t checkBytes = check ? 2 : 0;
    // op_split_next_first goes into the body first, op_split_goto_first past it.
    const uint8_t entrySplit = greedy ? op_split_next_first : op_split_goto_first;
    // Puts the entry split in front of the atom at pos and the zero-advance check around it.
    auto wrapOptional = [&](size_t pos, size_t tail) {
        if (!m_code.insert(pos, 5 + (check ? 1 : 0)))
            return false;
        m_code[pos] = entrySplit;
        // The split jumps over the body, the check and the tail, which is the 5-byte jump that
        // follows, if there is one. (a)* has a 9-byte body with its reset, no check and a goto, so
        // the offset is 14.
        putU32(&m_code[pos + 1], uint32_t(length + tail + checkBytes));
        if (check) {
            m_code[pos + 5] = op_push_char_pos;
            re_emit_op(op_check_advance);
        }
        return true;
    };
    // Appends an optional copy of the atom at pos.
    auto appendOptionalCopy = [&](size_t pos, size_t tail) {
        const size_t split = m_code.size();
        re_emit_op_u32(entrySplit, uint32_t(length + tail + checkBytes));
        if (check)
            re_emit_op(op_push_char_pos);
        m_code.putSelf(pos, length);
        if (check)
            re_emit_op(op_check_advance);
        return split;
    };

    if (qmin == 0) {
        if (qmax == 1 || qmax == Unbounded) {
            const bool unbounded = qmax == Unbounded;
            if (!wrapOptional(atomStart, unbounded ? 5 : 0))
                return fail("out of memory");
            if (unbounded)
                re_emit_goto(op_goto, atomStart);
        } else {
            if (!m_code.insert(atomStart, 5))
                return fail("out of memory");
            // {0,n} keeps a counter on the stack. The split leaves past the op_loop but not past
            // the op_drop, so the counter is removed on either way out.
            m_code[atomStart] = op_push_i32;
            putU32(&m_code[atomStart + 1], qmax);
            if (!wrapOptional(atomStart + 5, 5))
                return fail("out of memory");
            re_emit_goto(op_loop, atomStart + 5);
            re_emit_op(op_drop);
        }
    } else if (qmin == 1 && qmax == Unbounded && !check) {
        // Here the jump leads back into the body, so greedy takes the opposite split from
        // entrySplit.
        re_emit_goto(greedy ? op_split_goto_first : op_split_next_first, atomStart);
    } else {
        size_t body = atomStart;
        // The required rounds run as one counted loop, without a check since the count ends it.
        // (ab){2,5}, for example, becomes push 2, body, loop, drop, then push 3, split, a copy of
        // the body, loop, drop.
        if (qmin > 1) {
            if (!m_code.insert(atomStart, 5))
                return fail("out of memory");
            m_code[atomStart] = op_push_i32;
            putU32(&m_code[atomStart + 1], qmin);
            body += 5;
            re_emit_goto(op_loop, body);
            re_emit_op(op_drop);
        }
        if (qmax == Unbounded) {
            const size_t split = appendOptionalCopy(body, 5);
            re_emit_goto(op_goto, split);
        } else if (qmax > qmin) {
            re_emit_op_u32(op_push_i32, qmax - qmin);
            const size_t split = appendOptionalCopy(body, 5);
            re_emit_goto(op_loop, split);
            re_emit_op(op_drop);
        }
    }
    if (m_code.error())
        return fail("out of memory");
    return true;
}

int Parser::computeStackSize()
{
    int depth = 0, deepest = 0;
    const uint8_t* code = m_code.data() + HeaderSize;
    const size_t length = m_code.size() - HeaderSize;
    // Reads the code in order without following jumps; that is enough because each push is
    // followed later in the code by its own pop. It has to run before the names are appended, as
    // it takes everything behind the header for instructions.
    for (size_t pos = 0; pos < length; pos += size_t(instructionSize(code + pos))) {
        switch (code[pos]) {
        case op_push_i32:
        case op_push_char_pos: deepest = std::max(deepest, ++depth); break;
        case op_drop:
        case op_check_advance: --depth; break;
        default: break;
        }
    }
    return deepest;
}

std::shared_ptr<const uint8_t> Parser::compile(std::string& error)
{
    uint8_t header[HeaderSize] = {};
    // Room for the header, filled in at the end when lengths and counts are known.
    m_code.put(header, HeaderSize);
    if (!(m_flags & QvRegExp::Sticky)) {
        // The search loop: the split goes 6 bytes ahead, over op_any and op_goto, to the pattern.
        // If that fails, op_any takes one character and the goto returns 5 + 1 + 5 = 11 bytes to
        // the split. Sticky patterns go without it and match at the start alone.
        re_emit_op_u32(op_split_goto_first, 6);
        re_emit_op(op_any);
        re_emit_op_u32(op_goto, uint32_t(-11));
    }
    re_emit_op_u8(op_save_start, 0);
    if (m_cp.error())
        fail("out of memory");
    else if (re_parse_disjunction(false)) {
        re_emit_op_u8(op_save_end, 0);
        re_emit_op(op_match);
        // What is left can only be a ')' without its '('.
        if (m_pos < m_end)
            fail("extraneous characters at the end");
        else if (m_code.error() || m_names.error())
            fail("out of memory");
    }
    int stackSize = 0;
    if (!m_failed) {
        stackSize = computeStackSize();
        if (stackSize > MaxStackSize)
            fail("too many imbricated quantifiers");
    }
    if (m_failed) {
        error = m_text;
        return nullptr;
    }
    // Taken before the names follow, so it covers the instructions alone.
    const size_t codeLength = m_code.size() - HeaderSize;
    int flags = m_flags & 0xFFFF;
    if (m_namedSeen) {
        flags |= NamedGroups;
        m_code.put(reinterpret_cast<const uint8_t*>(m_names.data()), m_names.size());
        if (m_code.error()) {
            error = "out of memory";
            return nullptr;
        }
    }
    // Fetched after the last append, which may have moved the buffer.
    uint8_t* program = m_code.data();
    putU16(program + HeaderFlags, uint16_t(flags));
    program[HeaderCaptureCount] = uint8_t(m_captureCount);
    program[HeaderStackSize] = uint8_t(stackSize);
    putU32(program + HeaderCodeLength, uint32_t(codeLength));
    // The program leaves the parser here and outlives it; its deleter matches the realloc in
    // DynBuf.
    return std::shared_ptr<const uint8_t>(
        m_code.release(), [](const uint8_t* p) { std::free(const_cast<uint8_t*>(p)); });
}

} // namespace

std::shared_ptr<const uint8_t> qvRegExpCompile(const std::string& pattern, int flags, std::string& error)
{
    Parser parser(pattern, flags);
    return parser.compile(error);
}
