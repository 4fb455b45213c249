/*
 * Checks event streams at two levels: the static formatting functions on plain strings, and whole
 * streams served to real clients. The fixture's streamRoute() registers a route whose body is run
 * with a new QvHttpStream on the requesting connection, so a test first scripts the server side
 * and then fetches the route with curl, node, Python or Chromium. Expected heads are compared byte
 * for byte, which makes header order and letter case part of what is fixed here.
 */
#include "QvHttpServer/QvHttpStream.h"

#include "QvHttpServer/QvHttpStaticFiles.h"
#include "tests/QvHttpServer/HttpClientTest.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

TEST(QvHttpStreamFormat, Events)
{
    // A retry of -1 or 0 writes no retry line, and empty names and ids are left out too. One
    // trailing line break ends the last line and does not open another, so "x\n" gives a single
    // data line.
    struct Case
    {
        std::string data, event, id;
        int retry;
        std::string wire;
    };
    const Case cases[] = {
        {"a\nb", "msg", "7", 3000, "event: msg\nid: 7\nretry: 3000\ndata: a\ndata: b\n\n"},
        {"", "", "", -1, "data:\n\n"},
        {"", "", "", 0, "data:\n\n"},
        {"x\n", "", "", -1, "data: x\n\n"},
        {"a\n\nb", "", "", -1, "data: a\ndata: \ndata: b\n\n"},
        // A lone CR and CR LF break lines as LF does, so no CR reaches the receiver's parser.
        {"a\rb\r\nc\n\rd", "", "", -1, "data: a\ndata: b\ndata: c\ndata: \ndata: d\n\n"},
        {"x\r\n", "", "", -1, "data: x\n\n"},
        {"\r", "", "", -1, "data: \n\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(QvHttpStream::formatEvent(c.data, c.event, c.id, c.retry, out)) << c.data;
        EXPECT_EQ(out, c.wire) << c.data;
    }
    // A line break in the name or id would start fields of its own: refused.
    for (const auto& [event, id] :
        {std::pair<std::string, std::string>{"a\nb", ""}, {"a\rdata: x", ""}, {"", "1\n"}, {"", "1\r\nevent: evil"}}) {
        // A refused event must leave the caller's buffer as it was, so a preset text shows any
        // partial write.
        std::string out = "untouched";
        EXPECT_FALSE(QvHttpStream::formatEvent("data", event, id, -1, out));
        EXPECT_EQ(out, "untouched");
    }
}

TEST(QvHttpStreamFormat, CommentsAndEncodingNames)
{
    EXPECT_EQ(QvHttpStream::formatComment(" ping"), ": ping\n\n");
    EXPECT_EQ(QvHttpStream::formatComment(""), ":\n\n");
    // Each line of a comment gets its own colon. Without it the text after the CR would reach the
    // client as a data field.
    EXPECT_EQ(QvHttpStream::formatComment("a\rdata: evil\nb"), ":a\n:data: evil\n:b\n\n");
    EXPECT_STREQ(QvHttpStream::httpEncodingName(Deflate), "deflate");
    EXPECT_STREQ(QvHttpStream::httpEncodingName(Zlib), "deflate");
    EXPECT_STREQ(QvHttpStream::httpEncodingName(GZip), "gzip");
    EXPECT_STREQ(QvHttpStream::httpEncodingName(static_cast<QvCompressAlgorithm>(9)), "gzip");
}

// The body is captured by value because it runs when a request arrives, after streamRoute() has
// returned. Building the stream with new lets it outlast the handler call, as /gzip-open needs
// when its body returns with the stream open.
class HttpStreams : public HttpClientTest
{
protected:
    // A route whose handler builds a stream on the connection and runs `body` with it.
    void streamRoute(const std::string& pattern, std::function<void(QvHttpStream*)> body)
    {
        server.addRoute(pattern, new FnHandler([body](QvHttpServerClient* client, const QvHttpRequest&) {
            body(new QvHttpStream(client));
        }));
    }
};

TEST_F(HttpStreams, EventStreamOnTheWire)
{
    streamRoute("/sse", [](QvHttpStream* s) {
        s->setSSE(true);
        // Of these calls only the ones between open() and close() may show on the wire: the early
        // write is dropped, the second open() adds no second head, and after close() send()
        // returns false.
        s->write("dropped before open", 19);
        s->open();
        s->open();
        EXPECT_TRUE(s->send("a\nb", "msg", "7", 3000));
        EXPECT_FALSE(s->send("x", "bad\nname"));
        s->comment(" ping");
        s->close();
        EXPECT_FALSE(s->send("after"));
        s->comment("after");
    });
    // With --raw curl leaves any transfer coding in place, so chunk sizes would show up here. The
    // events follow the head directly.
    EXPECT_EQ(curlOut("-i --raw " + quoted("/sse")),
        "HTTP/1.1 200 OK\r\ncache-control: no-cache\r\nconnection: keep-alive\r\n"
        "content-type: text/event-stream\r\nserver: QvHttpServer\r\nx-accel-buffering: no\r\n\r\n"
        "event: msg\nid: 7\nretry: 3000\ndata: a\ndata: b\n\n: ping\n\n");
}

TEST_F(HttpStreams, HeadSettingsAndCloseWithoutOpen)
{
    streamRoute("/custom", [](QvHttpStream* s) {
        s->setSSE(true);
        s->setStatusCode(201);
        // Set after setSSE(true), this replaces text/event-stream, while the no-cache and
        // buffering headers of the event stream stay.
        s->setContentType("application/json");
        // The refused header must also be missing from the head compared below.
        EXPECT_FALSE(s->setHeader("X-Bad", "a\r\nx-injected: 1"));
        QvHttpCookie cookie("k", "1");
        s->setCookie(cookie);
        cookie.value = "2";
        // Setting a cookie of the same name again adds a second Set-Cookie line; the first is not
        // replaced.
        s->setCookie(cookie);
        // Closing a stream that was never opened still sends the status and headers, with an empty
        // body.
        s->close();
    });
    HttpTestReply r = curlReply(quoted("/custom"));
    EXPECT_EQ(r.head,
        "HTTP/1.1 201 Created\r\ncache-control: no-cache\r\nconnection: keep-alive\r\n"
        "content-type: application/json\r\nserver: QvHttpServer\r\nx-accel-buffering: no\r\n"
        "Set-Cookie: k=1\r\nSet-Cookie: k=2\r\n\r\n");
    EXPECT_TRUE(r.body.empty());
    // The unframed answer ends with its connection, whatever keep-alive the request wanted.
    const std::string each = " -o /dev/null -w '%{num_connects}\\n' ";
    // num_connects counts the new connections a transfer needed. A reused connection would print 0
    // for the second request.
    EXPECT_EQ(curlOut(each + quoted("/custom") + " --next" + each + quoted("/custom")), "1\n1\n");
}

TEST_F(HttpStreams, EventSourceClientParsesTheStream)
{
    streamRoute("/events", [](QvHttpStream* s) {
        s->setSSE(true);
        s->open();
        s->comment(" ping");
        s->send("one");
        // CR, CR LF and LF each count as one break, so the client joins four lines into a, b, c,
        // d.
        s->send("a\rb\r\nc\nd", "msg", "7");
        // Empty data still sends a data line, so the client dispatches the event and takes over id
        // 8.
        s->send("", "msg", "8");
        // Refused as a whole: the client's list goes from id 8 straight to "end".
        s->send("x", "", "9\nevent: evil");
        s->send("end", "", "9");
        s->close();
    });
    const std::string out = run("node " + std::string(QV_TEST_PEERS) + "/sse_client.js " + quoted("/events") + " msg");
    EXPECT_EQ(out,
        "[{\"type\":\"message\",\"data\":\"one\",\"id\":\"\"},"
        "{\"type\":\"msg\",\"data\":\"a\\nb\\nc\\nd\",\"id\":\"7\"},"
        "{\"type\":\"msg\",\"data\":\"\",\"id\":\"8\"},"
        "{\"type\":\"message\",\"data\":\"end\",\"id\":\"9\"}]\n");
}

TEST_F(HttpStreams, CompressedPiecesAreFlushedOneByOne)
{
    streamRoute("/gzip-open", [](QvHttpStream* s) {
        s->setContentEncoding(GZip);
        s->open();
        // No close() follows, so the client can see this piece only if write() flushed the
        // compressor.
        s->write(QvByteArray("piece one", 9));
    });
    streamRoute("/deflate", [](QvHttpStream* s) {
        s->setContentEncoding(Zlib);
        s->setCompressLevel(9);
        s->open();
        s->write(QvByteArray("first ", 6));
        // The true flag ends the stream with this piece. No close() is called, yet the body must
        // be complete enough for a block decoder.
        s->write(QvByteArray("second", 6), true);
    });
    // Each piece decodes on its own while the stream stays open; the full stream ends in its trailer.
    QvTestTempDir dir;
    // Adding 16 to MAX_WBITS makes zlib expect a gzip wrapper. A piece held back on the server
    // would run the socket into its ten-second timeout rather than print.
    dir.save("flush.py", R"PY(
import socket, sys, zlib
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"GET /gzip-open HTTP/1.1\r\nHost: x\r\n\r\n")
buf = b""
while b"\r\n\r\n" not in buf:
    buf += s.recv(4096)
head, body = buf.split(b"\r\n\r\n", 1)
while len(body) < 2:
    body += s.recv(4096)
d = zlib.decompressobj(16 + zlib.MAX_WBITS)
out = d.decompress(body)
while out != b"piece one":
    out += d.decompress(s.recv(4096))
print(b"content-encoding: gzip" in head, body[:2].hex(), out.decode())
)PY");
    EXPECT_EQ(
        run("/usr/bin/python3 " + dir.file("flush.py") + " " + std::to_string(server.port())), "True 1f8b piece one\n");
    HttpTestReply r = curlReply(quoted("/deflate"));
    EXPECT_EQ(r.header("content-encoding"), "deflate");
    QvResult<QvByteArray> plain = qvDecompressBlock(QvByteArray(r.body.data(), int(r.body.size())), Zlib);
    ASSERT_TRUE(plain.isOk());
    EXPECT_EQ(str_fromUtf8(plain.value()), "first second");
    EXPECT_EQ(curlOut("--compressed " + quoted("/deflate")), "first second");
}

