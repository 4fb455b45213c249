/*
 * Turns body bytes into part callbacks with a state machine that can stop at any byte. feed()
 * appends to m_buffer, run() advances m_pos as far as the bytes allow, and feed() then drops what
 * was consumed. A state that lacks bytes returns true and stays as it is, so the next feed() tries
 * it again from the same place. The first failure is kept and stops the parse; finish() belongs
 * after the last feed() and judges the state the body ended in.
 */
#include "QvHttpServer/QvHttpMultipartParser.h"

#include "QvCore/QvString.h"

#include <algorithm>
#include <utility>

namespace {

// Blanks allowed between a boundary and its line end (transport padding).
constexpr size_t kMaxPadding = 256;
// A boundary of this length makes a delimiter of 74 bytes, so at most 73 bytes of content wait for
// the next feed.
constexpr size_t kMaxBoundary = 70;

} // namespace

QvHttpMultipartParser::QvHttpMultipartParser(std::string boundary, Limits limits)
    : m_delimiter("\r\n--" + std::move(boundary)),
      m_limits(limits),
      m_buffer("\r\n") // a body may open with the delimiter
{}

bool QvHttpMultipartParser::feed(const char* data, size_t length)
{
    if (failed())
        return false;
    m_buffer.append(data, length);
    const bool ok = run() && !failed();
    // Dropped only after run() returns, because onPartData gets pointers into m_buffer; a callback
    // that needs the bytes later must copy them.
    m_buffer.erase(0, m_pos);
    m_pos = 0;
    return ok;
}

bool QvHttpMultipartParser::finish()
{
    if (failed())
        return false;
    // Ending in AfterDelimiter, Head or Content means a part was announced or begun but the
    // closing "--" never came.
    if (m_state != Epilogue && m_state != Preamble)
        fail(400, "missing final boundary");
    return !failed();
}

void QvHttpMultipartParser::fail(int status, std::string message)
{
    // The first failure wins: a callback that calls fail(413) and returns false keeps its 413, and
    // the fail(500) that follows changes nothing.
    if (failed())
        return;
    m_status = status;
    m_error = std::move(message);
}

bool QvHttpMultipartParser::run()
{
    const size_t keep = m_delimiter.size() - 1; // a delimiter's start may be at the end
    for (;;) {
        const size_t size = m_buffer.size();
        switch (m_state) {
        case Preamble: {
            const size_t at = m_buffer.find(m_delimiter, m_pos);
            if (at == std::string::npos) {
                m_pos = std::max(m_pos, size > keep ? size - keep : 0);
                return true;
            }
            m_pos = at + m_delimiter.size();
            m_state = AfterDelimiter;
            break;
        }
        case AfterDelimiter: {
            // Two bytes are needed to tell the closing "--" from padding or a line end.
            if (size - m_pos < 2)
                return true;
            if (m_buffer.compare(m_pos, 2, "--") == 0) {
                m_pos = size;
                m_state = Epilogue;
                break;
            }
            size_t end = m_pos;
            while (end < size && (m_buffer[end] == ' ' || m_buffer[end] == '\t'))
                ++end;
            // Tested before waiting for the line end, so that endless blanks cannot make the
            // buffer grow without limit.
            if (end - m_pos > kMaxPadding) {
                fail(400, "malformed boundary line");
                return false;
            }
            if (size - end < 2)
                return true;
            if (m_buffer.compare(end, 2, "\r\n") != 0) {
                fail(400, "malformed boundary line");
                return false;
            }
            m_pos = end + 2;
            if (++m_parts > m_limits.maxParts) {
                fail(413, "too many parts");
                return false;
            }
            m_state = Head;
            m_headBytes = 0;
            m_disposition.clear();
            break;
        }
        case Head: {
            const size_t eol = m_buffer.find("\r\n", m_pos);
            // An unfinished line counts with the bytes at hand, so an overlong one is refused
            // before its end arrives. m_headBytes grows only once the line is complete, so a retry
            // after the next feed does not count it twice.
            const size_t lineBytes = (eol == std::string::npos ? size : eol + 2) - m_pos;
            if (m_headBytes + lineBytes > static_cast<size_t>(m_limits.maxHeadBytes)) {
                fail(400, "part header too large");
                return false;
            }
            if (eol == std::string::npos)
                return true;
            m_headBytes += lineBytes;
            const std::string line = m_buffer.substr(m_pos, eol - m_pos);
            m_pos = eol + 2;
            // The empty line ends the head; from here on CRLF is content unless a delimiter
            // follows from it.
            if (line.empty()) {
                if (!endHead())
                    return false;
                break;
            }
            const size_t colon = line.find(':');
            if (colon != std::string::npos && str_toLower(str_trimmed(line.substr(0, colon))) == "content-disposition")
                m_disposition = str_trimmed(line.substr(colon + 1));
            break;
        }
        case Content:
            // False from scanContent() means either that more bytes are needed or that a callback
            // refused; failed() tells which.
            if (!scanContent())
                return !failed();
            break;
        case Epilogue: m_pos = size; return true;
        }
    }
}

