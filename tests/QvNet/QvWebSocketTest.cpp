/*
 * Runs the WebSocket client and server over loopback against Node and Python peers, against raw
 * peers that break the protocol, and against each other. The foreign side is a child process that
 * reports what it saw as lines of text, which the tests search or compare. Our own sockets report
 * through signals handled on the test's thread, so waits for them must turn its loop. Numbers from
 * state() recur throughout: 0 is closed, 1 connecting and 2 open.
 */
#include "QvNet/QvWebSocket.h"
#include "NetTestPeers.h"
#include "QvNet/QvNetConfig.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestNpmPeers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// One script plays every Node role. Its first argument picks client, server, rawclient or
// rawserver, and the raw roles also take the name of the case to play.
const std::string kWebSocketPeer = std::string(QV_TEST_PEERS) + "/ws_peer.js";

// Starts a peer that prints "port N" once it listens; returns N.
int peerPort(ChildPeer& peer)
{
    // Waiting for a newline means the whole number has arrived, not just its first digits. Without
    // a "port " in the output the result is 0.
    EXPECT_TRUE(peer.waitForOutput("\n", 30000)) << peer.output();
    const std::string& out = peer.output();
    const size_t at = out.find("port ");
    return at == std::string::npos ? 0 : std::stoi(out.substr(at + 5));
}

// Our server echoing every message, its sockets kept in the order they came.
struct EchoServer
{
    QvWebSocketServer server;
    // Nothing here deletes these sockets, and tests still query them after the peer has gone.
    std::vector<QvWebSocket*> sockets;
    int disconnects = 0;
    // Initialised before the constructor body runs, which listens on it.
    int port = qvTestFreePort();

    EchoServer()
    {
        EXPECT_TRUE(server.listen("127.0.0.1", port));
        connect(&server.newConnection, [this] {
            // Drains the queue until it returns null, so no connection is left behind if one
            // signal stands for several.
            while (QvWebSocket* s = server.nextPendingConnection()) {
                sockets.push_back(s);
                // Text is answered as text and binary as binary, so a peer can check that the kind
                // of message survives the round trip.
                connect(&s->textMessageReceived, [s](const std::string& t) { s->sendTextMessage(t); });
                connect(&s->binaryMessageReceived, [s](const QvByteArray& b) { s->sendBinaryMessage(b); });
                connect(&s->disconnected, [this] { ++disconnects; });
            }
        });
    }
};

// A peer run to its end while this thread turns its loop.
std::string runPeer(const std::vector<std::string>& argv)
{
    ChildPeer peer(argv);
    // The echo server answers from this thread's loop. A plain blocking wait for the child would
    // leave it waiting for echoes that are never sent. Reading on each turn also keeps the child
    // from stalling on a full output pipe.
    EXPECT_TRUE(pumpUntil([&] {
        peer.readAvailable();
        return peer.finished();
    }));
    // A last read picks up what was printed between the previous read and the exit. The result is
    // the whole output, not just the newest part.
    return peer.readAvailable();
}

TEST(QvWebSocketServer, NodeClientExchangesEveryKindOfMessageAndClosesWithItsCode)
{
    QV_TEST_REQUIRE_NPM("ws");
    EchoServer echo;
    const std::string out =
        runPeer({"node", kWebSocketPeer, "client", "ws://127.0.0.1:" + std::to_string(echo.port) + "/chat"});
    // One contiguous text, so the order of the lines is checked as well. The client picks close
    // code 4002, from the range left to applications, and has to get the same code back.
    EXPECT_NE(out.find("open\ntext hello wörld\nbinary 000102ff\ntext fragmented\npong are you there\n"
                       "big echo true\nclosed 4002\n"),
        std::string::npos)
        << out;
    ASSERT_EQ(echo.sockets.size(), 1u);
    // The child has already exited, but the server side learns of the close only through this
    // thread's loop.
    EXPECT_TRUE(pumpUntil([&] { return echo.disconnects == 1; }));
    EXPECT_FALSE(echo.sockets[0]->isConnected());
}

