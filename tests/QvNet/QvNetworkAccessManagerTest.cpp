/*
 * Runs the HTTP client end to end and compares what the caller sees with what the server received.
 * The NginxClient tests share one nginx process serving files of known content, while the wire
 * tests use a RawHttpPeer that plays scripted responses and records the requests it reads. A
 * request starts with get() or post() on a manager, and a ReplyWatch then follows the reply while
 * the event loop runs. Pooling tests take the reply's connection pointer before that wait, because
 * a finished reply has let go of it. Pool keys and message splitting are checked without any
 * server.
 */
#include "QvNet/QvNetworkAccessManager.h"
#include "HttpClientTestSupport.h"
#include "QvCore/QvCompress.h"
#include "QvCore/QvTimer.h"
#include "QvNet/QvNetworkConnect.h"
#include "QvNet/QvProxyConfig.h"
#include "RawHttpPeer.h"
#include "tests/common/QvTestServers.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The server, its directory and the expected text are static, so the cost of starting nginx is
// paid once per suite. Tests share them read-only and build their own manager, which keeps pools
// and cookie jars from leaking between tests.
class NginxClient : public testing::Test
{
protected:
    // The files must exist before the tests ask for them, and their contents are what the tests
    // compare bodies with. big.txt holds 20000 numbered lines, 848890 bytes in all, so a lost,
    // repeated or reordered piece shows up as a difference.
    static void SetUpTestSuite()
    {
        // As a function-local static the directory is destroyed at program exit, which is after
        // TearDownTestSuite has deleted the server that uses it.
        static const QvTestTempDir scratch("nginx"); // kept while the servers may still write
        s_dir = scratch.path();
        ::mkdir((s_dir + "/www").c_str(), 0755);
        // The string is static, so a second run of the suite in one process (--gtest_repeat) would
        // otherwise append to the text of the first.
        s_text.clear();
        for (int i = 0; i < 20000; ++i)
            s_text += "line " + std::to_string(i) + " of a text that nginx compresses\n";
        qvTestWriteFile(s_dir + "/www/hello.txt", "hello from nginx\n");
        qvTestWriteFile(s_dir + "/www/big.txt", s_text);
        qvTestWriteFile(s_dir + "/www/data.bin", std::string(100000, 'b'));
        qvTestWriteFile(s_dir + "/www/large.bin", std::string(9 << 20, 'L'));
        // Ownership moves from the smart pointer to the raw static, and TearDownTestSuite deletes
        // it. The pointer is null when the server could not be started, which SetUp turns into a
        // failure of each test.
        s_nginx = QvTestServers::nginx(s_dir).release();
    }
    static void TearDownTestSuite()
    {
        // Deleting null is harmless, so this also serves a suite whose server did not start.
        // Resetting the pointer keeps a repeated run from seeing the old one.
        delete s_nginx;
        s_nginx = nullptr;
    }
    // A fatal failure in SetUp makes gtest skip the test body, so request() is not reached with a
    // null server.
    void SetUp() override { ASSERT_TRUE(s_nginx) << "nginx did not start in " << s_dir; }

    static QvNetworkRequest request(const std::string& path) { return QvNetworkRequest(s_nginx->url(path)); }

    static inline std::string s_dir;
    static inline std::string s_text;
    static inline QvTestServer* s_nginx = nullptr;
};

TEST_F(NginxClient, GetStaticFileWithContentLength)
{
    QvNetworkAccessManager nam;
    QvNetworkRequest req = request("/data.bin");
    QvNetworkReply* reply = nam.get(req);
    EXPECT_EQ(reply->parent(), &nam);
    // Listening only now misses nothing: the transfer advances in the event loop, which does not
    // run before wait().
    ReplyWatch w(reply);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.finishes, 1);
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError);
    // The connection is given up before finished is emitted.
    // NextRequestFromFinishedHandlerReusesTheConnection depends on this order.
    EXPECT_FALSE(w.attachedAtFinish);
    EXPECT_GE(w.readyReads, 1); // one per piece as it arrives
    EXPECT_EQ(reply->httpStatusCode(), 200);
    EXPECT_EQ(reply->httpStatusCodeText(), "OK");
    EXPECT_EQ(reply->header("Content-Length"), "100000");
    EXPECT_EQ(w.body, std::string(100000, 'b'));
    EXPECT_EQ(reply->errorString(), "NoError");
}

