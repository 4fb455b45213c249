/*
 * Turns the raw text of a shell word into its final strings. `expandWord` first multiplies the
 * text by its brace groups, then runs one `Pass` over each result and finally replaces fields with
 * live pattern characters by path names. A `Pass` scans from left to right, collecting text in
 * `m_cur` and closing it into `m_fields`; nested forms call back into the shell, where they can
 * run commands or store variables, so the scan order is visible to scripts. Failures travel as
 * npos or false up to `expandFields`, which then returns no fields, while unset names under
 * nounset are recorded in the shell's `expandError`.
 */
#include "binary/qvworker/tool/QvShellExpand.h"

#include "QvCore/QvString.h"
#include "QvCore/QvUtf8Iterator.h"
#include "binary/qvworker/tool/QvShell.h"
#include "binary/qvworker/tool/QvShellLex.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace {

bool isPatternChar(char c) { return c == '*' || c == '?' || c == '['; }

// The characters a backslash keeps literal in a pattern made from quoted text.
bool isEscapedInPatterns(char c) { return c != '\0' && std::strchr("\\*?[]()|", c); }

// The values of a sequence `A..B` or `A..B..S`; empty when the text is no sequence.
std::vector<std::string> braceSequence(const std::string& inner)
{
    // For "1..10..2" the first split leaves "1" and "10..2", and the second cuts the latter into
    // the end "10" and the step "2".
    const size_t dots = inner.find("..");
    if (dots == std::string::npos)
        return {};
    const std::string a = inner.substr(0, dots);
    std::string b = inner.substr(dots + 2);
    std::string s;
    const size_t dots2 = b.find("..");
    const bool hasStep = dots2 != std::string::npos;
    if (hasStep) {
        s = b.substr(dots2 + 2);
        b.resize(dots2);
    }
    if (a.empty() || b.empty())
        return {};
    // The sign of the step has no effect, since the direction follows from the two ends.
    const long long rawStep = hasStep ? std::strtoll(s.c_str(), nullptr, 10) : 1;
    // The magnitude as unsigned, so that the most negative step is no overflow.
    const uint64_t step = rawStep < 0 ? 0 - static_cast<uint64_t>(rawStep) : static_cast<uint64_t>(rawStep);
    // A step of zero would repeat the first value up to the word limit. Step text without digits
    // also lands here, and the group then stays literal.
    if (step == 0)
        return {};
    const auto numeric = [](const std::string& t) { return t.find_first_not_of("-0123456789") == std::string::npos; };
    long long from = 0;
    long long to = 0;
    const bool isNumber = numeric(a) && numeric(b);
    if (isNumber) {
        from = std::strtoll(a.c_str(), nullptr, 10);
        to = std::strtoll(b.c_str(), nullptr, 10);
    } else if (a.size() == 1 && b.size() == 1) {
        // Single characters count through their byte values, so "a..e" runs from 97 to 101. A
        // digit paired with a letter is handled this way too.
        from = static_cast<signed char>(a[0]);
        to = static_cast<signed char>(b[0]);
    } else {
        return {};
    }
    // An end written with a leading zero pads every value to the wider end's width.
    const auto padded = [](const std::string& t) {
        return (t.size() > 1 && t[0] == '0') || (t.size() > 2 && t[0] == '-' && t[1] == '0');
    };
    // "01..10" gives width 2 and the values 01, 02 up to 10. Zero means no padding.
    const size_t width = isNumber && (padded(a) || padded(b)) ? std::max(a.size(), b.size()) : 0;
    const auto number = [width](long long value) {
        std::string digits = std::to_string(value);
        const size_t sign = value < 0 ? 1 : 0;
        // The zeros go behind a minus sign: -5 at width 3 becomes "-05".
        if (digits.size() < width)
            digits.insert(sign, width - digits.size(), '0');
        return digits;
    };
    std::vector<std::string> values;
    // Differences in unsigned arithmetic: stepping stops before the counter could leave the range.
    const bool up = from <= to;
    // `left` is the distance still to cover. For 1..10..4 it starts at 9, goes to 5 and then 1,
    // which is less than the step, so the values are 1, 5 and 9.
    uint64_t left = up ? static_cast<uint64_t>(to) - static_cast<uint64_t>(from)
                       : static_cast<uint64_t>(from) - static_cast<uint64_t>(to);
    // The size check cuts an overlong sequence at `kBraceMaxWords` values without reporting it.
    for (auto cur = static_cast<uint64_t>(from); values.size() < qvsh::kBraceMaxWords;) {
        const auto value = static_cast<long long>(cur);
        values.push_back(isNumber ? number(value) : std::string(1, static_cast<char>(value)));
        if (left < step)
            break;
        left -= step;
        cur = up ? cur + step : cur - step;
    }
    return values;
}

