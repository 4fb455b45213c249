/*
 * Renders a chat request as one prompt text and turns raw model output back into chat-completion
 * objects. The prompt side works from its arguments and m_config alone, while the parser keeps its
 * state between calls. feed appends a piece to m_pending and runs the step for the current mode
 * until that step has to wait; answer and reasoning leave through its two output strings, finished
 * calls gather in m_toolCalls. beginStream must come before the first parseDelta, and endStream
 * flushes the held text and delivers the calls. parseResponse puts a whole text through the same
 * steps in one final feed.
 */
#include "QvAgent/QvAgentOmni.h"

#include "QvJson/QvJsonParse.h"
#include "QvJson/QvJsonWrite.h"

#include <algorithm>
#include <cstddef>

QV_META_DEFINE(QvAgentOmni, QvObject);

namespace {

// Both spellings open a thought, and whichever closing tag comes first ends it, so a thought
// opened by <think> may also end at </thinking>.
constexpr const char* kThinkOpen = "<think>";
constexpr const char* kThinkingOpen = "<thinking>";
constexpr const char* kThinkClose = "</think>";
constexpr const char* kThinkingClose = "</thinking>";
// feedText counts on the 10 bytes of this tag when it cuts out the function name; a change here
// must be carried over to the numbers there.
constexpr const char* kFunctionOpen = "<function=";
constexpr const char* kFunctionClose = "</function>";
constexpr const char* kParameterOpen = "<parameter=";
constexpr const char* kParameterClose = "</parameter>";

// Gives null for a missing key and also for a value that is no object, where jsoncpp would throw,
// so lookups can be chained on malformed requests. The reference points into the object passed in.
const Json::Value& member(const Json::Value& object, const char* name)
{
    return object.isObject() ? object[name] : Json::Value::nullSingleton();
}

// Malformed members read as empty text.
std::string stringOf(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }

std::string jsonCompact(const Json::Value& value) { return qvJsonCompact(value); }

// Takes content as plain text or as an array of parts, joined without separators. Media parts
// leave only their placeholder: a text part "Hi " followed by an image_url part gives "Hi " plus
// imagePlaceholder. Unknown part types add nothing, and null content gives empty text.
std::string contentText(const Json::Value& message, const QvAgentOmniConfig& config)
{
    const Json::Value& content = member(message, "content");
    if (content.isString())
        return content.asString();
    std::string out;
    if (!content.isArray())
        return out;
    for (const Json::Value& part : content) {
        if (!part.isObject())
            continue;
        const std::string type = stringOf(part["type"]);
        if (type == "text")
            out += stringOf(part["text"]);
        else if (type == "image_url")
            out += config.imagePlaceholder;
        else if (type == "input_audio" || type == "audio")
            out += config.audioPlaceholder;
    }
    return out;
}

// A chat request carries arguments as JSON inside a string. Parsing it first lets "{\"a\":1}"
// appear in the prompt as the object {"a":1} rather than as quoted text; arguments that do not
// parse stay a string, and empty ones leave the key out.
std::string toolCallText(const Json::Value& call)
{
    const Json::Value& function = member(call, "function");
    Json::Value object(Json::objectValue);
    object["name"] = stringOf(member(function, "name"));
    const std::string arguments = stringOf(member(function, "arguments"));
    if (!arguments.empty()) {
        Json::Value parsed;
        object["arguments"] = qvJsonParse(arguments, parsed) ? parsed : Json::Value(arguments);
    }
    return jsonCompact(object);
}

// Bytes at the end of text that open a UTF-8 character whose other bytes have not come yet.
size_t incompleteUtf8Tail(const std::string& text)
{
    // Three bytes are enough: a cut character is at most four bytes long, so its lead byte is
    // among the last three. For a text ending in E4 BD the lead is found at i = 2 and needs 3
    // bytes, so 2 are held back.
    const size_t scan = std::min<size_t>(3, text.size());
    for (size_t i = 1; i <= scan; ++i) {
        const auto c = static_cast<unsigned char>(text[text.size() - i]);
        if ((c & 0xC0) == 0x80)
            continue;
        if (c < 0xC0)
            return 0;
        const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        return need > i ? i : 0;
    }
    // Only continuation bytes were in reach, so no later byte could complete a character that
    // begins here.
    return 0;
}

// Empty texts leave their key out, so a piece that is held back entirely gives an empty delta
// object.
Json::Value deltaOf(const std::string& content, const std::string& reasoning)
{
    Json::Value delta(Json::objectValue);
    if (!reasoning.empty())
        delta["reasoning_content"] = reasoning;
    if (!content.empty())
        delta["content"] = content;
    return delta;
}

Json::Value usageObject(const QvAgentOmni::Usage& usage)
{
    Json::Value u(Json::objectValue);
    u["prompt_tokens"] = usage.promptTokens;
    u["completion_tokens"] = usage.completionTokens;
    u["total_tokens"] = usage.promptTokens + usage.completionTokens;
    return u;
}

} // namespace

