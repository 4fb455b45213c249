// The HTTP client against servers other than the origin: redirects across origins, an
// HTTP proxy (tinyproxy and a scripted one), TLS origins (openssl s_server) and Python's
// HTTP/1.0 server.
#include "HttpClientTestSupport.h"
#include "NetTestPeers.h"
#include "QvNet/QvNetworkAccessManager.h"
#include "QvNet/QvNetworkConnect.h"
#include "QvNet/QvProxyConfig.h"
#include "RawHttpPeer.h"
#include "tests/common/QvTestServers.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

bool hasLine(const std::string& request, const std::string& line)
{
    return request.find("\r\n" + line + "\r\n") != std::string::npos;
}

bool hasHeader(const std::string& request, const std::string& name)
{
    return request.find("\r\n" + name + ":") != std::string::npos;
}

TEST(QvHttpRedirectFollow, CredentialsStayWithTheirOrigin)
{
    RawHttpPeer a, b;
    a.add("HTTP/1.1 302 Found\r\nLocation: " + b.url("/landed") + "\r\nContent-Length: 0\r\n\r\n");
    b.add("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    QvNetworkAccessManager nam;
    QvNetworkRequest req(a.url("/start"));
    req.setRawHeader("Authorization", "Bearer secret");
    req.setRawHeader("cookie", "session=1");
    req.setRawHeader("Proxy-Authorization", "Basic eDp5");
    req.setRawHeader("X-Other", "kept");
    QvNetworkReply* reply = nam.get(req);
    reply->setRedirectPolicy(QvNetworkReply::RedirectAny);
    ReplyWatch w(reply);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError);
    ASSERT_EQ(a.requests().size(), 1u);
    ASSERT_EQ(b.requests().size(), 1u);
    const std::string first = a.requests()[0];
    const std::string second = b.requests()[0];
    EXPECT_TRUE(hasLine(first, "Authorization: Bearer secret")) << first;
    EXPECT_EQ(second.rfind("GET /landed HTTP/1.1\r\n", 0), 0u) << second;
    for (const char* name : {"Authorization", "cookie", "Cookie", "Proxy-Authorization"})
        EXPECT_FALSE(hasHeader(second, name)) << name << " in " << second;
    EXPECT_TRUE(hasLine(second, "X-Other: kept")) << second;
}

TEST(QvHttpRedirectFollow, SameOriginKeepsCredentialsAndMethodRules)
{
    RawHttpPeer a;
    a.add("HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
    a.add("HTTP/1.1 302 Found\r\nLocation: /get\r\nContent-Length: 0\r\n\r\n");
    a.add("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    QvNetworkAccessManager nam;
    QvNetworkRequest req(a.url("/start"));
    req.setRawHeader("Authorization", "Bearer secret");
    req.setHeader(QvNetworkRequest::ContentTypeHeader, "text/plain");
    ReplyWatch w(nam.post(req, QvByteArray("body!", 5)));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError);
    EXPECT_EQ(w.reply->redirectCount(), 2);
    auto requests = a.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].rfind("POST /again HTTP/1.1\r\n", 0), 0u) << requests[1];
    EXPECT_TRUE(hasLine(requests[1], "Content-Length: 5")) << requests[1];
    EXPECT_EQ(requests[1].substr(requests[1].size() - 5), "body!");
    EXPECT_TRUE(hasLine(requests[1], "Authorization: Bearer secret"));
    EXPECT_EQ(requests[2].rfind("GET /get HTTP/1.1\r\n", 0), 0u) << requests[2];
    EXPECT_FALSE(hasHeader(requests[2], "Content-Length")) << requests[2];
    EXPECT_FALSE(hasHeader(requests[2], "Content-Type")) << requests[2];
    EXPECT_TRUE(hasLine(requests[2], "Authorization: Bearer secret"));
    EXPECT_EQ(a.connections(), 1);
}

