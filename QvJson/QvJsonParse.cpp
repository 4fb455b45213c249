#include "QvJson/QvJsonParse.h"

bool qvJsonParse(const std::string& text, Json::Value& out, std::string* error)
{
    Json::Reader reader;
    try {
        if (reader.parse(text, out, false))
            return true;
    } catch (const std::exception& e) {
        out = Json::Value();
        if (error)
            *error = e.what();
        return false;
    }
    if (error)
        *error = reader.getFormattedErrorMessages();
    return false;
}
