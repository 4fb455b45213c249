/*
 * Wraps jsoncpp so that unparsable text and wrongly typed members come back as ordinary results
 * instead of exceptions.
 */
#include "QvJson/QvJsonParse.h"

bool qvJsonParse(const std::string& text, Json::Value& out, std::string* error)
{
    Json::Reader reader;
    try {
        if (reader.parse(text, out, false))
            return true;
    } catch (const std::exception& e) {
        // A throw can leave out partly filled, so it is emptied before returning.
        out = Json::Value();
        if (error)
            *error = e.what();
        return false;
    }
    if (error)
        *error = reader.getFormattedErrorMessages();
    return false;
}

std::string qvJsonText(const Json::Value& object, const char* key)
{
    if (!object.isObject())
        return std::string();
    const Json::Value& value = object[key];
    return value.isString() ? value.asString() : std::string();
}
