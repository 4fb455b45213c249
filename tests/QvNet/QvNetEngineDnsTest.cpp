/*
 * Connects the engine to host names and checks which events the connection's handler sees, with
 * lookups answered by a local DNS peer, by the system resolver, by a socket that stays silent, or
 * refused over a bad resolver URL. Where a resolver is set, that happens before the first
 * `connect`. From there each test turns the engine with `pollUntil` until the `Recorder` holds the
 * awaited event, looked up by connection id.
 */
#include "EngineRecorder.h"
#include "NetTestPeers.h"
#include "QvNet/engine/QvNetEngine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

// The one-name DNS server of tests/peers, answering "app.qv.test" with 127.0.0.1.
struct DnsPeer
{
    std::unique_ptr<ChildPeer> child;
    // Stays 0 when the peer fails to start. A constructor cannot hand a fatal assertion on to the
    // test, so tests check this before they go on.
    int port = 0;

    DnsPeer()
    {
        child = std::make_unique<ChildPeer>(std::vector<std::string>{
            "/usr/bin/python3", std::string(QV_TEST_PEERS) + "/dns_server.py", "app.qv.test", "127.0.0.1"});
        // A complete line must be there before the port is parsed, or a number cut short could be
        // read.
        if (!child->waitForOutput("\n", 30000)) {
            ADD_FAILURE() << "DNS peer did not start: " << child->output();
            return;
        }
        // The 5 skips "port " itself, and `stoi` stops at the first non-digit: "port 5353\n" gives
        // 5353.
        port = std::stoi(child->output().substr(child->output().find("port ") + 5));
    }
    std::string url() const { return "udp://127.0.0.1:" + std::to_string(port); }
};

TEST(QvNetEngineDns, NameResolvedByCustomServerReachesListener)
{
    DnsPeer dns;
    ASSERT_NE(dns.port, 0);
    Recorder r; // outlives the engine, whose destruction still raises CLOSE
    QvNetEngine e;
    ASSERT_TRUE(e.setDnsServers(dns.url(), ""));
    // Port 0 lets the system pick a free one, which `loc.port` then holds.
    QvNetConn* l = e.listen("127.0.0.1:0", Recorder::handler, &r);
    ASSERT_NE(l, nullptr);
    int port = l->loc.port;

    QvNetConn* c = e.connect("app.qv.test:" + std::to_string(port), Recorder::handler, &r);
    ASSERT_NE(c, nullptr);
    uint64_t id = c->id;
    // Ending on a close as well lets a failed lookup show its error text below instead of running
    // into the timeout.
    ASSERT_TRUE(pollUntil(e, [&] { return r.count(id, QVENG_EV_CONNECT) == 1 || r.closed(id); }));
    EXPECT_EQ(r.firstError(id), "");
    EXPECT_EQ(r.count(id, QVENG_EV_RESOLVE), 1);
    EXPECT_EQ(QvNetEngine::ipText(c->rem), "127.0.0.1");
    EXPECT_EQ(c->rem.port, port);
    // The client's CONNECT does not imply that the listener has accepted yet, so this is a wait of
    // its own.
    ASSERT_TRUE(pollUntil(e, [&] { return r.accepted() != 0; }));

    e.send(c, "ping", 4);
    uint64_t server = r.accepted();
    ASSERT_TRUE(pollUntil(e, [&] { return r.received[server] == "ping"; }));
}

