#pragma once
// The HTTP/1.1 client: starts requests, keeps a pool of connections per scheme, host and
// port (or per proxy), adds the headers every request needs, keeps cookies, follows
// redirects and sends requests through an HTTP proxy. get/post never fail and never emit:
// every outcome reaches the caller through the reply, from the event loop.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvMutex.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvOptional.h"
#include "QvNet/QvNetEvent.h"
#include "QvNet/QvNetworkCookieJar.h"
#include "QvNet/QvNetworkRequest.h"
#include "QvNet/QvProxyConfig.h"

#include <cstdint>
#include <string>
#include <vector>

class QvNetworkConnect;
class QvNetworkReply;

class QvNetworkAccessManager : public QvObject
{
    QV_META_DECLARE

public:
    explicit QvNetworkAccessManager(QvObject* parent = nullptr);
    ~QvNetworkAccessManager() override;

    void setMaxConnectionsPerHost(int n) { m_maxConnectionsPerHost = n; }
    int maxConnectionsPerHost() const { return m_maxConnectionsPerHost; }
    void setConnectionIdleTimeout(long ms) { m_connectionIdleTimeout = ms; }
    long connectionIdleTimeout() const { return long(m_connectionIdleTimeout); }
    void setSsl(const QvSSLConfig& config) { m_ssl = config; }
    void setProxy(const QvProxyConfig& config) { m_proxy = config; }
    const QvOptional<QvProxyConfig>& proxy() const { return m_proxy; }
    // Default body cap of the replies started afterwards (decoded bytes held unread).
    void setMaxBodySize(int64_t bytes) { m_maxBodySize = bytes; }
    int64_t maxBodySize() const { return m_maxBodySize; }
    // Default truncation size of the replies started afterwards; 0 cuts nothing.
    void setBodyTruncateSize(int64_t bytes) { m_bodyTruncateSize = bytes < 0 ? 0 : bytes; }
    int64_t bodyTruncateSize() const { return m_bodyTruncateSize; }

    QvNetworkReply* get(const QvNetworkRequest& request);
    QvNetworkReply* post(const QvNetworkRequest& request, const QvByteArray& body);
    void open(QvNetworkReply* reply, const QvNetworkRequest& request);
    bool followRedirect(QvNetworkReply* reply, const std::string& location);

    std::string hostKey(const QvNetworkRequest& request) const;
    QvNetworkConnect* findIdleConnection(const std::string& key);
    int connectionCount(const std::string& key);
    void evictIdleConnection(const std::string& key);
    void onDisconnected();

    void setCookieJarEnabled(bool on);
    bool cookieJarEnabled() const;
    void clearCookies();
    int cookieCount() const;
    std::vector<QvNetworkCookie> cookies() const;
    void saveCookies(const QvUrl& url, const std::vector<std::string>& setCookieLines);
    bool applyCookies(QvNetworkRequest& request);

private:
    QvNetworkReply* start(
        const QvNetworkRequest& request, QvNetworkRequest::HttpMethod method, const QvByteArray& body);
    bool proxyActive() const;
    bool isProxied(const QvNetworkRequest& request) const; // plain HTTP sent to the proxy
    void addProxyAuth(QvNetworkRequest& request) const;

    std::vector<QvNetworkConnect*> m_connections;
    int m_maxConnectionsPerHost = 6;
    int64_t m_connectionIdleTimeout = 30000;
    QvSSLConfig m_ssl;
    QvOptional<QvProxyConfig> m_proxy;
    QvNetworkCookieJar m_cookieJar;
    bool m_cookieJarEnabled = true;
    mutable QvMutex m_cookieMutex;
    int64_t m_maxBodySize;
    int64_t m_bodyTruncateSize = 0;
};
