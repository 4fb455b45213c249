// The page event stream every open page keeps, its broadcasts and their role rules, the closing
// of streams whose session ended, and the keep-alive tick of every event stream.

#include "QvCore/QvDebug.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpRespone.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "QvNet/QvNetObject.h"
#include "server/QvAgentAuth.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"

#include <algorithm>
#include <cstdio>

namespace {

// Decides who receives the agent lists and page events; other members' streams carry only the
// hello, the keep-alives and the closing notice from this code.
bool isAdminRole(const std::string& role) { return role == "admin" || role == "superadmin"; }

// What every stream of an ended session hears last.
std::string sessionRevokedChunk()
{
    Json::Value revoked(Json::objectValue);
    revoked["reason"] = "revoked";
    revoked["message"] = "账号在别处登录, 当前会话已失效";
    return sseChunk(makeSseFrame("session_revoked", toJsonLine(revoked)));
}

} // namespace

// Builds one server-sent event. Without a name the event line is left out, and a browser then
// delivers it as a plain "message" event.
std::string makeSseFrame(const std::string& name, const std::string& payload)
{
    std::string frame;
    frame.reserve(name.size() + payload.size() + 16);
    if (!name.empty())
        frame.append("event: ").append(name).append("\n");
    frame.append("data: ");
    // Only the payload is cleaned, from this offset on. A line feed in it would end the data
    // field, and an empty line would end the event early. In JSON text such breaks stand between
    // tokens, so a blank does the same.
    const size_t start = frame.size();
    frame.append(payload);
    std::replace_if(
        frame.begin() + std::ptrdiff_t(start), frame.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    frame.append("\n\n");
    return frame;
}

// Wraps text as one piece of a chunked HTTP body: the length in hex, the text, and a line end
// after each. A text of 26 bytes starts with "1a". An empty text would produce the zero chunk that
// ends the body, so a stream that goes on must not pass one.
std::string sseChunk(const std::string& text)
{
    char size[16];
    std::snprintf(size, sizeof size, "%x\r\n", unsigned(uint32_t(text.size())));
    std::string chunk(size);
    chunk.reserve(chunk.size() + text.size() + 2);
    chunk.append(text).append("\r\n");
    return chunk;
}

void writeSseHead(QvHttpServerClient* client)
{
    QvHttpRespone head;
    head.setStatusCode(200);
    head.setContentType("text/event-stream");
    head.setHeader("Cache-Control", "no-cache");
    head.setHeader("Connection", "keep-alive");
    // Asks a reverse proxy that honours this header to pass events on at once and not to collect
    // them.
    head.setHeader("X-Accel-Buffering", "no");
    // From here on everything written to the client has to go through sseChunk, or the browser
    // loses track of the body.
    head.setHeader("Transfer-Encoding", "chunked");
    qvServerSecurityHeaders(head);
    client->write(head.toHeadByteArray(0, false), false);
}

void writeSsePiece(QvHttpServerClient* client, const std::string& bytes, bool last)
{
    client->write(bytes.data(), int(bytes.size()), last);
}

void QvAgentHttpServer::openPageStream(QvHttpServerClient* client, const QvHttpRequest& request)
{
    // The head must be the first thing written, before the stream joins pageStreams, where a
    // broadcast could reach it.
    writeSseHead(client);

    const QvChatSession session = sessionOf(request);
    // Only the hash of the token is kept. kickStalePageStreams looks the session up by it, and
    // moveStreamSessions changes it when the token does.
    const std::string token = sessionTokenOf(request);
    pageStreams.push_back(
        PageStream{client, session.userId, session.role, token.empty() ? "" : qvAuthHashToken(token)});
    // Drops the entry when the client goes away, so that pageStreams does not keep a dangling
    // pointer.
    connect(&client->destroyed, this, [this, client](QvObject*) { removePageStream(client); });

    Json::Value hello(Json::objectValue);
    hello["kind"] = "hello";
    hello["at"] = Json::Int64(m_clock.wallMs());
    // Members who are not administrators get an empty list here, in line with the role rule of the
    // broadcasts.
    hello["agents"] =
        session.valid && isAdminRole(session.role) && hub ? hub->onlineAgentsJson() : Json::Value(Json::arrayValue);
    writeSsePiece(client, sseChunk(makeSseFrame("hello", toJsonLine(hello))));
    // A stream whose reader stopped is closed: it would pin memory with every event, and the
    // page reconnects.
    client->markStream();
}

void QvAgentHttpServer::onApiEvents(QvHttpServerClient* client, const QvHttpRequest& request)
{
    openPageStream(client, request);
}

void QvAgentHttpServer::removePageStream(QvHttpServerClient* client)
{
    pageStreams.erase(std::remove_if(pageStreams.begin(), pageStreams.end(),
                          [client](const PageStream& stream) { return stream.client == client; }),
        pageStreams.end());
}

void QvAgentHttpServer::writeToAdminStreams(const std::string& chunk)
{
    // The receivers are gathered first, so the writing loop does not run over pageStreams, which
    // removePageStream shrinks when a client is destroyed.
    std::vector<QvHttpServerClient*> receivers;
    for (const PageStream& stream : pageStreams)
        if (stream.client && isAdminRole(stream.role))
            receivers.push_back(stream.client);
    QvNetObject::HeldRequests held;
    for (QvHttpServerClient* client : receivers)
        writeSsePiece(client, chunk);
}

void QvAgentHttpServer::broadcastPageEvent(const std::string& name, const Json::Value& data)
{
    if (pageStreams.empty())
        return;
    writeToAdminStreams(sseChunk(makeSseFrame(name, toJsonLine(data))));
}

void QvAgentHttpServer::broadcastAgentEvent()
{
    if (pageStreams.empty() || !hub)
        return;
    Json::Value event(Json::objectValue);
    event["kind"] = "agents";
    // The list and its frame are built once and the same bytes go to every receiver.
    event["agents"] = hub->onlineAgentsJson();
    writeToAdminStreams(sseChunk(makeSseFrame("agents", toJsonLine(event))));
}

void QvAgentHttpServer::kickStalePageStreams()
{
    // Task streams are checked first, before the early return, because they can be open while no
    // page stream is.
    kickStaleTaskStreams();
    if (pageStreams.empty() || !chatStore)
        return;
    const std::string chunk = sessionRevokedChunk();
    // A copy, because removePageStream changes the vector inside the loop.
    const std::vector<PageStream> streams = pageStreams;
    for (const PageStream& stream : streams) {
        if (!stream.client)
            continue;
        QvChatUser user;
        if (!stream.tokenHash.empty() && chatStore->findSessionUser(stream.tokenHash, user))
            continue;
        // The notice is written while the client still exists. The entry is then removed at once,
        // so no later broadcast writes to a client waiting for deletion.
        writeSsePiece(stream.client, chunk);
        removePageStream(stream.client);
        stream.client->deleteLater();
        qvInfo().noquote().nospace() << "会话失效, 关闭网页长连: user=" << stream.userId;
    }
}

void QvAgentHttpServer::kickStaleTaskStreams()
{
    if (taskStreams.empty() || !chatStore || !hub)
        return;
    const std::map<std::string, std::vector<QvHttpServerClient*>> streams = taskStreams;
    // A task stream stays only while its task still has a record and its session may see that
    // task. This also catches a user who is still logged in but has lost access.
    for (const auto& [taskId, clients] : streams) {
        const QvAgentTaskRecord* record = hub->taskRecords.findTask(taskId);
        for (QvHttpServerClient* client : clients) {
            auto found = taskStreamSessions.find(client);
            const StreamSession opened = found == taskStreamSessions.end() ? StreamSession() : found->second;
            const QvChatSession session = sessionOfTokenHash(opened.tokenHash);
            if (record && maySeeTask(session, *record))
                continue;
            // The revoked notice goes out only when the session itself has ended. With a valid
            // session the stream is closed without it, so the page is not told that its login is
            // gone.
            endTaskStream(client, session.valid ? std::string() : sessionRevokedChunk());
            removeTaskStream(client);
            qvInfo().noquote().nospace() << (session.valid ? "会话无权再看该任务" : "会话失效")
                                         << ", 关闭任务长连: task=" << taskId << " user=" << opened.userId;
        }
    }
}

// When a session gets a new token, its open streams are moved to the new hash. This has to happen
// before the next check for stale streams, which would find no session under the old hash and
// close them.
void QvAgentHttpServer::moveStreamSessions(const std::string& oldTokenHash, const std::string& newTokenHash)
{
    for (PageStream& stream : pageStreams)
        if (stream.tokenHash == oldTokenHash)
            stream.tokenHash = newTokenHash;
    for (auto& entry : taskStreamSessions)
        if (entry.second.tokenHash == oldTokenHash)
            entry.second.tokenHash = newTokenHash;
}

void QvAgentHttpServer::keepAliveTick()
{
    // A line that starts with a colon is a comment in an event stream: browsers ignore it, yet it
    // keeps the connection from looking idle.
    const std::string chunk = sseChunk(": keepalive\n\n");
    const std::map<std::string, std::vector<QvHttpServerClient*>> tasks = taskStreams;
    for (const auto& entry : tasks)
        for (QvHttpServerClient* client : entry.second)
            writeSsePiece(client, chunk);
    const std::vector<PageStream> pages = pageStreams;
    for (const PageStream& stream : pages)
        if (stream.client)
            writeSsePiece(stream.client, chunk);
    // The tick also sends the agent list afresh, which brings pages up to date on changes that
    // caused no event of their own. Ended sessions are then closed, for page streams and task
    // streams alike.
    broadcastAgentEvent();
    kickStalePageStreams();
}
