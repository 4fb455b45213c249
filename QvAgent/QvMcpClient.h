#pragma once
// The connection to one MCP server. Once the server's handshake and its tool list succeeded
// it is ready and offers the server's tools as agent tools, which it owns (children of the
// client), in the order the server listed them. Agents only reference a client: the component
// that started it owns it and may destroy it while agents still list its tools.

#include "QvCore/QvObject.h"

#include <vector>

class QvAgentTool;

class QvMcpClient : public QvObject
{
    QV_META_DECLARE

public:
    explicit QvMcpClient(QvObject* parent = nullptr);
    ~QvMcpClient() override;

    bool isReady() const { return m_ready; }
    const std::vector<QvAgentTool*>& tools() const { return m_tools; }

protected:
    // Filled by the handshake and the tool discovery.
    bool m_ready = false;
    std::vector<QvAgentTool*> m_tools;
};
