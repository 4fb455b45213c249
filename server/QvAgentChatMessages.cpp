// The chat's working API: the spaces and channels a user sees, channels made and renamed, pages
// of messages, a posted message (stored, answered, pushed, then handed to the mentioned bots) and
// a deleted one.

#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentHttpServer.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace {

// Answers the chat's HTTP calls along one pattern: find the session, read the fields, check the
// request and the caller's rights, act on chatStore and, after a change, push an event to the
// space. A check that has already answered the client ends the handler at once, so no second reply
// follows. Posting depends most on order: images become files first because the message stores
// their links, then the message is added, and the mentioned bots hear of it last.
constexpr size_t kDescriptionBytes = 2000;
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr Json::ArrayIndex kMaxImages = 8;

// True means the 401 has been sent and the caller has to return.
bool refuseWithoutSession(
    QvHttpServerClient* client, const QvHttpRequest& request, const QvAgentHttpServer::QvChatSession& session)
{
    if (session.valid)
        return false;
    respondJson(client, request, 401, Json::Value("未登录"));
    return true;
}

// A member that must be an array; anything else is [].
Json::Value arrayMember(const Json::Value& body, const char* key)
{
    const Json::Value* value = body.find(key, key + std::char_traits<char>::length(key));
    return value && value->isArray() ? *value : Json::Value(Json::arrayValue);
}

} // namespace

// POST creates a channel and any other method lists them. Without a chatStore the list is empty
// with status 200, while a creation is answered with 500.
void QvAgentHttpServer::onApiChannels(QvHttpServerClient* client, const QvHttpRequest& request)
{
    const QvChatSession session = sessionOf(request);
    if (refuseWithoutSession(client, request, session))
        return;
    const bool admin = qvChatAdminRole(session.role);
    if (request.method() != QvHttpRequest::POST) {
        Json::Value spaces(Json::arrayValue);
        if (chatStore) {
            for (const QvChatSpace& space : admin ? chatStore->listSpaces() : chatStore->spacesOfUser(session.userId)) {
                Json::Value item = spaceJson(space);
                item["channels"] = Json::Value(Json::arrayValue);
                for (const QvChatChannel& channel : chatStore->listChannels(space.id)) {
                    Json::Value form = channelJson(channel);
                    form["messageCount"] = chatStore->messageCount(channel.id);
                    item["channels"].append(form);
                }
                spaces.append(item);
            }
        }
        Json::Value out;
        out["spaces"] = spaces;
        respondJson(client, request, 200, out);
        return;
    }
    QvRequestReader body(request);
    const std::string name = str_trimmed(body.text("name"));
    // Trimmed before it is cut, so that surrounding blanks do not use up the 2000 bytes.
    const std::string description = str_utf8_truncate(str_trimmed(body.text("description")), kDescriptionBytes);
    std::string spaceId = body.text("spaceId");
    if (body.refused(client, request))
        return;
    if (name.empty()) {
        respondJson(client, request, 400, Json::Value("缺少群名"));
        return;
    }
    if (!chatStore) {
        respondJson(client, request, 500, Json::Value("创建群聊失败(群空间)"));
        return;
    }
    // A given spaceId adds the channel to that space, open to its members and to admins. Without
    // one, a new space takes the channel's name, which is for admins alone.
    if (!spaceId.empty()) {
        QvChatSpace space;
        if (!chatStore->findSpace(spaceId, space)) {
            respondJson(client, request, 404, Json::Value("群聊不存在"));
            return;
        }
        if (!admin && !chatStore->isSpaceMember(spaceId, session.userId)) {
            respondJson(client, request, 403, Json::Value("不在该群聊"));
            return;
        }
    } else {
        if (!admin) {
            respondJson(client, request, 403, Json::Value("只有管理员能创建新群聊"));
            return;
        }
        spaceId = chatStore->createSpace(name, session.userId);
        // An empty id means the space was not created, so addMember is skipped.
        const bool made = !spaceId.empty() && chatStore->addMember(spaceId, "user", session.userId);
        // Runs even when addMember failed, because the space exists by then.
        if (!spaceId.empty())
            chatInvalidateMembers(spaceId);
        if (!made) {
            respondJson(client, request, 500,
                Json::Value(qvServerFailureText("创建群聊失败(群空间)", chatStore->writeError())));
            return;
        }
    }
    const std::string channelId = chatStore->createChannel(spaceId, name, "topic", description);
    chatBroadcast(spaceId, "channel", Json::Value(Json::objectValue));
    Json::Value out;
    out["ok"] = !channelId.empty();
    out["id"] = channelId;
    if (channelId.empty())
        out["error"] = qvServerFailureText("创建群聊失败", chatStore->writeError());
    respondJson(client, request, channelId.empty() ? 500 : 200, out);
}

