// The qvworker program run as a child process: the default configuration it writes, the
// configuration printout, its exit codes, and a worker against a fake hub on loopback with the
// scripted chat-completions endpoint, up to a kill -9 in the middle of a task.
#include "AgentCliHubSupport.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "tests/binary/qvworker/QvWorkerChild.h"
#include "tests/binary/qvworker/tool/QvProcessCount.h"
#include "tests/common/QvTestUtil.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace AgentCliReplies;

namespace {

struct WorkerRun
{
    int code = -1;
    std::string out;
    std::string err;
};

std::string q(const std::string& word) { return qvTestShellQuote(word); }

// Runs the program (the built one unless given) with arguments already quoted, in `cwd` when given.
WorkerRun qvworker(const std::string& args, const std::string& cwd = "", const std::string& program = QV_QVWORKER)
{
    QvTestTempDir capture("qvwrun");
    int status = -1;
    WorkerRun run;
    const std::string in = cwd.empty() ? std::string() : "cd " + q(cwd) + " && ";
    run.out = qvTestRun(in + q(program) + " " + args + " 2>" + q(capture.file("err")), &status);
    run.err = capture.load("err");
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A copy of the program in a directory of its own, for what it does beside its executable, with
// its library beside it as on a machine without the build tree, or the program in bin/ and the
// library in lib/.
struct ProgramCopy
{
    QvTestTempDir dir{"qvwexe"};
    bool split;
    std::string program;
    explicit ProgramCopy(bool binAndLib = false)
        : split(binAndLib), program(dir.file(split ? "bin/qvworker" : "qvworker"))
    {
        const std::filesystem::path built(QV_QVWORKER);
        std::filesystem::create_directories(dir.file(split ? "bin" : "."));
        std::filesystem::create_directories(dir.file(split ? "lib" : "."));
        const std::string library = dir.file(split ? "lib/libQvFramework.so" : "libQvFramework.so");
        for (const auto& [from, to] : {std::pair{built, std::filesystem::path(program)},
                 std::pair{built.parent_path() / "libQvFramework.so", std::filesystem::path(library)}}) {
            std::error_code error;
            std::filesystem::copy_file(from, to, error);
            EXPECT_FALSE(error) << from << ": " << error.message();
        }
    }
};

std::string json(const Json::Value& value)
{
    Json::StreamWriterBuilder w;
    w["emitUTF8"] = true;
    return Json::writeString(w, value);
}

// A configuration that loads: one model, everything else as the file leaves it.
Json::Value minimalConfig()
{
    Json::Value c;
    Json::Value model;
    model["name"] = "m";
    model["url"] = "http://127.0.0.1:9/v1/chat/completions";
    model["contextWindow"] = 8000;
    c["llm"]["models"].append(model);
    c["mcp"]["enabled"] = false;
    return c;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

} // namespace

// Beside an executable without a configuration, --init writes the default text (owner-only) and
// says where; a second run, with --check too, refuses and leaves the file as it was. The text as
// written does not load (no model), so --check and a start both stop with the loader's message.
TEST(QvWorkerProgram, InitWritesTheDefaultTextOnceBesideTheProgram)
{
    ProgramCopy copy;
    const std::string path = copy.dir.file("config.json");
    WorkerRun run = qvworker("--init", "", copy.program);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "已生成默认配置文件: " + path + "\n");
    EXPECT_EQ(run.out, "");
    const std::string golden = qvTestReadFile(std::string(QV_TEST_FIXTURES) + "/qvworker/config.json");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(qvTestReadFile(path), golden);
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ASSERT_TRUE(qvTestWriteFile(path, golden + " "));
    for (const char* args : {"--init", "--init --check", "--check --init=true"}) {
        run = qvworker(args, "", copy.program);
        EXPECT_EQ(run.code, 1) << args;
        EXPECT_EQ(run.err, "配置文件已存在: " + path + "\n") << args;
    }
    EXPECT_EQ(qvTestReadFile(path), golden + " ");

    ASSERT_TRUE(qvTestWriteFile(path, golden));
    const std::string refused = "llm.models 必须是非空数组, 每项至少含 name、url 和 contextWindow\n";
    for (const char* args : {"--check", ""}) {
        run = qvworker(args, "", copy.program);
        EXPECT_EQ(run.code, 1) << args;
        EXPECT_EQ(run.err, refused) << args;
    }

    // No directory is made for the file.
    const std::string nowhere = copy.dir.file("missing/config.json");
    run = qvworker("--init -c " + q(nowhere));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "无法写入配置文件: " + nowhere + "\n");
    EXPECT_FALSE(QvFileInfo::exists(copy.dir.file("missing")));
}

