#pragma once

// Base of the agent's workspace tools: a host that lends them the agent's permission record and
// reads files for them, and the few steps every tool takes alike (full path, permission check,
// answering once, parameter schemas).
#include "QvAgent/QvAgentTool.h"
#include "QvCore/QvSignal.h"
#include "binary/qvworker/tool/QvVirtualTerminalConfig.h"

#include <string>
#include <vector>

// What a file tool is about to do at a path.
enum ToolOperator : int { ToolRead = 0, ToolWrite = 1 };

class ICodeToolHost
{
public:
    virtual ~ICodeToolHost() = default;

    virtual const QvVirtualTerminalConfig* toolTerminalConfig() const = 0;
    virtual bool toolReadFile(const std::string& path, std::string& content, std::string& error) = 0;
    virtual bool toolIsBuildRunning() const;
    // True when a build started; its outcome arrives later on toolBuildFinished().
    virtual bool toolBuildProject(std::string& error);
    // Null when the host cannot build.
    virtual QvSignal<bool, const std::string&>* toolBuildFinished();
};

class QvCodeTool : public QvAgentTool
{
public:
    QvCodeTool();

    // Bound once by the task engine, before the tool goes to the agent; not owned.
    void setHost(ICodeToolHost* host) { m_host = host; }
    ICodeToolHost* host() const { return m_host; }

    // Absolute paths and paths below the workspace root, lexically cleaned. Not confined: the
    // permission check decides what may happen there.
    std::string fullPath(std::string path) const;
    // DenyNone when allowed; DenyReadOnly for a refused write, DenyZoneOperation for a refused read.
    // A path counts in its zone only as far as its resolved form does too, so a link inside the
    // workspace grants nothing where it leads.
    DenyReason checkPathPermission(ToolOperator op, std::string path) const;
    // Answers a call; every call is answered exactly once. The reason does not enter the result.
    void finish(const ToolCall& call, bool ok, const std::string& text, DenyReason reason = DenyNone);

    static ParamSchema makeParam(const std::string& name, ParamType type, const std::string& description);

private:
    ICodeToolHost* m_host = nullptr;
};

bool readHostFile(ICodeToolHost* host, const std::string& path, std::string& content, std::string& error);

// Program and arguments of one command line run without a shell: blanks split, quotes group
// literally, and anything a shell would treat as a pipe, redirection or list is refused.
bool splitCommandStrict(const std::string& command, std::vector<std::string>& words, std::string& error);
