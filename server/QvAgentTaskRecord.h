#pragma once
// The hub's record of one task: what was asked of which agent, its state under the A2A names, its
// events, end result, usage and billing. A plain value, copied into and out of the task store.

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

struct QvAgentTaskRecord
{
    std::string taskId;
    std::string agentId;
    std::string prompt;
    std::string verifyCmd;
    std::string state;
    std::string error;
    std::string contextId;
    std::string project;
    std::string origin;
    std::string parentTaskId;
    std::string lastEventType;
    int rounds = 0;
    int round = 0;
    int64_t startMs = 0;
    int64_t endMs = 0;
    int64_t statusMs = 0;
    int eventSeq = 0;
    // Left active by the last run: it waits for the end its agent kept, and such an end is still
    // recorded after the task was given up as lost.
    bool interrupted = false;
    std::string submitterId;
    Json::Value usage;
    Json::Value usageTurn;
    Json::Value billing;
    // Each an object {"seq", "at", "type", "id"?, "data"}, rendered only into answers.
    std::vector<Json::Value> events;
    std::string openKind;
    std::string openText;
    int64_t openAt = 0;
    // Held parsed: they are rendered only into answers and the stored payload.
    Json::Value artifacts = Json::Value(Json::arrayValue);
    Json::Value history = Json::Value(Json::arrayValue);
    // The detail (artifacts, history, usage, usage turn, event counter) is in memory.
    bool detailLoaded = true;
    // The serialized detail as the store keeps it; empty when it must be rebuilt.
    std::string payload;
    // The list's rendered summary of the record; empty when it must be rebuilt.
    std::string summary;
};

// "TASK_STATE_SUBMITTED", "TASK_STATE_WORKING", "TASK_STATE_INPUT_REQUIRED" and
// "TASK_STATE_AUTH_REQUIRED"; every other state is final.
bool qvTaskStateActive(const std::string& state);
