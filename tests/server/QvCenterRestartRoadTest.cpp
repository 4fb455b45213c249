#include "server/QvAgentAuth.h"
#include "server/QvAgentTaskRecord.h"
#include "server/QvServerHttp.h"
#include "tests/binary/qvworker/AgentCliTestSupport.h"
#include "tests/binary/qvworker/QvWorkerChild.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestServers.h"
#include "tests/server/ScriptedAgentConfig.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

namespace {

Json::Value parsedBody(const HttpTestReply& reply)
{
    Json::Value value;
    EXPECT_TRUE(parseJsonText(reply.body, value)) << reply.status << " " << reply.body;
    return value;
}

// An answer the scripted model holds back until the test releases `hold`.
QvTestLlmReply heldAnswer(const std::string& hold, const std::string& text)
{
    QvTestLlmReply reply;
    reply.hold(hold);
    reply.add(QvTestLlmReply::textDelta(text));
    reply.add("data: [DONE]\n\n");
    return reply;
}

// The text of the newest "reply" artifact of a task as the API shows it.
std::string newestReply(const Json::Value& task)
{
    for (Json::ArrayIndex i = task["artifacts"].size(); i > 0; --i) {
        const Json::Value& artifact = task["artifacts"][i - 1];
        if (artifact["artifactId"].asString() == "reply")
            return artifact["parts"][0]["text"].asString();
    }
    return std::string();
}

// Whether some message of the request to the model is the assistant's and holds `text`.
bool carriesAnswer(const QvTestLlmRequest& request, const std::string& text)
{
    const Json::Value body = request.json();
    for (const Json::Value& message : body["messages"])
        if (message["role"].asString() == "assistant" && message["content"].asString().find(text) != std::string::npos)
            return true;
    return false;
}

// The qvcenter program and the qvworker program as children on loopback, the worker "w1" on the
// scripted model, curl as the client. The server is stopped and started again over the same data
// folder and ports. root (an administrator, "roottoken") and the member bob ("bobtoken") are
// users; bob and the bot helper (b1, on w1) are members of space sp1 with its channel ch1.
class QvCenterRestartRoad : public QvTestLlmPeerSuite<testing::Test>
{
protected:
    void SetUp() override
    {
        if (!s_peer->ok())
            GTEST_SKIP() << s_peer->error();
        ASSERT_TRUE(s_peer->reset()) << s_peer->error();
        ASSERT_EQ(qvTestRun(qvTestShellQuote(QV_QVCENTER) + " --init -c " + qvTestShellQuote(dir.file("config.json"))
                      + " 2>/dev/null; echo $?"),
            "0\n");
        ASSERT_EQ(qvTestRun("QV_ADMIN_USER=root QV_ADMIN_PASSWORD=rootpass " + qvTestShellQuote(QV_INIT_DB) + " -d "
                      + qvTestShellQuote(dir.file("data")) + " >/dev/null; echo $?"),
            "0\n");
        const std::string sql =
            "INSERT INTO users(id, name, role) VALUES('u2', 'bob', 'member'), ('b1', 'helper', 'bot');"
            "INSERT INTO spaces(id, name, created_at) VALUES('sp1', 'team', 1);"
            "INSERT INTO space_members VALUES('sp1', 'user', 'u2', 1), ('sp1', 'bot', 'b1', 2);"
            "INSERT INTO channels VALUES('ch1', 'sp1', 'general', '', 'default', 1);"
            "INSERT INTO bots(user_id, agent_id, name, dir, model) VALUES('b1', 'w1', 'helper', 'b1', 'm');"
            "INSERT INTO sessions SELECT '"
            + qvAuthHashToken("roottoken") + "', id, 1, 0 FROM users WHERE name='root';INSERT INTO sessions VALUES('"
            + qvAuthHashToken("bobtoken") + "', 'u2', 1, 0);";
        sqlite(dir.file("data/chat.db"), sql);

        ASSERT_TRUE(parseJsonText(dir.load("config.json"), center));
        center["dataDir"] = dir.file("data");
        center["logFile"] = dir.file("logs");
        center["http"]["ssl"]["enabled"] = false;
        center["hub"]["bind"] = "127.0.0.1";
        center["hub"]["port"] = qvTestFreePort();
        center["agents"] = Json::Value(Json::arrayValue);
        ASSERT_NO_FATAL_FAILURE(startCenter());

        Json::Value worker = scriptedAgentConfig("w1", s_peer->url(), workspace.path());
        worker["server"]["host"] = "127.0.0.1";
        worker["server"]["port"] = center["hub"]["port"];
        worker["server"]["token"] = center["hub"]["token"];
        worker["server"]["agentId"] = "w1";
        ASSERT_TRUE(work.save("worker.json", toJsonLine(worker)));
        ASSERT_TRUE(workerProgram.start(QV_QVWORKER, work.path(), "worker.json", work.file("console.txt")));
        ASSERT_TRUE(workerOnline()) << work.load("console.txt");
    }
    void TearDown() override
    {
        workerProgram.stop();
        server.reset();
    }

