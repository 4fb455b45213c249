#pragma once
// One cookie with the attributes of a Set-Cookie header, and the reader of Cookie headers.

#include <map>
#include <string>

class QvHttpCookie
{
public:
    QvHttpCookie(const std::string& name, const std::string& value);

    // The Set-Cookie value: name=value, then each attribute that is set.
    std::string toHeaderValue() const;

    // Adds the pairs of a Cookie header value to `cookies` (never cleared; later names win).
    static void parseRequestHeader(const std::string& headerValue, std::map<std::string, std::string>& cookies);

    std::string name;
    std::string value;
    std::string path;
    std::string domain;
    std::string expires;
    int maxAge = -1; // negative: not sent; 0 deletes the cookie at the client
    bool httpOnly = false;
    bool secure = false;
    std::string sameSite;
};
