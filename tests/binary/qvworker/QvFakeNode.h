#pragma once

// A remote execution node on loopback for the node link's tests: it answers the hello as told,
// runs commands through /bin/sh in its root directory (or answers as scripted), confirms
// background runs, answers sessions and queries, and serves file transfer rooted at its root.
#include "QvNet/QvNetFileTrans.h"
#include "QvNet/QvNetServer.h"
#include "binary/qvworker/QvAgentNodePacket.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestPacketLog.h"
#include "tests/common/QvTestTempDir.h"

#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct QvFakeNode : QvTestPacketLog
{
    enum Hello { Accept, Refuse, Silent };

    QvTestTempDir root{"qvnode"};
    QvNetServer server;
    QvNetFileTrans files;
    std::vector<uint64_t> conns;
    int closed = 0;
    Hello hello = Accept;
    std::string refusal = "不认识你";
    bool answerExec = true; // false: commands get no answer
    bool answerSessions = true;
    bool serveFiles = true;
    // Set: answers every exec with this result (its run id filled in) instead of running it.
    std::function<void(QvNodePackExecResult&)> scripted;

    explicit QvFakeNode(const std::string& token = "", int port = 0)
    {
        QvAgentNodePacketInit();
        if (!token.empty())
            server.setToken(token);
        files.setServer(&server);
        files.setRootDir(root.path());
        connect(&server.newConnection, [this](uint64_t id) { conns.push_back(id); });
        connect(&server.clientDisconnected, [this](uint64_t id) {
            ++closed;
            files.closeConn(id);
        });
        connect(&server.packetReceived,
            [this](uint64_t id, std::shared_ptr<QvNetPack> pack) { onPacket(id, std::move(pack)); });
        server.listen("127.0.0.1", port);
    }
    int port() const { return server.localPort(); }

    void send(const QvNetPack& pack) { server.sendPacket(conns.back(), &pack); }
    void drop() { server.closeClient(conns.back()); }

    void finishBackground(const std::string& runId, bool ok, const std::string& error = "")
    {
        QvNodePackExecResult end;
        end.runId = runId;
        end.ok = ok;
        end.exitCode = ok ? 0 : 1;
        end.error = error;
        send(end);
    }

private:
    void onPacket(uint64_t id, std::shared_ptr<QvNetPack> pack)
    {
        if (QvNetFileTrans::isFilePack(pack->packetType())) {
            if (serveFiles)
                files.recvPack(id, pack);
            return;
        }
        packets.emplace_back(id, pack);
        if (auto* h = dynamic_cast<QvNodePackHello*>(pack.get())) {
            (void)h;
            if (hello == Silent)
                return;
            QvNodePackHelloAck ack;
            ack.ok = hello == Accept;
            ack.error = ack.ok ? "" : refusal;
            ack.nodeName = "fake-node";
            ack.rootDir = root.path();
            ack.shell = "/bin/sh";
            server.sendPacket(id, &ack);
        } else if (auto* exec = dynamic_cast<QvNodePackExec*>(pack.get())) {
            if (!answerExec)
                return;
            QvNodePackExecResult result;
            if (exec->background)
                result.backgroundStarted = true;
            else if (scripted)
                scripted(result);
            else
                run(*exec, result);
            result.runId = exec->runId;
            server.sendPacket(id, &result);
        } else if (auto* sess = dynamic_cast<QvNodePackSess*>(pack.get())) {
            if (!answerSessions)
                return;
            QvNodePackSessResult result;
            result.reqId = sess->reqId;
            result.ok = sess->action != "close" || sess->session != "nosuch";
            result.error = result.ok ? "" : "没有这个会话";
            result.result = sess->action + ":" + (sess->session.empty() ? std::string("s1") : sess->session);
            server.sendPacket(id, &result);
        } else if (auto* query = dynamic_cast<QvNodePackTermQuery*>(pack.get())) {
            QvNodePackTermQueryResult result;
            result.runId = query->runId;
            result.ok = true;
            result.intValue = query->intArg + 1;
            result.text = query->textArg;
            result.flag3 = query->flagArg;
            server.sendPacket(id, &result);
        }
    }

    void run(const QvNodePackExec& exec, QvNodePackExecResult& result)
    {
        const std::string dir = exec.cwd.empty() ? root.path() : root.file(exec.cwd);
        FILE* pipe = popen(("cd '" + dir + "' && { " + exec.command + "; } 2>&1").c_str(), "r");
        char buffer[4096];
        size_t n = 0;
        while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            result.output.append(buffer, n);
        const int status = pipe ? pclose(pipe) : -1;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.ok = result.exitCode == 0;
        result.durationMs = 1;
        result.cwd = dir;
    }
};