TEST_F(NginxClient, BodyLargerThanEightMegabytes)
{
    QvNetworkAccessManager nam;
    ReplyWatch w(nam.get(request("/large.bin")));
    ASSERT_TRUE(w.wait(60000));
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError) << w.reply->errorString();
    // 9 << 20 is 9437184 bytes, past the 8388608 of eight megabytes. The longer wait leaves time
    // for the transfer on a slow machine.
    EXPECT_EQ(w.body.size(), size_t(9 << 20));
}

TEST_F(NginxClient, ChunkedGzipBodyIsDecodedAsItStreams)
{
    QvNetworkAccessManager nam;
    QvNetworkReply* reply = nam.get(request("/big.txt"));
    ReplyWatch w(reply);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError);
    // The headers stay as the server sent them even though the body is handed out decoded, so a
    // caller must not decode it again on seeing gzip here.
    EXPECT_EQ(reply->header("content-encoding"), "gzip");
    EXPECT_EQ(reply->header("transfer-encoding"), "chunked");
    EXPECT_GE(w.readyReads, 1);
    EXPECT_EQ(w.body, s_text);
}

TEST_F(NginxClient, KeptAliveConnectionServesTheNextRequest)
{
    QvNetworkAccessManager nam;
    const std::string key = nam.hostKey(request("/"));
    EXPECT_EQ(key, "http://127.0.0.1:" + std::to_string(s_nginx->port()));
    QvNetworkReply* first = nam.get(request("/hello.txt"));
    // Read before the wait, since the reply gives its connection back when it finishes. The
    // pointer itself stays good because the pool keeps the connection.
    QvNetworkConnect* used = first->connect();
    ReplyWatch w1(first);
    ASSERT_TRUE(w1.wait());
    EXPECT_EQ(nam.connectionCount(key), 1);
    EXPECT_EQ(nam.findIdleConnection(key), used);
    QvNetworkReply* second = nam.get(request("/hello.txt"));
    // The idle connection is chosen inside get() itself, so the match can be checked before the
    // loop runs again.
    EXPECT_EQ(second->connect(), used);
    ReplyWatch w2(second);
    ASSERT_TRUE(w2.wait());
    EXPECT_EQ(w2.body, "hello from nginx\n");
    EXPECT_EQ(nam.connectionCount(key), 1);
}

TEST_F(NginxClient, ReadLimitBelongsToTheConnectionOfOneExchange)
{
    QvNetworkAccessManager nam;
    QvNetworkReply* reply = nam.get(request("/data.bin"));
    QvNetworkConnect* c = reply->connect();
    // A negative limit is stored as 0, the same value a recycled connection has.
    reply->setReadLimit(-5);
    EXPECT_EQ(c->readLimit(), 0);
    // The limit is five times the size of the 100000-byte body, so it is visible on the connection
    // without holding the transfer back.
    reply->setReadLimit(500000);
    EXPECT_EQ(c->readLimit(), 500000);
    ReplyWatch w(reply);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.body.size(), 100000u);
    // This has to be an ASSERT: the checks below read c, which is known to be alive only if the
    // pool still holds it.
    ASSERT_EQ(nam.findIdleConnection(nam.hostKey(request("/"))), c);
    EXPECT_EQ(c->readLimit(), 0); // recycled without the limit
    reply->setReadLimit(1000); // finished: no connection to limit
    EXPECT_EQ(c->readLimit(), 0);
}

TEST_F(NginxClient, RequestsIssuedTogetherOpenOneConnectionEach)
{
    QvNetworkAccessManager nam;
    // Holding the watches by pointer keeps each one at a fixed address while the vector grows.
    std::vector<std::unique_ptr<ReplyWatch>> watches;
    // Seven is one more than the default of maxConnectionsPerHost, 6. No connection is idle yet
    // because the loop has not run, so each request opens its own, and the default does not make
    // the seventh wait.
    for (int i = 0; i < 7; ++i)
        watches.push_back(std::make_unique<ReplyWatch>(nam.get(request("/hello.txt"))));
    const std::string key = nam.hostKey(request("/"));
    EXPECT_EQ(nam.connectionCount(key), 7);
    for (auto& w : watches) {
        ASSERT_TRUE(w->wait());
        EXPECT_EQ(w->errorAtFinish, QvNetworkReply::NoError);
    }
    ReplyWatch eighth(nam.get(request("/hello.txt")));
    // The pool now has idle connections for this key, so the eighth request is served by one of
    // them and the count stays at 7.
    EXPECT_EQ(nam.connectionCount(key), 7);
    ASSERT_TRUE(eighth.wait());
}

