#include "QvNet/QvNetThread.h"
#include "NetObjectTestSupport.h"
#include "NetTestPeers.h"
#include "QvCore/QvTimer.h"
#include "QvNet/QvNetConfig.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

std::string loopbackAddr(int port) { return "127.0.0.1:" + std::to_string(port); }

bool openTcp(QvNetObject& object, int port)
{
    QvSocketInfo info;
    info.type = QV_SOCK_TCP;
    info.addr = loopbackAddr(port);
    return object.openConn(info);
}

// Restores the process-wide caps whatever a test set.
struct ConfigGuard
{
    ~ConfigGuard() { QvNet::setConfig(QvNetConfig()); }
};

TEST(QvNetThread, EventNames)
{
    EXPECT_STREQ(netEventString(0), "QV_NET_EV_ERROR");
    EXPECT_STREQ(netEventString(9), "QV_NET_EV_CLOSE");
    EXPECT_STREQ(netEventString(18), "QV_NET_EV_SNTP_TIME");
    EXPECT_STREQ(netEventString(19), "UNKNOWN_QV_NET_EVENT");
    EXPECT_STREQ(netEventString(-1), "UNKNOWN_QV_NET_EVENT");
    EXPECT_EQ(mgEventToNetEvent(22), QV_NET_EV_EOF);
    EXPECT_EQ(mgEventToNetEvent(7), QV_NET_EV_READ);
    EXPECT_EQ(QvNetThread::instance()->objectName(), "net_thread");
    EXPECT_EQ(QvNetThread::instance(), QvNetThread::instance());
}

TEST(QvNetThread, EchoResultsEndWithCloseAndNothingAfter)
{
    int port = qvTestFreePort();
    auto peer = socatListener(port, "PIPE", true);
    NetProbe probe;
    ASSERT_TRUE(openTcp(probe, port));
    uint64_t id = probe.conn();
    EXPECT_NE(id, 0u);
    probe.writeConn(SocketWrite_Raw, "ping", 4);
    ASSERT_TRUE(pumpUntil([&] { return probe.received == "ping"; }));
    EXPECT_EQ(probe.count(QV_NET_EV_CONNECT), 1);
    EXPECT_EQ(probe.peerAddr(), "127.0.0.1");
    EXPECT_EQ(probe.peerPort(), port);
    ASSERT_GE(probe.count(QV_NET_EV_WRITE), 1);
    for (const auto& r : probe.results) {
        if (r.netEvent == QV_NET_EV_WRITE) {
            EXPECT_EQ(r.data, std::string("\x04\0\0\0", 4)); // the count, 32-bit little-endian
        }
    }
    probe.closeConn(false);
    EXPECT_EQ(probe.conn(), 0u);
    probe.closeConn(false); // a second close does nothing
    ASSERT_TRUE(pumpUntil([&] { return probe.count(QV_NET_EV_CLOSE) == 1; }));
    // A round trip on a second connection: anything more for the first has come through by then.
    ASSERT_TRUE(openTcp(probe, port));
    probe.writeConn(SocketWrite_Raw, "pong", 4);
    ASSERT_TRUE(pumpUntil([&] { return probe.received == "pingpong"; }));
    std::vector<int> first;
    for (const auto& r : probe.results)
        if (r.conn == id)
            first.push_back(r.netEvent);
    EXPECT_EQ(first.back(), QV_NET_EV_CLOSE);
    EXPECT_EQ(std::count(first.begin(), first.end(), QV_NET_EV_CLOSE), 1);
}

// Each owner goes while its stream is still arriving. The witness asks for its echo after every
// owner's abort, so once the echo is back all results queued for the owners have been through
// this thread's queue: none reached a destroyed owner (the sanitizer would see it) or the witness.
TEST(QvNetThread, ResultsForADestroyedOwnerAreDropped)
{
    int streamPort = qvTestFreePort();
    auto stream = socatListener(streamPort, "SYSTEM:head -c 4000000 /dev/zero", true);
    int echoPort = qvTestFreePort();
    auto echo = socatListener(echoPort, "PIPE", true);
    NetProbe witness;
    ASSERT_TRUE(openTcp(witness, echoPort));
    for (int i = 0; i < 5; ++i) {
        auto* probe = new NetProbe;
        ASSERT_TRUE(openTcp(*probe, streamPort));
        ASSERT_TRUE(pumpUntil([&] { return !probe->received.empty(); }));
        delete probe;
    }
    witness.writeConn(SocketWrite_Raw, "ping", 4);
    ASSERT_TRUE(pumpUntil([&] { return witness.received == "ping"; }));
    for (const auto& r : witness.results)
        EXPECT_EQ(r.conn, witness.conn()) << netEventString(r.netEvent);
}

