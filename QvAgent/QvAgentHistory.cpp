/*
 * Converts conversation entries, whole contexts and token usage to JSON and back, and merges the
 * usage objects that come with model replies. A context writes its history entry by entry and
 * reads it back the same way, leaving out entries that can't be read. Two tables of keys and
 * member pointers drive the summing, writing and reading of a context's totals, so the three agree
 * on the fields. An entry's JSON doesn't carry its own usage: a loaded context takes its totals
 * from the stored sum, and calling recalcUsage afterwards replaces them with whatever the entries
 * hold.
 */
#include "QvAgent/QvAgentHistory.h"

#include "QvAgent/QvAgentJson.h"

#include <iterator>

namespace {

// Indexed by the Role value, and parseRole casts a matching index back to Role, so the order here
// has to follow the enum. The strings are also the stored form: changing one makes parseRole
// refuse entries saved under the old name.
const char* const kRoleNames[] = {"user", "assistant", "system", "thinking", "error"};
// Indexed by the Kind value, for writing only. parseKind spells the names out itself, so a new or
// renamed kind has to be changed there too.
const char* const kKindNames[] = {"message", "context_start", "summary"};

// The usage of the context form, keyed as that form keys it (QvAgentTokenUsage::toJson differs).
struct UsageInt
{
    const char* key;
    // A pointer to member lets one loop reach a different field per row; a counter added to the
    // table is then summed, written and read without further code.
    int32_t QvAgentTokenUsage::*field;
};
const UsageInt kContextUsageInts[] = {{"prompt_tokens", &QvAgentTokenUsage::promptTokens},
    {"completion_tokens", &QvAgentTokenUsage::completionTokens}, {"total_tokens", &QvAgentTokenUsage::totalTokens},
    {"cached_tokens", &QvAgentTokenUsage::cachedTokens}, {"draft_n", &QvAgentTokenUsage::draftTokens},
    {"draft_n_accepted", &QvAgentTokenUsage::draftAcceptedTokens}};

struct UsageDouble
{
    const char* key;
    double QvAgentTokenUsage::*field;
};
const UsageDouble kContextUsageDoubles[] = {
    {"prompt_ms", &QvAgentTokenUsage::promptMs}, {"predicted_ms", &QvAgentTokenUsage::predictedMs}};

// A key that is present but null counts as absent, so the caller goes on to its next fallback key
// instead of reading the null as 0.
bool usable(const Json::Value& object, const char* key) { return object.isMember(key) && !object[key].isNull(); }

} // namespace

Json::Value QvAgentTokenUsage::toJson() const
{
    Json::Value out(Json::objectValue);
    out["prompt_tokens"] = promptTokens;
    out["completion_tokens"] = completionTokens;
    out["total_tokens"] = totalTokens;
    out["cached_tokens"] = cachedTokens;
    out["prompt_ms"] = promptMs;
    out["predicted_ms"] = predictedMs;
    out["pred_ms"] = predictedMs;
    out["draft_tokens"] = draftTokens;
    out["draft_accepted_tokens"] = draftAcceptedTokens;
    return out;
}

std::string LLMHistory::roleToString(Role role) { return kRoleNames[role]; }

std::string LLMHistory::kindToString(Kind kind) { return kKindNames[kind]; }

// Leaves role untouched and returns false for a missing or unknown name. "thinking", for example,
// matches at index 3 and becomes Role(3).
bool LLMHistory::parseRole(const Json::Value& object)
{
    const std::string name = object.get("role", "").asString();
    for (unsigned i = 0; i < std::size(kRoleNames); ++i) {
        if (name == kRoleNames[i]) {
            role = Role(i);
            return true;
        }
    }
    return false;
}

void LLMHistory::parseKind(const Json::Value& object)
{
    // An explicit kind wins over the auto_added flag, which is consulted only when the key is
    // absent. "conversation_start" is read as a context start but written back as "context_start",
    // and an unknown name falls back to a plain message.
    if (object.isMember("kind")) {
        const std::string name = object["kind"].asString();
        kind = name == "context_start" || name == "conversation_start" ? ContextStart
            : name == "summary"                                        ? Summary
                                                                       : Message;
        return;
    }
    kind = object.get("auto_added", false).asBool() ? Summary : Message;
}

