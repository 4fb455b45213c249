// The MCP server core without a transport: messages in, reply callbacks out.
#include "McpServerTestSupport.h"

#include "QvAgent/QvMcpCore.h"
#include "QvJson/QvJsonWrite.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Every reply of one message, as "T|text|L" (carried, last) or "-" for reply(false, "", true).
struct Replies
{
    // The returned callback keeps a pointer to this object, so a Replies must stay in place for as
    // long as the core can still answer the message it was given to.
    QvMcpCore::Reply callback()
    {
        return [this](bool carried, const std::string& text, bool last) {
            // reply(true, "{}", true) becomes "T|{}|L" and reply(true, "x", false) becomes
            // "T|x|-". A reply that carries nothing loses its text. One that carries nothing and
            // is not the last becomes "?", which no expectation here contains, so it fails
            // whichever comparison it reaches.
            calls.push_back(carried ? std::string("T|") + text + (last ? "|L" : "|-") : (last ? "-" : "?"));
        };
    }
    // The one final answer, parsed; null when there is none.
    Json::Value answer() const
    {
        Json::Value v;
        // "T|" and "|L" take four characters, so a longer entry has text between them and "-" is
        // left out. With two or more calls the result stays null, which makes a message answered
        // twice fail the checks on its content.
        if (calls.size() == 1 && calls[0].size() > 4)
            Json::Reader().parse(calls[0].substr(2, calls[0].size() - 4), v);
        return v;
    }
    std::vector<std::string> calls;
};

// Use this for messages that are answered before process returns. The Replies is a local, so a
// call that a tool goes on holding would keep a callback into a dead object.
std::vector<std::string> send(QvMcpCore& core, const std::string& text, const std::string& scope = std::string())
{
    Replies r;
    EXPECT_TRUE(core.process(text, r.callback(), scope));
    return r.calls;
}

// Like send, but it insists on exactly one reply and parses it. The EXPECT does not stop the test:
// with another number of replies the caller gets a null value and its own checks fail as well.
Json::Value answerOf(QvMcpCore& core, const std::string& text, const std::string& scope = std::string())
{
    Replies r;
    core.process(text, r.callback(), scope);
    EXPECT_EQ(r.calls.size(), 1u) << text;
    return r.answer();
}

// The request's id is its progress token too, as the SDK clients do, unless `extra` brings a
// _meta of its own.
std::string callWithExtra(const std::string& id, const std::string& tool, const std::string& extra = "")
{
    // The id is pasted in as raw JSON, so a text id must bring its own quotes: "7" gives the
    // number 7, "\"7\"" the string. Two _meta members in one object would be ambiguous, hence the
    // search in extra.
    const std::string meta =
        extra.find("\"_meta\"") == std::string::npos ? R"(,"_meta":{"progressToken":)" + id + "}" : std::string();
    // The tool name's closing quote comes before extra, so extra has to start with a comma. The
    // two braces at the end close params and the request.
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool + "\"" + extra
        + meta + "}}";
}

// A bare member without braces or comma, so that the tests can place it inside params or at the
// top level of a message.
const std::string kStatelessMeta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";

// A core with one tool that holds its calls.
class QvMcpCoreCalls : public ::testing::Test
{
protected:
    // Registering hands the tool to the core, so the fixture never deletes it.
    void SetUp() override { core.registerTool(wait); }

    QvMcpCore core;
    // Declared after core and therefore destroyed before it. Tests that end with a call still held
    // by the tool rely on the core dropping its calls without a reply, which
    // DestroyingTheCoreDropsItsCalls checks.
    Replies sink; // outlives the calls it answers
    WaitTool* wait = new WaitTool; // the core's child once registered
};

} // namespace

