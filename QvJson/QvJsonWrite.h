#pragma once

// Compact JSON text: no whitespace between tokens, object members in jsoncpp's order (sorted by
// name), non-ASCII characters as UTF-8 rather than escapes, no line end.
#include <json/json.h>

#include <string>

std::string qvJsonCompact(const Json::Value& value);

// Appends the text as a JSON string in the very bytes jsoncpp's FastWriter gives it (non-ASCII
// characters as \u escapes), for answers written straight to text beside ones written by it.
void qvJsonAppendQuoted(std::string& out, const std::string& text);
