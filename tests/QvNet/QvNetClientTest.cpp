/*
 * Takes QvNetClient through its life over loopback: handshake, packets both ways, waits, failed
 * attempts, disconnects, reconnects and write reports, with an empty token for plain frames and a
 * set one for sealed records. PacketPeer takes text commands and reports what it saw, which
 * expect() checks; where the far end must send chosen bytes or close at a chosen moment, a
 * QvTcpServer in the test's own thread plays it. Signals go into a ClientLog, so a test can
 * compare the whole ordered list and notice a signal too many as well as a missing one.
 */
#include "QvNet/QvNetClient.h"
#include "QvNet/QvNetPackManager.h"
#include "QvNet/QvNetServer.h"
#include "QvNet/QvTcpSocket.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestPacketPeer.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Signals of one client, in the order they came; received echo texts by type.
struct ClientLog
{
    // Entries are plain text: an echo "a" is logged as "packet 3 a", a packet of another class by
    // its type alone, such as "packet 1".
    std::vector<std::string> events;

    // The slots capture this, so the log must neither move nor be destroyed while the client can
    // still emit.
    void watch(QvNetClient* c)
    {
        connect(&c->connected, [this] { events.push_back("connected"); });
        connect(&c->disconnected, [this] { events.push_back("disconnected"); });
        connect(&c->packetReceived, [this](std::shared_ptr<QvNetPack> p) {
            auto* echo = dynamic_cast<QvNetPackEcho*>(p.get());
            events.push_back("packet " + std::to_string(p->packetType()) + (echo ? " " + echo->text : ""));
        });
    }
    // Compares whole entries: "packet 3" does not count "packet 3 a".
    size_t count(const std::string& e) const { return size_t(std::count(events.begin(), events.end(), e)); }
};

// A client with a token whose signals are logged; the log outlives the client.
struct WatchedClient
{
    // Must stay declared before the client. Members are destroyed in reverse order, and destroying
    // a connected client emits disconnected, which still writes here.
    ClientLog log;
    QvNetClient client;
    explicit WatchedClient(const std::string& token)
    {
        log.watch(&client);
        client.setToken(token);
    }
};

// Drops the result of sendPacket; tests that care whether the packet was queued call it
// themselves.
void sendEcho(QvNetClient& c, const std::string& text)
{
    QvNetPackEcho echo;
    echo.text = text;
    c.sendPacket(&echo);
}

// The parameter is the token: empty runs the plain mode, anything else the sealed one.
class QvNetClientModes : public testing::TestWithParam<std::string>
{};

TEST_P(QvNetClientModes, HandshakeAndPacketsBothWaysAgainstAnIndependentPeer)
{
    const std::string token = GetParam();
    auto peer = PacketPeer::server(token);
    ASSERT_NE(peer->port, 0);
    WatchedClient w(token);
    ClientLog& log = w.log;
    QvNetClient& c = w.client;
    c.connectToHost("127.0.0.1", peer->port);
    // The state changes inside connectToHost, before the loop has turned.
    EXPECT_EQ(c.state(), QvNetClient::Handshaking);
    ASSERT_TRUE(c.waitForConnected(30000));
    EXPECT_FALSE(c.waitForConnected(0)); // no time given, even though connected
    ASSERT_TRUE(peer->expect("hand "));
    std::string hand = peer->restOfLine();
    if (token.empty()) {
        // Without a token the handshake carries a zero 32-bit length and no text.
        EXPECT_EQ(hand, "00000000");
    } else {
        // The peer prints hex, two digits a byte: 4 length bytes and 36 text bytes make 80 digits.
        // The length is little-endian, so 36 = 0x24 reads "24000000".
        ASSERT_EQ(hand.size(), 80u); // 36 as a 32-bit length, then the UUID text
        EXPECT_EQ(hand.substr(0, 8), "24000000");
        // The reply is answered sealed at once, so the server has its proof of the token.
        EXPECT_TRUE(peer->expect("answered"));
    }
    sendEcho(c, "上行");
    // The payload is compared as hex, so the UTF-8 bytes must arrive unchanged, and the closing
    // newline rules out extra bytes behind them.
    ASSERT_TRUE(peer->expect("packet 3 " + echoPayloadHex("上行") + "\n"));
    // Three frames in one write come out as three packets, in order.
    peer->command("many 3:" + echoPayloadHex("a") + " 3:" + echoPayloadHex("b") + " 3:" + echoPayloadHex("c"));
    // Four entries are the connected signal and the three packets.
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 4; }));
    EXPECT_EQ(log.events, (std::vector<std::string>{"connected", "packet 3 a", "packet 3 b", "packet 3 c"}));
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, QvNetClientModes, testing::Values("", "s3cret"));