TEST(QvWebSocketServer, HandshakeAndFrameViolationsOfAClient)
{
    QV_TEST_REQUIRE_NPM("ws");
    // Held by pointer so that the server is built and starts listening under the 1024-byte message
    // limit, yet outlives the scope that sets it.
    std::unique_ptr<EchoServer> server;
    {
        ScopedNetConfig small([](QvNetConfig& c) { c.wsMaxMessage = 1024; });
        server = std::make_unique<EchoServer>();
    }
    EchoServer& echo = *server;
    struct Case
    {
        const char* name;
        const char* expected;
    };
    // Close code 1002 is a protocol error, 1007 is invalid data for the message type and 1009 is a
    // message that is too big. Codes 1004, 1005 and 1006 are reserved and may not be sent in a
    // close frame, so they are answered with 1002, while 1003 and 1007 are echoed. Frame 10 is the
    // pong, which carries the ping's payload "hi".
    const Case cases[] = {
        {"badkey", "status HTTP/1.1 400 Bad Request\nend\n"},
        {"badversion", "status HTTP/1.1 400 Bad Request\nend\n"},
        {"noupgrade", "end\n"}, // closed without an answer
        {"unmasked", "closed 1002\n"},
        {"badutf8", "closed 1007\n"},
        {"bigcontrol", "closed 1002\n"},
        {"rsv", "closed 1002\n"},
        {"straycont", "closed 1002\n"},
        {"toobig", "closed 1009\n"},
        {"fragtoobig", "closed 1009\n"},
        {"ping", "frame 10 hi\nclosed 1000\nend\n"}, // pong, then the close echoed
        {"close1003", "closed 1003\n"},
        {"close1004", "closed 1002\n"},
        {"close1005", "closed 1002\n"},
        {"close1006", "closed 1002\n"},
        {"close1007", "closed 1007\n"},
    };
    // All cases share one server, each on a new connection, so a violation must end only the
    // connection that made it.
    for (const Case& c : cases) {
        const std::string out = runPeer({"node", kWebSocketPeer, "rawclient", std::to_string(echo.port), c.name});
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.name << ": " << out;
        // Upgrade and Connection values are taken in any case ("WebSocket", "UPGRADE").
        const bool upgraded =
            std::string(c.expected).find("status") == std::string::npos && c.name != std::string("noupgrade");
        // Status 101 must appear exactly in the rows that get as far as exchanging frames.
        EXPECT_EQ(out.find("status HTTP/1.1 101") != std::string::npos, upgraded) << c.name << ": " << out;
    }
    // Of the 16 cases, badkey, badversion and noupgrade never become sockets, which leaves 13.
    EXPECT_TRUE(pumpUntil([&] { return echo.sockets.size() == 13u; })); // the upgraded ones only
}

