#include "QvNet/QvUdpSocket.h"
#include "NetObjectTestSupport.h"
#include "NetTestPeers.h"
#include "QvNet/QvNetConfig.h"
#include "tests/common/QvTestBytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The Python UDP peer of tests/peers, bound on 127.0.0.1.
struct PythonUdpPeer
{
    PythonUdpPeer() : child({"/usr/bin/python3", "-u", std::string(QV_TEST_PEERS) + "/udp_peer.py"})
    {
        EXPECT_TRUE(child.waitForOutput("\n", 30000)) << child.output();
        port = std::stoi(child.output().substr(child.output().find("port ") + 5));
    }
    void command(const std::string& line) { child.writeInput(line + "\n"); }
    // Pumps this thread's loop (the socket's results) until the peer printed text.
    bool waitFor(const std::string& text)
    {
        return pumpUntil([&] { return child.readAvailable().find(text) != std::string::npos; });
    }

    ChildPeer child;
    int port = 0;
};

std::vector<QvUdpDatagram> take(QvUdpSocket& s, size_t count)
{
    std::vector<QvUdpDatagram> out;
    pumpUntil([&] {
        while (s.hasPendingDatagrams())
            out.push_back(s.readDatagram());
        return out.size() >= count;
    });
    return out;
}

// The peer's pattern of n bytes.
QvByteArray pattern(int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += char((i * 7 + 3) % 251);
    return str_toUtf8(out);
}

TEST(QvUdpSocket, SocatEchoesDatagramsUpToTheLargestWhole)
{
    QvUdpSocket s;
    ASSERT_TRUE(s.bind(0));
    EXPECT_EQ(s.state(), 2);
    EXPECT_EQ(s.metaObject()->className, "QvUdpSocket");
    const int port = qvTestFreePort(); // a TCP port free a moment ago; socat binds it for UDP
    ChildPeer socat(
        {"socat", "-b", "65536", "-d", "-d", "UDP4-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork", "PIPE"});
    ASSERT_TRUE(socat.waitForOutput("receiving on", 30000)) << socat.output();
    for (int size : {1, 1472, 65507}) {
        const QvByteArray sent = pattern(size);
        ASSERT_TRUE(s.writeDatagram("127.0.0.1", port, sent));
        auto got = take(s, 1);
        ASSERT_EQ(got.size(), 1u) << size;
        EXPECT_EQ(got[0].data, sent) << size;
        EXPECT_FALSE(got[0].truncated);
        EXPECT_EQ(got[0].addr, "127.0.0.1");
        EXPECT_GT(got[0].port, 0);
    }
    // An empty host answers the last sender.
    ASSERT_TRUE(s.writeDatagram("", 0, str_toUtf8("reply")));
    auto got = take(s, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(str_fromUtf8(got[0].data), "reply");
}

TEST(QvUdpSocket, DatagramsKeepTheirBoundariesOrderAndSenders)
{
    QvUdpSocket s;
    ASSERT_TRUE(s.bind(0));
    const int me = s.localPort();
    PythonUdpPeer a, b;
    int arrived = 0;
    connect(&s.readyRead, [&] { ++arrived; });
    a.command("send " + std::to_string(me) + " one");
    ASSERT_TRUE(pumpUntil([&] { return arrived == 1; }));
    b.command("send " + std::to_string(me) + " twotwo");
    ASSERT_TRUE(pumpUntil([&] { return arrived == 2; }));
    // Taken in arrival order, each with its own sender, though neither was taken before the next.
    a.command("send " + std::to_string(me) + " three");
    auto got = take(s, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(str_fromUtf8(got[0].data), "one");
    EXPECT_EQ(got[0].port, a.port);
    EXPECT_EQ(str_fromUtf8(got[1].data), "twotwo");
    EXPECT_EQ(got[1].port, b.port);
    EXPECT_EQ(str_fromUtf8(got[2].data), "three");
    EXPECT_EQ(got[2].port, a.port);
    EXPECT_FALSE(s.hasPendingDatagrams());
    QvUdpDatagram none = s.readDatagram();
    EXPECT_TRUE(none.data.isEmpty() && none.addr.empty() && none.port == 0);

    // An empty host goes to the last sender (a), or to the last target once one was named since.
    ASSERT_TRUE(s.writeDatagram("", 0, str_toUtf8("to-a")));
    ASSERT_TRUE(a.waitFor("recv 4 " + std::to_string(me) + " to-a\n"));
    // Sent datagrams reach the peer one by one.
    ASSERT_TRUE(s.writeDatagram("127.0.0.1", b.port, str_toUtf8("x")));
    ASSERT_TRUE(s.writeDatagram("localhost", b.port, pattern(3000)));
    ASSERT_TRUE(s.writeDatagram("", 0, str_toUtf8("to-b")));
    ASSERT_TRUE(b.waitFor("recv 4 " + std::to_string(me) + " to-b\n"));
    EXPECT_NE(b.child.output().find("recv 1 " + std::to_string(me) + " x\nrecv 3000 "), std::string::npos)
        << b.child.output();
}

TEST(QvUdpSocket, ABurstOfTenThousandDatagramsIsCountedInOrder)
{
    QvUdpSocket s;
    ASSERT_TRUE(s.bind(0));
    PythonUdpPeer peer;
    int count = 0;
    int outOfOrder = 0;
    connect(&s.readyRead, [&] {
        while (s.hasPendingDatagrams()) {
            QvUdpDatagram d = s.readDatagram();
            outOfOrder += str_fromUtf8(d.data) != std::to_string(count);
            if (++count % 100 == 0 || count == 10000)
                s.writeDatagram("", 0, str_toUtf8("ack " + std::to_string(count)));
        }
    });
    // Windows of 100 acknowledged datagrams, so that the kernel's receive buffer never overflows.
    peer.command("burst " + std::to_string(s.localPort()) + " 10000 100");
    ASSERT_TRUE(peer.waitFor("burst ")) << peer.child.output();
    EXPECT_NE(peer.child.output().find("burst done"), std::string::npos) << peer.child.output();
    EXPECT_EQ(count, 10000);
    EXPECT_EQ(outOfOrder, 0);
}

TEST(QvUdpSocket, ADatagramLongerThanTheReceiveBufferIsReportedCut)
{
    QvUdpSocket s;
    ASSERT_TRUE(s.bind(0));
    PythonUdpPeer peer;
    const int saved = QVNET_MAX_RECV;
    QVNET_MAX_RECV = 1000;
    // A datagram received after the cap was set proves the network thread's next turn applies it.
    peer.command("send " + std::to_string(s.localPort()) + " sync");
    ASSERT_EQ(take(s, 1).size(), 1u);
    peer.command("size " + std::to_string(s.localPort()) + " 3000");
    peer.command("size " + std::to_string(s.localPort()) + " 1000");
    auto got = take(s, 2);
    QVNET_MAX_RECV = saved;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].truncated);
    EXPECT_EQ(got[0].data, pattern(3000).left(1000));
    EXPECT_FALSE(got[1].truncated);
    EXPECT_EQ(got[1].data, pattern(1000));
}

