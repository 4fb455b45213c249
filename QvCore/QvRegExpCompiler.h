#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Compiles an ECMAScript pattern with the given flag bits into a bytecode program for the
// matcher. On failure returns null and puts the message (at most 127 bytes) into error.
std::shared_ptr<const uint8_t> qvRegExpCompile(const std::string& pattern, int flags, std::string& error);
