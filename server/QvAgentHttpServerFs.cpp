// The file routes: forwarded to an agent over the hub when a request names one, else run on the
// server's own machine inside the configured roots.

#include "QvCore/QvDebug.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvPlatform.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpRespone.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "binary/qvworker/QvAgentHubPacket.h"
#include "binary/qvworker/tool/QvFileOps.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"

#include <map>
#include <utility>

namespace {

// Answers the list, read, create, rename and delete requests for files. The handlers hand their
// arguments to fsRoute first: with an agent named, the request is forwarded through the hub or
// refused, and the handler ends there; without one, the path checks of localFsAllowed come next
// and then QvFileOps does the work. A forwarded request leaves an entry in pendingFs, keyed by
// request id, and the browser gets its answer later, from onHubFsRes when the agent replies or
// from reapStuckFs once the deadline has passed.
constexpr int64_t kRemoteReadMax = 163840;
// A local read may return 1 MiB, while a forwarded one asks the agent for at most 160 KiB.
constexpr int64_t kLocalReadMax = 1048576;

Json::Value errorJson(const std::string& text)
{
    Json::Value out(Json::objectValue);
    out["error"] = text;
    return out;
}

QvHttpRespone fileRespone(const std::string& content, int64_t size, int64_t mtime, bool truncated)
{
    QvHttpRespone respone;
    respone.setStatusCode(200);
    respone.setContentType("application/octet-stream");
    respone.setHeader("Cache-Control", "no-store");
    respone.setHeader("X-File-Size", std::to_string(size));
    respone.setHeader("X-File-Mtime", std::to_string(mtime));
    if (truncated)
        respone.setHeader("X-File-Truncated", "1");
    respone.setBody(QvByteArray(content.data(), static_cast<int>(content.size())));
    qvServerSecurityHeaders(respone);
    return respone;
}

// The body as an object and its members `keys` as text (null or absent: empty; numbers and
// booleans written out); false, answered 400, for another body or a member that is an array or
// an object, which names no path.
bool fsBody(QvHttpServerClient* client, const QvHttpRequest& request, std::initializer_list<const char*> keys,
    Json::Value& body, std::map<std::string, std::string>& text)
{
    const QvByteArray& bytes = request.body();
    if (!parseJsonText(std::string(bytes.constData(), static_cast<size_t>(bytes.size())), body) || !body.isObject()) {
        respondJson(client, request, 400, Json::Value("body 必须是 JSON 对象"));
        return false;
    }
    for (const char* key : keys) {
        // This find takes the start and end of the key, so the length is worked out from the C
        // string.
        const Json::Value* value = body.find(key, key + std::char_traits<char>::length(key));
        // Creating the entry before the null check gives every listed key a text, empty when the
        // member is absent.
        std::string& out = text[key];
        if (!value || value->isNull())
            continue;
        if (value->isArray() || value->isObject()) {
            respondJson(client, request, 400, Json::Value(std::string(key) + " 必须是文本"));
            return false;
        }
        // A number is accepted as a name: 12 becomes the text "12". The conversion goes into text
        // alone; body keeps the member as it was sent, and that is what an agent receives.
        out = value->isString() ? value->asString() : toJsonLine(*value);
    }
    return true;
}

} // namespace

// Resolves the path first, so the comparisons work on the real location and not on the spelling
// the request used. An empty path stands for the current directory. On refusal the 403 is already
// sent, so a caller must return without answering again.
bool QvAgentHttpServer::localFsAllowed(
    QvHttpServerClient* client, const QvHttpRequest& request, const std::string& path)
{
    const std::string resolved = QvFileInfo::resolvedPath(path.empty() ? QvDir::currentPath() : path);
    // Access starts out refused and one matching root is enough to grant it, so an empty fsRoots
    // refuses every path. The checks after the loop can take the grant away but not give it back.
    bool allowed = false;
    for (const std::string& root : config.fsRoots)
        allowed = allowed || QvFileInfo::isInsideRoot(resolved, root);
    // The server's own secrets stay out of reach even under an allowed root.
    for (const std::string& secret : {config.configFile, config.sslKey})
        allowed = allowed && !(!secret.empty() && resolved == QvFileInfo::resolvedPath(secret));
    // The data directory is refused even when a configured root contains it.
    allowed = allowed && !QvFileInfo::isInsideRoot(resolved, dataDir());
    if (!allowed)
        respondJson(client, request, 403, Json::Value("不在允许访问的本机目录内: " + path));
    return allowed;
}

