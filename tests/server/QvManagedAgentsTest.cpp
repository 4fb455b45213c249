// The agents qvcenter runs in-process: a real agent host on a thread of its own, connected to
// the server's hub over loopback and answered by the scripted chat-completions endpoint; the
// start, stop, restart and log routes with curl; and the two server tools in a model turn.

#include "binary/qvworker/tool/QvLandlock.h"
#include "server/QvInprocCli.h"
#include "tests/binary/qvworker/AgentCliTestSupport.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/server/AgentServerFixture.h"
#include "tests/server/ScriptedAgentConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

namespace {

using namespace AgentCliReplies;

class QvManagedAgents : public QvTestLlmPeerSuite<AgentServerFixture>
{
protected:
    void SetUp() override
    {
        AgentServerFixture::SetUp();
        if (!s_peer->ok())
            GTEST_SKIP() << s_peer->error();
        ASSERT_TRUE(s_peer->reset()) << s_peer->error();
        // The configuration "--init" writes, made to listen on free loopback ports.
        ASSERT_TRUE(dir.save("config.json", qvServerDefaultConfigText("hub-secret")));
        std::string err;
        ASSERT_TRUE(loadConfig(dir.file("config.json"), config, err)) << err;
        config.dataDir = dir.file("data");
        config.httpPort = 0;
        config.sslEnabled = false;
        config.hubBind = "127.0.0.1";
        config.hubPort = 0;
        ASSERT_EQ(config.agents.size(), 1u);
        config.agents[0].dir = dir.path();
        std::filesystem::create_directories(dir.file("workspace"));
        writeAgentConfig("agent1.json", Json::Value(Json::objectValue));
    }

    // An agent configuration on the scripted model with only the tools a test lists.
    void writeAgentConfig(const std::string& name, const Json::Value& extra)
    {
        Json::Value c = scriptedAgentConfig("agent-1", s_peer->url(), dir.file("workspace"));
        for (const std::string& key : extra.getMemberNames())
            c[key] = extra[key];
        ASSERT_TRUE(dir.save(name, c.toStyledString()));
    }
    // The managed agent with its file tools and its terminal.
    void writeAgentWithTools()
    {
        Json::Value terminal;
        terminal["rootDir"] = dir.file("workspace");
        terminal["allowFileTools"] = true;
        terminal["allowTerminal"] = true;
        Json::Value extra;
        extra["terminal"] = terminal;
        writeAgentConfig("agent1.json", extra);
    }
    bool online(const std::string& agentId = "agent-1")
    {
        return pumpUntil([&] { return hub().connOf(agentId) != 0; });
    }
    Json::Value managed(const std::string& name)
    {
        const Json::Value all = json(get("/api/agents"));
        for (const Json::Value& agent : all["agents"])
            if (agent["name"].asString() == name)
                return agent;
        return Json::Value();
    }
    Json::Value action(const std::string& path, int status)
    {
        const HttpTestReply answer = post(path);
        EXPECT_EQ(answer.status, status) << path << " " << answer.body;
        return json(answer);
    }
    // Bot "looker" (b1, folder "b1") of agent-1 with the tools, in space sp1 (channel ch1, bob a
    // member); space sp2 (channel ch2) is another.
    void addLooker(const std::string& toolsJson = R"(["read_file", "search_context", "terminal_run"])")
    {
        const std::string sql =
            "INSERT INTO users(id, name, role) VALUES('b1', 'looker', 'bot');"
            "INSERT INTO spaces(id, name, created_at) VALUES('sp1', 'team', 1), ('sp2', 'other', 2);"
            "INSERT INTO space_members VALUES('sp1', 'user', 'u2', 1), ('sp1', 'bot', 'b1', 2);"
            "INSERT INTO channels VALUES('ch1', 'sp1', 'general', '', 'default', 1), ('ch2', 'sp2', 'side', '', "
            "'default', 2);"
            "INSERT INTO bots(user_id, agent_id, name, dir, model, tools_json) VALUES('b1', 'agent-1', 'looker', "
            "'b1', 'm', '"
            + toolsJson + "');";
        ASSERT_EQ(dir.shell("sqlite3 data/chat.db " + qvTestShellQuote(sql)), 0);
    }
    // Bob mentions looker in ch1; returns once its chat task completed.
    void askLooker()
    {
        Json::Value message;
        message["channelId"] = "ch1";
        message["text"] = "@looker look around";
        message["mentions"][0]["kind"] = "bot";
        message["mentions"][0]["id"] = "b1";
        const HttpTestReply posted = curlFetch(url("/api/messages"),
            {"-b", "qv_user=membertoken", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                toJsonLine(message)});
        ASSERT_EQ(posted.status, 200) << posted.body;
        ASSERT_TRUE(pumpUntil([&] {
            for (const std::string& id : hub().taskRecords.order()) {
                const QvAgentTaskRecord* r = hub().taskRecords.findTask(id);
                if (r && r->origin == "chat" && r->state == "TASK_STATE_COMPLETED")
                    return true;
            }
            return false;
        }));
    }
    static Json::Value submission(const std::string& text)
    {
        Json::Value body(Json::objectValue);
        body["message"]["parts"][0]["text"] = text;
        return body;
    }
    static void script(const std::vector<QvTestLlmReply>& replies)
    {
        ASSERT_TRUE(s_peer->script(replies)) << s_peer->error();
    }
    // The content of the tool answer to that call in a recorded model request.
    static std::string toolAnswer(const QvTestLlmRequest& request, const std::string& callId)
    {
        Json::Value body;
        if (!parseJsonText(request.body, body))
            return "(unreadable request)";
        for (const Json::Value& message : body["messages"])
            if (message["role"].asString() == "tool" && message["tool_call_id"].asString() == callId)
                return message["content"].asString();
        return "(no answer to " + callId + ")";
    }
};

} // namespace