QvAgentOmni::QvAgentOmni(QvObject* parent) : QvObject(parent) {}

QvAgentOmni::~QvAgentOmni() = default;

// The request's enable_thinking wins over the config whenever the key is present.
std::string QvAgentOmni::buildPrompt(const Json::Value& request, int fromIndex) const
{
    bool enableThinking = m_config.enableThinking;
    const Json::Value& kwargs = member(request, "chat_template_kwargs");
    if (kwargs.isObject() && kwargs.isMember("enable_thinking")) {
        const Json::Value& flag = kwargs["enable_thinking"];
        // The convertibility test keeps asBool from throwing; a string, even "true", therefore
        // counts as false.
        enableThinking = flag.isConvertibleTo(Json::booleanValue) && flag.asBool();
    }
    return buildPromptFromMessages(member(request, "messages"), member(request, "tools"), enableThinking, fromIndex);
}

// Renders the system turn, then the turns from fromIndex on, then the opening of the reply.
// Messages that are not an array give an empty prompt.
std::string QvAgentOmni::buildPromptFromMessages(
    const Json::Value& messages, const Json::Value& tools, bool enableThinking, int fromIndex) const
{
    if (!messages.isArray())
        return {};
    const int count = static_cast<int>(messages.size());
    // A negative index renders everything; one past the end renders no message turn and leaves
    // just the reply opening, if that is due.
    const int start = std::clamp(fromIndex, 0, count);
    const bool withTools = m_config.renderTools && tools.isArray() && !tools.empty();
    std::string out;

    // The first system message is used wherever it stands in the list, and the loop below skips
    // system messages, so later ones are not rendered. Tools share this turn and open it even when
    // there is no system message.
    if (start == 0) {
        const Json::Value* system = nullptr;
        for (const Json::Value& m : messages)
            if (stringOf(member(m, "role")) == "system") {
                system = &m;
                break;
            }
        if (system || withTools) {
            out += m_config.systemStart;
            if (system)
                out += contentText(*system, m_config);
            if (withTools)
                out += m_config.toolsHeader + jsonCompact(tools);
            out += m_config.turnEnd;
        }
    }

    for (int i = start; i < count; ++i) {
        const Json::Value& m = messages[i];
        const std::string role = stringOf(member(m, "role"));
        if (role == "system" || role == "thinking" || role == "error")
            continue;
        if (role == "assistant") {
            // Past replies get a think block even without reasoning, which keeps their layout
            // uniform: with the default config "Hi" becomes
            // "<|im_start|>assistant\n<think>\n</think>\n\nHi<|im_end|>\n".
            out += m_config.assistantStart + m_config.thinkStart;
            std::string reasoning = stringOf(member(m, "reasoning_content"));
            if (reasoning.empty())
                reasoning = stringOf(member(m, "thinking"));
            if (!reasoning.empty())
                out += reasoning + "\n";
            out += m_config.thinkEnd + contentText(m, m_config);
            const Json::Value& calls = member(m, "tool_calls");
            if (calls.isArray())
                for (const Json::Value& call : calls)
                    out += m_config.toolCallStart + toolCallText(call) + m_config.toolCallEnd;
            out += m_config.turnEnd;
        } else if (role == "tool") {
            // A tool result is sent as a user turn wrapped in the response tags. The branch below
            // also takes unknown or missing roles as user turns.
            out += m_config.userStart + m_config.toolResponseStart + contentText(m, m_config) + m_config.toolResponseEnd
                + m_config.turnEnd;
        } else {
            out += m_config.userStart + contentText(m, m_config) + m_config.turnEnd;
        }
    }

    // Looks through the whole list, not just the part from start, and passes over the thinking and
    // error entries that were not rendered. An empty list leaves lastRole empty, so the reply is
    // still opened.
    std::string lastRole;
    for (int i = count - 1; i >= 0; --i) {
        const std::string role = stringOf(member(messages[i], "role"));
        if (role != "thinking" && role != "error") {
            lastRole = role;
            break;
        }
    }
    // When the conversation already ends with an assistant message, no new turn is opened. With
    // thinking off the think block is closed at once, so the model continues with its answer.
    if (lastRole != "assistant") {
        out += m_config.assistantStart + m_config.thinkStart;
        if (!enableThinking)
            out += m_config.thinkEnd;
    }
    return out;
}