void QvAgentHttpServer::onApiChannelUpdate(QvHttpServerClient* client, const QvHttpRequest& request)
{
    const QvChatSession session = sessionOf(request);
    if (refuseWithoutSession(client, request, session))
        return;
    // Tested before the method and the body, so a user who is no admin gets 403 whatever was sent.
    if (!qvChatAdminRole(session.role)) {
        respondJson(client, request, 403, Json::Value("只有管理员能修改群设置"));
        return;
    }
    if (!requirePost(client, request))
        return;
    QvRequestReader body(request);
    const std::string channelId = str_trimmed(body.text("channelId"));
    const std::string name = str_trimmed(body.text("name"));
    const std::string description = str_utf8_truncate(str_trimmed(body.text("description")), kDescriptionBytes);
    if (body.refused(client, request))
        return;
    if (channelId.empty() || name.empty()) {
        respondJson(client, request, 400, Json::Value("缺少 channelId 或群名"));
        return;
    }
    // Fetched for more than the 404: the broadcast below needs the channel's space_id, which the
    // request does not carry.
    QvChatChannel channel;
    if (!chatStore || !chatStore->findChannel(channelId, channel)) {
        respondJson(client, request, 404, Json::Value("群聊不存在"));
        return;
    }
    if (!chatStore->updateChannel(channelId, name, description)) {
        respondJson(client, request, 500, Json::Value("保存失败"));
        return;
    }
    chatBroadcast(channel.space_id, "channel", Json::Value(Json::objectValue));
    Json::Value out;
    out["ok"] = true;
    respondJson(client, request, 200, out);
}

// POST stores a message and any other method returns a page. Both pass through chatCanSeeChannel,
// which also supplies the spaceId that the broadcast of a new message needs.
void QvAgentHttpServer::onApiMessages(QvHttpServerClient* client, const QvHttpRequest& request)
{
    const QvChatSession session = sessionOf(request);
    if (refuseWithoutSession(client, request, session))
        return;
    std::string spaceId;
    if (request.method() != QvHttpRequest::POST) {
        const std::string channelId = request.queryParam("channelId");
        if (!chatCanSeeChannel(session, channelId, spaceId)) {
            respondJson(client, request, 403, Json::Value("无权查看该群聊"));
            return;
        }
        const std::string& after = request.queryParam("after");
        const std::string& before = request.queryParam("before");
        // strtol gives 0 for a missing or non-numeric limit, and zero or less turns into 50 below.
        // Larger values are capped, so 900 becomes 500.
        const long limit = std::strtol(request.queryParam("limit").c_str(), nullptr, 10);
        // Written straight to text around each message's form: {"messages":[...]} as the JSON
        // writer puts it. A bot's agent is looked up once per page.
        std::map<std::string, std::string> agentOfBot;
        std::string page = "{\"messages\":[";
        for (const QvChatMessage& message :
            chatStore->listMessages(channelId, after.empty() ? -1 : std::strtoll(after.c_str(), nullptr, 10),
                before.empty() ? 0 : std::strtoll(before.c_str(), nullptr, 10),
                limit > 0 ? int(std::min(limit, 500L)) : 50)) {
            std::string agentId;
            if (message.user_kind == "bot") {
                // Misses are cached too: a bot the store does not know gets an empty agent id and
                // is not looked up again for this page.
                auto known = agentOfBot.find(message.user_id);
                if (known == agentOfBot.end()) {
                    QvChatBot bot;
                    known = agentOfBot
                                .emplace(message.user_id, chatStore->findBot(message.user_id, bot) ? bot.agent_id : "")
                                .first;
                }
                agentId = known->second;
            }
            // Just before its first message the page still ends in '[', so no comma goes in front
            // of that one.
            if (page.back() != '[')
                page += ',';
            chatMessageForms.append(page, message, agentId);
        }
        page += "]}\n";
        respondText(client, request, 200, page, kJsonType);
        return;
    }
    QvRequestReader body(request);
    const std::string channelId = body.text("channelId");
    const std::string text = body.text("text");
    if (body.refused(client, request))
        return;
    if (!chatCanSeeChannel(session, channelId, spaceId)) {
        respondJson(client, request, 403, Json::Value("无权在该群聊发言"));
        return;
    }
    // Counts the bytes of the untrimmed text. A common Chinese character takes three in UTF-8, so
    // a limit of 3000 would hold 1000 of them.
    if (text.size() > size_t(config.chatMaxMessageBytes)) {
        respondJson(client, request, 413,
            Json::Value("消息太长: 最多 " + std::to_string(config.chatMaxMessageBytes) + " 字节, 长内容请放进群文件"));
        return;
    }
    const Json::Value images = arrayMember(body.body(), "images");
    if (images.size() > kMaxImages) {
        respondJson(client, request, 400, Json::Value("最多 8 张图片"));
        return;
    }
    // Covers images sent as plain strings, links included; inline data inside an object is
    // measured later by chatKeepMessageImages.
    for (const Json::Value& image : images) {
        if (image.isString() && image.asString().size() > kQvChatMaxImageBytes) {
            respondJson(client, request, 400, Json::Value("单张图片超过 8MB，压缩后再试"));
            return;
        }
    }
    // Blank text is refused only when there are no images. The trimmed copy serves this test
    // alone, and the message keeps its blanks.
    if (str_trimmed(text).empty() && images.empty()) {
        respondJson(client, request, 400, Json::Value("消息不能为空（可以只发图片）"));
        return;
    }
    Json::Value kept;
    std::vector<std::string> stored;
    int status = 200;
    std::string error;
    // Once this succeeds, files may exist that no message links to yet, so a failure to add the
    // message has to remove what stored lists.
    if (!images.empty() && !chatKeepMessageImages(channelId, images, kept, stored, status, error)) {
        respondJson(client, request, status, Json::Value(error));
        return;
    }
    const Json::Value mentions = arrayMember(body.body(), "mentions");
    QvChatMessage message;
    message.channel_id = channelId;
    message.user_kind = "user";
    message.user_id = session.userId;
    message.user_name = session.name;
    message.text = text;
    message.mentions = toJsonLine(mentions);
    // Without images the call above was skipped and kept is still null, so an empty string is
    // stored instead of the text of a null value.
    message.images = images.empty() ? std::string() : toJsonLine(kept);
    if (!chatStore->addMessage(message, error)) {
        chatDropMessageImages(channelId, stored);
        respondJson(client, request, 500, Json::Value(error));
        return;
    }
    // Built once for both the poster's reply and the push, so the two carry the same message. The
    // agent id is empty because the sender is a user.
    const std::string form = chatMessageForms.text(message, std::string());
    respondText(client, request, 200, "{\"message\":" + form + ",\"ok\":true}\n", kJsonType);
    chatBroadcastText(spaceId, "chat", form);
    // Comes last, so the question goes out to the space ahead of anything the dispatch itself
    // pushes.
    chatDispatchMentions(message, mentions, session, channelId, spaceId, config.publicBase);
}

