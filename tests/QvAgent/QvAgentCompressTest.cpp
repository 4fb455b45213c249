// History compression: the model's summary replaces the whole history.
#include "AgentTestSupport.h"

using namespace AgentReplies;

namespace {

// Must equal the engine's own instruction byte for byte: the tests compare it with the last user
// message of the compression request.
const char* const kSummaryPrompt =
    "请基于以上背景，协助用户总结之前的所有任务、完成情况，以及最近的请求，整理成一段可作为下"
    "一轮输入的摘要。不要调用工具，不要编造信息，只输出摘要本身，不要输出任何解释或多余文字。"
    "开始总结";

} // namespace

class QvAgentCompressTest : public AgentFixture
{
protected:
    // A stored conversation of five entries with usage on two of them.
    void loadFive()
    {
        // The ids are even, 2 to 10, so the next id shows where it comes from: the summary gets
        // 11, one past the last id, not 6 from counting entries.
        LLMContext stored;
        for (int i = 1; i <= 5; ++i) {
            auto e = std::make_shared<LLMHistory>();
            e->role = i % 2 ? LLMHistory::User : LLMHistory::Assistant;
            e->content = "entry " + std::to_string(i);
            e->id = i * 2;
            stored.history.push_back(e);
        }
        // The usage is spread over two entries to show that compression reports a sum: 30 + 70
        // gives the 100 of "compress:100", and the completion tokens are 0 + 4.
        stored.history[1]->usage.promptTokens = 30;
        stored.history[3]->usage.promptTokens = 70;
        stored.history[3]->usage.completionTokens = 4;
        agent->loadContext(stored);
    }
};

// Calls compressHistory with no run active: success emits the usage and the summary entry but no
// finished signal, and the agent is Inactive afterwards.
TEST_F(QvAgentCompressTest, SummaryReplacesTheHistoryBetweenRuns)
{
    // The agent takes its configuration in init, so the one built by SetUp has to be replaced for
    // the extra body to count.
    config.body = parseJson(R"({"temperature":0.1})");
    makeAgent();
    // Streaming is switched on to prove that compression ignores it: the body checked below has
    // neither stream member.
    agent->setStreamEnabled(true);
    addTool("read");
    loadFive();
    script({whole("the summary")});
    EXPECT_TRUE(agent->compressHistory());
    // waitFinished would run into its time limit here, so the test waits for the two signals that
    // a successful compression does emit.
    ASSERT_TRUE(pumpUntil([&] { return !recorder->compressed.empty() && !recorder->entries.empty(); }));
    EXPECT_EQ(recorder->log, (std::vector<std::string>{"compress:100", "history:user:summary:the summary"}));
    EXPECT_EQ(recorder->compressed[0].completionTokens, 4);
    ASSERT_EQ(agent->context().history.size(), 1u);
    const auto& summary = agent->context().history[0];
    EXPECT_EQ(summary->id, 11);
    EXPECT_EQ(summary->role, LLMHistory::User);
    EXPECT_EQ(summary->kind, LLMHistory::Summary);
    EXPECT_GT(summary->at, 0);
    EXPECT_EQ(agent->context().usage.promptTokens, 0);
    EXPECT_EQ(agent->state(), QvAgent::Inactive);
    EXPECT_EQ(recorder->finished, 0);

    const auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    const Json::Value body = requests[0].json();
    EXPECT_FALSE(body.isMember("stream"));
    EXPECT_FALSE(body.isMember("stream_options"));
    EXPECT_EQ(body["temperature"].asDouble(), 0.1);
    EXPECT_EQ(body["tool_choice"].asString(), "auto");
    EXPECT_EQ(body["tools"].size(), 1u);
    const Json::Value& m = body["messages"];
    // Seven messages: the system text, the five stored entries, and the summary instruction at
    // index 6.
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(m[0]["role"].asString(), "system");
    EXPECT_EQ(m[5]["content"].asString(), "entry 5");
    EXPECT_EQ(compactJson(m[6]), std::string(R"({"content":")") + kSummaryPrompt + R"(","role":"user"})");

    // The next run sends the summary as a user message; a later user message is no context start.
    script({whole("next")});
    // The summary now stands for the five entries, so the second request carries three messages:
    // system, summary and "go on".
    agent->request("go on");
    ASSERT_TRUE(recorder->waitFinished());
    EXPECT_EQ(recorder->only("history:user:").back(), "history:user:message:go on");
    const auto next = messages(sent()[1]);
    ASSERT_EQ(next.size(), 3u);
    EXPECT_EQ(next[1], R"({"content":"the summary","role":"user"})");
}

// With overflowMode 1 an overflowing window is compressed before the next model request.
TEST_F(QvAgentCompressTest, OverflowCompressesFirst)
{
    config.overflowMode = 1;
    makeAgent();
    addTool("read");
    // The replies are used in request order: a tool call whose usage of 120000 prompt tokens
    // overflows the window, the summary, then the final answer.
    script({whole("", {toolCallJson("c1", "read", "{}")}, 120000), whole("short"), whole("answer")});
    agent->request("big task");
    ASSERT_TRUE(recorder->waitFinished());
    EXPECT_TRUE(recorder->errors.empty());
    EXPECT_EQ(recorder->log,
        (std::vector<std::string>{"history:user:context_start:big task", "call:c1", "result:c1:1:done:c1",
            "history:assistant:message:", "compress:120000", "history:user:summary:short", "reply:answer",
            "history:assistant:message:answer", "finished"}));
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 3u);
    // Index 4 follows the system text, the task, the assistant's call and the tool result, so the
    // finished tool round is part of what gets summarized.
    EXPECT_EQ(compactJson(requests[1].json()["messages"][4]["content"]), std::string("\"") + kSummaryPrompt + "\"");
    const auto m = messages(requests[2]);
    // Only the system text and the summary remain; the original "big task" message is not sent
    // again.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1], R"({"content":"short","role":"user"})");
}