    // The server starts on its data; a second start keeps the first one's HTTP port.
    void startCenter()
    {
        const int port = server ? server->port() : 0;
        server.reset();
        server = QvTestServers::launch(
            [&](int chosen) {
                center["http"]["port"] = chosen;
                dir.save("config.json", toJsonLine(center));
                return std::vector<std::string>{QV_QVCENTER, "-c", dir.file("config.json")};
            },
            dir.file("qvcenter.log"), dir.path(), port);
        ASSERT_TRUE(server) << dir.load("qvcenter.log");
    }
    // The worker retries with a growing delay: a start after a stop may take it a while.
    bool workerOnline()
    {
        return pumpUntil(
            [&] {
                const HttpTestReply agents = get("/api/agents", "roottoken");
                return agents.status == 200 && agents.body.find("\"agentId\":\"w1\"") != std::string::npos;
            },
            90000);
    }
    // The model got its n-th request.
    bool modelAsked(size_t n)
    {
        return pumpUntil([&] { return s_peer->requests().size() >= n; });
    }

    HttpTestReply get(const std::string& path, const std::string& token)
    {
        return curlFetch(server->url(path), {"-b", "qv_user=" + token});
    }
    HttpTestReply post(const std::string& path, const Json::Value& body, const std::string& token)
    {
        const std::string name = "body" + std::to_string(++bodies) + ".json";
        EXPECT_TRUE(dir.save(name, toJsonLine(body)));
        return curlFetch(server->url(path),
            {"-H", "Content-Type: application/json", "-H", "Expect:", "-b", "qv_user=" + token, "--data-binary",
                "@" + dir.file(name)});
    }
    Json::Value task(const std::string& id) { return parsedBody(get("/api/tasks/detail?id=" + id, "roottoken")); }
    // "name: text" of each message of ch1, oldest first, as bob sees them.
    std::vector<std::string> channel()
    {
        std::vector<std::string> lines;
        const Json::Value page = parsedBody(get("/api/messages?channelId=ch1", "bobtoken"));
        for (const Json::Value& message : page["messages"])
            lines.push_back(message["userName"].asString() + ": " + message["text"].asString());
        return lines;
    }
    // bob mentions helper in ch1.
    void mention(const std::string& text)
    {
        const HttpTestReply posted = post("/api/messages", mentionBody("ch1", "b1", text), "bobtoken");
        EXPECT_EQ(posted.status, 200) << posted.body;
    }
    // The task ends completed with this reply as its newest, in the API and in its row.
    void expectCompleted(const std::string& id, const std::string& reply)
    {
        ASSERT_TRUE(pumpUntil([&] { return task(id)["status"]["state"].asString() == "TASK_STATE_COMPLETED"; }))
            << toJsonLine(task(id));
        EXPECT_EQ(newestReply(task(id)), reply) << toJsonLine(task(id));
        EXPECT_EQ(sqlite(dir.file("data/tasks.db"), "SELECT state FROM tasks WHERE task_id='" + id + "';"),
            "TASK_STATE_COMPLETED\n");
    }
    // A submission to the worker, a continuation when `id` is given.
    static Json::Value submission(const std::string& text, const std::string& id = "")
    {
        Json::Value body;
        body["agentId"] = "w1";
        if (!id.empty())
            body["taskId"] = id;
        body["message"]["parts"][0]["text"] = text;
        return body;
    }

