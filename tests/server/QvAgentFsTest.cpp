// The file routes: forwarded to an agent whose hub link answers as each case tells it, with
// curl as the parked client; and run on the server's own machine inside the allowed roots.

#include "QvCore/QvDateTime.h"
#include "tests/server/AgentServerFixture.h"

#include <filesystem>

namespace {

// Each file request that reaches worker-a runs the handler installed by startWithAgent(), which
// notes the request and then calls whatever `answer` holds at that moment. A case can therefore
// swap `answer` between two requests without reconnecting. Cases that need to act while a request
// is still parked replace onFsRequest on the returned link instead, and then nothing more is added
// to `asked` and `ids`.
class QvAgentFs : public AgentServerFixture
{
protected:
    // worker-a answers every file request through `answer`, recording what it was asked.
    QvHubLink* startWithAgent()
    {
        if (!startServer())
            return nullptr;
        QvHubLink* link = connectAgent("worker-a");
        link->onFsRequest = [this](const std::string& op, const std::string& body) {
            // Operation and body are joined by one space, so a listing of /x is kept as: list
            // {"defaultDir":"","path":"/x"}.
            asked.push_back(op + " " + body);
            // The request being answered is still pending here, so its id can be read from the
            // server's own map. The loop adds every pending id, which keeps `ids` in step with
            // `asked` as long as requests come one at a time.
            for (const auto& entry : server->pendingFsRequests())
                ids.push_back(entry.first);
            // With no `answer` set the link returns a default result, which is not ok and reaches
            // the client as a 404.
            return answer ? answer() : QvHubLink::FsResult();
        };
        return link;
    }
    // The one request in flight.
    std::string pendingId() const
    {
        // Meant to be called from inside a handler, while the request is parked; before or after
        // that it gives an empty string. With several requests pending it would give the first in
        // the map's order.
        return server->pendingFsRequests().empty() ? std::string() : server->pendingFsRequests().begin()->first;
    }
    static QvHubLink::FsResult result(bool ok, const std::string& data, const std::string& error = "")
    {
        // Size, mtime and truncated keep their defaults; a case that looks at the file headers
        // sets them itself.
        QvHubLink::FsResult r;
        r.ok = ok;
        r.data = data;
        r.error = error;
        return r;
    }

    // Read at each request, so it must be set before the request is made.
    std::function<QvHubLink::FsResult()> answer;
    std::vector<std::string> asked;
    std::vector<std::string> ids;
};

} // namespace

TEST_F(QvAgentFs, ForwardedResultsBecomeTheirStatuses)
{
    ASSERT_TRUE(startWithAgent());
    struct Case
    {
        QvHubLink::FsResult result;
        std::string path;
        int status;
        std::string body; // the whole body of a 200, else the error text
    };
    // The size of 99 differs on purpose from the 10 bytes of data, so a header computed from the
    // data would be noticed.
    QvHubLink::FsResult file = result(true, "file bytes");
    file.size = 99;
    file.mtime = 5;
    file.truncated = true;
    // The order of the rows matters: asked[4] below is the fifth row, the first raw read. A
    // listing is parsed and written again, so its keys come back sorted and a newline is added,
    // while raw data must come back byte for byte. An ok listing with empty data is no JSON and
    // gives 502, not an empty 200.
    const Case cases[] = {
        {result(true, R"({"path":"/x","dirs":[]})"), "/api/fs?agentId=worker-a&path=/x", 200,
            "{\"dirs\":[],\"path\":\"/x\"}\n"},
        {result(false, "", "nope"), "/api/fs?agentId=worker-a&path=/x", 404, "nope"},
        {result(false, ""), "/api/fs?agentId=worker-a", 404, "远端文件操作失败"},
        {result(true, ""), "/api/fs?agentId=worker-a", 502, "cli 返回的文件结果不是合法 JSON"},
        {file, "/api/fs/raw?agentId=worker-a&path=/x/f&maxBytes=10", 200, "file bytes"},
        {result(true, "short"), "/api/fs/raw?agentId=worker-a&path=/x/g", 200, "short"},
    };
    for (const Case& c : cases) {
        answer = [&] { return c.result; };
        const HttpTestReply reply = get(c.path);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.body;
        // A 200 is compared as raw text; any other status is parsed first and only its error field
        // is compared.
        EXPECT_EQ(c.status == 200 ? reply.body : json(reply)["error"].asString(), c.body) << c.path;
    }
    // `answer` still gives the last row, "short": 5 bytes are sent while the agent's size was left
    // unset, so the header says 0.
    const HttpTestReply raw = get("/api/fs/raw?agentId=worker-a&path=/x/f");
    EXPECT_EQ(raw.header("content-type"), "application/octet-stream");
    EXPECT_EQ(raw.header("x-file-size"), "0") << "the agent's size of the file, not the bytes sent";
    EXPECT_FALSE(raw.has("x-file-truncated"));
    EXPECT_EQ(raw.header("cache-control"), "no-store");
    // Same path as the request before, so the changed headers can come only from the agent's
    // result.
    answer = [&] { return file; };
    const HttpTestReply truncated = get("/api/fs/raw?agentId=worker-a&path=/x/f");
    EXPECT_EQ(truncated.header("x-file-truncated"), "1");
    EXPECT_EQ(truncated.header("x-file-size"), "99");
    EXPECT_EQ(truncated.header("x-file-mtime"), "5");

    // What the agent was asked: the read size is the server's, whatever the query says.
    ASSERT_GE(asked.size(), 5u);
    EXPECT_EQ(asked[0], "list {\"defaultDir\":\"\",\"path\":\"/x\"}");
    EXPECT_EQ(asked[4], "read {\"maxBytes\":163840,\"path\":\"/x/f\"}");
    // rfind from position 0 is a prefix test. The counter before the dash goes up by one per
    // request, and what follows the dash is left open.
    EXPECT_EQ(ids[0].rfind("fs1-", 0), 0u) << ids[0];
    EXPECT_EQ(ids[1].rfind("fs2-", 0), 0u) << ids[1];
    // An answered request must leave the map, whether it ended as 200, 404 or 502.
    EXPECT_TRUE(server->pendingFsRequests().empty());

    answer = [&] { return result(true, R"({"ok":true,"path":"/x/n","kind":"dir"})"); };
    // The numeric kind and the agentId both reach the agent: the server does not judge the kind of
    // a forwarded create. Only the key order changes, because the parsed object is written with
    // sorted keys.
    const HttpTestReply created =
        post("/api/fs/create", R"({"agentId": "worker-a", "root": "/x", "dir": "/x", "name": "n", "kind": 7})");
    EXPECT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(
        asked.back(), "create {\"agentId\":\"worker-a\",\"dir\":\"/x\",\"kind\":7,\"name\":\"n\",\"root\":\"/x\"}")
        << "the body goes as it was parsed";
}

