/*
 * Answers MCP messages as a server, independent of the transport: a text comes in with a reply
 * callback, and the answer leaves through that callback. process() parses and wraps the callback,
 * dispatch() serves the simple methods at once, and a tool call is entered in m_pending and ended
 * later by the tool's signals or by a cancel. m_requests maps a client's scope and id to the key
 * of the running call, which can differ from the client's id. m_abandoned remembers cancelled
 * calls so that their late answers are swallowed. Tools must be registered before they can be
 * listed or called.
 */
#include "QvAgent/QvMcpCore.h"

#include "QvAgent/QvMcpTool.h"
#include "QvCore/QvDebug.h"
#include "QvJson/QvJsonParse.h"
#include "QvJson/QvJsonWrite.h"

#include <exception>
#include <iterator>
#include <memory>

QV_META_DEFINE(QvMcpCore, QvObject);

const char* const QvMcpCore::kHandshakeProtocolVersions[4] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
const char* const QvMcpCore::kSupportedProtocolVersions[5] = {
    "2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
const char* const QvMcpCore::kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
const char* const QvMcpCore::kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
const char* const QvMcpCore::kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
const char* const QvMcpCore::kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";

namespace {

// Cancelled calls remembered while their tool may still answer; past this the oldest is forgotten.
constexpr size_t kMaxAbandoned = 4096;

// Finds the "_meta" of a message: the one inside "params" wins over one at the top level. Lookups
// on a const value yield a shared null for a missing member, so the returned reference stays valid
// and nothing is added to the message.
const Json::Value& requestMeta(const Json::Value& message)
{
    if (!message.isObject())
        return Json::Value::nullSingleton();
    const Json::Value& params = message["params"];
    if (params.isObject() && params.isMember("_meta"))
        return params["_meta"];
    return message["_meta"];
}

// An empty result means that the message names no version, which checkProtocolVersion() accepts.
// An object or array in that place makes asString() throw, and the caller's catch turns this into
// an internal error.
std::string requestedVersion(const Json::Value& message)
{
    const Json::Value& meta = requestMeta(message);
    if (!meta.isObject() || !meta.isMember(QvMcpCore::kMetaProtocolVersion))
        return {};
    return meta[QvMcpCore::kMetaProtocolVersion].asString();
}

// The server sends log notifications (QvMcpServer::logMessage), so it declares logging.
Json::Value serverCapabilities()
{
    Json::Value caps(Json::objectValue);
    caps["tools"]["listChanged"] = false;
    caps["logging"] = Json::Value(Json::objectValue);
    return caps;
}

// The syslog severities MCP log levels are, least severe first.
const char* const kLogLevels[] = {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};

// The index in kLogLevels serves as the severity, so levels compare as numbers: "info" is 1,
// "error" is 4. An unknown name gives -1, which setLevel refuses but logLevelAllows() lets
// through.
int logLevelRank(const std::string& level)
{
    for (int i = 0; i < int(std::size(kLogLevels)); ++i)
        if (level == kLogLevels[i])
            return i;
    return -1;
}

Json::Value internalError(const std::exception& e)
{
    return QvMcpCore::makeError(Json::Value(), QvMcpCore::kInternalError, std::string("Internal error: ") + e.what());
}

// A batch in flight: the responses so far and the answers still expected through the callback.
struct BatchContext
{
    Json::Value responses{Json::arrayValue};
    int pending = 0;
    bool done = false;
    QvMcpCore::Reply reply;

    // Needs both conditions: pending can be 0 in the middle of the loop while later elements still
    // wait for dispatch, and done alone says nothing of running tools. A batch made of
    // notifications has no responses and ends with carried false and no text.
    void finishIfComplete()
    {
        if (!done || pending != 0)
            return;
        if (responses.empty())
            reply(false, std::string(), true);
        else
            reply(true, QvMcpCore::writeJson(responses), true);
    }
};

} // namespace

QvMcpCore::QvMcpCore(QvObject* parent) : QvObject(parent) {}

QvMcpCore::~QvMcpCore()
{
    // Pending calls go unanswered; the tools, children, go after the tables they report into.
    m_pending.clear();
    // Must go together with m_pending, since its values are keys into that table.
    m_requests.clear();
    m_connected.clear();
    for (const Tool& t : m_tools)
        t.tool->blockSignals(true);
    // Deleted here and not later, because the connected lambdas reach the tables through this, and
    // those members no longer exist once the destructor body has returned and the members are
    // destroyed.
    deleteChildren();
}

void QvMcpCore::setServerInfo(const std::string& name, const std::string& version)
{
    m_serverName = name;
    m_serverVersion = version;
}

bool QvMcpCore::parseJson(const std::string& text, Json::Value& value)
{
    return !text.empty() && qvJsonParse(text, value);
}

std::string QvMcpCore::writeJson(const Json::Value& value) { return qvJsonCompact(value); }

// Uses the compact JSON text as the key, so ids of different kinds stay apart: the number 1 gives
// 1, the string "1" gives the same digit in quotes. A missing id and a null id share the key
// "null".
std::string QvMcpCore::idKey(const Json::Value& id) { return id.isNull() ? std::string("null") : writeJson(id); }

// Returns false just for a missing callback. Malformed text still returns true, because the parse
// error has been delivered through the reply. The reply may run before this returns or, for a tool
// call, long after.
bool QvMcpCore::process(const std::string& text, Reply reply, const std::string& scope)
{
    if (!reply)
        return false;
    // Exactly one last reply per message, whatever a failure below leaves behind.
    auto ended = std::make_shared<bool>(false);
    Reply once = [ended, reply = std::move(reply)](bool carried, const std::string& answer, bool last) {
        if (*ended)
            return;
        // Set before the callback runs, so a second ending that arrives from inside it is already
        // ignored. The flag is shared because the wrapper gets copied into pending calls and
        // batches.
        if (last)
            *ended = true;
        reply(carried, answer, last);
    };
    Json::Value message;
    if (!parseJson(text, message)) {
        once(true, writeJson(makeError(Json::Value(), kParseError, "Parse error")), true);
        return true;
    }
    try {
        if (message.isArray()) {
            processBatch(message, once, scope);
            return true;
        }
        bool noReply = false;
        bool async = false;
        // The returned value counts only when neither flag is set. With noReply the message ends
        // without an answer; with async alone the answer has come or will come through the
        // callback that dispatch() received.
        const Json::Value response = dispatch(message, noReply, once, async, scope);
        if (noReply)
            once(false, std::string(), true);
        else if (!async)
            once(true, writeJson(response), true);
    } catch (const std::exception& e) {
        // A member of the wrong kind (an object as "method") makes jsoncpp throw.
        qvError() << "QvMcpServer: 处理请求时抛异常(已转为内部错误响应):" << e.what();
        once(true, writeJson(internalError(e)), true);
    }
    return true;
}

// Collects the answers of a batch into one array and sends it when the last tool has ended.
// Answers stand in the order they became available, not in the order of the requests, so a client
// has to match them by id.
void QvMcpCore::processBatch(const Json::Value& batch, const Reply& reply, const std::string& scope)
{
    if (batch.size() > m_maxBatch) {
        reply(true,
            writeJson(makeError(Json::Value(), kInvalidRequest,
                "Batch too large: " + std::to_string(batch.size()) + " messages, limit " + std::to_string(m_maxBatch))),
            true);
        return;
    }
    // Shared with the callbacks of running tools, which can outlive this function.
    auto context = std::make_shared<BatchContext>();
    context->reply = reply;
    // Intermediate messages are not forwarded in a batch.
    Reply batchReply = [context](bool carried, const std::string& text, bool last) {
        if (!last)
            return;
        Json::Value response;
        if (carried && parseJson(text, response))
            context->responses.append(response);
        // A tool may answer inside dispatch(), before the loop has counted it. Pending then goes
        // from 0 to -1 and the increment after dispatch() brings it back to 0; done is still
        // false, so nothing is sent early.
        --context->pending;
        context->finishIfComplete();
    };
    for (const Json::Value& element : batch) {
        bool noReply = false;
        bool async = false;
        Json::Value response;
        try {
            response = dispatch(element, noReply, batchReply, async, scope);
        } catch (const std::exception& e) {
            // One malformed element fails alone.
            qvError() << "QvMcpServer: 处理请求时抛异常(已转为内部错误响应):" << e.what();
            response = internalError(e);
            // dispatch() may have set async before it threw. With both flags reset, the error is
            // appended below as an immediate answer and no callback is waited for.
            noReply = async = false;
        }
        // Notifications come back with both flags set and match neither branch, so they add no
        // response and are not waited for.
        if (async && !noReply)
            ++context->pending;
        else if (!async && !noReply)
            context->responses.append(response);
    }
    context->done = true;
    context->finishIfComplete();
}

Json::Value QvMcpCore::dispatch(
    const Json::Value& message, bool& noReply, Reply reply, bool& async, const std::string& scope)
{
    noReply = false;
    async = false;
    if (!message.isObject())
        return makeError(Json::Value(), kInvalidRequest, "Invalid Request");
    const std::string method = message["method"].asString();
    const Json::Value id = message.isMember("id") ? message["id"] : Json::Value();
    const Json::Value params = message.isMember("params") ? message["params"] : Json::Value(Json::objectValue);
    // Matters for the version refusal below: a message without an id gets no error for an
    // unsupported version. The other branches set the flag themselves.
    noReply = !message.isMember("id");
    if (method.empty()) {
        // A message without a method is answered even when it has no id; the error then carries a
        // null id.
        noReply = false;
        return makeError(id, kInvalidRequest, "Missing method");
    }
    const McpFormat format = detectFormat(message);
    Json::Value refused = checkProtocolVersion(message);
    if (!refused.isNull()) {
        refused["id"] = id;
        return refused;
    }
    // The 14 characters are the length of the prefix including the slash. The prefix decides, not
    // the id: a notification that carries an id goes unanswered too, and unknown notifications are
    // ignored without an error.
    if (method.compare(0, 14, "notifications/") == 0) {
        noReply = true;
        async = true;
        if (method == "notifications/cancelled")
            onCancel(params, scope);
        return Json::Value();
    }
    noReply = false;
    // The format is fixed here and for discovery, since the method itself tells which protocol
    // style the client speaks; the other methods follow the version in the message's meta.
    if (method == "initialize")
        return makeResult(id, onInitialize(params), McpFormat::Handshake);
    if (method == "ping")
        return makeResult(id, Json::Value(Json::objectValue), format);
    if (method == "server/discover")
        return makeResult(id, onDiscover(), McpFormat::Stateless);
    if (method == "tools/list")
        return makeResult(id, onToolsList(), format);
    if (method == "tools/call") {
        onToolsCall(format, id, params, std::move(reply), async, scope);
        return Json::Value();
    }
    if (method == "logging/setLevel") {
        const int rank = logLevelRank(params["level"].asString());
        if (rank < 0)
            return makeError(id, kInvalidParams, "Unknown log level: " + params["level"].asString());
        // One level for the whole core: a change made by one scope applies to the log messages of
        // the others as well.
        m_logLevel = rank;
        return makeResult(id, Json::Value(Json::objectValue), format);
    }
    return makeError(id, kMethodNotFound, "Method not found: " + method);
}

QvMcpCore::McpFormat QvMcpCore::detectFormat(const Json::Value& message) const
{
    return requestedVersion(message) == m_statelessVersion ? McpFormat::Stateless : McpFormat::Handshake;
}

bool QvMcpCore::isSupportedVersion(const std::string& version) const
{
    for (const char* v : kSupportedProtocolVersions)
        if (version == v)
            return true;
    return false;
}

bool QvMcpCore::isHandshakeVersion(const std::string& version) const
{
    for (const char* v : kHandshakeProtocolVersions)
        if (version == v)
            return true;
    return false;
}

// Returns null when the request may go on, otherwise an error response without its id, which
// dispatch() fills in. The error data lists the supported versions so that the client can pick
// another one.
Json::Value QvMcpCore::checkProtocolVersion(const Json::Value& message) const
{
    const std::string requested = requestedVersion(message);
    if (requested.empty() || isSupportedVersion(requested))
        return Json::Value();
    Json::Value data(Json::objectValue);
    for (const char* v : kSupportedProtocolVersions)
        data["supported"].append(v);
    data["requested"] = requested;
    Json::Value error =
        makeErrorData(Json::Value(), kUnsupportedVersion, "Unsupported protocol version: " + requested, data);
    error.removeMember("id");
    return error;
}

void QvMcpCore::addIdentity(Json::Value& result) const
{
    result["capabilities"] = serverCapabilities();
    result["serverInfo"]["name"] = m_serverName;
    result["serverInfo"]["version"] = m_serverVersion;
    if (!m_instructions.empty())
        result["instructions"] = m_instructions;
}

Json::Value QvMcpCore::onInitialize(const Json::Value& params) const
{
    const std::string requested = params["protocolVersion"].asString();
    Json::Value result(Json::objectValue);
    // A known handshake version is echoed, as "2025-03-26"; anything else, a missing version or
    // "2026-07-28" included, is answered with the last entry of the handshake table, "2025-11-25".
    // That table must therefore keep its newest entry at index 3.
    result["protocolVersion"] = isHandshakeVersion(requested) ? requested : std::string(kHandshakeProtocolVersions[3]);
    addIdentity(result);
    return result;
}

Json::Value QvMcpCore::onDiscover() const
{
    Json::Value result(Json::objectValue);
    result["supportedVersions"].append(m_statelessVersion);
    result["cacheScope"] = "private";
    result["ttlMs"] = 0;
    addIdentity(result);
    return result;
}

Json::Value QvMcpCore::onToolsList()
{
    Json::Value result(Json::objectValue);
    // Set explicitly so that a core without tools answers with an empty array rather than leaving
    // the member out.
    result["tools"] = Json::Value(Json::arrayValue);
    for (const Tool& t : m_tools) {
        Json::Value entry(Json::objectValue);
        entry["name"] = t.tool->name;
        entry["description"] = t.tool->description;
        entry["inputSchema"] = t.tool->inputSchema;
        result["tools"].append(entry);
    }
    return result;
}

// Works on a copy and merges: other entries a tool put into "_meta" stay, while the server's name
// and version are overwritten. A "_meta" of another kind is replaced by an object.
Json::Value QvMcpCore::withServerMeta(const Json::Value& result) const
{
    Json::Value out = result.isObject() ? result : Json::Value(Json::objectValue);
    Json::Value meta = out["_meta"].isObject() ? out["_meta"] : Json::Value(Json::objectValue);
    meta[kMetaServerInfo]["name"] = m_serverName;
    meta[kMetaServerInfo]["version"] = m_serverVersion;
    out["_meta"] = meta;
    return out;
}

Json::Value QvMcpCore::makeResult(const Json::Value& id, const Json::Value& result, McpFormat format)
{
    Json::Value response(Json::objectValue);
    response["jsonrpc"] = "2.0";
    response["id"] = id;
    // The stateless format adds its members to an object, and treats null as an empty one. Values
    // already present are kept, so a tool can set its own "ttlMs". A result of another kind, such
    // as an array, passes through unchanged, as do handshake results.
    if (format == McpFormat::Stateless && (result.isObject() || result.isNull())) {
        Json::Value complete = result.isObject() ? result : Json::Value(Json::objectValue);
        if (!complete.isMember("resultType"))
            complete["resultType"] = "complete";
        if (!complete.isMember("cacheScope"))
            complete["cacheScope"] = "private";
        if (!complete.isMember("ttlMs"))
            complete["ttlMs"] = 0;
        response["result"] = withServerMeta(complete);
    } else {
        response["result"] = result;
    }
    return response;
}

Json::Value QvMcpCore::makeError(const Json::Value& id, int code, const std::string& message)
{
    return makeErrorData(id, code, message, Json::Value());
}

Json::Value QvMcpCore::makeErrorData(
    const Json::Value& id, int code, const std::string& message, const Json::Value& data)
{
    Json::Value response(Json::objectValue);
    response["jsonrpc"] = "2.0";
    response["id"] = id;
    response["error"]["code"] = code;
    response["error"]["message"] = message;
    if (!data.isNull())
        response["error"]["data"] = data;
    return response;
}

void QvMcpCore::onCancel(const Json::Value& params, const std::string& scope)
{
    if (params.isObject() && params.isMember("requestId"))
        cancelRequest(params["requestId"], scope);
}

// Ends a running call without an answer: the reply gets carried false, so the transport can let go
// of the request. An id that is unknown in this scope, or whose call has already ended, is
// ignored. The scope keeps one client from cancelling another's call with the same id.
void QvMcpCore::cancelRequest(const Json::Value& id, const std::string& scope)
{
    if (id.isNull())
        return;
    auto it = m_requests.find({scope, idKey(id)});
    if (it == m_requests.end())
        return;
    const std::string callKey = it->second;
    // Taking the call out first means that a signal emitted inside cancel() finds no pending entry
    // and cannot reply; the reply below stays the one ending.
    PendingRequest call = takeCall(callKey, true);
    // The mark is set first: a tool that ends the call from inside cancel clears it again.
    call.tool->cancel(call.callId);
    if (call.reply)
        call.reply(false, std::string(), true);
}

void QvMcpCore::cancelScope(const std::string& scope)
{
    // The ids are gathered first because cancelRequest() erases from the map being walked. Keys
    // are ordered by scope and then id, so the entries of one scope lie side by side. A call that
    // ends during an earlier cancel is no longer found and is skipped.
    std::vector<Json::Value> ids;
    for (auto it = m_requests.lower_bound({scope, std::string()}); it != m_requests.end() && it->first.first == scope;
         ++it)
        ids.push_back(m_pending[it->second].id);
    for (const Json::Value& id : ids)
        cancelRequest(id, scope);
}

// Removes a call from both tables and hands it to the caller, who then owns the reply. The key
// must be present in m_pending; the lookup is not checked. Callers take the call before they
// invoke its reply, so that code run from there sees it as ended.
QvMcpCore::PendingRequest QvMcpCore::takeCall(const std::string& callKey, bool abandonIt)
{
    auto it = m_pending.find(callKey);
    PendingRequest call = std::move(it->second);
    m_pending.erase(it);
    m_requests.erase({call.scope, idKey(call.id)});
    if (abandonIt)
        abandon(callKey, call.tool);
    return call;
}

void QvMcpCore::abandon(const std::string& callKey, QvMcpTool* tool)
{
    // A key already marked gets the new tool but keeps its place in the order, since it is
    // appended only on a fresh insertion.
    if (m_abandoned.insert_or_assign(callKey, tool).second)
        m_abandonedOrder.push_back(callKey);
    while (m_abandonedOrder.size() > kMaxAbandoned) {
        m_abandoned.erase(m_abandonedOrder.front());
        m_abandonedOrder.pop_front();
    }
}

// Makes the tool a child of the core and returns its id, or -1 for null.
int QvMcpCore::registerTool(QvMcpTool* tool)
{
    if (!tool)
        return -1;
    tool->setParent(this);
    const int id = m_nextToolId++;
    m_tools.push_back({id, tool});
    ensureConnected(tool);
    return id;
}

// Returns the first match in order of registration, so a later tool of the same name is listed but
// not reached by name.
const QvMcpCore::Tool* QvMcpCore::findTool(const std::string& name) const
{
    for (const Tool& t : m_tools)
        if (t.tool->name == name)
            return &t;
    return nullptr;
}

const QvMcpCore::Tool* QvMcpCore::findTool(int id) const
{
    for (const Tool& t : m_tools)
        if (t.id == id)
            return &t;
    return nullptr;
}

void QvMcpCore::ensureConnected(QvMcpTool* tool)
{
    // The set keeps a tool from being connected twice, which would run the handlers twice for one
    // signal. It is called on registration and again before a run.
    if (!m_connected.insert(tool).second)
        return;
    connect(&tool->sigResult,
        [this, tool](const Json::Value& id, const Json::Value& result) { onToolSignal(tool, id, result, false); });
    connect(&tool->sigCanceled, [this, tool](const Json::Value& id) { onToolSignal(tool, id, Json::Value(), true); });
    connect(&tool->sigNotify,
        [this, tool](const Json::Value& id, const Json::Value& message) { onToolNotify(tool, id, message); });
}

void QvMcpCore::onToolsCall(McpFormat format, const Json::Value& id, const Json::Value& params, Reply reply,
    bool& async, const std::string& scope)
{
    // Set before anything can fail, because errors found here also go through the reply. A caller
    // that saw false would send the empty return value of dispatch() as a second answer.
    async = true;
    const std::string name = params["name"].asString();
    const Tool* tool = name.empty() ? nullptr : findTool(name);
    if (!tool) {
        if (reply)
            reply(true,
                writeJson(makeError(id, kInvalidParams, name.empty() ? "Missing tool name" : "Unknown tool: " + name)),
                true);
        return;
    }
    const Json::Value arguments = params.isMember("arguments") ? params["arguments"] : Json::Value(Json::objectValue);
    const Json::Value& meta = params["_meta"];
    const Json::Value token = meta.isObject() ? meta["progressToken"] : Json::Value();
    runToolAsync(tool->id, format, id, arguments, std::move(reply), scope, token);
}

// Enters the call in the tables and starts the tool. The tool sees callId, the client's answer
// carries id; the two differ when the id's key was already taken. Example: scopes A and B both
// send id 1. A's call runs under 1; B's finds that key in use and runs under "qvmcp-call-" plus a
// serial number, yet B is answered with id 1.
void QvMcpCore::runToolAsync(int toolId, McpFormat format, const Json::Value& id, const Json::Value& arguments,
    Reply reply, const std::string& scope, const Json::Value& progressToken)
{
    const Tool* tool = findTool(toolId);
    if (!tool) {
        if (reply)
            reply(true, writeJson(makeError(id, kInvalidParams, "Unknown tool")), true);
        return;
    }
    const RequestKey requestKey{scope, idKey(id)};
    std::string callKey;
    Json::Value callId = id;
    if (auto it = m_requests.find(requestKey); it != m_requests.end()) {
        // The same id again while its call runs: the newer call takes the call over, and the
        // older one ends with an error, so that its transport or batch is not left waiting.
        callKey = it->second;
        PendingRequest& entry = m_pending[callKey];
        callId = entry.callId;
        Reply older = std::move(entry.reply);
        const Json::Value olderId = entry.id;
        // Cleared explicitly, since a moved-from function has no defined content. This comes
        // before the older reply runs, so code called from there cannot end the older request
        // again through this entry.
        entry.reply = nullptr;
        if (older)
            older(true,
                writeJson(makeError(olderId, kInvalidRequest, "Duplicate request id: a newer call took it over")),
                true);
    } else {
        callKey = idKey(callId);
        // A call running under that id elsewhere, or a cancelled one whose tool may still
        // answer, must not receive this call's answer: this call gets an id of its own.
        while (m_pending.count(callKey) || m_abandoned.count(callKey)) {
            callId = Json::Value("qvmcp-call-" + std::to_string(++m_callSerial));
            callKey = idKey(callId);
        }
        m_requests[requestKey] = callKey;
    }
    // Looked up afresh, because the older reply above is foreign code and may have changed the
    // table. The entry has to be complete before run(), as a tool may answer from inside it.
    PendingRequest& entry = m_pending[callKey];
    entry.tool = tool->tool;
    entry.id = id;
    entry.reply = std::move(reply);
    entry.format = format;
    entry.scope = scope;
    entry.callId = callId;
    entry.progressToken = progressToken;
    QvMcpTool* target = tool->tool;
    ensureConnected(target);
    try {
        target->run(callId, arguments);
    } catch (...) {
        // The transport answers the failure; a later answer of the tool is dropped.
        if (auto it = m_pending.find(callKey); it != m_pending.end() && it->second.tool == target)
            takeCall(callKey, true);
        throw;
    }
}

// Takes the id the tool was given, not the client's. Null means that the client sent no token or
// that the call is no longer pending.
Json::Value QvMcpCore::progressToken(const Json::Value& callId) const
{
    auto it = m_pending.find(idKey(callId));
    return it == m_pending.end() ? Json::Value() : it->second.progressToken;
}

bool QvMcpCore::logLevelAllows(const std::string& level) const
{
    const int rank = logLevelRank(level);
    // With the level at "warning" (3), "error" (4) passes and "info" (1) does not.
    return rank < 0 || rank >= m_logLevel;
}

// Ends a call with the tool's result or with a cancel error. The tool is compared as well as the
// key, so a tool cannot end a call that belongs to another. The answer uses call.id, the id the
// client sent, and the format of the original request.
void QvMcpCore::onToolSignal(QvMcpTool* tool, const Json::Value& id, const Json::Value& result, bool canceled)
{
    const std::string callKey = idKey(id);
    // Checked before the pending calls, and the mark is used up by one signal. New calls avoid
    // marked keys, so this cannot swallow the answer of a newer call.
    if (auto it = m_abandoned.find(callKey); it != m_abandoned.end() && it->second == tool) {
        m_abandoned.erase(it);
        return; // the late end of a cancelled call
    }
    auto it = m_pending.find(callKey);
    if (it == m_pending.end() || it->second.tool != tool)
        return;
    PendingRequest call = takeCall(callKey, false);
    if (!call.reply)
        return;
    try {
        std::string text = writeJson(canceled ? makeError(call.id, kRequestCanceled, "Request canceled")
                                              : makeResult(call.id, result, call.format));
        // Measured on the finished JSON text, so the envelope counts too; a text of exactly the
        // limit still passes. The client gets an error in place of the result, which keeps its
        // request from hanging.
        if (text.size() > m_maxResultBytes)
            text = writeJson(makeError(call.id, kInternalError,
                "Tool result too large: " + std::to_string(text.size()) + " bytes, limit "
                    + std::to_string(m_maxResultBytes)));
        call.reply(true, text, true);
    } catch (const std::exception& e) {
        qvError() << "QvMcpCore: onToolSignal 回送异常:" << e.what();
        call.reply(
            true, writeJson(makeError(call.id, kInternalError, std::string("Internal error: ") + e.what())), true);
    }
}

// Forwards a message of a running call, such as progress, without ending it: the entry stays and
// last is false. Messages for ended or cancelled calls are dropped, and so are those over the size
// limit, with a warning in the log.
void QvMcpCore::onToolNotify(QvMcpTool* tool, const Json::Value& id, const Json::Value& message)
{
    auto it = m_pending.find(idKey(id));
    if (it == m_pending.end() || it->second.tool != tool || !it->second.reply)
        return;
    // A tool's log lines pass the level the client set, as the server's own do.
    if (qvJsonText(message, "method") == "notifications/message"
        && !logLevelAllows(qvJsonText(message.isObject() ? message["params"] : Json::Value(), "level")))
        return;
    try {
        const std::string text = writeJson(message);
        if (text.size() > m_maxResultBytes) {
            qvWarning() << "QvMcpCore: tool message dropped, bytes:" << text.size();
            return;
        }
        Reply reply = it->second.reply; // the callback may end the call
        reply(true, text, false);
    } catch (const std::exception& e) {
        qvError() << "QvMcpCore: onToolNotify 回送异常:" << e.what();
    }
}
