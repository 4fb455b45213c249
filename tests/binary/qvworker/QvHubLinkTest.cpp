/*
 * Drives QvHubLink against an in-process server over real loopback connections and checks what
 * each side observes. Data runs both ways: commands sent by the hub must surface as host
 * callbacks, and calls on the link must surface as packets at the hub. Most tests follow one
 * sequence: connect, wait for the hello, have the hub answer it, then act, because the link
 * ignores commands and holds or drops reports until its hello is accepted. Nothing advances unless
 * the event loop is pumped, so waits go through pumpUntil or hub.wait. Several tests also read the
 * captured console log, where back-off delays and dropped results show up.
 */
#include "binary/qvworker/QvHubLink.h"
#include "QvCore/QvTimer.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvNetFileTrans.h"
#include "QvNet/QvNetPackManager.h"
#include "QvNet/QvNetServer.h"
#include "binary/qvworker/QvAgentHubPacket.h"
#include "tests/binary/qvworker/QvFakeHub.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestPacketLog.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

namespace {

// A link whose state changes and callbacks are counted.
struct Watched
{
    QvHubLink link;
    int stateChanges = 0;
    std::vector<std::string> calls;

    // The callbacks capture this, so a Watched has to stay where it was built: a copy or move
    // would leave them writing into the old object.
    explicit Watched(const QvHubLink::Config& config) : link(config)
    {
        link.onStateChanged = [this] { ++stateChanges; };
        // Each callback is flattened into one string, so a single comparison of calls checks the
        // kind, the arguments, the order and the absence of extra calls.
        link.onTaskSubmit = [this](const std::string& id, const Json::Value& request) {
            calls.push_back("submit " + id + " " + hubPackJsonText(request));
        };
        link.onTaskCancel = [this](const std::string& id) { calls.push_back("cancel " + id); };
        link.onReset = [this](const std::string& what) { calls.push_back("reset " + what); };
        link.onTaskInput = [this](const std::string& id, const std::string& text) {
            calls.push_back("input " + id + " " + text);
        };
        link.onTaskInterrupt = [this](const std::string& id, const std::string& reason) {
            calls.push_back("interrupt " + id + " " + reason);
        };
        link.onTaskTurnTimeout = [this](const std::string& id) { calls.push_back("turn " + id); };
    }
    // Pumps the loop until the hello has been accepted. Gives false if that takes longer than ms;
    // the hub has to send its ack separately, since this only waits.
    bool online(int ms = 30000)
    {
        return pumpUntil([&] { return link.accepted; }, ms);
    }
};

// Connects a watched link to the hub and has the hub accept it.
bool bringOnline(QvFakeHub& hub, Watched& w, bool acceptTasks = true) { return hub.online(w.link, acceptTasks); }

// A failed end result as the link writes it.
std::string failedEnd(const std::string& error)
{
    // Built with the same serializer as the link's own output so that tests can compare exact
    // text. Keys come out sorted, so an error "x" gives {"error":"x","status":"failed"}.
    Json::Value result(Json::objectValue);
    result["status"] = "failed";
    result["error"] = error;
    return hubPackJsonText(result);
}

// Counts matches that do not overlap: the search resumes behind each hit, so "aaaa" holds "aa"
// twice, at 0 and 2. The part must not be empty, or the position would never advance.
size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

TEST(QvHubLink, HelloCarriesTheAgentAndAnAcceptedOneStartsHeartbeats)
{
    QvFakeHub hub;
    ASSERT_TRUE(hub.listening);
    QvTestConsole console;
    Watched w(qvFakeHubConfig(hub.port()));
    w.link.setTaskState(true, 3, "t-1"); // offline: only kept
    ASSERT_TRUE(w.link.connectToServer());
    QvHubPackHello* hello = hub.wait<QvHubPackHello>();
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->agentId, "worker-a"); // no agent id configured: the name
    EXPECT_EQ(hello->name, "worker-a");
    EXPECT_EQ(hello->version, "1.2.3");
    EXPECT_EQ(hello->rootDir, "/srv/root");
    EXPECT_EQ(hello->project, "proj");
    EXPECT_EQ(hello->modelName, "m1");
    EXPECT_EQ(hello->contextWindow, 32000);
    EXPECT_EQ(hello->modelWindowsJson, R"({"m1":32000})");
    EXPECT_EQ(hello->nodesJson, "[]");
    EXPECT_EQ(hello->botsJson, R"([{"id":"b"}])");
    // The hello alone must not start heartbeats; they belong to an accepted link.
    EXPECT_TRUE(hub.all<QvHubPackHeartbeat>().empty());
    EXPECT_FALSE(w.link.accepted);