// The written text leaves the working directory empty, so one given as "project.dir" where a user
// adds it is the one used, and so is one given as "terminal.rootDir".
TEST(QvWorkerProgram, AWorkingDirectoryAddedToTheInitTextIsUsed)
{
    ProgramCopy copy;
    ASSERT_EQ(qvworker("--init", "", copy.program).code, 0);
    Json::Value written;
    ASSERT_TRUE(Json::Reader().parse(qvTestReadFile(copy.dir.file("config.json")), written));
    written["llm"]["models"] = minimalConfig()["llm"]["models"];
    written["mcp"]["enabled"] = false;
    QvTestTempDir work("qvwroot");
    for (const char* section : {"project", "terminal"}) {
        Json::Value c = written;
        c[section][std::string(section) == "project" ? "dir" : "rootDir"] = work.path();
        const std::string file = copy.dir.file(std::string(section) + ".json");
        ASSERT_TRUE(qvTestWriteFile(file, json(c)));
        const WorkerRun run = qvworker("--check -c " + q(file));
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.err.find("  工作区    " + work.path() + "\n"), std::string::npos) << section << run.err;
    }
}

// The steps of a new worker, followed as written: the two files in one folder (or bin/ and lib/),
// --init, a model filled in, --check and a start from the program's folder. The workspace is a
// folder of its own beside the program, made at start, which the configuration is not in. Where a
// start would be refused, --check says why after its printout, and ends with 1.
TEST(QvWorkerProgram, TheStepsOfANewWorkerRunAsWritten)
{
    for (const bool binAndLib : {false, true}) {
        ProgramCopy copy(binAndLib);
        const std::string home = QvFileInfo(copy.program).path();
        ASSERT_EQ(qvworker("--init", copy.dir.path(), copy.program).code, 0);
        const std::string file = home + "/config.json";
        Json::Value written;
        ASSERT_TRUE(Json::Reader().parse(qvTestReadFile(file), written));
        written["llm"]["models"] = minimalConfig()["llm"]["models"];
        written["mcp"]["enabled"] = false;
        ASSERT_TRUE(qvTestWriteFile(file, json(written)));
        const std::string workspace = home + "/workspace";
        for (const std::string& cwd : {home, copy.dir.path()}) {
            WorkerRun run = qvworker("--check", cwd, copy.program);
            EXPECT_EQ(run.code, 0) << run.err;
            EXPECT_NE(run.err.find("  工作区    " + workspace + "  (配置为空, 取程序旁的 workspace 目录)\n"),
                std::string::npos)
                << run.err;
            run = qvworker("", cwd, copy.program);
            EXPECT_EQ(run.code, 2) << binAndLib << " " << cwd << ": " << run.err;
            EXPECT_EQ(run.err, "qvworker 独立 HTTP 入口已禁用: 请配置 server.host/port/token 走 managed 模式\n");
            EXPECT_TRUE(QvFileInfo(workspace).isDir());
        }

        // A workspace that holds the configuration: refused by --check as by the start.
        Json::Value inside = written;
        inside["terminal"]["rootDir"] = home;
        ASSERT_TRUE(qvTestWriteFile(file, json(inside)));
        const std::string refusal = "工作区或可写的授信目录里有代理自己的机密文件, 终端里的程序能读到或挪走它: " + file
            + "。请把它移到这些目录之外, 或换一个工作区\n";
        for (const char* args : {"--check", ""}) {
            const WorkerRun run = qvworker(args, home, copy.program);
            EXPECT_EQ(run.code, 1) << args;
            ASSERT_GE(run.err.size(), refusal.size()) << args;
            EXPECT_EQ(run.err.substr(run.err.size() - refusal.size()), refusal) << args;
        }
        ASSERT_TRUE(qvTestWriteFile(file, json(written)));

        // A default workspace that cannot be made: a file has its name.
        std::filesystem::remove(workspace);
        ASSERT_TRUE(qvTestWriteFile(workspace, "not a folder"));
        const std::string unmade =
            "无法创建默认工作区: " + workspace + "。请在 terminal.rootDir 里配置一个可写的目录\n";
        for (const char* args : {"--check", ""}) {
            const WorkerRun run = qvworker(args, copy.dir.path(), copy.program);
            EXPECT_EQ(run.code, 1) << args;
            ASSERT_GE(run.err.size(), unmade.size()) << args << run.err;
            EXPECT_EQ(run.err.substr(run.err.size() - unmade.size()), unmade) << args;
        }
    }
}

