#pragma once

// The shell's 64-bit integer arithmetic: a recursive-descent evaluator that computes while it
// parses. Values wrap as two's complement; nothing here is undefined for any input text.
#include <cstddef>
#include <functional>
#include <string>

namespace qvsh {

// A value text read with automatic base ("0x" hexadecimal, leading "0" octal); stops at the first
// character outside the base and clamps beyond the 64-bit range; no digits give 0.
long long arithNumber(const std::string& text);

// Wrapping operations of the shell's arithmetic. The shell's time offsets come from user texts,
// so their sums wrap through wrapAdd as well.
long long wrapAdd(long long a, long long b);
long long arithShift(long long value, long long count, bool left);
// False for a zero divisor; the most negative value by -1 gives itself (quotient) or 0 (remainder).
bool arithDivide(long long left, long long right, bool remainder, long long& result);

// Evaluates one expression; lives for one evaluation.
struct Arith
{
    // Deeper nesting of parentheses, unary operators, "?" and "**" is an error, never a stack
    // overflow on the interpreter's thread.
    static constexpr int kMaxDepth = 256;

    const std::string* text = nullptr;
    std::function<std::string(const std::string&)> lookup;
    size_t pos = 0;
    std::string error;

    long long ternary();
    long long land();
    long long bor();
    long long bxor();
    long long band();
    long long eq();
    long long rel();
    long long shift();
    long long add();
    long long mul();
    long long power();
    long long unary();
    long long atom();

    void ws();
    bool eat(const char* op);
    bool eat1(char c);

private:
    struct Nest;
    void record(const std::string& message, bool final = false);
    // Parses an operand whose value cannot matter (the other side of a decided "&&" or "||", the
    // branch "?" does not take): it is computed, but a division by zero there is no error, as in bash.
    template <typename Parse>
    long long skipped(bool dead, Parse parse)
    {
        deadBranch += dead ? 1 : 0;
        const long long v = parse();
        deadBranch -= dead ? 1 : 0;
        return v;
    }

    int deadBranch = 0;

    int depth = 0;
    // Division and depth errors end the evaluation: nothing parsed after them replaces them.
    bool finalError = false;
};

} // namespace qvsh
