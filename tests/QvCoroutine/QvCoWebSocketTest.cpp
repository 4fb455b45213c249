#include "QvCoroutine/QvCoWebSocket.h"
#include "tests/QvCoroutine/QvCoTestUtil.h"
#include "tests/common/QvTestBytes.h"
#include "tests/common/QvTestChildPeer.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestNpmPeers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kPeer = std::string(QV_TEST_PEERS) + "/ws_peer.js";

// The npm ws server of the peers: echoes text and binary messages, "close" closes with 4001,
// "big:N" answers with N binary bytes.
struct WsServer
{
    ChildPeer peer{{"node", kPeer, "server"}};
    int port = 0;

    WsServer()
    {
        EXPECT_TRUE(peer.waitForOutput("\n", 30000)) << peer.output();
        const std::string& out = peer.output();
        const size_t at = out.find("port ");
        port = at == std::string::npos ? 0 : std::stoi(out.substr(at + 5));
    }
    QvNetworkRequest request(const std::string& path = "/co") const
    {
        return QvNetworkRequest("ws://127.0.0.1:" + std::to_string(port) + path);
    }
};

// Polls, since every wait of the wrapper would take a message.
void waitDisconnected(QvCoWebSocket& ws)
{
    for (int i = 0; i < 3000 && ws.isConnected(); ++i)
        qvco_sleep(10);
}

