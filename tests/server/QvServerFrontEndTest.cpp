/*
 * Drives a QvAgentHttpServer mostly by real HTTP requests over loopback and checks the status,
 * headers, body and stored rows that result. A fixture test changes the shared config first, then
 * calls a start method, and from there on uses the fixture's server, store and dir; a later config
 * change needs a new server. Rows are often written straight into data/chat.db, so that the server
 * meets accounts and sessions no route made. Clocks and the random source are injected, which lets
 * expiry, bans and failures be stepped exactly. The load and TLS tests run Python clients as
 * separate processes and talk with them through marker files in the test directory while pumpUntil
 * waits.
 */
#include "QvCore/QvPlatform.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "binary/qvworker/QvHubLink.h"
#include "server/QvAgentAuth.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"
#include "tests/binary/qvworker/QvFakeHub.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestLlmPeer.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/server/ServerFrontEndFixture.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

// A visitor at "/" gets an uncached 302 to /login with an empty body, and somebody with a session
// gets a page directly at "/" without a further redirect.
TEST_F(QvServerFrontEnd, RootSendsVisitorsToLoginAndUsersToTheirPage)
{
    ASSERT_TRUE(startServer());
    const HttpTestReply visitor = get("/");
    EXPECT_EQ(visitor.status, 302);
    EXPECT_EQ(visitor.header("location"), "/login");
    EXPECT_EQ(visitor.header("cache-control"), "no-store");
    EXPECT_EQ(visitor.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(visitor.body, "");
    // A token that no longer counts is handled at "/" like a missing one, with a redirect; under
    // /api the same token gets a 401 that says "revoked".
    EXPECT_EQ(get("/", kDesktop, "revokedtoken").status, 302);

    struct Case
    {
        const char* agent;
        const char* token;
        const char* body;
    };
    // Role and device decide together: the iPhone agent brings the administrator the mobile page
    // but leaves the member on the chat page, so neither value alone may select the file.
    const Case cases[] = {
        {kDesktop, "admintoken", "chat page"},
        {kIphone, "admintoken", "mobile page"},
        {kIphone, "membertoken", "chat page"},
        {kDesktop, "membertoken", "chat page"},
    };
    for (const Case& c : cases) {
        const HttpTestReply answer = get("/", c.agent, c.token);
        EXPECT_EQ(answer.status, 200) << c.token << " " << c.agent;
        EXPECT_EQ(answer.body, c.body) << c.token << " " << c.agent;
    }
    // The token is also read from X-QV-Token and from a bearer Authorization header, whose scheme
    // matches in any letter case. A bearer header with nothing after it counts as no session and
    // gives the visitor's redirect.
    EXPECT_EQ(curlFetch(url("/"), {"-H", "X-QV-Token: admintoken"}).body, "chat page");
    EXPECT_EQ(curlFetch(url("/"), {"-H", "Authorization: BEARER membertoken"}).body, "chat page");
    EXPECT_EQ(curlFetch(url("/"), {"-H", "Authorization: Bearer "}).status, 302);
}

// The row expires at 2000 and the wall clock is stepped across that point: at 1999 the session
// still counts, at 2000 it is refused, so the expiry instant itself lies outside the session's
// life.
TEST_F(QvServerFrontEnd, SessionsExpireByTheServersClock)
{
    ASSERT_TRUE(startServer());
    // The sessions table holds the hash of a token, while the requests below send the plain text
    // "expiring". A row written with the plain token would match no request.
    const std::string sql = "INSERT INTO sessions VALUES('" + qvAuthHashToken("expiring") + "', 'u1', 1, 2000);";
    ASSERT_EQ(dir.shell("sqlite3 data/chat.db " + qvTestShellQuote(sql)), 0);
    int64_t wall = 1999;
    // The lambda captures `wall` by reference, so assigning to it moves the server's time with no
    // second setClock. The variable therefore has to live as long as the server is asked anything.
    server->setClock(QvServerClock{[] { return int64_t(0); }, [&wall] { return wall; }});
    EXPECT_EQ(get("/", kDesktop, "expiring").body, "chat page");
    wall = 2000;
    EXPECT_EQ(get("/", kDesktop, "expiring").status, 302);
}

TEST_F(QvServerFrontEnd, PagesPickTheirFileAndCarryTheirHeaders)
{
    ASSERT_TRUE(startServer());
    struct Case
    {
        const char* path;
        const char* agent;
        const char* body;
    };
    // On /agent the ui parameter outranks the User-Agent, while /chat and /login ignore the
    // device. A path that names no page, such as /some/where, falls back to the index or mobile
    // page, and "iPaD" shows that the device match ignores letter case. /manage answers with an
    // empty body and must still carry the full set of headers.
    const Case cases[] = {
        {"/agent", kDesktop, "index page"},
        {"/agent", kIphone, "mobile page"},
        {"/agent?ui=desktop", kIphone, "index page"},
        {"/agent?ui=mobile", kDesktop, "mobile page"},
        {"/chat?ui=mobile", kDesktop, "chat page"},
        {"/login", kIphone, "login page"},
        {"/mobile.html", kDesktop, "mobile page"},
        {"/some/where/index.html", kDesktop, "index page"},
        {"/some/where", "Mozilla/5.0 (iPaD; CPU OS 17_0)", "mobile page"},
        {"/manage", kDesktop, ""},
    };
    for (const Case& c : cases) {
        const HttpTestReply answer = get(c.path, c.agent);
        EXPECT_EQ(answer.status, 200) << c.path;
        EXPECT_EQ(answer.body, c.body) << c.path << " " << c.agent;
        EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8") << c.path;
        EXPECT_EQ(answer.header("cache-control"), "no-store") << c.path;
        // One path can give different bodies to different devices, so a shared cache has to key on
        // the User-Agent. The header is expected even on pages like /login whose file does not
        // depend on it.
        EXPECT_EQ(answer.header("vary"), "User-Agent") << c.path;
        EXPECT_EQ(answer.header("x-content-type-options"), "nosniff") << c.path;
        EXPECT_EQ(answer.header("content-security-policy"), kPolicy) << c.path;
    }

    // /register is a page of its own, so its absent file is a 404 that names it, unlike an unknown
    // path, which falls back to the index page with a 200. The text gives the path relative to the
    // program only, and the answer carries no cache-control.
    const HttpTestReply missing = get("/register");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "页面不存在: server_web/register.html (发布时要带上 server_web/)");
    EXPECT_EQ(missing.body.find(dir.path()), std::string::npos) << "the server's own path stays private";
    EXPECT_EQ(missing.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(missing.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(missing.header("cache-control"), "");
}

TEST_F(QvServerFrontEnd, StaticFilesAndTheGatedTestDirectory)
{
    ASSERT_TRUE(startServer());
    const HttpTestReply css = get("/app.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.body, "body{}");
    EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
    EXPECT_EQ(css.header("cache-control"), "public, max-age=0");
    EXPECT_FALSE(css.header("etag").empty());
    EXPECT_EQ(css.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(get("/ui/x.js").body, "export {};");
    // Without --path-as-is curl would resolve the ".." itself and the server would not see it. The
    // exact refusal is left open: the status must not be 200, and the text a SQLite file begins
    // with must not be in the body.
    const HttpTestReply outside = curlFetch(url("/ui/../../data/chat.db"), {"--path-as-is"});
    EXPECT_NE(outside.status, 200);
    EXPECT_EQ(outside.body.find("SQLite format"), std::string::npos);
    // A missing script stays a 404 and does not fall back to the index page as /some/where does;
    // otherwise a browser would get HTML where it asked for a script.
    const HttpTestReply missingFile = get("/login.js");
    EXPECT_EQ(missingFile.status, 404);
    EXPECT_EQ(missingFile.header("x-content-type-options"), "nosniff");
    // With testPages at its default the directory answers as if it were not there, in a plain text
    // that names no file, although t.html exists, as the second half of the test shows.
    const HttpTestReply test = get("/test/t.html");
    EXPECT_EQ(test.status, 404);
    EXPECT_EQ(test.body, "404 Not Found");

    // The running server was made from the earlier configuration. It is dropped first, so that the
    // new one takes the changed flag.
    server.reset();
    config.testPages = true;
    ASSERT_TRUE(startServer());
    EXPECT_EQ(get("/test/t.html").body, "test page");
}

// The bodies mix members of unexpected types, JSON that is no object and text that is no JSON.
// Since these routes read no body, each status must depend on the path alone; a 400 here would
// mean that a shared step had started to parse bodies.
TEST_F(QvServerFrontEnd, RoutesWithoutABodyIgnoreOneOfAnyType)
{
    ASSERT_TRUE(startServer());
    const char* const bodies[] = {R"({"agentId": [1], "path": {"x": 1}, "name": 5, "text": true})",
        R"({"taskId": null, "maxBytes": "many", "kind": []})", "[1, 2]", "\"text\"", "{broken"};
    const std::pair<const char*, int> routes[] = {
        {"/space/ch1/x", 403}, {"/login", 200}, {"/agent", 200}, {"/", 200}, {"/app.css", 200}, {"/elsewhere", 200}};
    for (const auto& [path, status] : routes) {
        for (const char* body : bodies) {
            const HttpTestReply answer = curlFetch(url(path),
                {"-X", "POST", "-b", "qv_user=admintoken", "-H", "Content-Type: application/json", "--data-binary",
                    body});
            EXPECT_EQ(answer.status, status) << path << " " << body;
        }
    }
}

namespace {

// The types a route reads its members as; each is sent the values of the other types below.
enum class Kind { Text, Integer, Flag, List, Object };

// Integer gets no fraction, because the request reader takes 7.9 as 7; 1e300 is there as a number
// that fits no 64-bit integer. The last two values for List are arrays with elements of a wrong
// shape, which a check of the outer type alone would let through.
std::vector<const char*> wrongValues(Kind kind)
{
    switch (kind) {
    case Kind::Text: return {"[1]", R"({"x": 1})"};
    case Kind::Integer: return {R"("7")", "[7]", R"({"v": 7})", "1e300"};
    case Kind::Flag: return {R"("yes")", "1", "[]"};
    case Kind::List: return {R"("x")", "5", R"({"x": 1})", "[5]", R"([{"id": 5}])"};
    case Kind::Object: return {R"("x")", "5", "[1]"};
    }
    // No enumerator gets here; the line gives the function a result after a switch without a
    // default.
    return {};
}

// How a route answers a member of another type: 400 with the request reader's text naming it,
// 400 with a text of its own, or, where its contract reads such a member as absent, just as it
// answers without the member.
struct Member
{
    enum Answer { Reader, Own, AsAbsent };
    // With the default answer a table row needs just a name and a kind, since readerRefusal builds
    // the expected text from those two. `text` is used for Own.
    Member(const char* name, Kind kind, Answer answer = Reader, std::string text = std::string())
        : name(name), kind(kind), answer(answer), text(std::move(text))
    {}
    const char* name;
    Kind kind;
    Answer answer;
    std::string text;
};

// Carries no expected text, because the test finds the answer out at run time by posting the base
// body without this member.
Member asAbsent(const char* name, Kind kind) { return {name, kind, Member::AsAbsent}; }
// The file routes name the member in a text of their own.
Member fsText(const char* name) { return {name, Kind::Text, Member::Own, std::string(name) + " 必须是文本"}; }

// The array is indexed by the value of Kind, so its order has to follow the enum: Text is 0 and
// Object is 4. For {"expiresDays", Integer} the result is "参数 expiresDays 的类型不对: 应为整数". A new kind
// needs its word here at the same position.
std::string readerRefusal(const Member& member)
{
    const char* const expected[] = {"文本", "整数", "布尔值", "文本数组", "对象"};
    return std::string("参数 ") + member.name + " 的类型不对: 应为" + expected[int(member.kind)];
}

// A path may stand in more than one row when its members exclude each other: sign-in has one row
// for "name" and another for "username".
struct BodyRoute
{
    const char* path;
    // The refusal of a body that is no JSON object.
    const char* notAnObject;
    // A body of the right types, which each case changes in one member.
    const char* base;
    std::vector<Member> members;
};

// A server with a space "sp1", its channel "ch1", a bot "b1" and an agent "worker-a" on the hub.
class QvServerFrontEndWrongTypes : public QvServerFrontEndAccounts
{
protected:
    // The agent is connected for the sake of the routes that pass work on to one: a valid task for
    // "worker-a" must find it there, or it would be refused for a reason that has nothing to do
    // with types.
    void SetUp() override
    {
        QvServerFrontEndAccounts::SetUp();
        // Set before startServer, which takes the configuration as it stands; the link made from
        // qvFakeHubConfig has to be accepted by this hub.
        config.hubToken = kQvFakeHubToken;
        ASSERT_TRUE(startServer());
        // The rows fit together: b1 is both a user of role "bot" and a bot, belongs to sp1 like
        // u2, and names the agent connected below. That way the base bodies that use sp1, ch1, u2
        // and b1 refer to things that exist, and a 400 comes from the changed member.
        ASSERT_EQ(sqlite(dir.file("data/chat.db"),
                      "INSERT INTO users(id, name, role) VALUES('b1', 'helper', 'bot');"
                      "INSERT INTO spaces(id, name, created_at) VALUES('sp1', 'team', 1);"
                      "INSERT INTO space_members VALUES('sp1', 'user', 'u2', 1), ('sp1', 'bot', 'b1', 2);"
                      "INSERT INTO channels VALUES('ch1', 'sp1', 'general', '', 'default', 1);"
                      "INSERT INTO bots(user_id, agent_id, name, dir, model) VALUES('b1', 'worker-a', 'helper', "
                      "'b1', 'm');"),
            "");
        QvHubLink::Config link = qvFakeHubConfig(server->hubServer()->listenPort());
        // A generous limit, so that a slow machine does not end the handshake before it is
        // through.
        link.helloTimeoutMs = 30000;
        agent = std::make_unique<QvHubLink>(link);
        ASSERT_TRUE(agent->connectToServer());
        // A true result from connectToServer is not yet acceptance by the hub. Without this wait a
        // test could post a task before the hub knows the agent.
        ASSERT_TRUE(pumpUntil([&] { return agent->accepted; }));
    }
    void TearDown() override
    {
        // The reverse of SetUp: the link goes first, while the hub it is connected to still
        // exists.
        agent.reset();
        QvServerFrontEndAccounts::TearDown();
    }
    // The status and the error text of an answer to an administrator's POST.
    std::pair<int, std::string> answer(const char* path, const std::string& body)
    {
        const HttpTestReply reply = post(path, body, "admintoken");
        Json::Value value;
        // isObject is asked before the member is read, because JsonCpp refuses to index an array
        // or a text by name. A reply without a textual "error" gives an empty text, so successes
        // can be compared by the same pair as refusals.
        const bool named = parseJsonText(reply.body, value) && value.isObject() && value["error"].isString();
        return {reply.status, named ? value["error"].asString() : std::string()};
    }

    std::unique_ptr<QvHubLink> agent;
};

} // namespace

// Works through the table in two steps. Each route first gets six bodies that are no JSON object,
// then its base body with a single member replaced by a wrong value. The other members stay right,
// so a mismatch points at one member; status and error text are compared together.
TEST_F(QvServerFrontEndWrongTypes, EveryRouteWithAJsonBodyRefusesAMemberOfAWrongType)
{
    const char* const kReader = "请求体必须是 JSON";
    const char* const kObject = "body 必须是 JSON 对象";
    const char* const kMembers = "add 和 remove 须为对象数组, 每项的 id 为文本";
    using K = Kind;
    // A base body needs the right types, not success: several rows name things that do not exist,
    // such as "t-none". What matters is that posting it repeatedly gives the same answer, because
    // an AsAbsent member is judged by comparing several posts with an earlier one. Keep that in
    // mind when adding a route that creates something.
    const BodyRoute routes[] = {
        {"/api/auth/login", kReader, R"({"name": "ann", "password": "x"})", {{"name", K::Text}, {"password", K::Text}}},
        {"/api/auth/login", kReader, R"({"password": "x"})", {{"username", K::Text}}},
        {"/api/auth/password", kReader, R"({"oldPassword": "a", "newPassword": "b"})",
            {{"oldPassword", K::Text}, {"newPassword", K::Text}}},
        {"/api/auth/register", kReader, R"({"code": "c", "name": "n", "password": "p"})",
            {{"code", K::Text}, {"name", K::Text}, {"password", K::Text}}},
        {"/api/admin/invites", kReader, "{}", {{"expiresDays", K::Integer}}},
        {"/api/admin/user/update", kReader, R"({"id": "u2"})",
            {{"id", K::Text}, {"role", K::Text}, {"status", K::Text}, {"resetPassword", K::Flag},
                {"password", K::Text}}},
        {"/api/admin/spaces", kReader, R"({"name": "s"})", {{"name", K::Text}}},
        {"/api/admin/space/members", kReader, R"({"spaceId": "sp1"})",
            {{"spaceId", K::Text}, {"userId", K::Text}, {"add", K::List, Member::Own, kMembers},
                {"remove", K::List, Member::Own, kMembers}}},
        // An update, which the same body repeats; a creation would meet the name it made before.
        {"/api/admin/bots", kReader,
            R"({"action": "update", "userId": "b1", "name": "helper", "dir": "b1", "model": "m"})",
            {{"action", K::Text}, {"userId", K::Text}, {"agentId", K::Text}, {"name", K::Text},
                {"description", K::Text}, {"dir", K::Text}, {"model", K::Text}, {"enabled", K::Flag},
                asAbsent("memory", K::Flag), asAbsent("tools", K::List)}},
        {"/api/admin/chat/health", kReader, R"({"action": "recover", "channelId": "ch1", "userId": "b1"})",
            {{"action", K::Text}, {"channelId", K::Text}, {"userId", K::Text}, {"botKey", K::Text},
                {"resetContext", K::Flag}}},
        {"/api/admin/chat/context", kReader, R"({"action": "reset", "channelId": "ch1", "userId": "b1"})",
            {{"action", K::Text}, {"channelId", K::Text}, {"userId", K::Text}, {"botKey", K::Text}}},
        {"/api/space/files/upload", kObject, R"({"channelId": "ch1", "dir": "", "name": "a.txt", "data": ""})",
            {{"channelId", K::Text}, {"dir", K::Text}, {"name", K::Text}, {"data", K::Text}}},
        {"/api/space/files/mkdir", kObject, R"({"channelId": "ch1", "dir": "", "name": "d"})",
            {{"channelId", K::Text}, {"dir", K::Text}, {"name", K::Text}}},
        {"/api/space/files/rename", kObject, R"({"channelId": "ch1", "path": "a", "name": "b"})",
            {{"channelId", K::Text}, {"path", K::Text}, {"name", K::Text}}},
        {"/api/space/files/delete", kObject, R"({"channelId": "ch1", "path": "a"})",
            {{"channelId", K::Text}, {"path", K::Text}}},
        // A task submission's message and images reach the agent as they are.
        {"/api/tasks", kObject,
            R"({"message": {"parts": [{"text": "hi"}]}, "agentId": "worker-a", "returnImmediately": true})",
            {asAbsent("message", K::Object), {"agentId", K::Text}, {"taskId", K::Text}, asAbsent("images", K::List),
                {"modelName", K::Text}, {"rootDir", K::Text}, {"bot", K::Text}, {"botKey", K::Text},
                {"botConfig", K::Object}, {"channelId", K::Text}, {"contextId", K::Text}, {"taskTimeoutMs", K::Integer},
                {"maxRetries", K::Integer}, {"maxRounds", K::Integer}, {"lastMsgSeq", K::Integer},
                {"compress_only", K::Flag}, {"returnImmediately", K::Flag}}},
        {"/api/tasks/cancel", "缺少 id", R"({"id": "t-none"})", {asAbsent("id", K::Text)}},
        {"/api/tasks/delete", "缺少 id(或 ids 数组)", R"({"id": "t-none"})",
            {asAbsent("id", K::Text), asAbsent("ids", K::List)}},
        {"/api/fs/create", kObject, R"({"root": "/none", "dir": "/none", "name": "n", "kind": "file"})",
            {fsText("agentId"), fsText("root"), fsText("dir"), fsText("name"), fsText("kind")}},
        {"/api/fs/rename", kObject, R"({"root": "/none", "path": "/none/a", "name": "b"})",
            {fsText("agentId"), fsText("root"), fsText("path"), fsText("name")}},
        {"/api/fs/delete", kObject, R"({"root": "/none", "path": "/none/a"})",
            {fsText("agentId"), fsText("root"), fsText("path")}},
        {"/api/channels", kReader, R"({"name": "n", "spaceId": "sp1"})",
            {{"name", K::Text}, {"description", K::Text}, {"spaceId", K::Text}}},
        {"/api/channels/update", kReader, R"({"channelId": "ch1", "name": "general"})",
            {{"channelId", K::Text}, {"name", K::Text}, {"description", K::Text}}},
        {"/api/messages", kReader, R"({"channelId": "ch1", "text": "hi"})",
            {{"channelId", K::Text}, {"text", K::Text}, asAbsent("images", K::List), asAbsent("mentions", K::List)}},
        {"/api/messages/delete", kReader, R"({"id": "m-none"})", {{"id", K::Text}, {"channelId", K::Text}}},
        {"/api/chat/bots/interrupt", kReader, R"({"channelId": "ch1", "userId": "b1"})",
            {{"channelId", K::Text}, {"userId", K::Text}, {"botKey", K::Text}, {"mode", K::Text}, {"text", K::Text}}},
    };
    for (const BodyRoute& route : routes) {
        // "null" parses and is still no object, and the empty body does not parse at all; both
        // must give the same text as broken JSON.
        for (const char* body : {"[1, 2]", "\"text\"", "5", "null", "{broken", ""})
            EXPECT_EQ(answer(route.path, body), std::make_pair(400, std::string(route.notAnObject)))
                << route.path << " " << body;
        Json::Value base;
        ASSERT_TRUE(parseJsonText(route.base, base)) << route.base;
        for (const Member& member : route.members) {
            std::pair<int, std::string> expected{400, member.text};
            if (member.answer == Member::Reader) {
                expected.second = readerRefusal(member);
            } else if (member.answer == Member::AsAbsent) {
                // The reference is measured, not written down. For /api/tasks/cancel the body {}
                // is posted first, and {"id": [1]} must then bring the same status and text.
                Json::Value without = base;
                without.removeMember(member.name);
                expected = answer(route.path, toJsonLine(without));
            }
            for (const char* wrong : wrongValues(member.kind)) {
                // A fresh copy for each value, so that one wrong member does not stay in the body
                // of the next case.
                Json::Value body = base;
                // Parsing straight into body[member.name] replaces the member, or adds it where
                // the base has none, as with "username" in the second sign-in row.
                ASSERT_TRUE(parseJsonText(wrong, body[member.name])) << wrong;
                EXPECT_EQ(answer(route.path, toJsonLine(body)), expected) << route.path << " " << toJsonLine(body);
            }
        }
    }
    EXPECT_EQ(get("/").status, 302) << "the server still answers";
}

// The limits and positions in a query are free text. Whatever stands there, the answer must be a
// 200 with a JSON object; which value the server falls back to is not checked here.
TEST_F(QvServerFrontEndWrongTypes, QueryNumbersOfAnyFormGetAJsonAnswer)
{
    const auto [status, error] = answer(
        "/api/tasks", R"({"message": {"parts": [{"text": "hi"}]}, "agentId": "worker-a", "returnImmediately": true})");
    ASSERT_EQ(status, 202) << error;
    // The events routes need the id of a real task, so one is submitted first and read back from
    // the list, where it is the only entry.
    const std::string task = json(get("/api/tasks?limit=1", kDesktop, "admintoken"))["tasks"][0]["id"].asString();
    ASSERT_FALSE(task.empty());
    const std::string routes[] = {"/api/messages?channelId=ch1&after=", "/api/messages?channelId=ch1&before=",
        "/api/messages?channelId=ch1&limit=", "/api/tasks?limit=", "/api/tasks/events?id=" + task + "&limit=",
        "/api/tasks/events?id=" + task + "&after=", "/api/tasks/events?id=" + task + "&before="};
    for (const std::string& route : routes) {
        // Beside the empty text and plain words these are a negative number, zero, an exponent, a
        // number with a trailing letter, twenty digits that exceed 64 bits, an encoded NUL byte
        // and an encoded "[1]".
        for (const char* number : {"", "abc", "-1", "0", "1e9", "7x", "99999999999999999999", "%00", "%5B1%5D"}) {
            const HttpTestReply reply = get(route + number, kDesktop, "admintoken");
            EXPECT_EQ(reply.status, 200) << route << number << ": " << reply.body;
            Json::Value value;
            EXPECT_TRUE(parseJsonText(reply.body, value) && value.isObject()) << route << number;
        }
    }
}

// withTls has to come before startServer, as the certificate belongs to the configuration. The
// paths of the loop cover a redirect, a page, static files, an API answer, an unknown API path and
// a space path, so the header must come from a place that all these kinds of answer pass.
TEST_F(QvServerFrontEnd, TlsFrontEndAnswersOverHttps)
{
    ASSERT_TRUE(withTls());
    ASSERT_TRUE(startServer());
    const HttpTestReply answer = get("/");
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.header("location"), "/login");
    EXPECT_EQ(get("/login").body, "login page");
    // Whoever writes the answer, a browser that met the server over TLS is kept to it.
    for (const char* path : {"/", "/login", "/app.css", "/ui/x.js", "/api/auth/me", "/api/nothing", "/space/x/y/z"}) {
        const HttpTestReply reply = get(path, kDesktop, "membertoken");
        EXPECT_EQ(reply.header("strict-transport-security"), "max-age=31536000") << path << " " << reply.status;
    }
}

// The header has a meaning only over TLS, so a redirect, a page and an API answer of the plain
// server must all lack it.
TEST_F(QvServerFrontEnd, PlainFrontEndSetsNoTransportSecurity)
{
    ASSERT_TRUE(startServer());
    for (const char* path : {"/", "/login", "/api/auth/me"})
        EXPECT_FALSE(get(path).has("strict-transport-security")) << path;
}

// Takes one configuration through a row of failures, mending one cause before provoking the next.
// Each block has a server of its own, so no half-initialised object is used again. Some errors
// show up in init, while the hub's address and the HTTP port are refused in start.
TEST_F(QvServerFrontEnd, InitAndStartFailures)
{
    config.sslEnabled = true;
    config.sslCert = dir.file("missing.crt");
    config.sslKey = dir.file("missing.key");
    std::string err;
    {
        // Both files are missing here and the text names the certificate, so that one is looked at
        // first.
        QvAgentHttpServer s;
        EXPECT_FALSE(s.init(config, err));
        EXPECT_EQ(err, "HTTPS 已启用, 但读不到服务器证书: " + config.sslCert);
    }
    // The three letters "pem" are enough to get past the certificate check, which shows that init
    // asks whether the file has content and does not parse it. The empty key file counts as
    // unreadable.
    ASSERT_TRUE(dir.save("cert.pem", "pem"));
    ASSERT_TRUE(dir.save("empty.key", ""));
    config.sslCert = dir.file("cert.pem");
    config.sslKey = dir.file("empty.key");
    {
        QvAgentHttpServer s;
        EXPECT_FALSE(s.init(config, err));
        EXPECT_EQ(err, "HTTPS 已启用, 但读不到服务器私钥: " + config.sslKey);
    }

    config.sslEnabled = false;
    config.hubBind = "0.0.0.0";
    {
        // The sink is made before init, because the warning about an empty account store is logged
        // there. That warning does not make init fail.
        QvTestLogSink log;
        QvAgentHttpServer s;
        ASSERT_TRUE(s.init(config, err)) << "without TLS no certificate is read: " << err;
        EXPECT_TRUE(log.holds("账号库为空: 先运行 tools/init_db 创建管理员, 否则无法登录"));
        EXPECT_FALSE(s.start(err));
        EXPECT_EQ(err, "hub.bind=0.0.0.0 对本机以外开放, 但 hub.token 为空: 拒绝启动(请在 hub.token 填一个随机值)");
    }
    // Any token gets past the refusal above, so the next thing to fail is the port.
    config.hubToken = "t";
    // The listener holds its port until the test ends, which makes the server's own attempt on the
    // same port fail for certain.
    QvTestListener taken;
    config.httpPort = taken.port();
    {
        QvAgentHttpServer s;
        ASSERT_TRUE(s.init(config, err)) << err;
        EXPECT_FALSE(s.start(err));
        EXPECT_EQ(err,
            "管理网页监听失败: http://127.0.0.1:" + std::to_string(taken.port())
                + " (端口被占用, 或 bind 地址不属于本机网卡)");
    }

    // A directory below a regular file cannot be made, even by root, so the database fails to open
    // on whatever account runs the test.
    config.dataDir = dir.file("cert.pem") + "/data";
    {
        QvAgentHttpServer s;
        EXPECT_FALSE(s.init(config, err));
        // rfind with position 0 returns 0 exactly when the text starts with the prefix. Just the
        // start and the closing hint are compared, since the reason between them comes from below
        // the server.
        EXPECT_EQ(err.rfind("群聊库打开失败(" + config.dataDir + "/chat.db): ", 0), 0u) << err;
        EXPECT_NE(err.find(" —— 请先运行 tools/init_db 初始化"), std::string::npos) << err;
    }
}

TEST_F(QvServerFrontEnd, DirectoriesAndInjectedClock)
{
    QvAgentHttpServer s;
    std::string err;
    // An empty sitesDir means "sites" under the data directory. The second init on the same object
    // shows that a path given in the configuration is taken as it is.
    config.sitesDir = "";
    ASSERT_TRUE(s.init(config, err)) << err;
    EXPECT_EQ(s.dataDir(), dir.file("data"));
    EXPECT_EQ(s.sitesDir(), dir.file("data") + "/sites");
    EXPECT_EQ(s.dashboardDir(), QvPlatform::applicationDirPath() + "/server_web");
    config.sitesDir = "/srv/sites";
    ASSERT_TRUE(s.init(config, err)) << err;
    EXPECT_EQ(s.sitesDir(), "/srv/sites");

    int64_t ticks = 5;
    s.setClock(QvServerClock{[&ticks] { return ticks; }, [] { return int64_t(1234); }});
    EXPECT_EQ(s.clock().monotonicMs(), 5);
    EXPECT_EQ(s.clock().wallMs(), 1234);
    // This server was initialised and not started, so the tick runs without a listener. The call
    // only has to return.
    s.maintenanceTick();
}

// Uses a bare QvHttpServer with one route for each response helper, so no session filter or page
// logic can shape the answers. The helpers' exact bytes are compared, including the final newline.
TEST(QvServerFrontEndResponses, MethodRefusalsErrorsAndRequestReading)
{
    QvHttpServer http;
    http.addRoute("/post", new FnHandler([](QvHttpServerClient* client, const QvHttpRequest& request) {
        // requirePost writes the 405 itself and returns false, so a handler must not answer again
        // after it.
        if (requirePost(client, request))
            respondJson(client, request, 200, Json::Value("ok"));
    }));
    http.addRoute("/error", new FnHandler([](QvHttpServerClient* client, const QvHttpRequest& request) {
        respondJson(client, request, 400, Json::Value("x"));
    }));
    http.addRoute("/object", new FnHandler([](QvHttpServerClient* client, const QvHttpRequest& request) {
        Json::Value value;
        value["error"] = "e";
        value["needLogin"] = true;
        respondJson(client, request, 401, value);
    }));
    http.addRoute("/read", new FnHandler([](QvHttpServerClient* client, const QvHttpRequest& request) {
        QvRequestReader reader(request);
        // integer() hands back a value even when the member was refused; the reader remembers the
        // refusal. `n` may be used after refused() has returned false; when it returns true, the
        // 400 has already been sent.
        const int64_t n = reader.integer("n");
        if (!reader.refused(client, request))
            respondJson(client, request, 200, Json::Value(Json::Int64(n)));
    }));
    http.addRoute("/async", new FnHandler([](QvHttpServerClient* client, const QvHttpRequest& request) {
        // This call takes no request, so the handler passes the Accept-Encoding value along
        // itself. The 4000 equal letters give a body long enough to be worth compressing.
        respondJsonAsync(client, 202, Json::Value(std::string(4000, 'a')), request.header("Accept-Encoding"));
    }));
    // Port 0 lets the system pick a free one, which port() reports afterwards.
    ASSERT_TRUE(http.listen("127.0.0.1", 0));
    const std::string base = "http://127.0.0.1:" + std::to_string(http.port());

    for (const char* method : {"GET", "PUT", "DELETE"}) {
        const HttpTestReply answer = curlFetch(base + "/post", {"-X", method});
        EXPECT_EQ(answer.status, 405) << method;
        EXPECT_EQ(answer.header("allow"), "POST");
        EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
        Json::Value body;
        ASSERT_TRUE(parseJsonText(answer.body, body)) << answer.body;
        EXPECT_EQ(body.asString(), "该接口只接受 POST");
        EXPECT_EQ(answer.body.front(), '"') << "a bare JSON string";
        EXPECT_NE(answer.body.find("\\u"), std::string::npos) << "written with \\u escapes";
        EXPECT_EQ(answer.body.back(), '\n');
    }
    EXPECT_EQ(curlFetch(base + "/post", {"-X", "POST"}).body, "\"ok\"\n");
    // The handler passed the bare text "x" and the client gets an object: with an error status
    // respondJson wraps a text as {"error": ...}. With status 200 the text "ok" above stays bare,
    // and a value that is an object already goes out unchanged.
    EXPECT_EQ(curlFetch(base + "/error").body, "{\"error\":\"x\"}\n");
    EXPECT_EQ(curlFetch(base + "/object").body, "{\"error\":\"e\",\"needLogin\":true}\n");

    // --compressed makes curl undo the gzip, so the body can be compared in plain form while the
    // content-encoding header still shows that it was compressed on the way.
    const HttpTestReply async = curlFetch(base + "/async", {"--compressed", "-H", "Accept-Encoding: gzip"});
    EXPECT_EQ(async.status, 202);
    EXPECT_EQ(async.header("content-encoding"), "gzip");
    EXPECT_EQ(async.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(async.body, "\"" + std::string(4000, 'a') + "\"\n");

    struct Case
    {
        const char* body;
        int status;
        const char* answer;
    };
    // A fraction is cut to its whole part, 7.9 to 7, while a number written as text is refused and
    // not converted. A body that is no object gets the text about JSON, not one about the member.
    const Case cases[] = {
        {R"({"n": 7.9})", 200, "7"},
        {R"({"n": "7"})", 400, "参数 n 的类型不对: 应为整数"},
        {R"({"n": [7]})", 400, "参数 n 的类型不对: 应为整数"},
        {R"({"n": {"v": 7}})", 400, "参数 n 的类型不对: 应为整数"},
        {R"([7])", 400, "请求体必须是 JSON"},
        {"", 400, "请求体必须是 JSON"},
    };
    for (const Case& c : cases) {
        const HttpTestReply answer = curlFetch(base + "/read", {"-X", "POST", "--data-binary", c.body});
        EXPECT_EQ(answer.status, c.status) << c.body;
        Json::Value body;
        ASSERT_TRUE(parseJsonText(answer.body, body)) << answer.body;
        // A success is a bare number, which asString turns into "7"; a refusal is an object and
        // has to be read through its "error" member. Asking a number for a member by name would
        // fail in JsonCpp.
        EXPECT_EQ(c.status == 200 ? body.asString() : body["error"].asString(), c.answer) << c.body;
    }
}

// Sends a GET to each path. A 401 means that no session counts, with "none" for no token and
// "revoked" for one without a session, and a 403 means that the role is too low. A 400 or 405 is
// good news here: the request passed the filter, and the handler itself refused a GET or a missing
// body.
TEST_F(QvServerFrontEnd, ApiPathsAskForASessionAndAdminPathsForAnAdministrator)
{
    ASSERT_TRUE(startServer());
    struct Case
    {
        const char* path;
        const char* token;
        int status;
        const char* reason; // of a 401
    };
    // /api/tasks asks for an administrator although it is not under /api/admin. /api/auth/register
    // is open to visitors, but that does not open the rest of /api/auth: an unknown name there
    // still needs a session.
    const Case cases[] = {
        {"/api/tasks", "", 401, "none"},
        {"/api/tasks", "revokedtoken", 401, "revoked"},
        {"/api/tasks", "membertoken", 403, ""},
        {"/api/tasks", "admintoken", 200, ""},
        {"/api/admin/users", "membertoken", 403, ""},
        {"/api/admin/chat/health", "membertoken", 403, ""},
        {"/api/admin/chat/context", "", 401, "none"},
        {"/api/channels", "membertoken", 200, ""},
        {"/api/chat/bots/interrupt", "membertoken", 405, ""},
        {"/api/space/files/delete", "membertoken", 400, ""},
        {"/api/auth/me", "membertoken", 200, ""},
        {"/api/auth/anything", "", 401, "none"},
        {"/api/auth/register", "", 405, ""},
    };
    for (const Case& c : cases) {
        const HttpTestReply answer = get(c.path, kDesktop, c.token);
        EXPECT_EQ(answer.status, c.status) << c.path << " " << c.token;
        Json::Value body;
        ASSERT_TRUE(parseJsonText(answer.body, body)) << c.path << ": " << answer.body;
        if (c.status == 401) {
            EXPECT_EQ(body["error"].asString(), "未登录或会话已失效, 请重新登录");
            EXPECT_TRUE(body["needLogin"].asBool());
            EXPECT_EQ(body["reason"].asString(), c.reason) << c.path << " " << c.token;
        }
        if (c.status == 403) {
            EXPECT_EQ(body["error"].asString(), "需要管理员权限");
            EXPECT_TRUE(body["forbidden"].asBool());
        }
    }
    // A disabled user's session no longer counts.
    ASSERT_EQ(dir.shell("sqlite3 data/chat.db \"UPDATE users SET status='disabled' WHERE id='u1'\""), 0);
    // This token got a 200 in the table above. The user's status is looked up again with the
    // request, so disabling works at once and without touching the session row.
    EXPECT_EQ(get("/api/tasks", kDesktop, "admintoken").status, 401);
    EXPECT_EQ(get("/login", kDesktop, "").status, 200) << "pages are not filtered";
}

TEST_F(QvServerFrontEnd, CrossSiteGuardAdmitsOnlyTheServersOwnPages)
{
    ASSERT_TRUE(startServer());
    // An origin is scheme, host and port together. The refused neighbours below differ from this
    // one in a single part: the next port, or https in place of http.
    const std::string own = "http://127.0.0.1:" + std::to_string(server->httpListenPort());
    const std::string otherPort = "http://127.0.0.1:" + std::to_string(server->httpListenPort() + 1);
    struct Case
    {
        std::string header;
        bool refused;
    };
    // Sec-Fetch-Site passes as "same-origin" or "none", compared without regard to case or a
    // trailing space, and an unknown word is refused. Origin and Referer are held against the
    // server's own origin, and "null" does not match it. A request with none of the three passes,
    // which is how clients other than browsers get in.
    const Case cases[] = {
        {"Sec-Fetch-Site: same-origin", false},
        {"Sec-Fetch-Site: none", false},
        {"Sec-Fetch-Site: Same-Origin ", false},
        {"Sec-Fetch-Site: same-site", true},
        {"Sec-Fetch-Site: cross-site", true},
        {"Sec-Fetch-Site: bogus", true},
        {"Origin: " + own, false},
        {"Origin: " + otherPort, true},
        {"Origin: https://127.0.0.1:" + std::to_string(server->httpListenPort()), true},
        {"Origin: http://evil.example", true},
        {"Origin: null", true},
        {"Referer: " + own + "/chat", false},
        {"Referer: http://evil.example/x", true},
        {"X-Nothing: 1", false},
    };
    for (const Case& c : cases) {
        // One path needs a session and the other is open to visitors, so the guard must work the
        // same for both. An admitted request gets whatever the route says to "{}", hence the check
        // for "not 403" alone.
        for (const char* path : {"/api/tasks", "/api/auth/login"}) {
            const HttpTestReply answer =
                curlFetch(url(path), {"-X", "POST", "-b", "qv_user=admintoken", "-H", c.header, "-d", "{}"});
            if (!c.refused) {
                EXPECT_NE(answer.status, 403) << c.header << " " << path;
                continue;
            }
            EXPECT_EQ(answer.status, 403) << c.header << " " << path;
            Json::Value body;
            ASSERT_TRUE(parseJsonText(answer.body, body)) << answer.body;
            EXPECT_EQ(body["error"].asString(), "跨站请求已拒绝(只接受本站页面的 /api 调用)");
            // The sign-in throttle answers with "banned" set; this refusal must not look like it
            // to a page that tells the two apart.
            EXPECT_FALSE(body["banned"].asBool());
        }
    }
    // Pages are never filtered.
    EXPECT_EQ(curlFetch(url("/login"), {"-H", "Sec-Fetch-Site: cross-site"}).status, 200);
}

TEST_F(QvServerFrontEnd, CrossSiteGuardKnowsThePublicBaseAndTrustsAProxyOnlyWhenTold)
{
    config.publicBase = "https://chat.example.org";
    ASSERT_TRUE(startServer());
    const std::vector<std::string> admin = {"-b", "qv_user=admintoken"};
    // Each header needs its own "-H" in curl's argument list. The requests are GETs of the task
    // list with the administrator's cookie, so 200 means that the guard let them through.
    auto withHeaders = [&](std::vector<std::string> headers) {
        std::vector<std::string> extra = admin;
        for (const std::string& h : headers)
            extra.insert(extra.end(), {"-H", h});
        return curlFetch(url("/api/tasks"), extra).status;
    };
    // The request's Host is the loopback address, so this origin can pass through publicBase
    // alone. The same name with port 8443 is another origin and is refused.
    EXPECT_EQ(withHeaders({"Origin: https://chat.example.org"}), 200);
    EXPECT_EQ(withHeaders({"Origin: https://chat.example.org:8443"}), 403);
    // Without http.trustProxy the proxy's scheme is not believed.
    EXPECT_EQ(withHeaders({"Host: a.example", "Origin: https://a.example", "X-Forwarded-Proto: https"}), 403);
    EXPECT_EQ(withHeaders({"Host: a.example", "Origin: http://a.example", "X-Forwarded-Proto: https"}), 200);
}

// Calls the throttle directly on a server that listens nowhere. With authMaxFails 3 and authBanSec
// 60 the steps follow a single address, the empty text, through ban, end of ban, window and reset.
TEST(QvServerAuthThrottle, BansAfterTheFailuresAndEndsByTheInjectedClock)
{
    QvTestTempDir dir("qvthrottle");
    QvCliServerConfig config;
    config.dataDir = dir.file("data");
    config.sslEnabled = false;
    config.authMaxFails = 3;
    config.authBanSec = 60;
    QvAgentHttpServer server;
    std::string err;
    ASSERT_TRUE(server.init(config, err)) << err;
    int64_t mono = 1000000;
    server.setClock(QvServerClock{[&mono] { return mono; }, [] { return int64_t(1); }});
    const QvHttpRequest request; // no client: the address is the empty text
    // Starts at -1 so that the 0 expected after an unbanned answer is known to have been written
    // by the call.
    int seconds = -1;
    server.noteLoginFail("");
    server.noteLoginFail("");
    EXPECT_FALSE(server.loginBanned(nullptr, request, seconds));
    EXPECT_EQ(seconds, 0);
    // Failures are counted by address: this one belongs to "other", and it is the next line that
    // brings the third failure for the empty address.
    server.noteLoginFail("other");
    server.noteLoginFail("");
    ASSERT_TRUE(server.loginBanned(nullptr, request, seconds));
    EXPECT_EQ(seconds, 60);
    // After 59001 ms of the 60000 there are 999 ms left, which are reported as 1 second: the rest
    // is rounded up, so a client is not told 0 while it is still shut out. Another 999 ms end the
    // ban exactly.
    mono += 59001;
    ASSERT_TRUE(server.loginBanned(nullptr, request, seconds));
    EXPECT_EQ(seconds, 1);
    mono += 999;
    EXPECT_FALSE(server.loginBanned(nullptr, request, seconds));

    // Failures spread wider than the window never ban; a success forgets the count.
    server.noteLoginFail("");
    server.noteLoginFail("");
    // The two failures before this step lie 300001 ms back, one more than the window holds, so the
    // next failure starts a new count at 1 and does not become the third.
    mono += 300001;
    server.noteLoginFail("");
    EXPECT_FALSE(server.loginBanned(nullptr, request, seconds));
    // The count goes to 2 here and noteLoginOk clears it. The two failures after it make 2 again,
    // still no ban, and the following one makes 3.
    server.noteLoginFail("");
    server.noteLoginOk("");
    server.noteLoginFail("");
    server.noteLoginFail("");
    EXPECT_FALSE(server.loginBanned(nullptr, request, seconds));
    server.noteLoginFail("");
    ASSERT_TRUE(server.loginBanned(nullptr, request, seconds));

    // Pruning keeps a current ban.
    server.maintenanceTick();
    EXPECT_TRUE(server.loginBanned(nullptr, request, seconds));

    // A failure exactly 300000 ms after the window's first still counts in it.
    mono += 400000;
    EXPECT_FALSE(server.loginBanned(nullptr, request, seconds));
    server.noteLoginFail("");
    mono += 300000;
    // The tick runs on purpose at the edge of the window. If pruning dropped the entry at exactly
    // 300000 ms, the two failures after it would make 2 and no ban would follow.
    server.maintenanceTick();
    server.noteLoginFail("");
    server.noteLoginFail("");
    EXPECT_TRUE(server.loginBanned(nullptr, request, seconds));
}

TEST(QvServerAuthThrottle, ForwardedHeadersCountOnlyFromATrustedProxy)
{
    QvTestTempDir dir("qvproxy");
    struct Case
    {
        bool trust;
        const char* peer;
        const char* forwardedFor;
        const char* forwardedProto;
        const char* address;
        bool https;
    };
    const Case cases[] = {
        {false, "127.0.0.1", "10.0.0.1", "https", "127.0.0.1", false},
        // The nearest hop that is not a trusted proxy: what stands left of it is the client's claim.
        {true, "127.0.0.1", "10.0.0.1, 10.0.0.2", "HTTPS, http", "10.0.0.2", true},
        {true, "[0:0:0:0:0:0:0:1]", "10.0.0.1, 10.0.0.2, 127.0.0.1", "", "10.0.0.2", false},
        {true, "127.0.0.1", "fe80::1", "http", "fe80::1", false},
        {true, "127.0.0.1", "localhost", "", "127.0.0.1", false},
        {true, "127.0.0.1", "1111111111111111111111111111111111111111111111", "", "127.0.0.1", false},
        {true, "127.0.0.1", "", " https ", "127.0.0.1", true},
        {true, "127.0.0.1", "127.0.0.1", "", "127.0.0.1", false},
        // A peer that is no configured proxy names any address it likes: it is not believed.
        {true, "192.0.2.7", "10.0.0.9", "https", "192.0.2.7", false},
    };
    for (const Case& c : cases) {
        QvCliServerConfig config;
        config.dataDir = dir.file("data");
        config.sslEnabled = false;
        config.trustProxy = c.trust;
        QvAgentHttpServer server;
        std::string err;
        ASSERT_TRUE(server.init(config, err)) << err;
        QvHttpRequest request;
        // The request is built by hand and no client is passed below, so the peer's address comes
        // from the request itself. The bracketed long form of the IPv6 loopback has to be
        // recognised as a trusted proxy too.
        request.setRemoteAddr(c.peer);
        request.setHeader("X-Forwarded-For", c.forwardedFor);
        request.setHeader("X-Forwarded-Proto", c.forwardedProto);
        EXPECT_EQ(server.clientIpOf(nullptr, request), c.address) << c.peer << " " << c.forwardedFor;
        EXPECT_EQ(server.isClientHttps(request), c.https) << c.peer << " " << c.forwardedProto;
    }
}

// Holds `slow` connections dripping a POST body and `idle` ones sending nothing from each of the
// addresses 127.0.0.2.., writes "ready" once the server has closed all but `kept` of them, and
// lets go when "stop" appears (a 120 s guard).
const char* const kCrowdScript = R"(
import os, select, socket, sys, time
port, slow, idle, peers, kept, folder = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
conns = []
for p in range(peers):
    for k in range(slow + idle):
        s = socket.socket()
        s.bind(('127.0.0.%d' % (p + 2), 0))
        s.connect(('127.0.0.1', port))
        if k < slow:
            s.sendall(b'POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n{')
        conns.append(s)
open_ = set(conns)
end = time.time() + 120
while time.time() < end and not os.path.exists(os.path.join(folder, 'stop')):
    readable, _, _ = select.select(list(open_), [], [], 0.1)
    for s in readable:
        try:
            gone = s.recv(65536) == b''
        except OSError:
            gone = True
        if gone:
            open_.discard(s)
    if len(open_) <= kept and not os.path.exists(os.path.join(folder, 'ready')):
        open(os.path.join(folder, 'ready'), 'w').close()
print(len(conns), len(open_))
)";

// Strangers open three times as many connections as the listener may hold. The server has to close
// the surplus and still find room for a request with a session and for a correct sign-in.
TEST_F(QvServerFrontEndAccounts, SlowAndIdleStrangersFillingTheListenerShutOutNoMemberNorNewcomer)
{
    config.httpMaxConnections = 200; // scaled down with the crowd below: 600 connections, 4 addresses
    ASSERT_TRUE(startWithRoot());
    ASSERT_TRUE(dir.save("crowd.py", kCrowdScript));
    // The arguments after the port are 75 slow and 75 idle connections for each of 4 addresses,
    // 600 in all, then the 200 that may stay open, and "." as the folder, since the command
    // changes into the test directory first.
    AsyncCommand crowd("cd " + qvTestShellQuote(dir.path()) + " && /usr/bin/python3 crowd.py "
        + std::to_string(server->httpListenPort()) + " 75 75 4 200 .");
    // "ready" appears once at most 200 connections are left, that is after the server has closed
    // 400 of them. The test on crowd.done() ends the wait early if the script fails, and the next
    // line then shows its output.
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(dir.file("ready")) || crowd.done(); }, 120000));
    ASSERT_FALSE(crowd.done()) << crowd.wait();

    // The listener is full of strangers: a member and a new sign-in still get in.
    const HttpTestReply me = get("/api/auth/me", kDesktop, "membertoken");
    EXPECT_EQ(me.status, 200) << me.body;
    const HttpTestReply signIn = post("/api/auth/login", R"({"name": "root", "password": "rootpass"})");
    EXPECT_EQ(signIn.status, 200) << signIn.body;
    ASSERT_TRUE(dir.save("stop", ""));
    // The script prints how many connections it made and how many are left open; the first number
    // proves that the whole crowd was there. The wait is longer than the script's own guard of 120
    // s, so a missed "stop" still ends with its output.
    EXPECT_EQ(crowd.wait(150000).substr(0, 4), "600 ");
}

