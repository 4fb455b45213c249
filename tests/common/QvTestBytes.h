#pragma once

// Conversions the test programs share between bytes and hex digits, and JSON read with a check
// (bytes and text convert with str_toUtf8 and str_fromUtf8).
#include "QvCore/QvByteArray.h"
#include "QvJson/QvJsonParse.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

// Lower-case hex digits, two per byte.
inline std::string qvTestHex(const QvByteArray& bytes) { return str_fromUtf8(bytes.toHex()); }

// The bytes of a string of hex digit pairs (a trailing odd digit is ignored).
inline QvByteArray qvTestFromHex(const std::string& hex)
{
    QvByteArray bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The JSON value of the text; a test fails where the text is not JSON.
inline Json::Value qvTestJson(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(qvJsonParse(text, value)) << text;
    return value;
}
