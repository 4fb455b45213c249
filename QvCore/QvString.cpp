/*
 * Text helpers over std::string, which they treat as bytes or as UTF-8. Case folding touches ASCII
 * letters only, so a folded copy has the same length and byte offsets as its source; the searches
 * depend on that. The integer parsers and str_toDouble share parseNumber, and the 32-bit ones
 * narrow the 64-bit results. The UTF-8 functions use QvUtf8Iterator to step through sequences and
 * add their own checks for overlong forms and for the range of code points.
 */
#include "QvCore/QvString.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvUtf8Iterator.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// The range 0x09 to 0x0D covers tab, line feed, vertical tab, form feed and carriage return.
bool isAsciiWhitespace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Every byte of a multibyte UTF-8 character lies outside A to Z and passes unchanged, whatever the
// locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// Shared front end of the number parsers: trims, checks base and sign, runs `convert` and
// refuses range errors, missing digits and trailing characters.
template <typename T, typename Convert>
T parseNumber(const std::string& s, bool* ok, bool checkBase, int base, bool isUnsigned, Convert convert)
{
    if (ok)
        *ok = false;
    // Base 0 lets the C function read the base from the prefix: 0x for hex, 0 for octal.
    if (checkBase && base != 0 && (base < 2 || base > 36))
        return 0;
    std::string text = str_trimmed(s);
    // strtoull accepts a minus sign and wraps, turning "-1" into 18446744073709551615, so the sign
    // is refused beforehand.
    if (text.empty() || (isUnsigned && text[0] == '-'))
        return 0;
    const char* begin = text.c_str();
    char* end = nullptr;
    // The C functions set errno on a range error but never clear it, so an old ERANGE would fail a
    // good number.
    errno = 0;
    T value = convert(begin, &end);
    // end == begin means no digits were read, and anything left at end is trailing text: "12px"
    // stops at 'p' and yields 0 with ok false.
    if (errno == ERANGE || end == begin || *end != '\0')
        return 0;
    if (ok)
        *ok = true;
    return value;
}

// cs true means case-sensitive, which leaves the text as it is.
std::string foldIf(const std::string& s, bool cs) { return cs ? s : str_toLower(s); }

// Decodes to code points so that one unit is one character, whatever its length in bytes. The
// result of decode is ignored, so the loop relies on len being at least 1 for malformed bytes too.
std::u32string decodeAll(const std::string& s, bool cs)
{
    std::u32string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp;
        int len;
        QvUtf8Iterator::decode(s.data(), s.size(), pos, cp, len);
        if (!cs && cp >= 'A' && cp <= 'Z')
            cp += 'a' - 'A';
        out += cp;
        pos += static_cast<size_t>(len);
    }
    return out;
}

// Exactly `count` hex digits at s[pos...]; false when fewer are there.
bool fixedHex(const std::string& s, size_t pos, int count, uint32_t& value)
{
    value = 0;
    for (int i = 0; i < count; ++i) {
        // A position past the end counts as a bad digit, so a short text fails without being read
        // out of bounds.
        int v = pos + static_cast<size_t>(i) < s.size() ? str_hexDigitValue(s[pos + static_cast<size_t>(i)]) : -1;
        if (v < 0)
            return false;
        value = (value << 4) | static_cast<uint32_t>(v);
    }
    return true;
}

// The two-character escapes: the byte and the letter behind the backslash.
const struct
{
    // str_escape searches by this field and str_unescape by the letter. The table is searched
    // before the numeric escapes, so a letter x, u, U or an octal digit here would hide those.
    char byte;
    char letter;
} kEscapes[] = {{'\a', 'a'}, {'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\v', 'v'}, {'\f', 'f'}, {'\r', 'r'}, {'"', '"'},
    {'\'', '\''}, {'\\', '\\'}};

