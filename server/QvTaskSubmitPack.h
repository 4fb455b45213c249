#pragma once
// The task request as one hub packet: built, measured on its framed form, and when too large
// fitted by dropping the oldest whole turns of its context, then by capping every entry.

#include "binary/qvworker/QvAgentHubPacket.h"

#include <json/json.h>

#include <string>

// The request with the context (when an object) as "context", compact, zipped when that helps;
// whether the framed packet fits one frame.
bool buildTaskSubmitPack(
    const std::string& taskId, const Json::Value& request, const Json::Value& context, QvHubPackTaskSubmit& packet);

// At most n bytes of the text, never ending inside a UTF-8 sequence.
std::string headBytesUtf8(const std::string& text, size_t n);

// Cuts the texts of one history entry longer than `limit` bytes and replaces its images by a
// note. Cut tool-call arguments become a small JSON object, so they still parse.
void capContextMessage(Json::Value& entry, size_t limit);

// Builds the packet, fitting the context when needed: the fewest oldest turns dropped (found by
// halving the range of cut points, not by trying each), else every entry capped with a halving
// limit. False, with `error` the payload message, when nothing fits. `context` becomes the one
// that was sent.
bool fitTaskSubmitPack(const std::string& taskId, const Json::Value& request, Json::Value& context,
    QvHubPackTaskSubmit& packet, std::string& error);
