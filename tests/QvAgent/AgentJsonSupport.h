#pragma once
// JSON in and out of the agent engine's tests: parsing a literal, and the compact text
// jsoncpp writes (members in ascending byte order), to compare whole forms at once.

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>

inline Json::Value parseJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value out;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &out, &errors)) << text << ": " << errors;
    return out;
}

inline std::string compactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}
