// The account routes: sign-in, sign-out, who-am-I, password change and registration by invite,
// and their administration: the user list, invites, and role, status and password changes.
// One live session per user: a sign-in, a registration or a password change replaces the others.

#include "QvCore/QvDebug.h"
#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpCookie.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "server/QvAgentAuth.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentHttpServer.h"
#include "server/QvAuthWorkers.h"

namespace {

// Shared by the password change, the registration and the administrator's password change, so all
// three refuse with one text. Its numbers must move together with those in passwordLengthOk().
const char* const kPasswordLengthError = "密码长度必须在 6~128 个字符之间";

// Both bounds are inclusive: sizes 6 and 128 pass, 5 and 129 fail. Sign-in does not call it, so
// new limits here would not lock out an account whose stored password was set under the old ones.
bool passwordLengthOk(const std::string& password) { return password.size() >= 6 && password.size() <= 128; }

// 24 * 60 * 60 * 1000, in the unit of wallMs(), to which it is added. The 36500 days allowed below
// come to 3153600000000 ms, far below 2^53, up to which a double holds each integer exactly.
constexpr int64_t kDayMs = 86400000;
// Keeps an expiry far inside the 64-bit range and exact as a number in the browser.
constexpr int64_t kMaxInviteDays = 36500;
// Caps how many invites one listing asks the store for. Creating an invite does not look at it, so
// it limits the answer and not the number of invites.
constexpr int kListedInvites = 100;

// Being used wins over age: an invite that was used and has since run out still reads as "used".
// The tests must stay in step with those in onApiAuthRegister(), or the list would call an invite
// active that registration refuses.
const char* inviteState(const QvChatInvite& invite, int64_t now)
{
    if (!invite.usedBy.empty())
        return "used";
    // An expiresAt of 0 means no expiry, and the last millisecond still counts. With now = 1000,
    // an expiresAt of 999 gives "expired", while 1000 and 0 both give "active".
    return invite.expiresAt > 0 && invite.expiresAt < now ? "expired" : "active";
}

// The user part of a sign-in, registration or who-am-I answer. No spaces exist yet to list.
// Who the user is and the spaces they see: every space for an administrator, else those they
// are a member of; without a store none, as for an account just registered.
Json::Value accountJson(const std::string& id, const std::string& name, const std::string& role,
    const QvAgentChatStore* store = nullptr, bool channelCounts = false)
{
    Json::Value out;
    out["id"] = id;
    out["name"] = name;
    out["role"] = role;
    // Set before the early return, so an answer made without a store still carries an empty array
    // and not a missing key.
    out["spaces"] = Json::Value(Json::arrayValue);
    if (!store)
        return out;
    for (const QvChatSpace& space : qvChatAdminRole(role) ? store->listSpaces() : store->spacesOfUser(id)) {
        Json::Value item = spaceJson(space);
        // This costs one store call per space, so it is done only on request: who-am-I asks for
        // the counts, sign-in does not.
        if (channelCounts)
            item["channelCount"] = Json::UInt64(store->listChannels(space.id).size());
        out["spaces"].append(item);
    }
    return out;
}

} // namespace

// Returns the raw token for the browser, while the store gets only its hash. The token cannot be
// read back later, and each lookup has to hash it first, as sign-out and renewal do. An empty
// return means no session was made; error may then still be empty, because only createSession() is
// given it to fill.
std::string QvAgentHttpServer::startSession(const std::string& userId, std::string& error)
{
    const std::string token = qvAuthRandomToken(32);
    // The order of the two tests matters: an empty token ends the condition before it could be
    // hashed and stored as a session.
    if (token.empty()
        || !chatStore->createSession(
            qvAuthHashToken(token), userId, qvAuthSessionExpiresAt(m_clock.wallMs(), 0), &error)) {
        qvWarning().noquote().nospace() << "会话创建失败: " << error;
        return std::string();
    }
    return token;
}

