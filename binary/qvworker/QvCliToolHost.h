#pragma once

// The agent core's host of the workspace tools: one per task object, bound to the task's own
// configuration copy, so that each task's tools see its root and permission rules.
#include "binary/qvworker/tool/QvCodeTool.h"

struct QvCliConfig;

class QvCliToolHost : public ICodeToolHost
{
public:
    // Not owned; may be null.
    explicit QvCliToolHost(const QvCliConfig* config) : config(config) {}
    ~QvCliToolHost() override = default;

    // Rebuilds the terminal configuration from the bound record and secretPaths; later changes of
    // either are seen only after the next refresh.
    void refresh();

    const QvVirtualTerminalConfig* toolTerminalConfig() const override { return &terminalConfig; }
    // Reads the whole file as it is, refusing directories and files above 8 MiB.
    bool toolReadFile(const std::string& path, std::string& content, std::string& error) override;

    const QvCliConfig* config = nullptr;
    // Files no tool may touch in any way, set by the owner: the agent's configuration file first.
    std::vector<std::string> secretPaths;
    // Reads outside the zones held to readablePaths (see QvVirtualTerminalConfig).
    bool readsListed = false;
    std::vector<std::string> readablePaths;
    QvVirtualTerminalConfig terminalConfig;
};
