#pragma once
// The hub: the server end of the hub protocol, to which every agent core connects (remote workers
// and the server's own managed agents, over loopback). It answers hellos, keeps one record per
// connection whose hello it accepted, drops connections that fall silent or that a newer one of
// the same agent replaces, serves file transfer to agents that said hello, and announces what the
// agents report through its nine signals. It owns the task records and fills its task seams with
// them. Main thread only.

#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"
#include "binary/qvworker/QvAgentHubPacket.h"
#include "server/QvAgentTaskRecords.h"
#include "server/QvServerHttp.h"

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QvLogCoalescer;
class QvNetFileTrans;
class QvNetServer;

// One connection whose hello was accepted.
struct QvCliServerOnlineAgent
{
    uint64_t conn = 0;
    std::string agentId; // never empty
    std::string name;
    std::string version;
    std::string rootDir;
    std::string project;
    std::string modelName;
    int contextWindow = 0;
    std::string modelWindowsJson;
    std::string nodesJson;
    std::string toolsJson;
    bool busy = false;
    int round = 0;
    std::string taskId;
    // Wall clock of the last packet other than file transfer, for the listing only.
    int64_t lastSeen = 0;
    // The same moment on the monotonic clock: what liveness is judged by.
    int64_t lastSeenTick = 0;
    std::string lastEventType;
    std::string lastEvent;
    bool acceptTasks = true;
};

class QvAgentCliServer : public QvObject
{
    QV_META_DECLARE

public:
    // Where the hub hands what agents report about their tasks; the task records and the running
    // set fill these (the constructor wires the records in). An empty member leaves its step out;
    // without ownerOf no task has an owner, so every task report is dropped.
    struct TaskHooks
    {
        // The agent id a task was sent to; empty for a task the hub does not know.
        std::function<std::string(const std::string& taskId)> ownerOf;
        // The event's data as records and streams keep it (qvTaskEventData).
        std::function<void(const std::string& taskId, const std::string& type, const Json::Value& data)> recordEvent;
        // Whether the end was applied: an end reported for a task already final (failed on the
        // server, say) is not announced again.
        std::function<bool(const std::string& taskId, const Json::Value& result)> recordEnd;
        std::function<void(const std::string& taskId, const Json::Value& message)> applyContextMessage;
        std::function<void(const std::string& taskId, const Json::Value& prompt)> applyContextSystemPrompt;
        // The task left the running set.
        std::function<void(const std::string& taskId)> taskEnded;
    };

    // A task sent to an agent and not ended yet, as the liveness watchdog sees it.
    struct RunningTask
    {
        std::string agentId;
        int64_t startMs = 0; // wall clock of the submission
        int64_t lastEventTick = 0; // monotonic: the submission or the last recorded event
        int32_t idleLimitMs = 0;
    };

    // Liveness limit: a connection silent for longer is dropped.
    static constexpr int64_t kSilenceLimitMs = 20000;

    explicit QvAgentCliServer(QvObject* parent = nullptr);
    ~QvAgentCliServer() override;

    QvSignal<uint64_t, const QvHubPackHello&> helloReceived{this};
    QvSignal<const std::string&, const std::string&> agentGone{this};
    QvSignal<const std::string&, const std::string&, const std::string&, const Json::Value&> taskEvent{this};
    QvSignal<const std::string&, const std::string&> taskInputMiss{this};
    QvSignal<const std::string&, const Json::Value&> taskEnd{this};
    QvSignal<const std::string&, const std::string&, const std::string&> taskFailed{this};
    QvSignal<uint64_t, const QvHubPackFsRes&> fsResult{this};
    QvSignal<uint64_t, const std::string&, const std::string&> groupInfoRequested{this};
    QvSignal<uint64_t, const std::string&, const std::string&, const std::string&, const std::string&> botCallRequested{
        this};

    // Listens for agents. An empty token is refused unless the bind address is loopback.
    bool startHub(const std::string& bind, int port, const std::string& token, std::string& err);
    // Connections still in their handshake, in all and per address (set before startHub).
    void setHandshakeCaps(int total, int perPeer)
    {
        m_maxHandshaking = total;
        m_maxHandshakingPerPeer = perPeer;
    }
    void stopHub();
    bool isListening() const;
    // The port listened on (the one picked for port 0 included); 0 when not listening.
    int listenPort() const;

