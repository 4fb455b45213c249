/*
 * Tests a link from an agent to one node against a fake node, from the hello to commands,
 * sessions, queries, cancels and reconnects. A link is idle until connectToNode, and work is
 * accepted only once it is ready. exec, sessionOp and query either return false with an error text
 * at once or answer later through a callback, so the tests pump the event loop between steps.
 * Switches on the node leave work open to reach the time-out, cancel and disconnect paths. Run ids
 * count accepted commands, so an expected id depends on what ran before.
 */
#include "binary/qvworker/QvNodeLink.h"
#include "QvCore/QvFileInfo.h"
#include "QvNet/QvNetFileTrans.h"
#include "binary/qvworker/QvAgentNodePacket.h"
#include "tests/binary/qvworker/QvFakeNode.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestLoop.h"

#include <gtest/gtest.h>

namespace {

// Given to the link's config and to the fake nodes, since both sides must hold the same token.
const char* const kToken = "node-token-9c1e";

QvNodeLink::Config shortClockConfig(int port, const std::string& name = "n1")
{
    QvNodeLink::Config c;
    c.name = name;
    c.host = "127.0.0.1";
    c.port = port;
    c.token = kToken;
    // Short clocks: the behaviour, not the durations, is under test.
    c.helloTimeoutMs = 300;
    c.pingMs = 100;
    // The answer texts keep a fixed wording of 15s for this clock, 10s for the next one and 3s for
    // the hello, whatever is set here.
    c.backgroundStartMs = 200;
    c.answerTimeoutMs = 200;
    // The retry delay starts at the minimum, grows while attempts fail and stops at the maximum.
    c.reconnectMinMs = 50;
    c.reconnectMaxMs = 400;
    return c;
}

// What a command's callback saw.
struct Runs
{
    // Answers in order of arrival; a refused exec adds none.
    std::vector<QvNodeLink::ExecResult> results;
    QvNodeLink::ExecCallback callback()
    {
        // Holds this, so a Runs must live until its commands are answered. Destroying a link
        // answers the one in flight too.
        return [this](const QvNodeLink::ExecResult& r) { results.push_back(r); };
    }
    // Counts the total since the Runs was made, not new results: after two answers, the next one
    // is awaited with wait(3).
    bool wait(size_t n = 1)
    {
        return pumpUntil([&] { return results.size() >= n; });
    }
};

bool ready(QvNodeLink& link)
{
    return pumpUntil([&] { return link.ready; });
}

bool logged(const QvTestLogSink& sink, const std::string& text)
{
    // Compares the whole text, so an expected line must include its ids and reason. The sink has
    // to exist before the line is logged.
    for (const auto& r : sink.records())
        if (r.text == text)
            return true;
    return false;
}

} // namespace