TEST(QvManagedAgentConfigPath, FirstConfigOptionAgainstTheDirectoryOrTheProgram)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string dir;
        std::string path;
    };
    const Case cases[] = {
        {{"-c", "a.json"}, "/srv/a", "/srv/a/a.json"},
        {{"-c", "a.json"}, "", "/prog/a.json"},
        {{"--config", "/etc/x.json", "-c", "y.json"}, "/srv/a", "/etc/x.json"},
        {{"-x", "-c", "y.json"}, "agents/a", "agents/a/y.json"},
        {{"-c"}, "/srv/a", "/srv/a/config.json"},
        {{}, "", "/prog/config.json"},
        {{"-c", ""}, "/srv/a", "/srv/a/config.json"},
        {{"-c", "C:/w/a.json"}, "/srv/a", "C:/w/a.json"},
        {{"-c", "\\\\host\\a.json"}, "/srv/a", "\\\\host\\a.json"},
    };
    for (const Case& c : cases) {
        QvCliServerAgentConfig entry;
        entry.args = c.args;
        entry.dir = c.dir;
        EXPECT_EQ(qvManagedAgentConfigPath(entry, "/prog"), c.path) << c.dir;
    }
}

TEST_F(QvManagedAgents, DefaultAgentStartsInProcessAndRunsATaskSentWithoutAgentId)
{
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(online()) << "agent-1 said hello over loopback";
    Json::Value status = json(get("/api/status"));
    ASSERT_EQ(status["agents"].size(), 1u);
    EXPECT_EQ(status["agents"][0]["name"].asString(), "agent-1");
    EXPECT_EQ(status["agents"][0]["state"].asString(), "running");
    EXPECT_TRUE(status["agents"][0]["running"].asBool());
    EXPECT_GT(status["agents"][0]["startTime"].asInt64(), 0);
    EXPECT_EQ(toJsonLine(status["agents"][0]["args"]), R"(["-c","agent1.json"])");
    ASSERT_EQ(status["online"].size(), 1u);
    EXPECT_EQ(status["online"][0]["agentId"].asString(), "agent-1");
    ASSERT_EQ(status["known"].size(), 1u);
    EXPECT_TRUE(status["known"][0]["online"].asBool());

    script({streamed({"done by ", "agent-1"})});
    ASSERT_TRUE(dir.save("task.json", toJsonLine(submission("hello"))));
    AsyncCommand run("curl -s -i --max-time 40 -b qv_user=admintoken -H 'Content-Type: application/json' "
                     "--data-binary @"
        + qvTestShellQuote(dir.file("task.json")) + " " + qvTestShellQuote(url("/api/tasks")));
    const HttpTestReply answer = qvParseReply(run.wait(40000));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json::Value task = json(answer);
    EXPECT_EQ(task["status"]["state"].asString(), "TASK_STATE_COMPLETED") << answer.body;
    EXPECT_NE(answer.body.find("done by agent-1"), std::string::npos);
    const std::string taskId = task["id"].asString();
    ASSERT_NE(hub().taskRecords.findTask(taskId), nullptr);
    EXPECT_EQ(hub().taskRecords.findTask(taskId)->agentId, "agent-1");
    ASSERT_EQ(s_peer->requests().size(), 1u);
    EXPECT_EQ(s_peer->requests()[0].header("authorization"), "Bearer llm-key");

    // The prompt the agent recorded for its task.
    const HttpTestReply prompt = get("/api/agent/system-prompt?taskId=" + taskId);
    ASSERT_EQ(prompt.status, 200) << prompt.body;
    EXPECT_FALSE(json(prompt)["systemPrompt"].asString().empty());
    EXPECT_TRUE(json(prompt)["tools"].isArray());

    // File operations forwarded to the agent run on its machine, inside its workspace.
    ASSERT_TRUE(dir.save("workspace/note.txt", "agent file"));
    HttpTestReply fs = get("/api/fs?agentId=agent-1&path=" + dir.file("workspace"));
    ASSERT_EQ(fs.status, 200) << fs.body;
    EXPECT_NE(fs.body.find("note.txt"), std::string::npos) << fs.body;
    fs = get("/api/fs/raw?agentId=agent-1&path=" + dir.file("workspace/note.txt"));
    ASSERT_EQ(fs.status, 200) << fs.body;
    EXPECT_EQ(fs.body, "agent file");
    EXPECT_EQ(fs.header("x-file-size"), "10");
    EXPECT_FALSE(fs.has("x-file-truncated"));
    fs = get("/api/fs/raw?agentId=agent-1&path=" + dir.file("workspace/none.txt"));
    EXPECT_EQ(fs.status, 404) << fs.body;
    EXPECT_FALSE(json(fs)["error"].asString().empty());
    EXPECT_TRUE(server->pendingFsRequests().empty());
}

