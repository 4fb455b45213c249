#pragma once
// The configuration of an agent that qvcenter runs in-process for a test: its one model "m" on
// the scripted chat-completions endpoint, no retries, and no terminal, file, network, memory or
// MCP tools, on the given workspace.

#include <json/json.h>

#include <string>

inline Json::Value scriptedAgentConfig(const std::string& name, const std::string& llmUrl, const std::string& rootDir)
{
    Json::Value c;
    c["agentName"] = name;
    Json::Value model;
    model["name"] = "m";
    model["url"] = llmUrl;
    model["token"] = "llm-key";
    model["contextWindow"] = 100000;
    c["llm"]["models"].append(model);
    c["llm"]["maxRetries"] = 0;
    c["llm"]["maxFixRetries"] = 0;
    c["llm"]["retryDelayMs"] = 0;
    c["terminal"]["rootDir"] = rootDir;
    c["terminal"]["allowTerminal"] = false;
    c["terminal"]["allowFileTools"] = false;
    c["network"]["enabled"] = false;
    c["memory"]["enabled"] = false;
    c["mcp"]["enabled"] = false;
    return c;
}
