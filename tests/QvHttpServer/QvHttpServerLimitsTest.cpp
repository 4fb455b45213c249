#include "HttpServerTestSupport.h"

#include "QvCore/QvCrypto.h"
#include "QvCore/QvTimer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

namespace {

constexpr int kPiece = 64 << 10;

// A body of `pieces` pieces that all differ, so a lost or repeated piece changes the digest.
// Made before it is written, so that writing it takes no longer than copying.
std::string knownBody(int64_t pieces)
{
    std::string body(static_cast<size_t>(pieces * kPiece), '\0');
    for (size_t k = 0; k < body.size(); ++k)
        body[k] = char((k * 31 + k / kPiece * 7) & 0xff);
    return body;
}

// Size and SHA-256 as the curl command below prints them.
std::string digestOf(const std::string& body)
{
    return std::to_string(body.size()) + " " + textOf(QvCrypto::sha256(body.data(), body.size()).toHex());
}

// Size and SHA-256 of what curl receives, as digestOf prints them. With `lag`, what curl
// writes out is taken only after that pause: once the pipe is full curl stops reading.
std::string curlDigest(const std::string& url, bool lag = false)
{
    std::string file = testing::TempDir() + "/http-body.bin";
    std::string out = AsyncCommand("curl -s --max-time 60 " + url + " | { " + (lag ? "sleep 0.5; " : "") + "cat; } > "
        + file + " && echo \"$(stat -c %s " + file + ") $(sha256sum " + file + " | cut -c1-64)\"")
                          .wait(90000);
    std::remove(file.c_str());
    return out.substr(0, out.find('\n'));
}

QvByteArray lengthHead(int64_t length)
{
    return bytesOf("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
}

// Writes the known body as fast as the connection takes it: it stops while the connection is
// write-blocked and goes on at `writable`. A child of the connection; what it saw outlives it.
class PacedWriter : public QvObject
{
public:
    struct Seen
    {
        int64_t written = 0; // pieces
        int resumed = 0;
        int peakPending = 0;
        size_t peakHeap = 0;
    };

    PacedWriter(QvHttpServerClient* client, const std::string& body, Seen* seen)
        : QvObject(client), m_client(client), m_body(body), m_seen(seen)
    {
        connect(&client->writable, this, [this] {
            ++m_seen->resumed;
            pump();
        });
        client->write(lengthHead(static_cast<int64_t>(body.size())));
        pump();
    }

private:
    void pump()
    {
        const int64_t pieces = static_cast<int64_t>(m_body.size()) / kPiece;
        while (m_seen->written < pieces && !m_client->writeBlocked()) {
            m_client->write(m_body.data() + m_seen->written * kPiece, kPiece, m_seen->written + 1 == pieces);
            ++m_seen->written;
            m_seen->peakPending = std::max(m_seen->peakPending, m_client->pendingWriteBytes());
        }
        m_seen->peakHeap = std::max(m_seen->peakHeap, heapInUse());
    }

    QvHttpServerClient* m_client;
    const std::string& m_body;
    Seen* m_seen;
};

// A server whose "/paced" answer is written by a PacedWriter.
class PacedServer
{
public:
    PacedServer(const std::string& body, PacedWriter::Seen* seen)
    {
        server.addRoute("/paced", new FnHandler([this, &body, seen](QvHttpServerClient* client, const QvHttpRequest&) {
            connect(&client->destroyed, &server, [this](QvObject*) { ++gone; });
            new PacedWriter(client, body, seen);
        }));
        EXPECT_TRUE(server.listen("127.0.0.1", 0));
    }

    QvHttpServer server;
    int gone = 0; // connections whose object was destroyed
};

TEST_F(HttpServerTest, AnswerWrittenInOneTurnReachesCurlWhole)
{
    // 32 MiB in 64 KiB pieces within one call, while the reader lags: twice the default send
    // bound, which must not cut it.
    const std::string body = knownBody(512);
    server.addRoute("/big", new FnHandler([&](QvHttpServerClient* client, const QvHttpRequest&) {
        client->write(lengthHead(static_cast<int64_t>(body.size())));
        for (size_t at = 0; at < body.size(); at += kPiece)
            client->write(body.data() + at, kPiece, at + kPiece == body.size());
    }));
    EXPECT_EQ(curlDigest(url("/big"), true), digestOf(body));
}

TEST(HttpServerBackPressure, WriterPacedByWritableReachesCurlWholeNearTheBound)
{
    const int bound = 1 << 20;
    ScopedNetConfig config([&](QvNetConfig& c) { c.httpSendBound = bound; });
    const std::string body = knownBody(1024); // 64 MiB
    PacedWriter::Seen seen;
    PacedServer paced(body, &seen);
    const size_t before = heapInUse();
    EXPECT_EQ(curlDigest("http://127.0.0.1:" + std::to_string(paced.server.port()) + "/paced"), digestOf(body));
    EXPECT_EQ(seen.written, 1024);
    EXPECT_GT(seen.resumed, 0);
    EXPECT_LE(seen.peakPending, bound + kPiece);
    EXPECT_LT(seen.peakHeap - before, size_t(4 * bound));
}

// Counts the write reports of the connections that named it.
class ReportCounter : public QvHttpHandler
{
public:
    void handle(QvHttpServerClient*, const QvHttpRequest&) override {}
    void onNetEvent(QvHttpServerClient*, QvNetResEvent* event) override
    {
        if (event->netEvent == QV_NET_EV_WRITE)
            reported += event->writtenBytes();
    }

    int64_t reported = 0;
};

// The network thread counts what a connection wrote: pendingWriteBytes falls to zero once the
// peer has the answer although no report was asked for, and a handler that named itself for the
// connection's events still gets every report.
TEST_F(HttpServerTest, WrittenBytesAreCountedWithoutReportsAndReportedToANamedHandler)
{
    const std::string body = knownBody(16); // 1 MiB: more than one write of the socket
    const int64_t total = int64_t(lengthHead(int64_t(body.size())).size()) + int64_t(body.size());
    auto* counter = new ReportCounter;
    server.addRoute("/counter", counter); // owned by the server
    bool named = false;
    QvObjectPointer answering;
    server.addRoute("/big", new FnHandler([&](QvHttpServerClient* client, const QvHttpRequest&) {
        answering = client->guardPointer();
        if (named)
            client->setHandle(counter);
        client->write(lengthHead(int64_t(body.size())));
        client->write(body.data(), int(body.size()), true);
    }));
    for (const bool handle : {false, true}) {
        named = handle;
        RawClient peer(server.port());
        peer.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(peer.readBytes(size_t(total), 30000)) << named;
        auto* client = static_cast<QvHttpServerClient*>(answering.object());
        ASSERT_NE(client, nullptr) << named;
        EXPECT_TRUE(pumpUntil([&] { return client->pendingWriteBytes() == 0; })) << named;
        if (named)
            EXPECT_TRUE(pumpUntil([&] { return counter->reported == total; })) << counter->reported;
        else
            EXPECT_EQ(counter->reported, 0);
    }
}

TEST(HttpServerBackPressure, ReaderThatStopsReadingIsDroppedAfterTheSendTimeout)
{
    const int bound = 1 << 20;
    ScopedNetConfig config([&](QvNetConfig& c) {
        c.httpSendBound = bound;
        c.httpSendTimeoutMs = 300;
    });
    const std::string body = knownBody(1024); // 64 MiB, were they all taken
    PacedWriter::Seen seen;
    PacedServer paced(body, &seen);
    const size_t before = heapInUse();
    RawClient reader(paced.server.port(), 4096);
    reader.send("GET /paced HTTP/1.1\r\nHost: h\r\n\r\n");
    // It never reads: the writer waits at the bound until the time-out drops the reader.
    ASSERT_TRUE(pumpUntil([&] { return paced.gone == 1; }, 30000));
    EXPECT_TRUE(reader.waitClosed());
    EXPECT_GT(seen.written, 0);
    EXPECT_LT(seen.written, 512);
    EXPECT_LE(seen.peakPending, bound + kPiece);
    EXPECT_LT(seen.peakHeap - before, size_t(4 * bound));
}

TEST(HttpServerBackPressure, SlowReaderOfOneLargeWriteIsNotDropped)
{
    ScopedNetConfig config([](QvNetConfig& c) { c.httpSendTimeoutMs = 1000; });
    QvHttpServer server;
    const std::string big(8 << 20, 'b');
    server.addRoute("/big", textHandler(big));
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    RawClient client(server.port(), 64 << 10);
    client.send("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // Some 64 KiB every 10 ms: the one write of the answer lasts far longer than the time-out,
    // but it moves all along.
    std::string got;
    char buf[65536];
    pumpUntil(
        [&] {
            ssize_t n = ::recv(client.fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            if (n == 0 || (n < 0 && errno != EAGAIN))
                return true;
            pumpUntil([] { return false; }, 10);
            return false;
        },
        60000);
    EXPECT_EQ(got.size(), textAnswer(big).size());
    EXPECT_TRUE(got == textAnswer(big));
}

// A server whose "/stream" answer is an endless stream: `opening` pieces of 64 KiB written before
// it is marked as one, then `pieces` written unpaced, as events are: at once, or one each
// `everyMs` as events come over time. Its limits are the network settings at its making.
class StreamServer
{
public:
    StreamServer(int pieces, int everyMs = 0, int opening = 0)
    {
        server.addRoute("/stream",
            new FnHandler([this, pieces, everyMs, opening](QvHttpServerClient* client, const QvHttpRequest&) {
                connect(&client->destroyed, &server, [this](QvObject*) { ++gone; });
                client->write(bytesOf("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
                const std::string piece = "10000\r\n" + std::string(kPiece, 'e') + "\r\n";
                for (int k = 0; k < opening; ++k)
                    client->write(piece.data(), static_cast<int>(piece.size()));
                client->markStream();
                if (everyMs > 0) {
                    auto* clock = new QvTimer(client); // goes with the connection
                    auto left = std::make_shared<int>(pieces);
                    connect(&clock->timeout, client, [client, clock, piece, left] {
                        if ((*left)-- > 0)
                            client->write(piece.data(), static_cast<int>(piece.size()));
                        else
                            clock->stop();
                    });
                    clock->start(everyMs);
                    return;
                }
                for (int k = 0; k < pieces && gone == 0; ++k)
                    client->write(piece.data(), static_cast<int>(piece.size()));
            }));
        EXPECT_TRUE(server.listen("127.0.0.1", 0));
    }

    QvHttpServer server;
    int gone = 0;
};

ScopedNetConfig streamLimits(int64_t backlog, int stallMs)
{
    return ScopedNetConfig([=](QvNetConfig& c) {
        c.httpStreamBacklog = backlog;
        c.httpStallTimeoutMs = stallMs;
    });
}

TEST(HttpServerStreamBound, AStreamWhoseReaderStopsIsClosedPastItsBacklogOrAfterItsStall)
{
    // 8 MiB towards a reader that never reads: far below the send bounds that would end
    // another response, past the stream's own backlog cap.
    {
        auto limits = streamLimits(256 << 10, 0);
        StreamServer stream(128);
        RawClient reader(stream.server.port(), 4096);
        reader.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(pumpUntil([&] { return stream.gone == 1; }));
        EXPECT_TRUE(reader.waitClosed());
    }
    // Events over time: the kernel's share of what waits counts too, so the reader that stopped
    // is closed before it was sent megabytes.
    {
        auto limits = streamLimits(256 << 10, 0);
        StreamServer stream(128, 5);
        RawClient reader(stream.server.port(), 4096);
        reader.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(pumpUntil([&] { return stream.gone == 1; }));
        EXPECT_TRUE(reader.waitClosed());
        EXPECT_LT(reader.received.size(), size_t(1 << 20));
    }
    // Within the cap, but nothing taken for the stall time: once while the server still holds
    // bytes, once with all of them in the kernel's buffers, the server's own queue empty.
    for (int pieces : {128, 3}) {
        auto limits = streamLimits(64 << 20, 300);
        StreamServer stream(pieces);
        RawClient reader(stream.server.port(), 4096);
        reader.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(pumpUntil([&] { return stream.gone == 1; })) << pieces;
        EXPECT_TRUE(reader.waitClosed());
    }
}

TEST(HttpServerStreamBound, AReaderThatKeepsTakingKeepsItsStream)
{
    // However far the writer runs ahead of the socket in one go. The stall time leaves room for the
    // pauses a busy machine puts between the reader's reads (on the server's own thread): 300 ms
    // closed the stream under the thread checker.
    {
        auto limits = streamLimits(16 << 20, 3000);
        StreamServer stream(128);
        RawClient reader(stream.server.port(), 64 << 10);
        reader.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(reader.readBytes(128 * (kPiece + 9), 60000));
        EXPECT_FALSE(reader.waitClosed(500));
        EXPECT_EQ(stream.gone, 0);
    }
    // Opening bytes far past the cap (a snapshot the reader asked for) are not counted.
    {
        auto limits = streamLimits(256 << 10, 3000);
        StreamServer stream(3, 0, 64);
        RawClient reader(stream.server.port(), 64 << 10);
        reader.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(reader.readBytes(67 * (kPiece + 9), 60000));
        EXPECT_FALSE(reader.waitClosed(500));
        EXPECT_EQ(stream.gone, 0);
    }
}

TEST(HttpServerTimeouts, HeadMustBeWholeWithinTheHeadTimeout)
{
    ScopedNetConfig config([](QvNetConfig& c) { c.httpHeadTimeoutMs = 300; });
    QvHttpServer server;
    FnHandler* handler = textHandler("x");
    server.addRoute("/x", handler);
    ASSERT_TRUE(server.listen("127.0.0.1", 0));

    RawClient silent(server.port());
    EXPECT_TRUE(silent.waitClosed(30000));
    EXPECT_EQ(silent.received, "");

    // A byte at a time, each soon after the one before; the whole head far slower than the time-out.
    RawClient trickle(server.port());
    const std::string head = "GET /x HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(200, 'a') + "\r\n\r\n";
    size_t sent = 0;
    while (sent < head.size() && !trickle.waitClosed(20))
        trickle.send(head.substr(sent++, 1));
    EXPECT_LT(sent, head.size());
    EXPECT_TRUE(trickle.waitClosed(30000));
    EXPECT_EQ(trickle.received, "");
    EXPECT_EQ(handler->calls, 0);

    // A head in time is answered; the kept-alive connection then waits for its next request
    // on the idle time-out, not the head's.
    RawClient quick(server.port());
    quick.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(quick.readBytes(textAnswer("x").size()));
    EXPECT_FALSE(quick.waitClosed(1000));
    quick.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(quick.readBytes(2 * textAnswer("x").size()));
    EXPECT_EQ(quick.received, textAnswer("x") + textAnswer("x"));
}

TEST(HttpServerTimeouts, IdleKeepAliveConnectionIsClosedAfterTheIdleTimeout)
{
    ScopedNetConfig config([](QvNetConfig& c) { c.httpIdleTimeoutMs = 300; });
    QvHttpServer server;
    server.addRoute("/x", textHandler("x"));
    QvHttpServerClient* late = nullptr;
    server.addRoute("/late", new FnHandler([&](QvHttpServerClient* client, const QvHttpRequest&) { late = client; }));
    ASSERT_TRUE(server.listen("127.0.0.1", 0));

    RawClient client(server.port());
    client.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(client.waitClosed(30000));
    EXPECT_EQ(client.received, textAnswer("x"));

    // A request being answered is no idle connection, however long its handler takes.
    RawClient waiting(server.port());
    waiting.send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(pumpUntil([&] { return late != nullptr; }));
    EXPECT_FALSE(waiting.waitClosed(1000));
    QvHttpRespone respone;
    respone.setText("late");
    late->response(respone.toByteArray());
    EXPECT_TRUE(waiting.waitClosed(30000));
    EXPECT_EQ(waiting.received, textAnswer("late"));
}

// A handler answering "in" that takes the connection for one signed in as its query names
// ("/in?ann"; "member" without one).
FnHandler* provingHandler()
{
    return new FnHandler([](QvHttpServerClient* client, const QvHttpRequest& request) {
        client->markProven(request.query().empty() ? "member" : request.query());
        QvHttpRespone respone;
        respone.setText("in");
        client->response(std::move(respone), request);
    });
}

TEST(HttpServerTimeouts, UnprovenRequestHasOneDeadlineForHeadAndBodyProvenOneKeepsThePerByteRule)
{
    // Only a server that proves its users sets the span: without one every long upload would end.
    EXPECT_EQ(QvNetConfig().httpRequestTimeoutMs, 0);
    ScopedNetConfig config([](QvNetConfig& c) {
        c.httpRequestTimeoutMs = 300;
        c.httpHeadTimeoutMs = 30000;
        c.httpBodyTimeoutMs = 30000;
    });
    QvHttpServer server;
    server.addRoute("/in", provingHandler());
    server.addRoute("/up", new FnHandler([](QvHttpServerClient* client, const QvHttpRequest& request) {
        QvHttpRespone respone;
        respone.setText(std::to_string(request.body().size()));
        client->response(std::move(respone), request);
    }));
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    const int total = 2000;
    const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";

    // A byte every 30 ms: far within the per-byte time, the whole far beyond the request time.
    RawClient drip(server.port());
    drip.send(head);
    int sent = 0;
    while (sent < total && !drip.waitClosed(30)) {
        drip.send("a");
        ++sent;
    }
    EXPECT_LT(sent, total);
    EXPECT_TRUE(drip.waitClosed());
    EXPECT_EQ(drip.received.rfind("HTTP/1.1 408", 0), 0u) << drip.received;

    // Dripping a head alone is cut the same way, before the head time.
    RawClient slowHead(server.port());
    sent = 0;
    while (sent < total && !slowHead.waitClosed(30)) {
        slowHead.send(sent == 0 ? "GET /in HTTP/1.1\r\nHost: h\r\n" : "X: y\r\n");
        ++sent;
    }
    EXPECT_LT(sent, total);

    // Once its connection is proven, an upload goes at the peer's pace.
    RawClient member(server.port());
    member.send("GET /in HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(member.readBytes(textAnswer("in").size()));
    const int small = 40;
    member.received.clear();
    member.send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(small) + "\r\n\r\n");
    for (int k = 0; k < small; ++k) {
        ASSERT_FALSE(member.waitClosed(30)) << member.received;
        member.send("a");
    }
    ASSERT_TRUE(member.readBytes(textAnswer("40").size()));
    EXPECT_EQ(member.received, textAnswer("40"));
}

// Signs in on a new connection as `who` and reads the answer.
std::unique_ptr<RawClient> signedIn(int port, const std::string& who, const char* source = nullptr)
{
    auto client = std::make_unique<RawClient>(port, 0, source);
    client->send("GET /in?" + who + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(client->readBytes(textAnswer("in").size())) << who;
    client->received.clear();
    return client;
}

// True when the connection still answers a request.
bool stillServed(RawClient& client)
{
    client.received.clear();
    client.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    return client.readBytes(textAnswer("x").size()) && client.received == textAnswer("x");
}

// A listener of four places answering "/x" and "/in" (provingHandler).
class HttpServerFourPlaces : public testing::Test
{
protected:
    void SetUp() override
    {
        server.addRoute("/x", textHandler("x"));
        server.addRoute("/in", provingHandler());
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
    }

    ScopedNetConfig config{[](QvNetConfig& c) {
        c.httpMaxConnections = 4;
        c.httpHeadTimeoutMs = c.httpRequestTimeoutMs = 120000; // only newcomers end the slow ones here
    }};
    QvHttpServer server;
};

TEST_F(HttpServerFourPlaces, StrangersOfOneAddressGiveWayBeforeAMember)
{
    auto member = signedIn(server.port(), "bob");
    RawClient idle(server.port());
    RawClient slow(server.port());
    slow.send("GET /x HTTP/1.1\r\n");
    RawClient idle2(server.port());
    RawClient visitor(server.port(), 0, "127.0.0.2");
    ASSERT_TRUE(stillServed(visitor));
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_EQ(idle.received, "");
    EXPECT_TRUE(stillServed(*member));
    RawClient another(server.port(), 0, "127.0.0.3");
    ASSERT_TRUE(stillServed(another));
    EXPECT_TRUE(slow.waitClosed());
    EXPECT_TRUE(stillServed(*member));
}

TEST_F(HttpServerFourPlaces, AMemberHoldingEveryPlaceMakesWayForEachNewcomer)
{
    // Each newcomer, signed in or not, takes the place of her oldest connection while she holds
    // the most.
    std::vector<std::unique_ptr<RawClient>> ann;
    for (int k = 0; k < 4; ++k)
        ann.push_back(signedIn(server.port(), "ann", "127.0.0.3"));
    auto carl = signedIn(server.port(), "carl");
    EXPECT_TRUE(ann[0]->waitClosed());
    RawClient stranger(server.port(), 0, "127.0.0.4");
    ASSERT_TRUE(stillServed(stranger));
    EXPECT_TRUE(ann[1]->waitClosed());
    EXPECT_TRUE(stillServed(*carl));
    EXPECT_TRUE(stillServed(*ann[2]));
    EXPECT_TRUE(stillServed(*ann[3]));
    RawClient second(server.port(), 0, "127.0.0.5");
    ASSERT_TRUE(stillServed(second));
    EXPECT_TRUE(ann[2]->waitClosed());
    EXPECT_TRUE(stillServed(*carl));
    EXPECT_TRUE(stillServed(stranger));
    EXPECT_TRUE(stillServed(*ann[3]));
}

TEST(HttpServerConnectionCap, AMemberKeepsHerShareOfConnectionsAndNoMore)
{
    ScopedNetConfig config([](QvNetConfig& c) { c.httpMaxConnectionsPerHolder = 2; });
    QvHttpServer server;
    server.addRoute("/x", textHandler("x"));
    server.addRoute("/in", provingHandler());
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    auto first = signedIn(server.port(), "ann");
    auto second = signedIn(server.port(), "ann");
    auto other = signedIn(server.port(), "bob");
    auto third = signedIn(server.port(), "ann");
    EXPECT_TRUE(first->waitClosed());
    EXPECT_TRUE(stillServed(*second));
    EXPECT_TRUE(stillServed(*third));
    EXPECT_TRUE(stillServed(*other));
    // A connection that carries another member's session from then on counts for her.
    second->send("GET /in?bob HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(second->readBytes(textAnswer("in").size()));
    auto fourth = signedIn(server.port(), "ann");
    EXPECT_TRUE(stillServed(*third));
    EXPECT_TRUE(stillServed(*fourth));
    // The holder's oldest is the connection opened first, whenever it came to him.
    auto bobThird = signedIn(server.port(), "bob");
    EXPECT_TRUE(second->waitClosed());
    EXPECT_TRUE(stillServed(*other));
    EXPECT_TRUE(stillServed(*bobThird));
}

TEST(HttpServerConnectionCap, BehindOneAddressAMemberHoldingItsShareMakesWayForANewcomer)
{
    ScopedNetConfig config([](QvNetConfig& c) {
        c.httpMaxConnectionsPerPeer = 3;
        c.httpMaxConnectionsPerHolder = 100;
    });
    QvHttpServer server;
    server.addRoute("/x", textHandler("x"));
    server.addRoute("/in", provingHandler());
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    std::vector<std::unique_ptr<RawClient>> ann;
    for (int k = 0; k < 3; ++k)
        ann.push_back(signedIn(server.port(), "ann"));
    RawClient stranger(server.port());
    ASSERT_TRUE(stillServed(stranger));
    EXPECT_TRUE(ann[0]->waitClosed());
    auto bob = signedIn(server.port(), "bob");
    EXPECT_TRUE(ann[1]->waitClosed());
    EXPECT_TRUE(stillServed(stranger));
    EXPECT_TRUE(stillServed(*ann[2]));
}

TEST(HttpServerConnectionCap, OnePeerFillsOnlyItsShare)
{
    EXPECT_LT(QvNet::config().httpMaxConnectionsPerPeer, QvNet::config().httpMaxConnections);
    ScopedNetConfig config([](QvNetConfig& c) {
        c.httpMaxConnectionsPerPeer = 2;
        c.httpHeadTimeoutMs = c.httpRequestTimeoutMs = 120000; // only the newcomer ends a slow one here
    });
    QvHttpServer server;
    server.addRoute("/x", textHandler("x"));
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    // Two slow connections of one address, their heads never finished, take its share; a third
    // of the same address takes the place of the oldest.
    RawClient slow1(server.port());
    RawClient slow2(server.port());
    slow1.send("GET /x HTTP/1.1\r\nHost: h\r\n");
    slow2.send("GET /x HTTP/1.1\r\nHost: h\r\n");
    RawClient third(server.port());
    third.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(third.readBytes(textAnswer("x").size()));
    EXPECT_EQ(third.received, textAnswer("x"));
    EXPECT_TRUE(slow1.waitClosed());
    slow2.send("\r\n");
    ASSERT_TRUE(slow2.readBytes(textAnswer("x").size()));
    // Another address is served meanwhile.
    RawClient other(server.port(), 0, "127.0.0.2");
    other.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(other.readBytes(textAnswer("x").size()));
    EXPECT_EQ(other.received, textAnswer("x"));
}

} // namespace
