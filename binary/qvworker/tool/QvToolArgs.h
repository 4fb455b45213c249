#pragma once

// The arguments of one tool call read with the JSON library's conversions (text, whole number,
// flag): an absent or null member takes the caller's default, and a member the conversion would
// refuse keeps the default and leaves an error for the tool to answer with.
#include <json/json.h>

#include <string>

class QvToolArgs
{
public:
    explicit QvToolArgs(const Json::Value& args);

    // Numbers and flags given for a text come in their JSON text form.
    std::string text(const std::string& name, const std::string& fallback = std::string());
    // A fraction is cut off.
    int number(const std::string& name, int fallback);
    bool flag(const std::string& name, bool fallback);

    // Empty while everything read so far could be converted; else names the first bad member.
    const std::string& error() const { return m_error; }

private:
    const Json::Value* member(const std::string& name, Json::ValueType type, const char* kind);

    const Json::Value& m_args;
    std::string m_error;
};
