#include "binary/qvworker/QvNodeTools.h"
#include "QvCore/QvDir.h"
#include "binary/qvworker/tool/QvPromptNotes.h"
#include "tests/binary/qvworker/QvFakeNode.h"
#include "tests/binary/qvworker/QvJsonObject.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <map>

namespace {

const char* const kList = "  - n1 (127.0.0.1:7500)\n  - n2 (127.0.0.1:7501)\n";

QvNodeLink::Config nodeConfig(int port, const std::string& name)
{
    QvNodeLink::Config c;
    c.name = name;
    c.host = "127.0.0.1";
    c.port = port;
    c.reconnectMinMs = 50;
    return c;
}

// The host's lookup of node links by name, as the task set-up gives it to the tools.
struct Nodes
{
    std::map<std::string, std::unique_ptr<QvNodeLink>> links;
    QvNodeLink* add(const std::string& name, int port)
    {
        auto& link = links[name];
        link = std::make_unique<QvNodeLink>(nodeConfig(port, name), "agent");
        link->connectToNode();
        return link.get();
    }
    QvNodeLookup lookup()
    {
        return [this](const std::string& name) -> QvNodeLink* {
            auto it = links.find(name);
            return it == links.end() ? nullptr : it->second.get();
        };
    }
};

// Calls a tool and collects its answers.
struct NodeToolCaller
{
    QvAgentTool& tool;
    std::vector<ToolCallResult> answers;
    int seq = 0;
    explicit NodeToolCaller(QvAgentTool& t) : tool(t)
    {
        connect(&tool.sigResult, [this](ToolCallResult r) { answers.push_back(std::move(r)); });
    }
    // Calls and waits for the answer; the answer's id must match the call's.
    ToolCallResult call(const Json::Value& args)
    {
        ToolCall c;
        c.id = "c" + std::to_string(++seq);
        c.name = tool.toolName();
        c.args = args;
        const size_t before = answers.size();
        tool.call(c);
        if (!pumpUntil([&] { return answers.size() > before; }))
            return ToolCallResult(c.id, false, "<no answer>");
        EXPECT_EQ(answers.size(), before + 1);
        EXPECT_EQ(answers[before].id, c.id);
        return answers[before];
    }
};

} // namespace

TEST(QvRemoteSshTool, RefusalsComeBeforeAnythingIsSent)
{
    QvFakeNode node;
    Nodes nodes;
    QvNodeLink* link = nodes.add("n1", node.port());
    ASSERT_TRUE(pumpUntil([&] { return link->ready; }));
    QvRemoteSshTool tool(nodes.lookup(), kList, "task-1");
    EXPECT_EQ(tool.toolName(), "remote_ssh");
    EXPECT_NE(tool.toolDefine().description.find(qvTerminalRunNotes()), std::string::npos);
    EXPECT_NE(tool.toolDefine().description.find(kList), std::string::npos);
    EXPECT_TRUE(tool.toolDefine().required.empty());
    ASSERT_EQ(tool.toolDefine().parameters.size(), 6u);
    EXPECT_EQ(tool.toolDefine().parameters[5].type, ParamNumber);
    NodeToolCaller c(tool);

    struct Case
    {
        Json::Value args;
        std::string text;
    };
    const std::vector<Case> cases = {
        {jsonObject({}), std::string("host 必填(就是节点名)。\n") + kList},
        {jsonObject({{"host", "zz"}, {"action", "dance"}}), std::string("没有这个节点: \"zz\"。\n") + kList},
        {jsonObject({{"host", "n1"}}), "action=run 需要 command"},
        {jsonObject({{"host", "n1"}, {"action", ""}}), "action=run 需要 command"},
        {jsonObject({{"host", "n1"}, {"action", "close"}}), "action=close 需要 session(先 list 看看有哪些)"},
        {jsonObject({{"host", "n1"}, {"action", "dance"}}), "未知的 action: dance(支持 run / open / close / list)"},
    };
    for (const Case& k : cases) {
        ToolCallResult r = c.call(k.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.result, k.text);
    }
    EXPECT_TRUE(node.all<QvNodePackExec>().empty());
    EXPECT_TRUE(node.all<QvNodePackSess>().empty());
}

