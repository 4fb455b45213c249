/*
 * Writes one cookie as a Set-Cookie value and reads a request's Cookie header into a map of names
 * and values.
 */
#include "QvHttpServer/QvHttpCookie.h"

#include "QvCore/QvString.h"

QvHttpCookie::QvHttpCookie(const std::string& name, const std::string& value) : name(name), value(value) {}

std::string QvHttpCookie::toHeaderValue() const
{
    std::string out = name + "=" + value;
    if (!path.empty())
        out += "; Path=" + path;
    if (!domain.empty())
        out += "; Domain=" + domain;
    if (!expires.empty())
        out += "; Expires=" + expires;
    if (maxAge >= 0)
        out += "; Max-Age=" + std::to_string(maxAge);
    if (httpOnly)
        out += "; HttpOnly";
    if (secure)
        out += "; Secure";
    if (!sameSite.empty())
        out += "; SameSite=" + sameSite;
    return out;
}

void QvHttpCookie::parseRequestHeader(const std::string& headerValue, std::map<std::string, std::string>& cookies)
{
    if (headerValue.empty())
        return;
    for (const std::string& raw : str_split(headerValue, ";", Qv::SkipEmptyParts)) {
        std::string piece = str_trimmed(raw);
        if (piece.empty())
            continue;
        size_t eq = piece.find('=');
        // Only the first '=' splits, so "a=b=c" gives a the value "b=c". Without one, eq is npos:
        // the whole piece becomes the name and the value is empty.
        std::string name = str_trimmed(piece.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : str_trimmed(piece.substr(eq + 1));
        if (name.empty())
            continue;
        // One surrounding pair of quotes is dropped; the size test keeps a lone quote from
        // counting as both ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        cookies[name] = value;
    }
}
