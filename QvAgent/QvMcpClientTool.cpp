/*
 * Turns an agent's tool call into a request through the MCP client and the answer into one text
 * result. call() checks the connection and the name mapping, then hands the client a callback that
 * leads to onCallDone(), which settles success and text and emits sigResult. Refusals take the
 * same signal, so the caller has one place to wait.
 */
#include "QvAgent/QvMcpClientTool.h"

#include "QvAgent/QvMcpClient.h"
#include "QvJson/QvJsonParse.h"
#include "QvJson/QvJsonWrite.h"

QvMcpClientTool::QvMcpClientTool(QvMcpClient* client) : m_client(client) {}

void QvMcpClientTool::call(const ToolCall& call)
{
    if (!m_client || !m_client->isReady()) {
        sigResult.emit(ToolCallResult(call.id, false, "MCP 连接不可用: " + toolName()));
        return;
    }
    const std::string remote = m_client->remoteToolName(toolName());
    if (remote.empty()) {
        sigResult.emit(ToolCallResult(call.id, false, "MCP 工具未登记: " + toolName()));
        return;
    }
    // The tool may be gone (a later listing dropped it) by the time the answer arrives.
    QvObjectPointer self = guardPointer();
    // The callback holds a guard and looks the tool up when it runs; a tool already gone yields
    // null and the answer is dropped.
    m_client->callTool(remote, call.args, [self, call](bool ok, const Json::Value& value) {
        if (auto* tool = static_cast<QvMcpClientTool*>(self.object()))
            tool->onCallDone(call, ok, value);
    });
}

std::string QvMcpClientTool::resultText(const Json::Value& result)
{
    if (!result.isObject())
        return qvJsonCompact(result);
    const Json::Value& content = result["content"];
    if (content.isArray()) {
        std::string text;
        for (const Json::Value& part : content) {
            if (part.isObject() && qvJsonText(part, "type") == "text")
                text += qvJsonText(part, "text");
            else if (part.isString())
                text += part.asString();
            else
                text += qvJsonCompact(part);
            text += "\n";
        }
        // Text keeps the line end after its last part: parts "a" and "b" give "a\nb\n". An empty
        // array gives an empty text, which onCallDone() replaces.
        return text;
    }
    if (content.isString())
        return content.asString();
    if (result.isMember("structuredContent"))
        return qvJsonCompact(result["structuredContent"]);
    return qvJsonCompact(result);
}

void QvMcpClientTool::onCallDone(const ToolCall& call, bool ok, const Json::Value& value)
{
    std::string text;
    bool success = ok;
    if (ok) {
        const Json::Value isError = value.isObject() ? value["isError"] : Json::Value();
        // A delivered answer is a failure just when "isError" is the boolean true; a missing
        // member or the string "true" counts as success.
        success = !(isError.isBool() && isError.asBool());
        text = resultText(value);
    } else {
        text = "MCP 调用失败(" + toolName() + "): " + qvJsonText(value, "message");
    }
    if (text.empty())
        text = "(无输出)";
    sigResult.emit(ToolCallResult(call.id, success, text));
}