TEST_F(NginxClient, EvictionClosesTheLongestIdleConnectionOfTheKey)
{
    QvNetworkAccessManager nam;
    const std::string key = nam.hostKey(request("/"));
    // Both requests are issued before the loop runs, so the second cannot reuse the connection of
    // the first and the pool ends up with two.
    ReplyWatch first(nam.get(request("/hello.txt")));
    ReplyWatch second(nam.get(request("/data.bin")));
    QvNetworkConnect* a = first.reply->connect();
    QvNetworkConnect* b = second.reply->connect();
    ASSERT_TRUE(first.wait() && second.wait());
    ASSERT_EQ(nam.connectionCount(key), 2);
    // This use makes a the more recently idle of the two. Eviction must therefore pick b, although
    // a comes first in pool order; a choice by position would fail the last check.
    ReplyWatch third(nam.get(request("/hello.txt"))); // the first idle one in pool order
    EXPECT_EQ(third.reply->connect(), a);
    ASSERT_TRUE(third.wait());
    // Eviction looks only at connections of the given key, so a key without any leaves the pool as
    // it was.
    nam.evictIdleConnection("http://elsewhere");
    EXPECT_EQ(nam.connectionCount(key), 2);
    // The guard turns null when the object is destroyed. Eviction closes b and drops it from the
    // count at once but destroys it later from the loop, which is why b can still be asked for
    // isClosed() below.
    QvObjectPointer evicted = b->guardPointer();
    nam.evictIdleConnection(key);
    EXPECT_TRUE(b->isClosed());
    EXPECT_EQ(nam.connectionCount(key), 1);
    EXPECT_TRUE(pumpUntil([&] { return !evicted; }));
    EXPECT_EQ(nam.findIdleConnection(key), a);
}

TEST_F(NginxClient, NextRequestFromFinishedHandlerReusesTheConnection)
{
    QvNetworkAccessManager nam;
    int done = 0;
    QvNetworkConnect* firstConnection = nullptr;
    bool sameConnection = true;
    // Each finished handler starts the following request, so the get() runs while finished of the
    // previous reply is still being emitted. The chain is a std::function because the lambda has
    // to refer to itself.
    std::function<void()> next = [&] {
        QvNetworkReply* r = nam.get(request("/hello.txt"));
        if (!firstConnection)
            firstConnection = r->connect();
        sameConnection = sameConnection && r->connect() == firstConnection;
        // r is captured by value because it is a local of this call and is gone when the handler
        // runs. The other captures are locals of the test, which outlive the chain since it ends
        // at 20.
        connect(&r->finished, [&, r] {
            EXPECT_EQ(r->error(), QvNetworkReply::NoError);
            // The reply is still emitting its signal here, so it is destroyed later from the loop
            // instead of with delete.
            r->deleteLater();
            if (++done < 20)
                next();
        });
    };
    next();
    ASSERT_TRUE(pumpUntil([&] { return done == 20; }));
    EXPECT_TRUE(sameConnection);
}

TEST_F(NginxClient, PostSendsOneComputedContentLength)
{
    QvNetworkAccessManager nam;
    // The /headers location answers with the method, length, host and cookie of the request as
    // nginx saw them, which lets the tests check the request from the server's side.
    QvNetworkRequest req = request("/headers");
    req.setRawHeader("content-length", "999"); // would be a second, conflicting line
    ReplyWatch w(nam.post(req, QvByteArray("abcde", 5)));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError) << w.reply->errorString();
    EXPECT_NE(w.body.find("method=POST"), std::string::npos) << w.body;
    EXPECT_NE(w.body.find("length=5"), std::string::npos) << w.body;

    // A POST without a body still has to announce its length. With no Content-Length line nginx
    // would have no value to report after length=.
    ReplyWatch empty(nam.post(request("/headers"), QvByteArray()));
    ASSERT_TRUE(empty.wait());
    EXPECT_NE(empty.body.find("length=0"), std::string::npos) << empty.body;
}