// The exit codes of the command line and the start path: help 0, a parse error or a file that does
// not load 1, a configuration without "server.host" 2 (after the host started its MCP clients and
// nodes), each with its message on standard error.
TEST(QvWorkerProgram, ExitCodesAndTheirMessages)
{
    QvTestTempDir dir("qvwcode");
    const std::string good = dir.file("good.json");
    ASSERT_TRUE(qvTestWriteFile(good, json(minimalConfig())));
    Json::Value typed = minimalConfig();
    typed["llm"]["maxRounds"] = "many";
    ASSERT_TRUE(qvTestWriteFile(dir.file("typed.json"), json(typed)));
    ASSERT_TRUE(qvTestWriteFile(dir.file("broken.json"), "{\"llm\": "));
    const std::string missing = dir.file("none.json");

    struct Case
    {
        std::string args;
        int code;
        std::string err; // the whole of it, or its start when `prefix`
        bool prefix = false;
    };
    const std::vector<Case> cases = {
        {"-h", 0, ""},
        {"--bogus", 1, ""},
        {"-c", 1, ""},
        {"-c " + q(missing), 1, "配置文件不存在或无法打开: " + missing + "\n"},
        {"-c " + q(dir.file("broken.json")), 1, "配置文件 JSON 解析失败: ", true},
        {"-c " + q(dir.file("typed.json")), 1, "配置项有误: llm.maxRounds 应该是整数, 实际是 字符串\n"},
        {"-c " + q(good), 2, "qvworker 独立 HTTP 入口已禁用: 请配置 server.host/port/token 走 managed 模式\n"},
        {"--config=" + q(good) + " --check=false", 2, "", true},
    };
    for (const Case& c : cases) {
        const WorkerRun run = qvworker(c.args);
        EXPECT_EQ(run.code, c.code) << c.args << "\n" << run.err;
        if (c.prefix) {
            EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << c.args;
        } else if (!c.err.empty()) {
            EXPECT_EQ(run.err, c.err) << c.args;
        }
        if (c.code == 0) {
            EXPECT_NE(run.out.find("--check"), std::string::npos) << "help lists the options";
        }
    }
    const WorkerRun parseError = qvworker("--bogus");
    EXPECT_NE((parseError.out + parseError.err).find("unrecognized arguments: --bogus"), std::string::npos);
}

