#pragma once
// The server tests' shared pieces: HTTP exchanges through curl beside the test thread's loop,
// and a self-signed certificate made by openssl.

#include "server/QvServerHttp.h"
#include "tests/QvHttpServer/HttpClientTest.h"
#include "tests/common/QvTestLlmPeer.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// The JSON value of the text; a test fails where it is not JSON or is null.
inline Json::Value parsed(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(parseJsonText(text, value)) << text;
    return value;
}

// One request through curl while the test thread's loop turns; `extra` are more curl arguments.
inline HttpTestReply curlFetch(const std::string& url, const std::vector<std::string>& extra = {})
{
    // Guards against a hang only: a sanitizer build on a loaded machine takes its time over a
    // body of tens of megabytes.
    std::string command = "curl -s -k -i --max-time 90";
    for (const std::string& arg : extra)
        command += " " + qvTestShellQuote(arg);
    command += " " + qvTestShellQuote(url);
    AsyncCommand run(command);
    return qvParseReply(run.wait(120000));
}

// The body of a message to a channel that mentions one bot.
inline Json::Value mentionBody(const std::string& channel, const std::string& botKey, const std::string& text)
{
    Json::Value body;
    body["channelId"] = channel;
    body["text"] = text;
    body["mentions"][0]["kind"] = "bot";
    body["mentions"][0]["id"] = botKey;
    return body;
}

// The node program when the browser tests can run (node, Debian's chromium and playwright-core
// are there); else empty.
inline std::string qvTestBrowserNode()
{
    const std::string node = QvTestLlmPeer::findProgram("node");
    return node.empty() || ::access("/usr/bin/chromium", X_OK) != 0
            || !std::filesystem::exists(QV_TEST_PEERS "/node_modules/playwright-core")
        ? std::string()
        : node;
}

// A self-signed certificate for 127.0.0.1 in dir/cert.pem and dir/key.pem; false when openssl fails.
inline bool makeSelfSignedCertificate(const QvTestTempDir& dir)
{
    return dir.shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                     "-keyout key.pem -out cert.pem >/dev/null 2>&1")
        == 0;
}

// Runs SQL on a database through the sqlite3 program; its output.
inline std::string sqlite(const std::string& db, const std::string& sql)
{
    int status = -1;
    const std::string out = qvTestRun("sqlite3 " + qvTestShellQuote(db) + " " + qvTestShellQuote(sql), &status);
    EXPECT_EQ(status, 0) << sql;
    return out;
}

// An event stream of the server at `port`, read raw (chunk size lines included) over a plain
// loopback socket while the test thread's loop turns.
inline std::unique_ptr<RawClient> openEventStream(int port, const std::string& path, const std::string& token)
{
    auto stream = std::make_unique<RawClient>(port);
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty())
        head += "Cookie: qv_user=" + token + "\r\n";
    stream->send(head + "\r\n");
    return stream;
}

// True once the stream's bytes hold `text` (30 s guard).
inline bool streamHolds(RawClient& stream, const std::string& text)
{
    return stream.readUntil([&](const std::string& bytes) { return bytes.find(text) != std::string::npos; });
}
