#pragma once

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
