/*
 * Feeds literal HTTP/1.x responses to the response decoder and checks what each step reports: its
 * outcome, the body bytes it hands on, how many ready reads it announces, and whether the body was
 * complete or truncated. Callers join the bodies of successive steps and stop feeding once the
 * outcome leaves Running. A body that ends with the connection gets its verdict from finishAtClose
 * instead. The decoder keeps its state between feeds, so cases use fresh decoders and only the
 * reset test sends a second response through the same one. Many inputs are cut into pieces,
 * because arrival boundaries must not change the result.
 */
#include "QvNet/QvHttpResponseDecoder.h"
#include "HttpBodyTestSupport.h"
#include "QvCore/QvCompress.h"
#include "QvNet/engine/QvNetHttpHead.h"
#include "tests/common/QvTestBytes.h"

#include <gtest/gtest.h>

namespace {

using Decoder = QvHttpResponseDecoder;

// The length is passed explicitly, so zero bytes inside compressed bodies reach the decoder
// instead of ending the input early.
Decoder::Step feedDecoder(Decoder& d, const std::string& bytes) { return d.feed(bytes.data(), bytes.size()); }

std::string compress(const std::string& plain, QvCompressAlgorithm algorithm)
{
    // The compressed block is binary rather than text, so the tests rely on str_fromUtf8 carrying
    // its bytes over unchanged.
    return str_fromUtf8(qvCompressBlock(QvByteArray(plain.data(), int(plain.size())), algorithm, 6).value());
}

// Ends with the blank line that closes the head, so callers append the first chunk size line
// directly.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// A plain body of a success is handed on as it arrives, each piece announced.
TEST(QvHttpResponseDecoder, ContentLengthBodyInTwoPieces)
{
    Decoder d;
    auto s1 = feedDecoder(d, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel");
    // The head and three of the five body bytes arrive together: one step stores the head and
    // still hands on "hel". The next two bytes reach the announced length, 3 + 2 = 5, which ends
    // the exchange without waiting for a close.
    EXPECT_TRUE(s1.headStored);
    EXPECT_EQ(s1.outcome, Decoder::Running);
    EXPECT_EQ(str_fromUtf8(s1.body), "hel");
    EXPECT_EQ(s1.readyReads, 1);
    auto s2 = feedDecoder(d, "lo");
    EXPECT_FALSE(s2.headStored);
    EXPECT_FALSE(s2.replaceBody);
    EXPECT_EQ(str_fromUtf8(s2.body), "lo");
    EXPECT_EQ(s2.readyReads, 1);
    EXPECT_EQ(s2.outcome, Decoder::Success);
    EXPECT_TRUE(s2.complete);
    EXPECT_EQ(d.statusCode(), 200);

    // An announced length of zero still yields one ready read with an empty body, so a listener
    // hears of the success. A 204 differs: it is expected to give none.
    Decoder empty;
    auto s = feedDecoder(empty, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(s.readyReads, 1);
    EXPECT_TRUE(s.body.isEmpty());
    EXPECT_EQ(s.outcome, Decoder::Success);
}

TEST(QvHttpResponseDecoder, HeadersAndKeepAlive)
{
    Decoder d;
    auto s = feedDecoder(d,
        "HTTP/1.1 201 Created\r\nX-A: 1\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nx-a: 2\r\n"
        "Connection: close\r\nContent-Length: 0\r\n\r\n");
    // Names are matched without regard to case and stored in lower case. The repeated x-a keeps
    // its first position but takes the later value "2", while the two cookies stay separate
    // entries, since joining or overwriting them would lose one.
    ASSERT_EQ(s.outcome, Decoder::Success);
    EXPECT_EQ(d.head().reason, "Created");
    ASSERT_EQ(d.setCookies().size(), 2u);
    EXPECT_EQ(d.setCookies()[1], "b=2");
    EXPECT_EQ(d.headers()[0], std::make_pair(std::string("x-a"), std::string("2")));
    EXPECT_TRUE(d.responseClose());
    // The raw head keeps the server's spelling: the status line is 20 characters, its line break
    // 2, and the next 2 are the capital "X-" that the stored header name no longer has.
    EXPECT_EQ(d.rawHead().substr(0, 24), "HTTP/1.1 201 Created\r\nX-");

    // With no Connection field the version decides: 1.1 keeps the connection and 1.0 closes it,
    // unless a 1.0 server sends keep-alive. The rows leave their heads open, because the loop adds
    // the length field and the blank line.
    const struct
    {
        const char* head;
        bool close;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nConnection: Close\r\n", false},
        {"HTTP/1.1 200 OK\r\n", false},
        {"HTTP/1.0 200 OK\r\n", true},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n", false},
    };
    for (const auto& c : cases) {
        Decoder k;
        feedDecoder(k, std::string(c.head) + "Content-Length: 0\r\n\r\n");
        EXPECT_EQ(k.responseClose(), c.close) << c.head;
    }
}

// Every split of the wire into three pieces gives the same body, never an error, and at most
// one readyRead per piece, each with new data.
void splitAtEveryOffset(const std::string& wire)
{
    {
        // The whole wire in one feed sets the reference: however many chunks it holds, their data
        // is merged into one body with a single announcement.
        Decoder d;
        auto s = feedDecoder(d, wire);
        EXPECT_EQ(str_fromUtf8(s.body), "hello world");
        EXPECT_EQ(s.readyReads, 1);
        EXPECT_EQ(s.outcome, Decoder::Success);
        EXPECT_TRUE(s.complete);
    }
    for (size_t a = 1; a < wire.size(); ++a) {
        // Starting b at a makes the middle piece empty, and it is skipped below, so splits into
        // two pieces are covered as well. The last piece is never empty because b stays below the
        // wire's size.
        for (size_t b = a; b < wire.size(); ++b) {
            Decoder d;
            std::string body;
            Decoder::Outcome last = Decoder::Running;
            for (auto piece : {wire.substr(0, a), wire.substr(a, b - a), wire.substr(b)}) {
                if (piece.empty())
                    continue;
                // An earlier piece must not have ended the exchange while wire was left. The
                // assertion returns from this helper only, which is why the helper has to return
                // void.
                ASSERT_EQ(last, Decoder::Running) << a << "," << b;
                auto s = feedDecoder(d, piece);
                EXPECT_LE(s.readyReads, 1);
                // The two sides must agree: an announcement without data would wake a reader for
                // nothing, and data without an announcement could sit unread. A piece that ends
                // inside a chunk size line or a trailer therefore gives neither.
                EXPECT_EQ(s.readyReads > 0, !s.body.isEmpty()) << a << "," << b;
                body += str_fromUtf8(s.body);
                last = s.outcome;
            }
            EXPECT_EQ(last, Decoder::Success) << a << "," << b;
            EXPECT_EQ(body, "hello world") << a << "," << b;
            if (testing::Test::HasFailure())
                return; // one split is enough to show the fault
        }
    }
}

TEST(QvHttpResponseDecoder, ChunkedSplitAtEveryOffset)
{
    // Plain, then with chunk extensions and trailer fields, which are checked and dropped.
    for (const std::string& wire :
        {kChunkedHead + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
            kChunkedHead
                + "5;a=1\r\nhello\r\n6 ; b = \"q \\\" ;\" ;c\r\n world\r\n0;end\r\nX-T: 1\r\n  folded\r\nY:\r\n\r\n"}) {
        // Both wires run through the same helper, whose messages give only the two offsets, so the
        // trace is what tells which wire failed. The second one has a quoted value holding an
        // escaped quote and a semicolon, neither of which may end the extension.
        SCOPED_TRACE(wire);
        splitAtEveryOffset(wire);
    }
}

TEST(QvHttpResponseDecoder, ChunkFramingErrors)
{
    // The delivered column shows when chunk data is released. A bad extension stops at the size
    // line, and "helloXX" gives nothing because the line break after the data is missing. With a
    // bad trailer the chunk had already been checked, so "hello" is handed on even though the same
    // step fails.
    const struct
    {
        const char* body;
        Decoder::Outcome outcome;
        const char* delivered;
    } cases[] = {
        {"5;\r\nhello\r\n0\r\n\r\n", Decoder::FramingFailure, ""},
        {"5;=1\r\nhello\r\n0\r\n\r\n", Decoder::FramingFailure, ""},
        {"5;x=\r\nhello\r\n0\r\n\r\n", Decoder::FramingFailure, ""},
        {"5;x=\"open\r\nhello\r\n0\r\n\r\n", Decoder::FramingFailure, ""},
        {"5;x y\r\nhello\r\n0\r\n\r\n", Decoder::FramingFailure, ""},
        {"5 x\r\nhello\r\n0\r\n\r\n", Decoder::FramingFailure, ""},
        {"5\r\nhello\r\n0\r\nno colon\r\n\r\n", Decoder::FramingFailure, "hello"},
        {"5\r\nhello\r\n0\r\n: empty name\r\n\r\n", Decoder::FramingFailure, "hello"},
        {"5\r\nhelloXX0\r\n\r\n", Decoder::FramingFailure, ""},
        {"123456789\r\n", Decoder::FramingFailure, ""},
        {"zz\r\n", Decoder::FramingFailure, ""},
        {"00\r\n\r\n", Decoder::FramingFailure, ""},
        {"80000000\r\n", Decoder::FramingFailure, ""},
    };
    for (const auto& c : cases) {
        Decoder d;
        auto s = feedDecoder(d, kChunkedHead + c.body);
        EXPECT_EQ(s.outcome, c.outcome) << c.body;
        EXPECT_EQ(str_fromUtf8(s.body), c.delivered) << c.body;
        // An empty expected text means no announcement. The rows that deliver "hello" expect one,
        // although their outcome is a failure.
        EXPECT_EQ(s.readyReads, *c.delivered ? 1 : 0) << c.body;
        EXPECT_FALSE(s.complete);
    }
}

TEST(QvHttpResponseDecoder, ErrorStatuses)
{
    // A failed status yields its body without a ready read, so the caller has to take the text
    // from the step itself. "not here!" is exactly the 9 bytes announced, hence complete.
    Decoder d;
    auto s = feedDecoder(d, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!");
    EXPECT_EQ(s.outcome, Decoder::HttpFailure);
    EXPECT_EQ(s.readyReads, 0);
    EXPECT_EQ(str_fromUtf8(s.body), "not here!");
    EXPECT_TRUE(s.complete);

    // A chunked failure is read to its end too, unannounced, so the caller sees the server's words.
    Decoder c;
    s = feedDecoder(c, "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\nX: y\r\n\r\n5\r\nhello\r\n");
    EXPECT_EQ(s.outcome, Decoder::Running);
    EXPECT_TRUE(s.headStored);
    EXPECT_EQ(c.headers().size(), 2u);
    // Each step carries only its new bytes: "hello" comes now and " world" with the next feed,
    // which also brings the closing zero chunk and with it the final outcome.
    EXPECT_EQ(str_fromUtf8(s.body), "hello");
    EXPECT_EQ(s.readyReads, 0);
    s = feedDecoder(c, "6\r\n world\r\n0\r\n\r\n");
    EXPECT_EQ(s.outcome, Decoder::HttpFailure);
    EXPECT_EQ(str_fromUtf8(s.body), " world");
    EXPECT_EQ(s.readyReads, 0);
    EXPECT_TRUE(s.complete);

    // Redirect needs a Location. The same 302 without one is an ordinary HTTP failure, and so is
    // the chunked one here even though it names a target, so a caller cannot go by the status code
    // alone.
    Decoder r;
    s = feedDecoder(r, "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(s.outcome, Decoder::Redirect);
    EXPECT_EQ(r.location(), "/next");
    Decoder noLocation;
    s = feedDecoder(noLocation, "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(s.outcome, Decoder::HttpFailure);
    Decoder chunkedRedirect;
    s = feedDecoder(
        chunkedRedirect, "HTTP/1.1 302 Found\r\nLocation: /x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(s.outcome, Decoder::HttpFailure);
}

// What is kept of a failed response's body is bounded, whatever its framing: a longer chunked or
// until-close body ends the exchange at the bound.
TEST(QvHttpResponseDecoder, FailedBodiesAreKeptUpToTheirBound)
{
    // The body is 1000 bytes over the bound. With a Content-Length the rest is still read and
    // dropped, so the response counts as complete; the other framings stop at the bound with data
    // outstanding and are not complete. For gzip the bound applies to the decoded bytes, as the
    // comparison with the plain text shows.
    const int bound = Decoder::kMaxErrorBody;
    const std::string big(size_t(bound) + 1000, 'e');
    const struct
    {
        const char* name;
        std::string bytes;
        bool complete;
    } cases[] = {
        {"content length", "HTTP/1.1 503 Busy\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
            true},
        {"chunked", "HTTP/1.1 429 Slow\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(big, 4000), false},
        {"until close", "HTTP/1.1 500 Oops\r\n\r\n" + big, false},
        {"gzip chunked",
            "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n"
                + chunked(compress(big, GZip), 100),
            false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fed in small pieces: the bound counts across steps.
        Decoder d;
        std::string body;
        Decoder::Step s;
        // This relies on a new Step starting as Running, otherwise nothing would be fed. The loop
        // stops at the first verdict, which for the rows cut at the bound comes before the wire is
        // used up.
        for (size_t at = 0; at < c.bytes.size() && s.outcome == Decoder::Running; at += 777) {
            s = feedDecoder(d, c.bytes.substr(at, 777));
            EXPECT_EQ(s.readyReads, 0);
            body += str_fromUtf8(s.body);
        }
        EXPECT_EQ(s.outcome, Decoder::HttpFailure);
        EXPECT_EQ(body, big.substr(0, size_t(bound)));
        EXPECT_EQ(s.complete, c.complete);
    }
    // Below the bound nothing is lost: the short error text is decoded in full and the closing
    // chunk is reached. The small chunks spread even the gzip header, at least 10 bytes long, over
    // more than one of them.
    Decoder small;
    auto s = feedDecoder(small,
        "HTTP/1.1 401 No\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n"
            + chunked(compress(R"({"error":"bad key"})", GZip), 7));
    EXPECT_EQ(s.outcome, Decoder::HttpFailure);
    EXPECT_EQ(str_fromUtf8(s.body), R"({"error":"bad key"})");
    EXPECT_TRUE(s.complete);
}

TEST(QvHttpResponseDecoder, FramingOfHeads)
{
    // These heads come without a body, so each must be refused on the head alone. Lengths that are
    // negative, malformed or contradictory are framing failures, since the end of the body cannot
    // be known; a coding that is not supported is an encoding failure, even when it is listed next
    // to a supported one.
    const struct
    {
        const char* head;
        Decoder::Outcome outcome;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", Decoder::FramingFailure},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", Decoder::FramingFailure},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", Decoder::FramingFailure},
        {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", Decoder::EncodingFailure},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", Decoder::EncodingFailure},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 3\r\n\r\n", Decoder::EncodingFailure},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip, br\r\nContent-Length: 3\r\n\r\n", Decoder::EncodingFailure},
        {"garbage\r\n\r\n", Decoder::FramingFailure},
    };
    for (const auto& c : cases) {
        Decoder d;
        EXPECT_EQ(feedDecoder(d, c.head).outcome, c.outcome) << c.head;
    }
}

std::string fillerHeaders(int n)
{
    // The numbered names differ from each other, so repeated fields cannot be folded into one
    // entry and each line takes a place of its own among the headers kept.
    std::string lines;
    for (int i = 0; i < n; ++i)
        lines += "X-" + std::to_string(i) + ": v\r\n";
    return lines;
}

// Heads as servers send them: no reason phrase, both framings (chunked wins), framing headers
// among many others; each in one piece.
TEST(QvHttpResponseDecoder, HeadsTable)
{
    const std::string ok = "2\r\nok\r\n0\r\n\r\n";
    // The filler rows pin the limit at 30 headers: 29 fillers plus Transfer-Encoding fit, while
    // with 30 fillers the framing field is number 31. That must fail, because ignoring it would
    // misjudge where the body ends. Forty ordinary fields after Content-Length do no harm. Equal
    // lengths, even "2, 2" in one field, count as one value, and a length of 99 is ignored beside
    // chunked.
    const struct
    {
        const char* name;
        std::string wire;
        Decoder::Outcome outcome;
        const char* reason; // null: not checked
        const char* body;
    } cases[] = {
        {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", Decoder::Success, "", "ok"},
        {"empty reason phrase", "HTTP/1.1 404 \r\nContent-Length: 2\r\n\r\nno", Decoder::HttpFailure, "", "no"},
        {"reason with blanks", "HTTP/1.1 200 All  is\tfine\r\nContent-Length: 2\r\n\r\nok", Decoder::Success,
            "All  is\tfine", "ok"},
        {"length then chunked", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n" + ok,
            Decoder::Success, "OK", "ok"},
        {"chunked then length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n" + ok,
            Decoder::Success, "OK", "ok"},
        {"chunked as the last header kept",
            "HTTP/1.1 200 OK\r\n" + fillerHeaders(29) + "Transfer-Encoding: chunked\r\n\r\n" + ok, Decoder::Success,
            "OK", "ok"},
        {"chunked past the headers kept",
            "HTTP/1.1 200 OK\r\n" + fillerHeaders(30) + "Transfer-Encoding: chunked\r\n\r\n" + ok,
            Decoder::FramingFailure, nullptr, ""},
        {"length past the headers kept", "HTTP/1.1 200 OK\r\n" + fillerHeaders(30) + "Content-Length: 2\r\n\r\nok",
            Decoder::FramingFailure, nullptr, ""},
        {"other headers past those kept", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + fillerHeaders(40) + "\r\nok",
            Decoder::Success, "OK", "ok"},
        {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + ok,
            Decoder::EncodingFailure, nullptr, ""},
        {"coding and chunked on two lines",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + ok,
            Decoder::EncodingFailure, nullptr, ""},
        {"equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nok", Decoder::Success,
            "OK", "ok"},
        {"folded line", "HTTP/1.1 200 OK\r\nX-Long: a\r\n\t b\r\nContent-Length: 2\r\n\r\nok", Decoder::Success, "OK",
            "ok"},
    };
    for (const auto& c : cases) {
        Decoder d;
        auto s = feedDecoder(d, c.wire);
        EXPECT_EQ(s.outcome, c.outcome) << c.name;
        // Rows that fail on their head leave the reason null, which skips this check; an empty
        // string instead demands an empty reason.
        if (c.reason) {
            EXPECT_EQ(d.head().reason, c.reason) << c.name;
        }
        EXPECT_EQ(str_fromUtf8(s.body), c.body) << c.name;
    }
    Decoder folded;
    // Takes the last row by position, so the folded case has to stay at the end of the table. The
    // line break, tab and blank between "a" and "b" must collapse into a single space.
    feedDecoder(folded, cases[std::size(cases) - 1].wire);
    ASSERT_NE(folded.head().header("X-Long"), nullptr);
    EXPECT_EQ(*folded.head().header("X-Long"), "a b");
}

TEST(QvHttpResponseDecoder, BodyUntilCloseStreams)
{
    // Neither a length nor chunking is given, so only the close can end this body. Text is handed
    // on while the outcome stays Running, and finishAtClose then reports success without a ready
    // read, as it brings no new data.
    Decoder d;
    auto s = feedDecoder(d, "HTTP/1.0 200 OK\r\n\r\nsome ");
    EXPECT_EQ(s.outcome, Decoder::Running);
    EXPECT_EQ(s.readyReads, 1);
    EXPECT_EQ(str_fromUtf8(s.body), "some ");
    s = feedDecoder(d, "text");
    EXPECT_EQ(s.readyReads, 1);
    EXPECT_EQ(str_fromUtf8(s.body), "text");
    s = d.finishAtClose();
    EXPECT_EQ(s.outcome, Decoder::Success);
    EXPECT_EQ(s.readyReads, 0);
    EXPECT_TRUE(s.body.isEmpty());

    // An encoded body is decoded as it comes, and must be complete at the close.
    std::string plain;
    for (int i = 0; i < 3000; ++i)
        plain += "data: " + std::to_string(i) + "\n\n";
    const std::string packed = compress(plain, GZip);
    Decoder g;
    std::string body;
    int readyReads = 0;
    s = feedDecoder(g, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n");
    // Even the piece holding the end of the gzip data must leave the outcome at Running, since
    // only the close ends this framing. Getting more than one ready read shows that output is not
    // saved up for the end.
    for (size_t i = 0; i < packed.size(); i += 500) {
        s = feedDecoder(g, packed.substr(i, 500));
        ASSERT_EQ(s.outcome, Decoder::Running);
        body += str_fromUtf8(s.body);
        readyReads += s.readyReads;
    }
    EXPECT_GT(readyReads, 1);
    s = g.finishAtClose();
    EXPECT_EQ(s.outcome, Decoder::Success);
    // The closing step may still hold decoded bytes, so its body is added before comparing.
    EXPECT_EQ(body + str_fromUtf8(s.body), plain);
    // This framing cannot tell a dropped connection from a finished body, but the gzip stream can:
    // it has not reached its end, so the close is an encoding failure.
    Decoder cut;
    feedDecoder(cut, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + packed.substr(0, packed.size() / 2));
    EXPECT_EQ(cut.finishAtClose().outcome, Decoder::EncodingFailure);

    // A close right after the head is a valid empty body when no framing was announced. The three
    // decoders that follow promise more than they get: an unfinished head, 3 of 9 bytes, and a
    // whole chunk without the closing zero chunk. Each is a framing failure.
    Decoder headOnly;
    feedDecoder(headOnly, "HTTP/1.0 200 OK\r\n\r\n");
    s = headOnly.finishAtClose();
    EXPECT_EQ(s.outcome, Decoder::Success);
    EXPECT_TRUE(s.body.isEmpty());

    Decoder partial;
    feedDecoder(partial, "HTTP/1.1 200 OK\r\nCont");
    EXPECT_EQ(partial.finishAtClose().outcome, Decoder::FramingFailure);
    Decoder shortBody;
    feedDecoder(shortBody, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc");
    EXPECT_EQ(shortBody.finishAtClose().outcome, Decoder::FramingFailure);
    Decoder openChunks;
    feedDecoder(openChunks, kChunkedHead + "3\r\nabc\r\n");
    EXPECT_EQ(openChunks.finishAtClose().outcome, Decoder::FramingFailure);
    // A failed status is not announced, as with a Content-Length body: it is held to the end.
    Decoder error;
    s = feedDecoder(error, "HTTP/1.0 503 Busy\r\n\r\nlater");
    EXPECT_EQ(s.readyReads, 0);
    EXPECT_EQ(str_fromUtf8(s.body), "later");
    s = error.finishAtClose();
    EXPECT_EQ(s.outcome, Decoder::HttpFailure);
    EXPECT_EQ(s.readyReads, 0);
}

TEST(QvHttpResponseDecoder, InterimAndEmptyStatuses)
{
    // The interim head has no body, so decoding goes straight on with the final head in the same
    // feed. Dropping the rest of the buffer after the 100 would lose the real response.
    Decoder d;
    auto s = feedDecoder(d, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(s.outcome, Decoder::Success);
    EXPECT_EQ(str_fromUtf8(s.body), "ok");
    // A 204 is finished by its head. Treated as a body without a length, it would wait for the
    // close and stay Running.
    Decoder n;
    s = feedDecoder(n, "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(s.outcome, Decoder::Success);
    EXPECT_EQ(s.readyReads, 0);
    EXPECT_TRUE(s.complete);
}

TEST(QvHttpResponseDecoder, ContentDecodingWhole)
{
    // x-gzip must behave as gzip, and deflate is fed data in the zlib format.
    for (auto [name, algorithm] :
        {std::make_pair("gzip", GZip), std::make_pair("x-gzip", GZip), std::make_pair("deflate", Zlib)}) {
        std::string packed = compress("decoded body", algorithm);
        Decoder d;
        auto s = feedDecoder(d,
            std::string("HTTP/1.1 200 OK\r\nContent-Encoding: ") + name
                + "\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n\r\n" + packed);
        EXPECT_EQ(s.outcome, Decoder::Success) << name;
        EXPECT_EQ(str_fromUtf8(s.body), "decoded body") << name;
    }
    std::string packed = compress("decoded body", GZip);
    std::string corrupt = packed;
    // Gzip ends with four bytes of CRC and four of length, so the sixth byte from the end lies in
    // the CRC. Flipping bits with a nonzero mask is sure to change it.
    corrupt[corrupt.size() - 6] ^= 0x55; // the CRC no longer matches
    // Cutting three bytes removes only part of the final length field. All compressed data is
    // there, so the decoder must also insist on a whole trailer.
    for (const std::string& bad : {corrupt, packed.substr(0, packed.size() - 3), std::string("not gzip")}) {
        Decoder d;
        auto s = feedDecoder(d,
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bad.size()) + "\r\n\r\n"
                + bad);
        EXPECT_EQ(s.outcome, Decoder::EncodingFailure);
        // Streamed, the fault shows where the data proves bad, or at the close.
        Decoder untilClose;
        auto streamed = feedDecoder(untilClose, "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + bad);
        if (streamed.outcome == Decoder::Running)
            streamed = untilClose.finishAtClose();
        EXPECT_EQ(streamed.outcome, Decoder::EncodingFailure);
    }
}

TEST(QvHttpResponseDecoder, ChunkedGzipStreamsAndChecksItsEnd)
{
    std::string plain;
    for (int i = 0; i < 2000; ++i)
        plain += "data: {\"n\":" + std::to_string(i) + "}\n\n";
    std::string packed = compress(plain, GZip);
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n";
    std::string wire = head + chunked(packed, 700);
    Decoder d;
    std::string body;
    int readyReads = 0;
    Decoder::Outcome last = Decoder::Running;
    // The feed size of 1000 differs from the 700 given to the chunking helper, so feeds do not
    // line up with chunks. Output has to come in more than two announcements and still join up to
    // the exact plain text.
    for (size_t i = 0; i < wire.size(); i += 1000) {
        auto s = feedDecoder(d, wire.substr(i, 1000));
        body += str_fromUtf8(s.body);
        readyReads += s.readyReads;
        last = s.outcome;
    }
    EXPECT_EQ(last, Decoder::Success);
    EXPECT_EQ(body, plain);
    EXPECT_GT(readyReads, 2);

    std::string corrupt = packed;
    corrupt[corrupt.size() - 6] ^= 0x55;
    // The halved stream is wrapped in correct chunk framing up to its closing chunk, so only the
    // gzip layer can notice that data is missing. The last input has the gzip magic bytes but an
    // invalid method byte after them, so checking the magic alone is not enough.
    for (const std::string& bad : {corrupt, packed.substr(0, packed.size() / 2), std::string("\x1f\x8b garbage")}) {
        Decoder c;
        std::string badWire = head + chunked(bad, 700);
        Decoder::Outcome outcome = Decoder::Running;
        for (size_t i = 0; i < badWire.size() && outcome == Decoder::Running; i += 500)
            outcome = feedDecoder(c, badWire.substr(i, 500)).outcome;
        EXPECT_EQ(outcome, Decoder::EncodingFailure);
    }
}

TEST(QvHttpResponseDecoder, BodyCaps)
{
    // A body held whole (a failed status's) is refused at its head; a success's plain body is
    // handed on as it comes and never held here, so its length is no reason to refuse it.
    Decoder d(1000);
    // The length is one over the cap of 1000, and the verdict comes before any body byte has
    // arrived.
    EXPECT_EQ(feedDecoder(d, "HTTP/1.1 404 Not Found\r\nContent-Length: 1001\r\n\r\n").outcome, Decoder::TooLarge);
    Decoder streamed(1000);
    EXPECT_EQ(feedDecoder(streamed, "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n").outcome, Decoder::Running);
    EXPECT_EQ(feedDecoder(streamed, std::string(1000, 's')).outcome, Decoder::Running);
    EXPECT_EQ(feedDecoder(streamed, "s").outcome, Decoder::Success);
    Decoder c(1000);
    // Hex 3e9 is 1001, one over the cap. The size line alone is enough for the refusal, even with
    // a success status, because the cap also covers a single chunk.
    EXPECT_EQ(feedDecoder(c, kChunkedHead + "3e9\r\n").outcome, Decoder::TooLarge);

    // A run of 100000 equal bytes packs to far less than the cap of 10000, so the announced length
    // passes and the refusal has to come from counting the inflated bytes.
    std::string bomb = compress(std::string(100000, 'z'), GZip);
    Decoder g(10000);
    EXPECT_EQ(feedDecoder(g,
                  "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size())
                      + "\r\n\r\n" + bomb)
                  .outcome,
        Decoder::TooLarge);
    // Streamed bodies inflate no further than the cap, and hand on nothing of it.
    for (const std::string& head : {std::string("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                                                "Transfer-Encoding: chunked\r\n\r\n"),
             std::string("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n")}) {
        // This decoder hides the outer one of the same name, so each head starts afresh. The
        // head's own text decides whether the packed data is wrapped in chunks.
        Decoder streamed(10000);
        auto s = feedDecoder(
            streamed, head + (head.find("chunked") != std::string::npos ? chunked(bomb, bomb.size()) : bomb));
        EXPECT_EQ(s.outcome, Decoder::TooLarge) << head;
        EXPECT_TRUE(s.body.isEmpty()) << head;
        EXPECT_EQ(s.readyReads, 0) << head;
    }
}

TEST(QvHttpResponseDecoder, TruncationCutsTheBodyAtItsSize)
{
    std::string plain;
    // The loop runs on the size reached, not on a line count. Numbered lines make the text differ
    // from place to place, so a cut at the wrong offset or a repeated piece shows in the
    // comparison.
    for (int i = 0; plain.size() < 5000; ++i)
        plain += "line " + std::to_string(i) + "\n";
    const std::string packed = compress(plain, GZip);
    const std::string length = "Content-Length: ";
    // Adds the length field, the blank line and the body, so the head passed in front must end
    // with a line break and have no closing blank line yet.
    auto cl = [&](const std::string& body) { return length + std::to_string(body.size()) + "\r\n\r\n" + body; };
    const int64_t n = 1000;
    // A body of exactly 1000 bytes is not truncated; the flag needs at least one byte beyond the
    // cut. For gzip the cut counts decoded bytes, so keep refers to the plain text there too. A
    // failed status stays an HTTP failure when it is cut.
    const struct
    {
        const char* name;
        std::string wire;
        size_t keep; // bytes of `plain` the body holds
        bool truncated;
        Decoder::Outcome outcome;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\n" + cl(plain), n, true, Decoder::Success},
        {"length, just the size", "HTTP/1.1 200 OK\r\n" + cl(plain.substr(0, n)), n, false, Decoder::Success},
        {"length, shorter", "HTTP/1.1 200 OK\r\n" + cl(plain.substr(0, 10)), 10, false, Decoder::Success},
        {"length, failed status", "HTTP/1.1 404 Not Found\r\n" + cl(plain), n, true, Decoder::HttpFailure},
        {"chunked", kChunkedHead + chunked(plain, 300), n, true, Decoder::Success},
        {"chunked, just the size", kChunkedHead + chunked(plain.substr(0, n), 250), n, false, Decoder::Success},
        {"gzip length", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + cl(packed), n, true, Decoder::Success},
        {"gzip chunked",
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(packed, 200), n,
            true, Decoder::Success},
        {"until close", "HTTP/1.0 200 OK\r\n\r\n" + plain, n, true, Decoder::Success},
        {"gzip until close", "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + packed, n, true, Decoder::Success},
    };
    for (const auto& c : cases) {
        // Each wire is fed in small pieces and then at once, so the cut is met both after many
        // steps and within a single one.
        for (size_t piece : {size_t(97), c.wire.size()}) {
            Decoder d;
            d.setTruncateAt(n);
            std::string body;
            Decoder::Step s;
            for (size_t i = 0; i < c.wire.size() && s.outcome == Decoder::Running; i += piece) {
                s = feedDecoder(d, c.wire.substr(i, piece));
                // A step may set replaceBody, in which case its body stands for everything
                // received so far. Appending it as usual would repeat the bytes already collected.
                body = s.replaceBody ? str_fromUtf8(s.body) : body + str_fromUtf8(s.body);
            }
            // Still Running after the last byte means that the body ends with the connection. The
            // closing step then takes the place of s, so the flags below are read from it.
            if (s.outcome == Decoder::Running) {
                s = d.finishAtClose();
                body += str_fromUtf8(s.body);
            }
            EXPECT_EQ(s.outcome, c.outcome) << c.name << " in pieces of " << piece;
            EXPECT_EQ(s.truncated, c.truncated) << c.name << " in pieces of " << piece;
            EXPECT_EQ(s.complete, !c.truncated && c.outcome != Decoder::Running) << c.name;
            EXPECT_EQ(body, plain.substr(0, c.keep)) << c.name << " in pieces of " << piece;
        }
    }

    // A body announced longer than the cut ends once the bytes up to the cut are in, and
    // is cut rather than refused when only the part before the cut fits the held cap.
    Decoder oneChunk(2000);
    oneChunk.setTruncateAt(n);
    auto s = feedDecoder(oneChunk, kChunkedHead + "1388\r\n" + plain.substr(0, n - 1));
    EXPECT_EQ(s.outcome, Decoder::Running);
    s = feedDecoder(oneChunk, plain.substr(n - 1, 1));
    EXPECT_EQ(s.outcome, Decoder::Success);
    EXPECT_TRUE(s.truncated);
    EXPECT_TRUE(str_fromUtf8(s.body) == plain.substr(0, n));
    EXPECT_EQ(s.readyReads, 1);
    Decoder longLength(2000);
    longLength.setTruncateAt(n);
    s = feedDecoder(longLength, "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + plain.substr(0, n));
    EXPECT_EQ(s.outcome, Decoder::Success);
    EXPECT_TRUE(s.truncated);
    EXPECT_EQ(s.body.size(), n);
    // Here the cut of 3000 lies above the cap of 2000, so even the part to be kept is too large to
    // hold, and the failed status is refused at its head.
    Decoder refused(2000);
    refused.setTruncateAt(3000);
    EXPECT_EQ(feedDecoder(refused, "HTTP/1.1 500 Oops\r\nContent-Length: 50000\r\n\r\n").outcome, Decoder::TooLarge);
}

TEST(QvHttpResponseDecoder, ResetServesTheNextResponse)
{
    // The second response uses the other framing, so a length or body byte left over from the
    // first would show: the result must be "b", not "ab".
    Decoder d;
    feedDecoder(d, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
    d.reset();
    auto s = feedDecoder(d, kChunkedHead + "1\r\nb\r\n0\r\n\r\n");
    EXPECT_EQ(s.outcome, Decoder::Success);
    EXPECT_EQ(str_fromUtf8(s.body), "b");
}

} // namespace
