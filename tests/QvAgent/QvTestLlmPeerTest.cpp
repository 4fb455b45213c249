// The scripted chat-completions peer, read through the framework's HTTP client, and checked once
// against an outside mock endpoint (mock-llm from npm): the agent runs against both, and the
// event streams agree byte for byte.
#include "tests/common/QvTestLlmPeer.h"
#include "AgentTestSupport.h"
#include "QvNet/QvNetworkAccessManager.h"
#include "QvNet/QvNetworkRequest.h"
#include "tests/QvNet/HttpClientTestSupport.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<ReplyWatch> post(QvNetworkAccessManager& nam, const std::string& url, const std::string& body,
    int timeoutMs = 10000, const std::string& key = "sk-test")
{
    QvNetworkRequest request{QvUrl(url)};
    request.setHeader(QvNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("Authorization", "Bearer " + key);
    QvNetworkReply* reply = nam.post(request, QvByteArray(body.data(), int(body.size())));
    reply->setTimeOut(timeoutMs);
    return std::make_unique<ReplyWatch>(reply);
}

// The "data:" payloads of the complete events of a stream, read the way the agent reads one:
// events end at "\n\n", a line's "\r" goes, leading blanks of a payload go, other lines are
// ignored.
std::vector<std::string> ssePayloads(const std::string& stream)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t end; (end = stream.find("\n\n", at)) != std::string::npos; at = end + 2) {
        const std::string event = stream.substr(at, end - at);
        size_t lineAt = 0;
        while (lineAt <= event.size()) {
            size_t lineEnd = event.find('\n', lineAt);
            if (lineEnd == std::string::npos)
                lineEnd = event.size();
            std::string line = event.substr(lineAt, lineEnd - lineAt);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.compare(0, 5, "data:") == 0) {
                std::string payload = line.substr(5);
                const size_t first = payload.find_first_not_of(' ');
                out.push_back(first == std::string::npos ? payload : payload.substr(first));
            }
            lineAt = lineEnd + 1;
        }
    }
    return out;
}

// The reply text the payloads carry: delta contents joined; "[DONE]" and empty payloads skipped.
std::string deltaText(const std::vector<std::string>& payloads)
{
    std::string text;
    for (const std::string& p : payloads) {
        if (p.empty() || p == "[DONE]")
            continue;
        Json::Value chunk;
        EXPECT_TRUE(Json::Reader().parse(p, chunk)) << p;
        text += chunk["choices"][0]["delta"]["content"].asString();
    }
    return text;
}

} // namespace