TEST_F(NginxClient, CallersHostReplacesTheGeneratedOne)
{
    QvNetworkAccessManager nam;
    QvNetworkRequest req = request("/headers");
    // The header changes just the name that is sent; the connection still goes to the address in
    // the URL. The lower-case spelling shows that the name is matched without regard to case.
    req.setRawHeader("host", "named.example");
    ReplyWatch w(nam.get(req));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError) << w.reply->errorString();
    // The space after the name ends the value, so a longer host that merely starts with
    // named.example would not match.
    EXPECT_NE(w.body.find("host=named.example "), std::string::npos) << w.body;
}

TEST_F(NginxClient, NotFoundKeepsStatusAndBodyAndPoolsTheConnection)
{
    QvNetworkAccessManager nam;
    QvNetworkReply* reply = nam.get(request("/gone"));
    QvNetworkConnect* c = reply->connect();
    ReplyWatch w(reply);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::HttpError);
    EXPECT_EQ(reply->errorString(), "HttpError 404");
    // An error status announces no pieces with readyRead. A caller that consumes data in that
    // handler does not mistake the server's error page for content and finds it at finished
    // instead.
    EXPECT_EQ(w.readyReads, 0);
    EXPECT_EQ(w.body, "gone");
    EXPECT_EQ(nam.findIdleConnection(nam.hostKey(request("/"))), c);
}

// A chunked error is read to its end: the server's page stays readable and the connection is
// pooled for the next request.
TEST_F(NginxClient, ChunkedErrorKeepsItsBodyAndTheConnection)
{
    QvNetworkAccessManager nam;
    QvNetworkReply* reply = nam.get(request("/missing")); // nginx's page: gzip, chunked
    ReplyWatch w(reply);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::HttpError);
    EXPECT_EQ(reply->httpStatusCode(), 404);
    EXPECT_EQ(reply->header("content-encoding"), "gzip");
    EXPECT_EQ(w.readyReads, 0);
    // The page travelled as gzip, so finding plain text in it shows that error bodies are decoded
    // like successful ones.
    EXPECT_NE(w.body.find("404 Not Found"), std::string::npos) << w.body;
    EXPECT_NE(nam.findIdleConnection(nam.hostKey(request("/"))), nullptr);
}

TEST_F(NginxClient, RedirectsAreFollowedOnTheSameReply)
{
    QvNetworkAccessManager nam;
    // The caller keeps one reply across the hops: finished comes once, with the body of the
    // target, and the redirect shows only in redirectCount().
    for (const char* path : {"/r301", "/r302"}) {
        ReplyWatch w(nam.get(request(path)));
        ASSERT_TRUE(w.wait());
        EXPECT_EQ(w.errorAtFinish, QvNetworkReply::NoError) << path;
        EXPECT_EQ(w.reply->redirectCount(), 1);
        EXPECT_EQ(w.body, "hello from nginx\n");
    }
    // 307 keeps the method and the body; 302 turns a POST into a GET without one.
    ReplyWatch keep(nam.post(request("/r307"), QvByteArray("xyz", 3)));
    ASSERT_TRUE(keep.wait());
    EXPECT_NE(keep.body.find("method=POST"), std::string::npos) << keep.body;
    EXPECT_NE(keep.body.find("length=3"), std::string::npos) << keep.body;

    QvNetworkReply* none = nam.get(request("/r302"));
    // Setting this after get() is in time, because no response can be handled before the loop
    // runs.
    none->setFollowRedirects(false);
    ReplyWatch w(none);
    ASSERT_TRUE(w.wait());
    // A redirect that is not followed counts as an error status, so callers who turn following off
    // must look for HttpError and read the code from the reply.
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::HttpError);
    EXPECT_EQ(none->errorString(), "HttpError 302");
    EXPECT_EQ(none->redirectCount(), 0);
}

