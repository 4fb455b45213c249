// Administration of spaces, their members and the bots, and the members' view of a space.

#include "QvCore/QvDateTime.h"
#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentHttpServer.h"

#include <atomic>
#include <cstdio>

namespace {

// A bot's output directory below its agent's root: relative segments of letters, digits, "_" and
// "-", so neither "/" at the start nor ".." can lead it out.
bool botDirValid(const std::string& dir)
{
    // Splits at "/" and puts each segment to qvChatIdText. "bots/mybot" passes as "bots" and
    // "mybot"; "/etc", "a//b" and "a/" each hold an empty segment and fail, and ".." fails on its
    // dots.
    size_t start = 0;
    while (true) {
        const size_t slash = dir.find('/', start);
        // After a trailing "/" start equals the length, which substr accepts and answers with an
        // empty text, so the segment is refused.
        if (!qvChatIdText(dir.substr(start, slash == std::string::npos ? std::string::npos : slash - start)))
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

std::string nextBotId()
{
    // The counter keeps ids made in the same millisecond apart, also between threads. It starts
    // again at 1 with the process, where the time part tells the ids apart. The form, such as
    // b1700000000000-1, stays within the characters of qvChatIdText.
    static std::atomic<int> s_seq{0};
    char buffer[64];
    std::snprintf(
        buffer, sizeof buffer, "b%lld-%d", static_cast<long long>(QvDateTime::currentMSecsSinceEpoch()), ++s_seq);
    return buffer;
}

void respondOk(QvHttpServerClient* client, const QvHttpRequest& request)
{
    Json::Value body;
    body["ok"] = true;
    respondJson(client, request, 200, body);
}

// The ids of an "add" or "remove" list: an element's "id", else the body's "userId". False when
// the list or an element has a type that cannot be read; empty ids are kept for the caller to skip.
bool memberIds(const Json::Value& body, const char* key, const std::string& fallback, std::vector<std::string>& ids)
{
    // A missing list and an explicit null both mean nothing to do and are not an error.
    const Json::Value& list = body[key];
    if (list.isNull())
        return true;
    if (!list.isArray())
        return false;
    for (const Json::Value& item : list) {
        if (!item.isObject())
            return false;
        const Json::Value& id = item["id"];
        if (!id.isNull() && !id.isString())
            return false;
        // The fallback serves an element without an "id" member. {"id":null} has the member, so it
        // gives an empty id, which the caller skips.
        ids.push_back(item.isMember("id") ? id.asString() : fallback);
    }
    return true;
}

} // namespace

void QvAgentHttpServer::onApiAdminSpaces(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!adminGuard(client, request))
        return;
    if (request.methodString() == "GET") {
        Json::Value spaces(Json::arrayValue);
        for (const QvChatSpace& space : chatStore->listSpaces()) {
            Json::Value item = spaceJson(space);
            // The counts take two further store queries for each space listed.
            item["memberCount"] = static_cast<int>(chatStore->spaceMembers(space.id).size());
            item["channelCount"] = static_cast<int>(chatStore->listChannels(space.id).size());
            spaces.append(item);
        }
        Json::Value body;
        body["spaces"] = spaces;
        respondJson(client, request, 200, body);
        return;
    }
    if (!requirePost(client, request))
        return;
    QvRequestReader reader(request);
    // Trimming comes before the test for an empty name, so a name of blanks is refused as well.
    const std::string name = str_trimmed(reader.text("name"));
    if (reader.refused(client, request))
        return;
    if (name.empty()) {
        respondJson(client, request, 400, Json::Value("缺少空间名"));
        return;
    }
    const std::string creator = sessionOf(request).userId;
    const std::string id = chatStore->createSpace(name, creator);
    // Each step runs only if the one before it succeeded: the space, its creator as a member, then
    // the default channel. An empty id from the store means that the space or channel was not
    // made.
    const bool made = !id.empty() && chatStore->addMember(id, "user", creator)
        && !chatStore->createChannel(id, "总群", "default", "").empty();
    // This also runs when a later step failed, because the space may have gained its first member
    // by then.
    if (!id.empty())
        chatInvalidateMembers(id);
    if (!made) {
        respondJson(client, request, 500, Json::Value(qvServerFailureText("创建空间失败", chatStore->writeError())));
        return;
    }
    Json::Value body;
    body["ok"] = true;
    body["id"] = id;
    respondJson(client, request, 200, body);
}

void QvAgentHttpServer::onApiAdminSpaceDetail(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!adminGuard(client, request))
        return;
    QvChatSpace space;
    if (!chatStore->findSpace(request.queryParam("id"), space)) {
        respondJson(client, request, 404, Json::Value("空间不存在"));
        return;
    }
    Json::Value members(Json::arrayValue);
    for (const auto& [kind, userId] : chatStore->spaceMembers(space.id)) {
        Json::Value item;
        item["kind"] = kind;
        item["userId"] = userId;
        // A person without a user row, or a bot that findBot refuses because it is unknown or
        // disabled, is still listed, with kind and userId alone. It can then still be seen and
        // removed.
        if (kind == "user") {
            QvChatUser user;
            if (chatStore->findUser(userId, user)) {
                item["name"] = user.name;
                item["role"] = user.role;
                item["status"] = user.status;
            }
        } else {
            Json::Value bot;
            std::string agentId;
            std::string botUserId;
            if (findBot(userId, bot, agentId, botUserId)) {
                item["name"] = bot["name"];
                item["agentId"] = agentId;
                item["online"] = onlineAgent(agentId, nullptr, nullptr);
            }
        }
        members.append(item);
    }
    Json::Value channels(Json::arrayValue);
    for (const QvChatChannel& channel : chatStore->listChannels(space.id))
        channels.append(channelJson(channel));
    // The detail starts from the form used in the list of spaces, so both carry the same basic
    // members.
    Json::Value body = spaceJson(space);
    body["members"] = members;
    body["channels"] = channels;
    respondJson(client, request, 200, body);
}