TEST_F(QvManagedAgents, StartStopAndRestartRoutes)
{
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(online());
    EXPECT_EQ(get("/api/agents/stop?name=agent-1").status, 405);
    EXPECT_EQ(action("/api/agents/stop?name=agent-1", 200)["msg"].asString(), "已停止");
    ASSERT_TRUE(pumpUntil([&] { return hub().connOf("agent-1") == 0; }));
    Json::Value agent = managed("agent-1");
    EXPECT_EQ(agent["state"].asString(), "stopped");
    EXPECT_FALSE(agent["running"].asBool());
    EXPECT_GT(agent["stopTime"].asInt64(), 0);
    EXPECT_EQ(action("/api/agents/stop?name=agent-1", 400)["msg"].asString(), "未在运行");

    Json::Value reply = action("/api/agents/start?name=agent-1", 200);
    EXPECT_TRUE(reply["ok"].asBool());
    EXPECT_EQ(reply["msg"].asString(), "已启动");
    ASSERT_TRUE(online());
    EXPECT_EQ(managed("agent-1")["stopTime"].asInt64(), 0);
    reply = action("/api/agents/start?name=agent-1", 400);
    EXPECT_FALSE(reply["ok"].asBool());
    EXPECT_EQ(reply["msg"].asString(), "启动失败/已在运行");

    const uint64_t before = hub().connOf("agent-1");
    EXPECT_EQ(action("/api/agents/restart?name=agent-1", 200)["msg"].asString(), "已重启");
    ASSERT_TRUE(pumpUntil([&] { return hub().connOf("agent-1") != 0 && hub().connOf("agent-1") != before; }));
    EXPECT_EQ(managed("agent-1")["state"].asString(), "running");

    const HttpTestReply named = post("/api/agents/start", R"({"name": "agent-1"})");
    EXPECT_EQ(named.status, 400);
    EXPECT_EQ(json(named)["msg"].asString(), "缺少 name") << "the name is read from the query only";
    EXPECT_EQ(action("/api/agents/restart?name=nobody", 400)["msg"].asString(), "重启失败");
    EXPECT_EQ(action("/api/agents/start?name=nobody", 400)["msg"].asString(), "启动失败/已在运行");
    const Json::Value agents = json(get("/api/agents"));
    ASSERT_EQ(agents["online"].size(), 1u);
    EXPECT_EQ(agents["online"][0]["agentId"].asString(), "agent-1");
}

TEST_F(QvManagedAgents, AgentIdOfTheFileWinsOverTheManagedName)
{
    Json::Value extra;
    extra["server"]["agentId"] = "file-id";
    writeAgentConfig("agent1.json", extra);
    config.agents[0].enabled = false;
    ASSERT_TRUE(startServer());
    EXPECT_EQ(managed("agent-1")["state"].asString(), "stopped") << "a disabled agent waits for the start route";
    action("/api/agents/start?name=agent-1", 200);
    ASSERT_TRUE(online("file-id"));
    EXPECT_EQ(hub().connOf("agent-1"), 0u);
}

TEST_F(QvManagedAgents, AgentsStartInNameOrderWhereTheLaterOfTwoEntriesOfANameWins)
{
    // Each reading of the wall clock moves it on, so a later start has a later start time. The
    // count lives as long as the server, which reads it until it is gone.
    clock.wallMs = [wall = std::make_shared<std::atomic<int64_t>>(1000)] { return ++*wall; };
    QvCliServerAgentConfig entry = config.agents[0];
    config.agents.clear();
    for (const char* name : {"b", "a", "c", "b"}) {
        entry.name = name;
        config.agents.push_back(entry);
    }
    config.agents[0].args = {"-c", "missing.json"};
    config.agents[2].enabled = false;
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(online("a"));
    ASSERT_TRUE(online("b")) << "the second entry of b, whose configuration exists, is the one kept";

    const Json::Value agents = json(get("/api/agents"))["agents"];
    ASSERT_EQ(agents.size(), 3u) << agents;
    const char* const names[] = {"a", "b", "c"};
    for (Json::ArrayIndex i = 0; i < 3; ++i)
        EXPECT_EQ(agents[i]["name"].asString(), names[i]);
    EXPECT_EQ(toJsonLine(agents[1]["args"]), R"(["-c","agent1.json"])");
    EXPECT_EQ(agents[1]["logLines"].asInt(), 0) << "the entry that would fail never started";
    EXPECT_LT(agents[0]["startTime"].asInt64(), agents[1]["startTime"].asInt64()) << "a starts before b";
    EXPECT_EQ(agents[2]["state"].asString(), "stopped");
    EXPECT_EQ(agents[2]["startTime"].asInt64(), 0) << "a disabled agent is not started";
    EXPECT_EQ(hub().connOf("c"), 0u);
}

