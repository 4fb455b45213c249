#pragma once
// The HTTP client's proxy: always spoken to in plain HTTP/1.1; an empty host means none.

#include <string>

struct QvProxyConfig
{
    std::string host;
    int port = 0;
    std::string user; // empty: no authorisation
    std::string password;

    // "[scheme://][user[:password]@]host:port"; user and password are percent-decoded.
    // Never fails: a text without a usable port gives an empty host.
    static QvProxyConfig fromUrl(std::string text);
};

// The value of a Proxy-Authorization header: "Basic " and Base64 of user ":" password, or
// empty when no user is set.
std::string makeProxyAuthHeader(const QvProxyConfig& config);