// The system resolver reads /etc/hosts: the test runs again in a child with a hosts file of its
// own, bound over /etc/hosts in a mount namespace of the child's.
TEST(QvNetEngineDns, SystemResolverGivesIpv6AddressesAndTriesEachInTurn)
{
    // The variable is set only in the child, which skips this block and runs the real test below;
    // the parent just judges the child's output.
    if (!std::getenv("QV_TEST_OWN_HOSTS")) {
        std::string hosts = testing::TempDir() + "/hosts";
        std::ofstream(hosts) << "127.0.0.1 localhost\n::1 six.qv.test\n127.0.0.1 both.qv.test\n::1 both.qv.test\n";
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string filter = std::string(info->test_suite_name()) + "." + info->name();
        // After the script, "sh" fills `$0`, so the hosts file, the test binary and the filter
        // become `$1` to `$3`. The link is read here because inside the child /proc/self/exe would
        // name another program.
        ChildPeer child({"unshare", "-m", "sh", "-c",
            "mount --bind \"$1\" /etc/hosts && QV_TEST_OWN_HOSTS=1 exec \"$2\" --gtest_filter=\"$3\"", "sh", hosts,
            std::filesystem::read_symlink("/proc/self/exe").string(), filter});
        EXPECT_TRUE(child.waitForOutput("[  PASSED  ] 1 test", 60000)) << child.output();
        return;
    }
    Recorder r;
    QvNetEngine e;
    QvNetConn* six = e.listen("[::1]:0", Recorder::handler, &r);
    QvNetConn* four = e.listen("127.0.0.1:0", Recorder::handler, &r);
    ASSERT_TRUE(six && four);
    // Whichever family the resolver puts first for both.qv.test, one of these two connects only
    // through its second address.
    struct Case
    {
        std::string addr;
        const char* peer;
    };
    for (const Case& k : {Case{"six.qv.test:" + std::to_string(six->loc.port), "[0:0:0:0:0:0:0:1]"},
             Case{"both.qv.test:" + std::to_string(six->loc.port), "[0:0:0:0:0:0:0:1]"},
             Case{"both.qv.test:" + std::to_string(four->loc.port), "127.0.0.1"}}) {
        QvNetConn* c = e.connect(k.addr, Recorder::handler, &r);
        ASSERT_NE(c, nullptr) << k.addr;
        uint64_t id = c->id;
        ASSERT_TRUE(pollUntil(e, [&] { return r.count(id, QVENG_EV_CONNECT) == 1 || r.closed(id); }));
        ASSERT_EQ(r.count(id, QVENG_EV_CONNECT), 1) << k.addr << ": " << r.firstError(id);
        EXPECT_EQ(QvNetEngine::ipText(c->rem), k.peer) << k.addr;
        c->isClosing = true;
        e.update(c);
    }
}

TEST(QvNetEngineDns, UnknownNameFailsTheConnection)
{
    DnsPeer dns;
    ASSERT_NE(dns.port, 0);
    Recorder r;
    QvNetEngine e;
    ASSERT_TRUE(e.setDnsServers(dns.url(), ""));
    QvNetConn* c = e.connect("nowhere.qv.test:80", Recorder::handler, &r);
    ASSERT_NE(c, nullptr);
    uint64_t id = c->id;
    ASSERT_TRUE(pollUntil(e, [&] { return r.closed(id); }));
    // `rfind` from position 0 matches only a prefix, leaving the reason after the name open.
    EXPECT_EQ(r.firstError(id).rfind("DNS lookup failed: nowhere.qv.test: ", 0), 0u) << r.firstError(id);
    EXPECT_EQ(r.count(id, QVENG_EV_CONNECT), 0);
    r.expectLifecycle(id);
}

TEST(QvNetEngineDns, BadResolverUrlFailsLookupsButNotLiterals)
{
    Recorder r;
    QvNetEngine e;
    // The server must be given as an IP address. The refused URL is still remembered: later
    // lookups fail with its text.
    EXPECT_FALSE(e.setDnsServers("udp://dns.example:53", ""));
    QvNetConn* l = e.listen("127.0.0.1:0", Recorder::handler, &r);
    ASSERT_NE(l, nullptr);
    int port = l->loc.port;

    QvNetConn* named = e.connect("app.qv.test:80", Recorder::handler, &r);
    ASSERT_NE(named, nullptr);
    uint64_t namedId = named->id;
    // "localhost" needs no lookup, so it connects despite the unusable resolver.
    QvNetConn* literal = e.connect("localhost:" + std::to_string(port), Recorder::handler, &r);
    ASSERT_NE(literal, nullptr);
    uint64_t literalId = literal->id;
    ASSERT_TRUE(pollUntil(e, [&] { return r.closed(namedId) && r.count(literalId, QVENG_EV_CONNECT) == 1; }));
    EXPECT_EQ(
        r.firstError(namedId), "DNS lookup failed: bad resolver URL \"udp://dns.example:53\" (want udp://ip:port)");
}

TEST(QvNetEngineDns, ServerThatNeverAnswersStillEndsInOneClose)
{
    // A bound UDP socket that reads nothing: the query goes unanswered until the engine closes.
    Recorder r;
    QvNetEngine e;
    QvNetConn* silent = e.listen("udp://127.0.0.1:0", nullptr, nullptr);
    ASSERT_NE(silent, nullptr);
    ASSERT_TRUE(e.setDnsServers("udp://127.0.0.1:" + std::to_string(silent->loc.port), ""));
    QvNetConn* c = e.connect("app.qv.test:80", Recorder::handler, &r);
    ASSERT_NE(c, nullptr);
    uint64_t id = c->id;
    // Gives the query time to leave and shows that silence alone does not close the connection
    // this early.
    for (int i = 0; i < 5; ++i)
        e.poll(5);
    EXPECT_FALSE(r.closed(id));
    // Closes while the lookup is still pending, the case where a late resolver result could raise
    // a second ending.
    c->isClosing = true;
    e.update(c);
    ASSERT_TRUE(pollUntil(e, [&] { return r.closed(id); }));
    r.expectLifecycle(id);
}

} // namespace
