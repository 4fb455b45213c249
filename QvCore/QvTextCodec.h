#pragma once

#include "QvCore/QvResult.h"

#include <string>
#include <string_view>

// Conversion of text in a named charset to UTF-8 through the C library's iconv: GBK, GB18030,
// Big5, Shift_JIS, EUC-KR, ISO-8859-x, Windows-125x, UTF-8 itself and whatever else iconv knows.
class QvTextCodec
{
public:
    // Every byte sequence that is invalid in the charset (and one cut off at the end) becomes
    // U+FFFD, one per byte the decoder could not place, so nothing is dropped unseen. An unknown
    // charset name is an error.
    static QvResult<std::string> toUtf8(std::string_view bytes, const std::string& charset);
};
