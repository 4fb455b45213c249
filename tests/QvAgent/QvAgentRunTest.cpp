// The run loop against the scripted endpoint and tools that answer at once, late, out of
// order, never, or from inside cancel.
#include "AgentTestSupport.h"

#include "tests/common/QvTestUtil.h"

using namespace AgentReplies;

// The class adds nothing to its base and gives these tests their group name. The usual course is
// to script the endpoint's replies, start a request, wait until the recorder has seen the run
// finish, and then compare the recorded signals, the history and the requests that were sent.
class QvAgentRunTest : public AgentFixture
{};

namespace {

// Arguments differ from call to call, so that no run looks like a loop.
Json::Value distinctCall(const std::string& id, const std::string& name = "read", std::string args = "")
{
    // Lives as long as the test program, so the numbers keep growing across tests and no test may
    // rely on a particular one.
    static int serial = 0;
    // The first call gives {"path":"1"}, the next {"path":"2"}. Since empty arguments are filled
    // in here, a test that needs a call with truly empty arguments has to use toolCallJson
    // directly.
    if (args.empty())
        args = R"({"path":")" + std::to_string(++serial) + R"("})";
    return toolCallJson(id, name, args);
}

} // namespace

// A streamed reply with two calls whose second tool answers first: signals in order, results in
// call order, the assistant entry appended once the round completes, then the final answer.
TEST_F(QvAgentRunTest, ToolRoundEndToEnd)
{
    agent->setStreamEnabled(true);
    // Both tools hold their answers until the test gives them, which lets it choose the order in
    // which they finish.
    FakeTool* a = addTool("a", FakeTool::Later);
    FakeTool* b = addTool("b", FakeTool::Later);
    const auto chunk = [](const std::string& delta) { return QvTestLlmReply::data(parseJson(delta)); };
    // The two calls come in separate events with the indexes 0 and 1, and the usage comes in an
    // event whose choices are empty, so the agent has to gather one round from several events.
    script({QvTestLlmReply::sse({
                QvTestLlmReply::textDelta("", "plan"),
                QvTestLlmReply::textDelta("Let me look."),
                chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"ca","type":"function",)"
                      R"("function":{"name":"a","arguments":"{\"path\":\"x\"}"}}]}}]})"),
                chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"cb","type":"function",)"
                      R"("function":{"name":"b","arguments":"{}"}}]}}]})"),
                chunk(R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":7}})"),
                "data: [DONE]\n\n",
            }),
        streamed({"All ", "done."})});
    agent->request("check x");
    // Both calls are out before either is answered, so the calls of a round don't wait for one
    // another.
    ASSERT_TRUE(pumpUntil([&] { return a->calls.size() == 1 && b->calls.size() == 1; }));
    EXPECT_EQ(a->calls[0].args["path"].asString(), "x");
    // The second tool answers first, and the first one then reports a failure. This separates the
    // order of arrival from the order of the calls, and shows that a failed result still completes
    // the round.
    b->answer("cb");
    a->answer("ca", false);
    ASSERT_TRUE(recorder->waitFinished());
    // The whole log is compared because the order is the point. Results are signalled as they
    // arrive, cb before ca, and the thinking and assistant entries are announced only after the
    // last of them, ahead of the second reply.
    EXPECT_EQ(recorder->log,
        (std::vector<std::string>{
            "history:user:context_start:check x",
            "thinking:plan",
            "reply:Let me look.",
            "call:ca",
            "call:cb",
            "result:cb:1:done:cb",
            "result:ca:0:done:ca",
            "history:thinking:message:plan",
            "history:assistant:message:Let me look.",
            "reply:All ",
            "reply:done.",
            "history:assistant:message:All done.",
            "finished",
        }));
    // History entry 0 is the user message, 1 the thinking and 2 the assistant turn with the calls.
    // The results are stored in that turn, in call order, although they arrived the other way
    // round.
    const auto& round = agent->context().history[2];
    ASSERT_EQ(round->toolResults.size(), 2u);
    EXPECT_EQ(round->toolResults[0].id, "ca");
    EXPECT_FALSE(round->toolResults[0].ok);
    EXPECT_EQ(round->toolResults[1].id, "cb");
    EXPECT_EQ(round->usage.promptTokens, 50);
    EXPECT_EQ(agent->context().usage.promptTokens, 50);
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    const auto m = messages(requests[1]);
    // The five messages are the system prompt, the user message, the assistant turn with both
    // calls and the two results. The thinking entry doesn't become a message of its own.
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[3], R"({"content":"done:ca","role":"tool","tool_call_id":"ca"})");
    EXPECT_EQ(m[4], R"({"content":"done:cb","role":"tool","tool_call_id":"cb"})");
    // Entries of every kind share one counter that starts at 1, the thinking entry included.
    std::vector<int64_t> ids;
    for (const auto& e : agent->context().history)
        ids.push_back(e->id);
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(agent->state(), QvAgent::Ended);
}