bool QvHttpMultipartParser::endHead()
{
    // A head without Content-Disposition still begins a part, with both names empty, as
    // m_disposition was cleared at its delimiter.
    m_state = Content;
    if (onPartBegin && !onPartBegin(dispositionOf(m_disposition))) {
        fail(500, "part refused");
        return false;
    }
    return true;
}

bool QvHttpMultipartParser::scanContent()
{
    const size_t size = m_buffer.size();
    const size_t at = m_buffer.find(m_delimiter, m_pos);
    const size_t keep = m_delimiter.size() - 1;
    // Without a delimiter, the last bytes are held back as they may be its start. With boundary
    // "X" the delimiter has 5 bytes and keep is 4, so of 10 buffered bytes 6 go out. The max keeps
    // the end from falling before m_pos when little is left after a head.
    const size_t end = at != std::string::npos ? at : std::max(m_pos, size > keep ? size - keep : 0);
    if (end > m_pos && onPartData && !onPartData(m_buffer.data() + m_pos, end - m_pos)) {
        fail(500, "part refused");
        return false;
    }
    m_pos = end;
    if (at == std::string::npos)
        return false;
    m_pos = at + m_delimiter.size();
    m_state = AfterDelimiter;
    if (onPartEnd && !onPartEnd()) {
        fail(500, "part refused");
        return false;
    }
    return true;
}

// The parameter name is found in a lower-cased copy, but the value is cut from the original at the
// same offset, because boundaries are case-sensitive: "Boundary=AbC; x=1" gives "AbC".
std::string QvHttpMultipartParser::boundaryOf(const std::string& contentType)
{
    const std::string lower = str_toLower(contentType);
    size_t at = lower.find("boundary=");
    if (at == std::string::npos)
        return std::string();
    at += 9;
    std::string boundary;
    if (at < contentType.size() && contentType[at] == '"') {
        const size_t close = contentType.find('"', at + 1);
        if (close == std::string::npos)
            return std::string();
        boundary = contentType.substr(at + 1, close - at - 1);
    } else {
        const size_t end = contentType.find_first_of("; \t", at);
        boundary = contentType.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return boundary.empty() || boundary.size() > kMaxBoundary ? std::string() : boundary;
}

// Parsing starts at the first ';', so the leading "form-data" is skipped. For form-data; name="a";
// filename="b;c.txt" the result is name "a" and fileName "b;c.txt". Parameters with other names,
// "filename*" among them, are passed over, and a repeated one overwrites the earlier value.
QvHttpMultipartParser::Part QvHttpMultipartParser::dispositionOf(const std::string& value)
{
    Part part;
    size_t pos = value.find(';');
    while (pos != std::string::npos && pos < value.size()) {
        ++pos; // past ';'
        const size_t eq = value.find_first_of("=;", pos);
        if (eq == std::string::npos || value[eq] == ';') {
            pos = eq;
            continue;
        }
        const std::string name = str_toLower(str_trimmed(value.substr(pos, eq - pos)));
        size_t at = value.find_first_not_of(" \t", eq + 1);
        std::string text;
        if (at != std::string::npos && value[at] == '"') {
            // A quoted string: \" is a quote; other backslashes stay (Windows paths are sent bare).
            for (++at; at < value.size() && value[at] != '"'; ++at) {
                if (value[at] == '\\' && at + 1 < value.size() && value[at + 1] == '"')
                    ++at;
                text += value[at];
            }
            // Searching from the closing quote keeps a ';' inside the quotes from splitting the
            // value; an unclosed quote leaves at at the end, which ends the loop.
            pos = value.find(';', at);
        } else {
            pos = value.find(';', eq);
            text = str_trimmed(value.substr(eq + 1, pos == std::string::npos ? std::string::npos : pos - eq - 1));
        }
        if (name == "name")
            part.name = text;
        else if (name == "filename")
            part.fileName = text;
    }
    return part;
}
