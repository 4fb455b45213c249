#include "binary/qvworker/tool/QvTerminalRunTool.h"

#include "QvCore/QvFileInfo.h"
#include "binary/qvworker/tool/QvTerminalPool.h"
#include "binary/qvworker/tool/QvVirtualTerminal.h"
#include "tests/common/QvTestCodeHost.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kAnswerWaitMs = 30000;

// A workspace with a pool of the agent task's size over it.
struct Workspace
{
    QvTestTempDir dir{"qvterm"};
    QvVirtualTerminalConfig config;
    std::unique_ptr<QvTerminalPool> pool;

    explicit Workspace(int maxLive = 8, PermissionProfile profile = ProfileStandard)
    {
        config.applyProfile(profile);
        config.zone.rootDir = dir.path();
        pool = std::make_unique<QvTerminalPool>(maxLive);
        pool->setConfig(config);
        // The answers here are those of a kernel with Landlock, whatever this one offers.
        pool->setLandlockAvailable(true);
    }
};

// Calls a tool the way the agent does: the call comes from the model's JSON, its arguments are
// parsed just before the call; answers are collected by id.
class TerminalCaller
{
public:
    explicit TerminalCaller(QvAgentTool& tool) : m_tool(tool)
    {
        connect(&tool.sigResult, &m_receiver, [this](ToolCallResult r) { answers.push_back(r); });
    }

    std::string start(const std::string& arguments)
    {
        const std::string id = "call-" + std::to_string(++m_seq);
        Json::Value model;
        model["id"] = id;
        model["type"] = "function";
        model["function"]["name"] = "terminal_run";
        model["function"]["arguments"] = arguments;
        ToolCall call;
        EXPECT_TRUE(call.fromJson(model));
        Json::Reader reader;
        EXPECT_TRUE(reader.parse(call.arguments, call.args)) << arguments;
        m_tool.call(call);
        return id;
    }
    std::string startCommand(const std::string& command)
    {
        Json::Value args;
        args["command"] = command;
        return start(Json::FastWriter().write(args));
    }
    int count(const std::string& id) const
    {
        int n = 0;
        for (const ToolCallResult& r : answers)
            n += r.id == id;
        return n;
    }
    bool answered(const std::string& id) const { return count(id) > 0; }
    // The one answer of the call; a missing or second answer fails the test.
    ToolCallResult wait(const std::string& id)
    {
        EXPECT_TRUE(pumpUntil([&] { return answered(id); }, kAnswerWaitMs)) << id;
        EXPECT_EQ(count(id), 1) << id;
        for (const ToolCallResult& r : answers)
            if (r.id == id)
                return r;
        return ToolCallResult(id, false, "no answer");
    }
    ToolCallResult run(const std::string& arguments) { return wait(start(arguments)); }
    ToolCallResult runCommand(const std::string& command) { return wait(startCommand(command)); }

    std::vector<ToolCallResult> answers;

private:
    QvAgentTool& m_tool;
    QvObject m_receiver;
    int m_seq = 0;
};

std::string lastLine(const std::string& text)
{
    const size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

const std::string kNote500 = "\n[提示] timeout_ms=500 太小, 已按 120000 ms 处理";
const std::string kDetachText = " —— 会脱离进程管理(拿不到输出、杀不掉), 不支持";
const std::string kCompoundText =
    " —— 不支持 shell 复合语句(循环/分支): 里面的命令审不到。请拆成多条命令, 或改用 xargs / "
    "管道 / && 串联(如 `ls *.log | xargs rm`)";
const std::string kHostText =
    " —— bash 里不要再套一层 shell/脚本宿主(cmd / powershell / wsl): "
    "里面那串命令审核看不到。请直接写要跑的命令(bash 有等价写法), 或直接执行脚本文件(./x.bat)";
const std::string kDashCText = " —— 不要用 `bash -c \"...\"` 包一层: 里面那串命令审核看不到, 直接写要跑的命令";
const std::string kCancelled = "[错误] 命令已被取消";

// A FIFO without a reader: a blocking open for writing would wait for one.
struct StuckFifo
{
    std::string path;
    explicit StuckFifo(const std::string& p) : path(p) { EXPECT_EQ(mkfifo(path.c_str(), 0644), 0); }
    // The thread of this process that waits in the FIFO's open for its reader, or "".
    static std::string waitingWriter()
    {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
            if (qvTestReadFile(task.path().string() + "/wchan") == "wait_for_partner")
                return task.path().string();
        return {};
    }
};

} // namespace

