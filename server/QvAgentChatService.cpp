// The chat service's lookups and visibility rules, its JSON forms, and the bot state record.

#include "server/QvAgentChatService.h"

#include "QvCore/QvString.h"
#include "QvJson/QvJsonWrite.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"

#include <algorithm>

// Turns stored chat rows into the JSON that leaves the server and decides who may see a space,
// channel or bot. Rows come from chatStore, online state from hub, and running or failed work from
// chatRuns and chatBotHealth, so a bot's state joins all of these. A visibility check goes from a
// channel to its space and from there to membership, with admin roles let through. An absent store
// or hub counts as nothing found. Messages are written directly as text with their list forms kept
// between calls, while the other forms are built as Json::Value trees.
const char* const kChatPublicSpaceId = "public";

namespace {

// What the kept forms of stored lists may hold, texts and forms together.
constexpr size_t kKeptFormBytes = 4 << 20;

// A stored JSON list text as an array; anything else is [].
Json::Value storedArray(const std::string& text)
{
    // A text that fails to parse is dropped before its value is looked at, so a half-read list is
    // not passed on. A valid text of another type, such as {"a":1}, gives [] as well.
    Json::Value value;
    return parseJsonText(text, value) && value.isArray() ? value : Json::Value(Json::arrayValue);
}

// The images of a message as references only: URL texts, and objects with a URL, without any
// member that carries the bytes themselves.
Json::Value imageReferences(const Json::Value& images)
{
    // Example: ["data:image/png;base64,AA", {"url":"/f/1.png","data":"AA"}] becomes
    // [{"url":"/f/1.png"}]. The first element is dropped whole, the second loses its "data"
    // member.
    Json::Value refs(Json::arrayValue);
    for (const Json::Value& image : images) {
        // A string that is a data URL fails here and falls through to the object test, which drops
        // it.
        if (image.isString() && !qvChatDataUrl(image)) {
            refs.append(image);
            continue;
        }
        // The object test has to come first, because jsoncpp does not allow a member lookup by
        // name on a string or number. A missing "url" reads as null and drops the image.
        if (!image.isObject() || !image["url"].isString() || qvChatDataUrl(image["url"]))
            continue;
        Json::Value ref(Json::objectValue);
        for (const std::string& key : image.getMemberNames()) {
            if (key != "data" && !qvChatDataUrl(image[key]))
                ref[key] = image[key];
        }
        refs.append(ref);
    }
    return refs;
}

} // namespace

