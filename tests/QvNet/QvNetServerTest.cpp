/*
 * Runs a real server on loopback against the library's own client, peers driven by commands and
 * raw sockets, to check who is announced, served, refused and closed. A connection first becomes a
 * child object of the server; it is announced by newConnection after its handshake, on a sealed
 * connection only once its answer to the reply has opened, and from then on it has an id for
 * sending and closing. A connection that ends earlier raises no signal. Signals and socket states
 * change while events run, so the tests wait through pumpUntil before they compare the ServerLog.
 */
#include "QvNet/QvNetServer.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvTcpSocket.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestPacketPeer.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace {

// The server's signals in order, with their ids; echo texts of received packets.
struct ServerLog
{
    // events[i] belongs to ids[i]; both grow only in add, so they keep the same length.
    std::vector<std::string> events;
    std::vector<unsigned long> ids;

    // The slots hold this, so the log must stay at its address and outlive the server it watches.
    void watch(QvNetServer* s)
    {
        connect(&s->newConnection, [this](unsigned long id) { add("new", id); });
        connect(&s->clientDisconnected, [this](unsigned long id) { add("gone", id); });
        connect(&s->packetReceived, [this](unsigned long id, std::shared_ptr<QvNetPack> p) {
            auto* echo = dynamic_cast<QvNetPackEcho*>(p.get());
            add("packet " + (echo ? echo->text : std::to_string(p->packetType())), id);
        });
    }
    void add(const std::string& e, unsigned long id)
    {
        events.push_back(e);
        ids.push_back(id);
    }
};

// A listening server on loopback whose signals are logged; the log outlives the server.
struct WatchedServer
{
    // Members are destroyed in reverse order, so the server goes first and a signal raised while
    // it goes still finds the log. The order of these two must stay.
    ServerLog log;
    QvNetServer server;
    bool listening = false;
    explicit WatchedServer(const std::string& token)
    {
        log.watch(&server);
        server.setToken(token);
        // Port 0 lets the system pick a free port, which the tests read back with localPort. The
        // result is kept in a flag because gtest's ASSERT macros cannot be used in a constructor.
        listening = server.listen("127.0.0.1", 0);
    }
};

QvNetPackEcho echoOf(const std::string& text)
{
    QvNetPackEcho echo;
    echo.text = text;
    return echo;
}

// The plain frame of a handshake carrying a UUID, the largest a client sends before it is announced.
const char* const kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// 9 header bytes, 4 length bytes and the 36 characters of the UUID make 49, the handshake limit
// named in the refusal messages below.
QvByteArray handFrame()
{
    QvNetPacketProcessor plain;
    QvNetPackHand hand;
    hand.uuid = kUuid;
    return plain.formatPacket(&hand);
}

QvByteArray le32(int value)
{
    char bytes[4];
    // Shifting gives the same bytes on any host, and the unsigned cast takes care of negative
    // values. 50 becomes 32 00 00 00.
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((uint32_t(value) >> (8 * i)) & 0xff);
    return QvByteArray(bytes, 4);
}

