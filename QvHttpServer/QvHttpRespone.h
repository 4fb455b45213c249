#pragma once
// An HTTP/1.1 response under construction: status, lower-cased headers, Set-Cookie lines and
// body, its serialisation, and the server's content-encoding negotiation. Header names and
// values, cookie lines and download names holding CR, LF or NUL are refused, so no handler
// input can split the head.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvCompress.h"
#include "QvHttpServer/QvHttpCookie.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class QvHttpRespone
{
public:
    QvHttpRespone();

    static std::string getStatusText(int code);
    void setStatusCode(int code);
    void setStatusText(const std::string& text) { m_statusText = text; }
    int statusCode() const { return m_statusCode; }
    const std::string& statusText() const { return m_statusText; }

    // False (nothing stored, a warning logged) when name or value holds CR, LF or NUL.
    bool setHeader(const std::string& name, const std::string& value);
    const std::string& header(const std::string& name) const;
    void removeHeader(const std::string& name);
    const std::map<std::string, std::string>& headers() const { return m_headers; }
    bool setContentType(const std::string& type) { return setHeader("Content-Type", type); }
    const std::string& contentType() const { return header("Content-Type"); }
    const std::string& contentEncoding() const { return header("Content-Encoding"); }

    // False (nothing added) when the rendered line holds CR, LF or NUL.
    bool setCookie(const QvHttpCookie& cookie);
    bool setCookie(const std::string& name, const std::string& value);
    void clearCookies();
    const std::vector<std::string>& cookieLines() const { return m_cookieLines; }

    void setBody(const QvByteArray& body) { m_body = body; }
    void setBody(QvByteArray&& body) { m_body = std::move(body); }
    void setBody(const std::string& text);
    void setText(const std::string& text);
    void setHtml(const std::string& text);
    void setJson(const std::string& text);
    // An attachment; the name is written as an ASCII fallback and as UTF-8 `filename*`.
    void setFile(const QvByteArray& bytes, const std::string& fileName);
    const QvByteArray& body() const { return m_body; }
    // The body leaves the response, which is left with none.
    QvByteArray takeBody() { return std::exchange(m_body, QvByteArray()); }

    // With `withLength`, the computed Content-Length replaces any the handler set.
    QvByteArray toHeadByteArray(int64_t length, bool withLength = true) const;
    QvByteArray toByteArray() const;

    // Picks gzip or deflate from one Accept-Encoding value; outputs untouched when none fits.
    static bool selectContentEncoding(
        const std::string& acceptEncoding, QvCompressAlgorithm& algorithm, std::string& name);
    // Compresses the body when the client accepts it and it shrinks; true when replaced.
    bool applyContentEncoding(const std::string& acceptEncoding);

private:
    // The head appended to out, with room reserved for `more` bytes after it.
    void appendHead(QvByteArray& out, int64_t length, bool withLength, int more) const;

    int m_statusCode = 200;
    std::string m_statusText = "OK";
    std::map<std::string, std::string> m_headers;
    std::vector<std::string> m_cookieLines;
    QvByteArray m_body;
};