TEST(QvNetThread, PlainEndOfStreamArrivesOnceThenTheBaseCloses)
{
    int port = qvTestFreePort();
    auto peer = socatListener(port, "SYSTEM:printf hello");
    NetProbe probe;
    ASSERT_TRUE(openTcp(probe, port));
    ASSERT_TRUE(pumpUntil([&] { return probe.count(QV_NET_EV_CLOSE) == 1; }, 30000));
    EXPECT_EQ(probe.received, "hello");
    EXPECT_EQ(probe.count(QV_NET_EV_EOF), 1);
    EXPECT_EQ(probe.results.back().netEvent, QV_NET_EV_CLOSE);
}

TEST(QvNetThread, ListenerOnAPortInUseGivesNoConnection)
{
    NetProbe first, second;
    QvSocketInfo info;
    info.type = QV_SOCK_TCP_LISTEN;
    info.addr = "127.0.0.1:0";
    ASSERT_TRUE(first.openConn(info));
    info.addr = loopbackAddr(first.localPort());
    EXPECT_FALSE(second.openConn(info));
    EXPECT_EQ(second.conn(), 0u);
    info.addr = "127.0.0.1:0";
    EXPECT_TRUE(second.openConn(info)); // allowed again after the failure
}

TEST(QvNetThread, SendCapClosesTheConnection)
{
    ConfigGuard restore;
    int port = qvTestFreePort();
    auto peer = socatListener(port, "PIPE", true);
    QvNetConfig config;
    config.maxSend = 8;
    QvNet::setConfig(config);
    NetProbe probe;
    ASSERT_TRUE(openTcp(probe, port));
    QvTestConsole console;
    probe.writeConn(SocketWrite_Raw, "0123456789", 10);
    ASSERT_TRUE(pumpUntil([&] { return probe.count(QV_NET_EV_CLOSE) == 1; }));
    EXPECT_NE(console.take().find("send faild, net close buf len 0 , try len 10"), std::string::npos);
    EXPECT_EQ(probe.received, "");
}

TEST(QvNetThread, ReceiveCapReportsItsErrorThenCloses)
{
    ConfigGuard restore;
    int port = qvTestFreePort();
    auto peer = socatListener(port, "PIPE", true);
    QvNetConfig config;
    config.maxRecv = 0;
    QvNet::setConfig(config);
    NetProbe probe;
    ASSERT_TRUE(openTcp(probe, port));
    probe.writeConn(SocketWrite_Raw, "abc", 3);
    ASSERT_TRUE(pumpUntil([&] { return probe.count(QV_NET_EV_CLOSE) == 1; }));
    EXPECT_EQ(probe.firstError(), "MG_MAX_RECV_SIZE");
    EXPECT_EQ(probe.received, "");
    EXPECT_EQ(probe.results.back().netEvent, QV_NET_EV_CLOSE);
}

TEST(QvNetThread, ReadLimitBelowFiftyBytesPerSecondStillRefills)
{
    int port = qvTestFreePort();
    auto peer = socatListener(port, "SYSTEM:printf abc");
    NetProbe probe;
    probe.setReadLimit(10); // 0.2 byte per 20 ms pass: only a carried remainder ever reaches 1
    ASSERT_TRUE(openTcp(probe, port));
    EXPECT_TRUE(pumpUntil([&] { return probe.received == "abc"; }, 30000)) << probe.received;
}

