/*
 * Turns Set-Cookie lines into stored cookies and picks the ones that go back to a server in a
 * Cookie header. saveFromResponse hands each line to saveLine, which parses it, checks its Domain
 * against the host and the public suffix rules, and then replaces, removes or appends an entry.
 * headerFor asks each stored cookie whether it matches the URL and joins the hits in storage
 * order. Both drop expired cookies first, judged by the time the caller passes in.
 */
#include "QvNet/QvNetworkCookieJar.h"

#include "QvCore/QvString.h"
#include "QvNet/QvPublicSuffixList.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Lower case, because the parsed month is lowered before the comparison; the position is the
// zero-based month that struct tm expects.
const char* const months[12] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

// RFC 1123 dates only ("Wed, 21 Oct 2015 07:28:00 GMT"); anything else gives 0.
int64_t parseHttpDateMs(const std::string& text)
{
    char weekday[16] = {};
    char month[16] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // The widths leave room for the closing zero in the 16-byte arrays. The weekday is read but
    // not compared, and the zone after the seconds is not read at all: the time is taken as UTC.
    if (std::sscanf(text.c_str(), "%15[^,], %d %15s %d %d:%d:%d", weekday, &day, month, &year, &hour, &minute, &second)
        < 7)
        return 0;
    std::string m = str_toLower(month);
    int index = -1;
    for (int i = 0; i < 12; ++i)
        if (m == months[i])
            index = i;
    if (index < 0)
        return 0;
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so Oct 2015 becomes 115 and 9.
    t.tm_year = year - 1900;
    t.tm_mon = index;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm returns -1 for a failure but also for the second before the epoch; clearing errno
    // first lets the check below tell them apart.
    errno = 0;
    time_t seconds = timegm(&t);
    if (seconds == time_t(-1) && errno != 0)
        return 0;
    return int64_t(seconds) * 1000;
}

