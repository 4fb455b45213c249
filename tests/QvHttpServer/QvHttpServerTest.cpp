#include "HttpServerTestSupport.h"

namespace {

const char kNotFound[] =
    "HTTP/1.1 404 Not Found\r\n"
    "content-type: text/plain; charset=utf-8\r\n"
    "server: QvHttpServer\r\n"
    "Content-Length: 9\r\n"
    "\r\n"
    "Not Found";

TEST_F(HttpServerTest, CurlGetsARouteAnswer)
{
    server.addRoute("/hello", textHandler("hello world"));
    AsyncCommand get(curl("-i " + url("/hello")));
    std::string out = get.wait();
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(out.find("server: QvHttpServer\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "hello world");
}

TEST_F(HttpServerTest, UnknownPathGetsTheExactNotFoundBytes)
{
    RawClient client(server.port());
    client.send("GET /nothing HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
    ASSERT_TRUE(client.readBytes(sizeof kNotFound - 1));
    EXPECT_EQ(client.received, kNotFound);

    AsyncCommand get(curl("-D - -o /dev/null -w '%{http_code}' " + url("/nothing")));
    EXPECT_NE(get.wait().find("404"), std::string::npos);
}

TEST_F(HttpServerTest, KeepAliveServesSeveralUrlsOnOneConnection)
{
    server.addRoute("/a", textHandler("A"));
    server.addRoute("/b", textHandler("B"));
    AsyncCommand get(curl("-w ' %{num_connects}\\n' " + url("/a") + " " + url("/b") + " " + url("/missing") + " " +
                          url("/a")));
    EXPECT_EQ(get.wait(), "A 1\nB 0\nNot Found 0\nA 0\n");
}

} // namespace
