/*
 * Converts parameter schemas, tool definitions, calls and results to and from JSON, and gives the
 * tool base class its default behaviour. The readers fill a copy through qvJsonReadInto, so a
 * member of a kind jsoncpp refuses leaves the record as it was. Schemas nest: a tool definition
 * converts its parameters through ParamSchema, which calls itself for object properties. A
 * parameter's name is the key under which its parent stores it, so the parent sets it when
 * reading.
 */
#include "QvAgent/QvAgentTool.h"

#include "QvAgent/QvAgentJson.h"

#include <iterator>

namespace {

// Indexed by the numeric value of ParamType in both directions, so the order here must follow that
// enum.
const char* const kParamTypeNames[] = {"string", "number", "boolean", "array", "object", "null"};

} // namespace

std::string paramTypeToString(ParamType type)
{
    // As unsigned, a negative value becomes a very large one, so the single comparison below
    // catches both ends of the range and falls back to "string".
    const unsigned index = unsigned(type);
    return index < std::size(kParamTypeNames) ? kParamTypeNames[index] : kParamTypeNames[ParamString];
}

// Compares exactly, case included; text outside the table reads as ParamString.
ParamType stringToParamType(const std::string& text)
{
    for (unsigned i = 0; i < std::size(kParamTypeNames); ++i)
        if (text == kParamTypeNames[i])
            return ParamType(i);
    return ParamString;
}

// Writes type and description in every case and the other members only when set. The name is
// absent from the result because the caller uses it as the key.
Json::Value ParamSchema::toJson() const
{
    Json::Value out(Json::objectValue);
    out["type"] = paramTypeToString(type);
    out["description"] = description;
    if (enumValues) {
        Json::Value list(Json::arrayValue);
        for (const std::string& v : enumValues.value())
            list.append(v);
        out["enum"] = list;
    }
    if (minLength)
        out["minLength"] = minLength.value();
    if (maxLength)
        out["maxLength"] = maxLength.value();
    if (pattern)
        out["pattern"] = pattern.value();
    if (format)
        out["format"] = format.value();
    if (minimum)
        out["minimum"] = minimum.value();
    if (maximum)
        out["maximum"] = maximum.value();
    if (exclusiveMinimum)
        out["exclusiveMinimum"] = exclusiveMinimum.value();
    if (exclusiveMaximum)
        out["exclusiveMaximum"] = exclusiveMaximum.value();
    if (defaultValue)
        out["default"] = defaultValue.value();
    // Just the element type is kept for an array, whereas object properties below are written as
    // full schemas to any depth.
    if (items) {
        Json::Value element(Json::objectValue);
        element["type"] = paramTypeToString(items.value());
        out["items"] = element;
    }
    if (properties) {
        Json::Value members(Json::objectValue);
        for (const ParamSchema& p : properties.value())
            members[p.name] = p.toJson();
        out["properties"] = members;
    }
    return out;
}

// Description and type fall back to defaults when absent, but an optional member whose key is
// absent keeps its earlier value. Reading into a fresh record avoids such mixtures.
bool ParamSchema::fromJson(const Json::Value& value)
{
    if (!value.isObject())
        return false;
    return qvJsonReadInto(*this, [&value](ParamSchema& s) {
        s.description = value.get("description", "").asString();
        s.type = stringToParamType(value.get("type", "string").asString());
        if (value.isMember("default"))
            s.defaultValue = value["default"];
        // Lengths and limits of the wrong kind are skipped by the tests here. The flags and texts
        // further down have no such test: a wrong kind throws there and fails the whole read.
        for (auto [key, member] : {std::pair{"minLength", &s.minLength}, std::pair{"maxLength", &s.maxLength}})
            if (value.isMember(key) && value[key].isInt())
                *member = value[key].asInt();
        for (auto [key, member] : {std::pair{"minimum", &s.minimum}, std::pair{"maximum", &s.maximum}})
            if (value.isMember(key) && value[key].isNumeric())
                *member = value[key].asDouble();
        for (auto [key, member] :
            {std::pair{"exclusiveMinimum", &s.exclusiveMinimum}, std::pair{"exclusiveMaximum", &s.exclusiveMaximum}})
            if (value.isMember(key))
                *member = value[key].asBool();
        for (auto [key, member] : {std::pair{"format", &s.format}, std::pair{"pattern", &s.pattern}})
            if (value.isMember(key))
                *member = value[key].asString();
        // Elements are stored as text, so a number 1 becomes "1"; an object or array among them
        // throws and fails the read.
        if (value["enum"].isArray()) {
            std::vector<std::string> list;
            for (const Json::Value& v : value["enum"])
                list.push_back(v.asString());
            s.enumValues = std::move(list);
        }
        if (value.isMember("items") && value["items"].isMember("type"))
            s.items = stringToParamType(value["items"]["type"].asString());
        if (value["properties"].isObject()) {
            const Json::Value& members = value["properties"];
            std::vector<ParamSchema> list;
            // jsoncpp returns member names sorted, so the properties come out in name order and
            // not in the order of the JSON text.
            for (const std::string& name : members.getMemberNames()) {
                ParamSchema nested;
                nested.name = name;
                // The nested read catches its own exceptions and returns false, so a bad property
                // is left out without failing the schema around it.
                if (nested.fromJson(members[name]))
                    list.push_back(std::move(nested));
            }
            s.properties = std::move(list);
        }
        return true;
    });
}

