// Channel messages handed to a bot's running task that the agent no longer runs: kept while the
// task's end is still to come, then submitted again as continuations of it, so the bot answers.

#include "QvCore/QvDebug.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"

void QvAgentHttpServer::onHubTaskInputMiss(const std::string& taskId, const std::string& text)
{
    if (taskId.empty() || text.empty() || !hub)
        return;
    const QvAgentTaskRecord* record = hub->taskRecords.findTask(taskId);
    if (!record)
        return;
    // The end is still to be handled, and its flush takes the queue.
    if (qvTaskStateActive(record->state) || hub->running().count(taskId)) {
        chatMissInputs[taskId].push_back(text);
        return;
    }
    flushTaskMissInputs(taskId, text);
}

void QvAgentHttpServer::flushTaskMissInputs(const std::string& taskId, const std::string& text)
{
    const QvAgentTaskRecord* record = hub ? hub->taskRecords.findTask(taskId) : nullptr;
    if (!record)
        return;
    std::string bot = qvJsonText(record->billing, "botKey");
    if (const size_t hash = bot.find('#'); hash != std::string::npos)
        bot = bot.substr(hash + 1);
    if (bot.empty())
        bot = record->agentId;
    const bool queued = text.empty();
    std::vector<std::string> inputs;
    if (queued) {
        const auto found = chatMissInputs.find(taskId);
        if (found == chatMissInputs.end())
            return;
        inputs = std::move(found->second);
        chatMissInputs.erase(found);
    } else {
        inputs.push_back(text);
    }
    // Copied: a submission may move the record.
    const std::string agentId = record->agentId;
    const std::string contextId = record->contextId;
    const std::string submitter = record->submitterId;
    for (const std::string& input : inputs) {
        Json::Value task(Json::objectValue);
        task["agentId"] = agentId;
        task["bot"] = bot;
        task["taskId"] = taskId;
        task["contextId"] = contextId;
        task["submitter"] = submitter;
        task["taskTimeoutMs"] = 900000;
        task["message"]["parts"][0]["text"] = input;
        Json::Value out(Json::objectValue);
        std::string error;
        if (submitTask(task, nullptr, out, error, "chat", std::string(), std::string()) <= 399)
            continue;
        if (queued)
            chatMissInputs[taskId].push_back(input);
        qvWarning().noquote().nospace() << "插队消息补提交失败(" << taskId << "): " << error;
    }
}