// The gate at the head of sign-in, password change and registration. False means that the request
// has been answered already, so the caller must only return. It reads the ban but counts nothing;
// the routes report their own failures through noteLoginFail().
bool QvAgentHttpServer::admitAttempt(QvHttpServerClient* client, const QvHttpRequest& request, bool signIn)
{
    if (!requirePost(client, request))
        return false;
    int seconds = 0;
    if (!loginBanned(client, request, seconds))
        return true;
    Json::Value body;
    body["error"] =
        std::string(signIn ? "登录失败次数过多, 请 " : "尝试次数过多, 请 ") + std::to_string(seconds) + " 秒后再试";
    body["retryAfterSec"] = seconds;
    // Only a refused sign-in carries this key. The other two routes send the same 429 and
    // retryAfterSec without it, so a page cannot rely on it there.
    if (signIn)
        body["banned"] = true;
    respondJson(client, request, 429, body);
    return false;
}

// The common last step of sign-in, registration, password change and who-am-I. An empty token
// replaces the whole prepared body by a 500 with the failure text. What the caller stored before
// that, such as a new account or a new password, stays stored.
void QvAgentHttpServer::respondSignedIn(QvHttpServerClient* client, const QvHttpRequest& request,
    const Json::Value& value, const std::string& token, const std::string& failure)
{
    if (token.empty()) {
        respondJson(client, request, 500, Json::Value(qvServerFailureText("会话创建失败", failure)));
        return;
    }
    const QvHttpCookie cookie = qvAuthLoginCookie(token, isClientHttps(request), 0);
    respondJson(client, request, 200, value, &cookie);
}

void QvAgentHttpServer::onApiAuthLogin(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!admitAttempt(client, request, true))
        return;
    QvRequestReader reader(request);
    // A "name" member wins over "username" even if it is empty. Outer blanks are cut from the name
    // but not from the password, where they are part of the secret.
    const std::string name = str_trimmed(reader.text(reader.body().isMember("name") ? "name" : "username"));
    const std::string password = reader.text("password");
    // Asked once, after the fields have been read and before their values are used. True means the
    // refusal has been sent.
    if (reader.refused(client, request))
        return;
    if (name.empty() || password.empty()) {
        respondJson(client, request, 400, Json::Value("缺少用户名或密码"));
        return;
    }
    // Worked out while the client is still there: finishSignIn() needs the address to count the
    // attempt even when its client pointer has become null.
    const std::string ip = clientIpOf(client, request);
    QvChatUser user;
    std::string salt;
    // Empty, it stands for each reason to refuse the name: unknown, not active, or without a
    // stored password. These cases take the same way through verify() as a wrong password and end
    // in the same 401, so the answer does not tell them apart.
    std::string hash;
    // Every refused name spends the same derivation, so the answer's time tells nothing; it runs
    // off the main loop, which answers once it is done.
    if (!chatStore->findUserByName(name, user) || user.status != "active"
        || !chatStore->userPassword(user.id, salt, hash))
        hash.clear();
    // The client may be gone before the derivation ends; the guard then yields null where a plain
    // pointer would dangle. The request, address and user are captured by value because this call
    // has returned by the time the lambda runs.
    QvObjectPointer asker = client->guardPointer();
    const bool queued = workers().verify(password, salt, hash, this, [this, asker, request, ip, user](bool passed) {
        finishSignIn(static_cast<QvHttpServerClient*>(asker.object()), request, ip, user, passed);
    });
    // No password was tested, so this refusal is not counted against the address.
    if (!queued)
        respondJson(client, request, 500, Json::Value("登录暂时不可用, 请稍后再试"));
}

// Created by the first sign-in that needs it and kept for the later ones. Neither the test nor the
// creation is locked, so calls have to stay on one thread.
QvAuthWorkers& QvAgentHttpServer::workers()
{
    if (!authWorkers)
        authWorkers = std::make_unique<QvAuthWorkers>();
    return *authWorkers;
}

// Second half of the sign-in, run with the result of the derivation. The result is counted against
// the address before the client is looked at, so a caller who hangs up early still has a failed
// password counted.
void QvAgentHttpServer::finishSignIn(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& ip,
    const QvChatUser& user, bool passed)
{
    if (!passed) {
        noteLoginFail(ip);
        if (client)
            respondJson(client, request, 401, Json::Value("用户名或密码错误, 或账号已禁用"));
        return;
    }
    noteLoginOk(ip);
    if (!client)
        return; // the asker left: no session nobody will ever hold
    chatStore->touchUserLogin(user.id);
    chatStore->pruneSessions();
    std::string failure;
    const std::string token = startSession(user.id, failure);
    // Has to follow startSession(): the new session is what replaces the user's earlier ones, and
    // until then their streams would not count as stale.
    kickStalePageStreams();
    Json::Value body = accountJson(user.id, user.name, user.role, chatStore.get());
    // May be empty here; respondSignedIn() then drops this body and sends a 500.
    body["token"] = token;
    respondSignedIn(client, request, body, token, failure);
    qvInfo().noquote().nospace() << "登录: " << user.name << " (" << user.role << ") ip=" << ip;
}