TEST(QvWebSocket, ClientAgainstNodeServer)
{
    QV_TEST_REQUIRE_NPM("ws");
    ChildPeer peer({"node", kWebSocketPeer, "server"});
    const int port = peerPort(peer);
    std::vector<std::string> texts;
    std::vector<QvByteArray> binaries;
    std::vector<std::string> signals;
    QvWebSocket ws;
    connect(&ws.textMessageReceived, [&](const std::string& t) { texts.push_back(t); });
    connect(&ws.binaryMessageReceived, [&](const QvByteArray& b) { binaries.push_back(b); });
    connect(&ws.connected, [&] { signals.push_back("connected"); });
    connect(&ws.disconnected, [&] { signals.push_back("disconnected"); });
    connect(&ws.errorOccurred, [&] { signals.push_back("error"); });
    QvNetworkRequest request("ws://127.0.0.1:" + std::to_string(port) + "/path?q=1");
    request.setRawHeader("X-Token", "abc");
    // Nothing is being connected yet, so there is nothing to wait for.
    EXPECT_FALSE(ws.waitForConnected(0));
    ws.connectToHost(request);
    EXPECT_EQ(ws.state(), 1);
    ws.sendTextMessage("early"); // queued while connecting, sent after the upgrade
    // 5 bytes of text plus a 2-byte header and the 4-byte mask that client frames carry. The
    // upgrade request itself is not counted.
    EXPECT_EQ(ws.pendingWriteBytes(), 5 + 6);
    ASSERT_TRUE(ws.waitForConnected(30000));
    // On a socket that is already open the call returns false, so it cannot be used to ask whether
    // one is connected.
    EXPECT_FALSE(ws.waitForConnected(0));
    ASSERT_TRUE(pumpUntil([&] { return texts.size() == 1; }));
    EXPECT_EQ(texts[0], "early");
    EXPECT_TRUE(peer.waitForOutput("upgrade /path?q=1 x-token=abc", 30000)) << peer.output();

    // The peer treats certain texts as commands: "fragments", "big:N" and "close" trigger special
    // replies instead of an echo.
    ws.sendTextMessage("fragments");
    ASSERT_TRUE(pumpUntil([&] { return texts.size() == 2; }));
    EXPECT_EQ(texts[1], "abcdef"); // three fragments, one message
    // The length is given because the data starts with a zero byte.
    const QvByteArray blob("\x00\x01\xfe\xff", 4);
    ws.sendBinaryMessage(blob);
    ASSERT_TRUE(pumpUntil([&] { return binaries.size() == 1; }));
    EXPECT_EQ(binaries[0], blob);
    ws.sendTextMessage("big:16777216");
    ASSERT_TRUE(pumpUntil([&] { return binaries.size() == 2; }));
    // 16777216 is 16 << 20, so the reply is 16 MiB of the byte 7 in a single message.
    EXPECT_EQ(binaries[1], QvByteArray(std::string(16 << 20, '\x07').data(), 16 << 20));
    ws.sendPing();
    EXPECT_TRUE(peer.waitForOutput("ping \n", 30000)) << peer.output();
    ASSERT_TRUE(pumpUntil([&] { return ws.pendingWriteBytes() == 0; }));

    ws.sendTextMessage("close"); // the server closes with 4001: echoed, then the connection ends
    ASSERT_TRUE(pumpUntil([&] { return ws.state() == 0; }));
    EXPECT_TRUE(peer.waitForOutput("closed 4001", 30000)) << peer.output();
    // An orderly close by the server raises no error, whatever its code.
    EXPECT_EQ(signals, (std::vector<std::string>{"connected", "disconnected"}));

    ws.connectToHost("ws://127.0.0.1:" + std::to_string(port) + "/again"); // a closed socket opens again
    ASSERT_TRUE(ws.waitForConnected(30000));
    ws.disconnectFromHost(); // our close handshake: the server sees 1000
    EXPECT_TRUE(peer.waitForOutput("closed 1000", 30000)) << peer.output();
}

// What a server does wrong ends the connection: an error before the upgrade, a close code after.
TEST(QvWebSocket, ServerViolationsEndTheConnection)
{
    QV_TEST_REQUIRE_NPM("ws");
    const struct
    {
        const char* name;
        const char* closeCode; // null: the upgrade itself fails
    } cases[] = {{"badaccept", nullptr}, {"masked", "closed 1002"}, {"badutf8", "closed 1007"}};
    for (const auto& c : cases) {
        ChildPeer peer({"node", kWebSocketPeer, "rawserver", c.name});
        const int port = peerPort(peer);
        std::vector<std::string> signals; // outlives the socket, whose destruction may still emit
        QvWebSocket ws;
        connect(&ws.connected, [&] { signals.push_back("connected"); });
        connect(&ws.disconnected, [&] { signals.push_back("disconnected"); });
        // Stores the state as it is during the signal, which shows whether the error came before
        // or after the upgrade.
        connect(&ws.errorOccurred, [&] { signals.push_back("error:" + std::to_string(ws.state())); });
        ws.connectToHost("ws://127.0.0.1:" + std::to_string(port));
        // Both conditions are needed: after "connected" the list is no longer empty while the
        // socket is still open, and an upgrade error is signalled before the state drops to 0.
        ASSERT_TRUE(pumpUntil([&] { return !signals.empty() && ws.state() == 0; })) << c.name;
        if (!c.closeCode) {
            // A socket that never got connected reports the error alone, without "disconnected".
            EXPECT_EQ(signals, std::vector<std::string>{"error:1"}) << c.name;
        } else {
            EXPECT_TRUE(peer.waitForOutput(c.closeCode, 30000)) << c.name << ": " << peer.output();
            EXPECT_EQ(signals, (std::vector<std::string>{"connected", "disconnected"})) << c.name;
        }
    }
}

