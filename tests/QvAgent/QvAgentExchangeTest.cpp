// The chat-completions exchange against the scripted endpoint: what a request carries, how a
// streamed or whole reply is read, and the error table.
#include "AgentTestSupport.h"

using namespace AgentReplies;

namespace {

// The system message in the form compactJson gives it, members in ascending order and UTF-8
// unescaped, so it can be joined into an expected body.
const char* const kSystem = R"({"content":"你是一个人助理,请友好的回答问题,并协助用户完成任务.","role":"system"})";

} // namespace

class QvAgentExchangeTest : public AgentFixture
{};

// Pins the plain request completely: headers, line form and exact members, so a member added by
// default shows up here as a difference.
TEST_F(QvAgentExchangeTest, RequestBodyWithoutStreaming)
{
    script({whole("hello")});
    agent->request("hi");
    ASSERT_TRUE(recorder->waitFinished());
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    const QvTestLlmRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The header is sent even with an empty key, as the scheme and a space with nothing behind
    // them.
    EXPECT_EQ(r.header("authorization"), "Bearer ");
    // The header may be missing or hold another value; only "close" would give up the connection
    // that keepAlive, on by default, is meant to keep.
    EXPECT_FALSE(r.hasHeader("connection") && r.header("connection") == "close");
    // One compact line with non-ASCII escaped, ending with a line feed.
    EXPECT_EQ(r.body.back(), '\n');
    // E4 is the first UTF-8 byte of characters in the system text, such as 你 (E4 BD A0), so its
    // absence shows that they went out as escapes.
    EXPECT_EQ(r.body.find("\xE4"), std::string::npos);
    // Parsing and writing again turns the escapes back into UTF-8 and sorts the members, which
    // makes the comparison independent of how the engine wrote them.
    EXPECT_EQ(compactJson(r.json()),
        std::string(R"({"messages":[)") + kSystem + R"(,{"content":"hi","role":"user"}],"model":"m"})");
    EXPECT_EQ(recorder->log,
        (std::vector<std::string>{
            "history:user:context_start:hi", "reply:hello", "history:assistant:message:hello", "finished"}));
}

