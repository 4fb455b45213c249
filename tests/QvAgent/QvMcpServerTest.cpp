// The MCP server over HTTP on loopback: its wire answers read off a raw socket, the official
// TypeScript SDK client from npm as one peer, and our own MCP client as another.
#include "AgentTestSupport.h"
#include "McpServerTestSupport.h"

#include "../QvHttpServer/HttpServerTestSupport.h"
#include "QvAgent/QvMcpClient.h"
#include "QvAgent/QvMcpCore.h"
#include "QvAgent/QvMcpServer.h"
#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpStream.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Answer
{
    // Stays 0 when the response is too short to hold a status line, for instance when the
    // connection closed without an answer.
    int status = 0;
    std::string head; // lower-cased
    std::string body;
};

// Takes a raw response apart at the first blank line. Without one, everything counts as head and
// the body is empty.
Answer split(const std::string& raw)
{
    Answer a;
    const size_t end = raw.find("\r\n\r\n");
    // In "HTTP/1.1 200 OK" the version and the space take nine characters, so the code starts at
    // offset 9 and its three digits end at 12.
    if (raw.size() > 12)
        a.status = std::atoi(raw.c_str() + 9);
    // Header names may come in any case. Values are lowered along with them, so the tests must
    // look for "post, get, options" and not for the capitals.
    a.head = str_toLower(raw.substr(0, end));
    a.body = end == std::string::npos ? std::string() : raw.substr(end + 4);
    return a;
}

// Each test gets a listening server of its own with three tools. Requests are written out by hand
// and answers read as bytes, so that the headers and the event framing can be checked as they go
// over the wire.
class QvMcpServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.core()->setServerInfo("qv-test", "3.1");
        // The order of registration is the order in tools/list, which the tests of both MCP
        // clients check.
        server.core()->registerTool(new EchoTool);
        server.core()->registerTool(new ProgressTool);
        wait = new WaitTool;
        server.core()->registerTool(wait);
        // Port 0 lets the system pick a free port, so the port can be read only after listening.
        // hostPort depends on it, and the server checks the Host header built from it.
        ASSERT_TRUE(server.listenHttp(0));
        hostPort = "127.0.0.1:" + std::to_string(server.port());
    }

    // Extra headers must end in CRLF, each of them, since they are pasted in as they are. GET and
    // OPTIONS get no Content-Length, so pass them an empty body.
    std::string request(const std::string& method, const std::string& body, const std::string& headers = "") const
    {
        // Connection: close makes the server end the connection after its answer, which is what
        // exchange waits for.
        std::string r = method + " /mcp HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n" + headers;
        if (method != "GET" && method != "OPTIONS")
            r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + body;
    }
    // One request on a connection of its own, read until the server closes it.
    Answer exchange(const std::string& bytes)
    {
        RawClient client(server.port());
        client.send(bytes);
        // On a timeout the test goes on with what has arrived so far, and the checks on status and
        // body then show how far the answer got.
        EXPECT_TRUE(client.waitClosed()) << bytes;
        return split(client.received);
    }
    Answer post(const std::string& body, const std::string& headers = "")
    {
        return exchange(request("POST", body, headers));
    }
    std::string url() const { return "http://" + hostPort + "/mcp"; }
    // Runs the handshake and takes the session id from the response header. It returns an empty
    // string if there is none, so callers check the length.
    std::string openSession()
    {
        const Answer a =
            post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
        const size_t at = a.head.find("mcp-session-id: ");
        EXPECT_NE(at, std::string::npos) << a.head;
        // "mcp-session-id: " is 16 characters long and the id after it 64. It is read from the
        // lower-cased head, so sending it back works only because the ids contain no capitals.
        return at == std::string::npos ? std::string() : a.head.substr(at + 16, 64);
    }

    QvMcpServer server;
    // Owned by the core. The tests use it to see which calls arrived and which were cancelled.
    WaitTool* wait = nullptr;
    std::string hostPort;
};

