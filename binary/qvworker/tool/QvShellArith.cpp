/*
 * Computes shell arithmetic on 64-bit integers and writes the results of assignments to the
 * shell's variables. arithExpand expands quotes and dollar forms first if the text holds any;
 * arithRun then splits it at commas, carries out assignments and steps itself, and hands the other
 * items to arithEval. From there arithNested sets up one Arith per expression, whose methods
 * compute while they descend from ternary, the loosest operator level, to atom. The levels share
 * the cursor pos and the error text; an error that must stop the parse moves pos to the end, so
 * that the enclosing levels find no further operator and unwind.
 */
#include "binary/qvworker/tool/QvShellArith.h"

#include "binary/qvworker/tool/QvShell.h"
#include "binary/qvworker/tool/QvShellLex.h"

#include <climits>
#include <cstdint>

namespace {

bool isBlankChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Letters count on past 'f' ('g' is 16, 'z' is 35) and other characters give 99, so the single
// test "value < base" ends a number in base 8, 10 or 16 alike.
int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

// Signed overflow is undefined in C++ while unsigned arithmetic wraps modulo 2^64, so the helpers
// compute in uint64_t and come back to signed through here.
long long wrap(uint64_t bits) { return static_cast<long long>(bits); }

long long wrapMul(long long a, long long b) { return wrap(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

long long wrapNeg(long long a) { return wrap(0 - static_cast<uint64_t>(a)); }

long long wrapSub(long long a, long long b) { return wrap(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }

// Square-and-multiply, so a huge exponent completes at once; the product wraps like repeated
// multiplication would.
long long wrapPow(long long base, long long exponent)
{
    // A zero or negative exponent gives 1 without an error; this also keeps a negative one from
    // turning into a huge unsigned count below.
    if (exponent < 1)
        return 1;
    uint64_t result = 1;
    uint64_t factor = static_cast<uint64_t>(base);
    auto e = static_cast<uint64_t>(exponent);
    // One pass per bit of the exponent. For 3 ** 5 the bits are 101: result becomes 3, factor goes
    // 9 then 81, and the last bit makes result 3 * 81 = 243.
    while (e) {
        if (e & 1)
            result *= factor;
        factor *= factor;
        e >>= 1;
    }
    return wrap(result);
}

std::string trimmed(const std::string& text, const char* blanks)
{
    // An all-blank text has no start and gives an empty string; past that test find_last_not_of is
    // sure to find a character.
    const size_t start = text.find_first_not_of(blanks);
    if (start == std::string::npos)
        return {};
    return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

// Compared with the start of the text after a name. Their first characters all differ, so at most
// one can match and the order of the list does not matter.
const char* const kAssign[] = {"<<=", ">>=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "="};

std::string divisionError(const std::string& token) { return "division by 0 (error token is \"" + token + "\")"; }

} // namespace

namespace qvsh {

long long wrapAdd(long long a, long long b) { return wrap(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }

long long arithNumber(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (isBlankChar(text[i]) || text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int base = 10;
    if (i < text.size() && text[i] == '0') {
        // "0x" counts as a hexadecimal prefix only with a hex digit behind it. "0xg" is read as
        // octal instead: the 0 is taken, the x stops the loop, and the result is 0.
        if (i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && i + 2 < text.size()
            && digitValue(text[i + 2]) < 16) {
            base = 16;
            i += 2;
        } else {
            base = 8;
        }
    }
    // The magnitude saturates just past the 64-bit range, which is all the clamping needs.
    const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    uint64_t magnitude = 0;
    bool over = false;
    for (; i < text.size() && digitValue(text[i]) < base; ++i) {
        const auto digit = static_cast<uint64_t>(digitValue(text[i]));
        // Tests before multiplying, so magnitude itself cannot overflow. At the positive limit
        // 9223372036854775807, with 922337203685477580 read so far, a 7 still fits and an 8 sets
        // over, which then stays set for the rest of the digits.
        if (magnitude > (limit - digit) / static_cast<uint64_t>(base))
            over = true;
        else
            magnitude = magnitude * static_cast<uint64_t>(base) + digit;
    }
    if (over)
        return negative ? INT64_MIN : INT64_MAX;
    return negative ? wrap(0 - magnitude) : static_cast<long long>(magnitude);
}

long long arithShift(long long value, long long count, bool left)
{
    // Only the low six bits of the count are used, since a C++ shift by 64 or more, or by a
    // negative count, is undefined: 65 shifts by 1 and -1 shifts by 63.
    const unsigned n = static_cast<unsigned>(count) & 63u;
    if (left)
        return wrap(static_cast<uint64_t>(value) << n);
    // Arithmetic right shift spelled out, so the sign is copied in on every compiler.
    return value < 0 ? ~(~value >> n) : value >> n;
}

bool arithDivide(long long left, long long right, bool remainder, long long& result)
{
    // On a zero divisor result is left as it was; the caller decides whether that is an error.
    if (right == 0)
        return false;
    // The most negative value divided by -1 does not fit in 64 bits, and both / and % are
    // undefined there, so -1 never reaches the operators.
    if (right == -1)
        result = remainder ? 0 : wrapNeg(left);
    else
        result = remainder ? left % right : left / right;
    return true;
}

// Holds one level of nesting for as long as it lives. The destructor steps depth back even when
// the level was refused, so the count stays balanced on each way out; whoever creates one must
// check ok before parsing on.
struct Arith::Nest
{
    explicit Nest(Arith& owner) : arith(owner)
    {
        ok = ++arith.depth <= kMaxDepth;
        if (!ok) {
            arith.record("算术表达式嵌套超过上限: " + std::to_string(kMaxDepth), true);
            // With the cursor at the end, the levels already on the stack return without going
            // deeper.
            arith.pos = arith.text->size();
        }
    }
    ~Nest() { --arith.depth; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

    Arith& arith;
    bool ok = false;
};

void Arith::record(const std::string& message, bool final)
{
    // A final error stays. An ordinary one is replaced by whatever is recorded after it.
    if (finalError)
        return;
    error = message;
    finalError = final;
}

void Arith::ws()
{
    while (pos < text->size() && isBlankChar((*text)[pos]))
        ++pos;
}

bool Arith::eat(const char* op)
{
    ws();
    // This is a prefix match, so callers try "<=" before "<". pos must not exceed the text size,
    // or compare would throw.
    if (text->compare(pos, std::char_traits<char>::length(op), op) != 0)
        return false;
    pos += std::char_traits<char>::length(op);
    return true;
}

bool Arith::eat1(char c)
{
    ws();
    if (pos >= text->size() || (*text)[pos] != c)
        return false;
    // Leaves a doubled operator or one followed by '=' alone. In "a || b" the first '|' is refused
    // here, so bor returns and ternary gets to see the whole "||".
    if (pos + 1 < text->size() && ((*text)[pos + 1] == c || (*text)[pos + 1] == '='))
        return false;
    ++pos;
    return true;
}

// Also handles "||", the next tighter level. Both branches of "?" are parsed whichever is taken,
// because the cursor has to get past them; skipped marks the one whose value is dropped.
long long Arith::ternary()
{
    long long v = land();
    while (eat("||")) {
        const long long r = skipped(v != 0, [this] { return land(); });
        v = (v != 0 || r != 0) ? 1 : 0;
    }
    if (!eat("?"))
        return v;
    // Created only once a "?" was found, so an expression without one uses up no depth here.
    const Nest nest(*this);
    if (!nest.ok)
        return 0;
    const long long middle = skipped(v == 0, [this] { return ternary(); });
    if (!eat(":"))
        record("syntax error: missing `:' in arithmetic expression");
    // Calling ternary again for the last branch makes the operator group to the right: "0 ? 1 : 0
    // ? 2 : 3" gives 3.
    const long long last = skipped(v != 0, [this] { return ternary(); });
    return v != 0 ? middle : last;
}

long long Arith::land()
{
    long long v = bor();
    while (eat("&&")) {
        // Once v is 0 the outcome is settled, so in "0 && 1/0" the division is parsed as a dead
        // operand and raises no error.
        const long long r = skipped(v == 0, [this] { return bor(); });
        v = (v != 0 && r != 0) ? 1 : 0;
    }
    return v;
}

long long Arith::bor()
{
    long long v = bxor();
    while (eat1('|'))
        v |= bxor();
    return v;
}

long long Arith::bxor()
{
    long long v = band();
    while (eat1('^'))
        v ^= band();
    return v;
}

long long Arith::band()
{
    long long v = eq();
    while (eat1('&'))
        v &= eq();
    return v;
}

long long Arith::eq()
{
    long long v = rel();
    for (;;) {
        if (eat("=="))
            v = v == rel() ? 1 : 0;
        else if (eat("!="))
            v = v != rel() ? 1 : 0;
        else
            return v;
    }
}

long long Arith::rel()
{
    // shift has already eaten any "<<" or ">>" that follows its operand, so a "<" or ">" met below
    // is a comparison.
    long long v = shift();
    for (;;) {
        if (eat("<="))
            v = v <= shift() ? 1 : 0;
        else if (eat(">="))
            v = v >= shift() ? 1 : 0;
        else if (eat("<"))
            v = v < shift() ? 1 : 0;
        else if (eat(">"))
            v = v > shift() ? 1 : 0;
        else
            return v;
    }
}

long long Arith::shift()
{
    // Addition binds tighter than shifting: "1 << 2 + 3" is 1 << 5, which is 32.
    long long v = add();
    for (;;) {
        if (eat("<<"))
            v = arithShift(v, add(), true);
        else if (eat(">>"))
            v = arithShift(v, add(), false);
        else
            return v;
    }
}

long long Arith::add()
{
    long long v = mul();
    for (;;) {
        if (eat("+"))
            v = wrapAdd(v, mul());
        else if (eat("-"))
            v = wrapSub(v, mul());
        else
            return v;
    }
}

long long Arith::mul()
{
    // power takes a whole chain of "**" before it returns, so a "*" seen below is a plain
    // multiplication.
    long long v = power();
    for (;;) {
        if (eat("*")) {
            v = wrapMul(v, power());
            continue;
        }
        const bool remainder = eat("%");
        if (!remainder && !eat("/"))
            return v;
        ws();
        // Remembered so that the error can quote the text from the divisor on: "4 / 0 + 1" reports
        // the token "0 + 1".
        const size_t operandStart = pos;
        const long long divisor = power();
        if (arithDivide(v, divisor, remainder, v))
            continue;
        // In a dead operand the quotient is replaced by 0 and parsing goes on, since the cursor
        // still has to reach the end of that operand.
        if (deadBranch > 0) {
            v = 0;
            continue;
        }
        record(divisionError(text->substr(operandStart)), true);
        pos = text->size();
        return 0;
    }
}

// Recursing for the exponent groups to the right, so 2 ** 3 ** 2 is 2 ** 9 = 512. The base comes
// from unary, so a sign belongs to it: -2 ** 2 is 4.
long long Arith::power()
{
    const long long base = unary();
    if (!eat("**"))
        return base;
    const Nest nest(*this);
    if (!nest.ok)
        return 0;
    return wrapPow(base, power());
}

long long Arith::unary()
{
    const Nest nest(*this);
    if (!nest.ok)
        return 0;
    bool negative = false;
    // Signs are gathered in a loop, not by recursion, so a long run of them costs one level of
    // depth. Each '-' flips the flag, and "- -5" gives 5.
    for (ws(); pos < text->size() && ((*text)[pos] == '+' || (*text)[pos] == '-'); ws())
        negative ^= (*text)[pos++] == '-';
    long long v = 0;
    if (pos < text->size() && (*text)[pos] == '!') {
        ++pos;
        v = unary() == 0 ? 1 : 0;
    } else if (pos < text->size() && (*text)[pos] == '~') {
        ++pos;
        v = ~unary();
    } else if (pos < text->size() && (*text)[pos] == '(') {
        ++pos;
        v = ternary();
        if (!eat(")"))
            record("syntax error: missing `)' in arithmetic expression");
    } else {
        v = atom();
    }
    // The signs apply last, to the finished operand: "-!0" first makes 1, then -1.
    return negative ? wrapNeg(v) : v;
}

long long Arith::atom()
{
    ws();
    if (pos >= text->size()) {
        // An earlier message tells more than this one, so it is kept.
        if (error.empty())
            record("syntax error: operand expected");
        return 0;
    }
    const bool dollar = (*text)[pos] == '$';
    if (dollar)
        ++pos;
    const char c = pos < text->size() ? (*text)[pos] : '\0';
    if (pos < text->size() && isNameStart(c)) {
        const size_t start = pos;
        while (pos < text->size() && isNameChar((*text)[pos]))
            ++pos;
        return arithNumber(lookup(text->substr(start, pos - start)));
    }
    if (dollar && c == '?') {
        ++pos;
        return arithNumber(lookup("?"));
    }
    if (c >= '0' && c <= '9') {
        const size_t start = pos;
        // Letters are taken along so that "0x1F" stays one token; arithNumber then stops at the
        // first character that does not fit the base.
        while (pos < text->size() && isNameChar((*text)[pos]) && (*text)[pos] != '_')
            ++pos;
        return arithNumber(text->substr(start, pos - start));
    }
    const std::string token = pos < text->size() ? std::string(1, c) : std::string();
    record("syntax error: invalid arithmetic operator (error token is \"" + token + "\")");
    pos = text->size();
    return 0;
}

} // namespace qvsh

bool QvShell::arithEval(const std::string& expr, long long& value, std::string* error) const
{
    return arithNested(expr, value, error, 0);
}

bool QvShell::arithNested(const std::string& expr, long long& value, std::string* error, int nesting) const
{
    value = 0;
    // A blank expression is valid and has the value 0.
    if (expr.find_first_not_of(" \t\r\n") == std::string::npos)
        return true;
    qvsh::Arith arith;
    arith.text = &expr;
    std::string inner;
    // A variable's value is an expression of its own, evaluated in its turn, as in bash.
    arith.lookup = [this, &inner, nesting](const std::string& name) {
        const std::string text = name == "?" ? std::to_string(lastStatus) : envVar(name);
        if (text.find_first_not_of(" \t0123456789") == std::string::npos || !inner.empty())
            return text;
        long long v = 0;
        // Stops variables that refer to themselves or to each other in a circle, which would
        // otherwise recurse without end.
        if (nesting >= kMaxArithNesting)
            inner = name + ": expression recursion level exceeded";
        else if (!arithNested(text, v, &inner, nesting + 1) && inner.empty())
            inner = "syntax error in expression";
        return std::to_string(v);
    };
    value = arith.ternary();
    arith.ws();
    // An error of this expression itself goes before one from a variable's value.
    if (arith.error.empty() && !inner.empty())
        arith.error = inner;
    // The parser stops where no operator follows, so leftover text is an error: "1 2" reports the
    // token "2".
    if (arith.pos < expr.size() && arith.error.empty())
        arith.error = "syntax error in expression (error token is \"" + expr.substr(arith.pos) + "\")";
    if (arith.error.empty())
        return true;
    if (error)
        *error = arith.error;
    return false;
}

bool QvShell::arithExpand(const std::string& text, long long& value, std::string& error)
{
    // Text without quotes, backslashes, dollars or backquotes needs no expansion and is evaluated
    // directly.
    if (text.find_first_of("$`\"'\\") == std::string::npos)
        return arithRun(text, value, &error);
    const std::vector<Field> fields = expandFields(text, &error, false, false);
    if (!error.empty())
        return false;
    return arithRun(fields.empty() ? std::string() : fields[0].text, value, &error);
}

// Runs the comma-separated items in order, and value ends as that of the last item that is not
// blank. A failure stops the run, but assignments made by earlier items stay in vars.
bool QvShell::arithRun(const std::string& text, long long& value, std::string* error)
{
    value = 0;
    std::vector<std::string> items;
    int parens = 0;
    size_t start = 0;
    // Runs one step past the end so that the last item is cut off too. A comma inside parentheses
    // does not split.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || (text[i] == ',' && parens == 0)) {
            items.push_back(text.substr(start, i - start));
            start = i + 1;
        } else if (text[i] == '(') {
            ++parens;
        } else if (text[i] == ')') {
            --parens;
        }
    }
    for (const std::string& raw : items) {
        const std::string item = trimmed(raw, " \t\r\n");
        if (item.empty())
            continue;
        auto readName = [&item](size_t at, size_t& end) {
            if (at < item.size() && item[at] == '$')
                ++at;
            end = at;
            while (end < item.size() && qvsh::isNameChar(item[end]))
                ++end;
            return item.substr(at, end - at);
        };
        size_t end = 0;
        std::string name = readName(0, end);
        std::string rest = name.empty() ? std::string() : trimmed(item.substr(end), " \t");
        bool prefix = false;
        // A prefix step counts only when the name is all that follows it; with more text behind
        // the name, the item goes to the evaluator.
        if (name.empty() && (item.compare(0, 2, "++") == 0 || item.compare(0, 2, "--") == 0)) {
            std::string prefixed = readName(2, end);
            if (!prefixed.empty() && end == item.size()) {
                name = prefixed;
                rest = item.substr(0, 2);
                prefix = true;
            }
        }
        if (!name.empty()) {
            const long long cur = qvsh::arithNumber(envVar(name));
            bool assigned = false;
            long long next = 0;
            if (rest == "++" || rest == "--") {
                next = qvsh::wrapAdd(cur, rest == "++" ? 1 : -1);
                assigned = true;
            }
            for (const char* op : kAssign) {
                if (assigned || rest.compare(0, std::char_traits<char>::length(op), op) != 0)
                    continue;
                // "x == 3" is a comparison, so nothing is assigned and the whole item is evaluated
                // further down.
                if (op[0] == '=' && rest.compare(0, 2, "==") == 0)
                    break;
                const std::string operand = trimmed(rest.substr(std::char_traits<char>::length(op)), " \t");
                long long v = 0;
                // A missing operand counts as 0. With x at 5, "x+=3" gets here with the operand
                // "3" and stores 8.
                if (!operand.empty() && !arithEval(operand, v, error))
                    return false;
                const std::string o = op;
                if (o == "=")
                    next = v;
                else if (o == "+=")
                    next = qvsh::wrapAdd(cur, v);
                else if (o == "-=")
                    next = wrapSub(cur, v);
                else if (o == "*=")
                    next = wrapMul(cur, v);
                else if (o == "/=" || o == "%=") {
                    if (!qvsh::arithDivide(cur, v, o == "%=", next)) {
                        if (error)
                            *error = divisionError(operand);
                        return false;
                    }
                } else if (o == "<<=" || o == ">>=")
                    next = qvsh::arithShift(cur, v, o == "<<=");
                else if (o == "&=")
                    next = cur & v;
                else if (o == "|=")
                    next = cur | v;
                else
                    next = cur ^ v;
                assigned = true;
                break;
            }
            if (assigned) {
                // Variables hold text, so the result is stored in decimal, whatever base the
                // operand was written in.
                vars[name] = std::to_string(next);
                // A postfix step gives the value from before it.
                value = (rest == "++" || rest == "--") && !prefix ? cur : next;
                continue;
            }
        }
        long long v = 0;
        if (!arithEval(item, v, error))
            return false;
        value = v;
    }
    return true;
}