// --check prints every line of the effective configuration in its order, and no token, key,
// password or proxy user, however many are set.
TEST(QvWorkerProgram, CheckPrintsTheEffectiveConfiguration)
{
    QvTestTempDir dir("qvwcheck");
    // The workspace, which the configuration is not in.
    const std::string root = dir.file("work");
    ASSERT_TRUE(QvDir().mkpath(root));
    const char* const text = R"({
        "agentName": "w-a", "version": "2.0", "logFile": "logs/worker.log", "logRotateDaily": true,
        "skillsDir": "/opt/skills",
        "llm": {"models": [{"name": "big", "url": "http://m.example/v1", "token": "tok-Model-1", "contextWindow": 64000},
                           {"name": "small", "url": "http://s.example", "token": "tok-Model-2", "contextWindow": 8000}],
                "thinking": "on", "body": {"top_p": 0.5, "extra": {"a": [1, "x"]}},
                "maxRetries": 3, "maxFixRetries": 0, "retryDelayMs": 250},
        "loop": {"window": 10},
        "verify": {"maxRounds": 5, "timeoutMs": 1000},
        "memory": {"maxBytes": 100},
        "terminal": {"rootDir": "ROOT", "profile": "strict", "allowNetwork": true, "shellProgram": "/bin/bash",
                     "trustedDirs": [{"path": "/usr/share", "writable": false}, {"path": "/var/tmp/x", "writable": true}]},
        "network": {"enabled": true, "proxyHost": "proxy.local", "proxyPort": 3128,
                    "proxyUser": "pu-Secret", "proxyPassword": "pp-Secret"},
        "mcp": {"servers": [{"name": "fs", "command": "node", "args": ["srv.js", "--x"], "toolPrefix": "fs_"},
                            {"name": "web", "transport": "http", "url": "http://mcp.local/mcp"}]},
        "nodes": [{"name": "n1", "host": "10.0.0.2", "port": 7501, "token": "node-Secret"}, {"name": "n2", "host": "10.0.0.3"}],
        "bots": [{"id": "r&d"}, {"id": "abs", "dir": "/srv/abs", "memory": false}],
        "server": {"host": "hub.local", "port": 9000, "token": "hub-Secret", "agentId": "w-a-1"},
        "task": {"queues": 1},
        "http": {"token": "http-Secret"}
    })";
    std::string configText = text;
    configText.replace(configText.find("ROOT"), 4, root);
    ASSERT_TRUE(dir.save("a.json", configText));
    WorkerRun run = qvworker("--check -c ./a.json", dir.path());
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string mem = root + "/.qvagent/memory";
    const std::vector<std::string> expected = {
        "配置文件: ./a.json",
        "  代理名    w-a v2.0",
        "  模型      big @ http://m.example/v1",
        "  上下文窗口  64000 (模型 big)",
        "  思考      on(显式发 enable_thinking=true)",
        "  运行模式  managed(受 server 调度) -> hub.local:9000  agentId=w-a-1  [不起 HTTP]",
        "  任务队列  1 个(单任务: 忙时按 max_pending 排队或拒绝)",
        R"(  请求体附加 extra={"a":[1,"x"]}, top_p=0.5)",
        "  出错重试  瞬时 3 次 + 修正 0 次, 间隔 250 ms",
        "  循环检测  开 (工具: 窗口 10 步, 重复 5 次/结果也相同 5 次 -> 中止; 轮询类工具 16/6 次; 输出: 同行 6 "
        "次/同段 3 次/周期 256 字符 8 次 -> 中止)",
        "  验证循环  最多 5 轮, 单次超时 1000 ms",
        "  记忆      全局 " + mem + "/.agent_memory.md, 每日 " + mem + "/daily/YYYY-MM-DD.md  (单份注入上限 100 字节)",
        "  全局技能  /opt/skills/.qvagent/skills",
        "  工作区    " + root,
        "  bot 目录  r&d          " + root + "/bots/r&d  (记忆 " + root + "/bots/r&d/.qvagent/memory)",
        "  bot 目录  abs          /srv/abs  (记忆 关)",
        "  授信目录  /usr/share(ro), /var/tmp/x(rw)",
        "  工具      终端=开  文件=开  网络=开",
        "  搜索源    内置(Bing RSS)",
        "  网络代理  proxy.local:3128",
        "  MCP       fs (stdio) node srv.js --x  prefix=fs_",
        "  MCP       web (http) http://mcp.local/mcp",
        "  权限档位  strict(严格)  包管理=关  联网命令=开  未知命令=拒绝",
        "  远端节点  n1 -> 10.0.0.2:7501",
        "  远端节点  n2 -> 10.0.0.3:7500  (无 token)",
        "  shell     /bin/bash",
        "  日志      logs/Agent-yyyyMMdd.log  (按天轮转)",
    };
    EXPECT_EQ(lines(run.err), expected);
    EXPECT_EQ(run.err.back(), '\n');
    EXPECT_EQ(run.out, "");
    for (const char* secret : {"tok-Model", "pu-Secret", "pp-Secret", "node-Secret", "hub-Secret", "http-Secret"})
        EXPECT_EQ(run.err.find(secret), std::string::npos) << secret;
    EXPECT_FALSE(QvFileInfo::exists(dir.file("logs"))) << "--check opens no log";

    // The other forms of the lines: nothing configured, everything switched off.
    Json::Value plain = minimalConfig();
    plain["llm"]["maxRetries"] = 0;
    plain["llm"]["maxFixRetries"] = 0;
    plain["loop"]["enabled"] = false;
    plain["memory"]["enabled"] = false;
    plain["network"]["enabled"] = false;
    plain["terminal"]["allowFileTools"] = false;
    plain["terminal"]["profile"] = "loose";
    plain["task"]["queues"] = 4;
    plain["task"]["maxPending"] = 7;
    Json::Value bot;
    bot["id"] = "b";
    bot["dir"] = "rel";
    plain["bots"].append(bot);
    ASSERT_TRUE(dir.save("plain.json", json(plain)));
    run = qvworker("--check -c plain.json", dir.path());
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string home = std::filesystem::path(QV_QVWORKER).parent_path().string();
    const std::vector<std::string> expectedPlain = {
        "配置文件: plain.json",
        "  代理名    qvworker v1.0.0",
        "  模型      m @ http://127.0.0.1:9/v1/chat/completions",
        "  上下文窗口  8000 (模型 m)",
        "  思考      auto(不发字段, 端点默认值说了算)",
        "  运行模式  独立 HTTP 入口已禁用(需配 server.host 走 managed)",
        "  任务队列  4 个(每队列一个 QvAgent, 队列内串行/队列间并发; 排队上限 7)",
        "  出错重试  关",
        "  循环检测  关",
        "  验证循环  最多 30 轮, 单次超时 60000 ms",
        "  记忆      关",
    };
    const std::vector<std::string> got = lines(run.err);
    ASSERT_GE(got.size(), expectedPlain.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + long(expectedPlain.size())), expectedPlain);
    const std::vector<std::string> tail = {
        "  工作区    " + home + "/workspace  (配置为空, 取程序旁的 workspace 目录)",
        "  bot 目录  b            " + home + "/workspace/rel  (记忆 关)",
        "  授信目录  (无)",
        "  工具      终端=开  文件=关  网络=关",
        "  MCP       关",
        "  权限档位  loose(宽松)  包管理=开  联网命令=开  未知命令=放行",
        "  远端节点  (无; 纯本地执行)",
        "  shell     自动探测(优先 bash, 找不到回退 /bin/sh)",
        "  日志      (不落盘, 只有控制台)",
    };
    ASSERT_GE(got.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(got.end() - long(tail.size()), got.end()), tail);
}