    // False, without sending, when the hub is stopped, the connection is gone (logged) or the
    // packet does not fit one frame (logged, and the connection is closed).
    bool sendPack(uint64_t conn, const QvNetPack& pack);
    void closeConnection(uint64_t conn);
    void handlePacket(uint64_t conn, std::shared_ptr<QvNetPack> pack);
    void registerHello(uint64_t conn, const QvHubPackHello& hello);
    void updateHeartbeat(uint64_t conn, bool busy, int round, const std::string& taskId, const std::string& nodesJson);
    QvCliServerOnlineAgent* agentOf(uint64_t conn);
    const QvCliServerOnlineAgent* agentOf(uint64_t conn) const;
    // 0 when the agent is not online.
    uint64_t connOf(const std::string& agentId) const;
    // The agent id of the erased record; empty when the connection had none.
    std::string eraseConnection(uint64_t conn);
    // Drops every connection silent for more than the limit on the monotonic clock.
    void reapDeadConnections();
    void handleDisconnected(uint64_t conn);
    Json::Value onlineAgentsJson() const;
    // The agent ids that have a connection, ascending.
    std::vector<std::string> onlineAgentIds() const;
    // The number of connections whose hello was accepted.
    size_t onlineCount() const { return onlineAgents.size(); }
    // The agent of the one accepted connection; empty unless there is exactly one.
    std::string soleAgentId() const
    {
        return onlineAgents.size() == 1 ? onlineAgents.begin()->second.agentId : std::string();
    }

    // The file transfer of agents' pushes and pulls; the chat file spaces live below its root.
    QvNetFileTrans* fileTransfer() const { return fileTrans; }
    // The running set: created or overwritten at each submission.
    void markTaskRunning(const std::string& taskId, const std::string& agentId, int64_t startMs, int64_t lastEventTick,
        int32_t idleLimitMs);
    void clearTaskRunning(const std::string& taskId);
    // How long a task may stay silent unless its submission says otherwise.
    static constexpr int32_t kTaskIdleLimitMs = 900000;
    // At start: the tasks the last run left active are watched as running ones, from now on.
    void watchInterruptedTasks();
    // The agent runs nothing: the tasks a restart interrupted that it did not end are lost.
    void settleInterruptedTasksOf(const std::string& agentId);
    // Fails the tasks silent for longer than their limit and asks their agents to cancel them;
    // the reaped ids in task-id order.
    std::vector<std::string> reapStuckTasks();
    // QvHubPackTaskCancel to the agent when it is connected; whether it was sent.
    bool sendTaskCancel(const std::string& agentId, const std::string& taskId);
    const std::map<std::string, RunningTask>& running() const { return runningTasks; }

    void setClock(QvServerClock clock)
    {
        m_clock = clock;
        taskRecords.setClock(std::move(clock));
    }
    // The agent ids of the server's managed agents: a hello under one of them is accepted only
    // from loopback, so that no remote peer takes a managed agent's tasks.
    void setManagedAgentIds(std::set<std::string> ids) { m_managedAgentIds = std::move(ids); }

    // The key that the server's own agents bring in their hello, made anew at each start and
    // never written anywhere: the hub token is shared with every worker.
    const std::string& managedAgentKey() const { return m_managedKey; }

    // Declared before the hooks that point into them.
    QvAgentTaskRecords taskRecords;
    TaskHooks taskHooks;
    // Whether an agent may reach a file space (the first name below the file-transfer root) by
    // file transfer; unset, no agent reaches any.
    std::function<bool(const std::string& agentId, const std::string& spaceKey)> fileSpaceAllowed;

private:
    void onHello(uint64_t conn, const QvHubPackHello& hello);
    void refuseHello(uint64_t conn, const std::string& reason);
    void sendHelloAck(uint64_t conn, bool accepted, const std::string& reason);
    // Whether the connection's agent owns the task; a report for another agent's task is logged,
    // once per task and agent and interval (a deleted task's agent may go on streaming).
    bool ownsTask(const QvCliServerOnlineAgent& agent, const std::string& taskId, int type);
    void onTaskEvent(QvCliServerOnlineAgent& agent, const QvHubPackTaskEvent& event);
    void onTaskEnd(QvCliServerOnlineAgent& agent, const QvHubPackTaskEnd& end);
    // Erases the connection and announces its agent as gone for the reason.
    void dropConnection(uint64_t conn, const char* reason);
    void stamp(QvCliServerOnlineAgent& agent) const;
    // The file transfer's access check: the path's space must be one the connection's agent serves.
    bool fileRequestAllowed(uint64_t conn, const std::string& path) const;

    QvNetServer* netServer = nullptr;
    int m_maxHandshaking = 256;
    int m_maxHandshakingPerPeer = 32;
    QvNetFileTrans* fileTrans = nullptr;
    std::map<uint64_t, QvCliServerOnlineAgent> onlineAgents;
    std::map<std::string, uint64_t> agentConns;
    QvServerClock m_clock = QvServerClock::system();
    std::set<std::string> m_managedAgentIds;
    std::string m_managedKey;
    std::map<std::string, RunningTask> runningTasks;
    std::unique_ptr<QvLogCoalescer> m_strayReports;
};
