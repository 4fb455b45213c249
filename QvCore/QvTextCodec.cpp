#include "QvCore/QvTextCodec.h"

#include "QvCore/QvString.h"

#include <iconv.h>

#include <cerrno>
#include <memory>

namespace {

constexpr char Replacement[] = "\xEF\xBF\xBD";
constexpr size_t OutBlock = 16384;

struct IconvCloser
{
    void operator()(void* cd) const { ::iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

bool isUtf8Name(const std::string& name)
{
    const std::string lower = str_toLower(name);
    return lower == "utf-8" || lower == "utf8";
}

IconvHandle openDecoder(const std::string& charset)
{
    // A '/' would pass iconv's own options ("//IGNORE") in the name.
    if (charset.empty() || charset.find('/') != std::string::npos)
        return nullptr;
    iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
    return IconvHandle(cd == reinterpret_cast<iconv_t>(-1) ? nullptr : cd);
}

} // namespace

QvResult<std::string> QvTextCodec::toUtf8(std::string_view bytes, const std::string& charset)
{
    const std::string name = str_trimmed(charset);
    // glibc's own UTF-8 decoder lets five-byte forms and values above U+10FFFF through.
    if (isUtf8Name(name))
        return QvResult<std::string>::Ok(wstr_to_str(str_to_wstr(std::string(bytes))));
    IconvHandle decoder = openDecoder(name);
    if (!decoder)
        return QvResult<std::string>::Error("不支持的字符集: " + charset);
    iconv_t cd = static_cast<iconv_t>(decoder.get());
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    char block[OutBlock];
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    while (inLeft > 0) {
        char* o = block;
        size_t oLeft = sizeof block;
        const size_t r = ::iconv(cd, &in, &inLeft, &o, &oLeft);
        const int error = errno;
        out.append(block, size_t(o - block));
        if (r != size_t(-1) || error == E2BIG)
            continue;
        // EILSEQ, or EINVAL for a sequence the input ends in (glibc also says so for bytes that
        // only look like the start of a longer one): one byte is replaced and the decoder tries
        // again behind it, so valid text after the bad byte survives.
        out += Replacement;
        ++in;
        --inLeft;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // What a stateful charset still holds.
    char* o = block;
    size_t oLeft = sizeof block;
    ::iconv(cd, nullptr, nullptr, &o, &oLeft);
    out.append(block, size_t(o - block));
    return QvResult<std::string>::Ok(std::move(out));
}