TEST_F(QvAgentFs, BrokenLateAndStrayResultsAreRefusedOrIgnored)
{
    QvHubLink* link = startWithAgent();
    ASSERT_TRUE(link);
    QvHubLink* other = connectAgent("worker-b");

    // Data that does not inflate: 502 even though the answer says not ok.
    answer = [&] {
        // The handler sends its own pack under the pending id before it returns, so this one
        // arrives first and ends the request. The ok result returned afterwards finds nothing left
        // to answer. The 502 instead of a 404 shows that inflating is tried before the ok flag is
        // looked at.
        QvHubPackFsRes broken;
        broken.reqId = pendingId();
        broken.data = "not zlib";
        broken.enc = HubPackZlib;
        link->sendPack(&broken);
        return result(true, R"({"ignored":true})");
    };
    HttpTestReply reply = get("/api/fs?agentId=worker-a");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(json(reply)["error"].asString(), "cli 返回的文件内容解压失败");

    // A result from another agent's connection does not answer the request.
    std::string strayId;
    link->onFsRequest = [&](const std::string&, const std::string&) {
        // The copy is taken while the request is parked; it gives the stray pack a valid id and
        // also tells the waiting test below that the handler has run.
        strayId = pendingId();
        QvHubPackFsRes stray;
        stray.reqId = strayId;
        stray.ok = true;
        stray.data = R"({"from":"worker-b"})";
        other->sendPack(&stray);
        return QvHubLink::FsResult();
    };
    // curl runs in the background here, so the test can first wait for the handler and collect the
    // reply afterwards. The URL is quoted because the question mark means something to the shell.
    AsyncCommand held(
        "curl -s -i --max-time 40 -b qv_user=admintoken " + qvTestShellQuote(url("/api/fs?agentId=worker-a")));
    ASSERT_TRUE(pumpUntil([&] { return !strayId.empty(); }));
    // Both answers are on their way; the agent's own (not ok) is the one that counts.
    reply = qvParseReply(held.wait());
    // Had worker-b's pack been accepted, this would be a 200 with "from" in the body. The id alone
    // is not enough: the connection has to match too.
    EXPECT_EQ(reply.status, 404) << reply.body;
    EXPECT_EQ(json(reply)["error"].asString(), "远端文件操作失败");

    // No answer within the deadline: 504, and the answer that comes after is ignored.
    // The injected clock starts behind the real one, so the jump past the deadline does not also take
    // the agents past their heartbeat limit (their last beat was read on the real clock).
    int64_t mono = QvServerClock::system().monotonicMs() - 15000;
    // Only the monotonic clock is replaced; wall time stays real. The lambda reads `mono` by
    // reference, so the handler below moves the server's time just by adding to it.
    server->setClock(QvServerClock{[&] { return mono; }, [] { return QvDateTime::currentMSecsSinceEpoch(); }});
    link->onFsRequest = [&](const std::string&, const std::string&) {
        // The order inside the handler makes the answer late: time passes the deadline by 1 ms,
        // the tick ends the request with 504, and only then is the result returned and sent.
        mono += QvAgentHttpServer::kFsDeadlineMs + 1;
        server->maintenanceTick();
        return result(true, R"({"late":true})");
    };
    reply = get("/api/fs?agentId=worker-a");
    EXPECT_EQ(reply.status, 504);
    EXPECT_EQ(json(reply)["error"].asString(), "远端 agent 响应超时(可能正在跑任务或已掉线)");
    // Expiry has already removed the request, so the late result has no entry to match.
    EXPECT_TRUE(server->pendingFsRequests().empty());

    // A parked request whose client is gone is still ended by its answer.
    link->onFsRequest = [&](const std::string&, const std::string&) { return result(true, "{}"); };
    std::string err;
    // The null argument stands for a client that is no longer there. The entry is still pending
    // right after the call, and pumping lets the agent's answer arrive and clear it.
    ASSERT_TRUE(server->fsForward("worker-a", "list", Json::Value(Json::objectValue), nullptr, "json", err, ""));
    EXPECT_EQ(server->pendingFsRequests().size(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return server->pendingFsRequests().empty(); }));
}