TEST(QvNetClient, TokenMismatchesEndTheHandshakeWithoutASignal)
{
    struct Case
    {
        // An empty warning means that the console text is not checked: in those two cases only the
        // failed wait, the state and the missing signals count.
        std::string client, server, warning;
    } cases[] = {
        {"s3cret", "", ""}, // the peer refuses and closes
        {"", "s3cret", ""},
        {"s3cret", "other", "报文解析/解密失败: 多半是两端 token 不一致"}, // the sealed reply fails to open
    };
    for (const Case& k : cases) {
        auto peer = PacketPeer::server(k.server);
        WatchedClient w(k.client);
        ClientLog& log = w.log;
        QvNetClient& c = w.client;
        QvTestConsole console;
        c.connectToHost("127.0.0.1", peer->port);
        EXPECT_FALSE(c.waitForConnected(5000)) << k.client << "/" << k.server;
        // Taken before the checks, so that the text can be shown when one of them fails.
        std::string printed = console.take();
        EXPECT_EQ(c.state(), QvNetClient::Unconnected);
        EXPECT_TRUE(log.events.empty()) << k.client << "/" << k.server;
        if (!k.warning.empty()) {
            EXPECT_NE(printed.find("ChaCha20-Poly1305"), std::string::npos) << printed;
            EXPECT_NE(printed.find(k.warning), std::string::npos) << printed;
        }
    }
}

TEST(QvNetClient, AFrameLargerThanAHandshakeReplyEndsTheConnectionAtOnce)
{
    // Both inputs announce the length 00 00 a0 00, little-endian 0x00a00000 = 10485760, far above
    // the limit of 49. The plain frame has one byte before it, the sealed one starts with it. No
    // body follows, so the refusal has to come from the length alone. The counts 9 and 4 are
    // needed because the literals hold zero bytes, at which a string built without a count would
    // end.
    struct Case
    {
        std::string token, bytes, warning;
    } cases[] = {
        {"", std::string("\xaa\x00\x00\xa0\x00\x02\x00\x00\x00", 9), "pack size error: 10485760 (handshake limit 49)"},
        {"s3cret", std::string("\x00\x00\xa0\x00", 4), "crypto pack len error: 10485760 (handshake limit 49)"},
    };
    for (const Case& k : cases) {
        QvTcpServer server;
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
        WatchedClient w(k.token);
        QvNetClient& c = w.client;
        QvTestConsole console;
        c.connectToHost("127.0.0.1", server.localPort());
        QvTcpSocket* far = nullptr;
        // The left side sets far and the right side uses it, so the order of the two conditions
        // matters. Failures are kept in flags and checked only after the console text was taken,
        // which then explains them.
        bool accepted = pumpUntil([&] { return (far = server.nextPendingConnection()) != nullptr; })
            && far->waitForReadyRead(30000); // the handshake
        if (accepted)
            far->write(k.bytes.data(), int(k.bytes.size()));
        // The far end keeps the connection open: only this end's refusal closes it.
        bool closed = accepted && pumpUntil([&] { return c.state() == QvNetClient::Unconnected; });
        std::string printed = console.take();
        EXPECT_TRUE(accepted && closed) << printed;
        EXPECT_NE(printed.find(k.warning), std::string::npos) << printed;
        EXPECT_TRUE(w.log.events.empty());
    }
}

