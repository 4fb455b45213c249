#include "QvCore/QvRegExpPrefilter.h"

#include "QvCore/QvRegExp.h"
#include "QvCore/QvRegExpProgram.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

using namespace QvRegExpProgram;

namespace {

static_assert(QvRegExpPrefilter::MaxLength <= 16, "one bit per offset in the byte table");

// A long alternation gives up instead of walking all of its branches.
constexpr size_t MaxWalkItems = 20000;

// 256 bits, one per byte value.
class ByteSet
{
public:
    void add(uint32_t b) { m_words[b / 64] |= uint64_t(1) << (b % 64); }
    bool has(uint32_t b) const { return (m_words[b / 64] >> (b % 64) & 1) != 0; }
    void addHigh() { m_words[2] = m_words[3] = ~uint64_t(0); }
    void addAll(const ByteSet& other)
    {
        for (size_t w = 0; w < m_words.size(); ++w)
            m_words[w] |= other.m_words[w];
    }
    bool hasContinuation() const { return m_words[2] != 0; }
    template <typename F>
    void forEach(F f) const
    {
        for (uint32_t w = 0; w < 4; ++w) {
            for (uint64_t bits = m_words[w]; bits; bits &= bits - 1)
                f(w * 64 + uint32_t(std::countr_zero(bits)));
        }
    }

private:
    std::array<uint64_t, 4> m_words{};
};

// A block of bytes at a time; the compiler maps this onto the machine's vector unit.
using Bytes = uint8_t __attribute__((vector_size(QvRegExpPrefilter::Block)));
constexpr int Words = QvRegExpPrefilter::Block / 8;

Bytes loadBytes(const unsigned char* p)
{
    Bytes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool anySet(Bytes v)
{
    uint64_t words[Words];
    std::memcpy(words, &v, sizeof words);
    uint64_t any = 0;
    for (uint64_t w : words)
        any |= w;
    return any != 0;
}

// Bit i set when byte i of v is.
uint32_t bitMask(Bytes v)
{
    uint64_t words[Words];
    std::memcpy(words, &v, sizeof words);
    uint32_t mask = 0;
    for (int h = 0; h < Words; ++h) {
        uint64_t top = words[h] & 0x8080808080808080u;
        if constexpr (std::endian::native == std::endian::big)
            top = __builtin_bswap64(top);
        // Gathers the top bit of each byte into the top byte, byte 0 lowest.
        mask |= uint32_t((top * 0x0002040810204081u) >> 56) << (8 * h);
    }
    return mask;
}

// Rough share of a byte in text and code; the scan looks for the rarest leading bytes.
int weight(unsigned char b)
{
    static constexpr char letters[] = "etaoinsrhldcumfpgwybvkxjqz";
    if (b >= 'a' && b <= 'z')
        return 90 - 3 * int(std::strchr(letters, b) - letters);
    if (b >= 'A' && b <= 'Z')
        return 1 + weight(uint8_t(b + 32)) / 6;
    if (b == ' ')
        return 160;
    if (b == '\n')
        return 30;
    if ((b >= '0' && b <= '9') || (b != 0 && std::strchr("\t.,;:()\"'=_-/", b)))
        return 8;
    return b < 0x80 ? 1 : 2;
}

// The lead byte of the shortest encoding of c.
uint8_t lead(uint32_t c)
{
    if (c < 0x80)
        return uint8_t(c);
    if (c < 0x800)
        return uint8_t(0xC0 | (c >> 6));
    if (c < 0x10000)
        return uint8_t(0xE0 | (c >> 12));
    return uint8_t(0xF0 | (c >> 18));
}

// A set of keys (never ~0) in one array, open addressing: the walk looks up every item it meets.
class KeySet
{
public:
    // False when key was there already.
    bool insert(uint64_t key)
    {
        if (2 * (m_size + 1) > m_slots.size())
            grow();
        const size_t mask = m_slots.size() - 1;
        for (size_t i = slot(key, mask);; i = (i + 1) & mask) {
            if (m_slots[i] == key)
                return false;
            if (m_slots[i] == Empty) {
                m_slots[i] = key;
                ++m_size;
                return true;
            }
        }
    }

    size_t size() const { return m_size; }

private:
    static constexpr uint64_t Empty = ~uint64_t(0);

    static size_t slot(uint64_t key, size_t mask) { return size_t((key * 0x9E3779B97F4A7C15u) >> 20) & mask; }

    void grow()
    {
        std::vector<uint64_t> old(std::max<size_t>(64, 2 * m_slots.size()), Empty);
        old.swap(m_slots);
        m_size = 0;
        for (uint64_t key : old) {
            if (key != Empty)
                insert(key);
        }
    }

    std::vector<uint64_t> m_slots;
    size_t m_size = 0;
};

// Walks every path of the program from the pattern's start and records, for each of the first
// bytes of a match, the bytes that path puts there. A path ends where its next byte is not
// known: at the end of the pattern, at a back reference or after a code point of varying length.
// The prefix is as long as the shortest path. Lookarounds are stepped over, since they consume
// nothing, and counted loops are taken as loops that may stop at any count.
class PrefixWalk
{
public:
    PrefixWalk(const uint8_t* code, bool ignoreCase, bool unicode)
        : m_code(code), m_ignoreCase(ignoreCase), m_unicode(unicode)
    {}

    // False when the walk gave up.
    bool run(const uint8_t* start)
    {
        push({start, 0, nullptr, 0});
        while (!m_work.empty() && !m_overflow && m_length > 0) {
            const Item item = m_work.back();
            m_work.pop_back();
            if (item.depth < m_length)
                step(item);
        }
        return !m_overflow;
    }

    int length() const { return m_length; }
    const std::array<uint16_t, 256>& member() const { return m_member; }

private:
    // A place in the program with the bytes consumed so far; inside the body of a greedy
    // repetition also the instruction and the repetitions done.
    struct Item
    {
        const uint8_t* pc;
        int depth;
        const uint8_t* quant;
        int reps;
    };

    void push(const Item& item)
    {
        if (item.depth >= m_length)
            return;
        const uint64_t key = uint64_t(item.pc - m_code) << 12 | uint64_t(item.depth) << 6 | uint64_t(item.reps);
        if (!m_seen.insert(key))
            return;
        if (m_seen.size() > MaxWalkItems) {
            m_overflow = true;
            return;
        }
        m_work.push_back(item);
    }

    void end(int depth) { m_length = std::min(m_length, depth); }

    uint32_t fold(uint32_t c) const { return m_ignoreCase ? foldCase(c, m_unicode) : c; }

    void step(const Item& item)
    {
        const uint8_t* pc = item.pc;
        Item next = item;
        next.pc = pc + instructionSize(pc);
        switch (pc[0]) {
        case op_char8: consumeCodepoint(next, pc[1]); break;
        case op_char16: consumeCodepoint(next, getU16(pc + 1)); break;
        case op_char32:
            if (getU32(pc + 1) != NoCodepoint)
                consumeCodepoint(next, getU32(pc + 1));
            break;
        case op_dot: {
            ByteSet set;
            set.addHigh();
            for (uint32_t b = 0; b < 0x80; ++b) {
                if (b != '\n' && b != '\r')
                    set.add(b);
            }
            consumeSet(next, set, true);
            break;
        }
        case op_range:
        case op_range32: consumeClass(next, pc, pc[0] == op_range32); break;
        case op_line_start:
        case op_line_end:
        case op_word_boundary:
        case op_not_word_boundary:
        case op_save_start:
        case op_save_end:
        case op_save_reset:
        case op_push_i32:
        case op_drop:
        case op_push_char_pos:
        case op_check_advance: push(next); break;
        case op_goto:
            next.pc = pc + 5 + getI32(pc + 1);
            push(next);
            break;
        case op_split_goto_first:
        case op_split_next_first:
        case op_loop:
            push(next);
            next.pc = pc + 5 + getI32(pc + 1);
            push(next);
            break;
        case op_lookahead:
        case op_negative_lookahead:
            next.pc = pc + 5 + getI32(pc + 1);
            push(next);
            break;
        case op_simple_greedy_quant:
            if (getU32(pc + 5) == 0) {
                next.pc = pc + 17 + getU32(pc + 1);
                push(next);
            }
            push({pc + 17, item.depth, pc, 0});
            break;
        case op_match:
            if (item.quant)
                repeat(item);
            else
                end(item.depth);
            break;
        default: end(item.depth); break;
        }
    }

    // The end of one repetition of a greedy body: once more, or on after it.
    void repeat(const Item& item)
    {
        const uint8_t* quant = item.quant;
        const uint32_t reps = uint32_t(item.reps) + 1;
        if (reps < getU32(quant + 9))
            push({quant + 17, item.depth, quant, int(reps)});
        if (reps >= getU32(quant + 5))
            push({quant + 17 + getU32(quant + 1), item.depth, nullptr, 0});
    }

    void consumeCodepoint(Item next, uint32_t c)
    {
        ByteSet set;
        if (c == 0xFFFD) {
            // Every bad byte reads as U+FFFD.
            set.addHigh();
            consumeSet(next, set, true);
        } else if (c < 0x80) {
            // Folding maps a letter's one case onto the other, and nothing else.
            for (uint32_t b : {c, c ^ 0x20}) {
                if (b < 0x80 && fold(b) == c)
                    set.add(b);
            }
            consumeSet(next, set, false);
        } else {
            // Folding leaves code points from 128 up as they are: only their own bytes spell them.
            uint8_t bytes[4];
            const int count = encodeCodepoint(c, bytes);
            for (int i = 0; i < count && next.depth < m_length; ++i)
                m_member[bytes[i]] |= uint16_t(1u << next.depth++);
            push(next);
        }
    }

    void consumeClass(const Item& next, const uint8_t* pc, bool wide)
    {
        const int count = getU16(pc + 1);
        const uint8_t* table = pc + 3;
        ByteSet ascii, set;
        bool last = false;
        for (int i = 0; i < count; ++i) {
            uint32_t low, high;
            if (wide) {
                low = getU32(table + i * 8);
                high = getU32(table + i * 8 + 4);
            } else {
                low = getU16(table + i * 4);
                high = getU16(table + i * 4 + 2);
                if (i == count - 1 && high == 0xFFFF)
                    high = 0x1FFFFF;
            }
            for (uint32_t c = low; c <= std::min<uint32_t>(high, 0x7F); ++c)
                ascii.add(c);
            high = std::min<uint32_t>(high, 0x1FFFFF);
            low = std::max<uint32_t>(low, 0x80);
            if (low > high)
                continue;
            last = true;
            if (low <= 0xFFFD && high >= 0xFFFD)
                set.addHigh();
            for (uint32_t b = lead(low); b <= lead(high); ++b)
                set.add(b);
        }
        // The input is folded before it is compared with the class.
        if (!m_ignoreCase) {
            set.addAll(ascii);
        } else {
            for (uint32_t b = 0; b < 0x80; ++b) {
                if (ascii.has(fold(b)))
                    set.add(b);
            }
        }
        consumeSet(next, set, last);
    }

    // One code point that takes one of the bytes of set; last when its length varies.
    void consumeSet(Item next, const ByteSet& set, bool last)
    {
        // A set with continuation bytes (those of U+FFFD, which every bad byte reads as) lets
        // nearly every byte through at the start, where it could also stop a scan inside a code point.
        if (next.depth == 0 && set.hasContinuation()) {
            end(0);
            return;
        }
        set.forEach([&](uint32_t b) { m_member[b] |= uint16_t(1u << next.depth); });
        if (last) {
            end(next.depth + 1);
            return;
        }
        ++next.depth;
        push(next);
    }

    const uint8_t* const m_code;
    const bool m_ignoreCase;
    const bool m_unicode;
    int m_length = QvRegExpPrefilter::MaxLength;
    std::array<uint16_t, 256> m_member{};
    std::vector<Item> m_work;
    KeySet m_seen;
    bool m_overflow = false;
};

} // namespace

std::shared_ptr<const QvRegExpPrefilter> QvRegExpPrefilter::build(const uint8_t* program)
{
    const uint8_t* loop = searchLoop(program);
    if (!loop)
        return nullptr;
    const int flags = getU16(program + HeaderFlags);
    PrefixWalk walk(program + HeaderSize, (flags & QvRegExp::IgnoreCase) != 0, isUnicodeMode(flags));
    if (!walk.run(loop + SearchPrefixSize) || walk.length() == 0)
        return nullptr;
    return std::shared_ptr<const QvRegExpPrefilter>(new QvRegExpPrefilter(walk.length(), walk.member()));
}

QvRegExpPrefilter::QvRegExpPrefilter(int length, const std::array<uint16_t, 256>& member)
    : m_length(length), m_member(member)
{
    const uint16_t offsets = uint16_t((1u << length) - 1);
    for (uint16_t& bits : m_member)
        bits &= offsets;
    // The rarest offsets whose byte sets the wide scan can compare.
    struct Choice
    {
        int weight;
        Anchor anchor;
    };
    std::vector<int> used;
    for (int b = 0; b < 256; ++b) {
        if (m_member[size_t(b)])
            used.push_back(b);
    }
    std::vector<Choice> choices;
    choices.reserve(size_t(length));
    for (int offset = 0; offset < length; ++offset) {
        Choice choice{0, {}};
        Anchor& a = choice.anchor;
        a.offset = offset;
        bool fits = true;
        int previous = -2;
        for (size_t u = 0; u < used.size() && fits; ++u) {
            const int b = used[u];
            if (!(m_member[size_t(b)] >> offset & 1))
                continue;
            choice.weight += weight(uint8_t(b));
            if (previous == b - 1) {
                a.span[size_t(a.count - 1)].fill(uint8_t(b - a.low[size_t(a.count - 1)][0]));
            } else if (a.count < Anchor::MaxRanges) {
                a.low[size_t(a.count)].fill(uint8_t(b));
                a.span[size_t(a.count)].fill(0);
                ++a.count;
            } else {
                fits = false;
            }
            previous = b;
        }
        // An empty set (no path gets this far) is left to the byte-wise check, which lets nothing through.
        if (fits && a.count > 0)
            choices.push_back(choice);
    }
    std::stable_sort(
        choices.begin(), choices.end(), [](const Choice& a, const Choice& b) { return a.weight < b.weight; });
    for (const Choice& choice : choices) {
        if (m_anchorCount == int(m_anchors.size()))
            break;
        m_anchors[size_t(m_anchorCount++)] = choice.anchor;
    }
}

bool QvRegExpPrefilter::fits(const unsigned char* data, int pos, int size) const
{
    for (int i = 0; i < m_length; ++i) {
        if (pos + i >= size)
            return false;
        const unsigned char b = data[pos + i];
        // An overlong encoding spells its code point with other bytes: the matcher decides.
        if (overlongLead<unsigned>(b, pos + i + 1 < size ? data[pos + i + 1] : 0xFF))
            return true;
        if (!(m_member[b] >> i & 1))
            return false;
    }
    return true;
}

int QvRegExpPrefilter::next(const unsigned char* data, int pos, int size) const
{
    if (m_anchorCount > 0) {
        static_assert(Anchor::MaxRanges == 4, "the ranges of an anchor are compared one by one");
        auto inAnchor = [](const unsigned char* at, const Anchor& a) {
            const Bytes v = loadBytes(at + a.offset);
            auto inRange = [&](int r) {
                return Bytes(v - loadBytes(a.low[size_t(r)].data()) <= loadBytes(a.span[size_t(r)].data()));
            };
            Bytes in = inRange(0);
            if (a.count > 1)
                in |= inRange(1);
            if (a.count > 2)
                in |= inRange(2);
            if (a.count > 3)
                in |= inRange(3);
            return in;
        };
        // Each block tells the candidates among its positions by its anchors. An overlong
        // form among the bytes the block's positions begin (the block and length - 1 bytes past
        // it) shifts the bytes after it: those positions are looked at one by one.
        const Anchor* anchors = m_anchors.data();
        const Anchor* anchorsEnd = anchors + m_anchorCount;
        // Whole blocks whose anchors' bytes and the byte after them lie inside the subject.
        const int blocks = size - pos >= m_length + Block ? (size - pos - m_length - Block) / Block + 1 : 0;
        const unsigned char* at = data + pos;
        for (const unsigned char* end = at + blocks * Block; at != end; at += Block) {
            const Bytes head = loadBytes(at), tail = loadBytes(at + m_length - 1);
            // C0, C1, D0, D1, E0, E1, F0 and F1 first; the exact look only in the few blocks with them.
            if (anySet(Bytes(((head & 0xCE) == 0xC0) | ((tail & 0xCE) == 0xC0)))
                && anySet(
                    Bytes(overlongLead(head, loadBytes(at + 1)) | overlongLead(tail, loadBytes(at + m_length))))) {
                const int block = int(at - data);
                for (int q = block; q < block + Block; ++q) {
                    if (fits(data, q, size))
                        return q;
                }
                continue;
            }
            Bytes in = inAnchor(at, anchors[0]);
            for (const Anchor* a = anchors + 1; a != anchorsEnd && anySet(in); ++a)
                in &= inAnchor(at, *a);
            uint32_t candidates = bitMask(in);
            if (candidates && m_anchorCount == m_length)
                return int(at - data) + std::countr_zero(candidates);
            for (; candidates; candidates &= candidates - 1) {
                const int q = int(at - data) + std::countr_zero(candidates);
                if (fits(data, q, size))
                    return q;
            }
        }
        pos = int(at - data);
    }
    // The last positions one by one.
    for (; pos < size; ++pos) {
        if (fits(data, pos, size))
            return pos;
    }
    return -1;
}
