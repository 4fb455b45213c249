/*
 * Keeps conversation histories in append-only JSON-lines files and serves them through a bounded
 * cache. A message is added to the cached context first and then appended to the file as a "msg"
 * line; a system prompt goes to the file alone. Readers of a task's entries go through context(),
 * which parses the file on a cache miss, while systemPromptRecord scans the file at each call. The
 * cache is a list in order of use plus a map of iterators into it, and both must change together;
 * const readers reorder and fill it too.
 */
#include "server/QvAgentContextHistory.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvFile.h"
#include "server/QvServerHttp.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// MurmurHash64A with 8-byte blocks read as little-endian words, the tail bytes as one word.
uint64_t murmurHash64A(const std::string& bytes, uint64_t seed)
{
    // The halves form 0xc6a4a7935bd1e995. All products here are unsigned, so they wrap modulo 2^64
    // as the hash requires.
    const uint64_t mul = (uint64_t(0xc6a4a793) << 32) + 0x5bd1e995;
    const auto shiftMix = [](uint64_t v) { return v ^ (v >> 47); };
    const size_t len = bytes.size();
    // Clearing the low three bits rounds down to whole blocks: 21 bytes give 16 here and leave 5
    // for the tail.
    const size_t aligned = len & ~size_t(7);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    uint64_t hash = seed ^ (uint64_t(len) * mul);
    for (size_t at = 0; at < aligned; at += 8) {
        uint64_t word = 0;
        // Building the word from its highest byte down gives the same value on any host byte order
        // and needs no aligned access.
        for (int i = 7; i >= 0; --i)
            word = (word << 8) | data[at + size_t(i)];
        hash ^= shiftMix(word * mul) * mul;
        hash *= mul;
    }
    if (len & 7) {
        uint64_t word = 0;
        // Counting from len down to aligned + 1 keeps data[i - 1] inside the tail and spares the
        // unsigned index from passing zero.
        for (size_t i = len; i > aligned; --i)
            word = (word << 8) | data[i - 1];
        hash ^= word;
        hash *= mul;
    }
    hash = shiftMix(hash) * mul;
    return shiftMix(hash);
}

bool fileNameByte(char c)
{
    // Plain ASCII ranges do not depend on the locale; each byte of a multi-byte UTF-8 character
    // fails the test by itself.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

Json::Value zeroUsage()
{
    Json::Value usage(Json::objectValue);
    for (const char* key : {"prompt_tokens", "completion_tokens", "total_tokens", "cached_tokens"})
        usage[key] = 0;
    return usage;
}

// Gives a context its two members in their types, keeping what is already right.
void normaliseContext(Json::Value& context)
{
    // The object type has to be settled first, since the member lookups below need it. They create
    // a missing member as null, so missing and wrongly typed members take the same path.
    if (!context.isObject())
        context = Json::Value(Json::objectValue);
    if (!context["history"].isArray())
        context["history"] = Json::Value(Json::arrayValue);
    if (!context["usage"].isObject())
        context["usage"] = zeroUsage();
}

// The whole file, or false when it cannot be opened or is no regular file (a device never ends).
bool readWholeFile(const std::string& path, std::string& text)
{
    struct stat st;
    QvFile file;
    // The type is checked before the open, because opening a pipe for reading could block until a
    // writer appears. stat follows links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !file.open(path, "rb"))
        return false;
    const QvByteArray bytes = file.readAll();
    text.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
    return true;
}

// Calls `line` for every line of the text, the last one included when it lacks its "\n".
template <class Fn>
void forEachLine(const std::string& text, Fn&& line)
{
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        // The view points into `text`, so a callback must copy whatever it keeps. "a\n\nb\n"
        // yields "a", "" and "b", with no empty line after the final line end.
        line(std::string_view(text).substr(begin, end - begin));
        begin = end + 1;
    }
}

// The entry's text: a string as it is, the "text" parts of an array joined; empty otherwise.
std::string entryText(const Json::Value& entry)
{
    const Json::Value& content = entry["content"];
    if (content.isString())
        return content.asString();
    std::string text;
    if (content.isArray())
        for (const Json::Value& part : content)
            if (qvJsonText(part, "type") == "text")
                text += qvJsonText(part, "text");
    return text;
}

bool entryOfTask(const Json::Value& entry, const std::string& taskId)
{
    // A summary is left out even when its task id matches, so it neither becomes an event nor
    // counts as the task's last entry.
    return entry.isObject() && qvJsonText(entry, "taskId") == taskId && qvJsonText(entry, "kind") != "summary";
}

