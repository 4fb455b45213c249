#pragma once
// Tools for the MCP server tests: one that answers at once, one that sends progress messages
// before its answer, and one that holds its calls until the test answers or cancels them.

#include "QvAgent/QvMcpTool.h"
#include "QvJson/QvJsonWrite.h"

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

inline Json::Value mcpTextResult(const std::string& text)
{
    Json::Value result(Json::objectValue);
    Json::Value part(Json::objectValue);
    part["type"] = "text";
    part["text"] = text;
    result["content"].append(part);
    return result;
}

inline Json::Value mcpProgress(const Json::Value& token, int progress, int total)
{
    Json::Value n(Json::objectValue);
    n["jsonrpc"] = "2.0";
    n["method"] = "notifications/progress";
    n["params"]["progressToken"] = token;
    n["params"]["progress"] = progress;
    n["params"]["total"] = total;
    return n;
}

// The notification that cancels the request of this id.
inline std::string cancelMessage(const std::string& id)
{
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}";
}

// "echo" {text}: answers inside run with the text, or with the arguments' JSON when it has none.
class EchoTool : public QvMcpTool
{
public:
    EchoTool()
    {
        name = "echo";
        description = "says it back";
        inputSchema["properties"]["text"]["type"] = "string";
        inputSchema["required"].append("text");
    }
    void run(const Json::Value& id, const Json::Value& arguments) override
    {
        const bool hasText = arguments.isObject() && arguments["text"].isString();
        sigResult.emit(id, mcpTextResult(hasText ? arguments["text"].asString() : qvJsonCompact(arguments)));
    }
};

// Progress for the caller of a call, when it gave a progress token.
inline void mcpNotifyProgress(QvMcpTool* tool, const Json::Value& id, int progress, int total)
{
    const Json::Value token = tool->progressToken(id);
    if (!token.isNull())
        tool->sigNotify.emit(id, mcpProgress(token, progress, total));
}

// "progress" {count}: count progress messages, then "done".
class ProgressTool : public QvMcpTool
{
public:
    ProgressTool() { name = "progress"; }
    void run(const Json::Value& id, const Json::Value& arguments) override
    {
        const int count = arguments["count"].asInt();
        for (int i = 1; i <= count; ++i)
            mcpNotifyProgress(this, id, i, count);
        sigResult.emit(id, mcpTextResult("done"));
    }
};

// "gather" {count}: holds the calls until `calls` of them run at once, then sends each of them
// count progress messages and "done": calls that overlap for certain.
class GatherTool : public QvMcpTool
{
public:
    explicit GatherTool(size_t calls) : m_calls(calls) { name = "gather"; }
    void run(const Json::Value& id, const Json::Value& arguments) override
    {
        m_held.push_back({id, arguments["count"].asInt()});
        if (m_held.size() < m_calls)
            return;
        const std::vector<std::pair<Json::Value, int>> held = std::move(m_held);
        m_held.clear();
        for (const auto& [callId, count] : held) {
            for (int i = 1; i <= count; ++i)
                mcpNotifyProgress(this, callId, i, count);
            sigResult.emit(callId, mcpTextResult("gathered"));
        }
    }

private:
    const size_t m_calls;
    std::vector<std::pair<Json::Value, int>> m_held;
};

// "wait": keeps every call (after one progress message when `notify`), answers when the test
// says; cancel records the id and ends nothing unless `endOnCancel`.
class WaitTool : public QvMcpTool
{
public:
    explicit WaitTool(const std::string& toolName = "wait") { name = toolName; }
    void run(const Json::Value& id, const Json::Value& arguments) override
    {
        calls.push_back(id);
        args.push_back(arguments);
        if (notify)
            mcpNotifyProgress(this, id, 1, 2);
    }
    void cancel(const Json::Value& id) override
    {
        cancelled.push_back(id);
        if (endOnCancel)
            sigCanceled.emit(id);
    }
    void answer(const Json::Value& id, const std::string& text) { sigResult.emit(id, mcpTextResult(text)); }

    bool notify = false;
    bool endOnCancel = false;
    std::vector<Json::Value> calls;
    std::vector<Json::Value> args;
    std::vector<Json::Value> cancelled;
};