// Each case changes one setting and looks for member texts in the compacted body, so it needs no
// complete expected body.
TEST_F(QvAgentExchangeTest, RequestBodyOptions)
{
    struct Case
    {
        const char* name;
        // Runs before the agent is built, because init reads the configuration, while prepare
        // needs the finished agent for its setters and tools.
        std::function<void(QvAgentConfig&)> configure;
        std::function<void(QvAgent&)> prepare;
        std::vector<std::string> present; // compact member texts the body must hold
        std::vector<std::string> absent; // member names it must not hold
    };
    // A generic lambda, so that the same no-op fits both function types.
    const auto none = [](auto&) {};
    const Case cases[] = {
        {"streaming", none, [](QvAgent& a) { a.setStreamEnabled(true); },
            {R"("stream":true)", R"("stream_options":{"include_usage":true})"}, {"chat_template_kwargs", "tools"}},
        {"think on", none, [](QvAgent& a) { a.setThinkMode(ThinkMode::On); },
            {R"("chat_template_kwargs":{"enable_thinking":true})"}, {"stream"}},
        {"think off", none, [](QvAgent& a) { a.setThinkMode(ThinkMode::Off); },
            {R"("chat_template_kwargs":{"enable_thinking":false})"}, {}},
        {"think auto", none, [](QvAgent& a) { a.setThinkMode(ThinkMode::Auto); }, {}, {"chat_template_kwargs"}},
        {"extra body",
            [](QvAgentConfig& c) {
                // Members of the extra body win over those the engine sets itself: model "x"
                // replaces "m", and include_usage becomes false although streaming asks for true.
                c.body = parseJson(R"({"temperature":0.2,"stream_options":{"include_usage":false},"model":"x"})");
            },
            [](QvAgent& a) { a.setStreamEnabled(true); },
            {R"("temperature":0.2)", R"("stream_options":{"include_usage":false})", R"("model":"x")"}, {}},
        {"tools", none, [](QvAgent& a) { a.addTool(new FakeTool("read")); },
            {R"("tool_choice":"auto")",
                R"("tools":[{"function":{"description":"does read","name":"read","parameters":{"properties":)"
                R"({"path":{"description":"where","type":"string"}},"required":["path"],"type":"object"}},)"
                R"("type":"function"}])"},
            {}},
        {"key and close",
            [](QvAgentConfig& c) {
                // Both settings act on headers only, so this case leaves the body lists empty and
                // is checked by name at the end of the loop.
                c.apiKey = "sk-test";
                c.keepAlive = false;
            },
            none, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(s_peer->reset());
        // The configuration belongs to the fixture and outlives a case, so the members that a case
        // may change go back to their defaults first.
        config.body = Json::Value();
        config.apiKey.clear();
        config.keepAlive = true;
        c.configure(config);
        makeAgent();
        c.prepare(*agent);
        script({whole("ok")});
        agent->request("hi");
        ASSERT_TRUE(recorder->waitFinished());
        const auto requests = sent();
        ASSERT_EQ(requests.size(), 1u);
        const std::string body = compactJson(requests[0].json());
        for (const std::string& p : c.present)
            EXPECT_NE(body.find(p), std::string::npos) << p << " in " << body;
        // The closing quote is part of the search, so an absent "stream" is not confused with
        // "stream_options".
        for (const std::string& a : c.absent)
            EXPECT_EQ(body.find("\"" + a + "\""), std::string::npos) << a << " in " << body;
        if (std::string(c.name) == "key and close") {
            EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
            EXPECT_EQ(requests[0].header("connection"), "close");
        }
    }
}

// One stream mixes the forms a reader has to accept: other field lines, a comment, extra spaces
// after the colon, CR LF endings, an empty data line, and usage that arrives after [DONE].
TEST_F(QvAgentExchangeTest, StreamedReplyIsReadPieceByPiece)
{
    agent->setStreamEnabled(true);
    // The last event follows [DONE] and lacks its closing blank line; its text "never" must not
    // reach the reply.
    const std::string events = QvTestLlmReply::textDelta("Hel") + "event: message\nid: 3\n: comment\n"
        + "data:    " + compactJson(parseJson(R"({"choices":[{"delta":{"content":"lo 世界"}}]})")) + "\r\n\r\n"
        + "data:\n\ndata: [DONE]\n\n"
        + QvTestLlmReply::data(parseJson(R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,)"
                                         R"("total_tokens":120}})"))
        + "data: {\"choices\":[{\"delta\":{\"content\":\"never\"}}]}";
    // Cut inside an event, inside a line, inside "世" and between the two line feeds.
    const size_t inWord = events.find("世") + 1;
    const size_t betweenFeeds = events.find("\n\n") + 1;
    script({QvTestLlmReply::split(events, {5, betweenFeeds, inWord})});
    agent->request("hi");
    ASSERT_TRUE(recorder->waitFinished());
    // Exactly two signals, one for each event with content: the cuts between reads neither split a
    // piece nor merge two.
    EXPECT_EQ(recorder->only("reply:"), (std::vector<std::string>{"reply:Hel", "reply:lo 世界"}));
    EXPECT_TRUE(recorder->errors.empty());
    const auto& answer = agent->context().history.back();
    EXPECT_EQ(answer->content, "Hello 世界");
    // These numbers come from the event behind [DONE], whose choices are empty, so reading must
    // not stop at the marker.
    EXPECT_EQ(answer->usage.promptTokens, 100);
    EXPECT_EQ(answer->usage.completionTokens, 20);
    EXPECT_EQ(answer->usage.totalTokens, 120);
    // The window counts the prompt tokens, 100, and not the total of 120.
    EXPECT_EQ(agent->windowTokens(), 100);
}