// All rows go through one core, so a row must not leave a state behind that changes the answer to
// a later one.
TEST(QvMcpCore, AnswersAndErrorsOfSingleMessages)
{
    QvMcpCore core;
    struct Case
    {
        std::string in;
        std::string out; // the reply calls, joined by " / "
    };
    // Answers are compared as whole text, which works because JsonCpp writes object keys in sorted
    // order. A ping without an id is still answered, with id null, while a notifications/ method
    // gets no answer even when it carries an id. A method that is no text makes the JSON
    // conversion throw, and the exception comes back as -32603 with id null.
    const std::vector<Case> cases = {
        {"", R"(T|{"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"}|L)"},
        {"{", R"(T|{"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"}|L)"},
        {"[]", "-"},
        {R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", "-"},
        {"7", R"(T|{"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"}|L)"},
        {R"({"jsonrpc":"2.0","id":3})",
            R"(T|{"error":{"code":-32600,"message":"Missing method"},"id":3,"jsonrpc":"2.0"}|L)"},
        {R"({"jsonrpc":"2.0","id":"x","method":"nope"})",
            R"(T|{"error":{"code":-32601,"message":"Method not found: nope"},"id":"x","jsonrpc":"2.0"}|L)"},
        {R"({"jsonrpc":"2.0","method":"ping"})", R"(T|{"id":null,"jsonrpc":"2.0","result":{}}|L)"},
        {R"({"jsonrpc":"2.0","id":1,"method":"notifications/anything"})", "-"},
        {R"({"jsonrpc":"2.0","id":1,"method":{"not":"text"}})",
            R"(T|{"error":{"code":-32603,"message":"Internal error: Type is not convertible to string"},"id":null,"jsonrpc":"2.0"}|L)"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{}})",
            R"(T|{"error":{"code":-32602,"message":"Missing tool name"},"id":2,"jsonrpc":"2.0"}|L)"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ghost"}})",
            R"(T|{"error":{"code":-32602,"message":"Unknown tool: ghost"},"id":2,"jsonrpc":"2.0"}|L)"},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string joined;
        // Joining the calls keeps a second reply visible: two would read "a / b" and miss the
        // expected text.
        for (const std::string& s : send(core, c.in))
            joined += (joined.empty() ? "" : " / ") + s;
        EXPECT_EQ(joined, c.out);
    }
    // Without a callback there is nobody to answer, and process reports that by returning false.
    EXPECT_FALSE(core.process("{}", QvMcpCore::Reply()));
}

TEST(QvMcpCore, ProtocolVersionsAndResultShapes)
{
    QvMcpCore core;
    core.setServerInfo("srv", "2.5");
    // A handshake version is echoed if it matches exactly, otherwise 2025-11-25 is offered. The
    // trailing space in "2025-06-18 " is enough to miss. 2026-07-28 falls back too, although the
    // core supports it, because that revision is spoken without a handshake.
    const std::vector<std::pair<std::string, std::string>> initialize = {
        {R"("protocolVersion":"2024-11-05")", "2024-11-05"},
        {R"("protocolVersion":"2025-03-26")", "2025-03-26"},
        {R"("protocolVersion":"2026-07-28")", "2025-11-25"},
        {R"("protocolVersion":"2030-01-01")", "2025-11-25"},
        {R"("protocolVersion":"2025-06-18 ")", "2025-11-25"},
        {R"("x":1)", "2025-11-25"},
    };
    for (const auto& [params, version] : initialize) {
        SCOPED_TRACE(params);
        const Json::Value a =
            answerOf(core, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)" + params + "}}");
        EXPECT_EQ(a["result"]["protocolVersion"].asString(), version);
        EXPECT_EQ(qvJsonCompact(a["result"]["serverInfo"]), R"({"name":"srv","version":"2.5"})");
        // Instructions are set further down, after these checks, so here the member has to be
        // absent and not merely empty.
        EXPECT_FALSE(a["result"].isMember("instructions"));
    }
    // initialize never takes the stateless shape, discovery always does.
    EXPECT_EQ(qvJsonCompact(answerOf(core,
                  R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      + kStatelessMeta + "}}")),
        R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"logging":{},"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"srv","version":"2.5"}}})");
    // Set on the running core: the next discovery already carries the text. Its request has no
    // _meta, so the stateless shape comes from the method itself.
    core.setInstructions("use echo");
    EXPECT_EQ(qvJsonCompact(answerOf(core, R"({"jsonrpc":"2.0","id":2,"method":"server/discover"})")),
        R"({"id":2,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"srv","version":"2.5"}},"cacheScope":"private","capabilities":{"logging":{},"tools":{"listChanged":false}},"instructions":"use echo","resultType":"complete","serverInfo":{"name":"srv","version":"2.5"},"supportedVersions":["2026-07-28"],"ttlMs":0}})");

    // The announced revision shapes ping; a top-level _meta counts unless params has one.
    EXPECT_EQ(
        qvJsonCompact(answerOf(core, R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{)" + kStatelessMeta + "}}")),
        R"({"id":3,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"srv","version":"2.5"}},"cacheScope":"private","resultType":"complete","ttlMs":0}})");
    // Here params is missing altogether, so the _meta beside the method decides the shape.
    EXPECT_EQ(
        answerOf(core, R"({"jsonrpc":"2.0","id":3,"method":"ping",)" + kStatelessMeta + "}")["result"]["resultType"],
        "complete");
    // The _meta in params wins by being there, even as a plain string. It names no revision, the
    // one at the top level is not consulted, and the answer has the plain shape.
    EXPECT_EQ(qvJsonCompact(answerOf(
                  core, R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"_meta":"x"},)" + kStatelessMeta + "}")),
        R"({"id":3,"jsonrpc":"2.0","result":{}})");

    // A refused revision, and an empty one, which counts as none.
    EXPECT_EQ(
        qvJsonCompact(answerOf(core,
            R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25 "}}})")),
        R"({"error":{"code":-32022,"data":{"requested":"2025-11-25 ","supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"]},"message":"Unsupported protocol version: 2025-11-25 "},"id":4,"jsonrpc":"2.0"})");
    EXPECT_EQ(
        qvJsonCompact(answerOf(core,
            R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":""}}})")),
        R"({"id":5,"jsonrpc":"2.0","result":{"tools":[]}})");
    // An unsupported revision in a notification raises no error, since a notification has no
    // answer that could carry it.
    EXPECT_EQ(
        send(core,
            R"({"jsonrpc":"2.0","method":"notifications/x","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"1"}}})"),
        std::vector<std::string>{"-"});
}

