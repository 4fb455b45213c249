/*
 * Collects the status, headers, cookies and body of an answer and writes them out as HTTP/1.1
 * bytes. Setters refuse text that would break the head, so appendHead() can write names and values
 * as they are. Cookies live in their own list because a header map holds one value per name.
 * applyContentEncoding() swaps the body for a packed one and so belongs after the body is set and
 * before toByteArray(), which takes Content-Length from the body's final size.
 */
#include "QvHttpServer/QvHttpRespone.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvString.h"
#include "QvNet/QvNetUrlCodec.h"

#include <algorithm>
#include <cstdlib>

namespace {

struct StatusText
{
    int code;
    const char* text;
};

const StatusText kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

// CR or LF inside a value would end its line early and turn the rest into another header or the
// body. The explicit length 3 is needed to include the NUL, at which a plain literal would stop.
bool breaksHead(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

struct Cand
{
    std::string coding;
    double weight;
};

// Ranks codings of equal weight: gzip, then deflate, then x-gzip.
int tieRank(const std::string& coding) { return coding == "gzip" ? 0 : coding == "deflate" ? 1 : 2; }

// Picks the coding with the highest weight among those that can be produced; others, such as "br"
// or "*", are ignored. "deflate;q=0.5, gzip" gives gzip, as a missing weight counts as 1;
// "gzip;q=0, deflate;q=0.3" gives deflate. On false, algorithm and name are left untouched.
bool parseSelectEncoding(const std::string& acceptEncoding, QvCompressAlgorithm& algorithm, std::string& name)
{
    if (acceptEncoding.empty())
        return false;
    std::vector<Cand> cands;
    for (const std::string& piece : str_split(acceptEncoding, ",")) {
        size_t semi = piece.find(';');
        double weight = 1.0;
        if (semi != std::string::npos) {
            size_t eq = piece.find('=', semi + 1);
            // Text that is no number makes strtod return 0, which counts as a refusal of that
            // coding.
            if (eq != std::string::npos)
                weight = std::strtod(str_trimmed(piece.substr(eq + 1)).c_str(), nullptr);
        }
        std::string coding = str_toLower(str_trimmed(piece.substr(0, semi)));
        if (coding == "gzip" || coding == "x-gzip" || coding == "deflate")
            cands.push_back({coding, weight});
    }
    std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
        return a.weight != b.weight ? a.weight > b.weight : tieRank(a.coding) < tieRank(b.coding);
    });
    // After the sort the front has the top weight, so if it is 0 no coding is acceptable.
    if (cands.empty() || !(cands.front().weight > 0))
        return false;
    // HTTP's "deflate" means the zlib format, hence Zlib; x-gzip is an alias and is answered as
    // "gzip".
    bool deflate = cands.front().coding == "deflate";
    algorithm = deflate ? Zlib : GZip;
    name = deflate ? "deflate" : "gzip";
    return true;
}

// A quoted-string fallback for old clients: only printable ASCII other than quote and backslash.
std::string asciiFileName(const std::string& fileName)
{
    std::string out = fileName;
    for (char& c : out) {
        // Unsigned, so that bytes from 0x80 up compare as large values where char is signed. Each
        // byte is replaced on its own: a two-byte UTF-8 letter becomes "__".
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7f || c == '"' || c == '\\')
            c = '_';
    }
    return out;
}

} // namespace

QvHttpRespone::QvHttpRespone() { setHeader("Server", "QvHttpServer"); }

std::string QvHttpRespone::getStatusText(int code)
{
    for (const StatusText& s : kStatusTexts) {
        if (s.code == code)
            return s.text;
    }
    return "Unknown";
}

// Sets the reason phrase too, so the two stay in step; a code not in the table gets "Unknown".
void QvHttpRespone::setStatusCode(int code)
{
    m_statusCode = code;
    m_statusText = getStatusText(code);
}

// On false nothing has changed, and an earlier value of the header stays.
bool QvHttpRespone::setHeader(const std::string& name, const std::string& value)
{
    if (breaksHead(name) || breaksHead(value)) {
        qvWarning() << "http"
                    << "header refused: CR, LF or NUL in its name or value";
        return false;
    }
    std::string key = str_toLower(name);
    // Each Set-Cookie value adds a line of its own, and appendHead() writes cookies from this
    // list; the map entry holds just the last one, for header().
    if (key == "set-cookie")
        m_cookieLines.push_back(value);
    m_headers[key] = value;
    return true;
}

const std::string& QvHttpRespone::header(const std::string& name) const
{
    static const std::string empty;
    auto it = m_headers.find(str_toLower(name));
    return it == m_headers.end() ? empty : it->second;
}

void QvHttpRespone::removeHeader(const std::string& name)
{
    std::string key = str_toLower(name);
    // The list must be cleared as well, or the cookies would still be sent; this also drops those
    // added through setCookie().
    if (key == "set-cookie")
        m_cookieLines.clear();
    m_headers.erase(key);
}

bool QvHttpRespone::setCookie(const QvHttpCookie& cookie)
{
    std::string line = cookie.toHeaderValue();
    // Checked on the finished line, so whatever part of the cookie brought in a break is caught.
    if (breaksHead(line)) {
        qvWarning() << "http"
                    << "cookie refused: CR, LF or NUL in its line";
        return false;
    }
    m_cookieLines.push_back(line);
    return true;
}

