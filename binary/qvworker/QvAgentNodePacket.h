/*
 * Declares one class per message, each a bundle of public fields with a save and a load method,
 * numbered 1001 to 1011 through the QvNodePackOf template. Command, query and session requests
 * carry a runId or reqId, and their results have the same field, so that an answer can be matched
 * to its request. QvAgentNodePacketInit registers the numbers with the packet factory. The stream
 * methods, not the order of the fields here, decide the wire layout.
 */
#pragma once

// The node protocol between an agent core and a remote execution node: hello, commands,
// cancels, run queries, pings and terminal sessions. The agent is always the client.
#include "QvNet/QvNetPack.h"

#include <cstdint>
#include <string>

// A node packet's fixed type number.
template <int TypeNumber>
class QvNodePackOf : public QvNetPack
{
public:
    // A compile-time constant, so the registration can read Packs::Type without creating a packet.
    enum { Type = TypeNumber };
    // Reports the same constant at run time, so the number a packet gives and the number it was
    // registered under cannot drift apart.
    int packetType() const override { return Type; }
};

// The template argument is the number the factory knows the class by, so it has to differ from
// that of the other registered packets.
class QvNodePackHello : public QvNodePackOf<1001>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string identity;
    std::string version;
};

// Since ok starts false, an ack that nobody filled in reads as a refusal, not as a success.
class QvNodePackHelloAck : public QvNodePackOf<1002>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    bool ok = false;
    std::string error;
    std::string nodeName;
    std::string extra;
    std::string rootDir;
    std::string shell;
};

class QvNodePackExec : public QvNodePackOf<1003>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string runId;
    std::string command;
    std::string cwd;
    // Two minutes unless the sender sets another value: 120000 ms / 1000 = 120 s.
    int32_t timeoutMs = 120000;
    std::string session;
    // Declared after session but sent before it, so the declaration order must not be copied into
    // the stream methods.
    bool background = false;
};

class QvNodePackExecResult : public QvNodePackOf<1004>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string runId;
    bool ok = false;
    // Starts at -1, so a result that was never filled in does not look like a normal exit with
    // code 0.
    int32_t exitCode = -1;
    bool timedOut = false;
    int64_t durationMs = 0;
    std::string cwd;
    std::string output;
    std::string error;
    bool backgroundStarted = false;
};

class QvNodePackExecCancel : public QvNodePackOf<1005>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string runId;
    std::string session;
};

class QvNodePackTermQuery : public QvNodePackOf<1006>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string runId;
    int32_t intArg = 0;
    std::string textArg;
    bool flagArg = false;
};

class QvNodePackTermQueryResult : public QvNodePackOf<1007>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string runId;
    bool ok = false;
    bool running = false;
    bool flag2 = false;
    bool flag3 = false;
    bool flag4 = false;
    // Starts at -1, which keeps a value that was not set apart from a real 0.
    int32_t intValue = -1;
    int64_t value1 = 0;
    int64_t value2 = 0;
    int64_t value3 = 0;
    int64_t value4 = 0;
    std::string text;
    std::string error;
};

class QvNodePackPing : public QvNodePackOf<1008>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string identity;
};

class QvNodePackPong : public QvNodePackOf<1009>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    int64_t value = 0;
};

class QvNodePackSess : public QvNodePackOf<1010>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string reqId;
    std::string action;
    std::string session;
    std::string cwd;
};

// Matched by reqId, as its request is, while the command and query results use runId.
class QvNodePackSessResult : public QvNodePackOf<1011>
{
public:
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string reqId;
    bool ok = false;
    std::string error;
    std::string extra;
    std::string result;
};

// Registers the eleven node packets in the packet factory, once per process.
void QvAgentNodePacketInit();
