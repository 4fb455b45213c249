#include "QvNet/engine/QvNetEngine.h"
#include "EngineRecorder.h"
#include "NetTestPeers.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace {

TEST(QvNetEngine, EchoThroughSocatThenShutWriteGivesEofOnce)
{
    int port = qvTestFreePort();
    auto peer = socatListener(port, "PIPE");
    Recorder r; // outlives the engine, whose destruction still raises CLOSE
    QvNetEngine e;
    QvNetConn* c = e.connect(loopback(port), Recorder::handler, &r);
    ASSERT_NE(c, nullptr);
    uint64_t id = c->id;
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(c->isClient);
    ASSERT_TRUE(pollUntil(e, [&] { return r.count(id, QVENG_EV_CONNECT) == 1; }));
    EXPECT_EQ(QvNetEngine::ipText(c->rem), "127.0.0.1");
    EXPECT_EQ(c->rem.port, port);

    std::string big(300000, 'x');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    e.send(c, "hello", 5);
    e.send(c, big.data(), big.size());
    ASSERT_TRUE(pollUntil(e, [&] { return r.received[id].size() == big.size() + 5; }));
    EXPECT_EQ(r.received[id], "hello" + big);
    EXPECT_EQ(c->queuedBytes(), 0u);

    // Our half close reaches socat, which ends its side after the echo: one EOF, still open.
    e.shutdownWrite(c);
    ASSERT_TRUE(pollUntil(e, [&] { return r.count(id, QVENG_EV_EOF) == 1; }));
    for (int i = 0; i < 5; ++i)
        e.poll(5);
    EXPECT_FALSE(r.closed(id));
    EXPECT_EQ(r.count(id, QVENG_EV_EOF), 1);
    c->isDraining = true;
    e.update(c);
    ASSERT_TRUE(pollUntil(e, [&] { return r.closed(id); }));
    r.expectLifecycle(id);
}