// Servers that end their lines with CR LF, or with CR alone, frame events with those.
TEST_F(QvAgentExchangeTest, EventsFramedWithCrLfOrCr)
{
    agent->setStreamEnabled(true);
    // Both rounds run on the same agent, so the second also shows that no framing state is left
    // over from the first.
    for (const std::string end : {"\r\n", "\r"}) {
        SCOPED_TRACE(end == "\r" ? "CR" : "CRLF");
        const auto event = [&](const std::string& content) {
            return "event: delta" + end + "data: {\"choices\":[{\"delta\":{\"content\":\"" + content + "\"}}]}" + end
                + end;
        };
        const std::string all = event("a") + event("b") + "data: [DONE]" + end + end;
        // With CR LF both cuts fall between a CR and its LF, which must not count as two line
        // ends. With CR alone the first cut separates the two CRs of a blank line, and the second,
        // three bytes from the end, splits "[DONE]" before its bracket.
        script({QvTestLlmReply::split(all, {all.find(end + end) + 1, all.size() - 3})});
        // The recorder keeps counting over both rounds, so waiting for a count of 1 would return
        // at once in the second.
        const int before = recorder->finished;
        agent->request("hi");
        ASSERT_TRUE(recorder->waitFinished(before + 1));
        EXPECT_TRUE(recorder->errors.empty());
        EXPECT_EQ(agent->context().history.back()->content, "ab");
    }
}

// Fragments are joined by index: call 0 grows from "", then {"path": and 1} into {"path":1}. The
// empty id in its last fragment must not replace "c1", and a fragment for index 2 makes room for
// an untouched call 1.
TEST_F(QvAgentExchangeTest, ReasoningAndToolCallFragments)
{
    agent->setStreamEnabled(true);
    addTool("f");
    // Parsing first makes a malformed literal fail in the test itself instead of looking like an
    // engine error.
    const auto chunk = [](const char* delta) { return QvTestLlmReply::data(parseJson(delta)); };
    script({QvTestLlmReply::sse({
                chunk(R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"think "}}]})"),
                chunk(R"({"choices":[{"delta":{"thinking":"more"}}]})"),
                chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function",)"
                      R"("function":{"name":"f","arguments":""}}]}}]})"),
                chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":"}}]}}]})"),
                chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"arguments":"1}"}}]}}]})"),
                chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c3","function":{"name":"f",)"
                      R"("arguments":"{}"}}]}}]})"),
                "data: [DONE]\n\n",
            }),
        whole("finished")});
    agent->request("go");
    ASSERT_TRUE(recorder->waitFinished());
    // The first chunk has an empty reasoning_content beside a filled reasoning: the empty one must
    // neither hide the other nor emit a signal of its own.
    EXPECT_EQ(recorder->only("thinking:"), (std::vector<std::string>{"thinking:think ", "thinking:more"}));
    // The middle call never got a fragment: it keeps its empty name and fails as an unknown tool.
    ASSERT_EQ(recorder->calls.size(), 3u);
    EXPECT_EQ(recorder->calls[0].id, "c1");
    EXPECT_EQ(recorder->calls[0].arguments, R"({"path":1})");
    // A call that never received an id is named after its position, which gives its result
    // something to refer to in the next request.
    EXPECT_EQ(recorder->calls[1].id, "#1");
    EXPECT_EQ(recorder->calls[1].name, "");
    EXPECT_EQ(recorder->calls[2].id, "c3");
    EXPECT_EQ(recorder->only("result:#1"), (std::vector<std::string>{"result:#1:0:没有这个tool:"}));
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    const auto m = messages(requests[1]);
    // System, user and assistant messages, then one tool result for each of the three calls; the
    // failed call is answered too.
    ASSERT_EQ(m.size(), 6u) << requests[1].body;
    EXPECT_EQ(m[2],
        R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":1}","name":"f"},)"
        R"("id":"c1","type":"function"},{"function":{"arguments":"","name":""},"id":"#1","type":""},)"
        R"({"function":{"arguments":"{}","name":"f"},"id":"c3","type":""}]})");
    EXPECT_EQ(m[3], R"({"content":"done:c1","role":"tool","tool_call_id":"c1"})");
    EXPECT_EQ(m[4], R"({"content":"没有这个tool:","role":"tool","tool_call_id":"#1"})");
    EXPECT_EQ(m[5], R"({"content":"done:c3","role":"tool","tool_call_id":"c3"})");
    // The thinking entry comes just before its reply's assistant entry and is never sent.
    EXPECT_EQ(recorder->only("history:")[1], "history:thinking:message:think more");
}

