#include "QvNet/QvTcpSocket.h"
#include "NetObjectTestSupport.h"
#include "NetTestPeers.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace {

// Signals of one socket, in the order they came.
struct SignalLog
{
    std::vector<std::string> names;
    std::string error;

    void watch(QvTcpSocket* s)
    {
        connect(&s->connected, [this] { names.push_back("connected"); });
        connect(&s->disconnected, [this] { names.push_back("disconnected"); });
        connect(&s->readChannelFinished, [this] { names.push_back("finished"); });
        connect(&s->errorOccurred, [this](const std::string& text) {
            names.push_back("error");
            error = text;
        });
    }
};

TEST(QvTcpSocket, EchoWithWritesBeforeTheConnectionIsUp)
{
    int port = qvTestFreePort();
    auto peer = socatListener(port, "PIPE", true);
    SignalLog log; // outlives the socket, whose destruction may still emit
    QvTcpSocket s;
    log.watch(&s);
    EXPECT_FALSE(s.waitForConnected(0));
    s.connectToHost("127.0.0.1", port);
    EXPECT_EQ(s.state(), 1);
    s.write("early", 5); // queued while connecting
    // The network thread may already have sent it, but never a part of it.
    const int pending = s.pendingWriteBytes();
    EXPECT_TRUE(pending == 5 || pending == 0) << pending;
    ASSERT_TRUE(s.waitForConnected(30000));
    ASSERT_TRUE(pumpUntil([&] { return s.pendingWriteBytes() == 0 && s.state() == 2; }));
    ASSERT_TRUE(s.waitForReadyRead(30000));
    EXPECT_FALSE(s.waitForReadyRead(0)); // bytes are buffered, but no time is given
    char buf[16];
    EXPECT_EQ(s.read(buf, 0), 0);
    EXPECT_EQ(s.read(buf, 2), 2); // the echo of one write came back in one piece
    EXPECT_EQ(std::string(buf, 2), "ea");
    EXPECT_EQ(s.read(buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "rly");
    EXPECT_EQ(s.metaObject()->className, "QvTcpSocket");
    s.abort();
    EXPECT_EQ(log.names, (std::vector<std::string>{"connected", "disconnected"})); // inside abort()
    s.connectToHost("127.0.0.1", port); // a closed socket connects again
    EXPECT_EQ(s.pendingWriteBytes(), 0);
    ASSERT_TRUE(s.waitForConnected(30000));
    // A round trip on the new connection: the old one's close result has come through by then.
    s.write("again", 5);
    std::string back;
    ASSERT_TRUE(pumpUntil([&] {
        const QvByteArray bytes = s.readAll();
        back.append(bytes.constData(), size_t(bytes.size()));
        return back == "again";
    }));
    EXPECT_EQ(log.names, (std::vector<std::string>{"connected", "disconnected", "connected"}));
}

// Small reads leave a rest that later arrivals join; readAll takes the rest of a partly read buffer.
TEST(QvTcpSocket, ReadsInSmallPiecesAcrossArrivalsKeepEveryByteInOrder)
{
    int port = qvTestFreePort();
    auto peer = socatListener(port, "PIPE", true);
    QvTcpSocket s;
    s.connectToHost("127.0.0.1", port);
    ASSERT_TRUE(s.waitForConnected(30000));
    std::string sent, got;
    auto readSome = [&] {
        char piece[7];
        const int n = s.read(piece, 1 + int(got.size() % 7));
        got.append(piece, size_t(n));
    };
    for (int round = 0; round < 6; ++round) {
        std::string chunk(1000 + round * 37, ' ');
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = char('a' + (sent.size() + i) % 26);
        s.write(chunk.data(), int(chunk.size()));
        sent += chunk;
        // Up to 500 bytes stay unread when the next chunk comes back.
        ASSERT_TRUE(pumpUntil([&] {
            readSome();
            return got.size() + 500 >= sent.size();
        })) << round;
        if (round % 2 == 1) {
            const QvByteArray rest = s.readAll();
            got.append(rest.constData(), size_t(rest.size()));
        }
    }
    ASSERT_TRUE(pumpUntil([&] {
        readSome();
        return got.size() >= sent.size();
    }));
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(s.waitForReadyRead(0));
    EXPECT_TRUE(s.readAll().isEmpty());
}

TEST(QvTcpSocket, RefusedConnectionEmitsErrorWithoutDisconnected)
{
    SignalLog log; // outlives the socket, whose destruction may still emit
    QvTcpSocket s;
    log.watch(&s);
    s.connectToHost("127.0.0.1", qvTestFreePort());
    EXPECT_FALSE(s.waitForConnected(5000));
    EXPECT_EQ(log.names, (std::vector<std::string>{"error"}));
    EXPECT_NE(log.error.find("refused"), std::string::npos) << log.error;
    EXPECT_EQ(s.state(), 0);
}

TEST(QvTcpSocket, ShutdownWriteOnceAndLaterWritesDropped)
{
    int port = qvTestFreePort();
    auto peer = socatListener(port, "PIPE", true);
    SignalLog log; // outlives the socket, whose destruction may still emit
    QvTcpSocket s;
    log.watch(&s);
    s.connectToHost("127.0.0.1", port);
    ASSERT_TRUE(s.waitForConnected(30000));
    s.write("bye", 3);
    s.shutdownWrite();
    s.shutdownWrite();
    QvTestConsole console;
    s.write("0123456789", 10); // dropped with a warning; the peer never sees it
    EXPECT_NE(console.take().find("write after end(半关闭), 丢弃  10  字节"), std::string::npos);
    // socat echoes, sees our end of stream and ends its side: finished, then disconnected.
    ASSERT_TRUE(pumpUntil([&] { return s.state() == 0; }));
    EXPECT_EQ(log.names, (std::vector<std::string>{"connected", "finished", "disconnected"}));
}

TEST(QvTcpSocket, PeerEndOfStreamLeavesTheSocketWritableUntilClosed)
{
    SignalLog log;
    std::string got;
    QvTcpSocket* s = nullptr;
    QvTcpServer server;
    // Taken inside newConnection: its results queue behind the hand-over.
    connect(&server.newConnection, [&] {
        s = server.nextPendingConnection();
        EXPECT_EQ(s->state(), 2);
        EXPECT_EQ(s->peerAddr(), "127.0.0.1");
        log.watch(s);
        connect(&s->readyRead, [&] {
            QvByteArray b = s->readAll();
            got.append(b.constData(), static_cast<size_t>(b.size()));
        });
        connect(&s->readChannelFinished, [&] {
            std::string reply = "pong:" + got;
            s->write(reply.data(), static_cast<int>(reply.size()));
        });
    });
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    EXPECT_TRUE(server.isListening());
    ChildPeer client({"socat", "-t", "5", "STDIO", "TCP:127.0.0.1:" + std::to_string(server.localPort())});
    client.writeInput("ping\n");
    client.closeInput();
    ASSERT_TRUE(pumpUntil([&] { return s && s->state() == 0; }));
    EXPECT_EQ(log.names, (std::vector<std::string>{"finished", "disconnected"}));
    ASSERT_TRUE(client.waitForOutput("pong:ping\n", 30000)) << client.output();
}

TEST(QvTcpServer, AcceptedSocketsComeInOrderAndCloseResetsThePort)
{
    QvTcpServer server;
    EXPECT_EQ(server.nextPendingConnection(), nullptr);
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    int port = server.localPort();
    QvTcpSocket a, b;
    a.connectToHost("127.0.0.1", port);
    ASSERT_TRUE(a.waitForConnected(30000));
    b.connectToHost("127.0.0.1", port);
    ASSERT_TRUE(b.waitForConnected(30000));
    a.write("from a", 6);
    ASSERT_TRUE(pumpUntil([&] { return server.children().size() == 2; }));
    QvTcpSocket* first = server.nextPendingConnection();
    QvTcpSocket* second = server.nextPendingConnection();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->peerPort(), a.localPort());
    EXPECT_EQ(second->peerPort(), b.localPort());
    EXPECT_EQ(first->parent(), &server);
    ASSERT_TRUE(pumpUntil([&] { return first->readAll().size() == 6; })); // bytes may precede the hand-out
    server.close();
    EXPECT_FALSE(server.isListening());
    EXPECT_EQ(server.port(), 0);
}

