#pragma once

// The agent host: one per agent, on the thread whose loop runs it. It keeps its own copy of the
// agent configuration, starts the MCP clients and the node links, admits task requests onto task
// objects or into a first-in first-out waiting queue, and hands every request exactly one answer.
#include "QvCore/QvObject.h"
#include "binary/qvworker/QvCliConfigIO.h"

#include <json/json.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class QvAgentCliTask;
class QvHubLink;
class QvMcpClient;
class QvProcess;
class QvNodeLink;
class QvTimer;

// One configured MCP server's start state; not ready and no message: still starting.
struct QvCliMcpState
{
    std::string name;
    std::string transport;
    std::string target;
    bool ready = false;
    int toolCount = 0;
    std::string message;
};

class QvAgentCli : public QvObject
{
public:
    using ReplyCallback = std::function<void(const Json::Value& result)>;
    using TaskCallback = std::function<void(QvAgentCliTask* task)>;
    using EventHook = std::function<void(int worker, const std::string& type, const Json::Value& data)>;

    struct QueuedTask
    {
        Json::Value request;
        std::string taskId;
        std::string rootDir;
        std::string modelName;
        bool hasBot = false;
        QvCliBotConfig bot;
        std::string channelId;
        ReplyCallback onReply;
        TaskCallback onTask;
    };

    explicit QvAgentCli(QvObject* parent = nullptr);
    ~QvAgentCli() override;

    // Runs once, right after construction, with configFile and secretPaths set; false when the
    // workspace or a writable trusted directory holds one of those secrets, or one of them has
    // further names (hard links).
    bool init(const QvCliConfig& config, std::string& error);
    // The root and trusted directories as the host works with them; an empty root is the current
    // directory.
    static void normalizeDirs(QvCliConfig& config);
    // What init refuses for these secrets, on a configuration normalised as above; empty when
    // nothing.
    static std::string secretsRefusal(const QvCliConfig& config, const std::vector<std::string>& secrets);
    void startMcp();
    void startNodes();
    // Null for an empty name or when no link has it.
    QvNodeLink* nodeLink(const std::string& name) const;
    void onMcpFinished(QvMcpClient* client, int index);
    // An MCP server of the server's own agent runs as the terminal's programs do: in the kernel's
    // sandbox of the agent's workspace, below a supervisor, with its limits.
    bool confineMcpProcess(QvProcess& process, std::string& error) const;
    void finishMcpPending();
    // The names of the tools its tasks are offered, as the hello lists them (a JSON array text):
    // the MCP servers' that are mounted included.
    std::string hubToolsJson() const;
    int idleWorker() const;

    // Every request gets exactly one answer through onReply: now, or when its task ends.
    void submitTask(const Json::Value& request, ReplyCallback onReply, TaskCallback onTask = {});
    // Null with an error on a bad bot or failed set-up; null without one when no room now. A task of
    // a chat channel gets that channel's space as a zone when the host has channelSpacesDir.
    QvAgentCliTask* acquireTask(const std::string& rootDir, const std::string& modelName, const QvCliBotConfig* bot,
        std::string& error, const std::string& channelId = std::string());
    void dispatchTo(QvAgentCliTask* task, const Json::Value& request, const std::string& taskId, ReplyCallback onReply);
    void pumpQueue();
    void onTaskFinished(QvAgentCliTask* task);
    void releaseTask(QvAgentCliTask* task);
    void recycleIdleTasks();
    std::string resolveRootDir(const Json::Value& request, std::string& error) const;
    std::string resolveModelName(const Json::Value& request, std::string& error) const;
    bool resolveBot(const Json::Value& request, QvCliBotConfig& bot) const;

    // The hub link: nothing without a configured server host.
    void startServerLink();
    void onHubTaskSubmit(const std::string& taskId, const Json::Value& request);
    // The waiting request of that id, else the task object that holds it; an empty id takes the
    // first waiting request, else the first task object with a task.
    void onHubTaskCancel(const std::string& taskId);
    // "task" cancels everything; anything else clears the task objects' histories.
    void onHubReset(const std::string& what);
    // Every waiting and running task, with this text; false when nothing was cancelled.
    bool cancelTask(const std::string& text);
    bool onHubFs(const std::string& op, const std::string& body, std::string& data, int64_t& size, int64_t& mtime,
        bool& truncated, std::string& error) const;
    void onHubStateChanged();
    Json::Value nodesJson() const;
    std::string nodesJsonString() const;
    Json::Value modelWindowsJson() const;
    void resetHistory();

    // The host's steps of a task's road.
    void pushEvent(const std::string& type, const Json::Value& data);
    bool hubOnline() const;
    void cancelNodeExec(const void* owner);
    void syncHubState();
    // Follow-up input for the busy task of that id; false when none runs it.
    bool taskInput(const std::string& taskId, const std::string& text);
    // Input that reached a task but no turn of it: handed back to the server.
    void reportInputMiss(const std::string& taskId, const std::string& text);
    void taskInterrupt(const std::string& taskId, const std::string& reason);
    // The hub's turn time-out: the task's turn ends and the model is asked for a short status
    // report, with its tool calls switched off until the task object's next task.
    void taskTurnTimeout(const std::string& taskId);

    QvCliConfig config;
    std::vector<QvNodeLink*> nodeLinks;
    std::vector<QvCliMcpState> mcpStates;
    std::vector<QvMcpClient*> mcpClients;
    bool mcpReady = true;
    int mcpPending = 0;
    QvTimer* recycleTimer = nullptr;
    QvHubLink* hubLink = nullptr;
    std::vector<QvAgentCliTask*> tasks;
    std::deque<QueuedTask> queue;
    EventHook eventHook;
    std::function<void(const void* owner)> cancelNodeExecHook;
    bool cancelling = false;
    bool pumping = false;
    std::string hubTaskId;
    // The standalone worker program: its local bots (looked up for a bot request without a
    // definition, announced in the hello), the hub's turn time-out and the "terminal_cancel" tool.
    // Set before the first task and before the hub link starts.
    bool worker = false;
    // The file the configuration came from: it holds the hub token, so the hub is never served it.
    std::string configFile;
    // Further files no tool of a task may touch: the server's own secrets when it runs this host.
    std::vector<std::string> secretPaths;
    // The server's chat file spaces when it runs this host, empty elsewhere. They lie among its
    // secrets; a chat task may read and write its own channel's space, that one alone.
    std::string channelSpacesDir;
    // Secret: the key the server gives the agents it runs, for their hello; empty elsewhere.
    std::string hubManagedKey;
    // The configuration file and secretPaths, absolute (relative to the current directory).
    std::vector<std::string> taskSecrets() const;

private:
    // The task object that runs that hub task now, with its agent; null when none does.
    QvAgentCliTask* runningTask(const std::string& taskId) const;
    // The local bot of that id; false, after a warning, when the list has none.
    bool localBot(const std::string& id, QvCliBotConfig& bot) const;
    // The root must lie inside the configured root and never be "/", both once links are
    // resolved; on success `path` becomes its resolved form.
    bool workspaceAllowed(std::string& path, std::string& error) const;
};