// A burst read at once is charged whole: reading then waits for the refills. A second connection
// at the same limit, without a deficit, reads its answer first although it asked second.
TEST(QvNetThread, ReadLimitDeficitHoldsReadingBack)
{
    const std::string answer = "read line; printf z; sleep 10";
    int burstPort = qvTestFreePort();
    auto burstPeer = socatListener(burstPort, "SYSTEM:head -c 4000 /dev/zero; " + answer);
    int plainPort = qvTestFreePort();
    auto plainPeer = socatListener(plainPort, "SYSTEM:" + answer);
    NetProbe burst, plain;
    burst.setReadLimit(2000);
    plain.setReadLimit(2000);
    ASSERT_TRUE(openTcp(burst, burstPort));
    ASSERT_TRUE(openTcp(plain, plainPort));
    ASSERT_TRUE(pumpUntil([&] { return burst.received.size() >= 4000 && plain.count(QV_NET_EV_CONNECT) == 1; }));
    burst.writeConn(SocketWrite_Raw, "go\n", 3);
    plain.writeConn(SocketWrite_Raw, "go\n", 3);
    ASSERT_TRUE(pumpUntil([&] { return plain.received == "z"; }));
    EXPECT_EQ(burst.received.size(), 4000u);
    ASSERT_TRUE(pumpUntil([&] { return burst.received.size() == 4001; }, 30000));
    EXPECT_EQ(burst.received.back(), 'z');
    burst.setReadLimit(-5);
    EXPECT_EQ(burst.readLimit(), 0);
}

// Sends argv[1] bytes, byte i being i % 251, as fast as the reader takes them, then ends its side.
const char* const kFloodPeer = R"(
import socket, sys
total = int(sys.argv[1])
block = bytes(i % 251 for i in range(251 * 4096))  # whole periods: blocks join seamlessly
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
print("port", server.getsockname()[1], flush=True)
conn, _ = server.accept()
sent = 0
while sent < total:
    n = min(len(block), total - sent)
    conn.sendall(block[:n])
    sent += n
conn.shutdown(socket.SHUT_WR)
conn.recv(1)
)";

// An owner that falls behind for its first `slowBytes`, checks the
// pattern of kFloodPeer, and notes the most the network thread held for it.
class SlowReader : public QvNetObject
{
public:
    using QvNetObject::QvNetObject;
    ~SlowReader() override { closeConn(true); }

    void onNetEvent(QvNetResEvent* e) override
    {
        if (e->conn != m_conn)
            return;
        if (e->netEvent == QV_NET_EV_CLOSE) {
            ended = true;
            return;
        }
        if (e->netEvent != QV_NET_EV_READ)
            return;
        maxUnread = std::max(maxUnread, QvNetThread::instance()->unreadBytes(m_conn));
        const auto* p = reinterpret_cast<const unsigned char*>(e->data.constData());
        for (int i = 0; i < e->data.size(); ++i)
            intact = intact && p[i] == (taken + i) % 251;
        taken += e->data.size();
        // Stays behind until the thread stops reading ahead (10 ms without growth, at most 200 ms):
        // a sleep of fixed length may be outpaced by a slow (sanitized, busy) network thread.
        for (int waited = 0, steady = 0; taken < slowBytes && waited < 200 && steady < 10; ++waited) {
            const int64_t unread = QvNetThread::instance()->unreadBytes(m_conn);
            QvThread::msleep(1);
            const int64_t after = QvNetThread::instance()->unreadBytes(m_conn);
            maxUnread = std::max(maxUnread, after);
            steady = after == unread ? steady + 1 : 0;
        }
    }

    int64_t slowBytes = 0;
    int64_t taken = 0;
    int64_t maxUnread = 0;
    bool intact = true;
    bool ended = false;
};

TEST(QvNetThread, SlowOwnerMakesTheThreadStopReadingAtTheBound)
{
    ConfigGuard restore;
    QvNetConfig config;
    config.maxReadBacklog = 1 << 20;
    QvNet::setConfig(config);
    const int64_t total = 64 << 20;
    ChildPeer peer({"python3", "-c", kFloodPeer, std::to_string(total)});
    ASSERT_TRUE(peer.waitForOutput("\n", 30000)) << peer.output();
    int port = std::stoi(peer.output().substr(peer.output().find("port ") + 5));
    SlowReader reader;
    reader.slowBytes = 8 << 20;
    ASSERT_TRUE(openTcp(reader, port));
    ASSERT_TRUE(pumpUntil([&] { return reader.ended; }, 120000)) << reader.taken;
    EXPECT_EQ(reader.taken, total);
    EXPECT_TRUE(reader.intact);
    const int64_t oneRead = 65536; // the engine reads at most this much from plain TCP at a time
    EXPECT_LE(reader.maxUnread, config.maxReadBacklog + oneRead);
    EXPECT_GT(reader.maxUnread, config.maxReadBacklog / 2); // the owner did fall behind
}