// Copied and moved buffers of every size around the joining bound, and file ranges between
// them, leave in the order they were queued.
TEST(QvNetEngine, QueuedBuffersAndFileRangesLeaveInOrder)
{
    int port = qvTestFreePort();
    auto peer = socatListener(port, "PIPE");
    QvTestTempDir dir;
    std::string fileBytes(300000, '\0');
    for (size_t i = 0; i < fileBytes.size(); ++i)
        fileBytes[i] = char('A' + i % 23);
    dir.save("range.bin", fileBytes);
    Recorder r;
    QvNetEngine e;
    QvNetConn* c = e.connect(loopback(port), Recorder::handler, &r);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(pollUntil(e, [&] { return r.count(c->id, QVENG_EV_CONNECT) == 1; }));
    std::string expected;
    int piece = 0;
    auto bytes = [&](size_t n) {
        std::string text(n, char('a' + piece++ % 26));
        expected += text;
        return text;
    };
    for (size_t n : {size_t(1), size_t(16383), size_t(1), size_t(16384), size_t(70000), size_t(3), size_t(0)}) {
        std::string copied = bytes(n);
        e.send(c, copied.data(), copied.size());
        std::string moved = bytes(n);
        EXPECT_TRUE(e.send(c, QvByteArray(moved.data(), static_cast<int>(moved.size()))));
    }
    for (auto [offset, length] : {std::pair<size_t, size_t>{0, 1}, {7, 200000}, {299999, 1}, {5, 0}}) {
        int fd = ::open(dir.file("range.bin").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(e.sendFile(c, fd, offset, length));
        expected += fileBytes.substr(offset, length);
        std::string after = bytes(5);
        e.send(c, after.data(), after.size());
    }
    ASSERT_TRUE(pollUntil(e, [&] { return r.received[c->id].size() >= expected.size(); }));
    EXPECT_TRUE(r.received[c->id] == expected);
    EXPECT_EQ(c->queuedBytes(), 0u);
}

TEST(QvNetEngine, PeerHalfCloseLeavesConnectionWritable)
{
    Recorder r; // outlives the engine, whose destruction still raises CLOSE
    QvNetEngine e;
    QvNetConn* l = e.listen("127.0.0.1:0", Recorder::handler, &r);
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(l->isListening);
    int port = l->loc.port;
    ASSERT_NE(port, 0);
    // The server answers only after the client's end of stream.
    r.hook = [&](QvNetConn* c, int ev) {
        if (ev == QVENG_EV_EOF) {
            std::string reply = "got:" + r.received[c->id];
            e.send(c, reply.data(), reply.size());
            c->isDraining = true;
        }
    };
    ChildPeer client({"socat", "-t", "5", "STDIO", "TCP:" + loopback(port)});
    client.writeInput("ping\n");
    client.closeInput();
    ASSERT_TRUE(pollUntil(e, [&] { return r.accepted() != 0 && r.closed(r.accepted()); }));
    uint64_t id = r.accepted();
    EXPECT_EQ(r.count(id, QVENG_EV_EOF), 1);
    r.expectLifecycle(id);
    ASSERT_TRUE(client.waitForOutput("got:ping\n", 30000)) << client.output();
    EXPECT_FALSE(r.closed(l->id));
}

TEST(QvNetEngine, RefusedConnectionReportsErrorThenClose)
{
    int port = qvTestFreePort();
    Recorder r; // outlives the engine, whose destruction still raises CLOSE
    QvNetEngine e;
    QvNetConn* c = e.connect("localhost:" + std::to_string(port), Recorder::handler, &r);
    ASSERT_NE(c, nullptr);
    uint64_t id = c->id;
    ASSERT_TRUE(pollUntil(e, [&] { return r.closed(id); }));
    EXPECT_NE(r.firstError(id).find("refused"), std::string::npos) << r.firstError(id);
    EXPECT_EQ(r.count(id, QVENG_EV_CONNECT), 0);
    r.expectLifecycle(id);
}

TEST(QvNetEngine, AddressesThatCannotBeOpened)
{
    Recorder r; // outlives the engine, whose destruction still raises CLOSE
    QvNetEngine e;
    QvNetConn* l = e.listen("127.0.0.1:0", Recorder::handler, &r);
    ASSERT_NE(l, nullptr);
    std::string inUse = loopback(l->loc.port);
    EXPECT_EQ(e.listen(inUse, Recorder::handler, &r), nullptr);
    EXPECT_NE(e.listen("udp://" + inUse, Recorder::handler, &r), nullptr); // UDP ports are apart
    for (const char* bad : {"", ":80", "127.0.0.1", "127.0.0.1:70000", "127.0.0.1:x", "[::1"})
        EXPECT_EQ(e.connect(bad, Recorder::handler, &r), nullptr) << bad;
    EXPECT_EQ(e.listen("no.such.host.invalid:80", Recorder::handler, &r), nullptr);
    // Failed creations raise nothing.
    for (const auto& ev : r.events)
        EXPECT_EQ(ev.ev, QVENG_EV_OPEN);
}

TEST(QvNetEngine, ReceiveCapFailsTheConnection)
{
    struct Case
    {
        size_t cap;
        int chunks; // 4-byte writes before the error shows
    };
    for (Case k : {Case{0, 1}, Case{4, 2}}) {
        Recorder server;
        server.keepRecv = true; // nothing consumed: the buffer grows
        Recorder client;
        QvNetEngine e;
        e.setRecvCap(k.cap);
        QvNetConn* l = e.listen("127.0.0.1:0", Recorder::handler, &server);
        QvNetConn* c = e.connect(loopback(l->loc.port), Recorder::handler, &client);
        ASSERT_TRUE(pollUntil(e, [&] { return server.accepted() != 0 && client.count(c->id, QVENG_EV_CONNECT); }));
        uint64_t id = server.accepted();
        for (int i = 0; i < k.chunks && !server.closed(id); ++i) {
            e.send(c, "abcd", 4);
            pollUntil(e, [&] { return server.count(id, QVENG_EV_READ) > i || server.closed(id); });
        }
        ASSERT_TRUE(pollUntil(e, [&] { return server.closed(id); })) << k.cap;
        EXPECT_EQ(server.firstError(id), "MG_MAX_RECV_SIZE");
        EXPECT_EQ(server.count(id, QVENG_EV_READ), k.chunks - 1);
        server.expectLifecycle(id);
    }
}

// Reads of every size around the engine's read buffer and the bound above which it hands the
// buffer itself over arrive whole and in order, whether the handler copies recv out, leaves it to
// grow, or takes it whole and gives the buffer back for later reads.
TEST(QvNetEngine, PlainReadsOfEverySizeArriveWholeAndInOrder)
{
    enum class Take { Copy, Keep, SwapAndRecycle };
    for (Take take : {Take::Copy, Take::Keep, Take::SwapAndRecycle}) {
        Recorder server, client;
        QvNetEngine e;
        QvNetConn* s = nullptr;
        std::string taken;
        server.keepRecv = take != Take::Copy;
        server.hook = [&](QvNetConn* c, int ev) {
            if (ev == QVENG_EV_ACCEPT)
                s = c;
            if (ev != QVENG_EV_READ || take != Take::SwapAndRecycle)
                return;
            QvByteArray bytes;
            bytes.swap(c->recv);
            taken.append(bytes.constData(), static_cast<size_t>(bytes.size()));
            std::memset(bytes.data(), '?', static_cast<size_t>(bytes.size())); // must not show again
            e.recycle(std::move(bytes));
        };
        QvNetConn* l = e.listen("127.0.0.1:0", Recorder::handler, &server);
        QvNetConn* c = e.connect(loopback(l->loc.port), Recorder::handler, &client);
        ASSERT_TRUE(pollUntil(e, [&] { return s != nullptr && client.count(c->id, QVENG_EV_CONNECT); }));
        auto got = [&] {
            switch (take) {
            case Take::Copy: return server.received[s->id];
            case Take::Keep: return std::string(s->recv.constData(), static_cast<size_t>(s->recv.size()));
            case Take::SwapAndRecycle: return taken;
            }
            return std::string();
        };
        std::string sent;
        for (size_t size : {1, 100, 16383, 16384, 16385, 65535, 65536, 65537, 300000, 7, 65536}) {
            std::string piece(size, '\0');
            for (char& b : piece) {
                b = char(sent.size() % 251); // a period no read size shares
                sent += b;
            }
            e.send(c, piece.data(), piece.size());
            ASSERT_TRUE(pollUntil(e, [&] { return got().size() >= sent.size(); })) << size;
        }
        EXPECT_TRUE(got() == sent) << static_cast<int>(take);
    }
}

// A transfer that rests for two ticks of the engine's buffer timer goes back to waiting for
// readiness, its read cancelled; the bytes after the rest arrive whole, after those before it.
TEST(QvNetEngine, ATransferResumedAfterARestArrivesWhole)
{
    Recorder server, client;
    QvNetEngine e;
    QvNetConn* l = e.listen("127.0.0.1:0", Recorder::handler, &server);
    QvNetConn* c = e.connect(loopback(l->loc.port), Recorder::handler, &client);
    ASSERT_TRUE(pollUntil(e, [&] { return server.accepted() != 0 && client.count(c->id, QVENG_EV_CONNECT); }));
    const uint64_t id = server.accepted();
    std::string sent;
    for (char mark : {'a', 'b'}) {
        const std::string piece(200000, mark);
        sent += piece;
        e.send(c, piece.data(), piece.size());
        ASSERT_TRUE(pollUntil(e, [&] { return server.received[id].size() >= sent.size(); })) << mark;
        pollUntil(
            e, [] { return false; }, 2500); // the rest: nothing to wait for but the ticks
    }
    EXPECT_TRUE(server.received[id] == sent);
    EXPECT_EQ(server.firstError(id), "");
    EXPECT_FALSE(server.closed(id));
}

// Nothing else ends these polls within their minute: each pass that returns was ended by one
// wake-up, the first made before its wait began, the later ones before, during or just after the
// pass that the one before ended (one that finds a wake-up still pending relies on that pass).
TEST(QvNetEngine, WakeUpFromAnotherThreadEndsTheWait)
{
    QvNetEngine e;
    std::mutex mutex;
    std::condition_variable passed;
    int passes = 0;
    bool stop = false;
    std::thread poller([&] {
        for (;;) {
            e.poll(60000);
            std::lock_guard<std::mutex> lock(mutex);
            ++passes;
            passed.notify_all();
            if (stop)
                return;
        }
    });
    std::unique_lock<std::mutex> lock(mutex);
    for (int woken = 1; woken <= 500; ++woken) {
        e.wakeUp();
        EXPECT_TRUE(passed.wait_for(lock, std::chrono::seconds(10), [&] { return passes >= woken; })) << woken;
    }
    stop = true;
    lock.unlock();
    e.wakeUp();
    poller.join();
}

// An idle connection costs a pass nothing: POLL comes after activity, at every pass when asked
// for, and once when a requested time falls due.
TEST(QvNetEngine, PollEventReachesConnectionsWithWorkOnly)
{
    std::map<uint64_t, int> polls;
    Recorder r;
    QvNetEngine e;
    r.hook = [&](QvNetConn* c, int ev) { polls[c->id] += ev == QVENG_EV_POLL; };
    QvNetConn* tcp = e.listen("127.0.0.1:0", Recorder::handler, &r);
    QvNetConn* udp = e.listen("udp://127.0.0.1:0", Recorder::handler, &r);
    ASSERT_TRUE(tcp && udp);
    e.poll(0); // the listeners' start is activity
    EXPECT_EQ(polls[tcp->id], 1);
    EXPECT_EQ(polls[udp->id], 1);
    for (int i = 0; i < 3; ++i)
        e.poll(0);
    EXPECT_EQ(polls[tcp->id], 1);
    EXPECT_EQ(polls[udp->id], 1);

    tcp->pollEveryPass = true;
    e.update(tcp);
    for (int i = 0; i < 3; ++i)
        e.poll(0);
    EXPECT_EQ(polls[tcp->id], 4);
    tcp->pollEveryPass = false;
    e.poll(0);
    e.poll(0);
    EXPECT_EQ(polls[tcp->id], 4);

    e.pollAfter(udp, 60000);
    e.pollAfter(udp, 1); // the earlier time wins
    ASSERT_TRUE(pollUntil(e, [&] { return polls[udp->id] == 2; }));
    for (int i = 0; i < 3; ++i)
        e.poll(0);
    EXPECT_EQ(polls[udp->id], 2);
    EXPECT_EQ(polls[tcp->id], 4);
}

// Passes without a time limit on another thread until `done` (checked there after each pass);
// false when it did not come within ten seconds, the last wait then ended by a wake-up.
bool unboundedPassesReach(QvNetEngine& e, const std::function<bool()>& done)
{
    std::mutex mutex;
    std::condition_variable ended;
    bool reached = false;
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop) {
            e.poll(-1);
            if (done()) {
                std::lock_guard<std::mutex> lock(mutex);
                reached = true;
                ended.notify_all();
                return;
            }
        }
    });
    bool ok;
    {
        std::unique_lock<std::mutex> lock(mutex);
        ok = ended.wait_for(lock, std::chrono::seconds(10), [&] { return reached; });
    }
    stop = true;
    e.wakeUp();
    poller.join();
    return ok;
}

