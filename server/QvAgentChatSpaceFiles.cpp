// The chat file spaces: where each lies below the hub's file-transfer root, how a relative path
// is confined to one, the bases of links to their files, and the five routes of the file API.
// Every path is checked twice: lexically (no "..", inside the space) and with its links
// resolved, so that a link inside a space cannot lead a listing or a write out of it.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "QvHttpServer/QvHttpUploadDir.h"
#include "QvJson/QvJsonWrite.h"
#include "QvNet/QvNetFileTrans.h"
#include "binary/qvworker/tool/QvCodeTools.h"
#include "binary/qvworker/tool/QvFileOps.h"
#include "server/QvAgentChatFileAnswer.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"
#include "server/QvAuthWorkers.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxUploadBase64 = 25165824;
const char* const kNoSpaceRoot = "群文件空间未启用(server 没有数据目录)";
const char* const kBadBody = "body 必须是 JSON 对象";
const char* const kBadDir = "dir 非法(只能是群空间内的相对路径)";
const char* const kBadPath = "path 非法(只能是群空间内的相对路径)";
const char* const kBadName = "文件名不合法(不能带路径分隔符, 也不能是 . / ..)";
const char* const kImagesDir = ".images";

bool validName(const std::string& name) { return QvFileOps::validEntryName(name) && !qvChatHasControlByte(name); }

std::string transferRootOf(const QvAgentCliServer* hub)
{
    return hub && hub->fileTransfer() ? hub->fileTransfer()->rootDir() : std::string();
}

// The path relative to the space root; empty for the root itself.
std::string relativeTo(const std::string& root, const std::string& path)
{
    return path.size() > root.size() ? path.substr(root.size() + 1) : std::string();
}

// The lexical confinement of rel to a space whose directory resolves inside the transfer root;
// the entry itself may be a link (rename and delete act on it, never through it).
std::string spaceEntry(const QvAgentHttpServer& server, const std::string& id, const std::string& rel)
{
    const std::string root = server.chatSpaceRoot(id);
    if (root.empty() || qvChatHasControlByte(rel)
        || !QvFileInfo::isInsideRoot(root, transferRootOf(server.hubServer())))
        return std::string();
    std::string rest = str_trimmed(rel);
    rest.erase(0, rest.find_first_not_of("/\\"));
    if (rest.find("..") != std::string::npos)
        return std::string();
    std::replace(rest.begin(), rest.end(), '\\', '/');
    const std::string path = codeNormalizePath(rest.empty() ? root : root + "/" + rest);
    return QvFileOps::pathInRoot(root, path) ? path : std::string();
}

void respondSpaceError(QvHttpServerClient* client, const QvHttpRequest& request, int status, const std::string& text)
{
    respondJson(client, request, status, Json::Value(text));
}

// The access rule and the space root, which every route checks first; false when it answered.
bool admitSpace(const QvAgentHttpServer& server, QvHttpServerClient* client, const QvHttpRequest& request,
    const std::string& id, const char* refusal, std::string& root)
{
    std::string spaceId;
    if (!server.chatCanSeeSpace(server.sessionOf(request), id, spaceId)) {
        respondSpaceError(client, request, 403, refusal);
        return false;
    }
    root = server.chatSpaceRoot(id);
    if (root.empty()) {
        respondSpaceError(client, request, 500, kNoSpaceRoot);
        return false;
    }
    return true;
}

// One call of a POST route: its body members as texts, admitted to its space.
struct SpaceCall
{
    std::string id;
    std::string root;
    std::map<std::string, std::string> member;
};

// Reads the members of a parsed body and admits the call to its space; false when it answered.
bool admitSpaceCall(const QvAgentHttpServer& server, QvHttpServerClient* client, const QvHttpRequest& request,
    const Json::Value& body, std::initializer_list<const char*> members, const char* refusal, SpaceCall& call)
{
    QvRequestReader reader(body);
    call.id = reader.text("channelId");
    for (const char* name : members)
        call.member[name] = reader.text(name);
    if (reader.refused(client, request) || !admitSpace(server, client, request, call.id, refusal, call.root))
        return false;
    if (qvChatHasControlByte(call.member["name"])) {
        respondSpaceError(client, request, 400, kBadName);
        return false;
    }
    return true;
}