// Leading sign and digits as strtoll reads them; no digits give 0.
int64_t parseMaxAge(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// The bracket test is needed for URL-style IPv6 hosts such as "[::1]", which inet_pton does not
// accept.
bool isIpHost(const std::string& host)
{
    if (!host.empty() && host.front() == '[')
        return true;
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// True only for a real subdomain: "a.example.com" passes for "example.com", "badexample.com" fails
// on the dot test. Equal names give false, so callers compare for equality themselves. The strict
// size test also keeps the index from wrapping below zero.
bool isDomainSuffix(const std::string& host, const std::string& domain)
{
    return host.size() > domain.size() && str_endsWith(host, domain) && host[host.size() - domain.size() - 1] == '.';
}

} // namespace

bool QvNetworkCookie::isExpired(int64_t nowMs) const { return expiresMs > 0 && nowMs >= expiresMs; }

// A host-only cookie needs the exact host; otherwise subdomains match too. The path must be a
// prefix ending at a segment border: "/foo" takes "/foo" and "/foo/x" but not "/foobar".
bool QvNetworkCookie::matches(const std::string& scheme, const std::string& host, const std::string& requestPath) const
{
    if (secure && scheme != "https")
        return false;
    std::string h = str_toLower(host);
    if (hostOnly ? h != domain : (h != domain && !isDomainSuffix(h, domain)))
        return false;
    std::string p = requestPath.empty() ? "/" : requestPath;
    if (!str_startsWith(p, path))
        return false;
    return p.size() == path.size() || path == "/" || p[path.size()] == '/';
}

QvNetworkCookieJar::QvNetworkCookieJar() : m_suffixes(&QvPublicSuffixList::system()) {}

// Only the pointer is kept, so the list must outlive the jar's use of it.
QvNetworkCookieJar::QvNetworkCookieJar(const QvPublicSuffixList* suffixes) : m_suffixes(suffixes) {}

void QvNetworkCookieJar::clear() { m_cookies.clear(); }

void QvNetworkCookieJar::purgeExpired(int64_t nowMs)
{
    std::erase_if(m_cookies, [nowMs](const QvNetworkCookie& c) { return c.isExpired(nowMs); });
}

std::string QvNetworkCookieJar::headerFor(const QvUrl& url, int64_t nowMs)
{
    purgeExpired(nowMs);
    std::string header;
    for (const auto& c : m_cookies) {
        if (!c.matches(url.scheme(), url.host(), url.path()))
            continue;
        if (!header.empty())
            header += "; ";
        header += c.name + "=" + c.value;
    }
    return header;
}

void QvNetworkCookieJar::saveFromResponse(
    const QvUrl& url, const std::vector<std::string>& setCookieLines, int64_t nowMs)
{
    purgeExpired(nowMs);
    // Lines are applied in order, so a later one with the same name, domain and path overrides an
    // earlier one.
    for (const auto& line : setCookieLines)
        saveLine(url, line, nowMs);
}

// The jar is touched only at the end, so each early return drops the line and leaves the stored
// cookies as they were.
void QvNetworkCookieJar::saveLine(const QvUrl& url, const std::string& line, int64_t nowMs)
{
    QvNetworkCookie cookie;
    const std::string host = str_toLower(url.host());
    cookie.domain = host;
    const bool ipHost = isIpHost(host);

    size_t semi = line.find(';');
    // Without a semicolon, substr takes the whole line. Only the first "=" splits the pair:
    // "a=b=c; Path=/" gives name "a" and value "b=c".
    std::string pair = line.substr(0, semi);
    size_t eq = pair.find('=');
    if (eq == std::string::npos)
        return;
    cookie.name = str_trimmed(pair.substr(0, eq));
    cookie.value = str_trimmed(pair.substr(eq + 1));
    if (cookie.name.empty())
        return;

    bool hasMaxAge = false;
    int64_t maxAge = 0;
    bool hasExpires = false;
    int64_t expires = 0;
    std::vector<std::string> pieces =
        semi == std::string::npos ? std::vector<std::string>() : str_split(line.substr(semi + 1), ";");
    for (const auto& raw : pieces) {
        std::string piece = str_trimmed(raw);
        if (piece.empty())
            continue;
        size_t peq = piece.find('=');
        std::string attr = str_toLower(str_trimmed(piece.substr(0, peq)));
        std::string value = peq == std::string::npos ? std::string() : str_trimmed(piece.substr(peq + 1));
        if (attr == "domain" && !value.empty()) {
            std::string domain = str_toLower(value[0] == '.' ? value.substr(1) : value);
            // This must come before the refusal below, or a host that is an address or itself a
            // public suffix could not name itself.
            if (domain == host && (ipHost || m_suffixes->isPublicSuffix(domain)))
                continue; // naming the host itself keeps the cookie host-only
            // A cookie for a whole public suffix would reach unrelated sites, so the line is
            // dropped rather than stored as host-only.
            if (ipHost || m_suffixes->isPublicSuffix(domain))
                return;
            if (domain != cookie.domain && !isDomainSuffix(cookie.domain, domain))
                return;
            cookie.domain = domain;
            cookie.hostOnly = false;
        } else if (attr == "path" && !value.empty()) {
            cookie.path = value;
        } else if (attr == "max-age") {
            hasMaxAge = true;
            maxAge = parseMaxAge(value);
        } else if (attr == "expires") {
            hasExpires = true;
            expires = parseHttpDateMs(value);
        } else if (attr == "secure") {
            cookie.secure = true;
        } else if (attr == "httponly") {
            cookie.httpOnly = true;
        }
    }
    if (cookie.secure && url.scheme() != "https")
        return; // a plain-text response must not plant or clear a secure cookie

    bool remove = false;
    // Max-Age wins over Expires wherever each stands in the line. At nowMs 1000000, Max-Age=60
    // gives 1060000; zero, a negative number or text without digits removes the cookie. Dividing
    // the remaining range by 1000 first keeps the multiplication from overflowing. An unreadable
    // Expires date leaves the cookie without expiry.
    if (hasMaxAge) {
        if (maxAge < 1)
            remove = true;
        else if (maxAge > (INT64_MAX - nowMs) / 1000)
            cookie.expiresMs = 0; // too far away to represent: no expiry
        else
            cookie.expiresMs = nowMs + maxAge * 1000;
    } else if (hasExpires && expires > 0) {
        cookie.expiresMs = expires;
        remove = nowMs >= expires;
    }

    // Name, domain and path together identify a cookie, so a removal works only when all three
    // agree. Replacing in place keeps its position in the header. The return must follow the
    // erase, which invalidates the iterator.
    for (auto it = m_cookies.begin(); it != m_cookies.end(); ++it) {
        if (it->name == cookie.name && it->domain == cookie.domain && it->path == cookie.path) {
            if (remove)
                m_cookies.erase(it);
            else
                *it = cookie;
            return;
        }
    }
    if (!remove)
        m_cookies.push_back(cookie);
}
