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

    // Rebuilds the terminal configuration from the bound record; later changes of the record
    // are seen only after the next refresh.
    void refresh();

    const QvVirtualTerminalConfig* toolTerminalConfig() const override { return &terminalConfig; }
    // Reads the whole file as it is, refusing directories and files above 8 MiB.
    bool toolReadFile(const std::string& path, std::string& content, std::string& error) override;

    const QvCliConfig* config = nullptr;
    QvVirtualTerminalConfig terminalConfig;
};