TEST(QvHttpRedirectFollow, PolicyAndHopLimit)
{
    RawHttpPeer a, b;
    for (int i = 0; i < 6; ++i)
        a.add("HTTP/1.1 301 Moved\r\nLocation: /hop" + std::to_string(i) + "\r\nContent-Length: 3\r\n\r\nhop");
    QvNetworkAccessManager nam;
    ReplyWatch w(nam.get(QvNetworkRequest(a.url("/"))));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::HttpError);
    EXPECT_EQ(w.reply->redirectCount(), 5);
    EXPECT_EQ(w.body, "hop"); // the last 3xx body stays readable

    // The default policy stays on the origin: another port is not followed.
    a.add("HTTP/1.1 302 Found\r\nLocation: " + b.url("/") + "\r\nContent-Length: 0\r\n\r\n");
    ReplyWatch other(nam.get(QvNetworkRequest(a.url("/"))));
    ASSERT_TRUE(other.wait());
    EXPECT_EQ(other.reply->errorString(), "HttpError 302");
    EXPECT_TRUE(b.requests().empty());
}

TEST(QvHttpRedirectFollow, CookiesOfTheRedirectAreSentOnward)
{
    RawHttpPeer a;
    a.add("HTTP/1.1 302 Found\r\nSet-Cookie: step=1; Path=/\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n");
    a.add("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    QvNetworkAccessManager nam;
    ReplyWatch w(nam.get(QvNetworkRequest(a.url("/"))));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError);
    ASSERT_EQ(a.requests().size(), 2u);
    EXPECT_TRUE(hasLine(a.requests()[1], "Cookie: step=1")) << a.requests()[1];
}

