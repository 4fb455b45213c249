// One bot hands a piece of work to another bot of its space (one level deep), and the end of that
// child task wakes the delegating bot with a receipt that continues its task. A receipt that
// cannot go yet is parked and tried again on the maintenance tick.

#include "QvCore/QvDebug.h"
#include "QvCore/QvString.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"

namespace {

// Counted in characters, while the limit for a receipt's reply is counted in bytes.
constexpr size_t kPreviewChars = 120;
// Bounds how much of the child's reply enters the parent's prompt; the note that it was cut is
// added on top of this.
constexpr size_t kReceiptReplyBytes = 8000;
// Counts failed submits only. Waiting for a parent whose turn still runs is free.
constexpr int32_t kReceiptAttempts = 20;
// The shortest wait before a parked receipt is due again; the end of the parent's turn can deliver
// it sooner.
constexpr int64_t kReceiptRetryMs = 3000;

std::string trimmedBlanks(const std::string& text)
{
    const char* const blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    // Once a non-blank was found, the search from the end finds one too. For "  a b \n" the first
    // is at 2 and the last at 4, so 3 characters are kept: "a b".
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The first characters of the text, "…" after it when more follow; a character is one UTF-8
// sequence by its lead byte.
std::string preview(const std::string& text)
{
    size_t at = 0;
    for (size_t count = 0; count < kPreviewChars && at < text.size(); ++count) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        // A sequence cut off at the end can carry the position past the size; the test below then
        // returns the whole text, so substr never starts from a bad length. With 130 three-byte
        // characters the position stops at 360 of 390 bytes and "…" follows; with exactly 120 it
        // equals the size and nothing is added.
        at += lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
    }
    return at >= text.size() ? text : text.substr(0, at) + "…";
}

std::string nameOf(const Json::Value& bot, const std::string& fallback)
{
    const std::string name = qvJsonText(bot, "name");
    return name.empty() ? fallback : name;
}

} // namespace

