/*
 * Runs the group info, bot hand-over and file sync tools over a QvHubLink to a fake hub and checks
 * the texts they answer with. HubTask owns the hub, the workspace and the link, and its tasks look
 * the link up again at each call. A call meant to reach the server needs hub.online first; ask
 * then starts it on a probe and pumps the event loop until one more result has arrived. Handlers
 * on the hub fill in the acks, and a request without a handler stays unanswered. Transfers work on
 * directories under hub.root.
 */
#include "binary/qvworker/QvHubTools.h"

#include "QvCore/QvDateTime.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "binary/qvworker/QvHubLink.h"
#include "tests/binary/qvworker/QvFakeHub.h"
#include "tests/binary/qvworker/tool/QvToolProbe.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A task of a chat group whose host has a link to the fake hub.
struct HubTask
{
    // Declared first because the initialiser of link reads hub.port(). Members are destroyed in
    // reverse order, so the link goes before the workspace and the hub.
    QvFakeHub hub;
    QvTestTempDir work{"qvwork"};
    std::unique_ptr<QvHubLink> link = std::make_unique<QvHubLink>(qvFakeHubConfig(hub.port()));

    // Builds the task a tool works on, by default one with a channel and a task id. An empty
    // channel makes it a task outside any group, and an empty taskId one that cannot hand work
    // over.
    std::shared_ptr<QvHubToolTask> task(const std::string& channel = "ch1", const std::string& taskId = "t-1")
    {
        auto t = std::make_shared<QvHubToolTask>();
        // The link is looked up when a tool calls this, so a tool made before impatient() uses the
        // new link afterwards. The captured this means that the HubTask must outlive its tools.
        t->hubLink = [this] { return link.get(); };
        t->channelId = channel;
        t->taskId = taskId;
        t->rootDir = work.path();
        return t;
    }

    // Puts in a link that gives up on an unanswered request after 300 ms.
    bool impatient()
    {
        // The assignment destroys the old link, so hub.online has to run again for the new one,
        // and no raw pointer to the old link may be used after this.
        link = std::make_unique<QvHubLink>(qvImpatientHubConfig(hub.port()));
        return hub.online(*link);
    }
};

// Starts a call and waits for its one answer.
ToolCallResult ask(QvToolProbe& probe, const std::string& arguments, const std::string& id = "c1")
{
    // The probe keeps its earlier results, so the count before the call is the index of the new
    // one: with two results already there, the call is done at three and its answer is results[2].
    const size_t before = probe.results.size();
    probe.start(arguments, id);
    // A call that never answers yields a marker text instead of an index past the end, so the
    // caller's text comparison fails readably.
    if (!pumpUntil([&] { return probe.results.size() > before; }))
        return ToolCallResult(id, false, "<no answer>");
    EXPECT_EQ(probe.results[before].id, id);
    return probe.results[before];
}

// Expected texts call this instead of spelling out a time, so they follow whatever time zone the
// date class applies.
std::string stamp(int64_t ms) { return QvDateTime::fromMSecsSinceEpoch(ms).toString("MM-dd HH:mm"); }

