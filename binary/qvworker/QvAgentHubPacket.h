#pragma once

// The hub protocol between an agent core and the hub of qvcenter: its packets, the optional
// zlib form of their large text fields and the single-frame size check. Both ends use them.
#include "QvNet/QvNetPack.h"

#include <json/json.h>

#include <cstdint>
#include <string>

// Encodings of a packet's large text field.
enum QvHubPackEnc : uint8_t { HubPackPlain = 0, HubPackZlib = 1 };

// Texts at most this long travel plain.
inline constexpr size_t kHubPackZipMinBytes = 4096;
// A compressed field never inflates beyond this: a 10 MiB frame must not become gigabytes.
inline constexpr int64_t kHubPackInflateMax = int64_t(64) * 1024 * 1024;
// The cap of task event data on the wire.
inline constexpr uint64_t kHubPayloadCap = 1048576;
// An end result carries the whole reply: it may fill one 10 MiB frame, less room for the rest.
inline constexpr uint64_t kHubEndPayloadCap = 10485760 - 65536;

// A hub packet's fixed type number.
template <int TypeNumber>
class QvHubPackOf : public QvNetPack
{
public:
    enum { Type = TypeNumber };
    int packetType() const override { return Type; }
};

class QvHubPackHello : public QvHubPackOf<1101>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string agentId;
    std::string name;
    std::string version;
    std::string rootDir;
    std::string project;
    std::string modelName;
    int contextWindow = 160000;
    std::string modelWindowsJson;
    std::string nodesJson;
    // The worker's local bots (a JSON array), after every standard field; a hub reading only
    // those skips it.
    std::string botsJson;
    // The names of the tools its tasks are offered (a JSON array), after the bots.
    std::string toolsJson;
    // Secret: the key of the server's own agents, last; empty from a worker.
    std::string managedKey;
};

class QvHubPackHelloAck : public QvHubPackOf<1102>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    bool accepted = false;
    std::string reason;
    bool acceptTasks = true;
    int64_t serverTimeMs = 0;
};

class QvHubPackHeartbeat : public QvHubPackOf<1103>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    bool busy = false;
    int round = 0;
    std::string taskId;
    std::string nodesJson;
};

class QvHubPackTaskSubmit : public QvHubPackOf<1104>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string taskId;
    std::string body;
    uint8_t enc = HubPackPlain;
};

class QvHubPackTaskCancel : public QvHubPackOf<1105>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string taskId;
};

class QvHubPackReset : public QvHubPackOf<1106>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string what;
};

class QvHubPackTaskEvent : public QvHubPackOf<1107>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string taskId;
    std::string type;
    std::string data;
    uint8_t enc = HubPackPlain;
};

class QvHubPackTaskEnd : public QvHubPackOf<1108>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string taskId;
    std::string result;
    uint8_t enc = HubPackPlain;
};

class QvHubPackTaskInput : public QvHubPackOf<1109>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string taskId;
    std::string text;
};

class QvHubPackTaskInputMiss : public QvHubPackOf<1110>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string taskId;
    std::string text;
};

class QvHubPackTaskInterrupt : public QvHubPackOf<1111>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string taskId;
    std::string reason;
};

class QvHubPackFsReq : public QvHubPackOf<1112>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string reqId;
    std::string op;
    std::string body;
};

class QvHubPackFsRes : public QvHubPackOf<1113>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string reqId;
    bool ok = false;
    std::string error;
    std::string data;
    int64_t size = 0;
    int64_t mtime = 0;
    bool truncated = false;
    uint8_t enc = HubPackPlain;
};

class QvHubPackGroupInfoReq : public QvHubPackOf<1114>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string reqId;
    std::string channelId;
};

class QvHubPackGroupInfoAck : public QvHubPackOf<1115>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string reqId;
    bool ok = false;
    std::string error;
    std::string infoJson;
    uint8_t enc = HubPackPlain;
};

class QvHubPackBotCallReq : public QvHubPackOf<1116>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string reqId;
    std::string taskId;
    std::string bot;
    std::string task;
};

class QvHubPackBotCallAck : public QvHubPackOf<1117>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string reqId;
    bool ok = false;
    std::string error;
    std::string subTaskId;
    std::string botName;
};

// The worker's command to wind up a task's overlong turn; the body of a cancel.
class QvHubPackTaskTurnTimeout : public QvHubPackOf<1118>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string taskId;
};

// Registers the hub packets in the packet factory, once per process, from any thread.
void QvAgentHubPacketInit();

// Whether the framed packet fits one frame (QvNetPackManager::s_maxPackSize); false for null.
bool hubPackSendable(const QvNetPack* pack);
// Compresses a text above 4095 bytes when that makes it shorter; never fails.
bool hubPackZipEncode(const std::string& in, std::string& out, uint8_t& enc);
// False, with a warning and `out` untouched, for data that does not inflate (within
// kHubPackInflateMax) or an unknown encoding.
bool hubPackZipDecode(const std::string& in, uint8_t enc, std::string& out);
// The compact one-line JSON text that hub packets carry.
std::string hubPackJsonText(const Json::Value& value);
// Task event data and end results as sent: compressed when that fits `limit`, else plain, else
// replaced by {"truncated", "bytes", "preview"} (keeping an object's "status").
std::string capPayload(const Json::Value& value, uint64_t limit, uint8_t& enc);