// Writes all of the bytes in as few calls as the system allows (one, short of a full disk).
bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal before any byte was written is no failure, so the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too; otherwise a write that makes no progress would keep the loop
        // running forever.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Whether the file holds bytes and its last one is not a line end (a torn last record).
bool endsInsideLine(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // Starting from a line end makes an empty file, or one whose size cannot be read, count as
    // complete, so no stray line end is put in front of the next record.
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1)
        last = '\n';
    ::close(fd);
    return last != '\n';
}

} // namespace

std::string messageText(const Json::Value& request)
{
    const Json::Value& message = request.isObject() ? request["message"] : Json::Value::nullSingleton();
    std::string text;
    if (!message.isObject() || !message["parts"].isArray())
        return text;
    for (const Json::Value& part : message["parts"]) {
        const std::string piece = qvJsonText(part, "text");
        // The separator goes in only when text stands on both sides: the parts "a", "", "b" give
        // "a\nb", not "a\n\nb".
        if (!piece.empty() && !text.empty())
            text += "\n";
        text += piece;
    }
    return text;
}

void QvAgentContextHistory::setCacheLimit(size_t limit)
{
    // The minimum of one is relied upon elsewhere: with zero, storeInCache would trim the entry it
    // just added, and its callers would dereference the null that cached() then returns.
    cacheLimit = limit < 1 ? 1 : limit;
    trimCache();
}

void QvAgentContextHistory::trimCache() const
{
    while (cacheOrder.size() > cacheLimit) {
        // The map entry goes first, because its key is read from the list node that pop_back
        // destroys.
        contextCache.erase(cacheOrder.back().first);
        cacheOrder.pop_back();
    }
}

std::string QvAgentContextHistory::contextFile(const std::string& contextId) const
{
    // An empty id becomes "ctx", which differs from the id and so gets a hash below; a context
    // really named "ctx" keeps the plain name.
    std::string name = contextId.empty() ? std::string("ctx") : contextId;
    for (char& c : name)
        if (!fileNameByte(c))
            c = '_';
    // Replacing characters can make two ids equal: "a/b" and "a:b" both become "a_b". The hash of
    // the unchanged id tells them apart. It is part of the names on disk, so another seed or hash
    // would leave existing files unfound.
    if (name != contextId)
        name += "-" + std::to_string(murmurHash64A(contextId, 0xc70f6907));
    return ctxDir + "/" + name + ".json";
}

void QvAgentContextHistory::appendContextRecord(const std::string& contextId, const Json::Value& record)
{
    if (!record.isObject() || contextId.empty() || ctxDir.empty())
        return;
    const std::string path = contextFile(contextId);
    // A torn last line is closed first, in the same write as the record.
    std::string bytes = endsInsideLine(path) ? "\n" : "";
    bytes += toJsonLine(record) + "\n";
    // O_APPEND puts each write at the current end of the file, and O_CREAT makes the file with its
    // first record. The directory must already exist.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        qvWarning() << "会话上下文追加失败:" << path;
        return;
    }
    const bool written = writeAll(fd, bytes);
    // close stands first in the condition so that the descriptor is released after a failed write
    // too. Its own result counts because some file systems report a write error only at that
    // point.
    if (::close(fd) != 0 || !written)
        qvWarning() << "会话上下文追加失败(可能只写了半行):" << path;
}

Json::Value* QvAgentContextHistory::cached(const std::string& contextId) const
{
    const auto found = contextCache.find(contextId);
    if (found == contextCache.end())
        return nullptr;
    // splice relinks the node without copying the JSON, and the iterator kept in the map stays
    // valid, so the map needs no update.
    cacheOrder.splice(cacheOrder.begin(), cacheOrder, found->second);
    return &found->second->second;
}

void QvAgentContextHistory::storeInCache(const std::string& contextId, Json::Value context) const
{
    if (Json::Value* entry = cached(contextId)) {
        *entry = std::move(context);
        return;
    }
    // The new entry goes to the front and trimming takes from the back, so with a limit of at
    // least one it survives its own insertion.
    cacheOrder.emplace_front(contextId, std::move(context));
    contextCache[contextId] = cacheOrder.begin();
    trimCache();
}

