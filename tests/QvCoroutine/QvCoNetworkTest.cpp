/*
 * Runs the coroutine sockets, server and HTTP replies against real peers on the loopback
 * interface: socat, Python's HTTP server and plain QvTcpSocket clients. A test sets up its peer,
 * then spawns coroutines that make the blocking calls and note the outcomes in locals captured by
 * reference. qvTestCoFinish must come before the final comparison, since those locals are filled
 * while the coroutines run. Errors are mostly noted as "!" plus their text, so data and failures
 * fit in one expected list. An ASSERT inside a coroutine leaves just its lambda, and the
 * comparison afterwards then also shows the steps that did not run.
 */
#include "QvCoroutine/QvCoNetworkAccessManager.h"
#include "QvCoroutine/QvCoTcpSocket.h"
#include "QvCoroutine/QvCoUdpSocket.h"
#include "QvNet/QvTcpSocket.h"
#include "tests/QvCoroutine/QvCoTestUtil.h"
#include "tests/common/QvTestBytes.h"
#include "tests/common/QvTestChildPeer.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestServers.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// socat on a free loopback port, answering every connection with `script` run by the shell
// (its standard input and output are the connection).
std::unique_ptr<QvTestServer> socatPeer(const std::string& script)
{
    return QvTestServers::launch(
        [&](int port) {
            // With fork, socat serves each connection in a process of its own and goes on
            // listening, so one peer can take several connections.
            return std::vector<std::string>{"/usr/bin/socat",
                "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "SYSTEM:" + script};
        },
        testing::TempDir() + "/socat.out");
}

// The timeout and idle checks come before the write: cat sends back just what it receives, so
// until then the connection is live but has nothing to read.
TEST(QvCoTcpSocket, EchoThroughSocat)
{
    auto echo = socatPeer("cat");
    ASSERT_TRUE(echo);
    std::vector<std::string> log;
    auto co = qvTestSpawn([&] {
        QvCoTcpSocket socket;
        ASSERT_TRUE(socket.connectToHost("127.0.0.1", echo->port(), 30000));
        EXPECT_TRUE(socket.connectToHost("127.0.0.1", echo->port(), 0)); // connected: at once
        EXPECT_EQ(socket.read(0, 100).errorMessage(), "invalid length");
        EXPECT_EQ(socket.read(10, 0).errorMessage(), "timeout"); // nothing buffered
        QvResult<QvByteArray> idle = socket.readAll(50);
        ASSERT_TRUE(idle.isOk()); // a live connection without data: empty success
        EXPECT_TRUE(idle.value().isEmpty());
        socket.write(QvByteArray("hello world", 11));
        // The 11 echoed bytes are taken as 5 and then 6, which shows that a read leaves the bytes
        // beyond its count for the next one.
        QvResult<QvByteArray> r = socket.read(5, 30000);
        ASSERT_TRUE(r.isOk()) << r.errorMessage();
        log.push_back(str_fromUtf8(r.value()));
        r = socket.read(6, 30000);
        ASSERT_TRUE(r.isOk()) << r.errorMessage();
        log.push_back(str_fromUtf8(r.value()));
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(log, (std::vector<std::string>{"hello", " world"}));
}

// The steps of a case run in order on one socket, so what a read leaves behind decides the result
// of the next. A read succeeds with exactly the bytes asked for; otherwise it fails and those that
// came stay buffered.
TEST(QvCoTcpSocket, ReadsCollectAcrossArrivalsAndKeepWhatAFailedReadGathered)
{
    struct Step
    {
        int n;
        // Timeout of the read in milliseconds; 0 takes what is already buffered without waiting.
        int ms;
        std::string result; // the bytes, or "!" and the error text
    };
    struct Case
    {
        const char* name;
        std::string peer;
        std::vector<Step> steps;
    };
    // In the third case "ab" is taken from "abcd", the read of 10 finds just "cd" within 200 ms
    // and fails, and the read of 2 still gets "cd". The trailing "sleep 30" holds the connection
    // open, so a short read ends in a timeout. The last script has no sleep: its connection closes
    // after "abcd", and the same shortage is reported as "disconnected".
    const std::vector<Case> cases = {
        {"two arrivals make one read", "printf abcd; sleep 0.3; printf efghij; sleep 30", {{10, 30000, "abcdefghij"}}},
        {"one arrival serves two reads", "printf 0123456789abcde; sleep 30",
            {{10, 30000, "0123456789"}, {5, 0, "abcde"}}},
        {"a timed-out read keeps its bytes", "printf abcd; sleep 30",
            {{2, 30000, "ab"}, {10, 200, "!timeout"}, {2, 0, "cd"}, {1, 0, "!timeout"}}},
        {"a read cut by the peer keeps its bytes", "printf abcd",
            {{10, 30000, "!disconnected"}, {4, 0, "abcd"}, {1, 0, "!disconnected"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = socatPeer(c.peer);
        ASSERT_TRUE(peer);
        std::vector<std::string> got;
        auto co = qvTestSpawn([&] {
            QvCoTcpSocket socket;
            ASSERT_TRUE(socket.connectToHost("127.0.0.1", peer->port(), 30000));
            for (const Step& s : c.steps) {
                QvResult<QvByteArray> r = socket.read(s.n, s.ms);
                got.push_back(r.isOk() ? str_fromUtf8(r.value()) : "!" + r.errorMessage());
            }
        });
        ASSERT_TRUE(qvTestCoFinish({co}));
        std::vector<std::string> want;
        // The list has one result per step, so a coroutine that ended early shows up as a length
        // mismatch.
        for (const Step& s : c.steps)
            want.push_back(s.result);
        EXPECT_EQ(got, want);
    }
}

TEST(QvCoTcpSocket, ReadAllAfterThePeerLeftStillGivesWhatCame)
{
    auto peer = socatPeer("printf bye");
    ASSERT_TRUE(peer);
    std::string got, after;
    auto co = qvTestSpawn([&] {
        QvCoTcpSocket socket;
        ASSERT_TRUE(socket.connectToHost("127.0.0.1", peer->port(), 30000));
        // Waits for the disconnect and not just for data, so that readAll has nothing but the
        // buffer to draw on.
        while (socket.isConnected())
            socket.waitForReadyRead(30000);
        QvResult<QvByteArray> r = socket.readAll(0);
        got = r.isOk() ? str_fromUtf8(r.value()) : "!" + r.errorMessage();
        // With the buffer now empty, the same call reports the disconnect; on a live connection it
        // would be an empty success.
        r = socket.readAll(0);
        after = r.isOk() ? str_fromUtf8(r.value()) : "!" + r.errorMessage();
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(got, "bye");
    EXPECT_EQ(after, "!disconnected");
}

TEST(QvCoTcpSocket, ConnectToAClosedPortFailsWithoutWaitingOut)
{
    const int port = qvTestFreePort();
    std::vector<bool> results;
    auto co = qvTestSpawn([&] {
        // A minute and -1 must both be cut short by the refused connection. Each round adds two
        // false values, one for the connect and one for the write, which makes the four expected
        // below.
        for (int ms : {60000, -1}) {
            QvCoTcpSocket socket;
            results.push_back(socket.connectToHost("127.0.0.1", port, ms));
            results.push_back(socket.write("x", 1)); // nothing to queue on
        }
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(results, (std::vector<bool>{false, false, false, false}));
}

// A client that says its name as soon as it is connected.
std::unique_ptr<QvTcpSocket> namedClient(int port, const char* name)
{
    // Pumps the event loop until the connection stands, so two calls in a row connect in a known
    // order. One byte of the name is sent, and a caller may send more later.
    auto c = std::make_unique<QvTcpSocket>();
    c->connectToHost("127.0.0.1", port);
    EXPECT_TRUE(pumpUntil([&] { return c->isConnected(); }));
    c->write(name, 1);
    return c;
}

TEST(QvCoTcpServer, HandsOutConnectionsOldestFirstAndTimesOut)
{
    QvCoTcpServer server;
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    EXPECT_STREQ(server.meta()->className.c_str(), "QvCoTcpServer");
    auto a = namedClient(server.port(), "a");
    auto b = namedClient(server.port(), "b");
    // Gives the server time to take in both connections, because accept(0) below does not wait for
    // one.
    ASSERT_TRUE(qvTestSettle(100));
    std::vector<std::string> names;
    bool timedOut = false;
    auto co = qvTestSpawn([&] {
        for (int i = 0; i < 2; ++i) {
            QvCoTcpSocket* s = server.accept(0);
            ASSERT_NE(s, nullptr);
            QvResult<QvByteArray> r = s->read(1, 30000);
            names.push_back(r.isOk() ? str_fromUtf8(r.value()) : r.errorMessage());
        }
        // Both clients have been handed out by now, so this accept can end just by its timeout.
        timedOut = server.accept(50) == nullptr;
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(timedOut);
}

TEST(QvCoTcpServer, CloseReleasesABlockedAccept)
{
    QvCoTcpServer server;
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    bool gotNull = false;
    // With -1 there is no time limit, so it is the close() below that has to end this accept.
    auto co = qvTestSpawn([&] { gotNull = server.accept(-1) == nullptr; });
    // Lets the coroutine get into accept() first; otherwise close() would not meet a blocked call.
    ASSERT_TRUE(qvTestSettle(5));
    server.close();
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_TRUE(gotNull);
    EXPECT_FALSE(server.isListening());
    auto later = qvTestSpawn([&] { gotNull = server.accept(-1) == nullptr; }); // not listening: at once
    ASSERT_TRUE(qvTestCoFinish({later}));
    EXPECT_TRUE(gotNull);
}

// The usual shape of a server: one coroutine accepts and hands each connection to a handler
// coroutine, which goes on using it after the acceptor ended. The connection stays the server's
// child until the server goes or its user deletes it.
TEST(QvCoTcpServer, AConnectionOutlivesTheCoroutineThatAcceptedIt)
{
    // Held by pointer so that the test can destroy the server while one connection is still open.
    auto server = std::make_unique<QvCoTcpServer>();
    ASSERT_TRUE(server->listen("127.0.0.1", 0));
    QvTestCoList handlers;
    std::vector<std::string> heard;
    auto acceptor = qvTestSpawn([&] {
        for (int i = 0; i < 2; ++i) {
            QvCoTcpSocket* s = server->accept(30000);
            ASSERT_NE(s, nullptr);
            // The first connection accepted is the one named "a", whose client is called dropped
            // below; its handler deletes the socket, while the other stays with the server.
            const bool dropWhenDone = i == 0;
            // The socket pointer and the flag are captured by value, since these loop variables
            // are gone when the handler resumes. heard belongs to the test body, which outlasts
            // the handlers.
            handlers.add(qvTestSpawn([&heard, s, dropWhenDone] {
                // The client has sent one byte so far, so a read of 3 keeps the handler waiting
                // past the end of the acceptor. The "aa" sent later completes "aaa".
                QvResult<QvByteArray> r = s->read(3, 30000);
                heard.push_back(r.isOk() ? str_fromUtf8(r.value()) : r.errorMessage());
                EXPECT_TRUE(s->write(QvByteArray("ok", 2)));
                if (dropWhenDone)
                    delete s;
            }));
        }
    });
    auto dropped = namedClient(server->port(), "a");
    auto kept = namedClient(server->port(), "b");
    ASSERT_TRUE(qvTestCoFinish({acceptor}));
    // The handlers still wait for the rest of the names.
    EXPECT_TRUE(heard.empty());
    dropped->write("aa", 2);
    kept->write("bb", 2);
    ASSERT_TRUE(qvTestCoFinish(handlers));
    std::sort(heard.begin(), heard.end()); // the handlers end in either order
    EXPECT_EQ(heard, (std::vector<std::string>{"aaa", "bbb"}));
    // Deleting the server's side of the connection must reach the client as a disconnect.
    ASSERT_TRUE(pumpUntil([&] { return dropped->state() == 0; }));
    std::string answer;
    // The two bytes may arrive in separate pieces, so they are collected until both are there.
    ASSERT_TRUE(pumpUntil([&] {
        answer += str_fromUtf8(kept->readAll());
        return answer.size() >= 2;
    }));
    EXPECT_EQ(answer, "ok");
    int wrappers = 0;
    // A deleted QvObject leaves its parent's list, so of the two accepted sockets just the kept
    // one is still counted.
    for (QvObject* child : server->children())
        wrappers += dynamic_cast<QvCoTcpSocket*>(child) ? 1 : 0;
    EXPECT_EQ(wrappers, 1);
    EXPECT_TRUE(kept->isConnected());
    server.reset(); // takes the kept connection with it
    ASSERT_TRUE(pumpUntil([&] { return kept->state() == 0; }));
}

TEST(QvCoUdpSocket, ReceivesInOrderAndReportsWhyNothingCame)
{
    QvCoUdpSocket unbound;
    QvCoUdpSocket socket;
    ASSERT_TRUE(socket.bind(0));
    const int port = socket.localPort();
    for (const char* word : {"first", "second"}) {
        int status = -1;
        // The shell command has ended before the next word is sent, which gives the datagrams the
        // order the test expects.
        qvTestRun(
            std::string("printf ") + word + " | socat -u - UDP4-SENDTO:127.0.0.1:" + std::to_string(port), &status);
        ASSERT_EQ(status, 0);
    }
    ASSERT_TRUE(pumpUntil([&] { return socket.hasPendingDatagrams(); }));
    std::vector<std::string> got;
    auto co = qvTestSpawn([&] {
        for (int i = 0; i < 2; ++i) {
            // Wait until both are queued: they may come in two passes.
            while (i == 0 && !socket.hasPendingDatagrams())
                socket.waitForReadyRead(30000);
            QvResult<QvCoUdpDatagram> r = socket.receive(30000);
            got.push_back(r.isOk() ? str_fromUtf8(r.value().data) + "@" + r.value().address : "!" + r.errorMessage());
        }
        // The queue is empty now. The bound socket reports "timeout", while the one that was never
        // bound reports "disconnected", so a caller can tell the two apart.
        QvResult<QvCoUdpDatagram> r = socket.receive(50);
        got.push_back(r.isOk() ? "data" : "!" + r.errorMessage());
        r = unbound.receive(30000);
        got.push_back(r.isOk() ? "data" : "!" + r.errorMessage());
        EXPECT_FALSE(unbound.hasPendingDatagrams());
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(got, (std::vector<std::string>{"first@127.0.0.1", "second@127.0.0.1", "!timeout", "!disconnected"}));
}

// The answer goes to the address and port carried in the received datagram, so it reaches the
// client's own bound port. The two coroutines depend on each other: while one waits in receive(),
// the other has to be able to run.
TEST(QvCoUdpSocket, AnswersTheSender)
{
    QvCoUdpSocket server, client;
    ASSERT_TRUE(server.bind(0));
    ASSERT_TRUE(client.bind(0));
    std::string answer;
    auto echo = qvTestSpawn([&] {
        QvResult<QvCoUdpDatagram> r = server.receive(30000);
        ASSERT_TRUE(r.isOk()) << r.errorMessage();
        server.writeDatagram(r.value().address, r.value().port, r.value().data);
    });
    auto asker = qvTestSpawn([&] {
        EXPECT_TRUE(client.writeDatagram("127.0.0.1", server.localPort(), "ping", 4));
        QvResult<QvCoUdpDatagram> r = client.receive(30000);
        answer = r.isOk() ? str_fromUtf8(r.value().data) : "!" + r.errorMessage();
    });
    ASSERT_TRUE(qvTestCoFinish({echo, asker}));
    EXPECT_EQ(answer, "ping");
}

TEST(QvCoUdpSocket, EchoThroughSocat)
{
    const int port = qvTestFreePort();
    // socat handles each datagram in a forked child, and PIPE sends back what that child received.
    ChildPeer echo({"socat", "UDP4-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork", "PIPE"});
    QvCoUdpSocket socket;
    ASSERT_TRUE(socket.bind(0));
    std::vector<std::string> got;
    auto co = qvTestSpawn([&] {
        // socat binds a moment after it starts: ask until it answers (bounded by the guard).
        QvResult<QvCoUdpDatagram> r;
        // A fresh result counts as not ok, so the loop asks at least once. With 100 ms per try,
        // 300 tries allow socat about 30 seconds to start.
        for (int i = 0; i < 300 && !r.isOk(); ++i) {
            socket.writeDatagram("127.0.0.1", port, "hello", 5);
            r = socket.receive(100);
        }
        got.push_back(r.isOk() ? str_fromUtf8(r.value().data) : "!" + r.errorMessage());
        socket.writeDatagram("127.0.0.1", port, "again", 5);
        // Answers to a repeated first question may still come before it.
        do
            r = socket.receive(30000);
        while (r.isOk() && str_fromUtf8(r.value().data) == "hello");
        // The answer must carry the port that was asked, which shows that receive() fills in the
        // sender's port too.
        got.push_back(r.isOk() ? str_fromUtf8(r.value().data) + " from " + std::to_string(r.value().port)
                               : "!" + r.errorMessage());
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(got, (std::vector<std::string>{"hello", "again from " + std::to_string(port)}));
}

// Each reply is read after waitFinished() and deleted by the coroutine that asked for it. The 404
// and 501 show that an HTTP error status also finishes a reply and can be read from it. Python's
// simple file server implements no POST, hence the 501.
TEST(QvCoNetworkReply, GetsFromPythonHttpServer)
{
    const std::string dir = testing::TempDir() + "/co-http";
    qvTestRun("mkdir -p " + dir);
    ASSERT_TRUE(qvTestWriteFile(dir + "/hello.txt", "hello from python"));
    auto server = QvTestServers::pythonHttpServer(dir);
    ASSERT_TRUE(server);
    QvCoNetworkAccessManager manager;
    std::vector<std::string> got;
    auto co = qvTestSpawn([&] {
        QvCoNetworkReply* reply = manager.get(QvNetworkRequest(server->url("/hello.txt")));
        reply->waitFinished();
        got.push_back(std::to_string(reply->httpStatusCode()) + " " + str_fromUtf8(reply->readAll()));
        reply->waitFinished(); // finished already: at once
        delete reply;
        QvCoNetworkReply* missing = manager.get(QvNetworkRequest(server->url("/missing")));
        missing->waitFinished();
        got.push_back(std::to_string(missing->httpStatusCode()));
        delete missing;
        QvCoNetworkReply* posted = manager.post(QvNetworkRequest(server->url("/hello.txt")), QvByteArray("x", 1));
        posted->waitFinished();
        got.push_back(std::to_string(posted->httpStatusCode()));
        delete posted;
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(got, (std::vector<std::string>{"200 hello from python", "404", "501"}));
}

TEST(QvCoNetworkReply, CloseFinishesAWaitingReply)
{
    QvTestListener silent; // accepts and never answers
    ASSERT_TRUE(silent.isListening());
    QvCoNetworkAccessManager manager;
    int error = 0;
    // Shared between the two sides: the coroutine sets it, and the test body waits for it to be
    // set before it may call close().
    QvCoNetworkReply* reply = nullptr;
    auto co = qvTestSpawn([&] {
        reply = manager.get(QvNetworkRequest("http://127.0.0.1:" + std::to_string(silent.port()) + "/"));
        reply->waitFinished();
        error = reply->error();
    });
    ASSERT_TRUE(pumpUntil([&] { return reply != nullptr; }));
    // Gives the coroutine time to block in waitFinished(), so that close() meets a waiting reply.
    ASSERT_TRUE(qvTestSettle(20));
    reply->close();
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(error, QvNetworkReply::UserCancelError);
    // Deleted after the coroutine has ended, because it still reads the error from the reply once
    // it wakes.
    delete reply;
}

} // namespace