    hub.ack(true);
    ASSERT_TRUE(w.online());
    EXPECT_EQ(w.stateChanges, 1);
    EXPECT_TRUE(w.link.lastError.empty());
    // Waiting for the second heartbeat shows that they repeat. The state they carry was set before
    // connecting, so it was kept across the hello.
    QvHubPackHeartbeat* beat = hub.wait<QvHubPackHeartbeat>(2);
    ASSERT_NE(beat, nullptr);
    EXPECT_TRUE(beat->busy);
    EXPECT_EQ(beat->round, 3);
    EXPECT_EQ(beat->taskId, "t-1");
    // No provider is installed yet, and the link then reports an empty node list instead of an
    // empty string.
    EXPECT_EQ(beat->nodesJson, "[]");
    // Online, a new task state goes out at once, with the provider's nodes.
    w.link.nodesJsonProvider = [] { return std::string(R"([{"name":"n1"}])"); };
    // Taken before the state change, so that waiting for before + 1 asks for a heartbeat beyond
    // those already received.
    const size_t before = hub.all<QvHubPackHeartbeat>().size();
    w.link.setTaskState(false, 0, "");
    beat = hub.wait<QvHubPackHeartbeat>(before + 1);
    ASSERT_NE(beat, nullptr);
    EXPECT_FALSE(beat->busy);
    EXPECT_EQ(beat->nodesJson, R"([{"name":"n1"}])");
    const std::string log = console.take();
    EXPECT_NE(log.find("连接 server(控制面) 127.0.0.1:" + std::to_string(hub.port()) + "  agentId=worker-a"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("server 已接受: agentId=worker-a\n"), std::string::npos) << log;
    // The token must not end up in the console output.
    EXPECT_EQ(log.find(kQvFakeHubToken), std::string::npos) << log;
}

TEST(QvHubLink, AConfiguredAgentIdWinsOverTheName)
{
    QvFakeHub hub;
    QvHubLink::Config c = qvFakeHubConfig(hub.port());
    c.agentId = "agent-42";
    QvHubLink link(c);
    // The choice between configured id and name is made at construction, before any connection
    // exists.
    EXPECT_EQ(link.agentId, "agent-42");
    ASSERT_TRUE(link.connectToServer());
    QvHubPackHello* hello = hub.wait<QvHubPackHello>();
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->agentId, "agent-42");
    EXPECT_EQ(hello->name, "worker-a");
}

TEST(QvHubLink, MaintenanceModeRefusesEverySubmission)
{
    QvFakeHub hub;
    QvTestConsole console;
    Watched w(qvFakeHubConfig(hub.port()));
    ASSERT_TRUE(bringOnline(hub, w, false));
    // The hello is accepted and heartbeats run as usual; only the task side is closed.
    EXPECT_FALSE(w.link.acceptTasks);
    ASSERT_NE(hub.wait<QvHubPackHeartbeat>(), nullptr);
    QvHubPackTaskSubmit submit;
    submit.taskId = "t-9";
    submit.body = R"({"prompt":"x"})";
    hub.send(submit);
    // The link answers by itself with a failed end result, so the server is not left waiting for
    // the task, and the host's submit callback is not called.
    QvHubPackTaskEnd* end = hub.wait<QvHubPackTaskEnd>();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->taskId, "t-9");
    EXPECT_EQ(end->result, failedEnd("server 处于维护模式, 不接受任务"));
    EXPECT_TRUE(w.calls.empty());
    const std::string log = console.take();
    EXPECT_NE(log.find("server 已接受: agentId=worker-a  (维护模式: 不接任务)"), std::string::npos) << log;
}

TEST(QvHubLink, SubmissionsReachTheHostOnlyAsJsonObjects)
{
    QvFakeHub hub;
    Watched w(qvFakeHubConfig(hub.port()));
    ASSERT_TRUE(bringOnline(hub, w));
    Json::Value request(Json::objectValue);
    // Long and repetitive so that hubPackZipEncode chooses zlib. The assertion on enc guards this:
    // without compression the test would no longer cover the decoding path.
    request["prompt"] = std::string(6000, 'p');
    QvHubPackTaskSubmit big;
    big.taskId = "t-1";
    hubPackZipEncode(hubPackJsonText(request), big.body, big.enc);
    ASSERT_EQ(big.enc, HubPackZlib);
    // Bodies that must not reach the host, with the error each one earns. "null" and "[1]" are
    // valid JSON but not objects and get the same answer as truncated text. The zlib case fails
    // one step earlier, at decompression, and the 5000 open brackets check that extreme nesting
    // ends in an ordinary refusal.
    struct Case
    {
        std::string body;
        uint8_t enc;
        std::string error;
    } refused[] = {
        {"null", HubPackPlain, "taskSubmit body 不是合法 JSON"},
        {"[1]", HubPackPlain, "taskSubmit body 不是合法 JSON"},
        {"{\"a\":", HubPackPlain, "taskSubmit body 不是合法 JSON"},
        {"not zlib", HubPackZlib, "taskSubmit body 解压失败"},
        {std::string(5000, '['), HubPackPlain, "taskSubmit body 不是合法 JSON"},
    };
    QvTestConsole console;
    for (const Case& c : refused) {
        QvHubPackTaskSubmit submit;
        submit.taskId = "bad";
        submit.body = c.body;
        submit.enc = c.enc;
        hub.send(submit);
    }
    // Sent last on purpose: packets are handled in order, so the valid task arriving also shows
    // that the link survived the five bad ones before it.
    hub.send(big);
    const bool all = pumpUntil([&] { return !w.calls.empty() && hub.all<QvHubPackTaskEnd>().size() == 5; });
    const std::string log = console.take(); // before any failure, which the capture would swallow
    ASSERT_TRUE(all);
    EXPECT_EQ(w.calls, std::vector<std::string>{"submit t-1 " + hubPackJsonText(request)});
    std::vector<QvHubPackTaskEnd*> ends = hub.all<QvHubPackTaskEnd>();
    ASSERT_EQ(ends.size(), 5u);
    // All five refused tasks share the id "bad", so results are matched to cases by their order of
    // arrival.
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(ends[i]->result, failedEnd(refused[i].error)) << i;
    // Four and not five, because the body that fails to decompress does not produce this message.
    EXPECT_EQ(countOf(log, "taskSubmit 的 body 不是 JSON 对象, 已丢弃"), 4u) << log;
    EXPECT_NE(log.find("收到任务: t-1"), std::string::npos) << log;
}