TEST_F(QvAgentFs, RefusalsBeforeAnythingIsSent)
{
    // A live agent is needed so that the empty `asked` at the end proves something: a request that
    // slipped through would have been recorded.
    ASSERT_TRUE(startWithAgent());
    HttpTestReply reply = get("/api/fs?agentId=nobody&path=/");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(json(reply)["error"].asString(), "agent 不在线: nobody");
    struct Case
    {
        const char* path;
        const char* body;
        int status;
        const char* error;
    };
    // The body must be an object even if it is valid JSON, so an array around a good object and a
    // bare string are both refused, as is an empty body. Types are checked for worker-a although
    // it is online, so a bad root is caught here and not left to the agent. Only a well-formed
    // body gets as far as the 503 for an absent agent.
    const Case cases[] = {
        {"/api/fs/create", R"([{"agentId": "worker-a"}])", 400, "body 必须是 JSON 对象"},
        {"/api/fs/rename", R"("worker-a")", 400, "body 必须是 JSON 对象"},
        {"/api/fs/delete", "", 400, "body 必须是 JSON 对象"},
        {"/api/fs/create", R"({"agentId": ["worker-a"], "root": "/"})", 400, "agentId 必须是文本"},
        {"/api/fs/rename", R"({"agentId": "worker-a", "root": {"a": 1}})", 400, "root 必须是文本"},
        {"/api/fs/delete", R"({"agentId": "nobody", "root": "/"})", 503, "agent 不在线: nobody"},
    };
    for (const Case& c : cases) {
        reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(json(reply)["error"].asString(), c.error) << c.path << " " << c.body;
    }
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(server->pendingFsRequests().empty());
}

