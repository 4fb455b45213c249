#pragma once

#include <cstddef>
#include <string>

// 16 bytes; random ones are version 4 from the operating system's secure random source.
class QvUuid
{
public:
    enum StringFormat { Braced = 0, Dashed = 1, HexOnly = 2 };

    QvUuid() = default;
    explicit QvUuid(const unsigned char (&bytes)[16]);

    static QvUuid createUuid();
    static bool generateRandomBytes(unsigned char* buf, size_t len);
    // buf holds 39 bytes for Braced, 37 for Dashed, 33 for HexOnly.
    static void formatString(const unsigned char* bytes, char* buf, StringFormat format);

    std::string toString(StringFormat format = Braced) const;
    const unsigned char* data() const { return m_bytes; }
    bool isNull() const;
    bool operator==(const QvUuid& other) const;

private:
    unsigned char m_bytes[16] = {};
};
