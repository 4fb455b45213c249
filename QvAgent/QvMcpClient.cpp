/*
 * Connects to an MCP server, either a child process spoken to in lines of JSON or an HTTP
 * endpoint, and turns its tool list into local tool objects. Both start methods end in
 * beginNegotiate(), which asks server/discover, falls back to the initialize handshake where that
 * is unknown, and then fetches tools/list; sigReady reports the outcome. Every request waits in
 * m_pending under its id, and answers of both transports pass through onRecvText() and
 * handleMessage() to finishPending(), which runs the callback. Callbacks and signal receivers may
 * close or delete the client, so code that goes on after them holds a guard pointer. m_errorString
 * also marks a failed connection: the first failure is kept until the next prepareConnect().
 */
#include "QvAgent/QvMcpClient.h"

#include "QvAgent/QvMcpClientTool.h"
#include "QvAgent/QvMcpCore.h"
#include "QvCore/QvApplication.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvEventLoop.h"
#include "QvCore/QvProcess.h"
#include "QvCore/QvTimer.h"
#include "QvJson/QvJsonParse.h"
#include "QvJson/QvJsonWrite.h"
#include "QvNet/QvNetworkAccessManager.h"
#include "QvNet/QvNetworkReply.h"
#include "QvNet/QvNetworkRequest.h"
#include "QvNet/QvUrl.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>

QV_META_DEFINE(QvMcpClient, QvObject);

namespace {

// The stateless revision, the newest the server side supports too.
const char* const kProtocolVersion = QvMcpCore::kSupportedProtocolVersions[0];
// The version offered to servers that know only the initialize handshake.
constexpr const char* kInitializeVersion = "2025-06-18";
// JSON-RPC's code for an unknown method. The handshake reads it as the sign of a server without
// server/discover, and onHttpReply() produces it for such a refusal over HTTP.
constexpr int kMethodNotFound = -32601;
// Handed to the callback of a request ended by cancel(); it is not sent to the server.
constexpr int kCancelled = -32800;
// What the child may write on standard error before the oldest bytes go.
constexpr int64_t kStderrCap = 64 * 1024;
// The longest message line a server may write, and the most tools it may list.
constexpr size_t kMaxLineBytes = 64 << 20;
constexpr Json::ArrayIndex kMaxTools = 4096;

// Has the shape of a server's own error member, so callbacks read local and remote failures alike.
Json::Value mcpMakeError(int code, const std::string& message)
{
    Json::Value e(Json::objectValue);
    e["code"] = code;
    e["message"] = message;
    return e;
}

bool mcpParseJson(const std::string& text, Json::Value& value)
{
    if (text.empty())
        return false;
    return qvJsonParse(text, value);
}

// Returns 0 for a missing or non-integer member. In m_httpReplies an id of 0 marks a post without
// a request id, such as a notification.
int intMember(const Json::Value& object, const char* name)
{
    if (!object.isObject())
        return 0;
    const Json::Value& v = object[name];
    return v.isInt() ? v.asInt() : 0;
}

// Ends an exchange nobody waits for any more, without its finished signal.
void discard(QvNetworkReply* reply)
{
    reply->blockSignals(true);
    reply->close();
    reply->deleteLater();
}

// Matches anywhere in the name and in any case, so "--API-Key" counts but so does "monkey": a
// value hidden needlessly costs only a less telling log line.
bool namesSecret(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const char* word : {"token", "key", "secret", "password", "passwd", "auth", "credential"})
        if (name.find(word) != std::string::npos)
            return true;
    return false;
}

} // namespace

QvMcpClient::QvMcpClient(QvObject* parent) : QvObject(parent) {}

QvMcpClient::~QvMcpClient()
{
    // Failing the handshake from here must not signal receivers about a dying client.
    m_destroying = true;
    close();
}

bool QvMcpClient::prepareConnect()
{
    // Must come before the resets below: closing a connection still in its handshake fails it,
    // which sets m_errorString and m_finished for the old attempt.
    close();
    m_errorString.clear();
    m_finished = false;
    if (!QvApplication::instance()) {
        m_errorString = "MCP 客户端依赖事件循环, 请先创建 QvApplication";
        return false;
    }
    return true;
}