// The network results one socket was handed, by kind (a turn's results come as one event).
class ResultKinds : public QvObject
{
public:
    std::vector<int> kinds;

    bool eventFilter(QvObject*, QvEvent* e) override
    {
        if (e->type() == QvEvent::NetResult) {
            auto* res = static_cast<QvNetResEvent*>(e);
            kinds.push_back(res->netEvent);
            for (const auto& next : res->following)
                kinds.push_back(next->netEvent);
        }
        return false;
    }
};

// Neither side waits for write reports: the network thread counts the written bytes, and a write
// costs its owner's thread no wake-up on the way back.
TEST(QvTcpSocket, WrittenBytesAreCountedWithoutWriteReports)
{
    QvTcpServer server;
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    QvTcpSocket client;
    ResultKinds clientResults, acceptedResults;
    client.installEventFilter(&clientResults);
    client.connectToHost("127.0.0.1", server.localPort());
    ASSERT_TRUE(client.waitForConnected(30000));
    QvTcpSocket* accepted = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (accepted = server.nextPendingConnection()) != nullptr; }));
    accepted->installEventFilter(&acceptedResults);
    const std::string chunk(100000, 'w');
    int64_t toAccepted = 0, toClient = 0;
    for (int i = 0; i < 5; ++i) { // far more than a socket buffer: some waits in the engine's queue
        client.write(chunk.data(), int(chunk.size()));
        accepted->write(chunk.data(), int(chunk.size()));
    }
    ASSERT_TRUE(pumpUntil([&] {
        toAccepted += accepted->readAll().size();
        toClient += client.readAll().size();
        return toAccepted == 500000 && toClient == 500000;
    }));
    ASSERT_TRUE(pumpUntil([&] { return client.pendingWriteBytes() == 0 && accepted->pendingWriteBytes() == 0; }));
    for (const std::vector<int>* kinds : {&clientResults.kinds, &acceptedResults.kinds}) {
        EXPECT_EQ(std::count(kinds->begin(), kinds->end(), QV_NET_EV_WRITE), 0);
        EXPECT_GT(std::count(kinds->begin(), kinds->end(), QV_NET_EV_READ), 0);
    }
}

