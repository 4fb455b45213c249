// Chat push events on the page streams: each goes to the space's "user" members and to every
// administrator, through the member cache, so that the store is read once per space.

#include "QvCore/QvDebug.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "QvNet/QvNetObject.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentHttpServer.h"

#include <set>

// Replaces the cached set whole, so calling it again is how a changed membership gets in. Without
// a store an empty set is cached.
void QvAgentHttpServer::chatLoadMembers(const std::string& spaceId)
{
    std::set<std::string> users;
    if (chatStore) {
        for (const auto& [kind, userId] : chatStore->spaceMembers(spaceId))
            if (kind == "user")
                users.insert(userId);
    }
    chatMembers[spaceId] = std::move(users);
}

void QvAgentHttpServer::chatBroadcast(const std::string& spaceId, const std::string& event, const Json::Value& payload)
{
    // Tested here as well as in chatBroadcastText, so that the payload is not turned into text
    // when no page is listening.
    if (!pageStreams.empty() && !spaceId.empty())
        chatBroadcastText(spaceId, event, toJsonLine(payload));
}

void QvAgentHttpServer::chatBroadcastText(
    const std::string& spaceId, const std::string& event, const std::string& payload)
{
    if (pageStreams.empty() || spaceId.empty())
        return;
    // Asks whether the space has an entry, not whether it has users: a space with an empty set is
    // not read again at each event.
    if (!chatMembers.count(spaceId))
        chatLoadMembers(spaceId);
    chatSendToUsers(chatMembers[spaceId], event, payload, true);
}

// Picks by stream, not by user: someone with two pages open gets the event on both, while an
// administrator who is also a member gets it once per page. Without `admins`, only the named users
// receive it.
void QvAgentHttpServer::chatSendToUsers(
    const std::set<std::string>& users, const std::string& event, const std::string& payload, bool admins)
{
    if (pageStreams.empty())
        return;
    // The frame is made once; the receivers are picked before the first write, and the writes go
    // to the network thread in one hand-over.
    const std::string chunk = sseChunk(makeSseFrame(event, payload));
    std::vector<QvHttpServerClient*> receivers;
    receivers.reserve(pageStreams.size());
    for (const PageStream& stream : pageStreams)
        if (stream.client && ((admins && qvChatAdminRole(stream.role)) || users.count(stream.userId)))
            receivers.push_back(stream.client);
    // Must stay alive through the loop, since it is what holds the writes together.
    QvNetObject::HeldRequests held;
    for (QvHttpServerClient* client : receivers)
        client->write(chunk.data(), int(chunk.size()), false);
}

void QvAgentHttpServer::chatTyping(const std::string& spaceId, const std::string& channelId,
    const std::string& botUserId, const std::string& botName, bool on)
{
    Json::Value payload;
    payload["channelId"] = channelId;
    payload["userId"] = botUserId;
    payload["botName"] = botName;
    payload["on"] = on;
    chatBroadcast(spaceId, "chat_typing", payload);
}

void QvAgentHttpServer::chatPushBotStates(const std::string& spaceId)
{
    // Stops before the store is read and the states are gathered when no page would see them.
    if (!chatStore || spaceId.empty() || pageStreams.empty())
        return;
    std::vector<std::string> botIds;
    for (const auto& [kind, userId] : chatStore->spaceMembers(spaceId))
        if (kind == "bot")
            botIds.push_back(userId);
    Json::Value bots(Json::arrayValue);
    std::string busy;
    for (Json::Value& state : chatBotStatesOf(spaceId, botIds)) {
        // The joined names serve the log line alone, such as "A,B" for two busy bots; pages read
        // "busy" from each bot's own state.
        if (state["busy"].asBool())
            busy += (busy.empty() ? "" : ",") + state["name"].asString();
        bots.append(state);
    }
    Json::Value payload;
    payload["spaceId"] = spaceId;
    payload["bots"] = bots;
    chatBroadcast(spaceId, "chat_bot_state", payload);
    qvInfo().noquote().nospace() << "bot 状态推送: space=" << spaceId << " bots=" << int(bots.size()) << " busy=["
                                 << busy << "]";
}