TEST(QvNetClient, ABrokenRecordClosesTheConnectionAtOnce)
{
    struct Case
    {
        std::string token, command, warning;
    } cases[] = {
        {"s3cret", "tamper 3 " + echoPayloadHex("x") + " 77", "报文解析/解密失败: 多半是两端 token 不一致"},
        {"", "raw 55090000000200000000", "报文解析失败(明文模式)"},
    };
    for (const Case& k : cases) {
        auto peer = PacketPeer::server(k.token);
        WatchedClient w(k.token);
        ClientLog& log = w.log;
        QvNetClient& c = w.client;
        c.connectToHost("127.0.0.1", peer->port);
        ASSERT_TRUE(c.waitForConnected(30000));
        // Capturing starts after the handshake, so the warning found below belongs to the broken
        // record.
        QvTestConsole console;
        peer->command(k.command);
        ASSERT_TRUE(pumpUntil([&] { return c.state() == QvNetClient::Unconnected; }));
        EXPECT_NE(console.take().find(k.warning), std::string::npos) << k.command;
        // Unlike a failed handshake, which emits neither signal, an established connection reports
        // its end.
        EXPECT_EQ(log.events, (std::vector<std::string>{"connected", "disconnected"}));
        EXPECT_TRUE(peer->expect("closed"));
    }
}

TEST(QvNetClient, PacketsAWaitLeftBehindAreDeliveredWithoutFurtherData)
{
    auto peer = PacketPeer::server("s3cret");
    WatchedClient w("s3cret");
    ClientLog& log = w.log;
    QvNetClient& c = w.client;
    c.connectToHost("127.0.0.1", peer->port);
    ASSERT_TRUE(c.waitForConnected(30000));
    // The type 1 packet comes first, so the wait for type 3 has to pass over it and keep it
    // queued.
    peer->command("many 1:00000000 3:" + echoPayloadHex("wanted"));
    std::shared_ptr<QvNetPack> got = c.waitPacketByType(3, 30000);
    ASSERT_TRUE(got);
    EXPECT_EQ(static_cast<QvNetPackEcho*>(got.get())->text, "wanted");
    EXPECT_EQ(log.count("packet 1"), 0u); // nothing emitted while the wait ran
    EXPECT_EQ(c.waitPacket(0), nullptr); // no time given: the queued one is not taken
    // The peer sends nothing more, so the queued packet must come out through the loop alone. The
    // echo that the wait returned is not emitted as well.
    ASSERT_TRUE(pumpUntil([&] { return log.count("packet 1") == 1; }, 30000));
    EXPECT_EQ(log.events, (std::vector<std::string>{"connected", "packet 1"}));
}

TEST(QvNetClient, AWaitOnAConnectionThePeerClosesReturnsNullAtItsDeadline)
{
    auto peer = PacketPeer::server("");
    QvNetClient c;
    c.connectToHost("127.0.0.1", peer->port);
    ASSERT_TRUE(c.waitForConnected(30000));
    peer->command("close");
    EXPECT_EQ(c.waitPacket(1500), nullptr); // the close does not end the wait early
    // The wait gave no sign of the close; the state shows it once the loop runs.
    EXPECT_TRUE(pumpUntil([&] { return c.state() == QvNetClient::Unconnected; }));
    EXPECT_EQ(c.waitPacket(600), nullptr); // no connection: at once
}

TEST(QvNetClient, SendingBeforeTheHandshakeEndsSendsNothing)
{
    auto peer = PacketPeer::server("");
    QvNetClient c;
    c.connectToHost("127.0.0.1", peer->port);
    QvTestConsole console;
    sendEcho(c, "early");
    // The whole output is compared, so one refused send prints exactly one warning.
    EXPECT_EQ(console.take(), "[WARNING] not connected\n");
    ASSERT_TRUE(c.waitForConnected(30000));
    sendEcho(c, "late");
    ASSERT_TRUE(peer->expect("packet 3 "));
    // Packets arrive in order, so had "early" been kept and sent after the handshake, its payload
    // would stand here instead.
    EXPECT_EQ(peer->restOfLine(), echoPayloadHex("late"));
}

