#pragma once
// One outgoing HTTP request before it is sent: the target URL and the caller's header
// lines. A plain value; the access manager copies it into each reply and adds its own
// headers to the copy.

#include "QvNet/QvUrl.h"

#include <map>
#include <string>

class QvNetworkRequest
{
public:
    enum KnownHeaders {
        ContentTypeHeader = 0,
        ContentLengthHeader = 1,
        AuthorizationHeader = 2,
        UserAgentHeader = 3,
        ConnectionHeader = 4,
        CookieHeader = 5,
        HostHeader = 6,
        AcceptHeader = 7,
        AcceptEncodingHeader = 8,
    };

    enum HttpMethod {
        Get = 0,
        Post = 1,
    };

    QvNetworkRequest() = default;
    explicit QvNetworkRequest(const QvUrl& url);
    explicit QvNetworkRequest(const std::string& url);

    const QvUrl& url() const { return m_url; }
    void setUrl(const QvUrl& url) { m_url = url; }

    // Names are case-sensitive map keys; each exact name occurs once.
    void setRawHeader(const std::string& name, const std::string& value);
    void setHeader(KnownHeaders header, const std::string& value);
    // Removes every entry equal to `name` ignoring ASCII case.
    void removeRawHeader(const std::string& name);
    bool hasRawHeader(const std::string& name, bool caseSensitive = true) const;
    const std::map<std::string, std::string>& rawHeaders() const { return m_headers; }

    // Longest time the whole exchange may take, from get or post to the end of the response,
    // redirects included; past it the reply ends with TimeOutError however busy the server
    // keeps it. 0 (the default) or less means no such limit; the reply's inactivity time-out
    // applies either way.
    void setDeadline(long ms) { m_deadlineMs = ms; }
    long deadline() const { return m_deadlineMs; }

    // False when a header name or value, or the host, holds CR, LF or NUL (a name also
    // must not hold ':' or white space): such a request would smuggle extra lines onto the
    // wire and is never sent.
    bool isWireSafe() const;

    // The request head. A caller's own Host entry replaces the generated Host line.
    std::string buildHttpHeader(HttpMethod method, bool proxied) const;
    std::string buildWebSocketHeader() const;

private:
    QvUrl m_url;
    std::map<std::string, std::string> m_headers;
    long m_deadlineMs = 0;
};