// A scripted proxy shows the bytes the client sends it.
TEST(QvHttpProxy, PlainRequestsUseAbsoluteFormAndTunnelsSendConnect)
{
    RawHttpPeer proxy;
    proxy.add("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true); // the peer serves one connection at a time
    proxy.add("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", true);
    QvNetworkAccessManager nam;
    nam.setProxy(QvProxyConfig::fromUrl("http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(proxy.port())));
    const std::string auth = makeProxyAuthHeader(nam.proxy().value());
    EXPECT_EQ(auth, "Basic dXNAZXI6cDpzcw=="); // us@er:p:ss

    QvNetworkRequest plain(std::string("http://origin.test/x?q=1"));
    EXPECT_EQ(nam.hostKey(plain), "proxy-http://127.0.0.1:" + std::to_string(proxy.port()));
    ReplyWatch w(nam.get(plain));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError);
    ASSERT_EQ(proxy.requests().size(), 1u);
    const std::string sent = proxy.requests()[0];
    EXPECT_EQ(sent.rfind("GET http://origin.test/x?q=1 HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_TRUE(hasLine(sent, "Proxy-Authorization: " + auth)) << sent;

    QvNetworkRequest secure(std::string("https://origin.test/"));
    EXPECT_EQ(nam.hostKey(secure), "proxy-https://127.0.0.1:" + std::to_string(proxy.port()) + "/origin.test:443");
    ReplyWatch t(nam.get(secure));
    ASSERT_TRUE(t.wait());
    EXPECT_EQ(t.errorAtFinish, QvNetworkReply::ConnectError);
    EXPECT_EQ(t.reply->httpStatusCode(), 0);
    ASSERT_EQ(proxy.requests().size(), 2u);
    EXPECT_EQ(proxy.requests()[1],
        "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n"
        "Proxy-Authorization: "
            + auth + "\r\n\r\n");
}

// Records the peers a request's check is shown, and refuses those on the listed ports.
struct PeerLog
{
    std::vector<QvNetworkPeer> seen;
    std::vector<int> refusedPorts;
    std::string reason;

    QvNetworkPeerCheck check()
    {
        return [this](const QvNetworkPeer& peer, std::string* why) {
            seen.push_back(peer);
            if (std::find(refusedPorts.begin(), refusedPorts.end(), peer.port) == refusedPorts.end())
                return true;
            *why = reason;
            return false;
        };
    }
    std::string list() const
    {
        std::string out;
        for (const auto& p : seen)
            out += p.host + "=" + p.address + ":" + std::to_string(p.port) + (p.viaProxy ? " proxy" : "") + ";";
        return out;
    }
};

TEST(QvHttpPeerCheck, EveryHopIsCheckedBeforeItsRequestGoesOut)
{
    RawHttpPeer a, b;
    const std::string ports = std::to_string(a.port()) + ", " + std::to_string(b.port());
    a.add("HTTP/1.1 302 Found\r\nLocation: " + b.url("/inside") + "\r\nContent-Length: 0\r\n\r\n");
    b.add("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
    QvNetworkAccessManager nam;
    PeerLog log;
    log.refusedPorts = {b.port()};
    log.reason = "loopback";
    QvNetworkRequest req("http://localhost:" + std::to_string(a.port()) + "/start");
    req.setPeerCheck(log.check());
    QvNetworkReply* reply = nam.get(req);
    reply->setRedirectPolicy(QvNetworkReply::RedirectAny);
    ReplyWatch w(reply);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::PeerRefusedError);
    EXPECT_EQ(
        reply->errorString(), "PeerRefusedError 127.0.0.1:" + std::to_string(b.port()) + " (127.0.0.1): loopback");
    // The name resolved as the server saw it, and the redirect's target on its own.
    EXPECT_EQ(log.list(),
        "localhost=127.0.0.1:" + std::to_string(a.port()) + ";127.0.0.1=127.0.0.1:" + std::to_string(b.port()) + ";")
        << ports;
    EXPECT_EQ(a.requests().size(), 1u);
    EXPECT_TRUE(b.requests().empty()) << "nothing was sent to the refused peer";
    EXPECT_TRUE(w.body.empty());
    EXPECT_EQ(nam.connectionCount(nam.hostKey(QvNetworkRequest(b.url("/")))), 0) << "never pooled";

    // The first hop alike: the server gets nothing.
    PeerLog all;
    all.refusedPorts = {a.port()};
    QvNetworkRequest first(a.url("/"));
    first.setPeerCheck(all.check());
    ReplyWatch refused(nam.get(first));
    ASSERT_TRUE(refused.wait());
    EXPECT_EQ(refused.reply->errorString(), "PeerRefusedError 127.0.0.1:" + std::to_string(a.port()) + " (127.0.0.1)");
    EXPECT_EQ(a.requests().size(), 1u);
}

TEST(QvHttpPeerCheck, PooledConnectionsAreCheckedForEachRequest)
{
    RawHttpPeer a;
    a.add("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
    a.add("HTTP/1.1 302 Found\r\nLocation: /two\r\nContent-Length: 0\r\n\r\n");
    a.add("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo");
    QvNetworkAccessManager nam;
    PeerLog log;
    QvNetworkRequest req(a.url("/"));
    req.setPeerCheck(log.check());
    ReplyWatch one(nam.get(req));
    ASSERT_TRUE(one.wait());
    EXPECT_EQ(one.body, "one");

    PeerLog refusing;
    refusing.refusedPorts = {a.port()};
    QvNetworkRequest refusedReq(a.url("/"));
    refusedReq.setPeerCheck(refusing.check());
    QvNetworkReply* refused = nam.get(refusedReq);
    ReplyWatch r(refused);
    EXPECT_EQ(r.finishes, 0) << "get never emits";
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(r.errorAtFinish, QvNetworkReply::PeerRefusedError);
    EXPECT_EQ(refusing.seen.size(), 1u);
    EXPECT_EQ(a.requests().size(), 1u) << "nothing was sent on the pooled connection";

    // The connection stays pooled for a request that accepts it; a same-origin redirect on
    // it is checked again.
    ReplyWatch two(nam.get(req));
    ASSERT_TRUE(two.wait());
    EXPECT_EQ(two.errorAtFinish, QvNetworkReply::NoError) << two.reply->errorString();
    EXPECT_EQ(two.body, "two");
    const std::string address = "127.0.0.1=127.0.0.1:" + std::to_string(a.port()) + ";";
    EXPECT_EQ(log.list(), address + address + address);
    EXPECT_EQ(a.connections(), 1);
}

TEST(QvHttpPeerCheck, AddressesComeInTheirShortFormAndProxiesSaySo)
{
    // An IPv4-mapped IPv6 address reaches an IPv4 server; the check sees the IPv4 address.
    RawHttpPeer a;
    a.add("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv4");
    QvNetworkAccessManager nam;
    PeerLog mapped;
    QvNetworkRequest req("http://[::ffff:127.0.0.1]:" + std::to_string(a.port()) + "/");
    req.setPeerCheck(mapped.check());
    ReplyWatch w(nam.get(req));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError) << w.reply->errorString();
    ASSERT_EQ(mapped.seen.size(), 1u);
    EXPECT_EQ(mapped.seen[0].address, "127.0.0.1");

    // A server on both families, reached over IPv6 loopback.
    QvTestTempDir scratch("peer6");
    const std::string dir = scratch.path();
    qvTestWriteFile(dir + "/file.txt", "v6\n");
    auto server = QvTestServers::launch(
        [&](int port) {
            return std::vector<std::string>{
                "/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "::", "--directory", dir};
        },
        dir + "/http.server.out");
    ASSERT_TRUE(server);
    const int port = server->port();
    PeerLog six;
    QvNetworkRequest six6("http://[::1]:" + std::to_string(port) + "/file.txt");
    six6.setPeerCheck(six.check());
    ReplyWatch v6(nam.get(six6));
    ASSERT_TRUE(v6.wait());
    EXPECT_EQ(v6.body, "v6\n") << v6.reply->errorString();
    ASSERT_EQ(six.seen.size(), 1u);
    EXPECT_EQ(six.seen[0].address, "::1");
    EXPECT_EQ(six.seen[0].port, port);
    six.refusedPorts = {port};
    ReplyWatch refused6(nam.get(six6));
    ASSERT_TRUE(refused6.wait());
    EXPECT_EQ(refused6.reply->errorString(), "PeerRefusedError [::1]:" + std::to_string(port) + " ([::1])");

    // Through a proxy the check is shown the proxy, which resolves the name itself.
    RawHttpPeer proxy;
    proxy.add("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    QvNetworkAccessManager proxied;
    proxied.setProxy(QvProxyConfig::fromUrl("http://127.0.0.1:" + std::to_string(proxy.port())));
    PeerLog viaProxy;
    viaProxy.refusedPorts = {proxy.port()};
    for (const char* url : {"http://origin.test/", "https://origin.test/"}) {
        QvNetworkRequest through{std::string(url)};
        through.setPeerCheck(viaProxy.check());
        ReplyWatch p(proxied.get(through));
        ASSERT_TRUE(p.wait()) << url;
        EXPECT_EQ(p.errorAtFinish, QvNetworkReply::PeerRefusedError) << url;
    }
    const std::string seen = "origin.test=127.0.0.1:" + std::to_string(proxy.port()) + " proxy;";
    EXPECT_EQ(viaProxy.list(), seen + seen);
    EXPECT_TRUE(proxy.requests().empty()) << "not even a CONNECT was sent";
}

class RealServers : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static const QvTestTempDir scratch("servers"); // kept while the servers may still write
        s_dir = scratch.path();
        ::mkdir((s_dir + "/www").c_str(), 0755);
        qvTestWriteFile(s_dir + "/www/hello.txt", "hello\n");
        ::mkdir((s_dir + "/plain").c_str(), 0755);
        s_plainProxy = QvTestServers::tinyproxy(s_dir + "/plain").release();
        ::mkdir((s_dir + "/auth").c_str(), 0755);
        s_authProxy = QvTestServers::tinyproxy(s_dir + "/auth", "qv", "pw").release();
        const TestCerts& certs = testCerts();
        ::mkdir((s_dir + "/tls").c_str(), 0755);
        ::mkdir((s_dir + "/tls-other").c_str(), 0755);
        qvTestWriteFile(s_dir + "/tls/page", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nover tls\n");
        s_tls = QvTestServers::opensslHttpServer(s_dir + "/tls", certs.serverCertFile, certs.serverKeyFile).release();
        if (s_tls)
            s_nginx = QvTestServers::nginx(s_dir,
                "location = /to-tls { return 302 https://localhost:" + std::to_string(s_tls->port()) + "/page; }")
                          .release();
        if (s_nginx)
            qvTestWriteFile(s_dir + "/tls/down",
                "HTTP/1.0 302 Found\r\nLocation: " + s_nginx->url("/hello.txt") + "\r\nContent-Length: 0\r\n\r\n");
        s_tlsOther =
            QvTestServers::opensslHttpServer(s_dir + "/tls-other", certs.otherCertFile, certs.otherKeyFile).release();
        ::mkdir((s_dir + "/py").c_str(), 0755);
        qvTestWriteFile(s_dir + "/py/file.txt", "from python\n");
        s_python = QvTestServers::pythonHttpServer(s_dir + "/py").release();
    }
    static void TearDownTestSuite()
    {
        for (QvTestServer** s : {&s_nginx, &s_plainProxy, &s_authProxy, &s_tls, &s_tlsOther, &s_python}) {
            delete *s;
            *s = nullptr;
        }
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_nginx && s_plainProxy && s_authProxy && s_tls && s_tlsOther && s_python)
            << "a server did not start; see " << s_dir;
    }

    static QvProxyConfig proxyOf(
        const QvTestServer* server, const std::string& user = "", const std::string& password = "")
    {
        QvProxyConfig p;
        p.host = "127.0.0.1";
        p.port = server->port();
        p.user = user;
        p.password = password;
        return p;
    }
    static QvSSLConfig trustTestCa()
    {
        QvSSLConfig ssl;
        ssl.ca = testCerts().ca;
        return ssl;
    }
    static std::string tlsUrl(const QvTestServer* server, const std::string& path, const std::string& scheme = "https")
    {
        return scheme + "://localhost:" + std::to_string(server->port()) + path;
    }

    static inline std::string s_dir;
    static inline QvTestServer* s_nginx = nullptr;
    static inline QvTestServer* s_plainProxy = nullptr;
    static inline QvTestServer* s_authProxy = nullptr;
    static inline QvTestServer* s_tls = nullptr;
    static inline QvTestServer* s_tlsOther = nullptr;
    static inline QvTestServer* s_python = nullptr;
};

TEST_F(RealServers, TlsOriginIsVerifiedAgainstTheGivenCa)
{
    QvNetworkAccessManager nam;
    nam.setSsl(trustTestCa());
    for (const char* scheme : {"https", "HTTPS", "Https"}) {
        ReplyWatch w(nam.get(QvNetworkRequest(tlsUrl(s_tls, "/page", scheme))));
        ASSERT_TRUE(w.wait()) << scheme;
        EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError) << scheme << " " << w.reply->errorString();
        EXPECT_EQ(w.body, "over tls\n") << scheme;
    }
    QvNetworkAccessManager untrusting; // the system's CAs do not know the test CA
    ReplyWatch refused(untrusting.get(QvNetworkRequest(tlsUrl(s_tls, "/page"))));
    ASSERT_TRUE(refused.wait());
    EXPECT_EQ(refused.errorAtFinish, QvNetworkReply::ConnectError);
}

TEST_F(RealServers, PeerCheckOfATlsOrigin)
{
    QvNetworkAccessManager nam;
    nam.setSsl(trustTestCa());
    PeerLog log;
    QvNetworkRequest req(tlsUrl(s_tls, "/page"));
    req.setPeerCheck(log.check());
    ReplyWatch w(nam.get(req));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.body, "over tls\n") << w.reply->errorString();
    log.refusedPorts = {s_tls->port()};
    ReplyWatch refused(nam.get(req));
    ASSERT_TRUE(refused.wait());
    EXPECT_EQ(refused.errorAtFinish, QvNetworkReply::PeerRefusedError);
    const std::string seen = "localhost=127.0.0.1:" + std::to_string(s_tls->port()) + ";";
    EXPECT_EQ(log.list(), seen + seen);
}

TEST_F(RealServers, TlsCertificateForAnotherNameIsRefused)
{
    QvNetworkAccessManager nam;
    nam.setSsl(trustTestCa());
    ReplyWatch w(nam.get(QvNetworkRequest(tlsUrl(s_tlsOther, "/page"))));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::ConnectError);
    EXPECT_EQ(w.reply->httpStatusCode(), 0);
}

TEST_F(RealServers, HttpsNeverRedirectsToPlainHttp)
{
    QvNetworkAccessManager nam;
    nam.setSsl(trustTestCa());
    for (auto policy : {QvNetworkReply::RedirectSameHost, QvNetworkReply::RedirectAny}) {
        QvNetworkReply* reply = nam.get(QvNetworkRequest(tlsUrl(s_tls, "/down")));
        reply->setRedirectPolicy(policy);
        ReplyWatch w(reply);
        ASSERT_TRUE(w.wait());
        EXPECT_EQ(reply->errorString(), "HttpError 302") << policy;
        EXPECT_EQ(reply->redirectCount(), 0);
    }
}

TEST_F(RealServers, PlainRequestsThroughTinyproxy)
{
    QvNetworkAccessManager nam;
    nam.setProxy(proxyOf(s_plainProxy));
    ReplyWatch w(nam.get(QvNetworkRequest(s_nginx->url("/hello.txt"))));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError) << w.reply->errorString();
    EXPECT_EQ(w.body, "hello\n");

    QvNetworkAccessManager refused;
    refused.setProxy(proxyOf(s_authProxy));
    ReplyWatch r(refused.get(QvNetworkRequest(s_nginx->url("/hello.txt"))));
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(r.reply->errorString(), "HttpError 407");

    QvNetworkAccessManager authorised;
    authorised.setProxy(proxyOf(s_authProxy, "qv", "pw"));
    ReplyWatch a(authorised.get(QvNetworkRequest(s_nginx->url("/headers"))));
    ASSERT_TRUE(a.wait());
    EXPECT_EQ(a.errorAtFinish, QvNetworkReply::NoError) << a.reply->errorString();
    // The proxy password goes to the proxy only: nginx sees no Authorization.
    EXPECT_NE(a.body.find("auth= "), std::string::npos) << a.body;
}