// An answer that never ends, its reply and its thinking counted together, ends the round at the
// reply cap with a clear error, whatever the stream still brings.
TEST_F(QvAgentExchangeTest, AnEndlessAnswerEndsTheRoundAtTheReplyCap)
{
    // The deltas are about 908 bytes long, so four of them make 3634 bytes and the fifth, reaching
    // 4542, crosses the cap.
    config.maxReplyBytes = 4096;
    // A fixed seed makes every run send the same text. The lambda holds it by reference, so the
    // sequence goes on from one delta to the next instead of starting over.
    uint32_t seed = 12345;
    const auto delta = [&seed](const char* kind, int k) {
        // Letters that never repeat a phrase, so the loop check has nothing to find.
        std::string text = "piece " + std::to_string(k) + " ";
        for (int i = 0; i < 900; ++i) {
            seed = seed * 1103515245u + 12345u;
            // Taken from the upper bits, because the low bits of such a generator repeat after
            // short periods; the unsigned multiplication wraps by definition.
            text += char('a' + (seed >> 16) % 26);
        }
        Json::Value chunk;
        chunk["choices"][0]["delta"][kind] = text;
        return QvTestLlmReply::data(chunk);
    };
    for (const char* kind : {"content", "reasoning_content"}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(s_peer->reset());
        makeAgent();
        agent->setStreamEnabled(true);
        // The first delta is always content. In the reasoning round the cap is therefore reached
        // only by a mix of both kinds, which shows that they share one count.
        std::vector<std::string> events = {delta("content", 100)};
        for (int k = 0; k < 40; ++k)
            events.push_back(delta(kind, k));
        QvTestLlmReply reply = QvTestLlmReply::sse(events);
        // The endpoint leaves the stream open, so the run can finish only because the cap ends it.
        reply.end = "hang";
        script({reply});
        agent->request("go");
        ASSERT_TRUE(recorder->waitFinished());
        EXPECT_EQ(recorder->errors, std::vector<std::string>{"模型回复过长: 超过 4096 字节, 本轮已结束"});
        // Kept apart from the Internal kind that the stream bounds give, so a caller can tell an
        // overlong answer from a malformed stream.
        EXPECT_EQ(agent->errorKind(), QvAgent::AgentError::MaxToken);
        size_t shown = 0;
        for (const std::string& line : recorder->log)
            if (line.rfind("reply:", 0) == 0 || line.rfind("thinking:", 0) == 0)
                shown += line.size() - line.find(':') - 1;
        EXPECT_LE(shown, 4096u) << "nothing past the cap reaches the observers";
    }
}