// Needs no valid session. Without a token there is nothing to delete, yet the answer is still ok
// and carries the clearing cookie, so signing out twice or after the session has ended also
// succeeds.
void QvAgentHttpServer::onApiAuthLogout(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!requirePost(client, request))
        return;
    const std::string token = sessionTokenOf(request);
    if (!token.empty())
        chatStore->deleteSession(qvAuthHashToken(token));
    Json::Value body;
    body["ok"] = true;
    const QvHttpCookie cookie = qvAuthClearCookie(isClientHttps(request));
    respondJson(client, request, 200, body, &cookie);
}

void QvAgentHttpServer::onApiAuthMe(QvHttpServerClient* client, const QvHttpRequest& request)
{
    const QvChatSession session = sessionOf(request);
    if (!session.valid) {
        Json::Value body;
        body["error"] = "未登录";
        body["needLogin"] = true;
        respondJson(client, request, 401, body);
        return;
    }
    // Sessions end after the cookie's idle time: each query moves both ends on.
    const std::string token = sessionTokenOf(request);
    chatStore->renewSession(qvAuthHashToken(token), qvAuthSessionExpiresAt(m_clock.wallMs(), 0));
    // Name and role are taken from the session that was just looked up, so no separate user lookup
    // is needed here.
    Json::Value body = accountJson(session.userId, session.name, session.role, chatStore.get(), true);
    body["admin"] = session.role == "admin" || session.role == "superadmin";
    respondSignedIn(client, request, body, token);
}

// The checks run from cheap to costly: ban, session, fields, length, sameness, and only then the
// derivation for the old password. That derivation runs within this call, not on the workers as in
// sign-in. Only a wrong old password counts as a failed attempt.
void QvAgentHttpServer::onApiAuthPassword(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!admitAttempt(client, request, false))
        return;
    const QvChatSession session = sessionOf(request);
    if (!session.valid) {
        Json::Value body;
        body["error"] = "未登录";
        body["reason"] = "none";
        respondJson(client, request, 401, body);
        return;
    }
    QvRequestReader reader(request);
    const std::string oldPassword = reader.text("oldPassword");
    const std::string newPassword = reader.text("newPassword");
    if (reader.refused(client, request))
        return;
    if (oldPassword.empty() || newPassword.empty()) {
        respondJson(client, request, 400, Json::Value("缺少旧密码或新密码"));
        return;
    }
    if (!passwordLengthOk(newPassword)) {
        respondJson(client, request, 400, Json::Value(kPasswordLengthError));
        return;
    }
    // Compares the two texts as sent, before the old one has been verified. An equal pair is
    // refused whether or not it is the right password, and no attempt is counted.
    if (newPassword == oldPassword) {
        respondJson(client, request, 400, Json::Value("新密码不能与旧密码相同"));
        return;
    }
    // These two serve twice: first they hold the stored pair for checking the old password, then
    // qvAuthHashPassword() overwrites them with the pair for the new one.
    std::string salt;
    std::string hash;
    if (!chatStore->userPassword(session.userId, salt, hash)) {
        respondJson(client, request, 500, Json::Value("密码处理失败"));
        return;
    }
    // A stolen session must not become a free password oracle.
    if (!qvAuthVerifyPassword(oldPassword, salt, hash)) {
        noteLoginFail(clientIpOf(client, request));
        respondJson(client, request, 400, Json::Value("旧密码不正确"));
        return;
    }
    // The store is reached only if the derivation succeeded, so a failure there leaves the old
    // password in force.
    if (!qvAuthHashPassword(newPassword, salt, hash) || !chatStore->setUserPassword(session.userId, salt, hash)) {
        respondJson(client, request, 500, Json::Value("密码处理失败"));
        return;
    }
    // The key under which this browser's streams are registered. It is still needed below, after
    // the session itself has been deleted.
    const std::string oldHash = qvAuthHashToken(sessionTokenOf(request));
    chatStore->deleteSessionsOfUser(session.userId);
    std::string failure;
    const std::string token = startSession(session.userId, failure);
    // The browser that made the change keeps its event streams; the user's others are closed.
    if (!token.empty())
        moveStreamSessions(oldHash, qvAuthHashToken(token));
    // Must come after moveStreamSessions(). Before it, this browser's own streams would still
    // belong to the deleted session and be closed with the rest.
    kickStalePageStreams();
    Json::Value body;
    body["ok"] = true;
    body["passwordChanged"] = true;
    body["token"] = token;
    respondSignedIn(client, request, body, token, failure);
    qvInfo().noquote().nospace() << "改密: " << session.name << " (" << session.role << "), 该账号其它会话已失效";
}

