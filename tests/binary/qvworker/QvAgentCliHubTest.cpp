// The agent host over a fake hub on loopback, against the scripted chat-completions endpoint:
// the hello built from the configuration, submitted tasks with their events, end results and
// heartbeats, and the server's cancel, reset, input, interrupt and file requests.
#include "AgentCliHubSupport.h"

#include "QvCore/QvDir.h"
#include "binary/qvworker/QvAgentHubPacket.h"
#include "binary/qvworker/QvHubLink.h"
#include "binary/qvworker/QvNodeLink.h"
#include "tests/binary/qvworker/QvFakeHub.h"
#include "tests/binary/qvworker/QvFakeNode.h"
#include "tests/common/QvTestFile.h"
#include "tests/common/QvTestLogSink.h"

#include <algorithm>
#include <map>

using namespace AgentCliReplies;

namespace {

// A verify command that holds its task busy until the test creates the file.
std::string waitFor(const std::string& file) { return "while [ ! -e " + file + " ]; do sleep 0.02; done"; }

// A request whose task stays busy in its verify command until the file exists.
Json::Value held(const std::string& text, const std::string& file)
{
    Json::Value request;
    request["prompt"] = text;
    request["verify_cmd"] = waitFor(file);
    return request;
}

} // namespace

class QvAgentCliHubTest : public AgentCliHubFixture
{};

// The hello carries the agent's identity, model windows and nodes; a submitted task sends its
// events under its id (the system prompt first), the heartbeats follow its busy state, and its one
// end result reaches the hub.
TEST_F(QvAgentCliHubTest, SubmittedTaskRunsToItsEndResult)
{
    config.models = {{"m", s_peer->url(), "secret-key", 100000}, {"small", s_peer->url(), "k", 4000},
        {"unsized", s_peer->url(), "k", 0}};
    onlineHost();
    QvHubPackHello* hello = hub.wait<QvHubPackHello>();
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->agentId, "qvworker");
    EXPECT_EQ(hello->name, "qvworker");
    EXPECT_EQ(hello->rootDir, root.path());
    EXPECT_EQ(hello->project, root.path());
    EXPECT_EQ(hello->modelName, "m");
    EXPECT_EQ(hello->contextWindow, 100000);
    EXPECT_EQ(hello->modelWindowsJson, R"({"m":100000,"small":4000})");
    EXPECT_EQ(hello->nodesJson, "[]");

    script({streamed({"do", "ne"})});
    hubSubmit("t1", held("hi", "go"));
    ASSERT_TRUE(heartbeatSays(true, "t1"));
    EXPECT_EQ(host->hubTaskId, "t1");
    root.save("go", "");
    const Json::Value result = endOf("t1");
    EXPECT_EQ(result["status"].asString(), "success");
    EXPECT_EQ(result["agent_reply"].asString(), "done");
    EXPECT_TRUE(heartbeatSays(false, ""));
    EXPECT_EQ(host->hubTaskId, "");
    ASSERT_TRUE(qvTestSettle());
    EXPECT_EQ(endsOf("t1").size(), 1u);

    // The hub sees what the host's hook saw, after the system prompt that only the hub gets; the
    // end goes to the hub as the end result, not as an event.
    std::vector<std::string> expected{"system_prompt"};
    for (const Event& e : events)
        if (e.type != "task_end")
            expected.push_back(e.type);
    EXPECT_EQ(hubEventTypes("t1"), expected);
    EXPECT_EQ(expected[1], "task_start");
    const Json::Value systemPrompt = hubEvent("t1", "system_prompt");
    EXPECT_FALSE(systemPrompt["text"].asString().empty());
    EXPECT_TRUE(systemPrompt["tools"].isArray());
}

// Without a server host there is no link and no hub traffic; an agent id of its own goes into
// the hello, and a configuration without sized models says so.
TEST_F(QvAgentCliHubTest, LinkFollowsTheServerSettings)
{
    makeHost();
    host->startServerLink();
    EXPECT_EQ(host->hubLink, nullptr);
    EXPECT_FALSE(host->hubOnline());
    host->syncHubState();

    config.models = {{"m", s_peer->url(), "secret-key", 0}};
    config.serverAgentId = "agent-7";
    config.agentName = "named";
    onlineHost();
    QvHubPackHello* hello = hub.wait<QvHubPackHello>();
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->agentId, "agent-7");
    EXPECT_EQ(hello->name, "named");
    EXPECT_EQ(hello->modelWindowsJson, "{}");
    EXPECT_EQ(host->hubLink->config().contextWindow, 0);
}