TEST(QvMcpCore, ToolsListAndCallsAnsweredInsideRun)
{
    QvMcpCore core;
    auto* echo = new EchoTool;
    // registerTool returns the tool's index, counted from 0, or -1 for null. The refused null
    // takes no index.
    EXPECT_EQ(core.registerTool(echo), 0);
    EXPECT_EQ(core.registerTool(new QvMcpTool), 1);
    EXPECT_EQ(core.registerTool(nullptr), -1);
    // The core becomes the tool's parent and so its owner, which is why the tests create tools
    // with new and never delete them.
    EXPECT_EQ(echo->parent(), &core);
    EXPECT_EQ(qvJsonCompact(answerOf(core, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]),
        R"({"tools":[{"description":"says it back","inputSchema":{"properties":{"text":{"type":"string"}},"required":["text"],"type":"object"},"name":"echo"},{"description":"","inputSchema":{"properties":{},"type":"object"},"name":""}]})");

    // The tool answers from inside run, so the whole reply is there when process returns and send
    // can be used.
    EXPECT_EQ(send(core, callWithExtra("1", "echo", R"(,"arguments":{"text":"hi"})")),
        std::vector<std::string>{R"(T|{"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"hi","type":"text"}]}}|L)"});
    // Missing arguments become {}, a string stays a string; a default tool says it has no run.
    EXPECT_EQ(answerOf(core, callWithExtra("2", "echo"))["result"]["content"][0]["text"], "{}");
    EXPECT_EQ(
        answerOf(core, callWithExtra("3", "echo", R"(,"arguments":"raw")"))["result"]["content"][0]["text"], "\"raw\"");
    // The default tool is listed under its empty name but cannot be called by it: an empty name
    // counts as missing before tools are looked up.
    EXPECT_EQ(qvJsonCompact(answerOf(core, callWithExtra("4", ""))["error"]),
        R"({"code":-32602,"message":"Missing tool name"})");
    auto* unnamed = new QvMcpTool;
    unnamed->name = "bare";
    core.registerTool(unnamed);
    // A tool without a run of its own gives a result marked isError, not a JSON-RPC error: the
    // call itself was valid.
    EXPECT_EQ(qvJsonCompact(answerOf(core, callWithExtra("5", "bare"))["result"]),
        R"({"content":[{"text":"QvMcpTool::run() not implemented","type":"text"}],"isError":true})");
    Replies r;
    // Goes past the lookup by name with an index that does not exist, as three tools hold 0 to 2.
    // The refusal comes at once through the callback and leaves no pending entry.
    core.runToolAsync(42, QvMcpCore::McpFormat::Handshake, Json::Value(6), Json::Value(), r.callback());
    EXPECT_EQ(qvJsonCompact(r.answer()["error"]), R"({"code":-32602,"message":"Unknown tool"})");
    EXPECT_EQ(core.pendingCount(), 0u);
}