bool QvMcpClient::startProcess(const std::string& program, const std::vector<std::string>& arguments, int timeoutMs)
{
    if (!prepareConnect())
        return false;
    m_transport = Stdio;
    m_handshakeTimeout = timeoutMs;
    m_process = new QvProcess(this);
    connect(&m_process->sigReadyReadStandardOutput, this, &QvMcpClient::onProcessOutput);
    connect(&m_process->sigReadyReadStandardError, this, &QvMcpClient::onProcessErrorOutput);
    // Holds for the whole life of the connection: an exit after the handshake also fails the
    // requests still waiting and emits sigReady again.
    connect(&m_process->sigFinished, this,
        [this](int code, QvProcess::ExitStatus) { setFailed("MCP 进程退出, 退出码 " + std::to_string(code)); });
    // Only what the server needs of our environment: no keys of other services leak to it.
    std::map<std::string, std::string> environment;
    for (const char* name : {"PATH", "HOME", "LANG"})
        if (const char* value = std::getenv(name))
            environment[name] = value;
    // Applied last, so configured variables override the inherited PATH, HOME and LANG.
    for (const auto& [name, value] : m_environment)
        environment[name] = value;
    m_process->setEnvironment(environment);
    m_process->setStandardErrorCap(kStderrCap);

    // For the log only; the process gets the arguments unredacted.
    std::string shown = program;
    for (const std::string& a : redactArguments(arguments))
        shown += " " + a;
    qvInfo().noquote() << "MCP 启动进程:" << shown;
    std::string refusal;
    // The hook sees the process fully configured but not yet started, and may refuse the start by
    // returning false with a reason.
    if (m_processSetup && !m_processSetup(*m_process, refusal)) {
        m_errorString = "启动 MCP 进程失败: " + program + ": " + refusal;
        close();
        return false;
    }
    if (m_process->start(program, arguments)) {
        beginNegotiate();
        return true;
    }
    m_errorString = "启动 MCP 进程失败: " + program;
    close();
    return false;
}

// True only means that the handshake has begun; whether the server answers is known when sigReady
// comes.
bool QvMcpClient::startHttp(const std::string& url, int timeoutMs)
{
    if (!prepareConnect())
        return false;
    m_transport = Http;
    m_url = url;
    m_handshakeTimeout = timeoutMs;
    m_manager = new QvNetworkAccessManager(this);
    qvInfo().noquote() << "MCP 连接:" << redactUrl(url);
    beginNegotiate();
    return true;
}

// May be entered again from itself: a handshake callback run by clearPending() ends in
// abortConnect(), which closes too. The inner call does the work and the outer one finds null
// pointers. Tools, m_errorString and m_finished are left alone, so the reason of a failure
// survives and the tool objects can be matched by name after a reconnect.
void QvMcpClient::close()
{
    clearPending(true);
    m_ready = false;
    m_transport = None;
    m_lineBuffer.clear();
    // Belongs to the buffer: an old offset would make the next connection skip the start of its
    // output.
    m_lineScanned = 0;
    m_sessionId.clear();
    m_discoverId = 0;
    if (m_process) {
        // Blocked before the kill, so that the exit caused here is not reported as a failure.
        // Deletion is deferred because close() can run inside one of the process's own signals.
        m_process->blockSignals(true);
        m_process->killProcess();
        m_process->deleteLater();
        m_process = nullptr;
    }
    if (m_manager) {
        m_manager->blockSignals(true);
        std::map<QvNetworkReply*, int> replies;
        // Emptied before the replies are closed, so a reply that still reported back would no
        // longer be found by onHttpReply().
        replies.swap(m_httpReplies);
        for (const auto& [reply, id] : replies)
            discard(reply);
        m_manager->deleteLater();
        m_manager = nullptr;
    }
}

// Works only once the client is ready, so handshake requests cannot be cancelled. The notice
// carries no id and expects no answer; the request ends locally even if sending fails, and a late
// answer finds no entry in finishPending().
bool QvMcpClient::cancel(int requestId, const std::string& reason)
{
    if (!m_ready || m_pending.find(requestId) == m_pending.end())
        return false;
    Json::Value notice(Json::objectValue);
    notice["jsonrpc"] = "2.0";
    notice["method"] = "notifications/cancelled";
    notice["params"]["requestId"] = requestId;
    if (!reason.empty())
        notice["params"]["reason"] = reason;
    sendRaw(qvJsonCompact(notice));
    finishPending(requestId, false, mcpMakeError(kCancelled, "Request canceled"));
    return true;
}

