#pragma once

// Compact JSON text: no whitespace between tokens, object members in jsoncpp's order (sorted by
// name), non-ASCII characters as UTF-8 rather than escapes, no line end.
#include <json/json.h>

#include <string>

std::string qvJsonCompact(const Json::Value& value);
