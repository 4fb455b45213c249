// Task chains of the chat: per channel and bot one context (renewed by epochs), the task the next
// message continues and the last message handed over; kept in memory and mirrored into the
// channel state rows, rebuilt from those rows or from the task store after a restart.

#include "QvCore/QvDebug.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"

namespace {

// The newest "chat" task of the chain in the task store (a later row wins a tie): its context id,
// task id and the last message sequence that a pick carried.
struct ChainPick
{
    bool found = false;
    int64_t startMs = 0;
    std::string contextId;
    std::string taskId;
    int64_t lastSeq = 0;
};

ChainPick pickChainTask(const QvAgentCliServer* hub, const std::string& channelId, const std::string& botKey)
{
    ChainPick pick;
    std::vector<QvAgentTaskRecord> rows;
    if (!hub || !hub->taskRecords.loadChainRows(channelId, botKey, rows))
        return pick;
    for (const QvAgentTaskRecord& row : rows) {
        // Rows are checked again here: origin and both billing members must match, or the row
        // can't lead the chain.
        if (row.origin != "chat" || !row.billing.isObject() || qvJsonText(row.billing, "channelId") != channelId
            || qvJsonText(row.billing, "botKey") != botKey)
            continue;
        if (pick.found && row.startMs < pick.startMs)
            continue;
        pick.found = true;
        pick.startMs = row.startMs;
        pick.contextId = row.contextId;
        pick.taskId = row.taskId;
        const int64_t seq = jsonInt64(row.billing, "lastMsgSeq");
        // A newer row without a sequence keeps the older value: rows with 12 and then none give
        // the newer task with lastSeq 12.
        if (seq >= 1)
            pick.lastSeq = seq;
    }
    return pick;
}

} // namespace

// Splits "chat-c1-b2-e3" into base "chat-c1-b2" and epoch 3. An id without the prefix, or with
// anything but digits after its last "-e", is returned whole as base with epoch 1; rfind lets a
// bot key contain "-e" itself.
void chatCtxParseEpoch(const std::string& contextId, std::string& base, int& epoch)
{
    base = contextId;
    epoch = 1;
    if (contextId.size() <= 5 || contextId.compare(0, 5, "chat-") != 0)
        return;
    const size_t mark = contextId.rfind("-e");
    if (mark == std::string::npos || mark + 2 >= contextId.size())
        return;
    uint32_t value = 0;
    for (size_t i = mark + 2; i < contextId.size(); ++i) {
        const char c = contextId[i];
        if (c < '0' || c > '9')
            return;
        value = value * 10 + uint32_t(c - '0');
    }
    epoch = int(value);
    base = contextId.substr(0, mark);
}

void QvAgentHttpServer::chatSaveChainState(const std::string& channelId, const std::string& botKey, int epoch,
    const std::string& taskId, const std::string& contextId, int64_t lastSeq)
{
    if (!chatStore)
        return;
    QvChatChannelState row;
    row.channel_id = channelId;
    row.user_id = botKey;
    row.current_epoch = epoch;
    row.task_id = taskId;
    row.ctx_id = contextId;
    row.last_msg_seq = lastSeq;
    row.updated_at = m_clock.wallMs();
    chatStore->upsertChannelState(row);
}

// Looks in memory, then in the channel state row, then in the task store, and starts epoch 1 if
// none knows the chain; the answer is cached.
std::string QvAgentHttpServer::chatContextIdFor(const std::string& channelId, const std::string& botKey)
{
    if (channelId.empty() || botKey.empty())
        return std::string();
    const std::string key = chatChainKey(channelId, botKey);
    if (const auto known = chatContextIds.find(key); known != chatContextIds.end())
        return known->second;
    QvChatChannelState state;
    if (chatStore && chatStore->getChannelState(channelId, botKey, state) && !state.ctx_id.empty()) {
        chatContextIds[key] = state.ctx_id;
        // chatDispatchMentions tests chatDispatchSeqs right after this call and relies on the
        // stored position being loaded here.
        chatDispatchSeqs[key] = state.last_msg_seq;
        return state.ctx_id;
    }
    const ChainPick pick = pickChainTask(hub.get(), channelId, botKey);
    // Channel c1 and bot b2 start with "chat-c1-b2-e1", the form chatCtxParseEpoch takes apart.
    const std::string contextId = pick.found ? pick.contextId : "chat-" + channelId + "-" + botKey + "-e1";
    chatContextIds[key] = contextId;
    // Zero means no known position; leaving the entry out lets chatDispatchMentions start at the
    // newest message instead.
    if (pick.lastSeq != 0)
        chatDispatchSeqs[key] = pick.lastSeq;
    std::string base;
    int epoch = 1;
    chatCtxParseEpoch(contextId, base, epoch);
    chatSaveChainState(channelId, botKey, epoch, std::string(), contextId, pick.lastSeq);
    return contextId;
}

