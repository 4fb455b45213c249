/*
 * Creates, compares and prints 16-byte identifiers. New ones take their bytes from
 * generateRandomBytes and then get their fixed bits stamped. Text output goes through
 * formatString, which writes into a buffer of the caller.
 */
#include "QvCore/QvUuid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/random.h>

QvUuid::QvUuid(const unsigned char (&bytes)[16]) { std::memcpy(m_bytes, bytes, sizeof m_bytes); }

bool QvUuid::generateRandomBytes(unsigned char* buf, size_t len)
{
    if (!buf || len == 0)
        return false;
    size_t done = 0;
    while (done < len) {
        // getrandom may deliver fewer bytes than asked for, or be interrupted by a signal, so the
        // loop keeps asking for the rest.
        ssize_t n = getrandom(buf + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

QvUuid QvUuid::createUuid()
{
    QvUuid uuid;
    generateRandomBytes(uuid.m_bytes, sizeof uuid.m_bytes);
    // The high half of byte 6 becomes version 4 and the top two bits of byte 8 become the variant,
    // binary 10: 0xAB turns into 0x4B, 0xFF into 0xBF.
    uuid.m_bytes[6] = static_cast<unsigned char>((uuid.m_bytes[6] & 0x0F) | 0x40);
    uuid.m_bytes[8] = static_cast<unsigned char>((uuid.m_bytes[8] & 0x3F) | 0x80);
    return uuid;
}

void QvUuid::formatString(const unsigned char* bytes, char* buf, StringFormat format)
{
    // Null bytes or an unknown format leave an empty string.
    buf[0] = '\0';
    if (!bytes || (format != Braced && format != Dashed && format != HexOnly))
        return;
    char* p = buf;
    if (format == Braced)
        *p++ = '{';
    for (int i = 0; i < 16; ++i) {
        p += std::snprintf(p, 3, "%02x", bytes[i]);
        if (format != HexOnly && (i == 3 || i == 5 || i == 7 || i == 9))
            *p++ = '-';
    }
    if (format == Braced)
        *p++ = '}';
    *p = '\0';
}

std::string QvUuid::toString(StringFormat format) const
{
    // 32 digits, 4 dashes, 2 braces and the terminator: the longest form.
    char buf[39];
    formatString(m_bytes, buf, format);
    return buf;
}

bool QvUuid::isNull() const
{
    static const unsigned char zero[16] = {};
    return std::memcmp(m_bytes, zero, sizeof m_bytes) == 0;
}

bool QvUuid::operator==(const QvUuid& other) const { return std::memcmp(m_bytes, other.m_bytes, sizeof m_bytes) == 0; }