TEST(QvTestLlmPeer, RepliesInScriptOrderAndRecordsRequests)
{
    QvTestLlmPeer peer;
    if (!peer.ok())
        GTEST_SKIP() << peer.error();
    const std::string stream = QvTestLlmReply::textDelta("你好") + ": keep-alive\r\n\r\n" + "data: [DONE]\n\n";
    ASSERT_TRUE(peer.script({QvTestLlmReply::split(stream, {1, 7, 9, 10, stream.size() - 1}),
        QvTestLlmReply::body(401, R"({"error":{"message":"bad key","type":"auth","code":401}})"),
        QvTestLlmReply::body(500, ""), QvTestLlmReply::body(200, "not json at all", "text/plain")}))
        << peer.error();

    QvNetworkAccessManager nam;
    const std::vector<std::string> bodies = {R"({"model":"m","stream":true})", "{}", "{\"a\":\"é\"}\n", ""};
    std::vector<std::unique_ptr<ReplyWatch>> replies;
    for (const std::string& body : bodies) {
        replies.push_back(post(nam, peer.url(), body));
        ASSERT_TRUE(replies.back()->wait());
    }
    auto extra = post(nam, peer.url("/other"), "{}", 10000, "");
    ASSERT_TRUE(extra->wait());

    EXPECT_EQ(replies[0]->errorAtFinish, QvNetworkReply::NoError);
    EXPECT_EQ(replies[0]->body, stream);
    EXPECT_EQ(replies[0]->reply->header("content-type"), "text/event-stream");
    EXPECT_EQ(replies[1]->errorAtFinish, QvNetworkReply::HttpError);
    EXPECT_EQ(replies[1]->reply->httpStatusCode(), 401);
    EXPECT_EQ(replies[1]->body, R"({"error":{"message":"bad key","type":"auth","code":401}})");
    EXPECT_EQ(replies[2]->reply->httpStatusCode(), 500);
    EXPECT_EQ(replies[2]->body, "");
    EXPECT_EQ(replies[3]->errorAtFinish, QvNetworkReply::NoError);
    EXPECT_EQ(replies[3]->body, "not json at all");
    // With the script used up, the peer answers with an error object of its own.
    EXPECT_EQ(extra->reply->httpStatusCode(), 500);
    EXPECT_NE(extra->body.find("no scripted reply left"), std::string::npos);

    const std::vector<QvTestLlmRequest> sent = peer.requests();
    ASSERT_EQ(sent.size(), 5u);
    for (size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_EQ(sent[i].method, "POST");
        EXPECT_EQ(sent[i].path, "/v1/chat/completions");
        EXPECT_EQ(sent[i].body, bodies[i]);
        EXPECT_EQ(sent[i].header("AUTHORIZATION"), "Bearer sk-test");
        EXPECT_EQ(sent[i].header("content-type"), "application/json");
        EXPECT_FALSE(sent[i].closedEarly);
    }
    EXPECT_EQ(sent[0].json()["model"].asString(), "m");
    EXPECT_EQ(sent[4].path, "/other");
    EXPECT_EQ(sent[4].header("authorization"), "Bearer ");
    EXPECT_NE(sent[4].head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << sent[4].head;
    EXPECT_EQ(sent[4].head.rfind("POST /other HTTP/1.1\r\n", 0), 0u) << sent[4].head;
    EXPECT_FALSE(sent[4].hasHeader("x-absent"));

    ASSERT_TRUE(peer.reset());
    EXPECT_TRUE(peer.requests().empty());
}

// Every framing and content coding gives the same bytes to the reader.
TEST(QvTestLlmPeer, FramingsDeliverTheSameBytes)
{
    QvTestLlmPeer peer;
    if (!peer.ok())
        GTEST_SKIP() << peer.error();
    std::string stream;
    for (int i = 0; i < 20; ++i)
        stream += QvTestLlmReply::textDelta("片段 " + std::to_string(i) + " ");
    stream += "data: [DONE]\n\n";
    const struct
    {
        const char* framing;
        bool gzip;
    } cases[] = {
        {"chunked", false}, {"chunked", true}, {"length", false}, {"length", true}, {"close", false}, {"close", true}};
    QvNetworkAccessManager nam;
    for (const auto& c : cases) {
        QvTestLlmReply reply = QvTestLlmReply::split(stream, {2, 40, 41, 42, 300});
        reply.framing = c.framing;
        reply.gzip = c.gzip;
        reply.gapMs = 2;
        ASSERT_TRUE(peer.script({reply}));
        auto r = post(nam, peer.url(), "{}");
        ASSERT_TRUE(r->wait()) << c.framing;
        EXPECT_EQ(r->errorAtFinish, QvNetworkReply::NoError) << c.framing << c.gzip;
        EXPECT_EQ(r->body, stream) << c.framing << c.gzip;
        EXPECT_EQ(r->reply->header("content-encoding"), c.gzip ? "gzip" : "") << c.framing;
    }
}

// A script and a request body far larger than one read of the peer's socket.
TEST(QvTestLlmPeer, LargeScriptsAndRequests)
{
    QvTestLlmPeer peer;
    if (!peer.ok())
        GTEST_SKIP() << peer.error();
    std::string stream;
    for (int i = 0; stream.size() < (1u << 20); ++i)
        stream += QvTestLlmReply::textDelta("piece " + std::to_string(i) + " ");
    QvTestLlmReply reply = QvTestLlmReply::sse({stream.substr(0, 1 << 19), stream.substr(1 << 19)});
    ASSERT_TRUE(peer.script({reply})) << peer.error();
    QvNetworkAccessManager nam;
    const std::string body = "{\"pad\":\"" + std::string(1 << 20, 'p') + "\"}";
    auto r = post(nam, peer.url(), body);
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->errorAtFinish, QvNetworkReply::NoError);
    EXPECT_EQ(r->body, stream);
    const std::vector<QvTestLlmRequest> sent = peer.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, body);
}