// The most memory this process has held at once, in KiB.
long peakKib()
{
    // The kernel's VmHWM is a high-water mark that does not fall when memory is freed, so the
    // difference of two readings shows only growth beyond the earlier peak. The number follows the
    // 6 characters of the label; stol skips the blanks and stops at the unit. Without such a line
    // the result is -1.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Counts the server's clients (its other child is the handshake watch).
size_t clientChildren(QvNetServer& s)
{
    // Connections still in their handshake count too, and so does a closed client until its
    // deferred deletion has run.
    size_t n = 0;
    for (QvObject* child : s.children())
        n += dynamic_cast<QvNetClient*>(child) != nullptr;
    return n;
}

// Connections that never send their handshake; as many as connected.
std::vector<std::unique_ptr<QvTcpSocket>> silentConnections(int port, int count)
{
    std::vector<std::unique_ptr<QvTcpSocket>> silent;
    for (int i = 0; i < count; ++i) {
        silent.push_back(std::make_unique<QvTcpSocket>());
        silent.back()->connectToHost("127.0.0.1", port);
        // The first failure ends the loop and drops its socket, so callers must check the size
        // before they rely on the count.
        if (!silent.back()->waitForConnected(30000)) {
            silent.pop_back();
            break;
        }
    }
    return silent;
}

class QvNetServerModes : public testing::TestWithParam<std::string>
{};

TEST_P(QvNetServerModes, AQuietIndependentClientIsAnnouncedServedAndSeenGone)
{
    const std::string token = GetParam();
    WatchedServer w(token);
    ASSERT_TRUE(w.listening);
    ServerLog& log = w.log;
    QvNetServer& server = w.server;
    auto peer = PacketPeer::client(server.localPort(), token);
    ASSERT_TRUE(peer->expect("connected"));
    // Announced on its handshake alone (sealed: on its answer to the reply), with no packet of its own.
    ASSERT_TRUE(pumpUntil([&] { return !log.events.empty(); }));
    EXPECT_EQ(log.events, std::vector<std::string>{"new"});
    unsigned long id = log.ids[0];
    ASSERT_NE(server.client(id), nullptr);
    QvNetPackEcho reply = echoOf("回复");
    server.sendPacket(id, &reply);
    ASSERT_TRUE(peer->expect("packet 3 " + echoPayloadHex("回复")));
    peer->command("send 3 " + echoPayloadHex("first"));
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 2; }));
    EXPECT_EQ(log.events, (std::vector<std::string>{"new", "packet first"}));
    EXPECT_EQ(log.ids[1], id);
    peer->command("close");
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 3; }));
    EXPECT_EQ(log.events.back(), "gone");
    EXPECT_EQ(log.ids.back(), id);
    // The lookup by id fails as soon as gone is signalled, while the object itself lives on until
    // the deletion awaited below.
    EXPECT_EQ(server.client(id), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return clientChildren(server) == 0; })); // deleted later
    EXPECT_EQ(log.events.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, QvNetServerModes, testing::Values("", "s3cret"));

TEST(QvNetServer, ClientsWithoutTheTokenAreNeverAnnounced)
{
    struct Case
    {
        std::string client, server, serverLog, peerSees;
    } cases[] = {
        {"s3cret", "", "client server token not equal", "closed"},
        {"", "s3cret", "client server token not equal", "closed"},
        // The peer cannot open the reply and closes; the server never heard from it sealed.
        {"other", "s3cret", "", "open failed"},
    };
    for (const Case& k : cases) {
        WatchedServer w(k.server);
        ASSERT_TRUE(w.listening);
        ServerLog& log = w.log;
        QvNetServer& server = w.server;
        QvTestConsole console;
        auto peer = PacketPeer::client(server.localPort(), k.client);
        bool seen = peer->expect(k.peerSees);
        // Both waits run before anything is checked, so a failure can show the peer's output
        // together with the console's.
        bool gone = pumpUntil([&] { return clientChildren(server) == 0; });
        std::string printed = console.take();
        EXPECT_TRUE(seen && gone) << peer->output() << printed;
        EXPECT_NE(printed.find(k.serverLog), std::string::npos) << printed;
        // A refused client leaves neither new nor gone in the log.
        EXPECT_TRUE(log.events.empty()) << k.client << "/" << k.server;
    }
}