// The host says when the hub accepts it and why it is not available when the hub refuses it.
TEST_F(QvAgentCliHubTest, StateChangesAreLogged)
{
    QvTestLogSink sink;
    onlineHost();
    EXPECT_TRUE(sink.holds("控制面就绪(受 server 调度): 127.0.0.1:" + std::to_string(hub.port())));
    hub.drop();
    ASSERT_TRUE(hub.wait<QvHubPackHello>(2, 30000));
    hub.ack(false, true, "不认识这个 agent");
    EXPECT_TRUE(pumpUntil([&] { return sink.holds("控制面不可用: 不认识这个 agent"); }));
    EXPECT_FALSE(host->hubOnline());
}

// A request refused at admission goes back as that task's end result, and the hub task id
// returns to the one before it.
TEST_F(QvAgentCliHubTest, RefusalIsTheEndResultAndRestoresTheTaskId)
{
    onlineHost();
    host->hubTaskId = "before";
    Json::Value request = prompt("hi");
    request["model"] = "nope";
    hubSubmit("t1", request);
    const Json::Value result = endOf("t1");
    EXPECT_EQ(result["error"].asString(), "模型不在 llm.models 配置中: nope");
    EXPECT_EQ(host->hubTaskId, "before");
}

// Cancels find the waiting request first, then the task object; a cancel for a task that has
// ended finds nothing; an empty id takes the first waiting request, else the first task object
// with a task.
TEST_F(QvAgentCliHubTest, CancelReachesWaitingAndRunningTasks)
{
    config.taskQueues = 1;
    config.taskMaxPending = 2;
    onlineHost();
    script({answer("one"), answer("three")});
    hubSubmit("t1", held("one", "go1"));
    hubSubmit("t2", prompt("two"));
    hubSubmit("t3", held("three", "go3"));
    ASSERT_TRUE(pumpUntil([&] { return host->queue.size() == 2; }));
    ASSERT_TRUE(pumpUntil([&] { return taskOf("t1") && taskOf("t1")->verifyRunning; }));

    QvHubPackTaskCancel cancel;
    cancel.taskId = "t2";
    hub.send(cancel);
    Json::Value result = endOf("t2");
    EXPECT_EQ(result["status"].asString(), "cancelled");
    EXPECT_EQ(result["error"].asString(), "任务在排队中被取消");
    EXPECT_EQ(result["verify_rounds"].asInt(), 0);
    EXPECT_EQ(result["agent_reply"].asString(), "");
    EXPECT_TRUE(endsOf("t1").empty());

    cancel.taskId = "t1";
    hub.send(cancel);
    result = endOf("t1");
    EXPECT_EQ(result["status"].asString(), "cancelled");
    EXPECT_EQ(result["error"].asString(), "任务已被 server 取消");
    // The queue moves on: t3 runs and holds in its verify command.
    ASSERT_TRUE(pumpUntil([&] { return taskOf("t3") && taskOf("t3")->verifyRunning; }));
    hub.send(cancel);
    ASSERT_TRUE(qvTestSettle());
    EXPECT_EQ(endsOf("t1").size(), 1u);

    cancel.taskId = "";
    hub.send(cancel);
    result = endOf("t3");
    EXPECT_EQ(result["error"].asString(), "任务已被 server 取消");
    EXPECT_TRUE(heartbeatSays(false, ""));
}

// Reset "task" answers the waiting requests in queue order before the running task is cancelled
// with the same text; any other reset clears the histories and cancels nothing.
TEST_F(QvAgentCliHubTest, ResetCancelsEverythingOrClearsHistories)
{
    config.taskQueues = 1;
    config.taskMaxPending = 2;
    onlineHost();
    script({answer("one"), answer("two")});
    hubSubmit("t1", held("one", "go"));
    hubSubmit("w1", prompt("a"));
    hubSubmit("w2", prompt("b"));
    ASSERT_TRUE(pumpUntil([&] { return host->queue.size() == 2 && taskOf("t1") && taskOf("t1")->verifyRunning; }));

    QvHubPackReset reset;
    reset.what = "";
    hub.send(reset);
    ASSERT_TRUE(pumpUntil([&] { return taskOf("t1") && taskOf("t1")->history.empty(); }));
    EXPECT_TRUE(taskOf("t1")->busy.load());
    EXPECT_EQ(host->queue.size(), 2u);

    reset.what = "task";
    hub.send(reset);
    ASSERT_TRUE(pumpUntil([&] { return hub.all<QvHubPackTaskEnd>().size() == 3; }));
    std::vector<std::string> order;
    for (QvHubPackTaskEnd* end : hub.all<QvHubPackTaskEnd>()) {
        order.push_back(end->taskId);
        const Json::Value result = hubPayload(end->result, end->enc);
        EXPECT_EQ(result["status"].asString(), "cancelled");
        EXPECT_EQ(result["error"].asString(), "任务已被 server 重置");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"w1", "w2", "t1"}));
    ASSERT_TRUE(qvTestSettle());
    EXPECT_TRUE(host->queue.empty());
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_FALSE(host->cancelTask("again"));
}

