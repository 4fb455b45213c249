// Bots at work in the chat: mentions become bot turns (a new task, a continuation of the chain's
// task, or an input to its live task), the task's events drive the typing indicator and collect
// the reply, and the end of the task posts the reply or a failure notice into the channel.

#include "QvCore/QvDebug.h"
#include "QvCore/QvString.h"
#include "server/QvAgentChatPrompts.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"

#include <algorithm>

namespace {

// Least gaps between typing broadcasts of one run, for reply text and for other work; both are
// measured from the same lastTypingAt.
constexpr int64_t kReplyTypingEveryMs = 2000;
constexpr int64_t kWorkTypingEveryMs = 3000;
// How long a stopped run may take to end by itself before chatSweepRuns finishes it.
constexpr int64_t kStopGraceMs = 15000;
// How long chatFinishedRuns remembers a run finished ahead of its task, here ten minutes.
constexpr int64_t kFinishedMarkMs = 600000;
constexpr size_t kFailReasonBytes = 200;

// States in which a task still takes a message as input; in other states the mention is submitted
// as a new turn.
const char* const kLiveStates[] = {
    "TASK_STATE_SUBMITTED", "TASK_STATE_WORKING", "TASK_STATE_INPUT_REQUIRED", "TASK_STATE_AUTH_REQUIRED"};

bool isLive(const std::string& state)
{
    for (const char* live : kLiveStates)
        if (state == live)
            return true;
    return false;
}

bool spaceHasBot(const std::vector<std::pair<std::string, std::string>>& members, const std::string& botKey)
{
    for (const auto& [kind, userId] : members)
        if (kind == "bot" && userId == botKey)
            return true;
    return false;
}

std::string eventText(const Json::Value& data) { return data.isObject() ? qvJsonText(data, "text") : std::string(); }

// The newest reply artifact's first part (a continued task gains one per turn), else the newest
// "reply" event.
std::string recordedReply(const QvAgentTaskRecord& record)
{
    // ArrayIndex is unsigned, so the loop counts from size down to 1 and reads i - 1; a test for i
    // >= 0 would never end it.
    for (Json::ArrayIndex i = record.artifacts.size(); i > 0; --i) {
        const Json::Value& artifact = record.artifacts[i - 1];
        if (!artifact.isObject() || qvJsonText(artifact, "artifactId") != "reply")
            continue;
        const Json::Value& parts = artifact["parts"];
        const std::string text = parts.isArray() && !parts.empty() ? eventText(parts[0]) : std::string();
        if (!text.empty())
            return text;
        // An older reply artifact belongs to an earlier turn and must not be posted again, so an
        // empty newest one leads to the events instead.
        break;
    }
    for (auto event = record.events.rbegin(); event != record.events.rend(); ++event)
        if (qvJsonText(*event, "type") == "reply")
            return eventText((*event)["data"]);
    return std::string();
}

} // namespace

int64_t QvAgentHttpServer::chatUsesToday(const std::string& userId) const
{
    return hub ? hub->taskRecords.usesToday(userId, "chat") : 0;
}

