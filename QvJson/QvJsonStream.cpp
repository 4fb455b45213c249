/*
 * Walks a JSON document along dotted paths and reads or writes the value it has reached. The stack
 * m_values holds raw pointers into a document the caller owns, which must outlive the stream and
 * not be restructured under it. Path steps go through parsePart and descend, which never create
 * members; reads and writes then work on the top entry. makeError builds its prefix from the
 * stack, so an error has to be recorded before entries are popped, and a later error replaces an
 * earlier one.
 */
#include "QvJson/QvJsonStream.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvString.h"

#include <limits>

namespace {

struct PathPart
{
    std::string name;
    bool indexed = false;
    int index = 0;
};

// Splits one component into member name and optional index; false with `error` set
// when the index part is malformed.
bool parsePart(const std::string& part, PathPart& out, std::string& error)
{
    out = PathPart{part};
    if (part.empty() || part.back() != ']')
        return true;
    // rfind takes the last bracket, so "m[1][2]" gives index 2 and the name "m[1]", which descend
    // then looks up literally.
    size_t open = part.rfind('[');
    if (open == std::string::npos) {
        error = "invalid array syntax: missing '['";
        return false;
    }
    // For "ports[12]" open is 5 and the size is 9, so two characters are taken from position 6:
    // "12".
    std::string text = part.substr(open + 1, part.size() - open - 2);
    bool ok = false;
    int index = str_toInt(text, &ok, 10);
    if (!ok || index < 0) {
        error = text + " is not a valid number";
        return false;
    }
    out.name = part.substr(0, open);
    out.indexed = true;
    out.index = index;
    return true;
}

// One step down from `v`; null with `error` set where the component does not lead on.
Json::Value* descend(Json::Value* v, const std::string& part, std::string& error)
{
    PathPart p;
    if (!parsePart(part, p, error))
        return nullptr;
    if (!v || !v->isObject()) {
        error = "is not an object";
        return nullptr;
    }
    // Tested first because the non-const operator[] below would insert a null member under a
    // missing name.
    if (!v->isMember(p.name)) {
        error = "missing member: " + p.name;
        return nullptr;
    }
    Json::Value* member = &(*v)[p.name];
    if (!p.indexed)
        return member;
    if (!member->isArray()) {
        error = "node is not an array";
        return nullptr;
    }
    // jsoncpp grows an array when a non-const index lies past its end, so the bound is checked
    // first; parsePart has already refused negatives, which makes the cast exact.
    if (static_cast<Json::ArrayIndex>(p.index) >= member->size()) {
        error =
            "array index " + std::to_string(p.index) + " out of range (size: " + std::to_string(member->size()) + ")";
        return nullptr;
    }
    return &(*member)[static_cast<Json::ArrayIndex>(p.index)];
}

// Components between full stops, empty ones kept: "" is one empty component.
std::vector<std::string> splitPath(const std::string& path) { return str_split(path, ".", Qv::KeepEmptyParts); }

} // namespace

QvJsonStream::QvJsonStream(Json::Value* root) { open(root); }

QvJsonStream::QvJsonStream(const Json::Value* root) { open(root); }

void QvJsonStream::open(Json::Value* root)
{
    if (!m_values.empty())
        qvassert_log(__FILE__, __LINE__, "m_values.empty()");
    m_values.push_back({std::string(), root});
}

// Constness is dropped only to share one stack type; writing through such a stream would change
// the caller's const document.
void QvJsonStream::open(const Json::Value* root) { open(const_cast<Json::Value*>(root)); }

void QvJsonStream::close() { m_values.clear(); }

void QvJsonStream::push(std::string name, Json::Value* value) { m_values.push_back({std::move(name), value}); }

void QvJsonStream::pop()
{
    if (!m_values.empty())
        m_values.pop_back();
}

void QvJsonStream::popTo(int depth)
{
    if (depth < 0)
        return;
    while (static_cast<int>(m_values.size()) > depth)
        m_values.pop_back();
}

// Moves all the way or not at all: each component found is pushed, and a failure restores the
// starting depth. An empty path looks for a member named "", unlike findValue, which returns the
// current value for it.
bool QvJsonStream::switchToMember(const std::string& path)
{
    int d0 = depth();
    for (const std::string& part : splitPath(path)) {
        std::string error;
        Json::Value* next = descend(curValue(), part, error);
        if (!next) {
            // Recorded before popTo so that the prefix covers the steps that succeeded: with c
            // missing, "a.b.c" from the root gives "a.b missing member: c".
            makeError(error);
            popTo(d0);
            return false;
        }
        push(part, next);
    }
    return true;
}

// Looks ahead without moving the stack or setting an error; the text from descend is discarded. An
// empty component, as in "a..b", yields null.
Json::Value* QvJsonStream::findValue(const std::string& path) const
{
    Json::Value* v = curValue();
    if (!v || path.empty())
        return v;
    for (const std::string& part : splitPath(path)) {
        std::string error;
        if (part.empty() || !(v = descend(v, part, error)))
            return nullptr;
    }
    return v;
}