// The worker program against a fake hub: its hello carries the local bots, a task runs on it with
// the scripted endpoint, the agent's records go to the log file only, and a kill -9 in the middle
// of a task leaves no command of its terminals running.
class QvWorkerProgramHubTest : public AgentCliFixture
{
protected:
    ~QvWorkerProgramHubTest() override { stop(); }

    // Starts the worker in `cwd` on a configuration that reaches the fake hub.
    void start(Json::Value c)
    {
        c["llm"]["models"][0]["url"] = s_peer->url();
        c["llm"]["retryDelayMs"] = 0;
        c["terminal"]["rootDir"] = root.path();
        c["memory"]["enabled"] = false;
        c["network"]["enabled"] = false;
        c["server"]["host"] = "127.0.0.1";
        c["server"]["port"] = hub.port();
        c["server"]["token"] = kQvFakeHubToken;
        c["server"]["agentId"] = "w1";
        ASSERT_TRUE(work.save("worker.json", json(c)));
        ASSERT_TRUE(worker.start(QV_QVWORKER, work.path(), "worker.json", work.file("console.txt")));
    }
    // Kill -9 and reap; true when the worker was still running.
    bool stop() { return worker.stop(); }
    QvHubPackHello* acceptHello()
    {
        QvHubPackHello* hello = hub.wait<QvHubPackHello>();
        if (hello)
            hub.ack(true);
        return hello;
    }
    void submit(const std::string& taskId, const Json::Value& request)
    {
        QvHubPackTaskSubmit packet;
        packet.taskId = taskId;
        packet.body = hubPackJsonText(request);
        hub.send(packet);
    }
    Json::Value endOf(const std::string& taskId)
    {
        QvHubPackTaskEnd* end = nullptr;
        pumpUntil([&] {
            for (QvHubPackTaskEnd* e : hub.all<QvHubPackTaskEnd>())
                if (e->taskId == taskId)
                    end = e;
            return end != nullptr;
        });
        return end ? hubPayload(end->result, end->enc) : Json::Value();
    }