// The items of a brace group's inner text: alternatives or sequence values, empty for no group.
std::vector<std::string> braceItems(const std::string& inner)
{
    // Only commas outside nested braces separate items: "a,{b,c}" gives "a" and "{b,c}", and the
    // inner group is left for a later sweep.
    std::vector<std::string> parts;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '{') {
            ++depth;
        } else if (inner[i] == '}') {
            --depth;
        } else if (inner[i] == ',' && depth == 0) {
            parts.push_back(inner.substr(start, i - start));
            start = i + 1;
        }
    }
    // One comma is enough to make a list, and the text after the last comma counts even when
    // empty, so "a," gives "a" and "".
    if (!parts.empty()) {
        parts.push_back(inner.substr(start));
        return parts;
    }
    return braceSequence(inner);
}

// Expands the first expandable group of `word` into `out`; false when it has none.
bool braceExpandOne(const std::string& word, std::vector<std::string>& out)
{
    // `out` is touched only on success, which lets the caller add the unchanged word after a false
    // result. Escaped and quoted text is skipped, so braces there open no group; an unclosed quote
    // leaves the whole word unexpanded.
    int depth = 0;
    size_t open = 0;
    for (size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (c == '\\') {
            if (i + 1 >= word.size())
                return false;
            ++i;
        } else if (c == '\'') {
            i = word.find('\'', i + 1);
            if (i == std::string::npos)
                return false;
        } else if (c == '"') {
            for (++i; i < word.size() && word[i] != '"'; ++i)
                if (word[i] == '\\')
                    ++i;
            if (i >= word.size())
                return false;
        } else if (c == '{') {
            if (depth++ == 0)
                open = i;
        } else if (c == '}' && depth > 0 && --depth == 0) {
            const std::vector<std::string> items = braceItems(word.substr(open + 1, i - open - 1));
            // Text such as `{}` or `{a}` is not a group. It stays in place and the search goes on
            // behind it.
            if (items.empty())
                continue;
            // The suffix is copied with its own groups unexpanded: "x{a,b}{1,2}" becomes "xa{1,2}"
            // and "xb{1,2}".
            const std::string prefix = word.substr(0, open);
            const std::string suffix = word.substr(i + 1);
            for (const std::string& item : items)
                out.push_back(prefix + item + suffix);
            return true;
        }
    }
    return false;
}

// Empty when the user is unknown or the lookup fails, which the tilde code reads as "leave the
// text alone".
std::string userHome(const std::string& name)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when there is no fixed limit, hence the fallback size. The entry's
    // strings live in this buffer, so the directory has to be copied into the result before the
    // function ends.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return {};
    return found->pw_dir;
}

} // namespace

