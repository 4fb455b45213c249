// Who may call the API: the cross-site guard, the session check, the member and administrator
// paths, and the per-address login throttle.

#include "QvCore/QvDebug.h"
#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpRespone.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentHttpServer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace {

// A failure counts towards a ban only within this window after the window's first failure.
constexpr int64_t kAuthFailWindowMs = 300000;

// These two paths need no session, because a caller cannot have one yet. httpAuthGuard still
// applies the cross-site check to them first.
bool isPublicPath(const std::string& path) { return path == "/api/auth/login" || path == "/api/auth/register"; }

// Lists what an ordinary member may call. Apart from the "/api/auth/" prefix the paths must match
// exactly, so "/api/space/files" does not cover a path below it. A new route left out of this list
// is for administrators only, since httpAuthGuard sends it to adminGuard.
bool isMemberPath(const std::string& path)
{
    static const char* const kMemberPaths[] = {"/api/channels", "/api/messages", "/api/messages/delete",
        "/api/space/members", "/api/chat/bots/interrupt", "/api/space/files", "/api/space/files/upload",
        "/api/space/files/mkdir", "/api/space/files/rename", "/api/space/files/delete", "/api/events",
        "/api/tasks/subscribe"};
    if (str_startsWith(path, "/api/auth/"))
        return true;
    return std::any_of(std::begin(kMemberPaths), std::end(kMemberPaths), [&](const char* p) { return path == p; });
}

// Lower case and trimmed, so that hosts and schemes compare without regard to case.
std::string headerKey(const QvHttpRequest& request, const char* name)
{
    return str_toLower(str_trimmed(request.header(name)));
}

// "scheme://host[:port]" of an Origin or Referer value; the value itself when it has no scheme.
std::string originOf(const std::string& value)
{
    const size_t sep = value.find("://");
    if (sep == std::string::npos)
        return value;
    // The search starts after the two slashes of the scheme, so the first slash found is the one
    // that begins the path. A value without a path is returned whole.
    const size_t end = value.find('/', sep + 3);
    return end == std::string::npos ? value : value.substr(0, end);
}

// Browsers say where a call comes from; only the server's own pages (or a typed address) pass.
// Without Sec-Fetch-Site the Origin, else the Referer, must name this very scheme, host and port;
// "null" and other sites are refused. Clients that send none of these (scripts) pass.
bool isCrossSiteRequest(const QvHttpRequest& request, bool https, const std::string& publicBase)
{
    const std::string site = headerKey(request, "Sec-Fetch-Site");
    // When the browser sends this header it decides alone. A page on a sibling host sends
    // "same-site", which is refused as well.
    if (!site.empty())
        return site != "same-origin" && site != "none";
    // The caller passes the scheme the client itself used, which differs from the server's own
    // when a proxy ends TLS.
    const std::string own = std::string(https ? "https://" : "http://") + headerKey(request, "Host");
    for (const char* name : {"Origin", "Referer"}) {
        const std::string source = headerKey(request, name);
        if (source.empty())
            continue;
        const std::string origin = originOf(source);
        // The first header present settles the matter, so a Referer is never looked at when an
        // Origin was sent. publicBase is compared whole, so it has to be a bare origin: a path or
        // a final slash would keep it from matching.
        return origin != own && (publicBase.empty() || origin != str_toLower(publicBase));
    }
    return false;
}

// Tests length and characters only; it does not parse. A bracketed address fails on its bracket,
// and clientIpOf then falls back to the peer.
bool isAddressText(const std::string& text)
{
    if (text.empty() || text.size() > 45)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
    });
}

std::string firstListItem(const std::string& value) { return str_trimmed(value.substr(0, value.find(','))); }

bool isTrustedProxy(const QvCliServerConfig& config, const std::string& address)
{
    // Text that is no address gives an empty canonical form. It is refused here, because an
    // unreadable entry in the proxy list is empty too and the two would compare equal.
    const std::string canonical = qvServerCanonicalAddress(address);
    return !canonical.empty()
        && std::any_of(config.trustedProxies.begin(), config.trustedProxies.end(),
            [&](const std::string& proxy) { return qvServerCanonicalAddress(proxy) == canonical; });
}

void respondNeedLogin(QvHttpServerClient* client, const QvHttpRequest& request, bool noToken)
{
    Json::Value body;
    body["error"] = "未登录或会话已失效, 请重新登录";
    body["needLogin"] = true;
    // Lets the page tell a caller who never sent a token from one whose session has ended.
    body["reason"] = noToken ? "none" : "revoked";
    respondJson(client, request, 401, body);
}

void respondNeedAdmin(QvHttpServerClient* client, const QvHttpRequest& request)
{
    Json::Value body;
    body["error"] = "需要管理员权限";
    body["forbidden"] = true;
    respondJson(client, request, 403, body);
}

} // namespace

