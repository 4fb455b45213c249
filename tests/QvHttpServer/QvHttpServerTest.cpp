/*
 * Runs a QvHttpServer against clients on the same machine and checks what comes back, often byte
 * for byte. A test registers handlers or a filter on the fixture's server, then sends requests
 * either through a curl command or through a RawClient, which writes exact bytes and so can
 * pipeline several requests in one send. Handlers record what they saw in locals captured by
 * reference, so a test has to wait for the answer, the close or a pumped condition before it reads
 * them. Where waitClosed() ends the exchange, the last request usually carries "Connection:
 * close".
 */
#include "HttpServerTestSupport.h"
#include "tests/common/QvTestListener.h"

namespace {

// Compared as exact bytes, so header order and the mixed case of the names matter. The length 9 is
// that of "Not Found".
const char kNotFound[] = "HTTP/1.1 404 Not Found\r\n"
                         "content-type: text/plain; charset=utf-8\r\n"
                         "server: QvHttpServer\r\n"
                         "Content-Length: 9\r\n"
                         "\r\n"
                         "Not Found";

TEST_F(HttpServerTest, CurlGetsARouteAnswer)
{
    server.addRoute("/hello", textHandler("hello world"));
    AsyncCommand get(curl("-i " + url("/hello")));
    // With -i curl prints the head before the body, so both can be checked in one string.
    std::string out = get.wait();
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(out.find("server: QvHttpServer\r\n"), std::string::npos) << out;
    // The 4 skips the blank line "\r\n\r\n" that separates head from body.
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "hello world");
}

TEST_F(HttpServerTest, UnknownPathGetsTheExactNotFoundBytes)
{
    RawClient client(server.port());
    // The client offers gzip, yet the expected bytes are plain: the 404 must come back
    // uncompressed.
    client.send("GET /nothing HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
    // sizeof also counts the terminating zero, hence the -1. The connection stays open after this
    // answer, so the test waits for a byte count and not for a close.
    ASSERT_TRUE(client.readBytes(sizeof kNotFound - 1));
    EXPECT_EQ(client.received, kNotFound);

    AsyncCommand get(curl("-D - -o /dev/null -w '%{http_code}' " + url("/nothing")));
    EXPECT_NE(get.wait().find("404"), std::string::npos);
}

TEST_F(HttpServerTest, KeepAliveServesSeveralUrlsOnOneConnection)
{
    server.addRoute("/a", textHandler("A"));
    server.addRoute("/b", textHandler("B"));
    // curl fetches all four URLs in one run, and num_connects tells how many new connections each
    // transfer needed: 1 for the first, 0 for each that reuses it.
    AsyncCommand get(
        curl("-w ' %{num_connects}\\n' " + url("/a") + " " + url("/b") + " " + url("/missing") + " " + url("/a")));
    // The 404 in third place must not end the connection, or the last transfer would print 1.
    EXPECT_EQ(get.wait(), "A 1\nB 0\nNot Found 0\nA 0\n");
}

} // namespace

namespace {

// The status line and the body of each answer in `bytes`, framed by their Content-Length.
std::vector<std::string> answers(const std::string& bytes)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find("\r\n\r\n", at);
        // A head without its blank line ends the loop, so an incomplete last answer is left out of
        // the result.
        if (end == std::string::npos)
            break;
        std::string head = bytes.substr(at, end + 4 - at);
        // The search is case-sensitive, and the 16 below is the length of "Content-Length: ".
        // std::stoul stops at the "\r", so "Content-Length: 9\r\n" gives 9. Without the header the
        // length is 0, and any body would then be read as the start of the next head.
        size_t cl = head.find("Content-Length: ");
        size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
        // substr clamps to the end, so a body that was cut off shows up shortened instead of
        // throwing.
        out.push_back(head.substr(0, head.find("\r\n")) + " " + bytes.substr(end + 4, length));
        at = end + 4 + length;
    }
    return out;
}

