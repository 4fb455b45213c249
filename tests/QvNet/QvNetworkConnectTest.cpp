/*
 * Checks how a connection parses, decodes, limits and ends responses, using byte sequences chosen
 * by the tests. Most tests follow one pattern: a RawHttpPeer gets a script of pieces, a flag to
 * close afterwards and a pause between pieces, a manager issues the request, and the loop runs
 * until the reply finishes. The result is judged by error code, body and number of signals.
 * Whether the connection was reused is read from the pool or from the peer's connection count,
 * which also reveals leftover bytes. Options set on a reply after get() still apply, since no
 * response is handled before the loop runs.
 */
#include "QvNet/QvNetworkConnect.h"
#include "HttpBodyTestSupport.h"
#include "HttpClientTestSupport.h"
#include "QvCore/QvCompress.h"
#include "QvNet/QvNetworkAccessManager.h"
#include "RawHttpPeer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Compresses text into a gzip stream for use as a response body. The result is binary and may
// contain NUL bytes, so the string is built from pointer and size.
std::string gzip(const std::string& text)
{
    auto r = qvCompressBlock(QvByteArray(text.data(), int(text.size())), GZip, 6);
    const QvByteArray& b = r.value();
    return std::string(b.constData(), size_t(b.size()));
}

// Every split of each response into two reads gives the same body, on one kept-alive
// connection, with at most one readyRead per piece.
TEST(QvNetworkConnect, ResponsesSplitAtEveryOffset)
{
    const std::string text = "hello world, a body that is long enough to compress somewhat";
    const std::string gz = gzip(text);
    // The table covers both ways of marking the end of a body, each plain and compressed, and a
    // 100 Continue head that must be skipped in favour of the real one.
    const struct
    {
        const char* name;
        std::string response;
        std::string body;
    } cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
            "hello world"},
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"gzip chunked",
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(gz, 7), text},
        {"gzip length",
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n"
                + gz,
            text},
        {"interim head", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
    };
    for (const auto& c : cases) {
        // Peer and manager live for all splits of one case, so each exchange follows on the
        // connection of the one before. A manager per split would hide bytes left over from a
        // response.
        RawHttpPeer peer;
        QvNetworkAccessManager nam;
        // k runs from 1 to size - 1, so neither piece is empty. The 43 bytes of the "length"
        // response give 42 splits, which cut inside the status line, a header name, a line end and
        // the body.
        for (size_t k = 1; k < c.response.size(); ++k) {
            // The pause of 3 between the pieces gives the client the chance to read the first
            // before the second is sent. The flag false leaves the connection open.
            peer.add(RawHttpPeer::Script{{c.response.substr(0, k), c.response.substr(k)}, false, 3});
            ReplyWatch w(nam.get(QvNetworkRequest(peer.url("/x"))));
            ASSERT_TRUE(w.wait()) << c.name << " split at " << k;
            ASSERT_EQ(w.errorAtFinish, QvNetworkReply::NoError) << c.name << " split at " << k;
            ASSERT_EQ(w.body, c.body) << c.name << " split at " << k;
            ASSERT_LE(w.readyReads, 3) << c.name << " split at " << k;
            ASSERT_GE(w.readyReads, 1) << c.name << " split at " << k;
        }
        // A single connection for all splits means that each response was consumed exactly to its
        // end; otherwise the connection could not have been reused for the next.
        EXPECT_EQ(peer.connections(), 1) << c.name;
    }
}

