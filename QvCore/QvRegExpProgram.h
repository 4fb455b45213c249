#pragma once

// Bytecode shared by the regular-expression compiler and matcher: the program header,
// the opcodes and their sizes. Multi-byte operands are in host byte order, unaligned.

#include "QvCore/QvRegExp.h"

#include <cstdint>
#include <cstring>

namespace QvRegExpProgram {

// Set in the stored flags when the program carries a group-name table.
constexpr int NamedGroups = 128;

// Header: u16 flags, u8 capture count, u8 value-stack size, u32 code length.
constexpr int HeaderFlags = 0;
constexpr int HeaderCaptureCount = 2;
constexpr int HeaderStackSize = 3;
constexpr int HeaderCodeLength = 4;
constexpr int HeaderSize = 8;

// split_goto_first +6, any, goto -11: what a program that is not sticky begins with.
constexpr int SearchPrefixSize = 11;

constexpr int MaxCaptures = 255;
constexpr int MaxStackSize = 255;
// Room for the captures of a run (2 x 255 positions) and for a value stack, in whole blocks of
// four: the matcher copies them block by block.
constexpr int CaptureSlots = 512;
constexpr int StackSlots = 256;
constexpr uint32_t NoCodepoint = 0xFFFFFFFF;
constexpr uint32_t Unbounded = 2147483647;

enum Opcode : uint8_t {
    op_invalid,
    op_char8,
    op_char16,
    op_char32,
    op_dot,
    op_any,
    op_line_start,
    op_line_end,
    op_goto,
    op_split_goto_first,
    op_split_next_first,
    op_match,
    op_save_start,
    op_save_end,
    op_save_reset,
    op_loop,
    op_push_i32,
    op_drop,
    op_word_boundary,
    op_not_word_boundary,
    op_back_reference,
    op_backward_back_reference,
    op_range,
    op_range32,
    op_lookahead,
    op_negative_lookahead,
    op_push_char_pos,
    op_check_advance,
    op_prev,
    op_simple_greedy_quant,
    op_count,
};

struct OpcodeInfo
{
    const char* name;
    uint8_t size;
};

// Sizes of range and range32 are those of an empty table; each pair adds 4 or 8 bytes.
inline constexpr OpcodeInfo reopcode_info[op_count] = {
    {"invalid", 1},
    {"char8", 2},
    {"char16", 3},
    {"char32", 5},
    {"dot", 1},
    {"any", 1},
    {"line_start", 1},
    {"line_end", 1},
    {"goto", 5},
    {"split_goto_first", 5},
    {"split_next_first", 5},
    {"match", 1},
    {"save_start", 2},
    {"save_end", 2},
    {"save_reset", 3},
    {"loop", 5},
    {"push_i32", 5},
    {"drop", 1},
    {"word_boundary", 1},
    {"not_word_boundary", 1},
    {"back_reference", 2},
    {"backward_back_reference", 2},
    {"range", 3},
    {"range32", 3},
    {"lookahead", 5},
    {"negative_lookahead", 5},
    {"push_char_pos", 1},
    {"check_advance", 1},
    {"prev", 1},
    {"simple_greedy_quant", 17},
};

inline uint16_t getU16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t getU32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline int32_t getI32(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void putU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

inline void putU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// Size in bytes of the instruction at code[0], range tables included.
inline int instructionSize(const uint8_t* code)
{
    int size = reopcode_info[code[0]].size;
    if (code[0] == op_range)
        size += getU16(code + 1) * 4;
    else if (code[0] == op_range32)
        size += getU16(code + 1) * 8;
    return size;
}

// The search prefix's split, or null for a sticky program.
inline const uint8_t* searchLoop(const uint8_t* program)
{
    const uint8_t* code = program + HeaderSize;
    const bool prefixed = code[0] == op_split_goto_first && getI32(code + 1) == 6 && code[5] == op_any;
    return prefixed ? code : nullptr;
}

// The instructions that match exactly one code point.
inline bool isCodepointOp(uint8_t op)
{
    return op == op_char8 || op == op_char16 || op == op_char32 || op == op_dot || op == op_any || op == op_range
        || op == op_range32;
}

// Both unicode modes decode the same way and fold capitals towards small letters.
inline bool isUnicodeMode(int flags) { return (flags & (QvRegExp::Unicode | QvRegExp::UnicodeSets)) != 0; }

inline bool isLineTerminator(uint32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

inline bool isWordChar(uint32_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// A byte that may begin an overlong encoding (b, then the byte after it), for one byte or a
// block of them: the decoder reads such a form as the code point it spells.
template <typename T>
auto overlongLead(T b, T after)
{
    return ((b & 0xFE) == 0xC0) | ((b == 0xE0) & (after < 0xA0)) | ((b == 0xF0) & (after < 0x90));
}

// The shortest encoding of c (surrogates too, as the decoder reads them); returns its length.
inline int encodeCodepoint(uint32_t c, uint8_t bytes[4])
{
    if (c < 0x80) {
        bytes[0] = uint8_t(c);
        return 1;
    }
    const int count = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    static constexpr uint8_t leads[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (int i = count - 1; i > 0; --i, c >>= 6)
        bytes[i] = uint8_t(0x80 | (c & 0x3F));
    bytes[0] = uint8_t(leads[count] | c);
    return count;
}

// The ignore-case folding of one code point: ASCII letters only.
inline uint32_t foldCase(uint32_t c, bool unicode)
{
    if (unicode) {
        if (c >= 'A' && c <= 'Z')
            return c + 32;
    } else if (c >= 'a' && c <= 'z') {
        return c - 32;
    }
    return c;
}

} // namespace QvRegExpProgram