TEST_F(HttpServerTest, RequestReachesTheHandlerWithPathQueryHeadersParamsAndBody)
{
    // The handler copies the request here so that its fields can be checked after the exchange is
    // over.
    QvHttpRequest seen;
    server.addRoute("/items/<id>", new FnHandler([&](QvHttpServerClient* client, const QvHttpRequest& request) {
        seen = request;
        client->response(bytesOf("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"));
    }));
    // --data-binary makes curl send a POST. The single quotes around the URL and the body keep the
    // shell from treating "&" as an operator.
    AsyncCommand post(curl(
        "-o /dev/null -H 'X-Thing: One' -b 'sid=abc' --data-binary 'a=1&b' '" + url("/items/42?q=a%20b&z=1") + "'"));
    post.wait();
    EXPECT_EQ(seen.method(), QvHttpRequest::POST);
    EXPECT_EQ(seen.path(), "/items/42");
    EXPECT_EQ(seen.param("id"), "42");
    // Query values are decoded, "a%20b" to "a b", while the body below must arrive untouched.
    EXPECT_EQ(seen.queryParam("q"), "a b");
    // Sent as "X-Thing" and asked for in lower case: header lookup ignores case.
    EXPECT_EQ(seen.header("x-thing"), "One");
    EXPECT_EQ(seen.cookie("sid"), "abc");
    EXPECT_EQ(textOf(seen.body()), "a=1&b");
    EXPECT_EQ(seen.remoteAddr(), "127.0.0.1");
}