// Looks the message up before judging the caller's rights, since its author decides them: an admin
// may delete it, and so may the user who posted it. The channelId is optional and merely saves a
// search.
void QvAgentHttpServer::onApiMessageDelete(QvHttpServerClient* client, const QvHttpRequest& request)
{
    const QvChatSession session = sessionOf(request);
    if (refuseWithoutSession(client, request, session) || !requirePost(client, request))
        return;
    QvRequestReader body(request);
    const std::string id = body.text("id");
    const std::string channelId = body.text("channelId");
    if (body.refused(client, request))
        return;
    QvChatMessage message;
    bool found = false;
    if (!id.empty() && chatStore) {
        if (!channelId.empty()) {
            found = chatStore->findMessage(channelId, id, message);
        } else {
            // Without a channelId, the channels of all spaces are asked in turn until one knows
            // the id. A break leaves one loop, so found is tested again to leave the outer one.
            for (const QvChatSpace& space : chatStore->listSpaces()) {
                for (const QvChatChannel& channel : chatStore->listChannels(space.id))
                    if ((found = chatStore->findMessage(channel.id, id, message)))
                        break;
                if (found)
                    break;
            }
        }
    }
    if (!found) {
        respondJson(client, request, 404, Json::Value("消息不存在"));
        return;
    }
    if (!qvChatAdminRole(session.role) && message.user_id != session.userId) {
        respondJson(client, request, 403, Json::Value("只能删除自己的消息"));
        return;
    }
    // Uses the found message's channel, because the channelId of the request may be empty.
    chatStore->deleteMessage(message.channel_id, id);
    Json::Value event;
    event["id"] = id;
    event["channelId"] = message.channel_id;
    // The space is looked up from the channel, since neither way of finding the message keeps it.
    chatBroadcast(chatSpaceOfChannel(message.channel_id), "chat_delete", event);
    respondJson(client, request, 200, Json::Value(""));
}