TEST(QvNetServer, ARecordFromAPeerWithTheWrongTokenIsRefusedUnannounced)
{
    // The peer derives its keys from another token and sends a record anyway.
    WatchedServer w("s3cret");
    ASSERT_TRUE(w.listening);
    ServerLog& log = w.log;
    QvNetServer& server = w.server;
    QvTestConsole console;
    QvTcpSocket raw;
    raw.connectToHost("127.0.0.1", server.localPort());
    ASSERT_TRUE(raw.waitForConnected(30000));
    QvNetPacketProcessor forger;
    // The handshake itself is plain and valid and tells the server the UUID, from which it derives
    // its key together with its own token. The forger uses the same UUID with another token, so
    // its record cannot open.
    raw.write(handFrame());
    forger.setPassword(QvNetPacketProcessor::secretText(kUuid, "guess"), true);
    QvNetPackEcho echo = echoOf("let me in");
    raw.write(forger.formatPacket(&echo));
    // State 0 means disconnected, which is how the raw sockets in these tests notice that the
    // server has closed them.
    ASSERT_TRUE(pumpUntil([&] { return raw.state() == 0 && clientChildren(server) == 0; }));
    EXPECT_NE(console.take().find("报文解析/解密失败: 多半是两端 token 不一致"), std::string::npos);
    EXPECT_TRUE(log.events.empty());
}

TEST(QvNetServer, PlainFramesBehindASealedHandshakeProveNothing)
{
    WatchedServer w("s3cret");
    ASSERT_TRUE(w.listening);
    QvTcpSocket raw;
    raw.connectToHost("127.0.0.1", w.server.localPort());
    ASSERT_TRUE(raw.waitForConnected(30000));
    QvNetPacketProcessor plain;
    QvNetPackEcho echo = echoOf("unsealed");
    // Handshake and plain echo go out in one write, so the echo can already be in the server's
    // buffer when it turns to sealed records. It must not pass as the client's proof.
    QvByteArray bytes = handFrame();
    bytes.append(plain.formatPacket(&echo));
    raw.write(bytes);
    ASSERT_TRUE(raw.waitForReadyRead(30000)); // the sealed reply
    // One byte is less than a record's 4-byte length, so the server gets a read with nothing in it
    // to open.
    raw.write("\x01", 1); // a later read that opens nothing
    // The condition never holds, so events run until the limit of 300 is used up; a missing
    // announcement can only be shown by leaving time for it.
    pumpUntil([] { return false; }, 300);
    EXPECT_TRUE(w.log.events.empty());
}

TEST(QvNetServer, AFrameLargerThanAHandshakeBeforeTheHandshakeEndsTheConnectionAtOnce)
{
    struct Case
    {
        std::string token;
        int length;
        std::string warning;
    } cases[] = {
        {"", 50, "pack size error: 50 (handshake limit 49)"},
        {"", 10485760, "pack size error: 10485760 (handshake limit 49)"},
        // After the handshake packet, the client's sealed answer is held to the same size.
        {"s3cret", 50, "crypto pack len error: 50 (handshake limit 49)"},
        {"s3cret", 10485760, "crypto pack len error: 10485760 (handshake limit 49)"},
    };
    // 49 is the size of handFrame(), so 50 is one byte too many. 10485760 is the global limit and
    // would pass there, which shows that the smaller limit is the one applied.
    for (const Case& k : cases) {
        WatchedServer w(k.token);
        ASSERT_TRUE(w.listening);
        QvTestConsole console;
        QvTcpSocket raw;
        raw.connectToHost("127.0.0.1", w.server.localPort());
        ASSERT_TRUE(raw.waitForConnected(30000));
        if (k.token.empty()) {
            QvByteArray header("\xaa", 1);
            header.append(le32(k.length));
            header.append(le32(QvNetPackHand::Type));
            // Only the 9 header bytes are sent: the declared length alone must bring the refusal,
            // with no wait for the rest of the frame.
            raw.write(header);
        } else {
            raw.write(handFrame());
            // The reply shows that the server has taken the handshake and now expects records, so
            // the next 4 bytes are read as a record's length and not as part of a plain frame.
            ASSERT_TRUE(raw.waitForReadyRead(30000)); // the sealed reply
            raw.write(le32(k.length));
        }
        bool closed = pumpUntil([&] { return raw.state() == 0 && clientChildren(w.server) == 0; });
        std::string printed = console.take();
        EXPECT_TRUE(closed) << k.token << " " << k.length;
        EXPECT_NE(printed.find(k.warning), std::string::npos) << printed;
        EXPECT_TRUE(w.log.events.empty());
    }
}