void QvAgentHttpServer::onApiFs(QvHttpServerClient* client, const QvHttpRequest& request)
{
    SlowReqGuard guard(m_clock, "api/fs");
    const std::string& path = request.queryParam("path");
    Json::Value body(Json::objectValue);
    body["path"] = path;
    body["defaultDir"] = "";
    // A nonzero route means the answer was sent or is pending, so the local check is skipped and
    // nothing more may be sent here.
    if (fsRoute(client, request, request.queryParam("agentId"), "list", body, "json") != 0
        || !localFsAllowed(client, request, path))
        return;
    std::string error;
    const Json::Value listing = QvFileOps::list(path, "", error);
    if (listing.isNull())
        respondJson(client, request, 404, Json::Value(error));
    else
        respondJson(client, request, 200, listing);
}

void QvAgentHttpServer::onApiFsRaw(QvHttpServerClient* client, const QvHttpRequest& request)
{
    SlowReqGuard guard(m_clock, "api/fs/raw");
    const std::string& path = request.queryParam("path");
    Json::Value body(Json::objectValue);
    body["path"] = path;
    body["maxBytes"] = Json::Int64(kRemoteReadMax);
    if (fsRoute(client, request, request.queryParam("agentId"), "read", body, "raw") != 0
        || !localFsAllowed(client, request, path))
        return;
    std::string content, error;
    int64_t size = 0, mtime = 0;
    bool truncated = false;
    // The path goes to QvFileOps as the request gave it; the resolved form served the permission
    // check.
    if (!QvFileOps::readFile(path, kLocalReadMax, content, size, mtime, truncated, error)) {
        respondJson(client, request, 404, Json::Value(error));
        return;
    }
    client->response(fileRespone(content, size, mtime, truncated), request);
}

void QvAgentHttpServer::onApiFsCreate(QvHttpServerClient* client, const QvHttpRequest& request)
{
    SlowReqGuard guard(m_clock, "api/fs/create");
    Json::Value body;
    std::map<std::string, std::string> text;
    // The order matters: fsBody fills text before agentId is read from it, and the local checks
    // run after fsRoute has found no agent. Whichever step stops the chain has dealt with the
    // answer itself. Both root and dir must pass.
    if (!fsBody(client, request, {"agentId", "root", "dir", "name", "kind"}, body, text)
        || fsRoute(client, request, text["agentId"], "create", body, "json") != 0
        || !localFsAllowed(client, request, text["root"]) || !localFsAllowed(client, request, text["dir"]))
        return;
    // Any kind other than "file", a missing one included, creates a directory, and the answer
    // reports the kind chosen here.
    const bool isFile = text["kind"] == "file";
    std::string newPath, error;
    if (!QvFileOps::create(text["root"], text["dir"], text["name"], !isFile, newPath, error)) {
        respondJson(client, request, 400, Json::Value(error));
        return;
    }
    Json::Value out(Json::objectValue);
    out["ok"] = true;
    out["path"] = newPath;
    out["kind"] = isFile ? "file" : "dir";
    respondJson(client, request, 200, out);
}

void QvAgentHttpServer::onApiFsRename(QvHttpServerClient* client, const QvHttpRequest& request)
{
    SlowReqGuard guard(m_clock, "api/fs/rename");
    Json::Value body;
    std::map<std::string, std::string> text;
    if (!fsBody(client, request, {"agentId", "root", "path", "name"}, body, text)
        || fsRoute(client, request, text["agentId"], "rename", body, "json") != 0
        || !localFsAllowed(client, request, text["root"]) || !localFsAllowed(client, request, text["path"]))
        return;
    std::string newPath, error;
    if (!QvFileOps::renamePath(text["root"], text["path"], text["name"], newPath, error)) {
        respondJson(client, request, 400, Json::Value(error));
        return;
    }
    Json::Value out(Json::objectValue);
    out["ok"] = true;
    out["path"] = newPath;
    respondJson(client, request, 200, out);
}

void QvAgentHttpServer::onApiFsDelete(QvHttpServerClient* client, const QvHttpRequest& request)
{
    SlowReqGuard guard(m_clock, "api/fs/delete");
    Json::Value body;
    std::map<std::string, std::string> text;
    if (!fsBody(client, request, {"agentId", "root", "path"}, body, text)
        || fsRoute(client, request, text["agentId"], "delete", body, "json") != 0
        || !localFsAllowed(client, request, text["root"]) || !localFsAllowed(client, request, text["path"]))
        return;
    std::string error;
    if (!QvFileOps::remove(text["root"], text["path"], error)) {
        respondJson(client, request, 400, Json::Value(error));
        return;
    }
    Json::Value out(Json::objectValue);
    out["ok"] = true;
    respondJson(client, request, 200, out);
}

// Returns 0 when no agent is named and the caller should work locally, 1 when the request was
// forwarded and the answer comes later, 2 when a 503 was sent. Callers go on only after 0.
int QvAgentHttpServer::fsRoute(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& agentId,
    const std::string& op, const Json::Value& args, const std::string& mode)
{
    if (agentId.empty())
        return 0;
    if (!hub || hub->connOf(agentId) == 0) {
        respondJson(client, request, 503, Json::Value("agent 不在线: " + agentId));
        return 2;
    }
    std::string err;
    if (fsForward(agentId, op, args, client, mode, err, request.header("Accept-Encoding")))
        return 1;
    respondJson(client, request, 503, Json::Value(err));
    return 2;
}