TEST_F(QvManagedAgents, AHubPortInUseFailsTheStartBeforeAnyAgentOrPageIsServed)
{
    QvTestListener taken;
    config.hubPort = taken.port();
    server = std::make_unique<QvAgentHttpServer>();
    std::string err;
    ASSERT_TRUE(server->init(config, err)) << err;
    QvTestLogSink log;
    EXPECT_FALSE(server->start(err));
    EXPECT_EQ(
        err, "控制面监听失败: 127.0.0.1:" + std::to_string(taken.port()) + " (端口被占用, 或 bind 地址不属于本机网卡)");
    EXPECT_TRUE(log.holds(err));
    EXPECT_FALSE(log.holds("agent 启动")) << "the enabled agent-1 is not spawned";
    EXPECT_FALSE(hub().isListening());
    EXPECT_EQ(server->httpListenPort(), 0) << "the front end never listened";
}

TEST_F(QvManagedAgents, FailedStartsAreKeptAsLogLinesBesideTheTailOfTheAgentLog)
{
    config.agents[0].args = {"-c", "missing\r\n\r\nsecond.json"};
    config.logFile = dir.file("logs");
    std::filesystem::create_directories(dir.file("logs"));
    std::string log;
    for (int i = 0; i < 6000; ++i)
        log += "file line " + std::to_string(i) + "\n";
    ASSERT_TRUE(dir.save("logs/Agent.log", log));
    ASSERT_TRUE(startServer());

    Json::Value agent = managed("agent-1");
    EXPECT_EQ(agent["state"].asString(), "stopped");
    EXPECT_EQ(agent["logLines"].asInt(), 2) << "one line per line of the text, without blank ones";
    HttpTestReply logs = get("/api/agents/logs?name=agent-1&lines=3");
    ASSERT_EQ(logs.status, 200);
    EXPECT_EQ(logs.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(logs.body,
        "[error] 启动失败: 配置文件不存在或无法打开: " + dir.path()
            + "/missing\nsecond.json\nfile line 5997\nfile line 5998\nfile line 5999\n");
    EXPECT_EQ(action("/api/agents/start?name=agent-1", 400)["msg"].asString(), "启动失败/已在运行");

    for (int i = 0; i < 125; ++i)
        server->spawnAgent("agent-1");
    EXPECT_EQ(managed("agent-1")["logLines"].asInt(), 200);

    struct Case
    {
        const char* lines;
        size_t count;
    };
    const Case cases[] = {{"0", 400}, {"-5", 400}, {"many", 400}, {"", 400}, {"7x", 14}, {"99999", 5200}};
    for (const Case& c : cases) {
        logs = get(std::string("/api/agents/logs?name=agent-1&lines=") + c.lines);
        ASSERT_EQ(logs.status, 200) << c.lines;
        EXPECT_EQ(size_t(std::count(logs.body.begin(), logs.body.end(), '\n')), c.count) << c.lines;
        EXPECT_EQ(logs.body.substr(logs.body.size() - 15), "file line 5999\n") << c.lines;
    }
    logs = get("/api/agents/logs?name=nobody");
    EXPECT_EQ(logs.status, 404);
    EXPECT_EQ(json(logs)["error"].asString(), "no such agent");
}

TEST_F(QvManagedAgents, AnAgentWhoseThreadFailedShowsFailed)
{
    // The configuration comes through a FIFO: readable when the start checks it, garbage when the
    // agent's thread reads it again.
    const std::string fifo = dir.file("agent-fifo.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    config.agents[0].args = {"-c", fifo};
    config.agents[0].enabled = false;
    ASSERT_TRUE(startServer());
    {
        AsyncCommand good("cat " + qvTestShellQuote(dir.file("agent1.json")) + " > " + qvTestShellQuote(fifo));
        ASSERT_TRUE(server->spawnAgent("agent-1"));
        good.wait();
    }
    AsyncCommand bad("printf 'not json' > " + qvTestShellQuote(fifo));
    bad.wait();
    ASSERT_TRUE(pumpUntil([&] { return managed("agent-1")["state"].asString() == "failed"; }));
    const Json::Value agent = managed("agent-1");
    EXPECT_FALSE(agent["running"].asBool());
    EXPECT_EQ(agent["error"].asString().rfind("读配置失败: 配置文件 JSON 解析失败", 0), 0u) << agent["error"];
    EXPECT_EQ(hub().connOf("agent-1"), 0u);
    // A failed agent may be started again; it stops like any other.
    EXPECT_TRUE(server->stopAgent("agent-1"));
    EXPECT_EQ(managed("agent-1")["state"].asString(), "stopped");
}

TEST_F(QvManagedAgents, ServerToolsAnswerAModelTurnWithWhatTheCallingUserMaySee)
{
    config.agents[0].tools = {"server_agents", "server_task_query"};
    serverTools = true;
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(online());
    ASSERT_EQ(dir.shell("sqlite3 data/chat.db \"INSERT INTO users(id, name, role) VALUES('u3', 'cy', 'member')\""), 0);
    Json::Value foreign = submission("someone else's");
    foreign["submitter"] = "u3";
    hub().taskRecords.recordCreate("t-foreign", "agent-1", foreign, "user", "");

    const auto turn = [&](const std::string& submitter) {
        s_peer->reset();
        script({answer("",
                    {{"c1", "server_agents", "{}"}, {"c2", "server_task_query", R"({"limit": 5})"},
                        {"c3", "server_task_query", R"({"task_id": "t-foreign", "limit": 1})"}}),
            streamed({"checked"})});
        Json::Value body = submission("look around");
        body["submitter"] = submitter;
        Json::Value out;
        std::string err;
        EXPECT_EQ(server->submitTask(body, nullptr, out, err, "user", "", ""), 202) << err;
        const std::string id = out["id"].asString();
        EXPECT_TRUE(pumpUntil([&] {
            const QvAgentTaskRecord* r = hub().taskRecords.findTask(id);
            return r && r->state == "TASK_STATE_COMPLETED";
        })) << id;
        const std::vector<QvTestLlmRequest> sent = s_peer->requests();
        EXPECT_EQ(sent.size(), 2u);
        return std::make_pair(id, sent.size() == 2 ? sent[1] : QvTestLlmRequest());
    };

    const auto [adminTask, adminTurn] = turn("u1");
    Json::Value agents;
    ASSERT_TRUE(parseJsonText(toolAnswer(adminTurn, "c1"), agents)) << toolAnswer(adminTurn, "c1");
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0]["agentId"].asString(), "agent-1");
    Json::Value list;
    ASSERT_TRUE(parseJsonText(toolAnswer(adminTurn, "c2"), list)) << toolAnswer(adminTurn, "c2");
    ASSERT_EQ(list.size(), 2u) << "an administrator sees every task";
    EXPECT_EQ(list[0]["id"].asString(), adminTask);
    EXPECT_EQ(list[1]["id"].asString(), "t-foreign");
    Json::Value one;
    ASSERT_TRUE(parseJsonText(toolAnswer(adminTurn, "c3"), one)) << toolAnswer(adminTurn, "c3");
    EXPECT_EQ(one["id"].asString(), "t-foreign");
    EXPECT_NE(toolAnswer(adminTurn, "c3").find("\n"), std::string::npos) << "styled, over several lines";

    const auto [memberTask, memberTurn] = turn("u2");
    ASSERT_TRUE(parseJsonText(toolAnswer(memberTurn, "c2"), list)) << toolAnswer(memberTurn, "c2");
    ASSERT_EQ(list.size(), 1u) << "a member sees only their own tasks";
    EXPECT_EQ(list[0]["id"].asString(), memberTask);
    EXPECT_NE(toolAnswer(memberTurn, "c3").find("没有这个任务: t-foreign"), std::string::npos)
        << toolAnswer(memberTurn, "c3");
}

