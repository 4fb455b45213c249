// Admission on the agent host: task objects up to "task.queues", the first-in first-out waiting
// queue and its limit, the refusals of bad requests and bots, and the start-up of MCP clients
// with the readiness rule, against a real MCP server.
#include "AgentCliTestSupport.h"

#include "QvAgent/QvMcpClient.h"
#include "tests/common/QvTestLogSink.h"

#include <sys/stat.h>

using namespace AgentCliReplies;

class QvAgentCliQueueTest : public AgentCliFixture
{};

// One task object at a time and one waiting place: the second request waits, the third is
// refused at once, and the waiting one runs after the first on a new task object.
TEST_F(QvAgentCliQueueTest, WaitingQueueKeepsOrderAndRefusesWhenFull)
{
    config.taskQueues = 1;
    config.taskMaxPending = 1;
    makeHost();
    script({answer("A done"), answer("B done")});
    QvTestLogSink sink;
    auto a = submit(prompt("A"));
    auto b = submit(prompt("B"));
    auto c = submit(prompt("C"));
    EXPECT_TRUE(sink.holds("任务排队: 1/1"));
    ASSERT_EQ(c->list.size(), 1u);
    EXPECT_EQ(c->list[0]["error"].asString(), "所有任务都在跑, 且排队已满(1/1), 稍后重试");
    EXPECT_TRUE(c->list[0]["queue_full"].asBool());
    EXPECT_EQ(c->list[0]["queues"].asInt(), 1);
    EXPECT_EQ(c->task, nullptr);
    EXPECT_TRUE(b->list.empty());
    EXPECT_EQ(b->task, nullptr);
    ASSERT_TRUE(waitAnswer(b));
    ASSERT_EQ(a->list.size(), 1u);
    EXPECT_EQ(a->list[0]["agent_reply"].asString(), "A done");
    EXPECT_EQ(b->list[0]["agent_reply"].asString(), "B done");
    EXPECT_NE(b->task, nullptr);
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(lastUserText(requests[0]), "A");
    EXPECT_EQ(lastUserText(requests[1]), "B");
}

// With no waiting places every request that finds no task object is refused.
TEST_F(QvAgentCliQueueTest, NoWaitingPlacesRefusesAtOnce)
{
    config.taskQueues = 1;
    config.taskMaxPending = 0;
    makeHost();
    script({answer("A done")});
    auto a = submit(prompt("A"));
    auto b = submit(prompt("B"));
    ASSERT_EQ(b->list.size(), 1u);
    EXPECT_EQ(b->list[0]["error"].asString(), "所有任务都在跑, 且排队已满(0/0), 稍后重试");
    ASSERT_TRUE(waitAnswer(a));
}

// The refusals of admission: each answered at once with its text, and nothing runs.
TEST_F(QvAgentCliQueueTest, BadRequestsAreAnsweredWithTheirError)
{
    ASSERT_EQ(::mkdir(root.file("sub").c_str(), 0755), 0);
    QvTestTempDir outside("outside");
    // Links an earlier task could have made: the root is judged where they lead.
    ASSERT_EQ(::symlink(outside.path().c_str(), root.file("out").c_str()), 0);
    ASSERT_EQ(::symlink("/", root.file("top").c_str()), 0);
    makeHost();
    struct Case
    {
        std::string request;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"prompt":"x","rootDir":"/no/such/dir"})", "工作目录不存在: /no/such/dir"},
        {R"({"prompt":"x","model":"other"})", "模型不在 llm.models 配置中: other"},
        {R"({"prompt":"x","modelName":"  other "})", "模型不在 llm.models 配置中: other"},
        {R"({"prompt":"x","bot":"b1","botConfig":{"dir":"out"}})", "bot b1 没有配固定模型(管理台 bot 页必填)"},
        {R"({"prompt":"x","bot":"b1","botConfig":{"model":"m"}})", "bot b1 没有配产物目录(管理台 bot 页必填)"},
        {R"({"prompt":"x","bot":"b1","botConfig":{"dir":"out","model":"gone"}})", "模型不在 llm.models 配置中: gone"},
        {R"({"prompt":"x","rootDir":"/"})", "不能把根目录 / 作为工作目录"},
        {"{\"prompt\":\"x\",\"rootDir\":\"" + outside.path() + "\"}",
            "工作目录不在配置的根目录之内: " + outside.path() + " (根目录: " + root.path() + ")"},
        {"{\"prompt\":\"x\",\"bot\":\"b1\",\"botConfig\":{\"model\":\"m\",\"dir\":\"" + outside.path() + "\"}}",
            "工作目录不在配置的根目录之内: " + outside.path() + " (根目录: " + root.path() + ")"},
        {R"({"prompt":"x","bot":"b1","botConfig":{"model":"m","dir":"../../../../../../.."}})",
            "不能把根目录 / 作为工作目录"},
        {"{\"prompt\":\"x\",\"rootDir\":\"" + root.file("out") + "\"}",
            "工作目录不在配置的根目录之内: " + root.file("out") + " (根目录: " + root.path() + ")"},
        {R"({"prompt":"x","bot":"b1","botConfig":{"model":"m","dir":"out/made"}})",
            "工作目录不在配置的根目录之内: " + root.file("out/made") + " (根目录: " + root.path() + ")"},
        {"{\"prompt\":\"x\",\"rootDir\":\"" + root.file("top") + "\"}", "不能把根目录 / 作为工作目录"},
    };
    for (const Case& c : cases) {
        Json::Value request;
        ASSERT_TRUE(Json::Reader().parse(c.request, request)) << c.request;
        auto answers = submit(request);
        ASSERT_EQ(answers->list.size(), 1u) << c.request;
        EXPECT_EQ(answers->list[0]["error"].asString(), c.error) << c.request;
        EXPECT_EQ(answers->task, nullptr) << c.request;
    }
    EXPECT_TRUE(host->tasks.empty());
    EXPECT_TRUE(host->queue.empty());
}