bool openSpaceCall(const QvAgentHttpServer& server, QvHttpServerClient* client, const QvHttpRequest& request,
    std::initializer_list<const char*> members, const char* refusal, SpaceCall& call)
{
    const QvByteArray& bytes = request.body();
    Json::Value body;
    if (!parseJsonText(std::string(bytes.constData(), static_cast<size_t>(bytes.size())), body) || !body.isObject()) {
        respondSpaceError(client, request, 400, kBadBody);
        return false;
    }
    return admitSpaceCall(server, client, request, body, members, refusal, call);
}

// An upload's body as a worker read it: its members, with the Base64 text of "data" taken out
// when it is one, so the main thread never holds a copy of it.
struct UploadBody
{
    Json::Value members; // not an object when the body is no JSON object
    std::string data;
};

UploadBody readUploadBody(QvByteArray bytes)
{
    UploadBody upload;
    std::string text(bytes.constData(), static_cast<size_t>(bytes.size()));
    QvByteArray().swap(bytes);
    if (!parseJsonText(text, upload.members) || !upload.members.isObject())
        upload.members = Json::Value();
    else if (upload.members.isMember("data") && upload.members["data"].isString()) {
        upload.data = upload.members["data"].asString();
        upload.members["data"] = "";
    }
    return upload;
}

// The answer of a create or a rename: the new path relative to the space, or the reason.
void respondChanged(QvHttpServerClient* client, const QvHttpRequest& request, bool done, const std::string& error,
    const std::string& root, const std::string& newPath)
{
    if (!done) {
        respondSpaceError(client, request, 400, error);
        return;
    }
    Json::Value body;
    body["ok"] = true;
    body["path"] = relativeTo(root, newPath);
    respondJson(client, request, 200, body);
}

// The entry that "path" names, itself not resolved; the space root is refused. Empty when it answered.
std::string entryOf(
    const QvAgentHttpServer& server, QvHttpServerClient* client, const QvHttpRequest& request, const SpaceCall& call)
{
    const std::string abs = spaceEntry(server, call.id, call.member.at("path"));
    if (abs.empty() || abs == call.root) {
        respondSpaceError(client, request, 400, kBadPath);
        return std::string();
    }
    return abs;
}

// The listed directories or files as the JSON writer puts them: members in name order, a file
// with its size and time; each path relative to the space.
void appendEntries(std::string& out, const std::vector<QvFileInfo>& entries, const std::string& dir, bool files)
{
    std::string path = dir.empty() ? std::string() : dir + "/";
    const size_t base = path.size();
    out += '[';
    for (const QvFileInfo& entry : entries) {
        if (entry.isDir() == files)
            continue;
        const std::string name = QvFileOps::entryName(entry);
        path.resize(base);
        path += name;
        if (out.back() != '[')
            out += ',';
        out += '{';
        if (files) {
            out += "\"mtime\":";
            out += std::to_string(entry.lastModified());
            out += ',';
        }
        out += "\"name\":";
        qvJsonAppendQuoted(out, name);
        out += ",\"path\":";
        qvJsonAppendQuoted(out, path);
        if (files) {
            out += ",\"size\":";
            out += std::to_string(entry.size());
        }
        out += '}';
    }
    out += ']';
}

} // namespace

