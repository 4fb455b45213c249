// Round trip of a trivial "tools/call" (echo of a short text) through QvMcpClient against the
// scripted MCP server (tests/peers/mcp_peer.js), over stdio and over HTTP. bench/mcp-compare.sh
// runs the same calls with the official TypeScript SDK client against the same server.
#include "QvAgent/QvMcpClient.h"
#include "QvCore/QvEventLoop.h"

#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestLlmPeer.h"
#include "tests/common/QvTestServers.h"

#include "QvBenchAppMain.h"

#include <memory>
#include <string>

namespace {

const std::string kPeer = QV_TEST_PEERS "/mcp_peer.js";

// state.range(0): 0 stdio, 1 HTTP.
void BM_McpToolCall(benchmark::State& state)
{
    const std::string node = QvTestLlmPeer::findProgram("node");
    if (node.empty()) {
        state.SkipWithError("node is not installed");
        return;
    }
    const bool overHttp = state.range(0) == 1;
    std::unique_ptr<QvTestServer> server;
    QvMcpClient client;
    if (overHttp) {
        server = QvTestServers::launch(
            [&](int port) {
                return std::vector<std::string>{node, kPeer, "--http", std::to_string(port)};
            },
            "/dev/null");
        if (!server || !client.startHttp(server->url("/mcp"), 10000)) {
            state.SkipWithError("the HTTP peer did not start");
            return;
        }
    } else if (!client.startProcess(node, {kPeer}, 10000)) {
        state.SkipWithError(client.errorString().c_str());
        return;
    }
    client.waitForFinished();
    if (!client.isReady()) {
        state.SkipWithError(client.errorString().c_str());
        return;
    }
    Json::Value arguments;
    arguments["text"] = "hi";
    for (auto _ : state) {
        QvEventLoop loop;
        bool ok = false;
        client.callTool("echo", arguments, [&](bool done, const Json::Value&) {
            ok = done;
            loop.quit();
        });
        loop.exec();
        if (!ok) {
            state.SkipWithError("the call failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(overHttp ? "http" : "stdio");
}
BENCHMARK(BM_McpToolCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
