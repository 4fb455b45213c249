#include "QvFrp/QvFrpClient.h"
#include "QvFrp/QvFrpPack.h"
#include "QvFrp/QvFrpServer.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvNetServer.h"
#include "QvNet/QvTcpSocket.h"
#include "tests/common/QvTestChildPeer.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestServers.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kToken = "tunnel-secret";

// Whether some socket listens on the TCP port of 127.0.0.1 (or every address).
bool tcpListening(int port)
{
    char want[2][32];
    std::snprintf(want[0], sizeof want[0], "0100007F:%04X", port);
    std::snprintf(want[1], sizeof want[1], "00000000:%04X", port);
    std::FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
        char local[64], state[8];
        if (std::sscanf(line, " %*d: %63s %*s %7s", local, state) == 2 && std::string(state) == "0A"
            && (std::string(local) == want[0] || std::string(local) == want[1]))
            found = true;
    }
    std::fclose(f);
    return found;
}

// A shell command run on another thread while this one turns its loop (the tunnel runs here).
class Background
{
public:
    explicit Background(const std::string& command)
        : m_thread([this, command] {
              m_out = qvTestRun(command, &m_status);
              m_done = true;
          })
    {}
    ~Background() { m_thread.join(); }
    // The command's output once it ended; the wait guards against a hang.
    bool finish(int ms = 30000)
    {
        return pumpUntil([this] { return m_done.load(); }, ms);
    }
    const std::string& out() const { return m_out; }
    int status() const { return m_status; }

private:
    std::atomic<bool> m_done{false};
    std::string m_out;
    int m_status = -1;
    std::thread m_thread;
};

// A tunnel server on 127.0.0.1 with the token, allowing the given ports.
struct TunnelServer
{
    explicit TunnelServer(std::set<int> allowed)
    {
        QvFrpServerConfig config;
        config.token = kToken;
        config.allowedPorts = std::move(allowed);
        server.setConfig(config);
        for (int attempt = 0; attempt < 5 && !port; ++attempt) {
            const int p = qvTestFreePort();
            if (server.listen("127.0.0.1", p))
                port = p;
        }
        EXPECT_NE(port, 0) << server.errorString();
    }

    QvFrpServer server;
    int port = 0;
};

QvFrpClientConfig clientConfig(int serverPort, const std::string& token = kToken)
{
    QvFrpClientConfig config;
    config.serverIp = "127.0.0.1";
    config.serverPort = serverPort;
    config.token = token;
    return config;
}

struct Proxy
{
    int localPort;
    int remotePort;
};

// A client of the server forwarding each remote port to its local port on 127.0.0.1, connected.
std::unique_ptr<QvFrpClient> connectedClient(const TunnelServer& t, const std::vector<Proxy>& proxies)
{
    auto client = std::make_unique<QvFrpClient>();
    QvFrpClientConfig config = clientConfig(t.port);
    for (const Proxy& p : proxies)
        config.addProxy("p" + std::to_string(p.remotePort), "127.0.0.1", p.localPort, p.remotePort);
    client->setConfig(config);
    client->connectToServer();
    EXPECT_TRUE(client->waitForConnected(30000));
    return client;
}

// socat on a free port of 127.0.0.1, a child per connection joined to `peer`. Its listen backlog
// takes a hundred connections at once: socat's own 5 would leave the rest on SYN retries of
// seconds while it forks.
std::unique_ptr<QvTestServer> socatService(const std::string& dir, const std::string& peer)
{
    return QvTestServers::launch(
        [&](int port) {
            return std::vector<std::string>{"/usr/bin/socat", "-b", "65536",
                "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=128", peer};
        },
        dir + "/socat.log");
}

// A connection to the port, here: bytes go out and come back through this thread's loop.
struct RemotePeer
{
    explicit RemotePeer(int port)
    {
        socket.connectToHost("127.0.0.1", port);
        EXPECT_TRUE(socket.waitForConnected(30000));
    }
    std::string roundTrip(const std::string& text)
    {
        socket.write(text.data(), static_cast<int>(text.size()));
        std::string got;
        pumpUntil([&] {
            QvByteArray b = socket.readAll();
            got.append(b.constData(), static_cast<size_t>(b.size()));
            return got.size() >= text.size() || socket.state() == 0;
        });
        return got;
    }

