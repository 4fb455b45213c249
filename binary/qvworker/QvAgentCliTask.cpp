/*
 * Carries one agent request at a time from set-up to answer. init builds the agent, its tools and
 * the system prompt and has to succeed before runTask, which checks a request, resets the state of
 * the last run and starts the agent. onLoopFinished picks how the run ends, with or without a
 * verify command; respondTask then delivers the result and endLoop stops leftover work and tells
 * the host. loopRunning and busy mark a live run, and runGen goes up to outdate pending work. An
 * interrupt adds a turn without tool calls, while a cancel answers at once and resets the session.
 */
#include "binary/qvworker/QvAgentCliTask.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvProcess.h"
#include "QvCore/QvString.h"
#include "QvCore/QvTimer.h"
#include "QvJson/QvJsonParse.h"
#include "QvNet/QvNetworkAccessManager.h"
#include "binary/qvworker/QvAgentCli.h"
#include "binary/qvworker/QvCliExtraTool.h"
#include "binary/qvworker/QvHubLink.h"
#include "binary/qvworker/QvHubTools.h"
#include "binary/qvworker/QvLogText.h"
#include "binary/qvworker/QvNodeLink.h"
#include "binary/qvworker/QvNodeTools.h"
#include "binary/qvworker/tool/QvFileTools.h"
#include "binary/qvworker/tool/QvGetDateTimeTool.h"
#include "binary/qvworker/tool/QvMemoryTool.h"
#include "binary/qvworker/tool/QvModifyFileTool.h"
#include "binary/qvworker/tool/QvSearchContextTool.h"
#include "binary/qvworker/tool/QvSearchFileTool.h"
#include "binary/qvworker/tool/QvTerminalPool.h"
#include "binary/qvworker/tool/QvTerminalRunTool.h"
#include "binary/qvworker/tool/QvWebFetchTool.h"
#include "binary/qvworker/tool/QvWebSearchTool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>

