// The MCP client against a scripted server of ours (tests/peers/mcp_peer.js, over stdio and
// HTTP) for the protocol's paths and faults, and against the reference servers from npm.
#include "AgentTestSupport.h"

#include "QvAgent/QvMcpClient.h"
#include "QvAgent/QvMcpClientTool.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kPeer = QV_TEST_PEERS "/mcp_peer.js";
const std::string kModules = QV_TEST_PEERS "/node_modules/@modelcontextprotocol";

std::string node() { return QvTestLlmPeer::findProgram("node"); }

// A client with its sigReady emissions counted and the tool results it produced.
struct Watched
{
    Watched()
    {
        connect(&client->sigReady, [this] { ++ready; });
    }
    bool waitReady(int count = 1, int ms = 30000)
    {
        return pumpUntil([&] { return ready >= count; }, ms);
    }
    // Calls the tool of this name and waits for its one result.
    ToolCallResult call(const std::string& name, const Json::Value& args = Json::Value(), int ms = 30000)
    {
        ToolCallResult out;
        QvAgentTool* tool = client->tool(name);
        if (!tool) {
            out.result = "no tool " + name;
            return out;
        }
        bool got = false;
        QvObject context;
        connect(&tool->sigResult, &context, [&](const ToolCallResult& r) {
            out = r;
            got = true;
        });
        ToolCall c;
        c.id = "c" + std::to_string(++calls);
        c.name = name;
        c.args = args;
        tool->call(c);
        if (!pumpUntil([&] { return got; }, ms))
            out.result = "no result";
        return out;
    }

    std::unique_ptr<QvMcpClient> client = std::make_unique<QvMcpClient>();
    int ready = 0;
    int calls = 0;
};

Json::Value args(const std::string& name, const Json::Value& value)
{
    Json::Value a;
    a[name] = value;
    return a;
}

// The messages the peer recorded, one JSON value each.
std::vector<Json::Value> recorded(const std::string& path)
{
    std::vector<Json::Value> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        Json::Value v;
        if (Json::Reader().parse(line, v))
            out.push_back(v);
    }
    return out;
}

std::vector<std::string> toolNames(const QvMcpClient& client)
{
    std::vector<std::string> names;
    for (QvAgentTool* t : client.tools())
        names.push_back(t->toolName());
    return names;
}

// The scripted peer over HTTP on a free port.
std::unique_ptr<QvTestServer> httpPeer(QvTestTempDir& dir, std::vector<std::string> options)
{
    return QvTestServers::launch(
        [&](int port) {
            std::vector<std::string> argv = {node(), kPeer, "--http", std::to_string(port)};
            argv.insert(argv.end(), options.begin(), options.end());
            return argv;
        },
        dir.file("peer-http.log"));
}

class QvMcpClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (node().empty())
            GTEST_SKIP() << "node is not installed";
    }
    bool startPeer(Watched& w, std::vector<std::string> options, int timeoutMs = 10000)
    {
        std::vector<std::string> argv = {kPeer, "--log", log()};
        argv.insert(argv.end(), options.begin(), options.end());
        return w.client->startProcess(node(), argv, timeoutMs);
    }
    std::string log() { return dir.file("peer.log"); }

    QvTestTempDir dir;
};

} // namespace