// A pass with no limit sleeps until something is due: a POLL asked for ends it when its time
// comes, and a connection marked or closed between passes gets its POLL or CLOSE at once.
TEST(QvNetEngine, UnboundedWaitEndsForWhatIsDue)
{
    std::map<uint64_t, int> polls;
    Recorder r;
    QvNetEngine e;
    r.hook = [&](QvNetConn* c, int ev) { polls[c->id] += ev == QVENG_EV_POLL; };
    QvNetConn* udp = e.listen("udp://127.0.0.1:0", Recorder::handler, &r);
    QvNetConn* tcp = e.listen("127.0.0.1:0", Recorder::handler, &r);
    ASSERT_TRUE(udp && tcp);
    const uint64_t tcpId = tcp->id;
    e.poll(0);
    ASSERT_EQ(polls[udp->id], 1);

    e.pollAfter(tcp, 60000); // not due within the test: only the next one may end the waits
    e.pollAfter(udp, 30);
    EXPECT_TRUE(unboundedPassesReach(e, [&] { return polls[udp->id] == 2; }));
    e.pollAfter(udp, 1);
    e.pollAfter(udp, 20); // the earlier time stands
    EXPECT_TRUE(unboundedPassesReach(e, [&] { return polls[udp->id] == 3; }));
    EXPECT_EQ(polls[tcpId], 1);

    for (int i = 0; i < 3; ++i)
        e.poll(0); // the waits the earlier times cancelled end here: no handler is left to end a wait
    e.update(udp);
    EXPECT_TRUE(unboundedPassesReach(e, [&] { return polls[udp->id] == 4; }));
    tcp->isClosing = true;
    e.update(tcp);
    EXPECT_TRUE(unboundedPassesReach(e, [&] { return r.closed(tcpId); }));
    r.expectLifecycle(tcpId);
}

