#pragma once

// A cursor over a jsoncpp document: a stack of path entries from the root down to the
// value that reads and writes address, and one error text naming the path where
// something went wrong. Configuration readers walk sections with switchToMember, read
// members with readMemberDefault and look at errorString() once at the end.

#include "QvCore/QvByteArray.h"

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

class QvJsonStream
{
public:
    struct JsonPath
    {
        std::string name; // as written, index included; "[i]" for elements the vector reader visits
        Json::Value* value = nullptr;
    };

    QvJsonStream() = default;
    explicit QvJsonStream(Json::Value* root);
    // A stream over a const document is for reading only.
    explicit QvJsonStream(const Json::Value* root);

    void open(Json::Value* root);
    void open(const Json::Value* root);
    void close();
    // The only way to address a member that does not exist yet: push &(*curValue())[name].
    void push(std::string name, Json::Value* value);
    void pop();
    void popTo(int depth);
    int depth() const { return static_cast<int>(m_values.size()); }
    Json::Value* curValue() const { return m_values.empty() ? nullptr : m_values.back().value; }

    bool switchToMember(const std::string& path);
    Json::Value* findValue(const std::string& path) const;
    bool isExists(const std::string& path) const { return findValue(path) != nullptr; }

    bool isError() const { return !m_error.empty(); }
    std::string errorString() const { return m_error; }
    void clearError() { m_error.clear(); }
    void setErrorString(const std::string& text) { makeError(text); }

    void operator<<(bool value);
    void operator<<(int value);
    void operator<<(int64_t value);
    void operator<<(float value);
    void operator<<(double value);
    void operator<<(const std::string& value);
    void operator<<(const char* value) { *this << std::string(value); }
    // Bytes travel as their Base64 text.
    void operator<<(const QvByteArray& value);

    void operator>>(bool& out);
    void operator>>(int& out);
    void operator>>(int64_t& out);
    void operator>>(float& out);
    void operator>>(double& out);
    void operator>>(std::string& out);
    void operator>>(QvByteArray& out);

    // Reads one optional member: the default when absent, nothing at all once an error is set.
    template <typename T>
    bool readMemberDefault(const std::string& path, T& out, const T& def);

private:
    void makeError(const std::string& text);
    // Writes replace the current value whole; a closed stream has nothing to write to.
    void store(Json::Value value);
    // The jsoncpp type check of every reader; sets `error` on a refusal.
    const Json::Value* readable(bool accepted, const char* error);

    std::vector<JsonPath> m_values;
    std::string m_error;
};

template <typename T>
void operator>>(QvJsonStream& stream, std::vector<T>& out)
{
    const Json::Value* array = stream.curValue();
    if (!array || !array->isArray()) {
        stream.setErrorString("value is not array");
        return;
    }
    for (Json::ArrayIndex i = 0; i < array->size(); ++i) {
        stream.push("[" + std::to_string(i) + "]", const_cast<Json::Value*>(&(*array)[i]));
        T item{};
        stream >> item;
        stream.pop();
        out.push_back(std::move(item));
    }
}

template <typename T>
bool QvJsonStream::readMemberDefault(const std::string& path, T& out, const T& def)
{
    if (isError())
        return false;
    int d0 = depth();
    std::string member = path;
    size_t dot = path.rfind('.');
    if (dot != std::string::npos) {
        if (!switchToMember(path.substr(0, dot)))
            return false;
        member = path.substr(dot + 1);
    }
    Json::Value* v = curValue();
    if (!v || !v->isObject()) {
        m_error = "is not object";
        popTo(d0);
        return false;
    }
    if (!v->isMember(member)) {
        out = def;
        popTo(d0);
        return true;
    }
    push(member, &(*v)[member]);
    *this >> out;
    popTo(d0);
    return !isError();
}

namespace QvJsonHelper {
// Judges a JSON-RPC 2.0 response; on false `error` holds why (or the error's message).
bool isRpcSuccess(const Json::Value& response, std::string& error);
}