// How responses end, each on a connection the server closes after sending.
TEST(QvNetworkConnect, EndingsTable)
{
    const std::string gz = gzip("some text to be compressed, some text to be compressed");
    // Keeps the 10-byte gzip header and the 8-byte trailer and overwrites the compressed data
    // between them. The length is unchanged (10 + size - 18 + 8), so the framing is right and the
    // fault can be found only by decoding.
    const std::string corrupt = gz.substr(0, 10) + std::string(gz.size() - 18, 'x') + gz.substr(gz.size() - 8);
    // Drops the 8-byte trailer and the last 4 bytes of compressed data. The Content-Length is
    // computed from the shortened data, so the transfer itself is complete and only the gzip
    // stream lacks its end.
    const std::string truncated = gz.substr(0, gz.size() - 12);
    const struct
    {
        const char* name;
        std::string response;
        // ConnectError stands for broken framing or a connection that ended too early, HttpError
        // for the status, and ContentEncodingError for codings that are not handled or gzip data
        // that does not decode. With both Content-Length and chunked the chunks decide, so the
        // length of 50 in that row does no harm.
        int error;
        // What could be delivered before a failure stays delivered: 3 of 10 announced bytes give
        // "abc" together with ConnectError. Error statuses keep their body as well.
        std::string body;
        // The count is exact. A body that ends with the connection gives one signal even if it is
        // empty, while 204 gives none. The value -1 skips the checks of count and body, because
        // how much of a broken chunked stream decodes before the fault is not fixed.
        int readyReads;
    } cases[] = {
        {"until close", "HTTP/1.0 200 OK\r\n\r\nbody until close", QvNetworkReply::NoError, "body until close", 1},
        {"head then close", "HTTP/1.1 200 OK\r\n\r\n", QvNetworkReply::NoError, "", 1},
        {"error until close", "HTTP/1.1 500 Oops\r\n\r\nsorry", QvNetworkReply::HttpError, "sorry", 0},
        {"chunked error", "HTTP/1.1 401 No\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nbad key\r\n0\r\n\r\n",
            QvNetworkReply::HttpError, "bad key", 0},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", QvNetworkReply::NoError, "", 0},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", QvNetworkReply::ConnectError, "", 0},
        {"unparsable length", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nxx", QvNetworkReply::ConnectError, "",
            0},
        {"length short at close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", QvNetworkReply::ConnectError,
            "abc", 1},
        {"head incomplete at close", "HTTP/1.1 200 OK\r\nContent-", QvNetworkReply::ConnectError, "", 0},
        {"no head", "garbage\r\n\r\n", QvNetworkReply::ConnectError, "", 0},
        {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\n\r\n",
            QvNetworkReply::NoError, "hello", 1},
        {"trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: 1\r\n\r\n",
            QvNetworkReply::NoError, "ab", 1},
        {"bad chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;\r\nhello\r\n0\r\n\r\n",
            QvNetworkReply::ConnectError, "", 0},
        {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", QvNetworkReply::NoError, "ok", 1},
        {"length and chunked",
            "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
            QvNetworkReply::NoError, "ok", 1},
        {"chunked cut at close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
            QvNetworkReply::ConnectError, "ab", 1},
        {"unknown coding", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 2\r\n\r\nxx",
            QvNetworkReply::ContentEncodingError, "", 0},
        {"coding list", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
            QvNetworkReply::ContentEncodingError, "", 0},
        {"http/1.0 chunked", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            QvNetworkReply::ContentEncodingError, "", 0},
        {"corrupt gzip",
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(corrupt.size())
                + "\r\n\r\n" + corrupt,
            QvNetworkReply::ContentEncodingError, "", 0},
        {"truncated gzip",
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(truncated.size())
                + "\r\n\r\n" + truncated,
            QvNetworkReply::ContentEncodingError, "", 0},
        {"truncated chunked gzip",
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(truncated, 9),
            QvNetworkReply::ContentEncodingError, "", -1},
        {"corrupt chunked gzip",
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(corrupt, 9),
            QvNetworkReply::ContentEncodingError, "", -1},
    };
    // One peer serves the whole table; each request takes the next script, so a case must use up
    // its own before the next begins.
    RawHttpPeer peer;
    for (const auto& c : cases) {
        // A manager each: a connection pooled after a complete response is closed by the
        // server, and a request written on it just then would fail (nothing is retried).
        QvNetworkAccessManager nam;
        // The flag makes the server close after sending. That ends the bodies without a length and
        // turns the incomplete responses into failures instead of waits.
        peer.add(c.response, true);
        ReplyWatch w(nam.get(QvNetworkRequest(peer.url("/x"))));
        ASSERT_TRUE(w.wait()) << c.name;
        EXPECT_EQ(w.finishes, 1) << c.name;
        EXPECT_EQ(w.errorAtFinish, c.error) << c.name << ": " << w.reply->errorString();
        if (c.readyReads >= 0) {
            EXPECT_EQ(w.body, c.body) << c.name;
            EXPECT_EQ(w.readyReads, c.readyReads) << c.name;
        }
    }
}