// Each failure must keep the five entries, add one error entry behind them and end the run with
// finished, unlike a successful compression.
TEST_F(QvAgentCompressTest, FailuresLeaveTheHistory)
{
    // Longer than the 500 bytes of a reply that the error text quotes, so the case also shows the
    // cut.
    const std::string notJson(800, 'n');
    const struct
    {
        const char* name;
        QvTestLlmReply reply;
        const char* kind;
        // An empty text means that only the internal error prefix is compared, because the rest is
        // the wording of jsoncpp.
        std::string text;
    } cases[] = {
        {"empty summary", whole(""), "none", "历史压缩返回为空"},
        {"status 500", QvTestLlmReply::body(500, R"({"error":{"message":"not read"}})"), "http",
            "历史压缩请求失败: HttpError 500"},
        {"not JSON", QvTestLlmReply::body(200, notJson, "text/plain"), "none",
            "历史压缩返回格式错误: " + std::string(500, 'n')},
        {"no choices", QvTestLlmReply::body(200, R"({"choices":{}})"), "none",
            R"(历史压缩返回格式错误: {"choices":{}})"},
        {"content of the wrong kind", QvTestLlmReply::body(200, R"({"choices":[{"message":{"content":[1]}}]})"), "none",
            ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(s_peer->reset());
        makeAgent();
        loadFive();
        script({c.reply});
        agent->compressHistory();
        ASSERT_TRUE(recorder->waitFinished());
        ASSERT_EQ(recorder->errors.size(), 1u);
        if (c.text.empty())
            EXPECT_EQ(recorder->errors[0].rfind("内部错误:", 0), 0u) << recorder->errors[0];
        else
            EXPECT_EQ(recorder->errors[0], c.text);
        EXPECT_TRUE(recorder->compressed.empty());
        // Five loaded entries plus the error entry, whose error member at index 5 holds the
        // failure kind.
        ASSERT_EQ(agent->context().history.size(), 6u);
        EXPECT_EQ(agent->context().history[4]->content, "entry 5");
        EXPECT_EQ(agent->context().history[5]->error, c.kind);
        EXPECT_EQ(agent->state(), QvAgent::Ended);
    }
}

TEST_F(QvAgentCompressTest, CancelClosesTheCompression)
{
    loadFive();
    QvTestLlmReply slow = whole("late summary");
    // Holds the reply back for three seconds, so that the cancel arrives while the exchange is
    // still open.
    slow.headDelayMs = 3000;
    script({slow});
    agent->compressHistory();
    // Without this wait the cancel could come before the request has reached the endpoint.
    ASSERT_TRUE(waitRequests(1));
    agent->cancel("");
    // Checked without turning the loop again: cancel reports its error before it returns, and an
    // empty argument gives the text "user cancel".
    EXPECT_EQ(recorder->errors, std::vector<std::string>{"user cancel"});
    EXPECT_EQ(agent->context().history.size(), 6u);
    EXPECT_TRUE(recorder->compressed.empty());
}