namespace qvsh {

// Each sweep expands one group per word, keeping the order: "a{1,2}{x,y}" becomes "a1{x,y}" and
// "a2{x,y}", then a1x, a1y, a2x, a2y, and a sweep without change ends the loop.
std::vector<std::string> braceExpand(const std::string& text)
{
    std::vector<std::string> words{text};
    for (int sweep = 0; sweep < kBraceMaxSweeps; ++sweep) {
        std::vector<std::string> next;
        bool changed = false;
        for (const std::string& word : words) {
            if (braceExpandOne(word, next))
                changed = true;
            else
                next.push_back(word);
        }
        words.swap(next);
        // The limit is checked after a full sweep, so the result can be longer than
        // `kBraceMaxWords`. Groups left over at either limit stay as literal text.
        if (!changed || words.size() > kBraceMaxWords)
            break;
    }
    return words;
}

std::string decodeAnsiC(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char e = text[i + 1];
        // The two tables are parallel: the position of a letter in `simple` selects its byte in
        // `bytes`, so "n" at index 8 gives 10. An entry added to one needs its partner at the same
        // index in the other.
        static const std::string simple = "\"'?\\abefnrtv";
        static const char bytes[] = {'"', '\'', '?', '\\', 7, 8, 27, 12, 10, 13, 9, 11};
        const size_t s = simple.find(e);
        if (s != std::string::npos) {
            out += bytes[s];
            ++i;
        } else if (e == 'x' || e == 'u' || e == 'U') {
            // At most 2, 4 or 8 hex digits are taken. Eight digits fill the 32 bits of `value`
            // exactly, so it cannot overflow.
            const size_t most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            size_t n = 0;
            uint32_t value = 0;
            while (n < most && i + 2 + n < text.size() && str_hexDigitValue(text[i + 2 + n]) >= 0)
                value = value * 16 + static_cast<uint32_t>(str_hexDigitValue(text[i + 2 + n++]));
            // Without any digit the backslash is kept, and the next round copies the letter as
            // ordinary text.
            if (n == 0) {
                out += text[i];
                continue;
            }
            if (e == 'x')
                out += static_cast<char>(value);
            else
                QvUtf8Iterator::encode(value, out);
            // This stops on the last digit and the loop's own increment moves past it: `\x41` has
            // n = 2, so i advances by 3 and then 1, four characters in all.
            i += 1 + n;
        } else if (e >= '0' && e <= '7') {
            // Up to three octal digits, cut to one byte: `\101` gives 65, while `\777` is 511 and
            // gives 255.
            unsigned value = 0;
            size_t n = 0;
            while (n < 3 && i + 1 + n < text.size() && text[i + 1 + n] >= '0' && text[i + 1 + n] <= '7')
                value = value * 8 + static_cast<unsigned>(text[i + 1 + n++] - '0');
            out += static_cast<char>(value & 0xFF);
            i += n;
        } else {
            // An unknown escape keeps its backslash, and the letter follows in the next round.
            out += text[i];
        }
    }
    return out;
}

} // namespace qvsh

namespace {

// The state of one expansion pass over one word.
class Pass
{
public:
    Pass(QvShell& shell, std::string* error, bool splitFields, bool assignContext)
        : m_sh(shell), m_error(error), m_split(splitFields), m_assign(assignContext)
    {
        // An unset IFS means blank, tab and newline, while one set to empty turns splitting off.
        // The value is read once, so an assignment to IFS inside the word does not change how this
        // pass splits.
        m_ifs = m_sh.varIsSet("IFS") ? m_sh.varValue("IFS") : std::string(" \t\n");
    }

    // False when the word failed (its fields are then none).
    bool run(const std::string& word);
    // Quoted text and backslash pairs become literal in the pattern the pass builds.
    void keepQuotedLiteral() { m_patternMode = true; }
    // Moves the fields out, so it is meant to be called once, after a successful `run`.
    std::vector<QvShell::Field> take();

private:
    // The word's text from left to right into the fields; false on failure. The operand of an
    // unquoted `${x:-...}` splits its literal text like the value of an expansion.
    bool scan(const std::string& word, bool splitLiterals = false);
    void quotedAppend(const std::string& text);
    void unquotedAppend(const std::string& text);
    void separateField(const std::string& text);
    void finishField();
    bool fail(const std::string& message);

    bool tildeAllowed(const std::string& word, size_t i) const;
    size_t tilde(const std::string& word, size_t i);
    // The dollar forms; `i` indexes the "$". Return the index after the form, or npos on failure.
    size_t dollar(const std::string& word, size_t i);
    size_t doubleQuoted(const std::string& word, size_t i);
    // `$(...)` at `i`: the value of an arithmetic expansion or the output of a substitution.
    size_t dollarParen(const std::string& word, size_t i, std::string& value);
    // `$[...]` at `i`, the old form of arithmetic expansion; unclosed, the "$" stays as it is.
    size_t dollarBracket(const std::string& word, size_t i, std::string& value);
    // The value of an arithmetic expression, or npos on failure; `end` is returned on success.
    size_t arithmetic(const std::string& expr, size_t end, std::string& value);
    // `${...}` at `i`: its value goes to `buffer` inside double quotes, else into the fields.
    size_t braced(const std::string& word, size_t i, std::string* buffer);
    // One element of double-quoted text at `j` into `buffer`; returns the index after it.
    size_t quotedStep(const std::string& word, size_t j, std::string& buffer, bool& marked);
    // The operand of `${x:-...}` inside double quotes: its own double quotes only group.
    bool quotedOperand(const std::string& text, std::string& buffer);
    // A section of values that joins the word like `"$@"`.
    void listInQuotes(const std::vector<std::string>& values, std::string& buffer);

