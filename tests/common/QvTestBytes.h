#pragma once

// Conversions the test programs share between bytes, text, hex digits and JSON.
#include "QvCore/QvByteArray.h"
#include "QvJson/QvJsonParse.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

inline std::string qvTestText(const QvByteArray& bytes) { return std::string(bytes.constData(), size_t(bytes.size())); }

inline QvByteArray qvTestBytes(const std::string& text) { return QvByteArray(text.data(), int(text.size())); }

// Lower-case hex digits, two per byte.
inline std::string qvTestHex(const QvByteArray& bytes) { return qvTestText(bytes.toHex()); }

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
