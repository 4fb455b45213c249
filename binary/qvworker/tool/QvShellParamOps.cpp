/*
 * Handles what stands between the braces of a `${ }` expansion. paramOperator recognizes the forms
 * with a default, assigning or alternative word and reports what applies, leaving the word
 * unexpanded and the assignment undone. expandBraced computes the other forms, which are lengths,
 * subscripts, slices, affix removal and replacement, and appends the resulting fields to its
 * output. Both return false for text they do not take, and leave their output argument untouched
 * then. Pattern work goes through removeAffix and replacePattern, which draw on a match budget and
 * give the value back unchanged once it is stopped.
 */
#include "binary/qvworker/tool/QvShellParamOps.h"

#include "QvCore/QvUtf8Iterator.h"
#include "binary/qvworker/tool/QvShell.h"
#include "binary/qvworker/tool/QvShellLex.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace {

const char* const kParamOperators[] = {":-", ":=", ":+", "-", "=", "+"};

// The byte every match of the pattern starts with, or -1 when it can start with any.
int firstByte(const std::string& pattern)
{
    // The -1 turns off the quick rejection in replacePattern, so it is the answer wherever the
    // start of a match is not certain. A wrong byte here would silently lose matches.
    if (pattern.empty())
        return -1;
    const char c = pattern[0];
    if (c == '*' || c == '?' || c == '[')
        return -1;
    // An escaped first character matches itself: for the pattern `\*a` the byte is `*`. A lone
    // backslash falls through and stands for itself.
    if (c == '\\' && pattern.size() > 1)
        return static_cast<unsigned char>(pattern[1]);
    // These three are plain bytes unless a "(" follows, which makes them a pattern group; `?(` and
    // `*(` are already covered by the test above.
    if ((c == '+' || c == '@' || c == '!') && pattern.size() > 1 && pattern[1] == '(')
        return -1;
    return static_cast<unsigned char>(c);
}

// A slice bound: blanks removed, arithmetic, else the text read as a decimal integer.
long long sliceBound(const QvShell& sh, const std::string& text)
{
    std::string compact;
    // Blanks go first, so the bound " -2", written with a space to keep it apart from the `:-`
    // operator, is evaluated as "-2".
    for (const char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            compact += c;
    if (compact.empty())
        return 0;
    long long value = 0;
    if (!sh.arithEval(compact, value))
        value = std::strtoll(compact.c_str(), nullptr, 10);
    return value;
}

// The start and count of a slice of `n` items.
void sliceRange(long long n, long long offset, bool hasLength, long long length, long long& start, long long& count)
{
    // Without a length the slice runs to the end. For n = 5, offset -2 gives start 3 and count 2,
    // offset -9 gives start 0 and count 5, and offset 7 gives start 5 and count 0.
    if (!hasLength) {
        start = offset >= 0 ? std::min(offset, n) : std::max(n + offset, 0LL);
        count = n - start;
        return;
    }
    start = offset < 0 ? n + offset : offset;
    start = std::max(0LL, std::min(start, n));
    if (length >= 0)
        count = length;
    else if (length == -1)
        count = n - start;
    else
        count = n + length - start;
    // Together with the clamped start this keeps start + count within n, which callers rely on for
    // substr and iterator arithmetic. With n = 5 and start 4, a length of -3 gives 5 - 3 - 4 = -2,
    // which becomes 0.
    count = std::max(0LL, std::min(count, n - start));
}

// A subscript of decimal digits only, as an index; false for anything else.
bool plainIndex(const std::string& sub, size_t& index)
{
    if (sub.empty() || sub.find_first_not_of("0123456789") != std::string::npos)
        return false;
    index = 0;
    for (const char c : sub) {
        // Checked before multiplying, so that index * 10 plus a digit of up to 9 still fits in
        // size_t. A subscript too large is refused instead of wrapping round to a valid index.
        if (index > (SIZE_MAX - 9) / 10)
            return false;
        index = index * 10 + static_cast<size_t>(c - '0');
    }
    return true;
}

// The "/" between the pattern and the replacement of `${x/pattern/replacement}`: the first one
// outside quotes, backslash pairs and nested `${ }`.
size_t operandSlash(const std::string& spec)
{
    for (size_t i = 0; i < spec.size(); ++i) {
        const char c = spec[i];
        if (c == '/')
            return i;
        // skipTo is the last character of the unit starting at i, and the loop's own increment
        // then steps past it. In `a\/b/c` the backslash at 1 skips the slash at 2, so the result
        // is 4. An unclosed quote or `${` ends the search with npos, and the whole operand is then
        // taken as the pattern.
        size_t skipTo = i;
        if (c == '\\')
            skipTo = i + 1;
        else if (c == '\'' || c == '"')
            skipTo = spec.find(c, i + 1);
        else if (c == '$' && i + 1 < spec.size() && spec[i + 1] == '{')
            skipTo = qvsh::findBraceClose(spec, i + 1);
        if (skipTo == std::string::npos)
            return std::string::npos;
        i = skipTo;
    }
    return std::string::npos;
}

// Returns the length of the leading run of name characters, 0 if there is none. The first
// character is not held to the stricter isNameStart.
size_t nameEnd(const std::string& text)
{
    size_t end = 0;
    while (end < text.size() && qvsh::isNameChar(text[end]))
        ++end;
    return end;
}

} // namespace