// Takes the mentions one by one. A bot must be known, belong to the space, have its agent
// connected, not be marked failed and be within the sender's quota; the first check that fails
// ends this mention and the loop goes on with the next. A mention that passes becomes input to the
// chain's live task or a submitted turn.
void QvAgentHttpServer::chatDispatchMentions(const QvChatMessage& message, const Json::Value& mentions,
    const QvChatSession& session, const std::string& channelId, const std::string& spaceId,
    const std::string& publicBase)
{
    if (!mentions.isArray() || mentions.empty())
        return;
    // Broadcast without being stored, so a notice is gone after a reload.
    const auto notice = [&](const std::string& text) {
        Json::Value payload;
        payload["channelId"] = channelId;
        payload["text"] = text;
        chatBroadcast(spaceId, "chat_system", payload);
    };
    for (const Json::Value& mention : mentions) {
        if (!mention.isObject() || !mention["kind"].isString() || mention["kind"].asString() != "bot"
            || !mention["id"].isString())
            continue;
        const std::string botKey = mention["id"].asString();
        Json::Value botJson;
        std::string agentId;
        std::string botUserId;
        if (!findBot(botKey, botJson, agentId, botUserId)) {
            qvWarning().noquote().nospace() << "群里 @ 的 bot 不在 bots 表里:" << botKey;
            continue;
        }
        const std::string botName = qvJsonText(botJson, "name").empty() ? botKey : qvJsonText(botJson, "name");
        if (!spaceHasBot(chatStore->spaceMembers(spaceId), botKey)) {
            qvWarning().noquote().nospace() << "群里 @ 的 bot 不是本群成员:" << botKey;
            notice("「" + botName + "」不是本群成员, 请管理员先把它加进群");
            continue;
        }
        if (!hub || hub->connOf(agentId) == 0) {
            // Stored: the sender learns after a reload too that this mention went unanswered.
            const std::string offline = "「" + botName + "」所属的 cli 不在线";
            std::string error;
            // A result of 0 means the line was not stored; the members online then get it as a
            // passing notice.
            if (chatPostSystemLine(spaceId, channelId, offline, error) == 0) {
                qvWarning().noquote().nospace() << "离线提示写库失败:" << error;
                notice(offline);
            }
            continue;
        }
        const std::string key = chatChainKey(channelId, botKey);
        // The mark set by chatMarkBotFailed holds for this bot in this channel. The mention is
        // answered with the kept reason, and neither a task nor a quota use comes of it.
        if (const auto health = chatBotHealth.find(key); health != chatBotHealth.end() && health->second.failed) {
            QvChatMessage help;
            help.channel_id = channelId;
            help.user_kind = "bot";
            help.user_id = botKey;
            help.user_name = botName;
            help.text = "@管理员 内部错误：" + health->second.reason + "，这个 bot 暂时无法服务，请帮我处理";
            std::string error;
            if (chatStore->addMessage(help, error))
                chatBroadcastText(spaceId, "chat", chatMessageForms.text(help, agentId));
            continue;
        }
        const int quota = config.chatMemberDailyQuota;
        // Valid admin sessions are exempt, and a quota of 0 or less means no limit. With a quota
        // of 3, a member with 3 recorded uses is refused.
        if (!(session.valid && qvChatAdminRole(session.role)) && quota > 0 && chatUsesToday(session.userId) >= quota) {
            notice("今日群聊额度已用完(每天 " + std::to_string(quota) + " 次 @bot)，请联系管理员");
            continue;
        }
        const std::string contextId = chatContextIdFor(channelId, botKey);
        // Must come after chatContextIdFor, which may load the stored position into
        // chatDispatchSeqs; tested earlier, a chain known from its row would look new.
        const bool known = chatDispatchSeqs.count(key) != 0;
        int64_t last = chatLastDispatchSeq(channelId, botKey);
        // A chain with no position in memory or in its row starts at the channel's newest message,
        // so that the bot's first turn isn't flooded with the channel's whole past.
        if (!known && last == 0) {
            const std::vector<QvChatMessage> newest = chatStore->listMessages(channelId, -1, 0, 1);
            last = newest.empty() ? 0 : newest.back().seq;
            chatDispatchSeqs[key] = last;
        }
        // The bot gets the talk between its last handed-over message and this one; a message that
        // isn't newer than that position brings no history.
        const std::string history =
            message.seq > last ? formatChatHistory(chatUnseenMessages(channelId, last, message.seq), botKey) : "";
        const std::string taskId = chatTaskIdFor(channelId, botKey);
        const std::string recent = history.empty() ? std::string() : "以下是群聊里最近的对话:\n" + history + "\n";

        // A running task gets the message as further input instead of a second task being started
        // beside it.
        if (const QvAgentTaskRecord* task = taskId.empty() ? nullptr : hub->taskRecords.findTask(taskId);
            task && isLive(task->state)) {
            QvHubPackTaskInput input;
            input.taskId = taskId;
            // Name and text are JSON-quoted, so quotes or line breaks in them can't break the
            // object the bot reads.
            input.text = recent + "请处理这条消息:\n{\"user\": " + jsonQuoteUtf8(session.name)
                + ", \"content\": " + jsonQuoteUtf8(message.text) + "}";
            hub->sendPack(hub->connOf(agentId), input);
            // Position moves in memory and in the row together; otherwise the next mention would
            // repeat this talk as unseen history.
            chatDispatchSeqs[key] = message.seq;
            chatStore->setChannelLastSeq(channelId, botKey, message.seq);
            continue;
        }

        // The group preamble opens a chain that has no task yet; a continued task goes without it.
        std::string prompt = taskId.empty() ? chatGroupPreamble(channelId, publicBase) : std::string();
        prompt +=
            recent + "现在 " + session.name + " 在群里 @ 了你, 请直接回答(回复会原样显示在群聊里):\n" + message.text;
        Json::Value request(Json::objectValue);
        request["agentId"] = agentId;
        request["bot"] = botUserId;
        request["botConfig"] = botJson;
        request["channelId"] = channelId;
        request["submitter"] = session.userId;
        request["contextId"] = contextId;
        request["origin"] = "chat";
        request["taskTimeoutMs"] = 900000;
        // pickChainTask and chatRunOfRecord look for channelId and botKey under these same names
        // in a task's billing, and pickChainTask for lastMsgSeq too.
        request["botKey"] = botKey;
        request["lastMsgSeq"] = Json::Int64(message.seq);
        // The message keeps its images as JSON text. Text that isn't a JSON array, or an array
        // that yields no data URLs, leaves the request without images.
        Json::Value images;
        if (parseJsonText(message.images, images) && images.isArray())
            images = chatImageDataUrls(channelId, images);
        if (images.isArray() && !images.empty())
            request["images"] = images;
        request["message"]["parts"][0]["text"] = prompt;
        // Naming the task makes this a continuation; chatSubmitChainTurn drops the name again if
        // the task can't be continued.
        if (!taskId.empty())
            request["taskId"] = taskId;

        Json::Value out(Json::objectValue);
        std::string error;
        const int status = chatSubmitChainTurn(request, std::string(), out, error);
        // Leaving here keeps the position before this message and records no use, so a refused
        // turn costs no quota and its talk reaches the bot with the next mention.
        if (status > 399) {
            notice("派活失败: " + error);
            continue;
        }
        const std::string newId = qvJsonText(out, "id");
        if (newId.empty())
            continue;
        // The id may differ from taskId when the chain's old task was refused, so the one returned
        // is what the next message continues.
        chatTaskIds[key] = newId;
        chatDispatchSeqs[key] = message.seq;
        hub->taskRecords.recordUse(session.userId, "chat", botKey);
        std::string base;
        int epoch = 1;
        // The row stores the epoch as a number, which is read back from the context id; base isn't
        // needed here.
        chatCtxParseEpoch(contextId, base, epoch);
        chatSaveChainState(channelId, botKey, epoch, newId, contextId, message.seq);
        chatStore->setMessageTask(channelId, message.id, newId, contextId);
        // From here chatOnTaskEvent finds the run and collects its reply.
        chatBeginRun(newId, channelId, spaceId, botKey, agentId, botName);
        notice("已派活给「" + botName + "」");
        qvInfo().noquote().nospace() << "群聊派活: " << newId << " -> " << botKey << " (channel=" << channelId << ")";
    }
}