TEST_F(QvAgentRunTest, CallIdsAreGivenByPositionAndMadeUnique)
{
    addTool("read");
    // The first round has only empty ids. The second mixes two equal ids, an id that looks like a
    // generated one, and an empty id.
    script({whole("", {distinctCall(""), distinctCall("")}),
        whole("", {distinctCall("x"), distinctCall("x"), distinctCall("#1"), distinctCall("")}), whole("end")});
    agent->request("go");
    ASSERT_TRUE(recorder->waitFinished());
    EXPECT_TRUE(recorder->errors.empty());
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 3u);
    auto m = messages(requests[1]);
    ASSERT_EQ(m.size(), 5u);
    // An empty id becomes "#" and the position of the call in its round. The tool's answer
    // contains the new id, so the tool was called with it as well.
    EXPECT_EQ(m[3], R"({"content":"done:#0","role":"tool","tool_call_id":"#0"})");
    EXPECT_EQ(m[4], R"({"content":"done:#1","role":"tool","tool_call_id":"#1"})");
    // Two calls sharing an id, and an empty id taking a position an earlier call named.
    m = messages(requests[2]);
    // The five messages of the second request are sent again, followed by the new assistant turn
    // at index 5 and its four results at 6 to 9.
    ASSERT_EQ(m.size(), 10u);
    const Json::Value round = parseJson(m[5]);
    std::vector<std::string> ids;
    for (const Json::Value& c : round["tool_calls"])
        ids.push_back(c["id"].asString());
    // The second x stands at position 1 and becomes x#1. The given "#1" is kept, although the
    // round before used that id too, so ids have to be unique only within their round. The empty
    // id at position 3 becomes #3.
    EXPECT_EQ(ids, (std::vector<std::string>{"x", "x#1", "#1", "#3"}));
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(parseJson(m[6 + i])["tool_call_id"].asString(), ids[i]);
    EXPECT_EQ(parseJson(m[7])["content"].asString(), "done:x#1");
}

TEST_F(QvAgentRunTest, FailingCallsAreAnsweredForTheModel)
{
    addTool("read");
    // Arguments nested past the JSON reader's limit fail like any other text that does not parse.
    script({whole("",
                {distinctCall("u", "missing"), toolCallJson("e", "read", ""), distinctCall("j", "read", "{oops"),
                    distinctCall("d", "read", std::string(5000, '['))}),
        whole("end")});
    // The four calls are an unknown tool, empty arguments, broken JSON, and brackets nested 5000
    // deep. None of them reaches the tool with usable arguments.
    agent->request("go");
    ASSERT_TRUE(recorder->waitFinished());
    // Calls that can't be carried out are still announced, so an observer sees a call for each of
    // the results.
    EXPECT_EQ(recorder->only("call:"), (std::vector<std::string>{"call:u", "call:e", "call:j", "call:d"}));
    ASSERT_EQ(recorder->results.size(), 4u);
    EXPECT_EQ(recorder->results[0].result, "没有这个tool:missing");
    // A search that may match only at position 0 tests for a prefix. The text after it comes from
    // the JSON reader and isn't fixed here.
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(recorder->results[i].result.rfind("解析json失败: ", 0), 0u) << i;
    for (const auto& r : recorder->results)
        EXPECT_FALSE(r.ok);
    // The errors go back to the model as results, so the run makes its second request and ends
    // normally.
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_TRUE(recorder->errors.empty());
}

TEST_F(QvAgentRunTest, DisabledToolCallsAreRefused)
{
    // An empty reason and a given one produce different texts: the reason is added after a colon
    // only when there is one.
    for (const std::string reason : {"", "time is up"}) {
        SCOPED_TRACE(reason);
        // Each pass needs a cleared endpoint and a new agent, so that the requests, signals and
        // history of the previous pass aren't counted.
        ASSERT_TRUE(s_peer->reset());
        makeAgent();
        FakeTool* read = addTool("read");
        agent->setToolCallsEnabled(false, reason);
        script({whole("", {distinctCall("a"), distinctCall("b")}), whole("end")});
        agent->request("go");
        ASSERT_TRUE(recorder->waitFinished());
        const std::string text = reason.empty() ? "工具调用已禁用" : "工具调用已禁用：" + reason;
        // Both calls get a result, and the last one is for b. The model is told of the refusal
        // just as it is told of a failed call.
        EXPECT_EQ(recorder->only("result:").back(), "result:b:0:" + text);
        // Refused calls aren't announced at all, unlike calls that fail because of an unknown tool
        // or bad arguments.
        EXPECT_TRUE(recorder->only("call:").empty());
        EXPECT_TRUE(read->calls.empty());
    }
}

// At most maxRounds model requests per run; -1 sets no bound.
TEST_F(QvAgentRunTest, RoundLimit)
{
    // 1 is the smallest bound used here, 3 stops in the middle of the script, and -1 lets all five
    // replies be used.
    for (int limit : {1, 3, -1}) {
        SCOPED_TRACE(limit);
        ASSERT_TRUE(s_peer->reset());
        config.maxRounds = limit;
        makeAgent();
        addTool("read");
        // Four replies ask for a tool and the fifth ends the run. With a limit of 3 the third
        // reply still asks for a call, so a fourth request would be needed, and the run ends with
        // the error instead.
        script({whole("", {distinctCall("1")}), whole("", {distinctCall("2")}), whole("", {distinctCall("3")}),
            whole("", {distinctCall("4")}), whole("end")});
        agent->request("go");
        ASSERT_TRUE(recorder->waitFinished());
        const size_t made = limit == -1 ? 5 : size_t(limit);
        EXPECT_EQ(sent().size(), made);
        if (limit == -1) {
            EXPECT_TRUE(recorder->errors.empty());
        } else {
            EXPECT_EQ(recorder->errors, std::vector<std::string>{"执行任务超时"});
            // The history entry holds a short kind, while the signal carries the readable text.
            EXPECT_EQ(agent->context().history.back()->error, "maxRound");
        }
    }
}

TEST_F(QvAgentRunTest, ContextWindowOverflowFailsAndKeepsTheRequest)
{
    // The limit is put into the configuration before makeAgent builds the agent that is to use it.
    config.contextWindow = 4000;
    makeAgent();
    // The reply reports 5000 tokens, more than the window of 4000. The run that receives it still
    // finishes; the excess is found when the next one starts.
    script({whole("big", {}, 5000)});
    agent->request("first");
    ASSERT_TRUE(recorder->waitFinished());
    EXPECT_EQ(agent->windowTokens(), 5000);
    agent->request("second");
    ASSERT_TRUE(recorder->waitFinished(2));
    EXPECT_EQ(recorder->errors.back(), "token out of limit: 5000");
    EXPECT_EQ(agent->context().history.back()->error, "maxToken");
    // The refused message is kept although it was never sent, and "third" joins it below. The
    // first request isn't in the list, as it was answered.
    ASSERT_EQ(agent->requestList().size(), 1u);
    agent->request("third");
    // The count passed to waitFinished covers all runs since the agent was made, so the third run
    // waits for 3.
    ASSERT_TRUE(recorder->waitFinished(3));
    EXPECT_EQ(agent->requestList().size(), 2u);
    // Only the first run reached the endpoint: the window is checked before a request is made.
    EXPECT_EQ(sent().size(), 1u);
    agent->reset();
    EXPECT_TRUE(agent->requestList().empty());
}

// The tool's cancel is called, the run ends with the cancel error, and an answer that comes
// late or from inside cancel is dropped.
TEST_F(QvAgentRunTest, CancelWhileAToolRuns)
{
    // Later means that the tool answers after the cancel, and InCancel that it answers while its
    // cancel is being called. In both cases the answer has to be dropped.
    for (const auto mode : {FakeTool::Later, FakeTool::InCancel}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(s_peer->reset());
        makeAgent();
        FakeTool* slow = addTool("read", mode);
        // One reply is enough, as a cancelled run makes no further request.
        script({whole("", {distinctCall("c1")})});
        agent->request("go");
        ASSERT_TRUE(pumpUntil([&] { return slow->calls.size() == 1; }));
        agent->cancel(mode == FakeTool::Later ? "" : "enough");
        // An empty text passed to cancel is replaced by a default one, and a given text is used as
        // it is.
        const std::string text = mode == FakeTool::Later ? "user cancel" : "enough";
        EXPECT_EQ(slow->cancels, std::vector<std::string>{"c1"});
        // The log is read straight after cancel returns, with no pumping in between, so the run
        // has ended within the call itself.
        EXPECT_EQ(recorder->log.back(), "finished");
        EXPECT_EQ(recorder->errors, std::vector<std::string>{text});
        const auto& last = agent->context().history.back();
        EXPECT_EQ(last->error, "cancel");
        EXPECT_EQ(last->content, text);
        if (mode == FakeTool::Later)
            slow->answer("c1");
        // Lets outstanding work run before checking that nothing happened. Without this pause the
        // checks below could pass merely because a dropped answer hadn't been handled yet.
        ASSERT_TRUE(settle());
        EXPECT_TRUE(recorder->results.empty());
        EXPECT_EQ(recorder->finished, 1);
        EXPECT_EQ(sent().size(), 1u);
        EXPECT_EQ(agent->state(), QvAgent::Ended);
    }
}

TEST_F(QvAgentRunTest, AbortAndStop)
{
    QvTestLlmReply slow = whole("late");
    // The delay is long enough that the run is still waiting for its reply when it is aborted.
    slow.headDelayMs = 3000;
    script({slow, whole("fresh")});
    agent->request("one");
    ASSERT_TRUE(waitRequests(1));
    // Unlike cancel, abortRun ends the run silently: no finished signal, no error and no closing
    // history entry. Only the user message remains, and the agent can take the next request at
    // once.
    agent->abortRun();
    EXPECT_EQ(agent->state(), QvAgent::Ended);
    EXPECT_EQ(recorder->finished, 0);
    EXPECT_TRUE(recorder->errors.empty());
    EXPECT_EQ(agent->context().history.size(), 1u);
    agent->request("two");
    ASSERT_TRUE(recorder->waitFinished());
    // The last entry is the second scripted reply, so the late reply of the aborted run was not
    // taken for it.
    EXPECT_EQ(agent->context().history.back()->content, "fresh");

    // After a successful run stop still records its error, once.
    agent->stop(QvAgent::AgentError::Custom, "halt");
    agent->stop(QvAgent::AgentError::Custom, "again");
    // The first stop adds an error and a second finished signal to those of the completed run. The
    // second one finds the run already stopped and changes nothing.
    EXPECT_EQ(recorder->errors, std::vector<std::string>{"halt"});
    EXPECT_EQ(recorder->finished, 2);
    EXPECT_EQ(agent->context().history.back()->error, "custom");
}

TEST_F(QvAgentRunTest, SubmissionsDuringARun)
{
    QvTestLlmReply slow = whole("first answer");
    // The delay keeps the first run open while the three submissions below are made.
    slow.headDelayMs = 300;
    script({slow, whole("second answer")});
    agent->request("one");
    ASSERT_TRUE(waitRequests(1));
    {
        // The inner block limits this capture to the two refused calls, so that its text can be
        // checked apart from the later one.
        QvTestConsole console(2);
        agent->request("refused");
        agent->systemRequest("refused too");
        EXPECT_NE(console.take().find("QvAgent: 提交 user 消息 被拒绝: agent 正在运行中"), std::string::npos);
    }
    // A pending message joins the running run instead of being refused. It is sent once the first
    // answer is in, which gives the run a second request where it would otherwise have ended.
    agent->addPendingRequest("more");
    ASSERT_TRUE(recorder->waitFinished());
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    const auto m = messages(requests[1]);
    // The four messages are the system prompt, "one", the first answer and "more". Neither refused
    // text appears.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[2], R"({"content":"first answer","role":"assistant"})");
    EXPECT_EQ(m[3], R"({"content":"more","role":"user"})");
    EXPECT_EQ(recorder->only("history:user:"),
        (std::vector<std::string>{"history:user:context_start:one", "history:user:message:more"}));

    // Without a run there is nothing for the message to join, so it is turned down with a notice
    // and isn't stored for later.
    QvTestConsole console(2);
    agent->addPendingRequest("idle");
    EXPECT_NE(
        console.take().find("QvAgent: addPendingRequest 空闲时没有当前轮, 请用 request() 提交"), std::string::npos);
    EXPECT_TRUE(agent->requestList().empty());
}

TEST_F(QvAgentRunTest, EntriesOfRuns)
{
    script({whole(""), whole("answer")});
    agent->request("one");
    ASSERT_TRUE(recorder->waitFinished());
    // An empty reply without calls appends nothing.
    EXPECT_EQ(agent->context().history.size(), 1u);
    agent->request("two");
    ASSERT_TRUE(recorder->waitFinished(2));
    // Only the first message of a context is marked context_start. The second run continues the
    // same context, so its message has the plain kind, although the first run produced no answer.
    EXPECT_EQ(recorder->only("history:"),
        (std::vector<std::string>{
            "history:user:context_start:one", "history:user:message:two", "history:assistant:message:answer"}));

    // A system message on an idle agent makes a request of its own.
    ASSERT_TRUE(s_peer->reset());
    makeAgent();
    script({whole("noted")});
    agent->systemRequest("be brief");
    ASSERT_TRUE(recorder->waitFinished());
    // The agent's own system prompt stays at index 0, and the submitted system message follows it
    // as a separate entry.
    const auto m = messages(sent()[0]);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1], R"({"content":"be brief","role":"system"})");

    // Settings are refused from the first request until reset.
    QvTestConsole console(2);
    // The run has already finished here, so being idle isn't enough: the prompt stays fixed as
    // long as the context exists.
    agent->setSystemPrompt("other");
    EXPECT_NE(console.take().find("QvAgent: 修改 system prompt 被拒绝"), std::string::npos);
    EXPECT_NE(agent->dumpSystemPrompt(), "other");
    agent->reset();
    agent->setSystemPrompt("other");
    EXPECT_EQ(agent->dumpSystemPrompt(), "other");
}

