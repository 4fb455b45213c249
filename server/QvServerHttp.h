#pragma once
// The response functions every route target of qvcenter answers through, the slow-request log,
// the server's clock pair, and the reader of JSON request bodies. Every answer carries
// "X-Content-Type-Options: nosniff"; HTML answers also carry the content security policy.

#include "QvJson/QvJsonParse.h"

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QvByteArray;
class QvHttpCookie;
class QvHttpRequest;
class QvHttpRespone;
class QvHttpServerClient;

// The monotonic and the wall clock (milliseconds) that everything which waits, expires or
// throttles reads; tests replace them.
struct QvServerClock
{
    std::function<int64_t()> monotonicMs;
    std::function<int64_t()> wallMs;

    // The platform's monotonic clock and the wall clock since the epoch.
    static QvServerClock system();
};

// Adds the headers every answer of the server carries.
void qvServerSecurityHeaders(QvHttpRespone& respone);
// The same for files served as they are: their type is not known in advance, and the page policy
// does nothing on a script or a style sheet.
std::map<std::string, std::string> qvServerStaticFileHeaders();

// One spelling per address, as connection peers are written ("a.b.c.d", "[x:x:x:x:x:x:x:x]"), so
// that "::1" in the configuration matches its peer; empty for a text that is no address.
std::string qvServerCanonicalAddress(std::string text);

void respondJson(QvHttpServerClient* client, const QvHttpRequest& request, int status, const Json::Value& value,
    const QvHttpCookie* cookie = nullptr);
// What failed, then why when the store said why: "创建空间失败: 磁盘已满, 写入失败".
std::string qvServerFailureText(const std::string& what, const std::string& reason);
// Plain text unless another type is named; the file routes answer every error this way.
void respondText(QvHttpServerClient* client, const QvHttpRequest& request, int status, const std::string& body,
    const std::string& contentType = "text/plain; charset=utf-8", const std::string& cacheControl = std::string(),
    const std::string& vary = std::string());
// The same with a body rendered as bytes, which the answer takes without a copy.
void respondText(QvHttpServerClient* client, const QvHttpRequest& request, int status, QvByteArray&& body,
    const std::string& contentType = "text/plain; charset=utf-8", const std::string& cacheControl = std::string(),
    const std::string& vary = std::string());
// 302 to the login page, which comes back to the request's path (as received, without its query).
void redirectToLogin(QvHttpServerClient* client, const QvHttpRequest& request);
// For a client parked while its request is gone: the Accept-Encoding saved when it was parked.
void respondJsonAsync(
    QvHttpServerClient* client, int status, const Json::Value& value, const std::string& acceptEncoding);
// True for POST; otherwise answers 405 with "Allow: POST" and returns false.
bool requirePost(QvHttpServerClient* client, const QvHttpRequest& request);
// True only when the text parses and is not null.
bool parseJsonText(const std::string& text, Json::Value& value);
// The compact JSON form without its trailing line end.
std::string toJsonLine(const Json::Value& value);
// One server-sent event; line breaks in the payload become blanks, so it is always one data line.
std::string makeSseFrame(const std::string& name, const std::string& payload);
// The text as one HTTP/1.1 chunk.
std::string sseChunk(const std::string& text);
// The head of an event stream: 200, chunked, not cached or buffered; the body stays open.
void writeSseHead(QvHttpServerClient* client);
// Bytes of a stream whose head went out; `last` ends the answer after them.
void writeSsePiece(QvHttpServerClient* client, const std::string& bytes, bool last = false);
// Lenient readers of stored or reported JSON, where a member of another type reads as absent
// (qvJsonText reads a member's text).
// The member as a 64-bit integer when it is a number (fractions cut toward zero), else `def`.
int64_t jsonInt64(const Json::Value& object, const char* key, int64_t def = 0);

// Writes "[slow] label Nms" to standard error when the guarded scope took 500 ms or more.
class SlowReqGuard
{
public:
    SlowReqGuard(const QvServerClock& clock, const char* label);
    ~SlowReqGuard();
    SlowReqGuard(const SlowReqGuard&) = delete;
    SlowReqGuard& operator=(const SlowReqGuard&) = delete;

private:
    const QvServerClock& clock;
    const char* label;
    int64_t startMs;
};

// Reads the members of a JSON object body. A body that is not an object, or a member of a type
// that cannot be converted, fails the reader with a clear text: the first failure is kept and
// later reads leave their outputs at the defaults. A handler reads what it needs, then calls
// refused(), which answers 400 with that text.
class QvRequestReader
{
public:
    explicit QvRequestReader(const QvHttpRequest& request);
    explicit QvRequestReader(const Json::Value& body);

    // A string as it is, numbers and booleans written out; null or absent gives `def`.
    std::string text(const char* name, const std::string& def = std::string());
    // A number (fractions cut toward zero) or a boolean (0 or 1); null or absent gives `def`.
    int64_t integer(const char* name, int64_t def = 0);
    // A boolean; null or absent gives `def`.
    bool flag(const char* name, bool def = false);
    // An array of strings; absent or null gives an empty list.
    std::vector<std::string> textList(const char* name);
    // An object; absent or null gives an empty object.
    Json::Value object(const char* name);

    bool ok() const { return m_error.empty(); }
    const std::string& errorString() const { return m_error; }
    const Json::Value& body() const { return m_body; }
    // Answers 400 {"error": errorString()} when a read failed; true then (the caller returns).
    bool refused(QvHttpServerClient* client, const QvHttpRequest& request) const;

private:
    // The member when it is present, not null and the reader has not failed.
    const Json::Value* member(const char* name) const;
    void fail(const char* name, const char* expected);

    Json::Value m_body;
    std::string m_error;
};
