/*
 * Splits a URL into scheme, host, port, path and query, and puts it together again. parse_url()
 * cuts the parts off the text in a fixed order and leaves the query to QvUrlQuery. A refused port,
 * or an unknown scheme without a port, leaves scheme and host empty and the port 0. Query values
 * are held decoded and encoded again on output, while names pass through as written.
 */
#include "QvNet/QvUrl.h"

#include "QvCore/QvString.h"
#include "QvNet/QvNetUrlCodec.h"

// "%" and two hex digits become that byte; any other "%" stays, "+" stays "+".
std::string qvUrlDecode(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // "a%2Fb" gives "a/b", while "100%" keeps its end because two characters must follow.
        // Decoded bytes are not scanned again: "%2541" gives "%41".
        if (value[i] == '%' && i + 2 < value.size()) {
            int hi = str_hexDigitValue(value[i + 1]);
            int lo = str_hexDigitValue(value[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += value[i];
    }
    return out;
}

// A repeated name replaces the earlier value, so "a=1&a=2" keeps only 2.
void QvUrlQuery::addQueryItem(const std::string& name, const std::string& value) { m_items[name] = value; }

void QvUrlQuery::removeQueryItem(const std::string& name) { m_items.erase(name); }

void QvUrlQuery::clear() { m_items.clear(); }

void QvUrlQuery::fromString(const std::string& text)
{
    clear();
    if (text.empty())
        return;
    size_t start = 0;
    while (start <= text.size()) {
        size_t amp = text.find('&', start);
        std::string piece = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        // The first '=' splits the piece: "a=b=c" gives a the value "b=c". A piece without '=' is
        // dropped, as is the empty one after a trailing '&'.
        size_t eq = piece.find('=');
        if (eq != std::string::npos)
            addQueryItem(piece.substr(0, eq), qvUrlDecode(piece.substr(eq + 1)));
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
}

std::string QvUrlQuery::toString() const
{
    if (m_items.empty())
        return {};
    std::string out = "?";
    for (const auto& [name, value] : m_items) {
        if (out.size() > 1)
            out += '&';
        out += name + "=" + qvNetUrlEncode(value, true);
    }
    return out;
}

QvUrl::QvUrl(std::string text) { setUrl(text); }

void QvUrl::setUrl(const std::string& text)
{
    m_port = 0;
    if (!parse_url(text))
        clear();
}

void QvUrl::clear()
{
    m_scheme.clear();
    m_host.clear();
    m_port = 0;
}

bool QvUrl::isDefaultPort() const
{
    return (m_scheme == "http" && m_port == 80) || (m_scheme == "https" && m_port == 443)
        || (m_scheme == "ftp" && m_port == 21);
}

std::string QvUrl::url() const
{
    std::string out;
    if (!m_scheme.empty())
        out = m_scheme + "://";
    out += m_host;
    bool implied = (m_scheme == "http" && m_port == 80) || (m_scheme == "https" && m_port == 443);
    if (m_port != 0 && !implied)
        out += ":" + std::to_string(m_port);
    out += m_path.empty() ? "/" : m_path;
    return out + m_query.toString();
}

bool QvUrl::parse_url(std::string text)
{
    m_scheme.clear();
    m_host.clear();
    m_port = 0;
    m_path = "/";
    m_query.clear();

    size_t sep = text.find("://");
    if (sep != std::string::npos) {
        // Schemes are case-insensitive: "HTTPS://h/" is https with its default port.
        m_scheme = str_toLower(text.substr(0, sep));
        text = text.substr(sep + 3);
    }
    std::string queryText;
    size_t q = text.find('?');
    if (q != std::string::npos) {
        queryText = text.substr(q + 1);
        text = text.substr(0, q);
    }
    std::string authority = text;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        authority = text.substr(0, slash);
        m_path = text.substr(slash);
    }
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos) {
        m_host = authority;
    } else {
        bool ok = false;
        int port = str_toInt(authority.substr(colon + 1), &ok, 10);
        // Out-of-range ports are refused rather than wrapped to 16 bits.
        if (!ok || port < 0 || port > 65535)
            return false;
        m_port = uint16_t(port);
        m_host = authority.substr(0, colon);
    }
    set_default_port();
    m_query.fromString(queryText);
    return true;
}

void QvUrl::set_default_port()
{
    if (m_port != 0)
        return;
    static const struct
    {
        const char* scheme;
        uint16_t port;
    } defaults[] = {
        {"http", 80},
        {"https", 443},
        {"ws", 80},
        {"wss", 443},
        {"ftp", 21},
    };
    for (const auto& d : defaults) {
        if (m_scheme == d.scheme) {
            m_port = d.port;
            return;
        }
    }
    // With neither a port nor a known scheme the URL is emptied. "h/p" ends here, while "h:8080/p"
    // returned above and keeps its host.
    clear();
}