TEST(QvTerminalRunTool, DefinitionIsWhatTheModelSees)
{
    Workspace ws;
    QvTerminalRunTool tool(ws.pool.get());
    const ToolDefine& define = tool.toolDefine();
    EXPECT_EQ(define.name, "terminal_run");
    EXPECT_EQ(define.description.size(), 641u);
    EXPECT_EQ(define.description.rfind("在沙箱终端执行一条 shell 命令(本地单用户终端)。\n⭐ **执行是无状态的**", 0), 0u);
    EXPECT_EQ(qvTestParamList(define), (std::vector<std::string>{"command:string", "timeout_ms:number"}));
    EXPECT_EQ(define.parameters[1].description, "超时毫秒(默认 120000; 到点强杀)");
    EXPECT_EQ(define.required, std::vector<std::string>{"command"});
    EXPECT_FALSE(tool.isPollTool());
}

TEST(QvTerminalRunTool, AnswersByArgumentsAndExitStatus)
{
    Workspace ws;
    QvTerminalRunTool tool(ws.pool.get());
    TerminalCaller caller(tool);
    struct Case
    {
        const char* arguments;
        bool ok;
        std::string text;
    };
    const std::vector<Case> cases = {
        {R"({"command":"true"})", true, "(无输出)"},
        {R"({"command":"   "})", true, "(无输出)"},
        {R"({"command":"echo hi"})", true, "hi\n"},
        {R"({"command":"false"})", false, "[错误] 退出码 1"},
        {R"({"command":"echo a; exit 3"})", false, "a\n[错误] 退出码 3"},
        {R"({"command":"echo a >&2; exit 2"})", false, "a\n[错误] 退出码 2"},
        {R"({"command":"exit 124"})", false, "[错误] 命令超时, 已被强制终止"},
        {R"({"command":"exit 130"})", false, "[错误] 退出码 130"},
        {R"({"command":""})", false, "command 不能为空"},
        {R"({"command":null})", false, "command 不能为空"},
        {R"({"timeout_ms":5000})", false, "command 不能为空"},
        {R"({"command":["ls"]})", false, "参数 command 的类型不对，应为字符串"},
        {R"({"command":"true","timeout_ms":"5000"})", false, "参数 timeout_ms 的类型不对，应为整数"},
        {R"({"command":"true","timeout_ms":5000000000})", false, "参数 timeout_ms 的类型不对，应为整数"},
        {R"(["true"])", false, "工具参数必须是 JSON 对象"},
        // A number is taken as its text.
        {R"({"command":7})", false, "7: command not found\n[错误] 退出码 127"},
        // Time limits below a second are taken for a slip and replaced, with a note.
        {R"({"command":"true","timeout_ms":500})", true, "(无输出)" + kNote500},
        {R"({"command":"false","timeout_ms":500})", false, "[错误] 退出码 1" + kNote500},
        {R"({"command":"true","timeout_ms":999})", true, "(无输出)\n[提示] timeout_ms=999 太小, 已按 120000 ms 处理"},
        {R"({"command":"true","timeout_ms":0})", true, "(无输出)\n[提示] timeout_ms=0 太小, 已按 120000 ms 处理"},
        {R"({"command":"true","timeout_ms":-1})", true, "(无输出)\n[提示] timeout_ms=-1 太小, 已按 120000 ms 处理"},
        {R"({"command":"true","timeout_ms":null})", true, "(无输出)\n[提示] timeout_ms=0 太小, 已按 120000 ms 处理"},
        {R"({"command":"true","timeout_ms":true})", true, "(无输出)\n[提示] timeout_ms=1 太小, 已按 120000 ms 处理"},
        {R"({"command":"true","timeout_ms":1000})", true, "(无输出)"},
        {R"({"command":"true","timeout_ms":1000.9})", true, "(无输出)"},
        {R"({"command":"true","timeout_ms":5000000})", true, "(无输出)"},
        // A refusal carries no note.
        {R"({"command":"nohup x","timeout_ms":10})", false, "命令被拒绝: nohup" + kDetachText},
    };
    for (const Case& c : cases) {
        const ToolCallResult r = caller.run(c.arguments);
        EXPECT_EQ(r.ok, c.ok) << c.arguments;
        EXPECT_EQ(r.result, c.text) << c.arguments;
    }
    EXPECT_EQ(ws.pool->liveCount(), 1);
}