TEST(QvWebSocket, PendingBytesCountFrameHeadersOfEachSide)
{
    EchoServer echo;
    QvWebSocket ws;
    ws.connectToHost("ws://127.0.0.1:" + std::to_string(echo.port));
    ASSERT_TRUE(ws.waitForConnected(30000));
    ASSERT_TRUE(pumpUntil([&] { return echo.sockets.size() == 1; }));
    QvWebSocket* server = echo.sockets[0];
    EXPECT_TRUE(server->isConnected());
    // The sizes sit at the steps of the length field. 125 fits the 2-byte header, 126 needs 2 more
    // bytes and 65536 needs 8 more. The client adds a 4-byte mask: 126 + 2 + 2 + 4 = 134, against
    // 130 from the server.
    const struct
    {
        int size, client, server;
    } cases[] = {{125, 131, 127}, {126, 134, 130}, {65536, 65536 + 14, 65536 + 10}};
    std::string back;
    connect(&ws.textMessageReceived, [&](const std::string& t) { back = t; });
    for (const auto& c : cases) {
        // Each round starts with both counters at zero, or bytes left from the previous round and
        // its echo would be added to the expected count.
        ASSERT_TRUE(pumpUntil([&] { return ws.pendingWriteBytes() == 0 && server->pendingWriteBytes() == 0; }));
        const std::string text(static_cast<size_t>(c.size), 'a');
        back.clear();
        ws.sendTextMessage(text);
        // Read right after the send, before the loop turns and can count the bytes as written.
        EXPECT_EQ(ws.pendingWriteBytes(), c.client) << c.size;
        server->sendTextMessage(text);
        EXPECT_EQ(server->pendingWriteBytes(), c.server) << c.size;
        // The client gets this text twice, as the echo and as the server's own message. Either one
        // satisfies the size check.
        ASSERT_TRUE(pumpUntil([&] { return back.size() == text.size() && ws.pendingWriteBytes() == 0; }));
    }
    EXPECT_TRUE(pumpUntil([&] { return server->pendingWriteBytes() == 0; }));
}

TEST(QvWebSocket, WatchdogKeepsAConnectionWhosePeerAnswers)
{
    EchoServer echo;
    std::vector<std::string> signals; // outlives the socket, whose destruction may still emit
    QvWebSocket ws;
    connect(&ws.disconnected, [&] { signals.push_back("disconnected"); });
    connect(&ws.errorOccurred, [&] { signals.push_back("error:" + std::to_string(ws.state())); });
    ws.connectToHost("ws://127.0.0.1:" + std::to_string(echo.port));
    ws.setAutoPing(true, 1000, 1000); // only recorded while connecting
    ASSERT_TRUE(ws.waitForConnected(30000));
    // Our server's engine answers pings: a few rounds pass without an error.
    EXPECT_TRUE(qvTestSettle(3500));
    EXPECT_TRUE(signals.empty());
    EXPECT_TRUE(ws.isConnected());
    ws.setAutoPing(false, 1000, 1000);
    // Longer than the 1000 set above, so a watchdog that was still running would have had time to
    // act.
    EXPECT_TRUE(qvTestSettle(1500));
    EXPECT_TRUE(ws.isConnected());
}