void QvAgentContextHistory::applyContextMessage(const QvAgentTaskRecord& record, const Json::Value& message)
{
    const std::string& contextId = record.contextId;
    if (contextId.empty() || !message.isObject() || ctxDir.empty())
        return;
    // The cached context grows in place: a long conversation is not copied for every entry.
    Json::Value* context = cached(contextId);
    if (!context) {
        // The file is read before the new message is appended to it; the other way round, the
        // message would be loaded from the file and then added a second time. A context without a
        // file is stored as null, which normaliseContext turns into an empty history.
        storeInCache(contextId, loadContextFile(contextId));
        context = cached(contextId);
    }
    normaliseContext(*context);
    Json::Value copy = message;
    copy["taskId"] = record.taskId;
    // Only a user entry without a "seq" of its own gets one from the task's billing data: a
    // "lastMsgSeq" of 42 becomes "seq" 42, while zero or less leaves the member out.
    if (qvJsonText(copy, "role") == "user" && !copy.isMember("seq") && record.billing.isObject()) {
        const int64_t seq = jsonInt64(record.billing, "lastMsgSeq");
        if (seq > 0)
            copy["seq"] = Json::Int64(seq);
    }
    (*context)["history"].append(copy);
    Json::Value line(Json::objectValue);
    line["t"] = "msg";
    // The copy is moved away only here, after the history has taken its own.
    line["m"] = std::move(copy);
    // The cache keeps the entry even when the append fails: memory then runs ahead of the file.
    appendContextRecord(contextId, line);
}

void QvAgentContextHistory::applyContextSystemPrompt(
    const QvAgentTaskRecord& record, const Json::Value& data, int64_t atMs)
{
    if (record.contextId.empty() || !data.isObject() || ctxDir.empty())
        return;
    Json::Value s(Json::objectValue);
    s["taskId"] = record.taskId;
    s["at"] = Json::Int64(atMs);
    s["text"] = qvJsonText(data, "text");
    for (const char* key : {"skills", "tools"})
        s[key] = data[key].isArray() ? data[key] : Json::Value(Json::arrayValue);
    Json::Value line(Json::objectValue);
    line["t"] = "system";
    line["s"] = std::move(s);
    // The cache needs no update, because loadContextFile passes over "system" lines and a cached
    // context therefore never holds them.
    appendContextRecord(record.contextId, line);
}

Json::Value QvAgentContextHistory::loadContextFile(const std::string& contextId) const
{
    std::string text;
    const std::string path = contextFile(contextId);
    if (ctxDir.empty() || contextId.empty() || !readWholeFile(path, text))
        return Json::Value();
    Json::Value context;
    int badLines = 0;
    forEachLine(text, [&](std::string_view line) {
        // A lone "\r" is an empty line with a Windows line end; neither form counts as a bad
        // record.
        if (line.empty() || line == "\r")
            return;
        Json::Value value;
        // A line that does not parse gets an empty kind and so is counted as bad together with the
        // unknown kinds.
        const std::string kind = parseJsonText(std::string(line), value) ? qvJsonText(value, "t") : std::string();
        if (kind != "msg" && kind != "usage" && kind != "system") {
            ++badLines;
            return;
        }
        if (kind == "system")
            return;
        // The context stays null until the first "msg" or "usage" line, so a file of system
        // prompts alone loads as no context. Later usage lines replace earlier ones, while
        // messages add up in file order.
        if (context.isNull())
            context["history"] = Json::Value(Json::arrayValue);
        if (kind == "usage")
            context["usage"] = value["u"];
        else if (value["m"].isObject())
            context["history"].append(value["m"]);
    });
    if (!context.isObject())
        return Json::Value();
    // This covers both a file without usage lines and one whose last usage line carries no object.
    if (!context["usage"].isObject())
        context["usage"] = zeroUsage();
    if (badLines > 0)
        qvWarning() << "会话上下文跳过 " << badLines << " 行坏记录:" << path;
    return context;
}

Json::Value QvAgentContextHistory::systemPromptRecord(const std::string& contextId, const std::string& taskId) const
{
    std::string text;
    if (ctxDir.empty() || contextId.empty() || taskId.empty() || !readWholeFile(contextFile(contextId), text))
        return Json::Value();
    Json::Value found;
    forEachLine(text, [&](std::string_view line) {
        // A cheap text search spares the parsing of most lines. A hit proves nothing, as a message
        // may quote both strings, so the parsed members are compared below. The scan runs to the
        // end, and the last match wins.
        if (line.find("\"system\"") == std::string_view::npos || line.find(taskId) == std::string_view::npos)
            return;
        Json::Value value;
        if (parseJsonText(std::string(line), value) && qvJsonText(value, "t") == "system" && value["s"].isObject()
            && qvJsonText(value["s"], "taskId") == taskId)
            found = value["s"];
    });
    return found;
}