// Calls answered later: matched by id and kind of id, shaped by the format of their request,
// cancelled without an answer, and never answered twice.
TEST_F(QvMcpCoreCalls, LaterAnswersAndCancellation)
{
    // These are locals while the core belongs to the fixture and outlives them, so each of the
    // calls has to be ended before the test returns. The last check on pendingCount covers that.
    Replies text7, number7, stateless;
    core.process(callWithExtra("\"7\"", "wait"), text7.callback());
    core.process(callWithExtra("7", "wait"), number7.callback());
    // This extra brings its own _meta, so callWithExtra adds no progress token to the call.
    core.process(callWithExtra("8", "wait", ",\"arguments\":{\"a\":1}," + kStatelessMeta), stateless.callback());
    ASSERT_EQ(wait->calls.size(), 3u);
    EXPECT_EQ(core.pendingCount(), 3u);
    EXPECT_TRUE(text7.calls.empty());

    // Answers the number 7 while the string "7" is pending as well. Matching ids by their text
    // would mix the two up.
    wait->answer(Json::Value(7), "number");
    EXPECT_TRUE(text7.calls.empty());
    EXPECT_EQ(number7.answer()["result"]["content"][0]["text"], "number");
    wait->answer(Json::Value(7), "again"); // a repeated answer is dropped
    EXPECT_EQ(number7.calls.size(), 1u);
    wait->answer(Json::Value(8), "late");
    // The tool gave an id and a text only. The stateless members come from the format the core
    // kept with the pending call.
    EXPECT_EQ(stateless.answer()["result"]["resultType"], "complete");
    EXPECT_EQ(stateless.answer()["result"]["content"][0]["text"], "late");

    // Cancelled: the tool hears of it, the caller's message ends without an answer.
    EXPECT_EQ(send(core, cancelMessage("\"7\"")), std::vector<std::string>{"-"});
    // Two messages end here, each with its own "-": the cancel notification, checked above, and
    // the call it cancelled.
    EXPECT_EQ(text7.calls, std::vector<std::string>{"-"});
    ASSERT_EQ(wait->cancelled.size(), 1u);
    EXPECT_EQ(wait->cancelled[0], Json::Value("7"));
    // The tool did not end the call when it was cancelled, so its answer still arrives. It must
    // not add a second reply.
    wait->answer(Json::Value("7"), "too late");
    EXPECT_EQ(text7.calls.size(), 1u);

    // A tool that ends a cancelled call itself from cancel: still no answer.
    wait->endOnCancel = true;
    Replies ended;
    core.process(callWithExtra("9", "wait"), ended.callback());
    core.process(cancelMessage("9"), sink.callback());
    // The cancel message and the tool's own ending both close this call, yet it gets one "-" and
    // no "Request canceled" error.
    EXPECT_EQ(ended.calls, std::vector<std::string>{"-"});
    // A tool that ends a running call on its own answers "Request canceled".
    Replies own;
    core.process(callWithExtra("10", "wait"), own.callback());
    // The same signal without a cancel message before it. The client did not ask for this and is
    // still waiting, so it gets an error instead of silence.
    wait->sigCanceled.emit(Json::Value(10));
    EXPECT_EQ(qvJsonCompact(own.answer()["error"]), R"({"code":-32800,"message":"Request canceled"})");
    EXPECT_EQ(core.pendingCount(), 0u);
}

// A cancelled call whose tool answers after the client reused the id: the answer must not reach
// the new call, whose tool call gets an id of its own.
TEST_F(QvMcpCoreCalls, CancelledCallAnsweringLateDoesNotAnswerTheReusedId)
{
    Replies first, second;
    core.process(callWithExtra("5", "wait"), first.callback());
    core.process(cancelMessage("5"), sink.callback());
    // The tool has not ended the first call yet, so for the tool the id 5 is still in use when the
    // client sends it again.
    core.process(callWithExtra("5", "wait"), second.callback());
    ASSERT_EQ(wait->calls.size(), 2u);
    EXPECT_EQ(wait->calls[0], Json::Value(5));
    // With 5 for both, the tool's answers to the old and the new call could not be told apart.
    EXPECT_NE(wait->calls[1], Json::Value(5));

    wait->answer(wait->calls[0], "stale");
    EXPECT_TRUE(second.calls.empty());
    wait->answer(wait->calls[1], "fresh");
    // The tool answered under its substitute id, and the core puts the request's own id 5 back
    // into the reply.
    EXPECT_EQ(second.answer()["id"], 5);
    EXPECT_EQ(second.answer()["result"]["content"][0]["text"], "fresh");

    // Once the cancelled call has ended, the id is the request's own again.
    core.process(callWithExtra("5", "wait"), sink.callback());
    // The stale answer above ended the cancelled call, which frees 5 for the tool again.
    EXPECT_EQ(wait->calls[2], Json::Value(5));
}