TEST_F(NginxClient, CookiesAreStoredAndSent)
{
    QvNetworkAccessManager nam;
    ReplyWatch set(nam.get(request("/cookie")));
    ASSERT_TRUE(set.wait());
    ASSERT_EQ(set.reply->setCookies().size(), 1u);
    EXPECT_EQ(nam.cookieCount(), 1);
    ReplyWatch sent(nam.get(request("/headers")));
    ASSERT_TRUE(sent.wait());
    // The space after the value marks the end of the cookie header as nginx saw it, so an extra
    // cookie would break the match.
    EXPECT_NE(sent.body.find("cookie=sid=abc "), std::string::npos) << sent.body;

    QvNetworkRequest own = request("/headers");
    // The caller's header replaces the jar's instead of being merged with it. A merged header such
    // as sid=abc; a=b would not contain the text looked for below. The capitals check that the
    // name is matched in any case.
    own.setRawHeader("COOKIE", "a=b");
    ReplyWatch mine(nam.get(own));
    ASSERT_TRUE(mine.wait());
    EXPECT_NE(mine.body.find("cookie=a=b "), std::string::npos) << mine.body;

    // Switching the jar off stops cookies from being sent but keeps what is stored, hence the
    // count of 1 at the end.
    nam.setCookieJarEnabled(false);
    ReplyWatch off(nam.get(request("/headers")));
    ASSERT_TRUE(off.wait());
    EXPECT_NE(off.body.find("cookie= "), std::string::npos) << off.body;
    EXPECT_EQ(nam.cookieCount(), 1);
}

TEST_F(NginxClient, CloseCancelsAtOnceAndTheConnectionIsNotReused)
{
    QvNetworkAccessManager nam;
    QvNetworkReply* reply = nam.get(request("/big.txt"));
    QvNetworkConnect* c = reply->connect();
    ReplyWatch w(reply);
    reply->close();
    EXPECT_EQ(w.finishes, 1); // at once, not from the loop
    // A deliberate close has its own error code, so a finished handler can tell it from a failed
    // transfer.
    EXPECT_EQ(reply->error(), QvNetworkReply::UserCancelError);
    // A second close must not emit finished again, since handlers often release things there.
    reply->close();
    EXPECT_EQ(w.finishes, 1);
    // The response to /big.txt was not read to its end. Its remaining bytes would be taken for the
    // start of the next response if the connection went back to the pool.
    EXPECT_EQ(nam.findIdleConnection(nam.hostKey(request("/"))), nullptr);
    QvNetworkReply* next = nam.get(request("/hello.txt"));
    EXPECT_NE(next->connect(), c);
    ReplyWatch n(next);
    ASSERT_TRUE(n.wait()); // what the closed reply's connection still sent came through before this
    EXPECT_EQ(w.finishes, 1);
    EXPECT_EQ(w.readyReads, 0);
}

TEST_F(NginxClient, DeletingRunningReplyOrManagerFinishesItOnce)
{
    int finishes = 0;
    int error = -1;
    {
        QvNetworkAccessManager nam;
        QvNetworkReply* reply = nam.get(request("/big.txt"));
        connect(&reply->finished, [&, reply] {
            ++finishes;
            error = reply->error();
        });
        // The destructor of a running reply emits finished, and the handler still reads error()
        // from it, so the signal has to come while the reply's state is intact.
        delete reply;
        EXPECT_EQ(finishes, 1);
        EXPECT_EQ(error, QvNetworkReply::UserCancelError);
    }
    finishes = 0;
    auto* nam = new QvNetworkAccessManager;
    QvNetworkReply* reply = nam->get(request("/big.txt"));
    connect(&reply->finished, [&, reply] {
        ++finishes;
        error = reply->error();
    });
    // The reply is a child of the manager and goes with it, so neither pointer may be used
    // afterwards. The code differs from a deleted reply: ConnectError here, UserCancelError there.
    delete nam;
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(error, QvNetworkReply::ConnectError);
}

