/*
 * Checks tasks posted over HTTP that a separate worker process carries out against a scripted
 * model: one followed live by two stream clients, one answered on its held request, and one whose
 * worker is stopped midway. The base fixture brings the server up first, because the worker's
 * config needs the hub port it got. Each test scripts the model's replies, calls startWorker(),
 * posts, and pumps the loop until the server's own state shows that the next step may begin.
 */
#include "tests/binary/qvworker/QvWorkerChild.h"
#include "tests/server/TaskRoadFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace AgentCliReplies;

// The server in process and the worker program as a child connected to its hub; curl and the npm
// "eventsource" client as the HTTP peers.
class QvWorkerRoad : public QvTaskSubmitRoad
{
protected:
    // The base SetUp() then returns before it makes its in-process "worker-a", which leaves the
    // hub to the child "w1".
    bool withHost() const override { return false; }
    void TearDown() override
    {
        // The child goes first, while the hub it is connected to still exists; the base then
        // resets the server.
        stopWorker();
        QvTaskSubmitRoad::TearDown();
    }
    void startWorker()
    {
        Json::Value c;
        Json::Value model;
        model["name"] = "m";
        model["url"] = s_peer->url();
        model["contextWindow"] = 100000;
        c["llm"]["models"].append(model);
        c["llm"]["retryDelayMs"] = 0;
        c["llm"]["maxRetries"] = 0;
        c["mcp"]["enabled"] = false;
        c["memory"]["enabled"] = false;
        c["network"]["enabled"] = false;
        c["terminal"]["rootDir"] = root.path();
        c["server"]["host"] = "127.0.0.1";
        // The server was configured with port 0, so the real port is known only once SetUp() has
        // started it.
        c["server"]["port"] = server->hubServer()->listenPort();
        c["server"]["agentId"] = "w1";
        ASSERT_TRUE(work.save("worker.json", toJsonLine(c)));
        ASSERT_TRUE(worker.start(QV_QVWORKER, work.path(), "worker.json", work.file("console.txt")));
        ASSERT_TRUE(pumpUntil([&] { return server->hubServer()->connOf("w1") != 0; })) << work.load("console.txt");
    }
    bool stopWorker() { return worker.stop(); }
    std::string subscribeUrl(const std::string& id) const { return url("/api/tasks/subscribe?id=" + id); }

    QvTestTempDir work{"qvwroad"};
    QvWorkerChild worker;
};

} // namespace

TEST_F(QvWorkerRoad, ATaskRunsOnTheWorkerAndStreamsToCurlAndEventSource)
{
    // The model holds its answer back long enough for both clients to subscribe first.
    QvTestLlmReply slow = streamed({"Hello ", "world"});
    slow.headDelayMs = 8000;
    script({slow});
    startWorker();
    Json::Value body = submission("greet");
    body["returnImmediately"] = true;
    const HttpTestReply accepted = post(body);
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    const std::string id = parsed(accepted.body)["id"].asString();

    // decodeChunks() relies on both flags: -i keeps the headers whose blank line it looks for, and
    // --raw keeps the chunk size lines.
    AsyncCommand raw("curl -s -i -N --raw --max-time 40 -b qv_user=admintoken " + qvTestShellQuote(subscribeUrl(id)));
    AsyncCommand node("node " + std::string(QV_TEST_PEERS) + "/task_stream_client.js "
        + qvTestShellQuote(subscribeUrl(id)) + " qv_user=admintoken");
    ASSERT_TRUE(pumpUntil([&] {
        const auto& streams = server->openTaskStreams();
        return streams.count(id) && streams.at(id).size() == 2;
    }));

    const ChunkedBody stream = decodeChunks(raw.wait(40000));
    std::vector<std::string> names;
    for (const std::string& chunk : stream.chunks) {
        ASSERT_EQ(chunk.rfind("event: ", 0), 0u) << chunk;
        // 7 is the length of "event: ": with the newline at 11, substr(7, 4) gives "task".
        names.push_back(chunk.substr(7, chunk.find('\n') - 7));
    }
    EXPECT_TRUE(stream.ended) << "the body ends with its terminator";
    ASSERT_GE(names.size(), 5u);
    EXPECT_EQ(names.front(), "task");
    // Leaves out the first event and the last three: of 6 names, only 1 and 2 are checked here.
    for (size_t i = 1; i + 3 < names.size(); ++i)
        EXPECT_EQ(names[i], "status_update") << i;
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
        (std::vector<std::string>{"task_end", "artifact_update", "task"}));

    const Json::Value got = parsed(node.wait(40000));
    ASSERT_TRUE(got.isArray()) << toJsonLine(got);
    std::vector<std::string> parsedNames;
    for (const Json::Value& event : got)
        parsedNames.push_back(event["type"].asString());
    // It may have subscribed after an early event that curl saw: past its snapshot, the same tail.
    ASSERT_GE(parsedNames.size(), 4u);
    ASSERT_LE(parsedNames.size(), names.size());
    EXPECT_EQ(parsedNames.front(), "task");
    // Compares everything after the first event with an equally long tail of curl's list: 5 parsed
    // names against 6 compare the last 4 of each.
    EXPECT_EQ(std::vector<std::string>(parsedNames.begin() + 1, parsedNames.end()),
        std::vector<std::string>(names.end() - long(parsedNames.size() - 1), names.end()));
    // An event's data is itself JSON text, so it is parsed a second time.
    const Json::Value last = parsed(got[got.size() - 1]["data"].asString());
    EXPECT_EQ(last["status"]["state"].asString(), "TASK_STATE_COMPLETED");
    EXPECT_NE(toJsonLine(last["artifacts"]).find("Hello world"), std::string::npos) << toJsonLine(last);
}

TEST_F(QvWorkerRoad, AHeldTaskIsAnsweredWithItsResultAndAKilledWorkerAnswers502)
{
    QvTestLlmReply never = streamed({"never"});
    // Longer than curl's 40 s limit, so the model's reply cannot be what ends the held request.
    never.headDelayMs = 60000;
    script({streamed({"done"}), never});
    startWorker();
    const HttpTestReply first = post(submission("first"));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(parsed(first.body)["status"]["state"].asString(), "TASK_STATE_COMPLETED");

    AsyncCommand held(postCommand(submission("second")));
    ASSERT_TRUE(pumpUntil([&] { return !server->waiters().empty() && sent().size() == 2; }));
    ASSERT_TRUE(stopWorker());
    const HttpTestReply answer = qvParseReply(held.wait(40000));
    EXPECT_EQ(answer.status, 502) << answer.body;
    EXPECT_EQ(parsed(answer.body)["status"]["state"].asString(), "TASK_STATE_UNSPECIFIED");
    EXPECT_EQ(server->hubServer()->connOf("w1"), 0u) << "the hub saw the close, not the silence";
}