// The request's id is its progress token too, as the SDK clients do.
std::string callWithArguments(const std::string& id, const std::string& tool, const std::string& arguments = "{}")
{
    // The id and the arguments go in as raw JSON, so a text id needs its own quotes. The three
    // braces at the end close _meta, params and the request.
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool
        + R"(","arguments":)" + arguments + R"(,"_meta":{"progressToken":)" + id + "}}}";
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST_F(QvMcpServerTest, WireAnswersByMethod)
{
    // The lines are written in lower case because split lowers the head they are compared with.
    auto hasCors = [](const std::string& head) {
        for (const char* line : {"access-control-allow-origin: *", "access-control-allow-methods: post, get, options",
                 "access-control-allow-headers: content-type, accept, mcp-session-id"})
            if (head.find(line) == std::string::npos)
                return false;
        return true;
    };
    const Answer options = exchange(request("OPTIONS", ""));
    EXPECT_EQ(options.status, 204);
    EXPECT_TRUE(hasCors(options.head)) << options.head;
    EXPECT_EQ(options.body, "");

    // A GET opens the event stream, so a client that does not accept text/event-stream is refused
    // before one is started.
    const Answer notAcceptable = exchange(request("GET", "", "Accept: application/json\r\n"));
    EXPECT_EQ(notAcceptable.status, 406);
    EXPECT_EQ(notAcceptable.body,
        R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Not Acceptable: GET /mcp requires Accept: text/event-stream"},"id":null})");

    // A message that the core ends without an answer becomes a 202 with an empty body.
    const Answer notification = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(notification.status, 202);
    EXPECT_EQ(notification.body, "");
    const Answer ping = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(ping.status, 200);
    EXPECT_NE(ping.head.find("content-type: application/json"), std::string::npos);
    EXPECT_TRUE(hasCors(ping.head));
    EXPECT_EQ(ping.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
    // Errors of the JSON-RPC layer travel in the body with status 200. The HTTP status speaks only
    // for the transport.
    const Answer empty = post("");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    // Both messages are answered during processing and come back as one plain JSON array, not as
    // an event stream.
    const Answer batch =
        post("[" + callWithArguments("1", "echo", R"({"text":"a"})") + R"(,{"jsonrpc":"2.0","id":2,"method":"ping"}])");
    EXPECT_EQ(batch.body,
        R"([{"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"a","type":"text"}]}},{"id":2,"jsonrpc":"2.0","result":{}}])");

    // HTTP methods are case-sensitive, so "post" is as unknown here as PUT and DELETE are
    // unsupported.
    for (const std::string method : {"PUT", "DELETE", "post"}) {
        SCOPED_TRACE(method);
        const Answer refused = exchange(request(method, "{}"));
        EXPECT_EQ(refused.status, 405);
        // A 405 has to name the methods that are allowed.
        EXPECT_NE(refused.head.find("allow: post, get, options"), std::string::npos) << refused.head;
        EXPECT_EQ(refused.body, "Method Not Allowed");
    }
}

// A tool's progress messages and its result as an event stream that ends with the connection.
TEST_F(QvMcpServerTest, ToolMessagesStreamAsEvents)
{
    // With count 1 the tool sends one progress message before its result. It is this message that
    // turns the answer into an event stream.
    const Answer a = post(callWithArguments("9", "progress", R"({"count":1})"));
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.head.find("content-type: text/event-stream"), std::string::npos) << a.head;
    // The length is unknown when the stream starts, so the end of the connection marks the end of
    // the body.
    EXPECT_EQ(a.head.find("content-length"), std::string::npos);
    // Each event is "data: ", one line of JSON and a blank line. The token 9 is the request id,
    // which callWithArguments also sent as progress token.
    EXPECT_EQ(a.body,
        "data: "
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1,"progressToken":9,"total":1}})"
        "\n\ndata: "
        R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"done","type":"text"}]}})"
        "\n\n");
}

namespace {

// "log" {levels}: one log notification per level named, then "done".
class McpLogTool : public QvMcpTool
{
public:
    McpLogTool() { name = "log"; }
    void run(const Json::Value& id, const Json::Value& arguments) override
    {
        for (const Json::Value& level : arguments["levels"]) {
            Json::Value message(Json::objectValue);
            message["jsonrpc"] = "2.0";
            message["method"] = "notifications/message";
            // Indexing a missing member creates it, so params becomes an object with this
            // assignment.
            message["params"]["level"] = level;
            message["params"]["data"] = "line at " + level.asString();
            // The call's id goes along with the message so that the core can tell which request
            // the line belongs to.
            sigNotify.emit(id, message);
        }
        // Has to come last, because the result ends the call and log lines sent after it would
        // have no request to go to.
        sigResult.emit(id, mcpTextResult("done"));
    }
};

} // namespace

