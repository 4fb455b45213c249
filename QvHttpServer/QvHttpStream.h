#pragma once
// One response written piece by piece on a connection: a head without length, then body
// pieces as they come, the end being the end of the connection. As a server-sent-events
// stream it writes events and comments; pieces may be compressed on the fly, each flushed.

#include "QvCore/QvCompress.h"
#include "QvCore/QvObject.h"
#include "QvHttpServer/QvHttpRespone.h"

#include <memory>
#include <string>

class QvHttpServerClient;

class QvHttpStream : public QvObject
{
    QV_META_DECLARE

public:
    // A child of the connection, so it goes with it at the latest.
    explicit QvHttpStream(QvHttpServerClient* client);
    ~QvHttpStream() override;

    // Head settings; they count only before open().
    void setStatusCode(int code) { m_head.setStatusCode(code); }
    void setSSE(bool sse) { m_sse = sse; }
    void setContentEncoding(QvCompressAlgorithm algorithm);
    void setCompressLevel(int level) { m_compressLevel = level; }
    // False (nothing stored) when the name or value would break the head (CR, LF, NUL).
    bool setHeader(const std::string& name, const std::string& value) { return m_head.setHeader(name, value); }
    bool setContentType(const std::string& type) { return setHeader("Content-Type", type); }
    bool setCookie(const QvHttpCookie& cookie) { return m_head.setCookie(cookie); }

    void open();
    void write(const char* data, int length, bool last = false);
    void write(const QvByteArray& data, bool last = false);
    // One event. False (nothing written) when the event name or id holds a line break,
    // which would let the text start fields of its own at the receiver.
    bool send(const std::string& data, const std::string& event = std::string(), const std::string& id = std::string(),
        int retry = -1);
    void comment(const std::string& text);
    void close();

    bool isOpen() const { return m_opened; }
    bool isClosed() const { return m_closed; }

    // The wire text of one event and of one comment. Data and comment text are cut into
    // lines at CR, LF and CR LF alike, as an EventSource reads them.
    static bool formatEvent(
        const std::string& data, const std::string& event, const std::string& id, int retry, std::string& out);
    static std::string formatComment(const std::string& text);
    static const char* httpEncodingName(QvCompressAlgorithm algorithm);

private:
    bool writable() const { return m_client && m_opened && !m_closed; }

    QvHttpServerClient* m_client;
    // Status, the caller's headers and cookies; the event-stream lines fill only what they left unset.
    QvHttpRespone m_head;
    bool m_sse = false;
    bool m_encodingSet = false;
    QvCompressAlgorithm m_encoding = GZip;
    int m_compressLevel = -1;
    std::unique_ptr<QvCompressStream> m_compressor;
    bool m_opened = false;
    bool m_closed = false;
};