    QvShell& m_sh;
    // Null when the caller takes no message. The failure itself still shows in the return values.
    std::string* m_error;
    bool m_split;
    bool m_assign;
    std::string m_ifs;
    // Index of the first "=" in the word, set by `run` before scanning because `tildeAllowed`
    // depends on it.
    size_t m_equals = std::string::npos;
    bool m_tildeAfterEquals = false;
    bool m_patternMode = false;

    std::string m_cur;
    // Kept apart from `m_cur.empty()`, because `""` produces a field that exists but has no text.
    bool m_hasContent = false;
    // Set by unquoted pattern characters in the current field. It is handed on with the field and
    // decides whether path names are looked up.
    bool m_hasPattern = false;
    bool m_quotedSeen = false;
    std::vector<QvShell::Field> m_fields;
};

// Quoted text is neither split nor marked as a pattern, so a field whose stars are all quoted is
// not looked up as a path. Content is noted even for empty text, which is how `""` becomes an
// empty field.
void Pass::quotedAppend(const std::string& text)
{
    if (m_patternMode) {
        for (const char c : text) {
            if (isEscapedInPatterns(c))
                m_cur += '\\';
            m_cur += c;
        }
    } else {
        m_cur += text;
    }
    m_hasContent = true;
    m_quotedSeen = true;
}

void Pass::unquotedAppend(const std::string& text)
{
    // Without splitting the value joins the current field whole, and even an empty value makes
    // that field exist.
    if (!m_split) {
        m_cur += text;
        m_hasContent = true;
        return;
    }
    for (const char c : text) {
        // A separator closes a field only when there is one, so runs of separators produce no
        // empty fields. For `x$v` with v set to "1 2", the fields are "x1" and "2", and text that
        // follows in the word joins the "2".
        if (!m_ifs.empty() && m_ifs.find(c) != std::string::npos) {
            if (m_hasContent)
                finishField();
            continue;
        }
        m_cur += c;
        m_hasContent = true;
        m_hasPattern = m_hasPattern || isPatternChar(c);
    }
}

// Adds a list element as a complete field, even when empty and without looking for separators or
// patterns in it. With splitting off, the elements run together in the current field instead.
void Pass::separateField(const std::string& text)
{
    if (!m_split) {
        m_cur += text;
        m_hasContent = true;
        return;
    }
    if (m_hasContent)
        finishField();
    m_fields.push_back({text, false});
}

void Pass::finishField()
{
    m_fields.push_back({m_cur, m_hasPattern});
    m_cur.clear();
    m_hasContent = false;
    m_hasPattern = false;
}

// Returns false so that boolean callers can pass it straight on; those that return an index follow
// it with npos.
bool Pass::fail(const std::string& message)
{
    if (m_error)
        *m_error = message;
    return false;
}

bool Pass::run(const std::string& word)
{
    m_equals = word.find('=');
    // Tildes behind "=" and ":" are expanded when the caller says this is an assignment or,
    // outside POSIX mode, when the word looks like one.
    m_tildeAfterEquals =
        m_equals != std::string::npos && (m_assign || (!m_sh.posixMode && qvsh::isAssignmentWord(word)));
    if (!scan(word))
        return false;
    // The last field has no separator behind it and must be closed here. A word made only of an
    // unquoted empty expansion has no content by now and so gives no field.
    if (m_hasContent)
        finishField();
    if (m_fields.empty() && m_quotedSeen)
        m_fields.push_back({});
    return true;
}

bool Pass::scan(const std::string& word, bool splitLiterals)
{
    size_t i = 0;
    while (i < word.size()) {
        const char c = word[i];
        if (c == '\'') {
            const size_t close = word.find('\'', i + 1);
            // An unclosed single quote takes the rest of the word as its text.
            quotedAppend(word.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1));
            i = close == std::string::npos ? word.size() : close + 1;
        } else if (c == '"') {
            i = doubleQuoted(word, i);
            if (i == std::string::npos)
                return false;
        } else if (c == '\\' && i + 1 < word.size()) {
            // The backslash is dropped in normal use and the character is not marked as a pattern,
            // so `\*` stays a plain star. In pattern mode the star needs its backslash back to
            // remain literal for the matcher.
            if (m_patternMode && isEscapedInPatterns(word[i + 1]))
                m_cur += '\\';
            m_cur += word[i + 1];
            m_hasContent = true;
            i += 2;
        } else if (c == '$') {
            i = dollar(word, i);
            if (i == std::string::npos)
                return false;
        } else if (c == '~' && tildeAllowed(word, i)) {
            i = tilde(word, i);
        } else if (splitLiterals) {
            // Going through `unquotedAppend` lets the operand of an unquoted `${x:-a b}` become
            // two fields.
            unquotedAppend(std::string(1, c));
            ++i;
        } else {
            // Text typed in the word is not split, whatever IFS contains; only its pattern
            // characters are noted.
            m_cur += c;
            m_hasContent = true;
            m_hasPattern = m_hasPattern || isPatternChar(c);
            ++i;
        }
    }
    return true;
}

