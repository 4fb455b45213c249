#pragma once

// A JSON object of these members, for tool arguments and request bodies written inline.
#include <json/json.h>

#include <initializer_list>
#include <utility>

inline Json::Value jsonObject(std::initializer_list<std::pair<const char*, Json::Value>> members)
{
    Json::Value value(Json::objectValue);
    for (const auto& [name, member] : members)
        value[name] = member;
    return value;
}