TEST(QvCoWebSocket, QueuesKeepArrivalOrderAndTextGoesFirst)
{
    QV_TEST_REQUIRE_NPM("ws");
    WsServer server;
    std::vector<std::string> got;
    auto co = qvTestSpawn([&] {
        QvCoWebSocket ws;
        ASSERT_TRUE(ws.connectToHost(server.request(), 30000));
        EXPECT_TRUE(ws.sendTextMessage("t1"));
        EXPECT_TRUE(ws.sendBinaryMessage(QvByteArray("b1", 2)));
        ws.sendTextMessage("t2");
        ws.sendTextMessage("close");
        waitDisconnected(ws);
        EXPECT_FALSE(ws.isConnected());
        // Nothing is queued on a connection that is gone, and the caller learns it.
        EXPECT_FALSE(ws.sendTextMessage("late"));
        EXPECT_FALSE(ws.sendBinaryMessage(QvByteArray("late", 4)));
        // Queued before the close: still there.
        for (int i = 0; i < 4; ++i) {
            std::string t;
            QvByteArray b;
            const int kind = ws.getAnyMessage(t, b);
            got.push_back(std::to_string(kind) + (kind == 1 ? t : kind == 2 ? str_fromUtf8(b) : ""));
        }
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(got, (std::vector<std::string>{"1t1", "1t2", "2b1", "0"}));
}

TEST(QvCoWebSocket, WaitsWakeOnlyForWhatTheyWaitFor)
{
    QV_TEST_REQUIRE_NPM("ws");
    WsServer server;
    std::vector<std::string> got;
    auto co = qvTestSpawn([&] {
        QvCoWebSocket ws;
        ASSERT_TRUE(ws.connectToHost(server.request(), 30000));
        // A text neither gives a binary wait a message nor is taken by it: it stays queued for a text
        // wait (which may still have to wait for it: on a busy machine the echo can take longer than
        // the binary wait).
        ws.sendTextMessage("first");
        QvByteArray b;
        got.push_back(ws.waitBinaryMessage(b, 100) ? "binary" : "no binary");
        std::string t;
        got.push_back(ws.waitTextMessage(t, 30000) ? t : "none");
        // A binary message comes before the text: it is queued and the text wait goes on.
        auto sender = qvco_spawn(
            [&] {
                ws.sendTextMessage("big:3");
                qvco_sleep(200);
                ws.sendTextMessage("second");
            },
            kCoTestStack);
        got.push_back(ws.waitTextMessage(t, 30000) ? t : "none");
        got.push_back(ws.getBinaryMessage(b) ? "binary " + std::to_string(b.size()) : "no binary");
        // A disconnect ends a wait before its time-out.
        ws.sendTextMessage("close");
        got.push_back(ws.waitBinaryMessage(b, 60000) ? "binary" : "closed");
        got.push_back(ws.isConnected() ? "connected" : "not connected");
        std::string tt;
        QvByteArray bb;
        got.push_back(std::to_string(ws.waitAnyMessage(tt, bb, 0)));
        qvco_waitAll({sender}, -1);
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(
        got, (std::vector<std::string>{"no binary", "first", "second", "binary 3", "closed", "not connected", "0"}));
}

TEST(QvCoWebSocket, ConnectingAgainDiscardsTheOldMessages)
{
    QV_TEST_REQUIRE_NPM("ws");
    WsServer server;
    std::vector<std::string> got;
    auto co = qvTestSpawn([&] {
        QvCoWebSocket ws;
        ASSERT_TRUE(ws.connectToHost(server.request(), 30000));
        ws.sendTextMessage("old");
        ws.sendTextMessage("close");
        waitDisconnected(ws);
        ASSERT_TRUE(ws.connectToHost(server.request(), 30000));
        std::string t;
        got.push_back(ws.getTextMessage(t) ? t : "none");
        ws.sendTextMessage("new");
        got.push_back(ws.waitTextMessage(t, 30000) ? t : "none");
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(got, (std::vector<std::string>{"none", "new"}));
}

TEST(QvCoWebSocket, ConnectFailsOnAClosedPortAndOnASilentPeer)
{
    QvTestListener silent; // takes the connection, never answers the upgrade
    ASSERT_TRUE(silent.isListening());
    const int closed = qvTestFreePort();
    std::vector<bool> results;
    auto co = qvTestSpawn([&] {
        QvCoWebSocket refused;
        results.push_back(
            refused.connectToHost(QvNetworkRequest("ws://127.0.0.1:" + std::to_string(closed) + "/"), 60000));
        QvCoWebSocket waiting;
        results.push_back(
            waiting.connectToHost(QvNetworkRequest("ws://127.0.0.1:" + std::to_string(silent.port()) + "/"), 100));
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(results, (std::vector<bool>{false, false}));
}

TEST(QvCoWebSocketServer, EchoesANodeClientInBlockingStyle)
{
    QV_TEST_REQUIRE_NPM("ws");
    QvCoWebSocketServer server;
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    int echoed = 0;
    auto co = qvTestSpawn([&] {
        QvCoWebSocket* ws = server.accept();
        ASSERT_NE(ws, nullptr);
        for (;;) {
            std::string t;
            QvByteArray b;
            const int kind = ws->waitAnyMessage(t, b, 30000);
            if (kind == 1)
                ws->sendTextMessage(t);
            else if (kind == 2)
                ws->sendBinaryMessage(b);
            else if (!ws->isConnected())
                break;
            echoed += kind != 0;
        }
    });
    ChildPeer client({"node", kPeer, "client", "ws://127.0.0.1:" + std::to_string(server.port()) + "/echo"});
    ASSERT_TRUE(pumpUntil([&] {
        client.readAvailable();
        return client.finished();
    }));
    const std::string out = client.readAvailable();
    EXPECT_NE(out.find("open\ntext hello wörld\nbinary 000102ff\ntext fragmented\npong are you there\n"
                       "big echo true\nclosed 4002\n"),
        std::string::npos)
        << out;
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(echoed, 4);
}

TEST(QvCoWebSocketServer, OneConnectionForTwoWaitersAndCloseDropsTheUntaken)
{
    QV_TEST_REQUIRE_NPM("ws");
    QvCoWebSocketServer server;
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    std::vector<QvCoWebSocket*> taken;
    auto waiter = [&] { return qvTestSpawn([&] { taken.push_back(server.accept()); }); };
    auto a = waiter(), b = waiter();
    ASSERT_TRUE(qvTestSettle(5));
    ChildPeer first({"node", kPeer, "client", "ws://127.0.0.1:" + std::to_string(server.port()) + "/one"});
    ASSERT_TRUE(qvTestCoFinish({a, b}));
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_NE(taken[0], nullptr); // the first to resume takes it
    EXPECT_EQ(taken[1], nullptr);
    // A second client comes and nobody takes it: close() deletes it and releases a waiter.
    ChildPeer second({"node", kPeer, "client", "ws://127.0.0.1:" + std::to_string(server.port()) + "/two"});
    ASSERT_TRUE(pumpUntil([&] {
        second.readAvailable();
        return second.output().find("open") != std::string::npos;
    }));
    auto countWrappers = [&] {
        int n = 0;
        for (QvObject* child : server.children())
            n += dynamic_cast<QvCoWebSocket*>(child) ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(pumpUntil([&] { return countWrappers() == 2; }));
    server.close();
    EXPECT_EQ(countWrappers(), 1); // the handed-out one stays valid
    EXPECT_TRUE(taken[0]->isConnected());
    EXPECT_TRUE(pumpUntil([&] {
        second.readAvailable();
        return second.output().find("closed") != std::string::npos;
    }));
    auto late = waiter(); // not listening any more: null at once
    ASSERT_TRUE(qvTestCoFinish({late}));
    EXPECT_EQ(taken.back(), nullptr);
}

} // namespace