std::vector<QvShell::Field> Pass::take() { return std::move(m_fields); }

bool Pass::tildeAllowed(const std::string& word, size_t i) const
{
    if (i == 0)
        return true;
    // In an assignment such as `P=~/a:~/b` both tildes qualify, the first right behind "=" and the
    // second behind ":".
    return m_tildeAfterEquals && i > m_equals && (i == m_equals + 1 || word[i - 1] == ':');
}

size_t Pass::tilde(const std::string& word, size_t i)
{
    // The name ends before a slash, colon or blank. For "~/x" it is empty, which asks for the
    // user's own home directory.
    size_t end = word.find_first_of("/: \t", i + 1);
    if (end == std::string::npos)
        end = word.size();
    const std::string prefix = word.substr(i + 1, end - i - 1);
    const std::string value =
        prefix.find_first_of("\"'\\") == std::string::npos ? m_sh.tildeValue(prefix) : std::string();
    // With no directory found, or with quoting inside the name, just the tilde is copied and the
    // scan continues with the name as normal text.
    if (value.empty()) {
        m_cur += '~';
        m_hasContent = true;
        return i + 1;
    }
    // Added as quoted text so that a blank or star in the directory name neither splits the field
    // nor matches files.
    quotedAppend(value);
    return end;
}

size_t Pass::arithmetic(const std::string& expr, size_t end, std::string& value)
{
    long long number = 0;
    std::string error;
    if (!m_sh.arithExpand(expr, number, error)) {
        // Where the caller takes no error (assignments, loop words), the command still fails.
        if (!m_error && m_sh.expandError.empty())
            m_sh.expandError = error;
        fail(error);
        return std::string::npos;
    }
    value = std::to_string(number);
    return end;
}

size_t Pass::dollarParen(const std::string& word, size_t i, std::string& value)
{
    // "$((" is arithmetic when its parentheses close as "))", else a substitution of a subshell.
    const size_t close =
        i + 2 < word.size() && word[i + 2] == '(' ? qvsh::findArithClose(word, i + 1) : std::string::npos;
    // Both closing parentheses must be adjacent. In `$((1+2))` at i = 0 they are at 6 and 7, and
    // the expression is the three characters from index 3. In `$((a); (b))` the inner one closes
    // earlier, so it runs as a command.
    if (close != std::string::npos && qvsh::findArithClose(word, i + 2) == close - 1)
        return arithmetic(word.substr(i + 3, close - i - 4), close + 1, value);
    std::string inner;
    const size_t end = qvsh::consumeDollarParen(word, i, inner);
    if (end == std::string::npos) {
        fail("unexpected EOF while looking for matching `)'");
        return std::string::npos;
    }
    std::string error;
    if (!m_sh.captureCommand(inner, value, &error)) {
        fail(error);
        return std::string::npos;
    }
    return end;
}

size_t Pass::dollarBracket(const std::string& word, size_t i, std::string& value)
{
    const size_t close = qvsh::findBracketClose(word, i + 1);
    if (close == std::string::npos) {
        value = "$";
        return i + 1;
    }
    // For `$[1+2]` at i = 0 the bracket closes at 5, so three characters from index 2 are
    // evaluated and scanning resumes at 6.
    return arithmetic(word.substr(i + 2, close - i - 2), close + 1, value);
}