// Blocks the caller in a nested event loop, in which other events go on being handled. Both
// success and failure emit sigReady and so end the wait.
void QvMcpClient::waitForFinished()
{
    if (m_finished)
        return;
    QvEventLoop loop;
    connect(&sigReady, &loop, [&loop] { loop.quit(); });
    if (!m_finished)
        loop.exec();
}

Json::Value QvMcpClient::makeRequest(
    const std::string& method, const Json::Value& params, const std::string& protocolVersion)
{
    Json::Value request(Json::objectValue);
    request["jsonrpc"] = "2.0";
    request["method"] = method;
    // A copy, so the caller's parameters stay untouched; anything but an object is replaced by an
    // empty one. The metadata goes in through a reference into this copy and must be complete
    // before the copy is stored in the request.
    Json::Value p = params.isObject() ? params : Json::Value(Json::objectValue);
    Json::Value& meta = p["_meta"];
    meta[QvMcpCore::kMetaProtocolVersion] = protocolVersion.empty() ? kProtocolVersion : protocolVersion;
    meta[QvMcpCore::kMetaClientInfo]["name"] = "QvMcpClient";
    meta[QvMcpCore::kMetaClientInfo]["version"] = "1.0.0";
    meta[QvMcpCore::kMetaClientCapabilities] = Json::Value(Json::objectValue);
    request["params"] = p;
    request["id"] = m_nextId++;
    return request;
}

int QvMcpClient::sendRequest(const std::string& method, const Json::Value& params, Callback callback, int timeoutMs,
    const std::string& protocolVersion)
{
    const Json::Value request = makeRequest(method, params, protocolVersion);
    const int id = request["id"].asInt();
    auto* timer = new QvTimer(this);
    timer->setSingleShot(true);
    connect(&timer->timeout, this, [this, id] { onRequestTimeout(id); });
    // Registered before sending, so that a failed send finds its entry and reaches the callback
    // like any other failure.
    Pending& pending = m_pending[id];
    if (pending.timer)
        releaseTimer(pending.timer);
    pending.callback = std::move(callback);
    pending.timer = timer;
    timer->start(timeoutMs);
    if (!sendRaw(qvJsonCompact(request))) {
        // The callback has already run when -1 is returned, so the caller must not report the
        // failure a second time. It may also have deleted the client, hence nothing of it is
        // touched afterwards.
        finishPending(id, false, mcpMakeError(QvMcpCore::kTransportError, "发送请求失败"));
        return -1;
    }
    return id;
}

// Passes one message to the transport; true means it was handed over, not that it was answered.
// Over stdio a message is exactly one line, so the text must not contain a line break.
bool QvMcpClient::sendRaw(const std::string& text)
{
    if (m_transport == Stdio) {
        if (!m_process || m_process->state() == 0)
            return false;
        // The process queues what the pipe does not take at once, so a long message arrives whole.
        const std::string line = text + "\n";
        return m_process->write(QvByteArray(line.data(), int(line.size()))) > 0;
    }
    if (m_transport == Http && m_manager) {
        QvNetworkRequest request{QvUrl(m_url)};
        request.setHeader(QvNetworkRequest::ContentTypeHeader, "application/json");
        request.setRawHeader("Accept", "application/json, text/event-stream");
        if (!m_sessionId.empty())
            request.setRawHeader(QvMcpCore::kSessionHeader, m_sessionId);
        QvNetworkReply* reply = m_manager->post(request, QvByteArray(text.data(), int(text.size())));
        if (!reply)
            return false;
        Json::Value message;
        // The id is read back from the text to tie the reply to its request, which timeouts and
        // the discovery fallback need.
        const int id = mcpParseJson(text, message) ? intMember(message, "id") : 0;
        m_httpReplies[reply] = id;
        connect(&reply->finished, this, [this, reply] { onHttpReply(reply); });
        // Later than the timer of a tools/call request, so that timer fires first and fails only
        // this call; an error of the reply itself would go through setFailed() and end the whole
        // connection.
        reply->setTimeOut(m_callTimeout + 5000);
        return true;
    }
    return false;
}