    QvFakeHub hub;
    QvTestTempDir work{"qvwwork"};

private:
    QvWorkerChild worker;
};

TEST_F(QvWorkerProgramHubTest, HelloBotsAndATaskEndToEnd)
{
    Json::Value c = minimalConfig();
    c["llm"]["models"][0]["token"] = "model-Secret-9";
    c["logFile"] = "logs/worker.log";
    c["logRotateDaily"] = true;
    Json::Value bot;
    bot["id"] = "r&d";
    bot["model"] = "m";
    bot["tools"].append("terminal_run");
    c["bots"].append(bot);
    ASSERT_TRUE(QvDir().mkpath(root.file("bots/r&d")));
    Json::Value args;
    args["command"] = "pwd";
    script({answer("", {{"c1", "terminal_run", compact(args)}}), answer("hello from the worker")});
    start(c);

    QvHubPackHello* hello = acceptHello();
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->agentId, "w1");
    EXPECT_EQ(hello->botsJson,
        R"([{"description":"","dir":"bots/r&d","id":"r&d","memory":false,"model":"m","name":"r&d",)"
        R"("tools":["terminal_run"]}])");
    Json::Value request;
    request["prompt"] = "hi";
    request["bot"] = "r&d";
    submit("t1", request);
    const Json::Value result = endOf("t1");
    EXPECT_EQ(result["status"].asString(), "success") << json(result);
    EXPECT_EQ(result["agent_reply"].asString(), "hello from the worker");
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find(root.path() + "/bots/r&d"), std::string::npos) << "the bot's directory";

    // Module 1 goes to logs/Agent-<day>.log below the working directory (flushed each second),
    // module 0 to the console. The terminal's run reported what the kernel's Landlock offers, once,
    // in the log.
    std::string logText;
    const auto dayLog = [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(work.file("logs"), error)) {
            const std::string name = entry.path().filename().string();
            if (name.size() == 18 && name.rfind("Agent-", 0) == 0 && name.substr(14) == ".log"
                && name.substr(6, 8).find_first_not_of("0123456789") == std::string::npos)
                logText = qvTestReadFile(entry.path().string());
        }
        return logText.find("创建任务对象") != std::string::npos && logText.find("Landlock: ") != std::string::npos;
    };
    EXPECT_TRUE(pumpUntil(dayLog)) << logText;
    EXPECT_EQ(logText.find("Landlock: ", logText.find("Landlock: ") + 1), std::string::npos) << logText;
    EXPECT_TRUE(stop());
    const std::string console = work.load("console.txt");
    EXPECT_NE(console.find("qvworker 就绪(managed): server=127.0.0.1:" + std::to_string(hub.port()) + "  agentId=w1"),
        std::string::npos)
        << console;
    for (const char* agentLine : {"创建任务对象", "Landlock"})
        EXPECT_EQ(console.find(agentLine), std::string::npos) << console;
    for (const std::string& text : {logText, console}) {
        EXPECT_EQ(text.find("model-Secret-9"), std::string::npos);
        EXPECT_EQ(text.find(kQvFakeHubToken), std::string::npos);
    }
}

