#pragma once
// Reading records of the agent engine from JSON that others wrote. jsoncpp throws when a
// member of the wrong kind is read as text, number or flag, or looked up inside a value that
// is neither object nor null; such a read fails as a whole and the record keeps what it held.

#include <json/json.h>

#include <utility>

// Runs read(copy) on a copy of the record and keeps the copy unless jsoncpp threw; returns
// what read returned, false after a throw.
template <typename Record, typename Read>
bool qvJsonReadInto(Record& record, Read read)
{
    Record copy = record;
    bool ok = false;
    try {
        ok = read(copy);
    } catch (const Json::Exception&) {
        return false;
    }
    record = std::move(copy);
    return ok;
}
