/*
 * Feeds hand-built trace records to the client's formatter and compares the lines byte for byte,
 * then runs started clients against a local collector or TLS server. In the upload tests an open
 * tracer supplies the records, a background thread sends them, and the test pumps its own loop
 * until a request or a log warning arrives. The trace manager is one shared instance, so each of
 * those tests initialises it before opening a tracer.
 */
#include "QvNet/QvTxClient.h"
#include "QvCore/QvLogManager.h"
#include "QvNet/QvNetThread.h"
#include "tests/QvNet/CollectorPeer.h"
#include "tests/QvNet/NetTestPeers.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestServers.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The records of log module 0, delivered as events on the test's thread: a warning of the
// uploader's thread is seen without a race.
class LogWatch : public QvObject
{
public:
    // Registration is paired with the removal in the destructor, so no record is sent to a watch
    // that has gone out of scope.
    LogWatch() { QvLogManager::instance()->addObserver(0, this); }
    ~LogWatch() override { QvLogManager::instance()->removeObserver(0, this); }

    bool event(QvEvent* e) override
    {
        // The text is copied out during delivery, and the event still goes on to the base class.
        if (e->type() == QvEvent::Log)
            m_texts.push_back(static_cast<QvLogEvent*>(e)->item->text);
        return QvObject::event(e);
    }
    bool waitFor(const std::string& text)
    {
        // Searches everything collected so far, so a warning delivered before this call counts
        // too. The loop has to turn here because the records arrive as events.
        return pumpUntil([&] {
            return std::any_of(m_texts.begin(), m_texts.end(),
                [&](const std::string& t) { return t.find(text) != std::string::npos; });
        });
    }

private:
    std::vector<std::string> m_texts;
};

// Tick and thread id are fixed, so expected lines differ only in kind, name and depth. The id is
// 2^64-1, which would show up as -1 if it were printed signed.
QvTxTraceLog record(int kind, const char* name = nullptr, int depth = 0)
{
    QvTxTraceLog r;
    r.kind = kind;
    r.tick = 1234;
    r.tid = 18446744073709551615ull;
    r.name = name;
    r.nameLen = name ? int(std::strlen(name)) : 0;
    r.stackDepth = depth;
    return r;
}

} // namespace

TEST(QvTxClient, LinesNumberEachNameOnceAndAreValidJsonForAnyName)
{
    QvTxClient client("http://127.0.0.1:1/unused");
    // The explicit length counts bytes: 3 letters, 7 single characters up to the space, a 3-byte
    // UTF-8 character and 0x7f make 14.
    const std::string control = std::string("ctl\x01\x1f\t\n\"\\ \xE4\xB8\xAD\x7f", 14);
    // Five records give four lines, as kind 0 prints nothing. The second "main" carries only its
    // number 0, and the kind 2 record has neither name nor depth.
    const QvByteArray first = client.formatRecords(
        {record(1, "main", 100), record(1, control.c_str(), 300), record(2), record(0), record(1, "main", 120)});
    EXPECT_EQ(str_fromUtf8(first),
        "[1,1234,18446744073709551615,{\"id\":0,\"value\":\"main\"},100]\n"
        "[1,1234,18446744073709551615,{\"id\":1,\"value\":\"ctl\\u0001\\u001f\\u0009\\u000a\\\"\\\\ "
        "\xE4\xB8\xAD\x7f\"},300]\n"
        "[2,1234,18446744073709551615]\n"
        "[1,1234,18446744073709551615,0,120]\n");
    // Numbers hold across batches.
    EXPECT_EQ(
        str_fromUtf8(client.formatRecords({record(1, control.c_str(), 5)})), "[1,1234,18446744073709551615,1,5]\n");

    // Python's json.tool parses every line, broken UTF-8 included, and reads the name back.
    QvTestTempDir dir;
    const std::string broken = "bad\xff\xfe";
    std::istringstream lines(str_fromUtf8(first) + str_fromUtf8(client.formatRecords({record(1, broken.c_str(), 1)})));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        dir.save("line.json", line);
        int status = -1;
        const std::string parsed = qvTestRun("/usr/bin/python3 -m json.tool " + dir.file("line.json"), &status);
        EXPECT_EQ(status, 0) << line << parsed;
        ++n;
    }
    EXPECT_EQ(n, 5);
    // The first line is 57 bytes long, so a search from 60 skips its newline and finds the end of
    // the second line. The script's split()[1] is then the control-character name.
    dir.save("line.json", str_fromUtf8(first).substr(0, str_fromUtf8(first).find('\n', 60) + 1));
    EXPECT_EQ(
        qvTestRun("/usr/bin/python3 -c \"import json,sys; v=json.loads(open(sys.argv[1]).read().split('\\n')[1]); "
                  "sys.stdout.write(v[3]['value'])\" "
            + dir.file("line.json")),
        control);
}