// One signed-in member ("admintoken") holding COUNT kept-alive connections spread over PEERS
// loopback addresses, each having carried one request with her session; "ready" appears once
// all were answered, and she holds them until "stop" appears (a 120 s guard). It prints how
// many she asked for and how many the server left open.
const char* const kGreedyScript = R"(
import os, select, socket, sys, time
port, count, peers, folder = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
request = b'GET /api/auth/me HTTP/1.1\r\nHost: x\r\nCookie: qv_user=admintoken\r\n\r\n'
conns = []
for k in range(count):
    s = socket.socket()
    s.bind(('127.0.0.%d' % (k % peers + 2), 0))
    s.connect(('127.0.0.1', port))
    s.sendall(request)
    conns.append(s)
open_ = set(conns)
pending = set(conns)
end = time.time() + 120
while time.time() < end and not os.path.exists(os.path.join(folder, 'stop')):
    readable, _, _ = select.select(list(open_), [], [], 0.1)
    for s in readable:
        try:
            got = s.recv(65536)
        except OSError:
            got = b''
        if not got:
            open_.discard(s)
        pending.discard(s)
    if not pending and not os.path.exists(os.path.join(folder, 'ready')):
        open(os.path.join(folder, 'ready'), 'w').close()
print(len(conns), len(open_))
)";

