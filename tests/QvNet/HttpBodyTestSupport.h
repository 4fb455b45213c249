#pragma once
// Bodies of the raw HTTP responses the client tests script.

#include <cstdio>
#include <string>

// The body in chunked transfer coding, in chunks of `piece` bytes, with its last chunk.
inline std::string chunked(const std::string& body, size_t piece)
{
    std::string out;
    for (size_t i = 0; i < body.size(); i += piece) {
        const std::string part = body.substr(i, piece);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}
