/*
 * Writes one HTTP response piece by piece to a server connection, as raw body bytes or as
 * server-sent events, compressed when an encoding was set. Opening settles the headers, creates
 * the compressor and sends the head. Events and comments are first formatted as text, then take
 * the same path as raw bytes through write(), which hands them to the client. The write marked
 * last, which close() also makes, flushes the compressor and ends the response.
 */
#include "QvHttpServer/QvHttpStream.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpServerClient.h"

#include <vector>

QV_META_DEFINE(QvHttpStream, QvObject);

namespace {

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Lines as an EventSource cuts them: at CR LF, lone CR and lone LF; a break at the very end
// opens no further line.
std::vector<std::string> splitEventLines(const std::string& text)
{
    // "a\r\nb\n" gives "a" and "b"; a lone "\n" gives one empty line, and empty text gives none.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

} // namespace

QvHttpStream::QvHttpStream(QvHttpServerClient* client) : QvObject(client), m_client(client) {}

QvHttpStream::~QvHttpStream()
{
    // An unfinished response stays unfinished: its owner decides about the connection.
    m_compressor.reset();
    m_closed = true;
}

void QvHttpStream::setContentEncoding(QvCompressAlgorithm algorithm)
{
    // Only open() reads this choice, so a call after the head has gone out changes neither the
    // header nor the compression.
    m_encoding = algorithm;
    m_encodingSet = true;
}

void QvHttpStream::open()
{
    if (m_opened || m_closed || !m_client)
        return;
    if (m_sse) {
        const char* const defaults[][2] = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"},
            {"Connection", "keep-alive"}, {"X-Accel-Buffering", "no"}};
        for (const auto& [name, value] : defaults) {
            // Headers already set on the head win over these defaults; the lookup needs the
            // lower-case name.
            if (m_head.headers().count(str_toLower(name)) == 0)
                m_head.setHeader(name, value);
        }
    }
    if (m_encodingSet) {
        m_head.setHeader("Content-Encoding", httpEncodingName(m_encoding));
        m_compressor = std::make_unique<QvCompressStream>(m_encoding, m_compressLevel);
        m_compressor->setBlockSize(0);
    }
    m_opened = true;
    m_client->write(m_head.toHeadByteArray(0, false), false);
}

void QvHttpStream::write(const char* data, int length, bool last)
{
    if (!writable())
        return;
    QvByteArray out;
    if (m_compressor) {
        if (length > 0)
            out = m_compressor->write(QvByteArray(data, length));
        if (last) {
            // What the compressor still holds must join this last piece, since nothing can follow
            // it.
            out.append(m_compressor->finish());
            m_compressor.reset();
        }
    } else if (length > 0) {
        out = QvByteArray(data, length);
    }
    if (last)
        m_closed = true;
    // The compressor may return nothing yet, which is not worth a write; a last piece goes out
    // even when empty, because it ends the response.
    if (!out.isEmpty() || last)
        m_client->write(out, last);
}

void QvHttpStream::write(const QvByteArray& data, bool last) { write(data.constData(), data.size(), last); }

bool QvHttpStream::formatEvent(
    const std::string& data, const std::string& event, const std::string& id, int retry, std::string& out)
{
    // A break here would end the field early and let the remainder be read as another field. On
    // refusal `out` keeps its old content.
    if (hasLineBreak(event) || hasLineBreak(id))
        return false;
    out.clear();
    if (!event.empty())
        out += "event: " + event + "\n";
    if (!id.empty())
        out += "id: " + id + "\n";
    if (retry > 0)
        out += "retry: " + std::to_string(retry) + "\n";
    // Without any data line an EventSource would drop the event. With event "tick" and data "a\nb"
    // the result is "event: tick\ndata: a\ndata: b\n\n".
    if (data.empty())
        out += "data:\n";
    for (const std::string& line : splitEventLines(data))
        out += "data: " + line + "\n";
    out += "\n";
    return true;
}

std::string QvHttpStream::formatComment(const std::string& text)
{
    std::vector<std::string> lines = splitEventLines(text);
    // Empty text still yields a comment, ":\n\n".
    if (lines.empty())
        lines.emplace_back();
    std::string out;
    for (const std::string& line : lines)
        out += ":" + line + "\n";
    return out + "\n";
}

bool QvHttpStream::send(const std::string& data, const std::string& event, const std::string& id, int retry)
{
    if (!writable())
        return false;
    std::string text;
    if (!formatEvent(data, event, id, retry, text)) {
        qvWarning() << "http"
                    << "event refused: line break in its name or id";
        return false;
    }
    write(text.data(), static_cast<int>(text.size()), false);
    return true;
}

void QvHttpStream::comment(const std::string& text)
{
    if (!writable())
        return;
    const std::string out = formatComment(text);
    write(out.data(), static_cast<int>(out.size()), false);
}

void QvHttpStream::close()
{
    if (m_closed)
        return;
    // A stream closed before it was opened still sends its head, then an empty last piece.
    open();
    if (!writable()) {
        m_closed = true;
        return;
    }
    write(nullptr, 0, true);
}

const char* QvHttpStream::httpEncodingName(QvCompressAlgorithm algorithm)
{
    return algorithm == Deflate || algorithm == Zlib ? "deflate" : "gzip";
}
