/*
 * Turns the parsed options into one of three outcomes: a new configuration file, a printout of the
 * effective configuration, or a running agent host. qvWorkerRun loads the file and fills in an
 * empty workspace root before it branches, so the printout and the run see the same values. The
 * flag defaultRoot travels along because, once the root is filled in, nothing in the configuration
 * tells that it was empty. The check and the run share the wording for a workspace that cannot be
 * made, but only the run creates the folder.
 */
#include "binary/qvworker/QvWorkerProgram.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvLogManager.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvString.h"
#include "binary/qvworker/QvAgentCli.h"
#include "binary/qvworker/QvAgentHubPacket.h"
#include "binary/qvworker/QvCliConfigIO.h"

#include <cstdio>
#include <unistd.h>

namespace {

constexpr int kModuleGeneral = 0;
constexpr int kModuleAgent = 1;

const char* onOff(bool on) { return on ? "开" : "关"; }

// A file or folder of that name in the program's directory.
std::string besideProgram(const std::string& name)
{
    // With "/opt/w" as the directory, "config.json" gives "/opt/w/config.json"; the root directory
    // "/" gets no second slash. When the directory is unknown the bare name is returned, which
    // then counts from the current directory.
    const std::string dir = QvPlatform::applicationDirPath();
    if (dir.empty())
        return name;
    if (dir.back() == '/' || dir.back() == '\\')
        return dir + name;
    return dir + "/" + name;
}

std::string absolutePath(const std::string& path)
{
    // A relative path is joined to the current directory of this moment and not tidied:
    // "../a.json" in /srv gives "/srv/../a.json".
    return QvDir::isAbsolutePath(path) ? path : QvDir::currentPath() + "/" + path;
}

// The directory of the log files that "logFile" names.
std::string logDir(const QvCliConfig& config)
{
    return qvLogDirOf(config.logFile, QvPlatform::applicationDirPath() + "/data/logs");
}

std::string modelLines(const QvCliConfig& config)
{
    // The first entry with the chosen name supplies the address. A model name that matches no
    // entry leaves it empty, and the line then shows the address as not configured beside the
    // name.
    std::string url;
    for (const QvCliModelEntry& model : config.models)
        if (model.name == config.model) {
            url = model.url;
            break;
        }
    const std::string name = config.model.empty() ? "(未配置)" : config.model;
    std::string out = str_asprintf("  模型      %s @ %s\n", name.c_str(), url.empty() ? "(未配置)" : url.c_str());
    out += str_asprintf("  上下文窗口  %d (模型 %s)\n", qvCliContextWindow(config, config.model),
        config.model.empty() ? "默认" : config.model.c_str());
    static const char* const thinking[] = {
        "auto(不发字段, 端点默认值说了算)", "on(显式发 enable_thinking=true)", "off(显式发 false)"};
    // Values other than 1 and 2 fall back to entry 0, which keeps the index inside the three
    // texts: 7 prints as auto.
    out +=
        str_asprintf("  思考      %s\n", thinking[config.thinking == 1 || config.thinking == 2 ? config.thinking : 0]);
    return out;
}

std::string runLines(const QvCliConfig& config)
{
    std::string out;
    // The same test on serverHost decides in runWorker whether the hub link is started, so both
    // have to change together.
    if (!config.serverHost.empty())
        out += str_asprintf("  运行模式  managed(受 server 调度) -> %s:%d  agentId=%s  [不起 HTTP]\n",
            config.serverHost.c_str(), config.serverPort, config.serverAgentId.c_str());
    else
        out += "  运行模式  独立 HTTP 入口已禁用(需配 server.host 走 managed)\n";
    // Zero and negative counts are reported as one queue too.
    if (config.taskQueues <= 1)
        out += "  任务队列  1 个(单任务: 忙时按 max_pending 排队或拒绝)\n";
    else
        out += str_asprintf("  任务队列  %d 个(每队列一个 QvAgent, 队列内串行/队列间并发; 排队上限 %d)\n",
            config.taskQueues, config.taskMaxPending);
    // The object test comes first, so member names are asked of an object only. Each member
    // becomes name=value with the value as JSON text; an empty body adds no line.
    if (config.body.isObject() && !config.body.empty()) {
        std::vector<std::string> members;
        for (const std::string& name : config.body.getMemberNames())
            members.push_back(name + "=" + hubPackJsonText(config.body[name]));
        out += "  请求体附加 " + str_join(members, ", ") + "\n";
    }
    // Shown as off only when both counts are zero or less; 0 and 2 still print as 0 transient plus
    // 2 corrective retries.
    if (config.maxRetries <= 0 && config.maxFixRetries <= 0)
        out += "  出错重试  关\n";
    else
        out += str_asprintf("  出错重试  瞬时 %d 次 + 修正 %d 次, 间隔 %d ms\n", config.maxRetries,
            config.maxFixRetries, config.retryDelayMs);
    // Nine numbers fill nine placeholders by position, so a limit added to the text needs the same
    // place in the argument list.
    if (config.loopEnabled)
        out += str_asprintf("  循环检测  开 (工具: 窗口 %d 步, 重复 %d 次/结果也相同 %d 次 -> 中止; 轮询类工具 %d/%d "
                            "次; 输出: 同行 %d 次/同段 %d 次/周期 %d 字符 %d 次 -> 中止)\n",
            config.loopWindow, config.loopRepeat, config.loopSameResult, config.loopPollRepeat,
            config.loopPollSameResult, config.loopLineRepeat, config.loopBlockRepeat, config.loopPeriodMax,
            config.loopPeriodRepeat);
    else
        out += "  循环检测  关\n";
    out += str_asprintf("  验证循环  最多 %d 轮, 单次超时 %d ms\n", config.verifyMaxRounds, config.verifyTimeoutMs);
    return out;
}

std::string workspaceLines(const QvCliConfig& config, bool defaultRoot)
{
    std::string out;
    if (config.memoryEnabled)
        out += str_asprintf("  记忆      全局 %s, 每日 %s/daily/YYYY-MM-DD.md  (单份注入上限 %d 字节)\n",
            qvCliMemoryFilePath(config).c_str(), qvCliMemoryDir(config).c_str(), config.memoryMaxBytes);
    else
        out += "  记忆      关\n";
    const std::string skills = qvCliGlobalSkillsDir(config);
    out += "  全局技能  " + (skills.empty() ? std::string("(无)") : skills + "/skills") + "\n";
    out += "  工作区    " + config.rootDir + (defaultRoot ? "  (配置为空, 取程序旁的 workspace 目录)\n" : "\n");
    // Relative bot directories count from the workspace root: with root "/w", the directory "a"
    // prints as "/w/a". The current directory stands in for an empty root.
    const std::string base = config.rootDir.empty() ? QvDir::currentPath() : config.rootDir;
    for (const QvCliBotConfig& bot : config.bots) {
        const std::string dir = qvCliIsAbsoluteDir(bot.dir) ? bot.dir : base + "/" + bot.dir;
        // A bot's own setting wins in both directions, so a bot may keep memory while the global
        // switch is off; only an unset one inherits the switch.
        const bool memory =
            bot.memory == QvCliBotConfig::MemoryUnset ? config.memoryEnabled : bot.memory == QvCliBotConfig::MemoryOn;
        if (memory)
            out += str_asprintf(
                "  bot 目录  %-12s %s  (记忆 %s/.qvagent/memory)\n", bot.id.c_str(), dir.c_str(), dir.c_str());
        else
            out += str_asprintf("  bot 目录  %-12s %s  (记忆 关)\n", bot.id.c_str(), dir.c_str());
    }
    std::vector<std::string> trusted;
    for (const TrustedDir& dir : config.trustedDirs)
        trusted.push_back(dir.path + (dir.writable ? "(rw)" : "(ro)"));
    out += "  授信目录  " + (trusted.empty() ? std::string("(无)") : str_join(trusted, ", ")) + "\n";
    return out;
}

std::string toolLines(const QvCliConfig& config)
{
    std::string out = str_asprintf("  工具      终端=%s  文件=%s  网络=%s\n", onOff(config.allowTerminal),
        onOff(config.allowFileTools), onOff(config.networkEnabled));
    if (config.networkEnabled) {
        out += "  搜索源    " + (config.searchUrl.empty() ? std::string("内置(Bing RSS)") : config.searchUrl) + "\n";
        out += "  网络代理  "
            + (config.proxyHost.empty() ? std::string("(不用)")
                                        : config.proxyHost + ":" + std::to_string(config.proxyPort))
            + "\n";
    }
    if (!config.mcpEnabled)
        out += "  MCP       关\n";
    else if (config.mcpServers.empty())
        out += "  MCP       开(未配置 server; 在 mcp.servers[] 里加一条即挂远端工具)\n";
    // With MCP off the loop runs over an empty vector, so configured servers are not listed after
    // the line that says off. The conditional yields a temporary copy, which the range-for keeps
    // alive until the loop ends.
    for (const QvCliMcpServer& server : config.mcpEnabled ? config.mcpServers : std::vector<QvCliMcpServer>()) {
        std::string target = server.url;
        // Any transport but "http" is shown by its command line. The arguments are joined by plain
        // spaces without quotes, so the text is for reading and not for pasting into a shell.
        if (server.transport != "http") {
            target = server.command;
            for (const std::string& arg : server.args)
                target += " " + arg;
        }
        const std::string prefix = server.toolPrefix.empty() ? std::string() : "  prefix=" + server.toolPrefix;
        out += str_asprintf("  MCP       %s (%s) %s%s\n", server.name.c_str(), server.transport.c_str(), target.c_str(),
            prefix.c_str());
    }
    // The permissions are applied to a scratch terminal configuration, so that the switches
    // printed below are what the profile and settings result in, not the raw values of the file.
    QvVirtualTerminalConfig terminal;
    qvCliApplyPermissions(config, terminal);
    const char* local = config.profile == ProfileStrict ? "严格" : config.profile == ProfileLoose ? "宽松" : "默认";
    out += str_asprintf("  权限档位  %s(%s)  包管理=%s  联网命令=%s  未知命令=%s\n",
        permissionProfileText(config.profile), local, onOff(terminal.allowPackageManager), onOff(terminal.allowNetwork),
        terminal.allowUnknownPrograms ? "放行" : "拒绝");
    if (config.nodes.empty())
        out += "  远端节点  (无; 纯本地执行)\n";
    // Only the absence of a token is told; its value must stay out of the printout.
    for (const QvCliNodeConfig& node : config.nodes)
        out += str_asprintf("  远端节点  %s -> %s:%d%s\n", node.name.c_str(), node.host.c_str(), node.port,
            node.token.empty() ? "  (无 token)" : "");
    out += "  shell     "
        + (config.shellProgram.empty() ? std::string("自动探测(优先 bash, 找不到回退 /bin/sh)") : config.shellProgram)
        + "\n";
    if (config.logFile.empty())
        out += "  日志      (不落盘, 只有控制台)\n";
    else
        out += str_asprintf("  日志      %s/Agent%s.log%s\n", logDir(config).c_str(),
            config.logRotateDaily ? "-yyyyMMdd" : "", config.logRotateDaily ? "  (按天轮转)" : "");
    return out;
}

// Module 0 on the console only; module 1, the agent core's own records, in its file only, and
// only when "logFile" names where.
void setUpLogs(const QvCliConfig& config)
{
    QvLogManager* manager = QvLogManager::instance();
    manager->setModuleConfig(kModuleGeneral, QvLogModuleConfig("General", QvLogModuleConfig::Console));
    // Registered with no target, so the agent's records go nowhere if the function returns early
    // below.
    manager->addModule(kModuleAgent, QvLogModuleConfig("Agent", 0));
    if (config.logFile.empty())
        return;
    QvLogConfig log;
    log.consoleTime = true;
    log.dir = logDir(config);
    log.dailySplit = config.logRotateDaily;
    log.flushIntervalMs = 1000;
    // The folder is made and the log settings are handed over before module 1 is switched to its
    // file, so that its records find their place from the first one on.
    QvDir().mkpath(log.dir);
    manager->setConfig(log);
    manager->setModuleConfig(kModuleAgent, QvLogModuleConfig("Agent", QvLogModuleConfig::File));
}

std::string unmadeWorkspace(const std::string& dir)
{
    return "无法创建默认工作区: " + dir + "。请在 terminal.rootDir 里配置一个可写的目录";
}

// What start-up refuses before the host runs, so that --check can say it too; empty when nothing.
// The configuration holds the hub token and the model keys: no task of this worker may reach it.
std::string startRefusal(const std::string& path, const QvCliConfig& config, bool defaultRoot)
{
    const QvFileInfo root(config.rootDir);
    // Applies to the default root only, and creates nothing. An existing directory passes; another
    // kind of entry under that name is refused, and so is a missing folder whose parent lacks the
    // write and search rights needed to make it.
    if (defaultRoot && !root.isDir() && (root.exists() || ::access(root.path().c_str(), W_OK | X_OK) != 0))
        return unmadeWorkspace(config.rootDir);
    // Normalizing changes the directories, so it works on a copy; the caller's configuration stays
    // as it was loaded.
    QvCliConfig normalized = config;
    QvAgentCli::normalizeDirs(normalized);
    return QvAgentCli::secretsRefusal(normalized, {absolutePath(path)});
}

int runWorker(const std::string& path, const QvCliConfig& config, bool defaultRoot)
{
    // Only the default folder is made here. The call comes before the application and host exist,
    // so a failure has nothing to shut down.
    if (defaultRoot && !QvDir().mkpath(config.rootDir)) {
        std::fprintf(stderr, "%s\n", unmadeWorkspace(config.rootDir).c_str());
        return 1;
    }
    // Declared before the host so that it is destroyed after it, locals being destroyed in reverse
    // order.
    QvApplication app;
    setUpLogs(config);
    QvAgentCli host;
    // Both members are set before init, which can then take them into account; the path is made
    // absolute so that it no longer depends on the current directory.
    host.worker = true;
    host.configFile = absolutePath(path);
    std::string error;
    if (!host.init(config, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    host.startMcp();
    host.startNodes();
    // Tested after init, so a configuration that init rejects ends with code 1 even when the hub's
    // host is missing as well.
    if (config.serverHost.empty()) {
        std::fputs("qvworker 独立 HTTP 入口已禁用: 请配置 server.host/port/token 走 managed 模式\n", stderr);
        return 2;
    }
    qvDebug("qvworker 就绪(managed): server=%s:%d  agentId=%s", config.serverHost.c_str(), config.serverPort,
        config.serverAgentId.c_str());
    // Started last, once the calls that start the MCP servers and nodes have been made, so that
    // work from the hub does not come before them.
    host.startServerLink();
    return app.exec();
}

} // namespace

std::string qvWorkerConfigPath(const std::string& configured)
{
    return configured.empty() ? besideProgram("config.json") : configured;
}

bool qvWorkerDefaultWorkspace(QvCliConfig& config)
{
    // A configured root is left alone. Run this once after loading and keep the result: a second
    // call finds the root filled in and returns false.
    if (!config.rootDir.empty())
        return false;
    config.rootDir = besideProgram("workspace");
    return true;
}

const std::string& qvWorkerDefaultConfigText()
{
    // Built at the first call and then shared by reference. The brace follows the opening
    // parenthesis directly, so the file does not begin with a blank line. Quotes need no escapes
    // in a raw string, but a closing parenthesis followed by a quote would end it.
    static const std::string text = R"({
    "agentName":            "qvworker",
    "version":              "1.0.0",
    "logFile":              "",
    "logRotateDaily":       false,

    "llm": {
        "models":           [],
        "netTimeoutMs":     120000,
        "maxRounds":        100,
        "maxTokens":        8192,
        "maxRetries":       10,
        "maxFixRetries":    2,
        "retryDelayMs":     1000,
        "thinking":         "auto",
        "body":             {}
    },

    "loop": {
        "enabled":          true,
        "window":           24,
        "repeat":           5,
        "sameResult":       5,
        "pollRepeat":       16,
        "pollSameResult":   6,
        "lineRepeat":       6,
        "blockRepeat":      3,
        "periodMax":        256,
        "periodRepeat":     8
    },

    "verify": {
        "maxRounds":        30,
        "timeoutMs":        60000
    },

    "memory": {
        "enabled":          true,
        "file":             "",
        "maxBytes":         8192
    },

    "system": {
        "extra":            "",
        "extraFile":        ""
    },

    "nodes": [],
    "extraTools": [],

    "terminal": {
        "rootDir":          "",
        "trustedDirs":      [],
        "shellProgram":     "",
        "programs":         {},
        "recycleSec":       900,
        "allowTerminal":    true,
        "allowFileTools":   true,
        "profile":          "standard"
    },

    "network": {
        "enabled":          true,
        "searchUrl":        "",
        "proxyHost":        "",
        "proxyPort":        0,
        "proxyUser":        "",
        "proxyPassword":    ""
    },

    "mcp": {
        "enabled":          true,
        "servers":          []
    },

    "server": {
        "host":             "",
        "port":             8090,
        "token":            "",
        "agentId":          ""
    },

    "task": {
        "queues":           4,
        "maxPending":       32
    },

    "http": {
        "bind":             "127.0.0.1",
        "port":             8080,
        "token":            "",
        "dir":              ""
    }
}
)";
    return text;
}