namespace qvsh {

// Tries candidate lengths against the whole pattern and cuts off the first that matches, so the
// order of trial decides between shortest and longest. For "a.b.c" with the prefix pattern `*.`,
// counting up stops at 2 and leaves "b.c", while counting down stops at 4 and leaves "c". Without
// a match the value comes back whole.
std::string removeAffix(
    const std::string& value, const std::string& pattern, bool suffix, bool longest, GlobBudget& budget)
{
    const size_t n = value.size();
    const size_t fixed = globFixedLength(pattern);
    size_t found = std::string::npos;
    // Returns true when the loop should end, either on a match or because the budget has stopped.
    // A length that would split a UTF-8 character returns false, so the search goes on with the
    // next one.
    const auto attempt = [&](size_t l) {
        // Only whole characters are removed.
        const size_t cut = suffix ? n - l : l;
        if (cut < n && QvUtf8Iterator::isContinuation(static_cast<unsigned char>(value[cut])))
            return false;
        if (globMatch(pattern.c_str(), value.data() + (suffix ? n - l : 0), l, budget))
            found = l;
        return found != std::string::npos || budget.stopped;
    };
    if (fixed != std::string::npos) {
        if (fixed <= n)
            attempt(fixed);
    } else if (longest) {
        // The decrement sits in the condition so that lengths n down to 0 are all tried without
        // the unsigned counter wrapping below zero.
        for (size_t l = n + 1; l-- > 0 && !attempt(l);) {}
    } else {
        for (size_t l = 0; l <= n && !attempt(l); ++l) {}
    }
    if (found == std::string::npos || budget.stopped)
        return value;
    return suffix ? value.substr(0, n - found) : value.substr(found);
}

// Scans from left to right and copies either the replacement or one character at a time to `out`.
// Replaced text is not scanned again, so a replacement containing the pattern cannot loop. With
// pattern `X` and replacement `-`, "aXbXc" becomes "a-bXc", or "a-b-c" when `all` is set.
std::string replacePattern(
    const std::string& value, const std::string& pattern, const std::string& replacement, bool all, GlobBudget& budget)
{
    if (pattern.empty())
        return value;
    const size_t fixed = globFixedLength(pattern);
    const int first = firstByte(pattern);
    std::string out;
    size_t at = 0;
    bool replaced = false;
    while (at < value.size() && !budget.stopped && !(replaced && !all)) {
        // Longest first; a pattern of one length needs only that length tried, and one that starts
        // with a plain byte cannot match where that byte is not.
        size_t length = 0;
        // A hit needs a length of at least 1. Empty matches are therefore never replaced, and `at`
        // moves forward after every hit.
        bool hit = false;
        if (first < 0 || static_cast<unsigned char>(value[at]) == first) {
            const size_t most = value.size() - at;
            if (fixed != std::string::npos) {
                length = fixed;
                hit = fixed >= 1 && fixed <= most && globMatch(pattern.c_str(), value.data() + at, fixed, budget);
            } else {
                for (length = most; length >= 1 && !budget.stopped; --length) {
                    const size_t next = at + length;
                    // A match may not end inside a UTF-8 character, or the rest of that character
                    // would be left behind as stray bytes.
                    if (next < value.size() && QvUtf8Iterator::isContinuation(static_cast<unsigned char>(value[next])))
                        continue;
                    if ((hit = globMatch(pattern.c_str(), value.data() + at, length, budget)))
                        break;
                }
            }
        }
        if (hit) {
            out += replacement;
            at += length;
            replaced = true;
        } else {
            // Moving by a whole character keeps the next attempt from starting on a continuation
            // byte.
            const size_t step = qvsh::characterLength(value.data() + at, value.size() - at);
            out.append(value, at, step);
            at += step;
        }
    }
    // A stopped budget discards the partial output, so the caller gets the original value and not
    // a half-replaced one.
    if (budget.stopped)
        return value;
    // Copies what the loop did not reach, which matters when a single replacement ended it early.
    out.append(value, at, std::string::npos);
    return out;
}

} // namespace qvsh