void QvMcpClient::onProcessOutput()
{
    if (!m_process)
        return;
    const QvByteArray bytes = m_process->readAllStandardOutput();
    m_lineBuffer.append(bytes.constData(), size_t(bytes.size()));
    // Only the new bytes are searched: a long line arriving in many pieces costs its length once.
    std::vector<std::string> lines;
    size_t at = 0;
    // With "abc" held and searched, the arrival of "de\nfg" starts the search at 3, finds the line
    // end at 5 and yields "abcde"; "fg" stays, marked as searched up to 2.
    for (size_t end; (end = m_lineBuffer.find('\n', std::max(at, m_lineScanned))) != std::string::npos; at = end + 1) {
        std::string line = m_lineBuffer.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(std::move(line));
    }
    // The buffer is brought up to date before any line is handled, because handling one may close
    // or delete the client.
    m_lineBuffer.erase(0, at);
    m_lineScanned = m_lineBuffer.size();
    // The unfinished rest counts too; otherwise a line that never ends would grow the buffer
    // without limit.
    const bool tooLong = m_lineBuffer.size() > kMaxLineBytes
        || std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.size() > kMaxLineBytes; });
    if (tooLong) {
        abortConnect("MCP 消息过长: 一行超过 " + std::to_string(kMaxLineBytes) + " 字节");
        return;
    }
    QvObjectPointer self = guardPointer();
    for (const std::string& line : lines) {
        // An answer may end the connection (a failed handshake) or the client itself.
        if (!self || m_transport != Stdio)
            return;
        onRecvText(line);
    }
}

void QvMcpClient::onProcessErrorOutput()
{
    // Read and dropped: a talkative server must neither stall on a full pipe nor grow our memory.
    if (m_process)
        m_process->readAllStandardError();
}

void QvMcpClient::onHttpReply(QvNetworkReply* reply)
{
    reply->deleteLater();
    auto it = m_httpReplies.find(reply);
    // No longer listed: the reply was given up by a timeout or by close(), and its content
    // concerns nobody.
    if (it == m_httpReplies.end())
        return;
    const int id = it->second;
    m_httpReplies.erase(it);
    if (reply->error() == QvNetworkReply::NoError) {
        // Stored before the body is handled, since the body's callback may send the next request
        // at once and that one must carry the session.
        if (const std::string session = reply->header(QvMcpCore::kSessionHeader); !session.empty())
            m_sessionId = session;
        const QvByteArray body = reply->readAll();
        onRecvText(std::string(body.constData(), size_t(body.size())));
        return;
    }
    // A server of the initialize handshake refuses discovery with a status (400) of its own.
    if (id != 0 && id == m_discoverId && reply->error() == QvNetworkReply::HttpError) {
        // Presented as an unknown method so that onDiscoverDone() goes on to initialize. Any HTTP
        // status error on discovery leads here; other network errors fail the connection below.
        finishPending(id, false, mcpMakeError(kMethodNotFound, "HTTP 请求失败: " + reply->errorString()));
        return;
    }
    setFailed("HTTP 请求失败: " + reply->errorString());
}

// Does nothing over stdio, where the map is empty. The entry goes before the reply is closed, so
// the reply cannot be handled afterwards.
void QvMcpClient::dropHttpReply(int id)
{
    auto it = std::find_if(m_httpReplies.begin(), m_httpReplies.end(), [id](const auto& e) { return e.second == id; });
    if (it == m_httpReplies.end())
        return;
    QvNetworkReply* reply = it->first;
    m_httpReplies.erase(it);
    discard(reply);
}

// Tries the whole text as one JSON message first, which fits a stdio line or a plain HTTP body.
// Otherwise it is read as an event stream: each "data:" line is parsed by itself and other lines
// are skipped, so non-JSON chatter on standard output is ignored as well.
void QvMcpClient::onRecvText(const std::string& text)
{
    Json::Value message;
    if (mcpParseJson(text, message)) {
        handleMessage(message);
        return;
    }
    QvObjectPointer self = guardPointer();
    size_t at = 0;
    // After the last line at is one past the size, which ends the loop even when the text has no
    // final line end.
    while (at <= text.size() && self) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, 5, "data:") != 0)
            continue;
        // The space after the colon is optional: "data:{}" and "data: {}" give the same payload.
        const size_t first = line.find_first_not_of(' ', 5);
        const std::string payload = first == std::string::npos ? std::string() : line.substr(first);
        if (payload.empty() || payload == "[DONE]")
            continue;
        Json::Value value;
        if (mcpParseJson(payload, value))
            handleMessage(value);
    }
}

