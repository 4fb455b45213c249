#pragma once

// Whole files read and written at once, for tests, their helper programs and benchmarks (no gtest).
#include "QvCore/QvByteArray.h"

#include <cstdio>
#include <string>

// The whole content of a file; empty when it cannot be read.
inline std::string qvTestReadFile(const std::string& path)
{
    std::string content;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return content;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        content.append(buf, n);
    std::fclose(f);
    return content;
}

inline QvByteArray qvTestReadBytes(const std::string& path)
{
    const std::string content = qvTestReadFile(path);
    return QvByteArray(content.data(), int(content.size()));
}

// Replaces the file with content; false when it could not be written whole.
inline bool qvTestWriteFile(const std::string& path, const char* data, size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, f) == size; // an empty array has no data
    return std::fclose(f) == 0 && written;
}

inline bool qvTestWriteFile(const std::string& path, const std::string& content)
{
    return qvTestWriteFile(path, content.data(), content.size());
}

inline bool qvTestWriteFile(const std::string& path, const QvByteArray& content)
{
    return qvTestWriteFile(path, content.constData(), size_t(content.size()));
}
