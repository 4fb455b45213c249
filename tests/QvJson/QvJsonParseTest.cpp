/*
 * Checks that qvJsonParse() reports bad input through its result and error text, and accepts a
 * trailing comment.
 */
#include "QvJson/QvJsonParse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QvJsonParse, NestingBeyondTheReadersLimitFailsWithoutThrowing)
{
    for (const std::string& open : {std::string("["), std::string("{\"a\":")}) {
        std::string text;
        // JsonCpp throws once nesting passes its stack limit, 1000 by default; 5000 levels go well
        // beyond it.
        for (int i = 0; i < 5000; ++i)
            text += open;
        Json::Value value;
        std::string error;
        EXPECT_FALSE(qvJsonParse(text, value, &error)) << open;
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(value.isNull());
    }
    Json::Value value;
    std::string error;
    EXPECT_FALSE(qvJsonParse("{\"a\":", value, &error));
    EXPECT_NE(error.find("Line 1"), std::string::npos) << error;
    ASSERT_TRUE(qvJsonParse("{\"a\":[1,{\"b\":true}]} // note", value));
    EXPECT_TRUE(value["a"][1]["b"].asBool());
}

} // namespace
