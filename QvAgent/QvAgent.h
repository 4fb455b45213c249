#pragma once
// The engine of one conversation with a chat-completions endpoint. A run starts with a user
// message, makes one model request after another, hands each tool call of a reply to the tool
// of that name, feeds the results back with the next request, and ends when a reply asks for
// no tool, when an error stops it, or when the owner cancels or aborts it. Everything runs on
// the owner's thread: replies, tool results and the engine's own re-entries (posted 0 ms
// timers) arrive there as events. Observers follow a run through the eight signals.

#include "QvAgent/QvAgentHistory.h"
#include "QvAgent/QvAgentSkills.h"
#include "QvAgent/QvAgentTool.h"
#include "QvAgent/QvLoopDetect.h"
#include "QvCore/QvByteArray.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QvMcpClient;
class QvNetworkAccessManager;
class QvNetworkReply;
class QvNetworkRequest;
class ReadSkillTool;

enum class ThinkMode : int32_t { Auto = 0, On = 1, Off = 2 };

struct QvAgentConfig
{
    std::string workDir; // holds "system.md" and ".qvagent/skills"
    std::vector<std::string> skillDirs;
    std::string url;
    std::string model;
    std::string apiKey; // never logged
    int32_t netTimeoutMs = 120000;
    bool keepAlive = true;
    int32_t maxRounds = 100; // model requests of one run; -1 no bound
    int32_t contextWindow = 100000; // at least 4000
    int32_t overflowMode = 0; // 0 the run fails, 1 the history is compressed first
    Json::Value body; // object merged into every request body
    QvLoopDetectConfig loop;
    // Bytes of one unfinished stream event and of one tool call's arguments: a reply past it fails.
    int64_t maxStreamBytes = 16 << 20;
    // Bytes of one model answer, its reply and thinking text together: past it the round ends
    // with an error, so an endless stream never becomes an endless message. 0 or less = no cap.
    int64_t maxReplyBytes = 4 << 20;
};

// One queued input of a run.
struct QvAgentRequest
{
    enum Type : int32_t { System = 0, User = 1, ToolResult = 2, End = 3 };

    QvAgentRequest(Type type, int32_t id) : type(type), id(id) {}

    Type type;
    int32_t id;
    std::string text;
    std::string systemText;
    std::vector<std::string> images;
    ToolCall toolCall;
    ToolCallResult toolResult;
};

class QvAgent : public QvObject
{
    QV_META_DECLARE

public:
    enum class AgentError : int32_t {
        NoError = 0,
        Internal = 1, // internal and format failures
        Connect = 2,
        Http = 3,
        Timeout = 4,
        Tool = 5,
        Cancel = 6,
        MaxRound = 7,
        MaxToken = 8,
        Loop = 9,
        Custom = 10,
    };
    enum State : int32_t { Inactive = 0, Running = 1, Ended = 2 };

    // One addMcp call: the client (referenced) and the tools that call registered.
    struct McpEntry
    {
        QvMcpClient* client = nullptr;
        std::vector<QvAgentTool*> tools;
    };
    // The tool round of one reply: a result slot and a done flag per call, in call order.
    struct PendingToolRound
    {
        std::shared_ptr<LLMHistory> response;
        std::vector<ToolCallResult> results;
        std::vector<bool> done;
        std::map<std::string, unsigned long> indexById;
    };
    // A dispatched call awaiting its loop check.
    struct PendingCall
    {
        std::string name;
        std::string arguments;
    };

    explicit QvAgent(QvObject* parent = nullptr);
    ~QvAgent() override;

    // False, with nothing changed, for a context window below 4000.
    bool init(QvAgentConfig config);
    const QvAgentConfig& config() const { return m_config; }
    void setStreamEnabled(bool enabled);
    bool streamEnabled() const { return m_streamEnabled; }
    void setThinkMode(ThinkMode mode) { m_thinkMode = mode; }
    ThinkMode thinkMode() const { return m_thinkMode; }
    State state() const { return m_state; }

    std::string systemPrompt() { return m_systemPrompt; }
    void setSystemPrompt(std::string prompt);
    // The text of the system message that opens every request.
    std::string dumpSystemPrompt();
    std::string readFile(const std::string& path);

    // The agent becomes the tool's parent; a tool that has one is a programming error.
    void addTool(QvAgentTool* tool);
    bool removeTool(const std::string& name);
    QvAgentTool* tool(const std::string& name) const;
    // The lookup that dispatches calls.
    QvAgentTool* getTool(const std::string& name);
    std::vector<std::string> toolNames() const;
    Json::Value buildTools() const;
    std::string dumpToolsPrompt();

    // Skills: instructions the model reads on demand through the built-in "read_skill" tool.
    static QvResult<SkillDefine> loadSkill(const std::string& defaultName, const std::string& path);
    void loadSkillsFromDir(const std::string& dir);
    void addSkill(const SkillDefine& skill);
    SkillDefine* skill(const std::string& name);
    std::vector<std::string> skillNames() const;
    std::string buildSkillSummary() const;

    // Registers the tools the client offers now; the client stays its owner's.
    void addMcp(QvMcpClient* client);
    void onMcpDestroyed(QvObject* object);

    const LLMContext& context() const { return m_context; }
    void loadContext(const LLMContext& context);
    LLMContext saveContext() const;
    void reset();
    // The prompt size of the newest reply that reported one.
    int windowTokens() const;

    static const char* agentErrorName(AgentError error);
    std::string errorString() { return m_errorString; }
    // The kind of the first error since the last model request; NoError when none.
    AgentError errorKind() const { return m_error; }
    void setToolCallsEnabled(bool enabled, const std::string& reason = std::string())
    {
        m_toolCallsEnabled = enabled;
        m_toolCallsDisabledReason = reason;
    }