void QvAgentHttpServer::onApiAdminSpaceMembers(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!adminGuard(client, request) || !requirePost(client, request))
        return;
    QvRequestReader reader(request);
    const std::string spaceId = reader.text("spaceId");
    const std::string fallback = reader.text("userId");
    std::vector<std::string> added;
    std::vector<std::string> removed;
    if (reader.refused(client, request))
        return;
    // Both lists are read in full before the store is changed, so a malformed "remove" refuses the
    // request without the additions having been made.
    if (!memberIds(reader.body(), "add", fallback, added) || !memberIds(reader.body(), "remove", fallback, removed)) {
        respondJson(client, request, 400, Json::Value("add 和 remove 须为对象数组, 每项的 id 为文本"));
        return;
    }
    QvChatSpace space;
    if (!chatStore->findSpace(spaceId, space)) {
        respondJson(client, request, 404, Json::Value("空间不存在"));
        return;
    }
    // Empty and unknown ids are passed over without an error, and the rest of the list is still
    // worked through.
    for (const std::string& id : added) {
        QvChatUser user;
        if (id.empty() || !chatStore->findUser(id, user))
            continue;
        Json::Value bot;
        std::string agentId;
        std::string botUserId;
        // The stored role decides the kind of the membership, not the request. A bot must also be
        // found by findBot, so a disabled one is passed over.
        const bool person = user.role != "bot";
        if ((person || findBot(id, bot, agentId, botUserId))
            && !chatStore->addMember(spaceId, person ? "user" : "bot", id)) {
            // Members added earlier in this loop stay added when a later one fails, so the kept
            // list must go before the error is answered.
            chatInvalidateMembers(spaceId);
            respondJson(
                client, request, 500, Json::Value(qvServerFailureText("添加成员失败", chatStore->writeError())));
            return;
        }
    }
    std::set<std::string> removedPeople;
    // Removal runs after the additions, so an id named in both lists ends up outside the space.
    for (const std::string& id : removed) {
        QvChatUser user;
        if (id.empty())
            continue;
        // An id with no user row has no known kind, so it is tried as a bot and then as a person.
        // This lets a membership be removed after its user or bot is gone. A known id is tried
        // under its own kind alone.
        const bool known = chatStore->findUser(id, user);
        if (!known || user.role == "bot")
            chatStore->removeMember(spaceId, "bot", id);
        // Only people whose removal the store confirms are collected for the separate notice
        // below.
        if ((!known || user.role != "bot") && chatStore->removeMember(spaceId, "user", id))
            removedPeople.insert(id);
    }
    // This follows the last change to the store and precedes the notices, so a lookup made from
    // here on does not meet the old members.
    chatInvalidateMembers(spaceId);
    // Open pages load their spaces again: an added member's shows the space, a removed one's drops
    // it and says so, at once rather than at the next refusal.
    const std::string changed = "{}";
    chatBroadcastText(spaceId, "channel", changed);
    // The removed people are addressed by id, since they no longer belong to the space that the
    // broadcast above is sent to.
    chatSendToUsers(removedPeople, "channel", changed, false);
    // A removed member's streams of the space's bot conversations end now.
    if (!removed.empty())
        kickStaleTaskStreams();
    respondOk(client, request);
}