    QvTcpSocket socket;
};

TEST(QvFrpTunnel, CurlReachesAnHttpServerThroughTheTunnel)
{
    QvTestTempDir dir;
    ASSERT_TRUE(dir.save("hello.txt", "hello through the tunnel\n"));
    ASSERT_EQ(qvTestRun("head -c 3000000 /dev/urandom > " + dir.file("big.bin") + " && echo ok"), "ok\n");
    auto http = QvTestServers::pythonHttpServer(dir.path());
    ASSERT_TRUE(http);
    const int remote = qvTestFreePort();
    TunnelServer t({remote});
    EXPECT_FALSE(QvFrpClient().waitForConnected(1000)); // no packet client yet
    auto client = connectedClient(t, {{http->port(), remote}});

    const std::string url = "http://127.0.0.1:" + std::to_string(remote);
    Background hello("curl -sS -m 30 " + url + "/hello.txt");
    ASSERT_TRUE(hello.finish());
    EXPECT_EQ(hello.out(), "hello through the tunnel\n");
    // The server closes after each answer (HTTP/1.0): that close is what ends curl's download.
    Background big("curl -sS -m 30 -o " + dir.file("got.bin") + " " + url + "/big.bin && cmp " + dir.file("big.bin")
        + " " + dir.file("got.bin") + " && echo same");
    ASSERT_TRUE(big.finish());
    EXPECT_EQ(big.out(), "same\n");
}

// 100 MiB; the ThreadSanitizer pass, which runs the same code many times slower, moves 16 MiB.
#if defined(__SANITIZE_THREAD__)
constexpr int kLargeTransferBytes = 16 << 20;
#else
constexpr int kLargeTransferBytes = 100 << 20;
#endif

TEST(QvFrpTunnel, LargeTransfersKeepEveryByteBothWays)
{
    QvTestTempDir dir;
    const std::string in = dir.file("in.bin");
    ASSERT_EQ(
        qvTestRun("head -c " + std::to_string(kLargeTransferBytes) + " /dev/urandom > " + in + " && echo ok"), "ok\n");
    const std::string sum = qvTestRun("sha256sum < " + in);
    // From the local service to the remote peer, and from the remote peer to the local service
    // (whose socat child appends what it received, as a digest, to sums.txt).
    auto sender = socatService(dir.path(), "SYSTEM:cat " + in);
    auto receiver = socatService(dir.path(), "SYSTEM:sha256sum >> " + dir.file("sums.txt"));
    ASSERT_TRUE(sender && receiver);
    const int down = qvTestFreePort();
    const int up = qvTestFreePort();
    TunnelServer t({down, up});
    auto client = connectedClient(t, {{sender->port(), down}, {receiver->port(), up}});

    Background download("socat -b 65536 -u TCP:127.0.0.1:" + std::to_string(down) + " CREATE:" + dir.file("out.bin")
        + " && sha256sum < " + dir.file("out.bin"));
    ASSERT_TRUE(download.finish(120000));
    EXPECT_EQ(download.out(), sum);
    Background upload("socat -b 65536 -u OPEN:" + in + " TCP:127.0.0.1:" + std::to_string(up) + " && echo sent");
    ASSERT_TRUE(upload.finish(120000));
    EXPECT_EQ(upload.out(), "sent\n");
    ASSERT_TRUE(pumpUntil([&] { return dir.load("sums.txt").find(sum) != std::string::npos; })) << dir.load("sums.txt");
}

