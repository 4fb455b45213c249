// The administrators' routes over the chains of channel and bot: the failed bots, listed and
// recovered (optionally into a fresh context), and the bots' chat contexts, one row per chain from
// the task store, reset to a new epoch or compressed by the bot's agent. A reset is the same
// epoch change on both routes.

#include "QvCore/QvDebug.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"

#include <map>
#include <vector>

namespace {

// What a POST on a chain names; "userId" wins over "botKey".
struct ChainAction
{
    // Matched exactly by the handlers: "recover" on the health route, "reset" or "compress" on the
    // context route.
    std::string action;
    std::string channelId;
    // On the context route this goes through findBot, and the bot id found there is used from then
    // on, not this text.
    std::string userId;
};

// Reads the fields without judging them. An absent field is caught later by the handlers' own
// empty checks, and each handler must still ask reader.refused() before it uses the result.
ChainAction readChainAction(QvRequestReader& reader)
{
    ChainAction call;
    call.action = reader.text("action");
    call.channelId = reader.text("channelId");
    // The inner read of "botKey" supplies the default for "userId", so a caller that sends just
    // "botKey" still names the bot.
    call.userId = reader.text("userId", reader.text("botKey"));
    return call;
}

// Wraps the list in an object under the given key, so a GET with nothing to show still answers 200
// with an empty array.
void respondList(QvHttpServerClient* client, const QvHttpRequest& request, const char* key, const Json::Value& list)
{
    Json::Value body;
    body[key] = list;
    respondJson(client, request, 200, body);
}

// The body is a bare JSON string, not an object with an error field as its own key.
void respondBadRequest(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& text)
{
    respondJson(client, request, 400, Json::Value(text));
}

// The newest chat task of every chain; the row met first wins a tie.
std::map<std::string, QvAgentTaskRecord> newestChainTasks(const QvAgentCliServer* hub)
{
    std::map<std::string, QvAgentTaskRecord> newest;
    std::vector<QvAgentTaskRecord> rows;
    // A missing hub and a failed load both give an empty map, which the caller shows as an empty
    // list. The GET loop relies on this: with no hub its body never runs, so it can use hub
    // without a check of its own.
    if (!hub || !hub->taskRecords.loadBillingRows(rows))
        return newest;
    for (QvAgentTaskRecord& row : rows) {
        // Only chat tasks whose billing is an object can name a chain; the check comes before the
        // two fields are read from it.
        if (row.origin != "chat" || !row.billing.isObject())
            continue;
        const std::string channelId = qvJsonText(row.billing, "channelId");
        const std::string botKey = qvJsonText(row.billing, "botKey");
        if (channelId.empty() || botKey.empty())
            continue;
        // The key is built before the row is moved into the map, since the moved-from row must not
        // be read again. With starts of 100, 300 and 200 for one chain, the second replaces the
        // first and the third is dropped.
        const std::string key = chatChainKey(channelId, botKey);
        const auto kept = newest.find(key);
        if (kept == newest.end() || row.startMs > kept->second.startMs)
            newest[key] = std::move(row);
    }
    return newest;
}

} // namespace

// GET lists the chains marked as failed; POST with "recover" clears one of them and can move its
// context to a new epoch first. Both work on chatBotHealth, keyed by channel and bot.
void QvAgentHttpServer::onApiAdminChatHealth(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!adminGuard(client, request))
        return;
    if (request.methodString() == "GET") {
        Json::Value list(Json::arrayValue);
        for (const auto& [key, health] : chatBotHealth) {
            // The key holds channel and bot with the byte 0x1f between them. For "c1", 0x1f, "b1"
            // the mark is 2, so the halves are "c1" and "b1". A key without the mark, or with an
            // empty half, is skipped.
            const size_t mark = key.find('\x1f');
            if (!health.failed || mark == std::string::npos || mark == 0 || mark + 1 == key.size())
                continue;
            const std::string channelId = key.substr(0, mark);
            const std::string userId = key.substr(mark + 1);
            Json::Value entry;
            entry["channelId"] = channelId;
            entry["userId"] = userId;
            QvChatChannel channel;
            // "channelName" is left out when the store does not know the channel; the context
            // route puts the id there instead.
            if (chatStore && chatStore->findChannel(channelId, channel))
                entry["channelName"] = channel.name;
            entry["botName"] = chatBotName(userId);
            entry["reason"] = health.reason;
            entry["taskId"] = health.taskId;
            entry["ctxId"] = chatContextIdFor(channelId, userId);
            list.append(entry);
        }
        respondList(client, request, "health", list);
        return;
    }
    if (!requirePost(client, request))
        return;
    QvRequestReader reader(request);
    const ChainAction call = readChainAction(reader);
    // Read before reader.refused() is asked, so that the one question comes after all the fields
    // of this request have been read.
    const bool resetContext = reader.flag("resetContext");
    if (reader.refused(client, request))
        return;
    if (call.action != "recover" || call.channelId.empty() || call.userId.empty()) {
        respondBadRequest(client, request, "需要 action=recover + channelId + userId");
        return;
    }
    // The entry found here is what vouches for the pair, so the channel and the bot are not looked
    // up in the store. An entry may exist without being failed, and that is refused like a missing
    // one.
    const auto found = chatBotHealth.find(chatChainKey(call.channelId, call.userId));
    if (found == chatBotHealth.end() || !found->second.failed) {
        respondBadRequest(client, request, "该 bot 当前没有失败状态");
        return;
    }
    if (resetContext)
        chatResetContextEpoch(call.channelId, call.userId);
    // The entry goes before the push, because the push gathers the states of the space's bots anew
    // at that moment. The iterator is not used after this.
    chatBotHealth.erase(found);
    chatPushBotStates(chatSpaceOfChannel(call.channelId));
    Json::Value body;
    body["ok"] = true;
    body["resetContext"] = resetContext;
    respondJson(client, request, 200, body);
    qvInfo().noquote().nospace() << "群聊 bot 恢复: " << call.userId << " (channel=" << call.channelId
                                 << ", resetContext=" << (resetContext ? 1 : 0) << ")";
}

