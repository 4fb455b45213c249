/*
 * Drives a live QvHttpServer with hand-written bytes and with curl and Node, and pins where the
 * server sees a request begin and end and what bytes it sends back. Tests add a route, send
 * through a RawClient or an AsyncCommand, then compare the answer, the close of the connection and
 * the request the handler kept. The server runs on the test's own thread, so the helpers that wait
 * also keep its event loop going. Tests on the HttpServerTest fixture use a server that exists
 * before their body starts; those that change limits or use TLS make their own, with the settings
 * in place first.
 */
#include "HttpServerTestSupport.h"

#include "QvCore/QvCrypto.h"
#include "QvNet/QvNetConfig.h"
#include "tests/common/QvTestServers.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace {

// Answers with the body's size and SHA-256, and keeps the last request.
FnHandler* digestHandler(QvHttpRequest* last)
{
    // The request is copied before the answer is sent, so a test that has read some of the answer
    // can already look at *last. The pointer is written on each call and has to stay valid while
    // requests can arrive.
    return new FnHandler([last](QvHttpServerClient* client, const QvHttpRequest& request) {
        *last = request;
        QvHttpRespone respone;
        respone.setText(std::to_string(request.body().size()) + " " + textOf(QvCrypto::sha256(request.body()).toHex()));
        client->response(std::move(respone), request);
    });
}

