/*
 * Drives a conversation with a chat-completions endpoint and the tools the model calls.
 * Submissions wait in queues until llmLoop turns them into history entries and posts the whole
 * history; the reply is gathered into one response, which finalizeResponse either files as the
 * answer or splits into tool calls. Tool answers fill a pending round, and a later pass files that
 * round and asks the model again. Runs end in llmEnd, which raises m_runEpoch. Slots and tools can
 * end a run from inside a call, so code that emits or calls out compares the epoch afterwards and
 * stops when it has changed.
 */
#include "QvAgent/QvAgent.h"

#include "QvAgent/QvMcpClient.h"
#include "QvAgent/QvReadSkillTool.h"
#include "QvCore/QvDateTime.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvTimer.h"
#include "QvJson/QvJsonParse.h"
#include "QvNet/QvNetworkAccessManager.h"
#include "QvNet/QvNetworkReply.h"
#include "QvNet/QvNetworkRequest.h"
#include "QvNet/QvUrl.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <set>

QV_META_DEFINE(QvAgent, QvObject);

namespace {

// Indexed by the numeric value of AgentError in agentErrorName, so the order of the entries
// matters; a value past the end gets the first name.
const char* const kAgentErrorNames[] = {
    "none", "none", "connect", "http", "timeout", "tool", "cancel", "maxRound", "maxToken", "loop", "custom"};
// Stands in when the work directory has no system.md or the file is empty.
const char* const kDefaultSystemPrompt = "你是一个人助理,请友好的回答问题,并协助用户完成任务.";
// Sent as the last user message, after the full history, when the history is to be compressed.
const char* const kSummaryPrompt =
    "请基于以上背景，协助用户总结之前的所有任务、完成情况，以及最近的请求，整理成一段可作为下一轮输入的摘要。"
    "不要调用工具，不要编造信息，只输出摘要本身，不要输出任何解释或多余文字。开始总结";
constexpr size_t kQuotedBytes = 500;
// Ten minutes, used for the summary request in place of the configured network timeout.
constexpr int kCompressTimeoutMs = 600000;
// How far past the calls so far a streamed fragment's index may reach.
constexpr int kToolCallIndexSlack = 64;
// Bytes a scan for an event end keeps unscanned at the end of the text: a delimiter cut there.
constexpr size_t kDelimiterOverlap = 3;

int64_t nowMs() { return QvDateTime::currentMSecsSinceEpoch(); }

// Copies by length, so zero bytes inside the data do not cut the text short.
std::string bytesText(const QvByteArray& bytes) { return std::string(bytes.constData(), size_t(bytes.size())); }

std::string compactText(const Json::Value& value)
{
    // FastWriter ends its output with a newline, which would otherwise land in the middle of the
    // messages this text is built into.
    std::string text = Json::FastWriter().write(value);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The text of a member as the library converts it; an object or array as its JSON text, so
// that an error object of an unexpected shape still says something.
std::string memberText(const Json::Value& value)
{
    // A missing member reads as null, which converts to an empty string, so errorText can ask for
    // members without testing for them first.
    return value.isConvertibleTo(Json::stringValue) ? value.asString() : compactText(value);
}

// A quoted payload or body: its first 500 bytes and a mark when it was longer.
std::string cutText(const std::string& text)
{
    // The limit is inclusive: 500 bytes are quoted whole, 501 become the first 500 and the mark.
    return text.size() > kQuotedBytes ? text.substr(0, kQuotedBytes) + "...(truncated)" : text;
}

bool parseJson(const std::string& text, Json::Value& out, std::string& errors)
{
    return qvJsonParse(text, out, &errors);
}

// What an endpoint says in its "error" member; `whole` stands in for an empty message.
std::string errorText(const Json::Value& error, const std::string& whole)
{
    std::string code;
    std::string type;
    std::string message;
    if (error.isObject()) {
        code = memberText(error["code"]);
        type = memberText(error["type"]);
        message = memberText(error["message"]);
    } else {
        // Some endpoints give the error as a bare string instead of an object.
        message = memberText(error);
    }
    if (message.empty())
        message = whole;
    // For {"message":"bad key","code":401} the type is empty and the result is "bad key (code=401,
    // type=)"; with neither code nor type the message stands alone.
    if (!code.empty() || !type.empty())
        message += " (code=" + code + ", type=" + type + ")";
    return message;
}

// Joins the two places where an endpoint reports its numbers. With only "timings" present the null
// usage becomes an object holding just that member; with neither it stays null, which is why
// callers test isObject.
Json::Value extractUsageJson(const Json::Value& reply)
{
    Json::Value usage = reply["usage"];
    if (reply["timings"].isObject())
        usage["timings"] = reply["timings"];
    return usage;
}

std::string extractThinking(const Json::Value& message)
{
    // Endpoints differ in the name of this member; the first one with text wins, and a null or
    // empty one lets the next be tried.
    for (const char* key : {"reasoning_content", "thinking", "reasoning"}) {
        if (!message.isMember(key))
            continue;
        std::string text = message[key].asString();
        if (!text.empty())
            return text;
    }
    return {};
}

// The end of the first server-sent event at or after `from`: a blank line in any of the three
// line-end conventions, found in one pass. npos when the text holds no complete event yet.
size_t findEventEnd(std::string_view text, size_t from, size_t* delimiterLength)
{
    // Stops one short of the end because a delimiter needs at least two characters. For "data:
    // x\n\ndata" from 0 the result is 7 with a delimiter length of 2.
    for (size_t at = from; at + 1 < text.size(); ++at) {
        const char c = text[at];
        if (c == '\n' && text[at + 1] == '\n') {
            *delimiterLength = 2;
            return at;
        }
        if (c != '\r')
            continue;
        if (text[at + 1] == '\r') {
            *delimiterLength = 2;
            return at;
        }
        // The comparison is clipped at the end of the text, so a cut "\r\n\r" does not match and
        // the event stays open until the missing newline arrives.
        if (text.compare(at, 4, "\r\n\r\n") == 0) {
            *delimiterLength = 4;
            return at;
        }
    }
    return std::string::npos;
}

// Drops trailing system entries and a trailing tool round whose calls are not all answered.
void trimIncompleteHistory(LLMContext& context)
{
    auto& history = context.history;
    while (!history.empty()) {
        // Each removal can expose another entry that must go. With a user entry, a round of two
        // calls with one result and a system entry, the system entry goes first, then the round,
        // and the user entry stops the loop.
        const LLMHistory& last = *history.back();
        const bool unfinishedRound = last.role == LLMHistory::Assistant && !last.toolCalls.empty()
            && last.toolResults.size() != last.toolCalls.size();
        if (last.role != LLMHistory::System && !unfinishedRound)
            break;
        history.pop_back();
    }
}

// The media type of Base64 image data, from the magic of its first bytes.
std::string imageMediaType(const std::string& base64)
{
    // Sixteen Base64 characters decode to twelve bytes, exactly what the longest test below needs:
    // "RIFF" at 0 and "WEBP" at 8 to 11.
    std::string head = base64.substr(0, 16);
    while (!head.empty() && (head.back() == ' ' || head.back() == '\r' || head.back() == '\n'))
        head.pop_back();
    const QvByteArray decoded = QvByteArray::fromBase64(QvByteArray(head.data(), int(head.size())));
    const std::string d = bytesText(decoded);
    if (d.size() >= 3 && d.compare(0, 2, "\xFF\xD8") == 0)
        return "image/jpeg";
    if (d.size() >= 6 && d.compare(0, 3, "GIF") == 0)
        return "image/gif";
    if (d.size() >= 12 && d.compare(0, 4, "RIFF") == 0 && d.compare(8, 4, "WEBP") == 0)
        return "image/webp";
    if (d.size() >= 2 && d.compare(0, 2, "BM") == 0)
        return "image/bmp";
    // PNG is also the answer for data that matches none of the tests or does not decode.
    return "image/png";
}

} // namespace

// Runs a step that may throw, such as a JSON conversion of a value with an unexpected type, and
// turns the exception into the end of the run. When the epoch has changed, the run that threw is
// already over, so the exception is dropped instead of being charged to the next one.
template <typename Step>
void QvAgent::guarded(Step step)
{
    const uint64_t epoch = m_runEpoch;
    try {
        step();
    } catch (const std::exception& e) {
        if (epoch == m_runEpoch)
            llmError(AgentError::Internal, std::string("内部错误:") + e.what());
    }
}

QvAgent::QvAgent(QvObject* parent)
    : QvObject(parent), m_readSkillTool(new ReadSkillTool), m_manager(new QvNetworkAccessManager(this))
{
    // The agent owns this tool, but it is not put into m_tools; getTool and buildTools bring it in
    // when there are skills.
    m_readSkillTool->setParent(this);
    m_readSkillTool->setSkills(&m_skills);
    connect(&m_readSkillTool->sigResult, this, &QvAgent::onToolSignalResult);
    reset();
}

// Cancels running tools and closes open replies without emitting sigFinished.
QvAgent::~QvAgent() { abortRun(); }

bool QvAgent::init(QvAgentConfig config)
{
    // Tested before anything is assigned, so a refused configuration leaves the present one in
    // force.
    if (config.contextWindow < 4000) {
        qvWarning() << "QvAgentConfig 上下文窗口太小, 至少需要4000";
        return false;
    }
    m_config = std::move(config);
    m_toolLoopDetector.config = m_config.loop;
    m_textLoopDetector.config = m_config.loop;
    // An unreadable file and an empty one both come back as empty text; neither makes init fail.
    std::string prompt = readFile(m_config.workDir + "/system.md");
    if (prompt.empty()) {
        m_systemPrompt = kDefaultSystemPrompt;
    } else {
        // dumpSystemPrompt appends the skill summary directly to this text, so the newline makes
        // the summary start on its own line.
        if (prompt.back() != '\n')
            prompt += "\n";
        m_systemPrompt = prompt;
    }
    loadSkillsFromDir(m_config.workDir + "/.qvagent/skills");
    for (const std::string& dir : m_config.skillDirs)
        loadSkillsFromDir(dir);
    return true;
}

void QvAgent::setStreamEnabled(bool enabled)
{
    // The flag is read when a request is posted and again when its reply finishes. Changing it in
    // between would make onLLMRequest read a streamed reply as a whole body, or the reverse.
    QV_ASSERT_X(!m_isActive, "!m_isActive");
    m_streamEnabled = enabled;
}

void QvAgent::setSystemPrompt(std::string prompt)
{
    if (rejectWhileActive("system prompt"))
        return;
    m_systemPrompt = std::move(prompt);
}

// The text buildContext sends as the system message, put together anew for each request.
std::string QvAgent::dumpSystemPrompt() { return m_systemPrompt + buildSkillSummary(); }

std::string QvAgent::readFile(const std::string& path)
{
    QvFile file;
    if (!file.open(path, "rt"))
        return {};
    return bytesText(file.readAll());
}

// Takes ownership of a tool that has no parent yet. Names are not compared here, and lookup
// returns the first match, so the order of registration decides between equal names.
void QvAgent::addTool(QvAgentTool* tool)
{
    if (rejectWhileActive("tool"))
        return;
    QV_ASSERT_X(tool->parent() == nullptr, "tool->parent() == nullptr");
    tool->setParent(this);
    connectTool(tool);
    m_tools.push_back(tool);
}

// Used for the agent's own tools and for those of MCP clients. Listening to destroyed is what
// keeps the raw pointers in m_tools, the MCP entries and m_runningCalls from outliving their
// tools.
void QvAgent::connectTool(QvAgentTool* tool)
{
    connect(&tool->sigResult, this, &QvAgent::onToolSignalResult);
    connect(&tool->destroyed, this, &QvAgent::onToolDestroyed);
}

bool QvAgent::removeTool(const std::string& name)
{
    if (rejectWhileActive("tool"))
        return false;
    auto it = std::find_if(m_tools.begin(), m_tools.end(), [&](QvAgentTool* t) { return t->toolName() == name; });
    if (it == m_tools.end())
        return false;
    QvAgentTool* removed = *it;
    // Taken out of the list before the deferred deletion, so the tool can no longer be looked up
    // or offered while it waits to be deleted.
    m_tools.erase(it);
    // An MCP client's tool stays its client's.
    if (removed->parent() == this)
        removed->deleteLater();
    return true;
}

QvAgentTool* QvAgent::tool(const std::string& name) const
{
    for (QvAgentTool* t : m_tools)
        if (t->toolName() == name)
            return t;
    return nullptr;
}

// The lookup used for the model's calls: unlike tool(), it also finds the built-in read_skill tool
// once a skill is loaded. A registered tool of that name takes precedence.
QvAgentTool* QvAgent::getTool(const std::string& name)
{
    if (QvAgentTool* found = tool(name))
        return found;
    return !m_skills.empty() && name == "read_skill" ? m_readSkillTool : nullptr;
}

std::vector<std::string> QvAgent::toolNames() const
{
    std::vector<std::string> names;
    for (QvAgentTool* t : m_tools)
        names.push_back(t->toolName());
    return names;
}

Json::Value QvAgent::buildTools() const
{
    Json::Value tools(Json::arrayValue);
    const auto add = [&tools](const QvAgentTool* t) {
        Json::Value item(Json::objectValue);
        item["type"] = "function";
        item["function"] = t->toolDefine().toJson();
        tools.append(item);
    };
    // The built-in tool comes first and the others follow in order of registration, so the list is
    // the same from request to request while the tools stay unchanged.
    if (!m_skills.empty())
        add(m_readSkillTool);
    for (QvAgentTool* t : m_tools)
        add(t);
    return tools;
}

std::string QvAgent::dumpToolsPrompt()
{
    std::string text;
    // Walks m_tools only, so the built-in read_skill tool does not appear in this text.
    for (QvAgentTool* t : m_tools)
        text += t->toolName() + ": " + t->toolDefine().description + "\n";
    return text;
}

QvResult<SkillDefine> QvAgent::loadSkill(const std::string& defaultName, const std::string& path)
{
    return QvAgentSkills::loadSkill(defaultName, path);
}

void QvAgent::loadSkillsFromDir(const std::string& dir) { m_skills.loadFromDir(dir); }

void QvAgent::addSkill(const SkillDefine& skill)
{
    if (rejectWhileActive("skill"))
        return;
    m_skills.add(skill);
}

SkillDefine* QvAgent::skill(const std::string& name) { return m_skills.find(name); }

std::vector<std::string> QvAgent::skillNames() const { return m_skills.names(); }

std::string QvAgent::buildSkillSummary() const { return m_skills.buildSummary(); }

void QvAgent::addMcp(QvMcpClient* client)
{
    if (rejectWhileActive("mcp tool"))
        return;
    // Only a warning: the client is registered all the same, with whatever tools it lists at this
    // moment. The list is read once, so tools it gains later are not picked up here.
    if (!client->isReady())
        qvWarning() << "QvMcpClient 尚未就绪(连接与工具列表未完成), 没有远端工具可登记:"
                    << " 请先 startXxx() 并等待 sigReady 后再 addMcp";
    connect(&client->destroyed, this, &QvAgent::onMcpDestroyed);
    McpEntry entry;
    entry.client = client;
    for (QvAgentTool* t : client->tools()) {
        // Asks getTool rather than tool(), so a remote tool named read_skill also counts as a
        // conflict when skills are loaded.
        if (getTool(t->toolName())) {
            qvWarning().noquote() << "mcp tool name conflict, skipped:" << t->toolName();
            continue;
        }
        // The tool's parent is left alone: it still belongs to the client, which is what
        // removeTool looks at before deleting.
        connectTool(t);
        m_tools.push_back(t);
        entry.tools.push_back(t);
    }
    m_mcpClients.push_back(std::move(entry));
}

void QvAgent::onMcpDestroyed(QvObject* object)
{
    // The destroyed client is only compared by address. A call still running on one of its tools
    // is settled in onToolDestroyed, when that tool itself goes.
    auto entry =
        std::find_if(m_mcpClients.begin(), m_mcpClients.end(), [&](const McpEntry& e) { return e.client == object; });
    if (entry == m_mcpClients.end())
        return;
    for (QvAgentTool* t : entry->tools) {
        // A tool taken out with removeTool is still listed in the entry, so not finding it in
        // m_tools is normal.
        auto it = std::find(m_tools.begin(), m_tools.end(), t);
        if (it != m_tools.end())
            m_tools.erase(it);
    }
    m_mcpClients.erase(entry);
}

void QvAgent::onToolDestroyed(QvObject* object)
{
    // Only compared: the tool is past its own destructor.
    auto isGone = [object](QvAgentTool* t) { return static_cast<QvObject*>(t) == object; };
    std::erase_if(m_tools, isGone);
    for (McpEntry& entry : m_mcpClients)
        std::erase_if(entry.tools, isGone);
    for (auto& [id, running] : m_runningCalls) {
        if (!running || !isGone(running))
            continue;
        // The entry stays with a null tool instead of being erased: llmLoop sends no request while
        // the map has entries, so the model is not asked before this call has its answer.
        running = nullptr;
        auto pending = m_pendingCalls.find(id);
        // The name is read now because the pending entry may be gone by the time the timer fires.
        const std::string name = pending == m_pendingCalls.end() ? std::string() : pending->second.name;
        // Answered from the loop: the tool may be going away in the middle of anyone's code.
        QvTimer::singleShot(0, this, [this, id = id, name] {
            // By then the run may have ended or the call been answered, so only an entry still
            // marked null gets the failure result.
            auto call = m_runningCalls.find(id);
            if (call != m_runningCalls.end() && !call->second)
                onToolCallResult(ToolCallResult(id, false, "工具已不存在:" + name));
        });
    }
}

void QvAgent::loadContext(const LLMContext& context)
{
    // Copies pointers, so the entries are shared with the caller's context; trimming shortens only
    // this list.
    m_context.history = context.history;
    trimIncompleteHistory(m_context);
    m_context.recalcUsage();
    // New entries must not reuse a loaded id. Loaded ids 3, 7 and 5 give 8 as the next one.
    int64_t largest = 0;
    for (const std::shared_ptr<LLMHistory>& e : m_context.history)
        largest = std::max(largest, e->id);
    // Ids start at 1, as after reset: 0 would mean "not yet numbered".
    m_nextHistoryId = largest + 1;
}

LLMContext QvAgent::saveContext() const
{
    LLMContext saved;
    saved.history = m_context.history;
    // Works on the copy: a round that is still open stays in the live history but is left out of
    // what is saved.
    trimIncompleteHistory(saved);
    saved.recalcUsage();
    return saved;
}

void QvAgent::reset()
{
    QV_ASSERT_X(m_state != Running, "0");
    // A reply can be open here although the state is not Running, because compressHistory posts
    // one without changing the state.
    dropReplies();
    m_nextHistoryId = 1;
    m_round = -1;
    m_state = Inactive;
    m_isActive = false;
    m_inTransaction = false;
    m_batch.clear();
    m_response.reset();
    m_thinking.reset();
    m_error = AgentError::NoError;
    m_errorString.clear();
    m_context.clear();
    m_requests.clear();
    m_pendingRequests.clear();
    m_toolLoopDetector.reset();
    m_textLoopDetector.reset();
    m_pendingCalls.clear();
    m_streamTail.clear();
    m_streamScanned = 0;
    // Makes loop passes that were posted before the reset do nothing when they fire.
    ++m_runEpoch;
}

int QvAgent::windowTokens() const
{
    // Takes the endpoint's own count from the newest entry that has one, so entries added after it
    // are not included. The result is 0 until a reply has reported usage, and 0 passes the limit
    // test in llmLoop.
    for (auto it = m_context.history.rbegin(); it != m_context.history.rend(); ++it)
        if ((*it)->usage.promptTokens > 0)
            return (*it)->usage.promptTokens;
    return 0;
}

const char* QvAgent::agentErrorName(AgentError error)
{
    // The unsigned cast turns a negative value into a large one, so the single comparison covers
    // both ends of the table.
    const unsigned index = unsigned(error);
    return index < std::size(kAgentErrorNames) ? kAgentErrorNames[index] : kAgentErrorNames[0];
}

bool QvAgent::rejectWhileActive(const char* what) const
{
    // A run that has ended blocks the change as well: llmEnd leaves the state at Ended, and reset
    // is what sets Inactive again.
    if (m_state == Inactive)
        return false;
    qvWarning() << "QvAgent: 修改" << what << "被拒绝: agent 当前不处于 Inactive(已开始或结束过对话),"
                << " 运行期改动会破坏当前会话的 KV 前缀缓存;"
                << " 如需修改请先 init()/clear() 重置状态。";
    return true;
}

bool QvAgent::rejectWhileRunning(const char* what) const
{
    // Within a transaction submissions only collect in m_batch, so they are let through here and
    // the decision is made in commit.
    if (m_inTransaction)
        return false;
    if (!m_isActive && m_state != Running)
        return false;
    qvWarning() << "QvAgent: 提交" << what << "被拒绝: agent 正在运行中(一轮对话尚未结束), 运行期不允许提交;"
                << " 请先 stop() 或等 sigFinished 后再提交。";
    return true;
}

// ---- Submissions ----

std::shared_ptr<QvAgentRequest> QvAgent::makeAgentParam(QvAgentRequest::Type type)
{
    return std::make_shared<QvAgentRequest>(type, m_requestSeq.fetch_add(1));
}

void QvAgent::request(std::string text) { requestWithImages(text, {}); }

void QvAgent::request(const std::string& text, const std::vector<std::string>& images)
{
    requestWithImages(text, images);
}

void QvAgent::request(const std::string& text, const std::string& imageUrl) { requestWithImages(text, {imageUrl}); }

// The bytes are text: a data or http(s) URL, or Base64 without a prefix. Raw image bytes have to
// be encoded by the caller first.
void QvAgent::request(const std::string& text, const QvByteArray& image)
{
    std::string data = bytesText(image);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // Blanks are stripped at both ends so that the prefix tests see the first real character and
    // no newline ends up inside the URL.
    while (!data.empty() && blank(data.back()))
        data.pop_back();
    data.erase(data.begin(), std::find_if_not(data.begin(), data.end(), blank));
    const bool isUrl = data.rfind("data:", 0) == 0 || data.rfind("http://", 0) == 0 || data.rfind("https://", 0) == 0;
    // Bare Base64 is wrapped in a data URL with the detected type, so text starting with
    // iVBORw0KGgo becomes data:image/png;base64,iVBORw0KGgo and so on.
    requestWithImages(text, {isUrl ? data : "data:" + imageMediaType(data) + ";base64," + data});
}

void QvAgent::requestWithImages(const std::string& text, const std::vector<std::string>& images)
{
    if (rejectWhileRunning("user 消息"))
        return;
    // The agent counts as active from the submission on, before any model request has set the
    // state to Running, so a second request outside a transaction is refused until the run ends.
    if (!m_isActive) {
        beginRun();
        m_isActive = true;
        m_round = 0;
    }
    auto r = makeAgentParam(QvAgentRequest::User);
    r->text = text;
    r->images = images;
    pushRequest(r);
}

void QvAgent::addPendingRequest(const std::string& text) { addPendingRequest(text, {}); }

void QvAgent::addPendingRequest(const std::string& text, const std::vector<std::string>& images)
{
    // The counterpart of request(): this one is accepted only while a run is going on, and its
    // text joins that run.
    if (!m_isActive && m_state != Running) {
        qvWarning() << "QvAgent: addPendingRequest 空闲时没有当前轮, 请用 request() 提交";
        return;
    }
    auto r = makeAgentParam(QvAgentRequest::User);
    r->text = text;
    r->images = images;
    m_pendingRequests.push_back(r);
    // With a reply or tool outstanding this pass only moves the text into m_requests.
    // finalizeResponse then finds the queue filled and goes on instead of ending the run.
    llmLoop();
}

void QvAgent::systemRequest(std::string text)
{
    if (rejectWhileRunning("system 消息"))
        return;
    // m_isActive is left as it is. A system message alone still leads to a model request, and the
    // Running state set there is what blocks further submissions.
    if (!m_isActive)
        beginRun();
    auto r = makeAgentParam(QvAgentRequest::System);
    r->systemText = std::move(text);
    pushRequest(r);
}

void QvAgent::beginRun()
{
    // The error of the run before must not swallow the new run's own, raised before its
    // first model request (a full context window).
    if (m_state == Running)
        return;
    m_error = AgentError::NoError;
    m_errorString.clear();
}

void QvAgent::pushRequest(const std::shared_ptr<QvAgentRequest>& request)
{
    if (m_inTransaction) {
        m_batch.push_back(request);
        return;
    }
    m_requests.push_back(request);
    llmLoop();
}

void QvAgent::transaction()
{
    // A batch opened during a run is refused at commit; one opened on an idle agent goes in
    // whole, even though its own user request marks the agent active.
    m_transactionInRun = m_isActive || m_state == Running;
    m_inTransaction = true;
    m_batch.clear();
}

void QvAgent::commit()
{
    // Cleared first, because both rejectWhileRunning and llmLoop return early while a transaction
    // is open.
    m_inTransaction = false;
    // The batch is held locally from here on; if it is refused below, it is dropped.
    std::vector<std::shared_ptr<QvAgentRequest>> batch = std::move(m_batch);
    m_batch.clear();
    if (m_transactionInRun && rejectWhileRunning("事务批次")) {
        // The run held still while the batch was open.
        llmLoop();
        return;
    }
    m_requests.insert(m_requests.end(), batch.begin(), batch.end());
    llmLoop();
}

// ---- The loop ----

void QvAgent::postLoop()
{
    // Runs from the event loop, after the posting code has returned. Posting several times is
    // harmless: a pass that finds a reply open or the queue empty just returns.
    QvTimer::singleShot(0, this, [this, epoch = m_runEpoch] {
        if (epoch == m_runEpoch)
            llmLoop();
    });
}

// One pass: collect what is queued, file a finished tool round, test the context size, turn the
// queue into history entries and post the model request. It may be called at any time, and does
// nothing when there is nothing to send or an answer is still awaited.
void QvAgent::llmLoop()
{
    if (m_inTransaction)
        return;
    // A pass made from inside a pass (a slot of sigHistory submitting) runs after it instead.
    if (m_inLoopPass) {
        postLoop();
        return;
    }
    m_requests.insert(m_requests.end(), m_pendingRequests.begin(), m_pendingRequests.end());
    m_pendingRequests.clear();
    // Whatever is awaited brings its own pass: a finished reply through its handler, a tool answer
    // through postLoop. The queue simply waits until then.
    if (m_requests.empty() || m_llmReply || !m_runningCalls.empty() || m_compressReply)
        return;
    m_inLoopPass = true;
    const uint64_t epoch = m_runEpoch;
    guarded([&] {
        if (m_pendingRound && m_pendingRound->response
            && std::all_of(m_pendingRound->done.begin(), m_pendingRound->done.end(), [](bool d) { return d; })) {
            // Moved out of the member before anything is emitted, so a slot of sigHistory that
            // ends the run or causes another pass does not meet the same round again.
            std::shared_ptr<PendingToolRound> round = std::move(m_pendingRound);
            m_pendingRound.reset();
            // The thinking is filed ahead of the response it led to.
            emitThinkingHistory();
            round->response->toolResults = round->results;
            round->response->at = nowMs();
            pushHistory(round->response);
            m_context.recalcUsage();
            if (epoch != m_runEpoch)
                return;
        }
        const int window = windowTokens();
        // The limit itself is still allowed: with a window of 8000, a last prompt of 8000 tokens
        // passes and 8001 does not.
        if (window > m_config.contextWindow) {
            // The queue has not been touched yet, so the requests stay in m_requests during
            // compression and are sent after the summary by the pass onCompressFinished makes.
            if (m_config.overflowMode == 1)
                startCompressHistory();
            else
                llmError(AgentError::MaxToken, "token out of limit: " + std::to_string(window));
            return;
        }
        // The queue is emptied before the entries are announced, so a request added by a slot of
        // sigHistory lands in the fresh queue and is not lost.
        std::vector<std::shared_ptr<QvAgentRequest>> taken = std::move(m_requests);
        m_requests.clear();
        // Only the first user entry of a history is a ContextStart. Two user requests on an empty
        // history become ContextStart and Message; after compression the summary already counts as
        // the first.
        bool hasUser = std::any_of(m_context.history.begin(), m_context.history.end(),
            [](const std::shared_ptr<LLMHistory>& e) { return e->role == LLMHistory::User; });
        for (const std::shared_ptr<QvAgentRequest>& r : taken) {
            auto entry = std::make_shared<LLMHistory>();
            entry->at = nowMs();
            switch (r->type) {
            case QvAgentRequest::User:
                entry->role = LLMHistory::User;
                entry->kind = hasUser ? LLMHistory::Message : LLMHistory::ContextStart;
                entry->content = r->text;
                entry->images = r->images;
                hasUser = true;
                pushHistory(entry);
                break;
            case QvAgentRequest::System:
                entry->role = LLMHistory::System;
                entry->content = r->systemText;
                pushHistory(entry);
                break;
            // Adds no entry, since the results were filed with their round above. Its place in the
            // queue is what keeps m_requests from being empty, so that the pass goes on to ask the
            // model.
            case QvAgentRequest::ToolResult: break;
            case QvAgentRequest::End: llmEnd(true); return;
            }
            if (epoch != m_runEpoch)
                return;
        }
        llmRequest();
    });
    // Reached after the early returns above too, because they leave only the lambda.
    m_inLoopPass = false;
}

// Decides how a complete response goes on: without tool calls it is filed and the run ends or
// continues with queued requests; with calls it becomes the pending round and is filed only once
// they are all answered.
void QvAgent::finalizeResponse()
{
    if (!m_response)
        return;
    const uint64_t epoch = m_runEpoch;
    std::shared_ptr<LLMHistory> response = m_response;
    if (response->toolCalls.empty()) {
        if (!response->content.empty()) {
            emitThinkingHistory();
            response->at = nowMs();
            pushHistory(response);
            if (epoch != m_runEpoch)
                return;
        }
        m_context.recalcUsage();
        // Requests may have been added while the reply was coming in; they keep the run going.
        if (m_requests.empty() && m_pendingRequests.empty())
            llmEnd(true);
        else
            llmLoop();
        return;
    }
    // One slot for each call, so the results end up in the order of the calls whatever order the
    // answers arrive in.
    auto round = std::make_shared<PendingToolRound>();
    round->response = response;
    const size_t n = response->toolCalls.size();
    round->results.resize(n);
    round->done.assign(n, false);
    // Ids are made unique here: two calls sharing one would share one slot, and the round
    // would never complete.
    std::set<std::string> used;
    // Calls without an id become "#0", "#1" and so on. If two calls both carry "a", the first
    // keeps it and the second becomes "a#1".
    for (size_t i = 0; i < n; ++i) {
        std::string& id = response->toolCalls[i].id;
        if (id.empty())
            id = "#" + std::to_string(i);
        while (used.count(id))
            id += "#" + std::to_string(i);
        used.insert(id);
        round->indexById[id] = i;
    }
    // Set before the calls are handed out, because a tool may answer from inside call() and its
    // result needs the slot to be there.
    m_pendingRound = round;
    // The references stay valid even if a slot ends the run, because the local response pointer
    // keeps the entry alive.
    for (ToolCall& call : response->toolCalls) {
        if (m_toolCallsEnabled) {
            processToolCall(call);
        } else {
            // A disabled call still gets a failed result: the round needs an answer in each slot,
            // and the model gets to read the reason.
            std::string text = "工具调用已禁用";
            if (!m_toolCallsDisabledReason.empty())
                text += "：" + m_toolCallsDisabledReason;
            onToolCallResult(ToolCallResult(call.id, false, text));
        }
        // A tool's answer or an observer may have ended the run.
        if (epoch != m_runEpoch)
            return;
    }
    postLoop();
}

void QvAgent::processToolCall(ToolCall& call)
{
    const uint64_t epoch = m_runEpoch;
    sigToolCall.emit(call);
    if (epoch != m_runEpoch)
        return;
    // Recorded before the checks below, so calls of unknown tools or with unreadable arguments
    // also count in the loop detection.
    m_pendingCalls[call.id] = PendingCall{call.name, call.arguments};
    QvAgentTool* target = getTool(call.name);
    if (!target) {
        onToolCallResult(ToolCallResult(call.id, false, "没有这个tool:" + call.name));
        return;
    }
    Json::Value args;
    std::string errors;
    if (!qvJsonParse(call.arguments, args, &errors)) {
        onToolCallResult(ToolCallResult(call.id, false, "解析json失败: " + errors));
        return;
    }
    call.args = args;
    // Must come before call(): a tool may answer at once, and onToolSignalResult drops an answer
    // whose call is not in this map.
    m_runningCalls[call.id] = target;
    target->call(call);
}

void QvAgent::onToolSignalResult(const ToolCallResult& result)
{
    // An answer that comes after its run ended (an abort, a tool that ignored cancel) or for a
    // call this tool does not run must neither feed a model request nor end a run.
    std::string id = result.id;
    // A round of one call takes an answer without id.
    if (id.empty() && m_pendingRound && m_pendingRound->response && m_pendingRound->results.size() == 1)
        id = m_pendingRound->response->toolCalls[0].id;
    auto running = m_runningCalls.find(id);
    if (running == m_runningCalls.end() || running->second != sender()) {
        qvDebug().noquote() << "QvAgent: 丢弃不在运行中的工具结果: " + result.id;
        return;
    }
    onToolCallResult(result);
}

void QvAgent::onToolCallResult(const ToolCallResult& result)
{
    m_runningCalls.erase(result.id);
    // When an error ends the run, llmEnd cancels the tools and one of them may answer from there.
    // The error is already recorded by then, so the answer is dropped.
    if (m_error != AgentError::NoError) {
        m_pendingRound.reset();
        return;
    }
    if (checkToolLoop(result.id, result.result)) {
        m_pendingRound.reset();
        return;
    }
    if (m_pendingRound) {
        PendingToolRound& round = *m_pendingRound;
        size_t slot = round.results.size();
        auto it = round.indexById.find(result.id);
        if (it != round.indexById.end())
            slot = it->second;
        else if (result.id.empty() && round.results.size() == 1)
            slot = 0;
        // If the second of two calls answers first, done is {false, true} and the passes in
        // between do not file the round yet.
        if (slot < round.results.size()) {
            round.results[slot] = result;
            round.done[slot] = true;
        }
    }
    auto r = makeAgentParam(QvAgentRequest::ToolResult);
    r->toolResult = result;
    m_requests.push_back(r);
    sigToolResult.emit(result);
    // Posted rather than called directly, because the answer may have come from inside the loop in
    // finalizeResponse, with further calls still to be handed out.
    postLoop();
}

bool QvAgent::checkToolLoop(const std::string& id, const std::string& result)
{
    auto it = m_pendingCalls.find(id);
    if (it == m_pendingCalls.end())
        return false;
    const PendingCall call = it->second;
    // Taken out so that one call is counted once by the detector. Calls refused because tools are
    // disabled have no entry and are not counted.
    m_pendingCalls.erase(it);
    if (call.name.empty())
        return false;
    // Looks among the registered tools only, so the built-in read_skill tool and unknown names
    // count as not polling.
    QvAgentTool* named = tool(call.name);
    const QvToolLoopEvent event =
        m_toolLoopDetector.step(call.name, call.arguments, result, named && named->isPollTool());
    if (!event.tripped)
        return false;
    qvWarning().noquote() << "QvAgent: " + event.message;
    llmError(AgentError::Loop, event.message);
    return true;
}

void QvAgent::stop(AgentError kind, const std::string& text) { llmError(kind, text); }

void QvAgent::cancel(const std::string& reason) { stop(AgentError::Cancel, reason.empty() ? "user cancel" : reason); }

void QvAgent::abortRun() { llmEnd(false); }

// Ends the run with an error. Observers see sigHistory with the error entry, then sigError, then
// sigFinished, and m_error is already set at the first of them.
void QvAgent::llmError(AgentError kind, std::string text)
{
    // The first error wins. Stopping from a slot of one of these signals, or a follow-up failure,
    // adds no second entry.
    if (m_error != AgentError::NoError)
        return;
    pushErrorHistory(kind, text);
    sigError.emit(text);
    m_pendingRound.reset();
    llmEnd(true);
}

// The entry stays in the history for whoever displays it; buildContext leaves it out of what the
// model sees.
void QvAgent::pushErrorHistory(AgentError kind, const std::string& text)
{
    m_error = kind;
    m_errorString = text;
    auto entry = std::make_shared<LLMHistory>();
    entry->role = LLMHistory::Error;
    entry->content = text;
    entry->error = agentErrorName(kind);
    entry->at = nowMs();
    pushHistory(entry);
}

void QvAgent::llmEnd(bool emitFinished)
{
    // A tool may answer from inside cancel, which takes its entry out of the map.
    const std::map<std::string, QvAgentTool*> running = m_runningCalls;
    for (const auto& [id, t] : running)
        if (t)
            t->cancel(id);
    m_runningCalls.clear();
    dropReplies();
    m_round = 0;
    m_isActive = false;
    m_inTransaction = false;
    m_pendingRequests.clear();
    m_toolLoopDetector.reset();
    m_textLoopDetector.reset();
    m_pendingCalls.clear();
    m_pendingRound.reset();
    m_streamTail.clear();
    m_streamScanned = 0;
    // Not Inactive: the history is kept for a follow-up request, and tools, skills and the system
    // prompt stay locked.
    m_state = Ended;
    // Passes posted so far, and stream text still being read, belong to the run that ended:
    // an observer may start the next run from sigFinished.
    ++m_runEpoch;
    if (emitFinished)
        sigFinished.emit();
}

void QvAgent::dropReplies()
{
    // Null first: closing emits the reply's finished, which must find it abandoned.
    for (QvNetworkReply** reply : {&m_llmReply, &m_compressReply}) {
        QvNetworkReply* r = *reply;
        *reply = nullptr;
        if (r) {
            // Deletion is deferred because this can be reached from inside the reply's own
            // readyRead, when an event in the stream ends the run.
            r->close();
            r->deleteLater();
        }
    }
}

void QvAgent::pushHistory(const std::shared_ptr<LLMHistory>& entry)
{
    if (!entry)
        return;
    // An entry that already has a number keeps it; the others are numbered upwards from
    // m_nextHistoryId.
    if (entry->id < 1)
        entry->id = m_nextHistoryId++;
    m_context.history.push_back(entry);
    // Emitted once the entry is in the list. A slot may submit, stop or start a new run here, so
    // callers that go on compare the epoch.
    sigHistory.emit(entry);
}

void QvAgent::emitThinkingHistory()
{
    // Taken out of the member first, so the same thinking cannot be filed twice when a slot leads
    // back here.
    std::shared_ptr<LLMHistory> thinking = std::move(m_thinking);
    m_thinking.reset();
    if (!thinking || thinking->content.empty())
        return;
    thinking->at = nowMs();
    pushHistory(thinking);
}

// ---- The chat-completions exchange ----

Json::Value QvAgent::buildContext()
{
    Json::Value messages(Json::arrayValue);
    Json::Value system(Json::objectValue);
    system["role"] = "system";
    system["content"] = dumpSystemPrompt();
    messages.append(system);
    for (const std::shared_ptr<LLMHistory>& e : m_context.history) {
        // Thinking and errors are part of the local record only and are not sent back to the
        // model.
        if (e->role == LLMHistory::Thinking || e->role == LLMHistory::Error)
            continue;
        Json::Value message = e->toJson();
        // These members serve the local record; the tool results go out as separate messages
        // below.
        for (const char* key : {"id", "kind", "at", "tool_response"})
            message.removeMember(key);
        messages.append(message);
        if (e->role != LLMHistory::Assistant)
            continue;
        // The protocol wants a tool message for each call after the assistant message, so a round
        // with two calls becomes three messages. A call without a result is answered with empty
        // text.
        for (size_t i = 0; i < e->toolCalls.size(); ++i) {
            Json::Value answer(Json::objectValue);
            answer["role"] = "tool";
            answer["tool_call_id"] = e->toolCalls[i].id;
            answer["content"] = i < e->toolResults.size() ? e->toolResults[i].result : std::string();
            messages.append(answer);
        }
    }
    return messages;
}

void QvAgent::setRequestHeaders(QvNetworkRequest& request) const
{
    request.setHeader(QvNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("Authorization", "Bearer " + m_config.apiKey);
    if (!m_config.keepAlive)
        request.setHeader(QvNetworkRequest::ConnectionHeader, "close");
}

QvNetworkReply* QvAgent::post(const Json::Value& body)
{
    const std::string text = Json::FastWriter().write(body);
    QvNetworkRequest request{QvUrl(m_config.url)};
    setRequestHeaders(request);
    return m_manager->post(request, QvByteArray(text.data(), int(text.size())));
}

void QvAgent::llmRequest()
{
    m_error = AgentError::NoError;
    m_errorString.clear();
    // Counted from 1 for the first request of a run: at most maxRounds requests.
    m_round = std::max(m_round, 0) + 1;
    // -1 means no limit. With maxRounds at 3, requests 1 to 3 go out and the fourth ends the run
    // instead.
    if (m_config.maxRounds != -1 && m_round > m_config.maxRounds) {
        llmError(AgentError::MaxRound, "执行任务超时");
        return;
    }
    // processResponseDelta creates the response with the first piece, so a null m_response at the
    // end tells onLLMRequest that no usable stream event came.
    m_response.reset();
    m_thinking.reset();
    Json::Value body(Json::objectValue);
    body["model"] = m_config.model;
    if (m_streamEnabled) {
        body["stream"] = true;
        // Without this option a streamed reply may carry no token counts, and windowTokens would
        // have nothing to compare with the limit.
        body["stream_options"]["include_usage"] = true;
    }
    body["messages"] = buildContext();
    if (!m_tools.empty()) {
        body["tools"] = buildTools();
        body["tool_choice"] = "auto";
    }
    // Auto sends no field at all and leaves the choice to the endpoint.
    if (m_thinkMode != ThinkMode::Auto)
        body["chat_template_kwargs"]["enable_thinking"] = m_thinkMode == ThinkMode::On;
    // Merged last, so a member of the configured body replaces the field of the same name set
    // above, even the messages.
    if (m_config.body.isObject())
        for (const std::string& name : m_config.body.getMemberNames())
            body[name] = m_config.body[name];
    m_streamTail.clear();
    m_streamScanned = 0;
    m_llmReply = post(body);
    m_state = Running;
    connect(&m_llmReply->finished, this, &QvAgent::onLLMRequest);
    if (m_streamEnabled)
        connect(&m_llmReply->readyRead, this, &QvAgent::onLLMStreamReadyRead);
    m_llmReply->setTimeOut(m_config.netTimeoutMs);
}

void QvAgent::onLLMStreamReadyRead()
{
    QvNetworkReply* reply = m_llmReply;
    // A signal from a reply that was dropped or replaced is ignored.
    if (!reply || sender() != reply)
        return;
    const QvByteArray bytes = reply->readAll();
    if (bytes.isEmpty())
        return;
    const uint64_t epoch = m_runEpoch;
    guarded([&] {
        // The new bytes go after the tail in place; only the part not yet scanned is searched.
        m_streamTail.append(bytes.constData(), size_t(bytes.size()));
        const std::string_view text = m_streamTail;
        size_t pos = 0;
        size_t delimiter = 0;
        // The scan resumes where the last one stopped. If "data: a\r\n\r" arrives first, all 10
        // bytes are kept and 7 count as scanned; when "\n" follows, the search starts at 7 and
        // finds the four-byte delimiter there.
        for (size_t end; (end = findEventEnd(text, std::max(pos, m_streamScanned), &delimiter)) != std::string::npos;
             pos = end + delimiter) {
            processSSEEvent(text.substr(pos, end - pos));
            // The event ended the run: the rest of the text is not its business any more.
            if (epoch != m_runEpoch)
                return;
        }
        if (pos > 0)
            m_streamTail.erase(0, pos);
        m_streamScanned = m_streamTail.size() > kDelimiterOverlap ? m_streamTail.size() - kDelimiterOverlap : 0;
        // Only the unfinished event is measured, so a long reply made of short events passes here;
        // its total is limited by maxReplyBytes.
        if (int64_t(m_streamTail.size()) > m_config.maxStreamBytes)
            llmError(AgentError::Internal,
                "SSE事件过长: 未结束的事件超过 " + std::to_string(m_config.maxStreamBytes) + " 字节");
    });
}

void QvAgent::processSSEEvent(std::string_view event)
{
    const uint64_t epoch = m_runEpoch;
    size_t pos = 0;
    // The event is a view into m_streamTail, which llmEnd clears, so no more text is read once the
    // epoch has changed.
    while (pos <= event.size() && epoch == m_runEpoch) {
        // Lines end with CR LF, LF or CR.
        size_t end = event.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = event.size();
        std::string_view line = event.substr(pos, end - pos);
        // At the end of the event there is no line end to compare, so pos moves to size + 1 and
        // the loop stops: for the 8 characters of "data: {}" it becomes 9.
        pos = end + (event.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        // Other fields, comments and blank lines are skipped; each data line is handled as a
        // payload of its own.
        if (line.substr(0, 5) != "data:")
            continue;
        line.remove_prefix(5);
        const size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos)
            line.remove_prefix(first);
        processSSEData(std::string(line));
    }
}

void QvAgent::processSSEData(const std::string& payload)
{
    // "[DONE]" does not end the run; that happens when the reply reports finished.
    if (payload.empty() || payload == "[DONE]")
        return;
    Json::Value chunk;
    std::string errors;
    if (!parseJson(payload, chunk, errors)) {
        llmError(AgentError::Internal, "SSE数据解析错误: " + errors + " payload=[" + cutText(payload) + "]");
        return;
    }
    if (!chunk.isObject())
        return;
    // An endpoint can fail after the stream has begun, when the HTTP status can no longer say so.
    if (chunk.isMember("error")) {
        llmError(AgentError::Http, "LLM错误: " + errorText(chunk["error"], payload));
        return;
    }
    const Json::Value usage = extractUsageJson(chunk);
    const Json::Value& choices = chunk["choices"];
    if (choices.isArray() && !choices.empty()) {
        const Json::Value& delta = choices[0]["delta"];
        const Json::Value& calls = delta["tool_calls"];
        processResponseDelta(delta["content"].asString(), extractThinking(delta),
            calls.isArray() ? calls : Json::Value(Json::arrayValue), usage);
    } else if (usage.isObject()) {
        processResponseDelta({}, {}, Json::Value(Json::arrayValue), usage);
    }
}

// Adds one piece to the response being built. Streamed chunks and whole-body replies both come
// through here, so observers get the same signals and the same limits apply; a whole body is
// simply one large piece.
void QvAgent::processResponseDelta(
    const std::string& content, const std::string& thinking, const Json::Value& toolCalls, const Json::Value& usage)
{
    if (m_error != AgentError::NoError)
        return;
    const uint64_t epoch = m_runEpoch;
    if (!m_response) {
        m_response = std::make_shared<LLMHistory>();
        m_response->role = LLMHistory::Assistant;
    }
    // Each piece is checked for a loop on the whole text so far, after observers saw it.
    const auto piece = [&](std::shared_ptr<LLMHistory>& entry, const std::string& text,
                           QvSignal<const std::string&>& signal, const char* label) {
        entry->content += text;
        // Reply and thinking share one limit, which is tested before the piece is announced; a
        // maxReplyBytes of 0 or less turns it off.
        const size_t answered = m_response->content.size() + (m_thinking ? m_thinking->content.size() : 0);
        if (m_config.maxReplyBytes > 0 && int64_t(answered) > m_config.maxReplyBytes) {
            llmError(AgentError::MaxToken,
                "模型回复过长: 超过 " + std::to_string(m_config.maxReplyBytes) + " 字节, 本轮已结束");
            return false;
        }
        signal.emit(text);
        // A slot may have replaced the response through a new run, so entry is not read again
        // after a change of epoch.
        if (epoch != m_runEpoch)
            return false;
        const QvTextLoopEvent event = m_textLoopDetector.check(entry->content, label);
        if (!event.tripped)
            return true;
        qvWarning().noquote() << "QvAgent: " + event.message;
        llmError(AgentError::Loop, event.message);
        return false;
    };
    if (!thinking.empty()) {
        if (!m_thinking) {
            m_thinking = std::make_shared<LLMHistory>();
            m_thinking->role = LLMHistory::Thinking;
        }
        if (!piece(m_thinking, thinking, sigThinking, "思考"))
            return;
    }
    if (!content.empty() && !piece(m_response, content, sigReply, "回复"))
        return;
    std::vector<ToolCall>& calls = m_response->toolCalls;
    for (const Json::Value& fragment : toolCalls) {
        // A fragment without an index opens the next call, so the calls of a whole-body reply,
        // which usually have none, get a slot each: 0, then 1, and so on.
        int index = fragment.get("index", int(calls.size())).asInt();
        index = std::max(index, 0);
        // The index comes from the endpoint and sets the size of the vector below. With 2 calls so
        // far, 66 is accepted and 67 ends the run.
        if (size_t(index) > calls.size() + kToolCallIndexSlack) {
            llmError(AgentError::Internal,
                "工具调用的 index 超出范围: " + std::to_string(index) + " (已有 " + std::to_string(calls.size())
                    + " 个调用)");
            return;
        }
        if (size_t(index) >= calls.size())
            calls.resize(size_t(index) + 1);
        ToolCall& call = calls[size_t(index)];
        // Id, type and name replace what was there, and only when not empty, because later
        // fragments usually leave them out. The arguments are appended: {"a" followed by :1} gives
        // {"a":1}.
        if (std::string id = fragment.get("id", "").asString(); !id.empty())
            call.id = id;
        if (std::string type = fragment.get("type", "").asString(); !type.empty())
            call.type = type;
        if (fragment.isMember("function")) {
            const Json::Value& function = fragment["function"];
            if (std::string name = function.get("name", "").asString(); !name.empty())
                call.name = name;
            if (function.isMember("arguments"))
                call.arguments += function["arguments"].asString();
            if (int64_t(call.arguments.size()) > m_config.maxStreamBytes) {
                llmError(AgentError::Internal,
                    "工具调用参数过长: " + call.name + " 的参数超过 " + std::to_string(m_config.maxStreamBytes)
                        + " 字节");
                return;
            }
        }
    }
    // Usage can come in a chunk of its own after the text, so it is merged into the response
    // instead of being expected with a particular piece.
    if (usage.isObject() && !LLMHistory::mergeUsageJson(usage, m_response->usage))
        llmError(AgentError::Internal, "内部错误:usage 无法读取: " + cutText(compactText(usage)));
}

void QvAgent::onLLMRequest()
{
    auto* reply = static_cast<QvNetworkReply*>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    // dropReplies sets the member to null before closing, so the finish of an abandoned reply
    // stops here.
    if (reply != m_llmReply)
        return;
    // Cleared before the reply is evaluated, because llmLoop sends nothing while this pointer is
    // set.
    m_llmReply = nullptr;
    const uint64_t epoch = m_runEpoch;
    const QvNetworkReply::NetworkError code = reply->error();
    // Stream text that never made an event is part of the body a whole-body reply is read from.
    std::string body = std::move(m_streamTail) + bytesText(reply->readAll());
    m_streamTail.clear();
    m_streamScanned = 0;
    guarded([&] {
        // The pieces were already handled as they streamed in, so only the finish is left. Without
        // any usable event the code below reads the text as one JSON body, which also covers an
        // endpoint that ignores the stream option.
        if (code == QvNetworkReply::NoError && m_streamEnabled && m_response) {
            if (m_error == AgentError::NoError)
                finalizeResponse();
            return;
        }
        Json::Value whole;
        std::string errors;
        if (code == QvNetworkReply::NoError) {
            if (!parseJson(body, whole, errors)) {
                llmError(AgentError::Internal, "json解析错误:" + errors + " body=[" + cutText(body) + "]");
                return;
            }
            if (whole.isObject() && whole.isMember("error")) {
                llmError(AgentError::Http, "LLM错误: " + errorText(whole["error"], body));
                return;
            }
            if (whole.isObject() && whole["choices"].isArray() && !whole["choices"].empty()) {
                const Json::Value& message = whole["choices"][0]["message"];
                const Json::Value& calls = message["tool_calls"];
                processResponseDelta(message["content"].asString(), extractThinking(message),
                    calls.isArray() ? calls : Json::Value(Json::arrayValue), extractUsageJson(whole));
                if (epoch == m_runEpoch && m_error == AgentError::NoError)
                    finalizeResponse();
                return;
            }
            llmError(AgentError::Http, "LLM返回格式错误(无 choices): " + body);
            return;
        }
        // Anything but an HTTP status is a failure of the transfer itself. Text already streamed
        // has reached the observers, but the partial response is not filed.
        if (code != QvNetworkReply::HttpError) {
            const AgentError kind = code == QvNetworkReply::TimeOutError ? AgentError::Timeout
                : code == QvNetworkReply::UserCancelError                ? AgentError::Cancel
                                                                         : AgentError::Connect;
            llmError(kind, reply->errorString());
            return;
        }
        // The endpoint's own words ("invalid api key", rate limits) before a bare status.
        std::string detail = reply->errorString();
        // The error member is preferred, then the raw body, then the reply's own description.
        // Status 401 with {"error":{"message":"bad key"}} ends in "HTTP 401 错误: bad key".
        if (!body.empty() && parseJson(body, whole, errors) && whole.isObject() && whole.isMember("error"))
            detail = errorText(whole["error"], body);
        else if (!body.empty())
            detail = body;
        llmError(AgentError::Http, "HTTP " + std::to_string(reply->httpStatusCode()) + " 错误: " + detail);
    });
}

// ---- History compression ----

bool QvAgent::compressHistory() { return startCompressHistory(); }

// Has the model summarise the present history: the same system prompt and messages as a chat
// request, with the summary prompt at the end. No other reply may be open, and the result is
// handled in onCompressFinished.
bool QvAgent::startCompressHistory()
{
    QV_ASSERT_X(!m_compressReply && !m_llmReply, "!m_compressReply && !m_llmReply");
    Json::Value body(Json::objectValue);
    body["model"] = m_config.model;
    // Merged before the messages and tools are set, so here those take precedence over the
    // configured body, the reverse of llmRequest.
    if (m_config.body.isObject())
        for (const std::string& name : m_config.body.getMemberNames())
            body[name] = m_config.body[name];
    Json::Value messages = buildContext();
    Json::Value prompt(Json::objectValue);
    prompt["role"] = "user";
    prompt["content"] = kSummaryPrompt;
    messages.append(prompt);
    body["messages"] = messages;
    if (!m_tools.empty()) {
        body["tools"] = buildTools();
        body["tool_choice"] = "auto";
    }
    m_compressReply = post(body);
    connect(&m_compressReply->finished, this, &QvAgent::onCompressFinished);
    m_compressReply->setTimeOut(kCompressTimeoutMs);
    return true;
}

void QvAgent::onCompressFinished()
{
    QvNetworkReply* reply = m_compressReply;
    if (!reply || sender() != reply)
        return;
    // Cleared first, because the llmLoop at the end would otherwise see a compression still open
    // and return.
    m_compressReply = nullptr;
    reply->deleteLater();
    guarded([&] {
        if (reply->error() != QvNetworkReply::NoError) {
            // This and the failures below end the run before the old history is cleared, so
            // nothing of it is lost.
            llmError(AgentError::Http, "历史压缩请求失败: " + reply->errorString());
            return;
        }
        const std::string body = bytesText(reply->readAll());
        Json::Value whole;
        std::string errors;
        if (!parseJson(body, whole, errors) || !whole.isObject() || !whole["choices"].isArray()
            || whole["choices"].empty()) {
            llmError(AgentError::Internal, "历史压缩返回格式错误: " + body.substr(0, kQuotedBytes));
            return;
        }
        const std::string summary = whole["choices"][0]["message"]["content"].asString();
        if (summary.empty()) {
            llmError(AgentError::Internal, "历史压缩返回为空");
            return;
        }
        auto entry = std::make_shared<LLMHistory>();
        // Filed as a user entry, so buildContext sends the summary as the first message after the
        // system prompt.
        entry->role = LLMHistory::User;
        entry->kind = LLMHistory::Summary;
        entry->content = summary;
        entry->at = nowMs();
        const uint64_t epoch = m_runEpoch;
        const QvAgentTokenUsage replaced = m_context.usage;
        // Emitted while the old history is still in place, so a slot can still save it.
        sigContextCompress.emit(replaced);
        // The numbering goes on: m_nextHistoryId is not set back, so the summary gets a higher id
        // than the entries it replaces.
        m_context.history.clear();
        pushHistory(entry);
        m_context.recalcUsage();
        // Sends the requests that waited in the queue; after a compressHistory call with nothing
        // queued the pass returns at once. If a slot ended the run meanwhile, the summary still
        // stays but no request follows.
        if (epoch == m_runEpoch)
            llmLoop();
    });
}