// The invite is looked at early to give a precise refusal, but it is claimed only by
// consumeInvite(), after the account exists. An unknown code counts as a failed attempt against
// the address; a used or expired one does not.
void QvAgentHttpServer::onApiAuthRegister(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!admitAttempt(client, request, false))
        return;
    QvRequestReader reader(request);
    const std::string code = str_trimmed(reader.text("code"));
    const std::string name = str_trimmed(reader.text("name"));
    const std::string password = reader.text("password");
    if (reader.refused(client, request))
        return;
    // Each chain keeps the first reason that applies, and null means there is none. The second
    // chain can reuse the variable because a reason found by the first has already ended the call.
    const char* refusal = nullptr;
    if (code.empty() || name.empty() || password.empty())
        refusal = "缺少邀请码、用户名或密码";
    else if (name.size() > 32)
        refusal = "用户名最多 32 个字符";
    else if (!passwordLengthOk(password))
        refusal = kPasswordLengthError;
    if (refusal) {
        respondJson(client, request, 400, Json::Value(refusal));
        return;
    }
    const std::string ip = clientIpOf(client, request);
    QvChatInvite invite;
    if (!chatStore->findInvite(code, invite)) {
        noteLoginFail(ip);
        respondJson(client, request, 400, Json::Value("邀请链接无效"));
        return;
    }
    // One clock reading serves both the expiry test and createdAt, so an account cannot be dated
    // later than the moment its invite was judged.
    const long long now = m_clock.wallMs();
    QvChatUser existing;
    if (!invite.usedBy.empty())
        refusal = "邀请链接已被使用";
    else if (invite.expiresAt > 0 && invite.expiresAt < now)
        refusal = "邀请链接已过期";
    else if (chatStore->findUserByName(name, existing))
        refusal = "用户名已被占用, 换一个";
    if (refusal) {
        respondJson(client, request, 400, Json::Value(refusal));
        return;
    }
    QvChatUser user;
    user.id = qvChatNewId("u");
    user.name = name;
    // Fixed here and not read from the request. A higher role is given afterwards through
    // onApiAdminUserUpdate().
    user.role = "member";
    user.status = "active";
    user.createdAt = now;
    user.createdBy = invite.createdBy;
    std::string salt;
    std::string hash;
    if (!qvAuthHashPassword(password, salt, hash)) {
        respondJson(client, request, 400, Json::Value("密码处理失败"));
        return;
    }
    std::string error;
    // The name was looked up before, but the store has the last word, and its error text goes to
    // the client unchanged.
    if (!chatStore->createUser(user, salt, hash, error)) {
        respondJson(client, request, 400, Json::Value(error));
        return;
    }
    // The account comes first because the invite records its id. If another registration used the
    // code since findInvite(), the new account is deleted again, so the one that came too late
    // leaves nothing behind and its name is free.
    if (!chatStore->consumeInvite(code, user.id)) {
        chatStore->deleteUser(user.id);
        respondJson(client, request, 409, Json::Value("邀请链接刚被别人用掉了, 请让管理员再生成一条"));
        return;
    }
    noteLoginOk(ip);
    chatStore->touchUserLogin(user.id);
    std::string failure;
    const std::string token = startSession(user.id, failure);
    Json::Value body = accountJson(user.id, user.name, user.role);
    body["token"] = token;
    respondSignedIn(client, request, body, token, failure);
    qvInfo().noquote().nospace() << "注册: " << name << " ip=" << ip;
}