TEST(QvGroupInfoTool, RendersTheGroupAsTheServerSentIt)
{
    HubTask t;
    ASSERT_TRUE(t.hub.online(*t.link));
    std::string info;
    // One handler serves all cases: info is captured by reference, so the loop only has to change
    // that string before each call.
    t.hub.groupInfo = [&](const QvHubPackGroupInfoReq& request, QvHubPackGroupInfoAck& answer) {
        EXPECT_EQ(request.channelId, "ch1");
        answer.ok = true;
        // Sets infoJson and enc together; the two must match for the text to be read back.
        hubPackZipEncode(info, answer.infoJson, answer.enc);
    };
    QvGroupInfoTool tool(t.task());
    EXPECT_EQ(tool.toolName(), "group_info");
    EXPECT_TRUE(tool.toolDefine().parameters.empty());
    EXPECT_TRUE(tool.toolDefine().required.empty());
    QvToolProbe probe(tool);

    const int64_t at = 1765800000000;
    // Long enough to be shortened: the answer keeps 199 bytes of head and the last 200 bytes from
    // offset 800, and gives the full length of 1000 in brackets.
    const std::string longText(1000, 'x');
    // Mixes complete and partial entries. The third member has neither name nor id: it is left out
    // of the list but still counted, hence 3. A missing sender name falls back to the id,
    // createdAt 0 prints no time, and line breaks and tabs in a message become spaces. The file
    // with an empty path is skipped, and one without mtime and url prints its path alone.
    const std::string full = R"({"channelId":"ch1","channelName":"研发群","description":"做东西",
        "members":[{"kind":"bot","name":"A"},{"name":"","id":"u7"},{}],
        "messages":[{"senderId":"u7","createdAt":0,"text":"第一行\n第二行\tend"},
                    {"senderName":"Bob","senderId":"u8","createdAt":1765800000000,"text":")"
        + longText + R"("}],
        "fileSpace":{"remoteBase":"ch1/","files":[{"path":"ch1/r.pdf","mtime":1765800000000,"url":"http://h/r"},
                                                   {"path":""},{"path":"ch1/a.txt"}]},
        "extra":42})";
    struct Case
    {
        std::string info;
        std::string text;
    };
    // A missing part and an empty one can differ: without fileSpace the section is left out, while
    // a fileSpace without files prints its heading and says it is empty. Members get no line in
    // either case, and messages get the same "none" text in both. In the last row each unusable
    // message still prints a bare line, but the unusable file prints nothing.
    const std::vector<Case> cases = {
        {full,
            "群: 研发群（channelId=ch1）\n群简介: 做东西\n成员(3): [bot] A, u7\n最近聊天（按时间升序）:\n"
            "  u7: 第一行 第二行 end\n  ["
                + stamp(at) + "] Bob: " + longText.substr(0, 199) + " … " + longText.substr(800) + "[共 1000 字节]\n"
                + "群文件空间: file_sync 的 remote 以 \"ch1/\" 开头\n已有文件(新→旧):\n  ch1/r.pdf  " + stamp(at)
                + "  http://h/r\n  ch1/a.txt\n"},
        {R"({"channelId":"c1"})", "群: c1（channelId=c1）\n最近聊天:（无）\n"},
        {R"({"channelId":"c1","members":[],"messages":[],"fileSpace":{"remoteBase":"c1"}})",
            "群: c1（channelId=c1）\n最近聊天:（无）\n群文件空间: file_sync 的 remote 以 \"c1\" "
            "开头\n已有文件:（空）\n"},
        // Values of the wrong shape are shown as far as they go and end nothing.
        {R"({"channelId":["x"],"channelName":7,"members":"no","messages":[1,{"text":{"a":1}}],"fileSpace":{"files":[3]}})",
            "群: 7（channelId=）\n最近聊天（按时间升序）:\n  : \n  : \n群文件空间: file_sync 的 remote 以 \"\" 开头\n"
            "已有文件(新→旧):\n"},
    };
    int n = 0;
    for (const Case& k : cases) {
        info = k.info;
        // A fresh id for each call, g1 to g4, lets ask tell this answer from an earlier one on the
        // same probe.
        ToolCallResult r = ask(probe, "", "g" + std::to_string(++n));
        EXPECT_TRUE(r.ok) << r.result;
        EXPECT_EQ(r.result, k.text);
    }
}