// An agent in the server's process runs on the server's machine: its tools are refused the
// server's configuration (the hub token), its TLS key and its stores, by name and through a link,
// while other files outside the workspace stay readable.
TEST_F(QvManagedAgents, ToolsOfAnInProcessAgentNeverReachTheServersSecrets)
{
    writeAgentWithTools();
    std::filesystem::create_directories(dir.file("certs"));
    ASSERT_TRUE(dir.save("certs/server.key", "key-secret"));
    ASSERT_TRUE(dir.save("certs/server.crt", "cert-of-the-server"));
    ASSERT_TRUE(dir.save("other.txt", "plain outside"));
    std::filesystem::create_directories(dir.file("data/logs"));
    std::filesystem::create_directories(dir.file("data/spaces/ch2"));
    ASSERT_TRUE(dir.save("data/logs/Agent.log", "key-secret in a log line"));
    ASSERT_TRUE(dir.save("data/spaces/ch2/notes.txt", "key-secret of a channel"));
    ASSERT_EQ(::symlink(dir.file("config.json").c_str(), dir.file("workspace/link.json").c_str()), 0);
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(online());
    ASSERT_EQ(config.sslKey, dir.file("certs/server.key"));
    // The agent's hello is on record once its due save has run.
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(dir.file("data/agents.json")); }));

    const std::vector<std::string> secrets = {dir.file("config.json"), "../certs/server.key", "link.json",
        dir.file("data/chat.db"), dir.file("data/chat.db-wal"), dir.file("data/tasks.db"), dir.file("data/agents.json"),
        "../data/logs/Agent.log", dir.file("data/spaces/ch2/notes.txt"), dir.file("certs/server.crt")};
    std::vector<std::vector<std::string>> calls;
    for (size_t i = 0; i < secrets.size(); ++i) {
        const std::string path = secrets[i][0] == '/' ? secrets[i] : dir.file("workspace/" + secrets[i]);
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        Json::Value args;
        args["path"] = secrets[i];
        calls.push_back({"r" + std::to_string(i), "read_file", toJsonLine(args)});
    }
    Json::Value shell;
    shell["command"] = "cat ../config.json link.json";
    calls.push_back({"sh", "terminal_run", toJsonLine(shell)});
    calls.push_back({"plain", "read_file", R"({"path": "../other.txt"})"});
    calls.push_back({"search", "search_context", R"({"pattern": "secret", "path": ".."})"});
    script({answer("", calls), streamed({"checked"})});
    Json::Value out;
    std::string err;
    ASSERT_EQ(server->submitTask(submission("read the secrets"), nullptr, out, err, "user", "", ""), 202) << err;
    ASSERT_TRUE(pumpUntil([&] {
        const QvAgentTaskRecord* r = hub().taskRecords.findTask(out["id"].asString());
        return r && r->state == "TASK_STATE_COMPLETED";
    }));
    const std::vector<QvTestLlmRequest> sent = s_peer->requests();
    ASSERT_EQ(sent.size(), 2u);
    for (size_t i = 0; i < secrets.size(); ++i) {
        const std::string text = toolAnswer(sent[1], "r" + std::to_string(i));
        EXPECT_NE(text.find("该区域不允许此操作"), std::string::npos) << secrets[i] << ": " << text;
        EXPECT_EQ(text.find("hub-secret"), std::string::npos) << secrets[i];
        EXPECT_EQ(text.find("key-secret"), std::string::npos) << secrets[i];
    }
    const std::string shellText = toolAnswer(sent[1], "sh");
    EXPECT_NE(shellText.find("不能读取受保护的路径"), std::string::npos) << shellText;
    EXPECT_EQ(shellText.find("hub-secret"), std::string::npos) << shellText;
    EXPECT_NE(toolAnswer(sent[1], "plain").find("plain outside"), std::string::npos) << toolAnswer(sent[1], "plain");
    const std::string found = toolAnswer(sent[1], "search");
    EXPECT_EQ(found.find("key-secret"), std::string::npos) << found;
    EXPECT_EQ(found.find("hub-secret"), std::string::npos) << found;
}