// Follows a running turn: reply pieces are added to the run's text, work events keep the typing
// indicator alive, and breaks and errors are noted for chatFinishRun or chatOnTaskFailed. Events
// of a task without a run are ignored.
void QvAgentHttpServer::chatOnTaskEvent(const std::string& taskId, const std::string& type, const Json::Value& data)
{
    const auto found = chatRuns.find(taskId);
    if (found == chatRuns.end())
        return;
    ChatRun& run = found->second;
    const int64_t now = m_clock.wallMs();
    // Stays 0 for events that shouldn't show typing.
    int64_t every = 0;
    if (type == "reply") {
        const std::string text = eventText(data);
        if (text.empty())
            return;
        // Only what the channel may show is kept: the task record holds the whole reply.
        if (run.replyText.size() <= size_t(std::max(config.chatMaxReplyBytes, 0))) {
            // Text that follows a tool call or a cut starts after a blank line, except at the very
            // beginning of the reply.
            if (run.newParagraph && !run.replyText.empty())
                run.replyText += "\n\n";
            // The piece that crosses the limit is kept whole. With a limit of 1000, a text of 990
            // bytes takes a piece of 50 and grows to 1040, later pieces are dropped, and the
            // excess is how chatFinishRun knows to shorten it and say so.
            run.replyText += text;
            run.newParagraph = false;
            run.paragraphOpen = true;
        }
        every = kReplyTypingEveryMs;
    } else if (type == "thinking" || type == "tool_call" || type == "tool_result" || type == "task_start"
        || type == "round_start") {
        // A tool call closes the paragraph before it, so an interruption during the tool's work
        // doesn't mark finished text as cut off.
        if (type == "tool_call") {
            run.newParagraph = true;
            run.paragraphOpen = false;
        }
        every = kWorkTypingEveryMs;
    } else if (type == "interrupted") {
        chatCutReply(run);
    } else if (type == "error") {
        // A stopped run's reply is marked by its status.
        if (!(data.isObject() && data["canceled"].isBool() && data["canceled"].asBool()))
            chatCutReply(run);
        // The run stays registered; the flag picks the failure placeholder if the reply is empty
        // at the end.
        run.failed = true;
    } else if (type == "context_failed") {
        const std::string text = eventText(data);
        // Kept apart from the other errors because it takes precedence as the reason shown when
        // the task fails.
        run.contextFailedText = text.empty() ? "上下文压缩失败" : text;
    }
    // After a broadcast at 10000, an event at 12500 sends another if it is reply text (2500 >
    // 2000) but not if it is a tool call (2500 is under 3000).
    if (every > 0 && now - run.lastTypingAt > every) {
        run.lastTypingAt = now;
        chatTyping(run.spaceId, run.channelId, run.botUserId, run.botName, true);
    }
}

