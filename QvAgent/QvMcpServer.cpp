/*
 * Serves an MCP core over HTTP: POST carries JSON-RPC messages, GET opens an event stream for
 * notifications the server sends on its own. A request first passes the head filter set in
 * listenHttp, which checks host, origin, token and declared size, and then reaches the route
 * handler, which checks the session id and branches by method. A POST is given a scope and handed
 * to the core, whose reply callback writes plain JSON, an event stream or an empty 202, depending
 * on how the answers arrive. Session ids are signed rather than stored, so no table of them is
 * kept. Open GET streams sit in a list under a lock, shared by broadcasts, log messages and a
 * heartbeat timer that runs only while streams are there.
 */
#include "QvAgent/QvMcpServer.h"

#include "QvAgent/QvMcpCore.h"
#include "QvCore/QvCrypto.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvString.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvTimer.h"
#include "QvCore/QvUuid.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpRespone.h"
#include "QvHttpServer/QvHttpServer.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "QvHttpServer/QvHttpStream.h"

#include <cstdlib>
#include <exception>
#include <memory>

QV_META_DEFINE(QvMcpHttpHandler, QvHttpHandler);
QV_META_DEFINE(QvMcpServer, QvObject);

namespace {

// Lies in the range JSON-RPC 2.0 leaves to implementations (-32000 to -32099), next to
// kTransportError.
constexpr int kSessionNotFound = -32001;
constexpr size_t kSessionPart = 32; // hex digits of the nonce, and of its signature

// The wildcard origin only lets a browser read the answer; which origins are served at all is
// decided by admits().
void setCors(QvHttpRespone& r)
{
    r.setHeader("Access-Control-Allow-Origin", "*");
    r.setHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
    r.setHeader("Access-Control-Allow-Headers", "Content-Type, Accept, Mcp-Session-Id");
}

// The transport's own errors, in the member order the published transport writes them.
std::string transportErrorJson(int code, const std::string& message)
{
    // The message goes through writeJson to be quoted and escaped. The id is null because the
    // refusal is made without reading any request id from the body.
    return "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":" + std::to_string(code)
        + ",\"message\":" + QvMcpCore::writeJson(Json::Value(message)) + "},\"id\":null}";
}

// Carries the CORS headers too, since without them a page's script could not read the status or
// the error text.
QvHttpRespone transportError(int status, int code, const std::string& message)
{
    QvHttpRespone r;
    setCors(r);
    r.setStatusCode(status);
    r.setJson(transportErrorJson(code, message));
    return r;
}

// Compares digests, so that neither the bytes nor the length of a secret show in the time taken.
bool equalsInConstantTime(const std::string& a, const std::string& b)
{
    const QvByteArray x = QvCrypto::sha256(a.data(), a.size());
    const QvByteArray y = QvCrypto::sha256(b.data(), b.size());
    // A digest that could not be made counts as unequal; otherwise two empty results would compare
    // as a match.
    if (x.size() != 32 || y.size() != 32)
        return false;
    // Differences are gathered with OR and tested once at the end, so the loop runs all 32 rounds
    // wherever the first mismatch lies.
    unsigned char diff = 0;
    for (int i = 0; i < 32; ++i)
        diff |= static_cast<unsigned char>(x.constData()[i] ^ y.constData()[i]);
    return diff == 0;
}

std::string hexOf(const QvByteArray& bytes)
{
    const QvByteArray hex = bytes.toHex();
    return std::string(hex.constData(), size_t(hex.size()));
}

// Accepts digits with exactly three dots, such as 192.168.1.5. One letter is enough to fail, so a
// DNS name never counts as a numeric address in hostAllowed().
bool isIpv4Literal(const std::string& name)
{
    int dots = 0;
    for (char c : name) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

// State of one POST while its answer is written.
struct PostState
{
    // A guard instead of a plain pointer: the reply callback can outlive the connection, and the
    // guard then yields null.
    QvObjectPointer client;
    QvHttpRespone base;
    // Set once the first answer text has gone out, also when that was a complete JSON body; a
    // later answer then continues the event stream instead of writing a second head.
    bool streaming = false;
    bool ended = false;
};

} // namespace

QvMcpHttpHandler::QvMcpHttpHandler(QvMcpServer* server) : m_server(server) {}

// Ignores the request and the proposed limit: the server's own setting holds for each request on
// this route.
int64_t QvMcpHttpHandler::bodyCap(const QvHttpRequest&, int64_t) const { return m_server->maxBodyBytes(); }

void QvMcpHttpHandler::handle(QvHttpServerClient* client, const QvHttpRequest& request)
{
    QvHttpRespone base;
    setCors(base);
    const std::string& method = request.methodString();
    // Answered before the session check, as a preflight only asks what is allowed and carries no
    // session id.
    if (method == "OPTIONS") {
        base.setStatusCode(204);
        client->response(base.toByteArray());
        return;
    }
    if (method != "GET" && method != "POST") {
        base.setStatusCode(405);
        base.setHeader("Allow", "POST, GET, OPTIONS");
        base.setText("Method Not Allowed");
        client->response(base.toByteArray());
        return;
    }
    const std::string& session = request.header(QvMcpCore::kSessionHeader);
    // A missing header is accepted, because calls without a session are served too; only an id
    // that fails the signature check gets 404, which tells an MCP client to initialize again.
    if (!session.empty() && !m_server->isSession(session)) {
        client->response(transportError(404, kSessionNotFound, "Session not found").toByteArray());
        return;
    }
    if (method == "GET")
        openStream(client, request);
    else
        post(client, request, base);
}

void QvMcpHttpHandler::openStream(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (request.header("Accept").find("text/event-stream") == std::string::npos) {
        client->response(transportError(
            406, QvMcpCore::kTransportError, "Not Acceptable: GET /mcp requires Accept: text/event-stream")
                             .toByteArray());
        return;
    }
    auto* stream = new QvHttpStream(client);
    stream->setSSE(true);
    stream->setHeader("Access-Control-Allow-Origin", "*");
    stream->setHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
    stream->setHeader("Access-Control-Allow-Headers", "Content-Type, Accept, Mcp-Session-Id");
    stream->open();
    // A comment line in an event stream is ignored by clients, so it puts first bytes on the
    // connection without delivering an event.
    stream->comment(" connected");
    // The stream is registered without its session id, so a broadcast reaches every open stream,
    // whichever session opened it.
    m_server->addSseClient(stream);
    // With the server as context: a server being destroyed takes no more removals.
    QvMcpServer* server = m_server;
    connect(&client->destroyed, server, [server, stream](QvObject*) { server->removeSseClient(stream); });
}

// Hands the message to the core and turns its replies into one HTTP answer. A single final text
// becomes a JSON body; a first text that is not the last opens an event stream, with each text as
// one event; no text at all ends as 202. The callback may run during process() or long after this
// method has returned, so what it needs lives in the shared state.
void QvMcpHttpHandler::post(QvHttpServerClient* client, const QvHttpRequest& request, QvHttpRespone base)
{
    const QvByteArray& body = request.body();
    const std::string text(body.constData(), size_t(body.size()));
    std::string session = request.header(QvMcpCore::kSessionHeader);
    // The text search is a cheap filter that spares other messages a second parse, since process()
    // parses the text itself. The parse then confirms that "initialize" really is the method and
    // not a word in some argument. A batch is not an object and so opens no session here.
    if (session.empty() && text.find("\"initialize\"") != std::string::npos) {
        Json::Value message;
        if (QvMcpCore::parseJson(text, message) && message.isObject() && message["method"] == "initialize") {
            session = m_server->newSession();
            if (!session.empty())
                base.setHeader(QvMcpCore::kSessionHeader, session);
        }
    }
    // A call without a session belongs to its request alone.
    const bool ownScope = session.empty();
    // The prefixes keep the two kinds apart: the third sessionless request may get "r:3", which no
    // session scope beginning with "s:" can equal. Calls of one session share a scope across
    // POSTs, so a later POST can cancel an earlier one's call.
    const std::string scope = ownScope ? "r:" + std::to_string(++m_requestSerial) : "s:" + session;

    auto state = std::make_shared<PostState>();
    state->client = client->guardPointer();
    state->base = std::move(base);
    auto reply = [state](bool carried, const std::string& answer, bool last) {
        if (state->ended)
            return;
        // Marked before the client is looked up, so the message counts as ended even if nobody is
        // left to read the answer, and the disconnect handler below then cancels nothing.
        state->ended = last;
        auto* connection = static_cast<QvHttpServerClient*>(state->client.object());
        if (!connection)
            return; // the client went away: nothing to write
        if (carried && !state->streaming) {
            state->streaming = true;
            QvHttpRespone r = state->base;
            if (last) {
                r.setJson(answer);
                connection->response(r.toByteArray());
                return;
            }
            r.setHeader("Content-Type", "text/event-stream");
            r.setHeader("Cache-Control", "no-cache");
            r.setHeader("Connection", "close");
            // Asks a buffering proxy such as nginx to pass each event on at once.
            r.setHeader("X-Accel-Buffering", "no");
            connection->write(r.toHeadByteArray(0, false));
        }
        if (carried) {
            const std::string event = "data: " + answer + "\n\n";
            connection->write(event.data(), int(event.size()), last);
        } else if (state->streaming) {
            // Events have already gone out, so a last reply without text only closes the stream; a
            // status could no longer be sent.
            connection->sendFinished();
        } else {
            QvHttpRespone r = state->base;
            r.setStatusCode(202);
            connection->response(r.toByteArray());
        }
    };
    QvMcpCore* core = m_server->core();
    try {
        core->process(text, reply, scope);
    } catch (const std::exception& e) {
        qvError() << "QvMcpServer: 处理请求时抛异常(已转为内部错误响应):" << e.what();
        Json::Value error =
            QvMcpCore::makeError(Json::Value(), QvMcpCore::kInternalError, std::string("Internal error: ") + e.what());
        // Goes through the same callback, so it becomes a JSON body or the final event, whichever
        // fits what was already written, and is dropped if the message had already ended.
        reply(true, QvMcpCore::writeJson(error), true);
    }
    // A client without a session cancels by going away.
    if (ownScope && !state->ended)
        connect(&client->destroyed, core, [core, scope, state](QvObject*) {
            if (!state->ended)
                core->cancelScope(scope);
        });
}

QvMcpServer::QvMcpServer(QvObject* parent) : QvObject(parent), m_core(new QvMcpCore(this))
{
    // The signing key is drawn anew for each server object, so ids issued by an earlier one are no
    // longer recognised. Without a key newSession() returns an empty text and calls are scoped per
    // request.
    unsigned char key[32];
    if (QvUuid::generateRandomBytes(key, sizeof key))
        m_sessionKey.assign(reinterpret_cast<const char*>(key), sizeof key);
    else
        qvWarning() << "QvMcpServer: no random source, no sessions";
}

QvMcpServer::~QvMcpServer()
{
    {
        QvMutexLocker locker(&m_sseLock);
        m_sseClients.clear();
    }
    // The connections end first, while the core they may cancel calls in still stands.
    delete m_http;
    // From here on port() and isListening() report no server instead of reaching into a deleted
    // one.
    m_http = nullptr;
    m_handler = nullptr;
}

// May be called again: the HTTP server, its filter and the handler are created once and reused,
// while path and host are taken from the latest call. An empty path means "/mcp".
bool QvMcpServer::listenHttp(std::string host, int port, const std::string& path)
{
    m_path = path.empty() ? std::string("/mcp") : path;
    if (!m_http) {
        m_http = new QvHttpServer(this);
        m_http->setHeadFilter(
            [this](QvHttpServerClient*, const QvHttpRequest& request, int64_t& bodyCap, QvHttpRespone& answer) {
                if (!admits(request, answer))
                    return false;
                const std::string& length = request.header("Content-Length");
                // Judges by the declared length, so the refusal is a JSON-RPC error with the limit
                // in it. A body of exactly the limit passes, and a missing length is not judged
                // here.
                if (!length.empty() && std::strtoll(length.c_str(), nullptr, 10) > bodyCap) {
                    answer = transportError(413, QvMcpCore::kInvalidRequest,
                        "Request body too large: limit " + std::to_string(bodyCap) + " bytes");
                    return false;
                }
                return true;
            });
    }
    if (!m_handler)
        m_handler = new QvMcpHttpHandler(this);
    m_http->addRoute(m_path, m_handler);
    // Kept in lower case for hostAllowed(), which lowers the client's value as well, and set
    // before listening so that it is there for the first request.
    m_host = str_toLower(host);
    const bool ok = m_http->listen(host, port);
    if (ok)
        qvInfo().noquote() << "QvMcpServer(HTTP) listening on http://" + host + ":" + std::to_string(m_http->port());
    else
        qvError() << "QvMcpServer(HTTP) failed to listen on port" << port;
    return ok;
}

bool QvMcpServer::listenHttp(int port, const std::string& path) { return listenHttp("127.0.0.1", port, path); }

bool QvMcpServer::isListening() const { return m_http && m_http->isListening(); }

int QvMcpServer::port() const { return m_http ? m_http->port() : 0; }

void QvMcpServer::close()
{
    if (m_http)
        m_http->close();
}

bool QvMcpServer::processText(const std::string& text, Reply reply) { return m_core->process(text, std::move(reply)); }

// Decides whether a Host value, or the part of an Origin after "://", names this server. It splits
// off the port, requires it to match, and then tries the allow list, the loopback names and the
// listening host. With port 8080, "LocalHost:8080" passes, while "localhost" and "localhost:3000"
// fail.
bool QvMcpServer::hostAllowed(const std::string& hostPort) const
{
    std::string name = str_toLower(hostPort);
    std::string portText;
    // An IPv6 address holds colons itself, so the port is looked for only behind the bracket:
    // "[::1]:8080" gives the name "[::1]", brackets kept, and the port "8080".
    if (!name.empty() && name[0] == '[') {
        const size_t close = name.find(']');
        if (close == std::string::npos)
            return false;
        if (close + 1 < name.size()) {
            if (name[close + 1] != ':')
                return false;
            portText = name.substr(close + 2);
        }
        name.resize(close + 1);
    } else if (const size_t colon = name.find(':'); colon != std::string::npos) {
        portText = name.substr(colon + 1);
        name.resize(colon);
    }
    if (name.empty())
        return false;
    const std::string wanted = std::to_string(port());
    // A value without a port stands for 80, the HTTP default. This comes before the allow list, so
    // an entry there does not lift the port rule.
    if (portText.empty() ? wanted != "80" : portText != wanted)
        return false;
    for (const std::string& allowed : m_allowedHosts) {
        const std::string a = str_toLower(allowed);
        if (a == name || a == name + ":" + wanted)
            return true;
    }
    if (name == "localhost" || name == "127.0.0.1" || name == "[::1]")
        return true;
    // On every interface the server's address is whichever the client dialled, by number.
    const bool wildcard = m_host == "0.0.0.0" || m_host == "::" || m_host.empty();
    return name == m_host || (wildcard && (isIpv4Literal(name) || name[0] == '['));
}

// Checks host, then origin, then token, and fills the refusal only when returning false. Requests
// without an Origin, as non-browser clients send them, skip the second check.
bool QvMcpServer::admits(const QvHttpRequest& request, QvHttpRespone& refusal) const
{
    if (!hostAllowed(request.header("Host"))) {
        refusal = transportError(403, QvMcpCore::kTransportError, "Forbidden: Host not allowed");
        return false;
    }
    const std::string& origin = request.header("Origin");
    if (!origin.empty()) {
        const size_t scheme = origin.find("://");
        const std::string prefix = scheme == std::string::npos ? std::string() : str_toLower(origin.substr(0, scheme));
        // The prefix test must come first: for an origin without "://", such as "null", the prefix
        // is empty and the positions computed from scheme are never used. A slash after the host
        // is refused because an origin has no path.
        const bool allowed = (prefix == "http" || prefix == "https")
            && origin.find('/', scheme + 3) == std::string::npos && hostAllowed(origin.substr(scheme + 3));
        if (!allowed) {
            refusal = transportError(403, QvMcpCore::kTransportError, "Forbidden: Origin not allowed");
            return false;
        }
    }
    // A preflight never carries credentials; it learns nothing but the allowed methods.
    if (!m_token.empty() && request.methodString() != "OPTIONS") {
        const std::string& auth = request.header("Authorization");
        // More than 7 characters means that something follows "Bearer ". The scheme word is
        // compared without regard to case, the token exactly.
        const bool bearer = auth.size() > 7 && str_toLower(auth.substr(0, 7)) == "bearer ";
        if (!bearer || !equalsInConstantTime(auth.substr(7), m_token)) {
            refusal = transportError(401, QvMcpCore::kTransportError, "Unauthorized");
            refusal.setHeader("WWW-Authenticate", "Bearer");
            return false;
        }
    }
    return true;
}

// Builds an id as 32 hex digits of a 16-byte nonce followed by the first 32 hex digits of its
// HMAC, 64 in all. The HMAC is taken over the hex text, not the raw bytes, and isSession() must do
// the same. Empty when there is no key or no random data.
std::string QvMcpServer::newSession() const
{
    unsigned char nonce[kSessionPart / 2];
    if (m_sessionKey.empty() || !QvUuid::generateRandomBytes(nonce, sizeof nonce))
        return {};
    const std::string head = hexOf(QvByteArray(reinterpret_cast<const char*>(nonce), int(sizeof nonce)));
    const QvByteArray mac =
        QvCrypto::hmacSha256(m_sessionKey.data(), int(m_sessionKey.size()), head.data(), int(head.size()));
    return head + hexOf(mac).substr(0, kSessionPart);
}

// Signs the first half again and compares it with the second, so an id holds for as long as this
// server object keeps its key, with nothing to look up or expire.
bool QvMcpServer::isSession(const std::string& id) const
{
    if (m_sessionKey.empty() || id.size() != 2 * kSessionPart)
        return false;
    const std::string head = id.substr(0, kSessionPart);
    const QvByteArray mac =
        QvCrypto::hmacSha256(m_sessionKey.data(), int(m_sessionKey.size()), head.data(), int(head.size()));
    return equalsInConstantTime(id.substr(kSessionPart), hexOf(mac).substr(0, kSessionPart));
}

void QvMcpServer::addSseClient(QvHttpStream* stream)
{
    if (!stream)
        return;
    {
        QvMutexLocker locker(&m_sseLock);
        // The guard tells whether the stream still lives; the raw pointer beside it identifies the
        // entry on removal, when the guard may already be empty.
        m_sseClients.push_back({stream->guardPointer(), stream});
    }
    // The timer is started through runOnObject on the server rather than directly here; the guard
    // turns that into nothing if the server is gone by then.
    QvObjectPointer self = guardPointer();
    runOnObject(self, [self] {
        if (auto* server = static_cast<QvMcpServer*>(self.object()))
            server->ensureSseHeartbeatStarted();
    });
}

void QvMcpServer::removeSseClient(QvHttpStream* stream)
{
    QvMutexLocker locker(&m_sseLock);
    // Only compares addresses and never follows the pointer, so it also works for a stream that is
    // already destroyed.
    std::erase_if(m_sseClients, [stream](const SseClient& c) { return c.stream == stream; });
}

bool QvMcpServer::hasSseClients() const
{
    QvMutexLocker locker(&m_sseLock);
    return !m_sseClients.empty();
}

// Works on a copy so that the callback runs without the lock: it may write slowly, or add and
// remove streams, without blocking others or itself. Streams whose guard has gone empty are
// skipped.
void QvMcpServer::forEachSseClient(const std::function<void(QvHttpStream*)>& fn)
{
    std::vector<SseClient> copy;
    {
        QvMutexLocker locker(&m_sseLock);
        copy = m_sseClients;
    }
    for (const SseClient& c : copy)
        if (c.ref)
            fn(c.stream);
}

// A running heartbeat switches to the new interval at once, and zero or less stops it. A stopped
// one is not started here but when the next stream is added.
void QvMcpServer::setSseHeartbeatInterval(int ms)
{
    m_heartbeatInterval = ms;
    if (m_heartbeat && m_heartbeat->isActive()) {
        m_heartbeat->stop();
        if (ms > 0)
            m_heartbeat->start(ms);
    }
}

void QvMcpServer::ensureSseHeartbeatStarted()
{
    if (m_heartbeatInterval <= 0)
        return;
    if (!m_heartbeat) {
        m_heartbeat = new QvTimer(this);
        connect(&m_heartbeat->timeout, this, &QvMcpServer::heartbeatTick);
    }
    if (!m_heartbeat->isActive())
        m_heartbeat->start(m_heartbeatInterval);
}

void QvMcpServer::heartbeatTick()
{
    forEachSseClient([](QvHttpStream* stream) { stream->comment(" ping"); });
    // With the last stream gone the timer rests; addSseClient() starts it again.
    if (!hasSseClients() && m_heartbeat)
        m_heartbeat->stop();
}

void QvMcpServer::broadcastNotification(const std::string& json)
{
    if (json.empty())
        return;
    forEachSseClient([&json](QvHttpStream* stream) { stream->send(json); });
}

// Sends a log notification to the open GET streams, provided its level passes the one a client
// set. An empty level counts as "info" both in that test and in the message.
void QvMcpServer::logMessage(const std::string& level, const std::string& data)
{
    if (!m_core->logLevelAllows(level.empty() ? std::string("info") : level))
        return;
    Json::Value message(Json::objectValue);
    message["jsonrpc"] = "2.0";
    message["method"] = "notifications/message";
    message["params"]["level"] = level.empty() ? std::string("info") : level;
    message["params"]["logger"] = "QvMcpServer";
    message["params"]["data"] = data;
    broadcastNotification(QvMcpCore::writeJson(message));
}