TEST(QvFrpTunnel, HundredParallelConnectionsEachGetTheirOwnBytes)
{
    QvTestTempDir dir;
    auto echo = socatService(dir.path(), "PIPE");
    ASSERT_TRUE(echo);
    const int remote = qvTestFreePort();
    TunnelServer t({remote});
    auto client = connectedClient(t, {{echo->port(), remote}});
    ASSERT_TRUE(dir.save("many.py", R"(import os, socket, sys
socks = [socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30) for _ in range(100)]
msgs = [os.urandom(20000) for _ in socks]
for s, m in zip(socks, msgs):
    s.sendall(m)
ok = 0
for s, m in zip(socks, msgs):
    got = b""
    while len(got) < len(m):
        d = s.recv(65536)
        if not d:
            break
        got += d
    ok += got == m
    s.close()
print("same", ok)
)"));
    Background many("/usr/bin/python3 " + dir.file("many.py") + " " + std::to_string(remote));
    ASSERT_TRUE(many.finish());
    EXPECT_EQ(many.out(), "same 100\n");
}

// A peer that reads nothing holds back the one that writes to it through the tunnel, in either
// direction: the writer stalls long before 128 MiB are gone (without the bound the tunnel would
// take them all in), and once the reader reads it gets every byte that was taken.
TEST(QvFrpTunnel, ASlowReaderHoldsBackTheWriterBothWays)
{
    QvTestTempDir dir;
    ASSERT_TRUE(dir.save("stall.py", R"(import socket, sys
mode, remote, local = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
listener = socket.create_server(("127.0.0.1", local))
print("ready", flush=True)
sys.stdin.readline()
peer = socket.create_connection(("127.0.0.1", remote), timeout=30)
listener.settimeout(30)
service, _ = listener.accept()
writer, reader = (service, peer) if mode == "down" else (peer, service)
writer.settimeout(5)
block, total, limit = b"x" * 65536, 0, 128 << 20
try:
    while total < limit:
        total += writer.send(block)
except socket.timeout:
    pass
writer.shutdown(socket.SHUT_WR)
reader.settimeout(30)
got = 0
while got < total:
    data = reader.recv(1 << 20)
    if not data:
        break
    got += len(data)
print("stalled" if total < limit else "all", got == total, flush=True)
)"));
    for (const char* mode : {"down", "up"}) {
        SCOPED_TRACE(mode);
        const int remote = qvTestFreePort();
        const int local = qvTestFreePort();
        ChildPeer peer({"/usr/bin/python3", dir.file("stall.py"), mode, std::to_string(remote), std::to_string(local)});
        ASSERT_TRUE(peer.waitForOutput("ready\n", 30000)) << peer.output();
        TunnelServer t({remote});
        auto client = connectedClient(t, {{local, remote}});
        peer.writeInput("go\n");
        ASSERT_TRUE(pumpUntil(
            [&] {
                peer.readAvailable();
                return peer.finished();
            },
            120000));
        EXPECT_EQ(peer.readAvailable(), "ready\nstalled True\n");
    }
}

// A peer that never reads holds back only its own connection: two downloads through the same
// tunnel meanwhile get every byte (before, the whole tunnel stopped and they got none).
TEST(QvFrpTunnel, APeerThatNeverReadsHoldsBackOnlyItsOwnConnection)
{
    QvTestTempDir dir;
    const std::string in = dir.file("in.bin");
    const int bytes = kLargeTransferBytes / 2;
    ASSERT_EQ(qvTestRun("head -c " + std::to_string(bytes) + " /dev/urandom > " + in + " && echo ok"), "ok\n");
    auto sender = socatService(dir.path(), "SYSTEM:cat " + in);
    ASSERT_TRUE(sender);
    const int remote = qvTestFreePort();
    TunnelServer t({remote});
    auto client = connectedClient(t, {{sender->port(), remote}});
    ASSERT_TRUE(dir.save("stalled.py", R"(import socket, sys, threading, time
port = int(sys.argv[1])
stalled = socket.socket()
stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
stalled.connect(("127.0.0.1", port))
time.sleep(1)  # its source fills the tunnel's buffer for it meanwhile
got = []
def download():
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    total = 0
    while True:
        data = s.recv(1 << 20)
        if not data:
            break
        total += len(data)
    got.append(total)
threads = [threading.Thread(target=download) for _ in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("got", *got, flush=True)
stalled.close()
)"));
    Background downloads("/usr/bin/python3 " + dir.file("stalled.py") + " " + std::to_string(remote));
    ASSERT_TRUE(downloads.finish(120000));
    EXPECT_EQ(downloads.out(), "got " + std::to_string(bytes) + " " + std::to_string(bytes) + "\n");
}

TEST(QvFrpTunnel, ClosingEitherPeerClosesItsPartner)
{
    QvTcpServer local;
    ASSERT_TRUE(local.listen("127.0.0.1", 0) || local.listen("127.0.0.1", qvTestFreePort()));
    const int localPort = local.localPort();
    const int remote = qvTestFreePort();
    const int deadEnd = qvTestFreePort(); // its proxy's target listens nowhere
    TunnelServer t({remote, deadEnd});
    auto client = connectedClient(t, {{localPort, remote}, {qvTestFreePort(), deadEnd}});

    auto accepted = [&] {
        QvTcpSocket* s = nullptr;
        pumpUntil([&] { return (s = local.nextPendingConnection()) != nullptr; });
        return s;
    };
    RemotePeer first(remote);
    QvTcpSocket* firstLocal = accepted();
    ASSERT_TRUE(firstLocal);
    first.socket.write("abc", 3);
    ASSERT_TRUE(firstLocal->waitForReadyRead(30000));
    EXPECT_EQ(firstLocal->readAll(), QvByteArray("abc", 3));
    firstLocal->write("xyz", 3);
    ASSERT_TRUE(first.socket.waitForReadyRead(30000));
    EXPECT_EQ(first.socket.readAll(), QvByteArray("xyz", 3));
    first.socket.close(); // the remote peer goes: its local partner is closed
    EXPECT_TRUE(pumpUntil([&] { return firstLocal->state() == 0; }));

    RemotePeer second(remote);
    QvTcpSocket* secondLocal = accepted();
    ASSERT_TRUE(secondLocal);
    secondLocal->close(); // the local service goes: its remote partner is closed
    EXPECT_TRUE(pumpUntil([&] { return second.socket.state() == 0; }));

    RemotePeer third(remote);
    ASSERT_TRUE(accepted());
    EXPECT_EQ(t.server.getFrpClientByPort(remote)->frps.at(remote)->nextConnectId, 3);

    RemotePeer unreachable(deadEnd); // the local connection fails: the remote peer is closed
    EXPECT_TRUE(pumpUntil([&] { return unreachable.socket.state() == 0; }));
}

TEST(QvFrpTunnel, AClientThatGoesAwayReleasesItsPortsForTheNext)
{
    QvTestTempDir dir;
    auto echo = socatService(dir.path(), "PIPE");
    ASSERT_TRUE(echo);
    const int remote = qvTestFreePort();
    TunnelServer t({remote});
    QvFrpClientConfig config = clientConfig(t.port);
    config.addProxy("echo", "127.0.0.1", echo->port(), remote);

    auto first = std::make_unique<QvFrpClient>();
    first->setConfig(config);
    first->connectToServer();
    ASSERT_TRUE(first->waitForConnected(30000));
    {
        RemotePeer peer(remote);
        EXPECT_EQ(peer.roundTrip("one"), "one");
        // A restart: the forwarded connection ends, the port is given up, then asked for again.
        first->disconnectFromServer();
        EXPECT_TRUE(pumpUntil([&] { return peer.socket.state() == 0; }));
        EXPECT_TRUE(pumpUntil([&] { return !tcpListening(remote); }));
    }
    first->connectToServer();
    ASSERT_TRUE(first->waitForConnected(30000));
    RemotePeer peer(remote);
    EXPECT_EQ(peer.roundTrip("two"), "two");

    // While it holds the port another client is refused; once it is gone, the other takes it.
    QvFrpClient second;
    second.setConfig(config);
    second.connectToServer();
    EXPECT_FALSE(second.waitForConnected(30000));
    first.reset();
    EXPECT_TRUE(pumpUntil([&] { return peer.socket.state() == 0; }));
    second.disconnectFromServer();
    second.connectToServer();
    ASSERT_TRUE(second.waitForConnected(30000));
    RemotePeer again(remote);
    EXPECT_EQ(again.roundTrip("three"), "three");
}

TEST(QvFrpTunnel, AfterAServerRestartTheClientComesBackByItself)
{
    QvTestTempDir dir;
    auto echo = socatService(dir.path(), "PIPE");
    ASSERT_TRUE(echo);
    const int remote = qvTestFreePort();
    auto t = std::make_unique<TunnelServer>(std::set<int>{remote});
    const int packetPort = t->port;
    auto client = connectedClient(*t, {{echo->port(), remote}});
    auto peer = std::make_unique<RemotePeer>(remote);
    EXPECT_EQ(peer->roundTrip("before"), "before");
    t.reset();
    EXPECT_TRUE(pumpUntil([&] { return peer->socket.state() == 0; }));
    QvFrpServer again;
    QvFrpServerConfig config;
    config.token = kToken;
    config.allowedPorts = {remote};
    again.setConfig(config);
    ASSERT_TRUE(again.listen("127.0.0.1", packetPort));
    // The check timer ticks every 15 s: the guard allows for a few of them.
    ASSERT_TRUE(pumpUntil([&] { return again.getFrpClientByPort(remote) != nullptr; }, 60000));
    peer = std::make_unique<RemotePeer>(remote);
    EXPECT_EQ(peer->roundTrip("after"), "after");
}

TEST(QvFrpTunnel, AWrongTokenOpensNoPort)
{
    const int remote = qvTestFreePort();
    TunnelServer t({remote});
    QvFrpClient client;
    QvFrpClientConfig config = clientConfig(t.port, "not-the-token");
    config.addProxy("x", "127.0.0.1", 9, remote);
    client.setConfig(config);
    client.connectToServer();
    EXPECT_FALSE(client.waitForConnected(30000));
    EXPECT_FALSE(tcpListening(remote));
    EXPECT_EQ(t.server.getFrpClientByPort(remote), nullptr);
}

// A packet connection to the tunnel server that sends one hand and reads the answer.
struct RawHand
{
    explicit RawHand(int serverPort)
    {
        client.setToken(kToken);
        client.connectToHost("127.0.0.1", serverPort);
        EXPECT_TRUE(client.waitForConnected(30000));
    }
    std::shared_ptr<QvFrpHandRes> hand(const std::vector<int>& ports)
    {
        QvFrpHand hand;
        hand.ports = ports;
        client.sendPacket(&hand);
        return std::dynamic_pointer_cast<QvFrpHandRes>(client.waitPacketByType(FrpPack_HandRes, 30000));
    }

    QvNetClient client;
};

TEST(QvFrpTunnel, HandsAreRefusedWithTheReasonOfTheFirstBadPort)
{
    const int held = qvTestFreePort();
    const int free1 = qvTestFreePort();
    const int taken = qvTestFreePort();
    const int outside = qvTestFreePort();
    QvTestListener otherProgram(taken);
    ASSERT_TRUE(otherProgram.isListening());
    TunnelServer t({held, free1, taken});
    RawHand holder(t.port);
    auto accepted = holder.hand({held});
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->code, 0);
    EXPECT_EQ(accepted->message, "");
    EXPECT_TRUE(tcpListening(held));

    const auto n = [](int port) { return std::to_string(port); };
    const struct
    {
        std::vector<int> ports;
        std::string message;
    } cases[] = {
        {{free1, held}, "server port " + n(held) + " already used by another client"},
        {{free1, free1}, "duplicate server port " + n(free1)},
        {{free1, outside}, "server port " + n(outside) + " not allowed"},
        {{-5}, "server port -5 not allowed"},
        {{free1, taken}, "listen port " + n(taken) + " failed"},
    };
    for (const auto& c : cases) {
        RawHand refused(t.port);
        auto res = refused.hand(c.ports);
        ASSERT_TRUE(res) << c.message;
        EXPECT_EQ(res->code, 1);
        EXPECT_EQ(res->message, c.message);
        // Its connection is closed, and the ports it opened before the bad one close again.
        EXPECT_TRUE(pumpUntil([&] { return refused.client.state() == QvNetClient::Unconnected; })) << c.message;
        EXPECT_TRUE(pumpUntil([&] { return !tcpListening(free1); })) << c.message;
    }
    EXPECT_TRUE(tcpListening(held));

    // An empty hand is accepted and holds nothing; a second hand, or a trans before any, closes.
    RawHand empty(t.port);
    auto none = empty.hand({});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->code, 0);
    empty.client.sendPacket(accepted.get());
    QvFrpHand again;
    again.ports = {free1};
    empty.client.sendPacket(&again);
    EXPECT_TRUE(pumpUntil([&] { return empty.client.state() == QvNetClient::Unconnected; }));
    EXPECT_FALSE(tcpListening(free1));
    RawHand early(t.port);
    QvFrpTrans trans(FrpTrans_Data, held, 0, QvByteArray("x", 1));
    early.client.sendPacket(&trans);
    EXPECT_TRUE(pumpUntil([&] { return early.client.state() == QvNetClient::Unconnected; }));
}

TEST(QvFrpTunnel, NoTokenNoTunnel)
{
    QvFrpServer bare;
    EXPECT_FALSE(bare.listen("127.0.0.1", qvTestFreePort()));
    EXPECT_EQ(bare.errorString(), "QvFrpServer: a token is required");

    // A token taken away after the start leaves the packet layer's, but every hand is refused.
    const int port = qvTestFreePort();
    TunnelServer t({port});
    QvFrpServerConfig config = t.server.config();
    config.token.clear();
    t.server.setConfig(config);
    RawHand raw(t.port);
    auto res = raw.hand({port});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->code, 1);
    EXPECT_EQ(res->message, "server has no token");
    EXPECT_FALSE(tcpListening(port));
}

} // namespace