TEST(QvNetServer, APeerStreamingALargeFrameBeforeItsHandshakeIsNotBuffered)
{
    // The peer declares a frame of the global limit and sends all of it but its last bytes; a
    // server that buffered it would hold 10 MiB until the handshake watch fired. After each chunk
    // it looks briefly for the server's close, so that it stops once refused instead of streaming
    // on into a network thread still busy reading.
    const char* script = R"PY(
import select, socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(struct.pack("<Bii", 0xAA, 10485760, 1))
sent, chunk = 9, bytes(65536)
try:
    while sent + len(chunk) < 10485760 and not select.select([s], [], [], 0.02)[0]:
        s.sendall(chunk)
        sent += len(chunk)
except OSError:
    pass
print("sent", sent, flush=True)
try:
    s.recv(1)
except OSError:
    pass
)PY";
    WatchedServer w("");
    ASSERT_TRUE(w.listening);
    QvTestConsole console;
    const long before = peakKib();
    // The sender is a process of its own, so its chunks do not add to the peak measured here. Its
    // loop also ends if nobody closes: after 159 chunks it has sent 9 + 159 * 65536 = 10420233
    // bytes, and one more would pass the declared length.
    ChildPeer peer({"/usr/bin/python3", "-c", script, std::to_string(w.server.localPort())});
    const bool reported = pumpUntil([&] { return peer.readAvailable().find('\n') != std::string::npos; }, 30000);
    const long grown = peakKib() - before;
    const bool gone = pumpUntil([&] { return clientChildren(w.server) == 0; });
    const std::string printed = console.take();
    ASSERT_TRUE(reported) << peer.output();
    // Skips the 5 characters of the word sent and its blank.
    const long sent = std::stol(peer.output().substr(5));
    // Socket buffers take some chunks before the sender can see the close, so the bound is half
    // the frame and not nothing.
    EXPECT_LT(sent, 10485760 / 2) << "the server went on reading";
    // The declared frame would need 10240 KiB, so a bound of 4096 tells the two behaviours apart
    // and leaves room for ordinary growth.
    EXPECT_LT(grown, 4096) << "KiB held at the peak";
    EXPECT_TRUE(gone);
    EXPECT_NE(printed.find("pack size error: 10485760 (handshake limit 49)"), std::string::npos) << printed;
}

TEST(QvNetServer, ANewcomerBeyondTheHandshakeCapTakesThePlaceOfTheOldestPending)
{
    WatchedServer w("s3cret");
    ASSERT_TRUE(w.listening);
    ServerLog& log = w.log;
    QvNetServer& server = w.server;
    server.setMaxHandshaking(2);
    QvNetClient first;
    first.setToken("s3cret");
    first.connectToHost("127.0.0.1", server.localPort());
    ASSERT_TRUE(first.waitForConnected(30000));
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 1; }));

    // Two silent connections fill the cap; an announced client does not count towards it.
    QvTestConsole console;
    std::vector<std::unique_ptr<QvTcpSocket>> silent = silentConnections(server.localPort(), 2);
    ASSERT_EQ(silent.size(), 2u);
    // One announced client and two pending ones. Waiting here makes sure that both silent
    // connections are on the server before the next client comes.
    ASSERT_TRUE(pumpUntil([&] { return clientChildren(server) == 3; }));
    // A real client still gets in: the oldest idle one makes room.
    QvNetClient next;
    next.setToken("s3cret");
    next.connectToHost("127.0.0.1", server.localPort());
    EXPECT_TRUE(next.waitForConnected(30000));
    // silent[0] connected first, so it is the oldest pending connection and the one that has to
    // go.
    EXPECT_TRUE(pumpUntil([&] { return silent[0]->state() == 0; }));
    EXPECT_TRUE(pumpUntil([&] { return log.events.size() == 2; }));
    const std::string printed = console.take();
    EXPECT_NE(printed.find("too many connections in handshake (last: connection"), std::string::npos) << printed;
    EXPECT_TRUE(pumpUntil([&] { return clientChildren(server) == 3; })); // the newer idle one stays

    // The announced clients are served as before.
    QvNetPackEcho echo = echoOf("still here");
    server.sendPacket(log.ids[0], &echo);
    std::shared_ptr<QvNetPack> got = first.waitPacket(30000);
    ASSERT_TRUE(got);
    EXPECT_EQ(static_cast<QvNetPackEcho*>(got.get())->text, "still here");
    // No gone appears for the connection that made room, because it was never announced.
    EXPECT_EQ(log.events, (std::vector<std::string>{"new", "new"}));
}