// Two rules are told apart here: the share of one user, and the displacement of held connections
// when room runs out. A share of 1000 is above the listener's whole limit, so in those cases
// displacement has to do the work.
TEST_F(QvServerFrontEndAccounts, OneMemberHoldingEveryConnectionShutsOutNobody)
{
    struct Case
    {
        const char* what;
        int perUser; // her share: at the default, or so large that only displacement protects the rest
        int peers;
        int count;
    };
    // Scaled down from 1000 connections (4 addresses) and 256 (one shared address).
    const Case cases[] = {
        {"listener full, default share", 32, 4, 200},
        {"listener full, share not binding", 1000, 4, 200},
        {"one address full, share not binding", 1000, 1, 64},
    };
    config.httpMaxConnections = 200;
    config.httpMaxConnectionsPerPeer = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config.httpMaxConnectionsPerUser = c.perUser;
        ASSERT_TRUE(startWithRoot());
        // Marker files of the case before would mislead this one: an old "stop" ends the script at
        // once, and an old "ready" lets the wait below pass before a connection is made.
        std::filesystem::remove(dir.file("ready"));
        std::filesystem::remove(dir.file("stop"));
        ASSERT_TRUE(dir.save("greedy.py", kGreedyScript));
        AsyncCommand greedy("cd " + qvTestShellQuote(dir.path()) + " && /usr/bin/python3 greedy.py "
            + std::to_string(server->httpListenPort()) + " " + std::to_string(c.count) + " " + std::to_string(c.peers)
            + " .");
        ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(dir.file("ready")) || greedy.done(); }, 120000));
        ASSERT_FALSE(greedy.done()) << greedy.wait();

        // Another member, a new sign-in and a stranger's page, from the addresses she uses.
        const std::vector<std::string> from = {"--interface", "127.0.0.2"};
        const HttpTestReply me = get("/api/auth/me", kDesktop, "membertoken");
        EXPECT_EQ(me.status, 200) << me.body;
        const HttpTestReply signIn = post("/api/auth/login", R"({"name": "root", "password": "rootpass"})", "", from);
        EXPECT_EQ(signIn.status, 200) << signIn.body;
        EXPECT_EQ(curlFetch(url("/app.css"), from).status, 200);
        ASSERT_TRUE(dir.save("stop", ""));
        // The count is compared with the blank after it, so that 64 could not pass for the start
        // of a longer number. How many connections the server left open is not fixed here.
        EXPECT_EQ(greedy.wait(150000).substr(0, std::to_string(c.count).size() + 1), std::to_string(c.count) + " ");
        // Both objects work on the data directory, so they go before it is removed. startWithRoot
        // then begins the next case with an empty one and makes the accounts again.
        server.reset();
        store.reset();
        std::filesystem::remove_all(dir.file("data")); // the next case starts afresh
    }
}

