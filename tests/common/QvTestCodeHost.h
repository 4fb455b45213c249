#pragma once

// What the workspace tool tests and benchmarks share: a host over real files with a workspace
// root, and one call of a tool with the single answer it gave before returning (no gtest).
#include "binary/qvworker/tool/QvCodeTool.h"
#include "tests/common/QvTestFile.h"

#include <set>
#include <string>
#include <vector>

class QvTestCodeHost : public ICodeToolHost
{
public:
    explicit QvTestCodeHost(const std::string& root = std::string()) { config.zone.rootDir = root; }

    QvVirtualTerminalConfig config;
    // Paths whose read the host refuses, with this text.
    std::set<std::string> refused;
    std::string refusal = "宿主拒绝读取";
    std::vector<std::string> reads;

    const QvVirtualTerminalConfig* toolTerminalConfig() const override { return &config; }
    bool toolReadFile(const std::string& path, std::string& content, std::string& error) override
    {
        reads.push_back(path);
        if (refused.count(path)) {
            error = refusal;
            return false;
        }
        content = qvTestReadFile(path);
        return true;
    }
};

// Calls the tool with the arguments and returns its answer. A call answered not exactly once
// before call() returned, or under another id, comes back as a failure saying so.
inline ToolCallResult qvTestCallTool(QvAgentTool& tool, const Json::Value& args)
{
    std::vector<ToolCallResult> results;
    QvObject receiver;
    connect(&tool.sigResult, &receiver, [&](ToolCallResult r) { results.push_back(r); });
    ToolCall call;
    call.id = "call-1";
    call.name = tool.toolName();
    call.args = args;
    tool.call(call);
    if (results.size() != 1 || results[0].id != call.id)
        return ToolCallResult(call.id, false, "answered " + std::to_string(results.size()) + " times");
    return results[0];
}

// The arguments of a search tool's call.
inline Json::Value qvTestSearchArgs(const std::string& pattern, const std::string& path = ".")
{
    Json::Value args;
    args["pattern"] = pattern;
    args["path"] = path;
    return args;
}

// The listed lines of a search tool's answer "匹配 ...:\n", up to the first empty line.
inline std::vector<std::string> qvTestAnswerLines(const std::string& answer)
{
    std::vector<std::string> lines;
    const size_t head = answer.find(":\n");
    if (head == std::string::npos || answer.rfind("匹配 ", 0) != 0)
        return lines;
    size_t at = head + 2;
    for (size_t nl; (nl = answer.find('\n', at)) != std::string::npos && nl > at; at = nl + 1)
        lines.push_back(answer.substr(at, nl - at));
    return lines;
}

// A tool definition's parameters as "name:type", in their order.
inline std::vector<std::string> qvTestParamList(const ToolDefine& define)
{
    std::vector<std::string> names;
    for (const ParamSchema& param : define.parameters)
        names.push_back(param.name + ":" + paramTypeToString(param.type));
    return names;
}