// A stall before the head and a stream that stops without ending: the reader's time-out ends both,
// and the peer records that the client went away before the reply was complete.
TEST(QvTestLlmPeer, StallsEndInTheReadersTimeOut)
{
    QvTestLlmPeer peer;
    if (!peer.ok())
        GTEST_SKIP() << peer.error();
    QvTestLlmReply head;
    head.headDelayMs = 60000;
    QvTestLlmReply hang = QvTestLlmReply::sse({QvTestLlmReply::textDelta("partial")});
    hang.end = "hang";
    ASSERT_TRUE(peer.script({head, hang}));

    QvNetworkAccessManager nam;
    for (int i = 0; i < 2; ++i) {
        auto r = post(nam, peer.url(), "{}", 300);
        ASSERT_TRUE(r->wait());
        EXPECT_EQ(r->errorAtFinish, QvNetworkReply::TimeOutError) << i;
        EXPECT_EQ(r->body, i == 0 ? "" : QvTestLlmReply::textDelta("partial")) << i;
    }
    std::vector<QvTestLlmRequest> sent;
    EXPECT_TRUE(pumpUntil(
        [&] {
            sent = peer.requests();
            return sent.size() == 2 && sent[0].closedEarly && sent[1].closedEarly;
        },
        30000));
}

// A held reply sends what comes before the hold and waits for its release; a reply that reaches
// a hold already released goes straight on. curl reads the stream as it arrives.
TEST(QvTestLlmPeer, HeldRepliesWaitForTheirRelease)
{
    QvTestLlmPeer peer;
    if (!peer.ok())
        GTEST_SKIP() << peer.error();
    const QvTestLlmReply held = QvTestLlmReply::sse({QvTestLlmReply::textDelta("before")})
                                    .hold("gate")
                                    .add(QvTestLlmReply::textDelta("after"))
                                    .add("data: [DONE]\n\n");
    ASSERT_TRUE(peer.script({held, held}));
    QvTestTempDir dir("qvllmhold");
    const auto fetch = [&](const std::string& out) {
        return qvTestRun("curl -sN --max-time 60 -d '{}' " + qvTestShellQuote(peer.url()) + " >"
            + qvTestShellQuote(dir.file(out)) + " 2>&1 & echo started");
    };
    ASSERT_EQ(fetch("first.txt"), "started\n");
    ASSERT_TRUE(pumpUntil([&] { return dir.load("first.txt").find("before") != std::string::npos; }));
    EXPECT_EQ(dir.load("first.txt").find("after"), std::string::npos) << "nothing after the hold before its release";
    ASSERT_TRUE(peer.release("gate")) << peer.error();
    ASSERT_TRUE(pumpUntil([&] { return dir.load("first.txt").find("[DONE]") != std::string::npos; }));
    EXPECT_EQ(deltaText(ssePayloads(dir.load("first.txt"))), "beforeafter");

    ASSERT_EQ(fetch("second.txt"), "started\n");
    ASSERT_TRUE(pumpUntil([&] { return dir.load("second.txt").find("[DONE]") != std::string::npos; }))
        << "a released hold stays open";
    EXPECT_EQ(deltaText(ssePayloads(dir.load("second.txt"))), "beforeafter");
}

