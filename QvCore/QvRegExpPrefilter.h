#pragma once

#include <array>
#include <cstdint>
#include <memory>

// The bytes the first code points of every match must have, found once from a compiled
// program. A search runs the matcher only at positions whose bytes fit; every other position
// is known to fail. Bytes that may begin an overlong encoding are let through, since the
// decoder reads them as the code points they spell.
class QvRegExpPrefilter
{
public:
    // At most this many leading bytes are looked at.
    static constexpr int MaxLength = 16;
    // Positions one step of the wide scan looks at: one vector register of the baseline
    // instruction sets (wider blocks are split up by the compiler, and slower).
    static constexpr int Block = 16;

    // Null for a sticky program, and when a match may begin with any byte or be empty.
    static std::shared_ptr<const QvRegExpPrefilter> build(const uint8_t* program);

    // The first position at or after pos (a code-point start) where a match may begin; -1 when
    // there is none. The result is a code-point start too.
    int next(const unsigned char* data, int pos, int size) const;

private:
    // The byte set of one offset as at most MaxRanges runs, each bound repeated Block times:
    // what the wide scan compares with.
    struct Anchor
    {
        static constexpr int MaxRanges = 4;
        int offset = 0;
        int count = 0;
        std::array<std::array<uint8_t, Block>, MaxRanges> low{};
        std::array<std::array<uint8_t, Block>, MaxRanges> span{};
    };

    QvRegExpPrefilter(int length, const std::array<uint16_t, 256>& member);
    bool fits(const unsigned char* data, int pos, int size) const;

    int m_length;
    // Bit i: the byte may stand at offset i of a match.
    std::array<uint16_t, 256> m_member;
    // The rarest first: a block goes on to the next anchor only while candidates are left.
    // When every offset has its anchor, what is left of a block needs no further check.
    std::array<Anchor, MaxLength> m_anchors;
    int m_anchorCount = 0;
};
