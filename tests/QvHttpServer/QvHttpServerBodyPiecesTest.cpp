// Bodies handed to their handler in pieces as they are read, against curl and raw sockets.
#include "HttpClientTest.h"

#include "QvCore/QvCrypto.h"
#include "QvHttpServer/QvHttpUploadHandler.h"
#include "tests/common/QvTestTempDir.h"

#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

std::string md5Hex(QvCrypto::MD5_CTX& md5)
{
    unsigned char digest[16];
    QvCrypto::MD5_Final(digest, &md5);
    return QvHttpUploadHandler::toHex(QvByteArray(reinterpret_cast<const char*>(digest), 16));
}

// Takes every body in pieces and answers "<bytes> <md5> <size of request.body()>".
class PieceHandler : public QvHttpHandler
{
public:
    bool takesBodyPieces(const QvHttpRequest&) const override { return true; }
    void beginBody(QvHttpServerClient* client, const QvHttpRequest& request) override
    {
        ++begun;
        bytes = 0;
        pieces = 0;
        largestPiece = 0;
        QvCrypto::MD5_Init(&md5);
        if (onBegin)
            onBegin(client, request);
    }
    void bodyPiece(QvHttpServerClient* client, const char* data, int length) override
    {
        bytes += length;
        ++pieces;
        largestPiece = std::max(largestPiece, length);
        QvCrypto::MD5_Update(&md5, data, static_cast<unsigned long>(length));
        if (onPiece)
            onPiece(client);
    }
    void bodyFailed(QvHttpServerClient*) override { ++failed; }
    void handle(QvHttpServerClient* client, const QvHttpRequest& request) override
    {
        ++handled;
        QvHttpRespone respone;
        respone.setText(std::to_string(bytes) + " " + md5Hex(md5) + " " + std::to_string(request.body().size()));
        client->response(std::move(respone), request);
    }

    std::function<void(QvHttpServerClient*, const QvHttpRequest&)> onBegin;
    std::function<void(QvHttpServerClient*)> onPiece;
    int begun = 0;
    int handled = 0;
    int failed = 0;
    int64_t bytes = 0;
    int pieces = 0;
    int largestPiece = 0;
    QvCrypto::MD5_CTX md5;
};

class BodyPieces : public HttpClientTest
{
protected:
    void SetUp() override
    {
        HttpClientTest::SetUp();
        server.addRoute("/pieces", handler);
        server.addRoute("/after", textHandler("after"));
    }
    std::string md5Of(const std::string& path) { return str_trimmed(run("md5sum < '" + path + "' | cut -c1-32")); }

    QvTestTempDir dir;
    PieceHandler* handler = new PieceHandler;
};

// Every framing of a body reaches the handler in pieces, never as one held body.
TEST_F(BodyPieces, EveryFramingArrivesInPieces)
{
    const int size = 8 << 20;
    server.setHeadFilter(raiseBodyCap(int64_t(64) << 20));
    ASSERT_EQ(dir.shell("head -c " + std::to_string(size) + " /dev/urandom > body.bin"), 0);
    const std::string expected = std::to_string(size) + " " + md5Of(dir.file("body.bin")) + " 0";
    struct Case
    {
        const char* name;
        const char* args;
    };
    const Case cases[] = {
        {"length", "-H 'Expect:'"},
        {"chunked", "-H 'Transfer-Encoding: chunked' -H 'Expect:'"},
        {"expect", "-H 'Expect: 100-continue'"},
    };
    for (const Case& c : cases) {
        const std::string out =
            curlOut(std::string(c.args) + " --data-binary @" + dir.file("body.bin") + " " + quoted("/pieces"));
        EXPECT_EQ(out, expected) << c.name;
        EXPECT_GT(handler->pieces, 1) << c.name;
        EXPECT_LT(handler->largestPiece, size) << c.name;
    }
    EXPECT_EQ(handler->handled, 3);
    EXPECT_EQ(handler->failed, 0);
}

// Past the cap, at the head or in the middle of a chunked body: 413, and the handler hears
// that its body failed.
TEST_F(BodyPieces, CapsAreAnsweredAndTheHandlerHearsOfIt)
{
    dir.save("big.bin", std::string(1 << 20, 'b'));
    std::string out = curlOut("-i -H 'Expect:' --data-binary @" + dir.file("big.bin") + " " + quoted("/pieces"));
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(handler->begun, 0);

    out = curlOut("-i -H 'Transfer-Encoding: chunked' --data-binary @" + dir.file("big.bin") + " " + quoted("/pieces"));
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 413 Payload Too Large");
    EXPECT_TRUE(pumpUntil([&] { return handler->failed == 1; }));
    EXPECT_EQ(handler->begun, 1);
    EXPECT_EQ(handler->handled, 0);
}