TEST(QvTxClient, UploadsTheOpenTracePointsToAnHttpServerAndStopsAtOnce)
{
    CollectorPeer collector("200", "/trace");
    ASSERT_TRUE(collector.running());
    QvNetThread::instance();
    QvTxManager::instance()->init(QvTxConfig());
    QvTxManager::instance()->clearLog(QvTxTraceLog());
    // On the heap, so that the destructor runs at a chosen point, after the tracers have closed.
    auto* client = new QvTxClient(collector.url());
    {
        QvTxTracer outer(QvTxFixedStr{"upload.outer", 12});
        QvTxTracer inner(std::string("upload.inner"));
        ASSERT_TRUE(client->start());
        ASSERT_TRUE(pumpUntil([&] { return !collector.requests().empty(); }));
    }
    const std::string body = collector.requests().front()["body"].asString();
    EXPECT_THAT(body, testing::HasSubstr("{\"id\":0,\"value\":\"upload.outer\"}"));
    EXPECT_THAT(body, testing::HasSubstr("{\"id\":1,\"value\":\"upload.inner\"}"));
    // Two lines for two names: the request was made while both tracers were still open, so it
    // holds no closing records.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 2);
    // Taken out for the upload: nothing of them is left to print.
    EXPECT_TRUE(QvTxManager::instance()->takeRecords().empty());
    delete client;
}

TEST(QvTxClient, FailedUploadWarnsAndAStalledOneDoesNotHoldTheShutdown)
{
    QvNetThread::instance();
    QvTxManager::instance()->init(QvTxConfig());
    for (const char* answer : {"500", "hang"}) {
        SCOPED_TRACE(answer);
        CollectorPeer collector(answer, "/trace");
        ASSERT_TRUE(collector.running());
        LogWatch log;
        // Declared after the collector and the log watch, so it is destroyed first: in the "hang"
        // round its thread is joined while the collector is still there with the request
        // unanswered.
        QvTxClient client(collector.url());
        ASSERT_TRUE(client.start());
        {
            QvTxTracer tracer(QvTxFixedStr{"fails", 5});
            ASSERT_TRUE(pumpUntil([&] { return !collector.requests().empty(); }));
        }
        if (std::string(answer) == "500") {
            EXPECT_TRUE(log.waitFor("QvTxClient send failed HttpError 500"));
        }
        // "hang": the destructor closes the upload in flight and joins the thread.
    }
}

TEST(QvTxClient, AnHttpsUploadVerifiesTheServerCertificate)
{
    QvNetThread::instance();
    QvTxManager::instance()->init(QvTxConfig());
    QvTestTempDir dir;
    const TestCerts& certs = testCerts();
    dir.save("self.pem", certs.selfCert);
    dir.save("self.key", certs.selfKey);
    auto server = QvTestServers::opensslHttpServer(dir.path(), dir.file("self.pem"), dir.file("self.key"));
    ASSERT_TRUE(server);
    std::string url = server->url("/trace");
    // Replaces the 4 characters of "http", which keeps the server's port and path.
    url.replace(0, 4, "https");
    LogWatch log;
    QvTxClient client(url);
    ASSERT_TRUE(client.start());
    QvTxTracer tracer(QvTxFixedStr{"tls", 3});
    // ConnectError rather than HttpError: the upload ends in the connection phase, before any HTTP
    // status could come back.
    EXPECT_TRUE(log.waitFor("QvTxClient send failed ConnectError"));
}