// Goes through the failures from the nearest to the farthest: no connection, no link, no group, an
// error from the server, no reply.
TEST(QvGroupInfoTool, FailuresAnswerWithTheirText)
{
    HubTask t;
    QvGroupInfoTool offline(t.task());
    QvToolProbe before(offline);
    // Not connected yet, then without any link at all.
    EXPECT_EQ(ask(before, "").result, "cli 未连接 server，查不到群信息");
    auto none = t.task();
    // Empties the function itself rather than making it return null, so the tool has to test it
    // before calling it.
    none->hubLink = nullptr;
    QvGroupInfoTool unlinked(none);
    QvToolProbe noLink(unlinked);
    EXPECT_EQ(ask(noLink, "").result, "cli 未连接 server，查不到群信息");

    ASSERT_TRUE(t.hub.online(*t.link));
    // The link is online from here on, so the missing channel alone causes this refusal.
    QvGroupInfoTool console(t.task(""));
    QvToolProbe outside(console);
    ToolCallResult r = ask(outside, "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, "当前任务不在群聊里（控制台/脚本任务没有群），没有群信息");
    // The hub has seen no query so far: the three refusals above were settled locally.
    EXPECT_TRUE(t.hub.all<QvHubPackGroupInfoReq>().empty());

    QvGroupInfoTool tool(t.task());
    QvToolProbe probe(tool);
    std::string error;
    // Sets only error and leaves ok as it was. An empty error is replaced by the tool's own text,
    // a filled one is passed on unchanged. The capture by reference lets the test change the reply
    // without a new handler.
    t.hub.groupInfo = [&](const QvHubPackGroupInfoReq&, QvHubPackGroupInfoAck& answer) { answer.error = error; };
    EXPECT_EQ(ask(probe, "", "empty").result, "群信息查询失败");
    error = "没有这个群";
    EXPECT_EQ(ask(probe, "", "text").result, "没有这个群");

    // No answer from the server: the link's time-out text.
    t.hub.groupInfo = nullptr;
    // The same tool and probe go on with the replaced link. With no handler on the hub, the
    // request ends by the link's own clock.
    ASSERT_TRUE(t.impatient());
    r = ask(probe, "", "late");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, "群信息查询超时(server 没有回包)");
    // The calls empty, text and late gave one result each; a second answer to one of them would
    // raise the count.
    EXPECT_EQ(probe.results.size(), 3u);
}

TEST(QvBotCallTool, HandsTheTaskOverAndReportsTheServersAnswer)
{
    HubTask t;
    ASSERT_TRUE(t.hub.online(*t.link));
    // Left empty for the first call, so the tool must name the bot as the caller wrote it.
    std::string botName;
    t.hub.botCall = [&](const QvHubPackBotCallReq&, QvHubPackBotCallAck& answer) {
        answer.ok = true;
        answer.subTaskId = "sub-9";
        answer.botName = botName;
    };
    QvBotCallTool tool(t.task());
    EXPECT_EQ(tool.toolName(), "call_bot");
    EXPECT_EQ(tool.toolDefine().required, (std::vector<std::string>{"bot", "task"}));
    QvToolProbe probe(tool);
    // The part after the bot's name is the same for both calls. It tells the model to end its turn
    // without polling or handing the job over twice, because the result comes later with a
    // wake-up.
    const std::string rest = "」（子任务 sub-9）。\n它是异步执行的：做完之后你会被自动叫醒，届时会拿到它的结果。\n"
                             "现在请正常结束本轮（可以先在群里说一句已转交），不要轮询状态、不要重复派同一件事。";

    ToolCallResult r = ask(probe, R"({"bot":"画图","task":"画一只猫"})");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.result, "已把这件事交给「画图" + rest);
    QvHubPackBotCallReq* sent = t.hub.wait<QvHubPackBotCallReq>();
    ASSERT_NE(sent, nullptr);
    // The arguments hold no task id: the tool adds it from its own task.
    EXPECT_EQ(sent->taskId, "t-1");
    EXPECT_EQ(sent->bot, "画图");
    EXPECT_EQ(sent->task, "画一只猫");
    // The server's name wins; a number for "bot" is read as its text.
    botName = "Painter";
    r = ask(probe, R"({"bot":42,"task":"x"})", "c2");
    EXPECT_EQ(r.result, "已把这件事交给「Painter" + rest);
    // Asks for the second request the hub received, not for two new ones.
    EXPECT_EQ(t.hub.wait<QvHubPackBotCallReq>(2)->bot, "42");
}

