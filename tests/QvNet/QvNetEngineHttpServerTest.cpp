#include "EngineRecorder.h"

#include "QvNet/engine/QvNetEngineHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

std::string bytesText(const QvByteArray& bytes)
{
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// What the HTTP framing raises on the accepted side.
struct HttpSink
{
    std::vector<std::pair<int, std::string>> events; // HTTP_HDRS / HTTP_MSG with the message
    std::vector<QvNetHttpRequestMessage> requests; // as HTTP_MSG delivered them
    QvNetConn* conn = nullptr;
    int reads = 0;

    static void fn(QvNetConn* c, int ev, void* data)
    {
        auto* self = static_cast<HttpSink*>(c->fnData);
        if (ev == QVENG_EV_ACCEPT)
            self->conn = c;
        self->reads += ev == QVENG_EV_READ;
        if (ev == QVENG_EV_HTTP_HDRS)
            self->events.push_back({ev, ""});
        if (ev == QVENG_EV_HTTP_MSG) {
            self->requests.push_back(*static_cast<QvNetHttpRequestMessage*>(data));
            self->events.push_back({ev, bytesText(self->requests.back().body)});
        }
        if (ev == QVENG_EV_ERROR || ev == QVENG_EV_CLOSE)
            self->events.push_back({ev, ev == QVENG_EV_ERROR ? static_cast<const char*>(data) : ""});
    }
    bool closed() const
    {
        return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.first == QVENG_EV_CLOSE; });
    }
    int messages() const
    {
        int n = 0;
        for (const auto& e : events)
            n += e.first == QVENG_EV_HTTP_MSG;
        return n;
    }
};

// An engine with an HTTP listener and one plain client connected to it.
class QvNetEngineHttpServer : public testing::Test
{
protected:
    HttpSink sink;
    Recorder client;
    QvNetEngine e;
    QvNetConn* l = e.listen("127.0.0.1:0", HttpSink::fn, &sink, qvNetHttpServerProtocol);
    QvNetConn* c = e.connect(loopback(l->loc.port), Recorder::handler, &client);
};

TEST_F(QvNetEngineHttpServer, DeliversWholeMessagesOneAtATimeAndKeepsReading)
{
    const std::string first = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string second = "GET /b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n";
    std::string wire = first + "3;ext\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: t\r\n\r\n" + second;
    e.send(c, wire.data(), wire.size());
    ASSERT_TRUE(pollUntil(e, [&] { return sink.messages() == 1; }));
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].first, QVENG_EV_HTTP_HDRS);
    EXPECT_EQ(sink.events[1].second, "abcde");
    EXPECT_TRUE(sink.conn->isRespInProgress);

    // Held back while the answer is in progress, yet later bytes are still read.
    const std::string third = "GET /c HTTP/1.1\r\nHost: h\r\n\r\n";
    e.send(c, third.data(), third.size());
    pollUntil(
        e, [&] { return static_cast<size_t>(sink.conn->recv.size()) == second.size() + third.size(); }, 30000);
    EXPECT_EQ(bytesText(sink.conn->recv), second + third);
    EXPECT_EQ(sink.messages(), 1);

    sink.conn->isRespInProgress = false;
    e.update(sink.conn);
    ASSERT_TRUE(pollUntil(e, [&] { return sink.messages() == 2; }));
    EXPECT_EQ(sink.events.back().second, "");
    pollUntil(
        e, [] { return false; }, 100);
    EXPECT_EQ(sink.messages(), 2);
}

TEST_F(QvNetEngineHttpServer, UnframableHeadIsAnErrorThenTheClose)
{
    e.send(c, "GET / FTP/1.1\r\n\r\n", 18);
    ASSERT_TRUE(pollUntil(e, [&] { return client.closed(c->id) || client.count(c->id, QVENG_EV_EOF) > 0; }));
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].first, QVENG_EV_ERROR);
    EXPECT_EQ(sink.events[0].second.rfind("HTTP parse: ", 0), 0u) << sink.events[0].second;
    EXPECT_EQ(sink.events[1].first, QVENG_EV_CLOSE);
    EXPECT_EQ(client.received[c->id], "");
}