// A set-up that the engine refuses (a window below 4000) is answered with a text, so the
// request does not wait for ever, and the next request, on a model that works, runs.
TEST_F(QvAgentCliQueueTest, FailedSetUpIsAnsweredAndDoesNotBlockTheQueue)
{
    config.models.push_back({"tiny", s_peer->url(), "", 1000});
    config.taskQueues = 1;
    makeHost();
    script({answer("fine")});
    Json::Value tiny = prompt("x");
    tiny["model"] = "tiny";
    auto refused = submit(tiny);
    ASSERT_EQ(refused->list.size(), 1u);
    EXPECT_EQ(refused->list[0]["error"].asString(), "模型 tiny 的上下文窗口太小(1000), 至少需要4000");
    auto next = submit(prompt("y"));
    ASSERT_TRUE(waitAnswer(next));
    EXPECT_EQ(next->list[0]["status"].asString(), "success");
}

// A bot's directory becomes the task's root (created lazily), its fixed model and tool list win,
// and a bot request that waited is checked when it reaches the front.
TEST_F(QvAgentCliQueueTest, BotRequestsTakeTheirDirectoryModelAndTools)
{
    config.models.push_back({"fixed", s_peer->url(), "", 50000});
    config.allowFileTools = true;
    config.taskQueues = 1;
    makeHost();
    script({answer("plain"), answer("bot")});
    auto first = submit(prompt("first"));
    Json::Value broken = prompt("broken bot");
    broken["bot"] = "b0";
    broken["botConfig"]["model"] = "fixed";
    auto waitingBroken = submit(broken);
    Json::Value bot = prompt("bot work");
    bot["model"] = "m";
    bot["bot"] = "b1";
    bot["botConfig"]["id"] = "ignored";
    bot["botConfig"]["dir"] = "bots/b1/./out";
    bot["botConfig"]["model"] = "fixed";
    bot["botConfig"]["tools"].append("read_file");
    bot["botConfig"]["description"] = "I am bot one.";
    auto botAnswers = submit(bot);
    ASSERT_TRUE(waitAnswer(botAnswers));
    ASSERT_EQ(waitingBroken->list.size(), 1u);
    EXPECT_EQ(waitingBroken->list[0]["error"].asString(), "bot b0 没有配产物目录(管理台 bot 页必填)");
    EXPECT_EQ(first->list.at(0)["status"].asString(), "success");
    const Json::Value& result = botAnswers->list.at(0);
    EXPECT_EQ(result["modelName"].asString(), "fixed");
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    const Json::Value body = requests[1].json();
    EXPECT_EQ(body["model"].asString(), "fixed");
    std::vector<std::string> names;
    for (const Json::Value& t : body["tools"])
        names.push_back(t["function"]["name"].asString());
    EXPECT_NE(std::find(names.begin(), names.end(), "read_file"), names.end()) << compact(body["tools"]);
    EXPECT_EQ(std::find(names.begin(), names.end(), "write_file"), names.end()) << compact(body["tools"]);
    const std::string system = body["messages"][0]["content"].asString();
    EXPECT_EQ(system.rfind("I am bot one.\n\nYou are an autonomous coding agent", 0), 0u);
    EXPECT_NE(system.find("Working directory: " + root.path() + "/bots/b1/out  "), std::string::npos);
}