size_t Pass::dollar(const std::string& word, size_t i)
{
    if (i + 1 >= word.size()) {
        unquotedAppend("$");
        return i + 1;
    }
    const char c = word[i + 1];
    if (c == '\'') {
        size_t j = i + 2;
        // Stepping over backslash pairs keeps `\'` from ending the string. A step can land beyond
        // the word's end, which the following check treats as unclosed.
        while (j < word.size() && word[j] != '\'')
            j += word[j] == '\\' ? 2 : 1;
        if (j >= word.size()) {
            fail("unexpected EOF while looking for matching `''");
            return std::string::npos;
        }
        quotedAppend(qvsh::decodeAnsiC(word.substr(i + 2, j - i - 2)));
        return j + 1;
    }
    // `$"..."` is handled exactly like a plain double-quoted string.
    if (c == '"')
        return doubleQuoted(word, i + 1);
    if (c == '(' || c == '[') {
        std::string value;
        const size_t end = c == '(' ? dollarParen(word, i, value) : dollarBracket(word, i, value);
        if (end != std::string::npos)
            unquotedAppend(value);
        return end;
    }
    if (c == '{')
        return braced(word, i, nullptr);
    // One digit at most belongs to the parameter, so `$12` is `$1` followed by the text "2".
    if (c == '?' || (c >= '0' && c <= '9') || std::string("!#$*@").find(c) != std::string::npos) {
        unquotedAppend(m_sh.strictLookup(std::string(1, c)));
        return i + 2;
    }
    if (qvsh::isNameStart(c)) {
        size_t end = i + 1;
        while (end < word.size() && qvsh::isNameChar(word[end]))
            ++end;
        unquotedAppend(m_sh.strictLookup(word.substr(i + 1, end - i - 1)));
        return end;
    }
    // A "$" before any other character is ordinary text, and scanning goes on with that character.
    unquotedAppend("$");
    return i + 1;
}

// Needs at least one value, which both callers check. For `"p$@s"` with the values a, b and c,
// "pa" and "b" become fields at once, while "c" stays in the buffer and later picks up the "s".
void Pass::listInQuotes(const std::vector<std::string>& values, std::string& buffer)
{
    for (size_t k = 0; k + 1 < values.size(); ++k)
        separateField(k == 0 ? buffer + values[k] : values[k]);
    buffer = values.size() == 1 ? buffer + values[0] : values.back();
}

// A null `buffer` means the form is unquoted and its result may split. An unclosed brace takes the
// rest of the word as the content.
size_t Pass::braced(const std::string& word, size_t i, std::string* buffer)
{
    const size_t close = qvsh::findBraceClose(word, i + 1);
    const size_t end = close == std::string::npos ? word.size() : close + 1;
    const std::string inner = word.substr(i + 2, end - (close == std::string::npos ? 0 : 1) - i - 2);
    const auto append = [this, buffer](const std::string& value) {
        if (buffer)
            *buffer += value;
        else
            unquotedAppend(value);
    };
    QvShell::ParamOp op;
    if (m_sh.paramOperator(inner, op)) {
        // The operand is expanded here only when `useWord` asks for it, so a substitution in a
        // default that is not needed is not run by this pass.
        if (!op.useWord) {
            append(op.value);
        } else if (op.assign) {
            // The operand's text, expanded once and unsplit, is both the new value and the result.
            std::string value;
            // The operand goes into its own string rather than into `buffer`, which may already
            // hold earlier text that must not end up in the variable.
            if (buffer && !quotedOperand(op.word, value))
                return std::string::npos;
            if (!buffer)
                for (const QvShell::Field& f : m_sh.expandFields(op.word, m_error, false, false))
                    value += f.text;
            m_sh.storeVar(op.name, value);
            append(value);
        } else if (buffer ? !quotedOperand(op.word, *buffer) : !scan(op.word, true)) {
            return std::string::npos;
        }
        return end;
    }
    std::vector<std::string> values;
    // False means that `inner` is looked up as a plain name, where nounset applies. Otherwise the
    // result is a list that can have no, one or several values.
    if (!m_sh.expandBraced(inner, values)) {
        append(m_sh.strictLookup(inner));
    } else if (!buffer) {
        if (values.size() == 1)
            unquotedAppend(values[0]);
        else
            for (const std::string& v : values)
                separateField(v);
    } else if (values.size() >= 2 && (inner.compare(0, 2, "*:") == 0 || inner.find("[*]:") != std::string::npos)) {
        // Inside double quotes the "*" sections become one piece of text, joined by the first IFS
        // character: with IFS set to "," the values b and c give "b,c". Other lists keep their
        // elements as separate fields.
        const std::string ifs = m_sh.envVar("IFS");
        const std::string sep = ifs.empty() ? " " : ifs.substr(0, 1);
        for (size_t k = 0; k < values.size(); ++k)
            *buffer += (k ? sep : "") + values[k];
    } else if (!values.empty()) {
        listInQuotes(values, *buffer);
    }
    return end;
}