namespace {

// What one packet connection received, in order: "op port id data" for trans packets.
std::string describe(const QvNetPack& pack)
{
    if (pack.packetType() == FrpPack_Hand) {
        std::string out = "hand";
        for (int port : static_cast<const QvFrpHand&>(pack).ports)
            out += " " + std::to_string(port);
        return out;
    }
    if (pack.packetType() != FrpPack_Trans)
        return "type " + std::to_string(pack.packetType());
    const auto& t = static_cast<const QvFrpTrans&>(pack);
    return "op" + std::to_string(t.op) + " " + std::to_string(t.serverPort) + " " + std::to_string(t.connectId) + " "
        + std::string(t.data.constData(), static_cast<size_t>(t.data.size()));
}

TEST(QvFrpTunnel, TheClientAnswersAScriptedServer)
{
    QvTcpServer local; // the first proxy's target; the second, for the same port, is never used
    ASSERT_TRUE(local.listen("127.0.0.1", 0));
    QvNetServer fake;
    fake.setToken(kToken);
    const int fakePort = qvTestFreePort();
    ASSERT_TRUE(fake.listen("127.0.0.1", fakePort));
    uint64_t conn = 0;
    bool gone = false;
    std::vector<std::string> got;
    connect(&fake.newConnection, [&](uint64_t id) { conn = id; });
    connect(&fake.clientDisconnected, [&](uint64_t) { gone = true; });
    connect(&fake.packetReceived, [&](uint64_t, std::shared_ptr<QvNetPack> p) { got.push_back(describe(*p)); });
    const auto trans = [&](int op, int port, int id, const std::string& data = "") {
        QvFrpTrans t(op, port, id, QvByteArray(data.data(), static_cast<int>(data.size())));
        fake.sendPacket(conn, &t);
    };
    const auto next = [&](size_t count) { return pumpUntil([&] { return got.size() >= count; }); };

    QvFrpClient client;
    QvFrpClientConfig config = clientConfig(fakePort);
    config.addProxy("first", "127.0.0.1", local.localPort(), 7001);
    config.addProxy("second", "127.0.0.1", qvTestFreePort(), 7001);
    client.setConfig(config);
    client.connectToServer();
    ASSERT_TRUE(next(1));
    EXPECT_EQ(got[0], "hand 7001 7001");
    QvFrpHandRes ok;
    fake.sendPacket(conn, &ok);
    ASSERT_TRUE(client.waitForConnected(30000));
    EXPECT_FALSE(client.waitForConnected(0)); // the time-out is looked at first

    // Data sent right behind the connect reaches the first proxy's target.
    trans(FrpTrans_Connect, 7001, 0);
    trans(FrpTrans_Data, 7001, 0, "early");
    QvTcpSocket* target = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (target = local.nextPendingConnection()) != nullptr; }));
    ASSERT_TRUE(pumpUntil([&] { return target->readAll() == QvByteArray("early", 5); }));
    target->write("back", 4);
    ASSERT_TRUE(next(2));
    EXPECT_EQ(got[1], "op4 7001 0 back");
    // A pair it does not know is answered with an error; an error for a connected pair with a close.
    trans(FrpTrans_Close, 7001, 9);
    ASSERT_TRUE(next(3));
    EXPECT_EQ(got[2], "op3 7001 9 ");
    trans(FrpTrans_Error, 7001, 0);
    ASSERT_TRUE(next(4));
    EXPECT_EQ(got[3], "op2 7001 0 ");
    EXPECT_TRUE(pumpUntil([&] { return target->state() == 0; }));
    // A connect for a port no proxy names ends the tunnel connection.
    trans(FrpTrans_Connect, 7999, 0);
    EXPECT_TRUE(pumpUntil([&] { return gone; }));
    EXPECT_EQ(got.size(), 4u);
}