TEST(QvNodeLink, HelloPingAndCommandsThroughTheShell)
{
    QvFakeNode node(kToken);
    QvNodeLink link(shortClockConfig(node.port()), "agent-x");
    link.connectToNode();
    link.connectToNode(); // a second call while connecting does nothing
    ASSERT_TRUE(ready(link));
    EXPECT_EQ(node.conns.size(), 1u);
    QvNodePackHello* hello = node.wait<QvNodePackHello>();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->identity, "agent-x");
    EXPECT_EQ(hello->version, "1.0.0");
    EXPECT_EQ(link.nodeName, "fake-node");
    EXPECT_EQ(link.rootDir, node.root.path());
    EXPECT_EQ(link.shell, "/bin/sh");
    // The second ping shows that they repeat.
    QvNodePackPing* ping = node.wait<QvNodePackPing>(2);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->identity, "agent-x");

    Runs runs;
    std::string error;
    // An empty directory means the node's root, as the pwd output below shows, and a time-out of 0
    // means the default.
    ASSERT_TRUE(link.exec("echo hi; pwd", "", 0, false, "task-a", runs.callback(), error));
    EXPECT_TRUE(link.busy());
    // Refused on the spot: the callback is not called and no run number is used up, so the next
    // command is r2.
    EXPECT_FALSE(link.exec("true", "", 0, false, "task-b", runs.callback(), error));
    EXPECT_EQ(error, "节点 n1 正忙(同时只跑一条命令)");
    ASSERT_TRUE(runs.wait());
    EXPECT_EQ(runs.results[0].runId, "n1:r1");
    EXPECT_TRUE(runs.results[0].ok);
    EXPECT_EQ(runs.results[0].output, "hi\n" + node.root.path() + "\n");
    EXPECT_FALSE(link.busy());

    // A failing command; the callback may start the next one at once.
    ASSERT_TRUE(link.exec(
        "exit 3", "", 1000000, false, "task-b",
        [&](const QvNodeLink::ExecResult& r) {
            // The link must already be free when it calls back, or the nested exec would be
            // refused as busy. This adds the second result; the nested command adds the third.
            runs.results.push_back(r);
            std::string again;
            EXPECT_TRUE(link.exec("true", "", -5, false, "task-a", runs.callback(), again)) << again;
        },
        error));
    ASSERT_TRUE(runs.wait(3));
    EXPECT_FALSE(runs.results[1].ok);
    EXPECT_EQ(runs.results[1].exitCode, 3);
    std::vector<QvNodePackExec*> sent = node.all<QvNodePackExec>();
    ASSERT_EQ(sent.size(), 3u);
    // 0 and -5 both become the default of 120000 ms, and 1000000 is cut to the maximum of 900000
    // ms.
    EXPECT_EQ(sent[0]->timeoutMs, 120000);
    EXPECT_EQ(sent[0]->session, "q0");
    EXPECT_EQ(sent[1]->timeoutMs, 900000);
    EXPECT_EQ(sent[1]->session, "q1");
    EXPECT_EQ(sent[2]->runId, "n1:r3");
    EXPECT_EQ(sent[2]->timeoutMs, 120000);
    EXPECT_EQ(sent[2]->session, "q0"); // the first owner keeps its name

    EXPECT_FALSE(link.exec("", "", 0, false, "task-a", runs.callback(), error));
    EXPECT_EQ(error, "command 为空");
}

TEST(QvNodeLink, OwnersAreTaskIdsAndKeepTheirSessions)
{
    // Never connected: the link hands out the names itself, in order of first use, so no node is
    // needed.
    QvNodeLink link(shortClockConfig(1), "a");
    EXPECT_EQ(link.sessionFor("task-1"), "q0");
    EXPECT_EQ(link.sessionFor("task-2"), "q1");
    EXPECT_EQ(link.sessionFor("task-1"), "q0");
    EXPECT_EQ(link.sessionFor("task-3"), "q2");
}