// The packets that the server's commands travel in, one of each.
std::vector<std::shared_ptr<QvNetPack>> commands()
{
    // Each command has its own id prefix, so an entry in Watched::calls names the command it came
    // from.
    auto submit = std::make_shared<QvHubPackTaskSubmit>();
    submit->taskId = "s1";
    submit->body = "{}";
    auto cancel = std::make_shared<QvHubPackTaskCancel>();
    cancel->taskId = "c1";
    auto reset = std::make_shared<QvHubPackReset>();
    reset->what = "task";
    auto input = std::make_shared<QvHubPackTaskInput>();
    input->taskId = "i1";
    input->text = "more";
    auto interrupt = std::make_shared<QvHubPackTaskInterrupt>();
    interrupt->taskId = "x1";
    interrupt->reason = "stop";
    // The only command here that is answered with a packet instead of a call that Watched records.
    auto fs = std::make_shared<QvHubPackFsReq>();
    fs->reqId = "fs1";
    fs->op = "list";
    auto turn = std::make_shared<QvHubPackTaskTurnTimeout>();
    turn->taskId = "tt1";
    // The turn time-out has to stay last: CommandsWaitForTheAcceptedHello uses its arrival as the
    // sign that the others before it were handled.
    return {submit, cancel, reset, input, interrupt, fs, turn};
}

TEST(QvHubLink, CommandsWaitForTheAcceptedHello)
{
    QvFakeHub hub;
    Watched w(qvFakeHubConfig(hub.port()));
    ASSERT_TRUE(w.link.connectToServer());
    ASSERT_NE(hub.wait<QvHubPackHello>(), nullptr);
    // Before any answer, and after a refusal: all ignored.
    for (const auto& pack : commands())
        hub.send(*pack);
    // A refusal leaves the connection open, which is why the later ack(true) on the same
    // connection can still bring the link online.
    hub.ack(false, true, "名额已满");
    for (const auto& pack : commands())
        hub.send(*pack);
    hub.ack(true);
    for (const auto& pack : commands())
        hub.send(*pack);
    // Packets arrive in order: once the last command acted, every earlier one was handled.
    ASSERT_TRUE(pumpUntil([&] { return !w.calls.empty() && w.calls.back() == "turn tt1"; }));
    // Every command was sent three times but appears once, so the first two batches were dropped
    // and not queued for later. The file request is missing here because Watched installs no
    // handler for it.
    EXPECT_EQ(w.calls,
        (std::vector<std::string>{
            "submit s1 {}", "cancel c1", "reset task", "input i1 more", "interrupt x1 stop", "turn tt1"}));
    QvHubPackFsRes* res = hub.wait<QvHubPackFsRes>();
    ASSERT_NE(res, nullptr);
    // One answer for three requests: a file request made before acceptance is not even answered
    // with an error.
    EXPECT_EQ(hub.all<QvHubPackFsRes>().size(), 1u);
    EXPECT_EQ(res->reqId, "fs1");
    EXPECT_FALSE(res->ok);
    // Without an onFsRequest handler the link replies with this error itself, so the server gets
    // an answer in either case.
    EXPECT_EQ(res->error, "这台 cli 没有启用文件操作");
}

TEST(QvHubLink, FileOperationsAreAnsweredThroughTheHandler)
{
    QvFakeHub hub;
    Watched w(qvFakeHubConfig(hub.port()));
    const std::string content(10000, 'z');
    w.link.onFsRequest = [&](const std::string& op, const std::string& body) {
        QvHubLink::FsResult r;
        // ok becomes true only if operation and body arrive unchanged, so the later check on
        // res->ok covers the request direction as well.
        r.ok = op == "read" && body == R"({"path":"a"})";
        r.data = content;
        // This size and the mtime below both exceed 4294967295, so a field narrowed to 32 bits
        // anywhere on the way would change them.
        r.size = 5000000000;
        r.mtime = 1765800000000;
        r.truncated = true;
        return r;
    };
    ASSERT_TRUE(bringOnline(hub, w));
    QvHubPackFsReq request;
    request.reqId = "srv-77";
    request.op = "read";
    request.body = R"({"path":"a"})";
    hub.send(request);
    QvHubPackFsRes* res = hub.wait<QvHubPackFsRes>();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->reqId, "srv-77");
    EXPECT_TRUE(res->ok);
    EXPECT_EQ(res->size, 5000000000);
    EXPECT_EQ(res->mtime, 1765800000000);
    EXPECT_TRUE(res->truncated);
    // The handler returns plain bytes and the link compresses them: 10000 equal characters travel
    // as zlib. Readers of the answer must consult enc before using data.
    EXPECT_EQ(res->enc, HubPackZlib);
    std::string data;
    EXPECT_TRUE(hubPackZipDecode(res->data, res->enc, data));
    EXPECT_EQ(data, content);
}