TEST_F(NginxClient, ImmediateFailuresArePostedNotEmittedInsideGet)
{
    QvNetworkAccessManager nam;
    QvNetworkRequest smuggling = request("/hello.txt");
    // Written out as it stands, this value would end its own line and start a second header, so
    // the request is refused before anything is sent.
    smuggling.setRawHeader("X-Evil", "a\r\nX-Injected: 1");
    const QvNetworkRequest cases[] = {
        QvNetworkRequest(std::string("not a url")),
        QvNetworkRequest(std::string("http://:8080/")),
        smuggling,
    };
    for (const auto& req : cases) {
        QvNetworkReply* reply = nam.get(req);
        ReplyWatch w(reply); // connected after get returned: must still see `finished`
        EXPECT_EQ(w.finishes, 0);
        // The error can be read as soon as get() returns, although finished comes later from the
        // loop. There is also no connection, so callers must be ready for connect() to return
        // null.
        EXPECT_EQ(reply->error(), QvNetworkReply::ConnectError);
        EXPECT_EQ(reply->connect(), nullptr);
        ASSERT_TRUE(w.wait());
        bool marked = false;
        QvTimer::singleShot(0, [&] { marked = true; }); // queued behind whatever get() posted
        ASSERT_TRUE(pumpUntil([&] { return marked; }));
        // A second finished posted by get() would have been delivered before the marker ran, so a
        // count of 1 here rules out a duplicate.
        EXPECT_EQ(w.finishes, 1) << req.url().url();
    }
}

TEST_F(NginxClient, RefusedConnectionFinishesWithConnectError)
{
    QvNetworkAccessManager nam;
    // Nothing listens on a port just reported as free, so the connection attempt is refused.
    ReplyWatch w(nam.get(QvNetworkRequest("http://127.0.0.1:" + std::to_string(qvTestFreePort()) + "/")));
    EXPECT_EQ(w.finishes, 0);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::ConnectError);
}

TEST_F(NginxClient, BodyPastTheCapEndsTheReply)
{
    QvNetworkAccessManager nam;
    // Below any piece: even a reader that takes each piece as it comes holds more at once.
    nam.setMaxBodySize(1);
    ReplyWatch w(nam.get(request("/data.bin")));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.errorAtFinish, QvNetworkReply::BodyTooLargeError);
    EXPECT_EQ(w.reply->errorString(), "BodyTooLargeError");
    // What had arrived when the cap was passed is withheld, so the caller cannot take a cut body
    // for a whole one.
    EXPECT_TRUE(w.body.empty());

    // A streamed body that the reader takes as it comes is not held, so it may pass the cap.
    QvNetworkReply* streamed = nam.get(request("/big.txt"));
    streamed->setMaxBodySize(int64_t(s_text.size()) + 1);
    ReplyWatch s(streamed);
    ASSERT_TRUE(s.wait());
    EXPECT_EQ(s.errorAtFinish, QvNetworkReply::NoError);
}

TEST(QvNetworkReply, Defaults)
{
    QvNetworkAccessManager nam;
    EXPECT_EQ(nam.maxConnectionsPerHost(), 6);
    EXPECT_EQ(nam.connectionIdleTimeout(), 30000);
    EXPECT_TRUE(nam.cookieJarEnabled());
    EXPECT_EQ(nam.cookieCount(), 0);
    EXPECT_TRUE(nam.proxy().isNone());

    // Declared after the manager, the reply is destroyed first, while the manager it was given
    // still exists.
    QvNetworkReply r(&nam);
    // An unfinished reply has error 0, which is not NoError: its text is UnknownError. Testing for
    // 0 is therefore no test for success.
    EXPECT_EQ(r.error(), 0);
    EXPECT_FALSE(r.isFinished());
    EXPECT_EQ(r.errorString(), "UnknownError");
    EXPECT_EQ(r.timeout(), 30000);
    EXPECT_EQ(r.redirectPolicy(), 1);
    EXPECT_EQ(r.maxRedirects(), 5);
    EXPECT_TRUE(r.isFollowRedirects());
    // Turning following on keeps a policy that already follows, so 1 stays 1 and RedirectSameHost
    // stays 2 below. From 0 it selects 3, which means that switching off and on again does not
    // restore the default.
    r.setFollowRedirects(true);
    EXPECT_EQ(r.redirectPolicy(), 1);
    r.setFollowRedirects(false);
    EXPECT_EQ(r.redirectPolicy(), 0);
    r.setFollowRedirects(true);
    EXPECT_EQ(r.redirectPolicy(), 3);
    r.setRedirectPolicy(QvNetworkReply::RedirectSameHost);
    r.setFollowRedirects(true);
    EXPECT_EQ(r.redirectPolicy(), 2);
    r.setTimeOut(-1);
    EXPECT_EQ(r.timeout(), -1);
    int finishes = 0;
    connect(&r.finished, [&] { ++finishes; });
    r.close(); // nothing attached: nothing happens
    EXPECT_EQ(finishes, 0);
    // The first result stands: a later emitFinish neither emits again nor overwrites the error.
    r.emitFinish(QvNetworkReply::NoError);
    r.emitFinish(QvNetworkReply::ConnectError);
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(r.error(), QvNetworkReply::NoError);
}

} // namespace