// The handshake's messages, the tools it makes and calls through them, on stdio with plain
// lines and with CRLF lines written in small pieces, and over HTTP answered with JSON and with
// server-sent events cut in pieces.
TEST_F(QvMcpClientTest, HandshakeToolsAndCallsOnEveryTransport)
{
    const std::vector<std::vector<std::string>> variants = {
        {}, {"--crlf", "--split"}, {"http"}, {"http", "--sse", "--split"}};
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.empty() ? "stdio" : variant[0]);
        std::remove(log().c_str());
        Watched w;
        std::unique_ptr<QvTestServer> server;
        const std::vector<std::string> base = {"--name", "my server.beta", "--tools", "echo,len,error,never"};
        if (!variant.empty() && variant[0] == "http") {
            std::vector<std::string> options = base;
            options.insert(options.end(), variant.begin() + 1, variant.end());
            options.insert(options.end(), {"--log", log()});
            server = httpPeer(dir, options);
            ASSERT_TRUE(server);
            ASSERT_TRUE(w.client->startHttp(server->url("/mcp"), 30000));
            EXPECT_EQ(w.client->transport(), QvMcpClient::Http);
        } else {
            std::vector<std::string> options = base;
            options.insert(options.end(), variant.begin(), variant.end());
            ASSERT_TRUE(startPeer(w, options));
            EXPECT_EQ(w.client->transport(), QvMcpClient::Stdio);
        }
        ASSERT_TRUE(w.waitReady());
        ASSERT_TRUE(w.client->isReady()) << w.client->errorString();
        EXPECT_EQ(w.ready, 1);
        EXPECT_EQ(w.client->serverName(), "my server.beta");
        EXPECT_EQ(w.client->serverVersion(), "0.3");
        EXPECT_EQ(w.client->protocolVersion(), "2026-07-28");
        EXPECT_EQ(toolNames(*w.client),
            (std::vector<std::string>{
                "my_server_beta__echo", "my_server_beta__len", "my_server_beta__error", "my_server_beta__never"}));
        const ToolDefine& echo = w.client->tools()[0]->toolDefine();
        EXPECT_EQ(echo.description, "[mcp:my server.beta] the echo tool");
        ASSERT_EQ(echo.parameters.size(), 1u);
        EXPECT_EQ(echo.parameters[0].name, "text");
        EXPECT_EQ(echo.parameters[0].description, "what to say");
        EXPECT_EQ(echo.required, std::vector<std::string>{"text"});
        EXPECT_EQ(w.client->remoteToolName("my_server_beta__echo"), "echo");
        EXPECT_EQ(w.client->remoteToolName("echo"), "");

        ToolCallResult r = w.call("my_server_beta__echo", args("text", "你好 world"));
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.result, "你好 world\n");
        EXPECT_EQ(r.id, "c1");
        r = w.call("my_server_beta__error");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.result, "it failed\n");
        // Far more than a pipe takes at once: the rest is queued and reaches the server whole.
        r = w.call("my_server_beta__len", args("text", std::string(3 << 20, 'a')));
        EXPECT_EQ(r.result, std::to_string(3 << 20) + "\n");

        const std::vector<Json::Value> sent = recorded(log());
        ASSERT_GE(sent.size(), 5u);
        EXPECT_EQ(sent[0]["method"].asString(), "server/discover");
        EXPECT_EQ(sent[0]["id"].asInt(), 1);
        EXPECT_EQ(sent[0]["jsonrpc"].asString(), "2.0");
        const Json::Value& meta = sent[0]["params"]["_meta"];
        EXPECT_EQ(sent[0]["params"].getMemberNames(), std::vector<std::string>{"_meta"});
        EXPECT_EQ(meta["io.modelcontextprotocol/protocolVersion"].asString(), "2026-07-28");
        EXPECT_EQ(meta["io.modelcontextprotocol/clientInfo"]["name"].asString(), "QvMcpClient");
        EXPECT_EQ(meta["io.modelcontextprotocol/clientInfo"]["version"].asString(), "1.0.0");
        EXPECT_EQ(sent[1]["method"].asString(), "tools/list");
        EXPECT_EQ(sent[1]["id"].asInt(), 2);
        EXPECT_EQ(sent[2]["method"].asString(), "tools/call");
        EXPECT_EQ(sent[2]["params"]["name"].asString(), "echo");
        EXPECT_EQ(sent[2]["params"]["arguments"]["text"].asString(), "你好 world");
        // Null arguments go as an empty object.
        EXPECT_TRUE(sent[3]["params"]["arguments"].isObject());
        EXPECT_EQ(sent[3]["params"]["arguments"].size(), 0u);
    }
}

