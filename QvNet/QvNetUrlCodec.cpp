/*
 * Turns percent-coded text into raw bytes and back, byte by byte with no regard to character sets;
 * the encoder writes a blank as "%20", which the decoder reads in either mode.
 */
#include "QvNet/QvNetUrlCodec.h"

#include "QvCore/QvString.h"

bool qvNetUrlDecode(const std::string& text, bool form, std::string& out)
{
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: in "a%2" i + 2 equals the size, so the decode
            // fails without reading past the end.
            int hi = i + 2 < text.size() ? str_hexDigitValue(text[i + 1]) : -1;
            int lo = hi >= 0 ? str_hexDigitValue(text[i + 2]) : -1;
            if (lo < 0) {
                out.clear();
                return false;
            }
            // "%2F" gives 2 * 16 + 15 = 47, a slash.
            out += char(hi * 16 + lo);
            i += 2;
        } else {
            out += form && c == '+' ? ' ' : c;
        }
    }
    return true;
}

std::string qvNetUrlEncode(const std::string& text, bool upperHex)
{
    const char* hex = upperHex ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char b : text) {
        bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.'
            || b == '_' || b == '~';
        if (plain) {
            out += char(b);
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}