// Local refusals come first and must leave the hub untouched. After them one working tool meets an
// empty error, a server text and silence in turn.
TEST(QvBotCallTool, RefusalsAndFailures)
{
    HubTask t;
    QvBotCallTool offline(t.task());
    QvToolProbe before(offline);
    EXPECT_EQ(ask(before, R"({"bot":"b","task":"x"})").result, "cli 未连接 server，不能派活");
    ASSERT_TRUE(t.hub.online(*t.link));

    struct Case
    {
        std::string channel;
        std::string taskId;
        std::string arguments;
        std::string text;
    };
    const std::string noChannel = "当前任务不在群聊里（控制台/脚本任务没有群），不能派活给别的 bot";
    const std::string needBoth = "bot 和 task 都必须给：bot 是群里成员的名字，task 要写清目标/输入/输出";
    // The rows also fix the order of the checks: with channel and taskId both empty, the answer is
    // about the channel. An empty or missing argument gives one common text, while an array is
    // refused by its type, although the number 42 passes as text in the test above.
    const std::vector<Case> cases = {
        {"", "", R"({"bot":"b","task":"x"})", noChannel},
        {"", "t-1", R"({"bot":"b","task":"x"})", noChannel},
        {"ch1", "", R"({"bot":"b","task":"x"})", "当前任务没有 taskId，不能派活"},
        {"ch1", "t-1", R"({"bot":"b","task":""})", needBoth},
        {"ch1", "t-1", R"({"task":"x"})", needBoth},
        {"ch1", "t-1", "", needBoth},
        {"ch1", "t-1", R"({"bot":["b"],"task":"x"})", "参数 bot 的类型不对，应为字符串"},
    };
    for (const Case& k : cases) {
        // Channel and task id belong to the task, so each row needs a tool of its own.
        QvBotCallTool tool(t.task(k.channel, k.taskId));
        QvToolProbe probe(tool);
        ToolCallResult r = ask(probe, k.arguments);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.result, k.text) << k.arguments;
    }
    EXPECT_TRUE(t.hub.all<QvHubPackBotCallReq>().empty());

    QvBotCallTool tool(t.task());
    QvToolProbe probe(tool);
    std::string error;
    t.hub.botCall = [&](const QvHubPackBotCallReq&, QvHubPackBotCallAck& answer) { answer.error = error; };
    EXPECT_EQ(ask(probe, R"({"bot":"b","task":"x"})", "empty").result, "派活失败");
    error = "不能派给自己";
    EXPECT_EQ(ask(probe, R"({"bot":"b","task":"x"})", "text").result, "不能派给自己");
    t.hub.botCall = nullptr;
    ASSERT_TRUE(t.impatient());
    EXPECT_EQ(ask(probe, R"({"bot":"b","task":"x"})", "silent").result, "派活超时(server 没有回包)");
}

// Replies that arrive after their tools are destroyed come first, then a transfer that outlives
// its tool. In both, the end of the work must not reach the destroyed tool or its probe.
TEST(QvHubTools, AnswersAfterTheToolIsGoneTouchNothing)
{
    HubTask t;
    ASSERT_TRUE(t.hub.online(*t.link));
    auto info = std::make_unique<QvGroupInfoTool>(t.task());
    auto call = std::make_unique<QvBotCallTool>(t.task());
    QvToolProbe infoProbe(*info);
    QvToolProbe callProbe(*call);
    infoProbe.start("");
    callProbe.start(R"({"bot":"b","task":"x"})");
    // No handlers are set, so the hub keeps both requests open. Waiting here makes sure that they
    // were sent before the tools go, and gives the ids for the replies written by hand below.
    QvHubPackGroupInfoReq* asked = t.hub.wait<QvHubPackGroupInfoReq>();
    QvHubPackBotCallReq* handed = t.hub.wait<QvHubPackBotCallReq>();
    ASSERT_TRUE(asked && handed);
    // The task was cancelled while both requests were pending.
    info.reset();
    call.reset();
    QvHubPackGroupInfoAck infoAck;
    // Copied from the received request, since the link finds the pending entry by this id.
    infoAck.reqId = asked->reqId;
    infoAck.ok = true;
    infoAck.infoJson = R"({"channelId":"ch1"})";
    t.hub.send(infoAck);
    QvHubPackBotCallAck callAck;
    callAck.reqId = handed->reqId;
    callAck.ok = true;
    t.hub.send(callAck);
    // Empty pending tables show that both acks arrived and were handled. Without this wait the
    // empty results below would also hold if nothing had come back yet.
    ASSERT_TRUE(pumpUntil([&] { return t.link->pendingGroupInfo.empty() && t.link->pendingBotCalls.empty(); }));
    EXPECT_TRUE(infoProbe.results.empty());
    EXPECT_TRUE(callProbe.results.empty());

    // A transfer that ends, failed by the lost connection, after its tool went.
    t.hub.serveFiles = false;
    auto watched = t.task();
    // Shorter than the 300 ms waited at the end, so a watch left behind by the destroyed tool
    // would run out inside that window.
    watched->transferWatchMs = 100;
    auto sync = std::make_unique<QvFileSyncTool>(watched);
    QvToolProbe syncProbe(*sync);
    syncProbe.start(R"({"method":"list_dir","remote":""})");
    sync.reset();
    t.hub.drop();
    ASSERT_TRUE(pumpUntil([&] { return !t.link->accepted; }));
    // This wait is meant to run out: it pumps events for 300 ms to give a stray callback the
    // chance to show up.
    EXPECT_FALSE(pumpUntil([&] { return !syncProbe.results.empty(); }, 300));
}