// Local names: a prefix, the server's name made safe (ASCII letters, digits, "_" and "-"
// stay, every other byte becomes "_"), or "mcp" when the server gave none.
TEST_F(QvMcpClientTest, LocalToolNames)
{
    const struct
    {
        std::string prefix;
        std::vector<std::string> options;
        std::string local;
        std::string description;
    } cases[] = {
        {"fs_", {"--name", "files"}, "fs_echo", "[mcp:files] the echo tool"},
        {"", {"--name", "none"}, "mcp__echo", "[mcp:mcp] the echo tool"},
        {"", {"--name", "服务"},
            "______"
            "__echo",
            "[mcp:服务] the echo tool"},
        {"", {"--name", "a-b_c.d/e"}, "a-b_c_d_e__echo", "[mcp:a-b_c.d/e] the echo tool"},
    };
    for (const auto& c : cases) {
        Watched w;
        w.client->setToolPrefix(c.prefix);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--tools", "echo", "--protocol", "none"});
        ASSERT_TRUE(startPeer(w, options));
        ASSERT_TRUE(w.waitReady());
        ASSERT_TRUE(w.client->isReady()) << w.client->errorString();
        EXPECT_EQ(toolNames(*w.client), std::vector<std::string>{c.local});
        EXPECT_EQ(w.client->tools()[0]->toolDefine().description, c.description);
        EXPECT_EQ(w.client->protocolVersion(), "2026-07-28");
        EXPECT_EQ(w.call(c.local, args("text", "x")).result, "x\n");
    }
}

// Every way the handshake fails: one sigReady, not ready, the first failure's text, closed.
TEST_F(QvMcpClientTest, HandshakeFailures)
{
    const struct
    {
        std::vector<std::string> options;
        std::string error;
    } cases[] = {
        {{"--discover", "error"}, "server/discover 失败: discovery broken"},
        {{"--discover", "never"}, "server/discover 失败: 请求超时"},
        {{"--list", "never"}, "tools/list 失败: 请求超时"},
        {{"--list", "error"}, "tools/list 失败: no tools here"},
        {{"--list", "bad"}, "tools/list 返回格式错误"},
        {{"--list", "4097"}, "tools/list 返回的工具过多: 4097 个, 最多 4096 个"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Watched w;
        // Long enough for node to start on a busy machine, short for the cases that wait it out.
        ASSERT_TRUE(startPeer(w, c.options, 3000));
        ASSERT_TRUE(w.waitReady());
        EXPECT_FALSE(w.client->isReady());
        EXPECT_EQ(w.client->errorString(), c.error);
        EXPECT_EQ(w.client->transport(), QvMcpClient::None);
        w.client->waitForFinished(); // returns at once
        EXPECT_TRUE(settle());
        EXPECT_EQ(w.ready, 1);
    }

    Watched missing;
    EXPECT_FALSE(missing.client->startProcess("/nonexistent/mcp-server", {}, 500));
    EXPECT_EQ(missing.client->errorString(), "启动 MCP 进程失败: /nonexistent/mcp-server");
    EXPECT_TRUE(settle());
    EXPECT_EQ(missing.ready, 0);

    auto server = httpPeer(dir, {});
    ASSERT_TRUE(server);
    Watched wrongPath;
    ASSERT_TRUE(wrongPath.client->startHttp(server->url("/nowhere"), 30000));
    wrongPath.client->waitForFinished();
    EXPECT_EQ(wrongPath.client->errorString(), "HTTP 请求失败: HttpError 404");
    EXPECT_EQ(wrongPath.ready, 1);
}

// A request that is not answered in time fails alone; the connection goes on. Over HTTP the
// exchange of that request is dropped with it, so its own time-out (seconds later) cannot end
// the connection.
TEST_F(QvMcpClientTest, OneTimedOutCallLeavesTheConnection)
{
    for (const bool overHttp : {false, true}) {
        SCOPED_TRACE(overHttp ? "http" : "stdio");
        Watched w;
        w.client->setCallTimeout(300);
        EXPECT_EQ(w.client->callTimeout(), 300);
        std::unique_ptr<QvTestServer> server;
        if (overHttp) {
            server = httpPeer(dir, {"--tools", "echo,never"});
            ASSERT_TRUE(server);
            ASSERT_TRUE(w.client->startHttp(server->url("/mcp"), 30000));
        } else {
            ASSERT_TRUE(startPeer(w, {"--tools", "echo,never"}));
        }
        ASSERT_TRUE(w.waitReady());
        ASSERT_TRUE(w.client->isReady());
        const ToolCallResult r = w.call("peer__never");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.result, "MCP 调用失败(peer__never): 请求超时");
        if (overHttp) {
            // Past the exchange's own time-out (call time-out plus 5 s): the client stays ready.
            EXPECT_FALSE(pumpUntil([&] { return w.ready > 1; }, 6000));
        }
        EXPECT_TRUE(w.client->isReady()) << w.client->errorString();
        w.client->setCallTimeout(10000);
        EXPECT_EQ(w.call("peer__echo", args("text", "still here")).result, "still here\n");
    }
}

