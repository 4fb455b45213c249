#pragma once
// What the agent host's tests share: a host on a temporary root with one model served by the
// scripted chat-completions endpoint, a record of the events the host's hook received, and the
// answers each submitted request got.
#include "QvCore/QvTimer.h"
#include "binary/qvworker/QvAgentCli.h"
#include "binary/qvworker/QvAgentCliTask.h"
#include "tests/common/QvTestLlmPeer.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

namespace AgentCliReplies {

inline std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    return Json::writeString(w, value);
}

// A whole-body answer with text and optional tool calls {id, name, arguments}.
inline QvTestLlmReply answer(const std::string& content, const std::vector<std::vector<std::string>>& calls = {})
{
    Json::Value body;
    Json::Value& message = body["choices"][0]["message"];
    message["role"] = "assistant";
    message["content"] = content;
    for (const auto& c : calls) {
        Json::Value call;
        call["id"] = c[0];
        call["type"] = "function";
        call["function"]["name"] = c[1];
        call["function"]["arguments"] = c[2];
        message["tool_calls"].append(call);
    }
    body["usage"]["prompt_tokens"] = 40;
    body["usage"]["completion_tokens"] = 2;
    return QvTestLlmReply::body(200, compact(body));
}

// A streamed answer of these pieces, with a reasoning piece first when given.
inline QvTestLlmReply streamed(const std::vector<std::string>& pieces, const std::string& reasoning = "")
{
    std::vector<std::string> events;
    if (!reasoning.empty())
        events.push_back(QvTestLlmReply::textDelta("", reasoning));
    for (const std::string& p : pieces)
        events.push_back(QvTestLlmReply::textDelta(p));
    events.push_back("data: [DONE]\n\n");
    return QvTestLlmReply::sse(events);
}

inline QvTestLlmReply failure(int status, const std::string& message)
{
    return QvTestLlmReply::body(status, R"({"error":{"message":")" + message + R"("}})");
}

} // namespace AgentCliReplies

// One scripted endpoint per suite; a host per test on a fresh root, with only the tools a test
// switches on.
class AgentCliFixture : public QvTestLlmPeerSuite<::testing::Test>
{
public:
    struct Event
    {
        std::string type;
        Json::Value data;
    };
    // The answers of one submitted request, in order (exactly one is expected).
    struct Answers
    {
        std::vector<Json::Value> list;
        QvAgentCliTask* task = nullptr;
    };

protected:
    void SetUp() override
    {
        if (!s_peer->ok())
            GTEST_SKIP() << s_peer->error();
        ASSERT_TRUE(s_peer->reset()) << s_peer->error();
        config.rootDir = root.path();
        config.models = {{"m", s_peer->url(), "secret-key", 100000}};
        config.model = "m";
        config.allowTerminal = false;
        config.allowFileTools = false;
        config.networkEnabled = false;
        config.memoryEnabled = false;
        config.mcpEnabled = false;
        config.retryDelayMs = 0;
    }
    void TearDown() override { host.reset(); }

    // A host of `config`, recording every event its hook receives.
    QvAgentCli& makeHost()
    {
        host = std::make_unique<QvAgentCli>();
        std::string error;
        EXPECT_TRUE(host->init(config, error));
        host->eventHook = [this](int, const std::string& type, const Json::Value& data) {
            events.push_back({type, data});
        };
        return *host;
    }
    std::shared_ptr<Answers> submit(const Json::Value& request, const std::string& taskId = "")
    {
        auto answers = std::make_shared<Answers>();
        host->hubTaskId = taskId;
        host->submitTask(
            request, [answers](const Json::Value& result) { answers->list.push_back(result); },
            [answers](QvAgentCliTask* task) { answers->task = task; });
        return answers;
    }
    static Json::Value prompt(const std::string& text)
    {
        Json::Value request;
        request["prompt"] = text;
        return request;
    }
    // Waits for the answer and for the end of the run that gave it (the queue pump included).
    static bool waitAnswer(const std::shared_ptr<Answers>& answers, int ms = 30000)
    {
        return pumpUntil([&] { return !answers->list.empty(); }, ms);
    }
    void script(const std::vector<QvTestLlmReply>& replies) { ASSERT_TRUE(s_peer->script(replies)) << s_peer->error(); }
    std::vector<QvTestLlmRequest> sent() { return s_peer->requests(); }
    // The text of the newest user message of a recorded model request.
    static std::string lastUserText(const QvTestLlmRequest& request)
    {
        const Json::Value messages = request.json()["messages"];
        for (int i = int(messages.size()) - 1; i >= 0; --i)
            if (messages[i]["role"].asString() == "user") {
                const Json::Value& content = messages[i]["content"];
                if (content.isString())
                    return content.asString();
                std::string text;
                for (const Json::Value& part : content)
                    if (part["type"].asString() == "text")
                        text += part["text"].asString();
                return text;
            }
        return {};
    }
    // The event types in order, leaving out the stream events and the history entries.
    std::vector<std::string> mainEvents() const
    {
        std::vector<std::string> out;
        for (const Event& e : events)
            if (e.type != "reply" && e.type != "thinking" && e.type != "context_history")
                out.push_back(e.type);
        return out;
    }
    std::vector<Event> eventsOf(const std::string& type) const
    {
        std::vector<Event> out;
        for (const Event& e : events)
            if (e.type == type)
                out.push_back(e);
        return out;
    }

    QvTestTempDir root{"agentcli"};
    QvCliConfig config;
    std::unique_ptr<QvAgentCli> host;
    std::vector<Event> events;
};
