#pragma once
// The transport-free MCP server: takes one JSON-RPC 2.0 message text (a request, a
// notification or a batch), answers "initialize", "ping", "server/discover", "tools/list" and
// "tools/call", honours "notifications/cancelled", checks the protocol revision a request
// announces in its _meta, and hands every answer back through the reply callback given with
// the message. It speaks the handshake revisions and the stateless revision side by side.
//
// Calls are kept per scope, a text the transport names for each message (a session, or one
// request): a request id names a call only within its scope, so one client can neither
// cancel nor receive another's call. Every call of process ends in exactly one last reply.

#include "QvCore/QvObject.h"

#include <json/json.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QvMcpTool;

class QvMcpCore : public QvObject
{
    QV_META_DECLARE

public:
    // reply(carried, text, last): an answer text when carried; last ends the message.
    using Reply = std::function<void(bool carried, const std::string& text, bool last)>;
    enum class McpFormat : int { Handshake = 0, Stateless = 1 };

    struct Tool
    {
        int id = -1;
        QvMcpTool* tool = nullptr;
    };
    struct PendingRequest
    {
        QvMcpTool* tool = nullptr;
        Json::Value id; // the request's
        Reply reply;
        McpFormat format = McpFormat::Handshake;
        std::string scope;
        Json::Value callId; // what the tool was given
        Json::Value progressToken; // the caller's, from the request's _meta; null when it asked for none
    };

    static const char* const kHandshakeProtocolVersions[4]; // oldest first
    static const char* const kSupportedProtocolVersions[5]; // newest first
    static const char* const kMetaProtocolVersion;
    static const char* const kMetaServerInfo;
    static const char* const kMetaClientInfo;
    static const char* const kMetaClientCapabilities;

    static constexpr int kParseError = -32700;
    static constexpr int kInvalidRequest = -32600;
    static constexpr int kMethodNotFound = -32601;
    static constexpr int kInvalidParams = -32602;
    static constexpr int kInternalError = -32603;
    static constexpr int kRequestCanceled = -32800;
    static constexpr int kUnsupportedVersion = -32022;
    // What the HTTP transports of both sides share: the error of a failed transport and the
    // header that carries the session an initialize handshake opened.
    static constexpr int kTransportError = -32000;
    static constexpr const char* kSessionHeader = "Mcp-Session-Id";

    explicit QvMcpCore(QvObject* parent = nullptr);
    ~QvMcpCore() override;

    void setServerInfo(const std::string& name, const std::string& version);
    const std::string& serverName() const { return m_serverName; }
    const std::string& serverVersion() const { return m_serverVersion; }
    const std::string& statelessVersion() const { return m_statelessVersion; }
    void setInstructions(const std::string& text) { m_instructions = text; }
    const std::string& instructions() const { return m_instructions; }

    // A batch of more requests, and a tool answer (or message) of more bytes, is refused
    // with a JSON-RPC error.
    void setMaxBatchSize(size_t count) { m_maxBatch = count; }
    size_t maxBatchSize() const { return m_maxBatch; }
    void setMaxResultBytes(size_t bytes) { m_maxResultBytes = bytes; }
    size_t maxResultBytes() const { return m_maxResultBytes; }

    // False, doing nothing, for an empty callback.
    bool process(const std::string& text, Reply reply, const std::string& scope = std::string());
    // Cancels every call of the scope (its transport went away).
    void cancelScope(const std::string& scope);
    size_t pendingCount() const { return m_pending.size(); }

    Json::Value dispatch(
        const Json::Value& message, bool& noReply, Reply reply, bool& async, const std::string& scope = std::string());
    McpFormat detectFormat(const Json::Value& message) const;
    bool isSupportedVersion(const std::string& version) const;
    bool isHandshakeVersion(const std::string& version) const;
    Json::Value checkProtocolVersion(const Json::Value& message) const;
    Json::Value onInitialize(const Json::Value& params) const;
    Json::Value onDiscover() const;
    Json::Value onToolsList();
    Json::Value withServerMeta(const Json::Value& result) const;
    Json::Value makeResult(const Json::Value& id, const Json::Value& result, McpFormat format);
    static Json::Value makeError(const Json::Value& id, int code, const std::string& message);
    static Json::Value makeErrorData(
        const Json::Value& id, int code, const std::string& message, const Json::Value& data);
    static bool parseJson(const std::string& text, Json::Value& value);
    static std::string writeJson(const Json::Value& value);
    static std::string idKey(const Json::Value& id);

    void onCancel(const Json::Value& params, const std::string& scope = std::string());
    void cancelRequest(const Json::Value& id, const std::string& scope = std::string());

    int registerTool(QvMcpTool* tool);
    const Tool* findTool(const std::string& name) const;
    const Tool* findTool(int id) const;
    void ensureConnected(QvMcpTool* tool);
    void onToolsCall(McpFormat format, const Json::Value& id, const Json::Value& params, Reply reply, bool& async,
        const std::string& scope = std::string());
    void runToolAsync(int toolId, McpFormat format, const Json::Value& id, const Json::Value& arguments, Reply reply,
        const std::string& scope = std::string(), const Json::Value& progressToken = Json::Value());
    // The progress token the caller of a running call gave (null when none): what its tool's
    // progress notifications must carry, whatever id the tool was given.
    Json::Value progressToken(const Json::Value& callId) const;
    // Whether a log notification of this level passes the level a client set ("logging/setLevel");
    // a level MCP does not name always passes.
    bool logLevelAllows(const std::string& level) const;
    void onToolSignal(QvMcpTool* tool, const Json::Value& id, const Json::Value& result, bool canceled);
    void onToolNotify(QvMcpTool* tool, const Json::Value& id, const Json::Value& message);

private:
    using RequestKey = std::pair<std::string, std::string>; // scope, id key

    // Capabilities, server info and instructions, as initialize and discovery report them.
    void addIdentity(Json::Value& result) const;
    void processBatch(const Json::Value& batch, const Reply& reply, const std::string& scope);
    // Takes the call out of the tables; its tool may still answer, which is then dropped.
    PendingRequest takeCall(const std::string& callKey, bool abandon);
    void abandon(const std::string& callKey, QvMcpTool* tool);

    std::string m_serverName = "QvMcpServer";
    std::string m_serverVersion = "1.0.0";
    std::string m_statelessVersion = "2026-07-28";
    std::string m_instructions;
    std::vector<Tool> m_tools;
    int m_nextToolId = 0;
    // Running calls by the key of the id their tool was given, and the requests naming them.
    std::map<std::string, PendingRequest> m_pending;
    std::map<RequestKey, std::string> m_requests;
    // Cancelled calls whose tool has not ended them yet, oldest first in the order list.
    std::map<std::string, QvMcpTool*> m_abandoned;
    std::deque<std::string> m_abandonedOrder;
    long long m_callSerial = 0;
    int m_logLevel = 0; // rank of the least severe level sent, "debug" unless a client set it
    std::set<QvMcpTool*> m_connected;
    size_t m_maxBatch = 256;
    size_t m_maxResultBytes = 16u << 20;
};