TEST(QvHubLink, TaskReportsGoOutOnlyWhileOnline)
{
    QvFakeHub hub;
    QvTestConsole console;
    Watched w(qvFakeHubConfig(hub.port()));
    Json::Value done(Json::objectValue);
    done["status"] = "success";
    w.link.sendTaskEnd("t-early", done); // not connected: kept for the accepted hello
    w.link.sendTaskEvent("t-early", "reply", done); // dropped
    ASSERT_TRUE(bringOnline(hub, w));
    w.link.sendTaskEvent("", "reply", done); // no task id: nothing
    w.link.sendTaskInputMiss("", "x");
    Json::Value piece(Json::objectValue);
    piece["text"] = "你好";
    w.link.sendTaskEvent("t-1", "reply", piece);
    w.link.sendTaskInputMiss("t-1", "late input");
    w.link.sendTaskEnd("t-1", done);
    // The end of t-1 is the last thing sent, so once two end results have arrived, the event and
    // the input miss sent before it are in too.
    ASSERT_NE(hub.wait<QvHubPackTaskEnd>(2), nullptr);
    // The stored result comes first because it is flushed on acceptance, ahead of the reports made
    // once online.
    EXPECT_EQ(hub.all<QvHubPackTaskEnd>()[0]->taskId, "t-early");
    QvHubPackTaskEnd* end = hub.all<QvHubPackTaskEnd>()[1];
    EXPECT_EQ(end->taskId, "t-1");
    EXPECT_EQ(end->result, R"({"status":"success"})");
    // A short result stays uncompressed, unlike the large bodies in other tests.
    EXPECT_EQ(end->enc, HubPackPlain);
    std::vector<QvHubPackTaskEvent*> events = hub.all<QvHubPackTaskEvent>();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->type, "reply");
    EXPECT_EQ(events[0]->data, R"({"text":"\u4f60\u597d"})");
    std::vector<QvHubPackTaskInputMiss*> misses = hub.all<QvHubPackTaskInputMiss>();
    ASSERT_EQ(misses.size(), 1u);
    EXPECT_EQ(misses[0]->text, "late input");
    const std::string log = console.take();
    EXPECT_NE(log.find("与 server 断开, 任务 t-early 的回包暂存, 重连后补发"), std::string::npos) << log;
}

// End results of tasks that finish while the connection is lost go out, in order, after the
// reconnect's accepted hello; only the newest of them are kept.
TEST(QvHubLink, EndResultsOfALostConnectionAreSentAfterTheReconnect)
{
    QvFakeHub hub;
    QvTestConsole console;
    Watched w(qvFakeHubConfig(hub.port()));
    ASSERT_TRUE(bringOnline(hub, w));
    hub.server.closeClient(hub.conns.back());
    ASSERT_TRUE(pumpUntil([&] { return !w.link.accepted; }));
    // One more than the link keeps, so exactly one result, the oldest, has to give way.
    const size_t sent = QvHubLink::kMaxUnsentEnds + 1;
    for (size_t i = 0; i < sent; ++i) {
        Json::Value done(Json::objectValue);
        done["status"] = "success";
        done["n"] = int(i);
        w.link.sendTaskEnd("t-" + std::to_string(i), done);
    }
    // The stored results wait for the ack that follows, not merely for the new connection, so none
    // can leave before the second hello is accepted.
    ASSERT_NE(hub.wait<QvHubPackHello>(2), nullptr);
    hub.ack(true);
    ASSERT_NE(hub.wait<QvHubPackTaskEnd>(QvHubLink::kMaxUnsentEnds), nullptr);
    const std::vector<QvHubPackTaskEnd*> ends = hub.all<QvHubPackTaskEnd>();
    ASSERT_EQ(ends.size(), QvHubLink::kMaxUnsentEnds);
    for (size_t i = 0; i < ends.size(); ++i) {
        // Shifted by one because t-0 was discarded: ends[0] is t-1, and the last one is
        // t-kMaxUnsentEnds.
        EXPECT_EQ(ends[i]->taskId, "t-" + std::to_string(i + 1));
        EXPECT_EQ(ends[i]->result, R"({"n":)" + std::to_string(i + 1) + R"(,"status":"success"})");
    }
    const std::string log = console.take();
    // A discarded result is not lost silently; the log names its task.
    EXPECT_NE(log.find("与 server 断开, 任务 t-0 的回包没能送达"), std::string::npos) << log;
}

// Collects the answers to requests as text, marked with the caller's tag. The callbacks hold a
// pointer to this object, so it must still exist when a pending request is answered, which
// includes the moment the link is destroyed.
struct LinkAnswers
{
    std::vector<std::string> seen;
    QvHubLink::GroupInfoCallback group(const std::string& tag)
    {
        return [this, tag](bool ok, const Json::Value& info, const std::string& error) {
            seen.push_back(tag + (ok ? " ok " + hubPackJsonText(info) : " fail " + error));
        };
    }
    QvHubLink::BotCallCallback bot(const std::string& tag)
    {
        return [this, tag](bool ok, const std::string& sub, const std::string& name, const std::string& error) {
            // Sub-task and bot name are written on failure too, since a refusal may carry them.
            // When both are empty only the slash remains, as in "b fail / " followed by the error.
            seen.push_back(tag + (ok ? " ok " : " fail ") + sub + "/" + name + (ok ? "" : " " + error));
        };
    }
};