// Whether a structurally good sequence of `len` bytes is in its shortest form.
bool shortestForm(char32_t cp, int len)
{
    // The bytes C0 AF decode to 0x2F with len 2; that fits in one byte, so the form is overlong
    // and refused.
    return len == 1 || (len == 2 && cp > 0x7F) || (len == 3 && cp > 0x7FF) || (len == 4 && cp > 0xFFFF);
}

} // namespace

std::string str_vasprintf(const char* fmt, va_list args)
{
    va_list measure;
    // The measuring call uses up its argument list, so it gets a copy and args stays fresh for the
    // writing call.
    va_copy(measure, args);
    int len = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (len < 0)
        return std::string();
    // One byte more than the text, because vsnprintf also writes a terminating zero; the resize
    // below drops it.
    std::string out(static_cast<size_t>(len) + 1, '\0');
    vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<size_t>(len));
    return out;
}

std::string str_asprintf(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string out = str_vasprintf(fmt, args);
    va_end(args);
    return out;
}

std::string str_toLower(const std::string& s)
{
    std::string out(s);
    for (char& c : out)
        c = lower(c);
    return out;
}

std::string str_toUpper(const std::string& s)
{
    std::string out(s);
    for (char& c : out)
        c = upper(c);
    return out;
}

std::string str_trimmed(const std::string& s)
{
    size_t begin = 0;
    size_t end = s.size();
    // On text that is all whitespace, begin reaches end, the second loop does not run and the
    // result is empty.
    while (begin < end && isAsciiWhitespace(static_cast<unsigned char>(s[begin])))
        ++begin;
    while (end > begin && isAsciiWhitespace(static_cast<unsigned char>(s[end - 1])))
        --end;
    return s.substr(begin, end - begin);
}

std::string str_simplified(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    bool pendingBlank = false;
    for (char c : s) {
        if (isAsciiWhitespace(static_cast<unsigned char>(c))) {
            // A blank is only noted here and written before the next visible character, so leading
            // and trailing runs leave nothing: "  a \t b " becomes "a b".
            pendingBlank = !out.empty();
            continue;
        }
        if (pendingBlank)
            out += ' ';
        pendingBlank = false;
        out += c;
    }
    return out;
}

int64_t str_toInt64(const std::string& s, bool* ok, int base)
{
    return parseNumber<int64_t>(s, ok, true, base, false,
        [base](const char* p, char** end) { return static_cast<int64_t>(strtoll(p, end, base)); });
}

uint64_t str_toUInt64(const std::string& s, bool* ok, int base)
{
    return parseNumber<uint64_t>(s, ok, true, base, true,
        [base](const char* p, char** end) { return static_cast<uint64_t>(strtoull(p, end, base)); });
}

int str_toInt(const std::string& s, bool* ok, int base)
{
    bool good = false;
    int64_t value = str_toInt64(s, &good, base);
    // Parsing in 64 bits lets the range be tested here: 2147483648 parses well but does not fit,
    // so the result is 0 with ok false.
    good = good && value >= INT32_MIN && value <= INT32_MAX;
    if (ok)
        *ok = good;
    return good ? static_cast<int>(value) : 0;
}

unsigned int str_toUInt(const std::string& s, bool* ok, int base)
{
    bool good = false;
    uint64_t value = str_toUInt64(s, &good, base);
    good = good && value <= UINT32_MAX;
    if (ok)
        *ok = good;
    return good ? static_cast<unsigned int>(value) : 0;
}

double str_toDouble(const std::string& s, bool* ok)
{
    bool good = false;
    double value =
        parseNumber<double>(s, &good, false, 10, false, [](const char* p, char** end) { return strtod(p, end); });
    // Refuses infinities and NaN as well as overflow.
    good = good && std::fabs(value) <= 1.7976931348623157e308;
    if (ok)
        *ok = good;
    return good ? value : 0.0;
}