TEST_F(QvAgentRunTest, SingleCallTakesAResultWithoutId)
{
    FakeTool* t = addTool("read", FakeTool::Later);
    script({whole("", {distinctCall("c1")}), whole("end")});
    agent->request("go");
    ASSERT_TRUE(pumpUntil([&] { return t->calls.size() == 1; }));
    // Emitted directly on the tool's signal, because answer() would fill in an id.
    t->sigResult.emit(ToolCallResult("", true, "anonymous"));
    // The empty id shows as nothing between the two colons. The result is reported to observers at
    // once, although the round isn't complete.
    ASSERT_EQ(recorder->only("result:"), std::vector<std::string>{"result::1:anonymous"});
    // No second request has gone out, so the result without an id did not complete the round.
    EXPECT_EQ(sent().size(), 1u);
    // The real call is still waiting for its own id; its answer takes the slot.
    t->answer("c1");
    ASSERT_TRUE(recorder->waitFinished());
    // The slot holds the answer that carried the id, and the anonymous text is gone from both the
    // history and the next request.
    EXPECT_EQ(agent->context().history[1]->toolResults[0].result, "done:c1");
    EXPECT_EQ(messages(sent()[1])[3], R"({"content":"done:c1","role":"tool","tool_call_id":"c1"})");
}