void QvAgentHttpServer::onApiSpaceMembersView(QvHttpServerClient* client, const QvHttpRequest& request)
{
    const QvChatSession session = sessionOf(request);
    if (!session.valid) {
        respondJson(client, request, 401, Json::Value("未登录"));
        return;
    }
    QvChatSpace space;
    if (!chatStore->findSpace(request.queryParam("spaceId"), space)) {
        respondJson(client, request, 404, Json::Value("空间不存在"));
        return;
    }
    // Being signed in is not enough here: the session's user must be a member unless the role is
    // an admin one. The checks answer 401, 404 and 403 in that order.
    if (!qvChatAdminRole(session.role) && !chatStore->isSpaceMember(space.id, session.userId)) {
        respondJson(client, request, 403, Json::Value("不在该空间"));
        return;
    }
    const std::vector<QvChatSpaceMember> listed = chatStore->spaceMembersWithUsers(space.id);
    // Bot ids are gathered first so that one call loads the space's bots and channels for all of
    // them, instead of once for each bot.
    std::vector<std::string> botIds;
    for (const QvChatSpaceMember& member : listed)
        if (member.kind != "user")
            botIds.push_back(member.userId);
    std::vector<Json::Value> botStates = chatBotStatesOf(space.id, botIds);
    // Steps through the states in line with the bots in listed. For u1, b1, u2, b2 the ids are b1
    // and b2, so b1 takes the first state and b2 the second. Both loops must therefore keep the
    // same test on kind.
    auto botState = botStates.begin();
    Json::Value members(Json::arrayValue);
    for (const QvChatSpaceMember& member : listed) {
        if (member.kind != "user") {
            members.append(std::move(*botState++));
            continue;
        }
        Json::Value item;
        item["kind"] = member.kind;
        item["userId"] = member.userId;
        // A member whose user row was not found is listed with kind and userId alone.
        if (member.known) {
            item["name"] = member.user.name;
            item["role"] = member.user.role;
            item["online"] = true;
        }
        members.append(item);
    }
    Json::Value body;
    body["members"] = members;
    respondJson(client, request, 200, body);
}