// Discards whatever an earlier stream left behind. m_scanned is a position in m_pending, so the
// two are reset together; call ids start again at call_0.
void QvAgentOmni::beginStream()
{
    m_pending.clear();
    m_scanned = 0;
    m_callOpenTag.clear();
    m_callCloseTag.clear();
    m_callFunction.clear();
    m_toolCalls = Json::Value(Json::arrayValue);
    m_mode = Text;
    m_skipNewline = false;
    m_callCounter = 0;
}

// Finished tool calls are not reported here; they stay in m_toolCalls until endStream. The finish
// reason is null in these chunks.
Json::Value QvAgentOmni::parseDelta(const std::string& piece)
{
    std::string content;
    std::string reasoning;
    feed(piece, false, content, reasoning);
    return makeChunk(deltaOf(content, reasoning), Json::Value(), nullptr);
}

// The empty final piece forces out what was waiting for more input: an unfinished tag or tool call
// comes out as answer text, an unclosed thought as reasoning. State is not reset afterwards, so
// the next stream needs its own beginStream.
Json::Value QvAgentOmni::endStream(const std::string& model, const Usage& usage)
{
    std::string content;
    std::string reasoning;
    feed(std::string(), true, content, reasoning);
    Json::Value delta = deltaOf(content, reasoning);
    const bool calls = !m_toolCalls.empty();
    if (calls)
        delta["tool_calls"] = m_toolCalls;
    Json::Value chunk = makeChunk(delta, usageObject(usage), calls ? "tool_calls" : "stop");
    if (!model.empty())
        chunk["model"] = model;
    return chunk;
}

// Drops any stream in progress on this object. Unlike a delta, the message has "content" even when
// the text is empty, as with a reply made of tool calls alone.
Json::Value QvAgentOmni::parseResponse(const std::string& text, const std::string& model, const Usage& usage)
{
    beginStream();
    std::string content;
    std::string reasoning;
    feed(text, true, content, reasoning);
    Json::Value message(Json::objectValue);
    message["role"] = "assistant";
    message["content"] = content;
    if (!reasoning.empty())
        message["reasoning_content"] = reasoning;
    const bool calls = !m_toolCalls.empty();
    if (calls)
        message["tool_calls"] = m_toolCalls;
    Json::Value choice(Json::objectValue);
    choice["index"] = 0;
    choice["message"] = message;
    choice["finish_reason"] = calls ? "tool_calls" : "stop";
    Json::Value completion(Json::objectValue);
    completion["id"] = "chatcmpl-local";
    completion["object"] = "chat.completion";
    completion["created"] = 0;
    if (!model.empty())
        completion["model"] = model;
    completion["choices"].append(choice);
    completion["usage"] = usageObject(usage);
    return completion;
}

void QvAgentOmni::feed(const std::string& piece, bool final, std::string& content, std::string& reasoning)
{
    m_pending += piece;
    for (;;) {
        // The flag stays set while nothing is pending, so a line end that arrives with the next
        // piece is still dropped: "</think>" followed by "\nHi" gives "Hi". Just one line end
        // goes; a second one is kept.
        if (m_skipNewline && !m_pending.empty()) {
            // A line end cut between its CR and LF is dropped whole once the LF arrives.
            if (m_pending == "\r" && !final)
                return;
            m_skipNewline = false;
            if (m_pending.compare(0, 2, "\r\n") == 0)
                dropFront(2);
            else if (m_pending[0] == '\n')
                dropFront(1);
        }
        // A step returns true after it has taken text out or switched mode, so the rest must be
        // looked at again, perhaps by another step. False means the held text waits for the next
        // piece or everything was flushed.
        const bool more = m_mode == Reasoning ? feedReasoning(final, reasoning)
            : m_mode == ToolCall              ? feedToolCall(final, content)
                                              : feedText(final, content);
        if (!more)
            return;
    }
}

