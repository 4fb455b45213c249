// The MCP server under load: one tool "echo" {text} that answers at once with the text, as the
// scripted peer (tests/peers/mcp_peer.js) does. It serves until killed; mcp-server-compare.sh
// drives it and the peer with the same TypeScript SDK client.
// Usage: bench_mcp_server <port>
#include "QvAgent/QvMcpCore.h"
#include "QvAgent/QvMcpServer.h"
#include "QvAgent/QvMcpTool.h"
#include "QvCore/QvApplication.h"
#include "QvCore/QvLogManager.h"

#include <cstdio>
#include <cstdlib>

namespace {

class EchoTool : public QvMcpTool
{
public:
    EchoTool() { name = "echo"; }
    void run(const Json::Value& id, const Json::Value& arguments) override
    {
        Json::Value part(Json::objectValue);
        part["type"] = "text";
        part["text"] = arguments["text"].asString();
        Json::Value result(Json::objectValue);
        result["content"].append(part);
        sigResult.emit(id, result);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
        return 2;
    }
    QvApplication app;
    QvMcpServer server;
    server.core()->registerTool(new EchoTool);
    if (!server.listenHttp(std::atoi(argv[1]))) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%s\n", argv[1]);
        return 1;
    }
    return app.exec();
}