// Cuts at the first blank line. An empty result means either that the head is not complete yet or
// that the body is empty, so waiting for a non-empty result promises one byte of body, not the
// whole of it.
std::string bodyOf(const std::string& answer)
{
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

TEST_F(HttpServerTest, HeadsTheEngineCannotFrameCloseWithoutAnswer)
{
    FnHandler* handler = textHandler("x");
    server.addRoute("/x", handler);
    // Each entry leaves the end of the message or a single-valued header in doubt. Repeated lines
    // count as such even when their values agree (Content-Length: 1 twice) or their names differ
    // only in case, and so does a length next to chunked coding.
    const char* bad[] = {
        "GET /x HTTP/1.1x\r\n\r\n",
        "GET /x HTTP/11.1\r\n\r\n",
        "GET /x HTTP/1\r\n\r\n",
        "GET /x FTP/1.1\r\n\r\n",
        "\x01\x02 /x HTTP/1.1\r\nHost: h\r\n\r\n",
        "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
        "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n",
        "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n",
        "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
        "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer a\r\nAUTHORIZATION: Bearer b\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: h\r\nCookie: a=1\r\nCookie: b=2\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nConnection: keep-alive\r\n\r\n",
        "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        // Chunk-size and trailer lines ending in a bare LF (they waited for ever before).
        "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\n",
        "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\n",
        "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\n\n",
        "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nT: t\n",
    };
    // Each case gets a new connection because the expected outcome is its end. The empty
    // `received` also rules out an error answer before the close.
    for (const char* request : bad) {
        RawClient client(server.port());
        client.send(request);
        EXPECT_TRUE(client.waitClosed()) << request;
        EXPECT_EQ(client.received, "") << request;
    }
    // Covers the cases with a well-formed head and broken chunks too: a request reaches its
    // handler only after its body has been framed to the end.
    EXPECT_EQ(handler->calls, 0);

    // Any one-digit version passes the engine; a head of 64 KiB less a little passes too.
    RawClient old(server.port());
    old.send("GET /x HTTP/1.0\r\nX-Big: " + std::string(60000, 'a') + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(old.waitClosed());
    EXPECT_EQ(bodyOf(old.received), "x");

    // A head arriving in pieces, split inside the start line and inside a header.
    RawClient pieces(server.port());
    for (const char* piece : {"GE", "T /x HTTP/1.1\r\nHo", "st: a\r\nConnection: close\r\n", "\r\n"}) {
        pieces.send(piece);
        // The condition never holds, so this just runs the loop for 20 ms and lets the server read
        // the piece by itself. Without the pause the pieces could arrive joined and the test would
        // prove nothing.
        pumpUntil([] { return false; }, 20);
    }
    ASSERT_TRUE(pieces.waitClosed());
    EXPECT_EQ(bodyOf(pieces.received), "x");
}

// The status line nginx and this server give to requests with no, one or two Host lines.
TEST_F(HttpServerTest, HostLinesAreCheckedAsNginxChecksThem)
{
    // Declared before nginx so that it is destroyed after it: the directory must outlast the
    // process working in it.
    QvTestTempDir dir;
    auto nginx = QvTestServers::nginx(dir.path()); // makes www
    ASSERT_TRUE(nginx);
    ASSERT_TRUE(dir.save("www/x", "x"));
    server.addRoute("/x", textHandler("x"));
    // The status code with the blank before it; the reason phrase is each server's own.
    const auto status = [](int port, const std::string& request) {
        RawClient client(port);
        client.send(request);
        // Twelve characters reach just to the end of the code: in "HTTP/1.1 200" the version takes
        // 0 to 7, the blank is at 8 and the digits at 9 to 11.
        client.readUntil([](const std::string& r) { return r.size() >= 12; });
        // A shorter answer is returned as it is, so a connection closed without a status line
        // shows up as a mismatch instead of throwing in substr.
        return client.received.size() >= 12 ? client.received.substr(8, 4) : client.received;
    };
    // A missing Host is an error for HTTP/1.1 only, while two Host lines are refused in both
    // versions, even when they name the same host.
    const struct
    {
        const char* request;
        const char* status;
    } cases[] = {
        {"GET /x HTTP/1.1\r\nConnection: close\r\n\r\n", " 400"},
        {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", " 400"},
        {"GET /x HTTP/1.1\r\nHost: a\r\nhost: a\r\nConnection: close\r\n\r\n", " 400"},
        {"GET /x HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", " 400"},
        {"GET /x HTTP/1.0\r\n\r\n", " 200"},
        {"GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", " 200"},
    };
    for (const auto& c : cases) {
        // Checking nginx against the same table keeps the expected codes honest: if nginx behaves
        // differently, this line fails rather than the server's.
        EXPECT_EQ(status(nginx->port(), c.request), c.status) << "nginx: " << c.request;
        EXPECT_EQ(status(server.port(), c.request), c.status) << c.request;
    }
}

TEST_F(HttpServerTest, BodiesByLengthAndByChunksArriveWithoutFraming)
{
    QvHttpRequest last;
    server.addRoute("/echo", new FnHandler([&](QvHttpServerClient* client, const QvHttpRequest& request) {
        last = request;
        QvHttpRespone respone;
        respone.setBody(request.body());
        client->response(std::move(respone), request);
    }));
    RawClient client(server.port());
    // The chunks hold 5, 1 and 5 bytes, the middle one a single blank, which gives the 11 bytes of
    // "hello world". The extension after the first size must not leak into the body.
    client.send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5;name=value\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n");
    ASSERT_TRUE(client.readUntil([](const std::string& r) { return bodyOf(r) == "hello world"; }));
    EXPECT_EQ(textOf(last.body()), "hello world");
    // Trailer fields are read past but not merged into the request's headers.
    EXPECT_EQ(last.header("x-trailer"), "");

    // `received` gathers everything read on the connection, so the first answer would otherwise
    // satisfy the next wait at once.
    client.received.clear();
    client.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    // Waits for the end of the head, since bodyOf gives an empty string both before and after an
    // empty body has come.
    ASSERT_TRUE(client.readUntil([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }));
    // `last` still held "hello world" from the first request, so an empty body shows that the
    // second one reached the handler.
    EXPECT_TRUE(last.body().isEmpty());

    std::string file = testing::TempDir() + "/chunked-body.txt";
    qvTestWriteFile(file, std::string(300000, 'q') + "end");
    // The body is 300003 bytes, so 1 MiB leaves it ample room.
    server.setHeadFilter(raiseBodyCap(1 << 20));
    AsyncCommand chunked(curl("-H 'Transfer-Encoding: chunked' --data-binary @" + file + " " + url("/echo")));
    EXPECT_EQ(chunked.wait(), std::string(300000, 'q') + "end");
}

TEST_F(HttpServerTest, ThirtyFirstHeaderLineIsNotSeen)
{
    QvHttpRequest last;
    server.addRoute("/h", digestHandler(&last));
    std::string head = "GET /h HTTP/1.1\r\nHost: h\r\n"; // the Host line is the first of the 30 kept
    for (int i = 1; i <= 30; ++i)
        head += "X-H" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    RawClient client(server.port());
    client.send(head + "\r\n");
    // One byte is enough, because digestHandler stores the request before it answers. Getting an
    // answer at all shows that surplus header lines are dropped, not refused.
    ASSERT_TRUE(client.readBytes(1));
    pumpUntil([&] { return !last.headers().empty(); });
    EXPECT_EQ(last.header("x-h29"), "29");
    EXPECT_EQ(last.header("x-h30"), "");
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent)
{
    QvHttpRequest last;
    server.addRoute("/up", digestHandler(&last));
    RawClient client(server.port());
    // The body is held back on purpose: a server that waited for it before answering would leave
    // both sides waiting.
    client.send("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ASSERT_TRUE(client.readBytes(kContinue.size()));
    EXPECT_EQ(client.received, kContinue);
    // The interim answer ends in a blank line of its own. Left in place, it would make bodyOf take
    // the final answer's head for a body.
    client.received.clear();
    client.send("abcde");
    ASSERT_TRUE(client.readUntil([](const std::string& r) { return !bodyOf(r).empty(); }));
    EXPECT_EQ(bodyOf(client.received).substr(0, 2), "5 ");
    // The body already came with the head: no interim answer.
    client.received.clear();
    client.send("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab");
    ASSERT_TRUE(client.readUntil([](const std::string& r) { return !bodyOf(r).empty(); }));
    // An interim answer would make these 15 characters "HTTP/1.1 100 Co".
    EXPECT_EQ(client.received.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, LargeUploadWithExpectArrivesWhole)
{
    QvHttpRequest last;
    server.addRoute("/up", digestHandler(&last));
    // 64 << 20 is 67108864, exactly the size of the upload, so a body that just reaches the cap
    // has to pass.
    server.setHeadFilter(raiseBodyCap(64 << 20));
    std::string file = testing::TempDir() + "/upload.bin";
    qvTestRun("head -c 67108864 /dev/urandom > " + file);
    std::string expected = qvTestRun("sha256sum " + file + " | cut -d' ' -f1");
    // 64 MiB through a sanitizer build on a busy machine can take longer than the usual limit.
    AsyncCommand post(curl("-v --max-time 110 --data-binary @" + file + " " + url("/up") + " 2>&1"));
    // Waits longer than curl's own 110 seconds, so that a stalled transfer ends with curl's report
    // in the output.
    std::string out = post.wait(120000);
    // The request trace comes from -v, sent to stdout by 2>&1. This line proves that curl really
    // asked for the interim answer; without it the test would not exercise that path.
    EXPECT_NE(out.find("> Expect: 100-continue"), std::string::npos);
    EXPECT_NE(out.find("< HTTP/1.1 100 Continue"), std::string::npos);
    EXPECT_NE(out.find("67108864 " + expected.substr(0, 64)), std::string::npos) << out.substr(out.size() - 300);
    std::remove(file.c_str());
}

TEST(HttpServerLimits, BodyOverTheLimitIsAnswered413)
{
    // Has to come before the server, which works with the limits in force when it is made. That is
    // why this test does not use the fixture, whose server already exists here.
    ScopedNetConfig limits([](QvNetConfig& c) { c.httpMaxBody = 1000; });
    QvHttpServer server;
    QvHttpRequest last;
    server.addRoute("/up", digestHandler(&last));
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/up";
    std::string file = testing::TempDir() + "/over-limit.bin";
    qvTestWriteFile(file, std::string(200000, 'z'));
    const std::string kTooLarge = "HTTP/1.1 413 Payload Too Large\r\nconnection: close\r\n"
                                  "content-type: text/plain; charset=utf-8\r\nserver: QvHttpServer\r\n"
                                  "Content-Length: 17\r\n\r\nPayload Too Large";
    // Without Expect the whole body is on its way: the answer must still be read.
    for (const char* expect : {"-H 'Expect:'", "-H 'Expect: 100-continue'", "-H 'Transfer-Encoding: chunked'"}) {
        // The three options send the body at once, hold it back until the server agrees, or send
        // it without a declared length, so that the excess shows only while chunks arrive. Since
        // -i prints heads as well, the exact comparison also rules out a 100 Continue ahead of the
        // 413.
        AsyncCommand post("curl -s --max-time 20 -i " + std::string(expect) + " --data-binary @" + file + " " + url);
        EXPECT_EQ(post.wait(), kTooLarge) << expect;
    }
    // "1000bytes" is literal text of 9 characters; with 991 dots the body is exactly 1000 bytes,
    // which the limit still admits.
    AsyncCommand small("curl -s --max-time 20 --data-binary 1000bytes" + std::string(991, '.') + " " + url);
    EXPECT_EQ(small.wait().substr(0, 5), "1000 ");
    EXPECT_EQ(last.body().size(), 1000);
}

TEST_F(HttpServerTest, HeadOverTheLimitIsAnswered431)
{
    FnHandler* handler = textHandler("x");
    server.addRoute("/x", handler);
    RawClient client(server.port());
    // The header value alone exceeds 64 KiB (65536 bytes). Unlike a head that cannot be framed,
    // one that is too long gets an answer before the close.
    client.send("GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(client.received,
        "HTTP/1.1 431 Request Header Fields Too Large\r\nconnection: close\r\n"
        "content-type: text/plain; charset=utf-8\r\nserver: QvHttpServer\r\n"
        "Content-Length: 31\r\n\r\nRequest Header Fields Too Large");
    EXPECT_EQ(handler->calls, 0);
}

// What a peer got back while it sent `prefix` and then `filler` bytes without end (up to
// 64 MiB, from a thread of its own, until the server stopped taking them).
struct FloodResult
{
    std::string received;
    bool closed = false;
    size_t heapGrowth = 0; // peak of the process's live heap over its level before
};

FloodResult flood(int port, const std::string& prefix, char filler)
{
    FloodResult result;
    const size_t before = heapInUse();
    // Starting the peak at the level before keeps the unsigned difference below from wrapping when
    // the heap never rises above it.
    size_t peak = before;
    RawClient client(port);
    client.send(prefix);
    // Runs apart because a send waiting for buffer space would stop the thread that runs the
    // server and reads the answer, and neither side would get on.
    std::thread sender([fd = client.fd(), filler] {
        const std::string piece(65536, filler);
        // 1024 pieces of 64 KiB make the 64 MiB. MSG_NOSIGNAL turns writing to a closed connection
        // into an error return, which ends the loop, instead of a SIGPIPE that would kill the test
        // process.
        for (int i = 0; i < 1024; ++i)
            if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0)
                return;
    });
    // The predicate never holds, so reading goes on until the connection ends or 30 seconds pass.
    // It is there to sample the heap while the flood is running.
    result.closed = client.readUntil(
        [&](const std::string&) {
            peak = std::max(peak, heapInUse());
            return false;
        },
        30000);
    // The thread uses the client's descriptor, so it must finish before `client` is destroyed; a
    // std::thread still joinable at its destruction would also terminate the process.
    sender.join();
    result.received = client.received;
    result.heapGrowth = peak - before;
    return result;
}

TEST_F(HttpServerTest, EndlessChunkLineOrTrailerIsAnswered400)
{
    QvHttpRequest last;
    server.addRoute("/up", digestHandler(&last));
    const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    // These are the parts of a chunked body whose length nothing declares in advance. Zeros as
    // size digits keep the value at 0 however many come, so only a bound on the line's length can
    // stop them.
    const struct
    {
        const char* name;
        std::string prefix;
        char filler;
    } cases[] = {
        {"chunk size", head, '0'},
        {"chunk extension", head + "5;name=", 'v'},
        {"trailer", head + "5\r\nhello\r\n0\r\nX-Trailer: ", 't'},
    };
    for (const auto& c : cases) {
        FloodResult r = flood(server.port(), c.prefix, c.filler);
        EXPECT_TRUE(r.closed) << c.name;
        EXPECT_EQ(r.received,
            "HTTP/1.1 400 Bad Request\r\nconnection: close\r\n"
            "content-type: text/plain; charset=utf-8\r\nserver: QvHttpServer\r\n"
            "Content-Length: 11\r\n\r\nBad Request")
            << c.name;
        EXPECT_LT(r.heapGrowth, size_t(1 << 20)) << c.name; // 64 MiB without the bounds
    }
    // The trailer case had delivered all of "hello" and the last chunk, yet nothing was handed
    // over: the request is complete only once its trailer has ended.
    EXPECT_TRUE(last.body().isEmpty());

    // Just within the bounds: a chunk line of 4000 bytes, a trailer of 60000.
    RawClient client(server.port());
    client.send(
        head + "5;e=" + std::string(3990, 'v') + "\r\nhello\r\n0\r\nX-T: " + std::string(60000, 't') + "\r\n\r\n");
    ASSERT_TRUE(client.readUntil([](const std::string& r) { return !bodyOf(r).empty(); }));
    EXPECT_EQ(bodyOf(client.received).substr(0, 2), "5 ");
}

TEST(HttpServerLimits, OneLargeAnswerInFlightDoesNotDropTheReader)
{
    // The first answer alone is twelve times this bound. A single large write may exceed it, and
    // the small answer queued behind must not count as the reader's failure.
    ScopedNetConfig limits([](QvNetConfig& c) { c.httpSendBound = 1 << 20; });
    QvHttpServer server;
    const std::string big(12 << 20, 'b');
    server.addRoute("/big", textHandler(big));
    FnHandler* small = textHandler("small");
    server.addRoute("/small", small);
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    RawClient client(server.port(), 64 << 10);
    // The second answer is written while most of the first (more than the socket buffers
    // take) still waits for the reader.
    client.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\nGET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // Nothing is read from the client during this wait, so the second handler runs with the first
    // answer still queued. Reading first would drain it and miss the case.
    ASSERT_TRUE(pumpUntil([&] { return small->calls == 1; }));
    ASSERT_TRUE(client.waitClosed(30000));
    // Pipelined answers must come back whole and in the order of their requests.
    EXPECT_EQ(client.received, textAnswer(big) + textAnswer("small"));
}

TEST_F(HttpServerTest, NodeClientsKeepAlivePipelinedAndParallel)
{
    server.addRoute("/n/<i>", new FnHandler([](QvHttpServerClient* client, const QvHttpRequest& request) {
        QvHttpRespone respone;
        respone.setText(
            request.methodString() + " " + request.param("i") + " " + std::to_string(request.body().size()));
        client->response(std::move(respone), request);
    }));
    AsyncCommand node("node " QV_TEST_PEERS "/http_server_client.js " + std::to_string(server.port()));
    std::string out = node.wait(30000);
    // The agent line shows eight requests sharing one socket, the POST bodies counted without
    // running into the next request. The pipelined line shows answers in request order, with a 404
    // among them leaving the earlier ones intact.
    EXPECT_EQ(out,
        "agent: 1 socket(s); GET 0 0,POST 1 6,GET 2 0,POST 3 6,GET 4 0,POST 5 6,GET 6 0,POST 7 6\n"
        "pipelined: 200 GET 0 0|200 POST 1 5|200 GET 2 0|404 Not Found\n"
        "parallel: 128 ok over at most 32 sockets\n");
    EXPECT_EQ(node.status(), 0);
}

TEST(HttpServerTls, ListenerWithCertificateServesHttps)
{
    std::string dir = testing::TempDir();
    qvTestRun("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + dir + "/srv.key -out "
        + dir + "/srv.crt 2>/dev/null");
    QvHttpServer server;
    // Takes the contents of the PEM files, not their paths, and is called before listen so that
    // the listener starts with its certificate.
    server.setSsl("", qvTestReadFile(dir + "/srv.crt"), qvTestReadFile(dir + "/srv.key"));
    server.addRoute("/s", textHandler("secure"));
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    // The certificate is self-signed and so serves as its own authority for --cacert. --resolve
    // sends the name localhost to the loopback address, so that it matches the certificate's CN.
    AsyncCommand get("curl -s --max-time 20 --cacert " + dir + "/srv.crt --resolve localhost:"
        + std::to_string(server.port()) + ":127.0.0.1 -w ' %{num_connects}\\n' https://localhost:"
        + std::to_string(server.port()) + "/s https://localhost:" + std::to_string(server.port()) + "/s");
    // %{num_connects} counts the new connections of each transfer: 1 and then 0 means that the
    // second request reused the first one's TLS connection.
    EXPECT_EQ(get.wait(), "secure 1\nsecure 0\n");
    AsyncCommand plain(
        "curl -s --max-time 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(server.port()) + "/s");
    // curl prints 000 when no HTTP answer came, so plain HTTP on the TLS port gets not even an
    // error page.
    EXPECT_EQ(plain.wait(), "000");
}

// A large answer goes out as its head and its body apart: over plain TCP and TLS, kept alive or
// compressed, the client reads it whole and in order, and a HEAD answer stops at the head.
TEST(HttpServerLargeAnswer, HeadAndBodyArriveWholeOverPlainAndTls)
{
    const std::string dir = testing::TempDir();
    qvTestRun("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + dir
        + "/large.key -out " + dir + "/large.crt 2>/dev/null");
    // Letters of a small alphabet in no repeating run: a piece lost or out of place shows, and
    // the text compresses.
    std::string body;
    // The fixed seed gives the same body on each run, and unsigned arithmetic wraps by definition.
    // Bits 16 to 18 pick the letter because the lowest bits of such a generator repeat after a few
    // steps.
    uint32_t x = 1;
    // 1048583 bytes, an odd size, so the body does not end on a round block boundary.
    for (int i = 0; i < (1 << 20) + 7; ++i) {
        x = x * 1103515245u + 12345u;
        body += "abcdefgh"[(x >> 16) & 7];
    }
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        QvHttpServer server;
        if (tls)
            server.setSsl("", qvTestReadFile(dir + "/large.crt"), qvTestReadFile(dir + "/large.key"));
        server.addRoute("/big", textHandler(body));
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
        const std::string port = std::to_string(server.port());
        const std::string target = std::string(tls ? "https" : "http") + "://localhost:" + port + "/big";
        const std::string curl = "curl -s --max-time 20 --cacert " + dir + "/large.crt --resolve localhost:" + port
            + ":127.0.0.1 -w '%{num_connects} %{size_download}\\n' ";
        AsyncCommand twice(curl + "-o " + dir + "/large.1 " + target + " -o " + dir + "/large.2 " + target);
        const std::string size = std::to_string(body.size());
        // The first transfer opens the connection and the second reuses it, which works only if
        // the first answer ended exactly where its length said.
        EXPECT_EQ(twice.wait(), "1 " + size + "\n0 " + size + "\n");
        EXPECT_EQ(qvTestReadFile(dir + "/large.1"), body);
        EXPECT_EQ(qvTestReadFile(dir + "/large.2"), body);

        AsyncCommand packed(curl + "--compressed -o " + dir + "/large.gz " + target);
        const std::string sent = packed.wait();
        // The output starts with the connection count, as in "1 390000", so the size begins at
        // index 2. It counts the bytes transferred, still compressed: eight equally likely letters
        // need about 3 bits of 8, near 393000 bytes and well below the half, 524291.
        EXPECT_LT(std::stoul(sent.substr(2)), body.size() / 2) << sent;
        // Despite its name the file holds plain text, since --compressed makes curl unpack what it
        // saves.
        EXPECT_EQ(qvTestReadFile(dir + "/large.gz"), body);
        // RawClient speaks plain TCP, so the exact byte comparison below is made in the plain pass
        // only.
        if (tls)
            continue;
        RawClient client(server.port());
        client.send("HEAD /big HTTP/1.1\r\nHost: h\r\n\r\nGET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(client.waitClosed());
        const std::string whole = textAnswer(body);
        // The HEAD answer is the GET answer less its body, with the same Content-Length. The next
        // answer must follow at once: a single stray body byte after the first head would shift
        // everything behind it.
        EXPECT_EQ(client.received, whole.substr(0, whole.size() - body.size()) + whole);
    }
}

} // namespace
