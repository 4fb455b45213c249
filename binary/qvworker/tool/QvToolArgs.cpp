/*
 * Turns the loosely typed JSON of a tool call into plain values: each getter goes through one
 * lookup that yields a usable member or leaves the default.
 */
#include "binary/qvworker/tool/QvToolArgs.h"

// Keeps a reference, so the JSON value must outlive this object.
QvToolArgs::QvToolArgs(const Json::Value& args) : m_args(args)
{
    if (!args.isNull() && !args.isObject())
        m_error = "工具参数必须是 JSON 对象";
}

const Json::Value* QvToolArgs::member(const std::string& name, Json::ValueType type, const char* kind)
{
    if (!m_args.isObject())
        return nullptr;
    const Json::Value* value = m_args.find(name.data(), name.data() + name.size());
    if (!value || value->isNull())
        return nullptr;
    if (value->isConvertibleTo(type))
        return value;
    // The first error stays. The constructor's own is not at risk here, since a non-object returns
    // at the top.
    if (m_error.empty())
        m_error = "参数 " + name + " 的类型不对，应为" + kind;
    return nullptr;
}

std::string QvToolArgs::text(const std::string& name, const std::string& fallback)
{
    const Json::Value* value = member(name, Json::stringValue, "字符串");
    return value ? value->asString() : fallback;
}

int QvToolArgs::number(const std::string& name, int fallback)
{
    const Json::Value* value = member(name, Json::intValue, "整数");
    return value ? value->asInt() : fallback;
}

bool QvToolArgs::flag(const std::string& name, bool fallback)
{
    const Json::Value* value = member(name, Json::booleanValue, "布尔值");
    return value ? value->asBool() : fallback;
}
