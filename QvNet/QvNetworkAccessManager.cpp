/*
 * Prepares each request on a copy: length, encoding, proxy and cookie headers go in first, then
 * the reply is created and its bytes are built, and only then does open() look for a connection,
 * because a pooled one writes at once. hostKey() decides which requests may share a connection,
 * and m_connections holds each one from open() until it reports disconnected. A redirect runs much
 * the same steps again for the same reply. m_cookieMutex guards the cookie jar and its switch
 * only; the pool, the proxy and the limits have no lock here.
 */
#include "QvNet/QvNetworkAccessManager.h"

#include "QvCore/QvDateTime.h"
#include "QvNet/QvHttpRedirect.h"
#include "QvNet/QvHttpResponseDecoder.h"
#include "QvNet/QvNetworkConnect.h"
#include "QvNet/QvNetworkReply.h"

#include <algorithm>

QV_META_DEFINE(QvNetworkAccessManager, QvObject);

namespace {

// The cookie jar works in whole seconds, as cookie dates do.
int64_t cookieNowMs() { return QvDateTime::currentMSecsSinceEpoch() / 1000 * 1000; }

// A 303 turns the next request into a GET, and so does a 301 or 302 that answers a POST; 307 and
// 308 keep method and body.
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
    // Taken out of the member first: close() emits disconnected, and onDisconnected() erases from
    // m_connections, which would upset a loop over it.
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

    // An unsafe request still gets a reply, so the caller learns of it the same way as of other
    // failures.
    const bool wireSafe = copy.isWireSafe();
    const bool cookies = wireSafe && applyCookies(copy);
    auto* reply = new QvNetworkReply(this, copy, method, body, m_maxBodySize, m_bodyTruncateSize);
    if (!wireSafe) {
        reply->finishLater(QvNetworkReply::ConnectError); // never sent: it would smuggle lines
        return reply;
    }
    reply->setCookieApplied(cookies);
    reply->buildSendData(isProxied(copy));
    open(reply, reply->request());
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
    // A Proxy-Authorization the caller wrote is replaced only when the proxy settings yield
    // credentials of their own.
    request.removeRawHeader("Proxy-Authorization");
    request.setRawHeader("Proxy-Authorization", auth);
}

void QvNetworkAccessManager::open(QvNetworkReply* reply, const QvNetworkRequest& request)
{
    const std::string key = hostKey(request);
    const std::string& scheme = request.url().scheme();
    // With a proxy the socket goes to it over plain HTTP in both cases; TLS to an https target
    // starts later, inside the tunnel.
    const bool tunnel = proxyActive() && scheme == "https";
    std::string address = request.url().url();
    if (proxyActive() && (scheme == "http" || tunnel))
        address = "http://" + m_proxy->host + ":" + std::to_string(m_proxy->port);

    if (QvNetworkConnect* idle = findIdleConnection(key)) {
        idle->attach(reply);
        idle->reopen();
        // Comes after reopen(), which clears the close flag through resetConnection(); in the
        // other order a request's "Connection: close" would be forgotten.
        idle->updateRequestKeepAlive(request);
        return;
    }
    auto* c = new QvNetworkConnect(this, key);
    c->setSslConfig(m_ssl);
    c->attach(reply);
    c->updateRequestKeepAlive(request);
    if (tunnel)
        c->setTunnel(request.url().host(), request.url().port(), makeProxyAuthHeader(m_proxy.value()));
    // On failure open() has already detached the reply and scheduled its ConnectError, so only the
    // unused connection is left to drop.
    if (!c->open(address)) {
        c->deleteLater();
        return;
    }
    ::connect(&c->disconnected, this, &QvNetworkAccessManager::onDisconnected);
    // Listed while still busy; findIdleConnection() passes over it as long as it has a reply.
    m_connections.push_back(c);
}

// Returning false leaves the reply on its connection, and QvNetworkConnect::applyStep() then
// finishes it with HttpError.
bool QvNetworkAccessManager::followRedirect(QvNetworkReply* reply, const std::string& location)
{
    if (reply->redirectPolicy() == QvNetworkReply::RedirectNone || reply->redirectCount() >= reply->maxRedirects())
        return false;
    const QvUrl from = reply->request().url();
    const std::string target = QvHttpRedirect::resolveLocation(from, location);
    if (target.empty() || !QvHttpRedirect::isAllowed(reply->redirectPolicy(), from, target))
        return false;
    const QvUrl to(target);
    QvNetworkRequest request = reply->request();
    request.setUrl(to);
    const bool toGet = isRedirectToGet(reply->httpStatusCode(), reply->method());
    // Credentials meant for the first origin do not travel to another one; the jar's cookies
    // are chosen again for the new target.
    if (QvHttpRedirect::crossesOrigin(from, to))
        request.removeRawHeader("Authorization");
    // A Cookie the caller wrote survives on the same origin, and applyCookies() then leaves it
    // alone; one from the jar is dropped on either kind of redirect.
    if (QvHttpRedirect::crossesOrigin(from, to) || reply->cookieApplied())
        request.removeRawHeader("Cookie");
    reply->setCookieApplied(false);
    if (toGet) {
        // The GET carries no body, so no header may describe one.
        request.removeRawHeader("Content-Length");
        request.removeRawHeader("Content-Type");
    }
    request.removeRawHeader("Proxy-Authorization"); // never into a tunnel or to an origin
    // Comes back only for plain HTTP through the proxy; a tunnel sends its credentials in the
    // CONNECT.
    addProxyAuth(request);
    if (!request.isWireSafe())
        return false;

    const bool cookies = applyCookies(request);
    reply->redirectTo(request, toGet);
    reply->setCookieApplied(cookies);
    reply->buildSendData(isProxied(reply->request()));
    // Released before open(), so that the next hop can reuse this very connection when the host
    // key stays the same.
    if (QvNetworkConnect* old = reply->connect())
        old->releaseForRedirect();
    open(reply, reply->request());
    return true;
}

QvNetworkConnect* QvNetworkAccessManager::findIdleConnection(const std::string& key)
{
    for (QvNetworkConnect* c : m_connections)
        if (c->hostKey() == key && !c->reply() && !c->isClosed())
            return c;
    return nullptr;
}

int QvNetworkAccessManager::connectionCount(const std::string& key)
{
    return int(std::count_if(
        m_connections.begin(), m_connections.end(), [&](QvNetworkConnect* c) { return c->hostKey() == key; }));
}

void QvNetworkAccessManager::evictIdleConnection(const std::string& key)
{
    QvNetworkConnect* oldest = nullptr;
    for (QvNetworkConnect* c : m_connections)
        if (c->hostKey() == key && !c->reply() && !c->isClosed()
            && (!oldest || c->lastActiveNs() < oldest->lastActiveNs()))
            oldest = c;
    // Closed after the loop, because onDisconnected() erases from the list being walked.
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
    // Deleted later, since the signal comes from inside one of the connection's own methods.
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
    // Asked again under the lock: the switch may have changed since storeHead() looked.
    if (m_cookieJarEnabled)
        m_cookieJar.saveFromResponse(url, setCookieLines, cookieNowMs());
}

// True only when the jar supplied the header; on false the request is unchanged. A Cookie header
// already present wins over the jar.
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