TEST(QvTcpServer, DestroyedWhileAcceptsAreInFlight)
{
    auto* server = new QvTcpServer;
    ASSERT_TRUE(server->listen("127.0.0.1", 0));
    int port = server->localPort();
    std::vector<std::unique_ptr<QvTcpSocket>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<QvTcpSocket>());
        clients.back()->connectToHost("127.0.0.1", port);
    }
    QvThread::msleep(5);
    delete server; // sockets accepted meanwhile are deleted, not leaked or handed to it
    ASSERT_TRUE(pumpUntil([&] {
        for (auto& c : clients)
            if (c->state() != 0)
                return false;
        return true;
    }));
}

// Keeps the network thread inside onAccept, after the hand-over, until the listener's thread has
// closed the socket it was handed. The flag is relaxed on purpose: it orders nothing, so
// ThreadSanitizer reports whatever the network thread still does to the socket after the hand-over.
class ClosedBeforeAcceptReturns : public QvTcpServer
{
public:
    std::atomic<bool> closed{false};

    void onAccept(uint64_t connId, const QvNetAddr& addr) override
    {
        QvTcpServer::onAccept(connId, addr);
        for (int waited = 0; waited < 30000 && !closed.load(std::memory_order_relaxed); ++waited)
            QvThread::msleep(1);
    }
};

TEST(QvTcpServer, AcceptedSocketClosedBeforeItsAcceptEnds)
{
    ClosedBeforeAcceptReturns server;
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    QvTcpSocket client;
    client.connectToHost("127.0.0.1", server.localPort());
    QvTcpSocket* accepted = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (accepted = server.nextPendingConnection()) != nullptr; }));
    accepted->close(); // drops its write count
    server.closed.store(true, std::memory_order_relaxed);
    ASSERT_TRUE(pumpUntil([&] { return client.state() == 0; }));
}

TEST(QvTcpServer, OutOfDescriptorsTheListenerWaitsWhileTheThreadGoesOn)
{
    // The child lowers its own descriptor limit and prints each step it gets through.
    ChildPeer peer({std::string(QV_TEST_BINARY_DIR) + "/helpers/QvNetFdLimitPeer"});
    EXPECT_TRUE(peer.waitForOutput("done\n", 60000)) << peer.output();
}

TEST(QvTcpSocket, TlsClientVerifiesTheServer)
{
    const TestCerts& t = testCerts();
    int port = qvTestFreePort();
    ChildPeer server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-rev", "-cert",
        t.serverCertFile, "-key", t.serverKeyFile});
    ASSERT_TRUE(server.waitForOutput("ACCEPT", 30000)) << server.output();
    struct Case
    {
        const char* host;
        bool ok;
    };
    for (Case k : {Case{"localhost", true}, Case{"127.0.0.1", true}}) {
        QvTcpSocket s;
        s.setSsl(t.ca, "", "");
        s.connectToHost(k.host, port);
        ASSERT_TRUE(s.waitForConnected(30000));
        s.write("abc\n", 4);
        ASSERT_TRUE(pumpUntil([&] { return s.readAll() == QvByteArray("cba\n", 4); })) << k.host;
        s.close();
    }
    SignalLog log;
    QvTcpSocket wrong;
    QvSSLConfig other;
    other.ca = t.selfCert; // not the CA that signed the server
    wrong.setSslConfig(other);
    log.watch(&wrong);
    wrong.connectToHost("localhost", port);
    ASSERT_TRUE(pumpUntil([&] { return wrong.state() == 0; }));
    EXPECT_EQ(log.names, (std::vector<std::string>{"connected", "error", "disconnected"}));
    EXPECT_NE(log.error.find("certificate verify failed"), std::string::npos) << log.error;
}

TEST(QvTcpServer, TlsListenerServesOpensslClient)
{
    const TestCerts& t = testCerts();
    QvTcpServer server;
    server.setSsl("", t.serverCert, t.serverKey);
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    ChildPeer client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.localPort()), "-CAfile",
        t.caFile, "-verify_return_error", "-servername", "localhost", "-quiet"});
    client.writeInput("over tls\n");
    QvTcpSocket* s = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (s = server.nextPendingConnection()) != nullptr; }));
    std::string got;
    ASSERT_TRUE(pumpUntil(
        [&] {
            QvByteArray b = s->readAll();
            got.append(b.constData(), static_cast<size_t>(b.size()));
            return got == "over tls\n";
        },
        30000))
        << got;
    s->write("answer\n", 7);
    EXPECT_TRUE(client.waitForOutput("answer", 30000)) << client.output();
}

} // namespace