// A TCP connection to 127.0.0.1 from another loopback address (all of 127/8 is loopback).
int connectFrom(const char* source, int port)
{
    // The caller owns the returned descriptor and must close it; on failure it is closed here and
    // the result is -1.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // bind fixes the source address, which the server then sees as the peer's, and the port left
    // at 0 is chosen by the system. The kernel completes connections to a listening socket by
    // itself, so this blocking connect does not need the server's events to run while the backlog
    // has room.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(QvNetServer, OnePeerFillsOnlyItsShareOfTheHandshakes)
{
    WatchedServer w("");
    ASSERT_TRUE(w.listening);
    QvNetServer& server = w.server;
    EXPECT_GT(server.maxHandshakingPerPeer(), 0);
    // With a share as large as the whole, one address could hold all the handshake places and the
    // limit per peer would have no effect.
    EXPECT_LT(server.maxHandshakingPerPeer(), server.maxHandshaking());
    server.setMaxHandshakingPerPeer(2);
    QvTestConsole console;
    std::vector<std::unique_ptr<QvTcpSocket>> silent = silentConnections(server.localPort(), 2);
    ASSERT_EQ(silent.size(), 2u);
    ASSERT_TRUE(pumpUntil([&] { return clientChildren(server) == 2; }));
    // One more of the same address takes the place of its oldest.
    QvTcpSocket beyond;
    beyond.connectToHost("127.0.0.1", server.localPort());
    EXPECT_TRUE(pumpUntil([&] { return silent[0]->state() == 0; }));
    EXPECT_TRUE(pumpUntil([&] { return clientChildren(server) == 2; }));
    // The newcomer keeps its place; it is the oldest connection of the address that gives way.
    EXPECT_NE(beyond.state(), 0);
    const std::string printed = console.take();
    EXPECT_NE(printed.find("too many connections in handshake from 127.0.0.1"), std::string::npos) << printed;

    // Another address still gets its handshake answered.
    int other = connectFrom("127.0.0.2", server.localPort());
    ASSERT_GE(other, 0);
    QvNetPacketProcessor plain;
    QvNetPackHand hand;
    QvByteArray frame = plain.formatPacket(&hand);
    // MSG_NOSIGNAL makes a send on a closed connection return an error; the signal raised
    // otherwise would end the test program.
    ASSERT_EQ(::send(other, frame.constData(), static_cast<size_t>(frame.size()), MSG_NOSIGNAL), frame.size());
    std::string reply;
    pumpUntil([&] {
        char buf[64];
        // Must not block, since the server may need the events that pumpUntil runs between the
        // calls. -1 means nothing has come yet; 0 means the server closed, which ends the wait
        // early.
        ssize_t n = ::recv(other, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            reply.append(buf, static_cast<size_t>(n));
        return reply.size() >= 9 || n == 0;
    });
    ::close(other);
    // The bare header of type 2. Its length is passed along because the literal contains zero
    // bytes, at the first of which the string would otherwise end.
    EXPECT_EQ(reply, std::string("\xAA\x09\x00\x00\x00\x02\x00\x00\x00", 9));
    EXPECT_TRUE(pumpUntil([&] { return w.log.events == std::vector<std::string>{"new"}; }));
}

// The records holding the text.
size_t recordsHolding(const QvTestLogSink& log, const std::string& text)
{
    return std::count_if(log.records().begin(), log.records().end(),
        [&](const QvTestLogSink::Record& r) { return r.text.find(text) != std::string::npos; });
}

TEST(QvNetServer, AFloodOfRefusedHandshakesWritesOneLinePerAddressWithItsCount)
{
    // Declared outside the block below, so it still records what the server writes while it is
    // being destroyed.
    QvTestLogSink log(QvLogLevel::Warning);
    const std::string refused = "too many connections in handshake from 127.0.0.1";
    {
        WatchedServer w("");
        ASSERT_TRUE(w.listening);
        w.server.setMaxHandshakingPerPeer(2);
        std::vector<std::unique_ptr<QvTcpSocket>> silent = silentConnections(w.server.localPort(), 40);
        ASSERT_EQ(silent.size(), 40u);
        ASSERT_TRUE(pumpUntil([&] {
            // 40 connections less the 2 allowed at a time leave 38 that are pushed out. The first
            // is logged at once, and the other 37 are only counted until the closing line.
            return std::count_if(silent.begin(), silent.end(), [](const auto& s) { return s->state() == 0; }) == 38;
        }));
        EXPECT_EQ(recordsHolding(log, refused), 1u);
    }
    // The rest of the interval comes as one line with its count, here when the server goes.
    EXPECT_EQ(recordsHolding(log, refused), 2u);
    EXPECT_EQ(recordsHolding(log, " (37 more in "), 1u);
}

TEST(QvNetServer, IdleConnectionsFromManyAddressesNeverShutOutAClient)
{
    WatchedServer w("s3cret");
    ASSERT_TRUE(w.listening);
    QvNetServer& server = w.server;
    // Every handshake slot, at its defaults, held by peers that send nothing.
    const int perPeer = server.maxHandshakingPerPeer();
    // Rounds up, so that the addresses can fill the cap even when it is no multiple of the share:
    // with a cap of 10 and a share of 4, (10 + 3) / 4 = 3 addresses would open 12 connections.
    const int peers = (server.maxHandshaking() + perPeer - 1) / perPeer;
    std::vector<int> idle;
    for (int p = 0; p < peers; ++p)
        for (int k = 0; k < perPeer; ++k)
            idle.push_back(connectFrom(("127.0.0." + std::to_string(p + 1)).c_str(), server.localPort()));
    ASSERT_EQ(std::count(idle.begin(), idle.end(), -1), 0);
    QvTestConsole console;
    // At least the cap, not exactly: the rounding can open more connections than that, and
    // displaced ones count until they are deleted.
    ASSERT_TRUE(pumpUntil([&] { return clientChildren(server) >= size_t(server.maxHandshaking()); }));

    QvNetClient agent;
    agent.setToken("s3cret");
    agent.connectToHost("127.0.0.1", server.localPort());
    // No handshake place is free at this point, so the client gets in only because an idle
    // connection is closed for it.
    EXPECT_TRUE(agent.waitForConnected(30000));
    EXPECT_TRUE(pumpUntil([&] { return w.log.events == std::vector<std::string>{"new"}; }));
    for (int fd : idle)
        ::close(fd);
}

TEST(QvNetServer, ATamperedRecordEndsAnAnnouncedClient)
{
    WatchedServer w("s3cret");
    ASSERT_TRUE(w.listening);
    ServerLog& log = w.log;
    QvNetServer& server = w.server;
    auto peer = PacketPeer::client(server.localPort(), "s3cret");
    ASSERT_TRUE(peer->expect("connected"));
    peer->command("send 3 " + echoPayloadHex("ok"));
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 2; }));
    // Starts after the good packet has arrived, so what it collects belongs to the tampered one.
    QvTestConsole console;
    peer->command("tamper 3 " + echoPayloadHex("bad") + " 100");
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 3; }));
    EXPECT_NE(console.take().find("ChaCha20-Poly1305 校验失败"), std::string::npos);
    // The tampered echo never shows up as a packet. Unlike a refused newcomer, this client had
    // been announced, so its end is signalled.
    EXPECT_EQ(log.events, (std::vector<std::string>{"new", "packet ok", "gone"}));
    EXPECT_TRUE(peer->expect("closed"));
}

