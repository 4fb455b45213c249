#pragma once
// What a tool is to the model: the records of a tool's definition, of one call the model made
// and of the tool's answer, with their JSON forms, and the base class of every tool. A tool
// answers each call exactly once through sigResult, carrying the call's id, during call() or
// later, on the thread of the agent that owns it.

#include "QvCore/QvMeta.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvOptional.h"
#include "QvCore/QvSignal.h"

#include <json/json.h>

#include <string>
#include <vector>

// The JSON type of one parameter. There is no "integer": it reads as string.
enum ParamType : int {
    ParamString = 0,
    ParamNumber = 1,
    ParamBoolean = 2,
    ParamArray = 3,
    ParamObject = 4,
    ParamNull = 5,
};

std::string paramTypeToString(ParamType type);
// Exact, case-sensitive; every other text is ParamString.
ParamType stringToParamType(const std::string& text);

// One parameter: a subset of JSON Schema. Absent optional members are never written.
struct ParamSchema
{
    std::string name; // the key under "properties", never written inside the schema
    std::string description;
    ParamType type = ParamString;
    QvOptional<Json::Value> defaultValue;
    QvOptional<int> minLength;
    QvOptional<int> maxLength;
    QvOptional<double> minimum;
    QvOptional<double> maximum;
    QvOptional<bool> exclusiveMinimum;
    QvOptional<bool> exclusiveMaximum;
    QvOptional<ParamType> items; // element type of an array parameter, nothing nested
    QvOptional<std::vector<ParamSchema>> properties; // members of an object parameter
    QvOptional<std::vector<std::string>> enumValues;
    QvOptional<std::string> format;
    QvOptional<std::string> pattern;

    Json::Value toJson() const;
    // False, with nothing changed, when the value is not an object or holds a member of a
    // kind the reader cannot take (an object where text is read, text where a flag is read).
    bool fromJson(const Json::Value& value);
};

// A tool's definition as the chat-completions endpoint sees it.
struct ToolDefine
{
    std::string name;
    std::string description;
    std::vector<ParamSchema> parameters; // in the order added
    std::vector<std::string> required;

    Json::Value toJson() const;
    bool fromJson(const Json::Value& value);
};

// One call the model asked for.
struct ToolCall
{
    std::string id;
    std::string type; // normally "function"
    std::string name;
    std::string arguments; // the model's JSON text, unparsed
    Json::Value args; // the parsed arguments, filled by the agent just before the call

    Json::Value toJson() const;
    bool fromJson(const Json::Value& value);
};

// A tool's answer to one call.
struct ToolCallResult
{
    ToolCallResult() = default;
    ToolCallResult(std::string id, bool ok, std::string result) : id(std::move(id)), ok(ok), result(std::move(result))
    {}

    std::string id;
    bool ok = false;
    std::string result;

    Json::Value toJson() const;
    bool fromJson(const Json::Value& value);
};

// Results may be emitted on another thread and then reach the agent queued.
QV_DECLARE_RUNTIME_METATYPE(ToolCallResult)

class QvAgentTool : public QvObject
{
public:
    // Without parent: the agent that takes the tool becomes its parent.
    QvAgentTool();
    ~QvAgentTool() override;

    const std::string& toolName() const { return m_define.name; }
    const ToolDefine& toolDefine() const { return m_define; }
    void setToolDefine(const ToolDefine& define) { m_define = define; }

    // Starts the call; answered by exactly one sigResult with the call's id.
    virtual void call(const ToolCall& call) = 0;
    // Asks the tool to stop the call with this id; the base does nothing.
    virtual void cancel(const std::string& id);
    // A tool meant to be called again and again to watch something.
    virtual bool isPollTool() const;

    QvSignal<ToolCallResult> sigResult{this};

private:
    ToolDefine m_define;
};
