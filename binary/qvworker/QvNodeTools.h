#pragma once

// The two tools that work through the node links: remote_ssh and node_file.
#include "binary/qvworker/QvNodeLink.h"
#include "binary/qvworker/QvTransferCalls.h"
#include "binary/qvworker/tool/QvCodeTool.h"

#include <functional>
#include <string>

// The node link a tool uses, by node name; null when no node of that name is configured.
using QvNodeLookup = std::function<QvNodeLink*(const std::string&)>;

// Runs commands and manages terminal sessions on a node.
class QvRemoteSshTool : public QvCodeTool
{
public:
    QvRemoteSshTool(QvNodeLookup lookup, const std::string& nodeList, const std::string& owner);

    void call(const ToolCall& call) override;

    static std::string formatRun(const std::string& node, const QvNodeLink::ExecResult& result);

private:
    QvNodeLookup m_lookup;
    std::string m_nodeList;
    std::string m_owner;
};

// Moves files between the task's workspace and a node's.
class QvNodeFileTool : public QvCodeTool
{
public:
    QvNodeFileTool(QvNodeLookup lookup, const std::string& nodeList, const std::string& root);

    void call(const ToolCall& call) override;

private:
    QvNodeLookup m_lookup;
    std::string m_nodeList;
    std::string m_root;
    QvTransferWaits m_waits;
};

// Shared by both tools: the refusals of an empty or unknown host, with the node list.
QvNodeLink* qvNodeToolLink(
    const QvNodeLookup& lookup, const std::string& host, const std::string& nodeList, std::string& error);
