#pragma once
// A small parsed URL (scheme, host, port, path, query) and its query map. Plain values.
// The scheme is kept in lower case; no user info, fragment, host case folding, IPv6
// brackets or path decoding: callers rely on exactly these rules.

#include <cstdint>
#include <map>
#include <string>

// "%" and two hex digits become that byte; any other "%" and "+" stay as they are.
std::string qvUrlDecode(const std::string& text);

// Ordered name -> value map; values are decoded when parsed and encoded when written.
class QvUrlQuery
{
public:
    void addQueryItem(const std::string& name, const std::string& value); // insert or replace
    void removeQueryItem(const std::string& name);
    void clear();
    void fromString(const std::string& text); // "a=1&b=x%20y"; pieces without "=" are skipped
    std::string toString() const; // "" or "?" + items in byte order of names
    const std::map<std::string, std::string>& items() const { return m_items; }

private:
    std::map<std::string, std::string> m_items;
};

class QvUrl
{
public:
    QvUrl() = default;
    explicit QvUrl(std::string text);

    void setUrl(const std::string& text);
    bool isValid() const { return !m_host.empty(); }
    void clear(); // scheme, host and port only; path and query stay

    const std::string& scheme() const { return m_scheme; }
    const std::string& host() const { return m_host; }
    const std::string& path() const { return m_path; }
    unsigned short port() const { return m_port; }
    const QvUrlQuery& query() const { return m_query; }
    void setQuery(const QvUrlQuery& query) { m_query = query; }
    bool isDefaultPort() const; // ("http", 80), ("https", 443), ("ftp", 21)
    std::string url() const;

    bool parse_url(std::string text); // false when the port text is no number in 0..65535
    void set_default_port(); // scheme default when port is 0; no default clears the URL

private:
    std::string m_scheme;
    std::string m_host;
    std::string m_path;
    uint16_t m_port = 0;
    QvUrlQuery m_query;
};
