// The worker program's own pieces of the agent host, over a fake hub on loopback and the scripted
// chat-completions endpoint: the bots field of the hello, the local bot list, the hub's turn
// time-out and the "terminal_cancel" tool of its tasks.
#include "AgentCliHubSupport.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "tests/common/QvTestLogSink.h"

#include <algorithm>

using namespace AgentCliReplies;

namespace {

const std::string kTurnTimeoutPrompt =
    "执行时间过长，是否遇到困难？请简单总结当前任务状态、遇到的困难以及下一步计划，不要调用工具。";

bool has(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

int countHolding(const QvTestLogSink& sink, const std::string& text)
{
    int n = 0;
    for (const QvTestLogSink::Record& r : sink.records())
        n += r.text.find(text) != std::string::npos;
    return n;
}

// A model reply that calls terminal_run with this command line.
std::vector<std::string> terminalCall(const std::string& id, const std::string& command)
{
    Json::Value args;
    args["command"] = command;
    return {id, "terminal_run", compact(args)};
}

} // namespace

class QvAgentCliWorkerTest : public AgentCliHubFixture
{
protected:
    QvAgentCliWorkerTest() { worker = true; }

    void sendTurnTimeout(const std::string& taskId)
    {
        QvHubPackTaskTurnTimeout packet;
        packet.taskId = taskId;
        hub.send(packet);
    }
    // The hub's tool results of that task, by call id.
    Json::Value toolResult(const std::string& taskId, const std::string& id) const
    {
        for (QvHubPackTaskEvent* e : hub.all<QvHubPackTaskEvent>())
            if (e->taskId == taskId && e->type == "tool_result") {
                const Json::Value data = hubPayload(e->data, e->enc);
                if (data["id"].asString() == id)
                    return data;
            }
        return Json::Value();
    }
};

// Without local bots the hello says "[]"; with them it lists each one with its defaults filled in,
// the agent's memory switch standing in for a bot without its own. A host that is not the
// worker's sends the field empty.
TEST_F(QvAgentCliWorkerTest, HelloCarriesTheLocalBots)
{
    onlineHost();
    EXPECT_EQ(hub.all<QvHubPackHello>().back()->botsJson, "[]");
    host.reset();

    QvCliBotConfig writer;
    writer.id = "w";
    writer.name = "Writer";
    writer.dir = "out/w";
    writer.model = "m";
    writer.tools = {"read_file", "write_file"};
    QvCliBotConfig quiet;
    quiet.id = "q";
    quiet.dir = "bots/q";
    quiet.memory = QvCliBotConfig::MemoryOff;
    config.bots = {writer, quiet};
    config.memoryEnabled = true;
    onlineHost();
    EXPECT_EQ(hub.all<QvHubPackHello>().back()->botsJson,
        R"([{"description":"","dir":"out/w","id":"w","memory":true,"model":"m","name":"Writer",)"
        R"("tools":["read_file","write_file"]},{"description":"","dir":"bots/q","id":"q","memory":false,)"
        R"("model":"","name":"q","tools":[]}])");
    host.reset();

    worker = false;
    onlineHost();
    EXPECT_EQ(hub.all<QvHubPackHello>().back()->botsJson, "");
}

// A request naming a local bot without a definition runs as that bot: in its directory, with only
// its tools, and with the agent's memory when the bot sets none. An unknown id runs as a plain
// task after a warning naming it; an empty one logs nothing.
TEST_F(QvAgentCliWorkerTest, LocalBotsServeRequestsWithoutADefinition)
{
    QvCliBotConfig bot;
    bot.id = "r&d";
    bot.dir = "bots/r&d";
    bot.model = "m";
    bot.tools = {"read_file", "memory"};
    config.bots = {bot};
    config.allowFileTools = true;
    config.memoryEnabled = true;
    ASSERT_TRUE(QvDir().mkpath(root.file("bots/r&d")));
    onlineHost();
    script({answer("as bot"), answer("plain"), answer("plain again")});
    Json::Value request = prompt("hi");
    request["bot"] = "r&d";
    QvTestLogSink sink;
    hubSubmit("t1", request);
    EXPECT_EQ(endOf("t1")["agent_reply"].asString(), "as bot");
    EXPECT_EQ(toolsOf("t1"), (std::vector<std::string>{"read_file", "memory"}));
    EXPECT_NE(hubEvent("t1", "system_prompt")["text"].asString().find(root.path() + "/bots/r&d"), std::string::npos);

    request["bot"] = "ghost";
    hubSubmit("t2", request);
    EXPECT_EQ(endOf("t2")["agent_reply"].asString(), "plain");
    EXPECT_TRUE(sink.holds("任务请求里的 bot 不在配置中, 已按普通任务执行: ghost"));
    EXPECT_TRUE(has(toolsOf("t2"), "write_file"));

    request["bot"] = "";
    hubSubmit("t3", request);
    EXPECT_EQ(endOf("t3")["agent_reply"].asString(), "plain again");
    EXPECT_EQ(countHolding(sink, "任务请求里的 bot"), 1) << "no bot, no warning";
}

// A turn time-out for a task waiting on the model ends that request and asks for the status
// report in the same conversation; a tool call in the answer is not run. Ids of no running task
// only write the log line. The next task has its tools again.
TEST_F(QvAgentCliWorkerTest, TurnTimeoutAsksForAStatusReportWithoutTools)
{
    config.allowTerminal = true;
    onlineHost();
    QvTestLlmReply hanging = streamed({"still working"});
    hanging.end = "hang";
    QvTestLlmReply silent = streamed({});
    silent.headDelayMs = 60000;
    script({hanging, silent, answer("trying a tool", {terminalCall("c1", "touch ran")}), answer("stuck on X; next Y"),
        answer("", {terminalCall("c2", "echo back")}), answer("done")});
    hubSubmit("t1", prompt("go"));
    ASSERT_TRUE(pumpUntil([&] { return !eventsOf("reply").empty(); }));
    QvTestLogSink sink;
    sendTurnTimeout("never-seen");
    ASSERT_TRUE(pumpUntil([&] { return sink.holds("taskTurnTimeout 未命中在跑任务: never-seen"); }));
    for (const auto& r : sink.records())
        if (r.text.find("taskTurnTimeout") != std::string::npos) {
            EXPECT_EQ(r.module, 1) << "the agent log, not the console";
        }

    // Twice: each aborts the run in progress (the second one's request had no answer yet).
    sendTurnTimeout("t1");
    ASSERT_TRUE(pumpUntil([&] { return sent().size() == 2; }));
    sendTurnTimeout("t1");
    const Json::Value result = endOf("t1");
    EXPECT_EQ(result["status"].asString(), "success");
    const std::string reply = result["agent_reply"].asString();
    EXPECT_EQ(reply.substr(reply.size() - std::min(reply.size(), size_t(18))), "stuck on X; next Y") << reply;
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(lastUserText(requests[1]), kTurnTimeoutPrompt);
    EXPECT_EQ(lastUserText(requests[2]), kTurnTimeoutPrompt);
    const Json::Value refused = toolResult("t1", "c1");
    EXPECT_FALSE(refused["ok"].asBool());
    EXPECT_EQ(refused["result"].asString(), "工具调用已禁用");
    EXPECT_FALSE(QvFileInfo::exists(root.file("ran")));

    // Just ended: only the log line again.
    sendTurnTimeout("t1");
    ASSERT_TRUE(pumpUntil([&] { return sink.holds("taskTurnTimeout 未命中在跑任务: t1"); }));

    hubSubmit("t2", prompt("again"));
    EXPECT_EQ(endOf("t2")["agent_reply"].asString(), "done");
    const Json::Value ran = toolResult("t2", "c2");
    EXPECT_TRUE(ran["ok"].asBool());
    EXPECT_EQ(ran["result"].asString(), "back\n");
}

// The worker's tasks get "terminal_cancel" beside "terminal_run": one call stops both commands of
// the round that run, a second one finds nothing to stop. A bot task gets it only by name, and a
// host that is not the worker's offers no such tool.
TEST_F(QvAgentCliWorkerTest, TerminalCancelStopsTheRunningCommands)
{
    config.allowTerminal = true;
    onlineHost();
    script({answer("",
                {terminalCall("a", "sleep 30"), terminalCall("b", "sleep 30"),
                    {"x", "terminal_cancel", R"({"any":[1]})"}}),
        answer("", {{"y", "terminal_cancel", "{}"}}), answer("stopped")});
    hubSubmit("t1", prompt("go"));
    EXPECT_EQ(endOf("t1")["agent_reply"].asString(), "stopped");
    const std::vector<std::string> tools = toolsOf("t1");
    const auto runAt = std::find(tools.begin(), tools.end(), "terminal_run");
    ASSERT_NE(runAt, tools.end());
    ASSERT_NE(runAt + 1, tools.end());
    EXPECT_EQ(*(runAt + 1), "terminal_cancel");
    const Json::Value cancel = toolResult("t1", "x");
    EXPECT_TRUE(cancel["ok"].asBool());
    EXPECT_EQ(cancel["result"].asString(), "已请求停止 2 条命令 —— 下一次分片检查时杀掉进程");
    for (const char* id : {"a", "b"}) {
        const Json::Value stopped = toolResult("t1", id);
        EXPECT_FALSE(stopped["ok"].asBool()) << id;
        EXPECT_NE(stopped["result"].asString().find("命令已被取消"), std::string::npos) << id;
    }
    const Json::Value none = toolResult("t1", "y");
    EXPECT_FALSE(none["ok"].asBool());
    EXPECT_EQ(none["result"].asString(), "当前没有在跑的命令");

    QvCliBotConfig bot;
    bot.id = "b";
    bot.dir = "bots/b";
    bot.model = "m";
    bot.tools = {"terminal_run"};
    ASSERT_TRUE(QvDir().mkpath(root.file("bots/b")));
    host->config.bots = {bot};
    script({answer("bot"), answer("plain")});
    Json::Value request = prompt("hi");
    request["bot"] = "b";
    hubSubmit("t2", request);
    EXPECT_EQ(endOf("t2")["agent_reply"].asString(), "bot");
    EXPECT_EQ(toolsOf("t2"), (std::vector<std::string>{"terminal_run"}));
    host.reset();

    worker = false;
    onlineHost();
    hubSubmit("t3", prompt("hi"));
    EXPECT_EQ(endOf("t3")["agent_reply"].asString(), "plain");
    EXPECT_TRUE(has(toolsOf("t3"), "terminal_run"));
    EXPECT_FALSE(has(toolsOf("t3"), "terminal_cancel"));
}
