// The sites of bots: /site/<bot id>/<path> serves the bot's directory of its agent's workspace to
// administrators and the members of the bot's spaces: its tasks pull channel files into it. The directory must lie
// inside the agent's root and every file inside the directory, both with their links resolved; dot-files are never
// served; every answer is sandboxed, so that a bot's page runs in an opaque origin, away from the session cookie and
// the API of the server's own origin.

#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "binary/qvworker/tool/QvCodeTools.h"
#include "server/QvAgentChatFileAnswer.h"
#include "server/QvAgentHttpServer.h"

namespace {

// Tested on the path as written: upper and lower case differ, and anything else is a page.
const QvChatSuffixType kSiteTypes[] = {
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".svg", "image/svg+xml"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
};

// Whether the path lies below root ("root/..."), lexically.
bool below(const std::string& path, const std::string& root)
{
    return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// A segment below root that begins with '.': ".env", ".git/config", a link named ".x".
bool namesDotEntry(const std::string& path, const std::string& root)
{
    if (!below(path, root))
        return false;
    for (const std::string& segment : str_split(path.substr(root.size() + 1), "/"))
        if (!segment.empty() && segment[0] == '.')
            return true;
    return false;
}

} // namespace

void QvAgentHttpServer::onSiteFile(QvHttpServerClient* client, const QvHttpRequest& request)
{
    QvChatSession session;
    std::string remainder;
    if (!qvChatFileRouteBegin(*this, client, request, "/site/", session, remainder))
        return;
    const size_t idEnd = remainder.find('/');
    if (idEnd == std::string::npos) {
        respondText(client, request, 404, "路径不完整");
        return;
    }
    const std::string botId = remainder.substr(0, idEnd);
    std::string filePath = remainder.substr(idEnd + 1);
    if (filePath.empty())
        filePath = "index.html";
    Json::Value bot;
    std::string agentId;
    std::string botUserId;
    if (!findBot(botId, bot, agentId, botUserId)) {
        respondText(client, request, 404, "bot 不存在");
        return;
    }
    if (!chatCanSeeBot(session, botUserId)) {
        respondText(client, request, 403, "无权查看该 bot 的站点(仅 bot 所在空间的成员或管理员)");
        return;
    }
    std::string agentRoot;
    if (!onlineAgent(agentId, nullptr, &agentRoot) || agentRoot.empty()) {
        const auto known = knownAgents.find(agentId);
        agentRoot = known == knownAgents.end() ? std::string() : known->second.rootDir;
    }
    if (agentRoot.empty()) {
        respondText(client, request, 503, "agent 不在线且没有历史目录记录");
        return;
    }
    // The bot's directory is relative to the agent's root and stays inside it, links resolved.
    const std::string rootN = codeNormalizePath(agentRoot);
    const std::string dir = qvJsonText(bot, "dir");
    const std::string siteRoot = dir.empty() ? rootN : codeNormalizePath(rootN + "/" + dir);
    if (!QvDir::isAbsolutePath(rootN) || QvFileInfo::isResourcePath(rootN) || qvChatHasControlByte(siteRoot)
        || (siteRoot != rootN && !below(siteRoot, rootN)) || !QvFileInfo::isInsideRoot(siteRoot, rootN)) {
        respondText(client, request, 403, kQvChatOutsidePath);
        return;
    }
    std::string file = codeNormalizePath(siteRoot + "/" + filePath);
    if (qvChatHasControlByte(filePath) || !below(file, siteRoot)) {
        respondText(client, request, 403, kQvChatOutsidePath);
        return;
    }
    // A directory named on its own shows its index page.
    if (QvFileInfo(file).isDir())
        file += "/index.html";
    if (!QvFileInfo::isInsideRoot(file, siteRoot)) {
        respondText(client, request, 403, kQvChatOutsidePath);
        return;
    }
    // A dot-file is answered as missing, whether it is named or reached through a link.
    const std::string missing = "文件不存在: " + filePath;
    QvChatServedFile served;
    if (namesDotEntry(file, siteRoot)
        || namesDotEntry(QvFileInfo::resolvedPath(file), QvFileInfo::resolvedPath(siteRoot)) || !served.open(file)) {
        respondText(client, request, 404, missing);
        return;
    }
    served.send(client, qvChatFileRespone(qvChatTypeBySuffix(file, kSiteTypes, "text/html; charset=utf-8")));
}