std::string str_mid(const std::string& s, size_t pos, int n)
{
    // substr throws when pos is past the end, hence the early return. A negative n means the rest
    // of the text.
    if (pos >= s.size())
        return std::string();
    return n < 0 ? s.substr(pos) : s.substr(pos, static_cast<size_t>(n));
}

std::string str_left(const std::string& s, size_t n) { return s.substr(0, n); }

std::string str_right(const std::string& s, size_t n) { return n >= s.size() ? s : s.substr(s.size() - n); }

void str_chop(std::string& s, int n)
{
    if (n < 1)
        return;
    // Chopping as many bytes as there are, or more, empties the string instead of wrapping the
    // unsigned subtraction.
    s.resize(static_cast<size_t>(n) >= s.size() ? 0 : s.size() - static_cast<size_t>(n));
}

void str_replace(std::string& s, const std::string& before, const std::string& after)
{
    // An empty search text matches at every position without advancing, so the loop would not end.
    if (before.empty())
        return;
    size_t pos = s.find(before);
    if (pos == std::string::npos)
        return;
    // Built anew: replacing in place would move the rest of the text once per occurrence.
    std::string out;
    out.reserve(s.size());
    size_t from = 0;
    for (; pos != std::string::npos; pos = s.find(before, from)) {
        out.append(s, from, pos - from);
        out += after;
        // The search goes on behind the match in the source, so inserted text is not searched
        // again: replacing "aa" by "a" in "aaa" gives "aa".
        from = pos + before.size();
    }
    out.append(s, from, std::string::npos);
    // s stays unchanged until this point, so before and after may refer to s itself.
    s = std::move(out);
}

void str_remove(std::string& s, const std::string& part) { str_replace(s, part, std::string()); }

std::string& str_prepend(std::string& s, const std::string& prefix) { return s.insert(0, prefix); }

std::string& str_append(std::string& s, const std::string& suffix) { return s.append(suffix); }

bool str_startsWith(const std::string& s, const std::string& prefix, bool cs)
{
    return prefix.size() <= s.size() && foldIf(s.substr(0, prefix.size()), cs) == foldIf(prefix, cs);
}

bool str_endsWith(const std::string& s, const std::string& suffix, bool cs)
{
    // The size test comes first; without it the subtraction would wrap for a suffix longer than
    // the text. An empty suffix always matches.
    return suffix.size() <= s.size() && foldIf(s.substr(s.size() - suffix.size()), cs) == foldIf(suffix, cs);
}

bool str_contains(const std::string& s, const std::string& part, bool cs) { return str_indexOf(s, part, 0, cs) >= 0; }