bool QvHttpRespone::setCookie(const std::string& name, const std::string& value)
{
    return setCookie(QvHttpCookie(name, value));
}

void QvHttpRespone::clearCookies()
{
    m_cookieLines.clear();
    m_headers.erase("set-cookie");
}

void QvHttpRespone::setBody(const std::string& text)
{
    m_body = QvByteArray(text.data(), static_cast<int>(text.size()));
}

void QvHttpRespone::setText(const std::string& text)
{
    setContentType("text/plain; charset=utf-8");
    setBody(text);
}

void QvHttpRespone::setHtml(const std::string& text)
{
    setContentType("text/html; charset=utf-8");
    setBody(text);
}

void QvHttpRespone::setJson(const std::string& text)
{
    setContentType("application/json; charset=utf-8");
    setBody(text);
}

void QvHttpRespone::setFile(const QvByteArray& bytes, const std::string& fileName)
{
    setContentType("application/octet-stream");
    // Two forms of one name: clients that know filename* take the UTF-8 one, older ones the plain
    // one, where "a\"b.txt" has become "a_b.txt".
    setHeader("Content-Disposition",
        "attachment; filename=\"" + asciiFileName(fileName) + "\"; filename*=UTF-8''" + qvNetUrlEncode(fileName, true));
    setBody(bytes);
}

// For a body sent separately: the caller gives its length, as m_body is not consulted.
QvByteArray QvHttpRespone::toHeadByteArray(int64_t length, bool withLength) const
{
    QvByteArray head;
    appendHead(head, length, withLength, 0);
    return head;
}

// Appends to what out already holds. more is the number of bytes the caller will add after the
// head, reserved now so that adding them need not move the buffer again.
void QvHttpRespone::appendHead(QvByteArray& out, int64_t length, bool withLength, int more) const
{
    // Built in place in one buffer sized for the head and what follows it.
    size_t size = 40 + m_statusText.size();
    // The 4 stands for ": " and CRLF, the 14 for "Set-Cookie: " and CRLF; the 40 covers the status
    // line's fixed text, the Content-Length line and the closing empty line.
    for (const auto& [name, value] : m_headers)
        size += name.size() + value.size() + 4;
    for (const std::string& line : m_cookieLines)
        size += line.size() + 14;
    out.reserve(out.size() + static_cast<int>(size) + more);
    const auto put = [&out](const std::string& text) { out.append(text.data(), static_cast<int>(text.size())); };
    out.append("HTTP/1.1 ", 9);
    put(std::to_string(m_statusCode));
    out.append(" ", 1);
    put(m_statusText);
    out.append("\r\n", 2);
    for (const auto& [name, value] : m_headers) {
        // Cookies follow from their list, so the map's copy would send one twice. With withLength
        // a Content-Length set by hand is skipped in favour of the computed one; without it, the
        // one set by hand is written.
        if (name == "set-cookie" || (withLength && name == "content-length"))
            continue;
        put(name);
        out.append(": ", 2);
        put(value);
        out.append("\r\n", 2);
    }
    // One line per cookie, since Set-Cookie values cannot be joined with commas as other headers
    // can: an Expires date contains one.
    for (const std::string& line : m_cookieLines) {
        out.append("Set-Cookie: ", 12);
        put(line);
        out.append("\r\n", 2);
    }
    if (withLength) {
        out.append("Content-Length: ", 16);
        put(std::to_string(length));
        out.append("\r\n", 2);
    }
    // The empty line ends the head; what is appended next is body.
    out.append("\r\n", 2);
}

QvByteArray QvHttpRespone::toByteArray() const
{
    QvByteArray out;
    appendHead(out, m_body.size(), true, m_body.size());
    out.append(m_body);
    return out;
}

bool QvHttpRespone::selectContentEncoding(
    const std::string& acceptEncoding, QvCompressAlgorithm& algorithm, std::string& name)
{
    return parseSelectEncoding(acceptEncoding, algorithm, name);
}

// On false the body and headers are as before, so the answer can be sent unpacked.
bool QvHttpRespone::applyContentEncoding(const std::string& acceptEncoding)
{
    // A body that already has a coding must not be packed a second time under a single
    // Content-Encoding.
    if (!contentEncoding().empty() || m_body.isEmpty())
        return false;
    QvCompressAlgorithm algorithm = GZip;
    std::string name;
    if (!selectContentEncoding(acceptEncoding, algorithm, name))
        return false;
    QvResult<QvByteArray> packed = qvCompressBlock(m_body, algorithm, -1);
    // Packing must pay: a 100-byte body that packs to 100 or more stays plain, as small or already
    // compressed data often does.
    if (!packed.isOk() || packed.value().isEmpty() || packed.value().size() >= m_body.size())
        return false;
    m_body = packed.value();
    setHeader("Content-Encoding", name);
    // Tells caches that the answer depends on Accept-Encoding, so a packed copy is not given to a
    // client that cannot read it.
    setHeader("Vary", "Accept-Encoding");
    return true;
}
