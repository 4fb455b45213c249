#pragma once

// One task object of the agent host: it runs exactly one task request on one agent engine with
// the task's own configuration copy, its tools and system prompt, reports every step as a task
// event, retries failed turns, runs the verify loop, and ends with exactly one end result.
#include "QvAgent/QvAgent.h"
#include "QvCore/QvObject.h"
#include "binary/qvworker/QvCliConfigIO.h"
#include "binary/qvworker/QvCliToolHost.h"

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QvAgentCli;
struct QvHubToolTask;
class QvMemoryTool;
class QvNetworkAccessManager;
class QvProcess;
class QvTerminalPool;
class QvTimer;

// One tool call of the run.
struct QvCliToolSnap
{
    std::string id;
    std::string name;
    std::string args;
    bool done = false;
    bool ok = false;
    std::string result;
};

// One request this task object ran.
struct QvCliHistoryItem
{
    int seq = 0;
    std::string prompt;
    std::string verifyCmd;
    std::string status;
    std::string reply;
    std::string verifyOutput;
    // Every byte the running verify command wrote, also what the capture buffer let go.
    int64_t verifyOutputTotal = 0;
    std::string error;
    int rounds = 0;
    int64_t startMs = 0;
    int64_t endMs = 0;
    Json::Value usage;
};

// The tools a task of this configuration is offered before a bot's own list narrows them, in the
// order the model sees them; group_info and call_bot come on top in a chat group.
std::vector<std::string> qvCliToolNames(const QvCliConfig& config, bool worker);

class QvAgentCliTask : public QvObject
{
public:
    enum class RetryMode : int { None = 0, Continue = 1, Fix = 2 };
    using Respond = std::function<void(const Json::Value& result)>;

    QvAgentCliTask(QvAgentCli* host, QvObject* parent);
    ~QvAgentCliTask() override;

    // Set-up: false, with the error text, when the engine refuses the configuration.
    bool init(const QvCliConfig& config, std::string& error);
    void setupAgent();
    // group_info and call_bot, for a request of a chat group.
    void attachGroupTools();
    bool toolAllowed(const std::string& name) const;
    std::string memoryDir() const;
    static int64_t nowMs();

    // The system prompt and the memory block put before the first user text.
    std::string buildSystemPrompt() const;
    std::string buildMemoryBlock() const;

    // The run.
    void runTask(const Json::Value& request, Respond respond);
    static std::string extractUserText(const Json::Value& request);
    static std::vector<std::string> extractImages(const Json::Value& request, std::string& error);
    // Follow-up input: joins the turn in progress, or waits for the next turn while the agent is
    // between turns (verify run, retry delay). False when no request runs.
    bool addInput(const std::string& text);

    // Events and history.
    void pushEvent(const std::string& type, const Json::Value& data);
    void onThinking(const std::string& piece);
    void onReply(const std::string& piece);
    void onToolCall(const ToolCall& call);
    void onToolResult(const ToolCallResult& result);
    void onLLMHistory(std::shared_ptr<LLMHistory> entry);
    void onContextCompress(const QvAgentTokenUsage& usage);
    void pushHistory(const std::string& prompt, const std::string& verifyCmd);
    void finishHistory(const std::string& status, int rounds, const std::string& reply, const std::string& verifyOutput,
        const std::string& error, const Json::Value& usage);
    bool removeHistory(int seq);
    bool dropRunningHistory();
    void resetHistory();
    Json::Value stateJson() const;
    Json::Value recentJson() const;

    // Errors and retries.
    void onError(const std::string& text);
    void onFinished();
    static RetryMode classifyError(QvAgent::AgentError kind, const std::string& text);
    void scheduleErrorRetry(RetryMode mode);
    std::string buildRetryPrompt(RetryMode mode, QvAgent::AgentError kind, const std::string& text) const;

    // The verify loop.
    std::string deriveVerifyCmd(const std::string& script, const std::string& cmd) const;
    std::string resolveProgram(const std::vector<std::string>& candidates, const std::string& fallback) const;
    void runVerifyAsync(const std::string& cmd, int timeoutMs, const std::string& workDir,
        std::function<void(int, const std::string&)> done);
    void finishVerify(int exitCode);
    void killVerify();
    void onVerifyDone(int exitCode, const std::string& output);

    // The end of a request.
    void respondTask(const std::string& status, int rounds, const std::string& reply, const std::string& verifyOutput,
        const std::string& error);
    void onLoopFinished();
    void endLoop();
    bool cancelLocalTask(const std::string& reason);
    void interruptRun(const std::string& reason);
    void resetSession();

    QvAgentCli* host = nullptr;
    QvCliConfig config;
    QvCliToolHost toolHost{&config};
    QvAgent* agent = nullptr;
    std::unique_ptr<QvTerminalPool> terminalPool; // deleted first by the destructor
    QvNetworkAccessManager* networkManager = nullptr;
    std::vector<QvAgentTool*> tools;
    QvMemoryTool* memoryTool = nullptr;
    int32_t systemPromptLength = 0;
    std::string channelId;
    std::string botDescription;
    // What the hub tools read of the request in hand; shared with them.
    std::shared_ptr<QvHubToolTask> hubToolTask;
    std::string taskId;
    int64_t finishedAtMs = 0;
    std::atomic<bool> busy{false};
    Respond respondCallback;
    std::atomic<bool> errorSeen{false};
    std::string lastError;
    int lastErrorKind = 0;
    int transientRetries = 0;
    int maxRetries = 0;
    int fixRetries = 0;
    int maxFixRetries = 0;
    int retryDelayMs = 1000;
    int runGen = 0;
    bool loopRunning = false;
    bool stopping = false;
    bool interrupted = false;
    bool compressOnly = false;
    int verifyRound = 0;
    int maxVerifyRounds = 10;
    std::string verifyCmd;
    int verifyTimeoutMs = 60000;
    std::string replyText;
    // A tool call or a new turn came since the last reply piece: the next piece starts a paragraph.
    bool replyBroken = false;
    std::string lastVerifyOutput;
    QvProcess* verifyProcess = nullptr;
    QvTimer* verifyTimer = nullptr; // the time-out of the running verify command
    bool verifyRunning = false;
    bool verifyTimedOut = false;
    int verifyGen = 0;
    std::string verifyOutput;
    // Every byte the running verify command wrote, also what the capture buffer let go.
    int64_t verifyOutputTotal = 0;
    std::function<void(int, const std::string&)> verifyDone;
    std::string promptText;
    std::string thinkText;
    bool thinkLogged = false;
    std::vector<QvCliToolSnap> toolSnaps;
    std::string lastVerifySignature;
    int sameOutputStreak = 0;
    std::vector<QvCliHistoryItem> history;
    int nextSeq = 0;
    int skipFinishSeq = 0;
    Json::Value lastResult;
    bool resultReady = false;
    // Input that arrived between turns, sent with the next turn.
    std::vector<std::string> queuedInput;
    // Names this task object's remote runs on the node links; unique in the process.
    std::string ownerName;

private:
    void dropVerifyTimer();
    // The tool of that name, made for this task (the memory tool is the task's own); null for an
    // extra tool nobody registered.
    QvAgentTool* newTool(const std::string& name);
    QvNetworkAccessManager* network();
    // Whether anyone takes the stream events now.
    bool listening() const;
    // Starts the next turn of the run with this user text and any input that waited for it.
    void sendTurn(const std::string& text);
    // The usage of the conversation, with the window tokens; null without an agent.
    Json::Value usageJson() const;
};
