#pragma once

// The server's hub on loopback for the agent's hub tests: it answers hellos, group-info and
// bot-call requests as told, and serves file transfer from its root as the server's file spaces do.
#include "binary/qvworker/QvAgentHubPacket.h"
#include "binary/qvworker/QvHubLink.h"
#include "tests/binary/qvworker/QvFakePeer.h"
#include "tests/common/QvTestLoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

inline const char* const kQvFakeHubToken = "hub-token-Secret-7f3a";

struct QvFakeHub : QvFakePeer
{
    // Set: answers each request of its kind, the request id filled in.
    std::function<void(const QvHubPackGroupInfoReq&, QvHubPackGroupInfoAck&)> groupInfo;
    std::function<void(const QvHubPackBotCallReq&, QvHubPackBotCallAck&)> botCall;

    explicit QvFakeHub(int port = 0) : QvFakePeer("qvhub", kQvFakeHubToken, port) { QvAgentHubPacketInit(); }

    void ack(bool accepted, bool acceptTasks = true, const std::string& reason = "")
    {
        QvHubPackHelloAck hello;
        hello.accepted = accepted;
        hello.acceptTasks = acceptTasks;
        hello.reason = reason;
        send(hello);
    }
    // Connects the link and accepts its hello.
    bool online(QvHubLink& link, bool acceptTasks = true)
    {
        if (!link.connectToServer() || !wait<QvHubPackHello>(all<QvHubPackHello>().size() + 1))
            return false;
        ack(true, acceptTasks);
        return pumpUntil([&] { return link.accepted; });
    }

private:
    void answer(uint64_t id, QvNetPack& pack) override
    {
        if (auto* request = dynamic_cast<QvHubPackGroupInfoReq*>(&pack); request && groupInfo) {
            QvHubPackGroupInfoAck reply;
            groupInfo(*request, reply);
            reply.reqId = request->reqId;
            server.sendPacket(id, &reply);
        } else if (auto* call = dynamic_cast<QvHubPackBotCallReq*>(&pack); call && botCall) {
            QvHubPackBotCallAck reply;
            botCall(*call, reply);
            reply.reqId = call->reqId;
            server.sendPacket(id, &reply);
        }
    }
};

// A link towards the fake hub with short clocks: the behaviour, not the durations, is under test.
inline QvHubLink::Config qvFakeHubConfig(int port)
{
    QvHubLink::Config c;
    c.name = "worker-a";
    c.version = "1.2.3";
    c.rootDir = "/srv/root";
    c.project = "proj";
    c.modelName = "m1";
    c.contextWindow = 32000;
    c.modelWindowsJson = R"({"m1":32000})";
    c.host = "127.0.0.1";
    c.port = port;
    c.token = kQvFakeHubToken;
    c.botsJson = R"([{"id":"b"}])";
    c.helloTimeoutMs = 400;
    c.heartbeatMs = 100;
    // Long enough for a busy machine's answer; the cases that wait for the time-out take
    // qvImpatientHubConfig.
    c.groupInfoTimeoutMs = 30000;
    c.botCallTimeoutMs = 30000;
    c.reconnectMinMs = 50;
    c.reconnectMaxMs = 400;
    return c;
}

// A link whose group and bot-call requests give up after 300 ms unanswered.
inline QvHubLink::Config qvImpatientHubConfig(int port)
{
    QvHubLink::Config c = qvFakeHubConfig(port);
    c.groupInfoTimeoutMs = 300;
    c.botCallTimeoutMs = 300;
    return c;
}