TEST_F(QvAgentFs, LocalOperationsStayBelowTheAllowedRootsAwayFromTheServersOwnFiles)
{
    namespace fs = std::filesystem;
    const std::string allowed = dir.file("allowed");
    fs::create_directories(allowed + "/sub");
    fs::create_directories(dir.file("outside"));
    ASSERT_TRUE(dir.save("allowed/a.txt", "visible"));
    // The protected files carry a marker text, so a leak can be found in any reply, error texts
    // included.
    ASSERT_TRUE(dir.save("allowed/config.json", "{\"hub\": {\"token\": \"SECRET-CONTENT\"}}"));
    ASSERT_TRUE(dir.save("allowed/server.key", "SECRET-CONTENT KEY"));
    ASSERT_TRUE(dir.save("outside/secret.txt", "SECRET-CONTENT"));
    // A relative link target is resolved from the directory that holds the link, so both links
    // lead out of the allowed root to its sibling "outside".
    fs::create_symlink("../outside/secret.txt", allowed + "/link");
    fs::create_symlink("../outside", allowed + "/linkdir");
    // The configuration, the key and the data directory are all placed inside the allowed root, so
    // being below a root is not enough to be served. These settings are made before the server
    // starts.
    config.fsRoots = {allowed};
    config.configFile = allowed + "/config.json";
    config.sslKey = allowed + "/server.key";
    config.dataDir = allowed + "/data";
    ASSERT_TRUE(startServer());

    struct Case
    {
        std::string path;
        int status;
    };
    // A missing file inside the root is a 404, but data/chat.db, which the test does not create,
    // is a 403: refusal goes by where the path lies. Both links and both paths with ".." are
    // judged by the place they lead to, so sub/../config.json is refused like config.json itself.
    // An empty path is refused as well.
    const Case reads[] = {
        {allowed + "/a.txt", 200},
        {allowed + "/none.txt", 404},
        {allowed + "/link", 403},
        {allowed + "/linkdir/secret.txt", 403},
        {allowed + "/../outside/secret.txt", 403},
        {dir.file("outside/secret.txt"), 403},
        {allowed + "/config.json", 403},
        {allowed + "/sub/../config.json", 403},
        {allowed + "/server.key", 403},
        {allowed + "/data/chat.db", 403},
        {"", 403},
    };
    for (const Case& c : reads) {
        const HttpTestReply reply = get("/api/fs/raw?path=" + c.path);
        EXPECT_EQ(reply.status, c.status) << c.path;
        if (c.status == 200)
            EXPECT_EQ(reply.body, "visible");
        else
            EXPECT_EQ(reply.body.find("SECRET-CONTENT"), std::string::npos) << c.path;
    }
    HttpTestReply reply = get("/api/fs?path=" + allowed);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("a.txt"), std::string::npos);
    EXPECT_EQ(get("/api/fs").status, 403) << "the process's own directory is not an allowed root";
    EXPECT_EQ(get("/api/fs?path=" + dir.file("outside")).status, 403);

    // Ends with a comma and a space, so each body can put its own fields straight after it.
    const std::string root = "\"root\": \"" + allowed + "\", ";
    struct Op
    {
        std::string path;
        std::string body;
        int status;
        std::string kind;
    };
    // The rows build on each other: f.txt is created, refused with 400 when created again, renamed
    // to g.txt and then deleted. Without a kind, or with "File" in the wrong case, a directory is
    // made. Naming "outside" as root in the body does not make it an allowed one, and the server's
    // own files can be neither renamed nor deleted.
    const Op ops[] = {
        {"/api/fs/create", "{" + root + "\"dir\": \"" + allowed + "\", \"name\": \"d1\"}", 200, "dir"},
        {"/api/fs/create", "{" + root + "\"dir\": \"" + allowed + "\", \"name\": \"d2\", \"kind\": \"File\"}", 200,
            "dir"},
        {"/api/fs/create", "{" + root + "\"dir\": \"" + allowed + "\", \"name\": \"f.txt\", \"kind\": \"file\"}", 200,
            "file"},
        {"/api/fs/create", "{" + root + "\"dir\": \"" + allowed + "\", \"name\": \"f.txt\", \"kind\": \"file\"}", 400,
            ""},
        {"/api/fs/create",
            "{\"root\": \"" + dir.file("outside") + "\", \"dir\": \"" + dir.file("outside") + "\", \"name\": \"x\"}",
            403, ""},
        {"/api/fs/rename", "{" + root + "\"path\": \"" + allowed + "/f.txt\", \"name\": \"g.txt\"}", 200, ""},
        {"/api/fs/rename", "{" + root + "\"path\": \"" + allowed + "/config.json\", \"name\": \"c.txt\"}", 403, ""},
        {"/api/fs/delete", "{" + root + "\"path\": \"" + allowed + "/g.txt\"}", 200, ""},
        {"/api/fs/delete", "{" + root + "\"path\": \"" + allowed + "/data\"}", 403, ""},
    };
    for (const Op& op : ops) {
        reply = post(op.path, op.body);
        EXPECT_EQ(reply.status, op.status) << op.body << " " << reply.body;
        if (!op.kind.empty()) {
            EXPECT_EQ(json(reply)["kind"].asString(), op.kind) << op.body;
        }
    }
    // The disk is checked as well as the replies: a refused operation must have changed nothing,
    // and the accepted ones must have taken effect.
    EXPECT_TRUE(fs::is_directory(allowed + "/d2"));
    EXPECT_FALSE(fs::exists(allowed + "/g.txt"));
    EXPECT_TRUE(fs::exists(allowed + "/config.json"));
    EXPECT_FALSE(fs::exists(dir.file("outside/x")));
}

TEST_F(QvAgentFs, WithoutAllowedRootsNothingLocalIsReachable)
{
    // The file exists and fsRoots is left as the fixture has it, so each 403 comes from the lack
    // of roots and not from a missing file.
    ASSERT_TRUE(dir.save("a.txt", "x"));
    ASSERT_TRUE(startServer());
    EXPECT_EQ(get("/api/fs/raw?path=" + dir.file("a.txt")).status, 403);
    EXPECT_EQ(get("/api/fs?path=" + dir.path()).status, 403);
    // The client names a root that does contain the file; that grants nothing, and the file must
    // still be there afterwards.
    EXPECT_EQ(
        post("/api/fs/delete", "{\"root\": \"" + dir.path() + "\", \"path\": \"" + dir.file("a.txt") + "\"}").status,
        403);
    EXPECT_TRUE(std::filesystem::exists(dir.file("a.txt")));
}