// Bare connections to the port from 8 loopback addresses, `rate` a second with at most 50 open,
// each closed without a byte sent, until "stop" appears (a 120 s guard); prints how many.
const char* const kBareFloodScript = R"(
import collections, os, socket, sys, time
port, folder, rate = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
held = collections.deque()
made = 0
began = time.time()
while time.time() < began + 120 and not os.path.exists(os.path.join(folder, 'stop')):
    while made < (time.time() - began) * rate:
        s = socket.socket()
        s.bind(('127.0.0.%d' % (made % 8 + 2), 0))
        made += 1
        try:
            s.connect(('127.0.0.1', port))
        except OSError:
            s.close()
            continue
        held.append(s)
        if len(held) > 50:
            held.popleft().close()
    time.sleep(0.001)
print(made)
)";

// Three kinds of users are watched while the flood runs: a member asking over TLS, a stranger
// fetching a static file, and two agents on the hub whose connections must outlast it.
TEST_F(QvServerFrontEndAccounts, AFloodOfBareConnectionsShutsOutNeitherMembersNorAgents)
{
    ASSERT_TRUE(withTls());
    config.hubToken = kQvFakeHubToken;
    ASSERT_TRUE(startWithRoot());
    std::vector<std::unique_ptr<QvHubLink>> agents;
    for (const char* id : {"worker-a", "worker-b"}) {
        QvHubLink::Config link = qvFakeHubConfig(server->hubServer()->listenPort());
        // Each link needs an agent id of its own, so that the hub holds two separate agents that
        // can be looked up by name at the end.
        link.agentId = link.name = id;
        link.helloTimeoutMs = 30000;
        agents.push_back(std::make_unique<QvHubLink>(link));
        ASSERT_TRUE(agents.back()->connectToServer());
        ASSERT_TRUE(pumpUntil([&] { return agents.back()->accepted; }));
    }
    std::vector<std::string> gone;
    // Connected after both agents were accepted, so `gone` lists the agents lost from then on. The
    // lambda keeps a reference to this local list, which has to outlive the signals.
    connect(&server->hubServer()->agentGone, server.get(),
        [&gone](const std::string& agentId, const std::string&) { gone.push_back(agentId); });

    // The address checker slows the server several times while the flooder runs at full speed,
    // and on a machine whose every core is busy a sanitized server accepts fewer than 1000 a
    // second: past what it can accept the kernel's queue turns away every newcomer, whatever the
    // server does with what it accepts.
#if defined(__SANITIZE_ADDRESS__)
    const int rate = 250;
#else
    const int rate = 1000;
#endif
    ASSERT_TRUE(dir.save("flood.py", kBareFloodScript));
    AsyncCommand flood("cd " + qvTestShellQuote(dir.path()) + " && /usr/bin/python3 flood.py "
        + std::to_string(server->httpListenPort()) + " . " + std::to_string(rate));
    // Each request of the member, over TLS, within 5 s while the flood goes on.
    const int64_t until = QvPlatform::getTickCountMs() + 4000;
    int asked = 0;
    // Asks again and again for about 4 seconds. The loop also ends when the flooder has stopped
    // early, so that a broken script shows in its output below and not as a quiet success.
    while (QvPlatform::getTickCountMs() < until && !flood.done()) {
        const HttpTestReply me = get("/api/auth/me", kDesktop, "membertoken");
        ++asked;
        EXPECT_EQ(me.status, 200) << "request " << asked << ": " << me.head;
    }
    // With a time limit a page that is shut out gives a failed status after 5 seconds, where the
    // test would otherwise hang.
    const std::vector<std::string> slow = {"--max-time", "5"};
    EXPECT_EQ(curlFetch(url("/app.css"), slow).status, 200) << "a stranger's page in the flood";
    ASSERT_TRUE(dir.save("stop", ""));
    const std::string made = flood.wait(150000);
    // atoi reads the number the script prints at its end. More attempts than one second's rate
    // proves that the flood really ran; if Python failed, the text would read as 0. Attempts the
    // kernel refused are counted as well, since the script adds them up before connecting.
    EXPECT_GT(std::atoi(made.c_str()), rate) << made;
    EXPECT_TRUE(gone.empty());
    // An agent that had dropped out and come back would have a connection again, so the check that
    // nobody was reported gone is needed beside this one.
    for (const char* id : {"worker-a", "worker-b"})
        EXPECT_NE(server->hubServer()->connOf(id), 0u) << id;
}

// A TLS client of the front end: "served PORT" prints the SHA-256 of the certificate a new
// connection meets, "file NAME" that of a certificate file; "keep PORT" asks for /app.css, writes
// "kept", waits for a file "next" and asks again on the same connection, printing the status and
// the certificate's SHA-256 of each answer.
const char* const kTlsPeerScript = R"(
import hashlib, os, socket, ssl, sys, time
def digest(der):
    return hashlib.sha256(der).hexdigest()
if sys.argv[1] == 'file':
    print(digest(ssl.PEM_cert_to_DER_cert(open(sys.argv[2]).read())))
    sys.exit(0)
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
s = context.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[2])), timeout=30))
if sys.argv[1] == 'served':
    print(digest(s.getpeercert(binary_form=True)))
    sys.exit(0)
def ask():
    s.sendall(b'GET /app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
    answer = b''
    while not answer.endswith(b'body{}'):
        piece = s.recv(4096)
        if not piece:
            break
        answer += piece
    print(answer.split(b' ')[1].decode() if answer else 'closed', digest(s.getpeercert(binary_form=True)), flush=True)
ask()
open('kept', 'w').close()
for _ in range(3000):
    if os.path.exists('next'):
        break
    time.sleep(0.01)
ask()
)";

// Compares fingerprints in three places: the file on disk, a new connection, and a connection
// opened before the change. New connections must follow the file, while the old one and those
// after a broken replacement keep the certificate they had.
TEST_F(QvServerFrontEndAccounts, ReplacedCertificateFilesServeNewConnectionsAndABrokenPairKeepsTheOld)
{
    ASSERT_TRUE(withTls());
    ASSERT_TRUE(startWithRoot());
    ASSERT_TRUE(dir.save("tls.py", kTlsPeerScript));
    const std::string peer = "cd " + qvTestShellQuote(dir.path()) + " && /usr/bin/python3 tls.py ";
    const std::string port = std::to_string(server->httpListenPort());
    // Runs the script to its end and strips the final newline. Empty output is returned as it is,
    // because size() - 1 would wrap round on an empty string.
    auto line = [&](const std::string& args) {
        std::string out = AsyncCommand(peer + args).wait();
        return out.empty() ? out : out.substr(0, out.size() - 1);
    };
    auto served = [&] { return line("served " + port); };
    auto ofFile = [&] { return line("file cert.pem"); };
    const std::string first = ofFile();
    // The 64 digits of a SHA-256 prove that the script worked; two runs that both failed would
    // otherwise compare as equal empty texts.
    ASSERT_EQ(first.size(), 64u) << first;
    ASSERT_EQ(served(), first);
    // This process asks once, writes "kept" and holds its connection open until "next" appears, so
    // its second request falls after the change of certificate.
    AsyncCommand kept(peer + "keep " + port);
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(dir.file("kept")) || kept.done(); }));

    // A renewal writes the new pair beside the old one and moves it over. The tick comes before
    // anything runs the event loop, where the server's own maintenance timer could see it first.
    {
        QvTestLogSink log;
        ASSERT_EQ(dir.shell("mkdir new && cd new && openssl req -x509 -newkey rsa:2048 -nodes -days 2 "
                            "-subj /CN=127.0.0.1 -keyout key.pem -out cert.pem >/dev/null 2>&1 "
                            "&& mv key.pem cert.pem .."),
            0);
        server->maintenanceTick();
        EXPECT_TRUE(log.holds("证书已更新, 新连接使用新证书")) << "what is logged at the change";
    }
    const std::string second = ofFile();
    ASSERT_NE(second, first);
    std::string now;
    // Polls with new connections until one meets the new certificate. `now` keeps the last
    // fingerprint seen for the message if that never happens.
    EXPECT_TRUE(pumpUntil([&] { return (now = served()) == second; })) << now;
    ASSERT_TRUE(dir.save("next", ""));
    EXPECT_EQ(kept.wait(), "200 " + first + "\n200 " + first + "\n") << "the open connection keeps its certificate";

    // A key of another certificate, and then one that is no key at all: neither is taken.
    for (const char* broken :
        {"openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.pem 2>/dev/null",
            "echo 'not a key' > other.pem"}) {
        // Only the key is replaced, while cert.pem stays the second certificate. The first key is
        // valid but belongs to another pair; the second file is no key. Either way the server must
        // go on with the pair it has loaded, and a page fetched over TLS proves that this pair
        // still works.
        ASSERT_EQ(dir.shell(std::string(broken) + " && mv other.pem key.pem"), 0) << broken;
        QvTestLogSink log;
        server->maintenanceTick();
        EXPECT_TRUE(log.holds("新的证书或私钥不可用, 继续使用原证书: TLS certificate or key")) << broken;
        EXPECT_EQ(served(), second) << broken;
        EXPECT_EQ(get("/app.css").status, 200) << broken;
    }
}

// A small file system of its own at `path` while it lives (a tmpfs); mounted() is false where
// this machine lets no test mount one.
class SmallDisk
{
public:
    // The directory is made first, as a mount needs an existing target. A mount that is not
    // permitted raises no error here: it leaves mounted() false, and the caller decides to skip.
    SmallDisk(const std::string& path, const char* size) : m_path(path)
    {
        std::filesystem::create_directories(path);
        m_mounted = std::system(("mount -t tmpfs -o size=" + std::string(size) + " tmpfs " + qvTestShellQuote(path)
                        + " 2>/dev/null")
                                    .c_str())
            == 0;
    }
    // The lazy option detaches the file system even if a file on it is still open, so the test
    // directory can be removed afterwards. Nothing is unmounted where the mount did not succeed.
    ~SmallDisk()
    {
        if (m_mounted)
            std::system(("umount -l " + qvTestShellQuote(m_path)).c_str());
    }
    bool mounted() const { return m_mounted; }
    // Takes every free byte.
    void fill() const
    {
        // cat copies zeros until the file system has no room left and then fails. That failure is
        // the aim, so its message is dropped and its result is not looked at.
        std::system(("cat /dev/zero > " + qvTestShellQuote(m_path + "/filler") + " 2>/dev/null").c_str());
    }

private:
    std::string m_path;
    bool m_mounted = false;
};