// A real browser loads a page from the static handler (its script from a ".gz" sibling) and
// follows an event stream of the same server.
TEST_F(HttpStreams, BrowserLoadsPageAndEventSource)
{
    QvTestTempDir dir;
    dir.save("index.html",
        "<!doctype html><html><head><script src=\"app.js\"></script></head>"
        "<body><pre id=\"log\">waiting</pre></body></html>");
    const std::string script = R"JS(
const got = [];
const es = new EventSource("/events");
es.addEventListener("tick", (e) => got.push(e.data));
es.onmessage = (e) => {
  if (e.data !== "end") return;
  es.close();
  document.getElementById("log").textContent = "done:" + got.join("|");
};
)JS";
    // This copy has no statements, so "done:" can appear in the page only if the compressed
    // sibling was served and decoded.
    dir.save("app.js", "// plain copy, not served to a gzip client\n");
    dir.save(
        "app.js.gz", str_fromUtf8(qvCompressBlock(QvByteArray(script.data(), int(script.size())), GZip, 6).value()));
    streamRoute("/events", [](QvHttpStream* s) {
        s->setSSE(true);
        s->open();
        s->send("a", "tick");
        // The browser turns the CR between two data lines into LF, hence "a|b\nc" once the pieces
        // are joined.
        s->send("b\rc", "tick");
        s->send("end");
        s->close();
    });
    server.addRoute("/<path:path>", new QvHttpStaticFiles(dir.path()));
    const std::string out = run("chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir="
            + dir.file("profile") + " --virtual-time-budget=10000 --dump-dom " + quoted("/") + " 2>/dev/null",
        60000);
    EXPECT_NE(out.find("<pre id=\"log\">done:a|b\nc</pre>"), std::string::npos) << out;
}

} // namespace