void QvMcpClient::handleMessage(const Json::Value& message)
{
    // A request or notification of the server, whatever its id, answers nothing of ours.
    if (!message.isObject() || message.isMember("method"))
        return;
    const Json::Value& id = message["id"];
    if (!id.isNumeric())
        return;
    const double number = id.asDouble();
    // Accepts 7.0 as 7 and drops 7.5. The range has to be tested before the casts below, as
    // converting a double that does not fit an int is undefined.
    if (number != std::floor(number) || number < INT_MIN || number > INT_MAX)
        return;
    // An error member decides even if a result is present; an answer with neither counts as
    // success with an empty object.
    if (message.isMember("error"))
        finishPending(int(number), false, message["error"]);
    else
        finishPending(
            int(number), true, message.isMember("result") ? message["result"] : Json::Value(Json::objectValue));
}

void QvMcpClient::releaseTimer(QvTimer* timer)
{
    timer->stop();
    // Deferred, because this can run inside the timer's own timeout signal.
    timer->deleteLater();
}

void QvMcpClient::finishPending(int id, bool ok, const Json::Value& value)
{
    auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    // Taken out of the map before the callback runs: the callback may send new requests or close
    // the client, and a duplicate answer finds nothing, so each request is answered at most once.
    Pending pending = std::move(it->second);
    m_pending.erase(it);
    releaseTimer(pending.timer);
    if (pending.callback)
        pending.callback(ok, value);
}

void QvMcpClient::onRequestTimeout(int id)
{
    if (m_pending.find(id) == m_pending.end())
        return;
    // The reply goes first, so that its later error cannot fail the connection; the timeout stays
    // a matter of this one request.
    dropHttpReply(id);
    finishPending(id, false, mcpMakeError(QvMcpCore::kTransportError, "请求超时"));
}

void QvMcpClient::clearPending(bool notify)
{
    std::map<int, Pending> moved;
    // Swapped out, so callbacks can neither disturb the iteration nor have requests they send now
    // cleared by this same pass.
    moved.swap(m_pending);
    const Json::Value error =
        mcpMakeError(QvMcpCore::kTransportError, m_errorString.empty() ? std::string("连接已关闭") : m_errorString);
    QvObjectPointer self = guardPointer();
    for (auto& [id, pending] : moved) {
        releaseTimer(pending.timer);
        if (notify && pending.callback && self)
            pending.callback(false, error);
    }
}

void QvMcpClient::setFailed(const std::string& text)
{
    // Only the first failure counts, which also stops the recursion below. If the process exits
    // during discovery, clearPending() runs onDiscoverDone(), whose abortConnect() comes back
    // here, returns at once and closes; sigReady is then emitted once, with the exit as the
    // reason.
    if (!m_errorString.empty())
        return;
    m_errorString = text;
    m_ready = false;
    m_finished = true;
    QvObjectPointer self = guardPointer();
    clearPending(true);
    if (self && !m_destroying)
        sigReady.emit();
}

// Receivers of sigReady run before the transport is torn down and may delete the client, so
// close() needs the guard.
void QvMcpClient::abortConnect(const std::string& text)
{
    QvObjectPointer self = guardPointer();
    setFailed(text);
    if (self)
        close();
}

void QvMcpClient::beginNegotiate()
{
    // Noted before sending, from the id makeRequest() will take next. A failed send runs
    // onDiscoverDone() inside sendRequest(), and setting the id afterwards would undo the reset
    // made there.
    m_discoverId = m_nextId;
    sendRequest(
        "server/discover", Json::Value(Json::objectValue),
        [this](bool ok, const Json::Value& value) { onDiscoverDone(ok, value); }, m_handshakeTimeout, "");
}

void QvMcpClient::readServerInfo(const Json::Value& result)
{
    const Json::Value& version = result.isObject() ? result["protocolVersion"] : Json::Value();
    // The version noted here goes with later tool calls; a server that names none gets the
    // stateless revision.
    m_protocolVersion = version.isString() ? version.asString() : std::string(kProtocolVersion);
    if (result.isObject() && result.isMember("serverInfo")) {
        m_serverName = qvJsonText(result["serverInfo"], "name");
        m_serverVersion = qvJsonText(result["serverInfo"], "version");
    }
}