int str_indexOf(const std::string& s, const std::string& part, int from, bool cs)
{
    if (from < 0)
        from = 0;
    // from equal to the size is allowed, so an empty part is found at the very end.
    if (static_cast<size_t>(from) > s.size())
        return -1;
    if (part.empty())
        return from;
    // Offsets are bytes, not characters. The position found in the folded copy holds for s because
    // folding keeps the length.
    size_t pos = foldIf(s, cs).find(foldIf(part, cs), static_cast<size_t>(from));
    return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int str_lastIndexOf(const std::string& s, const std::string& part, int from, bool cs)
{
    // A negative from, or one past the last byte, means a search from the end.
    bool fromInside = from >= 0 && static_cast<size_t>(from) < s.size();
    if (part.empty())
        return fromInside ? from : static_cast<int>(s.size());
    if (s.empty())
        return -1;
    size_t start = fromInside ? static_cast<size_t>(from) : s.size() - 1;
    // rfind gives the last match that starts at or before start: for "abc" in "abcabc", from 2
    // gives 0 and from -1 gives 3.
    size_t pos = foldIf(s, cs).rfind(foldIf(part, cs), start);
    return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

// The pattern must cover the whole text; '*' stands for any run, even an empty one, and '?' for
// one character. Only the latest star is remembered for backtracking: on a mismatch it takes one
// character more and matching resumes behind it. With "abcbd" and "a*bd" the star first takes
// nothing, fails at 'c', then grows to "bc" and the rest matches.
bool str_matchWildcard(const std::string& s, const std::string& pattern, bool cs)
{
    std::u32string text = decodeAll(s, cs);
    std::u32string pat = decodeAll(pattern, cs);
    size_t t = 0;
    size_t p = 0;
    size_t starPattern = std::u32string::npos;
    size_t starText = 0;
    while (t < text.size()) {
        // The star is tested before a literal match, so a '*' in the text cannot use up a '*' of
        // the pattern as an ordinary character.
        if (p < pat.size() && pat[p] == U'*') {
            starPattern = ++p;
            starText = t;
        } else if (p < pat.size() && (pat[p] == U'?' || pat[p] == text[t])) {
            ++p;
            ++t;
        } else if (starPattern != std::u32string::npos) {
            p = starPattern;
            t = ++starText;
        } else {
            return false;
        }
    }
    // The text is used up, so what remains of the pattern may only be stars, each matching
    // nothing.
    while (p < pat.size() && pat[p] == U'*')
        ++p;
    return p == pat.size();
}

std::vector<std::string> str_split(const std::string& s, const std::string& sep, Qv::SplitBehavior behavior)
{
    // An empty separator would be found at start again and again, so the text comes back as one
    // part.
    if (sep.empty())
        return {s};
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        std::string part = s.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        if (behavior == Qv::KeepEmptyParts || !part.empty())
            parts.push_back(std::move(part));
        // The part is stored before this test, so the text behind the last separator counts too:
        // "a,b," gives "a", "b" and an empty part when empty parts are kept.
        if (pos == std::string::npos)
            break;
        start = pos + sep.size();
    }
    return parts;
}

std::string str_join(const std::vector<std::string>& parts, const std::string& sep)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += sep;
        out += parts[i];
    }
    return out;
}

std::string str_escape(const std::string& s)
{
    std::string out;
    out.reserve(s.size() * 2);
    for (char c : s) {
        // Unsigned, because a plain char may be negative and bytes from 0x80 up would then pass
        // the test for control characters. As it is, UTF-8 sequences are copied unchanged.
        unsigned char b = static_cast<unsigned char>(c);
        auto it = std::find_if(std::begin(kEscapes), std::end(kEscapes), [c](const auto& e) { return e.byte == c; });
        if (it != std::end(kEscapes)) {
            out += '\\';
            out += it->letter;
        } else if (b < 0x20 || b == 0x7F) {
            out += str_asprintf("\\x%02X", b);
        } else {
            out += c;
        }
    }
    return out;
}

