// Task requests run end to end on the agent host against the scripted endpoint: the events in
// order, the retries, the verify loop, cancel, interrupt and compression, and the end result.
#include "AgentCliTestSupport.h"

#include "binary/qvworker/QvCliExtraTool.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestUtil.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>

using namespace AgentCliReplies;

class QvAgentCliRunTest : public AgentCliFixture
{};

namespace {

// A tool that keeps every call unanswered until the test answers it.
class HeldTool : public QvAgentTool
{
public:
    HeldTool()
    {
        ToolDefine d;
        d.name = "held";
        d.description = "waits";
        setToolDefine(d);
    }
    void call(const ToolCall& c) override { calls.push_back(c.id); }
    void cancel(const std::string& id) override { cancels.push_back(id); }
    std::vector<std::string> calls;
    std::vector<std::string> cancels;
};

HeldTool* g_heldTool = nullptr;

struct HeldToolRegistration
{
    HeldToolRegistration()
    {
        qvRegisterCliExtraTool("held", [](QvObject*) -> QvAgentTool* { return g_heldTool = new HeldTool(); });
    }
    ~HeldToolRegistration() { qvUnregisterCliExtraTool("held"); }
};

bool processGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

} // namespace

// A streamed answer: the events in order, and an end result that carries the reply, the model
// and the usage of the conversation.
TEST_F(QvAgentCliRunTest, SuccessSendsEventsInOrderAndOneEndResult)
{
    makeHost();
    script({streamed({"Hel", "lo"}, "plan")});
    auto answers = submit(prompt("say hi"));
    ASSERT_TRUE(waitAnswer(answers));
    ASSERT_EQ(answers->list.size(), 1u);
    const Json::Value& result = answers->list[0];
    EXPECT_EQ(result["status"].asString(), "success");
    EXPECT_EQ(result["verify_rounds"].asInt(), 0);
    EXPECT_EQ(result["retries"].asInt(), 0);
    EXPECT_EQ(result["agent_reply"].asString(), "Hello");
    EXPECT_EQ(result["last_verify_output"].asString(), "");
    EXPECT_EQ(result["modelName"].asString(), "m");
    EXPECT_TRUE(result["usage"].isObject());
    EXPECT_TRUE(result["usage"].isMember("context_tokens"));
    EXPECT_FALSE(result.isMember("error"));
    std::vector<std::string> types;
    for (const Event& e : events)
        types.push_back(e.type);
    EXPECT_EQ(types,
        (std::vector<std::string>{"task_start", "context_history", "thinking", "reply", "reply", "context_history",
            "context_history", "task_end"}));
    EXPECT_EQ(events[0].data["memory_bytes"].asInt(), 0);
    EXPECT_EQ(events[0].data["max_rounds"].asInt(), 30);
    EXPECT_EQ(events.back().data, result);
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(lastUserText(requests[0]), "say hi");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-key");
    // The task object is released once its answer went out.
    EXPECT_TRUE(pumpUntil([&] { return host->tasks.empty(); }));
}

// A 429 is retried at once (delay 0, from inside the engine's finish), and the second turn's
// answer ends the request; the retry prompt goes to the model as the next user message.
TEST_F(QvAgentCliRunTest, TransientErrorRetriesWithZeroDelay)
{
    makeHost();
    script({failure(429, "slow down"), answer("recovered")});
    Json::Value request = prompt("go");
    request["retry_delay_ms"] = 0;
    auto answers = submit(request);
    ASSERT_TRUE(waitAnswer(answers));
    const Json::Value& result = answers->list.at(0);
    EXPECT_EQ(result["status"].asString(), "success");
    EXPECT_EQ(result["agent_reply"].asString(), "recovered");
    EXPECT_EQ(result["retries"].asInt(), 1);
    EXPECT_EQ(result["retries_transient"].asInt(), 1);
    EXPECT_EQ(mainEvents(), (std::vector<std::string>{"task_start", "error", "retry", "task_end"}));
    const Json::Value error = eventsOf("error")[0].data;
    EXPECT_EQ(error["code"].asInt(), 3);
    EXPECT_EQ(error["retry_mode"].asString(), "continue");
    EXPECT_TRUE(error["retryable"].asBool());
    EXPECT_EQ(error["retry"].asInt(), 0);
    EXPECT_FALSE(error["canceled"].asBool());
    const Json::Value retry = eventsOf("retry")[0].data;
    EXPECT_EQ(retry["retry"].asInt(), 1);
    EXPECT_EQ(retry["mode"].asString(), "continue");
    EXPECT_EQ(retry["max_retries"].asInt(), 10);
    EXPECT_EQ(retry["delay_ms"].asInt(), 0);
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(lastUserText(requests[1]).rfind("上一次请求因错误中断: HTTP 429", 0), 0u);
}