// Input reaches the busy task of its id and joins its next turn; input for any other id goes back
// to the server as a miss.
TEST_F(QvAgentCliHubTest, InputJoinsTheRunOrGoesBack)
{
    onlineHost();
    script({answer("first"), answer("second")});
    Json::Value request = prompt("go");
    request["verify_cmd"] = waitFor("go")
        + "; n=$(cat count 2>/dev/null || echo 0); n=$((n+1)); echo $n > count; "
          "[ $n -ge 2 ]";
    hubSubmit("t1", request);
    ASSERT_TRUE(pumpUntil([&] { return taskOf("t1") && taskOf("t1")->verifyRunning; }));
    QvTestLogSink sink;
    QvHubPackTaskInput input;
    input.taskId = "elsewhere";
    input.text = "hello?";
    hub.send(input);
    QvHubPackTaskInputMiss* miss = hub.wait<QvHubPackTaskInputMiss>();
    ASSERT_NE(miss, nullptr);
    EXPECT_EQ(miss->taskId, "elsewhere");
    EXPECT_EQ(miss->text, "hello?");
    EXPECT_TRUE(sink.holds("taskInput 未命中在跑任务, 回传 server 补提交: elsewhere"));

    input.taskId = "t1";
    input.text = "also check the docs";
    hub.send(input);
    ASSERT_TRUE(qvTestSettle());
    root.save("go", "");
    EXPECT_EQ(endOf("t1")["status"].asString(), "success");
    EXPECT_EQ(hub.all<QvHubPackTaskInputMiss>().size(), 1u);
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    const std::string text = lastUserText(requests[1]);
    EXPECT_NE(text.find("also check the docs"), std::string::npos) << text;
}

// An interrupt abandons the turn in progress and sends the reason as the next request; one for a
// task that does not run is only logged.
TEST_F(QvAgentCliHubTest, InterruptTurnsTheRunToTheReason)
{
    onlineHost();
    QvTestLlmReply hanging = streamed({"thinking about it"});
    hanging.end = "hang";
    script({hanging, answer("stopped")});
    hubSubmit("t1", prompt("go"));
    ASSERT_TRUE(pumpUntil([&] { return !eventsOf("reply").empty(); }));
    QvTestLogSink sink;
    QvHubPackTaskInterrupt interrupt;
    interrupt.taskId = "other";
    interrupt.reason = "no";
    hub.send(interrupt);
    ASSERT_TRUE(pumpUntil([&] { return sink.holds("taskInterrupt 未命中在跑任务: other"); }));
    interrupt.taskId = "t1";
    interrupt.reason = "stop now";
    hub.send(interrupt);
    const Json::Value result = endOf("t1");
    EXPECT_EQ(result["status"].asString(), "success");
    EXPECT_TRUE(sink.holds("taskInterrupt: t1"));
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(lastUserText(requests[1]), "stop now");
}

// With two task objects of which only the second is busy, the heartbeat names the second.
TEST_F(QvAgentCliHubTest, HeartbeatNamesTheBusyTaskObject)
{
    config.taskQueues = 2;
    onlineHost();
    std::string error;
    ASSERT_NE(host->acquireTask("", "", nullptr, error), nullptr);
    script({answer("one")});
    hubSubmit("t2", held("go", "go"));
    ASSERT_TRUE(heartbeatSays(true, "t2"));
    ASSERT_EQ(host->tasks.size(), 2u);
    EXPECT_EQ(host->tasks[1]->taskId, "t2");
    EXPECT_EQ(lastHeartbeat()->round, host->tasks[1]->verifyRound);
    root.save("go", "");
    EXPECT_EQ(endOf("t2")["status"].asString(), "success");
}

// The nodes in the hello and the heartbeats: a node that refused the hello is listed offline
// with its reason.
TEST_F(QvAgentCliHubTest, NodesJsonListsEveryNodeLink)
{
    QvFakeNode node("node-token");
    node.hello = QvFakeNode::Refuse;
    config.nodes = {{"n1", "127.0.0.1", node.port(), "node-token"}};
    makeHost();
    host->startNodes();
    ASSERT_TRUE(pumpUntil([&] { return !host->nodeLinks[0]->lastError.empty(); }));
    const Json::Value nodes = host->nodesJson();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]["name"].asString(), "n1");
    EXPECT_EQ(nodes[0]["target"].asString(), "127.0.0.1:" + std::to_string(node.port()));
    EXPECT_FALSE(nodes[0]["online"].asBool());
    EXPECT_FALSE(nodes[0]["busy"].asBool());
    EXPECT_EQ(nodes[0]["error"].asString(), "不认识你");
    const std::string text = host->nodesJsonString();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.front(), '[');
    Json::Value reread;
    ASSERT_TRUE(Json::Reader().parse(text, reread));
    EXPECT_EQ(reread, nodes);
}