// Scopes keep clients apart: the same id in two scopes is two calls, and one scope cannot
// cancel another's. A second call with an id still running in its own scope takes it over.
TEST_F(QvMcpCoreCalls, ScopesAndDuplicateIds)
{
    Replies a, b;
    core.process(callWithExtra("1", "wait"), a.callback(), "A");
    core.process(callWithExtra("1", "wait"), b.callback(), "B");
    ASSERT_EQ(wait->calls.size(), 2u);
    // The tool knows nothing of scopes, so two running calls with request id 1 must reach it under
    // different ids.
    EXPECT_NE(wait->calls[0], wait->calls[1]);
    core.process(cancelMessage("1"), sink.callback(), "B");
    EXPECT_EQ(b.calls, std::vector<std::string>{"-"});
    EXPECT_TRUE(a.calls.empty());
    // Scope C has no call with this id. The cancel finds nothing and A's call goes on, as its
    // answer below shows.
    core.process(cancelMessage("1"), sink.callback(), "C");
    wait->answer(wait->calls[0], "for A");
    EXPECT_EQ(a.answer()["result"]["content"][0]["text"], "for A");

    Replies older, newer;
    core.process(callWithExtra("2", "wait"), older.callback(), "A");
    core.process(callWithExtra("2", "wait"), newer.callback(), "A");
    // The older request is refused the moment the newer one arrives, so its caller is not left
    // waiting for an answer that now goes elsewhere.
    EXPECT_EQ(older.answer()["error"]["code"], QvMcpCore::kInvalidRequest);
    // Within one scope the tool sees the same id twice. Whichever of the two runs answers first
    // therefore ends the newer request.
    EXPECT_EQ(wait->calls[2], wait->calls[3]);
    wait->answer(wait->calls[2], "first result");
    EXPECT_EQ(newer.answer()["result"]["content"][0]["text"], "first result");

    // Going away cancels every call of a scope.
    core.process(callWithExtra("3", "wait"), sink.callback(), "gone");
    core.process(callWithExtra("4", "wait"), sink.callback(), "gone");
    core.process(callWithExtra("3", "wait"), sink.callback(), "stays");
    core.cancelScope("gone");
    // Cancelled calls no longer count as pending although the tool has not ended them, which
    // leaves the one in "stays".
    EXPECT_EQ(core.pendingCount(), 1u);
    // B's call from above plus the two in "gone" make three. The request that was taken over is
    // not among them: the tool is not told to cancel it.
    EXPECT_EQ(wait->cancelled.size(), 3u);
}