// Adds the interruption note while a paragraph is open and closes it, so a second cut in a row
// adds nothing. Later text starts a new paragraph.
void QvAgentHttpServer::chatCutReply(ChatRun& run)
{
    if (run.paragraphOpen)
        run.replyText += "……\n\n（以上输出在此中断）";
    run.paragraphOpen = false;
    run.newParagraph = true;
}

// Records the failure that makes chatDispatchMentions turn away later mentions, and returns the
// reason as it was kept. A long reason is cut to 200 bytes without splitting a UTF-8 character;
// the ellipsis comes on top.
std::string QvAgentHttpServer::chatMarkBotFailed(const ChatRun& run, std::string reason)
{
    if (reason.size() > kFailReasonBytes)
        reason = str_utf8_truncate(reason, kFailReasonBytes) + "…";
    chatBotHealth[chatChainKey(run.channelId, run.botUserId)] = ChatBotHealth{true, reason, run.taskId};
    return reason;
}

// Marks the bot first, because the shortened reason is what the channel is shown. A line that
// can't be stored doesn't keep the typing indicator from being ended.
void QvAgentHttpServer::chatFailRun(const ChatRun& run, const std::string& reason)
{
    const std::string shown = chatMarkBotFailed(run, reason);
    std::string error;
    chatPostBotLine(run, "@管理员 内部错误：" + shown + "，这个 bot 暂时无法服务，请帮我处理", std::string(), error);
    chatTyping(run.spaceId, run.channelId, run.botUserId, run.botName, false);
    chatPushBotStates(run.spaceId);
}

// Stores the line before broadcasting it, so clients don't see a line that would be missing after
// a reload. On false nothing was sent.
bool QvAgentHttpServer::chatPostBotLine(
    const ChatRun& run, const std::string& text, const std::string& status, std::string& error)
{
    QvChatMessage line;
    line.channel_id = run.channelId;
    line.user_kind = "bot";
    line.user_id = run.botUserId;
    line.user_name = run.botName;
    line.text = text;
    line.task_id = run.taskId;
    line.status = status;
    if (!chatStore || !chatStore->addMessage(line, error))
        return false;
    chatBroadcastText(run.spaceId, "chat", chatMessageForms.text(line, run.agentId));
    return true;
}

// Returns the stored line's sequence, or 0 when it was neither stored nor broadcast.
int64_t QvAgentHttpServer::chatPostSystemLine(
    const std::string& spaceId, const std::string& channelId, const std::string& text, std::string& error)
{
    QvChatMessage line;
    line.channel_id = channelId;
    line.user_kind = "system";
    line.text = text;
    if (!chatStore || !chatStore->addMessage(line, error))
        return 0;
    chatBroadcastText(spaceId, "chat", chatMessageForms.text(line, std::string()));
    return line.seq;
}