TEST(QvNetworkConnect, KeepAliveFollowsBothSides)
{
    // HTTP/1.1 connections persist unless one side says close, and HTTP/1.0 connections persist
    // only with keep-alive. The request row shows that the caller's own Connection value counts
    // too, with spaces and capitals ignored.
    const struct
    {
        const char* name;
        std::string response;
        std::string requestConnection;
        bool pooled;
    } cases[] = {
        {"1.1 default", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na", "", true},
        {"response close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\na", "", false},
        {"response Close", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 1\r\n\r\na", "", true},
        {"1.0 default", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na", "", false},
        {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\na", "", true},
        {"request close", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na", " Close ", false},
    };
    for (const auto& c : cases) {
        RawHttpPeer peer;
        // The server keeps the connection open in each case, so the outcome depends on the headers
        // and not on a close that happens to be noticed.
        peer.add(c.response);
        QvNetworkAccessManager nam;
        QvNetworkRequest req(peer.url("/"));
        if (!c.requestConnection.empty())
            req.setRawHeader("Connection", c.requestConnection);
        QvNetworkReply* reply = nam.get(req);
        QvNetworkConnect* connection = reply->connect();
        ReplyWatch w(reply);
        ASSERT_TRUE(w.wait()) << c.name;
        EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError) << c.name;
        // findIdleConnection returns null for an empty pool, which differs from the connection and
        // so counts as not pooled. The connection must be the same one, not just any idle one.
        EXPECT_EQ(nam.findIdleConnection(nam.hostKey(req)) == connection, c.pooled) << c.name;
    }
}

TEST(QvNetworkConnect, TimeOutIsAboutInactivity)
{
    RawHttpPeer peer;
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunks keep coming faster than the limit: the reply outlives it several times over.
    peer.add(
        RawHttpPeer::Script{{head, "1\r\na\r\n", "1\r\nb\r\n", "1\r\nc\r\n", "1\r\nd\r\n", "0\r\n\r\n"}, false, 150});
    // Then a pause past the limit after the first chunk.
    peer.add(RawHttpPeer::Script{{head + "1\r\na\r\n", "0\r\n\r\n"}, false, 1500});
    QvNetworkAccessManager nam;
    QvNetworkReply* alive = nam.get(QvNetworkRequest(peer.url("/")));
    // The six pieces are separated by five pauses of 150, at least 750 in total. That is past the
    // limit of 400, but no single pause reaches it, so the reply survives only if the timer
    // restarts with each arrival.
    alive->setTimeOut(400);
    ReplyWatch a(alive);
    ASSERT_TRUE(a.wait());
    EXPECT_EQ(a.errorAtFinish, QvNetworkReply::NoError);
    EXPECT_EQ(a.body, "abcd");

    QvNetworkReply* stalled = nam.get(QvNetworkRequest(peer.url("/")));
    // The pause of 1500 is five times this limit, so the timer fires long before the final chunk
    // is sent.
    stalled->setTimeOut(300);
    ReplyWatch s(stalled);
    ASSERT_TRUE(s.wait());
    EXPECT_EQ(s.errorAtFinish, QvNetworkReply::TimeOutError);
    EXPECT_EQ(s.body, "a"); // what came before the pause was delivered
    EXPECT_EQ(s.finishes, 1);
}

// An event stream answered without length or chunking (as QvHttpStream answers) reaches the
// reader piece by piece while the server holds the connection open.
TEST(QvNetworkConnect, BodyUntilCloseArrivesAsItComes)
{
    // Two complete events, so a reader could act on both before the stream ends.
    const std::string events = "data: {\"n\":1}\n\ndata: {\"n\":2}\n\n";
    const struct
    {
        const char* name;
        std::string head;
        std::string first;
    } cases[] = {
        {"plain", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n", events},
        {"gzip", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Encoding: gzip\r\n\r\n", gzip(events)},
    };
    for (const auto& c : cases) {
        RawHttpPeer peer;
        // The rest would come after a pause that outlasts the test.
        peer.add(RawHttpPeer::Script{{c.head + c.first, "data: late\n\n"}, true, 60000});
        QvNetworkAccessManager nam;
        ReplyWatch w(nam.get(QvNetworkRequest(peer.url("/events"))));
        // Waits for data and not for the end, which would not come in time. A client that buffered
        // such a body until close would fail here.
        ASSERT_TRUE(pumpUntil([&] { return w.readyReads > 0; })) << c.name;
        // The gzip case gives the same text, so the decoder hands out what it has without waiting
        // for the connection to close.
        EXPECT_EQ(w.body, events) << c.name;
        EXPECT_EQ(w.finishes, 0) << c.name;
        w.reply->close(); // while the watch still listens
    }
}

// However busy the server keeps an exchange, the request's deadline ends it.
TEST(QvNetworkConnect, DeadlineEndsExchangesThatNeverGoQuiet)
{
    // Fifty single bytes, 100 apart, take about 5000 to send. Each arrival restarts the inactivity
    // timer, so that timer would let the response run to its end.
    RawHttpPeer::Script drip{{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"}, false, 100};
    drip.pieces.insert(drip.pieces.end(), 50, "x");
    RawHttpPeer::Script interim{{}, false, 50};
    // A hundred interim heads, 50 apart, also last about 5000 and contain no final response. This
    // checks the deadline before a body has even begun.
    interim.pieces.assign(100, "HTTP/1.1 100 Continue\r\n\r\n");
    for (const auto& [name, script] : {std::make_pair("drip", drip), std::make_pair("interim heads", interim)}) {
        RawHttpPeer peer;
        peer.add(script);
        QvNetworkAccessManager nam;
        QvNetworkRequest request(peer.url("/"));
        // By default there is no deadline, and 0 stands for that.
        EXPECT_EQ(request.deadline(), 0);
        request.setDeadline(500);
        ReplyWatch w(nam.get(request));
        // The inactivity limit keeps its default of 30000, far above the 500 of the deadline. The
        // TimeOutError below can therefore come only from the deadline.
        EXPECT_EQ(w.reply->timeout(), 30000);
        ASSERT_TRUE(w.wait()) << name;
        EXPECT_EQ(w.errorAtFinish, QvNetworkReply::TimeOutError) << name;
        EXPECT_EQ(w.finishes, 1) << name;
    }
}

// A body past the cap, set after get, ends the reply and leaves nothing of it readable,
// however small it was on the wire.
TEST(QvNetworkConnect, BodyPastTheCapLeavesNothingReadable)
{
    // 64 << 20 is 67108864 zero bytes, which gzip packs into far less than the cap of 1048576. A
    // cap that counted bytes on the wire would let this body through, so the decoded size has to
    // count.
    const std::string bomb = gzip(std::string(64 << 20, '\0'));
    const struct
    {
        const char* name;
        std::string response;
    } cases[] = {
        {"chunked gzip",
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
                + chunked(bomb, bomb.size())},
        {"gzip until close", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + bomb},
        {"unread until close", "HTTP/1.1 200 OK\r\n\r\n" + std::string(2 << 20, 'u')},
        {"unread length", "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n" + std::string(2 << 20, 'u')},
    };
    for (const auto& c : cases) {
        RawHttpPeer peer;
        peer.add(c.response, true);
        QvNetworkAccessManager nam;
        QvNetworkReply* reply = nam.get(QvNetworkRequest(peer.url("/")));
        // 1 << 20 is 1048576 bytes, half of the 2097152 in the uncompressed cases, so those pass
        // the cap as well.
        reply->setMaxBodySize(1 << 20);
        int finishes = 0;
        // The start value -1 keeps a handler that did not run from looking like one that read 0
        // bytes.
        int readable = -1;
        connect(&reply->finished, [&] { // a reader that waits for the end
            ++finishes;
            readable = reply->readAll().size();
        });
        // The handler takes nothing before the end, so the body would pile up inside the client.
        // That is the situation the cap is for, unlike a reader who empties the reply at each
        // readyRead.
        ASSERT_TRUE(pumpUntil([&] { return finishes > 0; }, 30000)) << c.name;
        EXPECT_EQ(reply->error(), QvNetworkReply::BodyTooLargeError) << c.name;
        EXPECT_EQ(readable, 0) << c.name;
    }
}

// A truncated body ends the reply as a whole one would, with exactly its first bytes; the
// unread rest keeps the connection out of the pool.
TEST(QvNetworkConnect, TruncatedBodyEndsCompleteWithItsFirstBytes)
{
    // Numbered lines make each part of the text different, so keeping the wrong 4096 bytes would
    // be noticed and not just the wrong number of them.
    std::string plain;
    for (int i = 0; plain.size() < 20000; ++i)
        plain += "line " + std::to_string(i) + "\n";
    const std::string gz = gzip(plain);
    const size_t n = 4096;
    // Builds a head whose Content-Length fits the body given; extra holds complete header lines,
    // each with its own line end.
    auto lengthHead = [](const std::string& body, const std::string& extra = "") {
        return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    };
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
    const std::string gzipLine = "Content-Encoding: gzip\r\n";
    const struct
    {
        const char* name;
        std::vector<std::string> pieces;
        // The expected size counts decoded bytes: the gzip cases also keep 4096 bytes of text, not
        // of compressed data.
        size_t keep;
        // True only if something was cut off. A body of exactly 4096 bytes reaches the limit
        // without losing anything, so it counts as whole and its connection stays usable.
        bool truncated;
        bool managerDefault; // the cut comes from the manager instead of the reply
    } cases[] = {
        {"length", {lengthHead(plain), plain.substr(0, 3000), plain.substr(3000)}, n, true, false},
        {"length, just the size", {lengthHead(plain.substr(0, n)) + plain.substr(0, n)}, n, false, false},
        {"chunked", {chunkedHead + "\r\n", chunked(plain, 1000)}, n, true, false},
        {"chunked, shorter", {chunkedHead + "\r\n" + chunked(plain.substr(0, 100), 30)}, 100, false, true},
        {"gzip length", {lengthHead(gz, gzipLine), gz}, n, true, false},
        {"gzip chunked", {chunkedHead + gzipLine + "\r\n", chunked(gz, 500)}, n, true, true},
    };
    for (const auto& c : cases) {
        RawHttpPeer peer;
        peer.add(RawHttpPeer::Script{c.pieces, false, 5});
        // A second response for the request that checks what became of the connection.
        peer.add("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
        QvNetworkAccessManager nam;
        // The manager's value is a default that a reply takes over in get(), so it is set first.
        // The reply's own setter works on the running reply and so comes after get().
        if (c.managerDefault)
            nam.setBodyTruncateSize(int64_t(n));
        QvNetworkReply* reply = nam.get(QvNetworkRequest(peer.url("/")));
        if (!c.managerDefault)
            reply->setBodyTruncateSize(int64_t(n));
        EXPECT_EQ(reply->bodyTruncateSize(), int64_t(n)) << c.name;
        ReplyWatch w(reply);
        ASSERT_TRUE(w.wait()) << c.name;
        EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError) << c.name << ": " << reply->errorString();
        EXPECT_EQ(w.body.size(), c.keep) << c.name;
        EXPECT_TRUE(w.body == plain.substr(0, c.keep)) << c.name;
        EXPECT_EQ(reply->isBodyTruncated(), c.truncated) << c.name;

        ReplyWatch next(nam.get(QvNetworkRequest(peer.url("/"))));
        ASSERT_TRUE(next.wait()) << c.name;
        EXPECT_EQ(next.body, "next") << c.name;
        // The next body is only 4 bytes long, so the flag must be false again even where the
        // manager's limit still applies.
        EXPECT_FALSE(next.reply->isBodyTruncated()) << c.name;
        // After a cut the unread rest would be mistaken for the next response, so a second
        // connection is needed. A whole body leaves the first one free for reuse.
        EXPECT_EQ(peer.connections(), c.truncated ? 2 : 1) << c.name;
    }

    // A redirect whose body is cut is still followed, on a new connection.
    RawHttpPeer peer;
    peer.add("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: " + std::to_string(plain.size()) + "\r\n\r\n"
        + plain);
    peer.add("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
    QvNetworkAccessManager nam;
    nam.setBodyTruncateSize(int64_t(n));
    ReplyWatch w(nam.get(QvNetworkRequest(peer.url("/"))));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError) << w.reply->errorString();
    EXPECT_EQ(w.body, "next");
    // The flag describes the final response. The cut happened in the body of the redirect, which
    // the caller does not get to see.
    EXPECT_FALSE(w.reply->isBodyTruncated());
    EXPECT_EQ(w.reply->redirectCount(), 1);
    EXPECT_EQ(peer.connections(), 2);
}

TEST(QvNetworkConnect, IdleConnectionIsClosedAfterTheIdleTimeOut)
{
    RawHttpPeer peer;
    peer.add("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
    QvNetworkAccessManager nam;
    // Set before the request, so the limit is in place when the connection becomes idle.
    nam.setConnectionIdleTimeout(100);
    QvNetworkRequest req(peer.url("/"));
    ReplyWatch w(nam.get(req));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(nam.connectionCount(nam.hostKey(req)), 1);
    // The pool is polled while the loop runs, because the idle timer can fire only there. The
    // generous 30000 bounds the test and is not the expected time.
    EXPECT_TRUE(pumpUntil([&] { return nam.connectionCount(nam.hostKey(req)) == 0; }, 30000));
}

TEST(QvNetworkConnect, CloseFromReadyReadStopsTheStream)
{
    RawHttpPeer peer;
    // The first piece carries head and first chunk together, so readyRead comes while two more
    // pieces are still due 50 apart.
    peer.add(RawHttpPeer::Script{
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n", "3\r\ntwo\r\n", "0\r\n\r\n"}, false, 50});
    peer.add("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
    QvNetworkAccessManager nam;
    QvNetworkReply* reply = nam.get(QvNetworkRequest(peer.url("/")));
    QvNetworkConnect* first = reply->connect();
    int readyReads = 0;
    int finishes = 0;
    // Closing here emits finished from inside readyRead, so the connection must stop handing out
    // data when the handler returns.
    connect(&reply->readyRead, [&] {
        ++readyReads;
        reply->close();
    });
    connect(&reply->finished, [&] { ++finishes; });
    ASSERT_TRUE(pumpUntil([&] { return finishes == 1; }));
    EXPECT_EQ(reply->error(), QvNetworkReply::UserCancelError);
    // Closing does not discard what had already arrived: "one" was received before the close and
    // can still be read after finished.
    QvByteArray rest = reply->readAll();
    EXPECT_EQ(std::string(rest.constData(), size_t(rest.size())), "one");
    QvNetworkReply* next = nam.get(QvNetworkRequest(peer.url("/")));
    EXPECT_NE(next->connect(), first);
    ReplyWatch w(next);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.body, "a");
    // Checked after another full exchange, which gave late chunks of the closed reply time to show
    // up as extra signals.
    EXPECT_EQ(readyReads, 1);
    EXPECT_EQ(finishes, 1);
}

TEST(QvNetworkConnect, DeletingTheReplyInReadyReadIsSafe)
{
    RawHttpPeer peer;
    peer.add(RawHttpPeer::Script{
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n", "3\r\ntwo\r\n", "0\r\n\r\n"}, false, 20});
    // Allocated on the heap because the handler deletes it in the middle of the transfer.
    auto* nam = new QvNetworkAccessManager;
    QvNetworkReply* reply = nam->get(QvNetworkRequest(peer.url("/")));
    int finishes = 0;
    connect(&reply->finished, [&] { ++finishes; });
    bool deleted = false;
    // The signal is emitted from the connection's own read handling, and all objects involved are
    // gone when it returns. The code that emits must therefore not touch its members afterwards
    // without checking that it still exists.
    connect(&reply->readyRead, [&] {
        delete nam; // the manager, its connection and the reply go at once
        deleted = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return deleted; }));
    // Deleting the manager ends the running reply, so its owner still gets finished, and gets it
    // once, although the deletion came from another signal of the same reply.
    EXPECT_EQ(finishes, 1);
}

} // namespace