void QvAgentHttpServer::onApiAdminUsers(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!adminGuard(client, request))
        return;
    if (request.methodString() != "GET") {
        respondJson(client, request, 405, Json::Value("用户列表只支持 GET; 新建用户请用邀请链接"));
        return;
    }
    Json::Value users(Json::arrayValue);
    for (const QvChatUser& user : chatStore->listUsers()) {
        // Bots are left out of the list because their accounts cannot be changed here either:
        // onApiAdminUserUpdate() refuses them.
        if (user.role == "bot")
            continue;
        Json::Value item;
        item["id"] = user.id;
        item["name"] = user.name;
        item["role"] = user.role;
        item["status"] = user.status;
        item["createdAt"] = Json::Int64(user.createdAt);
        item["lastLoginAt"] = Json::Int64(user.lastLoginAt);
        users.append(item);
    }
    Json::Value body;
    body["users"] = users;
    respondJson(client, request, 200, body);
}

void QvAgentHttpServer::onApiAdminInvites(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!adminGuard(client, request))
        return;
    // GET lists and POST creates; other methods are turned away by requirePost().
    if (request.methodString() == "GET")
        listInvites(client, request);
    else if (requirePost(client, request))
        createInvite(client, request);
}

void QvAgentHttpServer::listInvites(QvHttpServerClient* client, const QvHttpRequest& request)
{
    // Read once before the loop, so all the invites are judged against the same moment.
    const int64_t now = m_clock.wallMs();
    Json::Value invites(Json::arrayValue);
    for (const QvChatInvite& invite : chatStore->listInvites(kListedInvites)) {
        Json::Value item;
        item["id"] = invite.id;
        item["code"] = invite.code;
        item["url"] = inviteUrlOf(request, invite.code);
        item["createdAt"] = Json::Int64(invite.createdAt);
        item["expiresAt"] = Json::Int64(invite.expiresAt);
        item["usedBy"] = invite.usedBy;
        item["usedAt"] = Json::Int64(invite.usedAt);
        item["state"] = inviteState(invite, now);
        invites.append(item);
    }
    Json::Value body;
    body["invites"] = invites;
    respondJson(client, request, 200, body);
}

void QvAgentHttpServer::createInvite(QvHttpServerClient* client, const QvHttpRequest& request)
{
    QvRequestReader reader(request);
    // A request without expiresDays gets 7 days. Zero or a negative number is accepted and makes
    // an invite that does not expire.
    const int64_t days = reader.integer("expiresDays", 7);
    if (reader.refused(client, request))
        return;
    if (days > kMaxInviteDays) {
        respondJson(client, request, 400, Json::Value("邀请有效期最多 " + std::to_string(kMaxInviteDays) + " 天"));
        return;
    }
    // With 7 days and a clock of 1000 this gives 1000 + 604800000 = 604801000. The upper limit was
    // checked above, so the product cannot overflow.
    const int64_t expiresAt = days > 0 ? m_clock.wallMs() + days * kDayMs : 0;
    // Without a random source there is no code that cannot be guessed: nothing is written.
    const std::string code = qvAuthRandomToken(16);
    if (code.empty()) {
        respondJson(client, request, 500, Json::Value("生成邀请失败"));
        return;
    }
    // An empty return means the invite was not saved. The code is then not handed out, since
    // registration would reject a link the store does not know.
    if (chatStore->createInvite(code, sessionOf(request).userId, expiresAt).empty()) {
        respondJson(client, request, 500, Json::Value(qvServerFailureText("生成邀请失败", chatStore->writeError())));
        return;
    }
    Json::Value body;
    body["ok"] = true;
    body["code"] = code;
    body["url"] = inviteUrlOf(request, code);
    body["expiresAt"] = Json::Int64(expiresAt);
    respondJson(client, request, 200, body);
}