// A sign-in replaces the account's earlier session. On a full disk the replacement must fail as a
// whole: if the old row went before the new one was known to be stored, the user would be left
// with neither.
TEST_F(QvServerFrontEndAccounts, AFullDiskGivesAClearErrorAndASignInKeepsTheOldSession)
{
    // Mounted before the server starts, so that the database is created on the small file system
    // and not hidden beneath it.
    SmallDisk disk(dir.file("data"), "4m");
    if (!disk.mounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_TRUE(startWithRoot());
    const std::string right = R"({"name": "root", "password": "rootpass"})";
    const HttpTestReply first = post("/api/auth/login", right);
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string token = json(first)["token"].asString();

    disk.fill();
    const HttpTestReply again = post("/api/auth/login", right);
    EXPECT_EQ(again.status, 500) << again.body;
    EXPECT_NE(json(again)["error"].asString().find("磁盘已满, 写入失败"), std::string::npos) << again.body;
    EXPECT_EQ(again.header("set-cookie"), "") << "no token that the store never kept";
    const HttpTestReply me = get("/api/auth/me", kDesktop, token);
    EXPECT_EQ(me.status, 200) << "the earlier session is still there: " << me.body;
    // The server belongs to the fixture and would outlive `disk`, whose destructor unmounts the
    // directory at the end of this scope; it therefore has to close its files first.
    server.reset();
}

// The disk is filled after a space, a channel and its folder exist. The writes then fail for want
// of room and not for a missing parent, and the channel list taken before can be compared with the
// one after.
TEST_F(QvServerFrontEndAccounts, EveryWriteRouteOnAFullDiskSaysSoAndStoresNothing)
{
    SmallDisk disk(dir.file("data"), "4m");
    if (!disk.mounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_TRUE(startWithRoot());
    const std::string token =
        json(post("/api/auth/login", R"({"name": "root", "password": "rootpass"})"))["token"].asString();
    ASSERT_FALSE(token.empty());
    const std::string space = store->createSpace("team", "u9");
    const std::string channel = store->createChannel(space, "general", "", "");
    ASSERT_FALSE(channel.empty());
    // The folder is made while there is still room, so that the upload below has just the file
    // left to write.
    std::filesystem::create_directories(dir.file("data/spaces/" + channel));
    const std::string before = get("/api/channels", kDesktop, token).body;

    disk.fill();
    struct Case
    {
        const char* path;
        std::string body;
        int status;
        const char* failure; // what the answer names before the disk's reason
    };
    // A channel without a spaceId fails one step earlier, at the space made for it, as its text
    // says. The bots route reports the failure as 400 and not 500, and it and the upload have no
    // text of their own before the disk's reason.
    const Case cases[] = {
        {"/api/channels", R"({"name": "topic", "spaceId": ")" + space + "\"}", 500, "创建群聊失败"},
        {"/api/channels", R"({"name": "fresh"})", 500, "创建群聊失败(群空间)"},
        {"/api/admin/spaces", R"({"name": "other"})", 500, "创建空间失败"},
        {"/api/admin/invites", R"({"expiresDays": 1})", 500, "生成邀请失败"},
        {"/api/admin/space/members", R"({"spaceId": ")" + space + R"(", "add": [{"id": "u2"}]})", 500, "添加成员失败"},
        {"/api/admin/bots", R"({"name": "helper", "dir": "bots/helper", "model": "m", "agentId": "a"})", 400, ""},
        {"/api/space/files/upload", R"({"channelId": ")" + channel + R"(", "name": "a.txt", "data": "aGVsbG8="})", 500,
            ""},
    };
    for (const Case& c : cases) {
        const HttpTestReply reply = post(c.path, c.body, token);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.body;
        const std::string error = json(reply)["error"].asString();
        // An empty `failure` matches the start of whatever text comes, so for the bots and upload
        // rows the real check is the search for the disk's reason below.
        EXPECT_EQ(error.rfind(c.failure, 0), 0u) << c.path << " " << reply.body;
        EXPECT_NE(error.find("磁盘已满, 写入失败"), std::string::npos) << c.path << " " << reply.body;
    }
    EXPECT_EQ(get("/api/channels", kDesktop, token).body, before) << "what was stored reads as it was";
    EXPECT_FALSE(std::filesystem::exists(dir.file("data/spaces/" + channel + "/a.txt")));
    server.reset();
}

TEST_F(QvServerFrontEndAccounts, AForwardedAddressFromAPeerThatIsNoProxyIsIgnored)
{
    config.trustProxy = true;
    config.authMaxFails = 3;
    config.authBanSec = 60;
    ASSERT_TRUE(startWithRoot());
    const std::string wrong = R"({"name": "root", "password": "wrong"})";
    const std::string right = R"({"name": "root", "password": "rootpass"})";
    // 127.0.0.2 is no configured proxy: naming a new address each time does not pass the ban.
    for (int k = 0; k < 3; ++k) {
        const std::vector<std::string> from = {
            "--interface", "127.0.0.2", "-H", "X-Forwarded-For: 10.0.0." + std::to_string(k + 1)};
        EXPECT_EQ(post("/api/auth/login", wrong, "", from).status, 401);
    }
    EXPECT_EQ(
        post("/api/auth/login", right, "", {"--interface", "127.0.0.2", "-H", "X-Forwarded-For: 10.0.1.1"}).status,
        429);
    // Through the proxy the client's own address counts, and it has failed nothing.
    EXPECT_EQ(post("/api/auth/login", right, "", {"-H", "X-Forwarded-For: 10.0.0.1"}).status, 200);
}

TEST_F(QvServerFrontEndAccounts, BehindATrustedProxyThePerPeerShareCountsForwardedAddresses)
{
    config.trustProxy = true;
    config.httpMaxConnectionsPerPeer = 2;
    ASSERT_TRUE(startWithRoot());
    const int port = server->httpListenPort();
    // Returns the client with its connection still open. The share counts connections held at the
    // same time, so the callers must keep the pointers; dropping one would free a place.
    auto ask = [port](const char* forwardedFor) {
        auto client = std::make_unique<RawClient>(port);
        client->send(std::string("GET /api/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: ") + forwardedFor
            + "\r\n\r\n");
        EXPECT_TRUE(
            client->readUntil([](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; }));
        return client;
    };
    // The first 12 characters are the protocol version and the status, as in "HTTP/1.1 401". Here
    // 401 means that the connection was let in and merely has no session.
    auto status = [](const RawClient& client) { return client.received.substr(0, 12); };
    // Every connection comes from the proxy, more than its own share; each client address gets its share.
    auto first = ask("10.0.0.5");
    auto second = ask("10.0.0.5");
    auto third = ask("10.0.0.5");
    auto other = ask("10.0.0.6");
    EXPECT_EQ(status(*first), "HTTP/1.1 401");
    EXPECT_EQ(status(*second), "HTTP/1.1 401");
    EXPECT_EQ(status(*third), "HTTP/1.1 503");
    // Waiting for the close makes sure that the whole refusal has arrived before its body is
    // parsed.
    EXPECT_TRUE(third->waitClosed());
    const std::string& refusal = third->received;
    Json::Value refused;
    // The body starts after the blank line that ends the headers, hence the 4 characters added to
    // the position found.
    EXPECT_TRUE(parseJsonText(refusal.substr(refusal.find("\r\n\r\n") + 4), refused)) << refusal;
    EXPECT_EQ(refused["error"].asString(), "来自该地址的连接过多, 请稍后再试");
    EXPECT_EQ(status(*other), "HTTP/1.1 401");
}

// Follows one account through sign-in, who-am-I, a second sign-in and sign-out. The cookie is
// compared at each step, because the browser's copy has to change together with the stored
// session.
TEST_F(QvServerFrontEndAccounts, AdministratorSignsInAsksWhoHeIsAndSignsOut)
{
    ASSERT_TRUE(startWithRoot());
    ASSERT_EQ(sqlite(dir.file("data/chat.db"),
                  "INSERT INTO spaces(id, name, created_at) VALUES('sp1', 'team', 1), ('sp2', 'side', 2);"
                  "INSERT INTO channels VALUES('ch1', 'sp1', 'a', '', 'default', 1), "
                  "('ch2', 'sp1', 'b', '', 'default', 2);"),
        "");
    // The blanks round the name are trimmed before the lookup.
    const HttpTestReply login = post("/api/auth/login", R"({"name": " root ", "password": "rootpass"})");
    ASSERT_EQ(login.status, 200) << login.body;
    const Json::Value body = json(login);
    const std::string token = body["token"].asString();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(body["id"].asString(), "u9");
    EXPECT_EQ(body["name"].asString(), "root");
    EXPECT_EQ(body["role"].asString(), "superadmin");
    // An administrator sees every space; only who-am-I counts their channels.
    ASSERT_EQ(body["spaces"].size(), 2u) << login.body;
    EXPECT_EQ(body["spaces"][0]["id"].asString(), "sp1");
    EXPECT_EQ(body["spaces"][1]["name"].asString(), "side");
    EXPECT_FALSE(body["spaces"][0].isMember("channelCount"));
    EXPECT_EQ(login.header("set-cookie"), cookieOf(token));

    const HttpTestReply me = get("/api/auth/me", kDesktop, token);
    ASSERT_EQ(me.status, 200) << me.body;
    ASSERT_EQ(json(me)["spaces"].size(), 2u) << me.body;
    EXPECT_EQ(json(me)["spaces"][0]["channelCount"].asInt(), 2);
    EXPECT_EQ(json(me)["spaces"][1]["channelCount"].asInt(), 0);
    EXPECT_EQ(json(me)["admin"], true);
    EXPECT_EQ(json(me)["name"].asString(), "root");
    // Who-am-I sends the cookie again with the same token, which renews its life in the browser
    // along with the session's on the server.
    EXPECT_EQ(me.header("set-cookie"), cookieOf(token));

    // A second sign-in ends the first session; the username member serves as well.
    const HttpTestReply again = post("/api/auth/login", R"({"username": "root", "password": "rootpass"})");
    ASSERT_EQ(again.status, 200) << again.body;
    const std::string second = json(again)["token"].asString();
    EXPECT_NE(second, token);
    EXPECT_EQ(get("/api/auth/me", kDesktop, token).status, 401);

    const HttpTestReply logout = post("/api/auth/logout", "{}", second);
    EXPECT_EQ(logout.status, 200);
    EXPECT_EQ(logout.body, "{\"ok\":true}\n");
    // An empty value with Max-Age=0 makes the browser drop the cookie; path and attributes are
    // spelled out so that it replaces the one set at sign-in.
    EXPECT_EQ(logout.header("set-cookie"), "qv_user=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    const HttpTestReply after = get("/api/auth/me", kDesktop, second);
    EXPECT_EQ(after.status, 401);
    // The token was sent but has no session any more, which is reported as "revoked"; "none" is
    // for a request without a token.
    EXPECT_EQ(json(after)["reason"].asString(), "revoked");

    const HttpTestReply getLogin = get("/api/auth/login");
    EXPECT_EQ(getLogin.status, 405);
    EXPECT_EQ(getLogin.header("allow"), "POST");

    // Without a random source no session is made, and no cookie is sent.
    qvAuthSetRandomSource([](unsigned char*, size_t) { return false; });
    const HttpTestReply noToken = post("/api/auth/login", R"({"name": "root", "password": "rootpass"})");
    qvAuthSetRandomSource(nullptr);
    EXPECT_EQ(noToken.status, 500);
    EXPECT_EQ(json(noToken)["error"].asString(), "会话创建失败");
    EXPECT_FALSE(noToken.has("set-cookie"));
}

TEST_F(QvServerFrontEndAccounts, SessionsSlideWithTheWhoAmIQuery)
{
    ASSERT_TRUE(startWithRoot());
    int64_t wall = 1000;
    server->setClock(QvServerClock{[] { return int64_t(1); }, [&wall] { return wall; }});
    const std::string token =
        json(post("/api/auth/login", R"({"name": "root", "password": "rootpass"})"))["token"].asString();
    // Thirty days in milliseconds, 2592000000, the time a session lasts without a query.
    const int64_t idle = 30LL * 86400000;
    // The first query comes 1 ms before the end and moves the end to thirty days from that moment.
    // The second lies nearly sixty days after sign-in and succeeds only because of that renewal.
    // After a further wait of exactly the full time the session is over, so the last instant does
    // not belong to it.
    wall += idle - 1;
    ASSERT_EQ(get("/api/auth/me", kDesktop, token).status, 200);
    wall += idle - 1;
    ASSERT_EQ(get("/api/auth/me", kDesktop, token).status, 200) << "renewed by the last query";
    wall += idle;
    EXPECT_EQ(get("/api/auth/me", kDesktop, token).status, 401);
}

// Four failures are needed for a ban. A wrong password, an unknown name and a bot account give the
// first three, all with the same text, and the disabled account gives the fourth.
TEST_F(QvServerFrontEndAccounts, RefusedSignInsLookAlikeAndBanTheAddressUntilTheClockSaysSo)
{
    config.authMaxFails = 4;
    config.authBanSec = 60;
    ASSERT_TRUE(startWithRoot());
    int64_t mono = 1000000;
    server->setClock(QvServerClock{[&mono] { return mono; }, [] { return int64_t(1000); }});
    ASSERT_EQ(dir.shell("sqlite3 data/chat.db \"INSERT INTO users(id, name, role, status) VALUES"
                        "('u7', 'off', 'member', 'disabled'), ('u8', 'bot1', 'bot', 'active')\""),
        0);
    for (const char* body : {R"({"name": "root", "password": "wrong"})", R"({"name": "nobody", "password": "x"})",
             R"({"name": "bot1", "password": "x"})"}) {
        const HttpTestReply answer = post("/api/auth/login", body);
        EXPECT_EQ(answer.status, 401) << body;
        EXPECT_EQ(json(answer)["error"].asString(), "用户名或密码错误, 或账号已禁用") << body;
        EXPECT_EQ(json(answer).size(), 1u) << "nothing tells which test failed";
    }
    // Bodies that are incomplete or malformed get a 400 and do not count as failures. If they did,
    // the limit of 4 would be passed in this loop and the sign-in after it would get a 429 in
    // place of its 401.
    for (const char* body : {R"({"name": "root"})", R"({"name": 1, "password": [1]})", "[]", "{x"}) {
        EXPECT_EQ(post("/api/auth/login", body).status, 400) << body;
    }
    EXPECT_EQ(post("/api/auth/login", R"({"name": "off", "password": "x"})").status, 401);
    // The right password is refused too: the ban is tested by address and before the account.
    const HttpTestReply banned = post("/api/auth/login", R"({"name": "root", "password": "rootpass"})");
    ASSERT_EQ(banned.status, 429) << banned.body;
    EXPECT_EQ(banned.head.substr(0, banned.head.find("\r\n")), "HTTP/1.1 429 Too Many Requests");
    EXPECT_TRUE(json(banned)["banned"].asBool());
    EXPECT_EQ(json(banned)["retryAfterSec"].asInt(), 60);
    EXPECT_EQ(json(banned)["error"].asString(), "登录失败次数过多, 请 60 秒后再试");
    // At 59999 ms the ban still holds and 1 ms later it is over. The attempt in between must not
    // prolong it.
    mono += 59999;
    EXPECT_EQ(post("/api/auth/login", R"({"name": "root", "password": "rootpass"})").status, 429);
    mono += 1;
    EXPECT_EQ(post("/api/auth/login", R"({"name": "root", "password": "rootpass"})").status, 200);
}

// An invite is stored with its creator and an expiry, where 0 sets none. At wall time 5000 "old"
// has just run out, having been good until 4999.
TEST_F(QvServerFrontEndAccounts, RegistrationRedeemsAnInviteOnce)
{
    config.authMaxFails = 2;
    ASSERT_TRUE(startWithRoot());
    int64_t wall = 5000;
    server->setClock(QvServerClock{[] { return int64_t(1000000); }, [&wall] { return wall; }});
    ASSERT_FALSE(store->createInvite("code1", "u9", 0).empty());
    ASSERT_FALSE(store->createInvite("old", "u9", 4999).empty());

    const HttpTestReply first =
        post("/api/auth/register", R"({"code": " code1 ", "name": "carol", "password": "secret1"})");
    ASSERT_EQ(first.status, 200) << first.body;
    const Json::Value body = json(first);
    EXPECT_EQ(body["role"].asString(), "member");
    EXPECT_EQ(body["spaces"], Json::Value(Json::arrayValue));
    EXPECT_EQ(first.header("set-cookie"), cookieOf(body["token"].asString()));
    QvChatUser carol;
    ASSERT_TRUE(store->findUserByName("carol", carol));
    // The new account's creator is taken from the invite, not from the request, which came from a
    // visitor.
    EXPECT_EQ(carol.createdBy, "u9");
    EXPECT_EQ(json(get("/api/auth/me", kDesktop, body["token"].asString()))["admin"], false);
    EXPECT_EQ(post("/api/auth/login", R"({"name": "carol", "password": "secret1"})").status, 200);

    struct Case
    {
        const char* body;
        const char* error;
    };
    // code1 is already used, yet the rows with a missing password, a name of 33 characters and a
    // short password get their own texts: the form of the input is checked before the state of the
    // invite. The row without an error text is checked for its status alone.
    const Case cases[] = {
        {R"({"code": "code1", "name": "dave", "password": "secret1"})", "邀请链接已被使用"},
        {R"({"code": "old", "name": "dave", "password": "secret1"})", "邀请链接已过期"},
        {R"({"code": "code1", "name": "dave"})", "缺少邀请码、用户名或密码"},
        {R"({"code": "code1", "name": "123456789012345678901234567890123", "password": "secret1"})",
            "用户名最多 32 个字符"},
        {R"({"code": "code1", "name": "dave", "password": "12345"})", "密码长度必须在 6~128 个字符之间"},
        {R"({"code": ["code1"], "name": "dave", "password": "secret1"})", nullptr},
    };
    for (const Case& c : cases) {
        const HttpTestReply answer = post("/api/auth/register", c.body);
        EXPECT_EQ(answer.status, 400) << c.body;
        if (c.error) {
            EXPECT_EQ(json(answer)["error"].asString(), c.error) << c.body;
        }
    }
    ASSERT_FALSE(store->createInvite("code2", "u9", 0).empty());
    // Case does not make another name: "Carol" is carol's, and she signs in as "CAROL" too.
    for (const char* name : {"carol", "Carol"})
        EXPECT_EQ(json(post("/api/auth/register",
                      std::string(R"({"code": "code2", "name": ")") + name + R"(", "password": "secret1"})"))["error"]
                      .asString(),
            "用户名已被占用, 换一个")
            << name;
    EXPECT_EQ(post("/api/auth/login", R"({"name": "CAROL", "password": "secret1"})").status, 200);
    // The clock is turned back to the expiry itself. An invite still counts at that instant,
    // whereas a session row is already refused at its own.
    wall = 4999;
    EXPECT_EQ(post("/api/auth/register", R"({"code": "old", "name": "erin", "password": "secret1"})").status, 200)
        << "an invite is good up to its expiry";

    // Guessed codes feed the throttle.
    EXPECT_EQ(json(post("/api/auth/register", R"({"code": "guess1", "name": "x", "password": "secret1"})"))["error"]
                  .asString(),
        "邀请链接无效");
    // The second unknown code reaches the limit of 2, so the unused code2 gets a 429 as well. The
    // refusals above for used and expired invites cannot have counted, or the ban would have come
    // before the attempts to take carol's name.
    post("/api/auth/register", R"({"code": "guess2", "name": "x", "password": "secret1"})");
    const HttpTestReply banned = post("/api/auth/register", R"({"code": "code2", "name": "x", "password": "secret1"})");
    EXPECT_EQ(banned.status, 429);
    EXPECT_FALSE(json(banned).isMember("banned"));
}

TEST_F(QvServerFrontEndAccounts, PasswordChangeReplacesTheSessionAndAWrongOldPasswordIsThrottled)
{
    config.authMaxFails = 2;
    ASSERT_TRUE(startWithRoot());
    const std::string token =
        json(post("/api/auth/login", R"({"name": "root", "password": "rootpass"})"))["token"].asString();
    struct Case
    {
        std::string body;
        const char* error;
    };
    // The new password with 129 letters is one over the upper limit, and 12345 is one short of the
    // lower. None of these refusals may end the session, because the change further down still
    // uses the same token.
    const Case cases[] = {
        {R"({"oldPassword": "rootpass"})", "缺少旧密码或新密码"},
        {R"({"oldPassword": "rootpass", "newPassword": "12345"})", "密码长度必须在 6~128 个字符之间"},
        {R"({"oldPassword": "rootpass", "newPassword": ")" + std::string(129, 'a') + "\"}",
            "密码长度必须在 6~128 个字符之间"},
        {R"({"oldPassword": "rootpass", "newPassword": "rootpass"})", "新密码不能与旧密码相同"},
        {R"({"oldPassword": "rootpass", "newPassword": {}})", nullptr},
    };
    for (const Case& c : cases) {
        const HttpTestReply answer = post("/api/auth/password", c.body, token);
        EXPECT_EQ(answer.status, 400) << c.body;
        if (c.error) {
            EXPECT_EQ(json(answer)["error"].asString(), c.error) << c.body;
        }
    }
    EXPECT_EQ(post("/api/auth/password", R"({"oldPassword": "rootpass", "newPassword": "x12345"})").status, 401);

    // Four characters would be fewer than the required 6, and the password is accepted all the
    // same: the length is counted in bytes, 12 here.
    const std::string twelveBytes = "密码密码"; // four 3-byte characters
    const HttpTestReply changed =
        post("/api/auth/password", R"({"oldPassword": "rootpass", "newPassword": ")" + twelveBytes + "\"}", token);
    ASSERT_EQ(changed.status, 200) << changed.body;
    const std::string fresh = json(changed)["token"].asString();
    EXPECT_TRUE(json(changed)["passwordChanged"].asBool());
    EXPECT_EQ(changed.header("set-cookie"), cookieOf(fresh));
    // The change ends the session it was made with and hands out a new token in the same answer,
    // so the page goes on without signing in again.
    EXPECT_EQ(get("/api/auth/me", kDesktop, token).status, 401);
    EXPECT_EQ(get("/api/auth/me", kDesktop, fresh).status, 200);
    EXPECT_EQ(post("/api/auth/login", R"({"name": "root", "password": ")" + twelveBytes + "\"}").status, 200);

    // A sign-in ends the account's earlier session, so the token from the change is no longer good
    // after the line above, and a current one is fetched.
    const std::string latest =
        json(post("/api/auth/login", R"({"name": "root", "password": ")" + twelveBytes + "\"}"))["token"].asString();
    const HttpTestReply wrong =
        post("/api/auth/password", R"({"oldPassword": "nope", "newPassword": "x12345"})", latest);
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(json(wrong)["error"].asString(), "旧密码不正确");
    // The second wrong old password reaches the limit of 2. These failures feed the same count as
    // sign-ins, which is why the sign-in below is refused despite its right password.
    post("/api/auth/password", R"({"oldPassword": "nope2", "newPassword": "x12345"})", latest);
    EXPECT_EQ(post("/api/auth/login", R"({"name": "root", "password": ")" + twelveBytes + "\"}").status, 429);
}

