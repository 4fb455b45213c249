/*
 * Builds the HTTP answers of the route handlers and reads their JSON bodies. The answer functions
 * share one course: give up on a null client, set status, type and body, add the security headers,
 * then move the response into the client. QvRequestReader takes a body once, converts members on
 * request and remembers the first failure, so a handler can read everything and check once through
 * refused(), which answers by way of respondJson. A small guard times a scope against the clock it
 * is given.
 */
#include "server/QvServerHttp.h"

#include "QvCore/QvDateTime.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpCookie.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpRespone.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "QvJson/QvJsonParse.h"
#include "binary/qvworker/QvAgentHubPacket.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace {

const char* const kPagePolicy = "default-src 'self'; img-src 'self' data: blob:; frame-ancestors 'self'";

// FastWriter ends its text with a line feed, which JSON allows as white space; toJsonLine gives
// the form without it.
std::string compactJson(const Json::Value& value) { return Json::FastWriter().write(value); }

} // namespace

QvServerClock QvServerClock::system()
{
    return QvServerClock{
        [] { return QvPlatform::getTickCountMs(); }, [] { return QvDateTime::currentMSecsSinceEpoch(); }};
}

// Looks at the content type already set, so it must run after setJson or setContentType; called
// earlier, an HTML answer would go out without the page policy.
void qvServerSecurityHeaders(QvHttpRespone& respone)
{
    respone.setHeader("X-Content-Type-Options", "nosniff");
    if (str_startsWith(respone.contentType(), "text/html"))
        respone.setHeader("Content-Security-Policy", kPagePolicy);
}

std::map<std::string, std::string> qvServerStaticFileHeaders()
{
    return {{"X-Content-Type-Options", "nosniff"}, {"Content-Security-Policy", kPagePolicy}};
}

void respondJson(QvHttpServerClient* client, const QvHttpRequest& request, int status, const Json::Value& value,
    const QvHttpCookie* cookie)
{
    if (!client)
        return;
    QvHttpRespone respone;
    respone.setStatusCode(status);
    // A bare text with an error status is wrapped: 400 with "x" becomes {"error":"x"}, while an
    // object, or a text with status 200, is written as it is.
    if (status > 399 && value.isString()) {
        Json::Value error(Json::objectValue);
        error["error"] = value;
        respone.setJson(compactJson(error));
    } else {
        respone.setJson(compactJson(value));
    }
    if (cookie)
        respone.setCookie(*cookie);
    qvServerSecurityHeaders(respone);
    client->response(std::move(respone), request);
}

std::string qvServerFailureText(const std::string& what, const std::string& reason)
{
    return reason.empty() ? what : what + ": " + reason;
}

void respondText(QvHttpServerClient* client, const QvHttpRequest& request, int status, const std::string& body,
    const std::string& contentType, const std::string& cacheControl, const std::string& vary)
{
    respondText(client, request, status, QvByteArray(body.data(), static_cast<int>(body.size())), contentType,
        cacheControl, vary);
}

void respondText(QvHttpServerClient* client, const QvHttpRequest& request, int status, QvByteArray&& body,
    const std::string& contentType, const std::string& cacheControl, const std::string& vary)
{
    if (!client)
        return;
    QvHttpRespone respone;
    respone.setStatusCode(status);
    respone.setContentType(contentType);
    if (!cacheControl.empty())
        respone.setHeader("Cache-Control", cacheControl);
    if (!vary.empty())
        respone.setHeader("Vary", vary);
    respone.setBody(std::move(body));
    qvServerSecurityHeaders(respone);
    client->response(std::move(respone), request);
}

void redirectToLogin(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!client)
        return;
    QvHttpRespone respone;
    respone.setStatusCode(302);
    respone.setHeader("Location", "/login?next=" + request.path());
    respone.setContentType("text/plain; charset=utf-8");
    respone.setBody(std::string("需要登录，正在跳转…"));
    qvServerSecurityHeaders(respone);
    client->response(std::move(respone), request);
}

void respondJsonAsync(
    QvHttpServerClient* client, int status, const Json::Value& value, const std::string& acceptEncoding)
{
    if (!client)
        return;
    QvHttpRespone respone;
    respone.setStatusCode(status);
    // Error texts are not wrapped here, unlike in respondJson: a caller that wants the {"error":
    // ...} shape passes that object.
    respone.setJson(compactJson(value));
    qvServerSecurityHeaders(respone);
    client->response(std::move(respone), acceptEncoding);
}

bool requirePost(QvHttpServerClient* client, const QvHttpRequest& request)
{
    // The method is tested before the client, so a POST passes even with a null client; the answer
    // functions check that pointer themselves.
    if (request.method() == QvHttpRequest::POST)
        return true;
    if (!client)
        return false;
    QvHttpRespone respone;
    respone.setStatusCode(405);
    respone.setHeader("Allow", "POST");
    respone.setJson(compactJson(Json::Value("该接口只接受 POST")));
    qvServerSecurityHeaders(respone);
    client->response(std::move(respone), request);
    return false;
}

