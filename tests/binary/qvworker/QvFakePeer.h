#pragma once

// A peer of the agent's links on loopback (a node, the hub): a packet server that serves file
// transfer rooted at its root directory, records every other packet with its connection and
// hands it to the peer's own answer.
#include "QvNet/QvNetFileTrans.h"
#include "QvNet/QvNetServer.h"
#include "tests/common/QvTestPacketLog.h"
#include "tests/common/QvTestTempDir.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct QvFakePeer : QvTestPacketLog
{
    QvTestTempDir root;
    QvNetServer server;
    QvNetFileTrans files;
    std::vector<uint64_t> conns; // in the order they arrived
    int closed = 0;
    bool listening = false;
    bool serveFiles = true; // false: transfer requests go unanswered

    QvFakePeer(const std::string& prefix, const std::string& token, int port) : root(prefix)
    {
        if (!token.empty())
            server.setToken(token);
        files.setServer(&server);
        files.setRootDir(root.path());
        connect(&server.newConnection, [this](uint64_t id) { conns.push_back(id); });
        connect(&server.clientDisconnected, [this](uint64_t id) {
            ++closed;
            files.closeConn(id);
        });
        connect(&server.packetReceived, [this](uint64_t id, std::shared_ptr<QvNetPack> pack) {
            if (QvNetFileTrans::isFilePack(pack->packetType())) {
                if (serveFiles)
                    files.recvPack(id, pack);
                return;
            }
            packets.emplace_back(id, pack);
            answer(id, *pack);
        });
        listening = server.listen("127.0.0.1", port);
    }
    virtual ~QvFakePeer() = default;
    int port() const { return server.localPort(); }

    void send(const QvNetPack& pack) { server.sendPacket(conns.back(), &pack); }
    void drop() { server.closeClient(conns.back()); }

protected:
    virtual void answer(uint64_t id, QvNetPack& pack) = 0;
};