TEST(QvMcpCore, BatchesAndCaps)
{
    QvMcpCore core;
    auto* wait = new WaitTool;
    // Makes the tool send progress messages, which the batch below must not pass on.
    wait->notify = true;
    core.registerTool(wait);
    core.registerTool(new EchoTool);
    core.registerTool(wait); // twice: two entries, one connection
    EXPECT_EQ(answerOf(core, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"].size(), 3u);

    // An element that is no object gets an error of its own with id null, and the elements around
    // it are still answered.
    EXPECT_EQ(qvJsonCompact(answerOf(
                  core, R"([{"jsonrpc":"2.0","id":1,"method":"ping"},5,{"jsonrpc":"2.0","id":2,"method":"x"}])")),
        R"([{"id":1,"jsonrpc":"2.0","result":{}},{"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"},{"error":{"code":-32601,"message":"Method not found: x"},"id":2,"jsonrpc":"2.0"}])");

    // Declared outside the block so that the console and log helpers live only around the call
    // that is expected to log.
    Json::Value failedAlone;
    {
        QvTestConsole console;
        QvTestLogSink log;
        failedAlone =
            answerOf(core, R"([{"jsonrpc":"2.0","id":1,"method":{"x":1}},{"jsonrpc":"2.0","id":2,"method":"ping"}])");
        EXPECT_TRUE(log.holds("QvMcpServer: 处理请求时抛异常(已转为内部错误响应):"));
    }
    // The exception costs the first element alone. The ping behind it is processed as usual.
    EXPECT_EQ(qvJsonCompact(failedAlone),
        R"([{"error":{"code":-32603,"message":"Internal error: Type is not convertible to string"},"id":null,"jsonrpc":"2.0"},{"id":2,"jsonrpc":"2.0","result":{}}])");

    // A batch waits for its calls, drops their progress messages, and ends once.
    Replies batch;
    core.process("[" + callWithExtra("\"w\"", "wait") + ","
            + callWithExtra("\"e\"", "echo", R"(,"arguments":{"text":"now"})")
            + R"(,{"jsonrpc":"2.0","method":"notifications/initialized"}])",
        batch.callback());
    // The echo call has already been answered by now, but a batch sends one array, so that answer
    // waits for the slower call.
    EXPECT_TRUE(batch.calls.empty());
    wait->answer(Json::Value("w"), "later");
    ASSERT_EQ(batch.calls.size(), 1u);
    const Json::Value responses = batch.answer();
    // Three messages give two responses, because the notification adds no entry.
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0]["id"], "e"); // in order of completion
    EXPECT_EQ(responses[1]["result"]["content"][0]["text"], "later");
    // The tool is registered twice and would run or answer twice if a call went to both entries or
    // its signals were connected twice.
    EXPECT_EQ(wait->calls.size(), 1u);

    // The limit is inclusive: three messages are refused with a single error object, two are
    // answered as an array.
    core.setMaxBatchSize(2);
    EXPECT_EQ(qvJsonCompact(answerOf(core, R"([{"method":"ping"},{"method":"ping"},{"method":"ping"}])")["error"]),
        R"({"code":-32600,"message":"Batch too large: 3 messages, limit 2"})");
    EXPECT_EQ(answerOf(core, R"([{"method":"ping"},{"method":"ping"}])").size(), 2u);

    // The 300 characters of text alone exceed 200 bytes. The result is replaced by an error that
    // keeps the request's id, so the caller can still match it.
    core.setMaxResultBytes(200);
    Replies big;
    core.process(callWithExtra("\"big\"", "echo", ",\"arguments\":{\"text\":\"" + std::string(300, 'x') + "\"}"),
        big.callback());
    EXPECT_EQ(qvJsonCompact(big.answer()["error"]["code"]), "-32603");
    EXPECT_EQ(big.answer()["id"], "big");
}

// A tool whose run throws: the message is answered -32603 once, and the tool's later answer
// for that call goes nowhere.
TEST(QvMcpCore, ToolThatThrowsIsAnsweredOnce)
{
    class ThrowingTool : public WaitTool
    {
    public:
        ThrowingTool() : WaitTool("throws") {}
        void run(const Json::Value& id, const Json::Value& arguments) override
        {
            // The base class records the call as held before the exception leaves, so the tool can
            // still try to answer it afterwards.
            WaitTool::run(id, arguments);
            throw std::runtime_error("boom");
        }
    };
    QvMcpCore core;
    auto* tool = new ThrowingTool;
    core.registerTool(tool);
    Replies r;
    {
        QvTestConsole console;
        core.process(callWithExtra("1", "throws"), r.callback());
    }
    // The text of the exception reaches the client as part of the message.
    EXPECT_EQ(qvJsonCompact(r.answer()["error"]), R"({"code":-32603,"message":"Internal error: boom"})");
    // The error has already ended the call, so this answer finds no pending entry to go to.
    tool->answer(Json::Value(1), "late");
    EXPECT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(core.pendingCount(), 0u);
}

// The caller gets no reply at all, not even the closing "-". Whoever destroys a core must not wait
// for the last reply of a running call.
TEST(QvMcpCore, DestroyingTheCoreDropsItsCalls)
{
    Replies r;
    auto core = std::make_unique<QvMcpCore>();
    core->registerTool(new WaitTool);
    core->process(callWithExtra("1", "wait"), r.callback());
    core.reset();
    EXPECT_TRUE(r.calls.empty());
}