TEST(QvWebSocket, WatchdogClosesWhenThePeerNeverAnswers)
{
    QV_TEST_REQUIRE_NPM("ws");
    ChildPeer peer({"node", kWebSocketPeer, "rawserver", "silent"}); // upgrades, then answers nothing
    const int port = peerPort(peer);
    std::vector<std::string> signals; // outlives the socket, whose destruction may still emit
    QvWebSocket ws;
    connect(&ws.disconnected, [&] { signals.push_back("disconnected"); });
    connect(&ws.errorOccurred, [&] { signals.push_back("error:" + std::to_string(ws.state())); });
    ws.connectToHost("ws://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(ws.waitForConnected(30000));
    ws.setAutoPing(true, 1000, 1000);
    ASSERT_TRUE(pumpUntil([&] { return ws.state() == 0; }));
    // The error is signalled while the socket is still open, hence state 2, and "disconnected"
    // follows because the connection had been established.
    EXPECT_EQ(signals, (std::vector<std::string>{"error:2", "disconnected"}));
}

// A "wss" URL goes over TLS under the socket's settings, checked against the server's certificate.
TEST(QvWebSocket, SecureUrlTalksTlsToATlsServer)
{
    const TestCerts& t = testCerts();
    QvWebSocketServer server;
    server.setSsl("", t.serverCert, t.serverKey);
    const int port = qvTestFreePort();
    ASSERT_TRUE(server.listen("127.0.0.1", port));
    QvWebSocket* accepted = nullptr;
    connect(&server.newConnection, [&] { accepted = server.nextPendingConnection(); });
    QvWebSocket ws;
    // Set before connecting, since the handshake checks the server's certificate against this
    // authority.
    ws.setSsl(t.ca, "", "");
    ws.connectToHost("wss://localhost:" + std::to_string(port) + "/secure");
    ASSERT_TRUE(ws.waitForConnected(30000));
    // waitForConnected() covers the client's side only. The server's socket arrives by its own
    // signal and is null until then, so it must be awaited before its signals are used.
    ASSERT_TRUE(pumpUntil([&] { return accepted != nullptr; }));
    std::string got;
    connect(&accepted->textMessageReceived, [&](const std::string& text) { got = text; });
    ws.sendTextMessage("over tls");
    EXPECT_TRUE(pumpUntil([&] { return got == "over tls"; }));
}

TEST(QvWebSocketServer, ListenLimitsAndQueue)
{
    QvWebSocketServer server;
    EXPECT_FALSE(server.isListening());
    EXPECT_EQ(server.nextPendingConnection(), nullptr);
    EXPECT_FALSE(server.listen(std::string(40, 'h'), 80)); // longer than an address text may be
    EXPECT_FALSE(server.isListening());
    EXPECT_EQ(server.metaObject()->className, std::string("QvWebSocketServer"));
    EchoServer echo;
    QvWebSocketServer busy;
    EXPECT_FALSE(busy.listen("127.0.0.1", echo.port)); // address in use
    QvWebSocket a, b;
    // The first client is fully connected before the second starts, which fixes the order of the
    // server's list: a is sockets[0] and b is sockets[1].
    a.connectToHost("ws://127.0.0.1:" + std::to_string(echo.port) + "/a");
    ASSERT_TRUE(a.waitForConnected(30000));
    b.connectToHost("ws://127.0.0.1:" + std::to_string(echo.port) + "/b");
    ASSERT_TRUE(b.waitForConnected(30000));
    ASSERT_TRUE(pumpUntil([&] { return echo.sockets.size() == 2; }));
    echo.server.close();
    EXPECT_FALSE(echo.server.isListening());
    // Sockets accepted before the close stay open, in their order of upgrade.
    std::string back;
    connect(&b.textMessageReceived, [&](const std::string& t) { back = t; });
    // Arrival at b proves both that the socket is still open and that index 1 belongs to the
    // second client.
    echo.sockets[1]->sendTextMessage("to b");
    ASSERT_TRUE(pumpUntil([&] { return back == "to b"; }));
}

// A connection that has not completed its upgrade in time is closed without an answer; an
// upgraded one stays.
TEST(QvWebSocketServer, ConnectionsThatNeverUpgradeAreClosedAfterTheDeadline)
{
    std::unique_ptr<EchoServer> server;
    {
        // The server is created under a 300 ms upgrade deadline and outlives the scope that sets
        // it.
        ScopedNetConfig quick([](QvNetConfig& c) { c.wsUpgradeTimeoutMs = 300; });
        server = std::make_unique<EchoServer>();
    }
    EchoServer& echo = *server;
    QvWebSocket upgraded;
    upgraded.connectToHost("ws://127.0.0.1:" + std::to_string(echo.port) + "/stays");
    ASSERT_TRUE(upgraded.waitForConnected(30000));
    // Python's socket as the peer: connects, sends what it is given, and reports what comes back.
    const std::string script = "import socket, sys\n"
                               "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                               "s.settimeout(30)\n"
                               "s.sendall(sys.argv[2].encode())\n"
                               "print('eof' if s.recv(1) == b'' else 'answered')\n";
    // One peer sends nothing, the other a request head without its closing blank line, so neither
    // upgrade can complete. "eof" means the server closed without sending a byte, while any reply
    // would print "answered". If the server did neither, the 30-second timeout would end the
    // script without either word.
    for (const char* sent : {"", "GET /half HTTP/1.1\r\nHost: x\r\n"})
        EXPECT_EQ(runPeer({"/usr/bin/python3", "-c", script, std::to_string(echo.port), sent}), "eof\n") << sent;
    std::string back;
    connect(&upgraded.textMessageReceived, [&](const std::string& t) { back = t; });
    upgraded.sendTextMessage("still here");
    EXPECT_TRUE(pumpUntil([&] { return back == "still here"; }));
    // The two connections that never upgraded were not handed out as sockets.
    EXPECT_EQ(echo.sockets.size(), 1u);
}

} // namespace