TEST(QvHubLink, GroupInfoAndBotCallsAreAnsweredOnce)
{
    QvFakeHub hub;
    Watched w(qvFakeHubConfig(hub.port()));
    LinkAnswers a;
    // Requests that cannot be sent, being offline or lacking an id, return false without calling
    // back. The exact list of answers at the end would show any stray "offline" or "empty" entry.
    EXPECT_FALSE(w.link.requestGroupInfo("ch", a.group("offline")));
    EXPECT_FALSE(w.link.requestBotCall("t", "b", "x", a.bot("offline")));
    ASSERT_TRUE(bringOnline(hub, w));
    EXPECT_FALSE(w.link.requestGroupInfo("", a.group("empty")));
    EXPECT_FALSE(w.link.requestBotCall("", "b", "x", a.bot("empty")));

    ASSERT_TRUE(w.link.requestGroupInfo("ch-1", a.group("g1")));
    ASSERT_TRUE(w.link.requestGroupInfo("ch-2", a.group("g2")));
    ASSERT_TRUE(w.link.requestGroupInfo("ch-3", a.group("g3")));
    ASSERT_TRUE(w.link.requestBotCall("t-1", "writer", "写", a.bot("b1")));
    ASSERT_TRUE(w.link.requestBotCall("t-1", "coder", "写", a.bot("b2")));
    // The bot calls were sent after the group queries on the same connection, so the second one
    // arriving means all three queries are there.
    QvHubPackBotCallReq* call = hub.wait<QvHubPackBotCallReq>(2);
    ASSERT_NE(call, nullptr);
    std::vector<QvHubPackGroupInfoReq*> asks = hub.all<QvHubPackGroupInfoReq>();
    ASSERT_EQ(asks.size(), 3u);
    // Ids are counted separately for each kind of request, and the attempts refused above used up
    // no number: the first one sent is gi1.
    EXPECT_EQ(asks[0]->reqId, "gi1");
    EXPECT_EQ(asks[2]->reqId, "gi3");
    EXPECT_EQ(asks[1]->channelId, "ch-2");
    EXPECT_EQ(call->reqId, "bc2");
    EXPECT_EQ(call->bot, "coder");
    EXPECT_EQ(call->taskId, "t-1");
    EXPECT_EQ(call->task, "写");

    Json::Value info(Json::objectValue);
    info["members"] = std::string(5000, 'm');
    QvHubPackGroupInfoAck okInfo;
    okInfo.reqId = "gi1";
    okInfo.ok = true;
    hubPackZipEncode(hubPackJsonText(info), okInfo.infoJson, okInfo.enc);
    ASSERT_EQ(okInfo.enc, HubPackZlib);
    // An ack marked ok whose body is an array must still reach the caller as a failure, because
    // the callback promises a JSON object.
    QvHubPackGroupInfoAck notObject;
    notObject.reqId = "gi2";
    notObject.ok = true;
    notObject.infoJson = "[]";
    // Neither this failure nor the refused bot call below carries an error text, so the link has
    // to supply its default message.
    QvHubPackGroupInfoAck failed;
    failed.reqId = "gi3";
    QvHubPackBotCallAck taken;
    taken.reqId = "bc1";
    taken.ok = true;
    taken.subTaskId = "sub-1";
    taken.botName = "Writer";
    QvHubPackBotCallAck refused;
    refused.reqId = "bc2";
    refused.subTaskId = "sub-2";
    refused.botName = "Coder";
    for (const QvNetPack* p : std::vector<const QvNetPack*>{&okInfo, &notObject, &failed, &taken, &refused})
        hub.send(*p);
    hub.send(okInfo); // answered already: ignored
    ASSERT_TRUE(pumpUntil([&] { return a.seen.size() >= 5; }));
    EXPECT_EQ(a.seen,
        (std::vector<std::string>{"g1 ok " + hubPackJsonText(info), "g2 fail 群信息回包解析失败",
            "g3 fail 群信息查询失败", "b1 ok sub-1/Writer", "b2 fail sub-2/Coder 派活失败"}));
    // Answered requests must leave the pending tables; that is how a second ack for the same id
    // finds nobody to call.
    EXPECT_TRUE(w.link.pendingGroupInfo.empty() && w.link.pendingBotCalls.empty());
}