void QvAgentHttpServer::chatBeginRun(const std::string& taskId, const std::string& channelId,
    const std::string& spaceId, const std::string& botUserId, const std::string& agentId, const std::string& botName)
{
    ChatRun run;
    run.taskId = taskId;
    run.channelId = channelId;
    run.spaceId = spaceId;
    run.botUserId = botUserId;
    run.agentId = agentId;
    run.botName = botName;
    run.startedAt = m_clock.wallMs();
    // A continuation runs under its task's old id; the fresh run replaces what is left there and
    // starts with an empty reply.
    chatRuns[taskId] = run;
    chatTyping(spaceId, channelId, botUserId, botName, true);
    chatPushBotStates(spaceId);
}

// Closes a turn: takes the run, or rebuilds it from the task record if memory has none, then
// settles status, bot health and text, posts the line and ends the typing indicator. It is called
// for overdue stopped runs by chatSweepRuns as well.
void QvAgentHttpServer::chatFinishRun(const std::string& taskId)
{
    // This run was already finished ahead of its task. The mark swallows one late end and is used
    // up by it, so the reply isn't posted twice.
    if (chatFinishedRuns.erase(taskId))
        return;
    const QvAgentTaskRecord* record = hub ? hub->taskRecords.findTask(taskId) : nullptr;
    ChatRun run;
    if (const auto found = chatRuns.find(taskId); found != chatRuns.end()) {
        // Copied before the erase, which would leave a reference dangling.
        run = found->second;
        chatRuns.erase(found);
    } else if (!record || !chatRunOfRecord(*record, run)) {
        return;
    } else {
        // The streamed text went with the lost run, so the reply comes from the record.
        run.replyText = recordedReply(*record);
    }
    std::string status;
    if (const auto mark = chatInterruptMarks.find(taskId); mark != chatInterruptMarks.end()) {
        status = mark->second;
        // Taken out with its use, so that it can't label a later turn under the same task id.
        chatInterruptMarks.erase(mark);
    }
    // A task its agent ended as failed says so in the channel; its reason goes to the bot's health.
    const bool failedTask = record && record->state == "TASK_STATE_FAILED";
    // The reason is the context failure if there was one, else the record's error, else a general
    // text.
    if (failedTask)
        chatMarkBotFailed(run,
            !run.contextFailedText.empty() ? run.contextFailedText
                : !record->error.empty()   ? record->error
                                           : std::string("任务执行失败"));
    std::string text = str_trimmed(run.replyText);
    // A stopped run without text stays silent; other runs get a placeholder, so the sender sees
    // that the turn is over.
    if (text.empty() && !run.stopped)
        text = run.failed || failedTask ? "（执行失败，详情见任务记录）" : "（没有回复）";
    // The cut respects UTF-8 characters and the notice names the limit in whole KiB: 8192 bytes
    // read as 8.
    if (config.chatMaxReplyBytes > 0 && text.size() > size_t(config.chatMaxReplyBytes))
        text = str_utf8_truncate(text, size_t(config.chatMaxReplyBytes)) + "\n\n（回复过长，只显示前 "
            + std::to_string(config.chatMaxReplyBytes / 1024) + " KiB，完整内容见任务记录）";
    std::string error;
    if (!text.empty() && !chatPostBotLine(run, text, status, error))
        qvWarning().noquote().nospace() << "群聊消息落盘失败:" << error;
    chatTyping(run.spaceId, run.channelId, run.botUserId, run.botName, false);
    chatPushBotStates(run.spaceId);
    qvInfo().noquote().nospace() << "群聊回帖: " << run.botName << " -> " << run.channelId << " ("
                                 << int64_t(text.size()) << " 字节" << (status.empty() ? "" : ", 打断=" + status)
                                 << ")";
    // The record has no end time yet, so the task's own end may still come; the mark lets that
    // call return at once.
    if (record && record->endMs == 0)
        chatFinishedRuns[taskId] = m_clock.wallMs();
}