namespace {

// Returns the header lines with this name exactly as sent, so a comparison checks spelling and
// value and also catches duplicates. The name must be given in lower case. For "GET /
// HTTP/1.1\r\nHost: h\r\n\r\n" pos starts at 14 and end is 23, which gives the 7 characters "Host:
// h"; the empty line moves pos to 25 and the loop stops, as 27 is the size.
std::vector<std::string> headerLines(const std::string& request, const std::string& lowerName)
{
    std::vector<std::string> lines;
    size_t pos = request.find("\r\n");
    while (pos != std::string::npos && pos + 2 < request.size()) {
        size_t end = request.find("\r\n", pos + 2);
        // When a body follows, the last search finds no line end. The count is then huge, substr
        // clips it to the end of the string, and pos becomes npos, which ends the loop.
        std::string line = request.substr(pos + 2, end - pos - 2);
        std::string name = line.substr(0, line.find(':'));
        // The cast matters because std::tolower is undefined for negative values, which a plain
        // char can hold.
        for (char& ch : name)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (name == lowerName)
            lines.push_back(line);
        pos = end;
    }
    return lines;
}

TEST(QvNetworkAccessManagerWire, HeadersTheManagerAdds)
{
    RawHttpPeer peer;
    // One response per request below, in the order in which they are made.
    for (int i = 0; i < 3; ++i)
        peer.add("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    QvNetworkAccessManager nam;
    // A space or control byte in the request line would break its syntax, so the path must go out
    // escaped: the space as %20 and the byte 1 as %01.
    ReplyWatch plain(nam.get(QvNetworkRequest(peer.url("/a b\x01/c"))));
    ASSERT_TRUE(plain.wait());
    QvNetworkRequest own(peer.url("/"));
    own.setRawHeader("accept-encoding", "identity");
    ReplyWatch identity(nam.get(own));
    ASSERT_TRUE(identity.wait());
    QvNetworkRequest posted(peer.url("/p"));
    posted.setRawHeader("CONTENT-LENGTH", "1");
    ReplyWatch post(nam.post(posted, QvByteArray("four", 4)));
    ASSERT_TRUE(post.wait());

    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    // rfind with position 0 can match only at the start, so this compares the beginning of the
    // request.
    EXPECT_EQ(requests[0].rfind("GET /a%20b%01/c HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_EQ(
        headerLines(requests[0], "host"), std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(peer.port())});
    EXPECT_EQ(headerLines(requests[0], "accept-encoding"), std::vector<std::string>{"Accept-Encoding: gzip, deflate"});
    // The caller's line goes out with its own spelling and without a generated one beside it.
    // Content-Length is the opposite case: the computed value replaces the caller's.
    EXPECT_EQ(headerLines(requests[1], "accept-encoding"), std::vector<std::string>{"accept-encoding: identity"});
    EXPECT_EQ(headerLines(requests[2], "content-length"), std::vector<std::string>{"Content-Length: 4"});
    EXPECT_EQ(requests[2].substr(requests[2].size() - 4), "four");
}

TEST(QvNetworkAccessManagerWire, CookiesOfAnIpHostOverPlainHttp)
{
    RawHttpPeer peer;
    peer.add("HTTP/1.1 200 OK\r\nSet-Cookie: secure=1; Secure\r\nSet-Cookie: wide=2; Domain=0.0.1\r\n"
             "Set-Cookie: plain=3; Path=/\r\nContent-Length: 0\r\n\r\n");
    peer.add("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    QvNetworkAccessManager nam;
    ReplyWatch set(nam.get(QvNetworkRequest(peer.url("/"))));
    ASSERT_TRUE(set.wait());
    // The reply reports the three cookies as received; the rules for accepting them apply only to
    // the jar.
    EXPECT_EQ(set.reply->setCookies().size(), 3u);
    auto stored = nam.cookies();
    ASSERT_EQ(stored.size(), 1u); // a Secure cookie needs https; a Domain on an IP host is refused
    EXPECT_EQ(stored[0].name, "plain");
    // A cookie without a Domain attribute belongs to exactly the host that set it.
    EXPECT_TRUE(stored[0].hostOnly);
    ReplyWatch sent(nam.get(QvNetworkRequest(peer.url("/next"))));
    ASSERT_TRUE(sent.wait());
    ASSERT_EQ(peer.requests().size(), 2u);
    EXPECT_EQ(headerLines(peer.requests()[1], "cookie"), std::vector<std::string>{"Cookie: plain=3"});
}

TEST(QvNetworkAccessManagerWire, UnsafeHeadersAreNeverSent)
{
    RawHttpPeer peer;
    peer.add("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    QvNetworkAccessManager nam;
    // The cases are a line break in a value, a NUL in a value, a space in a name and a line break
    // in a name. The NUL case needs the explicit length 3, since a plain literal would end after
    // the v.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"X-A", "v\r\nInjected: 1"}, {"X-B", std::string("v\0w", 3)}, {"Bad Name", "v"}, {"X-C\n", "v"}}) {
        QvNetworkRequest req(peer.url("/"));
        req.setRawHeader(name, value);
        ReplyWatch w(nam.get(req));
        ASSERT_TRUE(w.wait());
        EXPECT_EQ(w.errorAtFinish, QvNetworkReply::ConnectError) << name;
    }
    // A good request after them is the first the peer sees.
    ReplyWatch good(nam.get(QvNetworkRequest(peer.url("/"))));
    ASSERT_TRUE(good.wait());
    EXPECT_EQ(good.errorAtFinish, QvNetworkReply::NoError);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(QvNetworkAccessManagerKeys, SchemeHostAndPortOrTheProxy)
{
    QvNetworkAccessManager nam;
    const std::pair<const char*, const char*> direct[] = {
        {"http://h/x", "http://h"},
        {"http://h:80/", "http://h"},
        {"http://h:8080/", "http://h:8080"},
        {"https://h/", "https://h"},
        {"HTTPS://h:443/", "https://h"},
        {"https://h:8443/", "https://h:8443"},
        {"ws://h:81/", "ws://h"},
    };
    // The default ports 80 and 443 are left out of the key and the scheme is lower-cased, so
    // different spellings of one origin share pooled connections.
    for (const auto& [url, key] : direct)
        EXPECT_EQ(nam.hostKey(QvNetworkRequest(std::string(url))), key) << url;
    nam.setProxy(QvProxyConfig::fromUrl("p:3128"));
    // Plain http requests to different hosts can share one connection to the proxy, so the key
    // names only the proxy. An https connection through it is tied to one target, so host and port
    // are part of that key.
    EXPECT_EQ(nam.hostKey(QvNetworkRequest(std::string("http://a/"))), "proxy-http://p:3128");
    EXPECT_EQ(nam.hostKey(QvNetworkRequest(std::string("http://b:81/"))), "proxy-http://p:3128");
    EXPECT_EQ(nam.hostKey(QvNetworkRequest(std::string("https://h/"))), "proxy-https://p:3128/h:443");
    nam.setProxy(QvProxyConfig()); // an empty host switches the proxy off
    // An empty configuration is still a configuration: isSome() reports that one was set, so it
    // does not tell whether a proxy is in use.
    EXPECT_TRUE(nam.proxy().isSome());
    EXPECT_EQ(nam.hostKey(QvNetworkRequest(std::string("http://a/"))), "http://a");
}

TEST(QvNetworkConnectText, BodyOfAMessage)
{
    const std::string message = "HTTP/1.1 200 OK\r\n\r\nbody\r\n\r\nmore";
    QvByteArray body = QvNetworkConnect::getHttpBody(QvByteArray(message.data(), int(message.size())));
    // The split is at the first blank line, and later ones belong to the body. Without a blank
    // line the head is incomplete and the result is empty.
    EXPECT_EQ(std::string(body.constData(), size_t(body.size())), "body\r\n\r\nmore");
    EXPECT_TRUE(QvNetworkConnect::getHttpBody(QvByteArray("HTTP/1.1 200 OK\r\n", 17)).isEmpty());
}

} // namespace