bool Pass::quotedOperand(const std::string& text, std::string& buffer)
{
    bool marked = false;
    for (size_t j = 0; j < text.size();) {
        // Quotes that reach this test are unescaped, since `quotedStep` consumes `\"` as a pair
        // and keeps the quote as text.
        if (text[j] == '"') {
            ++j;
            continue;
        }
        j = quotedStep(text, j, buffer, marked);
        if (j == std::string::npos)
            return false;
    }
    return true;
}

size_t Pass::quotedStep(const std::string& word, size_t j, std::string& buffer, bool& marked)
{
    const char c = word[j];
    const char next = j + 1 < word.size() ? word[j + 1] : '\0';
    // A backslash before a newline continues the line, so both characters vanish.
    if (c == '\\' && next == '\n')
        return j + 2;
    // Before these characters the backslash is removed. Before other characters it falls through
    // and is kept as text, so `"\n"` remains two characters.
    if (c == '\\' && (next == '"' || next == '$' || next == '\\')) {
        buffer += next;
        return j + 2;
    }
    if (c != '$' || j + 1 >= word.size()) {
        buffer += c;
        return j + 1;
    }
    if (next == '(' || next == '[') {
        std::string value;
        j = next == '(' ? dollarParen(word, j, value) : dollarBracket(word, j, value);
        buffer += value;
        return j;
    }
    if (next == '{')
        return braced(word, j, &buffer);
    // `marked` tells `doubleQuoted` that the string contained `$@`, which matters when there are
    // no arguments. Element 0 of `positional` is not part of the list.
    if (next == '@') {
        marked = true;
        if (m_sh.positional.size() > 1)
            listInQuotes({m_sh.positional.begin() + 1, m_sh.positional.end()}, buffer);
        return j + 2;
    }
    if (next == '?' || (next >= '0' && next <= '9') || std::string("!#$*").find(next) != std::string::npos) {
        buffer += m_sh.strictLookup(std::string(1, next));
        return j + 2;
    }
    if (qvsh::isNameStart(next)) {
        size_t end = j + 1;
        while (end < word.size() && qvsh::isNameChar(word[end]))
            ++end;
        buffer += m_sh.strictLookup(word.substr(j + 1, end - j - 1));
        return end;
    }
    buffer += '$';
    return j + 1;
}

size_t Pass::doubleQuoted(const std::string& word, size_t i)
{
    std::string buffer;
    bool marked = false;
    size_t j = i + 1;
    while (j < word.size() && word[j] != '"') {
        j = quotedStep(word, j, buffer, marked);
        if (j == std::string::npos)
            return j;
    }
    // `"$@"` without arguments leaves no field at all, whereas `""` has to leave an empty one.
    if (!(buffer.empty() && marked))
        quotedAppend(buffer);
    // A quote that is never closed ends with the word.
    return j < word.size() ? j + 1 : j;
}

} // namespace

// Under nounset the first unset name is recorded and expansion carries on with whatever `varValue`
// returns. Callers have to look at `expandError` afterwards to see the failure.
std::string QvShell::strictLookup(const std::string& name)
{
    if (optNounset && expandError.empty() && !varIsSet(name))
        expandError = name + ": unbound variable";
    return varValue(name);
}

// The prefix is the text between the tilde and the end of the name: empty for the home directory,
// "+" and "-" for the current and previous directory, otherwise a user name. An empty result means
// no expansion.
std::string QvShell::tildeValue(const std::string& prefix) const
{
    if (prefix.empty()) {
        std::string home = envVar("HOME");
        if (home.empty())
            home = envGet("USERPROFILE");
        for (char& c : home)
            if (c == '\\')
                c = '/';
        return home;
    }
    if (prefix == "+")
        return envVar("PWD");
    if (prefix == "-")
        return envVar("OLDPWD");
    return userHome(prefix);
}

bool QvShell::captureCommand(const std::string& text, std::string& output, std::string* error)
{
    // The preset message is reported when no `commandCapture` is installed or when it fails
    // without writing its own.
    std::string failure = "命令替换不可用: " + text;
    if (!commandCapture || !commandCapture(text, output, failure)) {
        if (error)
            *error = failure;
        return false;
    }
    // All line ends at the end are removed but inner ones stay: "a\nb\n\n" becomes "a\nb", which
    // may still be split later if unquoted.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return true;
}

std::vector<QvShell::Field> QvShell::expandFields(
    const std::string& text, std::string* error, bool splitFields, bool assignContext)
{
    Pass pass(*this, error, splitFields, assignContext);
    // A failed word and a word that expands to nothing both give an empty list; the error text or
    // `expandError` tells them apart.
    if (!pass.run(text))
        return {};
    return pass.take();
}

