#pragma once
// The byte-level side of one HTTP/1.1 client exchange: finds and checks the response head,
// removes the transfer framing (Content-Length, chunked, end at close), decodes gzip and
// deflate content and bounds what it holds. Chunked, until-close and plain Content-Length bodies
// of a success stream: each fed piece gives what it decoded at once. Two caps: past maxBody the response fails
// (TooLarge); past truncateAt the body is cut there and the response ends as if it had ended, flagged. A failed
// response's body is kept up to kMaxErrorBody. The pooled connection feeds it what the socket delivers and applies each
// step to its reply; it knows nothing of sockets or objects.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvCompress.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct QvNetHttpHead;

class QvHttpResponseDecoder
{
public:
    enum Outcome {
        Running, // more bytes are needed
        Success, // 2xx response complete
        HttpFailure, // non-2xx response; its body is read, up to kMaxErrorBody
        Redirect, // 3xx with a Content-Length body and a Location: the manager decides
        FramingFailure, // bad head, bad chunk framing, or the peer closed too early
        EncodingFailure, // transfer or content coding not supported, or the body does not decode
        TooLarge, // the body passed the cap; the step carries none of it
    };

    // What one call produced, in the order the connection applies it.
    struct Step
    {
        bool headStored = false; // head(), statusText(), headers() and setCookies() are fresh
        bool replaceBody = false; // `body` replaces the reply's buffer instead of extending it
        QvByteArray body; // decoded bytes for the reply
        int readyReads = 0; // how often the reply announces new data (0 to 2)
        Outcome outcome = Running;
        bool complete = false; // the response was read to its end: the connection may be reused
        // The body was cut: at truncateAt, the rest left unread, or a failed one at kMaxErrorBody.
        bool truncated = false;
    };

    static constexpr int64_t kDefaultMaxBody = 128LL * 1024 * 1024;
    // What is kept of a failed response's body (the server's own error message); a longer
    // chunked or until-close body ends the exchange there and the connection closes.
    static constexpr int kMaxErrorBody = 64 * 1024;

    explicit QvHttpResponseDecoder(int64_t maxBody = kDefaultMaxBody);
    ~QvHttpResponseDecoder();

    void reset(); // ready for the next response on the connection
    void setMaxBody(int64_t bytes) { m_maxBody = bytes; }
    int64_t maxBody() const { return m_maxBody; }
    // Most decoded body bytes handed on in all; 0 for no cut.
    void setTruncateAt(int64_t bytes) { m_truncateAt = bytes; }
    int64_t truncateAt() const { return m_truncateAt; }

    Step feed(const char* data, size_t len);
    Step finishAtClose(); // the peer closed the connection

    const QvNetHttpHead& head() const { return *m_head; }
    int statusCode() const;
    const std::string& rawHead() const { return m_rawHead; }
    const std::string& location() const { return m_location; }
    bool responseClose() const { return m_responseClose; }
    bool isChunked() const { return m_chunked; }
    bool hasHead() const { return m_headLen > 0; }
    // Header names in lower case; a later header of a name replaces an earlier one.
    const std::vector<std::pair<std::string, std::string>>& headers() const { return m_headers; }
    const std::vector<std::string>& setCookies() const { return m_setCookies; }

    // Decodes a whole body per a content-encoding value; false when it is unsupported or
    // the body does not decode (the body is then unchanged).
    static bool decodeWhole(const std::string& contentEncoding, QvByteArray& body, int64_t maxBody);

private:
    void parseHead(Step& step);
    void afterHead(Step& step);
    void appendChunk(const char* data, size_t len, Step& step);
    void appendUntilClose(const char* data, size_t len, Step& step);
    void streamBody(const char* data, size_t len, Step& step); // a plain Content-Length body
    int64_t heldOf(int64_t contentLength) const; // bytes of a plain body kept, up to a cut
    void feedEncodedBody(Step& step); // a Content-Length body that is encoded
    void startDecompressor();
    // Appends a piece of the body to `out`, through the decompressor when the body is
    // encoded, cut at cutAt() (m_truncated then set); Running, or the failure to end with.
    Outcome decodePiece(const char* data, size_t len, QvByteArray& out);
    Outcome finishDecoding(QvByteArray& out); // the encoded body must end here
    // Counts `added` bytes just appended to `out` and cuts them at cutAt(); `failed` says
    // the decompressor stopped.
    Outcome afterDecoded(QvByteArray& out, int64_t added, bool failed);
    // Ends a Content-Length response with its body, whole or cut.
    void endWithBody(Step& step, QvByteArray body, bool complete);
    void endTruncated(Step& step); // ends a streamed body at its cut
    void fail(Step& step, Outcome outcome);
    bool failedStatus() const;
    // Where the body is cut: truncateAt, or for a failed status's chunked or until-close
    // body kMaxErrorBody when that comes first; 0 for no cut.
    int64_t cutAt() const;

    int64_t m_maxBody;
    int64_t m_truncateAt = 0;
    QvByteArray m_recv; // head, then a Content-Length or until-close body
    QvByteArray m_chunkBuffer;
    std::unique_ptr<QvNetHttpHead> m_head; // the engine's parse result, kept out of this header
    std::string m_rawHead;
    std::vector<std::pair<std::string, std::string>> m_headers;
    std::vector<std::string> m_setCookies;
    std::string m_location;
    std::string m_contentEncoding; // trimmed, lower case; empty for none or identity
    long m_headLen = 0;
    int64_t m_contentLength = -1;
    bool m_chunked = false;
    bool m_readUntilClose = false;
    bool m_delivered = false; // a streamed body has announced data
    bool m_streamed = false; // the body is a plain Content-Length one of a success
    bool m_responseClose = false;
    bool m_done = false;
    std::unique_ptr<QvDecompressStream> m_decompressor;
    int64_t m_decodeCap = 0; // output limit the decompressor was made with
    int64_t m_bodyBytes = 0; // decoded body bytes so far
    bool m_truncated = false;
    QvByteArray m_held; // decoded bytes of an encoded Content-Length body until it ends
    int64_t m_bodyConsumed = 0; // wire bytes of such a body taken so far
};