// The idle sweep keeps the first "task.keepAlive" idle task objects and deletes the others that
// finished long enough ago; one that never finished a task stays.
TEST_F(QvAgentCliQueueTest, SweepKeepsTheFirstIdleTaskObjects)
{
    config.taskKeepAlive = 1;
    config.taskIdleRecycleSec = 60;
    makeHost();
    std::string error;
    QvAgentCliTask* first = host->acquireTask("", "", nullptr, error);
    QvAgentCliTask* second = host->acquireTask("", "", nullptr, error);
    QvAgentCliTask* fresh = host->acquireTask("", "", nullptr, error);
    ASSERT_TRUE(first && second && fresh) << error;
    first->finishedAtMs = QvAgentCliTask::nowMs() - 120000;
    second->finishedAtMs = QvAgentCliTask::nowMs() - 120000;
    host->recycleIdleTasks();
    EXPECT_EQ(host->tasks, (std::vector<QvAgentCliTask*>{first, fresh}));
}

// MCP start-up against server-everything: a request is refused while the client starts (naming
// it), a bad entry is skipped with its message, and once ready every task object offers the
// server's tools; a second task object still has them after the first one is gone.
TEST_F(QvAgentCliQueueTest, McpReadinessGatesRunsUntilTheClientIsReady)
{
    const std::string everything = QV_TEST_PEERS "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    const std::string node = QvTestLlmPeer::findProgram("node");
    struct stat st
    {};
    if (node.empty() || ::stat(everything.c_str(), &st) != 0)
        GTEST_SKIP() << "server-everything is not installed (bash scripts/deps.sh)";
    config.mcpEnabled = true;
    QvCliMcpServer good;
    good.name = "ev";
    good.transport = "Stdio";
    good.command = node;
    good.args = {everything, "stdio"};
    good.timeoutMs = 20000;
    QvCliMcpServer bad;
    bad.transport = "ws";
    bad.url = "ws://127.0.0.1:1";
    // Refused at once by the closed port; its URL carries secrets the log must not show.
    QvCliMcpServer secret;
    secret.name = "remote";
    secret.transport = "HTTP";
    secret.url = "http://user:pw@127.0.0.1:1/mcp?key=sekrit";
    config.mcpServers = {good, bad, secret};
    makeHost();
    QvTestLogSink sink;
    host->startMcp();
    ASSERT_EQ(host->mcpStates.size(), 3u);
    EXPECT_EQ(host->mcpStates[2].transport, "http");
    EXPECT_TRUE(sink.holds("MCP 连接中:"));
    EXPECT_FALSE(sink.holds("sekrit"));
    EXPECT_FALSE(sink.holds("pw@"));
    EXPECT_EQ(host->mcpStates[0].transport, "stdio");
    EXPECT_EQ(host->mcpStates[1].name, "ws");
    EXPECT_EQ(host->mcpStates[1].message, "transport 不支持(要用 stdio 或 http): ws");
    EXPECT_FALSE(host->mcpReady);
    EXPECT_EQ(host->mcpPending, 2);
    auto early = submit(prompt("too soon"));
    ASSERT_EQ(early->list.size(), 1u);
    EXPECT_EQ(early->list[0]["error"].asString(),
        "MCP 初始化中(ev, remote), 稍后再提交 —— 连不上也没关系, 全部有结果后就会放行");
    EXPECT_EQ(early->list[0]["mcp_pending"].asInt(), 2);
    ASSERT_TRUE(pumpUntil([&] { return host->mcpReady; }, 30000));
    ASSERT_TRUE(host->mcpStates[0].ready) << host->mcpStates[0].message;
    EXPECT_EQ(host->mcpStates[2].message.rfind("连接失败: ", 0), 0u) << host->mcpStates[2].message;
    EXPECT_TRUE(sink.holds("MCP 初始化完毕 —— 现在可以提交任务了"));
    EXPECT_GT(host->mcpStates[0].toolCount, 0);
    ASSERT_EQ(host->mcpClients.size(), 1u);
    script({answer("one"), answer("two")});
    for (const char* text : {"one", "two"}) {
        auto answers = submit(prompt(text));
        ASSERT_NE(answers->task, nullptr);
        EXPECT_FALSE(answers->task->agent->toolNames().empty());
        ASSERT_TRUE(waitAnswer(answers));
        EXPECT_EQ(answers->list.at(0)["status"].asString(), "success");
        ASSERT_TRUE(pumpUntil([&] { return host->tasks.empty(); }));
    }
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    // Each model request of either task object offers every tool of the server.
    for (const auto& r : requests)
        for (QvAgentTool* t : host->mcpClients[0]->tools())
            EXPECT_NE(r.body.find("\"name\":\"" + t->toolName() + "\""), std::string::npos) << t->toolName();
}