void QvMcpClient::onDiscoverDone(bool ok, const Json::Value& value)
{
    // Discovery is over, so an HTTP refusal of any later request is a real failure and no longer a
    // cue to fall back.
    m_discoverId = 0;
    if (!ok && intMember(value, "code") == kMethodNotFound) {
        // A server of an earlier protocol version: the initialize handshake instead (over HTTP
        // it opens a session, whose header every later request carries).
        Json::Value params(Json::objectValue);
        params["protocolVersion"] = kInitializeVersion;
        params["capabilities"] = Json::Value(Json::objectValue);
        params["clientInfo"]["name"] = "QvMcpClient";
        params["clientInfo"]["version"] = "1.0.0";
        sendRequest(
            "initialize", params, [this](bool ok, const Json::Value& value) { onInitializeDone(ok, value); },
            m_handshakeTimeout, kInitializeVersion);
        return;
    }
    if (!ok) {
        abortConnect("server/discover 失败: " + qvJsonText(value, "message"));
        return;
    }
    readServerInfo(value);
    sendRequest(
        "tools/list", Json::Value(Json::objectValue),
        [this](bool ok, const Json::Value& value) { onToolsDone(ok, value); }, m_handshakeTimeout, "");
}

void QvMcpClient::onInitializeDone(bool ok, const Json::Value& value)
{
    if (!ok) {
        abortConnect("initialize 失败: " + qvJsonText(value, "message"));
        return;
    }
    readServerInfo(value);
    Json::Value notice(Json::objectValue);
    notice["jsonrpc"] = "2.0";
    notice["method"] = "notifications/initialized";
    // Has to precede tools/list: the protocol lets normal requests begin only after this
    // notification.
    sendRaw(qvJsonCompact(notice));
    sendRequest(
        "tools/list", Json::Value(Json::objectValue),
        [this](bool ok, const Json::Value& value) { onToolsDone(ok, value); }, m_handshakeTimeout, m_protocolVersion);
}

void QvMcpClient::onToolsDone(bool ok, const Json::Value& value)
{
    if (!ok) {
        abortConnect("tools/list 失败: " + qvJsonText(value, "message"));
        return;
    }
    const Json::Value& list = value.isObject() ? value["tools"] : Json::Value();
    if (!list.isArray()) {
        abortConnect("tools/list 返回格式错误");
        return;
    }
    if (list.size() > kMaxTools) {
        abortConnect("tools/list 返回的工具过多: " + std::to_string(list.size()) + " 个, 最多 "
            + std::to_string(kMaxTools) + " 个");
        return;
    }
    // Tool objects of names that stay are kept (agents may hold them); the others go at once.
    std::vector<QvAgentTool*> old;
    old.swap(m_tools);
    m_nameMap.clear();
    const std::string prefix = "[mcp:" + (m_serverName.empty() ? std::string("mcp") : m_serverName) + "] ";
    for (const Json::Value& element : list) {
        const std::string remote = qvJsonText(element, "name");
        if (remote.empty())
            continue;
        ToolDefine define;
        define.name = makeLocalName(remote);
        define.description = prefix + qvJsonText(element, "description");
        const Json::Value& schema = element.isObject() ? element["inputSchema"] : Json::Value::nullSingleton();
        if (schema.isObject() && schema["properties"].isObject()) {
            const Json::Value& properties = schema["properties"];
            std::vector<std::string> names = properties.getMemberNames();
            // Sorted, so the order of parameters shown to the model is independent of the
            // server's.
            std::sort(names.begin(), names.end());
            for (const std::string& name : names) {
                ParamSchema param;
                // A parameter whose schema the reader cannot take is left out; the tool itself
                // stays.
                if (!param.fromJson(properties[name]))
                    continue;
                param.name = name;
                define.parameters.push_back(std::move(param));
            }
        }
        if (schema.isObject() && schema["required"].isArray())
            for (const Json::Value& r : schema["required"])
                define.required.push_back(r.isString() ? r.asString() : qvJsonCompact(r));
        auto kept =
            std::find_if(old.begin(), old.end(), [&](QvAgentTool* t) { return t && t->toolName() == define.name; });
        QvAgentTool* tool = nullptr;
        // A kept object is blanked in the old list, which saves it from the deletion below and
        // makes a second entry of the same name get an object of its own.
        if (kept != old.end()) {
            tool = *kept;
            *kept = nullptr;
        } else {
            tool = new QvMcpClientTool(this);
            tool->setParent(this);
        }
        // Renewed for kept tools as well, since description or parameters may have changed under
        // the same name.
        tool->setToolDefine(define);
        m_tools.push_back(tool);
        m_nameMap[define.name] = remote;
    }
    for (QvAgentTool* t : old)
        delete t;
    // Set before the signal, so receivers can call tools straight from it.
    m_ready = true;
    m_finished = true;
    sigReady.emit();
}