TEST(QvTerminalRunTool, RefusesBeforeAnythingRuns)
{
    Workspace ws;
    QvTerminalRunTool tool(ws.pool.get());
    TerminalCaller caller(tool);
    struct Case
    {
        const char* command;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"touch made && nohup sleep 9", "命令被拒绝: nohup" + kDetachText},
        {"touch made; /usr/bin/nohup x", "命令被拒绝: /usr/bin/nohup" + kDetachText},
        {"NOHUP x", "命令被拒绝: NOHUP" + kDetachText},
        {"touch made | tmux", "命令被拒绝: tmux" + kDetachText},
        {"'if' x", "命令被拒绝: if" + kCompoundText},
        {"x=1 if y", "命令被拒绝: if" + kCompoundText},
        {"touch made; powershell.exe -Command ls", "命令被拒绝: powershell.exe" + kHostText},
        {"PowerShell ls", "命令被拒绝: PowerShell" + kHostText},
        {"wsl ls", "命令被拒绝: wsl" + kHostText},
        {"bash -c 'ls'", "命令被拒绝: bash" + kDashCText},
        {"sh -lc x", "命令被拒绝: sh" + kDashCText},
        {"bash x.sh -c", "命令被拒绝: bash" + kDashCText},
        {"/bin/ZSH -xc x", "命令被拒绝: /bin/ZSH" + kDashCText},
        {"cd $HOME", "cd 的目标里有变量/通配符, 静态审不出是哪个目录: $HOME。请写成确定的目录"},
        {"cd ~ && touch made", "cd 的目标里有变量/通配符, 静态审不出是哪个目录: ~。请写成确定的目录"},
    };
    for (const Case& c : cases) {
        const ToolCallResult r = caller.runCommand(c.command);
        EXPECT_FALSE(r.ok) << c.command;
        EXPECT_EQ(r.result, c.text) << c.command;
    }
    // Texts that end in the policy's own reason.
    const std::vector<std::pair<const char*, std::string>> prefixed = {
        {"touch made > /etc/qv-x", "重定向目标不可写: /etc/qv-x ("},
        {"cd /tmp > /etc/qv-x", "重定向目标不可写: /etc/qv-x ("},
        {"cd /tmp && touch made > /etc/qv-x", "重定向目标不可写: /etc/qv-x ("},
        {"apt-get install cowsay", "命令被拒绝: apt-get ("},
        {"touch made; mkfs.ext4 /dev/null", "命令被拒绝(安全底线): mkfs.ext4 (格式化磁盘的指令, 任何档位都禁止)"},
        {"echo 'open", ""},
    };
    for (const auto& [command, head] : prefixed) {
        const ToolCallResult r = caller.runCommand(command);
        EXPECT_FALSE(r.ok) << command;
        EXPECT_FALSE(r.result.empty()) << command;
        EXPECT_EQ(r.result.rfind(head, 0), 0u) << command << ": " << r.result;
        EXPECT_EQ(r.result.find("[错误]"), std::string::npos) << command;
    }
    EXPECT_FALSE(QvFileInfo::exists(ws.dir / "made"));
    // These pass the terminal's own tables; a script runs in the interpreter, while a real shell
    // started at run time is refused by the run-time check.
    EXPECT_EQ(caller.runCommand("bash qv-missing.sh").result,
        "bash: qv-missing.sh: No such file or directory\n[错误] 退出码 127");
    const std::string shell = caller.runCommand("bash --rcfile qv-missing").result;
    EXPECT_NE(shell.find("不能在运行时另起一个真的 shell"), std::string::npos) << shell;
    // Every refused line handed its terminal back.
    EXPECT_EQ(ws.pool->liveCount(), 1);
}