namespace {

// Reports failure and leaves the buffer as it is, so a caller that ignored the result would work
// with bytes nobody filled.
bool failingRandom(unsigned char*, size_t) { return false; }

} // namespace

// Takes invites from creation through use, expiry and listing with one movable wall clock. Because
// the clock is fixed between the steps, the expiry times can be compared exactly.
TEST_F(QvServerFrontEndAdmin, AdministratorInvitesAndTheInviteeRegistersOnce)
{
    ASSERT_TRUE(startAdmin());
    int64_t wall = 1000000;
    server->setClock(QvServerClock{[] { return int64_t(1); }, [&wall] { return wall; }});
    const int64_t day = 86400000;

    const HttpTestReply created = post("/api/admin/invites", "{}", rootToken);
    ASSERT_EQ(created.status, 200) << created.body;
    const Json::Value invite = json(created);
    const std::string code = invite["code"].asString();
    EXPECT_EQ(code.size(), 32u);
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
    EXPECT_TRUE(invite["ok"].asBool());
    EXPECT_EQ(invite["url"].asString(), url("/register?invite=" + code)) << "built from the request's Host";
    // An empty body object takes the default life of 7 days.
    EXPECT_EQ(invite["expiresAt"].asInt64(), wall + 7 * day);

    const std::string registration = R"({"code": ")" + code + R"(", "name": "carol", "password": "secret1"})";
    const HttpTestReply registered = post("/api/auth/register", registration);
    ASSERT_EQ(registered.status, 200) << registered.body;
    const std::string carolId = json(registered)["id"].asString();
    EXPECT_EQ(user(carolId).createdBy, "u9");
    const HttpTestReply again =
        post("/api/auth/register", R"({"code": ")" + code + R"(", "name": "dave", "password": "secret1"})");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(json(again)["error"].asString(), "邀请链接已被使用");

    struct Case
    {
        const char* body;
        int status;
        int64_t expiresAt; // of a 200
        const char* error; // of a 400
    };
    // Zero and negative days mean no expiry and are reported as 0, and 1.9 days are cut to 1. The
    // value 9e18 still fits a 64-bit integer and so passes the reader; it is the limit of 36500
    // that refuses it, before a product in milliseconds could overflow.
    const Case cases[] = {
        {R"({"expiresDays": 0})", 200, 0, nullptr},
        {R"({"expiresDays": -3})", 200, 0, nullptr},
        {R"({"expiresDays": 1.9})", 200, wall + day, nullptr},
        {R"({"expiresDays": 36500})", 200, wall + 36500 * day, nullptr},
        {R"({"expiresDays": 36501})", 400, 0, "邀请有效期最多 36500 天"},
        {R"({"expiresDays": 9e18})", 400, 0, "邀请有效期最多 36500 天"},
        {R"({"expiresDays": "7"})", 400, 0, "参数 expiresDays 的类型不对: 应为整数"},
        {"[]", 400, 0, "请求体必须是 JSON"},
    };
    for (const Case& c : cases) {
        const HttpTestReply answer = post("/api/admin/invites", c.body, rootToken);
        EXPECT_EQ(answer.status, c.status) << c.body << ": " << answer.body;
        if (c.status == 200)
            EXPECT_EQ(json(answer)["expiresAt"].asInt64(), c.expiresAt) << c.body;
        else
            EXPECT_EQ(json(answer)["error"].asString(), c.error) << c.body;
    }

    // Eight days on: the used invite stays "used" though it has expired as well.
    wall += 8 * day;
    const HttpTestReply listed = curlFetch(url("/api/admin/invites"),
        {"-b", "qv_user=" + rootToken, "-H", "Host: chat.example:8443", "-H", "X-Forwarded-Proto: https"});
    ASSERT_EQ(listed.status, 200) << listed.body;
    std::map<std::string, Json::Value> byCode;
    const Json::Value invites = json(listed)["invites"];
    for (const Json::Value& item : invites)
        byCode[item["code"].asString()] = item;
    // Five invites were stored: the first one and the four table rows with status 200. The refused
    // rows left none. Three of the five are active: those from 0, -3 and 36500 days.
    ASSERT_EQ(byCode.size(), 5u) << listed.body;
    EXPECT_EQ(byCode[code]["state"].asString(), "used");
    EXPECT_EQ(byCode[code]["usedBy"].asString(), carolId);
    EXPECT_GT(byCode[code]["usedAt"].asInt64(), 0);
    EXPECT_EQ(byCode[code]["url"].asString(), "http://chat.example:8443/register?invite=" + code)
        << "the proxy's scheme is not believed without http.trustProxy";
    std::map<std::string, int> states;
    for (const auto& [c, item] : byCode)
        ++states[item["state"].asString()];
    EXPECT_EQ(states["active"], 3) << "never expiring, and the one of 36500 days";
    EXPECT_EQ(states["expired"], 1) << "the one of one day";

    const HttpTestReply users = get("/api/admin/users", kDesktop, rootToken);
    ASSERT_EQ(users.status, 200) << users.body;
    std::set<std::string> names;
    const Json::Value userList = json(users)["users"];
    for (const Json::Value& item : userList) {
        names.insert(item["name"].asString());
        for (const char* member : {"id", "role", "status", "createdAt", "lastLoginAt"})
            EXPECT_TRUE(item.isMember(member)) << member;
        // The hash belongs to the stored row and must not be copied into the answer along with the
        // other columns.
        EXPECT_FALSE(item.isMember("password_hash"));
    }
    EXPECT_EQ(names, (std::set<std::string>{"root", "ann", "bob", "carol"})) << "no bot among the users";
}

TEST_F(QvServerFrontEndAdmin, OnlyAdministratorsAndTheRightMethodsReachTheRoutes)
{
    ASSERT_TRUE(startAdmin());
    for (const char* path : {"/api/admin/users", "/api/admin/invites", "/api/admin/user/update"}) {
        // Bob himself asks to be made an administrator. The role is read again after the loop,
        // since a 403 alone would not show that nothing was written.
        const HttpTestReply member = post(path, R"({"id": "u2", "role": "admin"})", "membertoken");
        EXPECT_EQ(member.status, 403) << path;
        EXPECT_EQ(json(member)["error"].asString(), "需要管理员权限");
        EXPECT_TRUE(json(member)["forbidden"].asBool());
        EXPECT_EQ(post(path, "{}").status, 401) << path;
    }
    EXPECT_EQ(user("u2").role, "member");

    // The guard of the handlers answers as the filter does.
    struct Case
    {
        const char* cookie;
        bool admitted;
    };
    // Calls the guard directly, without a connection, so it has to decide from the cookie alone.
    // "gone" is a token that has no session.
    for (const Case& c : {Case{"qv_user=admintoken", true}, Case{"qv_user=membertoken", false}, Case{"", false},
             Case{"qv_user=gone", false}}) {
        QvHttpRequest request;
        request.setHeader("Cookie", c.cookie);
        EXPECT_EQ(server->adminGuard(nullptr, request), c.admitted) << c.cookie;
    }

    for (const char* method : {"PUT", "POST", "DELETE"}) {
        const HttpTestReply answer = curlFetch(url("/api/admin/users"), {"-X", method, "-b", "qv_user=admintoken"});
        EXPECT_EQ(answer.status, 405) << method;
        EXPECT_EQ(json(answer)["error"].asString(), "用户列表只支持 GET; 新建用户请用邀请链接");
        EXPECT_FALSE(answer.has("allow"));
    }
    for (const char* path : {"/api/admin/invites", "/api/admin/user/update"}) {
        // "/api/admin/" is 11 characters long, so path[11] is the first letter of what follows.
        // The invites route answers GET with its list and is therefore tried with PUT; the update
        // route gets a GET.
        const HttpTestReply answer =
            curlFetch(url(path), {"-X", path[11] == 'i' ? "PUT" : "GET", "-b", "qv_user=admintoken"});
        EXPECT_EQ(answer.status, 405) << path;
        EXPECT_EQ(answer.header("allow"), "POST") << path;
    }
}

TEST_F(QvServerFrontEndAdmin, UserUpdateRefusalsWriteNothing)
{
    ASSERT_TRUE(startAdmin());
    struct Case
    {
        std::string caller;
        const char* body;
        int status;
        const char* error;
    };
    const std::string ann = "admintoken";
    const std::string& root = rootToken;
    // Here u1 is ann, the caller herself in most rows, u2 a plain member, u8 a bot and u9 the
    // super administrator. The rules about the target come before those about the values. The rows
    // with a good role and a bad status, or a bad role and a good status, demand that both are
    // checked before either is written.
    const Case cases[] = {
        {ann, R"({"id": "nobody", "role": "member"})", 404, "用户不存在"},
        {ann, R"({"role": "member"})", 404, "用户不存在"},
        {ann, R"({"id": "u8", "role": "admin"})", 403, "机器人账号不能在这里修改(角色、状态和密码随机器人设置)"},
        {ann, R"({"id": "u8", "resetPassword": true})", 403, "机器人账号不能在这里修改(角色、状态和密码随机器人设置)"},
        {ann, R"({"id": "u8", "password": "botpass1"})", 403, "机器人账号不能在这里修改(角色、状态和密码随机器人设置)"},
        {ann, R"({"id": "u8", "status": "disabled"})", 403, "机器人账号不能在这里修改(角色、状态和密码随机器人设置)"},
        {ann, R"({"id": "u9", "status": "disabled"})", 403, "超级管理员不能降级或禁用"},
        {ann, R"({"id": "u9", "role": "admin"})", 403, "超级管理员不能降级或禁用"},
        {ann, R"({"id": "u9", "resetPassword": true})", 403, "超级管理员密码只能本人修改"},
        {ann, R"({"id": "u9", "password": "taken!1"})", 403, "超级管理员密码只能本人修改"},
        {root, R"({"id": "u9", "resetPassword": true})", 400, "修改自己的密码请用页头「改密码」(需要旧密码)"},
        {root, R"({"id": "u9", "role": "superadmin"})", 400, "角色只能是 admin 或 member"},
        {ann, R"({"id": "u1", "role": "member"})", 403, "不能修改自己的角色或状态"},
        {ann, R"({"id": "u1", "status": "disabled"})", 403, "不能修改自己的角色或状态"},
        {ann, R"({"id": "u1", "password": "mine123"})", 400, "修改自己的密码请用页头「改密码」(需要旧密码)"},
        {ann, R"({"id": "u2", "role": "owner", "status": "disabled"})", 400, "角色只能是 admin 或 member"},
        {ann, R"({"id": "u2", "role": "bot"})", 400, "角色只能是 admin 或 member"},
        {ann, R"({"id": "u2", "role": "superadmin"})", 400, "角色只能是 admin 或 member"},
        {ann, R"({"id": "u2", "role": null})", 400, "角色只能是 admin 或 member"},
        {ann, R"({"id": "u2", "role": "admin", "status": "frozen"})", 400, "状态只能是 active 或 disabled"},
        {ann, R"({"id": "u2", "role": "admin", "resetPassword": "yes"})", 400,
            "参数 resetPassword 的类型不对: 应为布尔值"},
        {ann, R"({"id": ["u2"]})", 400, "参数 id 的类型不对: 应为文本"},
    };
    for (const Case& c : cases) {
        const HttpTestReply answer = post("/api/admin/user/update", c.body, c.caller);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(json(answer)["error"].asString(), c.error) << c.body;
    }
    // Several refused bodies carried a change for u2 that was valid by itself, so the stored rows
    // are what proves that nothing was written in part.
    EXPECT_EQ(user("u2").role, "member");
    EXPECT_EQ(user("u2").status, "active");
    EXPECT_EQ(user("u8").role, "bot");
    EXPECT_EQ(user("u9").role, "superadmin");
    EXPECT_EQ(user("u9").status, "active");
    EXPECT_EQ(get("/api/auth/me", kDesktop, "membertoken").status, 200) << "no session ended";
    EXPECT_TRUE(signsIn("root", "rootpass"));

    // One's own current values, or nothing at all, pass and change nothing.
    for (const char* body : {R"({"id": "u1", "role": "admin", "status": "active"})", R"({"id": "u2"})"}) {
        const HttpTestReply answer = post("/api/admin/user/update", body, ann);
        EXPECT_EQ(answer.status, 200) << body;
        EXPECT_EQ(answer.body, "{\"ok\":true}\n") << body;
    }
    EXPECT_EQ(user("u1").role, "admin");
}