// Brings the spellings of one address to a single text, so that addresses can be compared as
// strings. Returns an empty string for anything that is not an address, host names and addresses
// with a port included.
std::string qvServerCanonicalAddress(std::string text)
{
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    unsigned char bytes[16];
    char out[64];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        std::snprintf(out, sizeof out, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
        return out;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes) != 1)
        return std::string();
    unsigned g[8];
    for (int i = 0; i < 8; ++i)
        g[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    std::snprintf(out, sizeof out, "[%x:%x:%x:%x:%x:%x:%x:%x]", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
    return out;
}

// The address used for the login throttle and the connection count. The forwarded header is read
// only when the direct peer is a configured proxy; otherwise the peer itself is the answer.
std::string QvAgentHttpServer::clientIpOf(QvHttpServerClient* client, const QvHttpRequest& request) const
{
    const std::string peer = client ? client->peerAddr() : request.remoteAddr();
    if (!fromTrustedProxy(request))
        return peer;
    // Each proxy appends the peer it saw: the first hop from the right that is not one of ours
    // is the client; whatever stands left of it is the client's own claim.
    const std::vector<std::string> hops = str_split(request.header("X-Forwarded-For"), ",");
    // With P a configured proxy and the header "A, B, P", the walk skips P and returns B; A is not
    // believed. If B is not written as an address, or every hop is a proxy, the direct peer is
    // returned.
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        const std::string address = str_trimmed(*hop);
        if (!isTrustedProxy(config, address))
            return isAddressText(address) ? address : peer;
    }
    return peer;
}

bool QvAgentHttpServer::fromTrustedProxy(const QvHttpRequest& request) const
{
    return config.trustProxy && isTrustedProxy(config, request.remoteAddr());
}

bool QvAgentHttpServer::isClientHttps(const QvHttpRequest& request) const
{
    if (config.sslEnabled)
        return true;
    // The proxy's word on the scheme counts only under the same condition as its forwarded
    // address.
    return fromTrustedProxy(request) && str_toLower(firstListItem(request.header("X-Forwarded-Proto"))) == "https";
}

// Runs per request but counts per connection: once a client is in forwardedOf, later requests on
// it return early. Returning false means that answer holds the refusal to be sent.
bool QvAgentHttpServer::judgeConnection(QvHttpServerClient* client, const QvHttpRequest& request, QvHttpRespone& answer)
{
    // Every session of a member draws on the member's one share of connections.
    if (const QvChatSession session = sessionOf(request); session.valid)
        client->markProven(session.userId);
    // Behind a proxy every client shares its peer: the per-peer share is counted on the
    // forwarded address instead, from a connection's first request on.
    if (!fromTrustedProxy(request) || forwardedOf.count(client))
        return true;
    const std::string address = clientIpOf(client, request);
    int& open = forwardedOpen[address];
    // With a limit of 2 the third connection gets 503. It is neither counted nor entered in
    // forwardedOf, so it is judged afresh on its next request. A limit of 0 or less turns the
    // check off while the counting goes on.
    if (config.httpMaxConnectionsPerPeer > 0 && open >= config.httpMaxConnectionsPerPeer) {
        Json::Value body;
        body["error"] = "来自该地址的连接过多, 请稍后再试";
        answer.setStatusCode(503);
        answer.setJson(toJsonLine(body));
        qvServerSecurityHeaders(answer);
        return false;
    }
    ++open;
    // The address is kept with the connection so that the count lowered at the end is the one
    // raised here, whatever later requests carry in their headers.
    forwardedOf[client] = address;
    // Connected once per counted connection. The handler uses the client pointer only as a key and
    // does not call into the object being destroyed.
    connect(&client->destroyed, this, [this, client](QvObject*) {
        auto it = forwardedOf.find(client);
        if (it == forwardedOf.end())
            return;
        // Entries that reach zero are removed, so the map holds only addresses with open
        // connections.
        if (--forwardedOpen[it->second] <= 0)
            forwardedOpen.erase(it->second);
        forwardedOf.erase(it);
    });
    return true;
}

std::string QvAgentHttpServer::inviteUrlOf(const QvHttpRequest& request, const std::string& code) const
{
    const std::string path = "/register?invite=" + code;
    // A configured public base wins over the request's Host header, which names whatever host the
    // caller used.
    if (!config.publicBase.empty())
        return config.publicBase + path;
    const std::string& host = request.header("Host");
    return std::string(isClientHttps(request) ? "https://" : "http://") + (host.empty() ? "127.0.0.1" : host) + path;
}