// Changes the role, status and password of one account in a single request and leaves alone what
// the body does not mention. The rules about who may change what are settled before the first
// write.
void QvAgentHttpServer::onApiAdminUserUpdate(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!adminGuard(client, request) || !requirePost(client, request))
        return;
    QvRequestReader reader(request);
    const std::string id = reader.text("id");
    // Presence is kept apart from the value: a missing role means no change, while an empty one is
    // a change that was asked for and is refused further down.
    const bool hasRole = reader.body().isMember("role");
    const bool hasStatus = reader.body().isMember("status");
    const std::string role = reader.text("role");
    const std::string status = reader.text("status");
    const bool reset = reader.flag("resetPassword");
    std::string password = reader.text("password");
    if (reader.refused(client, request))
        return;
    QvChatUser target;
    if (id.empty() || !chatStore->findUser(id, target)) {
        respondJson(client, request, 404, Json::Value("用户不存在"));
        return;
    }
    const bool self = sessionOf(request).userId == id;
    // Either one asks for a new password. If both are sent, the given password is used and none is
    // generated.
    const bool wantsPassword = reset || !password.empty();
    // The text stays null as long as nothing is refused, and that is what the test after the chain
    // looks at. Order decides which reason is given: a superadmin who sends role "admin" for their
    // own account is told that a superadmin cannot be demoted, not that one's own role is fixed.
    struct Refusal
    {
        int status = 0;
        const char* text = nullptr;
    } refusal;
    // A bot's account follows its bot: its status mirrors the bot's switch, and it has no password.
    if (target.role == "bot")
        refusal = {403, "机器人账号不能在这里修改(角色、状态和密码随机器人设置)"};
    else if (target.role == "superadmin" && wantsPassword && !self)
        refusal = {403, "超级管理员密码只能本人修改"};
    else if (target.role == "superadmin" && ((hasRole && role != "superadmin") || (hasStatus && status != "active")))
        refusal = {403, "超级管理员不能降级或禁用"};
    else if (self && wantsPassword)
        refusal = {400, "修改自己的密码请用页头「改密码」(需要旧密码)"};
    else if (self && ((hasRole && role != target.role) || (hasStatus && status != target.status)))
        refusal = {403, "不能修改自己的角色或状态"};
    else if (hasRole && role != "admin" && role != "member")
        refusal = {400, "角色只能是 admin 或 member"};
    else if (hasStatus && status != "active" && status != "disabled")
        refusal = {400, "状态只能是 active 或 disabled"};
    if (refusal.text) {
        respondJson(client, request, refusal.status, Json::Value(refusal.text));
        return;
    }
    // A disabled account's sessions end for good: enabling it again must not revive a leaked token.
    if ((hasRole && !chatStore->setUserRole(id, role)) || (hasStatus && !chatStore->setUserStatus(id, status))
        || (hasStatus && status == "disabled" && !chatStore->deleteSessionsOfUser(id))) {
        respondJson(client, request, 500, Json::Value("保存失败"));
        return;
    }
    Json::Value body;
    body["ok"] = true;
    // The streams are checked after the writes, so those of an account that has just been disabled
    // can be recognized as stale.
    if (!wantsPassword) {
        kickStalePageStreams();
        respondJson(client, request, 200, body);
        return;
    }
    // Empty is possible here only with resetPassword set, because wantsPassword needs one of the
    // two.
    if (password.empty()) {
        password = qvAuthRandomPassword(12);
        if (password.empty()) {
            respondJson(client, request, 500, Json::Value("密码处理失败"));
            return;
        }
    }
    if (!passwordLengthOk(password)) {
        respondJson(client, request, 400, Json::Value(kPasswordLengthError));
        return;
    }
    std::string salt;
    std::string hash;
    // The steps stop at the first failure. The sessions go last, once the new password stands, so
    // the user has to sign in again with it.
    if (!qvAuthHashPassword(password, salt, hash) || !chatStore->setUserPassword(id, salt, hash)
        || !chatStore->deleteSessionsOfUser(id)) {
        respondJson(client, request, 500, Json::Value("密码处理失败"));
        return;
    }
    kickStalePageStreams();
    body["passwordChanged"] = true;
    // The store receives only salt and hash, so this answer is the one chance to learn a generated
    // password. One that was sent without resetPassword is not repeated.
    if (reset)
        body["password"] = password;
    respondJson(client, request, 200, body);
}
