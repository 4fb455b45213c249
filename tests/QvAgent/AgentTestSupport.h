#pragma once
// What the agent engine's run tests share: a record of an agent's signals in the order they
// fired, tools that answer at once, later, never or from inside cancel, replies of the scripted
// endpoint, and a fixture with one endpoint per suite and a fresh agent per test.

#include "AgentJsonSupport.h"

#include "../QvNet/NetObjectTestSupport.h"
#include "QvAgent/QvAgent.h"
#include "QvAgent/QvMcpClient.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvTimer.h"
#include "tests/common/QvTestLlmPeer.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Every signal of one agent, in order, as short texts: "reply:Hi", "thinking:..", "call:id",
// "result:id:1:text", "error:text", "finished", "history:role:kind:content", "compress:prompt".
struct AgentRecorder
{
    explicit AgentRecorder(QvAgent& agent)
    {
        connect(&agent.sigReply, [this](const std::string& t) { log.push_back("reply:" + t); });
        connect(&agent.sigThinking, [this](const std::string& t) { log.push_back("thinking:" + t); });
        connect(&agent.sigToolCall, [this](const ToolCall& c) {
            calls.push_back(c);
            log.push_back("call:" + c.id);
        });
        connect(&agent.sigToolResult, [this](const ToolCallResult& r) {
            results.push_back(r);
            log.push_back("result:" + r.id + ":" + (r.ok ? "1" : "0") + ":" + r.result);
        });
        connect(&agent.sigError, [this](const std::string& t) {
            errors.push_back(t);
            log.push_back("error:" + t);
        });
        connect(&agent.sigFinished, [this] {
            ++finished;
            log.push_back("finished");
        });
        connect(&agent.sigHistory, [this](std::shared_ptr<LLMHistory> e) {
            entries.push_back(e);
            log.push_back("history:" + LLMHistory::roleToString(e->role) + ":" + LLMHistory::kindToString(e->kind) + ":"
                + e->content);
        });
        connect(&agent.sigContextCompress, [this](const QvAgentTokenUsage& u) {
            compressed.push_back(u);
            log.push_back("compress:" + std::to_string(u.promptTokens));
        });
    }

    bool waitFinished(int count = 1, int ms = 30000)
    {
        return pumpUntil([&] { return finished >= count; }, ms);
    }
    // The log entries that begin with this prefix, in order.
    std::vector<std::string> only(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& l : log)
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }

    std::vector<std::string> log;
    std::vector<ToolCall> calls;
    std::vector<ToolCallResult> results;
    std::vector<std::string> errors;
    std::vector<std::shared_ptr<LLMHistory>> entries;
    std::vector<QvAgentTokenUsage> compressed;
    int finished = 0;
};

// A tool of the tests: answers each call at once (Sync), when the test says so (Later), never
// (Never, and neither when cancelled), or only from inside cancel (InCancel).
class FakeTool : public QvAgentTool
{
public:
    enum Mode { Sync, Later, Never, InCancel };

    explicit FakeTool(const std::string& name, Mode mode = Sync, std::string answerText = "done")
        : m_mode(mode), m_answer(std::move(answerText))
    {
        ToolDefine d;
        d.name = name;
        d.description = "does " + name;
        ParamSchema p;
        p.name = "path";
        p.description = "where";
        d.parameters = {p};
        d.required = {"path"};
        setToolDefine(d);
    }

    void call(const ToolCall& c) override
    {
        calls.push_back(c);
        if (m_mode == Sync)
            answer(c.id);
    }
    void cancel(const std::string& id) override
    {
        cancels.push_back(id);
        if (m_mode == InCancel)
            sigResult.emit(ToolCallResult(id, true, "from cancel"));
    }
    void answer(const std::string& id, bool ok = true) { sigResult.emit(ToolCallResult(id, ok, m_answer + ":" + id)); }

    std::vector<ToolCall> calls;
    std::vector<std::string> cancels;

private:
    Mode m_mode;
    std::string m_answer;
};