std::string QvAgentHttpServer::chatTaskIdFor(const std::string& channelId, const std::string& botKey)
{
    const std::string key = chatChainKey(channelId, botKey);
    // An empty entry is an answer too: it marks a reset chain and stops the search before the old
    // task is found again.
    if (const auto known = chatTaskIds.find(key); known != chatTaskIds.end()) {
        if (known->second.empty())
            qvInfo().noquote().nospace() << "群聊任务链已被重置, 本次将新建任务: " << key;
        return known->second;
    }
    QvChatChannelState state;
    if (chatStore && chatStore->getChannelState(channelId, botKey, state)) {
        chatTaskIds[key] = state.task_id;
        return state.task_id;
    }
    const ChainPick pick = pickChainTask(hub.get(), channelId, botKey);
    // An empty pick isn't cached, since an empty entry would read as a reset.
    if (!pick.taskId.empty())
        chatTaskIds[key] = pick.taskId;
    return pick.taskId;
}

// Cuts the bot off from its task and context: epoch 1 becomes 2, the task id is emptied and the
// position moves to the channel's newest message, so the next turn carries none of the earlier
// talk.
std::string QvAgentHttpServer::chatResetContextEpoch(const std::string& channelId, const std::string& botKey)
{
    if (channelId.empty() || botKey.empty())
        return std::string();
    std::string base;
    int epoch = 1;
    chatCtxParseEpoch(chatContextIdFor(channelId, botKey), base, epoch);
    const std::string contextId = base + "-e" + std::to_string(epoch + 1);
    const std::string key = chatChainKey(channelId, botKey);
    chatContextIds[key] = contextId;
    // Emptied, not erased: without an entry chatTaskIdFor would go on to the row and the task
    // store.
    chatTaskIds[key].clear();
    int64_t newest = 0;
    if (chatStore) {
        const std::vector<QvChatMessage> last = chatStore->listMessages(channelId, -1, 0, 1);
        if (!last.empty())
            newest = last.back().seq;
    }
    chatDispatchSeqs[key] = newest;
    chatSaveChainState(channelId, botKey, epoch + 1, std::string(), contextId, newest);
    qvInfo().noquote().nospace() << "群聊上下文重置: " << botKey << " -> " << contextId << " (任务链已断开)";
    return contextId;
}

// A row's position is returned without being cached; 0 when neither memory nor a row has one.
int64_t QvAgentHttpServer::chatLastDispatchSeq(const std::string& channelId, const std::string& botKey) const
{
    if (const auto known = chatDispatchSeqs.find(chatChainKey(channelId, botKey)); known != chatDispatchSeqs.end())
        return known->second;
    QvChatChannelState state;
    return chatStore && chatStore->getChannelState(channelId, botKey, state) ? state.last_msg_seq : 0;
}

// Submits the turn and, if it named a task and was refused, tries once more without the task id;
// contextId stays in the request, so the new task joins the same context. The id is removed from
// the caller's own object.
int QvAgentHttpServer::chatSubmitChainTurn(
    Json::Value& task, const std::string& parentTaskId, Json::Value& out, std::string& error)
{
    int status = submitTask(task, nullptr, out, error, "chat", parentTaskId, std::string());
    if (status > 399 && task.isMember("taskId")) {
        qvInfo().noquote().nospace() << "群聊任务链的任务不能接续(" << error
                                     << "), 在同一上下文里新建任务: " << qvJsonText(task, "taskId");
        task.removeMember("taskId");
        // The first attempt's output and error are wiped, so the caller sees the second attempt
        // alone.
        out = Json::Value(Json::objectValue);
        error.clear();
        status = submitTask(task, nullptr, out, error, "chat", parentTaskId, std::string());
    }
    return status;
}
