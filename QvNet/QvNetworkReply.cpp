/*
 * Keeps the state of one HTTP exchange and announces its end. The error code is the gate:
 * emitFinish and finishLater do nothing once it has left NotFinished, and redirectTo resets it for
 * the next hop. buildSendData composes the outgoing bytes from the current request and body, so it
 * has to run again after a redirect.
 */
#include "QvNet/QvNetworkReply.h"

#include "QvCore/QvPlatform.h"
#include "QvCore/QvString.h"
#include "QvCore/QvThread.h"
#include "QvNet/QvHttpResponseDecoder.h"
#include "QvNet/QvNetworkConnect.h"

QV_META_DEFINE(QvNetworkReply, QvObject);

QvNetworkReply::QvNetworkReply(QvObject* parent)
    : QvObject(parent), m_maxBodySize(QvHttpResponseDecoder::kDefaultMaxBody)
{}

QvNetworkReply::QvNetworkReply(QvObject* parent, const QvNetworkRequest& request, QvNetworkRequest::HttpMethod method,
    const QvByteArray& body, int64_t maxBodySize, int64_t bodyTruncateSize)
    : QvObject(parent), m_request(request), m_method(method), m_maxBodySize(maxBodySize)
{
    if (method == QvNetworkRequest::Post)
        m_body = body;
    setBodyTruncateSize(bodyTruncateSize);
    // The deadline is fixed at construction and redirectTo leaves it alone, so followed hops use
    // up the same time.
    if (request.deadline() > 0)
        m_deadlineAtMs = QvPlatform::getTickCountMs() + request.deadline();
}

void QvNetworkReply::buildSendData(bool proxied)
{
    const auto method = QvNetworkRequest::HttpMethod(m_method);
    const std::string head = m_request.buildHttpHeader(method, proxied);
    m_sendData = QvByteArray(head.data(), int(head.size()));
    if (method == QvNetworkRequest::Post)
        m_sendData.append(m_body);
}

void QvNetworkReply::redirectTo(const QvNetworkRequest& request, bool toGet)
{
    m_redirectCount++;
    if (toGet) {
        m_method = QvNetworkRequest::Get;
        m_body.clear();
    }
    clearResponse();
    m_error = NotFinished;
    m_request = request;
    // The kept POST body goes out again, so the new request must state its length.
    if (m_method == QvNetworkRequest::Post)
        m_request.setHeader(QvNetworkRequest::ContentLengthHeader, std::to_string(m_body.size()));
}

QvNetworkReply::~QvNetworkReply()
{
    close();
    // When finishLater's callback has not run yet, the signal goes out here so that listeners
    // still hear of the end.
    if (m_finishPending) {
        m_finishPending = false;
        finished.emit();
    }
}

std::string QvNetworkReply::errorString() const
{
    switch (m_error) {
    case NoError: return "NoError";
    case ConnectError: return "ConnectError";
    case HttpError: return "HttpError " + std::to_string(m_statusCode);
    case TimeOutError: return "TimeOutError";
    case UserCancelError: return "UserCancelError";
    case ContentEncodingError: return "ContentEncodingError";
    case BodyTooLargeError: return "BodyTooLargeError";
    case PeerRefusedError: return "PeerRefusedError " + m_peerRefusal;
    default: return "UnknownError";
    }
}

// The name is lowered before the lookup, so keys must be stored in lower case. A missing header
// and an empty one look the same.
std::string QvNetworkReply::header(const std::string& name) const
{
    auto it = m_headers.find(str_toLower(name));
    return it == m_headers.end() ? std::string() : it->second;
}

// The swap empties the buffer without copying, so the next call returns only what arrived since.
QvByteArray QvNetworkReply::readAll()
{
    QvByteArray out;
    out.swap(m_buffer);
    return out;
}

void QvNetworkReply::close()
{
    if (!m_connect)
        return;
    QvNetworkConnect* connection = m_connect;
    // Cleared before the call, so that a nested close() returns at the check above.
    m_connect = nullptr;
    connection->emitFinish(UserCancelError);
}

void QvNetworkReply::setReadLimit(long bytesPerSecond)
{
    if (m_connect)
        m_connect->setReadLimit(bytesPerSecond < 0 ? 0 : bytesPerSecond);
}

// Switching on lifts only RedirectNone to RedirectAny; a stricter policy already set, such as
// RedirectSameOrigin, stays.
void QvNetworkReply::setFollowRedirects(bool on)
{
    if (!on)
        m_redirectPolicy = RedirectNone;
    else if (m_redirectPolicy == RedirectNone)
        m_redirectPolicy = RedirectAny;
}

void QvNetworkReply::emitFinish(NetworkError error)
{
    if (m_error != NotFinished)
        return;
    // Set before the signal, so a slot sees the reply as finished and a nested call returns early.
    m_error = error;
    finished.emit();
}

void QvNetworkReply::finishLater(NetworkError error)
{
    if (m_error != NotFinished)
        return;
    m_error = error;
    m_finishPending = true;
    runOnObject(guardPointer(), [this] {
        if (!m_finishPending)
            return;
        // Cleared before emitting: if a slot destroys the reply, the destructor must not emit a
        // second time.
        m_finishPending = false;
        finished.emit();
    });
}

void QvNetworkReply::clearResponse()
{
    m_buffer.clear();
    m_statusCode = 0;
    m_statusText.clear();
    m_rawHeaders.clear();
    m_headers.clear();
    m_setCookies.clear();
    m_bodyTruncated = false;
}