// A 400 is not retried: the request ends "failed" with the error, after one model request.
TEST_F(QvAgentCliRunTest, ClientErrorEndsTheRequest)
{
    makeHost();
    script({failure(400, "bad request")});
    Json::Value request = prompt("go");
    request["max_verify_rounds"] = 0;
    request["max_retries"] = -1;
    request["verify_timeout"] = -5;
    auto answers = submit(request);
    ASSERT_TRUE(waitAnswer(answers));
    const Json::Value& result = answers->list.at(0);
    EXPECT_EQ(result["status"].asString(), "failed");
    EXPECT_EQ(result["error"].asString().rfind("HTTP 400", 0), 0u);
    EXPECT_EQ(result["retries"].asInt(), 0);
    EXPECT_EQ(mainEvents(), (std::vector<std::string>{"task_start", "error", "task_end"}));
    EXPECT_EQ(eventsOf("error")[0].data["retry_mode"].asString(), "none");
    EXPECT_EQ(sent().size(), 1u);
    // Limits below their floor take the fallbacks.
    const Json::Value start = eventsOf("task_start").at(0).data;
    EXPECT_EQ(start["max_rounds"].asInt(), 30);
    EXPECT_EQ(start["max_retries"].asInt(), 0);
}

// A request asks for more retries, verify rounds and a shorter delay than the configuration
// allows: it gets the configuration's, so a failing endpoint is not retried for ever.
TEST_F(QvAgentCliRunTest, RequestLimitsAreCappedByTheConfiguration)
{
    config.maxRetries = 2;
    config.maxFixRetries = 1;
    config.verifyMaxRounds = 3;
    config.retryDelayMs = 20;
    makeHost();
    script({failure(429, "a"), failure(429, "b"), failure(429, "c"), failure(429, "d")});
    Json::Value request = prompt("go");
    request["max_retries"] = INT_MAX;
    request["max_fix_retries"] = INT_MAX;
    request["max_verify_rounds"] = INT_MAX;
    request["retry_delay_ms"] = 0;
    auto answers = submit(request);
    ASSERT_TRUE(waitAnswer(answers));
    const Json::Value& result = answers->list.at(0);
    EXPECT_EQ(result["status"].asString(), "failed");
    EXPECT_EQ(result["retries_transient"].asInt(), 2);
    EXPECT_EQ(sent().size(), 3u);
    const Json::Value start = eventsOf("task_start").at(0).data;
    EXPECT_EQ(start["max_rounds"].asInt(), 3);
    EXPECT_EQ(start["max_retries"].asInt(), 2);
    EXPECT_EQ(start["max_fix_retries"].asInt(), 1);
    for (const auto& retry : eventsOf("retry"))
        EXPECT_EQ(retry.data["delay_ms"].asInt(), 20);
    EXPECT_EQ(eventsOf("retry").size(), 2u);
}

