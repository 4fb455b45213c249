#include "EngineRecorder.h"
#include "NetTestPeers.h"
#include "QvNet/engine/QvNetEngine.h"

#include <gtest/gtest.h>

namespace {

// openssl s_server in line-reversing mode on a fresh loopback port.
struct TlsServer
{
    int port = qvTestFreePort();
    std::unique_ptr<ChildPeer> peer;

    explicit TlsServer(std::vector<std::string> extra)
    {
        std::vector<std::string> argv{"openssl", "s_server", "-accept", loopback(port), "-rev"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer = std::make_unique<ChildPeer>(argv);
        EXPECT_TRUE(peer->waitForOutput("ACCEPT", 30000)) << peer->output();
    }
};

std::vector<std::string> serverCertArgs()
{
    const TestCerts& t = testCerts();
    return {"-cert", t.serverCertFile, "-key", t.serverKeyFile};
}

// Connects with the given TLS settings; true when the handshake and a reversed line came back.
bool tlsRoundTrip(int port, const QvNetTlsOpts& opts, std::string* error)
{
    Recorder r;
    QvNetEngine e;
    QvNetConn* c = e.connect(loopback(port), Recorder::handler, &r);
    EXPECT_NE(c, nullptr);
    uint64_t id = c->id;
    e.initTls(c, opts);
    EXPECT_TRUE(c->isTls);
    pollUntil(
        e, [&] { return r.count(id, QVENG_EV_TLS_HS) || r.closed(id); }, 30000);
    *error = r.firstError(id);
    if (!r.count(id, QVENG_EV_TLS_HS))
        return false;
    e.send(c, "abc\n", 4);
    bool echoed = pollUntil(e, [&] { return r.received[id] == "cba\n"; });
    c->isDraining = true;
    e.update(c);
    pollUntil(e, [&] { return r.closed(id); });
    r.expectLifecycle(id);
    return echoed;
}

TEST(QvNetEngineTls, ClientVerifiesCertificateAndHostName)
{
    TlsServer server(serverCertArgs());
    const std::string& ca = testCerts().ca;
    struct Case
    {
        const char* name;
        bool ok;
    };
    for (Case k :
        {Case{"localhost", true}, Case{"127.0.0.1", true}, Case{"wrong.example", false}, Case{"127.0.0.2", false}}) {
        QvNetTlsOpts opts;
        opts.ca = ca;
        opts.name = k.name;
        std::string error;
        EXPECT_EQ(tlsRoundTrip(server.port, opts, &error), k.ok) << k.name << ": " << error;
        if (!k.ok) {
            EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
        }
    }
}

TEST(QvNetEngineTls, OutputQueuedBeforeTheConnectWaitsForTheHandshake)
{
    // Queued while the TCP connect is still under way: a plain byte ahead of the ClientHello
    // would make the server drop the handshake.
    TlsServer server(serverCertArgs());
    Recorder r;
    QvNetEngine e;
    QvNetConn* c = e.connect(loopback(server.port), Recorder::handler, &r);
    ASSERT_NE(c, nullptr);
    uint64_t id = c->id;
    QvNetTlsOpts opts;
    opts.ca = testCerts().ca;
    opts.name = "localhost";
    e.initTls(c, opts);
    e.send(c, "early\n", 6);
    ASSERT_TRUE(pollUntil(
        e, [&] { return r.received[id] == "ylrae\n" || r.closed(id); }, 30000))
        << r.received[id];
    EXPECT_EQ(r.received[id], "ylrae\n") << r.firstError(id);
    EXPECT_EQ(r.count(id, QVENG_EV_TLS_HS), 1);
}

TEST(QvNetEngineTls, SystemCasRefuseTestServerUnlessVerificationIsSkipped)
{
    const TestCerts& t = testCerts();
    TlsServer server({"-cert", t.dir + "/self.pem", "-key", t.dir + "/self.key"});
    QvNetTlsOpts opts;
    opts.name = "localhost";
    std::string error;
    EXPECT_FALSE(tlsRoundTrip(server.port, opts, &error));
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    opts.skipVerify = true;
    EXPECT_TRUE(tlsRoundTrip(server.port, opts, &error)) << error;
    opts.skipVerify = false;
    opts.ca = t.ca; // our CA did not sign the self-signed certificate
    EXPECT_FALSE(tlsRoundTrip(server.port, opts, &error));
}

TEST(QvNetEngineTls, ServerNameSelectsTheCertificate)
{
    const TestCerts& t = testCerts();
    // Default certificate "other.test"; the SNI name "localhost" selects the right one.
    TlsServer server({"-cert", t.otherCertFile, "-key", t.otherKeyFile, "-servername", "localhost", "-cert2",
        t.serverCertFile, "-key2", t.serverKeyFile});
    QvNetTlsOpts opts;
    opts.ca = t.ca;
    opts.name = "localhost";
    std::string error;
    EXPECT_TRUE(tlsRoundTrip(server.port, opts, &error)) << error;
    opts.name = "127.0.0.1"; // an IP literal sends no SNI: the default certificate comes back
    EXPECT_FALSE(tlsRoundTrip(server.port, opts, &error));
}

TEST(QvNetEngineTls, ServerRequiresClientCertificateWhenCaIsSet)
{
    const TestCerts& t = testCerts();
    for (bool withCert : {true, false}) {
        Recorder r;
        QvNetEngine e;
        QvNetTlsOpts opts;
        opts.ca = t.ca;
        opts.cert = t.serverCert;
        opts.key = t.serverKey;
        r.hook = [&](QvNetConn* c, int ev) {
            if (ev == QVENG_EV_ACCEPT)
                e.initTls(c, opts);
        };
        QvNetConn* l = e.listen("127.0.0.1:0", Recorder::handler, &r);
        std::vector<std::string> argv{"openssl", "s_client", "-connect", loopback(l->loc.port), "-CAfile", t.caFile,
            "-verify_return_error", "-servername", "localhost"};
        if (withCert)
            argv.insert(argv.end(), {"-cert", t.clientCertFile, "-key", t.clientKeyFile});
        ChildPeer client(argv);
        ASSERT_TRUE(pollUntil(
            e,
            [&] {
                uint64_t id = r.accepted();
                return id && (r.count(id, QVENG_EV_TLS_HS) || r.closed(id));
            },
            30000));
        uint64_t id = r.accepted();
        if (withCert) {
            EXPECT_EQ(r.count(id, QVENG_EV_TLS_HS), 1);
            client.writeInput("hi\n");
            ASSERT_TRUE(pollUntil(e, [&] { return r.received[id] == "hi\n"; }));
        } else {
            EXPECT_EQ(r.count(id, QVENG_EV_TLS_HS), 0);
            EXPECT_NE(r.firstError(id).find("certificate"), std::string::npos) << r.firstError(id);
            r.expectLifecycle(id);
        }
    }
}

// Connects to argv[1], sends 65536 plain bytes and at once a TLS ClientHello (trusting the CA file
// argv[2]), prints "sent", completes the handshake, sends "secret" over TLS and reads to the end.
const char* const kPlainThenTlsClient = R"(
import socket, ssl, sys
sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
ctx = ssl.create_default_context(cafile=sys.argv[2])
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
try:
    tls.do_handshake()
except ssl.SSLWantReadError:
    pass
sock.sendall(b"p" * 65536 + outgoing.read())
print("sent", flush=True)
while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        sock.sendall(outgoing.read())
        data = sock.recv(65536)
        if not data:
            sys.exit("closed during the handshake")
        incoming.write(data)
tls.write(b"secret")
sock.sendall(outgoing.read())
while sock.recv(65536):  # session tickets, then the end: leaving earlier would reset the connection
    pass
)";

// After a read that filled the engine's buffer the next read is due without a readiness wait;
// TLS asked for before it runs must still find the peer's ClientHello in the socket.
TEST(QvNetEngineTls, TlsAskedForAfterAFullPlainReadGetsTheHandshake)
{
    const TestCerts& t = testCerts();
    Recorder server;
    QvNetEngine e;
    QvNetConn* s = nullptr;
    server.hook = [&](QvNetConn* c, int ev) {
        if (ev == QVENG_EV_ACCEPT)
            s = c;
        // Held until the client's bytes are all there, then after the one read of the plain part.
        if (ev == QVENG_EV_ACCEPT || (ev == QVENG_EV_READ && !c->isTls))
            c->isFull = true;
    };
    QvNetConn* l = e.listen("127.0.0.1:0", Recorder::handler, &server);
    ChildPeer client({"python3", "-c", kPlainThenTlsClient, std::to_string(l->loc.port), t.caFile});
    ASSERT_TRUE(pollUntil(e, [&] { return s != nullptr; }));
    ASSERT_TRUE(client.waitForOutput("sent", 30000)) << client.output();
    s->isFull = false;
    e.update(s);
    ASSERT_TRUE(pollUntil(e, [&] { return server.received[s->id].size() >= 65536; }));
    ASSERT_EQ(server.received[s->id], std::string(65536, 'p')); // one read, which filled the buffer
    uint64_t id = s->id;
    s->isFull = false;
    e.update(s);
    QvNetTlsOpts opts;
    opts.cert = t.serverCert;
    opts.key = t.serverKey;
    e.initTls(s, opts);
    ASSERT_TRUE(pollUntil(e, [&] { return server.count(id, QVENG_EV_TLS_HS) > 0 || server.closed(id); }))
        << client.output();
    EXPECT_EQ(server.firstError(id), "");
    ASSERT_TRUE(pollUntil(e, [&] { return server.received[id].size() >= 65536 + 6; })) << client.output();
    EXPECT_EQ(server.received[id], std::string(65536, 'p') + "secret");
}

TEST(QvNetEngineTls, TlsStartsOnAnOpenPlainConnection)
{
    const TestCerts& t = testCerts();
    Recorder server, client;
    QvNetEngine e;
    QvNetTlsOpts serverOpts;
    serverOpts.cert = t.serverCert;
    serverOpts.key = t.serverKey;
    // Like a proxy: a plain request and answer, then TLS from both ends on the same socket.
    server.hook = [&](QvNetConn* c, int ev) {
        if (ev == QVENG_EV_READ && server.received[c->id] == "STARTTLS\n") {
            server.received[c->id].clear();
            e.send(c, "OK\n", 3);
            e.initTls(c, serverOpts);
        }
    };
    QvNetConn* l = e.listen("127.0.0.1:0", Recorder::handler, &server);
    QvNetConn* c = e.connect(loopback(l->loc.port), Recorder::handler, &client);
    e.send(c, "STARTTLS\n", 9);
    ASSERT_TRUE(pollUntil(e, [&] { return client.received[c->id] == "OK\n"; }));
    QvNetTlsOpts clientOpts;
    clientOpts.ca = t.ca;
    clientOpts.name = "localhost";
    e.initTls(c, clientOpts);
    uint64_t sid = server.accepted();
    ASSERT_TRUE(
        pollUntil(e, [&] { return client.count(c->id, QVENG_EV_TLS_HS) && server.count(sid, QVENG_EV_TLS_HS); }))
        << client.firstError(c->id) << server.firstError(sid);
    e.send(c, "secret", 6);
    ASSERT_TRUE(pollUntil(e, [&] { return server.received[sid] == "secret"; }));
    // A TLS peer's end of stream closes the connection instead of raising EOF.
    c->isClosing = true;
    e.update(c);
    ASSERT_TRUE(pollUntil(e, [&] { return server.closed(sid); }));
    EXPECT_EQ(server.count(sid, QVENG_EV_EOF), 0);
    server.expectLifecycle(sid);
}

} // namespace