// "parameters" is written as an object schema even for a tool without parameters, with an empty
// "properties"; "required" appears only when it has names.
Json::Value ToolDefine::toJson() const
{
    Json::Value properties(Json::objectValue);
    for (const ParamSchema& p : parameters)
        properties[p.name] = p.toJson();
    Json::Value params(Json::objectValue);
    params["type"] = "object";
    params["properties"] = properties;
    if (!required.empty()) {
        Json::Value names(Json::arrayValue);
        for (const std::string& r : required)
            names.append(r);
        params["required"] = names;
    }
    Json::Value out(Json::objectValue);
    out["name"] = name;
    out["description"] = description;
    out["parameters"] = params;
    return out;
}

// A null value reads like an empty object, while text or a number makes the first lookup throw and
// gives false.
bool ToolDefine::fromJson(const Json::Value& value)
{
    return qvJsonReadInto(*this, [&value](ToolDefine& d) {
        d.name = value.get("name", "").asString();
        d.description = value.get("description", "").asString();
        const Json::Value& params = value["parameters"];
        // Without a parameters object the read still succeeds, and the parameters and required
        // names held before stay in place.
        if (!params.isObject())
            return true;
        d.parameters.clear();
        const Json::Value& members = params["properties"];
        // Returning false from this loop is not a throw, so qvJsonReadInto still stores the copy:
        // the record then has the new name and description and the parameters read before the bad
        // one, with required not yet replaced.
        for (const std::string& name : members.getMemberNames()) {
            ParamSchema p;
            p.name = name;
            // Unlike a nested property, a top-level one that is no schema fails the read.
            if (!p.fromJson(members[name]))
                return false;
            d.parameters.push_back(std::move(p));
        }
        d.required.clear();
        if (params["required"].isArray())
            for (const Json::Value& r : params["required"])
                d.required.push_back(r.asString());
        return true;
    });
}

// Arguments go out in the form they are held, next to the name inside "function"; args is not
// written.
Json::Value ToolCall::toJson() const
{
    Json::Value function(Json::objectValue);
    function["name"] = name;
    function["arguments"] = arguments;
    Json::Value out(Json::objectValue);
    out["id"] = id;
    out["type"] = type;
    out["function"] = function;
    return out;
}

bool ToolCall::fromJson(const Json::Value& value)
{
    if (!value.isObject())
        return false;
    return qvJsonReadInto(*this, [&value](ToolCall& c) {
        c.id = value.get("id", "").asString();
        c.type = value.get("type", "").asString();
        const Json::Value& function = value["function"];
        // The object test keeps a "function" of another kind from throwing; the call then reads
        // with empty name and arguments and still succeeds.
        c.name = function.isObject() ? function.get("name", "").asString() : std::string();
        c.arguments = function.isObject() ? function.get("arguments", "").asString() : std::string();
        // args has no place in the JSON form, so it is cleared to keep a value from an earlier
        // call from standing beside the new arguments.
        c.args = Json::Value();
        return true;
    });
}

Json::Value ToolCallResult::toJson() const
{
    Json::Value out(Json::objectValue);
    out["id"] = id;
    out["ok"] = ok;
    out["result"] = result;
    return out;
}

bool ToolCallResult::fromJson(const Json::Value& value)
{
    if (!value.isObject())
        return false;
    return qvJsonReadInto(*this, [&value](ToolCallResult& r) {
        r.id = value.get("id", "").asString();
        // A result without "ok" counts as failed. Text in "ok", or an object in "result", throws
        // and leaves the record unchanged.
        r.ok = value.get("ok", false).asBool();
        r.result = value.get("result", "").asString();
        return true;
    });
}

QvAgentTool::QvAgentTool() : QvObject(nullptr) {}

QvAgentTool::~QvAgentTool() = default;

// The base implementation ignores the request and reports nothing back.
void QvAgentTool::cancel(const std::string&) {}

bool QvAgentTool::isPollTool() const { return false; }