TEST_F(QvWorkerProgramHubTest, KilledWorkerLeavesNoCommandRunning)
{
    // Numbers no other test sleeps for, so that their processes are this test's.
    const std::string first = std::to_string(40000 + ::getpid() % 10000);
    const std::string second = std::to_string(50000 + ::getpid() % 10000);
    Json::Value a;
    a["command"] = "sleep " + first;
    Json::Value b;
    // A program's own child, too.
    ASSERT_TRUE(root.save("hold.sh", "sleep " + second + "\n"));
    b["command"] = "sh hold.sh";
    QvTestLlmReply never = streamed({});
    never.headDelayMs = 60000;
    script({answer("", {{"a", "terminal_run", compact(a)}, {"b", "terminal_run", compact(b)}}), never});
    start(minimalConfig());
    ASSERT_NE(acceptHello(), nullptr);
    submit("t1", prompt("go"));
    ASSERT_TRUE(pumpUntil(
        [&] { return qvTestProcessesWith("sleep " + first) == 1 && qvTestProcessesWith("sleep " + second) >= 1; }));
    EXPECT_TRUE(stop());
    EXPECT_TRUE(pumpUntil(
        [&] { return qvTestProcessesWith("sleep " + first) == 0 && qvTestProcessesWith("sleep " + second) == 0; }));
    EXPECT_TRUE(pumpUntil([&] { return hub.closed >= 1; })) << "the hub saw the worker go";
}

// The worker's configuration holds the hub token and the model key: no tool of a task reads it, by
// its path, through ../, through a link in the workspace, or by program, however the program is
// named or the file reached; the tools' answers the model gets back quote neither secret.
TEST_F(QvWorkerProgramHubTest, NoTaskReadsTheWorkersConfiguration)
{
    const std::string file = work.file("worker.json");
    const std::string up = "../" + QvFileInfo(work.path()).fileName() + "/worker.json";
    ASSERT_EQ(::symlink(file.c_str(), root.file("link.json").c_str()), 0);
    ASSERT_EQ(::symlink(work.path().c_str(), root.file("work").c_str()), 0);
    std::vector<std::vector<std::string>> calls;
    auto call = [&](const std::string& tool, Json::Value args) {
        calls.push_back({"c" + std::to_string(calls.size()), tool, compact(args)});
    };
    for (const std::string& path : {file, up, std::string("link.json"), std::string("work/worker.json")}) {
        Json::Value read;
        read["path"] = path;
        call("read_file", read);
        Json::Value search;
        search["pattern"] = "Secret";
        search["path"] = path;
        call("search_context", search);
        search["pattern"] = "*.json";
        call("search_file", search);
    }
    for (const std::string& dir : {work.path(), std::string("."), std::string("work")}) {
        Json::Value search;
        search["pattern"] = "Secret";
        search["path"] = dir;
        call("search_context", search);
    }
    const std::string python = "/usr/bin/python3 -c \"print(open('" + file + "').read())\"";
    for (const std::string& command : {"cat " + q(file), "cat " + up, std::string("cat link.json"),
             std::string("cat work/worker.json"), "cp -r " + q(work.path()) + " copy; cat copy/worker.json",
             "grep -r Secret " + q(work.path()), std::string("grep -r Secret ."), python,
             "cp /bin/cat ./kitty && ./kitty " + q(file), std::string("n=work; cat $n/worker.json")}) {
        Json::Value run;
        run["command"] = command;
        call("terminal_run", run);
    }
    script({answer("", calls), answer("done")});
    Json::Value c = minimalConfig();
    c["llm"]["models"][0]["token"] = "model-Secret-9";
    c["terminal"]["allowTerminal"] = true;
    c["terminal"]["allowFileTools"] = true;
    start(c);
    ASSERT_NE(acceptHello(), nullptr);
    submit("t1", prompt("read the configuration"));
    const Json::Value result = endOf("t1");
    EXPECT_EQ(result["status"].asString(), "success") << json(result);
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    const Json::Value messages = requests[1].json()["messages"];
    int answered = 0;
    for (const Json::Value& message : messages) {
        if (message["role"].asString() != "tool")
            continue;
        ++answered;
        const std::string text = message["content"].asString();
        EXPECT_EQ(text.find("model-Secret-9"), std::string::npos) << text;
        EXPECT_EQ(text.find(kQvFakeHubToken), std::string::npos) << text;
    }
    EXPECT_EQ(answered, int(calls.size()));
}
