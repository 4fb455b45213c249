/*
 * Gives tools a base in which run() answers with an error result and cancel() confirms at once;
 * both emit before they return, so the call ends inside them.
 */
#include "QvAgent/QvMcpTool.h"

#include "QvAgent/QvMcpCore.h"

QV_META_DEFINE(QvMcpTool, QvObject);

QvMcpTool::QvMcpTool(QvObject* parent) : QvObject(parent), inputSchema(Json::objectValue)
{
    inputSchema["type"] = "object";
    inputSchema["properties"] = Json::Value(Json::objectValue);
}

void QvMcpTool::run(const Json::Value& id, const Json::Value&)
{
    Json::Value result(Json::objectValue);
    Json::Value text(Json::objectValue);
    text["type"] = "text";
    text["text"] = "QvMcpTool::run() not implemented";
    result["content"].append(text);
    result["isError"] = true;
    sigResult.emit(id, result);
}

void QvMcpTool::cancel(const Json::Value& id) { sigCanceled.emit(id); }

Json::Value QvMcpTool::progressToken(const Json::Value& id) const
{
    // Only a core that is the direct parent knows the tokens; the cast gives null for any other.
    const auto* core = dynamic_cast<const QvMcpCore*>(parent());
    return core ? core->progressToken(id) : Json::Value();
}
