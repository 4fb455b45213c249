#pragma once
// One outgoing HTTP request before it is sent: the target URL and the caller's header
// lines. A plain value; the access manager copies it into each reply and adds its own
// headers to the copy.

#include "QvNet/QvUrl.h"

#include <functional>
#include <map>
#include <string>
#include <utility>

// The far end that a request's connection reached, as the peer check sees it.
struct QvNetworkPeer
{
    std::string host; // host of the URL being fetched (of the current hop after a redirect)
    // The address connected to: dotted IPv4, or IPv6 in its short form without brackets; an
    // IPv4-mapped IPv6 address is given as the IPv4 address it maps.
    std::string address;
    int port = 0;
    bool viaProxy = false; // the address is the proxy's, which resolves the host itself
};

// Accepts (true) or refuses (false, with a reason in *why when it has one) the peer. It runs
// in the access manager's thread.
using QvNetworkPeerCheck = std::function<bool(const QvNetworkPeer& peer, std::string* why)>;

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

    // Checked with the resolved address once the connection is up and before a byte of the
    // request goes out, on a new or a pooled connection alike, and again for every redirect
    // hop; a refusal ends the reply with PeerRefusedError. So a caller can keep a request off
    // loopback, private or metadata addresses whatever the name resolves to. Empty: no check.
    void setPeerCheck(QvNetworkPeerCheck check) { m_peerCheck = std::move(check); }
    const QvNetworkPeerCheck& peerCheck() const { return m_peerCheck; }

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
    QvNetworkPeerCheck m_peerCheck;
};
