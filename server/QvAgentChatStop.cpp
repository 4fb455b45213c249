// Stopping and steering a bot at work: stopping cancels its task, steering aborts the current turn
// with a new instruction and lets the task go on. The channel learns of either by a system message.

#include "QvCore/QvDebug.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"

namespace {

// Sent as the reason of a steer that carries no text: it asks the bot to call no more tools and
// sum up what is done and what is not.
const char* const kDefaultSteerReason =
    "【打断】用户要求停止当前任务：不要继续调用工具，直接简要说明已完成的部分、未完成的部分和当前状态。";

} // namespace

// The checks run from cheap to specific, and each one that fails has already sent its answer, so
// the handler just returns: 401 without a session, 400 without ids, 403 outside the channel.
void QvAgentHttpServer::onApiChatBotInterrupt(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!requirePost(client, request))
        return;
    const QvChatSession session = sessionOf(request);
    if (!session.valid) {
        respondJson(client, request, 401, Json::Value("未登录"));
        return;
    }
    QvRequestReader body(request);
    const std::string channelId = body.text("channelId");
    const std::string botUserId = body.text("userId", body.text("botKey"));
    // Only the exact word "steer" steers. Any other value takes the stop path in chatInterruptBot,
    // and the answer echoes the mode as it was sent.
    const std::string mode = body.text("mode", "stop");
    const std::string text = body.text("text");
    if (body.refused(client, request))
        return;
    if (channelId.empty() || botUserId.empty()) {
        respondJson(client, request, 400, Json::Value("需要 channelId + userId"));
        return;
    }
    std::string spaceId;
    if (!chatCanSeeChannel(session, channelId, spaceId)) {
        respondJson(client, request, 403, Json::Value("不在这个群里"));
        return;
    }
    std::string error;
    const int status = chatInterruptBot(channelId, botUserId, mode, session.userId, text, error);
    Json::Value answer(Json::objectValue);
    if (status == 0)
        answer["ok"] = true;
    else
        answer["error"] = error;
    answer["mode"] = mode;
    respondJson(client, request, status == 0 ? 200 : status, answer);
}

// Returns 0 on success, otherwise the HTTP status for the caller to send, with the text in error.
// The refusals come before the first change, so a refused call leaves the run untouched.
int QvAgentHttpServer::chatInterruptBot(const std::string& channelId, const std::string& botUserId,
    const std::string& mode, const std::string& requesterId, const std::string& text, std::string& error)
{
    if (!chatStore) {
        error = "聊天库未打开";
        return 503;
    }
    const std::string spaceId = chatSpaceOfChannel(channelId);
    if (spaceId.empty()) {
        error = "群不存在或已删除";
        return 404;
    }
    Json::Value bot;
    std::string agentOfBot;
    std::string userOfBot;
    std::string botName = botUserId;
    if (findBot(botUserId, bot, agentOfBot, userOfBot) && !qvJsonText(bot, "name").empty())
        botName = qvJsonText(bot, "name");
    // Only a run of this channel: a member of one space never reaches a bot's work in another.
    ChatRun* run = nullptr;
    for (auto& [taskId, candidate] : chatRuns)
        if (candidate.channelId == channelId && candidate.botUserId == botUserId) {
            run = &candidate;
            break;
        }
    // A run without a task id has nothing to cancel or steer, so it counts as idle.
    if (!run || run->taskId.empty()) {
        error = "「" + botName + "」当前没有在干活";
        return 404;
    }
    const std::string taskId = run->taskId;
    std::string requester = "有人";
    QvChatUser user;
    if (!requesterId.empty() && chatStore->findUser(requesterId, user) && !user.name.empty())
        requester = user.name;
    // Zero stands for no connection. A steer cannot do without one and is refused below, while a
    // stop still goes through and merely sends no cancel.
    const uint64_t conn = hub && hub->isListening() ? hub->connOf(run->agentId) : 0;
    const bool steer = mode == "steer";
    if (steer && conn == 0) {
        error = "「" + botName + "」所属的 cli 不在线, 插不进去";
        return 503;
    }
    if (steer) {
        QvHubPackTaskInterrupt interrupt;
        interrupt.taskId = taskId;
        interrupt.reason = text.empty() ? std::string(kDefaultSteerReason) : text;
        hub->sendPack(conn, interrupt);
    }
    chatInterruptMarks[taskId] = "interrupted";
    if (!steer) {
        // A repeated stop keeps the first stoppedAt and sends no second cancel. It still clears
        // the typing sign and posts the system line again.
        if (!run->stopped) {
            run->stopped = true;
            run->stoppedAt = m_clock.wallMs();
            if (conn != 0)
                hub->sendTaskCancel(run->agentId, taskId);
        }
        chatTyping(spaceId, channelId, botUserId, botName, false);
    }
    // The interrupt has already taken effect here, so a line that cannot be stored is only logged
    // and the call still returns 0.
    std::string storeError;
    if (chatPostSystemLine(spaceId, channelId,
            requester
                + (steer ? " 打断了「" + botName + "」的执行（已停机，正在收尾）" : " 停止了「" + botName + "」的执行"),
            storeError)
        == 0)
        qvWarning().noquote() << (steer ? "语义打断留痕写库失败:" : "停止执行留痕写库失败:") + storeError;
    if (!steer)
        chatPushBotStates(spaceId);
    qvInfo().noquote().nospace() << (steer ? "群聊语义打断: " : "群聊停止执行: ") << taskId << " " << botUserId
                                 << " (channel=" << channelId << ", by=" << requesterId << ")";
    return 0;
}