// Python's websockets as the second peer library, on both sides.
TEST(QvWebSocketServer, PythonClientExchangesEveryKindOfMessage)
{
    EchoServer echo;
    const std::string out = runPeer({"/usr/bin/python3", std::string(QV_TEST_PEERS) + "/ws_python_peer.py", "client",
        "ws://127.0.0.1:" + std::to_string(echo.port) + "/py"});
    // Compares the whole output, so any extra line fails too. The fragmented message comes back as
    // one text, and 4002 is again the client's own code echoed.
    EXPECT_EQ(out, "open\ntext héllo\nbinary 0001ff\ntext fragmented\npong\nbig echo True\nclosed 4002\n");
    EXPECT_TRUE(pumpUntil([&] { return echo.disconnects == 1; }));
}

TEST(QvWebSocket, ClientAgainstPythonServer)
{
    ChildPeer peer({"/usr/bin/python3", std::string(QV_TEST_PEERS) + "/ws_python_peer.py", "server"});
    const int port = peerPort(peer);
    std::vector<std::string> texts;
    std::vector<QvByteArray> binaries;
    QvWebSocket ws;
    connect(&ws.textMessageReceived, [&](const std::string& t) { texts.push_back(t); });
    connect(&ws.binaryMessageReceived, [&](const QvByteArray& b) { binaries.push_back(b); });
    ws.connectToHost("ws://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(ws.waitForConnected(30000));
    // The four messages go out without waiting for replies in between. Texts and binaries are
    // collected apart, so order is checked within each kind but not between them.
    ws.sendTextMessage("wörld");
    ws.sendTextMessage("fragments");
    ws.sendBinaryMessage(QvByteArray("\x00\xff", 2));
    ws.sendTextMessage("big");
    // "wörld" and the two zero-and-0xff bytes are echoed, "fragments" returns "abcdef" and "big"
    // returns 16 MiB of binary data: two replies of each kind.
    ASSERT_TRUE(pumpUntil([&] { return texts.size() == 2 && binaries.size() == 2; }));
    EXPECT_EQ(texts, (std::vector<std::string>{"wörld", "abcdef"}));
    EXPECT_EQ(binaries[0], QvByteArray("\x00\xff", 2));
    EXPECT_EQ(binaries[1], QvByteArray(std::string(16 << 20, '\x07').data(), 16 << 20));
    ws.sendTextMessage("close"); // the server closes with 4003: echoed, then the connection ends
    ASSERT_TRUE(pumpUntil([&] { return ws.state() == 0; }));
    EXPECT_TRUE(peer.waitForOutput("closed 4003", 30000)) << peer.output();
}
