#include "QvNet/QvNetworkRequest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

TEST(QvNetworkRequest, GetHeadWithPathAndQuery)
{
    QvNetworkRequest req(std::string("http://h/a/b?x=1"));
    EXPECT_EQ(req.buildHttpHeader(QvNetworkRequest::Get, false), "GET /a/b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
    QvNetworkRequest bare(std::string("http://h"));
    EXPECT_EQ(bare.buildHttpHeader(QvNetworkRequest::Get, false), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
}

TEST(QvNetworkRequest, HostLineByScheme)
{
    const struct
    {
        const char* url;
        const char* host;
    } cases[] = {
        {"https://h/", "Host: h\r\n"},
        {"https://h:8443/", "Host: h:8443\r\n"},
        {"http://h:80/", "Host: h\r\n"},
        {"http://h:8080/", "Host: h:8080\r\n"},
        {"ws://h:9000/", "Host: h\r\n"},
        {"wss://h:9443/", "Host: h\r\n"},
    };
    for (const auto& c : cases) {
        std::string head = QvNetworkRequest(std::string(c.url)).buildHttpHeader(QvNetworkRequest::Get, false);
        EXPECT_NE(head.find(std::string("\r\n") + c.host), std::string::npos) << c.url << ": " << head;
    }
}

TEST(QvNetworkRequest, ProxiedPostCarriesAbsoluteUrl)
{
    QvNetworkRequest req(std::string("http://h:8080/p?q=a b"));
    EXPECT_EQ(req.buildHttpHeader(QvNetworkRequest::Post, true),
        "POST http://h:8080/p?q=a%20b HTTP/1.1\r\nHost: h:8080\r\n\r\n");
}

TEST(QvNetworkRequest, HeaderMapIsCaseSensitiveAndSorted)
{
    QvNetworkRequest req(std::string("http://h/"));
    req.setRawHeader("accept", "x");
    req.setHeader(QvNetworkRequest::AcceptHeader, "y");
    req.setHeader(QvNetworkRequest::UserAgentHeader, "ua");
    req.setHeader(QvNetworkRequest::ContentTypeHeader, "ct");
    req.setHeader(QvNetworkRequest::AuthorizationHeader, "a1");
    req.setHeader(QvNetworkRequest::AuthorizationHeader, "a2");
    EXPECT_EQ(req.rawHeaders().size(), 5u);
    EXPECT_EQ(req.buildHttpHeader(QvNetworkRequest::Get, false),
        "GET / HTTP/1.1\r\nHost: h\r\nAccept: y\r\nAuthorization: a2\r\nContent-Type: ct\r\n"
        "User-Agent: ua\r\naccept: x\r\n\r\n");
    req.removeRawHeader("ACCEPT");
    EXPECT_EQ(req.rawHeaders().count("Accept") + req.rawHeaders().count("accept"), 0u);
    req.removeRawHeader("missing");
    EXPECT_EQ(req.rawHeaders().size(), 3u);
}

TEST(QvNetworkRequest, CallerHostReplacesGeneratedLine)
{
    QvNetworkRequest req(std::string("http://127.0.0.1:8080/"));
    req.setRawHeader("host", "virtual.example");
    EXPECT_EQ(req.buildHttpHeader(QvNetworkRequest::Get, false), "GET / HTTP/1.1\r\nhost: virtual.example\r\n\r\n");
}

TEST(QvNetworkRequest, WebSocketLines)
{
    QvNetworkRequest req(std::string("ws://h/"));
    EXPECT_EQ(req.buildWebSocketHeader(), "");
    req.setHeader(QvNetworkRequest::AcceptHeader, "*/*");
    EXPECT_EQ(req.buildWebSocketHeader(), "Accept: */*\r\n");
}

TEST(QvNetworkRequest, TargetControlBytesAreEscaped)
{
    QvNetworkRequest req(std::string("http://h/a b\r\nX-Injected: 1"));
    std::string head = req.buildHttpHeader(QvNetworkRequest::Get, false);
    EXPECT_EQ(head, "GET /a%20b%0D%0AX-Injected:%201 HTTP/1.1\r\nHost: h\r\n\r\n");
}

TEST(QvNetworkRequest, WireSafety)
{
    const struct
    {
        const char* name;
        std::string value;
        bool safe;
    } cases[] = {
        {"X-Ok", "plain value", true},
        {"X-Cr", "a\rb", false},
        {"X-Lf", "a\nSet: 1", false},
        {"X-Nul", std::string("a\0b", 3), false},
        {"Bad Name", "v", false},
        {"Bad:Name", "v", false},
        {"", "v", false},
        {"X-Tab", "a\tb", true},
    };
    for (const auto& c : cases) {
        QvNetworkRequest req(std::string("http://h/"));
        req.setRawHeader(c.name, c.value);
        EXPECT_EQ(req.isWireSafe(), c.safe) << c.name;
    }
    EXPECT_TRUE(QvNetworkRequest(std::string("http://h/")).isWireSafe());
}

TEST(QvNetworkRequestDeathTest, UnknownHeaderAsserts)
{
    QvNetworkRequest req(std::string("http://h/"));
    EXPECT_EXIT(
        {
            dup2(2, 1); // the fatal record goes to the console's standard output
            req.setHeader(static_cast<QvNetworkRequest::KnownHeaders>(9), "v");
        },
        testing::KilledBySignal(SIGABRT), "QvNetworkRequest.cpp\\([0-9]+\\): false");
}

} // namespace