// The loop detector stops repeated identical calls; the correction retry tells the model so, and
// with its limit used up the next trip ends the request.
TEST_F(QvAgentCliRunTest, LoopTripGetsOneCorrectionRetry)
{
    config.allowFileTools = true;
    config.loopRepeat = 2;
    root.save("a.txt", "alpha\n");
    makeHost();
    const std::vector<std::string> read = {"r", "read_file", R"({"path":"a.txt"})"};
    script({answer("", {read}), answer("", {read}), answer("", {read}), answer("", {read})});
    Json::Value request = prompt("read it");
    request["max_fix_retries"] = 1;
    auto answers = submit(request);
    ASSERT_TRUE(waitAnswer(answers));
    const Json::Value& result = answers->list.at(0);
    EXPECT_EQ(result["status"].asString(), "failed");
    EXPECT_EQ(result["retries_fix"].asInt(), 1);
    const auto errors = eventsOf("error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].data["code"].asInt(), 9);
    EXPECT_EQ(errors[0].data["retry_mode"].asString(), "fix");
    EXPECT_TRUE(errors[0].data["retryable"].asBool());
    EXPECT_FALSE(errors[1].data["retryable"].asBool());
    EXPECT_EQ(eventsOf("retry").at(0).data["mode"].asString(), "fix");
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(lastUserText(requests[2]).rfind("上一轮被中止了, 原因不是任务失败, 而是检测到你在原地打转:\n", 0), 0u);
    EXPECT_FALSE(eventsOf("tool_result").empty());
}

// A failing verify run goes back to the model with its output; the next run passes.
TEST_F(QvAgentCliRunTest, VerifyFailureContinuesUntilItPasses)
{
    makeHost();
    script({answer("first try"), answer("fixed")});
    Json::Value request = prompt("make it pass");
    request["verify_cmd"] = "n=$(cat count 2>/dev/null || echo 0); n=$((n+1)); echo $n > count; "
                            "echo run $n; [ $n -ge 2 ]";
    auto answers = submit(request);
    ASSERT_TRUE(waitAnswer(answers));
    const Json::Value& result = answers->list.at(0);
    EXPECT_EQ(result["status"].asString(), "success");
    EXPECT_EQ(result["verify_rounds"].asInt(), 1);
    EXPECT_EQ(result["agent_reply"].asString(), "fixed");
    EXPECT_EQ(result["last_verify_output"].asString(), "run 2\n");
    EXPECT_EQ(mainEvents(), (std::vector<std::string>{"task_start", "verify", "verify", "task_end"}));
    const auto verifies = eventsOf("verify");
    EXPECT_EQ(verifies[0].data["round"].asInt(), 0);
    EXPECT_EQ(verifies[0].data["exit_code"].asInt(), 1);
    EXPECT_FALSE(verifies[0].data["passed"].asBool());
    EXPECT_EQ(verifies[1].data["round"].asInt(), 1);
    EXPECT_TRUE(verifies[1].data["passed"].asBool());
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(lastUserText(requests[1]),
        "验证脚本执行失败(退出码 1)。其输出如下:\n```\nrun 1\n\n```\n"
        "请根据以上输出定位并修复问题, 然后我会重新运行验证脚本。只做必要的修改, "
        "不要做无关改动。");
}

// The round limit: the first failure ends the request, and no continuation goes to the model.
TEST_F(QvAgentCliRunTest, VerifyRoundLimitEndsFailed)
{
    makeHost();
    script({answer("done")});
    Json::Value request = prompt("go");
    request["verify_cmd"] = "echo broken; exit 127";
    request["max_verify_rounds"] = 1;
    auto answers = submit(request);
    ASSERT_TRUE(waitAnswer(answers));
    const Json::Value& result = answers->list.at(0);
    EXPECT_EQ(result["status"].asString(), "failed");
    EXPECT_EQ(result["error"].asString(), "验证脚本在达到最大轮次(1)后仍失败");
    EXPECT_EQ(result["verify_rounds"].asInt(), 1);
    EXPECT_EQ(result["last_verify_output"].asString(), "broken\n");
    // The agent records the failure in its conversation; its own finish changes nothing.
    EXPECT_EQ(mainEvents(), (std::vector<std::string>{"task_start", "verify", "error", "task_end"}));
    EXPECT_EQ(eventsOf("error")[0].data["code"].asInt(), 10);
    EXPECT_EQ(sent().size(), 1u);
}

// A verify command past its time-out is killed with its whole process group: the background
// child it started is gone too, and the output carries the time-out note.
TEST_F(QvAgentCliRunTest, VerifyTimeoutKillsTheCommandAndItsChildren)
{
    makeHost();
    script({answer("done")});
    Json::Value request = prompt("go");
    request["verify_cmd"] = "sleep 30 & echo $! > child.pid; echo started; wait";
    request["verify_timeout"] = 300;
    request["max_verify_rounds"] = 1;
    auto answers = submit(request);
    ASSERT_TRUE(waitAnswer(answers));
    const Json::Value& result = answers->list.at(0);
    EXPECT_EQ(result["status"].asString(), "failed");
    EXPECT_EQ(eventsOf("verify").at(0).data["exit_code"].asInt(), -1);
    EXPECT_EQ(result["last_verify_output"].asString(),
        "started\n\n...[verify-timeout] 验证命令超时(300 ms), 进程已被强制终止");
    const int child = std::atoi(root.load("child.pid").c_str());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(pumpUntil([&] { return processGone(child); }, 30000)) << "orphan " << child;
}

// Output beyond the capture buffer: the note gives the size the command really wrote.
TEST_F(QvAgentCliRunTest, VerifyNoteReportsTheRealOutputSize)
{
    makeHost();
    script({answer("done")});
    Json::Value request = prompt("go");
    request["verify_cmd"] = "head -c 300000 /dev/zero | tr '\\0' x; exit 1";
    request["max_verify_rounds"] = 1;
    auto answers = submit(request);
    ASSERT_TRUE(waitAnswer(answers));
    const std::string output = answers->list.at(0)["last_verify_output"].asString();
    const std::string note = "\n...(验证输出已截断, 共 300000 字节)";
    ASSERT_GT(output.size(), note.size());
    EXPECT_EQ(output.substr(output.size() - note.size()), note);
    EXPECT_LE(output.size(), 65536 + note.size());
}

// Cancel while the verify command runs: the command is killed, the answer is "cancelled" with the
// reason, and a late end of the process changes nothing.
TEST_F(QvAgentCliRunTest, CancelDuringVerifyKillsItAndAnswersCancelled)
{
    makeHost();
    script({answer("done")});
    Json::Value request = prompt("go");
    request["verify_cmd"] = "echo $$ > verify.pid; exec sleep 30";
    auto answers = submit(request);
    ASSERT_TRUE(
        pumpUntil([&] { return answers->task && answers->task->verifyRunning && !root.load("verify.pid").empty(); }));
    QvAgentCliTask* task = answers->task;
    // A second request on the busy task object is refused and leaves the run alone.
    Json::Value refused;
    task->runTask(prompt("again"), [&](const Json::Value& r) { refused = r; });
    EXPECT_EQ(refused["error"].asString(), "a task is already running");
    EXPECT_TRUE(task->verifyRunning);
    EXPECT_TRUE(task->cancelLocalTask("用户取消"));
    ASSERT_EQ(answers->list.size(), 1u);
    const Json::Value& result = answers->list[0];
    EXPECT_EQ(result["status"].asString(), "cancelled");
    EXPECT_EQ(result["error"].asString(), "用户取消");
    EXPECT_EQ(result["last_verify_output"].asString(), "");
    const int pid = std::atoi(root.load("verify.pid").c_str());
    EXPECT_TRUE(pumpUntil([&] { return processGone(pid); }, 30000));
    const auto errors = eventsOf("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].data["canceled"].asBool());
    EXPECT_FALSE(errors[0].data["loop_active"].asBool());
    ASSERT_TRUE(qvTestSettle());
    EXPECT_EQ(answers->list.size(), 1u);
    EXPECT_TRUE(eventsOf("verify").empty());
}

// Interrupt during a tool round: the pending call is dropped, the model gets the reason as a new
// turn whose tool calls are refused, and the request ends "success" without the verify command.
TEST_F(QvAgentCliRunTest, InterruptEndsWithTheAnswerToTheReason)
{
    HeldToolRegistration registration;
    config.extraTools = {"held"};
    makeHost();
    script({answer("looking", {{"c1", "held", "{}"}}), answer("", {{"c2", "held", "{}"}}), answer("stopped")});
    Json::Value request = prompt("go");
    request["verify_cmd"] = "exit 1";
    auto answers = submit(request);
    ASSERT_TRUE(pumpUntil([&] { return g_heldTool && g_heldTool->calls.size() == 1; }));
    answers->task->interruptRun("stop now");
    EXPECT_EQ(g_heldTool->cancels, (std::vector<std::string>{"c1"}));
    ASSERT_TRUE(waitAnswer(answers));
    const Json::Value& result = answers->list.at(0);
    EXPECT_EQ(result["status"].asString(), "success");
    EXPECT_EQ(result["agent_reply"].asString(), std::string("looking\n\nstopped"))
        << "the answer to the interrupt starts a paragraph of its own";
    EXPECT_TRUE(eventsOf("verify").empty());
    const auto interrupts = eventsOf("interrupted");
    ASSERT_EQ(interrupts.size(), 1u) << "the server learns where the streamed text was cut off";
    EXPECT_EQ(interrupts[0].data["reason"].asString(), "stop now");
    const auto results = eventsOf("tool_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].data["result"].asString(), "工具调用已禁用");
    EXPECT_EQ(g_heldTool->calls.size(), 1u);
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(lastUserText(requests[1]), "stop now");
}

// Compression only, without a context: at once "success" with zero usage and no model request;
// with a context: the compression runs and its end closes the request.
TEST_F(QvAgentCliRunTest, CompressOnlyRequests)
{
    makeHost();
    Json::Value request;
    request["compress_only"] = true;
    auto empty = submit(request);
    ASSERT_EQ(empty->list.size(), 1u);
    EXPECT_EQ(empty->list[0]["status"].asString(), "success");
    EXPECT_EQ(empty->list[0]["verify_rounds"].asInt(), 0);
    EXPECT_EQ(empty->list[0]["usage"]["prompt_tokens"].asInt(), 0);
    EXPECT_EQ(empty->list[0]["usage"]["context_tokens"].asInt(), 0);
    EXPECT_EQ(mainEvents(), (std::vector<std::string>{"task_start", "task_end"}));

    events.clear();
    script({answer("summary of the talk")});
    Json::Value context;
    Json::Value user;
    user["role"] = "user";
    user["content"] = "hello";
    Json::Value reply;
    reply["role"] = "assistant";
    reply["content"] = "hi there";
    context["history"].append(user);
    context["history"].append(reply);
    request["context"] = context;
    auto compressed = submit(request);
    ASSERT_TRUE(waitAnswer(compressed));
    EXPECT_EQ(compressed->list.at(0)["status"].asString(), "success");
    EXPECT_EQ(mainEvents(), (std::vector<std::string>{"task_start", "context_compress", "task_end"}));
    EXPECT_EQ(sent().size(), 1u);
    // The summary is reported before the end, or the server never records it in the context.
    const auto summary = std::find_if(events.begin(), events.end(),
        [](const Event& e) { return e.type == "context_history" && e.data["kind"].asString() == "summary"; });
    const auto end = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.type == "task_end"; });
    ASSERT_NE(summary, events.end());
    EXPECT_EQ(summary->data["content"].asString(), "summary of the talk");
    EXPECT_LT(summary - events.begin(), end - events.begin());
}

// Input that arrives while the verify command runs waits for the next turn instead of being lost.
TEST_F(QvAgentCliRunTest, InputBetweenTurnsJoinsTheNextTurn)
{
    makeHost();
    script({answer("first"), answer("second")});
    Json::Value request = prompt("go");
    request["verify_cmd"] = "while [ ! -e go ]; do sleep 0.02; done; n=$(cat count 2>/dev/null || echo 0); "
                            "n=$((n+1)); echo $n > count; [ $n -ge 2 ]";
    auto answers = submit(request, "t-1");
    ASSERT_TRUE(pumpUntil([&] { return answers->task && answers->task->verifyRunning; }));
    EXPECT_TRUE(host->taskInput("t-1", "also check the docs"));
    root.save("go", "");
    ASSERT_TRUE(waitAnswer(answers));
    EXPECT_EQ(answers->list.at(0)["status"].asString(), "success");
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    const std::string text = lastUserText(requests[1]);
    EXPECT_EQ(text.substr(text.size() - std::string("\n\nalso check the docs").size()), "\n\nalso check the docs");
}

// A cancel while a retry waits for its timer: the timer fires later and sends nothing.
TEST_F(QvAgentCliRunTest, CancelDuringRetryDelaySendsNothingLater)
{
    makeHost();
    script({failure(503, "busy")});
    Json::Value request = prompt("go");
    request["retry_delay_ms"] = 100;
    auto answers = submit(request);
    ASSERT_TRUE(pumpUntil([&] { return !eventsOf("retry").empty(); }));
    EXPECT_TRUE(answers->task->cancelLocalTask("stop"));
    ASSERT_TRUE(qvTestSettle(300));
    EXPECT_EQ(sent().size(), 1u);
    ASSERT_EQ(answers->list.size(), 1u);
    EXPECT_EQ(answers->list[0]["status"].asString(), "cancelled");
}

// terminal_run works in the task's root through the task's pool; a cancel while a command runs
// stops it, and the end of the run cancels what the pool still runs.
TEST_F(QvAgentCliRunTest, TerminalCommandsRunInTheRootAndStopWithTheTask)
{
    config.allowTerminal = true;
    makeHost();
    script({answer("", {{"t1", "terminal_run", R"({"command":"echo hi > out.txt"})"}}), answer("wrote it"),
        answer("", {{"t2", "terminal_run", R"({"command":"sleep 37.25"})"}})});
    auto first = submit(prompt("write"));
    ASSERT_TRUE(waitAnswer(first));
    EXPECT_EQ(first->list.at(0)["status"].asString(), "success");
    EXPECT_EQ(root.load("out.txt"), "hi\n");
    const auto results = eventsOf("tool_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].data["ok"].asBool()) << results[0].data["result"].asString();

    auto second = submit(prompt("wait"));
    const auto sleeping = [] { return qvTestRun("pgrep -f '[s]leep 37.25$' | wc -l"); };
    ASSERT_TRUE(pumpUntil([&] { return sleeping() == "1\n"; }, 30000));
    EXPECT_TRUE(second->task->cancelLocalTask("enough"));
    ASSERT_EQ(second->list.size(), 1u);
    EXPECT_EQ(second->list[0]["status"].asString(), "cancelled");
    EXPECT_TRUE(pumpUntil([&] { return sleeping() == "0\n"; }, 30000));
}

// A host that goes while a task runs and another request waits answers neither.
TEST_F(QvAgentCliRunTest, DestroyedHostAnswersNothingMore)
{
    config.taskQueues = 1;
    makeHost();
    script({answer("late")});
    auto running = submit(prompt("A"));
    auto waiting = submit(prompt("B"));
    ASSERT_EQ(host->queue.size(), 1u);
    host.reset();
    ASSERT_TRUE(qvTestSettle(200));
    EXPECT_TRUE(running->list.empty());
    EXPECT_TRUE(waiting->list.empty());
}
