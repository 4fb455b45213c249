#pragma once

#include "QvCore/QvNamespace.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// String functions over UTF-8 text in std::string. Positions and lengths are byte counts;
// white space is the blank and the bytes 0x09 to 0x0D; case folding touches ASCII letters only.

std::string str_asprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string str_vasprintf(const char* fmt, va_list args);

std::string str_toLower(const std::string& s);
std::string str_toUpper(const std::string& s);
std::string str_trimmed(const std::string& s);
std::string str_simplified(const std::string& s);

// Numbers: `ok` (may be null) is false on any failure, which also returns 0. Bases 0 and 2 to 36.
int str_toInt(const std::string& s, bool* ok = nullptr, int base = 10);
unsigned int str_toUInt(const std::string& s, bool* ok = nullptr, int base = 10);
int64_t str_toInt64(const std::string& s, bool* ok = nullptr, int base = 10);
uint64_t str_toUInt64(const std::string& s, bool* ok = nullptr, int base = 10);
double str_toDouble(const std::string& s, bool* ok = nullptr);

std::string str_mid(const std::string& s, size_t pos, int n = -1);
std::string str_left(const std::string& s, size_t n);
std::string str_right(const std::string& s, size_t n);
void str_chop(std::string& s, int n);
// Replaces every occurrence left to right; inserted text is never searched again. An empty
// `before` leaves s unchanged.
void str_replace(std::string& s, const std::string& before, const std::string& after);
void str_remove(std::string& s, const std::string& part);
std::string& str_prepend(std::string& s, const std::string& prefix);
std::string& str_append(std::string& s, const std::string& suffix);

bool str_startsWith(const std::string& s, const std::string& prefix, bool cs = true);
bool str_endsWith(const std::string& s, const std::string& suffix, bool cs = true);
bool str_contains(const std::string& s, const std::string& part, bool cs = true);
int str_indexOf(const std::string& s, const std::string& part, int from = 0, bool cs = true);
int str_lastIndexOf(const std::string& s, const std::string& part, int from = -1, bool cs = true);
// '*' matches any run of code points, '?' exactly one; the pattern must cover all of s.
bool str_matchWildcard(const std::string& s, const std::string& pattern, bool cs = true);

std::vector<std::string> str_split(
    const std::string& s, const std::string& sep, Qv::SplitBehavior behavior = Qv::KeepEmptyParts);
// Value of one hexadecimal digit, -1 for any other byte.
int str_hexDigitValue(char c);

std::string str_join(const std::vector<std::string>& parts, const std::string& sep);

// Backslash escapes for quotes, backslash and control bytes; bytes of 0x80 and above stay.
std::string str_escape(const std::string& s);
// Resolves escapes; a malformed escape logs a warning and gives an empty string.
std::string str_unescape(const std::string& s);

std::string str_utf8_truncate(const std::string& s, size_t maxBytes);
bool str_is_utf8(const std::string& s);
std::wstring str_to_wstr(const std::string& s);
std::string wstr_to_str(const std::wstring& w);
// The local 8-bit and console encodings are UTF-8 here: these copy.
std::string str_local_to_utf8(const std::string& s);
std::string str_utf8_to_local(const std::string& s);
std::string str_utf8_to_console(const std::string& s);
std::string str_ensure_utf8(const std::string& s);