TEST(QvRemoteSshTool, RunsCommandsAndSessionsOnTheNode)
{
    QvFakeNode node;
    ASSERT_TRUE(QvDir().mkpath(node.root.file("sub")));
    Nodes nodes;
    QvNodeLink* link = nodes.add("n1", node.port());
    ASSERT_TRUE(pumpUntil([&] { return link->ready; }));
    QvRemoteSshTool tool(nodes.lookup(), kList, "task-1");
    NodeToolCaller c(tool);

    ToolCallResult r = c.call(jsonObject({{"host", "n1"}, {"command", "echo 你好"}, {"cwd", "sub"}}));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.result, "[node n1] exit=0 1ms  cwd=" + node.root.file("sub") + "\n你好\n");
    r = c.call(jsonObject({{"host", "n1"}, {"command", "exit 4"}, {"timeout_ms", 2000000}}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, "[node n1] 失败(exit=4) 1ms  cwd=" + node.root.path() + "\n(无输出)");
    std::vector<QvNodePackExec*> sent = node.all<QvNodePackExec>();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]->timeoutMs, 120000);
    EXPECT_EQ(sent[0]->session, link->sessionFor("task-1"));
    EXPECT_EQ(sent[1]->timeoutMs, 900000);
    EXPECT_FALSE(sent[1]->background);

    r = c.call(jsonObject({{"host", "n1"}, {"action", "open"}}));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.result, "[node n1] open\nopen:s1");
    r = c.call(jsonObject({{"host", "n1"}, {"action", "close"}, {"session", "nosuch"}}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, "[node n1] close 失败: 没有这个会话");

    // A time-out arrives through the link's result.
    node.answerExec = false;
    r = c.call(jsonObject({{"host", "n1"}, {"command", "sleep 9"}, {"timeout_ms", 100}}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, "[node n1] 超时  执行超时(100ms), 已请求节点停止\n(无输出)");

    node.drop();
    ASSERT_TRUE(pumpUntil([&] { return !link->ready; }));
    r = c.call(jsonObject({{"host", "n1"}, {"command", "true"}}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, "节点 n1 离线(还没连上)");
}

TEST(QvRemoteSshTool, FormatsEveryKindOfResult)
{
    struct Case
    {
        bool ok;
        bool timedOut;
        int exitCode;
        int64_t ms;
        std::string error;
        std::string output;
        std::string text;
    };
    const std::vector<Case> cases = {
        {false, false, -1, 0, "", "", "[node n] 失败\n(无输出)"},
        {false, false, 3, 0, "", "x", "[node n] 失败(exit=3)\nx"},
        {true, false, 0, 12, "", "out", "[node n] exit=0 12ms\nout"},
        {false, true, -1, 0, "e", "", "[node n] 超时  e\n(无输出)"},
    };
    for (const Case& k : cases) {
        QvNodeLink::ExecResult r;
        r.ok = k.ok;
        r.timedOut = k.timedOut;
        r.exitCode = k.exitCode;
        r.durationMs = k.ms;
        r.error = k.error;
        r.output = k.output;
        EXPECT_EQ(QvRemoteSshTool::formatRun("n", r), k.text);
    }
}

TEST(QvRemoteSshTool, AnswerAfterTheToolIsGoneIsDropped)
{
    QvFakeNode node;
    node.answerExec = false;
    Nodes nodes;
    QvNodeLink* link = nodes.add("n1", node.port());
    ASSERT_TRUE(pumpUntil([&] { return link->ready; }));
    int answers = 0;
    {
        QvRemoteSshTool tool(nodes.lookup(), kList, "task-9");
        connect(&tool.sigResult, [&](ToolCallResult) { ++answers; });
        ToolCall c;
        c.id = "c1";
        c.args = jsonObject({{"host", "n1"}, {"command", "sleep 9"}});
        tool.call(c);
        ASSERT_TRUE(link->busy());
    }
    link->cancelRunning("task-9");
    EXPECT_FALSE(link->busy());
    EXPECT_EQ(answers, 0);
}

TEST(QvNodeFileTool, MovesFilesEachWayAndChecksThem)
{
    QvFakeNode node;
    QvTestTempDir work;
    Nodes nodes;
    QvNodeLink* link = nodes.add("n1", node.port());
    ASSERT_TRUE(pumpUntil([&] { return link->ready; }));
    QvNodeFileTool tool(nodes.lookup(), kList, work.path());
    EXPECT_EQ(tool.toolDefine().required, (std::vector<std::string>{"host", "method"}));
    NodeToolCaller c(tool);

    ASSERT_TRUE(work.save("up.txt", "from the agent"));
    ToolCallResult r =
        c.call(jsonObject({{"host", "n1"}, {"method", "push_file"}, {"local", "up.txt"}, {"remote", "in.txt"}}));
    EXPECT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result, "[node n1] 已同步: push_file remote=in.txt local=up.txt");
    EXPECT_EQ(node.root.load("in.txt"), "from the agent");

    ASSERT_TRUE(node.root.save("down.txt", "from the node"));
    r = c.call(
        jsonObject({{"host", "n1"}, {"method", "pull_file"}, {"local", work.file("new.txt")}, {"remote", "down.txt"}}));
    EXPECT_TRUE(r.ok) << r.result;
    EXPECT_EQ(work.load("new.txt"), "from the node");

    r = c.call(jsonObject({{"host", "n1"}, {"method", "check_md5"}, {"local", "up.txt"}, {"remote", "in.txt"}}));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.result, "[node n1] MD5 一致(remote=in.txt)");
    r = c.call(jsonObject({{"host", "n1"}, {"method", "check_md5"}, {"local", "up.txt"}, {"remote", "down.txt"}}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, "[node n1] MD5 不一致(remote=down.txt): 两端文件不同, 需要重新 push_file / push_dir");

    // Trees both ways.
    ASSERT_TRUE(QvDir().mkpath(work.file("tree/deep")));
    ASSERT_TRUE(work.save("tree/deep/a.txt", "A"));
    r = c.call(jsonObject({{"host", "n1"}, {"method", "push_dir"}, {"local", "tree"}, {"remote", "t"}}));
    EXPECT_TRUE(r.ok) << r.result;
    EXPECT_EQ(node.root.load("t/deep/a.txt"), "A");
    ASSERT_TRUE(QvDir().mkpath(work.file("back")));
    r = c.call(jsonObject({{"host", "n1"}, {"method", "pull_dir"}, {"local", "back"}, {"remote", "t"}}));
    EXPECT_TRUE(r.ok) << r.result;
    EXPECT_EQ(work.load("back/deep/a.txt"), "A");

    r = c.call(jsonObject({{"host", "n1"}, {"method", "mkdir"}, {"remote", "empty"}}));
    EXPECT_EQ(r.result, "[node n1] 已创建远端目录: empty");
    r = c.call(jsonObject({{"host", "n1"}, {"method", "list_dir"}, {"remote", "empty"}}));
    EXPECT_TRUE(r.ok);
    // The names are the node's: this one lists the directory itself as "/".
    EXPECT_EQ(r.result, "[node n1] 目录内容(empty):\n  /\n");
    r = c.call(jsonObject({{"host", "n1"}, {"method", "rmfile"}, {"remote", "in.txt"}}));
    EXPECT_EQ(r.result, "[node n1] 已删除远端目标: in.txt");
    r = c.call(jsonObject({{"host", "n1"}, {"method", "rmfile"}, {"remote", "../../etc/passwd"}}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(
        r.result, "文件传输失败(node n1, method=rmfile, remote=../../etc/passwd)：节点侧拒绝(越界/不存在)或连接中断");
}

TEST(QvNodeFileTool, RefusesBadCallsBeforeSending)
{
    QvFakeNode node;
    QvTestTempDir work;
    Nodes nodes;
    QvNodeLink* offline = nodes.add("n2", qvTestFreePort());
    (void)offline;
    QvNodeLink* link = nodes.add("n1", node.port());
    ASSERT_TRUE(pumpUntil([&] { return link->ready; }));
    QvNodeFileTool tool(nodes.lookup(), kList, work.path());
    NodeToolCaller c(tool);
    struct Case
    {
        Json::Value args;
        std::string text;
    };
    const std::vector<Case> cases = {
        {jsonObject({{"method", "mkdir"}}), std::string("host 必填(就是节点名)。\n") + kList},
        {jsonObject({{"host", "zz"}}), std::string("没有这个节点: \"zz\"。\n") + kList},
        {jsonObject({{"host", "n2"}}), "节点 n2 离线(还没连上), 无法传文件"},
        {jsonObject({{"host", "n1"}}), "未知 method: "},
        {jsonObject({{"host", "n1"}, {"method", "push_file"}, {"local", "nope.txt"}}), "本地文件不存在: nope.txt"},
        {jsonObject({{"host", "n1"}, {"method", "pull_dir"}, {"local", "nodir"}}), "本地目录不存在: nodir"},
        {jsonObject({{"host", "n1"}, {"method", "push_dir_sync"}, {"local", "nodir"}}), "本地目录不存在: nodir"},
        {jsonObject({{"host", "n1"}, {"method", "check_md5"}, {"local", "missing.bin"}, {"remote", "x"}}),
            "文件传输启动失败(method=check_md5, remote=x)"},
    };
    for (const Case& k : cases) {
        ToolCallResult r = c.call(k.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.result, k.text);
    }
    ToolCallResult r = c.call(jsonObject({{"host", "n1"}, {"method", "push_file"}, {"local", "../x"}}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result.rfind("local 解析失败: ", 0), 0u) << r.result;
    EXPECT_TRUE(node.all<QvNodePackExec>().empty());
}

TEST(QvNodeFileTool, BrokenConnectionDuringCheckMd5ReportsTheDisconnect)
{
    QvFakeNode node;
    node.serveFiles = false; // the request goes unanswered until the connection breaks
    QvTestTempDir work;
    ASSERT_TRUE(work.save("f.txt", "x"));
    Nodes nodes;
    QvNodeLink* link = nodes.add("n1", node.port());
    ASSERT_TRUE(pumpUntil([&] { return link->ready; }));
    QvNodeFileTool tool(nodes.lookup(), kList, work.path());
    NodeToolCaller c(tool);
    ToolCall call;
    call.id = "m1";
    call.args = jsonObject({{"host", "n1"}, {"method", "check_md5"}, {"local", "f.txt"}, {"remote", "f.txt"}});
    tool.call(call);
    EXPECT_TRUE(c.answers.empty());
    node.drop();
    ASSERT_TRUE(pumpUntil([&] { return !c.answers.empty(); }));
    EXPECT_FALSE(c.answers[0].ok);
    EXPECT_EQ(c.answers[0].result, "文件传输失败(node n1, method=check_md5, remote=f.txt)：与节点的连接已断开");
}

TEST(QvNodeFileTool, SameTaskIdOnTwoNodesIsToldApart)
{
    QvFakeNode a;
    QvFakeNode b;
    ASSERT_TRUE(a.root.save("x.txt", "A"));
    QvTestTempDir work;
    Nodes nodes;
    QvNodeLink* la = nodes.add("n1", a.port());
    QvNodeLink* lb = nodes.add("n2", b.port());
    ASSERT_TRUE(pumpUntil([&] { return la->ready && lb->ready; }));
    QvNodeFileTool tool(nodes.lookup(), kList, work.path());
    NodeToolCaller c(tool);
    ToolCall one;
    one.id = "a";
    one.args = jsonObject({{"host", "n1"}, {"method", "list_dir"}, {"remote", ""}});
    ToolCall two;
    two.id = "b";
    two.args = jsonObject({{"host", "n2"}, {"method", "rmfile"}, {"remote", "absent"}});
    tool.call(one);
    tool.call(two);
    ASSERT_TRUE(pumpUntil([&] { return c.answers.size() == 2; }));
    for (const ToolCallResult& r : c.answers) {
        if (r.id == "a") {
            EXPECT_TRUE(r.ok);
            EXPECT_EQ(r.result, "[node n1] 目录内容():\n  /\n  x.txt\n");
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_NE(r.result.find("node n2, method=rmfile"), std::string::npos);
        }
    }
}