// Holds the thought back until its closing tag has arrived, so a stream delivers it in one delta
// rather than piece by piece.
bool QvAgentOmni::feedReasoning(bool final, std::string& reasoning)
{
    // The longer tag sets the overlap, which covers the shorter one too. After 100 searched bytes
    // the search resumes at 90, since up to 10 of the 11 bytes of </thinking> may already be
    // there.
    const size_t from = scanFrom(std::char_traits<char>::length(kThinkingClose));
    const size_t think = m_pending.find(kThinkClose, from);
    const size_t thinking = m_pending.find(kThinkingClose, from);
    if (think == std::string::npos && thinking == std::string::npos) {
        m_scanned = m_pending.size();
        if (final) {
            reasoning += m_pending;
            dropFront(m_pending.size());
            m_mode = Text;
        }
        return false;
    }
    // npos is the largest size_t, so this comparison also picks the right tag when just one of the
    // two was found.
    const bool shortTag = think <= thinking;
    const size_t at = shortTag ? think : thinking;
    reasoning.append(m_pending, 0, at);
    dropFront(at + std::char_traits<char>::length(shortTag ? kThinkClose : kThinkingClose));
    m_skipNewline = true;
    m_mode = Text;
    return true;
}

// Collects the body up to the closing tag that feedText chose. A body that parseToolCall refuses
// is returned to the answer with both tags, so no model text is lost.
bool QvAgentOmni::feedToolCall(bool final, std::string& content)
{
    const size_t at = m_pending.find(m_callCloseTag, scanFrom(m_callCloseTag.size()));
    if (at == std::string::npos) {
        m_scanned = m_pending.size();
        if (final) {
            content += m_callOpenTag + m_pending;
            dropFront(m_pending.size());
            m_mode = Text;
        }
        return false;
    }
    // The body is copied out first because dropFront erases it from m_pending.
    const std::string body = m_pending.substr(0, at);
    dropFront(at + m_callCloseTag.size());
    Json::Value call;
    if (parseToolCall(body, m_callFunction, call))
        m_toolCalls.append(call);
    else
        content += m_callOpenTag + body + m_callCloseTag;
    m_mode = Text;
    return true;
}

// Passes plain text on at once and holds back from the first '<' until it is clear what that
// begins.
bool QvAgentOmni::feedText(bool final, std::string& content)
{
    const size_t lt = m_pending.find('<');
    if (lt == std::string::npos) {
        // A character cut by the piece's end waits for its other bytes.
        const size_t keep = final ? 0 : incompleteUtf8Tail(m_pending);
        content.append(m_pending, 0, m_pending.size() - keep);
        dropFront(m_pending.size() - keep);
        return false;
    }
    content.append(m_pending, 0, lt);
    dropFront(lt);
    if (m_pending.size() > 1 && m_pending[1] == '|') {
        // The search starts at 2 so that the '|' of the opening "<|" cannot also serve for the
        // closing "|>". A complete token such as <|im_end|> is dropped from the answer.
        const size_t end = m_pending.find("|>", std::max<size_t>(2, scanFrom(2)));
        if (end != std::string::npos) {
            dropFront(end + 2);
            return true;
        }
        m_scanned = m_pending.size();
    } else if (const size_t gt = m_pending.find('>', scanFrom(1)); gt != std::string::npos) {
        // The tag reaches to the first '>', so a configured toolCallStart is recognised only if it
        // begins with '<' but not "<|", and has its single '>' at the end.
        const std::string tag = m_pending.substr(0, gt + 1);
        if (tag == kThinkOpen || tag == kThinkingOpen) {
            dropFront(tag.size());
            m_skipNewline = true;
            m_mode = Reasoning;
        } else if (tag == m_config.toolCallStart) {
            m_callOpenTag = tag;
            m_callCloseTag = m_config.toolCallEnd;
            m_callFunction.clear();
            dropFront(tag.size());
            m_mode = ToolCall;
        } else if (tag.size() >= 12 && tag.compare(0, 10, kFunctionOpen) == 0) {
            // Twelve bytes are the ten of the opening, one for a name and the '>'. For
            // <function=add>, 14 bytes long, the name is the 3 bytes from position 10.
            m_callOpenTag = tag;
            m_callCloseTag = kFunctionClose;
            m_callFunction = tag.substr(10, tag.size() - 11);
            dropFront(tag.size());
            m_mode = ToolCall;
        } else {
            // Just the '<' is released, because a real tag may begin before the '>' that was
            // found: in "<x <think>" the next rounds emit "x " and then recognise <think>.
            content += '<';
            dropFront(1);
        }
        return true;
    } else {
        m_scanned = m_pending.size();
    }
    // With no more input to come, a half-finished tag is ordinary text.
    if (final) {
        content += m_pending;
        dropFront(m_pending.size());
    }
    return false;
}