const Json::Value& QvAgentContextHistory::context(const std::string& contextId) const
{
    if (const Json::Value* entry = cached(contextId))
        return *entry;
    // The tasks of one conversation are read one after another (a list, a restart's first views,
    // the turns of a chat): the file is parsed once for all of them.
    Json::Value loaded = loadContextFile(contextId);
    // A missing context is not cached: it takes no place from a real one, and a file written later
    // is found at the next call.
    if (!loaded.isObject())
        return Json::Value::nullSingleton();
    storeInCache(contextId, std::move(loaded));
    // The entry is looked up again because `loaded` was moved into the cache. Storing it may have
    // evicted the oldest entry, so references from earlier calls may no longer hold.
    return *cached(contextId);
}

Json::Value QvAgentContextHistory::eventsFromContext(const QvAgentTaskRecord& record) const
{
    Json::Value events(Json::arrayValue);
    if (record.taskId.empty())
        return events;
    const Json::Value& context = this->context(record.contextId);
    if (!context.isObject() || !context["history"].isArray())
        return events;
    for (const Json::Value& entry : context["history"]) {
        if (!entryOfTask(entry, record.taskId))
            continue;
        const std::string role = qvJsonText(entry, "role");
        const int64_t at = jsonInt64(entry, "at");
        const Json::Value entryId = Json::Int64(jsonInt64(entry, "id"));
        const std::string text = entryText(entry);
        const auto add = [&](const char* type, const Json::Value& id, Json::Value data) {
            Json::Value event(Json::objectValue);
            // Numbers run from 1 across all events, not per entry: a user entry gives 1, and an
            // assistant entry with text, one call and its result gives 2, 3 and 4, all three with
            // that entry's time.
            event["seq"] = events.size() + 1;
            event["at"] = Json::Int64(at);
            event["type"] = type;
            event["id"] = id;
            event["data"] = std::move(data);
            events.append(std::move(event));
        };
        Json::Value data(Json::objectValue);
        data["text"] = text;
        if (role == "error") {
            const std::string code = qvJsonText(entry, "error");
            if (!code.empty())
                data["code"] = code;
            if (code == "cancel")
                data["canceled"] = true;
            add("error", entryId, std::move(data));
        } else if (role == "thinking" || role == "user") {
            add(role == "user" ? "user_msg" : "thinking", entryId, std::move(data));
        } else if (role == "assistant") {
            // An assistant entry that only calls tools has no text and gives no reply event.
            if (!text.empty())
                add("reply", entryId, std::move(data));
            // The conditional yields a copy that the range loop keeps alive; a null value has no
            // elements, so a missing list simply adds no events.
            for (const Json::Value& call : entry["tool_calls"].isArray() ? entry["tool_calls"] : Json::Value()) {
                const Json::Value& function = call.isObject() ? call["function"] : Json::Value::nullSingleton();
                Json::Value callData(Json::objectValue);
                callData["id"] = qvJsonText(call, "id");
                callData["name"] = qvJsonText(function, "name");
                callData["args"] = qvJsonText(function, "arguments");
                add("tool_call", qvJsonText(call, "id"), std::move(callData));
            }
            for (const Json::Value& result :
                entry["tool_response"].isArray() ? entry["tool_response"] : Json::Value()) {
                // Only a real boolean true counts as success; a missing member or a number is
                // reported as a failed call.
                const bool ok = result.isObject() && result["ok"].isBool() && result["ok"].asBool();
                Json::Value resultData(Json::objectValue);
                resultData["id"] = qvJsonText(result, "id");
                resultData["ok"] = ok;
                resultData["result"] = qvJsonText(result, "result");
                add("tool_result", qvJsonText(result, "id"), std::move(resultData));
            }
        }
    }
    return events;
}

std::pair<std::string, std::string> QvAgentContextHistory::lastHistory(const QvAgentTaskRecord& record) const
{
    const Json::Value& context = this->context(record.contextId);
    if (!context.isObject() || !context["history"].isArray())
        return {};
    const Json::Value& history = context["history"];
    // The index type is unsigned, so the loop counts one above the element and stops at zero; an
    // empty history never enters it.
    for (Json::ArrayIndex i = history.size(); i > 0; --i) {
        const Json::Value& entry = history[i - 1];
        if (entryOfTask(entry, record.taskId))
            return {qvJsonText(entry, "role"), qvJsonText(entry, "error")};
    }
    return {};
}

void QvAgentContextHistory::dropContext(const std::string& contextId)
{
    if (const auto found = contextCache.find(contextId); found != contextCache.end()) {
        // The list node is erased while the map entry still holds its iterator.
        cacheOrder.erase(found->second);
        contextCache.erase(found);
    }
    QvFile::remove(contextFile(contextId));
}