TEST_F(QvAgentRunTest, ContextIdsContinueAfterLoading)
{
    // With the stored ids 3 and 7 the next entry gets 8, one above the highest. An empty stored
    // context starts at 1, as a new agent does.
    for (const auto& [ids, next] : {std::pair{std::vector<int64_t>{3, 7}, 8}, std::pair{std::vector<int64_t>{}, 1}}) {
        ASSERT_TRUE(s_peer->reset());
        makeAgent();
        LLMContext stored;
        for (int64_t id : ids) {
            auto e = std::make_shared<LLMHistory>();
            e->id = id;
            e->content = "old";
            stored.history.push_back(e);
        }
        agent->loadContext(stored);
        script({whole("a")});
        agent->request("q");
        ASSERT_TRUE(recorder->waitFinished());
        // Loading isn't announced: the two recorded entries are the new question and its answer,
        // not the stored ones.
        ASSERT_EQ(recorder->entries.size(), 2u);
        EXPECT_EQ(recorder->entries[0]->id, next);
        EXPECT_EQ(recorder->entries[1]->id, next + 1);
        // A message added to a loaded history continues that context. Only when nothing was loaded
        // does it start one.
        EXPECT_EQ(recorder->entries[0]->kind, ids.empty() ? LLMHistory::ContextStart : LLMHistory::Message);
    }
}