// Reads the escapes from left to right. A bad one discards everything decoded so far: the result
// is empty and a warning names the index of its backslash.
std::string str_unescape(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '\\') {
            out += s[i++];
            continue;
        }
        size_t at = i;
        if (i + 1 >= s.size()) {
            qvWarning("unescape warning: trailing backslash at index %zu", at);
            return std::string();
        }
        char c = s[i + 1];
        i += 2;
        auto simple =
            std::find_if(std::begin(kEscapes), std::end(kEscapes), [c](const auto& e) { return e.letter == c; });
        if (simple != std::end(kEscapes)) {
            out += simple->byte;
        } else if (c >= '0' && c <= '7') {
            // The first digit is already read, so the loop takes at most two more: \101 goes 1, 8,
            // 65 and gives 'A', while \400 is 256 and is refused.
            unsigned value = static_cast<unsigned>(c - '0');
            for (int k = 0; k < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k)
                value = value * 8 + static_cast<unsigned>(s[i++] - '0');
            if (value > 255) {
                qvWarning("unescape warning: octal escape \\%o overflow (val=%u) at index %zu", value, value, at);
                return std::string();
            }
            out += static_cast<char>(value);
        } else if (c == 'x') {
            size_t digits = 0;
            unsigned value = 0;
            bool overflow = false;
            while (i < s.size() && str_hexDigitValue(s[i]) >= 0) {
                value = (value << 4) | static_cast<unsigned>(str_hexDigitValue(s[i++]));
                // The flag must stick, since value drops its high bits after eight digits:
                // \x100000041 would end up as 0x41 and look valid.
                overflow = overflow || value > 255;
                ++digits;
            }
            if (digits == 0) {
                qvWarning("unescape warning: incomplete hex escape \\x at index %zu", at);
                return std::string();
            }
            if (overflow) {
                qvWarning("unescape warning: hex escape overflow 0x%X at index %zu", value, at);
                return std::string();
            }
            out += static_cast<char>(value);
        } else if (c == 'u' || c == 'U') {
            int count = c == 'u' ? 4 : 8;
            uint32_t value;
            if (!fixedHex(s, i, count, value)) {
                if (c == 'u')
                    qvWarning("unescape warning: incomplete \\uXXXX escape at index %zu", at);
                else
                    qvWarning("unescape warning: incomplete \\UXXXXXXXX escape at index %zu", at);
                return std::string();
            }
            i += static_cast<size_t>(count);
            // Eight digits can name a number beyond the last code point, 0x10FFFF; it becomes the
            // replacement character instead of an error.
            if (value >= 0x110000)
                value = 0xFFFD;
            QvUtf8Iterator::encode(value, out);
        } else {
            qvWarning("unescape warning: invalid escape sequence \\%c at index %zu", c, at);
            return std::string();
        }
    }
    return out;
}

std::string str_utf8_truncate(const std::string& s, size_t maxBytes)
{
    if (maxBytes >= s.size())
        return s;
    size_t cut = maxBytes;
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to the start of the
    // one it would split. For the bytes 61 C3 A9 and a limit of 2, s[2] is A9, the cut drops to 1
    // and only 61 remains.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
        --cut;
    return s.substr(0, cut);
}

bool str_is_utf8(const std::string& s)
{
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp;
        int len;
        // decode checks the structure alone, so overlong forms, surrogates and numbers past
        // 0x10FFFF are refused here. Empty text is valid.
        if (!QvUtf8Iterator::decode(s.data(), s.size(), pos, cp, len) || !shortestForm(cp, len)
            || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        pos += static_cast<size_t>(len);
    }
    return true;
}

std::wstring str_to_wstr(const std::string& s)
{
    std::wstring out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp;
        int len;
        bool good = QvUtf8Iterator::decode(s.data(), s.size(), pos, cp, len) && shortestForm(cp, len) && cp <= 0x10FFFF;
        if (!good) {
            cp = 0xFFFD;
            // A bad sequence costs one byte and yields one U+FFFD, so decoding resumes at the very
            // next byte and a good character there is not lost.
            len = 1;
        }
        // Each code point goes into a single wchar_t, which requires a 32-bit wchar_t for those
        // above 0xFFFF.
        out += static_cast<wchar_t>(cp);
        pos += static_cast<size_t>(len);
    }
    return out;
}

std::string wstr_to_str(const std::wstring& w)
{
    std::string out;
    out.reserve(w.size());
    for (wchar_t wc : w) {
        char32_t cp = static_cast<char32_t>(wc);
        // Surrogates and numbers past 0x10FFFF have no valid UTF-8 form, so they are replaced
        // before encoding.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            cp = 0xFFFD;
        QvUtf8Iterator::encode(cp, out);
    }
    return out;
}

// Local text is treated as UTF-8 already, so the bytes pass through unconverted.
std::string str_local_to_utf8(const std::string& s) { return s; }

std::string str_utf8_to_local(const std::string& s) { return s; }

std::string str_utf8_to_console(const std::string& s) { return s; }

std::string str_ensure_utf8(const std::string& s) { return s; }

// Accepts both cases, so 'c' and 'C' give 12. The hex escape readers take -1 as the end of the
// digits, so it must stay negative.
int str_hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