TEST(QvTerminalRunTool, RedirectionsAndDirectoriesFollowTheLine)
{
    Workspace ws;
    ASSERT_EQ(mkdir((ws.dir / "sub").c_str(), 0755), 0);
    ws.config.trustedAccess = AccessRead;
    ws.config.zone.trustedDirs = {{ws.dir / "sub", false}};
    // The workspace root lies above "sub": only a trusted directory of its own keeps it read-only.
    ws.config.zone.rootDir = ws.dir / "work";
    ASSERT_EQ(mkdir((ws.dir / "work").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((ws.dir / "work/a").c_str(), 0755), 0);
    ws.pool->setConfig(ws.config);
    QvTerminalRunTool tool(ws.pool.get());
    TerminalCaller caller(tool);

    // "b" is checked under the directory the line changed into.
    const ToolCallResult refused = caller.runCommand("cd " + ws.dir.path() + "/sub && echo x > b");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.result.rfind("重定向目标不可写: b (", 0), 0u) << refused.result;
    EXPECT_TRUE(caller.runCommand("cd a && echo x > b").ok);
    EXPECT_EQ(ws.dir.load("work/a/b"), "x\n");
    // "<" is checked for reading only, "2>&1" not at all.
    EXPECT_EQ(caller.runCommand("cat < " + ws.dir.path() + "/sub/../work/a/b 2>&1").result, "x\n");

    // Each line starts at the root with nothing left over from the one before.
    EXPECT_EQ(caller.runCommand("cd a && pwd").result, ws.dir.path() + "/work/a\n");
    EXPECT_TRUE(caller.runCommand("cd a").ok);
    EXPECT_EQ(caller.runCommand("pwd").result, ws.dir.path() + "/work\n");
    EXPECT_TRUE(caller.runCommand("export QV_LEFT=1; f() { :; }").ok);
    EXPECT_EQ(caller.runCommand("echo ${QV_LEFT:-unset}; type f >/dev/null 2>&1 || echo nof").result, "unset\nnof\n");
}

TEST(QvTerminalRunTool, ExpandedCommandWordsAreJudgedWhenTheyRun)
{
    // The static check cannot know "$P"; the interpreter judges what it expands to, and says so.
    Workspace ws;
    QvTerminalRunTool tool(ws.pool.get());
    TerminalCaller caller(tool);
    const ToolCallResult direct = caller.runCommand("apt-get install cowsay");
    const std::string head = "命令被拒绝: apt-get (";
    ASSERT_EQ(direct.result.rfind(head, 0), 0u) << direct.result;
    // The reason names the program as the line wrote it, the run-time check by its path.
    std::string reason = direct.result.substr(head.size(), direct.result.size() - head.size() - 1);
    reason = reason.substr(0, reason.rfind(": "));

    const ToolCallResult expanded = caller.runCommand("P=apt-get; $P install cowsay");
    EXPECT_FALSE(expanded.ok);
    EXPECT_NE(expanded.result.find(reason), std::string::npos) << expanded.result;
    EXPECT_EQ(lastLine(expanded.result), "[错误] 退出码 126");
    const ToolCallResult allowed = caller.runCommand("P=echo; $P fine");
    EXPECT_EQ(allowed.result, "fine\n");

    // Under the strict profile the word is refused before running.
    Workspace strict(8, ProfileStrict);
    QvTerminalRunTool strictTool(strict.pool.get());
    TerminalCaller strictCaller(strictTool);
    EXPECT_EQ(strictCaller.runCommand("$CMD x").result,
        "程序名带了变量/通配符展开, 审不出到底要跑哪个程序: $CMD。请写成确定的程序名");
}

TEST(QvTerminalRunTool, MissingLandlockIsToldOncePerTerminal)
{
    const std::string note = "[提示] 内核不支持 Landlock: 程序的写入不受区域限制, 只靠命令审核把关";
    Workspace ws(1);
    ws.pool->setLandlockAvailable(false);
    QvTerminalRunTool tool(ws.pool.get());
    TerminalCaller caller(tool);
    const ToolCallResult first = caller.runCommand("echo a");
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.result, "a\n" + note);
    EXPECT_EQ(caller.runCommand("echo a").result, "a\n");

    Workspace failing(1);
    failing.pool->setLandlockAvailable(false);
    QvTerminalRunTool failingTool(failing.pool.get());
    TerminalCaller failingCaller(failingTool);
    EXPECT_EQ(
        failingCaller.run(R"({"command":"false","timeout_ms":500})").result, "[错误] 退出码 1\n" + note + kNote500);
    EXPECT_EQ(failingCaller.runCommand("false").result, "[错误] 退出码 1");
}