// The steps build on each other: in.txt is pushed, compared and later removed, and the tree pushed
// to t is pulled back and listed. New steps must respect that order.
TEST(QvFileSyncTool, MovesFilesBetweenTheWorkspaceAndTheSpaces)
{
    HubTask t;
    // These directories are the roots of the two spaces; the group's is named after the channel
    // id.
    ASSERT_TRUE(QvDir().mkpath(t.hub.root.file("ch1")));
    ASSERT_TRUE(QvDir().mkpath(t.hub.root.file("public")));
    ASSERT_TRUE(t.hub.online(*t.link));
    QvFileSyncTool tool(t.task());
    EXPECT_EQ(tool.toolName(), "file_sync");
    // Only the method is required, since calls such as mkdir have no local side.
    EXPECT_EQ(tool.toolDefine().required, std::vector<std::string>{"method"});
    ASSERT_EQ(tool.toolDefine().parameters.size(), 4u);
    QvToolProbe probe(tool);

    // Workspace to the group's space (the default in a chat task).
    ASSERT_TRUE(t.work.save("up.txt", "from the agent"));
    ToolCallResult r = ask(probe, R"({"method":"push_file","local":"up.txt","remote":"in.txt"})", "p1");
    EXPECT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result, "群空间 已同步: in.txt");
    // The remote path is relative to the space: in.txt ends up as ch1/in.txt, while the answer
    // shows the name without the prefix.
    EXPECT_EQ(t.hub.root.load("ch1/in.txt"), "from the agent");

    // The public space to a workspace file that does not exist yet.
    ASSERT_TRUE(t.hub.root.save("public/down.txt", "from the server"));
    // A pull may create its local file, whereas push_file refuses a missing one. 公共 is accepted as
    // another word for public, as 群 is for group below.
    r = ask(probe, R"({"method":"pull_file","local":"new.txt","remote":"down.txt","space":"公共"})", "p2");
    EXPECT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result, "公共空间 已同步: down.txt");
    EXPECT_EQ(t.work.load("new.txt"), "from the server");

    r = ask(probe, R"({"method":"check_md5","local":"up.txt","remote":"in.txt","space":"群"})", "m1");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.result, "群空间 MD5 一致（remote=in.txt）");
    // The two files differ in content. A mismatch is reported with the common failure text, not
    // with one of its own.
    r = ask(probe, R"({"method":"check_md5","local":"up.txt","remote":"down.txt","space":"public"})", "m2");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, "文件同步失败（公共空间, method=check_md5, remote=down.txt）");

    // Trees both ways; the sync variant drops what the other side lacks.
    ASSERT_TRUE(QvDir().mkpath(t.work.file("tree/deep")));
    ASSERT_TRUE(t.work.save("tree/deep/a.txt", "A"));
    r = ask(probe, R"({"method":"push_dir","local":"tree","remote":"t","space":"group"})", "d1");
    EXPECT_TRUE(r.ok) << r.result;
    // The content of tree goes straight under t: tree/deep/a.txt becomes t/deep/a.txt, without a
    // level named tree.
    EXPECT_EQ(t.hub.root.load("ch1/t/deep/a.txt"), "A");
    // Unlike pull_file, a directory pull needs its local target to exist.
    ASSERT_TRUE(QvDir().mkpath(t.work.file("back")));
    ASSERT_TRUE(t.work.save("back/stale.txt", "old"));
    r = ask(probe, R"({"method":"pull_dir_sync","local":"back","remote":"t"})", "d2");
    EXPECT_TRUE(r.ok) << r.result;
    EXPECT_EQ(t.work.load("back/deep/a.txt"), "A");
    EXPECT_FALSE(QvFileInfo(t.work.file("back/stale.txt")).exists());

    // Remote-only methods ignore "local", even one that would not resolve.
    r = ask(probe, R"({"method":"mkdir","local":"../../x","remote":"made"})", "k1");
    EXPECT_EQ(r.result, "群空间 已创建远端目录: made");
    EXPECT_TRUE(QvFileInfo(t.hub.root.file("ch1/made")).isDir());
    r = ask(probe, R"({"method":"list_dir","remote":"t/deep"})", "l1");
    EXPECT_TRUE(r.ok) << r.result;
    // With position 0, rfind can only match at the start, which makes this a prefix test. Header
    // and entry are checked apart, so the rest of the listing may vary.
    EXPECT_EQ(r.result.rfind("群空间 目录内容(t/deep):\n", 0), 0u) << r.result;
    EXPECT_NE(r.result.find("  a.txt\n"), std::string::npos) << r.result;
    r = ask(probe, R"({"method":"rmfile","remote":"in.txt"})", "k2");
    EXPECT_EQ(r.result, "群空间 已删除远端目标: in.txt");
    EXPECT_FALSE(QvFileInfo(t.hub.root.file("ch1/in.txt")).exists());
    r = ask(probe, R"({"method":"rmdir","remote":"made"})", "k3");
    EXPECT_EQ(r.result, "群空间 已删除远端目标: made");
    // Removing something that is not there counts as a failure, not as already done.
    r = ask(probe, R"({"method":"rmfile","remote":"absent.txt"})", "k4");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, "文件同步失败（群空间, method=rmfile, remote=absent.txt）");
}