std::string QvAgentHttpServer::chatSpaceRoot(const std::string& id) const
{
    const std::string transferRoot = transferRootOf(hub.get());
    if (transferRoot.empty() || !qvChatIdText(id))
        return std::string();
    std::string root = codeNormalizePath(transferRoot + "/" + id);
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

std::string QvAgentHttpServer::chatSpaceAbs(const std::string& id, const std::string& rel) const
{
    const std::string path = spaceEntry(*this, id, rel);
    return !path.empty() && QvFileInfo::isInsideRoot(path, chatSpaceRoot(id)) ? path : std::string();
}

std::string QvAgentHttpServer::chatSpaceRemoteBase() const { return "default/"; }

std::string QvAgentHttpServer::chatSpaceDownloadBase(const std::string& id, const std::string& base) const
{
    return base + "/space/" + id + "/";
}

std::string QvAgentHttpServer::chatPublicBase(const QvHttpRequest& request) const
{
    if (!config.publicBase.empty())
        return config.publicBase;
    const std::string& host = request.header("Host");
    if (host.empty())
        return std::string();
    std::string scheme = config.sslEnabled ? "https" : "http";
    if (fromTrustedProxy(request)) {
        std::string proto = request.header("X-Forwarded-Proto");
        proto = proto.substr(0, proto.find(','));
        const size_t first = proto.find_first_not_of(" \t");
        proto =
            first == std::string::npos ? std::string() : proto.substr(first, proto.find_last_not_of(" \t") + 1 - first);
        if (proto == "http" || proto == "https")
            scheme = proto;
    }
    return scheme + "://" + host;
}

namespace {

// Stores bytes as the file `name` of the directory abs of the space at root, made when missing
// (chatSaveSpaceFile); touches nothing but the file system, so a worker may run it.
std::string storeSpaceFile(const std::string& root, const std::string& abs, const std::string& name,
    const QvByteArray& bytes, int& status, std::string& error)
{
    status = 400;
    if (!validName(name)) {
        error = kBadName;
        return std::string();
    }
    if (!QvFileInfo(abs).isDir() && !QvDir().mkpath(abs)) {
        error = "创建目录失败: " + relativeTo(root, abs);
        return std::string();
    }
    const std::string target = codeNormalizePath(abs + "/" + name);
    // Made above or already there: only now can its links be resolved to the end.
    if (!QvFileOps::pathInRoot(root, target) || !QvFileInfo::isInsideRoot(abs, root)) {
        error = "目标路径越界";
        return std::string();
    }
    const QvFileInfo existing(target, QvFileInfo::NoFollowLinks);
    if (existing.isDir()) {
        error = "同名目录已存在: " + name;
        return std::string();
    }
    // Written beside the target, then renamed over it: a failed write leaves the former file as it
    // was, a link under the name is replaced rather than followed, and a hard link's other names
    // keep their content.
    QvHttpUploadDir space(abs);
    int fd = -1;
    const std::string part = space.open() ? space.claim(".qvupload.part",
                                 [&](const std::string& candidate) {
                                     fd = space.create(candidate);
                                     return fd < 0 ? errno : 0;
                                 })
                                          : std::string();
    if (part.empty()) {
        error = "写文件失败(权限?): " + name;
        return std::string();
    }
    const bool written = QvHttpUploadDir::writeAll(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    const int writeFailure = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        const int failure = written ? errno : writeFailure;
        space.remove(part);
        // No room on the server is no fault of the request.
        if (failure == ENOSPC || failure == EDQUOT) {
            status = 500;
            error = qvServerFailureText(qvDiskFullText(), name);
        } else {
            error = "写入不完整: " + name;
        }
        return std::string();
    }
    if (space.renameReplace(part, name) != 0) {
        space.remove(part);
        error = "写文件失败(权限?): " + name;
        return std::string();
    }
    status = 200;
    error.clear();
    return relativeTo(root, target);
}

// What a worker made of an upload's text, for the answer.
struct StoredUpload
{
    std::string path; // relative to the space root; empty on failure
    int status = 400;
    std::string error;
    int64_t size = 0;
};

} // namespace

std::string QvAgentHttpServer::chatSaveSpaceFile(const std::string& id, const std::string& dir, const std::string& name,
    const QvByteArray& bytes, int& status, std::string& error) const
{
    status = 400;
    const std::string root = chatSpaceRoot(id);
    if (root.empty()) {
        status = 500;
        error = kNoSpaceRoot;
        return std::string();
    }
    const std::string abs = chatSpaceAbs(id, dir);
    if (abs.empty()) {
        error = kBadDir;
        return std::string();
    }
    return storeSpaceFile(root, abs, name, bytes, status, error);
}

std::string QvAgentHttpServer::chatSaveSpaceImage(
    const std::string& id, const std::string& name, const QvByteArray& bytes, int& status, std::string& error) const
{
    return chatSaveSpaceFile(id, kImagesDir, name, bytes, status, error);
}

void QvAgentHttpServer::onApiSpaceFiles(QvHttpServerClient* client, const QvHttpRequest& request)
{
    SlowReqGuard guard(m_clock, "api/space/files");
    const std::string& id = request.queryParam("channelId");
    std::string root;
    if (!admitSpace(*this, client, request, id, "无权查看该群文件(仅群成员或管理员)", root))
        return;
    const std::string abs = chatSpaceAbs(id, request.queryParam("dir"));
    if (abs.empty()) {
        respondSpaceError(client, request, 400, kBadDir);
        return;
    }
    // Written straight to text in the JSON writer's bytes: for a large directory the answer's
    // building is most of the request.
    const std::vector<QvFileInfo> entries = QvFileOps::listedEntries(abs);
    const std::string dir = relativeTo(root, abs);
    std::string body;
    body.reserve(64 + dir.size() + entries.size() * (96 + dir.size()));
    body += "{\"channelId\":";
    qvJsonAppendQuoted(body, id);
    body += ",\"dir\":";
    qvJsonAppendQuoted(body, dir);
    body += ",\"dirs\":";
    appendEntries(body, entries, dir, false);
    body += ",\"files\":";
    appendEntries(body, entries, dir, true);
    body += "}\n";
    respondText(client, request, 200, body, "application/json; charset=utf-8");
}

void QvAgentHttpServer::onApiSpaceFileUpload(QvHttpServerClient* client, const QvHttpRequest& request, QvByteArray body)
{
    SlowReqGuard guard(m_clock, "api/space/files/upload");
    // Parsing, decoding and writing megabytes are a worker's; the main loop only judges who may
    // write where, so a large upload holds up no other request.
    auto head = std::make_shared<const QvHttpRequest>(request);
    auto bytes = std::make_shared<QvByteArray>(std::move(body));
    QvObjectPointer asker = client->guardPointer();
    const bool queued = workers().run(this, [this, asker, head, bytes]() -> std::function<void()> {
        auto upload = std::make_shared<UploadBody>(readUploadBody(std::move(*bytes)));
        return [this, asker, head, upload] {
            if (auto* client = static_cast<QvHttpServerClient*>(asker.object()))
                admitSpaceUpload(client, *head, std::move(upload->members), std::move(upload->data));
        };
    });
    if (!queued)
        respondSpaceError(client, request, 500, "上传暂时不可用, 请稍后再试");
}

void QvAgentHttpServer::admitSpaceUpload(
    QvHttpServerClient* client, const QvHttpRequest& request, const Json::Value& members, std::string base64)
{
    SpaceCall call;
    if (!members.isObject()) {
        respondSpaceError(client, request, 400, kBadBody);
        return;
    }
    if (!admitSpaceCall(
            *this, client, request, members, {"dir", "name", "data"}, "无权上传到该群文件(仅群成员或管理员)", call))
        return;
    const std::string& name = call.member["name"];
    std::string& data = call.member["data"];
    if (data.empty())
        data = std::move(base64);
    const std::string abs = chatSpaceAbs(call.id, call.member["dir"]);
    if (abs.empty()) {
        respondSpaceError(client, request, 400, kBadDir);
        return;
    }
    if (!validName(name)) {
        respondSpaceError(client, request, 400, kBadName);
        return;
    }
    if (data.size() > kMaxUploadBase64) {
        respondSpaceError(client, request, 413, "文件太大(单次上限 24MB)");
        return;
    }
    auto head = std::make_shared<const QvHttpRequest>(request);
    auto text = std::make_shared<std::string>(std::move(data));
    QvObjectPointer asker = client->guardPointer();
    const std::string root = call.root;
    const std::string fileName = name;
    const bool queued = workers().run(this, [asker, head, text, root, abs, fileName]() -> std::function<void()> {
        auto stored = std::make_shared<StoredUpload>();
        const QvByteArray bytes = QvByteArray::fromBase64(QvByteArray(text->data(), static_cast<int>(text->size())));
        const bool decoded = text->empty() || !bytes.isEmpty();
        std::string().swap(*text);
        if (decoded)
            stored->path = storeSpaceFile(root, abs, fileName, bytes, stored->status, stored->error);
        else
            stored->error = "data 不是合法的 base64";
        stored->size = bytes.size();
        return [asker, head, stored] {
            auto* client = static_cast<QvHttpServerClient*>(asker.object());
            if (!client)
                return;
            if (stored->path.empty()) {
                respondSpaceError(client, *head, stored->status, stored->error);
                return;
            }
            Json::Value answer;
            answer["ok"] = true;
            answer["path"] = stored->path;
            answer["size"] = Json::Int64(stored->size);
            respondJson(client, *head, 200, answer);
        };
    });
    if (!queued)
        respondSpaceError(client, request, 500, "上传暂时不可用, 请稍后再试");
}

void QvAgentHttpServer::onApiSpaceFileMkdir(QvHttpServerClient* client, const QvHttpRequest& request)
{
    SlowReqGuard guard(m_clock, "api/space/files/mkdir");
    SpaceCall call;
    if (!openSpaceCall(*this, client, request, {"dir", "name"}, "无权在该群空间新建目录", call))
        return;
    const std::string abs = chatSpaceAbs(call.id, call.member["dir"]);
    if (abs.empty()) {
        respondSpaceError(client, request, 400, kBadDir);
        return;
    }
    if (!QvFileInfo(abs).isDir() && !QvDir().mkpath(abs)) {
        respondSpaceError(client, request, 400, "打开目录失败: " + relativeTo(call.root, abs));
        return;
    }
    std::string newPath;
    std::string error;
    const bool made = QvFileOps::create(call.root, abs, call.member["name"], true, newPath, error);
    respondChanged(client, request, made, error, call.root, newPath);
}

void QvAgentHttpServer::onApiSpaceFileRename(QvHttpServerClient* client, const QvHttpRequest& request)
{
    SlowReqGuard guard(m_clock, "api/space/files/rename");
    SpaceCall call;
    if (!openSpaceCall(*this, client, request, {"path", "name"}, "无权修改该群文件", call))
        return;
    const std::string abs = entryOf(*this, client, request, call);
    if (abs.empty())
        return;
    std::string newPath;
    std::string error;
    const bool renamed = QvFileOps::renamePath(call.root, abs, call.member["name"], newPath, error);
    respondChanged(client, request, renamed, error, call.root, newPath);
}

void QvAgentHttpServer::onApiSpaceFileDelete(QvHttpServerClient* client, const QvHttpRequest& request)
{
    SlowReqGuard guard(m_clock, "api/space/files/delete");
    SpaceCall call;
    if (!openSpaceCall(*this, client, request, {"path"}, "无权删除该群文件", call))
        return;
    const std::string abs = entryOf(*this, client, request, call);
    if (abs.empty())
        return;
    std::string error;
    if (!QvFileOps::remove(call.root, abs, error)) {
        respondSpaceError(client, request, 400, error);
        return;
    }
    Json::Value answer;
    answer["ok"] = true;
    respondJson(client, request, 200, answer);
}