// A tool's log lines are held to the level a client set, as the server's own are.
TEST_F(QvMcpServerTest, ToolLogLinesFollowTheSetLevel)
{
    server.core()->registerTool(new McpLogTool);
    const std::string call = callWithArguments("4", "log", R"({"levels":["debug","info","error","custom"]})");
    // No client has set a level yet, so all four lines pass.
    EXPECT_EQ(countOf(post(call).body, "line at "), 4);
    post(R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"error"}})");
    const std::string body = post(call).body;
    // Of the four, debug and info lie below error and are held back. "custom" is not a level that
    // can be compared, so it passes together with error. The level came in over another
    // connection, so it is kept by the server and not by the request.
    EXPECT_EQ(countOf(body, "line at "), 2) << body;
    EXPECT_NE(body.find("line at error"), std::string::npos) << body;
    EXPECT_NE(body.find("line at custom"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("text":"done")"), std::string::npos) << body;
}

TEST_F(QvMcpServerTest, EventStreamBroadcastsAndBeats)
{
    RawClient stream(server.port());
    stream.send(request("GET", "", "Accept: application/json, text/event-stream\r\n"));
    // Lines starting with a colon are comments in an event stream. This one tells the test that
    // the stream is open without looking like a message to a client.
    ASSERT_TRUE(stream.readUntil([](const std::string& r) { return r.find(": connected\n\n") != std::string::npos; }));
    EXPECT_NE(str_toLower(stream.received).find("content-type: text/event-stream"), std::string::npos);
    // A broadcast goes to the streams known at that moment, so the message below would be lost if
    // it were sent before the server had registered this one.
    ASSERT_TRUE(pumpUntil([&] { return server.hasSseClients(); }));
    // An empty level is sent out as "info", as the expected message shows.
    server.logMessage("", "hello");
    // The blank line is searched for from "data: " onwards, because the greeting already ended in
    // one. While there is no "data: " the inner search yields npos, the outer one finds nothing,
    // and reading goes on.
    ASSERT_TRUE(
        stream.readUntil([](const std::string& r) { return r.find("\n\n", r.find("data: ")) != std::string::npos; }));
    EXPECT_NE(
        stream.received.find(
            R"(data: {"jsonrpc":"2.0","method":"notifications/message","params":{"data":"hello","level":"info","logger":"QvMcpServer"}})"
            "\n\n"),
        std::string::npos);
    // Below the level a client set nothing goes out; a level MCP does not name always does.
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"warning"}})").body,
        R"({"id":1,"jsonrpc":"2.0","result":{}})");
    // The refused level changes nothing: "warning" stays in force for the three messages that
    // follow.
    EXPECT_NE(
        post(R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel","params":{"level":"loud"}})").body.find("-32602"),
        std::string::npos);
    server.logMessage("info", "dropped");
    server.logMessage("error", "kept");
    server.logMessage("custom", "unnamed");
    // Messages arrive in the order they were logged. Once the last one is here, "dropped" would
    // have been too, so its absence below means something.
    ASSERT_TRUE(stream.readUntil([](const std::string& r) { return r.find("unnamed") != std::string::npos; }));
    EXPECT_EQ(stream.received.find("dropped"), std::string::npos);
    EXPECT_NE(stream.received.find("kept"), std::string::npos);
    // A POST's answer is no broadcast: the stream sees only what is broadcast.
    post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    // Turned on only after the ping was answered. A copy of that answer on this stream would stand
    // before the first beat, so waiting for the beat is enough to rule it out.
    server.setSseHeartbeatInterval(20);
    ASSERT_TRUE(stream.readUntil([](const std::string& r) { return r.find(": ping\n\n") != std::string::npos; }));
    EXPECT_EQ(stream.received.find("result"), std::string::npos);
    stream.close();
    // The server notices the closed connection in its own time, hence the wait instead of a direct
    // check.
    EXPECT_TRUE(pumpUntil([&] { return !server.hasSseClients(); }));
    server.setSseHeartbeatInterval(0);
    server.broadcastNotification(""); // nothing to send to, nothing sent
}