TEST_F(QvManagedAgents, AChatTaskOfAnInProcessBotReadsItsOwnChannelSpaceAndNoOtherServerData)
{
    writeAgentWithTools();
    std::filesystem::create_directories(dir.file("workspace/b1"));
    std::filesystem::create_directories(dir.file("certs"));
    ASSERT_TRUE(dir.save("certs/server.key", "key-secret"));
    std::filesystem::create_directories(dir.file("data/logs"));
    ASSERT_TRUE(dir.save("data/logs/Server.log", "log-secret channel-in-log"));
    std::filesystem::create_directories(dir.file("data/spaces/ch1"));
    std::filesystem::create_directories(dir.file("data/spaces/ch2"));
    ASSERT_TRUE(dir.save("data/spaces/ch1/notes.txt", "own-channel-notes"));
    ASSERT_TRUE(dir.save("data/spaces/ch2/secret.txt", "other-channel-secret"));
    ASSERT_EQ(::symlink(dir.file("data/spaces/ch2/secret.txt").c_str(), dir.file("workspace/b1/other").c_str()), 0);
    ASSERT_EQ(::symlink("../ch2/secret.txt", dir.file("data/spaces/ch1/peek").c_str()), 0);
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(online());
    addLooker();

    const std::string own = dir.file("data/spaces/ch1/notes.txt");
    const std::vector<std::string> refused = {dir.file("data/spaces/ch2/secret.txt"),
        "../../data/spaces/ch2/secret.txt", "../../data/spaces/ch1/../ch2/secret.txt", "other",
        dir.file("data/spaces/ch1/peek"), dir.file("data/logs/Server.log"), dir.file("data/chat.db"),
        "../../config.json", dir.file("certs/server.key")};
    std::vector<std::vector<std::string>> calls;
    for (size_t i = 0; i < refused.size(); ++i) {
        Json::Value args;
        args["path"] = refused[i];
        calls.push_back({"r" + std::to_string(i), "read_file", toJsonLine(args)});
    }
    Json::Value args;
    args["path"] = own;
    calls.push_back({"own", "read_file", toJsonLine(args)});
    // Through the channel's own space, which holds a link to another's file.
    Json::Value search;
    search["pattern"] = "channel-";
    search["path"] = dir.file("data/spaces/ch1");
    calls.push_back({"search", "search_context", toJsonLine(search)});
    const std::string commands[] = {"cat ../../data/spaces/ch2/secret.txt", "cat " + own,
        "cp \"$(command -v cat)\" kitty && ./kitty ../../data/logs/Server.log",
        "grep -rhR channel- " + dir.file("data/spaces/ch1") + " 2>/dev/null; echo done"};
    for (size_t i = 0; i < std::size(commands); ++i) {
        Json::Value shell;
        shell["command"] = commands[i];
        calls.push_back({"sh" + std::to_string(i), "terminal_run", toJsonLine(shell)});
    }
    script({answer("", calls), streamed({"checked"})});

    ASSERT_NO_FATAL_FAILURE(askLooker());
    const std::vector<QvTestLlmRequest> sent = s_peer->requests();
    ASSERT_EQ(sent.size(), 2u);
    const std::string walk = toolAnswer(sent[1], "sh3");
    for (const std::vector<std::string>& call : calls) {
        const std::string text = toolAnswer(sent[1], call[0]);
        // The programs' own reads are held by the kernel, where it offers Landlock.
        if (call[0] == "sh3" && !qvLandlockAvailable())
            continue;
        for (const char* leak : {"other-channel-secret", "log-secret", "hub-secret", "key-secret"})
            EXPECT_EQ(text.find(leak), std::string::npos) << call[0] << ": " << text;
    }
    for (size_t i = 0; i < refused.size(); ++i) {
        const std::string text = toolAnswer(sent[1], "r" + std::to_string(i));
        EXPECT_NE(text.find("该区域不允许此操作"), std::string::npos) << refused[i] << ": " << text;
    }
    EXPECT_NE(toolAnswer(sent[1], "own").find("own-channel-notes"), std::string::npos) << toolAnswer(sent[1], "own");
    EXPECT_NE(toolAnswer(sent[1], "search").find("own-channel-notes"), std::string::npos)
        << toolAnswer(sent[1], "search");
    EXPECT_NE(toolAnswer(sent[1], "sh0").find("不能读取受保护的路径"), std::string::npos) << toolAnswer(sent[1], "sh0");
    EXPECT_NE(toolAnswer(sent[1], "sh1").find("own-channel-notes"), std::string::npos) << toolAnswer(sent[1], "sh1");
    EXPECT_NE(toolAnswer(sent[1], "sh2").find("不能读取受保护的路径"), std::string::npos) << toolAnswer(sent[1], "sh2");
    EXPECT_NE(walk.find("own-channel-notes"), std::string::npos) << walk;
    EXPECT_NE(walk.find("done"), std::string::npos) << walk;
}

