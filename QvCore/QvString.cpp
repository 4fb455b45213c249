#include "QvCore/QvString.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

bool isSpace(unsigned char c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}

// Shared front end of the number parsers: trims, checks base and sign, runs `convert` and
// refuses range errors, missing digits and trailing characters.
template <typename T, typename Convert>
T parseNumber(const std::string& s, bool* ok, bool checkBase, int base, bool isUnsigned, Convert convert)
{
    if (ok)
        *ok = false;
    if (checkBase && base != 0 && (base < 2 || base > 36))
        return 0;
    std::string text = str_trimmed(s);
    if (text.empty() || (isUnsigned && text[0] == '-'))
        return 0;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    T value = convert(begin, &end);
    if (errno == ERANGE || end == begin || *end != '\0')
        return 0;
    if (ok)
        *ok = true;
    return value;
}

} // namespace

std::string str_vasprintf(const char* fmt, va_list args)
{
    va_list measure;
    va_copy(measure, args);
    int len = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (len < 0)
        return std::string();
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
    while (begin < end && isSpace(static_cast<unsigned char>(s[begin])))
        ++begin;
    while (end > begin && isSpace(static_cast<unsigned char>(s[end - 1])))
        --end;
    return s.substr(begin, end - begin);
}

std::string str_simplified(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    bool pendingBlank = false;
    for (char c : s) {
        if (isSpace(static_cast<unsigned char>(c))) {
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
    double value = parseNumber<double>(s, &good, false, 10, false, [](const char* p, char** end) { return strtod(p, end); });
    // Refuses infinities and NaN as well as overflow.
    good = good && std::fabs(value) <= 1.7976931348623157e308;
    if (ok)
        *ok = good;
    return good ? value : 0.0;
}