TEST(QvTerminalRunTool, LongOutputKeepsItsTail)
{
    Workspace ws;
    QvTerminalRunTool tool(ws.pool.get());
    TerminalCaller caller(tool);
    const ToolCallResult medium = caller.runCommand("head -c 7232 /dev/zero | tr '\\0' a; head -c 32768 /dev/zero | "
                                                    "tr '\\0' b");
    EXPECT_TRUE(medium.ok);
    EXPECT_EQ(medium.result,
        "[输出过长: 只回末尾 32768B(本次共 40000B, 省略开头 7232B); 想少看就在命令里自己过滤(如 `| tail -50`), "
        "或重定向到文件再 read_file]\n"
            + std::string(32768, 'b'));
    const ToolCallResult huge = caller.runCommand("head -c 9000000 /dev/zero | tr '\\0' c; echo -n end");
    EXPECT_NE(huge.result.find("本次共 8388608B, 省略开头 8355840B"), std::string::npos) << huge.result.substr(0, 200);
    EXPECT_EQ(huge.result.substr(huge.result.size() - 3), "end");
}

TEST(QvTerminalRunTool, TimeLimitAndCancelAnswer)
{
    Workspace ws;
    QvTerminalRunTool tool(ws.pool.get());
    TerminalCaller caller(tool);
    const ToolCallResult late = caller.run(R"({"command":"echo started; sleep 30","timeout_ms":1000})");
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.result.rfind("started\n", 0), 0u) << late.result;
    EXPECT_EQ(lastLine(late.result), "[错误] 命令超时, 已被强制终止");

    // Two run, one is between its calls: the cancel reaches every running command, whatever the id.
    const std::string a = caller.startCommand("sleep 30");
    const std::string b = caller.start(R"({"command":"sleep 30","timeout_ms":500})");
    EXPECT_EQ(ws.pool->liveCount(), 2);
    tool.cancel("no-such-id");
    const ToolCallResult ra = caller.wait(a);
    const ToolCallResult rb = caller.wait(b);
    EXPECT_FALSE(ra.ok);
    EXPECT_EQ(lastLine(ra.result), kCancelled) << ra.result;
    EXPECT_FALSE(rb.ok);
    EXPECT_EQ(rb.result.substr(rb.result.size() - kNote500.size()), kNote500);
    EXPECT_EQ(lastLine(rb.result.substr(0, rb.result.size() - kNote500.size())), kCancelled) << rb.result;
    // Nothing is left cancelled for the next command.
    EXPECT_EQ(caller.runCommand("echo after").result, "after\n");
    EXPECT_EQ(ws.pool->cancelAll(), 0);
}

// "terminal_cancel" takes no arguments, whatever the call carries: it stops the commands that run
// now (the two of this pool, each answering as cancelled) and says so, or that there were none.
TEST(QvTerminalRunTool, CancelToolStopsWhatRunsNow)
{
    Workspace ws;
    QvTerminalRunTool run(ws.pool.get());
    QvTerminalCancelTool cancel(ws.pool.get());
    const ToolDefine& define = cancel.toolDefine();
    EXPECT_EQ(define.name, "terminal_cancel");
    EXPECT_EQ(define.description.size(), 161u);
    EXPECT_EQ(define.description.rfind("停掉正在跑的命令(并发时**一起停**所有在跑的, 不需要参数)。\n`cmd &`", 0), 0u);
    EXPECT_TRUE(define.parameters.empty());
    EXPECT_TRUE(define.required.empty());
    TerminalCaller runs(run);
    TerminalCaller cancels(cancel);
    const std::string a = runs.startCommand("sleep 30");
    const std::string b = runs.startCommand("sleep 30");
    const ToolCallResult stopped = cancels.run(R"({"command":"sleep 1","all":false})");
    EXPECT_TRUE(stopped.ok);
    EXPECT_EQ(stopped.result, "已请求停止 2 条命令 —— 下一次分片检查时杀掉进程");
    EXPECT_EQ(lastLine(runs.wait(a).result), kCancelled);
    EXPECT_EQ(lastLine(runs.wait(b).result), kCancelled);
    for (const char* args : {"{}", "[1,2]", "null"}) {
        const ToolCallResult none = cancels.run(args);
        EXPECT_FALSE(none.ok) << args;
        EXPECT_EQ(none.result, "当前没有在跑的命令") << args;
    }

    ws.pool.reset();
    const ToolCallResult orphan = cancels.run("{}");
    EXPECT_FALSE(orphan.ok);
    EXPECT_EQ(orphan.result, "终端池未初始化");
}