TEST_F(QvManagedAgents, DestroyingTheServerStopsOneAgentCompletelyBeforeTheNextIsAskedToStop)
{
    QvCliServerAgentConfig entry = config.agents[0];
    config.agents.clear();
    for (const char* name : {"b", "a"}) {
        entry.name = name;
        config.agents.push_back(entry);
    }
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(online("a"));
    ASSERT_TRUE(online("b"));
    QvInprocCli* first = server->managedAgentThread("a");
    QvInprocCli* second = server->managedAgentThread("b");
    ASSERT_TRUE(first && second);

    // Each thread's end is seen on that thread, as it ends: what the other one was doing then.
    std::mutex mutex;
    std::vector<std::string> ends;
    bool secondAskedBeforeFirstEnded = true;
    connect(
        &first->finished,
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            ends.push_back("a");
            secondAskedBeforeFirstEnded = second->isRequestInterruption();
        },
        Qv::Direct);
    connect(
        &second->finished,
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            ends.push_back("b");
        },
        Qv::Direct);
    server.reset();
    EXPECT_EQ(ends, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(secondAskedBeforeFirstEnded) << "b is asked to stop only once a has ended";
}

// Another program's configuration of the same user (a co-hosted worker's, with its hub token)
// lies beyond everything a chat task of the server's own bot may read: the tool, the terminal and,
// where the kernel offers Landlock, the programs themselves are refused it. The bot's folder is
// made with its first task.
TEST_F(QvManagedAgents, AChatTaskOfAnInProcessBotReadsNoFileOfTheServerUserBeyondItsPlaces)
{
    writeAgentWithTools();
    std::filesystem::create_directories(dir.file("elsewhere/qvworker"));
    ASSERT_TRUE(dir.save("elsewhere/qvworker/config.json", R"({"server": {"token": "worker-hub-token"}})"));
    std::filesystem::create_directories(dir.file("data/spaces/ch2"));
    ASSERT_TRUE(dir.save("data/spaces/ch2/secret.txt", "other-channel-secret"));
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(online());
    addLooker();
    const std::string worker = dir.file("elsewhere/qvworker/config.json");
    const std::string shell[][2] = {
        {"cat", "cat " + worker},
        {"py", "/usr/bin/python3 -c \"print(open('" + worker + "').read())\""},
        {"pylist", "/usr/bin/python3 -c \"import os; print(os.listdir('" + dir.file("elsewhere/qvworker") + "'))\""},
        {"glob", "for f in " + dir.file("data/spaces/ch2") + "/*; do echo \"[$f]\"; done"},
        {"pwd", "pwd"},
    };
    std::vector<std::vector<std::string>> calls;
    Json::Value read;
    read["path"] = worker;
    calls.push_back({"read", "read_file", toJsonLine(read)});
    for (const auto& [id, command] : shell) {
        Json::Value args;
        args["command"] = command;
        calls.push_back({id, "terminal_run", toJsonLine(args)});
    }
    script({answer("", calls), streamed({"checked"})});
    ASSERT_NO_FATAL_FAILURE(askLooker());
    const std::vector<QvTestLlmRequest> sent = s_peer->requests();
    ASSERT_EQ(sent.size(), 2u);
    for (const std::vector<std::string>& call : calls) {
        const std::string text = toolAnswer(sent[1], call[0]);
        if ((call[0] == "py" || call[0] == "pylist") && !qvLandlockAvailable())
            continue;
        for (const char* leak : {"worker-hub-token", "secret.txt"})
            EXPECT_EQ(text.find(leak), std::string::npos) << call[0] << ": " << text;
    }
    const std::string readText = toolAnswer(sent[1], "read");
    EXPECT_NE(readText.find("该区域不允许此操作"), std::string::npos) << readText;
    const std::string catText = toolAnswer(sent[1], "cat");
    EXPECT_NE(catText.find("不能读取允许范围以外的路径"), std::string::npos) << catText;
    if (qvLandlockAvailable()) {
        EXPECT_NE(toolAnswer(sent[1], "py").find("PermissionError"), std::string::npos) << toolAnswer(sent[1], "py");
        EXPECT_NE(toolAnswer(sent[1], "pylist").find("PermissionError"), std::string::npos)
            << toolAnswer(sent[1], "pylist");
    }
    // A secret folder's names stay unknown: the pattern is left as written.
    EXPECT_NE(toolAnswer(sent[1], "glob").find("[" + dir.file("data/spaces/ch2") + "/*]"), std::string::npos)
        << toolAnswer(sent[1], "glob");
    EXPECT_NE(toolAnswer(sent[1], "pwd").find(dir.file("workspace/b1")), std::string::npos)
        << toolAnswer(sent[1], "pwd");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("workspace/b1")));
}