bool qvChatIdText(const std::string& text)
{
    // The empty text needs its own test, since all_of is true for an empty range. The explicit
    // ranges do not depend on the locale and refuse every byte of a multi-byte UTF-8 character.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::string chatChainKey(const std::string& channelId, const std::string& botKey)
{
    // The separator is outside the characters qvChatIdText accepts, so ids of that form cannot run
    // into each other: "a" with "bc" and "ab" with "c" give different keys.
    return channelId + '\x1f' + botKey;
}

bool qvChatAdminRole(const std::string& role) { return role == "admin" || role == "superadmin"; }

bool qvChatDataUrl(const Json::Value& value)
{
    // isString comes first because asString throws for an array or object, and callers pass values
    // of any type.
    return value.isString() && str_startsWith(value.asString(), "data:", false);
}

Json::Value spaceJson(const QvChatSpace& space)
{
    Json::Value out;
    out["id"] = space.id;
    out["name"] = space.name;
    out["ownerId"] = space.ownerId;
    out["createdAt"] = Json::Int64(space.createdAt);
    return out;
}

Json::Value channelJson(const QvChatChannel& channel)
{
    Json::Value out;
    out["id"] = channel.id;
    out["spaceId"] = channel.space_id;
    out["name"] = channel.name;
    out["description"] = channel.description;
    out["kind"] = channel.kind;
    out["createdAt"] = Json::Int64(channel.created_at);
    return out;
}

Json::Value botJsonOf(const QvChatBot& bot)
{
    Json::Value tools(Json::arrayValue);
    // Elements that are not strings are left out, so ["read",3] leaves as ["read"] and a client
    // can rely on an array of texts.
    for (const Json::Value& tool : storedArray(bot.tools_json)) {
        if (tool.isString())
            tools.append(tool);
    }
    Json::Value out;
    out["userId"] = bot.user_id;
    out["name"] = bot.name.empty() ? bot.user_id : bot.name;
    out["description"] = bot.description;
    out["dir"] = bot.dir;
    out["model"] = bot.model;
    out["agentId"] = bot.agent_id;
    out["tools"] = tools;
    // Both members follow the same rule: 1 means on, and any other stored number leaves as false
    // and 0.
    out["memory"] = bot.memory_override == 1;
    out["memoryOverride"] = bot.memory_override == 1 ? 1 : 0;
    out["enabled"] = bot.enabled;
    out["createdAt"] = Json::Int64(bot.created_at);
    out["updatedAt"] = Json::Int64(bot.updated_at);
    out["createdBy"] = bot.created_by;
    return out;
}

// Adds to the end of out and leaves what is there, so a caller can build a whole array in one
// string. A new member must go in at its sorted place, and its text must pass through
// qvJsonAppendQuoted, or the bytes stop matching the JSON writer's.
void QvChatMessageForms::append(std::string& out, const QvChatMessage& message, const std::string& agentId)
{
    // The members in the order the JSON writer puts them (sorted by name).
    out += '{';
    // "agentId" sorts before the other names, so it brings its own trailing comma; the members
    // after "channelId" bring a leading one. The commas therefore come out right with or without
    // it.
    if (!agentId.empty()) {
        out += "\"agentId\":";
        qvJsonAppendQuoted(out, agentId);
        out += ',';
    }
    out += "\"channelId\":";
    qvJsonAppendQuoted(out, message.channel_id);
    out += ",\"createdAt\":" + std::to_string(message.created_at) + ",\"ctxId\":";
    qvJsonAppendQuoted(out, message.ctx_id);
    out += message.deleted ? ",\"deleted\":true,\"id\":" : ",\"deleted\":false,\"id\":";
    qvJsonAppendQuoted(out, message.id);
    out += ",\"images\":";
    out += listForm(message.images, true);
    out += ",\"kind\":";
    qvJsonAppendQuoted(out, message.user_kind);
    out += ",\"links\":";
    out += listForm(message.links, false);
    out += ",\"mentions\":";
    out += listForm(message.mentions, false);
    // The sender leaves under two pairs of names, senderId with senderName and userId with
    // userName, filled from the same two columns. A change to one pair belongs in the other too.
    out += ",\"senderId\":";
    qvJsonAppendQuoted(out, message.user_id);
    out += ",\"senderName\":";
    qvJsonAppendQuoted(out, message.user_name);
    out += ",\"seq\":" + std::to_string(message.seq) + ",\"status\":";
    qvJsonAppendQuoted(out, message.status);
    out += ",\"taskId\":";
    qvJsonAppendQuoted(out, message.task_id);
    out += ",\"text\":";
    qvJsonAppendQuoted(out, message.text);
    out += ",\"userId\":";
    qvJsonAppendQuoted(out, message.user_id);
    out += ",\"userName\":";
    qvJsonAppendQuoted(out, message.user_name);
    out += '}';
}

std::string QvChatMessageForms::text(const QvChatMessage& message, const std::string& agentId)
{
    std::string out;
    append(out, message, agentId);
    return out;
}

// The returned reference points into a map that a later call may clear, so it must be used before
// the next call. append copies it into out at once.
const std::string& QvChatMessageForms::listForm(const std::string& stored, bool images)
{
    static const std::string empty = "[]";
    if (stored.empty() || stored == empty)
        return empty;
    // The two kinds need separate maps because one stored text can have two forms: ["data:x"] is
    // [] as images but stays as it is among the other lists.
    std::unordered_map<std::string, std::string>& kept = images ? m_images : m_lists;
    if (const auto found = kept.find(stored); found != kept.end())
        return found->second;
    // The kept forms stay a small cache: past the bound they are made again as pages ask.
    if (m_keptBytes > kKeptFormBytes) {
        // The bound is tested before an entry is added, so the total may pass 4194304 bytes by the
        // newest entry and is brought back at the next text not yet kept. Clearing happens before
        // the new entry goes in, so the reference returned below stays valid.
        m_lists.clear();
        m_images.clear();
        m_keptBytes = 0;
    }
    const Json::Value list = storedArray(stored);
    std::string form = toJsonLine(images ? imageReferences(list) : list);
    // The sizes are counted before the move in the next statement, after which the length of form
    // can no longer be relied on.
    m_keptBytes += stored.size() + form.size();
    return kept.emplace(stored, std::move(form)).first->second;
}

bool QvAgentHttpServer::onlineAgent(const std::string& agentId, std::string* name, std::string* rootDir) const
{
    // Connection 0 stands for no connection. name and rootDir may be null and are written on
    // success alone, so a caller's strings keep their values for an agent that is offline.
    const uint64_t conn = hub ? hub->connOf(agentId) : 0;
    const QvCliServerOnlineAgent* agent = conn ? hub->agentOf(conn) : nullptr;
    if (!agent)
        return false;
    if (name)
        *name = agent->name;
    if (rootDir)
        *rootDir = agent->rootDir;
    return true;
}

std::string QvAgentHttpServer::chatSpaceOfChannel(const std::string& channelId) const
{
    QvChatChannel channel;
    // An empty result covers both an absent store and an unknown channel.
    return chatStore && chatStore->findChannel(channelId, channel) ? channel.space_id : std::string();
}

bool QvAgentHttpServer::chatCanSeeChannel(
    const QvChatSession& session, const std::string& channelId, std::string& spaceId) const
{
    // spaceId is filled even when the answer is false, so callers must go by the return value. A
    // space id that is not empty also proves that chatStore exists, which the membership query
    // below needs.
    spaceId = chatSpaceOfChannel(channelId);
    if (spaceId.empty() || !session.valid)
        return false;
    return qvChatAdminRole(session.role) || chatStore->isSpaceMember(spaceId, session.userId);
}

bool QvAgentHttpServer::chatCanSeeSpace(const QvChatSession& session, const std::string& id, std::string& spaceId) const
{
    // The public id is settled before any store lookup and asks for no more than a valid session.
    // Any other id is taken as a channel id, and spaceId receives the space that holds it.
    if (id == kChatPublicSpaceId) {
        spaceId = kChatPublicSpaceId;
        return session.valid;
    }
    return chatCanSeeChannel(session, id, spaceId);
}

bool QvAgentHttpServer::chatCanSeeBot(const QvChatSession& session, const std::string& botUserId) const
{
    if (!session.valid || !chatStore)
        return false;
    if (qvChatAdminRole(session.role))
        return true;
    // The pair has the layout of the store's member lists, kind first, so a person with the same
    // id does not match. The bot is visible when it shares at least one space with the session's
    // user.
    const std::pair<std::string, std::string> member("bot", botUserId);
    for (const QvChatSpace& space : chatStore->spacesOfUser(session.userId)) {
        const auto members = chatStore->spaceMembers(space.id);
        if (std::find(members.begin(), members.end(), member) != members.end())
            return true;
    }
    return false;
}

bool QvAgentHttpServer::findBot(
    const std::string& userId, Json::Value& json, std::string& agentId, std::string& botUserId) const
{
    // The ids are cleared first so that a failed call leaves nothing from an earlier one; json is
    // not touched on failure. A disabled bot counts as not found.
    agentId.clear();
    botUserId.clear();
    QvChatBot bot;
    if (!chatStore || !chatStore->findBot(userId, bot) || !bot.enabled)
        return false;
    agentId = bot.agent_id;
    botUserId = bot.user_id;
    json = botJsonOf(bot);
    return true;
}

std::string QvAgentHttpServer::chatBotName(const std::string& userId) const
{
    Json::Value bot;
    std::string agentId;
    std::string botUserId;
    // botJsonOf already puts the id in place of an empty name, so the fallback below serves bots
    // that are unknown or disabled.
    const std::string name = findBot(userId, bot, agentId, botUserId) ? qvJsonText(bot, "name") : std::string();
    return name.empty() ? userId : name;
}

bool QvAgentHttpServer::chatAgentInChannel(const std::string& channelId, const std::string& agentId) const
{
    if (!chatStore || channelId.empty() || agentId.empty())
        return false;
    const std::string spaceId = chatSpaceOfChannel(channelId);
    if (spaceId.empty())
        return false;
    for (const auto& [kind, userId] : chatStore->spaceMembers(spaceId)) {
        if (kind != "bot")
            continue;
        // The "#" belongs to the prefix compared below: agent "a1" matches "a1#helper" but not
        // "a10#helper".
        Json::Value json;
        std::string botAgent;
        std::string botUser;
        // A bot user id of the agent's id, "#" and a name is the agent's own without a bots row.
        if ((findBot(userId, json, botAgent, botUser) && botAgent == agentId) || userId.rfind(agentId + "#", 0) == 0)
            return true;
    }
    return false;
}

bool QvAgentHttpServer::chatAgentMayUseSpace(const std::string& agentId, const std::string& spaceKey) const
{
    // A key other than the public id is tried as a channel in which the agent has a bot, and after
    // that as the billing channel of a task the agent is running now. The second way ends with the
    // task.
    if (spaceKey == kChatPublicSpaceId || chatAgentInChannel(spaceKey, agentId))
        return true;
    if (!hub)
        return false;
    for (const auto& [taskId, running] : hub->running()) {
        const QvAgentTaskRecord* record = running.agentId == agentId ? hub->taskRecords.findTask(taskId) : nullptr;
        if (record && qvJsonText(record->billing, "channelId") == spaceKey)
            return true;
    }
    return false;
}

Json::Value QvAgentHttpServer::allBotsJson() const
{
    Json::Value bots(Json::arrayValue);
    if (!chatStore)
        return bots;
    // Disabled bots are listed too, because this reads the store directly and does not go through
    // findBot.
    for (const QvChatBot& bot : chatStore->listBots()) {
        Json::Value item = botJsonOf(bot);
        std::string name;
        std::string rootDir;
        const bool online = onlineAgent(bot.agent_id, &name, &rootDir);
        item["agentName"] = online && !name.empty() ? name : bot.agent_id;
        item["rootDir"] = online ? rootDir : std::string();
        item["online"] = online;
        bots.append(item);
    }
    return bots;
}

// The result holds one state for each id, in the order of botUserIds, and callers may pair the two
// by position.
std::vector<Json::Value> QvAgentHttpServer::chatBotStatesOf(
    const std::string& spaceId, const std::vector<std::string>& botUserIds) const
{
    std::vector<Json::Value> states;
    if (botUserIds.empty())
        return states;
    std::map<std::string, QvChatBot> bots;
    std::vector<QvChatChannel> channels;
    if (chatStore) {
        // The key is read before the row is moved, since the move happens in the assignment
        // itself. A disabled bot is left out and so gets the short state, like an id unknown to
        // the space.
        for (QvChatBot& bot : chatStore->spaceBots(spaceId))
            if (bot.enabled)
                bots[bot.user_id] = std::move(bot);
        channels = chatStore->listChannels(spaceId);
    }
    for (const std::string& id : botUserIds) {
        const auto found = bots.find(id);
        states.push_back(chatBotState(id, found == bots.end() ? nullptr : &found->second, channels));
    }
    return states;
}

Json::Value QvAgentHttpServer::chatBotState(
    const std::string& botUserId, const QvChatBot* bot, const std::vector<QvChatChannel>& channels) const
{
    Json::Value state;
    state["kind"] = "bot";
    state["userId"] = botUserId;
    if (!bot) {
        state["name"] = botUserId;
        state["online"] = false;
        state["busy"] = false;
        return state;
    }
    state["name"] = bot->name.empty() ? bot->user_id : bot->name;
    state["description"] = bot->description;
    state["agentId"] = bot->agent_id;
    state["botId"] = bot->user_id;
    state["online"] = onlineAgent(bot->agent_id, nullptr, nullptr);
    const auto inSpace = [&](const std::string& channelId) {
        return std::any_of(
            channels.begin(), channels.end(), [&](const QvChatChannel& channel) { return channel.id == channelId; });
    };
    // A run in one of the given channels is preferred, and otherwise the first run found is shown,
    // so a bot at work in another space still counts as busy. The pointer stays good because
    // chatRuns is not changed here.
    const ChatRun* shown = nullptr;
    for (const auto& [taskId, run] : chatRuns) {
        if (run.botUserId != botUserId)
            continue;
        if (!shown)
            shown = &run;
        if (inSpace(run.channelId)) {
            shown = &run;
            break;
        }
    }
    state["busy"] = shown != nullptr;
    if (shown) {
        state["runningTaskId"] = shown->taskId;
        state["runningChannelId"] = shown->channelId;
    }
    // The first failed channel in list order supplies the reason and task. Without a failure the
    // "failed" member is absent rather than false.
    for (const QvChatChannel& channel : channels) {
        const auto health = chatBotHealth.find(chatChainKey(channel.id, botUserId));
        if (health != chatBotHealth.end() && health->second.failed) {
            state["failed"] = true;
            state["failReason"] = health->second.reason;
            state["failTaskId"] = health->second.taskId;
            break;
        }
    }
    return state;
}

// Callers do this after the store change, so that members kept from before it are not used again.
void QvAgentHttpServer::chatInvalidateMembers(const std::string& spaceId) { chatMembers.erase(spaceId); }
