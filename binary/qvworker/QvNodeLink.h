#pragma once

// The agent core's client of one remote execution node: hello, pings, one command, one session
// request and one query at a time, file transfer, reconnects.
#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"
#include "QvNet/QvNetPack.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class QvNetClient;
class QvNetFileTrans;
class QvNodePackExecResult;
class QvNodePackHelloAck;
class QvNodePackSessResult;
class QvNodePackTermQueryResult;
class QvTimer;

class QvNodeLink : public QvObject
{
public:
    struct Config
    {
        std::string name;
        std::string host;
        int32_t port = 7500;
        std::string token; // secret
        // The link's clocks, in milliseconds.
        int helloTimeoutMs = 3000;
        int pingMs = 5000;
        int backgroundStartMs = 15000;
        int answerTimeoutMs = 10000;
        int reconnectMinMs = 1000;
        int reconnectMaxMs = 30000;
    };

    struct ExecResult
    {
        std::string runId;
        bool ok = false;
        bool backgroundStarted = false;
        int32_t exitCode = -1;
        bool timedOut = false;
        int64_t durationMs = 0;
        std::string cwd;
        std::string output;
        std::string error;
    };

    struct QueryResult
    {
        std::string runId;
        bool ok = false;
        bool running = false;
        bool flag2 = false;
        bool flag3 = false;
        bool flag4 = false;
        int32_t intValue = -1;
        int64_t value1 = 0;
        int64_t value2 = 0;
        int64_t value3 = 0;
        int64_t value4 = 0;
        std::string text;
        std::string error;
    };

    using ExecCallback = std::function<void(const ExecResult&)>;
    using QueryCallback = std::function<void(const QueryResult&)>;
    using SessionCallback = std::function<void(bool ok, const std::string& result, const std::string& error)>;

    // Owners are task ids: a task object may be gone and its address reused by the next one.
    struct PendingExec
    {
        std::string runId;
        std::string session;
        ExecCallback callback;
        QvTimer* watchdog = nullptr;
        int32_t timeoutMs = 0;
        std::string owner;
        bool background = false;
    };
    struct PendingQuery
    {
        std::string runId;
        QueryCallback callback;
        QvTimer* watchdog = nullptr;
    };
    struct PendingSession
    {
        std::string reqId;
        SessionCallback callback;
        QvTimer* watchdog = nullptr;
    };

    QvNodeLink(const Config& config, const std::string& identity, QvObject* parent = nullptr);
    ~QvNodeLink() override;

    void connectToNode();
    // False, with error and without calling back, when refused; else the callback runs exactly
    // once (answer, time-out, cancel or connection loss) unless the link goes first.
    bool exec(const std::string& command, const std::string& cwd, int32_t timeoutMs, bool background,
        const std::string& owner, ExecCallback callback, std::string& error, const std::string& session = "");
    bool sessionOp(const std::string& action, const std::string& session, const std::string& cwd,
        SessionCallback callback, std::string& error);
    bool query(const std::string& runId, int32_t intArg, const std::string& textArg, bool flagArg,
        QueryCallback callback, std::string& error);
    bool cancelRun(const std::string& runId, std::string& error);
    // Stops the owner's command in flight and its background runs; an empty owner stands for all.
    void cancelRunning(const std::string& owner);
    std::string sessionFor(const std::string& owner);
    bool busy() const { return pendingExec || !backgroundRuns.empty(); }

    void onConnected();
    void onDisconnected();
    void onConnectFailed(const std::string& reason);
    void onPacket(std::shared_ptr<QvNetPack> pack);
    void scheduleReconnect();
    void sendPing();
    void finishPending(const ExecResult& result);
    void finishQuery(const QueryResult& result);
    void finishSession(bool ok, const std::string& result, const std::string& error);

    QvSignal<> stateChanged{this};
    Config config;
    std::string identity;
    // Serves no request a node starts: it has no root, so the agent only moves what it asks for.
    QvNetFileTrans* fileTrans = nullptr;
    QvNetClient* client = nullptr;
    QvTimer* pingTimer = nullptr;
    int32_t reconnectMs = 1000;
    int32_t helloSeq = 0;
    bool ready = false;
    bool helloAnswered = false;
    std::string lastError;
    std::string nodeName;
    std::string rootDir;
    std::string shell;
    std::unique_ptr<PendingExec> pendingExec;
    std::map<std::string, std::string> ownerSessions;
    int32_t ownerSessionSeq = 0;
    std::map<std::string, std::string> backgroundRuns; // run id to owner
    std::unique_ptr<PendingQuery> pendingQuery;
    std::unique_ptr<PendingSession> pendingSession;
    int32_t runSeq = 0;
    int32_t sessionSeq = 0;

private:
    void onHelloAck(const QvNodePackHelloAck& ack);
    void onExecResult(const QvNodePackExecResult& pack);
    void onQueryResult(const QvNodePackTermQueryResult& pack);
    void onSessResult(const QvNodePackSessResult& pack);
    QvTimer* startWatchdog(int ms, std::function<void()> fire);
    std::string offlineText() const;
    void sendCancel(const std::string& runId, const std::string& session);
};