bool QvShell::paramOperator(const std::string& inner, ParamOp& op) const
{
    if (inner.empty())
        return false;
    // A special parameter is one character long, so `#x` gives the name "#" followed by "x", which
    // is no operator, and the length form is left to expandBraced.
    size_t end = std::string("!#$*?@").find(inner[0]) != std::string::npos ? 1 : nameEnd(inner);
    if (end == 0 && inner[0] != '[')
        return false;
    // The subscript stays part of the name: `a[0]:-x` yields the name "a[0]" and the word "x".
    if (end < inner.size() && inner[end] == '[') {
        end = inner.find(']', end);
        if (end == std::string::npos)
            return false;
        ++end;
    }
    if (end >= inner.size())
        return false;
    std::string written;
    // A slice such as `x:1` matches none of these and is refused, but `x:-1` is read as the
    // operator `:-` with the word "1". A negative offset therefore needs a space before the minus.
    for (const char* candidate : kParamOperators)
        if (inner.compare(end, std::char_traits<char>::length(candidate), candidate) == 0
            && written.size() < std::char_traits<char>::length(candidate))
            written = candidate;
    if (written.empty())
        return false;
    op.name = inner.substr(0, end);
    op.word = inner.substr(end + written.size());
    op.value = varValue(op.name);
    // With a colon an empty value counts as missing; without it only an unset variable does. For x
    // set to "", `x:-w` uses the word and `x-w` keeps the empty value.
    const bool present = written[0] == ':' ? !op.value.empty() : varIsSet(op.name);
    const char kind = written.back();
    // `+` uses the word when the parameter is present, the other operators when it is missing. An
    // assignment is asked for only in the missing case.
    op.useWord = kind == '+' ? present : !present;
    op.assign = kind == '=' && op.useWord;
    if (kind == '+' && !present)
        op.value.clear();
    return true;
}