Json::Value LLMHistory::toJson() const
{
    Json::Value out(Json::objectValue);
    out["role"] = roleToString(role);
    // Without images the content is a plain string. With them it becomes an array, text part
    // first: "hi" with one image gives two parts, an empty text with one image just one. fromJson
    // accepts both shapes.
    if (images.empty()) {
        out["content"] = content;
    } else {
        Json::Value parts(Json::arrayValue);
        if (!content.empty()) {
            Json::Value text(Json::objectValue);
            text["type"] = "text";
            text["text"] = content;
            parts.append(text);
        }
        for (const std::string& url : images) {
            Json::Value image(Json::objectValue);
            image["type"] = "image_url";
            image["image_url"]["url"] = url;
            parts.append(image);
        }
        out["content"] = parts;
    }
    // Results are written only together with calls, so results held by an entry without calls, or
    // by another role, are not saved.
    if (role == Assistant && !toolCalls.empty()) {
        Json::Value calls(Json::arrayValue);
        for (const ToolCall& c : toolCalls)
            calls.append(c.toJson());
        Json::Value results(Json::arrayValue);
        for (const ToolCallResult& r : toolResults)
            results.append(r.toJson());
        out["tool_calls"] = calls;
        out["tool_response"] = results;
    }
    if (role == Error && !error.empty())
        out["error"] = error;
    out["kind"] = kindToString(kind);
    out["id"] = Json::Int64(id);
    out["at"] = Json::Int64(at);
    return out;
}

bool LLMHistory::fromJson(const Json::Value& value)
{
    if (!value.isObject())
        return false;
    return qvJsonReadInto(*this, [&value](LLMHistory& e) {
        // The loops below append, so reading into an entry that already holds data would mix old
        // and new without this reset.
        e.content.clear();
        e.error.clear();
        e.images.clear();
        e.toolCalls.clear();
        e.toolResults.clear();
        e.at = 0;
        if (!e.parseRole(value))
            return false;
        // Indexing a const value with a missing key yields null, which matches neither branch and
        // leaves the text empty.
        const Json::Value& content = value["content"];
        if (content.isString()) {
            e.content = content.asString();
        } else if (content.isArray()) {
            for (const Json::Value& part : content) {
                if (!part.isObject())
                    continue;
                const std::string type = part.get("type", "").asString();
                // Several text parts are joined with no separator, and parts of other types are
                // skipped.
                if (type == "text")
                    e.content += part.get("text", "").asString();
                else if (type == "image_url")
                    e.images.push_back(part["image_url"].get("url", "").asString());
            }
        }
        if (value["tool_calls"].isArray()) {
            for (const Json::Value& item : value["tool_calls"]) {
                ToolCall call;
                // A call that can't be read is dropped alone; the rest of the entry is kept.
                if (call.fromJson(item))
                    e.toolCalls.push_back(std::move(call));
            }
        }
        if (value["tool_response"].isArray()) {
            for (const Json::Value& item : value["tool_response"]) {
                ToolCallResult result;
                if (result.fromJson(item))
                    e.toolResults.push_back(std::move(result));
            }
        }
        e.parseKind(value);
        e.at = value.get("at", 0).asInt64();
        e.id = value.get("id", 0).asInt64();
        e.error = value.get("error", "").asString();
        return true;
    });
}

