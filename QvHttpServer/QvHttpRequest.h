#pragma once
// One received HTTP request as the server hands it to its filter and handlers. The server
// fills it through the setters; lookups of absent names read as empty text.

#include "QvCore/QvByteArray.h"

#include <any>
#include <map>
#include <string>

class QvHttpRequest
{
public:
    enum Method : int { GET = 0, POST = 1, PUT = 2, DELETE = 3, HEAD = 4, OPTIONS = 5, PATCH = 6, UNKNOWN = 7 };

    QvHttpRequest() = default;

    const Method& method() const { return m_method; }
    const std::string& methodString() const { return m_methodString; }
    const std::string& path() const { return m_path; }
    const std::map<std::string, std::string>& headers() const { return m_headers; }
    const std::map<std::string, std::string>& cookies() const { return m_cookies; }
    const std::map<std::string, std::string>& params() const { return m_params; }
    const std::map<std::string, std::string>& queryParams() const { return m_queryParams; }
    const QvByteArray& body() const { return m_body; }
    const std::string& remoteAddr() const { return m_remoteAddr; }

    // What the server's filter learnt of the caller, for the handler of the same request (the
    // server itself never reads it); empty until the filter notes something.
    const std::any& filterNote() const { return m_filterNote; }
    void setFilterNote(std::any note) { m_filterNote = std::move(note); }

    // The query rebuilt from the query map: sorted by key, percent-encoded.
    std::string query() const;

    // Header names match in any case; cookie, route and query names exactly.
    const std::string& header(const std::string& name) const;
    const std::string& cookie(const std::string& name) const;
    const std::string& param(const std::string& name) const;
    const std::string& queryParam(const std::string& name) const;
    const std::string& contentType() const;
    const std::string& userAgent() const;

    void setPath(const std::string& path) { m_path = path; }
    void setBody(const QvByteArray& body) { m_body = body; }
    void setBody(QvByteArray&& body) { m_body = std::move(body); }
    void setRemoteAddr(const std::string& addr) { m_remoteAddr = addr; }
    void setParam(const std::string& name, const std::string& value) { m_params[name] = value; }
    void setQueryParam(const std::string& name, const std::string& value) { m_queryParams[name] = value; }
    void setMethodString(const std::string& text);
    void setMethod(Method method);
    // Replaces the query map with the decoded pairs of `text` (form coding: "+" is a blank).
    void setQuery(const std::string& text);
    // One value per lower-cased name, the last line winning; Cookie lines add to the cookies.
    void setHeader(const std::string& name, const std::string& value);

    static Method stringToMethod(const std::string& text);
    static std::string methodToString(Method method);

private:
    Method m_method = UNKNOWN;
    std::string m_methodString;
    std::string m_path;
    std::map<std::string, std::string> m_headers;
    std::map<std::string, std::string> m_cookies;
    std::map<std::string, std::string> m_params;
    std::map<std::string, std::string> m_queryParams;
    QvByteArray m_body;
    std::string m_remoteAddr;
    std::any m_filterNote;
};