bool parseJsonText(const std::string& text, Json::Value& value) { return qvJsonParse(text, value) && !value.isNull(); }

// The same one-line form as the hub's packets carry.
std::string toJsonLine(const Json::Value& value) { return hubPackJsonText(value); }

int64_t jsonInt64(const Json::Value& object, const char* key, int64_t def)
{
    // The const lookup below needs an object or null; a missing key yields jsoncpp's shared null
    // value, which matches neither type test and so gives `def`.
    if (!object.isObject())
        return def;
    const Json::Value& value = object[key];
    if (value.isInt64())
        return value.asInt64();
    // Reals, and integers beyond the signed range, when they fit.
    if (value.isDouble() && std::fabs(value.asDouble()) < 9.2e18)
        return static_cast<int64_t>(value.asDouble());
    return def;
}

// Keeps a reference to the clock and the bare label pointer, so both must outlive the guard. A
// scope of 499 ms stays silent, one of 500 ms is logged.
SlowReqGuard::SlowReqGuard(const QvServerClock& clock, const char* label)
    : clock(clock), label(label), startMs(clock.monotonicMs())
{}

SlowReqGuard::~SlowReqGuard()
{
    const int64_t elapsed = clock.monotonicMs() - startMs;
    if (elapsed < 500)
        return;
    std::fprintf(stderr, "[slow] %s %lldms\n", label, static_cast<long long>(elapsed));
    std::fflush(stderr);
}

QvRequestReader::QvRequestReader(const QvHttpRequest& request)
{
    const QvByteArray& bytes = request.body();
    Json::Value body;
    // The length is passed along so that a zero byte does not end the text early. On failure
    // m_body stays null and the error text blocks every later read.
    if (!parseJsonText(std::string(bytes.constData(), static_cast<size_t>(bytes.size())), body) || !body.isObject()) {
        m_error = "请求体必须是 JSON";
        return;
    }
    m_body = body;
}

QvRequestReader::QvRequestReader(const Json::Value& body)
{
    if (!body.isObject()) {
        m_error = "请求体必须是 JSON";
        return;
    }
    m_body = body;
}

// The gate of every typed read: once an error is set it returns null, so later reads give their
// defaults and fail() cannot replace the first text. The pointer leads into m_body, which is not
// changed after construction, and is valid as long as the reader.
const Json::Value* QvRequestReader::member(const char* name) const
{
    if (!ok() || !m_body.isMember(name) || m_body[name].isNull())
        return nullptr;
    return &m_body[name];
}

void QvRequestReader::fail(const char* name, const char* expected)
{
    m_error = std::string("参数 ") + name + " 的类型不对: 应为" + expected;
}

// Objects and arrays fail the reader; the number 5 reads as "5".
std::string QvRequestReader::text(const char* name, const std::string& def)
{
    const Json::Value* value = member(name);
    if (!value)
        return def;
    if (value->isString())
        return value->asString();
    if (value->isBool())
        return value->asBool() ? "true" : "false";
    if (value->isNumeric())
        return toJsonLine(*value);
    fail(name, "文本");
    return def;
}

int64_t QvRequestReader::integer(const char* name, int64_t def)
{
    const Json::Value* value = member(name);
    if (!value)
        return def;
    if (value->isBool())
        return value->asBool() ? 1 : 0;
    // 2.9 gives 2 and -2.9 gives -2. The bound further down lies just under 2^63, about 9.223e18,
    // so the cast cannot overflow.
    if (value->isInt64())
        return value->asInt64();
    // Reals are cut toward zero; beyond the 64-bit range jsoncpp would throw, so they fail here.
    if (value->isDouble() && std::fabs(value->asDouble()) < 9.2e18)
        return static_cast<int64_t>(std::trunc(value->asDouble()));
    fail(name, "整数");
    return def;
}

bool QvRequestReader::flag(const char* name, bool def)
{
    const Json::Value* value = member(name);
    if (!value)
        return def;
    if (value->isBool())
        return value->asBool();
    fail(name, "布尔值");
    return def;
}

std::vector<std::string> QvRequestReader::textList(const char* name)
{
    std::vector<std::string> out;
    const Json::Value* value = member(name);
    if (!value)
        return out;
    if (value->isArray()) {
        for (const Json::Value& item : *value) {
            // One wrong element rejects the whole list: ["a", 1] yields an empty list and an
            // error, not {"a"}.
            if (!item.isString()) {
                fail(name, "文本数组");
                return {};
            }
            out.push_back(item.asString());
        }
        return out;
    }
    fail(name, "文本数组");
    return out;
}

Json::Value QvRequestReader::object(const char* name)
{
    const Json::Value* value = member(name);
    if (value && value->isObject())
        return *value;
    if (value)
        fail(name, "对象");
    return Json::Value(Json::objectValue);
}

// To be called after the last read, since a failure found later would go unanswered. Returns true
// even when the client is null and nothing was sent.
bool QvRequestReader::refused(QvHttpServerClient* client, const QvHttpRequest& request) const
{
    if (ok())
        return false;
    respondJson(client, request, 400, Json::Value(m_error));
    return true;
}