// Rebuilds a run from a chat task's billing. False for a task of other origin, or when channel,
// bot or space can't be determined, since the line would have nowhere to go.
bool QvAgentHttpServer::chatRunOfRecord(const QvAgentTaskRecord& record, ChatRun& run) const
{
    if (record.origin != "chat" || !record.billing.isObject())
        return false;
    run.taskId = record.taskId;
    run.channelId = qvJsonText(record.billing, "channelId");
    run.botUserId = qvJsonText(record.billing, "botKey");
    run.spaceId = chatSpaceOfChannel(run.channelId);
    run.botName = chatBotName(run.botUserId);
    return !run.channelId.empty() && !run.botUserId.empty() && !run.spaceId.empty();
}

void QvAgentHttpServer::chatOnTaskFailed(const std::string& taskId, const std::string& error)
{
    const auto found = chatRuns.find(taskId);
    if (found == chatRuns.end()) {
        // Without a run, a chat line is due only for a task recorded as interrupted; other
        // failures pass silently.
        const QvAgentTaskRecord* record = hub ? hub->taskRecords.findTask(taskId) : nullptr;
        ChatRun lost;
        if (record && record->interrupted && chatRunOfRecord(*record, lost))
            chatPostRestartLost(lost);
        return;
    }
    // The copy outlives the erase and is what chatFailRun reads. The channel gets the reason, not
    // the reply text collected so far.
    const ChatRun run = found->second;
    chatRuns.erase(found);
    // No mark of an early end: the hub announces no later end of a task it failed, and a mark
    // would swallow the end of a continuation under the same id.
    chatFailRun(run,
        !run.contextFailedText.empty() ? run.contextFailedText
            : !error.empty()           ? error
                                       : std::string("任务执行失败"));
}

// The bot isn't marked as failed here, so the sender can mention it again at once, as the line
// asks.
void QvAgentHttpServer::chatPostRestartLost(const ChatRun& run)
{
    std::string error;
    if (!chatPostBotLine(
            run, "（服务重启打断了这次执行，没有拿到结果。请重新 @" + run.botName + " 一次）", std::string(), error))
        qvWarning().noquote().nospace() << "群聊消息落盘失败:" << error;
    chatTyping(run.spaceId, run.channelId, run.botUserId, run.botName, false);
    chatPushBotStates(run.spaceId);
    qvInfo().noquote().nospace() << "群聊任务因重启中断: " << run.taskId << " " << run.botUserId
                                 << " (channel=" << run.channelId << ")";
}

// Gives the reply without the channel's size limit. The record's detail is loaded first; then the
// newest reply artifact with text wins, all its parts joined, and failing that all reply events
// are joined in order.
std::string QvAgentHttpServer::chatTaskReplyText(const std::string& taskId) const
{
    QvAgentTaskRecord* record = hub ? hub->taskRecords.findTask(taskId) : nullptr;
    if (!record)
        return std::string();
    hub->taskRecords.ensureTaskDetail(*record);
    for (Json::ArrayIndex i = record->artifacts.size(); i > 0; --i) {
        const Json::Value& artifact = record->artifacts[i - 1];
        if (!artifact.isObject() || qvJsonText(artifact, "artifactId") != "reply" || !artifact["parts"].isArray())
            continue;
        std::string text;
        for (const Json::Value& part : artifact["parts"])
            text += eventText(part);
        if (!text.empty())
            return text;
    }
    std::string text;
    for (const Json::Value& event : record->events)
        if (qvJsonText(event, "type") == "reply")
            text += eventText(event["data"]);
    return text;
}

void QvAgentHttpServer::chatSweepRuns()
{
    const int64_t now = m_clock.wallMs();
    // The ids are collected first because chatFinishRun erases from chatRuns, which would
    // invalidate the iterator of a loop over it.
    std::vector<std::string> overdue;
    for (const auto& [taskId, run] : chatRuns)
        if (run.stopped && run.stoppedAt > 0 && now - run.stoppedAt > kStopGraceMs)
            overdue.push_back(taskId);
    for (const std::string& taskId : overdue) {
        qvWarning().noquote().nospace() << "停止执行超时收尾:" << taskId;
        chatFinishRun(taskId);
    }
    // The erase returns the next element, so the loop goes on safely while it removes. Marks just
    // set by the runs finished above are too young to go.
    for (auto mark = chatFinishedRuns.begin(); mark != chatFinishedRuns.end();)
        mark = now - mark->second > kFinishedMarkMs ? chatFinishedRuns.erase(mark) : std::next(mark);
}