// A configured prefix is used as it stands. Otherwise the server's name is reduced to ASCII
// letters, digits, "_" and "-", byte by byte: "My Server" with the tool "read" gives
// "My_Server__read". The way back goes through m_nameMap, as the replacement cannot be reversed.
std::string QvMcpClient::makeLocalName(const std::string& remote) const
{
    if (!m_toolPrefix.empty())
        return m_toolPrefix + remote;
    std::string server = m_serverName.empty() ? std::string("mcp") : m_serverName;
    for (char& c : server) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (!(b < 0x80 && (std::isalnum(b) || c == '_' || c == '-')))
            c = '_';
    }
    return server + "__" + remote;
}

std::string QvMcpClient::remoteToolName(const std::string& local) const
{
    auto it = m_nameMap.find(local);
    return it == m_nameMap.end() ? std::string() : it->second;
}

// The client keeps ownership, and the pointer can become invalid with the next tool list if the
// server no longer offers that name.
QvAgentTool* QvMcpClient::tool(const std::string& name) const
{
    for (QvAgentTool* t : m_tools)
        if (t->toolName() == name)
            return t;
    return nullptr;
}

// The name is sent as given, so it must be the server's own, as remoteToolName() returns it, not
// the local one. Without a ready connection the callback runs before this returns.
void QvMcpClient::callTool(const std::string& name, const Json::Value& arguments, Callback callback)
{
    if (!m_ready) {
        if (callback)
            callback(false, mcpMakeError(QvMcpCore::kTransportError, "MCP 连接不可用"));
        return;
    }
    Json::Value params(Json::objectValue);
    params["name"] = name;
    params["arguments"] = arguments.isNull() ? Json::Value(Json::objectValue) : arguments;
    sendRequest("tools/call", params, std::move(callback), m_callTimeout, m_protocolVersion);
}

// Hides the user part, the query and the fragment: "user:pw@host/path?k=v" becomes
// "***@host/path?***". Host and path stay readable.
std::string QvMcpClient::redactUrl(const std::string& url)
{
    std::string out = url;
    const size_t scheme = out.find("://");
    const size_t hostAt = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t pathAt = out.find_first_of("/?#", hostAt);
    // Looks for the last "@" before the path, since a password may contain one and an "@" within
    // the path is no user part.
    const size_t at = out.rfind('@', pathAt == std::string::npos ? out.size() : pathAt);
    if (at != std::string::npos && at >= hostAt)
        out.replace(hostAt, at - hostAt, "***");
    // Searched anew, because the replacement above shifted the offsets.
    const size_t tail = out.find_first_of("?#", hostAt);
    if (tail != std::string::npos)
        out = out.substr(0, tail + 1) + "***";
    return out;
}

// Covers a value in the same argument ("--token=abc" becomes "--token=***"), a value in the next
// one ("--token", "abc") and URLs. Number and order of the arguments stay the same.
std::vector<std::string> QvMcpClient::redactArguments(const std::vector<std::string>& arguments)
{
    std::vector<std::string> out;
    bool nextIsSecret = false;
    for (const std::string& a : arguments) {
        if (nextIsSecret) {
            out.push_back("***");
            nextIsSecret = false;
            continue;
        }
        const size_t eq = a.find('=');
        if (eq != std::string::npos && namesSecret(a.substr(0, eq))) {
            out.push_back(a.substr(0, eq + 1) + "***");
            continue;
        }
        if (a.find("://") != std::string::npos) {
            out.push_back(redactUrl(a));
            continue;
        }
        // Only an option with a leading dash hides its successor; a plain word such as "token"
        // does not. The successor is hidden whatever it looks like, even if it is another option.
        nextIsSecret = a.rfind("-", 0) == 0 && namesSecret(a);
        out.push_back(a);
    }
    return out;
}