// A session's calls are out of reach of other clients; a cancelled call is answered 202, or
// ends its event stream without a final event once a message went out.
TEST_F(QvMcpServerTest, SessionsCancelTheirOwnCallsOnly)
{
    const std::string mine = openSession();
    const std::string theirs = openSession();
    // openSession returns an empty string when it fails, and the headers built from that would
    // test something else.
    ASSERT_EQ(mine.size(), 64u);
    EXPECT_NE(mine, theirs);

    RawClient caller(server.port());
    caller.send(request("POST", callWithArguments("1", "wait"), "Mcp-Session-Id: " + mine + "\r\n"));
    // The cancel messages travel over other connections and could overtake the call, so the tool
    // must hold it first.
    ASSERT_TRUE(pumpUntil([&] { return wait->calls.size() == 1; }));
    // A cancel that reaches no call gets the same 202 as one that does, so the status does not
    // tell the sender whether the call was his. The tool's own record below shows the difference.
    EXPECT_EQ(post(cancelMessage("1"), "Mcp-Session-Id: " + theirs + "\r\n").status, 202);
    EXPECT_EQ(post(cancelMessage("1")).status, 202);
    EXPECT_TRUE(wait->cancelled.empty());
    EXPECT_EQ(post(cancelMessage("1"), "Mcp-Session-Id: " + mine + "\r\n").status, 202);
    EXPECT_EQ(wait->cancelled.size(), 1u);
    ASSERT_TRUE(caller.waitClosed());
    // Nothing had been sent on this connection yet, so the cancelled call could still be answered
    // with a plain status.
    EXPECT_EQ(split(caller.received).status, 202);

    // From here on the tool reports progress as soon as it runs. That sends the headers and starts
    // an event stream, after which the status can no longer change.
    wait->notify = true;
    RawClient streamed(server.port());
    streamed.send(request("POST", callWithArguments("2", "wait"), "Mcp-Session-Id: " + mine + "\r\n"));
    ASSERT_TRUE(streamed.readUntil([](const std::string& r) { return r.find("progress") != std::string::npos; }));
    post(cancelMessage("2"), "Mcp-Session-Id: " + mine + "\r\n");
    ASSERT_TRUE(streamed.waitClosed());
    // The one event is the progress message. The stream then simply ends, without a result or an
    // error.
    EXPECT_EQ(countOf(split(streamed.received).body, "data: "), 1);

    // The id has the right length but was never issued. Even a ping, which needs no session, is
    // refused with it.
    const Answer forged =
        post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "Mcp-Session-Id: " + std::string(64, 'a') + "\r\n");
    EXPECT_EQ(forged.status, 404);
    EXPECT_EQ(forged.body, R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})");
}

// Without a session a call belongs to its request: nobody else can cancel it, and it is
// cancelled when its client goes away.
TEST_F(QvMcpServerTest, CallWithoutSessionEndsWithItsConnection)
{
    // Held by pointer so that the connection can be dropped in the middle of the test.
    auto caller = std::make_unique<RawClient>(server.port());
    caller->send(request("POST", callWithArguments("1", "wait")));
    ASSERT_TRUE(pumpUntil([&] { return wait->calls.size() == 1; }));
    // Sent without a session on a connection of its own. The equal request id is not enough to
    // reach the other client's call.
    post(cancelMessage("1"));
    EXPECT_TRUE(wait->cancelled.empty());
    // Closes the socket while the call is running. The server has to notice this by itself and
    // cancel the call in the tool.
    caller.reset();
    ASSERT_TRUE(pumpUntil([&] { return wait->cancelled.size() == 1; }));
    EXPECT_EQ(server.core()->pendingCount(), 0u);
}