// Checks everything it can before it changes anything: first the request and the parent task, then
// the channel, then the target bot. Only after that does it post the line in the channel, submit
// the child task and record it as the target's chain task. Each way out sends one ack, refusals
// included.
void QvAgentHttpServer::onCliBotCallReq(unsigned long connId, const QvHubPackBotCallReq& req)
{
    QvHubPackBotCallAck ack;
    ack.reqId = req.reqId;
    // Tests the hub itself, because the first refusal below may be for the lack of one. It returns
    // nothing, which is what lets the checks end with "return refuse(...)".
    const auto refuse = [&](const std::string& text) {
        ack.ok = false;
        ack.error = text;
        qvWarning().noquote() << "bot 派活被拒:" + text;
        if (hub)
            hub->sendPack(connId, ack);
    };
    if (!chatStore || !hub)
        return refuse("聊天库未打开");
    const QvCliServerOnlineAgent* agent = hub->agentOf(connId);
    if (!agent || agent->agentId.empty())
        return refuse("连接未登记");
    // Copied out of the agent's record; the parent task must belong to this same agent, so a
    // connection cannot delegate in the name of another agent's task.
    const std::string connAgent = agent->agentId;
    if (req.taskId.empty())
        return refuse("缺少父任务");
    const std::string target = trimmedBlanks(req.bot);
    if (target.empty())
        return refuse("没有指定目标 bot");
    const std::string taskText = trimmedBlanks(req.task);
    if (taskText.empty())
        return refuse("任务内容为空");
    const QvAgentTaskRecord* parent = hub->taskRecords.findTask(req.taskId);
    if (!parent)
        return refuse("父任务不存在或已过期");
    if (parent->agentId != connAgent)
        return refuse("父任务不属于这条连接");
    // A task that has a parent is itself delegated work. If A hands a task to B, B's own call for
    // that task stops here.
    if (!parent->parentTaskId.empty())
        return refuse("这已经是别的 bot 交给你的任务，不能再往下派（最多一层）");
    const std::string channelId = qvJsonText(parent->billing, "channelId");
    if (channelId.empty())
        return refuse("当前任务不在群聊里，不能派活");
    const std::string spaceId = chatSpaceOfChannel(channelId);
    if (spaceId.empty())
        return refuse("群不存在或已删除");
    const std::string parentKey = qvJsonText(parent->billing, "botKey");
    if (parentKey.empty())
        return refuse("当前任务没有绑定 bot");
    Json::Value parentBot;
    std::string ignoredAgent;
    std::string ignoredUser;
    // The condition runs first, so parentBot is filled before its name is read. An unknown parent
    // bot does not stop the delegation; it just gets a general name.
    const std::string parentName =
        findBot(parentKey, parentBot, ignoredAgent, ignoredUser) ? nameOf(parentBot, parentKey) : "另一个 bot";

    Json::Value targetBot;
    std::string targetAgent;
    std::string targetUser;
    bool matched = false;
    // The target may be given by id or by name. The first bot in member order that matches either
    // wins, so with two bots of the same name the earlier one gets the work.
    for (const auto& [kind, userId] : chatStore->spaceMembers(spaceId)) {
        Json::Value bot;
        std::string botAgent;
        std::string botUser;
        if (kind != "bot" || !findBot(userId, bot, botAgent, botUser))
            continue;
        if (userId == target || nameOf(bot, userId) == target) {
            targetBot = bot;
            targetAgent = botAgent;
            targetUser = userId;
            matched = true;
            break;
        }
    }
    if (!matched)
        return refuse("群里没有叫「" + target + "」的 bot");
    // Compared after the lookup, so a bot that gives its own name is caught as well as one that
    // gives its own id.
    if (targetUser == parentKey)
        return refuse("不能把任务派给自己");
    const std::string targetName = nameOf(targetBot, targetUser);
    if (hub->connOf(targetAgent) == 0)
        return refuse("「" + targetName + "」所在的 cli 不在线");
    // The run may be in any channel: a bot busy elsewhere is refused too. The health check below,
    // by contrast, looks at this channel's chain alone.
    for (const auto& [taskId, run] : chatRuns)
        if (run.botUserId == targetUser)
            return refuse("「" + targetName + "」正在忙，稍后再派或换一个 bot");
    const std::string key = chatChainKey(channelId, targetUser);
    if (const auto health = chatBotHealth.find(key); health != chatBotHealth.end() && health->second.failed)
        return refuse("「" + targetName + "」暂时无法服务：" + health->second.reason);

    std::string storeError;
    // Posted before the submit because its sequence number goes into the task as "lastMsgSeq". A
    // failed write gives 0 and is only logged; the delegation goes on.
    const int64_t seq = chatPostSystemLine(spaceId, channelId,
        "「" + parentName + "」把一件事交给了「" + targetName + "」：" + preview(taskText), storeError);
    if (seq == 0)
        qvWarning().noquote() << "bot 派活留痕写库失败:" + storeError;

    const std::string contextId = chatContextIdFor(channelId, targetUser);
    // Empty when the chain has no task yet. "taskId" is then left out of the request, otherwise
    // the new turn continues that task.
    const std::string chainTask = chatTaskIdFor(channelId, targetUser);
    const std::string prompt = chatGroupPreamble(channelId, config.publicBase) + "群里的另一个 bot「" + parentName
        + "」把一件事交给你（这是 bot 之间的协作，不是用户消息）。\n"
        + "做完把结果直接写进回复（回复会显示在群聊里）；需要群内背景可以用 group_info：\n" + taskText;
    Json::Value task(Json::objectValue);
    task["agentId"] = targetAgent;
    task["bot"] = targetUser;
    task["botConfig"] = targetBot;
    task["channelId"] = channelId;
    // The submitter is the delegating bot, not the person it works for. The receipt later goes out
    // under the parent task's own submitter.
    task["submitter"] = parentKey;
    task["contextId"] = contextId;
    task["origin"] = "chat";
    task["botKey"] = targetUser;
    task["taskTimeoutMs"] = 900000;
    task["lastMsgSeq"] = Json::Int64(seq);
    task["message"]["parts"][0]["text"] = prompt;
    if (!chainTask.empty())
        task["taskId"] = chainTask;
    const std::string parentTaskId = req.taskId;
    Json::Value out(Json::objectValue);
    std::string error;
    const int status = chatSubmitChainTurn(task, parentTaskId, out, error);
    if (status > 399)
        return refuse("派活失败: " + (error.empty() ? std::string("未知原因") : error));
    // Without an id the child could be neither tracked nor matched to its receipt, so this counts
    // as a failure even with a good status.
    const std::string childId = qvJsonText(out, "id");
    if (childId.empty())
        return refuse("派活失败（没有拿到任务 id）");

    chatTaskIds[key] = childId;
    // A continued chain task wakes its parent again, though an earlier delegation woke one.
    chatWokenChildren.erase(childId);
    // Drops a receipt still parked from an earlier delegation along with its count of attempts, so
    // the new turn's end starts afresh.
    chatBotWakeups.erase(childId);
    std::string base;
    int epoch = 1;
    chatCtxParseEpoch(contextId, base, epoch);
    // The epoch is parsed out of the context id the task was given, so the saved number and the
    // saved context id agree.
    chatSaveChainState(channelId, targetUser, epoch, childId, contextId, seq);
    chatDispatchSeqs[key] = seq;
    chatBeginRun(childId, channelId, spaceId, targetUser, targetAgent, targetName);
    ack.ok = true;
    ack.subTaskId = childId;
    ack.botName = targetName;
    // Sent last, when the chain state is saved and the run has begun.
    hub->sendPack(connId, ack);
    qvInfo().noquote().nospace() << "bot 派活: " << childId << " " << parentKey << " -> " << targetUser
                                 << " (channel=" << channelId << ")";
}

