// What a bot's agent may learn of the channel it answers in: the channel, the members of its
// space, the newest messages and the files of its file space, asked over the hub by the agent's
// "group_info" tool. The answer always travels in one hub packet: one too large is trimmed, the
// least needed parts first, so the asking agent's connection is never closed over it.

#include "QvCore/QvDebug.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "binary/qvworker/QvAgentHubPacket.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int kGroupInfoMessages = 50;
constexpr int kGroupInfoFiles = 200;

// Depth first in directory order until the budget is spent. Hidden entries are left out, and
// links are never followed: no cycle, and nothing outside the space is listed.
void collectSpaceFiles(const std::string& dir, const std::string& rel, std::vector<Json::Value>& files, int& budget)
{
    if (budget <= 0 || !QvDir(dir).exists())
        return;
    const int filters = QvDir::FilterFiles | QvDir::FilterDirs | QvDir::FilterNoDots | QvDir::FilterNoFollowLinks;
    for (const QvFileInfo& entry : QvDir(dir).entryInfoList(filters, 0)) {
        if (budget <= 0)
            return;
        const std::string name = entry.fileName();
        if (name.empty() || name[0] == '.')
            continue;
        const std::string relPath = rel.empty() ? name : rel + "/" + name;
        if (entry.isDir()) {
            collectSpaceFiles(entry.filePath(), relPath, files, budget);
        } else if (entry.isFile()) {
            Json::Value file;
            file["path"] = relPath;
            file["size"] = Json::Int64(entry.size());
            file["mtime"] = Json::Int64(entry.lastModified());
            files.push_back(file);
            --budget;
        }
    }
}

// The JSON text of the information into the answer; whether the answer fits one packet.
bool packInto(QvHubPackGroupInfoAck& answer, const Json::Value& info)
{
    hubPackZipEncode(Json::FastWriter().write(info), answer.infoJson, answer.enc);
    return hubPackSendable(&answer);
}

// Halves the list that takes the most bytes: the newest files and messages stay, and members from
// the start of the membership. False when every list is already empty.
bool trimLargestList(Json::Value& info)
{
    Json::Value* lists[] = {&info["members"], &info["messages"], &info["fileSpace"]["files"]};
    Json::Value* largest = nullptr;
    size_t most = 0;
    for (Json::Value* list : lists) {
        const size_t bytes = list->empty() ? 0 : Json::FastWriter().write(*list).size();
        if (bytes > most) {
            most = bytes;
            largest = list;
        }
    }
    if (!largest)
        return false;
    const Json::ArrayIndex size = largest->size();
    const Json::ArrayIndex keep = size / 2;
    const Json::ArrayIndex from = largest == &info["messages"] ? size - keep : 0;
    Json::Value kept(Json::arrayValue);
    for (Json::ArrayIndex i = from; i < from + keep; ++i)
        kept.append((*largest)[i]);
    *largest = std::move(kept);
    return true;
}

} // namespace

bool QvAgentHttpServer::buildGroupInfo(const std::string& channelId, Json::Value& out, std::string& error) const
{
    error.clear();
    out = Json::Value(Json::objectValue);
    if (!chatStore) {
        error = "群聊服务未就绪";
        return false;
    }
    QvChatChannel channel;
    if (!chatStore->findChannel(channelId, channel)) {
        error = "没有这个群: " + channelId;
        return false;
    }
    out["channelId"] = channelId;
    out["channelName"] = channel.name;
    out["description"] = channel.description;

    Json::Value members(Json::arrayValue);
    const std::string spaceId = chatSpaceOfChannel(channelId);
    std::vector<std::pair<std::string, std::string>> rows;
    if (!spaceId.empty())
        rows = chatStore->spaceMembers(spaceId);
    for (const auto& [kind, userId] : rows) {
        QvChatUser user;
        Json::Value member;
        member["kind"] = kind;
        member["id"] = userId;
        if (kind != "user")
            member["name"] = chatBotName(userId);
        else
            member["name"] = chatStore->findUser(userId, user) && !user.name.empty() ? user.name : userId;
        members.append(member);
    }
    out["members"] = members;

    Json::Value messages(Json::arrayValue);
    for (const QvChatMessage& message : chatStore->listMessages(channelId, -1, -1, kGroupInfoMessages)) {
        Json::Value item;
        item["senderKind"] = message.user_kind;
        item["senderName"] = message.user_name;
        item["text"] = message.text;
        item["createdAt"] = Json::Int64(message.created_at);
        messages.append(item);
    }
    out["messages"] = messages;

    const std::string downloadBase = chatSpaceDownloadBase(channelId, config.publicBase);
    Json::Value& space = out["fileSpace"];
    space["remoteBase"] = chatSpaceRemoteBase();
    space["downloadBase"] = downloadBase;
    std::vector<Json::Value> files;
    int budget = kGroupInfoFiles;
    const std::string root = chatSpaceRoot(channelId);
    if (!root.empty())
        collectSpaceFiles(root, std::string(), files, budget);
    std::sort(files.begin(), files.end(),
        [](const Json::Value& a, const Json::Value& b) { return a["mtime"].asInt64() > b["mtime"].asInt64(); });
    const bool links = !downloadBase.empty() && downloadBase[0] != '/';
    space["files"] = Json::Value(Json::arrayValue);
    for (Json::Value& file : files) {
        if (links)
            file["url"] = downloadBase + file["path"].asString();
        space["files"].append(file);
    }
    return true;
}

void QvAgentHttpServer::onCliGroupInfoReq(uint64_t conn, const std::string& reqId, const std::string& channelId)
{
    if (!hub)
        return;
    QvHubPackGroupInfoAck answer;
    answer.reqId = reqId;
    const QvCliServerOnlineAgent* agent = hub->agentOf(conn);
    Json::Value info;
    if (!agent || agent->agentId.empty()) {
        answer.error = "无法识别发起查询的 agent";
    } else if (!chatAgentInChannel(channelId, agent->agentId)) {
        answer.error = "本 agent 没有 bot 在这个群里, 不能查群信息";
    } else if (buildGroupInfo(channelId, info, answer.error)) {
        answer.ok = true;
        bool trimmed = false;
        while (!packInto(answer, info)) {
            trimmed = true;
            if (!trimLargestList(info)) {
                answer.ok = false;
                answer.infoJson.clear();
                answer.enc = HubPackPlain;
                answer.error = "群信息超过控制面单包上限";
                break;
            }
        }
        if (trimmed && answer.ok)
            qvWarning().noquote().nospace() << "群信息超过控制面单包上限, 已裁剪(channel=" << channelId << ", 成员 "
                                            << int(info["members"].size()) << ", 消息 " << int(info["messages"].size())
                                            << ", 文件 " << int(info["fileSpace"]["files"].size()) << ")";
    }
    hub->sendPack(conn, answer);
}