TEST(QvFileSyncTool, ATaskOutsideAGroupUsesThePublicSpace)
{
    HubTask t;
    ASSERT_TRUE(QvDir().mkpath(t.hub.root.file("public")));
    ASSERT_TRUE(t.hub.online(*t.link));
    QvFileSyncTool tool(t.task("", "t-2"));
    QvToolProbe probe(tool);
    ASSERT_TRUE(t.work.save("f.txt", "x"));
    // The call names no space. Without a channel the default falls to public; in a group task the
    // same call would write below ch1.
    ToolCallResult r = ask(probe, R"({"method":"push_file","local":"f.txt","remote":"f.txt"})");
    EXPECT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result, "公共空间 已同步: f.txt");
    EXPECT_EQ(t.hub.root.load("public/f.txt"), "x");
}

TEST(QvFileSyncTool, RefusesBadCallsBeforeAnythingMoves)
{
    HubTask t;
    QvFileSyncTool offline(t.task());
    QvToolProbe before(offline);
    // mkdir needs nothing local, so the missing connection is the only cause of this refusal.
    EXPECT_EQ(ask(before, R"({"method":"mkdir","remote":"x"})").result, "cli 未连接 server，无法同步远端文件");
    ASSERT_TRUE(t.hub.online(*t.link));
    ASSERT_TRUE(QvDir().mkpath(t.work.file("dir")));

    struct Case
    {
        std::string channel;
        std::string arguments;
        std::string text;
    };
    const std::string outOfSpace = "remote 必须是空间内的相对路径(不能以 / 开头, 也不能含 ..): ";
    // Space and method names are case-sensitive. Backslashes count as separators: the JSON text
    // a\\..\\..\\b is the path a\..\..\b, which climbs out just as a/../../b does, and C:/x is
    // refused like an absolute path. pull_dir wants an existing local directory although that is
    // its target. The check_md5 row passes the tool's own checks and fails only when the transfer
    // starts, hence its different text.
    const std::vector<Case> cases = {
        {"", R"({"method":"mkdir","space":"group"})", "当前任务不在群聊里(控制台/脚本没有群空间), 改用 space=public"},
        {"", R"({"method":"mkdir","space":"群"})", "当前任务不在群聊里(控制台/脚本没有群空间), 改用 space=public"},
        {"ch1", R"({"method":"mkdir","space":"Group"})", "space 只能是 group 或 public, 收到: Group"},
        // The space is checked before the method.
        {"ch1", R"({"method":"PUSH","space":"x"})", "space 只能是 group 或 public, 收到: x"},
        {"ch1", R"({"method":"mkdir","remote":"../other/x"})", outOfSpace + "../other/x"},
        {"ch1", R"({"method":"rmdir","remote":"a/../../b"})", outOfSpace + "a/../../b"},
        {"ch1", R"({"method":"rmfile","remote":"a\\..\\..\\b"})", outOfSpace + "a\\..\\..\\b"},
        {"ch1", R"({"method":"list_dir","remote":".."})", outOfSpace + ".."},
        {"ch1", R"({"method":"pull_file","local":"x","remote":"/etc/passwd"})", outOfSpace + "/etc/passwd"},
        {"ch1", R"({"method":"pull_file","local":"x","remote":"C:/x"})", outOfSpace + "C:/x"},
        {"ch1", R"({"method":"push_file","local":"nope.txt","remote":"n"})", "本地文件不存在: nope.txt"},
        {"ch1", R"({"method":"pull_dir","local":"nodir","remote":"n"})", "本地目录不存在: nodir"},
        {"ch1", R"({"method":"push_dir_sync","local":"nodir","remote":"n"})", "本地目录不存在: nodir"},
        {"ch1", R"({"method":"PUSH_FILE","remote":"n"})", "未知 method: PUSH_FILE"},
        {"ch1", R"({"method":"push_file","local":{"a":1}})", "参数 local 的类型不对，应为字符串"},
        {"ch1", R"({"method":"check_md5","local":"missing.bin","remote":"x"})",
            "文件同步启动失败（method=check_md5, remote=x）"},
    };
    for (const Case& k : cases) {
        QvFileSyncTool tool(t.task(k.channel));
        QvToolProbe probe(tool);
        ToolCallResult r = ask(probe, k.arguments);
        EXPECT_FALSE(r.ok) << k.arguments;
        EXPECT_EQ(r.result, k.text) << k.arguments;
    }
    QvFileSyncTool tool(t.task());
    QvToolProbe probe(tool);
    ToolCallResult r = ask(probe, R"({"method":"push_file","local":"../x"})");
    // Only the prefix is compared; the reason after it is left open.
    EXPECT_EQ(r.result.rfind("local 解析失败: ", 0), 0u) << r.result;
    // A name with dots that is not ".." stays allowed.
    r = ask(probe, R"({"method":"mkdir","remote":"a..b"})", "dots");
    EXPECT_TRUE(r.ok) << r.result;
    EXPECT_TRUE(QvFileInfo(t.hub.root.file("ch1/a..b")).isDir());
}