// A fragment whose index runs far past the calls so far, a call's arguments past the bound and an
// event that never ends past it end the run with their error instead of growing without end.
TEST_F(QvAgentExchangeTest, StreamBoundsEndTheRun)
{
    // This one setting bounds both the arguments of a call and an unfinished event; the agents
    // built below pick it up.
    config.maxStreamBytes = 4096;
    // The arguments go into the JSON text unescaped, so they must not contain quotes or
    // backslashes.
    const auto fragment = [](const std::string& index, const std::string& arguments) {
        return QvTestLlmReply::data(parseJson(R"({"choices":[{"delta":{"tool_calls":[{"index":)" + index
            + R"(,"id":"c","function":{"name":"f","arguments":")" + arguments + R"("}}]}}]})"));
    };
    std::vector<std::string> longArguments;
    // Five fragments of 1000 bytes for the same call: the sum is 4000 after the fourth and passes
    // 4096 with the fifth, though each alone is small.
    for (int i = 0; i < 5; ++i)
        longArguments.push_back(fragment("0", std::string(1000, 'a')));
    // Has no line end at all, so the reader can only keep buffering. It is sent in two parts, the
    // first 3000 bytes being still within the bound.
    const std::string unfinished = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(5000, 'x');
    const struct
    {
        std::vector<std::string> events;
        std::string error;
    } cases[] = {
        {{fragment("10000000", "{}")}, "工具调用的 index 超出范围: 10000000 (已有 0 个调用)"},
        {{fragment("0", "{}"), fragment("66", "{}")}, "工具调用的 index 超出范围: 66 (已有 1 个调用)"},
        {longArguments, "工具调用参数过长: f 的参数超过 4096 字节"},
        {{unfinished.substr(0, 3000), unfinished.substr(3000)}, "SSE事件过长: 未结束的事件超过 4096 字节"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ASSERT_TRUE(s_peer->reset());
        makeAgent();
        agent->setStreamEnabled(true);
        addTool("f");
        // The stream stays open: the bound, not the reply's end, stops the run.
        QvTestLlmReply reply = QvTestLlmReply::sse(c.events);
        reply.end = "hang";
        script({reply});
        agent->request("go");
        ASSERT_TRUE(recorder->waitFinished());
        EXPECT_EQ(recorder->errors, std::vector<std::string>{c.error});
        EXPECT_EQ(agent->errorKind(), QvAgent::AgentError::Internal);
        // Holds also for the case whose first fragment was a complete call: calls are not started
        // before the stream has ended well.
        EXPECT_TRUE(recorder->calls.empty());
    }
    // Within the bounds: an index a few calls ahead and arguments just at the bound.
    ASSERT_TRUE(s_peer->reset());
    makeAgent();
    agent->setStreamEnabled(true);
    addTool("f");
    // The wrapping {"path":" and "} takes 9 + 2 = 11 bytes, so the whole text has exactly 4096
    // bytes, the largest size accepted.
    const std::string atBound = R"({"path":")" + std::string(4096 - 11, 'p') + R"("})";
    // Index 3 comes while there are no calls yet and makes four places. Index 0 is filled
    // afterwards, so fragments need not arrive in ascending order. The second reply is a whole
    // body, which a streaming agent accepts as well.
    script({QvTestLlmReply::sse({fragment("3", "{}"),
                QvTestLlmReply::data(parseJson(
                    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"b","function":{"name":"f","arguments":)"
                    + compactJson(Json::Value(atBound)) + "}}]}}]}")),
                "data: [DONE]\n\n"}),
        whole("end")});
    agent->request("go");
    ASSERT_TRUE(recorder->waitFinished());
    EXPECT_TRUE(recorder->errors.empty()) << ::testing::PrintToString(recorder->errors);
    // Calls 0 and 3 had fragments; 1 and 2 are the unfilled places between them and are reported
    // too.
    ASSERT_EQ(recorder->calls.size(), 4u);
    EXPECT_EQ(recorder->calls[0].arguments.size(), 4096u);
}

// In a whole body the calls carry no index, so their place in the array decides; if a missing
// index counted as 0, both would merge into one.
TEST_F(QvAgentExchangeTest, WholeBodyReplyWithCallsWithoutIndex)
{
    addTool("f");
    Json::Value body =
        parseJson(R"({"choices":[{"message":{"content":"","reasoning_content":"why",)"
                  R"("tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},)"
                  R"({"id":"b","type":"function","function":{"name":"f","arguments":"{}"}}]}}],)"
                  R"("usage":{"prompt_n":10,"cache_n":90,"predicted_n":5},"timings":{"prompt_ms":12.5}})");
    script({QvTestLlmReply::body(200, compactJson(body)), whole("end")});
    agent->request("go");
    ASSERT_TRUE(recorder->waitFinished());
    ASSERT_EQ(recorder->calls.size(), 2u);
    EXPECT_EQ(recorder->calls[0].id, "a");
    EXPECT_EQ(recorder->calls[1].id, "b");
    const auto& round = agent->context().history[2];
    EXPECT_EQ(round->role, LLMHistory::Assistant);
    // This usage form counts new and cached prompt tokens separately, so the prompt size is their
    // sum, 10 + 90 = 100, with 90 of it cached.
    EXPECT_EQ(round->usage.promptTokens, 100);
    EXPECT_EQ(round->usage.cachedTokens, 90);
    EXPECT_DOUBLE_EQ(round->usage.promptMs, 12.5);
    // The entries are the user message, the thinking and then the assistant round, so the
    // reasoning is at index 1.
    EXPECT_EQ(agent->context().history[1]->content, "why");
}