// An answer before the body's end, from the authentication filter at the head or from the
// handler at a piece, goes out at once, and the rest of the body is not read.
TEST_F(BodyPieces, AnswerBeforeTheEndStopsTheBody)
{
    const std::string head = "POST /pieces HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n";
    server.setHeadFilter(raiseBodyCap(int64_t(1) << 30));
    server.setAuthFilter([](QvHttpServerClient* client, const QvHttpRequest& request) {
        if (request.header("Authorization") == "yes")
            return true;
        QvHttpRespone respone;
        respone.setStatusCode(401);
        respone.setText("login first");
        client->response(std::move(respone), request);
        return false;
    });
    RawClient refused(server.port());
    refused.send(head + std::string(1000, 'x'));
    ASSERT_TRUE(refused.waitClosed());
    EXPECT_EQ(qvParseReply(refused.received).status, 401);
    EXPECT_EQ(handler->begun, 0);

    handler->onPiece = [](QvHttpServerClient* client) {
        QvHttpRespone respone;
        respone.setStatusCode(507);
        respone.setText("no room");
        client->response(respone.toByteArray());
    };
    RawClient early(server.port());
    early.send("POST /pieces HTTP/1.1\r\nHost: t\r\nAuthorization: yes\r\nContent-Length: 100000000\r\n\r\n"
        + std::string(1000, 'x'));
    ASSERT_TRUE(early.waitClosed());
    HttpTestReply r = qvParseReply(early.received);
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(r.body, "no room");
    EXPECT_EQ(handler->pieces, 1);
    EXPECT_EQ(handler->handled, 0);
    EXPECT_EQ(handler->failed, 0);
}

// A handler slower than its peer: reading waits for it, so the peer is held back instead of
// the server buffering the body, and the body time-out does not count that wait against the
// peer. A request pipelined after the body is answered after it.
TEST_F(BodyPieces, SlowHandlerHoldsThePeerBack)
{
    // The hold below lasts past the peer's 3 s stall, twice the body time-out, which is still long
    // enough for a loaded machine's pauses on the peer's side.
    ScopedNetConfig config([](QvNetConfig& c) { c.httpBodyTimeoutMs = 1500; });
    QvHttpServer slowServer;
    auto* slow = new PieceHandler;
    slowServer.addRoute("/pieces", slow);
    slowServer.addRoute("/after", textHandler("after"));
    slowServer.setHeadFilter(raiseBodyCap(int64_t(1) << 30));
    ASSERT_TRUE(slowServer.listen("127.0.0.1", 0));
    const int64_t total = int64_t(128) << 20;

    std::atomic<bool> stalled{false};
    std::atomic<bool> done{false};
    int64_t sentAtStall = -1;
    std::string received;
    std::string sentMd5;
    // The peer: writes without blocking until the socket takes nothing for 3 s, then the rest,
    // then a pipelined GET, and reads both answers.
    std::thread peer([&] {
        std::string block(1 << 16, '\0');
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 7 + i / 256);
        QvCrypto::MD5_CTX md5;
        QvCrypto::MD5_Init(&md5);
        for (int64_t i = 0; i < total / int64_t(block.size()); ++i)
            QvCrypto::MD5_Update(&md5, block.data(), static_cast<unsigned long>(block.size()));
        sentMd5 = md5Hex(md5);
        RawClient raw(slowServer.port());
        raw.send("POST /pieces HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
        int64_t sent = 0;
        while (sent < total) {
            const size_t at = static_cast<size_t>(sent % int64_t(block.size()));
            const int flags = stalled ? MSG_NOSIGNAL : MSG_NOSIGNAL | MSG_DONTWAIT;
            ssize_t n = ::send(raw.fd(), block.data() + at, block.size() - at, flags);
            if (n > 0) {
                sent += n;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{raw.fd(), POLLOUT, 0};
                if (::poll(&p, 1, 3000) == 0) {
                    sentAtStall = sent;
                    stalled = true;
                }
                continue;
            }
            break;
        }
        const std::string after = "GET /after HTTP/1.1\r\nHost: t\r\n\r\n";
        ::send(raw.fd(), after.data(), after.size(), MSG_NOSIGNAL);
        timeval wait{30, 0};
        setsockopt(raw.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buf[4096];
        while (received.find("\r\n\r\nafter") == std::string::npos) {
            ssize_t n = ::recv(raw.fd(), buf, sizeof buf, 0);
            if (n <= 0)
                break;
            received.append(buf, static_cast<size_t>(n));
        }
        done = true;
    });
    slow->onPiece = [&](QvHttpServerClient*) {
        if (slow->pieces != 1)
            return;
        // Taking nothing until the peer has stopped (a 30 s guard).
        for (int i = 0; i < 3000 && !stalled && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    const bool finished = pumpUntil([&] { return done.load(); }, 120000);
    peer.join();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(stalled);
    EXPECT_GE(sentAtStall, 0);
    EXPECT_LT(sentAtStall, int64_t(48) << 20); // socket buffers and the pieces backlog, not the body
    EXPECT_EQ(slow->failed, 0);
    const size_t second = received.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos) << received;
    EXPECT_EQ(qvParseReply(received.substr(0, second)).body, std::to_string(total) + " " + sentMd5 + " 0");
    EXPECT_EQ(qvParseReply(received.substr(second)).body, "after");
}

} // namespace