TEST(QvNetClient, DisconnectEmitsOnceAndDestructionEmitsToo)
{
    auto peer = PacketPeer::server("");
    ClientLog log;
    QvNetClient c;
    log.watch(&c);
    c.connectToHost("127.0.0.1", peer->port);
    ASSERT_TRUE(c.waitForConnected(30000));
    c.disconnectFromHost();
    // The loop does not turn between the call and this check, so the signal must have been emitted
    // before the call returned.
    EXPECT_EQ(log.events, (std::vector<std::string>{"connected", "disconnected"})); // inside the call
    c.disconnectFromHost();
    EXPECT_TRUE(peer->expect("closed"));
    EXPECT_EQ(log.count("disconnected"), 1u);

    auto second = PacketPeer::server("");
    ClientLog log2;
    {
        // Destroyed at the end of this block while still connected; log2 lives outside it and
        // receives the signal.
        QvNetClient d;
        log2.watch(&d);
        d.connectToHost("127.0.0.1", second->port);
        ASSERT_TRUE(d.waitForConnected(30000));
    }
    EXPECT_EQ(log2.events, (std::vector<std::string>{"connected", "disconnected"}));
    EXPECT_TRUE(second->expect("closed"));
}

TEST(QvNetClient, AClosedClientConnectsAgainAndSealsAfresh)
{
    auto peer = PacketPeer::server("s3cret");
    QvNetClient c;
    c.setToken("s3cret");
    c.connectToHost("127.0.0.1", peer->port);
    ASSERT_TRUE(c.waitForConnected(30000));
    c.disconnectFromHost();
    // A second peer starts its own sealed session. It can open the echo only if the client has not
    // carried on with the keys or counters of the first connection; the token stays set across the
    // disconnect.
    auto again = PacketPeer::server("s3cret");
    c.connectToHost("127.0.0.1", again->port);
    ASSERT_TRUE(c.waitForConnected(30000));
    sendEcho(c, "again");
    EXPECT_TRUE(again->expect("packet 3 " + echoPayloadHex("again")));
}

} // namespace

