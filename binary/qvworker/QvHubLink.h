#pragma once

// The agent core's client of the server hub: hello, heartbeats, reconnects with a growing delay,
// the server's commands as callbacks, task reports and the two request-reply exchanges.
#include "QvCore/QvObject.h"
#include "QvNet/QvNetPack.h"

#include <json/json.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

class QvHubPackBotCallAck;
class QvHubPackFsReq;
class QvHubPackGroupInfoAck;
class QvHubPackHelloAck;
class QvHubPackTaskEnd;
class QvHubPackTaskSubmit;
class QvNetClient;
class QvNetFileTrans;
class QvTimer;

class QvHubLink : public QvObject
{
public:
    struct Config
    {
        std::string agentId; // empty: the name
        std::string name;
        std::string version;
        std::string rootDir;
        std::string project;
        std::string modelName;
        int contextWindow = 0;
        std::string modelWindowsJson;
        std::string host; // empty: no reconnects
        int port = 8090;
        std::string token; // secret; may be empty only towards a loopback host
        std::string botsJson; // the worker's local bots, in the hello after the standard fields
        std::string toolsJson; // the tool names its tasks are offered, in the hello after the bots
        std::string managedKey; // secret: the server's key for its own agents, last in the hello
        // The link's clocks, in milliseconds.
        int helloTimeoutMs = 3000;
        int heartbeatMs = 5000;
        int groupInfoTimeoutMs = 15000;
        int botCallTimeoutMs = 20000;
        int reconnectMinMs = 1000;
        int reconnectMaxMs = 30000;
    };

    struct FsResult
    {
        bool ok = false;
        std::string error;
        std::string data;
        int64_t size = 0;
        int64_t mtime = 0;
        bool truncated = false;
    };

    using GroupInfoCallback = std::function<void(bool ok, const Json::Value& info, const std::string& error)>;
    using BotCallCallback = std::function<void(
        bool ok, const std::string& subTaskId, const std::string& botName, const std::string& error)>;

    explicit QvHubLink(const Config& config, QvObject* parent = nullptr);
    ~QvHubLink() override;

    // False, with lastError, when the link must not connect (an empty token towards a host that
    // is not loopback); true once an attempt runs or a client exists.
    bool connectToServer();
    // A changed tool list; a hello already said is said again with it.
    void setToolsJson(const std::string& toolsJson);
    void setTaskState(bool busy, int round, const std::string& taskId);
    void sendTaskEvent(const std::string& taskId, const std::string& type, const Json::Value& data);
    // While offline the result waits (the newest kMaxUnsentEnds of them) for the next accepted hello.
    void sendTaskEnd(const std::string& taskId, const Json::Value& result);
    void sendTaskInputMiss(const std::string& taskId, const std::string& text);
    // False, without calling back, when offline or without a channel id (a task id); else the
    // callback runs exactly once: answer, time-out or disconnect.
    bool requestGroupInfo(const std::string& channelId, GroupInfoCallback callback);
    bool requestBotCall(
        const std::string& taskId, const std::string& bot, const std::string& task, BotCallCallback callback);
    // The one path by which the link sends; a packet too large for one frame drops the connection.
    bool sendPack(const QvNetPack* pack);

    void sendHello();
    void sendHeartbeat();
    std::string nodesJson() const;
    void notifyState();

    void onConnected();
    void onDisconnected();
    void onConnectFailed(const std::string& reason);
    void onPacket(std::shared_ptr<QvNetPack> pack);
    void scheduleReconnect();

    const Config& config() const { return m_config; }

    std::function<std::string()> nodesJsonProvider;
    std::function<void(const std::string& taskId, const Json::Value& request)> onTaskSubmit;
    std::function<void(const std::string& taskId)> onTaskCancel;
    std::function<void(const std::string& taskId, const std::string& text)> onTaskInput;
    std::function<void(const std::string& taskId, const std::string& reason)> onTaskInterrupt;
    std::function<FsResult(const std::string& op, const std::string& body)> onFsRequest;
    std::function<void(const std::string& what)> onReset;
    std::function<void()> onStateChanged;
    std::function<void(const std::string& taskId)> onTaskTurnTimeout;

    bool accepted = false;
    std::string lastError;
    QvNetFileTrans* fileTrans = nullptr;
    bool helloAnswered = false;
    bool acceptTasks = true;
    int reconnectDelayMs = 1000;
    QvNetClient* client = nullptr;
    QvTimer* heartbeatTimer = nullptr;
    bool busy = false;
    int round = 0;
    std::string currentTaskId;
    std::string agentId;
    std::map<std::string, GroupInfoCallback> pendingGroupInfo;
    std::map<std::string, BotCallCallback> pendingBotCalls;
    int groupInfoSeq = 0;
    int botCallSeq = 0;
    // Counts connections, so that the hello check of an earlier one leaves a newer one alone.
    int connectionSeq = 0;

    static constexpr size_t kMaxUnsentEnds = 32;

private:
    void sendUnsentEnds();
    void onHelloAck(const QvHubPackHelloAck& ack);
    void onTaskSubmitPack(const QvHubPackTaskSubmit& submit);
    void onFsRequestPack(const QvHubPackFsReq& request);
    void onGroupInfoAck(const QvHubPackGroupInfoAck& ack);
    void onBotCallAck(const QvHubPackBotCallAck& ack);
    // Whether a server command may act now: only after the hub accepted the hello.
    bool commandAllowed(int type) const;
    // Runs fn once after ms on a timer of the link's own, so that nothing outlives the link.
    void after(int ms, std::function<void()> fn);
    // Sends a request whose callback waits in `pending` until the answer, the time-out (then
    // `timedOut` gets the callback) or a disconnect, whichever comes first.
    template <typename Callback, typename TimedOut>
    bool startRequest(std::map<std::string, Callback>& pending, const std::string& reqId, const QvNetPack& request,
        Callback callback, int timeoutMs, TimedOut timedOut);

    Config m_config;
    // End results produced while offline, oldest first.
    std::deque<std::shared_ptr<QvHubPackTaskEnd>> m_unsentEnds;
};

// Whether a host names this machine's loopback interface (127.0.0.0/8, ::1, localhost).
bool qvHubIsLoopbackHost(const std::string& host);
