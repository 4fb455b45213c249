#pragma once
// Percent coding of URL parts, as the HTTP server reads query texts and writes them back.

#include <string>

// "%" and two hex digits (either case) give that byte; in form mode "+" gives a blank.
// A "%" without two hex digits after it fails the whole text: false, `out` empty.
bool qvNetUrlDecode(const std::string& text, bool form, std::string& out);

// Letters, digits, "-", ".", "_" and "~" stay; every other byte becomes "%" and two hex
// digits (lower case unless `upperHex`).
std::string qvNetUrlEncode(const std::string& text, bool upperHex = false);