    // Submissions. A refused one changes nothing and logs a warning.
    void request(std::string text);
    void requestWithImages(const std::string& text, const std::vector<std::string>& images);
    void request(const std::string& text, const std::vector<std::string>& images);
    void request(const std::string& text, const std::string& imageUrl);
    // The bytes are an image URL or Base64 image data.
    void request(const std::string& text, const QvByteArray& image);
    // User input for the run in progress.
    void addPendingRequest(const std::string& text);
    void addPendingRequest(const std::string& text, const std::vector<std::string>& images);
    void systemRequest(std::string text);
    void transaction();
    void commit();
    const std::vector<std::shared_ptr<QvAgentRequest>>& requestList() const { return m_requests; }
    void clearRequestList() { m_requests.clear(); }

    // Ending a run: with an error entry, sigError and sigFinished, or silently (abortRun).
    void stop(AgentError kind, const std::string& text);
    void cancel(const std::string& reason);
    void abortRun();
    // Replaces the history by a summary the model writes; between runs only.
    bool compressHistory();

    QvSignal<const std::string&> sigReply{this};
    QvSignal<const std::string&> sigThinking{this};
    QvSignal<const ToolCall&> sigToolCall{this};
    QvSignal<const ToolCallResult&> sigToolResult{this};
    QvSignal<const std::string&> sigError{this};
    QvSignal<> sigFinished{this};
    QvSignal<std::shared_ptr<LLMHistory>> sigHistory{this};
    QvSignal<const QvAgentTokenUsage&> sigContextCompress{this};

private:
    bool rejectWhileActive(const char* what) const;
    bool rejectWhileRunning(const char* what) const;
    void connectTool(QvAgentTool* tool);
    void onToolDestroyed(QvObject* object);

    // The run loop.
    std::shared_ptr<QvAgentRequest> makeAgentParam(QvAgentRequest::Type type);
    void beginRun();
    void pushRequest(const std::shared_ptr<QvAgentRequest>& request);
    void llmLoop();
    void postLoop();
    void finalizeResponse();
    void processToolCall(ToolCall& call);
    // A tool's answer: taken only for a call of this run that is still running.
    void onToolSignalResult(const ToolCallResult& result);
    void onToolCallResult(const ToolCallResult& result);
    bool checkToolLoop(const std::string& id, const std::string& result);
    void llmError(AgentError kind, std::string text);
    void llmEnd(bool emitFinished);
    void dropReplies();
    void pushHistory(const std::shared_ptr<LLMHistory>& entry);
    void pushErrorHistory(AgentError kind, const std::string& text);
    void emitThinkingHistory();
    // Runs one step of the engine; a standard exception (jsoncpp's among them) ends the run
    // with the internal error unless the run it happened in has already ended.
    template <typename Step>
    void guarded(Step step);

    // The chat-completions exchange.
    void llmRequest();
    Json::Value buildContext();
    void setRequestHeaders(QvNetworkRequest& request) const;
    // Posts a request with this body to the endpoint, with the headers every request carries.
    QvNetworkReply* post(const Json::Value& body);
    void onLLMStreamReadyRead();
    void processSSEEvent(std::string_view event);
    void processSSEData(const std::string& payload);
    void processResponseDelta(const std::string& content, const std::string& thinking, const Json::Value& toolCalls,
        const Json::Value& usage);
    void onLLMRequest();

    // History compression.
    bool startCompressHistory();
    void onCompressFinished();

    QvAgentConfig m_config;
    std::vector<QvAgentTool*> m_tools;
    std::vector<McpEntry> m_mcpClients;
    QvAgentSkills m_skills;
    std::string m_systemPrompt;
    LLMContext m_context;
    bool m_streamEnabled = false;
    ThinkMode m_thinkMode = ThinkMode::Auto;
    ReadSkillTool* m_readSkillTool = nullptr; // a child
    QvNetworkAccessManager* m_manager = nullptr; // a child
    int64_t m_nextHistoryId = 1;
    AgentError m_error = AgentError::NoError;
    std::string m_errorString;
    bool m_toolCallsEnabled = true;
    std::string m_toolCallsDisabledReason;

    State m_state = Inactive;
    bool m_isActive = false;
    int32_t m_round = -1;
    bool m_inTransaction = false;
    bool m_transactionInRun = false; // the open batch began while a run was in progress
    bool m_inLoopPass = false;
    std::vector<std::shared_ptr<QvAgentRequest>> m_requests;
    std::vector<std::shared_ptr<QvAgentRequest>> m_batch;
    std::vector<std::shared_ptr<QvAgentRequest>> m_pendingRequests;
    QvNetworkReply* m_llmReply = nullptr;
    QvNetworkReply* m_compressReply = nullptr;
    std::shared_ptr<LLMHistory> m_response;
    std::shared_ptr<LLMHistory> m_thinking;
    std::shared_ptr<PendingToolRound> m_pendingRound;
    // Calls handed to a tool and not yet answered; null once the tool is gone.
    std::map<std::string, QvAgentTool*> m_runningCalls;
    std::map<std::string, PendingCall> m_pendingCalls;
    QvToolLoopDetector m_toolLoopDetector;
    QvTextLoopDetector m_textLoopDetector;
    std::atomic<int32_t> m_requestSeq{0};
    // The stream text after the last complete event of the reply in flight, and how much of it
    // is known to hold no event end.
    std::string m_streamTail;
    size_t m_streamScanned = 0;
    // Grows whenever a run ends or the agent is reset: what was posted or is still being
    // processed for an earlier run sees it and leaves the next run alone.
    uint64_t m_runEpoch = 0;
};
