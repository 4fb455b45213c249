#pragma once
// The five packets of file transfer. Task ids: `taskId` is the sender's own task, `peerTaskId`
// the receiver's; the receiver finds its task by `peerTaskId`.

#include "QvCore/QvByteArray.h"
#include "QvNet/QvNetPack.h"

#include <cstdint>
#include <string>
#include <vector>

// Starts one operation on the serving side; `op` is the requester's task type.
class QvNetPackFileOperatorReq : public QvNetPack
{
public:
    enum { Type = 5 };
    int packetType() const override { return Type; }
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    int op = 2;
    int taskId = -1;
    std::string path;
    std::vector<std::string> names;
    // Per entry: "" a single file, "dir" a directory, else the file's MD5 in hex.
    std::vector<std::string> kinds;
};

// Answers an operation request.
class QvNetPackFileOperatorRes : public QvNetPack
{
public:
    enum { Type = 6 };
    int packetType() const override { return Type; }
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    int taskId = -1;
    bool ok = false;
    int peerTaskId = -1;
    std::string message;
    std::vector<std::string> names;
    std::vector<std::string> kinds;
};

// Asks for the next block of one entry; offset 0 opens the entry and starts at its beginning.
class QvNetPackFileReq : public QvNetPack
{
public:
    enum { Type = 7 };
    int packetType() const override { return Type; }
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    int taskId = -1;
    int peerTaskId = -1;
    int fileIndex = -1;
    int64_t offset = 0;
};

// One block of a file; `fileSize` only in the answer to an offset-0 request, else -1.
class QvNetPackFileRes : public QvNetPack
{
public:
    enum { Type = 8 };
    int packetType() const override { return Type; }
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    int taskId = -1;
    int peerTaskId = -1;
    QvByteArray data;
    int fileIndex = -1;
    int64_t fileSize = -1;
};

// The final outcome of a task, from the end that finished first.
class QvNetPackFileResult : public QvNetPack
{
public:
    enum { Type = 9 };
    int packetType() const override { return Type; }
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    int peerTaskId = -1;
    bool ok = false;
};
