#pragma once
// The records in which the agent engine keeps a conversation: one entry, the whole history
// with its summed token usage, and the usage of one model reply. Their JSON forms are stored
// and exchanged (task events, task requests, context files): keys and defaults are fixed.

#include "QvAgent/QvAgentTool.h"

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct QvAgentTokenUsage
{
    int32_t promptTokens = 0;
    int32_t completionTokens = 0;
    int32_t totalTokens = 0;
    int32_t cachedTokens = 0;
    double promptMs = 0;
    double predictedMs = 0;
    int32_t draftTokens = 0;
    int32_t draftAcceptedTokens = 0;

    // The form of a single usage record leaving the engine; nothing reads it back.
    Json::Value toJson() const;
};

struct LLMHistory
{
    enum Role : int32_t { User = 0, Assistant = 1, System = 2, Thinking = 3, Error = 4 };
    enum Kind : int32_t { Message = 0, ContextStart = 1, Summary = 2 };

    int64_t id = 0; // 0 or less: not yet numbered
    Role role = User;
    Kind kind = Message;
    std::string content; // for an error entry the error text
    std::string error; // for an error entry the name of the error kind
    int64_t at = 0; // milliseconds since the epoch
    std::vector<std::string> images;
    std::vector<ToolCall> toolCalls;
    std::vector<ToolCallResult> toolResults; // in call order, one per call
    QvAgentTokenUsage usage;

    static std::string roleToString(Role role);
    static std::string kindToString(Kind kind);
    // Takes "role" when it names a role; false, with the role unchanged, otherwise.
    bool parseRole(const Json::Value& object);
    void parseKind(const Json::Value& object);

    Json::Value toJson() const;
    // False when the value is not an object or holds a member of a kind the reader cannot take
    // (the entry is then unchanged), or when it names no role (texts and lists are then empty).
    bool fromJson(const Json::Value& value);

    // Merges a reply's usage object (with its alternative key names) into `out`. False, with
    // `out` unchanged, when a member holds something the integer or number conversion refuses.
    static bool mergeUsageJson(const Json::Value& usage, QvAgentTokenUsage& out);
};

struct LLMContext
{
    std::vector<std::shared_ptr<LLMHistory>> history; // oldest first, never null
    QvAgentTokenUsage usage; // as last summed by recalcUsage, or as read

    void clear();
    void recalcUsage();

    Json::Value toJson() const;
    // False, with the context unchanged, when the value is not an object. Entries the entry
    // reader refuses are dropped; a usage of the wrong kind reads as zero.
    bool fromJson(const Json::Value& value);
};
