#pragma once
// A tool offered over MCP by the library's MCP server. A deriving class describes itself (name,
// description, input schema), implements run, and answers each call once through sigResult
// (or sigCanceled), at once or later, in the thread of the core it is registered with;
// sigNotify carries messages for the caller before the result. Independent of the agent
// engine's tool base.

#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"

#include <json/json.h>

#include <string>

class QvMcpTool : public QvObject
{
    QV_META_DECLARE

public:
    explicit QvMcpTool(QvObject* parent = nullptr);

    // (id, "tools/call" result object)
    QvSignal<Json::Value const&, Json::Value const&> sigResult{this};
    // (id): the call ended without a result
    QvSignal<Json::Value const&> sigCanceled{this};
    // (id, a complete JSON-RPC message, typically a notification)
    QvSignal<Json::Value const&, Json::Value const&> sigNotify{this};

    std::string name;
    std::string description;
    Json::Value inputSchema;

    // The id is the call's own: it is the request's id unless that id is still in use by
    // another call (a client reusing it, another client), when the core gives a unique one.
    virtual void run(const Json::Value& id, const Json::Value& arguments);
    virtual void cancel(const Json::Value& id);
    // The caller's progress token for a running call (from its request's _meta), null when it
    // asked for no progress or the tool is not registered with a core.
    Json::Value progressToken(const Json::Value& id) const;
};