void QvJsonStream::makeError(const std::string& text)
{
    std::string path;
    // Starts past the unnamed root entry. A bad third element in a vector of int named "list"
    // reads "list.[2] value not int".
    for (size_t i = 1; i < m_values.size(); ++i) {
        if (!path.empty())
            path += '.';
        path += m_values[i].name;
    }
    m_error = path.empty() ? text : path + " " + text;
}

// Callers test the type of curValue() and pass in the verdict; a null result tells them to leave
// their output untouched.
const Json::Value* QvJsonStream::readable(bool accepted, const char* error)
{
    if (!accepted)
        makeError(error);
    return accepted ? curValue() : nullptr;
}

namespace {

bool hasType(const Json::Value* v, Json::ValueType a, Json::ValueType b = Json::nullValue)
{
    return v && (v->type() == a || (b != Json::nullValue && v->type() == b));
}

} // namespace

void QvJsonStream::store(Json::Value value)
{
    if (Json::Value* v = curValue())
        *v = std::move(value);
}

void QvJsonStream::operator<<(bool value) { store(Json::Value(value)); }
void QvJsonStream::operator<<(int value) { store(Json::Value(value)); }
void QvJsonStream::operator<<(int64_t value) { store(Json::Value(static_cast<Json::Int64>(value))); }
void QvJsonStream::operator<<(float value) { store(Json::Value(static_cast<double>(value))); }
void QvJsonStream::operator<<(double value) { store(Json::Value(value)); }
void QvJsonStream::operator<<(const std::string& value) { store(Json::Value(value)); }
void QvJsonStream::operator<<(const QvByteArray& value) { store(Json::Value(str_fromUtf8(value.toBase64()))); }

void QvJsonStream::operator>>(bool& out)
{
    if (const Json::Value* v = readable(hasType(curValue(), Json::booleanValue), "value not bool"))
        out = v->asBool();
}

void QvJsonStream::operator>>(int& out)
{
    // Compared in 64 bits, so a stored 3000000000 is refused as "value not int" instead of being
    // cut down.
    const Json::Value* cur = curValue();
    // Checked here so jsoncpp's range exception of asInt can never fire.
    bool inRange = hasType(cur, Json::intValue) && cur->asInt64() >= std::numeric_limits<int>::min()
        && cur->asInt64() <= std::numeric_limits<int>::max();
    if (const Json::Value* v = readable(inRange, "value not int"))
        out = static_cast<int>(v->asInt64());
}

void QvJsonStream::operator>>(int64_t& out)
{
    if (const Json::Value* v = readable(hasType(curValue(), Json::intValue), "value not int"))
        out = v->asInt64();
}

void QvJsonStream::operator>>(float& out)
{
    // Whole numbers count as well, since jsoncpp parses 5 as an integer and 5.0 as a real.
    if (const Json::Value* v = readable(hasType(curValue(), Json::realValue, Json::intValue), "value not float"))
        out = v->asFloat();
}

void QvJsonStream::operator>>(double& out)
{
    if (const Json::Value* v = readable(hasType(curValue(), Json::realValue, Json::intValue), "value not float"))
        out = v->asDouble();
}

void QvJsonStream::operator>>(std::string& out)
{
    if (const Json::Value* v = readable(hasType(curValue(), Json::stringValue), "value not string"))
        out = v->asString();
}

void QvJsonStream::operator>>(QvByteArray& out)
{
    if (const Json::Value* v = readable(hasType(curValue(), Json::stringValue), "value not string"))
        out = QvByteArray::fromBase64(str_toUtf8(v->asString()));
}

// The checks run from the outside in, each guarding the next access. The result is true only for
// version "2.0" with a result and no error member.
bool QvJsonHelper::isRpcSuccess(const Json::Value& response, std::string& error)
{
    if (!response.isObject()) {
        error = "invalid JSON-RPC response: not an object";
        return false;
    }
    const Json::Value* version = response.find("jsonrpc", "jsonrpc" + 7);
    if (!version || !version->isString() || version->asString() != "2.0") {
        error = "invalid JSON-RPC response: missing or wrong 'jsonrpc' (expect \"2.0\")";
        return false;
    }
    // Presence alone decides: a response with a result and "error": null is refused here, as null
    // is no object.
    if (const Json::Value* e = response.find("error", "error" + 5)) {
        if (!e->isObject()) {
            error = "invalid JSON-RPC error: 'error' must be an object {code, message}";
            return false;
        }
        const Json::Value* code = e->find("code", "code" + 4);
        if (!code || !code->isInt()) {
            error = "invalid JSON-RPC error: missing integer 'code'";
            return false;
        }
        const Json::Value* message = e->find("message", "message" + 7);
        if (!message || !message->isString()) {
            error = "invalid JSON-RPC error: missing string 'message'";
            return false;
        }
        error = message->asString();
        return false;
    }
    if (response.isMember("result"))
        return true;
    error = "invalid JSON-RPC response: neither 'result' nor 'error' present";
    return false;
}
