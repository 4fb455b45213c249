#include "QvNet/QvNetworkAccessManager.h"

#include "QvCore/QvDateTime.h"
#include "QvCore/QvPlatform.h"
#include "QvNet/QvHttpRedirect.h"
#include "QvNet/QvHttpResponseDecoder.h"
#include "QvNet/QvNetworkConnect.h"
#include "QvNet/QvNetworkReply.h"

#include <algorithm>

QV_META_DEFINE(QvNetworkAccessManager, QvObject);

namespace {

// The cookie jar works in whole seconds, as cookie dates do.
int64_t cookieNowMs() { return QvDateTime::currentMSecsSinceEpoch() / 1000 * 1000; }

bool isRedirectToGet(int status, int method)
{
    return status == 303 || (status != 307 && status != 308 && method == QvNetworkRequest::Post);
}

} // namespace

QvNetworkAccessManager::QvNetworkAccessManager(QvObject* parent)
    : QvObject(parent), m_maxBodySize(QvHttpResponseDecoder::kDefaultMaxBody)
{}

QvNetworkAccessManager::~QvNetworkAccessManager()
{
    std::vector<QvNetworkConnect*> connections;
    connections.swap(m_connections);
    for (QvNetworkConnect* c : connections)
        c->close();
}

bool QvNetworkAccessManager::proxyActive() const { return m_proxy.isSome() && !m_proxy->host.empty(); }

std::string QvNetworkAccessManager::hostKey(const QvNetworkRequest& request) const
{
    const QvUrl& url = request.url();
    const std::string& scheme = url.scheme();
    if (proxyActive() && scheme == "http")
        return "proxy-http://" + m_proxy->host + ":" + std::to_string(m_proxy->port);
    if (proxyActive() && scheme == "https")
        return "proxy-https://" + m_proxy->host + ":" + std::to_string(m_proxy->port) + "/" + url.host() + ":"
            + std::to_string(url.port());
    std::string key = scheme + "://" + url.host();
    if ((scheme == "https" && url.port() != 443) || (scheme == "http" && url.port() != 80))
        key += ":" + std::to_string(url.port());
    return key;
}

QvNetworkReply* QvNetworkAccessManager::get(const QvNetworkRequest& request)
{
    return start(request, QvNetworkRequest::Get, QvByteArray());
}

QvNetworkReply* QvNetworkAccessManager::post(const QvNetworkRequest& request, const QvByteArray& body)
{
    return start(request, QvNetworkRequest::Post, body);
}

QvNetworkReply* QvNetworkAccessManager::start(
    const QvNetworkRequest& request, QvNetworkRequest::HttpMethod method, const QvByteArray& body)
{
    QvNetworkRequest copy = request;
    if (method == QvNetworkRequest::Post) {
        // One Content-Length on the wire, whatever case the caller wrote its own in.
        copy.removeRawHeader("Content-Length");
        copy.setHeader(QvNetworkRequest::ContentLengthHeader, std::to_string(body.size()));
    }
    addProxyAuth(copy);
    if (!copy.hasRawHeader("Accept-Encoding", false))
        copy.setHeader(QvNetworkRequest::AcceptEncodingHeader, "gzip, deflate");

    auto* reply = new QvNetworkReply(this);
    reply->m_request = copy;
    reply->m_method = method;
    if (method == QvNetworkRequest::Post)
        reply->m_body = body;
    reply->m_maxBodySize = m_maxBodySize;
    reply->m_bodyTruncateSize = m_bodyTruncateSize;
    if (copy.deadline() > 0)
        reply->m_deadlineAtMs = QvPlatform::getTickCountMs() + copy.deadline();
    if (!reply->m_request.isWireSafe()) {
        reply->finishLater(QvNetworkReply::ConnectError); // never sent: it would smuggle lines
        return reply;
    }
    reply->m_cookieApplied = applyCookies(reply->m_request);
    setSendData(reply);
    open(reply, reply->m_request);
    return reply;
}

bool QvNetworkAccessManager::isProxied(const QvNetworkRequest& request) const
{
    return proxyActive() && request.url().scheme() == "http";
}

void QvNetworkAccessManager::addProxyAuth(QvNetworkRequest& request) const
{
    if (!isProxied(request))
        return;
    std::string auth = makeProxyAuthHeader(m_proxy.value());
    if (auth.empty())
        return;
    request.removeRawHeader("Proxy-Authorization");
    request.setRawHeader("Proxy-Authorization", auth);
}

void QvNetworkAccessManager::setSendData(QvNetworkReply* reply)
{
    const bool proxied = isProxied(reply->m_request);
    auto method = QvNetworkRequest::HttpMethod(reply->m_method);
    std::string head = reply->m_request.buildHttpHeader(method, proxied);
    reply->m_sendData = QvByteArray(head.data(), int(head.size()));
    if (method == QvNetworkRequest::Post)
        reply->m_sendData.append(reply->m_body);
}

void QvNetworkAccessManager::open(QvNetworkReply* reply, const QvNetworkRequest& request)
{
    const std::string key = hostKey(request);
    const std::string& scheme = request.url().scheme();
    const bool tunnel = proxyActive() && scheme == "https";
    std::string address = request.url().url();
    if (proxyActive() && (scheme == "http" || tunnel))
        address = "http://" + m_proxy->host + ":" + std::to_string(m_proxy->port);

    if (QvNetworkConnect* idle = findIdleConnection(key)) {
        idle->attach(reply);
        idle->reopen();
        idle->updateRequestKeepAlive(request);
        return;
    }
    auto* c = new QvNetworkConnect(this);
    c->setSslConfig(m_ssl);
    c->attach(reply);
    c->m_hostKey = key;
    c->updateRequestKeepAlive(request);
    if (tunnel) {
        c->m_tunnel = true;
        c->m_tunnelState = 1;
        c->m_tunnelHost = request.url().host();
        c->m_tunnelPort = request.url().port();
        c->m_tunnelAuth = makeProxyAuthHeader(m_proxy.value());
    }
    if (!c->open(address)) {
        c->deleteLater();
        return;
    }
    ::connect(&c->disconnected, this, &QvNetworkAccessManager::onDisconnected);
    m_connections.push_back(c);
}