TEST(QvNetServer, TheHandshakeWatchClosesSilentClients)
{
    WatchedServer w("s3cret");
    ASSERT_TRUE(w.listening);
    ServerLog& log = w.log;
    QvNetServer& server = w.server;
    auto proven = PacketPeer::client(server.localPort(), "s3cret");
    ASSERT_TRUE(proven->expect("connected"));
    proven->command("send 3 " + echoPayloadHex("here"));
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 2; }));
    // Shortened only now, so the client above had the usual time to prove itself and the short
    // limit meets it as an announced client.
    server.setHandshakeTimeout(1000, 50);

    std::string printed;
    {
        QvTestConsole console;
        QvTcpSocket silent; // sends nothing at all
        silent.connectToHost("127.0.0.1", server.localPort());
        QvTcpSocket unanswered; // sends its handshake, then never answers the sealed reply
        unanswered.connectToHost("127.0.0.1", server.localPort());
        bool replied = unanswered.waitForConnected(30000);
        unanswered.write(handFrame());
        // Waiting for the reply makes sure that this socket tests a client that has its answer and
        // then stays quiet, and not one whose handshake is still on its way.
        replied = replied && unanswered.waitForReadyRead(30000);
        // The one client left must be the proven one; the two raw sockets have to see their
        // connections closed.
        bool gone =
            pumpUntil([&] { return silent.state() == 0 && unanswered.state() == 0 && clientChildren(server) == 1; });
        printed = console.take();
        ASSERT_TRUE(replied && gone) << printed;
    }
    // Both are of one address: one line now, the other counted for the interval's line.
    size_t first = printed.find("handshake timeout from 127.0.0.1 (last: connection ");
    ASSERT_NE(first, std::string::npos) << printed;
    EXPECT_EQ(printed.find("handshake timeout", first + 1), std::string::npos) << printed;
    EXPECT_EQ(log.events, (std::vector<std::string>{"new", "packet here"}));
    // The watch closed clients that came after the announced one, so it had judged that one too.
    EXPECT_EQ(clientChildren(server), 1u);
}

