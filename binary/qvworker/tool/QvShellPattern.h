#pragma once

// The one matcher of the shell language (pathname expansion, the `${...}` pattern operators,
// `case` and `[[ == ]]`): `*`, `?`, brackets and the extended forms `?( )` `*( )` `+( )` `@( )`
// `!( )`, on the characters of UTF-8 text; a backslash makes the character after it literal.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qvsh {

// The bounds of one matching operation, shared by every match it makes: backtracking is bounded
// in depth and in steps, and a long operation polls the interrupt hook (cancel and deadline).
// Once stopped, every further match of the operation fails at once.
struct GlobBudget
{
    static constexpr int kMaxDepth = 512;
    static constexpr uint64_t kMaxSteps = 100000000;
    static constexpr uint64_t kPollEvery = 4096;

    std::function<bool()> interrupted;
    uint64_t stepLimit = kMaxSteps;
    uint64_t steps = 0;
    int depth = 0;
    bool stopped = false;
    // Why a bound stopped the operation; empty when the hook did, or while nothing stopped it.
    std::string error;

    // Counts one step; false once the operation has to stop.
    bool step();
};

// The whole text matches the whole pattern (a fresh budget, no hook).
bool globMatch(const char* pattern, const char* text);
bool globMatch(const char* pattern, const char* text, size_t length, GlobBudget& budget);
// The first `length` bytes of `text` match one of the alternatives.
bool matchAnyAlt(const std::vector<std::string>& alternatives, const char* text, size_t length, GlobBudget& budget);
// `text` is pieces that each match an alternative (at least one when `atLeastOne` is 1), then a tail
// that matches `rest`.
bool matchRepeat(const std::vector<std::string>& alternatives, const std::string& rest, const char* text, size_t length,
    size_t atLeastOne, GlobBudget& budget);
// The one text length a pattern without `*` and extended forms can match, else npos; lets the
// `${...}` operators try a single length instead of every one.
size_t globFixedLength(const std::string& pattern);
// The bytes of the character at `text` (a UTF-8 sequence, or one byte that starts none).
size_t characterLength(const char* text, size_t n);
// False when no text can match the pattern (an unclosed bracket outside the extended groups).
bool globCanMatch(const std::string& pattern);

} // namespace qvsh
