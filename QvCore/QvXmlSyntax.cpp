/*
 * Decodes the references in a piece of text in a single pass from left to right; what a reference
 * yields is not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
 */
#include "QvCore/QvXmlSyntax.h"

#include "QvCore/QvUtf8Iterator.h"

#include <cstdint>
#include <cstdlib>

namespace QvXmlSyntax {

std::string decodeEntities(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    // The next ";" is searched for only once it lies behind the scan: text full of "&" without
    // a ";" stays one pass.
    size_t semi = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '&') {
            out += in[i];
            continue;
        }
        if (semi != std::string_view::npos && semi <= i)
            semi = in.find(';', i + 1);
        // Once a search has failed, semi stays npos and every later "&" is copied as it stands,
        // without another search.
        if (semi == std::string_view::npos) {
            out += '&';
            continue;
        }
        const std::string_view ref = in.substr(i + 1, semi - i - 1);
        if (ref == "amp")
            out += '&';
        else if (ref == "lt")
            out += '<';
        else if (ref == "gt")
            out += '>';
        else if (ref == "quot")
            out += '"';
        else if (ref == "apos")
            out += '\'';
        else if (!ref.empty() && ref[0] == '#') {
            const bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
            const std::string digits(ref.substr(hex ? 2 : 1));
            // For "&#x41;" ref is "#x41", so "41" is read in base 16 and gives 65, the letter A;
            // "&#65;" gives the same in base 10.
            const long n = std::strtol(digits.c_str(), nullptr, hex ? 16 : 10);
            const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(n));
            if (value >= 1)
                QvUtf8Iterator::encode(static_cast<char32_t>(value), out);
        } else {
            out.append(in.substr(i, semi - i + 1));
        }
        i = semi;
    }
    return out;
}

} // namespace QvXmlSyntax
