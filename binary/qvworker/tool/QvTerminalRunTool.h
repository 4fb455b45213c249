#pragma once

// The terminal tools. "terminal_run": each call borrows a terminal of the task's pool, runs one command line
// on it and hands it back; calls run side by side up to the pool's cap.
#include "binary/qvworker/tool/QvCodeTool.h"

#include <memory>
#include <string>

class QvTerminalPool;

// Base of the tools that lend terminals from a pool.
class QvTerminalToolBase : public QvCodeTool
{
public:
    // `pool` is not owned and may be null; the tool notices when it is gone.
    QvTerminalToolBase(const std::string& name, QvTerminalPool* pool);

protected:
    // Null when there is none, or no more.
    QvTerminalPool* pool() const;
    // The pool, or null once the call is answered that there is none.
    QvTerminalPool* poolFor(const ToolCall& call);

private:
    std::weak_ptr<QvTerminalPool*> m_pool;
};

class QvTerminalRunTool : public QvTerminalToolBase
{
public:
    explicit QvTerminalRunTool(QvTerminalPool* pool);

    void call(const ToolCall& call) override;
    // Cancels every command running in the pool, whatever the id.
    void cancel(const std::string& id) override;
};

// The "terminal_cancel" tool: stops every command the pool's terminals run now and answers at
// once; the commands end at their terminal's next check.
class QvTerminalCancelTool : public QvTerminalToolBase
{
public:
    explicit QvTerminalCancelTool(QvTerminalPool* pool);

    void call(const ToolCall& call) override;
};