// A transfer without a reply can end by its own watch or by the loss of the connection. Both tools
// share one link, and the first transfer is still open there after its tool has given up.
TEST(QvFileSyncTool, ALostHubOrASilentOneEndsTheCall)
{
    HubTask t;
    t.hub.serveFiles = false; // transfers stay open until the connection goes or the watch runs out
    ASSERT_TRUE(t.hub.online(*t.link));
    auto watched = t.task();
    watched->transferWatchMs = 200;
    QvFileSyncTool tool(watched);
    QvToolProbe probe(tool);
    ToolCallResult r = ask(probe, R"({"method":"pull_file","local":"in.txt","remote":"x.txt"})", "w1");
    EXPECT_FALSE(r.ok);
    // Giving up does not undo what was already moved, so the text warns of a partial transfer and
    // names the methods to check with.
    EXPECT_EQ(r.result,
        "文件同步超时（群空间, method=pull_file, remote=x.txt）：长时间没有结果, "
        "远端/本地可能只传了一部分, 请用 list_dir / check_md5 确认实际状态");

    QvFileSyncTool patient(t.task());
    QvToolProbe waiting(patient);
    waiting.start(R"({"method":"list_dir","remote":"","space":"public"})", "d1");
    // Silence for 200 ms, the time that ended the first call, shows that this tool waits longer
    // and that the drop below is what ends it.
    EXPECT_FALSE(pumpUntil([&] { return !waiting.results.empty(); }, 200));
    t.hub.drop();
    ASSERT_TRUE(pumpUntil([&] { return !waiting.results.empty(); }));
    EXPECT_FALSE(waiting.results[0].ok);
    // A lost connection adds its reason after the common failure text. The empty remote is printed
    // as it is.
    EXPECT_EQ(waiting.results[0].result, "文件同步失败（公共空间, method=list_dir, remote=）：与 server 的连接已断开");
    // Each call was answered once: the timed-out transfer's end finds nothing.
    EXPECT_EQ(probe.results.size(), 1u);
    EXPECT_EQ(waiting.results.size(), 1u);
}

} // namespace