namespace {

// A client whose connect failures are logged next to its other signals; the log outlives it.
struct FailureWatchedClient
{
    // The log and the failure list both come before the client, so they still exist while its
    // destructor emits.
    ClientLog log;
    std::vector<std::string> failures;
    QvNetClient client;
    explicit FailureWatchedClient(const std::string& token)
    {
        log.watch(&client);
        connect(&client.connectFailed, [this](std::string reason) { failures.push_back(std::move(reason)); });
        client.setToken(token);
    }
};

TEST(QvNetClient, AFailedConnectIsReportedAndTheNextAttemptStartsAfresh)
{
    struct Case
    {
        int port;
        bool refusedAtOnce; // the network thread opens nothing, so no result will ever come
        // Only a part of the reported text, looked for in the first failure.
        std::string reason;
    } cases[] = {
        {0, true, "127.0.0.1:0"}, // no port
        {qvTestFreePort(), false, "refused"}, // nobody listens
    };
    for (const Case& k : cases) {
        FailureWatchedClient w("");
        QvNetClient& c = w.client;
        c.connectToHost("127.0.0.1", k.port);
        // Port 0 fails before connectToHost returns, so one failure is there already. For the port
        // without a listener the refusal arrives later through the loop, and the state is
        // Handshaking until then.
        EXPECT_EQ(w.failures.size(), k.refusedAtOnce ? 1u : 0u) << k.port; // at once inside the call
        EXPECT_EQ(c.state(), k.refusedAtOnce ? QvNetClient::Unconnected : QvNetClient::Handshaking) << k.port;
        ASSERT_TRUE(pumpUntil([&] { return !w.failures.empty(); })) << k.port;
        EXPECT_NE(w.failures[0].find(k.reason), std::string::npos) << w.failures[0];
        EXPECT_EQ(c.state(), QvNetClient::Unconnected);

        // Whatever the failed attempt still brings (the close result after an error) is no second failure.
        auto peer = PacketPeer::server("");
        // The same client is used again without a disconnectFromHost, since a failed attempt has
        // to leave it ready for the next one.
        c.connectToHost("127.0.0.1", peer->port);
        ASSERT_TRUE(c.waitForConnected(30000));
        EXPECT_EQ(w.failures.size(), 1u) << k.port;
        EXPECT_EQ(w.log.events, (std::vector<std::string>{"connected"})) << k.port;
    }
}

TEST(QvNetClient, AHandshakeThePeerEndsOrBreaksIsReportedWithItsReason)
{
    QvNetPackEcho stray;
    stray.text = "no reply";
    // A valid plain frame, but an echo has type 3 and cannot serve as the handshake reply; that
    // type is the 3 at the end of the expected reason.
    const QvByteArray strayFrame = QvNetPacketProcessor().formatPacket(&stray);
    struct Case
    {
        std::string name;
        std::function<void(QvTcpSocket*)> peerAnswer; // given the handshake, the far end answers thus
        std::string reason;
    } cases[] = {
        {"peer closes", [](QvTcpSocket* far) { far->close(); }, "connection closed during handshake"},
        {"peer aborts", [](QvTcpSocket* far) { far->abort(); }, "connection closed during handshake"},
        {"wrong first packet", [&](QvTcpSocket* far) { far->write(strayFrame); },
            "unknow packet in connecting state 3"},
    };
    for (const Case& k : cases) {
        QvTcpServer server;
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
        FailureWatchedClient w("");
        QvNetClient& c = w.client;
        QvTestConsole console;
        c.connectToHost("127.0.0.1", server.localPort());
        QvTcpSocket* far = nullptr;
        bool handshakeSeen = pumpUntil([&] { return (far = server.nextPendingConnection()) != nullptr; })
            && far->waitForReadyRead(30000);
        // Must stop the test here: without an accepted connection far is null and the answer below
        // would use it.
        ASSERT_TRUE(handshakeSeen) << k.name;
        k.peerAnswer(far);
        ASSERT_TRUE(pumpUntil([&] { return !w.failures.empty(); })) << k.name;
        console.take();
        // Comparing the whole list also proves that the close following the error adds no second
        // failure.
        EXPECT_EQ(w.failures, std::vector<std::string>{k.reason}) << k.name;
        EXPECT_EQ(c.state(), QvNetClient::Unconnected) << k.name;
        EXPECT_TRUE(w.log.events.empty()) << k.name; // neither connected nor disconnected
    }
}

TEST(QvNetClient, ASealedReplyThatFailsToOpenIsReportedAsAFailedHandshake)
{
    auto peer = PacketPeer::server("other");
    FailureWatchedClient w("s3cret");
    QvTestConsole console;
    w.client.connectToHost("127.0.0.1", peer->port);
    ASSERT_TRUE(pumpUntil([&] { return !w.failures.empty(); }));
    console.take();
    // The text is the one the token mismatch test finds on the console; here it must reach the
    // owner through the signal.
    EXPECT_EQ(w.failures, std::vector<std::string>{"报文解析/解密失败: 多半是两端 token 不一致"});
    EXPECT_TRUE(w.log.events.empty());
}

TEST(QvNetClient, AnAttemptItsOwnerEndsOrAConnectionThatEndsIsNoFailure)
{
    std::vector<uint64_t> announced;
    QvNetServer server;
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    connect(&server.newConnection, [&](uint64_t id) { announced.push_back(id); });
    FailureWatchedClient w("");
    QvNetClient& c = w.client;
    c.connectToHost("127.0.0.1", server.localPort());
    c.disconnectFromHost(); // the owner gives its attempt up
    c.connectToHost("127.0.0.1", server.localPort());
    ASSERT_TRUE(c.waitForConnected(30000));
    ASSERT_TRUE(pumpUntil([&] { return !announced.empty(); }));
    // The attempt given up above may have been announced too, so the newest id is the one taken.
    server.closeClient(announced.back());
    ASSERT_TRUE(pumpUntil([&] { return c.state() == QvNetClient::Unconnected; }));
    EXPECT_TRUE(w.failures.empty());
    EXPECT_EQ(w.log.events, (std::vector<std::string>{"connected", "disconnected"}));
}

TEST(QvNetClient, SendPacketSaysWhetherThePacketWasQueued)
{
    auto peer = PacketPeer::server("");
    QvNetClient c;
    QvTestConsole console;
    QvNetPackEcho echo;
    echo.text = "x";
    EXPECT_FALSE(c.sendPacket(&echo)); // no connection
    c.connectToHost("127.0.0.1", peer->port);
    EXPECT_FALSE(c.sendPacket(&echo)); // handshaking
    ASSERT_TRUE(c.waitForConnected(30000));
    EXPECT_TRUE(c.sendPacket(&echo));
    ASSERT_TRUE(peer->expect("packet 3 " + echoPayloadHex("x")));

    // The limit is a static shared by all users in the process. It is put back before the result
    // is checked, so that later sends and tests see the old value whatever happens here. The text
    // of 64 bytes alone exceeds the 32 allowed meanwhile.
    const int limit = QvNetPackManager::s_maxPackSize;
    QvNetPackManager::s_maxPackSize = 32;
    QvNetPackEcho large;
    large.text = std::string(64, 'L');
    const bool framed = c.sendPacket(&large);
    QvNetPackManager::s_maxPackSize = limit;
    EXPECT_FALSE(framed);

    // Ends only the sending direction, so the refusal that follows comes from the half close and
    // not from a missing connection.
    c.shutdownWrite();
    EXPECT_FALSE(c.sendPacket(&echo)); // dropped by the half close
    const std::string printed = console.take();
    // The two refused sends at the top, one without a connection and one during the handshake,
    // print the same warning and come first in the output.
    EXPECT_EQ(printed.find("[WARNING] not connected\n[WARNING] not connected\n"), 0u) << printed;
    EXPECT_NE(printed.find("formatPacket:"), std::string::npos) << printed;
    EXPECT_NE(printed.find("write after end(半关闭), 丢弃 "), std::string::npos) << printed;
}

// Written packets wake the owner only once it asks: a relay that sends many small packets would
// be woken for each of them otherwise.
TEST(QvNetClient, WriteReportsComeOnlyWhenAskedFor)
{
    auto peer = PacketPeer::server("s3cret");
    QvNetClient c;
    c.setToken("s3cret");
    int reports = 0;
    connect(&c.bytesWritten, [&] { ++reports; });
    c.connectToHost("127.0.0.1", peer->port);
    ASSERT_TRUE(c.waitForConnected(30000));
    for (int i = 0; i < 50; ++i)
        sendEcho(c, "p" + std::to_string(i));
    // Packets keep their order, so once p49 is seen all 50 have arrived; the count of 0 then
    // covers every one of them.
    ASSERT_TRUE(peer->expect("packet 3 " + echoPayloadHex("p49")));
    ASSERT_TRUE(pumpUntil([&] { return c.pendingWriteBytes() == 0; }));
    EXPECT_EQ(reports, 0);

    c.notifyWritten(0); // all of it has gone: at once
    EXPECT_EQ(reports, 1);
    sendEcho(c, "after");
    ASSERT_TRUE(peer->expect("packet 3 " + echoPayloadHex("after")));
    ASSERT_TRUE(pumpUntil([&] { return c.pendingWriteBytes() == 0; }));
    EXPECT_EQ(reports, 1); // the answered request asked for nothing more

    // Asked while bytes are unsent, it answers once they have gone.
    sendEcho(c, std::string(256 << 10, 'b'));
    // Asked right after queueing an echo of 262144 bytes. The request yields a single report,
    // taking the count from 1 to 2, and nothing may be pending by then.
    c.notifyWritten(0);
    ASSERT_TRUE(pumpUntil([&] { return reports == 2; }));
    EXPECT_EQ(c.pendingWriteBytes(), 0);
}

} // namespace