// The child's exit while ready fails the call in flight with the exit's text, signals sigReady
// again and makes later calls fail at once.
TEST_F(QvMcpClientTest, ChildExitWhileReady)
{
    Watched w;
    ASSERT_TRUE(startPeer(w, {"--tools", "exit,echo"}));
    ASSERT_TRUE(w.waitReady());
    ToolCallResult r = w.call("peer__exit", args("code", 3));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, "MCP 调用失败(peer__exit): MCP 进程退出, 退出码 3");
    EXPECT_EQ(w.ready, 2);
    EXPECT_FALSE(w.client->isReady());
    EXPECT_EQ(w.client->errorString(), "MCP 进程退出, 退出码 3");
    r = w.call("peer__echo", args("text", "x"));
    EXPECT_EQ(r.result, "MCP 连接不可用: peer__echo");
    EXPECT_FALSE(w.client->cancel(1, "late"));
}

// cancel fails the request with -32800 and tells the server; ids not pending are refused.
TEST_F(QvMcpClientTest, CancelTellsTheServer)
{
    Watched w;
    ASSERT_TRUE(startPeer(w, {"--tools", "never"}));
    ASSERT_TRUE(w.waitReady());
    Json::Value params;
    params["name"] = "never";
    bool done = false;
    Json::Value error;
    const int id = w.client->sendRequest(
        "tools/call", params,
        [&](bool ok, const Json::Value& v) {
            EXPECT_FALSE(ok);
            error = v;
            done = true;
        },
        10000, "");
    EXPECT_EQ(id, 3);
    EXPECT_FALSE(w.client->cancel(id + 1, "no such"));
    EXPECT_TRUE(w.client->cancel(id, "not needed"));
    EXPECT_TRUE(done);
    EXPECT_EQ(error["code"].asInt(), -32800);
    EXPECT_EQ(error["message"].asString(), "Request canceled");
    EXPECT_FALSE(w.client->cancel(id, "again"));
    std::vector<Json::Value> sent;
    ASSERT_TRUE(pumpUntil([&] { return (sent = recorded(log())).size() >= 4; }));
    EXPECT_EQ(sent[3]["method"].asString(), "notifications/cancelled");
    EXPECT_FALSE(sent[3].isMember("id"));
    EXPECT_EQ(sent[3]["params"]["requestId"].asInt(), id);
    EXPECT_EQ(sent[3]["params"]["reason"].asString(), "not needed");
}

// A second handshake keeps the tool objects whose names stay (an agent holding them keeps
// calling them), destroys the others, and keeps counting request ids.
TEST_F(QvMcpClientTest, ToolsOutliveASecondHandshake)
{
    Watched w;
    ASSERT_TRUE(startPeer(w, {"--tools", "echo,len"}));
    ASSERT_TRUE(w.waitReady());
    QvAgent agent;
    AgentRecorder recorder(agent);
    agent.addMcp(w.client.get());
    ASSERT_EQ(agent.toolNames(), (std::vector<std::string>{"peer__echo", "peer__len"}));
    QvObjectPointer echo = w.client->tool("peer__echo")->guardPointer();
    QvObjectPointer len = w.client->tool("peer__len")->guardPointer();

    ASSERT_TRUE(startPeer(w, {"--tools", "slow,echo"}));
    ASSERT_TRUE(w.waitReady(2));
    ASSERT_TRUE(w.client->isReady()) << w.client->errorString();
    EXPECT_EQ(toolNames(*w.client), (std::vector<std::string>{"peer__slow", "peer__echo"}));
    EXPECT_EQ(echo.object(), w.client->tool("peer__echo"));
    EXPECT_FALSE(len);
    EXPECT_EQ(agent.toolNames(), std::vector<std::string>{"peer__echo"});
    EXPECT_EQ(w.call("peer__echo", args("text", "again")).result, "again\n");
    const std::vector<Json::Value> sent = recorded(log());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["id"].asInt(), 5); // discover, list; discover, list, call
}

