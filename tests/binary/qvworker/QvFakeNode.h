/*
 * Requests reach answer() from the base class, which has already logged them and kept file
 * transfer to itself. The packet's dynamic type picks the branch, and the reply goes back on the
 * same connection, carrying the run or request id where the request has one. The switches are read
 * for each packet, so a test can change them between requests. A background run is just confirmed;
 * the test ends it later with finishBackground().
 */
#pragma once

// A remote execution node on loopback for the node link's tests: it answers the hello as told,
// runs commands through /bin/sh in its root directory (or answers as scripted), confirms
// background runs, answers sessions and queries, and serves file transfer rooted at its root.
#include "binary/qvworker/QvAgentNodePacket.h"
#include "tests/binary/qvworker/QvFakePeer.h"

#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct QvFakeNode : QvFakePeer
{
    // Silent leaves the hello without a reply, as opposed to Refuse, which answers with the
    // refusal text.
    enum Hello { Accept, Refuse, Silent };

    Hello hello = Accept;
    std::string refusal = "不认识你";
    bool answerExec = true; // false: commands get no answer
    bool answerSessions = true;
    // Set: answers every exec with this result (its run id filled in) instead of running it.
    std::function<void(QvNodePackExecResult&)> scripted;

    explicit QvFakeNode(const std::string& token = "", int port = 0) : QvFakePeer("qvnode", token, port)
    {
        QvAgentNodePacketInit();
    }

    // Sends the final result for a run confirmed earlier. It goes to the newest connection, so at
    // least one must have arrived, and after a reconnect it takes the new one.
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
    void answer(uint64_t id, QvNetPack& pack) override
    {
        QvNetPack* p = &pack;
        if (auto* h = dynamic_cast<QvNodePackHello*>(p)) {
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
        } else if (auto* exec = dynamic_cast<QvNodePackExec*>(p)) {
            if (!answerExec)
                return;
            QvNodePackExecResult result;
            // Background is tested first, so such a run reaches neither the script nor the shell.
            if (exec->background)
                result.backgroundStarted = true;
            else if (scripted)
                scripted(result);
            else
                run(*exec, result);
            // Set last, so it holds whatever the script did to the result.
            result.runId = exec->runId;
            server.sendPacket(id, &result);
        } else if (auto* sess = dynamic_cast<QvNodePackSess*>(p)) {
            if (!answerSessions)
                return;
            QvNodePackSessResult result;
            result.reqId = sess->reqId;
            // Fails for one case, closing the session "nosuch". Otherwise the text echoes the
            // request: action "open" without a session gives "open:s1".
            result.ok = sess->action != "close" || sess->session != "nosuch";
            result.error = result.ok ? "" : "没有这个会话";
            result.result = sess->action + ":" + (sess->session.empty() ? std::string("s1") : sess->session);
            server.sendPacket(id, &result);
        } else if (auto* query = dynamic_cast<QvNodePackTermQuery*>(p)) {
            QvNodePackTermQueryResult result;
            result.runId = query->runId;
            result.ok = true;
            // The reply is derived from the query, 41 giving 42, so a test can tell that its
            // arguments arrived.
            result.intValue = query->intArg + 1;
            result.text = query->textArg;
            result.flag3 = query->flagArg;
            server.sendPacket(id, &result);
        }
    }

    // Runs the command to its end inside the packet handler, so nothing else is answered
    // meanwhile.
    void run(const QvNodePackExec& exec, QvNodePackExecResult& result)
    {
        const std::string dir = exec.cwd.empty() ? root.path() : root.file(exec.cwd);
        // The braces make 2>&1 cover the whole command, and && skips it when the directory cannot
        // be entered.
        FILE* pipe = popen(("cd '" + dir + "' && { " + exec.command + "; } 2>&1").c_str(), "r");
        char buffer[4096];
        size_t n = 0;
        while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            result.output.append(buffer, n);
        const int status = pipe ? pclose(pipe) : -1;
        // A failed popen or a shell ended by a signal gives -1; "exit 3" gives 3, and ok stays
        // false for both.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.ok = result.exitCode == 0;
        result.durationMs = 1;
        result.cwd = dir;
    }
};