// Registers the request and sends it without waiting for the result. On false, err holds the
// reason, nothing was registered, and the caller still owes the client an answer.
bool QvAgentHttpServer::fsForward(const std::string& agentId, const std::string& op, const Json::Value& args,
    QvHttpServerClient* client, const std::string& mode, std::string& err, const std::string& acceptEncoding)
{
    err.clear();
    const uint64_t conn = hub ? hub->connOf(agentId) : 0;
    if (conn == 0 || !hub->isListening()) {
        err = "没有在线的 agent: " + agentId;
        return false;
    }
    const int64_t now = m_clock.monotonicMs();
    QvHubPackFsReq pack;
    // The counter keeps ids distinct within the same millisecond: the third request, at clock
    // value 5000, becomes "fs3-5000".
    pack.reqId = "fs" + std::to_string(++fsSeq) + "-" + std::to_string(now);
    pack.op = op;
    pack.body = hubPackJsonText(args);
    // The entry is stored before the packet goes out, so a reply finds it. It keeps the accepted
    // encoding because the request itself is not stored for the later answer.
    pendingFs[pack.reqId] = PendingFs{agentId, client, mode, now + kFsDeadlineMs, acceptEncoding};
    // A client can vanish while the agent works. Its pointer is cleared in all its entries, and
    // the entries stay until a reply or the deadline removes them.
    if (client)
        connect(&client->destroyed, this, [this](QvObject* gone) {
            for (auto& entry : pendingFs)
                if (entry.second.client == gone)
                    entry.second.client = nullptr;
        });
    qvInfo().noquote().nospace() << "远端文件操作: " << op << " -> " << agentId << "  req=" << pack.reqId;
    hub->sendPack(conn, pack);
    return true;
}

void QvAgentHttpServer::onHubFsRes(uint64_t conn, const QvHubPackFsRes& result)
{
    auto it = pendingFs.find(result.reqId);
    // A reply that arrives after reapStuckFs has answered 504 finds no entry and is dropped.
    if (it == pendingFs.end())
        return;
    // The reply counts only if its connection belongs to the agent that was asked. Otherwise the
    // entry stays, still open to the right agent's reply or the deadline.
    const QvCliServerOnlineAgent* agent = hub->agentOf(conn);
    if (!agent || agent->agentId != it->second.agentId)
        return;
    // Copied because the erase invalidates the iterator while the fields are still needed below.
    const PendingFs entry = it->second;
    pendingFs.erase(it);
    if (!entry.client)
        return;
    std::string data;
    // Decoding comes before the ok check, so undecodable data gives 502 even when the agent also
    // reported a failure.
    if (!hubPackZipDecode(result.data, result.enc, data)) {
        respondJsonAsync(entry.client, 502, errorJson("cli 返回的文件内容解压失败"), entry.acceptEncoding);
        return;
    }
    if (!result.ok) {
        respondJsonAsync(entry.client, 404, errorJson(result.error.empty() ? "远端文件操作失败" : result.error),
            entry.acceptEncoding);
        return;
    }
    if (entry.mode == "raw") {
        QvHttpRespone respone = fileRespone(data, result.size, result.mtime, result.truncated);
        entry.client->response(std::move(respone), entry.acceptEncoding);
        return;
    }
    // Parsing the listing or result here turns malformed text from the agent into a 502 instead of
    // passing it on as a success.
    Json::Value value;
    if (parseJsonText(data, value))
        respondJsonAsync(entry.client, 200, value, entry.acceptEncoding);
    else
        respondJsonAsync(entry.client, 502, errorJson("cli 返回的文件结果不是合法 JSON"), entry.acceptEncoding);
}

// Answers 504 for forwarded requests whose deadline has passed. The comparison is strict: a
// deadline of 9000 expires at 9001, not at 9000, and a deadline of 0 does not expire.
void QvAgentHttpServer::reapStuckFs()
{
    if (pendingFs.empty())
        return;
    const int64_t now = m_clock.monotonicMs();
    // Ids are gathered first because erasing an entry inside the range loop would invalidate its
    // iterator.
    std::vector<std::string> expired;
    for (const auto& entry : pendingFs)
        if (entry.second.deadlineMs > 0 && entry.second.deadlineMs < now)
            expired.push_back(entry.first);
    for (const std::string& id : expired) {
        const PendingFs entry = pendingFs[id];
        pendingFs.erase(id);
        if (entry.client)
            respondJsonAsync(
                entry.client, 504, errorJson("远端 agent 响应超时(可能正在跑任务或已掉线)"), entry.acceptEncoding);
    }
}
