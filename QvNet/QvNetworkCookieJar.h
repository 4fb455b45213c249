#pragma once
// Cookies the HTTP client keeps in memory: one stored cookie, and the ordered jar with the
// three operations the access manager needs. Times are milliseconds since the epoch (UTC).
// The jar takes no lock; its manager guards it.

#include "QvNet/QvUrl.h"

#include <cstdint>
#include <string>
#include <vector>

class QvPublicSuffixList;

struct QvNetworkCookie
{
    std::string name;
    std::string value;
    std::string domain; // lower case, no leading "."
    std::string path = "/";
    bool hostOnly = true;
    bool secure = false;
    bool httpOnly = false;
    int64_t expiresMs = 0; // 0 or less: no expiry

    bool isExpired(int64_t nowMs) const;
    bool matches(const std::string& scheme, const std::string& host, const std::string& path) const;
};

class QvNetworkCookieJar
{
public:
    QvNetworkCookieJar();
    // A jar that checks Domain attributes against these rules instead of the system list.
    explicit QvNetworkCookieJar(const QvPublicSuffixList* suffixes);

    void clear();
    void purgeExpired(int64_t nowMs);
    std::string headerFor(const QvUrl& url, int64_t nowMs);
    void saveFromResponse(const QvUrl& url, const std::vector<std::string>& setCookieLines, int64_t nowMs);

    const std::vector<QvNetworkCookie>& cookies() const { return m_cookies; }

private:
    void saveLine(const QvUrl& url, const std::string& line, int64_t nowMs);

    std::vector<QvNetworkCookie> m_cookies;
    const QvPublicSuffixList* m_suffixes;
};
