#include "QvNet/QvNetworkReply.h"

#include "QvCore/QvString.h"
#include "QvCore/QvThread.h"
#include "QvNet/QvHttpResponseDecoder.h"
#include "QvNet/QvNetworkConnect.h"

QV_META_DEFINE(QvNetworkReply, QvObject);

QvNetworkReply::QvNetworkReply(QvObject* parent)
    : QvObject(parent), m_maxBodySize(QvHttpResponseDecoder::kDefaultMaxBody)
{}

QvNetworkReply::~QvNetworkReply()
{
    close();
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

std::string QvNetworkReply::header(const std::string& name) const
{
    auto it = m_headers.find(str_toLower(name));
    return it == m_headers.end() ? std::string() : it->second;
}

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
    m_connect = nullptr;
    connection->emitFinish(UserCancelError);
}

void QvNetworkReply::setReadLimit(long bytesPerSecond)
{
    if (m_connect)
        m_connect->setReadLimit(bytesPerSecond < 0 ? 0 : bytesPerSecond);
}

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
