#pragma once

// The agent code's fallible calls answer false and leave the reason in the caller's error text.
#include <string>
#include <utility>

// Sets error to text and returns false, so that a refusal is one return statement.
inline bool qvFail(std::string& error, std::string text)
{
    error = std::move(text);
    return false;
}