// Run ids count through the whole test: r1 times out, r2 is a background start without
// confirmation, r3 and r4 run in the background, and r5 is stopped by a reset.
TEST(QvNodeLink, ForegroundTimeOutCancelsAndBackgroundRunsKeepTheLinkBusy)
{
    QvFakeNode node(kToken);
    QvNodeLink link(shortClockConfig(node.port()), "a");
    link.connectToNode();
    ASSERT_TRUE(ready(link));
    node.answerExec = false;
    Runs runs;
    std::string error;
    // The last argument replaces the session the owner would get. The time-out of 150 ms comes
    // from the call, not from the config.
    ASSERT_TRUE(link.exec("sleep 9", "sub", 150, false, "t1", runs.callback(), error, "named"));
    ASSERT_TRUE(runs.wait());
    EXPECT_TRUE(runs.results[0].timedOut);
    EXPECT_EQ(runs.results[0].exitCode, -1);
    EXPECT_EQ(runs.results[0].error, "执行超时(150ms), 已请求节点停止");
    EXPECT_EQ(runs.results[0].runId, "n1:r1");
    QvNodePackExecCancel* cancel = node.wait<QvNodePackExecCancel>();
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->runId, "n1:r1");
    EXPECT_EQ(cancel->session, "named");

    // Unconfirmed background start: no cancel.
    ASSERT_TRUE(link.exec("long", "", 5000, true, "t1", runs.callback(), error));
    ASSERT_TRUE(runs.wait(2));
    // This ends after backgroundStartMs, 200 ms here; the 5000 ms of the call are passed on to the
    // node.
    EXPECT_EQ(runs.results[1].error, "节点没有确认后台命令已启动(15s), 结果未知");
    // Still the one cancel of the first command: a start without confirmation may have worked, so
    // the run is left alone.
    EXPECT_EQ(node.all<QvNodePackExecCancel>().size(), 1u);
    EXPECT_EQ(node.wait<QvNodePackExec>(2)->timeoutMs, 5000);

    node.answerExec = true;
    QvTestLogSink sink;
    ASSERT_TRUE(link.exec("long", "", 0, true, "t1", runs.callback(), error));
    ASSERT_TRUE(runs.wait(3));
    // For a background command the callback reports the start, not the end. The link stays busy
    // until the node reports the end, and its refusal gives another reason than for a pending
    // foreground command.
    EXPECT_TRUE(runs.results[2].backgroundStarted);
    EXPECT_TRUE(link.busy());
    EXPECT_FALSE(link.exec("true", "", 0, false, "t2", runs.callback(), error));
    EXPECT_EQ(error, "节点 n1 正忙(上一条命令还在跑, 等它结束再来)");
    node.finishBackground("n1:r3", false, "killed");
    ASSERT_TRUE(pumpUntil([&] { return !link.busy(); }));
    // The end of a background run goes to the log and adds nothing to the results.
    EXPECT_TRUE(logged(sink, "后台命令结束: n1:r3 (失败: killed)"));

    // A background run of one owner is cancelled by that owner's reset, not by another's.
    ASSERT_TRUE(link.exec("long", "", 0, true, "t1", runs.callback(), error));
    ASSERT_TRUE(runs.wait(4));
    link.cancelRunning("t2");
    EXPECT_TRUE(link.busy());
    link.cancelRunning("t1");
    // Nothing is pumped in between: the link is free as soon as it has asked for the cancel,
    // without waiting for the node.
    EXPECT_FALSE(link.busy());
    cancel = node.wait<QvNodePackExecCancel>(2);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->runId, "n1:r4");
    // The owner's own session, not "named": the name given with the first command held for that
    // one only.
    EXPECT_EQ(cancel->session, "q0");

    // A pending command of any owner stops on the reset of all owners.
    node.answerExec = false;
    ASSERT_TRUE(link.exec("sleep 9", "", 0, false, "t2", runs.callback(), error));
    link.cancelRunning("");
    // Unlike the background run, this command still owes its caller an answer, so the reset
    // delivers one through the callback.
    ASSERT_TRUE(runs.wait(5));
    EXPECT_EQ(runs.results[4].error, "任务被重置, 已请求节点停止");
}

