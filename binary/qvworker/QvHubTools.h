#pragma once

// The tools that work through the hub link: group_info and call_bot for tasks of a chat group,
// file_sync between the workspace and the server's file spaces.
#include "binary/qvworker/QvTransferCalls.h"
#include "binary/qvworker/tool/QvCodeTool.h"

#include <functional>
#include <memory>
#include <string>

class QvHubLink;

// What the hub tools need of the task they serve, shared with the task object, which fills in the
// channel and task id of each request it runs. The link is looked up at every call: the host may
// have none, or one that is offline.
struct QvHubToolTask
{
    std::function<QvHubLink*()> hubLink;
    std::string channelId; // the task's chat group; empty outside a group
    std::string taskId; // the hub's id of the task
    std::string rootDir;
    int transferWatchMs = 600000; // file_sync gives up on a transfer without an end after this
};

// Asks the server for the facts of the task's group and shows them as text.
class QvGroupInfoTool : public QvCodeTool
{
public:
    explicit QvGroupInfoTool(std::shared_ptr<const QvHubToolTask> task);

    void call(const ToolCall& call) override;

private:
    std::shared_ptr<const QvHubToolTask> m_task;
};

// Hands a sub-task to another bot of the group; answers once the server took it over.
class QvBotCallTool : public QvCodeTool
{
public:
    explicit QvBotCallTool(std::shared_ptr<const QvHubToolTask> task);

    void call(const ToolCall& call) override;

private:
    std::shared_ptr<const QvHubToolTask> m_task;
};

// Moves files between the workspace and the group's or the public file space of the server.
class QvFileSyncTool : public QvCodeTool
{
public:
    explicit QvFileSyncTool(std::shared_ptr<const QvHubToolTask> task);

    void call(const ToolCall& call) override;

private:
    std::shared_ptr<const QvHubToolTask> m_task;
    QvTransferWaits m_waits;
};