// Each failure ends the run with its kind and text: an error entry, sigError, sigFinished.
TEST_F(QvAgentExchangeTest, ErrorTable)
{
    // One hundred bytes more than the error text quotes, which makes the "...(truncated)" mark
    // appear.
    const std::string notJson(600, 'x');
    const std::string errorObject = R"({"error":{"message":"invalid api key","type":"auth","code":401}})";
    // The error object is split in the middle between two chunks, so it can be parsed only after
    // the whole body has been collected. Its code is a string, while the 401 case has a number;
    // both are printed without quotes.
    QvTestLlmReply chunkedError =
        QvTestLlmReply::sse({R"({"error":{"message":"rate limit: slow down",)", R"("type":"requests","code":"429"}})"});
    chunkedError.status = 429;
    chunkedError.headers = {{"Content-Type", "application/json"}};
    QvTestLlmReply closedError = QvTestLlmReply::sse({"upstream ", "down"});
    closedError.status = 502;
    // The body has no length and no final chunk, so the closing of the connection is its regular
    // end and must not be reported as a connect error.
    closedError.framing = "close";
    QvTestLlmReply cut = QvTestLlmReply::sse({"data: x"});
    // Here the connection breaks before the stream is complete, which has to give the connect kind
    // and not a complaint about the partial data.
    cut.end = "reset";
    struct Case
    {
        const char* name;
        QvTestLlmReply reply;
        bool stream;
        // The kind does not follow the status alone: an error object or missing choices under
        // status 200 also give "http", while text that cannot be parsed gives "none".
        const char* kind;
        std::string text;
    };
    const Case cases[] = {
        {"401 with an error object", QvTestLlmReply::body(401, errorObject), false, "http",
            "HTTP 401 错误: invalid api key (code=401, type=auth)"},
        {"429 chunked with an error object", chunkedError, true, "http",
            "HTTP 429 错误: rate limit: slow down (code=429, type=requests)"},
        {"502 ended by close", closedError, false, "http", "HTTP 502 错误: upstream down"},
        {"500 without body", QvTestLlmReply::body(500, ""), false, "http", "HTTP 500 错误: HttpError 500"},
        {"503 plain text", QvTestLlmReply::body(503, "busy", "text/plain"), true, "http", "HTTP 503 错误: busy"},
        {"error object without message", QvTestLlmReply::body(400, R"({"error":{}})"), false, "http",
            R"(HTTP 400 错误: {"error":{}})"},
        {"error given as text", QvTestLlmReply::body(400, R"({"error":"no such model"})"), false, "http",
            "HTTP 400 错误: no such model"},
        {"200 not JSON", QvTestLlmReply::body(200, notJson, "text/plain"), false, "none",
            "json解析错误:* Line 1, Column 1\n  Syntax error: value, object or array expected.\n body=["
                + std::string(500, 'x') + "...(truncated)]"},
        {"200 error object", QvTestLlmReply::body(200, R"({"error":{"message":"overloaded"}})"), false, "http",
            "LLM错误: overloaded"},
        {"200 without choices", QvTestLlmReply::body(200, R"({"choices":[]})"), false, "http",
            R"(LLM返回格式错误(无 choices): {"choices":[]})"},
        {"stream payload not JSON", QvTestLlmReply::sse({"data: {oops\n\n"}), true, "none",
            "SSE数据解析错误: * Line 1, Column 2\n  Missing '}' or object member name\n payload=[{oops]"},
        {"stream error payload",
            QvTestLlmReply::sse({R"(data: {"error":{"message":"","code":"x"}})"
                                 "\n\n"}),
            true, "http", R"(LLM错误: {"error":{"message":"","code":"x"}} (code=x, type=))"},
        {"stream of nothing", QvTestLlmReply::sse({"data: [DONE]\n\n"}), true, "none",
            "json解析错误:* Line 1, Column 1\n  Syntax error: value, object or array expected.\n body=[]"},
        {"connection cut", cut, false, "connect", "ConnectError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(s_peer->reset());
        makeAgent();
        // Error statuses are tried in both modes, because a streaming agent still gets an ordinary
        // body when the server refuses the request.
        agent->setStreamEnabled(c.stream);
        script({c.reply});
        agent->request("hi");
        ASSERT_TRUE(recorder->waitFinished());
        // Comparing the whole list also proves that a failure is reported once, not again when the
        // connection closes.
        EXPECT_EQ(recorder->errors, std::vector<std::string>{c.text});
        EXPECT_EQ(agent->errorString(), c.text);
        const auto& last = agent->context().history.back();
        EXPECT_EQ(last->role, LLMHistory::Error);
        EXPECT_EQ(last->error, c.kind);
        EXPECT_EQ(last->content, c.text);
        EXPECT_EQ(recorder->log.back(), "finished");
        // The error must come directly before finished, so an observer that reacts to finished
        // already knows the outcome.
        EXPECT_EQ(recorder->log[recorder->log.size() - 2], "error:" + c.text);
        EXPECT_EQ(agent->state(), QvAgent::Ended);
    }
}

TEST_F(QvAgentExchangeTest, TimeOutAndRefusedConnection)
{
    // Far below the five seconds the reply is held back, so the time limit fires first and the
    // test stays short.
    config.netTimeoutMs = 200;
    makeAgent();
    QvTestLlmReply stalled = whole("late");
    stalled.headDelayMs = 5000;
    script({stalled});
    agent->request("hi");
    ASSERT_TRUE(recorder->waitFinished());
    EXPECT_EQ(recorder->errors, std::vector<std::string>{"TimeOutError"});
    EXPECT_EQ(agent->context().history.back()->error, "timeout");

    // A port with no listener refuses at once, so the error is "connect" although the 200 ms limit
    // still applies.
    config.url = "http://127.0.0.1:" + std::to_string(qvTestFreePort()) + "/v1/chat/completions";
    // Builds a new recorder too, so the list below holds only the second failure.
    makeAgent();
    agent->request("hi");
    ASSERT_TRUE(recorder->waitFinished());
    EXPECT_EQ(recorder->errors, std::vector<std::string>{"ConnectError"});
    EXPECT_EQ(agent->context().history.back()->error, "connect");
}

// Members of a kind jsoncpp refuses to convert end the run with the internal error, never with
// an exception through the engine.
TEST_F(QvAgentExchangeTest, ModelOutputOfTheWrongKindIsAnInternalError)
{
    // The delta of a chunk, or the message of a whole body.
    const char* messages[] = {
        R"({"content":{"text":"x"}})",
        R"({"tool_calls":[{"index":"first","id":"a"}]})",
        R"({"tool_calls":[7]})",
        R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":{"path":1}}}]})",
        R"({"tool_calls":[{"id":"a","function":"f"}]})",
        R"({"reasoning_content":["a"]})",
        R"("text")",
    };
    // A text where a number belongs, a number beyond the range of int, and a text where the object
    // belongs: jsoncpp throws for each of them.
    const char* usages[] = {R"({"prompt_tokens":"many"})", R"({"completion_tokens":1e30})", R"("none")"};
    // Each bad value is wrapped in both forms, so the streamed and the whole-body reader are held
    // to the same rule.
    std::vector<std::pair<std::string, std::string>> bodies; // streamed chunk, whole body
    for (const char* m : messages)
        bodies.emplace_back(
            std::string(R"({"choices":[{"delta":)") + m + "}]}", std::string(R"({"choices":[{"message":)") + m + "}]}");
    // The message around a bad usage is valid, and the streamed form has empty choices, so only
    // the usage can cause the error.
    for (const char* u : usages)
        bodies.emplace_back(std::string(R"({"choices":[],"timings":{},"usage":)") + u + "}",
            std::string(R"({"choices":[{"message":{"content":"x"}}],"timings":{},"usage":)") + u + "}");
    // Seven messages and three usages in two modes make 20 runs, each with a new agent.
    for (bool stream : {true, false}) {
        for (const auto& [chunk, body] : bodies) {
            SCOPED_TRACE(stream ? chunk : body);
            ASSERT_TRUE(s_peer->reset());
            makeAgent();
            addTool("f");
            agent->setStreamEnabled(stream);
            script({stream ? QvTestLlmReply::sse({"data: " + chunk + "\n\n"}) : QvTestLlmReply::body(200, body)});
            agent->request("hi");
            ASSERT_TRUE(recorder->waitFinished());
            ASSERT_EQ(recorder->errors.size(), 1u);
            // Only the prefix is compared, because the text behind it comes from the exception and
            // depends on jsoncpp.
            EXPECT_EQ(recorder->errors[0].rfind("内部错误:", 0), 0u) << recorder->errors[0];
            EXPECT_EQ(agent->context().history.back()->error, "none");
        }
    }
}