TEST_F(QvAgentRunTest, ImagesGivenAsBytes)
{
    const std::string png = "iVBORw0KGgoAAAANSUhEUgAA";
    // The media type is chosen by how the base64 text begins, and text with no known beginning is
    // labelled PNG. White space at both ends is removed, while spaces inside stay. Web addresses
    // and complete data URLs are passed on without a prefix.
    const struct
    {
        std::string bytes;
        std::string url;
    } cases[] = {
        {"/9j/4AAQSkZJRgABAQ==", "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ=="},
        {"R0lGODlhAQABAIAAAP", "data:image/gif;base64,R0lGODlhAQABAIAAAP"},
        {"UklGRiQAAABXRUJQVlA4", "data:image/webp;base64,UklGRiQAAABXRUJQVlA4"},
        {"Qk0eAAAAAAAAABoAAAA", "data:image/bmp;base64,Qk0eAAAAAAAAABoAAAA"},
        {" \r\n" + png + "\n", "data:image/png;base64," + png},
        {"not base64 at all", "data:image/png;base64,not base64 at all"},
        {"\thttps://example.org/a.png ", "https://example.org/a.png"},
        {"data:image/png;base64,AA==", "data:image/png;base64,AA=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        ASSERT_TRUE(s_peer->reset());
        makeAgent();
        script({whole("seen")});
        // The bytes hold text that is already base64, or a URL, not raw image data. The length is
        // given explicitly.
        agent->request("look", QvByteArray(c.bytes.data(), int(c.bytes.size())));
        ASSERT_TRUE(recorder->waitFinished());
        ASSERT_FALSE(recorder->entries.empty());
        EXPECT_EQ(recorder->entries[0]->images, std::vector<std::string>{c.url});
        // Message 1 is the user's, after the system prompt. Its content is a list with the text as
        // part 0 and the image as part 1.
        EXPECT_EQ(parseJson(messages(sent()[0])[1])["content"][1]["image_url"]["url"].asString(), c.url);
    }
}

// The engine is idle when sigFinished fires: the next run may start from inside that slot, and
// nothing of the run that ended reaches the next one.
TEST_F(QvAgentRunTest, NextRunStartsFromInsideFinished)
{
    agent->setStreamEnabled(true);
    FakeTool* second = addTool("second");
    addTool("first", FakeTool::Later);
    // One entry for each run started from the slot. Together with "start" this makes five runs,
    // matching the five scripted replies in order.
    std::vector<std::string> next = {"after success", "after stream error", "after dispatch cancel", "final"};
    connect(&agent->sigFinished, [&] {
        // Ends the chain. Without it the fifth run would read the front of an empty list.
        if (next.empty())
            return;
        // The entry is removed only after request has used it, since front() refers to the string
        // inside the list.
        agent->request(next.front());
        next.erase(next.begin());
    });
    // The call of "first" is cancelled by an observer while the round is being dispatched.
    connect(&agent->sigToolCall, [&](const ToolCall& c) {
        // Cancels from inside the signal that announces the call, at a moment when the second call
        // of the round hasn't been handed out yet.
        if (c.name == "first")
            agent->cancel("stopped at dispatch");
    });
    script({
        streamed({"one"}),
        streamed({"two"}),
        // One read holds a payload that fails and an event after it.
        QvTestLlmReply::sse({"data: {broken\n\n" + QvTestLlmReply::textDelta("stale")}),
        QvTestLlmReply::sse({QvTestLlmReply::data(parseJson(
                                 R"({"choices":[{"delta":{"tool_calls":[)"
                                 R"({"index":0,"id":"f","function":{"name":"first","arguments":"{}"}},)"
                                 R"({"index":1,"id":"s","function":{"name":"second","arguments":"{}"}}]}}]})")),
            "data: [DONE]\n\n"}),
        streamed({"last"}),
    });
    agent->request("start");
    ASSERT_TRUE(recorder->waitFinished(5));
    // "stale" is missing: once the first payload has failed, the event behind it is dropped even
    // though both came together and the next run has already been started.
    EXPECT_EQ(recorder->only("reply:"), (std::vector<std::string>{"reply:one", "reply:two", "reply:last"}));
    EXPECT_EQ(recorder->errors.size(), 2u);
    EXPECT_EQ(recorder->errors[1], "stopped at dispatch");
    // The cancel took effect in the middle of handing out the round, so the remaining call never
    // reached its tool.
    EXPECT_TRUE(second->calls.empty());
    // One request for each run: the cancelled round sent no results back to the model.
    EXPECT_EQ(sent().size(), 5u);
    EXPECT_EQ(agent->context().history.back()->content, "last");
    // Nothing posted by an ended run makes a request later.
    ASSERT_TRUE(settle());
    EXPECT_EQ(sent().size(), 5u);
    EXPECT_EQ(recorder->finished, 5);
}

// A tool that ignores cancel (as MCP tools do) answers after abortRun: the answer neither makes a
// model request nor finishes a run nobody asked for. An answer for an id the tool does not run
// is dropped during a run too.
TEST_F(QvAgentRunTest, AnswersOfCallsNotRunningAreDropped)
{
    // This mode leaves the answering to the test, even after the agent has given up on the call.
    FakeTool* slow = addTool("read", FakeTool::Never);
    script({whole("", {distinctCall("c1")}), whole("", {distinctCall("c2")}), whole("went on")});
    agent->request("go");
    ASSERT_TRUE(pumpUntil([&] { return slow->calls.size() == 1; }));
    agent->abortRun();
    // The call belongs to a run that no longer exists, so the answer must neither be signalled nor
    // start anything.
    slow->answer("c1");
    ASSERT_TRUE(settle());
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(recorder->finished, 0);
    EXPECT_TRUE(recorder->results.empty());

    agent->request("again");
    // The tool counts its calls over both runs, so the call of the second run is number 2.
    ASSERT_TRUE(pumpUntil([&] { return slow->calls.size() == 2; }));
    slow->answer("c1"); // the aborted run's call, late
    slow->answer("zz");
    ASSERT_TRUE(settle());
    EXPECT_TRUE(recorder->results.empty());
    // Still two requests, one from each run. Neither foreign answer filled the open slot for c2,
    // which would have triggered the third.
    EXPECT_EQ(sent().size(), 2u);
    slow->answer("c2");
    ASSERT_TRUE(recorder->waitFinished());
    EXPECT_EQ(recorder->only("result:"), std::vector<std::string>{"result:c2:1:done:c2"});
    EXPECT_EQ(agent->context().history.back()->content, "went on");
}

// A run that makes the same call again and again ends with the tool-call detector's error, one
// whose reply repeats a line ends with the text detector's. Both start afresh with every run:
// what an earlier run left neither trips the next nor hides its loop.
TEST_F(QvAgentRunTest, LoopDetectorsEndTheRunAndStartAfreshWithTheNext)
{
    // Three equal calls in a row are a loop. The first two runs below make two each, which stays
    // under the bound only if the count starts again with each run.
    config.loop.repeat = 3;
    makeAgent();
    addTool("read");
    // The ids differ while the tool name and arguments are equal, so the detector can't be going
    // by the id.
    const auto again = [](const std::string& id) { return whole("", {toolCallJson(id, "read", R"({"path":"x"})")}); };
    script({again("a1"), again("a2"), whole("first done"), again("b1"), again("b2"), whole("second done")});
    agent->request("one");
    ASSERT_TRUE(recorder->waitFinished(1));
    agent->request("two");
    ASSERT_TRUE(recorder->waitFinished(2));
    EXPECT_TRUE(recorder->errors.empty()) << ::testing::PrintToString(recorder->errors);
    EXPECT_EQ(agent->context().history.back()->content, "second done");

    // The third equal call reaches the bound, so this run ends without a closing text reply.
    script({again("c1"), again("c2"), again("c3")});
    agent->request("three");
    ASSERT_TRUE(recorder->waitFinished(3));
    ASSERT_EQ(recorder->errors.size(), 1u);
    EXPECT_EQ(recorder->errors[0].rfind("循环检测: 工具 read 已被连续 3 次用完全相同的参数调用", 0), 0u)
        << recorder->errors[0];
    EXPECT_EQ(agent->errorKind(), QvAgent::AgentError::Loop);
    EXPECT_EQ(agent->context().history.back()->error, "loop");
    // Three requests in each of the three runs.
    EXPECT_EQ(sent().size(), 9u);

    // The line has 24 characters with its break, so forty of them make 960. The extra 72
    // characters in the second reply are three more lines, which makes 1032.
    std::string looping;
    for (int i = 0; i < 40; ++i)
        looping += "the same line once more\n";
    // The next run's loop, a little longer than this one, is examined from its start.
    script({whole(looping), whole(looping + looping.substr(0, 72))});
    // The run number is also the total count of finished runs that waitFinished needs. One error
    // is there before, so there are 2 after run 4 and 3 after run 5, which is run - 2.
    for (int run = 4; run <= 5; ++run) {
        agent->request("run " + std::to_string(run));
        ASSERT_TRUE(recorder->waitFinished(run));
        ASSERT_EQ(recorder->errors.size(), size_t(run - 2));
        EXPECT_EQ(recorder->errors.back().rfind("循环检测", 0), 0u) << recorder->errors.back();
        EXPECT_EQ(agent->errorKind(), QvAgent::AgentError::Loop);
        EXPECT_EQ(agent->context().history.back()->error, "loop");
    }
}

// A tool that goes away while its call runs answers the call with an error; the run goes on.
TEST_F(QvAgentRunTest, VanishedToolAnswersItsCall)
{
    FakeTool* own = addTool("own", FakeTool::Later);
    // Held by a plain pointer because it is handed to the client, while the test still needs it to
    // see when the call has started.
    auto* remote = new FakeTool("remote", FakeTool::Later);
    auto client = std::make_unique<TestMcpClient>(true, std::vector<FakeTool*>{remote});
    agent->addMcp(client.get());
    script({whole("", {distinctCall("o", "own"), distinctCall("r", "remote")}), whole("went on")});
    agent->request("go");
    ASSERT_TRUE(pumpUntil([&] { return own->calls.size() == 1 && remote->calls.size() == 1; }));
    // Destroying the client takes the remote tool away while its call is open. This comes before
    // the deletion of the local tool, so its result is the first to be reported although it was
    // called second.
    client.reset();
    delete own;
    // Both tools have left the agent's list at once, before the run has gone on.
    EXPECT_TRUE(agent->toolNames().empty());
    ASSERT_TRUE(recorder->waitFinished());
    EXPECT_TRUE(recorder->errors.empty());
    // Each lost tool gives a failed result that names it. That fills both slots, so the round
    // completes and the model is asked again instead of the run hanging.
    EXPECT_EQ(recorder->only("result:"),
        (std::vector<std::string>{"result:r:0:工具已不存在:remote", "result:o:0:工具已不存在:own"}));
    EXPECT_EQ(agent->context().history.back()->content, "went on");
}

// A tool that finishes on a worker thread: the result is taken on the agent's thread.
TEST_F(QvAgentRunTest, ResultFromAWorkerThread)
{
    FakeTool* t = addTool("read", FakeTool::Later);
    script({whole("", {distinctCall("w")}), whole("end")});
    agent->request("go");
    ASSERT_TRUE(pumpUntil([&] { return t->calls.size() == 1; }));
    QvTaskThread worker;
    // The tool's answer is given from the worker, so its result signal is raised outside the
    // agent's thread.
    worker.setTask([t] { t->answer("w"); });
    worker.start();
    // The worker has finished before the test waits for the run, so the result must survive until
    // the agent's thread gets to handle it.
    worker.wait();
    ASSERT_TRUE(recorder->waitFinished());
    EXPECT_EQ(recorder->only("result:"), std::vector<std::string>{"result:w:1:done:w"});
}

// The model reads a skill through read_skill; without skills that name is an unknown tool.
TEST_F(QvAgentRunTest, ReadSkillInARun)
{
    // The skill file has to exist before makeAgent, so that the new agent finds it.
    ASSERT_EQ(dir.shell("mkdir -p .qvagent/skills/demo && printf -- '---\\ndescription: a demo\\n---\\nStep one.\\n' "
                        "> .qvagent/skills/demo/skill.md"),
        0);
    makeAgent();
    addTool("read"); // the tools go out only with a registered tool, read_skill first
    // One call names the existing skill and one names a skill that isn't there, so both outcomes
    // are seen in a single round.
    script({whole("",
                {toolCallJson("s1", "read_skill", R"({"name":"demo"})"),
                    toolCallJson("s2", "read_skill", R"({"name":"other"})")}),
        whole("read")});
    agent->request("use the skill");
    ASSERT_TRUE(recorder->waitFinished());
    // The result is the body of the skill file alone, without the header between the dashes. An
    // unknown skill fails with its own message, which differs from the one for an unknown tool.
    EXPECT_EQ(
        recorder->only("result:"), (std::vector<std::string>{"result:s1:1:Step one.", "result:s2:0:没有对应的skill"}));
    const Json::Value body = sent()[0].json();
    EXPECT_EQ(body["tools"][0]["function"]["name"].asString(), "read_skill");
    // The list in the system prompt is built from the folder name and the description in the
    // header, which is how the model learns what it can ask for.
    EXPECT_NE(body["messages"][0]["content"].asString().find("\n## 技能列表\ndemo: a demo\n"), std::string::npos);

    ASSERT_TRUE(s_peer->reset());
    // Removing the folder isn't enough by itself; the agent is built again below so that it starts
    // without skills.
    ASSERT_EQ(dir.shell("rm -rf .qvagent"), 0);
    makeAgent();
    script({whole("", {toolCallJson("s1", "read_skill", R"({"name":"demo"})")}), whole("none")});
    agent->request("again");
    ASSERT_TRUE(recorder->waitFinished());
    EXPECT_EQ(recorder->only("result:"), std::vector<std::string>{"result:s1:0:没有这个tool:read_skill"});
    // With no skills and no registered tool the request has no "tools" member at all, rather than
    // an empty list.
    EXPECT_FALSE(sent()[0].json().isMember("tools"));
}