int qvWorkerInitConfig(const std::string& path) { return qvCliWriteNewConfig(path, qvWorkerDefaultConfigText()); }

// Expects the root to be filled in by qvWorkerDefaultWorkspace already, with that call's result as
// defaultRoot; otherwise the workspace line would lack its path or its note.
std::string qvWorkerConfigReport(const std::string& path, const QvCliConfig& config, bool defaultRoot)
{
    std::string out = "配置文件: " + path + "\n";
    out += "  代理名    " + config.agentName + " v" + config.version + "\n";
    return out + modelLines(config) + runLines(config) + workspaceLines(config, defaultRoot) + toolLines(config);
}

int qvWorkerRun(const QvWorkerOptions& options)
{
    const std::string path = qvWorkerConfigPath(options.configPath);
    // Handled before loading, since the file need not exist yet; it also wins when both options
    // are given.
    if (options.init)
        return qvWorkerInitConfig(path);
    QvCliConfig config;
    std::string error;
    if (!qvCliLoadConfig(path, config, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const bool defaultRoot = qvWorkerDefaultWorkspace(config);
    if (options.check) {
        // The printout comes before the refusal test, so a refused configuration can still be read
        // in full. Both go to stderr, and the exit code alone tells a script the outcome.
        std::fputs(qvWorkerConfigReport(path, config, defaultRoot).c_str(), stderr);
        const std::string refusal = startRefusal(path, config, defaultRoot);
        if (refusal.empty())
            return 0;
        std::fprintf(stderr, "%s\n", refusal.c_str());
        return 1;
    }
    return runWorker(path, config, defaultRoot);
}