TEST(QvTerminalRunTool, EightRunTogetherAndTheNinthIsTurnedAway)
{
    Workspace ws;
    QvTerminalRunTool tool(ws.pool.get());
    TerminalCaller caller(tool);
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i)
        ids.push_back(caller.startCommand("while [ ! -f go ]; do sleep 0.01; done; echo " + std::to_string(i)));
    const ToolCallResult ninth = caller.runCommand("echo nine");
    EXPECT_FALSE(ninth.ok);
    EXPECT_EQ(ninth.result, "并发上限 8 已满: 等前面的命令结束再来(长任务建议串行跑)");
    for (const std::string& id : ids)
        EXPECT_FALSE(caller.answered(id));
    ASSERT_TRUE(ws.dir.save("go", ""));
    for (int i = 0; i < 8; ++i) {
        const ToolCallResult r = caller.wait(ids[i]);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.result, std::to_string(i) + "\n");
    }
    // Two of the eight were kept.
    EXPECT_EQ(ws.pool->liveCount(), 2);
    EXPECT_EQ(caller.runCommand("echo again").result, "again\n");
}

TEST(QvTerminalRunTool, CompletionThatDestroysItsOwnTerminal)
{
    // The third terminal handed back finds two idle ones and is destroyed inside its own completion.
    Workspace ws;
    QvTerminalRunTool tool(ws.pool.get());
    TerminalCaller caller(tool);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(caller.startCommand("echo " + std::to_string(i)));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(caller.wait(ids[i]).result, std::to_string(i) + "\n");
    EXPECT_EQ(ws.pool->liveCount(), 2);
}

TEST(QvTerminalRunTool, ToolGoneBeforeTheCompletion)
{
    Workspace ws(1);
    std::vector<ToolCallResult> answers;
    QvObject receiver;
    auto tool = std::make_unique<QvTerminalRunTool>(ws.pool.get());
    connect(&tool->sigResult, &receiver, [&](ToolCallResult r) { answers.push_back(r); });
    TerminalCaller(*tool).startCommand("while [ ! -f go ]; do sleep 0.01; done");
    tool.reset();
    ASSERT_TRUE(ws.dir.save("go", ""));
    // The terminal still comes back to the pool, whose only one it is, and nobody is answered.
    std::string error;
    QvVirtualTerminal* terminal = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (terminal = ws.pool->acquire("", error)) != nullptr; }, kAnswerWaitMs));
    EXPECT_EQ(ws.pool->liveCount(), 1);
    EXPECT_TRUE(answers.empty());
    ws.pool->release(terminal);
}

TEST(QvTerminalRunTool, PoolGoneDuringARun)
{
    Workspace ws;
    QvTerminalRunTool tool(ws.pool.get());
    TerminalCaller caller(tool);
    const std::string running = caller.startCommand("sleep 30");
    // The running command is cancelled and its terminal destroyed: the call never answers.
    ws.pool.reset();
    EXPECT_EQ(caller.runCommand("true").result, "终端池未初始化");
    tool.cancel("x");
    QvTerminalRunTool none(nullptr);
    EXPECT_EQ(TerminalCaller(none).runCommand("true").result, "终端池未初始化");
    // A run elsewhere turns the loop until it is answered: a late answer would have come by then.
    Workspace other;
    QvTerminalRunTool otherTool(other.pool.get());
    EXPECT_EQ(TerminalCaller(otherTool).runCommand("echo x").result, "x\n");
    EXPECT_FALSE(caller.answered(running));
}

TEST(QvTerminalRunTool, FifoTargetNeverBlocksTheWorker)
{
    // The interpreter opens its files without blocking: a FIFO without a reader is refused at once
    // instead of holding the worker past every time-out.
    Workspace ws;
    StuckFifo fifo(ws.dir / "fifo");
    QvTerminalRunTool tool(ws.pool.get());
    TerminalCaller caller(tool);
    const ToolCallResult r = caller.runCommand("echo stuck > fifo");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.result.find("不是普通文件"), std::string::npos) << r.result;
    EXPECT_TRUE(StuckFifo::waitingWriter().empty());
    EXPECT_EQ(caller.runCommand("echo free").result, "free\n");
}