TEST_F(HttpServerTest, DispatchTable)
{
    // Each handler answers its name and the parameters it was given.
    auto named = [](const std::string& name) {
        // The name is captured by value because the reference parameter may be gone when the
        // handler runs.
        return new FnHandler([name](QvHttpServerClient* client, const QvHttpRequest& request) {
            std::string text = name;
            for (const auto& [key, value] : request.params())
                text += " " + key + "=" + value;
            QvHttpRespone respone;
            respone.setText(text);
            client->response(std::move(respone), request);
        });
    };
    // The registration order is deliberately unhelpful: "/api/<id>" comes before "/api/status",
    // yet the exact route must win for "/api/status".
    server.addRoute("/files/<path:path>", named("tail"));
    server.addRoute("/api/<id>", named("dynamic"));
    server.addRoute("/api/status", named("exact"));
    server.addRoute("/api/<id>/log/<n>", named("two"));
    // The rows pin the matching rules: a query string plays no part, a path parameter keeps its
    // escapes ("a%20b"), "<id>" covers one segment while "<path:path>" also takes slashes,
    // "/files" without a tail does not match, and case counts.
    struct Case
    {
        const char* target;
        const char* answer;
    } cases[] = {
        {"/api/status", "HTTP/1.1 200 OK exact"},
        {"/api/status?x=1", "HTTP/1.1 200 OK exact"},
        {"/api/7", "HTTP/1.1 200 OK dynamic id=7"},
        {"/api/a%20b", "HTTP/1.1 200 OK dynamic id=a%20b"},
        {"/api/7/log/3", "HTTP/1.1 200 OK two id=7 n=3"},
        {"/api/7/log", "HTTP/1.1 404 Not Found Not Found"},
        {"/files/a/b.txt", "HTTP/1.1 200 OK tail path=a/b.txt"},
        {"/files", "HTTP/1.1 404 Not Found Not Found"},
        {"/API/status", "HTTP/1.1 404 Not Found Not Found"},
    };
    // All requests go out pipelined on one connection, so the answers must come back in table
    // order.
    std::string wire;
    for (const Case& c : cases)
        wire += std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n";
    RawClient client(server.port());
    client.send(wire + "GET /end HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(client.waitClosed());
    std::vector<std::string> got = answers(client.received);
    // The extra answer belongs to "/end", whose "Connection: close" lets waitClosed() return.
    ASSERT_EQ(got.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(got[i], cases[i].answer) << cases[i].target;
}

TEST_F(HttpServerTest, OneHandlerServesTwoPatterns)
{
    FnHandler* both = textHandler("same");
    server.addRoute("/one", both);
    server.addRoute("/two/<x>", both);
    AsyncCommand get(curl("-w '\\n' " + url("/one") + " " + url("/two/y")));
    EXPECT_EQ(get.wait(), "same\nsame\n");
    EXPECT_EQ(both->calls, 2);
    // addRoute makes the server the handler's parent. The second registration is accepted because
    // that parent is already this server.
    EXPECT_EQ(both->parent(), &server);
}

TEST_F(HttpServerTest, AuthFilterThatAnswersStopsTheRequest)
{
    FnHandler* handler = textHandler("secret");
    server.addRoute("/private", handler);
    int filtered = 0;
    // Returning true lets the request go on to its route. Returning false ends it, so the filter
    // must have answered by then.
    server.setAuthFilter([&](QvHttpServerClient* client, const QvHttpRequest& request) {
        ++filtered;
        if (request.header("Authorization") == "Bearer ok")
            return true;
        QvHttpRespone denied;
        denied.setStatusCode(401);
        denied.setJson("{\"error\":\"unauthorized\"}");
        client->response(std::move(denied), request);
        return false;
    });
    RawClient client(server.port());
    // The second request has no route but still expects 401 and not 404: the filter runs before
    // the route is looked up.
    client.send("GET /private HTTP/1.1\r\nHost: h\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: h\r\n\r\n"
                "GET /private HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer ok\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(answers(client.received),
        (std::vector<std::string>{"HTTP/1.1 401 Unauthorized {\"error\":\"unauthorized\"}",
            "HTTP/1.1 401 Unauthorized {\"error\":\"unauthorized\"}", "HTTP/1.1 200 OK secret"}));
    // Three requests pass through the filter, but only the one with the accepted header reaches
    // the handler.
    EXPECT_EQ(filtered, 3);
    EXPECT_EQ(handler->calls, 1);

    // A null filter removes the check, so the request without a header now gets through.
    server.setAuthFilter(nullptr);
    AsyncCommand get(curl(url("/private")));
    EXPECT_EQ(get.wait(), "secret");
}

TEST_F(HttpServerTest, FilterNoteReachesOnlyTheHandlerOfItsRequest)
{
    server.addRoute("/who", new FnHandler([](QvHttpServerClient* client, const QvHttpRequest& request) {
        // The pointer form of any_cast yields null when no note was set, which the handler reports
        // as "none".
        const auto* note = std::any_cast<std::string>(&request.filterNote());
        QvHttpRespone respone;
        respone.setText(note ? *note : "none");
        client->response(std::move(respone), request);
    }));
    server.setAuthFilter([](QvHttpServerClient*, QvHttpRequest& request) {
        if (!request.header("X-Who").empty())
            request.setFilterNote(request.header("X-Who"));
        return true;
    });
    RawClient client(server.port());
    // The middle request has no X-Who and shares the connection with the others, so a note left
    // over from "ann" would show up in its answer.
    client.send("GET /who HTTP/1.1\r\nHost: h\r\nX-Who: ann\r\n\r\nGET /who HTTP/1.1\r\nHost: h\r\n\r\n"
                "GET /who HTTP/1.1\r\nHost: h\r\nX-Who: bob\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(answers(client.received),
        (std::vector<std::string>{"HTTP/1.1 200 OK ann", "HTTP/1.1 200 OK none", "HTTP/1.1 200 OK bob"}));
}

TEST_F(HttpServerTest, ConnectionStaysOpenByVersionAndConnectionHeader)
{
    server.addRoute("/x", textHandler("x"));
    // Under 1.1 the connection closes for the values "close" and "Close" alone; "CLOSE" and a list
    // containing close leave it open. Under 1.0 closing is the default, and "Keep-Alive" keeps it
    // open.
    struct Case
    {
        const char* version;
        const char* connection;
        bool closes;
    } cases[] = {
        {"1.1", "close", true},
        {"1.1", "Close", true},
        {"1.1", "CLOSE", false},
        {"1.1", "keep-alive, close", false},
        {"1.1", "keep-alive", false},
        {"1.1", nullptr, false},
        {"1.0", nullptr, true},
        {"1.0", "Keep-Alive", false},
        {"1.0", "close", true},
    };
    const std::string answer = textAnswer("x");
    for (const Case& c : cases) {
        RawClient client(server.port());
        std::string head = std::string("GET /x HTTP/") + c.version + "\r\nHost: h\r\n";
        if (c.connection)
            head += std::string("Connection: ") + c.connection + "\r\n";
        client.send(head + "\r\n");
        // The first answer is read in full before the second request goes out, so the server has
        // already decided about the connection.
        ASSERT_TRUE(client.readBytes(answer.size()));
        // A second request on the same connection is answered only when it stayed open.
        client.send("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        // The result is not asserted; the bytes received decide the case: one answer if the first
        // request closed the connection, two if it stayed open.
        client.waitClosed();
        EXPECT_EQ(client.received, c.closes ? answer : answer + answer)
            << c.version << " " << (c.connection ? c.connection : "-");
    }
}

TEST_F(HttpServerTest, AnswerWithoutLengthEndsTheConnectionAndChunkedKeepsIt)
{
    server.addRoute("/stream", new FnHandler([](QvHttpServerClient* client, const QvHttpRequest&) {
        // Neither a length nor chunked encoding is given, so only the close can tell the client
        // where the body ends. The final write of each answer passes true.
        client->write(bytesOf("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\n"));
        client->write(bytesOf("data: 1\n\n"), true);
    }));
    server.addRoute("/chunked", new FnHandler([](QvHttpServerClient* client, const QvHttpRequest&) {
        // The head arrives in two pieces split inside the header name.
        client->write(bytesOf("HTTP/1.1 200 OK\r\nTransfer-Enc"));
        client->write(bytesOf("oding: chunked\r\n\r\n"));
        client->write(bytesOf("3\r\nabc\r\n"));
        client->write(bytesOf("0\r\n\r\n"), true);
    }));
    AsyncCommand get(curl("-w ' %{num_connects}\\n' " + url("/chunked") + " " + url("/chunked") + " " + url("/stream")
        + " " + url("/chunked")));
    // "/stream" still reuses the open connection (0) but ends it, so the last "/chunked" needs a
    // new one (1).
    EXPECT_EQ(get.wait(), "abc 1\nabc 0\ndata: 1\n\n 0\nabc 1\n");
}

TEST_F(HttpServerTest, HeadAnswerCarriesTheLengthButNoBody)
{
    server.addRoute("/doc", textHandler("twelve bytes"));
    RawClient client(server.port());
    client.send("HEAD /doc HTTP/1.1\r\nHost: h\r\n\r\nGET /doc HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(client.waitClosed());
    // answers() cannot split this exchange: the HEAD answer declares 12 bytes that never follow,
    // so it would swallow the start of the next answer.
    std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nserver: QvHttpServer\r\n"
                       "Content-Length: 12\r\n\r\n";
    EXPECT_EQ(client.received, head + head + "twelve bytes");

    AsyncCommand curlHead(curl("-I -w '%{size_download}' " + url("/doc")));
    std::string out = curlHead.wait();
    EXPECT_NE(out.find("Content-Length: 12\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 1), "0");
}

// The end of the answer's head is found wherever the handler's writes cut it, also when the
// head comes in one write with a large body: a HEAD answer stops right there.
TEST_F(HttpServerTest, HeadEndIsFoundWhereverTheWritesCutIt)
{
    const std::string small = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
    const std::string large = textAnswer(std::string(12 << 20, 'L'));
    struct Case
    {
        const std::string* answer;
        size_t cut; // where the first write ends
    };
    // This is 34 for the small answer: the blank line fills bytes 34 to 37, the head is 38 bytes
    // and the whole is 41. The cuts thus fall in the status line, before, inside and right after
    // the blank line, and at the very end, where the second write is empty.
    const size_t headEnd = small.find("\r\n\r\n");
    const Case cases[] = {{&small, 5}, {&small, headEnd}, {&small, headEnd + 1}, {&small, headEnd + 2},
        {&small, headEnd + 3}, {&small, headEnd + 4}, {&small, small.size()}, {&large, large.size()}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string& answer = *c.answer;
        // Every case gets its own path, because the handlers of earlier cases stay registered.
        const std::string path = "/cut" + std::to_string(++n);
        server.addRoute(path, new FnHandler([&](QvHttpServerClient* client, const QvHttpRequest&) {
            client->write(bytesOf(answer.substr(0, c.cut)));
            client->write(bytesOf(answer.substr(c.cut)), true);
        }));
        RawClient client(server.port());
        client.send("HEAD " + path + " HTTP/1.1\r\nHost: h\r\n\r\nGET " + path
            + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(client.waitClosed(30000));
        const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 4);
        EXPECT_EQ(client.received.size(), head.size() + answer.size()) << c.cut;
        // A plain comparison inside EXPECT_TRUE keeps a failure from printing megabytes; the size
        // check above gives the hint instead.
        EXPECT_TRUE(client.received == head + answer) << c.cut;
    }
}

TEST_F(HttpServerTest, LaterRequestsWaitForTheAnswerBeforeThem)
{
    std::vector<std::string> order;
    QvHttpServerClient* held = nullptr;
    server.addRoute("/slow", new FnHandler([&](QvHttpServerClient* client, const QvHttpRequest&) {
        order.push_back("slow");
        // The handler returns without answering and keeps the client, which leaves the request
        // open until the test answers it below.
        held = client;
    }));
    server.addRoute("/fast/<n>", new FnHandler([&](QvHttpServerClient* client, const QvHttpRequest& request) {
        order.push_back(request.param("n"));
        QvHttpRespone respone;
        respone.setText(request.param("n"));
        client->response(std::move(respone), request);
    }));
    RawClient client(server.port());
    // The POST body "abc" runs straight into the next GET, so the server has to use Content-Length
    // to find where that request begins.
    client.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\nGET /fast/1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /fast/2 "
                "HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n"
                "abcGET /fast/3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(pumpUntil([&] { return held != nullptr; }));
    // Another client's whole exchange: the pipelined requests, read before it, would be handled by then.
    RawClient other(server.port());
    other.send("GET /fast/other HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(other.waitClosed());
    EXPECT_EQ(order, (std::vector<std::string>{"slow", "other"}));
    QvHttpRespone late;
    late.setText("late");
    // The answer is given from outside any handler, and it must set the waiting requests going in
    // their original order.
    held->response(late.toByteArray());
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(order, (std::vector<std::string>{"slow", "other", "1", "2", "3"}));
    EXPECT_EQ(answers(client.received),
        (std::vector<std::string>{
            "HTTP/1.1 200 OK late", "HTTP/1.1 200 OK 1", "HTTP/1.1 200 OK 2", "HTTP/1.1 200 OK 3"}));
}

TEST_F(HttpServerTest, AWholeAnswerTheSocketCannotTakeAtOnceArrivesWholeBeforeTheNext)
{
    // Far more than the socket buffers of both ends: most of it waits for the reader in the server.
    std::string body(8 << 20, '\0');
    // The pattern repeats every 23 bytes. A lost or doubled block whose size is a power of two is
    // no multiple of 23, so it would shift the letters and be seen.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 23);
    server.addRoute("/big", new FnHandler([&](QvHttpServerClient* client, const QvHttpRequest&) {
        const std::string whole =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        // The size is passed explicitly as an int, which 8 MiB plus the head fits easily.
        client->response(QvByteArray(whole.data(), static_cast<int>(whole.size())));
    }));
    server.addRoute("/small", textHandler("small"));
    RawClient client(server.port());
    client.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\nGET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(client.waitClosed());
    const std::vector<std::string> got = answers(client.received);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == "HTTP/1.1 200 OK " + body) << got[0].size();
    EXPECT_EQ(got[1], "HTTP/1.1 200 OK small");
}

TEST_F(HttpServerTest, ClientThatLeavesWhileItsAnswerIsParkedIsNoticedAtOnce)
{
    QvHttpServerClient* held = nullptr;
    bool gone = false;
    server.addRoute("/wait", new FnHandler([&](QvHttpServerClient* client, const QvHttpRequest&) {
        held = client;
        // The destroyed signal is the evidence that the server noticed the client leaving. After
        // it fires, held points to a dead object, so the test only ever compares it with null.
        connect(&client->destroyed, &server, [&](QvObject*) { gone = true; });
    }));
    for (bool reset : {false, true}) {
        held = nullptr;
        gone = false;
        RawClient client(server.port());
        client.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(pumpUntil([&] { return held != nullptr; }));
        if (reset) {
            // Lingering switched on with a time of zero makes close() send a reset instead of an
            // orderly end, the second way a client can vanish.
            linger off{1, 0};
            setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
        }
        client.close();
        EXPECT_TRUE(pumpUntil([&] { return gone; }, 30000)) << (reset ? "reset" : "close");
    }
}

TEST_F(HttpServerTest, CloseStopsAcceptingWhileAcceptedConnectionsFinish)
{
    QvHttpServerClient* held = nullptr;
    server.addRoute("/wait", new FnHandler([&](QvHttpServerClient* client, const QvHttpRequest&) { held = client; }));
    // Read before close(), since the port is still needed afterwards to check that it has been
    // freed.
    int port = server.port();
    RawClient early(port);
    early.send("GET /wait HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(pumpUntil([&] { return held != nullptr; }));
    server.close();
    EXPECT_FALSE(server.isListening());
    // Checked by listening on the port ourselves at once: a connection attempt from outside could be taken by
    // another test process that happened to get this port in the meantime.
    EXPECT_TRUE(pumpUntil([port] { return QvTestListener(port).isListening(); }, 30000))
        << "the listener is still open";
    QvHttpRespone respone;
    respone.setText("still here");
    // The held client must outlive server.close() and still be able to deliver its answer.
    held->response(respone.toByteArray());
    ASSERT_TRUE(early.waitClosed());
    EXPECT_EQ(answers(early.received), std::vector<std::string>{"HTTP/1.1 200 OK still here"});
}

TEST_F(HttpServerTest, ListenOnABusyPortFails)
{
    QvHttpServer second;
    EXPECT_FALSE(second.listen("127.0.0.1", server.port()));
    EXPECT_FALSE(second.isListening());
    // Port 0 lets the system pick a free one. It also shows that a failed listen() leaves the
    // object usable for another try.
    EXPECT_TRUE(second.listen("127.0.0.1", 0));
}

TEST(HttpServerDeathTest, RouteHandlerOfAnotherParentIsFatal)
{
    // The statement runs in a child process, and the pattern is matched against its standard
    // error, hence the dup2. A handler without a parent is accepted first; the one that belongs to
    // another object must then end the process. The brackets and bars are escaped because the text
    // is a regular expression.
    EXPECT_DEATH(
        {
            dup2(2, 1); // the fatal record is printed on standard output
            QvHttpServer server;
            QvObject other;
            server.addRoute("/x", new FnHandler(nullptr));
            auto* foreign = new FnHandler(nullptr);
            foreign->setParent(&other);
            server.addRoute("/y", foreign);
        },
        "!handler->parent\\(\\) \\|\\| handler->parent\\(\\) == this");
}

} // namespace