// A task of a chat group gets group_info and call_bot; its file tools include file_sync, which
// moves files to the hub's space through the host's link; a bot's allow-list holds them back.
TEST_F(QvAgentCliHubTest, GroupTasksGetTheHubTools)
{
    config.allowFileTools = true;
    onlineHost();
    hub.groupInfo = [](const QvHubPackGroupInfoReq& request, QvHubPackGroupInfoAck& answer) {
        answer.ok = true;
        Json::Value info;
        info["channelId"] = request.channelId;
        info["channelName"] = "team";
        hubPackZipEncode(hubPackJsonText(info), answer.infoJson, answer.enc);
    };
    root.save("out.txt", "result text");
    script({answer("",
                {{"c1", "group_info", "{}"},
                    {"c2", "file_sync", R"({"method":"push_file","local":"out.txt","remote":"drop/out.txt"})"}}),
        answer("done")});
    Json::Value request = prompt("share it");
    request["channelId"] = "ch1";
    hubSubmit("t1", request);
    EXPECT_EQ(endOf("t1")["status"].asString(), "success");
    const std::vector<std::string> tools = toolsOf("t1");
    for (const char* name : {"file_sync", "group_info", "call_bot"})
        EXPECT_NE(std::find(tools.begin(), tools.end(), name), tools.end()) << name;
    std::map<std::string, Json::Value> results;
    for (const Event& e : eventsOf("tool_result"))
        results[e.data["id"].asString()] = e.data;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results["c1"]["result"].asString().rfind("群: team（channelId=ch1）", 0), 0u)
        << results["c1"]["result"].asString();
    EXPECT_TRUE(results["c2"]["ok"].asBool()) << results["c2"]["result"].asString();
    EXPECT_EQ(qvTestReadFile(hub.root.file("ch1/drop/out.txt")), "result text");

    // A bot that may only call other bots.
    script({answer("ok")});
    Json::Value botRequest = prompt("hand it on");
    botRequest["channelId"] = "ch1";
    botRequest["bot"] = "b1";
    botRequest["botConfig"]["dir"] = "botdir";
    botRequest["botConfig"]["model"] = "m";
    botRequest["botConfig"]["tools"].append("call_bot");
    QvDir().mkpath(root.file("botdir"));
    hubSubmit("t2", botRequest);
    EXPECT_EQ(endOf("t2")["status"].asString(), "success");
    EXPECT_EQ(toolsOf("t2"), (std::vector<std::string>{"call_bot"}));
}

// The hub's file requests go through the host's zones: the root is listed, the configuration
// file is never read.
TEST_F(QvAgentCliHubTest, FileRequestsStayInTheZonesAndSkipTheConfiguration)
{
    root.save("agent.json", R"({"server":{"token":"x"}})");
    root.save("notes.txt", "hello");
    onlineHost();
    host->configFile = root.file("agent.json");
    QvHubPackFsReq read;
    read.reqId = "r1";
    read.op = "read";
    Json::Value body;
    body["path"] = root.file("notes.txt");
    read.body = hubPackJsonText(body);
    hub.send(read);
    body["path"] = root.file("agent.json");
    read.reqId = "r2";
    read.body = hubPackJsonText(body);
    hub.send(read);
    ASSERT_TRUE(pumpUntil([&] { return hub.all<QvHubPackFsRes>().size() == 2; }));
    const auto answers = hub.all<QvHubPackFsRes>();
    EXPECT_TRUE(answers[0]->ok) << answers[0]->error;
    EXPECT_EQ(answers[0]->data, "hello");
    EXPECT_FALSE(answers[1]->ok);
    EXPECT_TRUE(answers[1]->data.empty());
}

// The host goes while a task runs and its link is online: nothing is left calling into it.
TEST_F(QvAgentCliHubTest, HostGoesWhileATaskRuns)
{
    onlineHost();
    script({answer("one")});
    hubSubmit("t1", held("go", "go"));
    ASSERT_TRUE(heartbeatSays(true, "t1"));
    const int closedBefore = hub.closed;
    host.reset();
    EXPECT_TRUE(pumpUntil([&] { return hub.closed > closedBefore; }));
    ASSERT_TRUE(qvTestSettle());
    EXPECT_TRUE(endsOf("t1").empty());
}