// Decides for every request whether its handler may run; false means the answer has already been
// sent. The order matters: the cross-site check comes first so that it covers login and
// registration too, then the public paths pass, then the session is asked for. Paths outside
// "/api/" are let through without a check.
bool QvAgentHttpServer::httpAuthGuard(QvHttpServerClient* client, QvHttpRequest& request)
{
    const std::string& path = request.path();
    if (!str_startsWith(path, "/api/"))
        return true;
    if (isCrossSiteRequest(request, isClientHttps(request), config.publicBase)) {
        qvWarning().noquote().nospace() << "跨站请求已拒绝: " << path;
        Json::Value body;
        body["error"] = "跨站请求已拒绝(只接受本站页面的 /api 调用)";
        body["banned"] = false;
        respondJson(client, request, 403, body);
        return false;
    }
    if (isPublicPath(path))
        return true;
    // The session is noted on the request before the paths split, so member and administrator
    // calls both carry it.
    request.setFilterNote(sessionOf(request));
    if (!isMemberPath(path))
        return adminGuard(client, request);
    if (sessionOf(request).valid)
        return true;
    respondNeedLogin(client, request, sessionTokenOf(request).empty());
    return false;
}

bool QvAgentHttpServer::adminGuard(QvHttpServerClient* client, const QvHttpRequest& request)
{
    const QvChatSession session = sessionOf(request);
    // No session gives 401 and a missing role gives 403, so the page sends only the first kind of
    // caller to the login form.
    if (!session.valid) {
        respondNeedLogin(client, request, sessionTokenOf(request).empty());
        return false;
    }
    if (qvChatAdminRole(session.role))
        return true;
    respondNeedAdmin(client, request);
    return false;
}

bool QvAgentHttpServer::loginBanned(QvHttpServerClient* client, const QvHttpRequest& request, int& seconds)
{
    seconds = 0;
    const std::string address = clientIpOf(client, request);
    QvMutexLocker locker(&authFailMutex);
    const int64_t now = m_clock.monotonicMs();
    const auto it = authFails.find(address);
    // The ban ends at the very millisecond of bannedUntilMs. The monotonic clock keeps a change of
    // the system time from lengthening or cutting a ban.
    if (it == authFails.end() || now >= it->second.bannedUntilMs)
        return false;
    // Rounded up, so a ban still in force never reports 0 seconds: 1 ms left gives 1, and 1001 ms
    // gives 2.
    seconds = static_cast<int>((it->second.bannedUntilMs - now + 999) / 1000);
    return true;
}

void QvAgentHttpServer::noteLoginFail(const std::string& address)
{
    QvMutexLocker locker(&authFailMutex);
    const int64_t now = m_clock.monotonicMs();
    AuthFailRecord& record = authFails[address];
    // The window is fixed at its first failure and does not slide. Failures at 0 s and 299 s count
    // as two; one at 301 s opens a new window with a count of 1. A firstFailMs of 0 marks a record
    // without a window.
    if (record.firstFailMs != 0 && now - record.firstFailMs <= kAuthFailWindowMs) {
        ++record.fails;
    } else {
        record.firstFailMs = now;
        record.fails = 1;
    }
    // A limit of 0 or less is read as 1, which bans at the first failure. To switch bans off,
    // authBanSec is set to 0 or less.
    const int maxFails = std::max(1, config.authMaxFails);
    if (record.fails < maxFails || config.authBanSec <= 0)
        return;
    // The count starts again at zero with the ban, so a caller gets the full number of tries after
    // it.
    record.fails = 0;
    record.firstFailMs = now;
    // Widened before the multiplication, because a long ban in milliseconds would overflow an int.
    record.bannedUntilMs = now + int64_t(config.authBanSec) * 1000;
    qvWarning().noquote().nospace() << "登录连续失败, 临时封禁 " << address << " " << config.authBanSec << " 秒";
}

void QvAgentHttpServer::noteLoginOk(const std::string& address)
{
    QvMutexLocker locker(&authFailMutex);
    // Drops the whole record, so a success clears both the count and any ban of that address.
    authFails.erase(address);
}

// Without this the map would keep an entry for every address that ever failed. A record goes only
// when its ban is over and its window has passed, since either one still affects loginBanned or
// noteLoginFail.
void QvAgentHttpServer::pruneAuthFails()
{
    QvMutexLocker locker(&authFailMutex);
    const int64_t now = m_clock.monotonicMs();
    for (auto it = authFails.begin(); it != authFails.end();) {
        const AuthFailRecord& record = it->second;
        const bool banned = record.bannedUntilMs != 0 && now < record.bannedUntilMs;
        const bool counting = record.firstFailMs != 0 && now - record.firstFailMs <= kAuthFailWindowMs;
        if (banned || counting)
            ++it;
        else
            it = authFails.erase(it);
    }
}