TEST(QvNetEngine, UdpDatagramsBothWays)
{
    Recorder server, client;
    QvNetEngine e;
    QvNetConn* s = e.listen("udp://127.0.0.1:0", Recorder::handler, &server);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->isUdp);
    QvNetConn* c = e.connect("udp://" + loopback(s->loc.port), Recorder::handler, &client);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(pollUntil(e, [&] { return client.count(c->id, QVENG_EV_CONNECT) == 1; }));
    ASSERT_TRUE(e.send(c, "dgram", 5));
    ASSERT_TRUE(pollUntil(e, [&] { return server.received[s->id] == "dgram"; }));
    EXPECT_EQ(s->rem.port, c->loc.port);
    ASSERT_TRUE(e.send(s, "back", 4));
    ASSERT_TRUE(pollUntil(e, [&] { return client.received[c->id] == "back"; }));
    QvNetEngineAddr target;
    ASSERT_TRUE(QvNetEngine::parseAddr("[::1]", &target));
    EXPECT_TRUE(target.isIp6);
    EXPECT_EQ(QvNetEngine::ipText(target), "[0:0:0:0:0:0:0:1]");
    EXPECT_FALSE(QvNetEngine::parseAddr("example.org", &target));
    EXPECT_TRUE(QvNetEngine::parseAddr("localhost", &target));
    EXPECT_EQ(QvNetEngine::ipText(target), "127.0.0.1");
}