void QvAgentOmni::dropFront(size_t bytes)
{
    // Returning early also keeps m_scanned: feedText drops 0 bytes each time the held text already
    // begins with '<', and a reset would make it search that text from the start again.
    if (bytes == 0)
        return;
    m_pending.erase(0, bytes);
    m_scanned = 0;
}

// Where a search for a tag of `tagLength` bytes starts: what was searched before cannot hold it,
// except for a tag that began there and ends in what came since.
size_t QvAgentOmni::scanFrom(size_t tagLength) const
{
    // With 20 bytes searched and the 12-byte </tool_call>, the search resumes at 9. Fewer searched
    // bytes than the tag is long means starting at 0.
    return m_scanned >= tagLength ? m_scanned - (tagLength - 1) : 0;
}

bool QvAgentOmni::parseToolCall(const std::string& body, const std::string& functionName, Json::Value& call)
{
    std::string name;
    std::string arguments;
    if (!functionName.empty()) {
        name = functionName;
        Json::Value args(Json::objectValue);
        const size_t openLength = std::char_traits<char>::length(kParameterOpen);
        const size_t closeLength = std::char_traits<char>::length(kParameterClose);
        for (size_t at = 0;;) {
            const size_t open = body.find(kParameterOpen, at);
            if (open == std::string::npos)
                break;
            const size_t gt = body.find('>', open + openLength);
            if (gt == std::string::npos)
                break;
            const size_t close = body.find(kParameterClose, gt + 1);
            if (close == std::string::npos)
                break;
            args[body.substr(open + openLength, gt - open - openLength)] = body.substr(gt + 1, close - gt - 1);
            at = close + closeLength;
        }
        arguments = jsonCompact(args);
    } else {
        Json::Value value;
        if (!qvJsonParse(body, value))
            return false;
        // Accepts a call wrapped in a "function" member. The member is copied before the
        // assignment because it is part of the value being replaced.
        if (value.isObject() && value.isMember("function"))
            value = Json::Value(value["function"]);
        if (!value.isObject())
            return false;
        const Json::Value& n = value["name"];
        name = n.isConvertibleTo(Json::stringValue) && !n.isNull() ? n.asString() : std::string();
        if (name.empty())
            return false;
        const Json::Value& a = value["arguments"];
        // Chat-completion objects carry arguments as text, so an object or array is serialised and
        // a string is passed on unchecked. Missing arguments, or a bare number or flag, become
        // "{}".
        arguments = a.isString() ? a.asString() : (a.isObject() || a.isArray()) ? jsonCompact(a) : std::string("{}");
    }
    call = Json::Value(Json::objectValue);
    call["id"] = "call_" + std::to_string(m_callCounter++);
    call["type"] = "function";
    call["function"]["name"] = name;
    call["function"]["arguments"] = arguments;
    return true;
}

Json::Value QvAgentOmni::makeChunk(const Json::Value& delta, const Json::Value& usage, const char* finishReason) const
{
    Json::Value choice(Json::objectValue);
    choice["index"] = 0;
    choice["delta"] = delta;
    // The null pointer has to be turned into a JSON null here, as jsoncpp does not accept a null
    // char pointer as a string.
    choice["finish_reason"] = finishReason ? Json::Value(finishReason) : Json::Value();
    Json::Value chunk(Json::objectValue);
    chunk["object"] = "chat.completion.chunk";
    chunk["created"] = 0;
    chunk["choices"].append(choice);
    if (!usage.isNull())
        chunk["usage"] = usage;
    return chunk;
}

// Removes each "<|...|>" run from a complete text, independent of any stream: "a<|im_end|>b" gives
// "ab". An opening without its closing mark is kept together with all that follows.
std::string QvAgentOmni::stripSpecialTokens(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t open = text.find("<|", at);
        if (open == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        const size_t close = text.find("|>", open + 2);
        if (close == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        out.append(text, at, open - at);
        at = close + 2;
    }
    return out;
}