// An MCP client of the tests, ready or not, offering the tools given (it becomes their parent).
class TestMcpClient : public QvMcpClient
{
public:
    TestMcpClient(bool ready, const std::vector<FakeTool*>& tools)
    {
        m_ready = ready;
        for (FakeTool* t : tools) {
            t->setParent(this);
            m_tools.push_back(t);
        }
    }
};

// Turns the loop until a timer started now has fired: what an ended run had posted has run by
// then, so a test can show that it did nothing.
inline bool settle() { return qvTestSettle(); }

// Replies of the scripted endpoint.
namespace AgentReplies {

inline Json::Value toolCallJson(const std::string& id, const std::string& name, const std::string& arguments)
{
    Json::Value c;
    if (!id.empty())
        c["id"] = id;
    c["type"] = "function";
    c["function"]["name"] = name;
    c["function"]["arguments"] = arguments;
    return c;
}

// A whole-body answer: content, optional tool calls and the prompt size of its usage.
inline QvTestLlmReply whole(
    const std::string& content, const std::vector<Json::Value>& calls = {}, int promptTokens = 0)
{
    Json::Value body;
    Json::Value& message = body["choices"][0]["message"];
    message["role"] = "assistant";
    message["content"] = content;
    for (const Json::Value& c : calls)
        message["tool_calls"].append(c);
    if (promptTokens > 0) {
        body["usage"]["prompt_tokens"] = promptTokens;
        body["usage"]["completion_tokens"] = 1;
    }
    return QvTestLlmReply::body(200, compactJson(body));
}

// A streamed answer of these text pieces, ending with [DONE].
inline QvTestLlmReply streamed(const std::vector<std::string>& pieces)
{
    std::vector<std::string> events;
    for (const std::string& p : pieces)
        events.push_back(QvTestLlmReply::textDelta(p));
    events.push_back("data: [DONE]\n\n");
    return QvTestLlmReply::sse(events);
}

} // namespace AgentReplies

// One scripted endpoint for the whole suite (reset before each test) and a fresh agent per
// test, on an empty workspace, streaming off, model "m".
class AgentFixture : public QvTestLlmPeerSuite<::testing::Test>
{
protected:
    void SetUp() override
    {
        if (!s_peer->ok())
            GTEST_SKIP() << s_peer->error();
        ASSERT_TRUE(s_peer->reset()) << s_peer->error();
        config.workDir = dir.path();
        config.url = s_peer->url();
        config.model = "m";
        makeAgent();
    }
    void TearDown() override
    {
        recorder.reset();
        agent.reset();
    }

    // A new agent with `config`, recorded from the start.
    void makeAgent()
    {
        recorder.reset();
        agent = std::make_unique<QvAgent>();
        ASSERT_TRUE(agent->init(config));
        recorder = std::make_unique<AgentRecorder>(*agent);
    }
    FakeTool* addTool(const std::string& name, FakeTool::Mode mode = FakeTool::Sync)
    {
        auto* t = new FakeTool(name, mode);
        agent->addTool(t);
        return t;
    }
    void script(const std::vector<QvTestLlmReply>& replies) { ASSERT_TRUE(s_peer->script(replies)) << s_peer->error(); }
    std::vector<QvTestLlmRequest> sent() { return s_peer->requests(); }
    // The "messages" of a recorded request as compact JSON, one text per message.
    static std::vector<std::string> messages(const QvTestLlmRequest& request)
    {
        std::vector<std::string> out;
        const Json::Value body = request.json();
        for (const Json::Value& m : body["messages"])
            out.push_back(compactJson(m));
        return out;
    }
    bool waitRequests(size_t n, int ms = 30000)
    {
        return pumpUntil([&] { return sent().size() >= n; }, ms);
    }

    QvTestTempDir dir;
    QvAgentConfig config;
    std::unique_ptr<QvAgent> agent;
    std::unique_ptr<AgentRecorder> recorder;
};