// Tests the forms in a fixed order: slices of lists and elements, then lengths and subscripts,
// then the operators after a plain name. One call can append several fields, or none for an empty
// list. A bare name is refused.
bool QvShell::expandBraced(const std::string& inner, std::vector<std::string>& out)
{
    if (inner.empty() || inner == "#")
        return false;
    const bool lengthMode = inner[0] == '#';
    const std::string text = lengthMode ? inner.substr(1) : inner;
    const auto elements = [this](const std::string& name, bool& isArray) {
        std::vector<std::string> values;
        const auto it = arrays.find(name);
        isArray = it != arrays.end();
        if (isArray)
            for (const std::string& v : it->second)
                values.push_back(arrayElemValue(name, v));
        return values;
    };
    // One element by a plain number: of the array, or index 0 of a plain variable.
    const auto element = [this, &elements](const std::string& name, const std::string& sub) {
        bool isArray = false;
        const std::vector<std::string> values = elements(name, isArray);
        size_t index = 0;
        if (!plainIndex(sub, index))
            return std::string();
        if (isArray)
            return index < values.size() ? values[index] : std::string();
        return index == 0 ? varValue(name) : std::string();
    };

    if (!lengthMode) {
        // Slices must be tested before subscripts, since `a[@]:1:2` also contains a bracket. The
        // closing bracket is at index 3 or later because the shortest form is like `a[0]`.
        const size_t bracketClose = text.find(']');
        const size_t bracketOpen = text.find('[');
        const bool listSlice = text.compare(0, 2, "@:") == 0 || text.compare(0, 2, "*:") == 0;
        const bool subSlice = bracketClose != std::string::npos && bracketClose >= 3 && bracketOpen < bracketClose
            && bracketClose + 1 < text.size() && text[bracketClose + 1] == ':';
        if (listSlice || subSlice) {
            const size_t colon = listSlice ? 1 : bracketClose + 1;
            const std::string bounds = text.substr(colon + 1);
            const size_t split = bounds.find(':');
            const long long offset = sliceBound(*this, bounds.substr(0, split));
            const bool hasLength = split != std::string::npos;
            const long long length = hasLength ? sliceBound(*this, bounds.substr(split + 1)) : 0;
            std::vector<std::string> list;
            bool isList = listSlice;
            std::string one;
            if (listSlice) {
                list = positional;
            } else {
                const std::string name = text.substr(0, bracketOpen);
                const std::string sub = text.substr(bracketOpen + 1, bracketClose - bracketOpen - 1);
                bool isArray = false;
                isList = sub == "@" || sub == "*";
                if (isList)
                    list = elements(name, isArray);
                else
                    one = element(name, sub);
            }
            long long start = 0;
            long long count = 0;
            // The unit is elements for a list and bytes for a single value. With four elements,
            // `a[@]:1:2` gives start 1 and count 2, so the second and third are appended. An empty
            // list slice adds no field, while an empty single value still adds one.
            sliceRange(
                static_cast<long long>(isList ? list.size() : one.size()), offset, hasLength, length, start, count);
            if (isList)
                out.insert(out.end(), list.begin() + start, list.begin() + start + count);
            else
                out.push_back(one.substr(static_cast<size_t>(start), static_cast<size_t>(count)));
            return true;
        }
    }

    const size_t open = text.find('[');
    if (open == std::string::npos && lengthMode) {
        // The length is counted in bytes, so a two-byte UTF-8 character adds 2.
        out.push_back(std::to_string(varValue(text).size()));
        return true;
    }
    if (open != std::string::npos) {
        // A bracket in text that does not end with "]" may belong to a pattern, as in `x/[ab]/-`,
        // and has to reach the operators below.
        const bool closed = text.back() == ']';
        if (closed) {
            const std::string name = text.substr(0, open);
            const std::string sub = text.substr(open + 1, text.size() - open - 2);
            bool isArray = false;
            const std::vector<std::string> values = elements(name, isArray);
            std::string one;
            // "@" gives one field per element, whereas "*" joins the elements with single spaces
            // into one field.
            if (sub == "@") {
                if (lengthMode)
                    out.push_back(std::to_string(isArray ? values.size() : varValue(name).empty() ? 0 : 1));
                else
                    out.insert(out.end(), values.begin(), values.end());
                return true;
            }
            if (sub == "*") {
                for (size_t i = 0; i < values.size(); ++i)
                    one += (i ? " " : "") + values[i];
            } else {
                one = element(name, sub);
            }
            out.push_back(lengthMode ? std::to_string(one.size()) : one);
            return true;
        }
        if (lengthMode) {
            out.push_back(std::to_string(varValue(text).size()));
            return true;
        }
    }

    const size_t end = nameEnd(text);
    if (end == 0 || end == text.size())
        return false;
    const std::string value = varValue(text.substr(0, end));
    const std::string rest = text.substr(end);
    const char op = rest[0];
    if (op == '#' || op == '%') {
        const bool longest = rest.size() > 1 && rest[1] == op;
        qvsh::GlobBudget budget = matchBudget();
        out.push_back(
            qvsh::removeAffix(value, expandPattern(rest.substr(longest ? 2 : 1)), op == '%', longest, budget));
        noteMatchStop(budget);
        return true;
    }
    if (op == ':') {
        const std::string bounds = rest.substr(1);
        const size_t split = bounds.find(':');
        const long long offset = std::strtoll(bounds.substr(0, split).c_str(), nullptr, 10);
        const std::string lengthText = split == std::string::npos ? std::string() : bounds.substr(split + 1);
        const long long length = std::strtoll(lengthText.c_str(), nullptr, 10);
        long long start = 0;
        long long count = 0;
        // The range is taken open-ended first and the length then only shortens it: for "abcde",
        // `x:1:2` gives start 1 and count 4, then min(2, 4) = 2, so "bc".
        sliceRange(static_cast<long long>(value.size()), offset, false, 0, start, count);
        if (!lengthText.empty() && length >= 0)
            count = std::min(length, count);
        out.push_back(value.substr(static_cast<size_t>(start), static_cast<size_t>(count)));
        return true;
    }
    if (op == '/') {
        const bool all = rest.size() > 1 && rest[1] == '/';
        const std::string spec = rest.substr(all ? 2 : 1);
        const size_t slash = operandSlash(spec);
        // Without a second slash, substr takes the whole operand as the pattern and the
        // replacement stays empty, so `x/b` turns "abc" into "ac".
        const std::string pattern = expandPattern(spec.substr(0, slash));
        std::string replacement;
        // The replacement may expand to several fields; their texts are joined with nothing in
        // between.
        if (slash != std::string::npos)
            for (const Field& f : expandFields(spec.substr(slash + 1), nullptr, false, false))
                replacement += f.text;
        qvsh::GlobBudget budget = matchBudget();
        out.push_back(qvsh::replacePattern(value, pattern, replacement, all, budget));
        noteMatchStop(budget);
        return true;
    }
    return false;
}