TEST(QvNetEngine, DestructionClosesEveryConnectionWithCloseEvent)
{
    Recorder r;
    uint64_t ids[3];
    {
        QvNetEngine e;
        QvNetConn* l = e.listen("127.0.0.1:0", Recorder::handler, &r);
        QvNetConn* c = e.connect(loopback(l->loc.port), Recorder::handler, &r);
        ids[0] = l->id;
        ids[1] = c->id;
        ASSERT_TRUE(pollUntil(e, [&] { return r.accepted() != 0 && r.count(c->id, QVENG_EV_CONNECT); }));
        ids[2] = r.accepted();
        e.send(c, "pending", 7);
    }
    for (uint64_t id : ids)
        r.expectLifecycle(id);
    EXPECT_NE(ids[0], ids[1]);
}

// A line protocol plugged into accepted connections: one WS_MSG-numbered event per line.
class LineProtocol : public QvNetProtocol
{
public:
    static std::unique_ptr<QvNetProtocol> make() { return std::make_unique<LineProtocol>(); }
    void onEvent(QvNetConn* c, int ev, void*) override
    {
        if (ev != QVENG_EV_READ)
            return;
        const char* nl;
        while ((nl = static_cast<const char*>(std::memchr(c->recv.constData(), '\n', c->recv.size())))) {
            std::string line(c->recv.constData(), nl);
            c->recv.remove(0, static_cast<int>(line.size()) + 1);
            c->mgr->callHandler(c, QVENG_EV_WS_MSG, &line);
        }
    }
};

TEST(QvNetEngine, ProtocolHandlerFramesAcceptedConnections)
{
    std::vector<std::string> lines;
    Recorder client;
    QvNetEngine e;
    struct Sink
    {
        static void fn(QvNetConn* c, int ev, void* data)
        {
            auto* out = static_cast<std::vector<std::string>*>(c->fnData);
            if (ev == QVENG_EV_WS_MSG)
                out->push_back(*static_cast<std::string*>(data));
        }
    };
    QvNetConn* l = e.listen("127.0.0.1:0", Sink::fn, &lines, LineProtocol::make);
    QvNetConn* c = e.connect(loopback(l->loc.port), Recorder::handler, &client);
    e.send(c, "one\ntw", 6);
    ASSERT_TRUE(pollUntil(e, [&] { return lines.size() == 1; }));
    e.send(c, "o\nthree\n", 8);
    ASSERT_TRUE(pollUntil(e, [&] { return lines.size() == 3; }));
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
}

} // namespace

namespace {

// The socket inodes of /proc/net/tcp and /proc/net/udp whose local or remote port is `port`.
std::set<std::string> socketInodesOfPort(int port)
{
    char hexPort[8];
    std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/udp"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (local.size() > 5
                && (local.substr(local.size() - 5) == hexPort || remote.substr(remote.size() - 5) == hexPort))
                inodes.insert("socket:[" + inode + "]");
        }
    }
    return inodes;
}

} // namespace

// A program that any thread of the process starts holds none of the engine's sockets, so a
// connection the engine closes is closed for its peer too.
TEST(QvNetEngine, ProgramsStartedByTheProcessInheritNoSocket)
{
    Recorder r;
    QvNetEngine e;
    QvNetConn* l = e.listen("127.0.0.1:0", Recorder::handler, &r);
    ASSERT_NE(l, nullptr);
    const int port = l->loc.port;
    ASSERT_NE(e.listen("udp://127.0.0.1:" + std::to_string(port), Recorder::handler, &r), nullptr);
    QvNetConn* c = e.connect(loopback(port), Recorder::handler, &r);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(pollUntil(e, [&] { return r.accepted() != 0 && c->isConnected; }));
    const std::set<std::string> inodes = socketInodesOfPort(port);
    ASSERT_GE(inodes.size(), 4u) << "listener, datagram socket and both ends of the connection";
    const std::string childFds = qvTestRun("ls -l /proc/self/fd");
    for (const std::string& inode : inodes)
        EXPECT_EQ(childFds.find(inode), std::string::npos) << inode << "\n" << childFds;
}