// mock-llm streams a configured reply in its own way (chunk size, "[DONE]", role and finish
// members): the agent's run against it, streamed and whole, gets the reply; the same bytes
// replayed by our peer, cut anywhere and compressed, read the same, to the agent as well.
TEST(QvTestLlmPeer, AgreesWithMockLlm)
{
    const std::string node = QvTestLlmPeer::findProgram("node");
    const std::string mockMain = QV_TEST_PEERS "/node_modules/@dwmkerr/mock-llm/dist/main.js";
    if (node.empty() || ::access(mockMain.c_str(), R_OK) != 0)
        GTEST_SKIP() << "node or mock-llm is not installed (bash scripts/deps.sh)";
    QvTestLlmPeer peer;
    ASSERT_TRUE(peer.ok()) << peer.error();

    const std::string content = "流式回复 arrives in pieces: 你好, world — done.";
    QvTestTempDir dir;
    Json::Value answer;
    answer["id"] = "chatcmpl-1";
    answer["object"] = "chat.completion";
    answer["created"] = 1;
    answer["model"] = "m";
    answer["choices"][0]["index"] = 0;
    answer["choices"][0]["message"]["role"] = "assistant";
    answer["choices"][0]["message"]["content"] = content;
    answer["choices"][0]["finish_reason"] = "stop";
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    // JSON is YAML: the rule's content is the answer as one quoted text.
    Json::Value quoted = Json::writeString(w, answer);
    dir.save("mock-llm.yaml",
        "streaming:\n  chunkSize: 7\n  chunkIntervalMs: 5\nrules:\n  - path: \"/v1/chat/completions\"\n"
        "    match: \"@\"\n    response:\n      status: 200\n      content: "
            + Json::writeString(w, quoted) + "\n");
    auto mock = QvTestServers::launch(
        [&](int port) {
            return std::vector<std::string>{"/usr/bin/env", "HOST=127.0.0.1", "PORT=" + std::to_string(port), node,
                mockMain, "--config", dir.file("mock-llm.yaml")};
        },
        dir.file("mock-llm.log"));
    ASSERT_TRUE(mock) << dir.load("mock-llm.log");

    QvNetworkAccessManager nam;
    auto fromMock = post(nam, mock->url("/v1/chat/completions"),
        R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_TRUE(fromMock->wait());
    ASSERT_EQ(fromMock->errorAtFinish, QvNetworkReply::NoError) << fromMock->body;
    const std::string stream = fromMock->body;
    const std::vector<std::string> payloads = ssePayloads(stream);
    ASSERT_GE(payloads.size(), 3u) << stream;
    EXPECT_EQ(payloads.back(), "[DONE]");
    EXPECT_EQ(deltaText(payloads), content);

    // Cut inside "data:", just after an event's blank line, inside a multi-byte character, and at
    // every byte; then the same compressed.
    const size_t cjk = stream.find("流") + 1;
    const size_t event = stream.find("\n\n") + 1;
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < stream.size(); ++i)
        everyByte.push_back(i);
    std::vector<QvTestLlmReply> replays = {QvTestLlmReply::split(stream, {3, event, cjk}),
        QvTestLlmReply::split(stream, everyByte), QvTestLlmReply::split(stream, {cjk})};
    replays[1].gapMs = 0;
    replays[2].gzip = true;
    ASSERT_TRUE(peer.script(replays));
    for (size_t i = 0; i < replays.size(); ++i) {
        auto r = post(nam, peer.url(), "{}");
        ASSERT_TRUE(r->wait());
        EXPECT_EQ(r->body, stream) << i;
        EXPECT_EQ(ssePayloads(r->body), payloads) << i;
    }

    // The agent end to end: against mock-llm streamed and whole, and against our replay of its
    // stream cut at every byte.
    QvTestLlmReply everyByteReplay = QvTestLlmReply::split(stream, everyByte);
    everyByteReplay.gapMs = 0;
    ASSERT_TRUE(peer.script({everyByteReplay}));
    const struct
    {
        std::string url;
        bool stream;
    } runs[] = {
        {mock->url("/v1/chat/completions"), true}, {mock->url("/v1/chat/completions"), false}, {peer.url(), true}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.url + (run.stream ? " streamed" : " whole"));
        QvAgentConfig config;
        config.workDir = dir.path();
        config.url = run.url;
        config.model = "m";
        QvAgent agent;
        ASSERT_TRUE(agent.init(config));
        agent.setStreamEnabled(run.stream);
        AgentRecorder recorder(agent);
        agent.request("hi");
        ASSERT_TRUE(recorder.waitFinished()) << ::testing::PrintToString(recorder.log);
        EXPECT_TRUE(recorder.errors.empty()) << recorder.errors[0];
        std::string replied;
        for (const std::string& piece : recorder.only("reply:"))
            replied += piece.substr(6);
        EXPECT_EQ(replied, content);
        ASSERT_FALSE(agent.context().history.empty());
        EXPECT_EQ(agent.context().history.back()->content, content);
    }
}

// Another program may take a peer's port between its choice and the peer's bind: the launcher
// must not take that program for the peer, and starts the peer on a new port instead.
TEST(QvTestLlmPeer, PortTakenBeforeTheBindIsTriedAgain)
{
    const std::string node = QvTestLlmPeer::findProgram("node");
    if (node.empty())
        GTEST_SKIP() << "node is not installed";
    QvTestTempDir dir("peerport");
    std::unique_ptr<QvTestListener> thief;
    int stolen = 0;
    auto peer = QvTestServers::launch(
        [&](int port) {
            if (!thief) {
                thief = std::make_unique<QvTestListener>(port);
                stolen = port;
            }
            return std::vector<std::string>{node, QV_TEST_PEERS "/llm_peer.js", std::to_string(port)};
        },
        dir.file("peer.log"));
    ASSERT_TRUE(thief->isListening());
    ASSERT_TRUE(peer) << dir.load("peer.log");
    EXPECT_NE(peer->port(), stolen);
    EXPECT_TRUE(QvTestServers::listensOn(::getpid(), stolen));
    EXPECT_FALSE(QvTestServers::listensOn(::getpid(), peer->port()));
}
