#pragma once
// The caller's handle on one HTTP exchange. The access manager creates it as its child and
// attaches it to a pooled connection; the connection fills in the response and finishes it.
// `finished` is emitted exactly once, after the error code is set and the reply detached.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"
#include "QvNet/QvNetworkRequest.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class QvNetworkAccessManager;
class QvNetworkConnect;

class QvNetworkReply : public QvObject
{
    QV_META_DECLARE

public:
    enum NetworkError {
        NotFinished = 0,
        NoError = 1,
        ConnectError = 2,
        HttpError = 3,
        TimeOutError = 4,
        UserCancelError = 5,
        ContentEncodingError = 6,
        BodyTooLargeError = 7, // the body passed maxBodySize
        PeerRefusedError = 8, // the request's peer check refused the address it reached
    };

    enum RedirectPolicy {
        RedirectNone = 0,
        RedirectSameOrigin = 1,
        RedirectSameHost = 2,
        RedirectAny = 3,
    };

    explicit QvNetworkReply(QvObject* parent);
    // The exchange a manager starts: the request as it goes out, its method and body (kept for
    // a POST), the manager's body caps, and the deadline the request sets, counted from now.
    QvNetworkReply(QvObject* parent, const QvNetworkRequest& request, QvNetworkRequest::HttpMethod method,
        const QvByteArray& body, int64_t maxBodySize, int64_t bodyTruncateSize);
    ~QvNetworkReply() override;

    NetworkError error() const { return NetworkError(m_error); }
    std::string errorString() const;
    bool isFinished() const { return m_error != NotFinished; }
    int httpStatusCode() const { return m_statusCode; }
    std::string httpStatusCodeText() const { return m_statusText; }
    std::string rawHeaders() const { return m_rawHeaders; }
    const std::map<std::string, std::string>& headers() const { return m_headers; }
    std::string header(const std::string& name) const;
    const std::vector<std::string>& setCookies() const { return m_setCookies; }
    const QvNetworkRequest& request() const { return m_request; }
    QvByteArray readAll();
    QvNetworkConnect* connect() { return m_connect; }

    void close();
    void setReadLimit(long bytesPerSecond);
    long timeout() const { return m_timeout; }
    void setTimeOut(long ms) { m_timeout = int32_t(ms); }
    void setFollowRedirects(bool on);
    bool isFollowRedirects() const { return m_redirectPolicy != RedirectNone; }
    void setRedirectPolicy(RedirectPolicy policy) { m_redirectPolicy = policy; }
    RedirectPolicy redirectPolicy() const { return RedirectPolicy(m_redirectPolicy); }
    void setMaxRedirects(int n) { m_maxRedirects = n; }
    int maxRedirects() const { return m_maxRedirects; }
    int redirectCount() const { return m_redirectCount; }
    // Most body bytes the reply holds (decoded, unread); past it the exchange ends with
    // BodyTooLargeError and nothing of the body readable, so that a hostile server cannot
    // exhaust memory. The manager's default applies from the start; a change takes effect
    // with the next received piece.
    void setMaxBodySize(int64_t bytes) { m_maxBodySize = bytes; }
    int64_t maxBodySize() const { return m_maxBodySize; }
    // Body bytes the reply takes in all (decoded, read or not); a longer body is cut there:
    // the reply ends as if the body had ended, with exactly that many bytes, and
    // isBodyTruncated() says so. The rest is not read, so the connection is not reused.
    // 0 (the manager's default unless set there) means no cut. Applies as maxBodySize does.
    void setBodyTruncateSize(int64_t bytes) { m_bodyTruncateSize = bytes < 0 ? 0 : bytes; }
    int64_t bodyTruncateSize() const { return m_bodyTruncateSize; }
    bool isBodyTruncated() const { return m_bodyTruncated; }

    void emitFinish(NetworkError error);

    // What the manager reads and steers of its exchange.
    QvNetworkRequest::HttpMethod method() const { return QvNetworkRequest::HttpMethod(m_method); }
    bool cookieApplied() const { return m_cookieApplied; }
    void setCookieApplied(bool applied) { m_cookieApplied = applied; }
    // The request bytes: the head built for the proxy or the origin, then a POST's body.
    void buildSendData(bool proxied);
    // Starts over with a followed redirect's request, as a GET without body when `toGet`.
    void redirectTo(const QvNetworkRequest& request, bool toGet);
    // Finishes from inside get/post: the code is set now, `finished` comes from the loop.
    void finishLater(NetworkError error);

    QvSignal<> readyRead{this};
    QvSignal<> finished{this};

private:
    friend class QvNetworkConnect;

    void clearResponse();

    int m_error = NotFinished;
    std::string m_peerRefusal; // peer and reason of a PeerRefusedError
    QvByteArray m_sendData;
    QvByteArray m_buffer;
    int m_statusCode = 0;
    std::string m_statusText;
    std::string m_rawHeaders;
    std::map<std::string, std::string> m_headers;
    std::vector<std::string> m_setCookies;
    QvNetworkRequest m_request;
    bool m_cookieApplied = false;
    QvNetworkConnect* m_connect = nullptr;
    int32_t m_timeout = 30000;
    int m_redirectPolicy = RedirectSameOrigin;
    int m_maxRedirects = 5;
    int m_redirectCount = 0;
    int m_method = QvNetworkRequest::Get;
    QvByteArray m_body;
    int64_t m_maxBodySize = 0;
    int64_t m_bodyTruncateSize = 0;
    bool m_bodyTruncated = false;
    int64_t m_deadlineAtMs = 0; // monotonic time the request's deadline ends; 0 for none
    bool m_finishPending = false; // finishLater was called and `finished` is not out yet
};