// Each change is checked by its effect on a session that already exists, not just by the answer.
// The roles take effect for bob's old token at once, in both directions.
TEST_F(QvServerFrontEndAdmin, RoleStatusAndPasswordChangesTakeEffect)
{
    ASSERT_TRUE(startAdmin());
    auto update = [&](const std::string& body) { return post("/api/admin/user/update", body, "admintoken"); };

    EXPECT_EQ(update(R"({"id": "u2", "role": "admin"})").body, "{\"ok\":true}\n");
    EXPECT_EQ(user("u2").role, "admin");
    EXPECT_EQ(get("/api/admin/users", kDesktop, "membertoken").status, 200) << "bob is an administrator now";
    EXPECT_EQ(update(R"({"id": "u2", "role": "member"})").status, 200);
    EXPECT_EQ(get("/api/admin/users", kDesktop, "membertoken").status, 403);

    // Disabling ends the account's sessions: enabling it again does not bring a leaked token back.
    EXPECT_EQ(update(R"({"id": "u2", "status": "disabled"})").status, 200);
    EXPECT_EQ(get("/api/auth/me", kDesktop, "membertoken").status, 401);
    EXPECT_EQ(update(R"({"id": "u2", "status": "active"})").status, 200);
    EXPECT_EQ(get("/api/auth/me", kDesktop, "membertoken").status, 401) << "the old token stays refused";
    EXPECT_EQ(user("u2").status, "active");
    // The same token is stored again by hand, with 0 for no expiry. That it works shows what
    // disabling did: it removed the session row and did not put the token on a list of refused
    // ones.
    ASSERT_EQ(dir.shell("sqlite3 data/chat.db \"INSERT INTO sessions VALUES('" + qvAuthHashToken("membertoken")
                  + "', 'u2', 1, 0)\""),
        0);
    EXPECT_EQ(get("/api/auth/me", kDesktop, "membertoken").status, 200) << "a new session of bob counts";

    // A refused password length comes after the role was written.
    const HttpTestReply shortPassword = update(R"({"id": "u2", "password": "abc", "role": "admin"})");
    EXPECT_EQ(shortPassword.status, 400);
    EXPECT_EQ(json(shortPassword)["error"].asString(), "密码长度必须在 6~128 个字符之间");
    EXPECT_EQ(user("u2").role, "admin");
    EXPECT_EQ(get("/api/auth/me", kDesktop, "membertoken").status, 200);

    const HttpTestReply reset = update(R"({"id": "u2", "resetPassword": true})");
    ASSERT_EQ(reset.status, 200) << reset.body;
    // The generated password is 24 hex digits and is readable just in this answer, so the
    // administrator has to take it from here.
    const std::string password = json(reset)["password"].asString();
    EXPECT_EQ(password.size(), 24u);
    EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos) << password;
    EXPECT_TRUE(json(reset)["passwordChanged"].asBool());
    EXPECT_EQ(get("/api/auth/me", kDesktop, "membertoken").status, 401) << "every session of bob ended";
    EXPECT_TRUE(signsIn("bob", password));

    const HttpTestReply chosen = update(R"({"id": "u2", "password": "chosen1"})");
    ASSERT_EQ(chosen.status, 200) << chosen.body;
    EXPECT_EQ(chosen.body, "{\"ok\":true,\"passwordChanged\":true}\n") << "a chosen password is not sent back";
    EXPECT_FALSE(signsIn("bob", password));
    EXPECT_TRUE(signsIn("bob", "chosen1"));
}

// Covers two ways in which a change can go wrong halfway: no random bytes, and a database that
// does not carry a write out. In both the answer must be an error and the account must stay as it
// was.
TEST_F(QvServerFrontEndAdmin, RandomValuesAndStoreWritesFailClosed)
{
    ASSERT_TRUE(startAdmin());
    ASSERT_EQ(post("/api/admin/user/update", R"({"id": "u2", "password": "bobpass1"})", "admintoken").status, 200);
    const std::string bob =
        json(post("/api/auth/login", R"({"name": "bob", "password": "bobpass1"})"))["token"].asString();
    ASSERT_FALSE(bob.empty());

    // All three requests run while the source fails, and it is restored before the checks, since
    // the sign-ins further down need random values for their tokens.
    qvAuthSetRandomSource(&failingRandom);
    const HttpTestReply invite = post("/api/admin/invites", "{}", "admintoken");
    const HttpTestReply reset = post("/api/admin/user/update", R"({"id": "u2", "resetPassword": true})", "admintoken");
    const HttpTestReply chosen = post("/api/admin/user/update", R"({"id": "u2", "password": "other12"})", "admintoken");
    qvAuthSetRandomSource(nullptr);
    EXPECT_EQ(invite.status, 500);
    EXPECT_EQ(json(invite)["error"].asString(), "生成邀请失败");
    EXPECT_TRUE(store->listInvites(100).empty());
    // The chosen password fails like the generated one, because its hash needs a random salt. No
    // answer may show a password that was not stored.
    for (const HttpTestReply* answer : {&reset, &chosen}) {
        EXPECT_EQ(answer->status, 500) << "no salt, no password";
        EXPECT_EQ(json(*answer)["error"].asString(), "密码处理失败");
        EXPECT_FALSE(json(*answer).isMember("password"));
    }
    EXPECT_EQ(get("/api/auth/me", kDesktop, bob).status, 200) << "the session stays";
    EXPECT_TRUE(signsIn("bob", "bobpass1"));

    // A write that does not complete, or that changes no row, is no success.
    const std::string triggers = "CREATE TRIGGER keep_role BEFORE UPDATE OF role ON users BEGIN SELECT RAISE(IGNORE); "
                                 "END; CREATE TRIGGER lock_status BEFORE UPDATE OF status ON users BEGIN SELECT "
                                 "RAISE(ABORT, 'locked'); END;";
    ASSERT_EQ(dir.shell("sqlite3 data/chat.db " + qvTestShellQuote(triggers)), 0);
    // In the last body the role is written first and fails, so the password reset after it must
    // not happen. Otherwise bob would have a new password that nobody was told.
    for (const char* body : {R"({"id": "u2", "role": "admin"})", R"({"id": "u2", "status": "disabled"})",
             R"({"id": "u2", "role": "admin", "resetPassword": true})"}) {
        const HttpTestReply answer = post("/api/admin/user/update", body, "admintoken");
        EXPECT_EQ(answer.status, 500) << body;
        EXPECT_EQ(json(answer)["error"].asString(), "保存失败") << body;
    }
    EXPECT_EQ(user("u2").role, "member");
    EXPECT_EQ(user("u2").status, "active");
    EXPECT_TRUE(signsIn("bob", "bobpass1")) << "no password was set after the failed write";
}

// Builds links from hand-made requests on servers that are initialised but not started. That is
// why a certificate file holding just "pem" will do for the rows with TLS.
TEST(QvServerInviteLinks, PublicBaseElseTheRequestsHostAndAProxysSchemeOnlyWhenTrusted)
{
    QvTestTempDir dir("qvinvite");
    ASSERT_TRUE(dir.save("cert.pem", "pem"));
    ASSERT_TRUE(dir.save("key.pem", "pem"));
    struct Case
    {
        const char* publicBase;
        bool tls;
        bool trustProxy;
        const char* host;
        const char* forwardedProto;
        const char* link;
    };
    // publicBase wins over Host, TLS and the forwarded scheme, and keeps its own path, as "/qv"
    // shows. Without it the scheme is the server's own, or the first forwarded one if the proxy is
    // trusted, and the host comes from the request with its port. A request without a Host gives
    // 127.0.0.1.
    const Case cases[] = {
        {"", false, false, "chat.example:8443", "https", "http://chat.example:8443/register?invite=c0de"},
        {"", false, true, "chat.example:8443", "HTTPS, http", "https://chat.example:8443/register?invite=c0de"},
        {"", true, false, "10.1.2.3:8088", "", "https://10.1.2.3:8088/register?invite=c0de"},
        {"", false, false, "", "", "http://127.0.0.1/register?invite=c0de"},
        {"https://chat.example.org", false, false, "evil.example", "", "https://chat.example.org/register?invite=c0de"},
        {"https://chat.example.org/qv", true, true, "", "http", "https://chat.example.org/qv/register?invite=c0de"},
    };
    for (const Case& c : cases) {
        QvCliServerConfig config;
        config.dataDir = dir.file("data");
        config.publicBase = c.publicBase;
        config.sslEnabled = c.tls;
        config.sslCert = dir.file("cert.pem");
        config.sslKey = dir.file("key.pem");
        config.trustProxy = c.trustProxy;
        QvAgentHttpServer server;
        std::string err;
        ASSERT_TRUE(server.init(config, err)) << err;
        QvHttpRequest request;
        request.setRemoteAddr("127.0.0.1"); // the proxy trusted by default
        // An empty text in the table stands for a request with no Host header at all, which is not
        // the same as an empty header.
        if (*c.host)
            request.setHeader("Host", c.host);
        request.setHeader("X-Forwarded-Proto", c.forwardedProto);
        EXPECT_EQ(server.inviteUrlOf(request, "c0de"), c.link) << c.publicBase << " " << c.host;
    }
}

// Signs in with a real browser and lets a page from another port post to two administrator routes.
// SameSite goes by site, and another port of one host is the same site, so the cookie travels
// along and the refusal must come from the server's guard.
TEST_F(QvServerFrontEndAdmin, BrowserPagesOfAnotherPortCannotPostWithTheSessionCookie)
{
    const std::string node = qvTestBrowserNode();
    if (node.empty())
        GTEST_SKIP() << "the browser test needs node, playwright-core and Debian's chromium (bash scripts/deps.sh)";
    ASSERT_TRUE(startAdmin());
    QvTestLogSink log;
    const std::string origin = url("");
    // The script's errors go to a file, so that its standard output holds nothing but the JSON
    // result parsed below.
    AsyncCommand browser(qvTestShellQuote(node) + " " + qvTestShellQuote(QV_TEST_PEERS "/cross_site_browser.js") + " "
        + qvTestShellQuote(origin) + " root rootpass 2>" + qvTestShellQuote(dir.file("browser.log")));
    const std::string out = browser.wait(120000);
    std::string errors;
    readTextFile(dir.file("browser.log"), errors);
    ASSERT_EQ(browser.status(), 0) << errors;
    Json::Value result;
    ASSERT_TRUE(parseJsonText(out, result)) << out << errors;
    EXPECT_EQ(result["login"].asInt(), 200) << out;
    EXPECT_EQ(result["me"].asInt(), 200) << "the browser holds the session cookie: " << out;

    // Collecting the paths guards against an empty "cross" list, with which the loop would pass
    // without checking anything.
    std::set<std::string> paths;
    for (const Json::Value& call : result["cross"]) {
        const std::string path = call["path"].asString();
        paths.insert(path);
        EXPECT_EQ(call["method"].asString(), "POST") << path;
        EXPECT_EQ(call["status"].asInt(), 403) << path;
        EXPECT_EQ(call["site"].asString(), "same-site") << "another port of the same host: " << path << " " << out;
        EXPECT_TRUE(call["cookie"].asBool()) << "the cookie went along: " << path;
        EXPECT_TRUE(log.holds("跨站请求已拒绝: " + path)) << path;
    }
    EXPECT_EQ(paths, (std::set<std::string>{"/api/admin/invites", "/api/admin/user/update"})) << out;
    EXPECT_TRUE(store->listInvites(100).empty());
    EXPECT_EQ(user("u2").role, "member");
}

namespace {

// Accounts beside ann (u1, admin) and bob (u2, member): cat (u3, member, "cattoken").
class QvServerFrontEndChat : public QvServerFrontEndAccounts
{
protected:
    // True when both the server's start and the insert went well. Cat belongs to no space, which
    // makes her the outsider in the tests below.
    bool startChat()
    {
        return startWithRoot()
            && dir.shell("sqlite3 data/chat.db "
                   + qvTestShellQuote(
                       "INSERT INTO users(id, name, role) VALUES('u3', 'cat', 'member');INSERT INTO sessions VALUES('"
                       + qvAuthHashToken("cattoken") + "', 'u3', 1, 0);"))
            == 0;
    }
    // Returns what the database tool prints: columns parted by "|" and a newline after each row.
    // The expected texts below are written in that form.
    std::string sql(const std::string& text) { return sqlite(dir.file("data/chat.db"), text); }
    // A wrong status is recorded and the JSON is returned all the same, so a caller's later checks
    // still run and show what the answer held.
    Json::Value getJson(const std::string& path, const std::string& token, int status = 200)
    {
        const HttpTestReply answer = get(path, kDesktop, token);
        EXPECT_EQ(answer.status, status) << path << ": " << answer.body;
        return json(answer);
    }
    // A POST answered with `status`; its JSON.
    Json::Value postJson(const std::string& path, const std::string& body, int status = 200)
    {
        const HttpTestReply answer = post(path, body, "admintoken");
        EXPECT_EQ(answer.status, status) << path << " " << body << ": " << answer.body;
        return json(answer);
    }
};

} // namespace