TEST(QvHubLink, UnansweredRequestsTimeOutAndLateAnswersAreIgnored)
{
    QvFakeHub hub;
    Watched w(qvImpatientHubConfig(hub.port()));
    LinkAnswers a;
    ASSERT_TRUE(bringOnline(hub, w));
    ASSERT_TRUE(w.link.requestGroupInfo("ch", a.group("g")));
    ASSERT_TRUE(w.link.requestBotCall("t", "b", "x", a.bot("b")));
    ASSERT_TRUE(pumpUntil([&] { return a.seen.size() == 2; }));
    EXPECT_EQ(a.seen,
        (std::vector<std::string>{"g fail 群信息查询超时(server 没有回包)", "b fail / 派活超时(server 没有回包)"}));
    QvHubPackGroupInfoAck late;
    // gi1 is the id of the query that has just timed out, so this answer would match if the
    // time-out had left the entry in place.
    late.reqId = "gi1";
    late.ok = true;
    late.infoJson = "{}";
    hub.send(late);
    // Packets arrive in order: once a command sent after it acted, the late answer was read, and
    // it was dropped.
    QvHubPackTaskCancel marker;
    marker.taskId = "after-late";
    hub.send(marker);
    ASSERT_TRUE(pumpUntil([&] { return !w.calls.empty() && w.calls.back() == "cancel after-late"; }));
    EXPECT_EQ(a.seen.size(), 2u);
}

TEST(QvHubLink, ALostConnectionFailsPendingRequestsThenReportsAndReconnects)
{
    QvFakeHub hub;
    QvTestConsole console;
    Watched w(qvFakeHubConfig(hub.port()));
    LinkAnswers a;
    ASSERT_TRUE(bringOnline(hub, w));
    // Replaces the counter so that state changes and failed answers land in one list and their
    // relative order can be compared.
    w.link.onStateChanged = [&] { a.seen.push_back("state"); };
    // Sent before the group queries but expected after them: on a loss, pending requests fail by
    // kind, group queries first, and the state callback comes last. A host that reacts to it
    // therefore finds no request still open.
    ASSERT_TRUE(w.link.requestBotCall("t", "b", "x", a.bot("b1")));
    ASSERT_TRUE(w.link.requestGroupInfo("ch", a.group("g1")));
    ASSERT_TRUE(w.link.requestGroupInfo("ch", a.group("g2")));
    ASSERT_NE(hub.wait<QvHubPackBotCallReq>(), nullptr);
    hub.server.closeClient(hub.conns.back());
    ASSERT_TRUE(pumpUntil([&] { return a.seen.size() == 4; }));
    EXPECT_EQ(a.seen,
        (std::vector<std::string>{"g1 fail 与 server 的连接已断开, 群信息查询失败",
            "g2 fail 与 server 的连接已断开, 群信息查询失败", "b1 fail / 与 server 的连接已断开, 派活请求失败",
            "state"}));
    EXPECT_FALSE(w.link.accepted);
    // The reconnect brings a second hello; the time-outs of the failed requests find nothing.
    ASSERT_NE(hub.wait<QvHubPackHello>(2), nullptr);
    EXPECT_EQ(hub.conns.size(), 2u);
    const std::string log = console.take();
    EXPECT_NE(log.find("与 server 的连接断开(任务仍在本地继续跑, 结束后再补发)"), std::string::npos) << log;
    EXPECT_NE(log.find("server 连接 50ms 后重试"), std::string::npos) << log;
}

TEST(QvHubLink, ALostConnectionEndsTransfersInFlightAsFailed)
{
    QvFakeHub hub;
    hub.serveFiles = false; // the transfer stays open until the connection goes
    QvTestTempDir work;
    Watched w(qvFakeHubConfig(hub.port()));
    ASSERT_TRUE(bringOnline(hub, w));
    std::vector<std::pair<int, bool>> ended;
    connect(&w.link.fileTrans->taskFinished,
        [&](int id, bool ok, const std::vector<std::string>&) { ended.emplace_back(id, ok); });
    std::shared_ptr<QvNetFileTask> task = w.link.fileTrans->pullFile(0, work.file("in.txt"), "public/in.txt");
    ASSERT_NE(task, nullptr);
    // Expected to time out: 200 ms without an end show that the transfer is really open, so the
    // failure afterwards comes from the lost connection.
    EXPECT_FALSE(pumpUntil([&] { return !ended.empty(); }, 200));
    hub.drop();
    ASSERT_TRUE(pumpUntil([&] { return !ended.empty(); }));
    // Exactly one end, marked false; a transfer must not report twice.
    EXPECT_EQ(ended, (std::vector<std::pair<int, bool>>{{task->taskId, false}}));
}

TEST(QvHubLink, AnOversizedPacketDropsTheConnection)
{
    QvFakeHub hub;
    QvTestConsole console;
    Watched w(qvFakeHubConfig(hub.port()));
    LinkAnswers a;
    ASSERT_TRUE(bringOnline(hub, w));
    // The text alone already has the maximum packet size, so with the other fields around it the
    // packet is over the limit.
    const std::string huge(size_t(QvNetPackManager::s_maxPackSize), 'h');
    // Here false comes with a callback, unlike the offline case, where false means no callback. A
    // caller must not report the failure again on the return value alone.
    EXPECT_FALSE(w.link.requestBotCall("t", "b", huge, a.bot("big")));
    // The disconnect it caused already told the caller.
    EXPECT_EQ(a.seen, std::vector<std::string>{"big fail / 与 server 的连接已断开, 派活请求失败"});
    EXPECT_FALSE(w.link.accepted);
    EXPECT_TRUE(w.link.pendingBotCalls.empty());
    ASSERT_TRUE(pumpUntil([&] { return hub.closed == 1; }));
    ASSERT_NE(hub.wait<QvHubPackHello>(2), nullptr); // and it comes back
    EXPECT_TRUE(hub.all<QvHubPackBotCallReq>().empty());
    const std::string log = console.take();
    EXPECT_NE(log.find("控制面包超过单包上限, 断开连接(type= 1116 )"), std::string::npos) << log;
}