namespace {

// The sizes count characters of the URL text, so a data URL is measured in its encoded form. Three
// images of 8388608 reach 25165824 exactly and pass; a fourth is refused for the total.
constexpr int kMaxImageBytes = 8388608;
constexpr int kMaxImagesBytes = 25165824;
constexpr int kMaxImages = 8;
constexpr int kTerminalsPerTask = 8;

// Shared by the whole process and atomic, so that tasks get distinct owner names: task#1, task#2
// and so on. The host cancels a task's node runs by this name.
std::atomic<int> g_ownerSeq{0};

bool contains(const std::vector<std::string>& list, const std::string& name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The lenient readers of request keys: a missing key or one of another kind gives the default.
bool intOf(const Json::Value& request, const char* key, int& value)
{
    // The result tells whether value was written. Null and false give 0 and true gives 1. A
    // fraction is cut and a large number is held at the int limits, so 2.9 reads as 2 and 1e12 as
    // 2147483647. A string leaves value untouched.
    if (!request.isObject() || !request.isMember(key))
        return false;
    const Json::Value& v = request[key];
    if (v.isNull() || v.isBool()) {
        value = v.asBool() ? 1 : 0;
        return true;
    }
    if (!v.isNumeric())
        return false;
    const double d = v.asDouble();
    value = d <= double(INT_MIN) ? INT_MIN : d >= double(INT_MAX) ? INT_MAX : int(d);
    return true;
}

bool boolOf(const Json::Value& request, const char* key, bool fallback)
{
    if (!request.isObject() || !request.isMember(key))
        return fallback;
    const Json::Value& v = request[key];
    // Null reads as false and a number as true unless it is 0. Text gives the fallback, so the
    // string "false" does not switch off an option that defaults to on.
    if (v.isBool() || v.isNull() || v.isNumeric())
        return v.asBool();
    return fallback;
}

std::string nodeListText(const QvCliConfig& config)
{
    std::string text;
    for (const QvCliNodeConfig& node : config.nodes)
        text += "  - " + node.name + " (" + node.host + ":" + std::to_string(node.port) + ")\n";
    return text;
}

bool isUserMessage(const Json::Value& message)
{
    // The object test comes first, because looking up a key in a JSON array or string is an error.
    return message.isObject() && message["role"].isString() && message["role"].asString() == "user";
}

} // namespace

QvAgentCliTask::QvAgentCliTask(QvAgentCli* host, QvObject* parent)
    : QvObject(parent), host(host), ownerName("task#" + std::to_string(++g_ownerSeq))
{}

QvAgentCliTask::~QvAgentCliTask()
{
    // The children go after the members: nothing of theirs may reach the task meanwhile.
    if (agent)
        agent->blockSignals(true);
    if (verifyProcess)
        verifyProcess->blockSignals(true);
    respondCallback = nullptr;
    verifyDone = nullptr;
    terminalPool.reset();
    // addTool hands a tool over to the agent, so a memory tool on the tools list is not deleted
    // here. One that toolAllowed held back was given to nobody and would leak without this.
    if (memoryTool && std::find(tools.begin(), tools.end(), memoryTool) == tools.end())
        delete memoryTool;
    memoryTool = nullptr;
}

// Wall clock time, so the difference of two readings can jump when the system clock is set.
int64_t QvAgentCliTask::nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool QvAgentCliTask::toolAllowed(const std::string& name) const
{
    // The list counts only while the restriction is on. Restricted with an empty list means that
    // no tool is allowed.
    return !config.toolsRestricted || contains(config.tools, name);
}

std::string QvAgentCliTask::memoryDir() const { return qvCliMemoryDir(config); }

// ---- Set-up ----

bool QvAgentCliTask::init(const QvCliConfig& source, std::string& error)
{
    // The caller may pass this task's own config, and then there is nothing to copy.
    if (&source != &config)
        config = source;
    // Resolved once: a link swapped later never turns the rules or the terminal to another place.
    if (!config.rootDir.empty() && !QvFileInfo::resolvedPath(config.rootDir).empty())
        config.rootDir = QvFileInfo::resolvedPath(config.rootDir);
    for (TrustedDir& dir : config.trustedDirs)
        if (!QvFileInfo::resolvedPath(dir.path).empty())
            dir.path = QvFileInfo::resolvedPath(dir.path);
    // The configuration file holds the hub and model tokens.
    toolHost.secretPaths = host ? host->taskSecrets() : std::vector<std::string>();
    toolHost.refresh();
    agent = new QvAgent(this);
    agent->setStreamEnabled(true);
    agent->setThinkMode(ThinkMode(config.thinking));
    QvAgentConfig agentConfig;
    agentConfig.workDir = config.rootDir;
    const std::string skills = qvCliGlobalSkillsDir(config);
    if (!skills.empty())
        agentConfig.skillDirs.push_back(skills + "/skills");
    // The first entry with this name wins. Without a match url and apiKey keep their defaults, and
    // if the agent then fails to start, the error below says that the model is not configured.
    for (const QvCliModelEntry& entry : config.models)
        if (entry.name == config.model) {
            agentConfig.url = entry.url;
            agentConfig.apiKey = entry.token;
            break;
        }
    agentConfig.model = config.model;
    agentConfig.netTimeoutMs = config.netTimeoutMs;
    agentConfig.maxReplyBytes = config.maxReplyBytes;
    agentConfig.maxRounds = config.maxRounds;
    agentConfig.contextWindow = qvCliContextWindow(config, config.model);
    agentConfig.keepAlive = false;
    agentConfig.overflowMode = 1;
    agentConfig.body = config.body;
    QvLoopDetectConfig& loop = agentConfig.loop;
    loop.enabled = config.loopEnabled;
    loop.window = config.loopWindow;
    loop.repeat = config.loopRepeat;
    loop.sameResult = config.loopSameResult;
    loop.pollRepeat = config.loopPollRepeat;
    loop.pollSameResult = config.loopPollSameResult;
    loop.lineRepeat = config.loopLineRepeat;
    loop.blockRepeat = config.loopBlockRepeat;
    loop.periodMax = config.loopPeriodMax;
    loop.periodRepeat = config.loopPeriodRepeat;
    const int window = agentConfig.contextWindow;
    // A failure returns before the signals, the terminal pool and hubToolTask are set up, so a
    // task whose init gave false must not be handed to runTask.
    if (!agent->init(agentConfig)) {
        // The engine logs its own line; the request still needs an answer that says why.
        const bool known = std::any_of(config.models.begin(), config.models.end(),
            [&](const QvCliModelEntry& m) { return m.name == config.model; });
        error = known ? "模型 " + config.model + " 的上下文窗口太小(" + std::to_string(window) + "), 至少需要4000"
                      : "模型不在 llm.models 配置中: " + config.model;
        return false;
    }
    connect(&agent->sigReply, this, &QvAgentCliTask::onReply);
    connect(&agent->sigThinking, this, &QvAgentCliTask::onThinking);
    connect(&agent->sigToolCall, this, &QvAgentCliTask::onToolCall);
    connect(&agent->sigToolResult, this, &QvAgentCliTask::onToolResult);
    connect(&agent->sigError, this, &QvAgentCliTask::onError);
    connect(&agent->sigFinished, this, &QvAgentCliTask::onFinished);
    connect(&agent->sigContextCompress, this, &QvAgentCliTask::onContextCompress);
    connect(&agent->sigHistory, this, &QvAgentCliTask::onLLMHistory);
    // This has to come before buildSystemPrompt, because it creates the memory tool that the
    // memory part of the prompt is read through.
    setupAgent();
    const std::string prompt = buildSystemPrompt();
    agent->setSystemPrompt(prompt);
    systemPromptLength = int32_t(prompt.size());
    error.clear();
    return true;
}

// Lists what the configuration asks for; setupAgent applies the restriction list afterwards.
// terminal_cancel needs a worker, and the two node tools need at least one configured node. Extra
// names come last and are not checked here: setupAgent skips a name for which newTool gives null.
std::vector<std::string> qvCliToolNames(const QvCliConfig& config, bool worker)
{
    std::vector<std::string> names;
    const auto add = [&names](std::initializer_list<const char*> list) {
        names.insert(names.end(), list.begin(), list.end());
    };
    if (config.allowTerminal)
        add({"terminal_run"});
    if (config.allowTerminal && worker)
        add({"terminal_cancel"});
    if (config.allowFileTools)
        add({"read_file", "write_file", "append_file", "modify_file", "file_sync", "search_file", "search_context",
            "get_datetime"});
    if (config.networkEnabled)
        add({"web_search", "web_fetch"});
    if (config.memoryEnabled)
        add({"memory"});
    if (!config.nodes.empty())
        add({"remote_ssh", "node_file"});
    names.insert(names.end(), config.extraTools.begin(), config.extraTools.end());
    return names;
}

// Created at first use, so a task without web tools makes no manager, and the search and fetch
// tools share one. The proxy is read at that moment; a later change of config does not reach it.
QvNetworkAccessManager* QvAgentCliTask::network()
{
    if (!networkManager) {
        networkManager = new QvNetworkAccessManager(this);
        if (!config.proxyHost.empty()) {
            QvProxyConfig proxy;
            proxy.host = config.proxyHost;
            proxy.port = config.proxyPort;
            proxy.user = config.proxyUser;
            proxy.password = config.proxyPassword;
            networkManager->setProxy(proxy);
        }
    }
    return networkManager;
}

// terminalPool, hubToolTask and memoryTool have to be in place before this is called, as the tools
// take them in their constructors or are returned directly. Memory is the one built-in name that
// gives an existing object instead of a new one.
QvAgentTool* QvAgentCliTask::newTool(const std::string& name)
{
    if (name == "terminal_run")
        return new QvTerminalRunTool(terminalPool.get());
    if (name == "terminal_cancel")
        return new QvTerminalCancelTool(terminalPool.get());
    if (name == "read_file")
        return new QvReadFileTool();
    if (name == "write_file")
        return new QvWriteFileTool();
    if (name == "append_file")
        return new QvAppendFileTool();
    if (name == "modify_file")
        return new QvModifyFileTool();
    if (name == "file_sync")
        return new QvFileSyncTool(hubToolTask);
    if (name == "search_file")
        return new QvSearchFileTool();
    if (name == "search_context")
        return new QvSearchContextTool();
    if (name == "get_datetime")
        return new QvGetDateTimeTool();
    if (name == "web_search") {
        auto* search = new QvWebSearchTool();
        if (!config.searchUrl.empty())
            search->setSearchUrlTemplate(config.searchUrl);
        search->setNetworkAccessManager(network());
        return search;
    }
    if (name == "web_fetch") {
        auto* fetch = new QvWebFetchTool();
        fetch->setNetworkAccessManager(network());
        return fetch;
    }
    if (name == "memory")
        return memoryTool;
    if (name == "remote_ssh" || name == "node_file") {
        // The lookup may run after the host is gone, so it tests the guard and gives null instead
        // of using the bare owner pointer.
        QvObjectPointer hostGuard = host ? host->guardPointer() : QvObjectPointer();
        QvAgentCli* owner = host;
        const QvNodeLookup lookup = [hostGuard, owner](const std::string& node) -> QvNodeLink* {
            return hostGuard ? owner->nodeLink(node) : nullptr;
        };
        if (name == "remote_ssh")
            return new QvRemoteSshTool(lookup, nodeListText(config), ownerName);
        return new QvNodeFileTool(lookup, nodeListText(config), config.rootDir);
    }
    return qvCreateCliExtraTool(name, this);
}

void QvAgentCliTask::setupAgent()
{
    // The hub tools hold this one object for the link, the root and the ids. runTask writes the
    // channel and task id into it for each request, so tools made here see the new ids without
    // being rebuilt.
    hubToolTask = std::make_shared<QvHubToolTask>();
    QvObjectPointer hostGuard = host ? host->guardPointer() : QvObjectPointer();
    QvAgentCli* owner = host;
    hubToolTask->hubLink = [hostGuard, owner]() -> QvHubLink* { return hostGuard ? owner->hubLink : nullptr; };
    hubToolTask->rootDir = config.rootDir;
    terminalPool = std::make_unique<QvTerminalPool>(kTerminalsPerTask);
    terminalPool->setConfig(*toolHost.toolTerminalConfig());
    // Zero or less leaves the pool's own recycle time in place; a setting of 5 becomes 5000 ms.
    if (config.recycleSec > 0)
        terminalPool->setRecycleMs(config.recycleSec * 1000);
    // The memory block of the prompt reads through the memory tool, also when the model is not offered it.
    if (config.memoryEnabled) {
        memoryTool = new QvMemoryTool();
        memoryTool->setup(qvCliMemoryDir(config), qvCliMemoryFilePath(config), config.memoryMaxBytes);
    }
    // The restriction is asked before the tool is built, so a refused name creates no object. A
    // tool that passes goes both to the agent and to the tools list, which the destructor reads to
    // decide about the memory tool.
    for (const std::string& name : qvCliToolNames(config, host && host->worker)) {
        if (!toolAllowed(name))
            continue;
        QvAgentTool* tool = newTool(name);
        if (!tool) {
            qvWarning() << "额外工具未注册, 已跳过:" << name;
            continue;
        }
        if (auto* code = dynamic_cast<QvCodeTool*>(tool))
            code->setHost(&toolHost);
        agent->addTool(tool);
        tools.push_back(tool);
    }
}

// Called for each request with a channel id, so it has to bear repeats: a tool the agent already
// has under that name is deleted rather than added twice. The tools are built first because their
// names come from their own definitions.
void QvAgentCliTask::attachGroupTools()
{
    const std::vector<QvAgentTool*> groupTools = {new QvGroupInfoTool(hubToolTask), new QvBotCallTool(hubToolTask)};
    for (QvAgentTool* tool : groupTools) {
        const std::string name = tool->toolDefine().name;
        if ((config.toolsRestricted && !contains(config.tools, name)) || agent->tool(name)) {
            delete tool;
            continue;
        }
        agent->addTool(tool);
        tools.push_back(tool);
    }
}

// ---- The run ----

std::string QvAgentCliTask::extractUserText(const Json::Value& request)
{
    // Texts of the user messages are joined with nothing between them, so "ab" and "c" become
    // "abc"; other roles are passed over. Only when this gives no text is prompt tried, and after
    // it text.
    if (request.isObject() && request["messages"].isArray()) {
        std::string text;
        for (const Json::Value& message : request["messages"]) {
            if (!isUserMessage(message))
                continue;
            const Json::Value& content = message["content"];
            if (content.isString()) {
                text += content.asString();
                continue;
            }
            if (!content.isArray())
                continue;
            for (const Json::Value& part : content) {
                if (part.isString())
                    text += part.asString();
                else if (part.isObject() && part["type"].isString() && part["type"].asString() == "text"
                    && part["text"].isString())
                    text += part["text"].asString();
            }
        }
        if (!text.empty())
            return text;
    }
    if (request.isObject() && request["prompt"].isString())
        return request["prompt"].asString();
    if (request.isObject() && request["text"].isString())
        return request["text"].asString();
    return std::string();
}

std::vector<std::string> QvAgentCliTask::extractImages(const Json::Value& request, std::string& error)
{
    // Images from the images key come first and those inside user messages after them. The limits
    // on number and total size below count both sources together.
    std::vector<Json::Value> candidates;
    if (request.isObject()) {
        const Json::Value& images = request["images"];
        if (images.isArray())
            for (const Json::Value& v : images)
                candidates.push_back(v);
        else if (images.isString())
            candidates.push_back(images);
        if (request["messages"].isArray())
            for (const Json::Value& message : request["messages"]) {
                if (!isUserMessage(message) || !message["content"].isArray())
                    continue;
                for (const Json::Value& part : message["content"]) {
                    if (!part.isObject() || !part["type"].isString() || part["type"].asString() != "image_url")
                        continue;
                    // The part holds either the URL itself or an object with a url key. An object
                    // without a usable one adds an empty text, which the loop below skips without
                    // an error.
                    const Json::Value& url = part["image_url"];
                    if (url.isString())
                        candidates.push_back(url);
                    else if (url.isObject())
                        candidates.push_back(url["url"].isString() ? url["url"] : Json::Value(""));
                }
            }
    }
    std::vector<std::string> accepted;
    size_t total = 0;
    bool failed = false;
    // Keeps only the first error. Later candidates are still checked, but runTask refuses the
    // whole request once an error is set, so the images accepted here are then not used.
    const auto fail = [&](const std::string& text) {
        if (!failed)
            error = text;
        failed = true;
    };
    for (const Json::Value& value : candidates) {
        if (!value.isString() || value.asString().empty())
            continue;
        const std::string url = value.asString();
        if (url.size() > size_t(kMaxImageBytes)) {
            fail("单张图片过大(超过 " + std::to_string(kMaxImageBytes) + " 字符)");
            continue;
        }
        if (total + url.size() > size_t(kMaxImagesBytes)) {
            fail("图片合计过大(超过 " + std::to_string(kMaxImagesBytes) + " 字符)");
            continue;
        }
        // Only the start is compared, and in lower case, so DATA: and HTTPS: pass as well.
        if (str_toLower(url.substr(0, 5)) != "data:" && str_toLower(url.substr(0, 4)) != "http") {
            fail("images 只接受 data: URL 或 http(s) 链接");
            continue;
        }
        if (accepted.size() >= size_t(kMaxImages)) {
            fail("图片数量过多(超过 " + std::to_string(kMaxImages) + " 张)");
            continue;
        }
        accepted.push_back(url);
        total += url.size();
    }
    return accepted;
}

void QvAgentCliTask::runTask(const Json::Value& request, Respond respond)
{
    // Like the other refusals in this method, the answer has an error but no status, which is what
    // onHubTaskSubmit goes by when it restores the earlier task id.
    if (busy.load()) {
        Json::Value refusal(Json::objectValue);
        refusal["error"] = "a task is already running";
        if (respond)
            respond(refusal);
        return;
    }
    // Only for use before respond is moved into respondCallback further down. After that an answer
    // has to go through respondTask.
    const auto refuse = [&](Json::Value answer) {
        if (respond)
            respond(answer);
    };
    channelId = qvJsonText(request, "channelId");
    hubToolTask->channelId = channelId;
    hubToolTask->taskId = taskId;
    if (!channelId.empty())
        attachGroupTools();
    const Json::Value botConfig = request.isObject() ? request["botConfig"] : Json::Value();
    botDescription = botConfig.isObject() ? qvJsonText(botConfig, "description") : std::string();
    if (!botDescription.empty()) {
        const std::string prompt = buildSystemPrompt();
        agent->setSystemPrompt(prompt);
        systemPromptLength = int32_t(prompt.size());
    }
    // No task starts while MCP connections are still pending. The answer names those that are
    // neither ready nor have left a message; if there are none to name, it gives the number of
    // pending connections instead.
    if (host && !host->mcpReady) {
        std::vector<std::string> names;
        for (const QvCliMcpState& state : host->mcpStates)
            if (!state.ready && state.message.empty())
                names.push_back(state.name);
        std::string list;
        for (size_t i = 0; i < names.size(); ++i)
            list += (i ? ", " : "") + names[i];
        if (list.empty())
            list = std::to_string(host->mcpPending) + " 个连接";
        Json::Value answer(Json::objectValue);
        answer["error"] = "MCP 初始化中(" + list + "), 稍后再提交 —— 连不上也没关系, 全部有结果后就会放行";
        answer["mcp_pending"] = host->mcpPending;
        refuse(answer);
        return;
    }
    // Only a task with a server id reports its prompt, skills and tools. The group tools and the
    // bot description are already applied here, so the event shows what this run will use.
    if (host && host->hubLink && !taskId.empty()) {
        Json::Value data(Json::objectValue);
        data["text"] = agent->dumpSystemPrompt();
        data["skills"] = Json::Value(Json::arrayValue);
        for (const std::string& name : agent->skillNames()) {
            Json::Value skill(Json::objectValue);
            skill["name"] = name;
            if (SkillDefine* known = agent->skill(name))
                skill["tips"] = known->description;
            data["skills"].append(skill);
        }
        data["tools"] = Json::Value(Json::arrayValue);
        for (const std::string& name : agent->toolNames()) {
            Json::Value tool(Json::objectValue);
            tool["name"] = name;
            if (QvAgentTool* known = agent->tool(name))
                tool["description"] = known->toolDefine().description;
            data["tools"].append(tool);
        }
        host->hubLink->sendTaskEvent(taskId, "system_prompt", data);
    }
    std::string imageError;
    const std::vector<std::string> images = extractImages(request, imageError);
    if (!imageError.empty()) {
        Json::Value answer(Json::objectValue);
        answer["error"] = imageError;
        refuse(answer);
        return;
    }
    const std::string userText = extractUserText(request);
    compressOnly = boolOf(request, "compress_only", false);
    // Images alone are enough for a run, and a compress-only request needs neither text nor
    // images.
    if (userText.empty() && images.empty() && !compressOnly) {
        Json::Value answer(Json::objectValue);
        answer["error"] = "no prompt found (need 'prompt' / 'messages', or 'images')";
        refuse(answer);
        return;
    }
    const std::string memoryBlock = boolOf(request, "use_memory", true) ? buildMemoryBlock() : std::string();
    verifyCmd = deriveVerifyCmd(qvJsonText(request, "verify_script"), qvJsonText(request, "verify_cmd"));
    int value = 0;
    // A timeout of 0 or less becomes 60000, whether it came from the request or the configuration.
    // A null in the request reads as 0 and ends up there too.
    verifyTimeoutMs = intOf(request, "verify_timeout", value) ? value : config.verifyTimeoutMs;
    if (verifyTimeoutMs <= 0)
        verifyTimeoutMs = 60000;
    // A request may tighten the configuration's limits, never loosen them: a failing endpoint is
    // retried only as often, and no faster, than the configuration allows.
    const int verifyLimit = config.verifyMaxRounds > 0 ? config.verifyMaxRounds : 30;
    // value is shared by these reads, and a failed intOf leaves the previous key's number in it,
    // so the result is tested before value is used. With a limit of 10, a request of 50 gives 10
    // and 3 gives 3, while 0 or less counts as not given.
    maxVerifyRounds = intOf(request, "max_verify_rounds", value) && value > 0 ? value : verifyLimit;
    maxVerifyRounds = std::min(maxVerifyRounds, verifyLimit);
    // Unlike the verify rounds, 0 is a valid choice here. With a limit of 5, a request of 9 gives
    // 5, 0 gives 0 and -1 gives 0; a missing key gives the limit itself.
    const auto capped = [&](const char* key, int limit) {
        limit = std::max(0, limit);
        return intOf(request, key, value) ? std::clamp(value, 0, limit) : limit;
    };
    maxRetries = capped("max_retries", config.maxRetries);
    maxFixRetries = capped("max_fix_retries", config.maxFixRetries);
    // For the delay the configuration is the lower bound: with 2000 configured, a request of 500
    // becomes 2000 and one of 5000 stays.
    const int minDelayMs = std::max(0, config.retryDelayMs);
    retryDelayMs = intOf(request, "retry_delay_ms", value) ? std::max(value, minDelayMs) : minDelayMs;
    // The request is accepted from here on. What follows clears the traces of the last run, since
    // the same object and agent can serve several requests.
    respondCallback = std::move(respond);
    loopRunning = true;
    verifyRound = 0;
    replyText.clear();
    lastVerifyOutput.clear();
    thinkText.clear();
    thinkLogged = false;
    promptText = userText;
    toolSnaps.clear();
    busy.store(true);
    errorSeen.store(false);
    // An interrupt switches tool calls off on this same agent, so a new run has to switch them on
    // again.
    agent->setToolCallsEnabled(true, std::string());
    interrupted = false;
    lastError.clear();
    lastErrorKind = 0;
    transientRetries = 0;
    fixRetries = 0;
    lastVerifySignature.clear();
    // Gives this run a number of its own, so that a retry or verify run left over from an earlier
    // one is out of date.
    ++runGen;
    sameOutputStreak = 0;
    skipFinishSeq = 0;
    queuedInput.clear();
    // The given history is loaded only if fromJson accepts it. Otherwise the run goes on with
    // whatever the agent already holds.
    if (request.isObject() && request["context"].isObject()) {
        LLMContext context;
        if (context.fromJson(request["context"])) {
            agent->loadContext(context);
            agentLog("续会话: 载入历史 " + std::to_string(context.history.size()) + " 条");
        }
    }
    Json::Value start(Json::objectValue);
    start["verify_cmd"] = verifyCmd;
    start["max_rounds"] = maxVerifyRounds;
    start["max_retries"] = maxRetries;
    start["max_fix_retries"] = maxFixRetries;
    start["memory_bytes"] = int(memoryBlock.size());
    start["images"] = int(images.size());
    pushEvent("task_start", start);
    // When compressHistory returns true the run stays open and is answered later. With no history,
    // or when it returns false, there is nothing to wait for and the task answers success at once.
    if (compressOnly) {
        if (!agent->context().history.empty()) {
            agentLog(logTextLine("compress_only", "active"));
            if (agent->compressHistory())
                return;
        }
        compressOnly = false;
        // The answer has to go before endLoop, which drops respondCallback.
        respondTask("success", 0, std::string(), std::string(), std::string());
        endLoop();
        return;
    }
    // The history entry gets the user's text alone, while the agent's request has the memory block
    // in front of it.
    pushHistory(userText, verifyCmd);
    agentLog(logTextLine("input", memoryBlock + userText));
    if (images.empty())
        agent->request(memoryBlock + userText);
    else
        agent->request(memoryBlock + userText, images);
}

// False means that no run is there to take the text, and the host then reports a miss. A running
// agent gets it directly. Between turns, for instance during a verify run, it waits in queuedInput
// until sendTurn adds it or respondTask gives it back.
bool QvAgentCliTask::addInput(const std::string& text)
{
    if (!agent || !loopRunning)
        return false;
    if (agent->state() == QvAgent::Running) {
        agent->addPendingRequest(text);
        return true;
    }
    queuedInput.push_back(text);
    return true;
}

// Adds the waiting input to the next message, each piece after a blank line, so text "A" with "b"
// and "c" waiting goes out as one message of three paragraphs. The list is cleared so that nothing
// is sent twice.
void QvAgentCliTask::sendTurn(const std::string& text)
{
    std::string message = text;
    for (const std::string& input : queuedInput)
        message += "\n\n" + input;
    queuedInput.clear();
    replyBroken = true;
    agent->request(message);
}

// ---- The end of a request ----

Json::Value QvAgentCliTask::usageJson() const
{
    // Null stands for no agent. respondTask keeps the null in the result but takes the key out of
    // the event.
    if (!agent)
        return Json::Value();
    Json::Value usage = agent->context().usage.toJson();
    usage["context_tokens"] = agent->windowTokens();
    return usage;
}

void QvAgentCliTask::respondTask(const std::string& status, int rounds, const std::string& reply,
    const std::string& verifyOutput, const std::string& error)
{
    Json::Value result(Json::objectValue);
    result["status"] = status;
    result["verify_rounds"] = rounds;
    result["retries"] = transientRetries + fixRetries;
    result["retries_transient"] = transientRetries;
    result["retries_fix"] = fixRetries;
    result["agent_reply"] = reply;
    result["last_verify_output"] = verifyOutput;
    result["modelName"] = config.model;
    result["usage"] = usageJson();
    if (!error.empty())
        result["error"] = error;
    if (host) {
        Json::Value event = result;
        if (!agent)
            event.removeMember("usage");
        host->pushEvent("task_end", event);
    }
    lastResult = result;
    resultReady = true;
    // A non-zero skipFinishSeq suppresses the history entry for one answer and is used up by it.
    if (skipFinishSeq != 0)
        skipFinishSeq = 0;
    else
        finishHistory(status, rounds, reply, verifyOutput, error, result["usage"]);
    // Input that no turn took goes back to the server rather than being lost.
    const std::vector<std::string> missed = std::move(queuedInput);
    queuedInput.clear();
    if (host)
        for (const std::string& text : missed)
            host->reportInputMiss(taskId, text);
    // The callback is moved to a local and the member cleared before the call, so the answer goes
    // out once even if the callback leads back into this task.
    if (respondCallback) {
        Respond callback = std::move(respondCallback);
        respondCallback = nullptr;
        callback(result);
    }
}

void QvAgentCliTask::onLoopFinished()
{
    // An interrupted run ends as a success with the reply it has. Neither the verify command nor
    // an error seen on the way changes that.
    if (interrupted) {
        agentLog(logTextLine("interrupt_done", "finish"));
        interrupted = false;
        respondTask("success", verifyRound, replyText, std::string(), std::string());
        endLoop();
        return;
    }
    if (!verifyCmd.empty()) {
        // Without an error the verify result goes to onVerifyDone, which decides how the run
        // continues.
        if (!errorSeen.load()) {
            runVerifyAsync(verifyCmd, verifyTimeoutMs, config.rootDir,
                [this](int exitCode, const std::string& output) { onVerifyDone(exitCode, output); });
            return;
        }
        // After an error the verify command still has the last word: exit code 0 makes the task a
        // success although the agent failed, and another code fails it with lastError. The
        // loopRunning test drops a result that comes after a cancel.
        runVerifyAsync(verifyCmd, verifyTimeoutMs, config.rootDir, [this](int exitCode, const std::string& output) {
            if (!loopRunning)
                return;
            if (exitCode == 0)
                respondTask("success", verifyRound, replyText, output, std::string());
            else
                respondTask("failed", verifyRound, replyText, output, lastError.empty() ? "agent 执行失败" : lastError);
            endLoop();
        });
        return;
    }
    const bool failed = errorSeen.load();
    // An error with some reply text still counts as success, and respondTask below passes the
    // error along with it. Only an error without any text gives failed.
    const std::string status = !failed || !replyText.empty() ? "success" : "failed";
    // Recognised by the wording of lastError, so changing that text where it is raised would stop
    // this event.
    if (failed && lastError.find("历史压缩请求失败") != std::string::npos) {
        Json::Value data(Json::objectValue);
        data["text"] = lastError;
        pushEvent("context_failed", data);
    }
    respondTask(status, verifyRound, replyText, std::string(), failed ? lastError : std::string());
    endLoop();
}

// Stops what the run may have left behind: the verify process, the terminals and the runs on
// nodes. The flags go down before onTaskFinished, so the host finds the task idle. cancelLocalTask
// goes on using the object after this call, so the host must not delete it on the spot.
void QvAgentCliTask::endLoop()
{
    killVerify();
    const int killed = terminalPool ? terminalPool->cancelAll() : 0;
    if (killed > 0) {
        Json::Value data(Json::objectValue);
        data["killed"] = killed;
        pushEvent("terminal_cleanup", data);
    }
    if (host)
        host->cancelNodeExec(this);
    loopRunning = false;
    busy.store(false);
    respondCallback = nullptr;
    verifyCmd.clear();
    if (host)
        host->onTaskFinished(this);
}

bool QvAgentCliTask::cancelLocalTask(const std::string& reason)
{
    if (!agent || !loopRunning)
        return false;
    // Keeps cancelTask from starting while the answer goes out and the session is being reset.
    if (host)
        host->cancelling = true;
    // Lowered before the agent is cancelled, so that input or a late verify result arriving
    // meanwhile finds no live run.
    loopRunning = false;
    busy.store(false);
    agent->cancel(reason);
    // The answer reads replyText and hands back queuedInput, and resetSession clears both, so it
    // has to come first.
    respondTask("cancelled", verifyRound, replyText, lastVerifyOutput, reason);
    endLoop();
    resetSession();
    if (host) {
        // The queue is pumped only after the session is clean and the flag is down.
        host->cancelling = false;
        host->pumpQueue();
    }
    return true;
}

void QvAgentCliTask::interruptRun(const std::string& reason)
{
    if (!agent || !loopRunning) {
        agentLog("interruptRun 未命中在跑任务: " + taskId);
        return;
    }
    agent->abortRun();
    agent->setToolCallsEnabled(false, std::string());
    // Read by onLoopFinished, which ends the task after this extra turn instead of going on to the
    // verify command.
    interrupted = true;
    agentLog(logTextLine("interrupt", reason));
    // Where the text streamed so far was cut off: what follows answers the interrupt.
    Json::Value data(Json::objectValue);
    data["reason"] = reason;
    pushEvent("interrupted", data);
    // The interrupt is a turn of its own: a retry or verify run still pending gives way to it.
    ++runGen;
    killVerify();
    // Input that was still waiting goes out in the same message, so the answer to the interrupt
    // can cover it too.
    sendTurn(reason);
}

// Sends no answer: an open callback is simply dropped, so a caller with a request still running
// has to call respondTask first, as cancelLocalTask does. Raising runGen outdates a retry or
// verify run that is still pending.
void QvAgentCliTask::resetSession()
{
    ++runGen;
    killVerify();
    if (agent)
        agent->reset();
    loopRunning = false;
    busy.store(false);
    respondCallback = nullptr;
    replyText.clear();
    thinkText.clear();
    thinkLogged = false;
    errorSeen.store(false);
    lastError.clear();
    lastVerifySignature.clear();
    sameOutputStreak = 0;
    toolSnaps.clear();
    queuedInput.clear();
}