// The ended task is treated in both roles: first as a child whose parent is owed a receipt, then
// as a parent for which receipts may be parked.
void QvAgentHttpServer::chatWakeParent(const std::string& childTaskId)
{
    if (childTaskId.empty() || !chatStore || !hub)
        return;
    chatDeliverReceipt(childTaskId);
    // The receipts parked while this task's turn ran are due now that it ended.
    std::vector<std::string> waiting;
    // The ids are gathered first because a delivery erases entries from chatBotWakeups, which
    // would break a loop running over it.
    for (const auto& [childId, wakeup] : chatBotWakeups)
        if (const QvAgentTaskRecord* child = hub->taskRecords.findTask(childId);
            child && child->parentTaskId == childTaskId)
            waiting.push_back(childId);
    // Receipts go one at a time. If A and B both ended during the parent's turn, A's receipt
    // starts a new turn; B's then finds the parent active and is parked until that turn ends.
    for (const std::string& childId : waiting)
        chatDeliverReceipt(childId);
}

// Settles one receipt: sent, parked for later, or dropped. chatWokenChildren holds the children
// that are settled, whether sent or dropped, so a repeated call for one does nothing. Callers must
// have checked the hub.
void QvAgentHttpServer::chatDeliverReceipt(const std::string& childTaskId)
{
    if (chatWokenChildren.count(childTaskId)) {
        chatBotWakeups.erase(childTaskId);
        return;
    }
    const QvAgentTaskRecord* child = hub->taskRecords.findTask(childTaskId);
    if (!child || child->parentTaskId.empty())
        return;
    // The child is running again, so the parked receipt is out of date; the end of the present
    // turn will bring its own.
    if (qvTaskStateActive(child->state)) {
        chatBotWakeups.erase(childTaskId);
        return;
    }
    // Marks the child as settled, not merely unparked, so that a later call cannot bring the
    // receipt back.
    const auto giveUp = [&] {
        chatWokenChildren.insert(childTaskId);
        chatBotWakeups.erase(childTaskId);
    };
    const std::string parentId = child->parentTaskId;
    const QvAgentTaskRecord* parent = hub->taskRecords.findTask(parentId);
    if (!parent || !parent->billing.isObject())
        return giveUp();
    if (qvTaskStateActive(parent->state)) {
        // The parent's turn still runs: its end delivers the receipt. The wait costs no attempt.
        chatBotWakeups[childTaskId].nextAt = m_clock.wallMs() + kReceiptRetryMs;
        return;
    }
    // Only a parent that completed is woken. After any other end the receipt is dropped, so it
    // does not restart that task.
    if (parent->state != "TASK_STATE_COMPLETED") {
        qvInfo().noquote() << "子任务回执丢弃(父任务未正常完成):" + childTaskId;
        return giveUp();
    }
    const std::string channelId = qvJsonText(parent->billing, "channelId");
    const std::string parentKey = qvJsonText(parent->billing, "botKey");
    const std::string spaceId = channelId.empty() ? std::string() : chatSpaceOfChannel(channelId);
    Json::Value parentBot;
    std::string parentAgent;
    std::string parentUser;
    if (channelId.empty() || parentKey.empty() || spaceId.empty()
        || !findBot(parentKey, parentBot, parentAgent, parentUser))
        return giveUp();

    // Active states were sorted out above, so whatever is not completed counts as a failure.
    const bool failed = child->state != "TASK_STATE_COMPLETED";
    std::string reply = chatTaskReplyText(childTaskId);
    if (reply.empty())
        reply = failed ? "失败: " + (child->error.empty() ? std::string("未知原因") : child->error)
                       : std::string("(它没有给出文字回复)");
    // The size is in bytes, and the cut is left to the UTF-8 helper so that no character is split.
    if (reply.size() > kReceiptReplyBytes)
        reply = str_utf8_truncate(reply, kReceiptReplyBytes) + "\n…(已截断)";
    const std::string childKey = qvJsonText(child->billing, "botKey");
    Json::Value childBot;
    std::string childAgent;
    std::string childUser;
    const std::string childName =
        findBot(childKey, childBot, childAgent, childUser) ? nameOf(childBot, childKey) : childKey;
    const std::string receipt = "你交给「" + childName + "」的事已经结束（子任务 " + childTaskId + "，"
        + (failed ? "失败）。\n" : "成功）。\n") + (failed ? "它的错误信息是:\n" : "它的回复是:\n") + reply + "\n"
        + "这是子任务的回执（不是用户在说话）。请据此继续：需要就在群里给用户一个交代，不要在群里整段复述它的"
          "回复，摘要即可；已经完成就正常收尾。";

    // With the parent's own task id and context id, the receipt becomes the next turn of that task
    // and sees its conversation, instead of starting a new one.
    Json::Value task(Json::objectValue);
    task["agentId"] = parentAgent;
    task["bot"] = parentKey;
    task["botConfig"] = parentBot;
    task["channelId"] = channelId;
    task["submitter"] = parent->submitterId;
    task["contextId"] = parent->contextId;
    task["origin"] = "chat";
    task["botKey"] = parentKey;
    task["taskId"] = parentId;
    task["wakeup"] = true;
    task["taskTimeoutMs"] = 900000;
    task["message"]["parts"][0]["text"] = receipt;
    Json::Value out(Json::objectValue);
    std::string error;
    // The child is marked as settled only once the submit was accepted. Marked earlier, a refused
    // receipt would be stopped at the top of this method on its next try.
    if (submitTask(task, nullptr, out, error, "chat", std::string(), std::string()) < 400) {
        chatBotWakeups.erase(childTaskId);
        chatWokenChildren.insert(childTaskId);
        const std::string parentName = nameOf(parentBot, parentKey);
        chatBeginRun(parentId, channelId, spaceId, parentKey, parentAgent, parentName);
        qvInfo().noquote().nospace() << "子任务回执 -> 父 bot: " << childTaskId << " -> " << parentId;
        return;
    }
    BotWakeup& wakeup = chatBotWakeups[childTaskId];
    // Counting from zero, the twentieth failure still parks the receipt and the twenty-first drops
    // it. With at least 3000 ms between tries, that is a minute or more. giveUp erases the entry
    // behind this reference, so it must not be used afterwards.
    if (++wakeup.attempts > kReceiptAttempts) {
        giveUp();
        qvWarning().noquote() << "子任务回执送不回父 bot:" + childTaskId + " " + error;
        return;
    }
    wakeup.nextAt = m_clock.wallMs() + kReceiptRetryMs;
}

// Goes through chatWakeParent, so each due child gets the same handling as when its task ended. A
// receipt that fails again is parked with a new time.
void QvAgentHttpServer::chatRetryBotWakes()
{
    if (chatBotWakeups.empty())
        return;
    const int64_t now = m_clock.wallMs();
    // Copied out for the same reason as in chatWakeParent: a delivery changes the map.
    std::vector<std::string> due;
    for (const auto& [childId, wakeup] : chatBotWakeups)
        if (wakeup.nextAt <= now)
            due.push_back(childId);
    for (const std::string& childId : due)
        chatWakeParent(childId);
}
