/*
 * Packs a task with its context into one hub packet and makes it fit the size limit.
 * fitTaskSubmitPack tries the whole context first, then drops the oldest history up to a cut
 * point, and if that is not enough keeps all entries and shortens their texts. Each attempt is
 * measured by really building the packet, because the encoded size cannot be told from the text.
 * On success the caller gets the reduced context back along with the packet.
 */
#include "server/QvTaskSubmitPack.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvString.h"
#include "QvNet/QvNetPackManager.h"
#include "server/QvServerHttp.h"

#include <vector>

namespace {

const char* const kCutMark = "\n...[控制面单包上限, 已裁剪]";

// The mark is added after the cut, so the result can be longer than `limit`. Callers make sure
// that the member holds a string.
void capText(Json::Value& holder, const char* key, size_t limit)
{
    const std::string text = holder[key].asString();
    if (text.size() > limit)
        holder[key] = headBytesUtf8(text, limit) + kCutMark;
}

std::string payloadMessage(const char* advice)
{
    return "任务载荷超过控制面单包上限(" + std::to_string(QvNetPackManager::s_maxPackSize / 1048576) + "MB), " + advice;
}

// Only such an entry may become the first kept one, so a shortened history opens with a user
// message or a marker, not with a reply whose question was dropped.
bool isCutPoint(const Json::Value& entry)
{
    if (!entry.isObject())
        return false;
    const std::string kind = qvJsonText(entry, "kind");
    return qvJsonText(entry, "role") == "user" || kind == "summary" || kind == "context_start"
        || kind == "conversation_start";
}

Json::Value historyFrom(const Json::Value& context, Json::ArrayIndex first)
{
    Json::Value copy = context;
    Json::Value& history = copy["history"];
    Json::Value kept(Json::arrayValue);
    for (Json::ArrayIndex i = first; i < history.size(); ++i)
        kept.append(history[i]);
    history = std::move(kept);
    return copy;
}

} // namespace

bool buildTaskSubmitPack(
    const std::string& taskId, const Json::Value& request, const Json::Value& context, QvHubPackTaskSubmit& packet)
{
    Json::Value copy = request;
    if (context.isObject())
        copy["context"] = context;
    packet.taskId = taskId;
    packet.enc = 0;
    hubPackZipEncode(hubPackJsonText(copy), packet.body, packet.enc);
    return hubPackSendable(&packet);
}

std::string headBytesUtf8(const std::string& text, size_t n) { return str_utf8_truncate(text, n); }

void capContextMessage(Json::Value& entry, size_t limit)
{
    if (!entry.isObject())
        return;
    const char* const key = "content";
    const Json::Value* content = entry.find(key, key + 7);
    if (content && content->isString())
        capText(entry, key, limit);
    else if (content && content->isArray())
        for (Json::Value& part : entry["content"]) {
            if (!part.isObject())
                continue;
            const std::string type = qvJsonText(part, "type");
            if (type == "text" && part["text"].isString()) {
                capText(part, "text", limit);
            } else if (type == "image_url") {
                part.removeMember("image_url");
                part["type"] = "text";
                part["text"] = "[控制面单包上限, 已省略图片]";
            }
        }
    if (!entry.isMember("tool_calls") || !entry["tool_calls"].isArray())
        return;
    for (Json::Value& call : entry["tool_calls"]) {
        if (!call.isObject() || !call.isMember("function") || !call["function"].isObject()
            || !call["function"].isMember("arguments") || !call["function"]["arguments"].isString())
            continue;
        // The arguments are JSON inside a string, so a plain cut would leave text that no longer
        // parses. With limit 1024, 5000 bytes become an object with truncated true, bytes 5000 and
        // a head of up to 1024 bytes, written back as a string.
        Json::Value& arguments = call["function"]["arguments"];
        const std::string text = arguments.asString();
        if (text.size() <= limit)
            continue;
        Json::Value stub(Json::objectValue);
        stub["truncated"] = true;
        stub["bytes"] = Json::UInt64(text.size());
        stub["head"] = headBytesUtf8(text, limit);
        arguments = toJsonLine(stub);
    }
}

bool fitTaskSubmitPack(const std::string& taskId, const Json::Value& request, Json::Value& context,
    QvHubPackTaskSubmit& packet, std::string& error)
{
    if (buildTaskSubmitPack(taskId, request, context, packet))
        return true;
    if (!context.isObject() || !context["history"].isArray() || context["history"].empty()) {
        error = payloadMessage("请缩短指令或图片");
        return false;
    }
    const Json::Value& history = context["history"];
    std::vector<Json::ArrayIndex> cuts;
    // Starts at 1: a cut at 0 keeps everything, which has just failed to fit.
    for (Json::ArrayIndex i = 1; i < history.size(); ++i)
        if (isCutPoint(history[i]))
            cuts.push_back(i);
    // Fewer entries never make a larger packet, so the cut points that fit are a tail of the list.
    size_t low = 0;
    size_t high = cuts.size();
    // With cuts {4, 9, 15} where 9 is the first that fits, mid 1 fits and sets high to 1, mid 0
    // fails and sets low to 1, so entries 0 to 8 are dropped.
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (buildTaskSubmitPack(taskId, request, historyFrom(context, cuts[mid]), packet))
            high = mid;
        else
            low = mid + 1;
    }
    if (low < cuts.size()) {
        context = historyFrom(context, cuts[low]);
        qvInfo() << "续会话上下文超过控制面包上限, 丢弃最早的 " << cuts[low] << " 条历史";
        // Built again because the last probe of the search may have left another cut's body in the
        // packet.
        return buildTaskSubmitPack(taskId, request, context, packet);
    }
    // Reached when no cut point fits or there is none. Each pass caps a fresh copy of the full
    // context, from 32768 down to 1024 bytes, so cut marks do not pile up.
    for (size_t limit = 32768; limit >= 1024; limit /= 2) {
        Json::Value capped = context;
        for (Json::Value& entry : capped["history"])
            capContextMessage(entry, limit);
        if (buildTaskSubmitPack(taskId, request, capped, packet)) {
            qvInfo() << "续会话上下文超过控制面包上限, 正文裁到 " << limit << " 字节/条";
            context = std::move(capped);
            return true;
        }
    }
    error = payloadMessage("请新建会话或缩短指令/图片");
    return false;
}