TEST(QvFrpTunnel, ClosingTheServerTellsTheClientOfEachForwardedConnection)
{
    const int remote = qvTestFreePort();
    TunnelServer t({remote});
    RawHand raw(t.port);
    std::vector<std::string> got;
    connect(&raw.client.packetReceived, [&](std::shared_ptr<QvNetPack> p) { got.push_back(describe(*p)); });
    auto res = raw.hand({remote});
    ASSERT_TRUE(res && res->code == 0);
    RemotePeer a(remote), b(remote);
    ASSERT_TRUE(pumpUntil([&] { return got.size() >= 2; }));
    EXPECT_EQ(got,
        (std::vector<std::string>{"op1 " + std::to_string(remote) + " 0 ", "op1 " + std::to_string(remote) + " 1 "}));
    bool closedAfter = false;
    connect(&raw.client.disconnected, [&] { closedAfter = got.size() == 4; });
    t.server.close();
    EXPECT_TRUE(pumpUntil([&] { return raw.client.state() == QvNetClient::Unconnected; }));
    EXPECT_TRUE(closedAfter);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].substr(0, 3), "op2");
    EXPECT_EQ(got[3].substr(0, 3), "op2");
    EXPECT_TRUE(pumpUntil([&] { return !tcpListening(t.port) && !tcpListening(remote); }));
    EXPECT_TRUE(pumpUntil([&] { return a.socket.state() == 0 && b.socket.state() == 0; }));
}

TEST(QvFrpTunnel, AnUnknownOpClosesTheClient)
{
    const int remote = qvTestFreePort();
    TunnelServer t({remote});
    RawHand raw(t.port);
    ASSERT_TRUE(raw.hand({remote}));
    QvFrpTrans odd(7, remote, 0);
    raw.client.sendPacket(&odd);
    EXPECT_TRUE(pumpUntil([&] { return raw.client.state() == QvNetClient::Unconnected; }));
    EXPECT_TRUE(pumpUntil([&] { return !tcpListening(remote); }));
}

} // namespace