// Destroying the client mid-handshake or with a call in flight: the call fails with "连接已关闭",
// nothing signals about the dying client, nothing is touched after it is gone (ASan).
TEST_F(QvMcpClientTest, DestroyedMidHandshakeOrMidCall)
{
    {
        Watched w;
        ASSERT_TRUE(startPeer(w, {"--discover", "never"}));
        ASSERT_TRUE(pumpUntil([&] { return !recorded(log()).empty(); }));
        w.client.reset();
        EXPECT_TRUE(settle());
        EXPECT_EQ(w.ready, 0);
    }
    Watched w;
    ASSERT_TRUE(startPeer(w, {"--tools", "never"}));
    ASSERT_TRUE(w.waitReady());
    std::vector<ToolCallResult> results;
    connect(&w.client->tools()[0]->sigResult, [&](const ToolCallResult& r) { results.push_back(r); });
    ToolCall c;
    c.id = "x";
    w.client->tools()[0]->call(c);
    w.client.reset();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].result, "MCP 调用失败(peer__never): 连接已关闭");
    EXPECT_EQ(w.ready, 1);
}

// The child sees PATH, HOME, LANG and the configured variables, not the rest of ours.
TEST_F(QvMcpClientTest, ChildEnvironmentIsAllowListed)
{
    ::setenv("QV_MCP_TEST_SECRET", "sk-should-not-leak", 1);
    Watched w;
    w.client->setEnvironment({{"QV_MCP_GIVEN", "1"}});
    ASSERT_TRUE(startPeer(w, {"--tools", "env"}));
    ASSERT_TRUE(w.waitReady());
    const std::string names = w.call("peer__env").result;
    ::unsetenv("QV_MCP_TEST_SECRET");
    EXPECT_NE(names.find("PATH\n"), std::string::npos) << names;
    EXPECT_NE(names.find("QV_MCP_GIVEN\n"), std::string::npos) << names;
    EXPECT_EQ(names.find("QV_MCP_TEST_SECRET"), std::string::npos) << names;
}

