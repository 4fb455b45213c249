/*
 * Stores one request in maps that the setters fill and the lookups read. Header names are
 * lower-cased both when stored and when looked up, while cookie, route and query names are
 * compared as stored. A lookup returns a reference into its map, or to a static empty string when
 * the name is absent, so a found value must not be used after its entry is replaced or removed.
 */
#include "QvHttpServer/QvHttpRequest.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpCookie.h"
#include "QvNet/QvNetUrlCodec.h"

namespace {

// Indexed by Method, so the order must follow the enum; UNKNOWN has no entry and bounds the loops
// and checks.
const char* const kMethodNames[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"};

std::string urlDecode(const std::string& text)
{
    std::string out;
    // A failed decode is only logged; the caller still stores whatever out holds.
    if (!qvNetUrlDecode(text, true, out))
        qvWarning() << "url" << text << "decode failed";
    return out;
}

const std::string& lookup(
    const std::map<std::string, std::string>& map, const std::string& name, const std::string& absent)
{
    auto it = map.find(name);
    return it == map.end() ? absent : it->second;
}

} // namespace

std::string QvHttpRequest::query() const
{
    std::string out;
    for (const auto& [key, value] : m_queryParams) {
        if (!out.empty())
            out += '&';
        out += qvNetUrlEncode(key) + "=" + qvNetUrlEncode(value);
    }
    return out;
}

const std::string& QvHttpRequest::header(const std::string& name) const
{
    static const std::string absent;
    return lookup(m_headers, str_toLower(name), absent);
}

const std::string& QvHttpRequest::cookie(const std::string& name) const
{
    static const std::string absent;
    return lookup(m_cookies, name, absent);
}

const std::string& QvHttpRequest::param(const std::string& name) const
{
    static const std::string absent;
    return lookup(m_params, name, absent);
}

const std::string& QvHttpRequest::queryParam(const std::string& name) const
{
    static const std::string absent;
    return lookup(m_queryParams, name, absent);
}

const std::string& QvHttpRequest::contentType() const { return header("Content-Type"); }

const std::string& QvHttpRequest::userAgent() const { return header("User-Agent"); }

// Keeps the text as received, so an unlisted method reads as UNKNOWN while methodString() still
// names it.
void QvHttpRequest::setMethodString(const std::string& text)
{
    m_methodString = text;
    m_method = stringToMethod(text);
}

void QvHttpRequest::setMethod(Method method)
{
    m_method = method;
    m_methodString = methodToString(method);
}

void QvHttpRequest::setQuery(const std::string& text)
{
    m_queryParams.clear();
    for (const std::string& piece : str_split(text, "&", Qv::SkipEmptyParts)) {
        // Split before decoding, so an encoded "&" or "=" stays part of its text. "a=1&b&a=x=y"
        // gives "b" empty and "a" as "x=y": the first '=' divides, and the later pair wins.
        size_t eq = piece.find('=');
        std::string key = piece.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
        m_queryParams[urlDecode(key)] = urlDecode(value);
    }
}

void QvHttpRequest::setHeader(const std::string& name, const std::string& value)
{
    std::string key = str_toLower(name);
    m_headers[key] = value;
    // A second Cookie line replaces the header text but is parsed into the same m_cookies, so
    // cookies of both lines are found.
    if (key == "cookie")
        QvHttpCookie::parseRequestHeader(value, m_cookies);
}

QvHttpRequest::Method QvHttpRequest::stringToMethod(const std::string& text)
{
    // Matching ignores case: "get" gives GET.
    std::string upper = str_toUpper(text);
    for (int i = GET; i < UNKNOWN; ++i) {
        if (upper == kMethodNames[i])
            return Method(i);
    }
    return UNKNOWN;
}

std::string QvHttpRequest::methodToString(Method method)
{
    return method >= GET && method < UNKNOWN ? kMethodNames[method] : "UNKNOWN";
}