TEST(QvNetServer, SendingToAllReachesConnectedClientsOnly)
{
    WatchedServer w("s3cret");
    ASSERT_TRUE(w.listening);
    ServerLog& log = w.log;
    QvNetServer& server = w.server;
    std::vector<std::string> gotA, gotB;
    QvNetClient a, b;
    // a is connected and announced before b starts, so ids[0] is a's id; the exclusion below
    // relies on this order.
    for (auto [client, got] : {std::pair{&a, &gotA}, std::pair{&b, &gotB}}) {
        client->setToken("s3cret");
        connect(&client->packetReceived,
            [got](std::shared_ptr<QvNetPack> p) { got->push_back(static_cast<QvNetPackEcho*>(p.get())->text); });
        client->connectToHost("127.0.0.1", server.localPort());
        ASSERT_TRUE(client->waitForConnected(30000));
        // Announced without a packet of its own: its answer to the reply proves the token.
        const size_t announced = log.events.size() + 1;
        ASSERT_TRUE(pumpUntil([&] { return log.events.size() == announced; }));
    }
    EXPECT_EQ(log.events, (std::vector<std::string>{"new", "new"}));
    QvTcpSocket silent;
    silent.connectToHost("127.0.0.1", server.localPort());
    // The silent connection must already be on the server when the packet is sent, or the warning
    // checked below would not appear.
    ASSERT_TRUE(pumpUntil([&] { return clientChildren(server) == 3; }));

    QvTestConsole console;
    QvNetPackEcho all = echoOf("all");
    server.sendPacketToAll(&all);
    // One warning, for the silent connection; the sending still goes on to both announced clients.
    EXPECT_EQ(console.take(), "[WARNING] not connected\n");
    QvTestConsole quiet;
    QvNetPackEcho some = echoOf("some");
    server.sendPacketToAllExclude(log.ids[0], &some);
    server.closeClient(999999); // unknown: nothing
    // The 3 packets are all for both clients and some for b.
    ASSERT_TRUE(pumpUntil([&] { return gotA.size() + gotB.size() == 3; }));
    // A last packet to both: whatever else was sent to them arrives before it.
    QvNetPackEcho last = echoOf("last");
    server.sendPacketToAll(&last);
    ASSERT_TRUE(
        pumpUntil([&] { return !gotA.empty() && gotA.back() == "last" && !gotB.empty() && gotB.back() == "last"; }));
    // A connection keeps its packets in order, so if some had gone to a as well it would stand
    // here before last.
    EXPECT_EQ(gotA, (std::vector<std::string>{"all", "last"}));
    EXPECT_EQ(gotB, (std::vector<std::string>{"all", "some", "last"}));
}