std::vector<std::string> QvShell::expandWord(
    const QvShellAst::Word& word, std::string* error, bool splitFields, bool globPaths, bool assignContext)
{
    // Braces are expanded on the raw text before any variable, so braces that come out of a value
    // stay literal.
    const std::vector<std::string> words = qvsh::braceExpand(word.text);
    std::vector<Field> fields;
    // `assignContext` is passed on only when brace expansion changed nothing. Words produced by a
    // brace group are expanded as ordinary words.
    if (words.size() == 1 && words[0] == word.text) {
        fields = expandFields(word.text, error, splitFields, assignContext);
    } else {
        for (const std::string& one : words) {
            std::vector<Field> part = expandFields(one, error, splitFields, false);
            fields.insert(fields.end(), part.begin(), part.end());
        }
    }
    std::vector<std::string> out;
    for (Field& field : fields) {
        // The flag records that a pattern character stood unquoted, which can no longer be seen in
        // the text once the quotes are gone.
        if (globPaths && field.pattern && field.text.find_first_of("*?[") != std::string::npos) {
            std::vector<std::string> names = expandPathname(field.text);
            out.insert(out.end(), names.begin(), names.end());
        } else {
            out.push_back(std::move(field.text));
        }
    }
    return out;
}

// Gives the first field after splitting and pathname expansion, or an empty string when there is
// none or the expansion failed.
std::string QvShell::expandString(const std::string& text)
{
    const std::vector<std::string> fields = expandWord({text}, nullptr, true, true, false);
    return fields.empty() ? std::string() : fields[0];
}

std::string QvShell::expandPattern(const std::string& text)
{
    // Splitting is off so that a value with blanks remains one pattern. `keepQuotedLiteral` has to
    // come before `run`: `"*"x*` then gives `\*x*`, in which only the last star is a wildcard.
    Pass pass(*this, nullptr, false, false);
    pass.keepQuotedLiteral();
    if (!pass.run(text))
        return {};
    const std::vector<Field> fields = pass.take();
    return fields.empty() ? std::string() : fields[0].text;
}

// Quotes are plain text in a here-document, so the body cannot go through a `Pass` as a whole.
// Only the dollar and backquote forms are cut out and expanded one by one, and the rest is copied.
std::string QvShell::expandHeredocBody(const std::string& body)
{
    std::string out;
    size_t i = 0;
    const auto segment = [this, &out](const std::string& text) {
        // Splitting and path lookup are off, so blanks and stars in a value arrive unchanged.
        const std::vector<std::string> fields = expandWord({text}, nullptr, false, false, false);
        for (size_t k = 0; k < fields.size(); ++k)
            out += (k ? " " : "") + fields[k];
    };
    // The end of a segment whose opening bracket is at `open`: brackets counted, or the body's end.
    const auto closing = [&body](size_t open, char up, char down) {
        int depth = 0;
        for (size_t k = open; k < body.size(); ++k) {
            if (body[k] == up)
                ++depth;
            else if (body[k] == down && --depth == 0)
                return k + 1;
        }
        return body.size();
    };
    while (i < body.size()) {
        const char c = body[i];
        const char next = i + 1 < body.size() ? body[i + 1] : '\0';
        if (c == '\\' && (next == '\\' || next == '`' || next == '\n' || next == '$')) {
            out += next;
            i += 2;
        } else if ((c == '$' || c == '`') && i + 1 >= body.size()) {
            out += c;
            ++i;
        } else if (c == '$') {
            // Two characters are the default length, which fits forms such as `$1` and `$?`.
            // Brackets and names find their own end below.
            size_t end = i + 2;
            if (next == '{' || next == '(') {
                end = closing(i + 1, next, next == '{' ? '}' : ')');
            } else if (qvsh::isNameStart(next)) {
                end = i + 1;
                while (end < body.size() && qvsh::isNameChar(body[end]))
                    ++end;
            }
            segment(body.substr(i, end - i));
            i = end;
        } else if (c == '`') {
            const size_t close = body.find('`', i + 1);
            const size_t stop = close == std::string::npos ? body.size() : close;
            // Backquotes are rewritten as `$(...)` so that both spellings take the same route
            // through `dollarParen`. An unclosed one runs to the end of the body.
            segment("$(" + body.substr(i + 1, stop - i - 1) + ")");
            i = close == std::string::npos ? body.size() : close + 1;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}