TEST_F(QvMcpServerTest, HostOriginTokenAndBodyGuards)
{
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string port = std::to_string(server.port());
    // request() always sends the right Host, so these requests are put together by hand.
    // Additional headers must bring their CRLF.
    auto withHost = [&](const std::string& host, const std::string& more = "") {
        return "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nContent-Type: application/json\r\n"
            + more + "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping;
    };
    struct Case
    {
        std::string host;
        std::string headers;
        int status;
    };
    // The host must be a loopback name or address, in any case, with the server's own port:
    // another port, a missing port and an empty host are refused. An Origin, if sent, must be
    // exactly scheme, host and port, so a path after it or the word null is refused. The last host
    // is refused only until it is allowed below.
    const std::vector<Case> cases = {
        {"127.0.0.1:" + port, "", 200},
        {"localhost:" + port, "", 200},
        {"LOCALHOST:" + port, "Origin: http://localhost:" + port + "\r\n", 200},
        {"[::1]:" + port, "", 200},
        {"evil.example:" + port, "", 403},
        {"127.0.0.1:1", "", 403},
        {"127.0.0.1", "", 403},
        {"", "", 403},
        {"127.0.0.1:" + port, "Origin: http://evil.example\r\n", 403},
        {"127.0.0.1:" + port, "Origin: null\r\n", 403},
        {"127.0.0.1:" + port, "Origin: http://127.0.0.1:" + port + "/x\r\n", 403},
        {"mcp.internal:" + port, "", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " " + c.headers);
        const Answer a = exchange(withHost(c.host, c.headers));
        EXPECT_EQ(a.status, c.status);
        if (c.status == 403) {
            EXPECT_NE(a.body.find("\"code\":-32000"), std::string::npos) << a.body;
        }
    }
    // The entry is given without a port, and requests then name the host with the server's port.
    // An Origin with https is accepted for it as well.
    server.setAllowedHosts({"mcp.internal"});
    EXPECT_EQ(exchange(withHost("mcp.internal:" + port, "Origin: https://mcp.internal:" + port + "\r\n")).status, 200);

    // listenHttp(port) is on 127.0.0.1 alone: another loopback address finds nobody.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_port = htons(static_cast<uint16_t>(server.port()));
    other.sin_addr.s_addr = htonl(0x7f000002);
    EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
    ::close(probe);

    // On every interface, whichever address a client dialled by number is the server's own.
    QvMcpServer everywhere;
    ASSERT_TRUE(everywhere.listenHttp("0.0.0.0", 0, ""));
    const std::string wide = std::to_string(everywhere.port());
    for (const auto& [host, status] : std::vector<std::pair<std::string, int>>{
             {"127.0.0.2:" + wide, 202}, {"10.1.2.3:" + wide, 202}, {"rebind.example:" + wide, 403}}) {
        RawClient client(everywhere.port(), 0, "127.0.0.2");
        // The body is an empty batch, which the core ends without an answer. An accepted request
        // therefore shows as 202.
        client.send("POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nContent-Length: 2\r\n\r\n[]");
        ASSERT_TRUE(client.waitClosed());
        EXPECT_EQ(split(client.received).status, status) << host;
    }

    server.setBearerToken("s3cret");
    EXPECT_EQ(post(ping).status, 401);
    // The given value is a prefix of the right one, so this checks that the whole token is
    // compared.
    const Answer wrong = post(ping, "Authorization: Bearer s3cre\r\n");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_NE(wrong.head.find("www-authenticate: bearer"), std::string::npos);
    EXPECT_EQ(post(ping, "Authorization: Bearer s3cret\r\n").body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
    // The name of the scheme is not case-sensitive, unlike the token.
    EXPECT_EQ(post(ping, "Authorization: bearer s3cret\r\n").status, 200);
    // Browsers send their preflight without credentials, so OPTIONS has to be answered without the
    // token.
    EXPECT_EQ(exchange(request("OPTIONS", "")).status, 204);
    server.setBearerToken("");

    // The text alone is 100 characters long, so the body exceeds the limit of 64 bytes.
    server.setMaxBodyBytes(64);
    const Answer big = post(callWithArguments("1", "echo", R"({"text":")" + std::string(100, 'x') + "\"}"));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body,
        R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Request body too large: limit 64 bytes"},"id":null})");
    // The batch below has 83 bytes: two pings of 40, a comma and the brackets. With the limit
    // still at 64 it would end as a 413 and never reach the check on the batch size.
    server.setMaxBodyBytes(1 << 20);
    server.core()->setMaxBatchSize(1);
    EXPECT_NE(post("[" + ping + "," + ping + "]").body.find("Batch too large"), std::string::npos);
}

