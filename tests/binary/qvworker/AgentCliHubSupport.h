#pragma once
// The agent host over a fake hub on loopback: a host whose link the hub accepted, and readers of
// what the hub received from it.
#include "AgentCliTestSupport.h"

#include "binary/qvworker/QvAgentHubPacket.h"
#include "binary/qvworker/QvHubLink.h"
#include "tests/binary/qvworker/QvFakeHub.h"

#include <string>
#include <vector>

// The JSON of a hub packet's payload.
inline Json::Value hubPayload(const std::string& text, uint8_t enc)
{
    std::string plain;
    Json::Value value;
    if (hubPackZipDecode(text, enc, plain))
        Json::Reader().parse(plain, value);
    return value;
}

class AgentCliHubFixture : public AgentCliFixture
{
protected:
    // A host whose hub link is accepted by the fake hub (the hub's newest hello is its own).
    QvAgentCli& onlineHost()
    {
        const size_t hellos = hub.all<QvHubPackHello>().size();
        config.serverHost = "127.0.0.1";
        config.serverPort = hub.port();
        config.serverToken = kQvFakeHubToken;
        makeHost();
        host->worker = worker;
        host->startServerLink();
        EXPECT_NE(hub.wait<QvHubPackHello>(hellos + 1), nullptr);
        hub.ack(true);
        EXPECT_TRUE(pumpUntil([&] { return host->hubOnline(); }));
        return *host;
    }
    void hubSubmit(const std::string& taskId, const Json::Value& request)
    {
        QvHubPackTaskSubmit submit;
        submit.taskId = taskId;
        submit.body = hubPackJsonText(request);
        hub.send(submit);
    }
    std::vector<QvHubPackTaskEnd*> endsOf(const std::string& taskId) const
    {
        std::vector<QvHubPackTaskEnd*> out;
        for (QvHubPackTaskEnd* end : hub.all<QvHubPackTaskEnd>())
            if (end->taskId == taskId)
                out.push_back(end);
        return out;
    }
    // The one end result of that task, waited for.
    Json::Value endOf(const std::string& taskId)
    {
        if (!pumpUntil([&] { return !endsOf(taskId).empty(); }, 30000))
            return Json::Value();
        QvHubPackTaskEnd* end = endsOf(taskId).front();
        return hubPayload(end->result, end->enc);
    }
    std::vector<std::string> hubEventTypes(const std::string& taskId) const
    {
        std::vector<std::string> out;
        for (QvHubPackTaskEvent* e : hub.all<QvHubPackTaskEvent>())
            if (e->taskId == taskId)
                out.push_back(e->type);
        return out;
    }
    Json::Value hubEvent(const std::string& taskId, const std::string& type) const
    {
        for (QvHubPackTaskEvent* e : hub.all<QvHubPackTaskEvent>())
            if (e->taskId == taskId && e->type == type)
                return hubPayload(e->data, e->enc);
        return Json::Value();
    }
    // The tool names the system prompt event of that task lists.
    std::vector<std::string> toolsOf(const std::string& taskId) const
    {
        std::vector<std::string> names;
        const Json::Value data = hubEvent(taskId, "system_prompt");
        for (const Json::Value& tool : data["tools"])
            names.push_back(tool["name"].asString());
        return names;
    }
    QvHubPackHeartbeat* lastHeartbeat() const
    {
        const auto beats = hub.all<QvHubPackHeartbeat>();
        return beats.empty() ? nullptr : beats.back();
    }
    // Waits until the newest heartbeat says this.
    bool heartbeatSays(bool busy, const std::string& taskId)
    {
        return pumpUntil([&] {
            QvHubPackHeartbeat* beat = lastHeartbeat();
            return beat && beat->busy == busy && beat->taskId == taskId;
        });
    }
    QvAgentCliTask* taskOf(const std::string& taskId) const
    {
        for (QvAgentCliTask* task : host->tasks)
            if (task->taskId == taskId)
                return task;
        return nullptr;
    }

    QvFakeHub hub;
    // The host is the worker program's.
    bool worker = false;
};
