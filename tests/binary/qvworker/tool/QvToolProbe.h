#pragma once

// Calls a tool the way the agent does and collects what it answers.
#include "QvAgent/QvAgentTool.h"

#include <json/json.h>

#include <string>
#include <vector>

class QvToolProbe
{
public:
    explicit QvToolProbe(QvAgentTool& tool) : m_tool(tool)
    {
        connect(&tool.sigResult, [this](const ToolCallResult& result) { results.push_back(result); });
    }

    // Starts a call with these JSON arguments (empty: none at all) and the call id.
    void start(const std::string& arguments, const std::string& id = "call-1")
    {
        ToolCall call;
        call.id = id;
        call.type = "function";
        call.name = m_tool.toolName();
        call.arguments = arguments;
        if (!arguments.empty())
            Json::Reader().parse(arguments, call.args);
        m_tool.call(call);
    }

    // For tools that answer inside call(): the one answer of a call.
    ToolCallResult run(const std::string& arguments)
    {
        const size_t before = results.size();
        start(arguments);
        if (results.size() != before + 1)
            return ToolCallResult("", false, "expected one answer, got " + std::to_string(results.size() - before));
        return results.back();
    }

    std::vector<ToolCallResult> results;

private:
    QvAgentTool& m_tool;
};