TEST(QvNodeLink, SessionsQueriesAndCancelRun)
{
    QvFakeNode node(kToken);
    QvNodeLink link(shortClockConfig(node.port()), "a");
    std::string error;
    EXPECT_FALSE(link.sessionOp("list", "", "", nullptr, error));
    EXPECT_EQ(error, "节点 n1 离线(还没连上)");
    link.connectToNode();
    ASSERT_TRUE(ready(link));

    std::vector<std::string> answers;
    auto record = [&](bool ok, const std::string& result, const std::string& err) {
        answers.push_back((ok ? "ok " : "fail ") + result + "|" + err);
    };
    ASSERT_TRUE(link.sessionOp("open", "", "dir", record, error));
    // Session operations run one at a time, but in a slot apart from commands: a later test has
    // one of each open together.
    EXPECT_FALSE(link.sessionOp("list", "", "", record, error));
    EXPECT_EQ(error, "上一次会话操作还没回, 等一下再来");
    ASSERT_TRUE(pumpUntil([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0], "ok open:s1|");
    QvNodePackSess* sess = node.wait<QvNodePackSess>();
    // Session requests have their own counter, marked s where runs have r.
    EXPECT_EQ(sess->reqId, "n1:s1");
    EXPECT_EQ(sess->cwd, "dir");
    node.answerSessions = false;
    ASSERT_TRUE(link.sessionOp("close", "x", "", record, error));
    ASSERT_TRUE(pumpUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers[1], "fail |节点 10s 没回会话操作(网络/版本不一致?)");

    std::vector<QvNodeLink::QueryResult> queries;
    ASSERT_TRUE(link.query(
        "r9", 41, "t", true, [&](const QvNodeLink::QueryResult& r) { queries.push_back(r); }, error));
    EXPECT_FALSE(link.query("r9", 0, "", false, nullptr, error));
    EXPECT_EQ(error, "上一次查询还没回");
    ASSERT_TRUE(pumpUntil([&] { return queries.size() == 1; }));
    EXPECT_EQ(queries[0].runId, "r9");
    // 41 was sent and 42 came back, so the value is from the node's answer and not a copy of the
    // request.
    EXPECT_EQ(queries[0].intValue, 42);
    EXPECT_TRUE(queries[0].flag3);
    EXPECT_EQ(queries[0].text, "t");

    EXPECT_FALSE(link.cancelRun("", error));
    EXPECT_EQ(error, "run_id 为空");
    node.answerExec = false;
    Runs runs;
    ASSERT_TRUE(link.exec("sleep 9", "", 0, false, "t", runs.callback(), error));
    // Works by run id and needs no owner. The pending callback is answered with a text that
    // differs from the one of an owner's reset.
    ASSERT_TRUE(link.cancelRun("n1:r1", error));
    ASSERT_TRUE(runs.wait());
    EXPECT_EQ(runs.results[0].error, "已请求节点停止");
    QvNodePackExecCancel* cancel = node.wait<QvNodePackExecCancel>();
    ASSERT_TRUE(cancel);
    // The session operations before used up no name, so the first owner still gets q0.
    EXPECT_EQ(cancel->session, "q0");
}

TEST(QvNodeLink, LostConnectionFailsWorkInFlightAndReconnects)
{
    QvFakeNode node(kToken);
    QvNodeLink link(shortClockConfig(node.port()), "a");
    link.connectToNode();
    ASSERT_TRUE(ready(link));
    node.answerExec = false;
    node.answerSessions = false;
    Runs runs;
    std::string error;
    std::string sessionError;
    ASSERT_TRUE(link.exec("sleep 9", "", 0, false, "t", runs.callback(), error));
    ASSERT_TRUE(link.sessionOp(
        "list", "", "", [&](bool, const std::string&, const std::string& e) { sessionError = e; }, error));
    int changes = 0;
    // Connected only now, so changes from the first connect are not counted.
    connect(&link.stateChanged, [&] { ++changes; });
    node.drop();
    ASSERT_TRUE(runs.wait());
    EXPECT_EQ(runs.results[0].error, "与节点 n1 的连接已断开, 命令结果未知");
    EXPECT_EQ(runs.results[0].runId, "n1:r1");
    EXPECT_EQ(sessionError, "与节点的连接已断开");
    EXPECT_FALSE(link.ready);
    EXPECT_GE(changes, 1);
    // Has to come before the next pump, because the link retries after about 50 ms and would soon
    // be ready again.
    EXPECT_FALSE(link.exec("true", "", 0, false, "t", runs.callback(), error));
    EXPECT_EQ(error, "节点 n1 离线(还没连上)");
    // Back after the delay; the counters go on.
    ASSERT_TRUE(ready(link));
    EXPECT_EQ(node.conns.size(), 2u);
    node.answerExec = true;
    ASSERT_TRUE(link.exec("true", "", 0, false, "t", runs.callback(), error));
    ASSERT_TRUE(runs.wait(2));
    // The counter survives the new connection, which keeps ids unique, and the refused call in
    // between took no number.
    EXPECT_EQ(runs.results[1].runId, "n1:r2");
}

TEST(QvNodeLink, RefusedAndSilentHellosRetryWithTheirReason)
{
    // Created before the link, so that it catches the first refusal.
    QvTestLogSink sink;
    QvFakeNode node(kToken);
    node.hello = QvFakeNode::Refuse;
    QvNodeLink link(shortClockConfig(node.port()), "a");
    link.connectToNode();
    // A refusal keeps the back-off growing: a node that keeps refusing is not hammered.
    ASSERT_TRUE(pumpUntil([&] { return node.all<QvNodePackHello>().size() >= 3; }));
    EXPECT_EQ(link.lastError, "不认识你");
    EXPECT_TRUE(pumpUntil([&] { return link.reconnectMs == 400; }));
    EXPECT_TRUE(logged(sink, "节点拒绝服务: n1  不认识你"));
    // A step on the way from 50 to 400 ms. Reaching the node does not reset the delay; only an
    // accepted hello does.
    EXPECT_TRUE(logged(sink, "节点 n1 200ms 后重连"));
    std::string error;
    EXPECT_FALSE(link.exec("true", "", 0, false, "t", nullptr, error));
    // The last error takes the place of the general "not connected yet" in the offline text.
    EXPECT_EQ(error, "节点 n1 离线(不认识你)");

    node.hello = QvFakeNode::Silent;
    const size_t before = node.conns.size();
    // The second new connection is opened only after the first ran into the hello time-out, so
    // lastError has changed by then.
    ASSERT_TRUE(pumpUntil([&] { return node.conns.size() >= before + 2; }));
    EXPECT_EQ(link.lastError, "节点 n1 没有回应 hello(3s): 多半是 token 不匹配或端口不对");

    node.hello = QvFakeNode::Accept;
    ASSERT_TRUE(ready(link));
    // An accepted hello clears the reason and puts the delay back to its minimum, so the next loss
    // is retried quickly.
    EXPECT_TRUE(link.lastError.empty());
    EXPECT_EQ(link.reconnectMs, 50);
}

TEST(QvNodeLink, RetriesWhenTheNodeIsNotUpYet)
{
    const int port = qvTestFreePort();
    QvNodeLink link(shortClockConfig(port), "a");
    link.connectToNode();
    // Nothing listens: the attempt fails before any handshake, and the link tries again.
    ASSERT_TRUE(pumpUntil([&] { return link.reconnectMs > 100; }));
    // Takes the port the link was given; the retries already under way find it without another
    // connectToNode.
    QvFakeNode node(kToken, port);
    ASSERT_TRUE(ready(link));
}

TEST(QvNodeLink, DestroyingAReadyLinkAnswersTheCommandInFlight)
{
    QvFakeNode node(kToken);
    // Declared outside the block because the link's destructor still calls into it.
    Runs runs;
    {
        QvNodeLink link(shortClockConfig(node.port()), "a");
        link.connectToNode();
        ASSERT_TRUE(ready(link));
        node.answerExec = false;
        std::string error;
        ASSERT_TRUE(link.exec("sleep 9", "", 0, false, "t", runs.callback(), error));
    }
    // Nothing is pumped here: the answer must be there when the destructor returns, as no link is
    // left to deliver it later.
    ASSERT_EQ(runs.results.size(), 1u);
    EXPECT_EQ(runs.results[0].error, "与节点 n1 的连接已断开, 命令结果未知");
}

TEST(QvNodeLink, RefusesTransfersTheNodeStarts)
{
    QvFakeNode node(kToken);
    QvNodeLink link(shortClockConfig(node.port()), "a");
    link.connectToNode();
    ASSERT_TRUE(ready(link));
    ASSERT_TRUE(node.root.save("planted.txt", "from the node"));
    QvTestTempDir agentSide;
    bool finished = false;
    // Starts as true, so only a reported failure can satisfy the check below.
    bool ok = true;
    connect(&node.files.taskFinished, [&](int, bool result, const std::vector<std::string>&) {
        finished = true;
        ok = result;
    });
    // The node asks to push a file into the agent's side and to list its directory.
    ASSERT_TRUE(node.files.pushFile(node.conns.back(), node.root.file("planted.txt"), agentSide.file("planted.txt")));
    // The push starts normally on the node's side; the refusal arrives as the end of the task.
    ASSERT_TRUE(pumpUntil([&] { return finished; }));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(QvFileInfo(agentSide.file("planted.txt")).exists());
    // Must be cleared, or the next wait would return at once with the result of the push.
    finished = false;
    ASSERT_TRUE(node.files.listDir(node.conns.back(), "/"));
    ASSERT_TRUE(pumpUntil([&] { return finished; }));
    EXPECT_FALSE(ok);
}