bool QvNetworkAccessManager::followRedirect(QvNetworkReply* reply, const std::string& location)
{
    if (reply->m_redirectPolicy == QvNetworkReply::RedirectNone || reply->m_redirectCount >= reply->m_maxRedirects)
        return false;
    const QvUrl from = reply->m_request.url();
    const std::string target = QvHttpRedirect::resolveLocation(from, location);
    if (target.empty() || !QvHttpRedirect::isAllowed(reply->m_redirectPolicy, from, target))
        return false;
    const QvUrl to(target);
    QvNetworkRequest request = reply->m_request;
    request.setUrl(to);
    const bool toGet = isRedirectToGet(reply->m_statusCode, reply->m_method);
    if (QvHttpRedirect::crossesOrigin(from, to)) {
        // Credentials meant for the first origin do not travel to another one.
        request.removeRawHeader("Authorization");
        request.removeRawHeader("Cookie");
        reply->m_cookieApplied = false;
    }
    if (reply->m_cookieApplied) {
        request.removeRawHeader("Cookie");
        reply->m_cookieApplied = false;
    }
    if (toGet) {
        request.removeRawHeader("Content-Length");
        request.removeRawHeader("Content-Type");
    }
    request.removeRawHeader("Proxy-Authorization"); // never into a tunnel or to an origin
    addProxyAuth(request);
    if (!request.isWireSafe())
        return false;

    reply->m_redirectCount++;
    if (toGet) {
        reply->m_method = QvNetworkRequest::Get;
        reply->m_body.clear();
    }
    reply->clearResponse();
    reply->m_error = QvNetworkReply::NotFinished;
    reply->m_request = request;
    reply->m_cookieApplied = applyCookies(reply->m_request);
    if (reply->m_method == QvNetworkRequest::Post)
        reply->m_request.setHeader(QvNetworkRequest::ContentLengthHeader, std::to_string(reply->m_body.size()));
    setSendData(reply);
    if (QvNetworkConnect* old = reply->m_connect)
        old->releaseForRedirect();
    open(reply, reply->m_request);
    return true;
}

QvNetworkConnect* QvNetworkAccessManager::findIdleConnection(const std::string& key)
{
    for (QvNetworkConnect* c : m_connections)
        if (c->m_hostKey == key && !c->m_reply && !c->m_closed)
            return c;
    return nullptr;
}

int QvNetworkAccessManager::connectionCount(const std::string& key)
{
    return int(std::count_if(
        m_connections.begin(), m_connections.end(), [&](QvNetworkConnect* c) { return c->m_hostKey == key; }));
}

void QvNetworkAccessManager::evictIdleConnection(const std::string& key)
{
    QvNetworkConnect* oldest = nullptr;
    for (QvNetworkConnect* c : m_connections)
        if (c->m_hostKey == key && !c->m_reply && !c->m_closed
            && (!oldest || c->m_lastActiveMs < oldest->m_lastActiveMs))
            oldest = c;
    if (oldest)
        oldest->close();
}

void QvNetworkAccessManager::onDisconnected()
{
    auto* c = dynamic_cast<QvNetworkConnect*>(sender());
    auto it = std::find(m_connections.begin(), m_connections.end(), c);
    if (!c || it == m_connections.end())
        return;
    m_connections.erase(it);
    c->deleteLater();
}

void QvNetworkAccessManager::setCookieJarEnabled(bool on)
{
    QvMutexLocker lock(&m_cookieMutex);
    m_cookieJarEnabled = on;
}

bool QvNetworkAccessManager::cookieJarEnabled() const
{
    QvMutexLocker lock(&m_cookieMutex);
    return m_cookieJarEnabled;
}

void QvNetworkAccessManager::clearCookies()
{
    QvMutexLocker lock(&m_cookieMutex);
    m_cookieJar.clear();
}

int QvNetworkAccessManager::cookieCount() const
{
    QvMutexLocker lock(&m_cookieMutex);
    return int(m_cookieJar.cookies().size());
}

std::vector<QvNetworkCookie> QvNetworkAccessManager::cookies() const
{
    QvMutexLocker lock(&m_cookieMutex);
    return m_cookieJar.cookies();
}

void QvNetworkAccessManager::saveCookies(const QvUrl& url, const std::vector<std::string>& setCookieLines)
{
    if (setCookieLines.empty())
        return;
    QvMutexLocker lock(&m_cookieMutex);
    if (m_cookieJarEnabled)
        m_cookieJar.saveFromResponse(url, setCookieLines, cookieNowMs());
}

bool QvNetworkAccessManager::applyCookies(QvNetworkRequest& request)
{
    if (request.hasRawHeader("Cookie", false))
        return false;
    std::string value;
    {
        QvMutexLocker lock(&m_cookieMutex);
        if (m_cookieJarEnabled)
            value = m_cookieJar.headerFor(request.url(), cookieNowMs());
    }
    if (value.empty())
        return false;
    request.setRawHeader("Cookie", value);
    return true;
}