// Secrets in a server's arguments or URL stay out of the log.
TEST_F(QvMcpClientTest, SecretsAreNotLogged)
{
    const struct
    {
        std::string url;
        std::string shown;
    } urls[] = {
        {"http://user:pw@host:1/mcp?token=abc#x", "http://***@host:1/mcp?***"},
        {"https://host/mcp", "https://host/mcp"},
        {"http://host/a@b", "http://host/a@b"},
        {"http://host?k=v", "http://host?***"},
    };
    for (const auto& u : urls)
        EXPECT_EQ(QvMcpClient::redactUrl(u.url), u.shown) << u.url;
    EXPECT_EQ(QvMcpClient::redactArguments(
                  {"--token", "t1", "--api-key=k1", "API_TOKEN=t2", "--port", "80", "http://u:p@h/x?q=1", "plain"}),
        (std::vector<std::string>{
            "--token", "***", "--api-key=***", "API_TOKEN=***", "--port", "80", "http://***@h/x?***", "plain"}));

    QvTestConsole console;
    {
        Watched w;
        ASSERT_TRUE(startPeer(w, {"--tools", "echo", "--token", "s3cret-arg", "--password=pw-arg"}));
        ASSERT_TRUE(w.waitReady());
        Watched h;
        ASSERT_TRUE(h.client->startHttp("http://admin:pw-url@127.0.0.1:1/mcp?key=url-key", 2000));
        h.client->waitForFinished();
    }
    const std::string out = console.take();
    EXPECT_NE(out.find("MCP 启动进程"), std::string::npos) << out;
    for (const char* secret : {"s3cret-arg", "pw-arg", "pw-url", "url-key", "admin"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
}

// A server that floods standard error (a line of megabytes at start, 8 MB without a line end
// later) neither stalls nor grows the client; a multi-megabyte answer line arrives whole.
TEST_F(QvMcpClientTest, HeavyStandardErrorAndLongLines)
{
    Watched w;
    ASSERT_TRUE(startPeer(w, {"--tools", "stderr,echo", "--stderr", std::to_string(4 << 20)}));
    ASSERT_TRUE(w.waitReady());
    EXPECT_EQ(w.call("peer__stderr", args("bytes", 8 << 20)).result, "ok\n");
    const std::string big(5 << 20, 'z');
    EXPECT_EQ(w.call("peer__echo", args("text", big)).result, big + "\n");
}

// Messages of the server that answer nothing of ours or answer wrongly: its own request under the
// id of a pending call, an answer with both "error" and "result", an answer whose id is a string.
TEST_F(QvMcpClientTest, AnswersAreMatchedStrictly)
{
    Watched w;
    ASSERT_TRUE(startPeer(w, {"--tools", "ping,both,strid,echo"}));
    ASSERT_TRUE(w.waitReady());
    const ToolCallResult ping = w.call("peer__ping");
    EXPECT_TRUE(ping.ok);
    EXPECT_EQ(ping.result, "pong\n");
    const ToolCallResult both = w.call("peer__both");
    EXPECT_FALSE(both.ok);
    EXPECT_EQ(both.result, "MCP 调用失败(peer__both): both sent");
    w.client->setCallTimeout(1000);
    const ToolCallResult strid = w.call("peer__strid");
    EXPECT_FALSE(strid.ok);
    EXPECT_EQ(strid.result, "MCP 调用失败(peer__strid): 请求超时");
    EXPECT_TRUE(w.client->isReady());
    EXPECT_EQ(w.call("peer__echo", args("text", "still")).result, "still\n");
}

// A line on standard output past the bound ends the connection with its error, read before the
// line is whole.
TEST_F(QvMcpClientTest, OverlongLineEndsTheConnection)
{
    Watched w;
    ASSERT_TRUE(startPeer(w, {"--tools", "flood"}));
    ASSERT_TRUE(w.waitReady());
    // 64 MiB through the sanitizers on a loaded machine: the wait only guards against a hang.
    const ToolCallResult flood = w.call("peer__flood", args("bytes", (64 << 20) + 1), 180000);
    EXPECT_FALSE(flood.ok);
    EXPECT_EQ(w.client->errorString(), "MCP 消息过长: 一行超过 67108864 字节");
    EXPECT_EQ(flood.result, "MCP 调用失败(peer__flood): " + w.client->errorString());
    EXPECT_FALSE(w.client->isReady());
    EXPECT_EQ(w.ready, 2);
    EXPECT_EQ(w.client->transport(), QvMcpClient::None);
}

// What a tools/call result turns into.
TEST(QvMcpClientTool, ResultText)
{
    const struct
    {
        const char* result;
        std::string text;
    } cases[] = {
        {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", "a\nb\n"},
        {R"({"content":[{"type":"image","data":"QQ==","mimeType":"image/png"},"s",3]})",
            "{\"data\":\"QQ==\",\"mimeType\":\"image/png\",\"type\":\"image\"}\ns\n3\n"},
        {R"({"content":[{"type":"text"}]})", "\n"},
        {R"({"content":"whole"})", "whole"},
        {R"({"structuredContent":{"t":1}})", "{\"t\":1}"},
        {R"({})", "{}"},
        {R"({"content":[]})", ""},
    };
    for (const auto& c : cases) {
        Json::Value v;
        ASSERT_TRUE(Json::Reader().parse(c.result, v));
        EXPECT_EQ(QvMcpClientTool::resultText(v), c.text) << c.result;
    }
    QvMcpClient client;
    QvMcpClientTool tool(&client);
    ToolDefine d;
    d.name = "t";
    tool.setToolDefine(d);
    std::vector<ToolCallResult> results;
    connect(&tool.sigResult, [&](const ToolCallResult& r) { results.push_back(r); });
    ToolCall call;
    call.id = "1";
    Json::Value empty;
    empty["content"] = Json::Value(Json::arrayValue);
    tool.onCallDone(call, true, empty);
    tool.call(call); // the client is not ready
    Json::Value error;
    error["message"] = "boom";
    tool.onCallDone(call, false, error);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].result, "(无输出)");
    EXPECT_EQ(results[1].result, "MCP 连接不可用: t");
    EXPECT_FALSE(results[2].ok);
    EXPECT_EQ(results[2].result, "MCP 调用失败(t): boom");
}

// The reference servers from npm know only the initialize handshake: over stdio the client
// falls back to it when discovery is unknown; over streamable HTTP server-everything refuses the
// discovery request with 400, and the client falls back too and carries the session it opens.
TEST_F(QvMcpClientTest, ReferenceServers)
{
    const std::string everything = kModules + "/server-everything/dist/index.js";
    const std::string filesystem = kModules + "/server-filesystem/dist/index.js";
    if (::access(everything.c_str(), R_OK) != 0 || ::access(filesystem.c_str(), R_OK) != 0)
        GTEST_SKIP() << "the MCP servers from npm are not installed (bash scripts/deps.sh)";

    Watched fs;
    std::filesystem::create_directories(dir.file("files"));
    ASSERT_TRUE(dir.save("files/note.txt", "笔记 of the day\n"));
    ASSERT_TRUE(fs.client->startProcess(node(), {filesystem, dir.file("files")}, 30000));
    ASSERT_TRUE(fs.waitReady());
    ASSERT_TRUE(fs.client->isReady()) << fs.client->errorString();
    EXPECT_FALSE(fs.client->protocolVersion().empty());
    QvAgentTool* read = nullptr;
    for (QvAgentTool* t : fs.client->tools())
        if (fs.client->remoteToolName(t->toolName()) == "read_text_file")
            read = t;
    ASSERT_TRUE(read) << ::testing::PrintToString(toolNames(*fs.client));
    const ToolCallResult text = fs.call(read->toolName(), args("path", dir.file("files/note.txt")));
    EXPECT_TRUE(text.ok) << text.result;
    EXPECT_NE(text.result.find("笔记 of the day"), std::string::npos) << text.result;

    auto http = QvTestServers::launch(
        [&](int port) {
            return std::vector<std::string>{
                "/usr/bin/env", "PORT=" + std::to_string(port), node(), everything, "streamableHttp"};
        },
        dir.file("everything-http.log"));
    ASSERT_TRUE(http) << dir.load("everything-http.log");
    Watched h;
    h.client->setToolPrefix("every_");
    ASSERT_TRUE(h.client->startHttp(http->url("/mcp"), 30000));
    h.client->waitForFinished();
    ASSERT_TRUE(h.client->isReady()) << h.client->errorString();
    EXPECT_EQ(h.client->serverName(), "mcp-servers/everything");
    const ToolCallResult echo = h.call("every_echo", args("message", "over http"));
    EXPECT_TRUE(echo.ok) << echo.result;
    EXPECT_EQ(echo.result, "Echo: over http\n");
    EXPECT_TRUE(h.client->isReady()) << h.client->errorString();
}

// An agent calls a tool of server-everything (over stdio) that the scripted model asks for,
// and the model gets its result.
class QvMcpClientAgent : public AgentFixture
{};

TEST_F(QvMcpClientAgent, AgentCallsAToolOfServerEverything)
{
    const std::string everything = kModules + "/server-everything/dist/index.js";
    if (::access(everything.c_str(), R_OK) != 0)
        GTEST_SKIP() << "server-everything is not installed (bash scripts/deps.sh)";
    Watched w;
    w.client->setToolPrefix("every_");
    ASSERT_TRUE(w.client->startProcess(node(), {everything, "stdio"}, 30000));
    ASSERT_TRUE(w.waitReady());
    ASSERT_TRUE(w.client->isReady()) << w.client->errorString();
    EXPECT_EQ(w.client->serverName(), "mcp-servers/everything");
    agent->addMcp(w.client.get());
    ASSERT_TRUE(agent->tool("every_echo"));

    script({AgentReplies::whole("", {AgentReplies::toolCallJson("call_1", "every_echo", R"({"message":"hi there"})")}),
        AgentReplies::whole("the server said hi")});
    agent->request("say hi through the tool");
    ASSERT_TRUE(recorder->waitFinished(1, 30000));
    EXPECT_TRUE(recorder->errors.empty()) << recorder->errors[0];
    ASSERT_EQ(recorder->results.size(), 1u);
    EXPECT_TRUE(recorder->results[0].ok);
    EXPECT_EQ(recorder->results[0].result, "Echo: hi there\n");
    const std::vector<QvTestLlmRequest> requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    const Json::Value last = requests[1].json()["messages"];
    EXPECT_EQ(last[last.size() - 1]["role"].asString(), "tool");
    EXPECT_EQ(last[last.size() - 1]["content"].asString(), "Echo: hi there\n");
}