TEST(QvNetServer, ClosingAClientSendsItsPendingOutputFirst)
{
    ServerLog log;
    QvNetServer server;
    log.watch(&server);
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    auto peer = PacketPeer::client(server.localPort(), "");
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 1; }));
    // Large, so that there is a good amount of output left to deliver when the close is asked for
    // right after it.
    QvNetPackEcho last = echoOf(std::string(200000, 'z'));
    server.sendPacket(log.ids[0], &last);
    server.closeClient(log.ids[0]);
    // Checked without running events in between: closeClient signals gone within the call,
    // although the peer may still be receiving.
    EXPECT_EQ(log.events, (std::vector<std::string>{"new", "gone"}));
    EXPECT_TRUE(peer->expect("packet 3 " + echoPayloadHex(last.text)));
    EXPECT_TRUE(peer->expect("closed"));
}

TEST(QvNetServer, DestroyingTheServerClosesItsClientsSilently)
{
    ServerLog log;
    QvNetClient c;
    int disconnects = 0;
    connect(&c.disconnected, [&] { ++disconnects; });
    {
        // On the heap, so that it can be deleted at a chosen moment while the log and the client
        // live on.
        auto* server = new QvNetServer;
        log.watch(server);
        ASSERT_TRUE(server->listen("127.0.0.1", 0));
        c.connectToHost("127.0.0.1", server->localPort());
        ASSERT_TRUE(c.waitForConnected(30000));
        ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 1; }));
        delete server;
    }
    // The server's destructor closes its clients without raising gone, so no slot is called for
    // them while it goes. The other end still sees an ordinary disconnect, and sees it once.
    EXPECT_EQ(log.events, std::vector<std::string>{"new"});
    ASSERT_TRUE(pumpUntil([&] { return c.state() == 0; }));
    EXPECT_EQ(disconnects, 1);
}

TEST(QvNetServerDeathTest, SendingToAnUnknownIdIsAProgrammingError)
{
    // Other threads may be running in this process. In this style gtest starts the test program
    // anew for the statement and does not go on in a plain fork, where locks held by those threads
    // could stay locked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_DEATH looks only at standard error, so dup2 sends standard output there too and the
    // message is found whichever of the two it is written to. The pattern is a regular expression,
    // hence the escaped parentheses.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            QvNetServer server;
            QvNetPackEcho echo;
            server.sendPacket(42, &echo);
        },
        "it != m_clients.end\\(\\)");
}

TEST(QvNetServer, ListenFormsTheAddressFromAHostOfAnyLength)
{
    QvNetServer server;
    // A host of 300 characters is no address to listen on. The call must return false and leave
    // the server unharmed, so that the same object can listen on a proper address afterwards.
    EXPECT_FALSE(server.listen(std::string(300, 'h'), 0));
    EXPECT_FALSE(server.isListening());
    EXPECT_TRUE(server.listen("127.0.0.1", 0));
    EXPECT_TRUE(server.isListening());
    server.close();
    EXPECT_FALSE(server.isListening());
}

} // namespace