TEST_F(QvServerFrontEndChat, AdministratorCreatesASpaceMembersAndABot)
{
    ASSERT_TRUE(startChat());
    // Every reading of the wall clock moves it on, so members join in the order they were added.
    std::atomic<int64_t> wall{1700000000000};
    server->setClock(QvServerClock{QvServerClock::system().monotonicMs, [&wall] { return ++wall; }});
    EXPECT_EQ(postJson("/api/admin/spaces", R"({"name": "  "})", 400)["error"].asString(), "缺少空间名");
    for (const char* path : {"/api/admin/spaces", "/api/admin/space/members", "/api/admin/bots"})
        EXPECT_EQ(postJson(path, "[1]", 400)["error"].asString(), "请求体必须是 JSON") << path;
    EXPECT_EQ(curlFetch(url("/api/admin/spaces"), {"-X", "PUT", "-b", "qv_user=admintoken"}).status, 405);
    const std::string space = postJson("/api/admin/spaces", R"({"name": " team "})")["id"].asString();
    ASSERT_EQ(space.rfind("sp", 0), 0u) << space;
    // Creating a space also enters its creator as a member of kind "user" and makes a default
    // channel, so three tables are read after one request.
    EXPECT_EQ(sql("SELECT name, owner_id FROM spaces; SELECT kind, user_id FROM space_members;"
                  "SELECT name, kind, description FROM channels WHERE space_id='"
                  + space + "';"),
        "team|u1\nuser|u1\n总群|default|\n");

    const Json::Value bot = postJson("/api/admin/bots", R"({"name": "helper", "dir": "bots/helper", "model": "m1"})");
    const std::string botId = bot["bot"]["userId"].asString();
    EXPECT_EQ(botId.rfind("b", 0), 0u) << botId;
    EXPECT_EQ(bot["bot"]["memoryOverride"].asInt(), 0);
    EXPECT_EQ(bot["bot"]["tools"], Json::Value(Json::arrayValue));
    EXPECT_EQ(bot["bot"]["agentId"].asString(), "");
    EXPECT_EQ(bot["bot"]["createdBy"].asString(), "u1");
    EXPECT_EQ(sql("SELECT role, status FROM users WHERE id='" + botId + "';"), "bot|active\n");

    // A null error stands for the text about directories, which six rows share. They try a step
    // upwards, one hidden in the middle, an absolute path, an empty segment, a trailing slash and
    // a backslash; the last is doubled because the JSON escapes it.
    const std::pair<const char*, const char*> refusals[] = {
        {R"({"dir": "d", "model": "m"})", "bot 名字不能为空"},
        {R"({"name": "x", "model": "m"})", "产物目录不能为空(相对 cli rootDir, 例: bots/mybot)"},
        {R"({"name": "x", "dir": "d"})", "固定模型不能为空(填 cli llm.models 里的模型名)"},
        {R"({"name": "x", "dir": "../up", "model": "m"})", nullptr},
        {R"({"name": "x", "dir": "a/../../b", "model": "m"})", nullptr},
        {R"({"name": "x", "dir": "/etc", "model": "m"})", nullptr},
        {R"({"name": "x", "dir": "a//b", "model": "m"})", nullptr},
        {R"({"name": "x", "dir": "a/", "model": "m"})", nullptr},
        {R"({"name": "x", "dir": "a\\b", "model": "m"})", nullptr},
        {R"({"userId": "../b", "name": "x", "dir": "d", "model": "m"})", "bot userId 只能由字母、数字、_ 和 - 组成"},
        {R"({"userId": "b 1", "name": "x", "dir": "d", "model": "m"})", "bot userId 只能由字母、数字、_ 和 - 组成"},
        {R"({"name": "x", "dir": "d", "model": "m", "enabled": "yes"})", "参数 enabled 的类型不对: 应为布尔值"},
    };
    for (const auto& [body, error] : refusals) {
        const std::string text = postJson("/api/admin/bots", body, 400)["error"].asString();
        EXPECT_EQ(text, error ? error : "产物目录必须是相对路径, 每段只含字母、数字、_ 和 -(例: bots/mybot)") << body;
    }
    // u2 is a person's account, and a bot needs a user row with its own id, so the insert
    // collides. The counts below show one bot and five users, ann, bob, root, cat and the helper,
    // so no half of the refused pair was kept.
    const Json::Value clash =
        postJson("/api/admin/bots", R"({"userId": "u2", "name": "x", "dir": "d", "model": "m"})", 400);
    EXPECT_NE(clash["error"].asString().find("rc=19"), std::string::npos) << clash;
    EXPECT_EQ(sql("SELECT COUNT(*) FROM bots; SELECT COUNT(*) FROM users;"), "1\n5\n") << "refusals write nothing";

    postJson("/api/admin/bots",
        R"({"userId": "quiet", "name": "quiet", "dir": "d", "model": "m", "memory": true, "tools": ["shell", 3]})");
    // An update changes what the body names and leaves the rest: dir is still "d" and the tools
    // stay. Disabling the bot must also reach its user row, which is read separately below.
    const Json::Value updated = postJson(
        "/api/admin/bots", R"({"action": "update", "userId": "quiet", "enabled": false, "memory": "yes"})")["bot"];
    EXPECT_FALSE(updated["enabled"].asBool());
    EXPECT_EQ(updated["memoryOverride"].asInt(), 0) << "a memory that is no boolean is off";
    ASSERT_EQ(updated["tools"].size(), 1u) << "only texts are tools";
    EXPECT_EQ(updated["tools"][0].asString(), "shell");
    EXPECT_EQ(updated["dir"].asString(), "d");
    EXPECT_EQ(sql("SELECT status FROM users WHERE id='quiet';"), "disabled\n");
    EXPECT_EQ(postJson("/api/admin/bots", R"({"action": "update", "userId": "nobot"})", 404)["error"].asString(),
        "bot 不存在");
    // A directory stored before the check came still lets the bot be disabled; a new one is checked.
    sql("UPDATE bots SET dir='../old' WHERE user_id='quiet';");
    EXPECT_FALSE(
        postJson("/api/admin/bots", R"({"action": "update", "userId": "quiet", "enabled": false})")["bot"]["enabled"]
            .asBool());
    EXPECT_EQ(postJson("/api/admin/bots", R"({"action": "update", "userId": "quiet", "dir": "../new"})", 400)["error"]
                  .asString(),
        "产物目录必须是相对路径, 每段只含字母、数字、_ 和 -(例: bots/mybot)");
    sql("UPDATE bots SET dir='d' WHERE user_id='quiet';");

    // Members: an element without "id" stands for the body's "userId"; an empty one is skipped, and
    // a disabled bot is not added.
    sql("INSERT INTO space_members VALUES('" + space + "', 'user', 'ghost', 9);INSERT INTO space_members VALUES('"
        + space + "', 'bot', 'ghost2', 9);");
    // Of the six additions {} and "u2" both mean u2, who is stored once; the empty id, the
    // disabled "quiet" and the unknown "nobody" are passed over. The kind is found from the
    // account, so the helper is entered as "bot". A removal gives only an id and has to find the
    // ghost rows of either kind.
    const std::string change = R"({"spaceId": ")" + space + R"(", "userId": "u2", "add": [{}, {"id": ""}, {"id": ")"
        + botId
        + R"("}, {"id": "quiet"}, {"id": "u2"}, {"id": "nobody"}], "remove": [{"id": "ghost"}, {"id": "ghost2"}]})";
    EXPECT_TRUE(postJson("/api/admin/space/members", change)["ok"].asBool());
    EXPECT_EQ(sql("SELECT kind, user_id FROM space_members WHERE space_id='" + space + "' ORDER BY kind, user_id;"),
        "bot|" + botId + "\nuser|u1\nuser|u2\n");
    for (const char* bad : {R"({"spaceId": "S", "add": {"id": "u3"}})", R"({"spaceId": "S", "add": ["u3"]})",
             R"({"spaceId": "S", "add": [{"id": 3}]})", R"({"spaceId": "S", "remove": [{"id": "u2"}], "add": 1})"}) {
        std::string body = bad;
        // Puts the real id in place of "S", so that the refusals come from the shape of "add" and
        // not from an unknown space.
        body.replace(body.find("\"S\""), 3, "\"" + space + "\"");
        EXPECT_EQ(postJson("/api/admin/space/members", body, 400)["error"].asString(),
            "add 和 remove 须为对象数组, 每项的 id 为文本")
            << body;
    }
    EXPECT_EQ(postJson("/api/admin/space/members", R"({"spaceId": "sp-none", "add": [{"id": "u3"}]})", 404)["error"]
                  .asString(),
        "空间不存在");
    // The last of the bad bodies holds a valid removal of u2 beside a wrong "add". Still having
    // three rows proves that both lists are checked before one of them is carried out.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM space_members;"), "3\n") << "refused changes write nothing";

    const Json::Value detail = getJson("/api/admin/space/detail?id=" + space, "admintoken");
    EXPECT_EQ(detail["name"].asString(), "team");
    ASSERT_EQ(detail["members"].size(), 3u);
    // The order is that of joining: ann with the space itself, then bob through the empty element,
    // then the helper.
    EXPECT_EQ(detail["members"][0]["role"].asString(), "admin");
    EXPECT_EQ(detail["members"][2]["kind"].asString(), "bot");
    EXPECT_EQ(detail["members"][2]["name"].asString(), "helper");
    EXPECT_FALSE(detail["members"][2]["online"].asBool());
    ASSERT_EQ(detail["channels"].size(), 1u);
    EXPECT_EQ(detail["channels"][0]["name"].asString(), "总群");
    EXPECT_EQ(getJson("/api/admin/space/detail", "admintoken", 404)["error"].asString(), "空间不存在");
    const Json::Value spaces = getJson("/api/admin/spaces", "admintoken")["spaces"];
    ASSERT_EQ(spaces.size(), 1u);
    EXPECT_EQ(spaces[0]["memberCount"].asInt(), 3);
    EXPECT_EQ(spaces[0]["channelCount"].asInt(), 1);

    // The members' view: members and administrators, not outsiders.
    const std::string view = "/api/space/members?spaceId=" + space;
    // Bob sees the list as a member, and root below as an administrator without membership. Cat
    // gets 403 for a space that exists and 404 for one that does not, and a request without a
    // session gets 401.
    const Json::Value seen = getJson(view, "membertoken")["members"];
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[1]["online"].asBool());
    EXPECT_EQ(seen[2]["kind"].asString(), "bot");
    EXPECT_FALSE(seen[2]["busy"].asBool());
    EXPECT_EQ(seen[2]["botId"].asString(), botId);
    const std::string rootToken =
        json(post("/api/auth/login", R"({"name": "root", "password": "rootpass"})"))["token"].asString();
    EXPECT_EQ(getJson(view, rootToken)["members"].size(), 3u) << "root is no member but an administrator";
    EXPECT_EQ(getJson(view, "cattoken", 403)["error"].asString(), "不在该空间");
    EXPECT_EQ(getJson("/api/space/members?spaceId=sp-none", "cattoken", 404)["error"].asString(), "空间不存在");
    EXPECT_EQ(getJson(view, "", 401)["needLogin"].asBool(), true);
    sql("DELETE FROM users WHERE id='u2';");
    EXPECT_EQ(getJson(view, "admintoken")["members"][1].size(), 2u) << "a deleted account shows kind and userId";

    const Json::Value bots = getJson("/api/admin/bots", "admintoken")["bots"];
    ASSERT_EQ(bots.size(), 2u);
    EXPECT_FALSE(bots[1]["enabled"].asBool()) << "disabled bots are listed";
    EXPECT_FALSE(bots[0]["online"].asBool());
    EXPECT_EQ(bots[0]["rootDir"].asString(), "");
    // A missing userId is an error, but deleting a bot that is not there succeeds, so a repeated
    // deletion does no harm. A real deletion must also take the bot's memberships and its user row
    // along.
    EXPECT_EQ(postJson("/api/admin/bots", R"({"action": "delete"})", 404)["error"].asString(), "bot 不存在");
    EXPECT_TRUE(postJson("/api/admin/bots", R"({"action": "delete", "userId": "nobot"})")["ok"].asBool());
    EXPECT_TRUE(postJson("/api/admin/bots", R"({"action": "delete", "userId": ")" + botId + R"("})")["ok"].asBool());
    EXPECT_EQ(sql("SELECT COUNT(*) FROM space_members WHERE user_id='" + botId
                  + "'; SELECT COUNT(*) FROM users WHERE id='" + botId + "';"),
        "0\n0\n");
    for (const char* path :
        {"/api/admin/spaces", "/api/admin/space/detail", "/api/admin/space/members", "/api/admin/bots"})
        EXPECT_EQ(post(path, "{}", "cattoken").status, 403) << path;
}

// Calls the visibility rules directly with hand-made sessions, which allows combinations no
// sign-in produces, such as a role spelled "Admin" or a known user whose session is not valid.
TEST_F(QvServerFrontEndChat, SightFollowsUserMembershipAndTheAdministratorRoles)
{
    ASSERT_TRUE(startChat());
    const std::string space = store->createSpace("team", "u1");
    const std::string channel = store->createChannel(space, "总群", "default", "");
    ASSERT_TRUE(store->addMember(space, "user", "u2"));
    ASSERT_TRUE(store->addMember(space, "bot", "u3")) << "cat holds a bot membership only";
    ASSERT_TRUE(store->addMember(space, "bot", "agentA#helper"));
    QvChatBot bot;
    bot.user_id = "b1";
    bot.name = "b1name";
    bot.agent_id = "agentB";
    std::string error;
    ASSERT_TRUE(store->createBot(bot, error)) << error;
    ASSERT_TRUE(store->addMember(space, "bot", "b1"));

    struct Case
    {
        const char* userId;
        const char* role;
        bool valid;
        bool seesChannel;
    };
    // Membership counts just for kind "user", so cat's bot membership does not help her under
    // either role. Role names are compared exactly: "Admin" is no administrator. The last row has
    // the right member with an invalid session.
    const Case cases[] = {
        {"u2", "member", true, true},
        {"u3", "member", true, false},
        {"u3", "bot", true, false},
        {"u9", "admin", true, true},
        {"u9", "superadmin", true, true},
        {"u9", "Admin", true, false},
        {"u2", "member", false, false},
    };
    for (const Case& c : cases) {
        const QvAgentHttpServer::QvChatSession session{c.userId, "x", c.role, c.valid};
        std::string spaceId;
        EXPECT_EQ(server->chatCanSeeChannel(session, channel, spaceId), c.seesChannel) << c.userId << " " << c.role;
        // The space id is filled in even where the answer is no, so a caller must go by the
        // returned flag. An unknown channel clears the id, as the end of the loop shows.
        EXPECT_EQ(spaceId, space);
        EXPECT_EQ(server->chatCanSeeSpace(session, "public", spaceId), c.valid);
        EXPECT_EQ(spaceId, "public");
        EXPECT_FALSE(server->chatCanSeeSpace(session, space, spaceId)) << "a space id is no channel id";
        EXPECT_FALSE(server->chatCanSeeChannel(session, "ch-none", spaceId));
        EXPECT_EQ(spaceId, "");
    }

    // An agent counts as present in two ways: by a membership of the form "agent#name", or through
    // a bot in the space whose agent_id names it.
    EXPECT_TRUE(server->chatAgentInChannel(channel, "agentA")) << "the agent's own \"#\" bot";
    EXPECT_FALSE(server->chatAgentInChannel(channel, "agent")) << "a shorter prefix is not followed by \"#\"";
    EXPECT_TRUE(server->chatAgentInChannel(channel, "agentB"));
    // The marker text shows whether findBot writes to its output. On failure it must leave the
    // JSON alone, while the agent id is cleared.
    Json::Value json = "untouched";
    std::string agentId;
    std::string botUserId;
    ASSERT_TRUE(server->findBot("b1", json, agentId, botUserId));
    EXPECT_EQ(agentId, "agentB");
    EXPECT_EQ(json["memory"].asBool(), false);
    // Breaks four columns at once: the bot is disabled, its name is empty, the override is
    // negative and the tools are no JSON. The list below must still show it with usable values:
    // the user id as its name, 0, and an empty array.
    sql("UPDATE bots SET enabled=0, name='', memory_override=-1, tools_json='not json' WHERE user_id='b1';");
    json = "untouched";
    EXPECT_FALSE(server->findBot("b1", json, agentId, botUserId));
    EXPECT_EQ(json.asString(), "untouched");
    EXPECT_EQ(agentId, "");
    EXPECT_FALSE(server->chatAgentInChannel(channel, "agentB")) << "a disabled bot carries no agent";
    const Json::Value listed = server->allBotsJson()[0];
    EXPECT_FALSE(listed["enabled"].asBool());
    EXPECT_EQ(listed["name"].asString(), "b1") << "an empty name shows the user id";
    EXPECT_EQ(listed["memoryOverride"].asInt(), 0);
    EXPECT_EQ(listed["tools"], Json::Value(Json::arrayValue));
    EXPECT_EQ(listed["agentName"].asString(), "agentB");
    const Json::Value state = server->chatBotStatesOf(space, {"b1"}).at(0);
    EXPECT_EQ(state["name"].asString(), "b1");
    EXPECT_FALSE(state["online"].asBool());
    EXPECT_FALSE(state.isMember("agentId")) << "a disabled bot is shown as unknown";
}

// A bot shows online, with its agent's root, while that agent is connected to the hub.
TEST_F(QvServerFrontEndChat, ABotIsOnlineWhileItsAgentIsConnected)
{
    config.hubToken = kQvFakeHubToken;
    ASSERT_TRUE(startServer());
    postJson("/api/admin/bots", R"({"userId": "b1", "name": "b1", "dir": "d", "model": "m", "agentId": "worker-a"})");
    // The same request is made before and after the agent connects, so the connection is the one
    // thing that can turn "online" to true.
    EXPECT_FALSE(getJson("/api/admin/bots", "admintoken")["bots"][0]["online"].asBool());
    QvHubLink::Config link = qvFakeHubConfig(server->hubServer()->listenPort());
    link.helloTimeoutMs = 30000;
    QvHubLink agent(link);
    ASSERT_TRUE(agent.connectToServer());
    ASSERT_TRUE(pumpUntil([&] { return agent.accepted; }));
    const Json::Value bot = getJson("/api/admin/bots", "admintoken")["bots"][0];
    EXPECT_EQ(bot["agentId"].asString(), "worker-a");
    EXPECT_TRUE(bot["online"].asBool());
    // The bot was created without a root directory, so this value can only have come from the
    // connected agent.
    EXPECT_EQ(bot["rootDir"].asString(), "/srv/root");
}

// Inline image data must not reach the page, while links to stored images must. The message mixes
// four forms: an object with a link and heavy extras, an object whose url is itself inline data, a
// bare inline text and a bare link.
TEST(QvChatJson, MessagesCarryImagesAsReferencesSoAPageStaysSmall)
{
    const std::string inlineImage = "data:image/png;base64," + std::string(256 << 10, 'A');
    Json::Value images(Json::arrayValue);
    Json::Value byUrl;
    byUrl["url"] = "/space/ch1/.images/m1-1.png";
    byUrl["name"] = "shot.png";
    byUrl["data"] = std::string(256 << 10, 'B');
    byUrl["thumb"] = inlineImage;
    images.append(byUrl);
    Json::Value inlineOnly;
    inlineOnly["url"] = inlineImage;
    images.append(inlineOnly);
    images.append(inlineImage);
    images.append("/space/ch1/.images/m1-2.png");
    QvChatMessage message;
    message.id = "m1";
    message.channel_id = "ch1";
    message.text = "two\nlines";
    // Images, mentions and links are kept in the message as JSON text. An empty text and an object
    // stand here for stored values that are no list.
    message.images = toJsonLine(images);
    message.mentions = "";
    message.links = "{\"not\": \"a list\"}";

    QvChatMessageForms forms;
    std::string page;
    // One `forms` object serves all fifty messages and switches between two senders, so what it
    // keeps from one message must not show up in the next.
    for (int i = 0; i < 50; ++i)
        forms.append(page, message, i % 2 ? "agentA" : "");
    // The limit allows 1024 bytes a message on average, while a single inline image here has more
    // than 262144.
    EXPECT_LT(page.size(), 50u * 1024) << "fifty messages with four images each";
    Json::Value one;
    ASSERT_TRUE(parseJsonText(forms.text(message, ""), one));
    // Parsing the text and writing it again has to give the same bytes, which ties the member
    // order and the escaping, here of the newline in "two\nlines", to those of the JSON writer.
    EXPECT_EQ(forms.text(message, ""), toJsonLine(one)) << "the JSON writer's own bytes";
    // Two of the four images remain. The two with inline data alone are dropped, and the first
    // object loses "data" and "thumb" but keeps its link and name.
    ASSERT_EQ(one["images"].size(), 2u);
    EXPECT_EQ(one["images"][0]["url"].asString(), "/space/ch1/.images/m1-1.png");
    EXPECT_EQ(one["images"][0]["name"].asString(), "shot.png");
    EXPECT_FALSE(one["images"][0].isMember("data"));
    EXPECT_FALSE(one["images"][0].isMember("thumb"));
    EXPECT_EQ(one["images"][1].asString(), "/space/ch1/.images/m1-2.png");
    EXPECT_EQ(one["mentions"], Json::Value(Json::arrayValue));
    EXPECT_EQ(one["links"], Json::Value(Json::arrayValue));
    // An empty agent id leaves the member out altogether, so a client can tell a bot's message by
    // its presence.
    EXPECT_FALSE(one.isMember("agentId"));
    Json::Value fromBot;
    ASSERT_TRUE(parseJsonText(forms.text(message, "agentA"), fromBot));
    EXPECT_EQ(fromBot["agentId"].asString(), "agentA");
    EXPECT_EQ(one["senderName"], one["userName"]);
}