TEST(QvHubLink, AHubThatIsDownAtStartIsRetriedWithBackOff)
{
    const int port = qvTestFreePort();
    QvTestConsole console;
    Watched w(qvFakeHubConfig(port));
    // True only means that the attempt was started. With nobody listening, the failure arrives
    // later through the loop as a state change.
    ASSERT_TRUE(w.link.connectToServer());
    // Each failed attempt is a loss: reported, then retried after a doubled delay.
    ASSERT_TRUE(pumpUntil([&] { return w.stateChanges >= 6; }, 30000));
    QvFakeHub hub(port);
    ASSERT_TRUE(hub.listening);
    ASSERT_NE(hub.wait<QvHubPackHello>(1, 30000), nullptr);
    hub.ack(true);
    ASSERT_TRUE(w.online());
    // Acceptance puts the delay back to its minimum, although it had grown to 400 by then.
    EXPECT_EQ(w.link.reconnectDelayMs, 50);
    const std::string log = console.take();
    size_t at = 0;
    // Each delay doubles up to the configured ceiling: 50, 100, 200, 400, and then 400 again
    // instead of 800.
    for (int delay : {50, 100, 200, 400, 400}) {
        // Each search starts behind the previous hit, so the delays must appear in this order.
        // Without the step past the hit, the repeated 400 would match the same log line twice.
        at = log.find("server 连接 " + std::to_string(delay) + "ms 后重试", at);
        ASSERT_NE(at, std::string::npos) << delay << "\n" << log;
        ++at;
    }
    EXPECT_NE(log.find("连接 server 失败: "), std::string::npos) << log;
}

TEST(QvHubLink, TheDefaultBackOffDoublesFromOneSecondToThirtySeconds)
{
    QvHubLink::Config c;
    c.host = "127.0.0.1";
    c.port = qvTestFreePort();
    QvTestConsole console;
    {
        QvHubLink link(c); // its pending retries die with it
        // Called directly without running the loop, so no time passes. Each call logs the current
        // delay and then doubles it: 16000 would become 32000 and is cut to 30000, which the sixth
        // and seventh calls both log.
        for (int i = 0; i < 7; ++i)
            link.scheduleReconnect();
        EXPECT_EQ(link.reconnectDelayMs, 30000);
    }
    const std::string log = console.take();
    size_t at = 0;
    for (int delay : {1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
        at = log.find("server 连接 " + std::to_string(delay) + "ms 后重试", at);
        ASSERT_NE(at, std::string::npos) << delay << "\n" << log;
        ++at;
    }
    // Without a host nothing is retried.
    QvHubLink none{QvHubLink::Config()};
    none.scheduleReconnect();
    // The delay is still at its starting value, so the call returned before touching the back-off.
    EXPECT_EQ(none.reconnectDelayMs, 1000);
}

TEST(QvHubLink, AnUnansweredHelloIsDroppedAndRetried)
{
    QvFakeHub hub;
    QvTestConsole console;
    Watched w(qvFakeHubConfig(hub.port()));
    ASSERT_TRUE(w.link.connectToServer());
    ASSERT_NE(hub.wait<QvHubPackHello>(), nullptr);
    // The hub stays silent, so it is the link that gives up and closes; a hub that never answers
    // must not hold it forever.
    ASSERT_TRUE(pumpUntil([&] { return hub.closed == 1; }));
    EXPECT_EQ(w.link.lastError, "server 没有回应 hello(3s): 多半是 token 不匹配或端口不对");
    ASSERT_NE(hub.wait<QvHubPackHello>(2), nullptr);
    hub.ack(true);
    ASSERT_TRUE(w.online());
    // The error text describes the latest failure only and is cleared by an acceptance.
    EXPECT_TRUE(w.link.lastError.empty());
    const std::string log = console.take();
    EXPECT_NE(log.find("[WARNING] server 没有回应 hello(3s)"), std::string::npos) << log;
}

TEST(QvHubLink, AStaleHelloCheckLeavesANewerConnectionAlone)
{
    QvFakeHub hub;
    QvHubLink::Config c = qvFakeHubConfig(hub.port());
    // The two values place the checks apart: the first connection's check is due at about 1000 ms,
    // the second connection starts about 200 ms in, and its own check is due at about 1200 ms. The
    // test looks at the link between those two moments.
    c.helloTimeoutMs = 1000;
    c.reconnectMinMs = 200;
    Watched w(c);
    ASSERT_TRUE(w.link.connectToServer());
    ASSERT_NE(hub.wait<QvHubPackHello>(), nullptr);
    // Armed after the first connection's check, and due before the second connection's.
    bool firstCheckDue = false;
    QvTimer::singleShot(c.helloTimeoutMs, [&] { firstCheckDue = true; });
    hub.server.closeClient(hub.conns.back());
    ASSERT_NE(hub.wait<QvHubPackHello>(2), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return firstCheckDue; }));
    EXPECT_TRUE(w.link.lastError.empty()) << w.link.lastError;
    // The one close is the test's own. A second would mean that the first connection's check had
    // hit its successor.
    EXPECT_EQ(hub.closed, 1);
    ASSERT_NE(w.link.client, nullptr);
    EXPECT_TRUE(w.link.client->isConnected());
    hub.ack(true);
    EXPECT_TRUE(w.online());
}