// The official TypeScript SDK client: handshake, list, calls with progress, cancellation, a
// refused protocol version, a session the server never issued, and a batch.
TEST_F(QvMcpServerTest, TypeScriptSdkClient)
{
    const std::string node = QvTestLlmPeer::findProgram("node");
    // Without node there is no peer to test against, so the test is skipped and not failed.
    if (node.empty())
        GTEST_SKIP() << "node is not installed";
    wait->notify = true;
    // The client runs as a process of its own. Its error output is merged in, so a failing check
    // prints what node had to say.
    AsyncCommand sdk(node + " " QV_TEST_PEERS "/mcp_sdk_client.js " + url() + " 2>&1");
    const std::string out = sdk.wait(60000);
    std::map<std::string, Json::Value> steps;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Json::Value v;
        // The client prints one JSON object per step. Other lines, such as warnings, are passed
        // over, and a step printed twice keeps its last line.
        if (Json::Reader().parse(line, v) && v.isObject())
            steps[v["step"].asString()] = v;
    }
    // Checked first and with ASSERT: without this step the client did not get through, and the
    // checks below would only repeat that.
    ASSERT_EQ(steps.count("close"), 1u) << out;
    // Indexing the map with a step that is missing yields a null value, so the check fails with a
    // readable message.
    EXPECT_EQ(steps["connect"]["server"]["name"], "qv-test") << out;
    EXPECT_EQ(steps["connect"]["session"].asString().size(), 64u);
    EXPECT_EQ(steps["logging"]["set"], true) << out; // the SDK asks for the declared capability
    EXPECT_EQ(qvJsonCompact(steps["list"]["names"]), R"(["echo","progress","wait"])");
    EXPECT_EQ(steps["list"]["schema"]["required"][0], "text");
    // The accented letter shows that UTF-8 text survives the way to the tool and back.
    EXPECT_EQ(steps["call"]["text"], "héllo");
    EXPECT_EQ(qvJsonCompact(steps["progress"]["seen"]), "[1,2,3]") << out;
    EXPECT_EQ(steps["progress"]["text"], "done");
    EXPECT_EQ(steps["cancel"]["aborted"], true) << out;
    EXPECT_EQ(steps["after-cancel"]["text"], "still here");
    EXPECT_EQ(steps["wrong-version"]["code"], -32022) << out;
    EXPECT_EQ(steps["missing-session"]["code"], 404) << out;
    EXPECT_NE(steps["missing-session"]["error"].asString().find("Session not found"), std::string::npos);
    EXPECT_EQ(steps["batch"]["status"], 200);
    EXPECT_EQ(steps["batch"]["body"].size(), 2u) << out;
    // The cancel reaches the tool independently of the client's output, so it may still be on its
    // way when the process has ended.
    ASSERT_TRUE(pumpUntil([&] { return wait->cancelled.size() == 1; }));
    EXPECT_EQ(wait->cancelled[0], wait->calls[0]);
    EXPECT_EQ(server.core()->pendingCount(), 0u);
}

// Two SDK clients whose calls run at once under the same request id: each gets its own
// progress notifications, under the token it gave.
TEST_F(QvMcpServerTest, TwoSdkClientsCallingAtOnceEachGetTheirProgress)
{
    const std::string node = QvTestLlmPeer::findProgram("node");
    if (node.empty())
        GTEST_SKIP() << "node is not installed";
    // The 2 matches the two clients started below.
    server.core()->registerTool(new GatherTool(2));
    const std::string command = node + " " QV_TEST_PEERS "/mcp_sdk_client.js " + url() + " --gather 2>&1";
    // Both processes are started before either is waited for. Waiting for the first one here would
    // keep the calls from running side by side.
    AsyncCommand first(command);
    AsyncCommand second(command);
    for (AsyncCommand* sdk : {&first, &second}) {
        const std::string out = sdk->wait(60000);
        Json::Value gather;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            Json::Value v;
            if (Json::Reader().parse(line, v) && v.isObject() && v["step"] == "gather")
                gather = v;
        }
        // Exactly these three values in this order: a notification that went to the wrong client
        // would be missing in one list and extra in the other. If the client never got that far,
        // gather is null and the output is printed.
        EXPECT_EQ(qvJsonCompact(gather["seen"]), "[1,2,3]") << out;
        EXPECT_EQ(gather["text"], "gathered") << out;
    }
    EXPECT_EQ(server.core()->pendingCount(), 0u);
}