// Listens, prints its port, and sends one byte and its end to the connection it accepts.
const char* const kSendAndEndPeer = R"(
import socket
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
print("port", server.getsockname()[1], flush=True)
conn, _ = server.accept()
conn.sendall(b"x")
conn.shutdown(socket.SHUT_WR)
print("sent", flush=True)
conn.recv(1)
)";

// Deletes itself at its first read; notes the results it got.
class DyingReader : public QvNetObject
{
public:
    explicit DyingReader(std::vector<int>* seen) : m_seen(seen) {}
    ~DyingReader() override { closeConn(true); }
    void onNetEvent(QvNetResEvent* e) override
    {
        m_seen->push_back(e->netEvent);
        if (e->netEvent == QV_NET_EV_READ)
            delete this;
    }

private:
    std::vector<int>* m_seen;
};

// The network thread is held while the peer sends and ends, so the read and the end reach the
// owner in one event; the owner that the read deletes is not handed the rest.
TEST(QvNetThread, OwnerDeletedByOneResultOfATurnIsHandedNoneOfTheRest)
{
    ChildPeer peer({"python3", "-c", kSendAndEndPeer});
    ASSERT_TRUE(peer.waitForOutput("\n", 30000)) << peer.output();
    int port = std::stoi(peer.output().substr(peer.output().find("port ") + 5));
    std::vector<int> seen;
    auto* reader = new DyingReader(&seen);
    ASSERT_TRUE(openTcp(*reader, port));
    // Shared with the held thread, and released on every way out of the test: a failed check
    // must not leave the network thread spinning, nor spinning on a flag that is gone.
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    struct ReleaseAtEnd
    {
        std::shared_ptr<std::atomic<bool>> flag;
        ~ReleaseAtEnd() { *flag = true; }
    } releaseAtEnd{release};
    runOnThread(QvNetThread::instance(), [held, release] {
        *held = true;
        while (!*release)
            std::this_thread::yield();
    });
    ASSERT_TRUE(pumpUntil([&] { return held->load(); }));
    EXPECT_TRUE(peer.waitForOutput("sent", 30000)) << peer.output();
    *release = true;
    ASSERT_TRUE(pumpUntil([&] { return !seen.empty() && seen.back() == QV_NET_EV_READ; }));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), QV_NET_EV_READ), 1);
}

// The thread sleeps until something is due; a timer of its own is, with nothing else to wake it.
TEST(QvNetThread, TimerOnTheNetworkThreadFiresWithoutNetworkActivity)
{
    std::atomic<bool> fired{false};
    runOnThread(QvNetThread::instance(), [&] { QvTimer::singleShot(30, [&] { fired = true; }); });
    EXPECT_TRUE(pumpUntil([&] { return fired.load(); }, 30000));
}

TEST(QvNetThread, FirstObjectsMadeOnSeveralThreadsAtOnceShareOneThread)
{
    // Worker threads make the process's first network objects together while the main thread
    // keeps changing the application's children, whose list is the main thread's.
    constexpr int kWorkers = 4;
    std::atomic<bool> go{false};
    std::atomic<int> made{0};
    QvNetThread* seen[kWorkers] = {};
    std::vector<std::unique_ptr<QvTaskThread>> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.push_back(std::make_unique<QvTaskThread>());
        workers.back()->setTask([&, i] {
            while (!go.load())
                std::this_thread::yield();
            NetProbe probe;
            seen[i] = QvNetThread::instance();
            ++made;
        });
        workers.back()->start();
    }
    QvObject toggled;
    go = true;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (made.load() < kWorkers && std::chrono::steady_clock::now() < end) {
        toggled.setParent(qvApp);
        toggled.setParent(nullptr);
    }
    for (auto& w : workers)
        w->wait();
    ASSERT_EQ(made.load(), kWorkers);
    QvNetThread* net = QvNetThread::instance();
    for (QvNetThread* t : seen)
        EXPECT_EQ(t, net);
    // Adopted by the application on the main thread, once.
    ASSERT_TRUE(pumpUntil([&] { return net->parent() == qvApp; }));
    EXPECT_EQ(std::count(qvApp->children().begin(), qvApp->children().end(), net), 1);
    EXPECT_EQ(net->objectName(), "net_thread");
}

} // namespace