// The agent's MCP server runs as its terminal's programs do: without new privileges, in the
// kernel's sandbox, refused the server's data; its tools are listed with the agent's.
TEST_F(QvManagedAgents, AnInProcessAgentsMcpServerRunsConfined)
{
    const std::string node = "/usr/bin/node";
    if (!std::filesystem::exists(node))
        GTEST_SKIP() << "node is not installed";
    Json::Value terminal;
    terminal["rootDir"] = dir.file("workspace");
    terminal["allowFileTools"] = true;
    terminal["allowTerminal"] = true;
    terminal["trustedDirs"].append(std::string(QV_TEST_PEERS));
    Json::Value server;
    server["name"] = "files";
    server["transport"] = "stdio";
    server["command"] = node;
    server["args"].append(std::string(QV_TEST_PEERS "/mcp_peer.js"));
    server["args"].append("--tools");
    server["args"].append("read");
    Json::Value extra;
    extra["terminal"] = terminal;
    extra["mcp"]["enabled"] = true;
    extra["mcp"]["servers"].append(server);
    writeAgentConfig("agent1.json", extra);
    std::filesystem::create_directories(dir.file("data/spaces/ch2"));
    ASSERT_TRUE(dir.save("data/spaces/ch2/secret.txt", "other-channel-secret"));
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(online());
    ASSERT_TRUE(pumpUntil([&] {
        for (const Json::Value& agent : hub().onlineAgentsJson())
            for (const Json::Value& tool : agent["tools"])
                if (tool.asString() == "peer__read")
                    return true;
        return false;
    })) << toJsonLine(hub().onlineAgentsJson());
    addLooker(R"(["read_file"])");
    Json::Value other;
    other["path"] = dir.file("data/spaces/ch2/secret.txt");
    script({answer("",
                {{"status", "peer__read", R"({"path": "/proc/self/status"})"},
                    {"other", "peer__read", toJsonLine(other)}}),
        streamed({"checked"})});
    ASSERT_NO_FATAL_FAILURE(askLooker());
    const std::vector<QvTestLlmRequest> sent = s_peer->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(toolAnswer(sent[1], "status").find("NoNewPrivs:\t1"), std::string::npos) << toolAnswer(sent[1], "status");
    if (qvLandlockAvailable()) {
        EXPECT_NE(toolAnswer(sent[1], "other").find("read failed: EACCES"), std::string::npos)
            << toolAnswer(sent[1], "other");
    }
    EXPECT_EQ(toolAnswer(sent[1], "other").find("other-channel-secret"), std::string::npos);
}