// Our own MCP client: discovery in the stateless revision, the tool list as agent tools, and
// calls answered with JSON and with an event stream.
TEST_F(QvMcpServerTest, OwnMcpClient)
{
    QvMcpClient client;
    int ready = 0;
    // The handler writes to a local of this test, which must live as long as the client can emit
    // the signal.
    connect(&client.sigReady, [&] { ++ready; });
    ASSERT_TRUE(client.startHttp(url(), 30000));
    ASSERT_TRUE(pumpUntil([&] { return ready == 1; }));
    ASSERT_TRUE(client.isReady()) << client.errorString();
    EXPECT_EQ(client.serverName(), "qv-test");
    EXPECT_EQ(client.serverVersion(), "3.1");
    ASSERT_EQ(client.tools().size(), 3u);
    // The agent's name for a tool is the server's name, two underscores and the tool's name. This
    // keeps equal tool names of different servers apart.
    EXPECT_EQ(client.tools()[0]->toolName(), "qv-test__echo");

    // Turns the asynchronous call into one that returns its value. The callback writes to locals
    // through references, so the function has to wait for done before it returns.
    auto callTool = [&](const std::string& name, const Json::Value& args) {
        Json::Value got;
        bool done = false;
        client.callTool(name, args, [&](bool ok, const Json::Value& v) {
            got = v;
            // The success flag is put into the returned object itself, so a test can check it
            // beside the content or the error code.
            got["ok"] = ok;
            done = true;
        });
        EXPECT_TRUE(pumpUntil([&] { return done; }));
        return got;
    };
    Json::Value args;
    args["text"] = "über";
    const Json::Value echoed = callTool("echo", args);
    EXPECT_EQ(echoed["ok"], true);
    EXPECT_EQ(echoed["content"][0]["text"], "über");
    EXPECT_EQ(echoed["resultType"], "complete"); // the stateless shape
    Json::Value count;
    count["count"] = 2;
    // This answer comes as an event stream with progress messages in front. The callback gets the
    // final result alone.
    EXPECT_EQ(callTool("progress", count)["content"][0]["text"], "done");
    // For a refused call the callback receives the error object, so its code is at the top level.
    EXPECT_EQ(callTool("ghost", Json::Value())["code"], QvMcpCore::kInvalidParams);
}

// A server destroyed with an event stream open and a call running: both connections end, and
// nothing is written or removed on what is gone.
TEST(QvMcpServerLifetime, DestroyedWithStreamAndCallOpen)
{
    auto server = std::make_unique<QvMcpServer>();
    auto* wait = new WaitTool;
    server->core()->registerTool(wait);
    ASSERT_TRUE(server->listenHttp(0));
    // The port has to be in the Host header, or the server would refuse both requests.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
    RawClient stream(server->port());
    // No Connection: close here or below, so the end of both connections can be put down to the
    // server's destruction.
    stream.send("GET /mcp HTTP/1.1\r\n" + host + "Accept: text/event-stream\r\n\r\n");
    ASSERT_TRUE(stream.readUntil([](const std::string& r) { return r.find(": connected") != std::string::npos; }));
    RawClient caller(server->port());
    const std::string body = callWithArguments("1", "wait");
    caller.send("POST /mcp HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // Destroying the server earlier would test a call that had not reached the tool yet.
    ASSERT_TRUE(pumpUntil([&] { return wait->calls.size() == 1; }));
    server.reset();
    EXPECT_TRUE(stream.waitClosed());
    EXPECT_TRUE(caller.waitClosed());
    // Not even a status line: the running call is dropped and not answered with an error, just as
    // the core does with its own calls.
    EXPECT_EQ(caller.received, "");
}