    QvTestTempDir dir{"qvrestart"};
    QvTestTempDir work{"qvrestartw"};
    QvTestTempDir workspace{"qvrestartroot"}; // apart from the worker's own configuration
    Json::Value center;
    std::unique_ptr<QvTestServer> server;
    QvWorkerChild workerProgram;
    int bodies = 0;
};

} // namespace

TEST_F(QvCenterRestartRoad, AnEndTheWorkerKeptWhileTheServerWasAwayIsRecordedAndContinued)
{
    s_peer->script({heldAnswer("first", "the kept answer"), AgentCliReplies::streamed({"the second answer"})});
    Json::Value body = submission("work while the server is away");
    body["returnImmediately"] = true;
    const HttpTestReply accepted = post("/api/tasks", body, "roottoken");
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    const std::string id = parsedBody(accepted)["id"].asString();
    ASSERT_TRUE(modelAsked(1));

    // The server stops; the model answers meanwhile and the worker keeps the end for later.
    server->stop();
    ASSERT_TRUE(s_peer->release("first"));
    ASSERT_TRUE(pumpUntil([&] { return work.load("console.txt").find("重连后补发") != std::string::npos; }))
        << work.load("console.txt");
    ASSERT_NO_FATAL_FAILURE(startCenter());
    ASSERT_TRUE(workerOnline()) << work.load("console.txt");

    ASSERT_NO_FATAL_FAILURE(expectCompleted(id, "the kept answer"));

    // A continuation takes the kept answer along to the model.
    const HttpTestReply continued = post("/api/tasks", submission("and now?", id), "roottoken");
    ASSERT_EQ(continued.status, 200) << continued.body;
    EXPECT_EQ(parsedBody(continued)["status"]["state"].asString(), "TASK_STATE_COMPLETED");
    EXPECT_EQ(newestReply(parsedBody(continued)), "the second answer");
    const std::vector<QvTestLlmRequest> requests = s_peer->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(carriesAnswer(requests[1], "the kept answer")) << toJsonLine(requests[1].json()["messages"][1]);
}

TEST_F(QvCenterRestartRoad, AChatTurnThatOutlivesARestartPostsItsReplyAndTheNextTurnContinuesIt)
{
    s_peer->script({heldAnswer("chat", "the late answer"), AgentCliReplies::streamed({"the next answer"})});
    mention("@helper work through a restart");
    ASSERT_TRUE(modelAsked(1));
    const std::vector<std::string> before = channel();
    ASSERT_EQ(before.size(), 1u);

    // The server stops and starts again while the model holds its answer; the run is lost, the
    // task is not: it waits for its agent, which answers over its new link.
    server->stop();
    ASSERT_NO_FATAL_FAILURE(startCenter());
    ASSERT_TRUE(workerOnline()) << work.load("console.txt");
    const Json::Value waiting = parsedBody(get("/api/tasks", "roottoken"));
    ASSERT_EQ(waiting["tasks"].size(), 1u) << toJsonLine(waiting);
    EXPECT_TRUE(qvTaskStateActive(waiting["tasks"][0]["status"]["state"].asString()))
        << "not canceled while its worker still runs it: " << toJsonLine(waiting);
    EXPECT_EQ(channel(), before);
    ASSERT_TRUE(s_peer->release("chat"));
    ASSERT_TRUE(pumpUntil([&] { return channel().size() == 2u; })) << dir.load("logs/Server.log");
    EXPECT_EQ(channel().back(), "helper: the late answer");

    const Json::Value tasks = parsedBody(get("/api/tasks", "roottoken"));
    ASSERT_EQ(tasks["tasks"].size(), 1u) << toJsonLine(tasks);
    const std::string id = tasks["tasks"][0]["id"].asString();
    ASSERT_NO_FATAL_FAILURE(expectCompleted(id, "the late answer"));

    // The next turn continues the same task with the late answer in its history.
    mention("@helper and then?");
    ASSERT_TRUE(pumpUntil([&] { return channel().size() == 4u; })) << dir.load("logs/Server.log");
    EXPECT_EQ(channel().back(), "helper: the next answer");
    ASSERT_NO_FATAL_FAILURE(expectCompleted(id, "the next answer"));
    const std::vector<QvTestLlmRequest> requests = s_peer->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(carriesAnswer(requests[1], "the late answer")) << toJsonLine(requests[1].json()["messages"][1]);
}
