/*
 * Holds a request's headers and turns them, with the URL, into the text of an HTTP/1.1 head. Names
 * are stored as written, so setting one replaces only the same spelling, while removal and
 * optionally lookup ignore case. buildHttpHeader escapes the target but copies host and headers
 * unchanged, so isWireSafe should be asked before the head is sent.
 */
#include "QvNet/QvNetworkRequest.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvString.h"

namespace {

// Indexed by the KnownHeaders value, so the order here must follow that enum.
const char* const knownHeaderNames[] = {
    "Content-Type",
    "Content-Length",
    "Authorization",
    "User-Agent",
    "Connection",
    "Cookie",
    "Host",
    "Accept",
    "Accept-Encoding",
};

bool hasLineBreakOrNul(const std::string& text)
{
    // The length 3 is needed because a string built from the bare literal would stop before the
    // NUL.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool isValidName(const std::string& name)
{
    if (name.empty())
        return false;
    // Unsigned, because bytes above 0x7f could otherwise be negative and fail the blank test.
    for (unsigned char c : name)
        if (c <= ' ' || c == ':' || c == 0x7f)
            return false;
    return true;
}

// The request target must stay one token: control bytes, blanks and DEL are escaped.
std::string escapeTarget(const std::string& target)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (unsigned char c : target) {
        // A blank (0x20) becomes "%20". Percent signs pass through, so a target already escaped is
        // not escaped twice.
        if (c <= ' ' || c == 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

} // namespace

QvNetworkRequest::QvNetworkRequest(const QvUrl& url) : m_url(url) {}

QvNetworkRequest::QvNetworkRequest(const std::string& url) { m_url.setUrl(url); }

void QvNetworkRequest::setRawHeader(const std::string& name, const std::string& value) { m_headers[name] = value; }

void QvNetworkRequest::setHeader(KnownHeaders header, const std::string& value)
{
    if (header < ContentTypeHeader || header > AcceptEncodingHeader) {
        QV_ASSERT_X(false, "false");
        return;
    }
    setRawHeader(knownHeaderNames[header], value);
}

void QvNetworkRequest::removeRawHeader(const std::string& name)
{
    std::string lower = str_toLower(name);
    // Goes through all entries, since "Host" and "host" can both be stored.
    for (auto it = m_headers.begin(); it != m_headers.end();) {
        if (str_toLower(it->first) == lower)
            it = m_headers.erase(it);
        else
            ++it;
    }
}

bool QvNetworkRequest::hasRawHeader(const std::string& name, bool caseSensitive) const
{
    if (caseSensitive)
        return m_headers.count(name) != 0;
    std::string lower = str_toLower(name);
    for (const auto& entry : m_headers)
        if (str_toLower(entry.first) == lower)
            return true;
    return false;
}

// A line break in a value would start a new header line. Path and query need no test here, as they
// are escaped when the head is built.
bool QvNetworkRequest::isWireSafe() const
{
    if (hasLineBreakOrNul(m_url.host()) || m_url.host().find(' ') != std::string::npos)
        return false;
    for (const auto& [name, value] : m_headers)
        if (!isValidName(name) || hasLineBreakOrNul(value))
            return false;
    return true;
}

std::string QvNetworkRequest::buildHttpHeader(HttpMethod method, bool proxied) const
{
    // A proxy needs the full URL to know where to go; an origin server gets just path and query.
    std::string target = proxied ? m_url.url() : m_url.path() + m_url.query().toString();
    std::string head = method == Get ? "GET " : "POST ";
    head += escapeTarget(target);
    head += " HTTP/1.1\r\n";
    // A Host header set by the caller, in any spelling, replaces the generated one, so two are not
    // sent.
    if (!hasRawHeader("Host", false)) {
        head += "Host: " + m_url.host();
        // The port is named only when it is not the scheme's default: https on 8443 adds ":8443",
        // on 443 nothing.
        bool odd =
            (m_url.scheme() == "https" && m_url.port() != 443) || (m_url.scheme() == "http" && m_url.port() != 80);
        if (odd)
            head += ":" + std::to_string(m_url.port());
        head += "\r\n";
    }
    head += buildWebSocketHeader();
    // The empty line ends the head; QvNetworkReply::buildSendData appends a POST body directly
    // after it.
    head += "\r\n";
    return head;
}

// Writes every stored header, for ordinary requests too, in the container's order and without
// checking them.
std::string QvNetworkRequest::buildWebSocketHeader() const
{
    std::string lines;
    for (const auto& [name, value] : m_headers)
        lines += name + ": " + value + "\r\n";
    return lines;
}