// The head goes to the handler parsed, beside the message as received.
TEST_F(QvNetEngineHttpServer, DeliversTheParsedHead)
{
    std::string text = "PATCH /p?q HTTP/1.0\r\nA: 1\r\nb:  two \r\nContent-Length: 4\r\n\r\nbody";
    std::string many = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 40; ++i)
        many += "H" + std::to_string(i) + ": v\r\n";
    many += "\r\n";
    std::string chunked =
        "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nT: t\r\n\r\n";
    for (const std::string* wire : {&text, &many, &chunked}) {
        e.send(c, wire->data(), wire->size());
        size_t want = sink.requests.size() + 1;
        ASSERT_TRUE(pollUntil(e, [&] { return sink.requests.size() == want; })) << *wire;
        sink.conn->isRespInProgress = false;
        e.update(sink.conn);
    }
    const QvNetHttpRequestMessage& first = sink.requests[0];
    EXPECT_EQ(first.head.method, "PATCH");
    EXPECT_EQ(first.head.target, "/p?q");
    EXPECT_EQ(first.head.protocol, "HTTP/1.0");
    ASSERT_EQ(first.head.headers.size(), 3u);
    EXPECT_EQ(*first.head.header("B"), "two");
    EXPECT_EQ(bytesText(first.body), "body");

    EXPECT_EQ(sink.requests[1].head.headers.size(), QvNetHttpHead::kMaxHeaders);
    EXPECT_TRUE(sink.requests[1].body.isEmpty());

    // The trailer is not part of the head; the body comes de-chunked after it.
    const QvNetHttpRequestMessage& third = sink.requests[2];
    EXPECT_EQ(third.head.headers.size(), 2u);
    EXPECT_EQ(bytesText(third.body), "ab");
}

// A plain socket beside the engine's client, each of whose sends the listener reads alone.
class SegmentedClient
{
public:
    SegmentedClient(QvNetEngine& e, HttpSink& sink, int port) : m_e(e), m_sink(sink)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~SegmentedClient() { ::close(m_fd); }

    // Sends one segment and turns the engine until the listener has read it.
    bool send(const std::string& piece)
    {
        const int before = m_sink.reads;
        if (::send(m_fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size()))
            return false;
        return pollUntil(m_e, [&] { return m_sink.reads > before || m_sink.closed(); });
    }

private:
    QvNetEngine& m_e;
    HttpSink& m_sink;
    int m_fd = -1;
};

// Chunked requests the framing must deliver whatever the segments they arrive in.
const char* const kChunkedWires[][2] = {
    {"POST /e HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
    {"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
    {"POST /t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0;e\r\nT: t\r\nU: u\r\n\r\n", "z"},
};

// Every byte in a read of its own, and every cut into two reads: the last chunk, its CR LF
// and the trailer may each arrive alone.
TEST(QvNetEngineHttpSplits, ChunkedBodiesSurviveEverySplit)
{
    for (const auto& [wire, body] : kChunkedWires) {
        const std::string text = wire;
        std::vector<std::vector<std::string>> feeds;
        std::vector<std::string> bytes;
        for (char ch : text)
            bytes.emplace_back(1, ch);
        feeds.push_back(bytes);
        for (size_t cut = 1; cut < text.size(); ++cut)
            feeds.push_back({text.substr(0, cut), text.substr(cut)});
        for (const auto& feed : feeds) {
            HttpSink sink;
            QvNetEngine e;
            QvNetConn* l = e.listen("127.0.0.1:0", HttpSink::fn, &sink, qvNetHttpServerProtocol);
            SegmentedClient client(e, sink, l->loc.port);
            for (const std::string& piece : feed)
                ASSERT_TRUE(client.send(piece)) << text << " in " << feed.size() << " pieces";
            ASSERT_TRUE(pollUntil(e, [&] { return sink.requests.size() == 1; })) << text;
            EXPECT_EQ(bytesText(sink.requests[0].body), body) << text << " in " << feed.size() << " pieces";
        }
    }
}

// Random cuts of valid requests, and random byte changes to them, against the framing with its
// assertions live: valid ones arrive whole, broken ones end in an answer or a close, none aborts.
TEST(QvNetEngineHttpSplits, ShortFuzzOfTheFraming)
{
    std::mt19937 random(20261216);
    const std::vector<std::string> wires = {
        kChunkedWires[0][0],
        kChunkedWires[1][0],
        kChunkedWires[2][0],
        "POST /l HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello",
        "GET /g?q=1 HTTP/1.1\r\nHost: h\r\nCookie: a=1\r\n\r\n",
    };
    for (int round = 0; round < 120; ++round) {
        std::string wire = wires[random() % wires.size()];
        const bool mutated = round % 2 == 1;
        if (mutated)
            for (int k = 0; k < 3; ++k)
                wire[random() % wire.size()] = static_cast<char>(random() % 256);
        HttpSink sink;
        QvNetEngine e;
        QvNetConn* l = e.listen("127.0.0.1:0", HttpSink::fn, &sink, qvNetHttpServerProtocol);
        SegmentedClient client(e, sink, l->loc.port);
        for (size_t at = 0; at < wire.size();) {
            const size_t piece = std::min<size_t>(1 + random() % 8, wire.size() - at);
            if (!client.send(wire.substr(at, piece)))
                break;
            at += piece;
        }
        if (!mutated) {
            ASSERT_TRUE(pollUntil(e, [&] { return sink.requests.size() == 1; })) << wire;
            continue;
        }
        // A broken request is delivered, answered, or closed; it may also wait for more bytes.
        pollUntil(
            e, [&] { return !sink.requests.empty() || sink.closed(); }, 200);
    }
}

} // namespace
