#pragma once

// Parsing JSON that others wrote (peers, models, servers, files). jsoncpp throws on a document
// nested deeper than its limit; this parse never throws, such a text fails like any malformed one.
#include <json/json.h>

#include <string>

// False for text that does not parse, with the reader's messages in `error` when asked for.
bool qvJsonParse(const std::string& text, Json::Value& out, std::string* error = nullptr);

// A member read leniently as text: empty when the value is no object, or the member is absent or
// of another type.
std::string qvJsonText(const Json::Value& object, const char* key);
