#pragma once
// The agent tool that stands for one tool of an MCP server: a call goes out as "tools/call"
// through the client, and the MCP result comes back as the text of the tool's result. The tool
// is a child of its client; its result is emitted exactly once per call, also when the call
// cannot start or the connection ends.

#include "QvAgent/QvAgentTool.h"

#include <json/json.h>

class QvMcpClient;

class QvMcpClientTool : public QvAgentTool
{
public:
    explicit QvMcpClientTool(QvMcpClient* client);

    void call(const ToolCall& call) override;
    void onCallDone(const ToolCall& call, bool ok, const Json::Value& value);

    // The text of a "tools/call" result: text parts and strings as they are, other parts as
    // JSON, each followed by a line end; else the structured content or the whole result.
    static std::string resultText(const Json::Value& result);

private:
    QvMcpClient* m_client;
};
