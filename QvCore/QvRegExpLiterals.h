#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The texts a whole match may be, for a pattern of literal text and alternations of it only
// (no groups, classes, assertions or repetitions, case kept), found once from a compiled
// program. At a position, the first of them in the pattern's order of preference whose bytes
// are there is the match the backtracking run finds there: no state and no decoding.
class QvRegExpLiterals
{
public:
    // Fewer texts than this, each at most MaxBytes long, or no set at all.
    static constexpr int MaxCount = 64;
    static constexpr int MaxBytes = 256;
    // What matchAt answers when the bytes are not enough to tell.
    static constexpr int Undecided = -2;

    // Null for a sticky program and for any pattern that is more than literal alternatives.
    static std::shared_ptr<const QvRegExpLiterals> build(const uint8_t* program);

    // The length in bytes of the match at pos (a code-point start), -1 for none; Undecided when
    // an overlong form begins within reach, which the decoder reads as the code point it spells.
    int matchAt(const unsigned char* data, int pos, int size) const;

private:
    explicit QvRegExpLiterals(std::vector<std::string> texts);

    // In the order of preference.
    std::vector<std::string> m_texts;
    // The longest text's length: how far an overlong form could take part in a match.
    int m_reach = 0;
};