bool LLMHistory::mergeUsageJson(const Json::Value& usage, QvAgentTokenUsage& out)
{
    // A reply without a usage object is no failure: the numbers gathered so far stay as they are.
    if (!usage.isObject())
        return true;
    return qvJsonReadInto(out, [&usage](QvAgentTokenUsage& u) {
        // Worked out before the prompt size, which may need it. It starts from the earlier value,
        // so an object that names no cached count keeps that one.
        int32_t cached = u.cachedTokens;
        if (usable(usage, "cached_tokens"))
            cached = usage["cached_tokens"].asInt();
        else if (usable(usage, "cache_n"))
            cached = usage["cache_n"].asInt();
        else if (usable(usage, "tokens_cached"))
            cached = usage["tokens_cached"].asInt();
        else if (usage["prompt_tokens_details"].isObject())
            cached = usage["prompt_tokens_details"].get("cached_tokens", cached).asInt();

        if (usable(usage, "prompt_tokens"))
            u.promptTokens = usage["prompt_tokens"].asInt();
        else if (usable(usage, "prompt_n"))
            u.promptTokens = cached + usage["prompt_n"].asInt();

        if (usable(usage, "completion_tokens"))
            u.completionTokens = usage["completion_tokens"].asInt();
        else if (usable(usage, "predicted_n"))
            u.completionTokens = usage["predicted_n"].asInt();

        // Without a reported total, the sum is rebuilt only if this object brought a prompt or
        // completion count. It uses the merged fields: an earlier prompt of 320 and a new
        // predicted_n of 50 give 370.
        if (usable(usage, "total_tokens"))
            u.totalTokens = usage["total_tokens"].asInt();
        else if (usable(usage, "prompt_tokens") || usable(usage, "prompt_n") || usable(usage, "completion_tokens")
            || usable(usage, "predicted_n"))
            u.totalTokens = u.promptTokens + u.completionTokens;
        u.cachedTokens = cached;

        // The timing keys may sit in a nested "timings" object or directly beside the counts.
        const Json::Value& timings = usage["timings"].isObject() ? usage["timings"] : usage;
        if (timings.isMember("prompt_ms"))
            u.promptMs = timings["prompt_ms"].asDouble();
        if (timings.isMember("predicted_ms"))
            u.predictedMs = timings["predicted_ms"].asDouble();
        if (timings.isMember("draft_n"))
            u.draftTokens = timings["draft_n"].asInt();
        if (timings.isMember("draft_n_accepted"))
            u.draftAcceptedTokens = timings["draft_n_accepted"].asInt();
        return true;
    });
}

void LLMContext::clear()
{
    history.clear();
    usage = QvAgentTokenUsage();
}

void LLMContext::recalcUsage()
{
    // Summing into a fresh value keeps repeated calls from counting entries twice. Entries must
    // not be null.
    QvAgentTokenUsage sum;
    for (const std::shared_ptr<LLMHistory>& e : history) {
        for (const UsageInt& f : kContextUsageInts)
            sum.*f.field += e->usage.*f.field;
        for (const UsageDouble& f : kContextUsageDoubles)
            sum.*f.field += e->usage.*f.field;
    }
    usage = sum;
}

Json::Value LLMContext::toJson() const
{
    Json::Value sum(Json::objectValue);
    for (const UsageInt& f : kContextUsageInts)
        sum[f.key] = usage.*f.field;
    for (const UsageDouble& f : kContextUsageDoubles)
        sum[f.key] = usage.*f.field;
    Json::Value entries(Json::arrayValue);
    for (const std::shared_ptr<LLMHistory>& e : history)
        entries.append(e->toJson());
    Json::Value out(Json::objectValue);
    out["history"] = entries;
    out["usage"] = sum;
    return out;
}

bool LLMContext::fromJson(const Json::Value& value)
{
    // Checked before clear(), so a value that isn't an object leaves the current context intact.
    if (!value.isObject())
        return false;
    clear();
    const Json::Value& stored = value["usage"];
    if (stored.isObject()) {
        for (const UsageInt& f : kContextUsageInts)
            if (stored[f.key].isInt())
                usage.*f.field = stored[f.key].asInt();
        for (const UsageDouble& f : kContextUsageDoubles)
            if (stored[f.key].isNumeric())
                usage.*f.field = stored[f.key].asDouble();
    }
    if (value["history"].isArray()) {
        for (const Json::Value& item : value["history"]) {
            auto entry = std::make_shared<LLMHistory>();
            // An entry with an unknown role, for instance, is skipped while the others keep their
            // order, so a true result doesn't mean that every stored entry was loaded.
            if (entry->fromJson(item))
                history.push_back(std::move(entry));
        }
    }
    return true;
}
