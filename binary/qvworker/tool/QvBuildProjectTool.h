#pragma once

// The "build" tool: asks a host that can build to build the workspace's project and answers when
// the host reports the end. The agent host of this system cannot build, so there it refuses.
#include "binary/qvworker/tool/QvCodeTool.h"

class QvBuildProjectTool : public QvCodeTool
{
public:
    QvBuildProjectTool();

    void call(const ToolCall& call) override;
    // Forgets the waiting call; the host's build goes on and its report is then ignored.
    void cancel(const std::string& id) override;
    void onBuildDone(bool ok, const std::string& text);

private:
    ToolCall m_pending; // empty id while no call waits
    bool m_connected = false;
};