TEST_F(RealServers, HttpsThroughTinyproxyTunnel)
{
    QvNetworkAccessManager nam;
    nam.setSsl(trustTestCa());
    nam.setProxy(proxyOf(s_authProxy, "qv", "pw"));
    QvNetworkRequest req(tlsUrl(s_tls, "/page"));
    ReplyWatch w(nam.get(req));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError) << w.reply->errorString();
    EXPECT_EQ(w.body, "over tls\n");

    // Name checks hold inside the tunnel too.
    ReplyWatch other(nam.get(QvNetworkRequest(tlsUrl(s_tlsOther, "/page"))));
    ASSERT_TRUE(other.wait());
    EXPECT_EQ(other.errorAtFinish, QvNetworkReply::ConnectError);

    QvNetworkAccessManager refused;
    refused.setSsl(trustTestCa());
    refused.setProxy(proxyOf(s_authProxy));
    ReplyWatch r(refused.get(req));
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(r.errorAtFinish, QvNetworkReply::ConnectError);
    EXPECT_EQ(r.reply->httpStatusCode(), 0);
}

TEST_F(RealServers, RedirectFromPlainHttpIntoATunnel)
{
    QvNetworkAccessManager nam;
    nam.setSsl(trustTestCa());
    nam.setProxy(proxyOf(s_authProxy, "qv", "pw"));
    QvNetworkReply* reply = nam.get(QvNetworkRequest(s_nginx->url("/to-tls")));
    reply->setRedirectPolicy(QvNetworkReply::RedirectAny);
    ReplyWatch w(reply);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError) << reply->errorString();
    EXPECT_EQ(w.body, "over tls\n");
    EXPECT_EQ(reply->redirectCount(), 1);
    // The proxy's credentials went with the plain request, not into the tunnel.
    EXPECT_FALSE(reply->request().hasRawHeader("Proxy-Authorization", false));
}

TEST_F(RealServers, PythonHttp10ServerClosesEachConnection)
{
    QvNetworkAccessManager nam;
    QvNetworkRequest req(s_python->url("/file.txt"));
    for (int i = 0; i < 2; ++i) {
        ReplyWatch w(nam.get(req));
        ASSERT_TRUE(w.wait());
        EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError) << w.reply->errorString();
        EXPECT_EQ(w.body, "from python\n");
        EXPECT_EQ(nam.findIdleConnection(nam.hostKey(req)), nullptr);
    }
    ReplyWatch missing(nam.get(QvNetworkRequest(s_python->url("/none"))));
    ASSERT_TRUE(missing.wait());
    EXPECT_EQ(missing.reply->errorString(), "HttpError 404");
    EXPECT_NE(missing.body.find("404"), std::string::npos);
}

} // namespace