// GET shows one row per chain, taken from its newest chat task. POST resets the chain at once, or
// submits a task that lets the bot's agent do the compression.
void QvAgentHttpServer::onApiAdminChatContext(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!adminGuard(client, request))
        return;
    if (request.methodString() == "GET") {
        Json::Value rows(Json::arrayValue);
        for (const auto& [key, task] : newestChainTasks(hub.get())) {
            const std::string channelId = qvJsonText(task.billing, "channelId");
            const std::string userId = qvJsonText(task.billing, "botKey");
            Json::Value row;
            row["channelId"] = channelId;
            QvChatChannel channel;
            // The short circuit matters: channel.name is read only after findChannel has filled
            // the channel in.
            row["channelName"] = chatStore && chatStore->findChannel(channelId, channel) ? channel.name : channelId;
            row["userId"] = userId;
            row["botName"] = chatBotName(userId);
            // The row follows the newest task, not the chain's current context. After a reset that
            // has seen no new chat task, it still shows the former epoch.
            row["ctxId"] = task.contextId;
            std::string base;
            // Starts at 1, the value shown if the parse leaves it untouched.
            int epoch = 1;
            chatCtxParseEpoch(task.contextId, base, epoch);
            row["epoch"] = epoch;
            row["lastMs"] = Json::Int64(task.startMs);
            const Json::Value context = hub->taskRecords.contexts().loadContextFile(task.contextId);
            // The object test comes first, as a lookup by name is valid only on an object or null.
            // A context that did not load, or has no history array, counts as 0 messages.
            row["msgCount"] = context.isObject() && context["history"].isArray() ? int(context["history"].size()) : 0;
            row["ctxTokens"] = Json::Int64(jsonInt64(task.usage, "context_tokens"));
            rows.append(row);
        }
        respondList(client, request, "rows", rows);
        return;
    }
    if (!requirePost(client, request))
        return;
    QvRequestReader reader(request);
    const ChainAction call = readChainAction(reader);
    if (reader.refused(client, request))
        return;
    if (call.action != "reset" && call.action != "compress") {
        respondBadRequest(client, request, "action 只支持 reset / compress");
        return;
    }
    if (call.channelId.empty() || call.userId.empty()) {
        respondBadRequest(client, request, "缺少 channelId / userId");
        return;
    }
    // The channel id names the context and its file: nothing is touched for one the store does not know.
    QvChatChannel channel;
    // The form of the id is tested before the store is asked. From here on channel.id, as the
    // store gave it, names the context.
    if (!qvChatIdText(call.channelId) || !chatStore || !chatStore->findChannel(call.channelId, channel)) {
        respondBadRequest(client, request, "没有这个群: " + call.channelId);
        return;
    }
    Json::Value bot;
    std::string agentId;
    std::string botUserId;
    // Both actions need a bot that findBot knows; it also yields the agent that the compression
    // task is sent to.
    if (!findBot(call.userId, bot, agentId, botUserId)) {
        respondBadRequest(client, request, "未知的 bot: " + call.userId);
        return;
    }
    // Needs no hub and no connected agent: the new epoch's context id comes back at once and goes
    // to the page as "nextCtxId".
    if (call.action == "reset") {
        const std::string next = chatResetContextEpoch(channel.id, botUserId);
        Json::Value body;
        body["ok"] = true;
        body["nextCtxId"] = next;
        body["msg"] = "已重置: 新上下文代 " + next + "(旧代文件与任务记录保留, 可从任务回溯)";
        respondJson(client, request, 200, body);
        return;
    }
    const std::string contextId = chatContextIdFor(channel.id, botUserId);
    const Json::Value context = hub ? hub->taskRecords.contexts().loadContextFile(contextId) : Json::Value();
    // A null context, which is also what a missing hub gives, is refused here, so an existing hub
    // is certain below. An empty history is refused too, since there is nothing to fold.
    if (!context.isObject() || !context["history"].isArray() || context["history"].empty()) {
        respondBadRequest(client, request, "没有可压缩的上下文(该代还没产生对话)");
        return;
    }
    // Carries no message: "compress_only" and the context id are all that tell the agent what to
    // do. The submitter is the administrator of this session, and the time limit is 900000 ms, or
    // 15 minutes.
    Json::Value task(Json::objectValue);
    task["agentId"] = agentId;
    task["bot"] = botUserId;
    task["contextId"] = contextId;
    task["compress_only"] = true;
    task["submitter"] = sessionOf(request).userId;
    task["taskTimeoutMs"] = 900000;
    Json::Value out;
    std::string error;
    // Submitted as "maintain", where a chat turn passes "chat". Any status from 400 up reaches the
    // page as a plain 400 with the error text in it.
    if (submitTask(task, nullptr, out, error, "maintain", std::string(), std::string()) >= 400) {
        respondBadRequest(client, request, "压缩任务下发失败: " + error);
        return;
    }
    // Success here means that the task was accepted, not that the context is already compressed;
    // the page gets the task id to follow it.
    Json::Value body;
    body["ok"] = true;
    body["taskId"] = qvJsonText(out, "id");
    body["msg"] = "已下发压缩任务, bot 完成后上下文即被折叠成摘要(不回复用户)";
    respondJson(client, request, 200, body);
}
