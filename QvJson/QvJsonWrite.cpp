#include "QvJson/QvJsonWrite.h"

#include <algorithm>

std::string qvJsonCompact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = true;
    std::string text = Json::writeString(builder, value);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

void qvJsonAppendQuoted(std::string& out, const std::string& text)
{
    // The characters jsoncpp escapes; a text without any is written as it is.
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u == '\\' || u == '"' || u < 0x20 || u > 0x7F;
    });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    if (text.find('\0') == std::string::npos) {
        out += Json::valueToQuotedString(text.c_str());
        return;
    }
    // The C-text quoting above would stop at the first NUL.
    std::string whole = Json::FastWriter().write(Json::Value(text));
    whole.pop_back();
    out += whole;
}