TEST(QvUdpSocket, BadTargetsAndBindsFailWithTheirReason)
{
    QvUdpSocket s;
    EXPECT_FALSE(s.writeDatagram("127.0.0.1", 9, str_toUtf8("x")));
    EXPECT_EQ(s.errorString(), "QvUdpSocket: not bound");
    ASSERT_TRUE(s.bind(0));
    PythonUdpPeer peer;
    // A name is not resolved, and no earlier target receives the datagram in its place.
    ASSERT_TRUE(s.writeDatagram("127.0.0.1", peer.port, str_toUtf8("first")));
    for (const char* host : {"peer.invalid", "127.0.0.256", "[::1"}) {
        EXPECT_FALSE(s.writeDatagram(host, peer.port, str_toUtf8("lost")));
        EXPECT_EQ(s.errorString(), std::string("QvUdpSocket: \"") + host + "\" is not a numeric address");
    }
    ASSERT_TRUE(s.writeDatagram("127.0.0.1", peer.port, str_toUtf8("last")));
    ASSERT_TRUE(peer.waitFor(" last\n"));
    EXPECT_EQ(peer.child.output().find("lost"), std::string::npos) << peer.child.output();

    QvUdpSocket other;
    EXPECT_FALSE(other.bind(s.localPort()));
    EXPECT_EQ(other.state(), 0);
    EXPECT_FALSE(other.errorString().empty());
}

TEST(QvUdpSocket, CloseDropsTheQueueAndARebindKeepsWorking)
{
    QvUdpSocket s;
    ASSERT_TRUE(s.bind(0));
    PythonUdpPeer peer;
    peer.command("echo");
    ASSERT_TRUE(peer.waitFor("echo on"));
    ASSERT_TRUE(s.writeDatagram("127.0.0.1", peer.port, str_toUtf8("queued")));
    ASSERT_TRUE(pumpUntil([&] { return s.hasPendingDatagrams(); }));
    // Echoes already on their way when close() runs are not queued either.
    for (int i = 0; i < 20; ++i)
        s.writeDatagram("127.0.0.1", peer.port, str_toUtf8("late"));
    ASSERT_TRUE(pumpUntil([&] { return peer.child.readAvailable().find("recv 4") != std::string::npos; }));
    s.close();
    EXPECT_EQ(s.state(), 0);
    EXPECT_FALSE(s.hasPendingDatagrams());
    // Bound again at once: the old connection's close result, coming after, leaves it alone.
    ASSERT_TRUE(s.bind(0));
    ASSERT_TRUE(qvTestSettle());
    EXPECT_EQ(s.state(), 2);
    EXPECT_FALSE(s.hasPendingDatagrams());
    ASSERT_TRUE(s.writeDatagram("127.0.0.1", peer.port, str_toUtf8("again")));
    auto got = take(s, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(str_fromUtf8(got[0].data), "again");
}

} // namespace