void QvAgentHttpServer::onApiAdminBots(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!adminGuard(client, request))
        return;
    if (request.methodString() == "GET") {
        Json::Value body;
        body["bots"] = allBotsJson();
        respondJson(client, request, 200, body);
        return;
    }
    if (!requirePost(client, request))
        return;
    QvRequestReader reader(request);
    // This refers to the body held by reader and is const, so looking up a missing member gives
    // null and does not add it.
    const Json::Value& in = reader.body();
    const std::string action = reader.text("action");
    const std::string userId = reader.text("userId");
    if (reader.refused(client, request))
        return;
    // Deletion is settled before the other fields are read, so it needs nothing but the userId.
    if (action == "delete") {
        if (userId.empty() || !chatStore->deleteBot(userId))
            respondJson(client, request, 404, Json::Value("bot 不存在"));
        else
            respondOk(client, request);
        return;
    }
    // Any action other than "delete" and "update", an empty one included, creates a bot.
    const bool update = action == "update";
    QvChatBot bot;
    // The whole stored row is loaded, so fields absent from the request keep their values. The
    // store is asked directly because this class's findBot refuses disabled bots, which could then
    // not be enabled again.
    if (update && (userId.empty() || !chatStore->findBot(userId, bot))) {
        respondJson(client, request, 404, Json::Value("bot 不存在"));
        return;
    }
    if (!update) {
        // The form of the id is checked on creation only; a bot already stored under another form
        // can still be updated.
        if (!userId.empty() && !qvChatIdText(userId)) {
            respondJson(client, request, 400, Json::Value("bot userId 只能由字母、数字、_ 和 - 组成"));
            return;
        }
        bot.user_id = userId.empty() ? nextBotId() : userId;
        bot.created_by = sessionOf(request).userId;
    }
    struct TextField
    {
        const char* key;
        std::string QvChatBot::*field;
    };
    // Pairs each request member with the column it fills, so another text field takes one more row
    // here.
    const TextField fields[] = {{"agentId", &QvChatBot::agent_id}, {"name", &QvChatBot::name},
        {"description", &QvChatBot::description}, {"dir", &QvChatBot::dir}, {"model", &QvChatBot::model}};
    // A directory stored before the check came is kept: the bot may still be disabled or renamed.
    const std::string storedDir = update ? bot.dir : std::string();
    // A member that is present but empty overwrites the stored value, and for name, dir and model
    // the checks below then refuse it. An absent member changes nothing.
    for (const TextField& field : fields) {
        if (in.isMember(field.key))
            bot.*field.field = reader.text(field.key);
    }
    if (in.isMember("enabled"))
        bot.enabled = reader.flag("enabled", bot.enabled);
    // Only the JSON value true switches memory on; 1 or "true" sets the override to 0.
    if (in.isMember("memory"))
        bot.memory_override = in["memory"].isBool() && in["memory"].asBool() ? 1 : 0;
    // An empty array clears the tools, while null or any other type leaves the stored list as it
    // was.
    if (in["tools"].isArray())
        bot.tools_json = toJsonLine(in["tools"]);
    // Asked a second time because more fields have been read through reader since the first test.
    // Nothing has been written to the store yet.
    if (reader.refused(client, request))
        return;
    const char* refusal = nullptr;
    if (bot.name.empty())
        refusal = "bot 名字不能为空";
    else if (bot.dir.empty())
        refusal = "产物目录不能为空(相对 cli rootDir, 例: bots/mybot)";
    else if (bot.model.empty())
        refusal = "固定模型不能为空(填 cli llm.models 里的模型名)";
    else if (!(update && bot.dir == storedDir) && !botDirValid(bot.dir))
        refusal = "产物目录必须是相对路径, 每段只含字母、数字、_ 和 -(例: bots/mybot)";
    if (refusal) {
        respondJson(client, request, 400, Json::Value(refusal));
        return;
    }
    // Bots and people share one name space; the store would only say that a constraint failed.
    QvChatUser holder;
    // The holder may be the bot itself, as in an update that leaves the name alone, and that is no
    // clash.
    if (chatStore->findUserByName(bot.name, holder) && holder.id != bot.user_id) {
        respondJson(client, request, 400, Json::Value("名字「" + bot.name + "」已被占用(用户或 bot), 换一个"));
        return;
    }
    std::string error;
    // A failed creation answers 400 with the text the store puts into error, while a failed update
    // answers 500 with the store's write error.
    if (!update && !chatStore->createBot(bot, error)) {
        respondJson(client, request, 400, Json::Value(error));
        return;
    }
    if (update && !chatStore->updateBot(bot)) {
        respondJson(client, request, 500, Json::Value(qvServerFailureText("保存失败", chatStore->writeError())));
        return;
    }
    // The row is read back so that the answer shows what the store holds, not the copy put
    // together from the request.
    QvChatBot stored;
    chatStore->findBot(bot.user_id, stored);
    Json::Value body;
    body["ok"] = true;
    body["bot"] = botJsonOf(stored);
    respondJson(client, request, 200, body);
}