TEST(QvHubLink, ARefusalKeepsTheBackOffGrowingAndAnAcceptanceResetsIt)
{
    QvFakeHub hub;
    QvTestConsole console;
    Watched w(qvFakeHubConfig(hub.port()));
    ASSERT_TRUE(w.link.connectToServer());
    for (size_t n = 1; n <= 2; ++n) {
        ASSERT_NE(hub.wait<QvHubPackHello>(n), nullptr);
        hub.ack(false, true, "agentId 冲突");
        // Waits for helloAnswered because a refusal leaves accepted false, so accepted alone
        // cannot tell a refusal from no answer yet.
        ASSERT_TRUE(pumpUntil([&] { return w.link.helloAnswered; }));
        EXPECT_FALSE(w.link.accepted);
        EXPECT_EQ(w.link.lastError, "agentId 冲突");
        hub.server.closeClient(hub.conns.back()); // the link itself stays
    }
    ASSERT_NE(hub.wait<QvHubPackHello>(3), nullptr);
    hub.ack(true);
    ASSERT_TRUE(w.online());
    hub.server.closeClient(hub.conns.back());
    ASSERT_NE(hub.wait<QvHubPackHello>(4), nullptr);
    const std::string log = console.take();
    EXPECT_EQ(countOf(log, "[WARNING] server 拒绝上线: agentId 冲突"), 2u) << log;
    size_t at = 0;
    // 50 follows the first refusal and 100 the second, since an answered but refused hello does
    // not reset the delay. The last 50 follows the loss after the acceptance, which did reset it.
    for (int delay : {50, 100, 50}) {
        at = log.find("server 连接 " + std::to_string(delay) + "ms 后重试", at);
        ASSERT_NE(at, std::string::npos) << delay << "\n" << log;
        ++at;
    }
}

TEST(QvHubLink, AnEmptyTokenIsOnlyForLoopback)
{
    for (const char* host : {"127.0.0.1", "127.9.0.3", "::1", "[::1]", "localhost", "LocalHost", "::ffff:127.0.0.1"})
        EXPECT_TRUE(qvHubIsLoopbackHost(host)) << host;
    // Near misses: a name that merely begins with localhost, the wildcard address, and an empty
    // host all count as remote.
    for (const char* host : {"", "10.0.0.1", "hub.example", "128.0.0.1", "::2", "localhost.example", "0.0.0.0"})
        EXPECT_FALSE(qvHubIsLoopbackHost(host)) << host;

    QvHubLink::Config c = qvFakeHubConfig(1);
    c.token.clear();
    c.host = "10.1.2.3";
    QvTestConsole console;
    QvHubLink remote(c);
    EXPECT_FALSE(remote.connectToServer());
    // The refusal comes before any client is created, so nothing is sent to the remote host and
    // the port in this config is never used.
    EXPECT_EQ(remote.client, nullptr);
    EXPECT_EQ(remote.lastError, "server.token 为空, 只允许连接本机回环地址, 拒绝连接 10.1.2.3");
    EXPECT_NE(console.take().find(remote.lastError), std::string::npos);

    // Towards loopback a hub without token is fine.
    QvAgentHubPacketInit();
    // A bare server takes the place of the fake hub, which works with a token, while the config
    // here still has an empty one.
    QvNetServer plain;
    ASSERT_TRUE(plain.listen("127.0.0.1", 0));
    std::vector<std::shared_ptr<QvNetPack>> got;
    connect(&plain.packetReceived, [&](uint64_t, std::shared_ptr<QvNetPack> p) { got.push_back(p); });
    c.host = "127.0.0.1";
    // Listening on port 0 lets the system pick a free port, so the link has to be given the one
    // actually chosen.
    c.port = plain.localPort();
    QvHubLink local(c);
    EXPECT_TRUE(local.connectToServer());
    ASSERT_TRUE(pumpUntil([&] { return !got.empty(); }));
    EXPECT_NE(dynamic_cast<QvHubPackHello*>(got[0].get()), nullptr);
}

TEST(QvHubLink, DestroyingTheLinkFailsPendingRequestsWithoutTheHost)
{
    QvFakeHub hub;
    // Answers and counter live outside the block because the link's destructor still calls the
    // pending callback, which writes into them.
    LinkAnswers a;
    int states = 0;
    {
        Watched w(qvFakeHubConfig(hub.port()));
        ASSERT_TRUE(bringOnline(hub, w));
        w.link.onStateChanged = [&] { ++states; };
        ASSERT_TRUE(w.link.requestGroupInfo("ch", a.group("g")));
    }
    EXPECT_EQ(a.seen, std::vector<std::string>{"g fail 与 server 的连接已断开, 群信息查询失败"});
    // The requester is told about the failure, but the host gets no state change from a link that
    // is being destroyed.
    EXPECT_EQ(states, 0);
    ASSERT_TRUE(pumpUntil([&] { return hub.closed == 1; }));
    // Its retry died with it.
    EXPECT_FALSE(pumpUntil([&] { return hub.conns.size() > 1; }, 300));
}

} // namespace
