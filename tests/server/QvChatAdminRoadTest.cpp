/*
 * Drives the chat administration over HTTP and checks the outcome in three places: the answer, the
 * server's own state, and the databases and context files on disk. A turn starts with bob's
 * mention, runs through the agent against a scripted model, and leaves a message, a task and a
 * chain row that ties channel and bot to an epoch, a task and a context. The tests then recover,
 * compress or reset that chain and use a further mention to show which task and context it goes on
 * with. Scripted replies are used up in order, so the sequence of mentions and administrative
 * calls matters. The last test asks for group information over the agent's own link, under a frame
 * limit.
 */
#include "QvCore/QvFileInfo.h"
#include "binary/qvworker/QvHubLink.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentChatStore.h"
#include "tests/server/TaskRoadFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace AgentCliReplies;

// The chat on loopback for its administration, on the task road's server and agent host: bob
// (u2) in space sp1 with the bots helper (b1) and spare (b2) of worker-a and the channel ch1;
// space sp2 holds no bot of worker-a and the channel ch2; gone (b3) is a disabled bot of
// worker-a. Links to space files are made under a public base.
class QvChatAdminRoad : public QvTaskSubmitRoad
{
protected:
    // bob himself is not inserted here, although the rows below refer to him as u2; he has to
    // exist once the base SetUp is through.
    void SetUp() override
    {
        // Set ahead of the base SetUp so that the configuration is complete before the server is
        // brought up; the download links expected later begin with this address.
        serverConfig.publicBase = "https://chat.example.org";
        QvTaskSubmitRoad::SetUp();
        // A skip or a fatal assertion in the base SetUp only returns from that function, so it is
        // asked for here. Without this the inserts would run against a fixture that was never
        // finished.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The last column of space_members is the time of joining, and 1, 2, 3 in sp1 fix the
        // member order that the group information test expects: bob, helper, spare. The closing 0
        // in the row of b3 is its enabled flag, so sp2 has a bot of worker-a on paper but none in
        // service.
        const std::string sql =
            "INSERT INTO users(id, name, role) VALUES('b1', 'helper', 'bot'), ('b2', 'spare', 'bot'),"
            "('b3', 'gone', 'bot');"
            "INSERT INTO spaces(id, name, created_at) VALUES('sp1', 'team', 1), ('sp2', 'other', 2);"
            "INSERT INTO space_members VALUES('sp1', 'user', 'u2', 1), ('sp1', 'bot', 'b1', 2), ('sp1', 'bot', 'b2', "
            "3),"
            "('sp2', 'bot', 'b3', 1);"
            "INSERT INTO channels VALUES('ch1', 'sp1', 'general', 'talk here', 'default', 1),"
            "('ch2', 'sp2', 'side', '', 'default', 2);"
            "INSERT INTO bots(user_id, agent_id, name, dir, model, tools_json, enabled) VALUES"
            "('b1', 'worker-a', 'helper', 'b1', 'm', '[\"group_info\"]', 1),"
            "('b2', 'worker-a', 'spare', 'b2', 'm', '[]', 1), ('b3', 'worker-a', 'gone', 'b3', 'm', '[]', 0);";
        ASSERT_EQ(serverDir.shell("sqlite3 data/chat.db " + qvTestShellQuote(sql)), 0);
        // A second store on the server's data directory, opened after the rows are in. The tests
        // use it to read what the server wrote and to add messages without starting a bot.
        store = std::make_unique<QvAgentChatStore>(serverConfig.dataDir);
        std::string err;
        ASSERT_TRUE(store->open(err)) << err;
    }
    // The store is closed before the base takes its part down. After a SetUp that returned early
    // it is still null, and the reset does nothing.
    void TearDown() override
    {
        store.reset();
        QvTaskSubmitRoad::TearDown();
    }
    // Sends one request as the user behind the token; an empty token still sends the cookie, with
    // no value. An empty body adds neither data nor a content type.
    HttpTestReply call(const std::string& method, const std::string& path, const std::string& body,
        const std::string& token = "admintoken")
    {
        std::vector<std::string> args = {"-X", method, "-b", "qv_user=" + token};
        if (!body.empty()) {
            const std::string name = "body" + std::to_string(++bodies) + ".json";
            EXPECT_TRUE(serverDir.save(name, body));
            // The body travels through a numbered file, and --data-binary sends its bytes
            // unchanged, so quotes and Chinese text need no escaping. The bare "Expect:" removes
            // the header with which curl would otherwise wait for a 100 Continue on larger bodies.
            for (const std::string& arg :
                {std::string("-H"), std::string("Content-Type: application/json"), std::string("-H"),
                    std::string("Expect:"), std::string("--data-binary"), "@" + serverDir.file(name)})
                args.push_back(arg);
        }
        return curlFetch(url(path), args);
    }
    Json::Value get(const std::string& path) { return parsed(call("GET", path, "").body); }
    // bob mentions helper in ch1; the task of the turn once the bot's run ended.
    std::string mention(const std::string& text)
    {
        // The task is found by the text of the message, and the first match is returned, so a test
        // must not mention the same text twice. An empty string means that the message was not
        // among those listed or carries no task.
        const HttpTestReply posted =
            call("POST", "/api/messages", toJsonLine(mentionBody("ch1", "b1", text)), "membertoken");
        EXPECT_EQ(posted.status, 200) << posted.body;
        // An empty set of runs ends the wait, so this depends on the run being counted by the time
        // the post is answered. After it, callers can look at the reply, the task and the health
        // without waiting themselves.
        EXPECT_TRUE(pumpUntil([&] { return server->chatRunsInFlight().empty(); }));
        for (const QvChatMessage& message : store->listMessages("ch1", -1, 0, 500))
            if (message.text == text)
                return message.task_id;
        return std::string();
    }
    std::string chainRow() const
    {
        // sqlite prints the columns with a bar between them and a newline at the end. A chain
        // without a task therefore reads "2||chat-ch1-b1-e2", with nothing between the bars.
        return sqlite(serverDir.file("data/chat.db"),
            "SELECT current_epoch, task_id, ctx_id FROM channel_meta WHERE channel_id='ch1' AND user_id='b1'");
    }
    // What the administration may change on disk: the context and space files, the chain rows and
    // the task rows.
    std::string diskState() const
    {
        // Each file is given by path, size and modification time, so even rewriting one with the
        // same bytes shows up. The sort removes the arbitrary order of find. Chain rows are
        // compared in full, epochs and tasks by their number.
        int status = -1;
        const std::string files = qvTestRun(
            "cd " + qvTestShellQuote(serverDir.file("data")) + " && find ctx spaces -printf '%p %s %T@\\n' | sort",
            &status);
        EXPECT_EQ(status, 0);
        return files
            + sqlite(serverDir.file("data/chat.db"),
                "SELECT * FROM channel_meta ORDER BY channel_id, user_id; SELECT COUNT(*) FROM channel_epochs;")
            + sqlite(serverDir.file("data/tasks.db"), "SELECT COUNT(*) FROM tasks");
    }
    // The group information the agent's own link gets for a channel.
    struct GroupInfo
    {
        // Tells a refusal from an answer that has not come yet; ok is false in both cases.
        bool answered = false;
        bool ok = false;
        Json::Value info;
        std::string error;
    };
    GroupInfo askGroupInfo(const std::string& channelId)
    {
        // The callback shares ownership of the result, so an answer that arrives after the wait
        // gave up still writes to living memory and not to a stack frame that is gone.
        auto answer = std::make_shared<GroupInfo>();
        EXPECT_TRUE(host->hubLink->requestGroupInfo(
            channelId, [answer](bool ok, const Json::Value& info, const std::string& error) {
                *answer = GroupInfo{true, ok, info, error};
            }));
        EXPECT_TRUE(pumpUntil([&] { return answer->answered; }));
        return *answer;
    }
    std::unique_ptr<QvAgentChatStore> store;
};

// The content of the tool message of a recorded model request.
std::string toolResultOf(const QvTestLlmRequest& request)
{
    // Gives the first tool message, or an empty string if the request has none. The parsed body is
    // kept in a local because the loop walks references into it.
    const Json::Value body = request.json();
    for (const Json::Value& message : body["messages"])
        if (message["role"].asString() == "tool")
            return message["content"].asString();
    return std::string();
}

} // namespace

// Fails the bot twice by leaving the model without a script. The first recovery keeps the chain,
// so the next mention returns the old task id; the second resets it, so the next mention has to
// return a new one.
TEST_F(QvChatAdminRoad, AFailedBotIsListedAndRecoversIntoItsChainOrIntoAFreshContext)
{
    EXPECT_EQ(toJsonLine(get("/api/admin/chat/health")), R"({"health":[]})");

    // Nothing scripted: the model answers every request with 500 and the task fails.
    const std::string first = mention("@helper one");
    // The lookup may give null, so this assertion has to stand before the lines that dereference
    // the result.
    ASSERT_NE(records().findTask(first), nullptr);
    ASSERT_EQ(records().findTask(first)->state, "TASK_STATE_FAILED");
    ASSERT_EQ(server->chatHealth().size(), 1u);
    // The wording of the reason is taken from the server's state and not fixed here; what is
    // tested is that the listing repeats it.
    const std::string reason = server->chatHealth().begin()->second.reason;
    EXPECT_FALSE(reason.empty());
    // Compared as serialized text, so a field too many in the listing fails as well as a missing
    // one. jsoncpp keeps object members sorted by name, so the order of these assignments does not
    // matter.
    Json::Value expected;
    expected["channelId"] = "ch1";
    expected["userId"] = "b1";
    expected["channelName"] = "general";
    expected["botName"] = "helper";
    expected["reason"] = reason;
    expected["taskId"] = first;
    expected["ctxId"] = "chat-ch1-b1-e1";
    EXPECT_EQ(toJsonLine(get("/api/admin/chat/health")["health"]), "[" + toJsonLine(expected) + "]");
    // A failed bot whose channel went away is still listed, without a channel name.
    ASSERT_EQ(serverDir.shell("sqlite3 data/chat.db \"UPDATE channels SET id='gone' WHERE id='ch1'\""), 0);
    // The key itself has to be absent, not present with an empty name. The row gets its old id
    // back right after, since the recoveries below need ch1.
    expected.removeMember("channelName");
    EXPECT_EQ(toJsonLine(get("/api/admin/chat/health")["health"]), "[" + toJsonLine(expected) + "]");
    ASSERT_EQ(serverDir.shell("sqlite3 data/chat.db \"UPDATE channels SET id='ch1' WHERE id='gone'\""), 0);

    // An empty error means that only the status is compared and the body is not parsed.
    struct Case
    {
        const char* method;
        std::string body;
        const char* token;
        int status;
        const char* error;
    };
    const std::string recover = R"({"action":"recover","channelId":"ch1","userId":"b1"})";
    // The refusals that name ch1 with b2, or ch2 with b1, show that a failure belongs to the pair
    // of channel and bot: each half is known, but that pair has not failed. The last three carry a
    // valid body, so method, role and session alone decide.
    const Case cases[] = {
        {"POST", R"({"action":"reset","channelId":"ch1","userId":"b1"})", "admintoken", 400,
            "需要 action=recover + channelId + userId"},
        {"POST", R"({"action":"recover","channelId":"ch1"})", "admintoken", 400,
            "需要 action=recover + channelId + userId"},
        {"POST", R"({"action":"recover","channelId":"ch1","userId":"b2"})", "admintoken", 400,
            "该 bot 当前没有失败状态"},
        {"POST", R"({"action":"recover","channelId":"ch2","userId":"b1"})", "admintoken", 400,
            "该 bot 当前没有失败状态"},
        {"POST", "[1]", "admintoken", 400, "请求体必须是 JSON"},
        {"POST", R"({"action":"recover","channelId":"ch1","userId":"b1","resetContext":"yes"})", "admintoken", 400,
            "参数 resetContext 的类型不对: 应为布尔值"},
        {"PUT", recover, "admintoken", 405, ""},
        {"POST", recover, "membertoken", 403, "需要管理员权限"},
        {"POST", recover, "", 401, "未登录或会话已失效, 请重新登录"},
    };
    for (const Case& c : cases) {
        const HttpTestReply answer = call(c.method, "/api/admin/chat/health", c.body, c.token);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.body << " " << c.token;
        if (*c.error) {
            EXPECT_EQ(parsed(answer.body)["error"].asString(), c.error) << c.body;
        }
    }
    ASSERT_EQ(server->chatHealth().size(), 1u) << "no refusal recovered the bot";

    // Recovered without a reset, the chain goes on with its last task.
    HttpTestReply answer =
        call("POST", "/api/admin/chat/health", R"({"action":"recover","channelId":"ch1","botKey":"b1"})");
    // This request names the bot by botKey where the others use userId, and leaves out
    // resetContext, which the answer then reports as false.
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(toJsonLine(parsed(answer.body)), R"({"ok":true,"resetContext":false})");
    EXPECT_TRUE(server->chatHealth().empty());
    EXPECT_EQ(toJsonLine(get("/api/admin/chat/health")), R"({"health":[]})");
    // The script is set only now, after the failed turn. It holds a single reply, so the mention
    // after this one finds nothing scripted and fails again, which is how the second failure is
    // made.
    script({streamed({"back again"})});
    EXPECT_EQ(mention("@helper two"), first);
    EXPECT_EQ(store->listMessages("ch1", -1, 0, 1).back().text, "back again");

    // Failed again and recovered into a fresh context: the next turn is a new task there.
    ASSERT_EQ(mention("@helper three"), first);
    ASSERT_EQ(server->chatHealth().size(), 1u);
    answer = call("POST", "/api/admin/chat/health",
        R"({"action":"recover","channelId":"ch1","userId":"b1","resetContext":true})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(parsed(answer.body)["resetContext"].asBool());
    EXPECT_TRUE(server->chatHealth().empty());
    // The reset raised the epoch from 1 to 2 and emptied the task column. With no task to
    // continue, the next mention opens a new one in the e2 context.
    EXPECT_EQ(chainRow(), "2||chat-ch1-b1-e2\n");
    script({streamed({"fresh start"})});
    const std::string fresh = mention("@helper four");
    ASSERT_NE(fresh, first);
    ASSERT_NE(records().findTask(fresh), nullptr);
    EXPECT_EQ(records().findTask(fresh)->contextId, "chat-ch1-b1-e2");
    EXPECT_EQ(store->listMessages("ch1", -1, 0, 1).back().text, "fresh start");
    EXPECT_EQ(toJsonLine(sent().back().json()["messages"]).find("back again"), std::string::npos)
        << "the new context starts without the old conversation";
}

// Follows one context through its life: a turn fills it, a compression folds it in place, the next
// turn reads the summary, and a reset moves the chain to a new epoch while the old file remains.
TEST_F(QvChatAdminRoad, AContextIsListedCompressedByItsAgentAndReset)
{
    EXPECT_EQ(toJsonLine(get("/api/admin/chat/context")), R"({"rows":[]})");
    // One reply for each model request in order: the first turn, the compression, the turn after
    // it. If the compression asked the model twice, it would take the reply meant for the last
    // turn.
    script({streamed({"noted: 42"}), answer("the folded summary"), streamed({"still 42"})});
    const std::string first = mention("@helper remember 42");
    ASSERT_NE(records().findTask(first), nullptr);
    const std::string contextFile = records().contexts().contextFile("chat-ch1-b1-e1");
    int status = -1;
    // grep counts the lines with a message entry. The number serves as the expected msgCount
    // further down, so the listing is held against the file and not against a fixed figure.
    const std::string entries = qvTestRun("grep -c '\"t\":\"msg\"' " + qvTestShellQuote(contextFile), &status);
    ASSERT_GE(std::stoi(entries), 2) << "the turn and the answer are in the context's file";

    Json::Value row;
    row["channelId"] = "ch1";
    row["channelName"] = "general";
    row["userId"] = "b1";
    row["botName"] = "helper";
    row["ctxId"] = "chat-ch1-b1-e1";
    row["epoch"] = 1;
    row["lastMs"] = Json::Int64(records().findTask(first)->startMs);
    row["msgCount"] = std::stoi(entries);
    row["ctxTokens"] = Json::Int64(jsonInt64(records().findTask(first)->usage, "context_tokens"));
    EXPECT_EQ(toJsonLine(get("/api/admin/chat/context")["rows"]), "[" + toJsonLine(row) + "]");

    // Compression: a maintenance task in the same context, folded by the agent, nothing posted.
    const std::string before = qvTestReadFile(contextFile);
    HttpTestReply answer =
        call("POST", "/api/admin/chat/context", R"({"action":"compress","channelId":"ch1","botKey":"b1"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json::Value compressed = parsed(answer.body);
    EXPECT_EQ(compressed["msg"].asString(), "已下发压缩任务, bot 完成后上下文即被折叠成摘要(不回复用户)");
    const std::string fold = compressed["taskId"].asString();
    ASSERT_NE(records().findTask(fold), nullptr) << answer.body;
    // Waits for the state and for the summary in the file together, so the checks below do not
    // depend on which of the two is written first.
    ASSERT_TRUE(pumpUntil([&] {
        return records().findTask(fold)->state == "TASK_STATE_COMPLETED"
            && qvTestReadFile(contextFile).find("the folded summary") != std::string::npos;
    })) << records().findTask(fold)->state;
    // The fold is a task of its own but shares the context of the chat. Its submitter is u1, not
    // bob's u2: it is booked to the administrator who asked for it.
    EXPECT_EQ(records().findTask(fold)->origin, "maintain");
    EXPECT_EQ(records().findTask(fold)->contextId, "chat-ch1-b1-e1");
    EXPECT_EQ(records().findTask(fold)->submitterId, "u1");
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_NE(toJsonLine(sent()[1].json()["messages"]).find("noted: 42"), std::string::npos)
        << "the agent folded the context it was sent";
    const std::string after = qvTestReadFile(contextFile);
    // The old content must be an exact prefix of the new, and the search on the next line starts
    // at the old length, so only an appended summary entry satisfies it.
    EXPECT_EQ(after.compare(0, before.size(), before), 0) << "the file is only appended to";
    EXPECT_NE(after.find("\"kind\":\"summary\"", before.size()), std::string::npos) << after.substr(before.size());
    EXPECT_EQ(store->messageCount("ch1"), 2) << "the compression replies to nobody";
    // The task column still holds the first task and not the fold. Otherwise the next mention
    // would continue the maintenance task.
    EXPECT_EQ(chainRow(), "1|" + first + "|chat-ch1-b1-e1\n") << "the chain is where it was";

    // The next turn continues the chain from the summary on.
    EXPECT_EQ(mention("@helper and now?"), first);
    ASSERT_EQ(sent().size(), 3u);
    // The summary has to replace the folded messages in what the model sees: finding both it and
    // the original "noted: 42" would mean that the context was not shortened.
    const std::string continued = toJsonLine(sent()[2].json()["messages"]);
    EXPECT_NE(continued.find("the folded summary"), std::string::npos) << continued;
    EXPECT_EQ(continued.find("noted: 42"), std::string::npos) << continued;

    // A reset: the next epoch, with nothing of it to compress yet; the old file stays as it was.
    const std::string folded = qvTestReadFile(contextFile);
    // Both keys are given and name different bots. The context and chain row that follow are those
    // of b1, so userId takes precedence over botKey.
    answer =
        call("POST", "/api/admin/chat/context", R"({"action":"reset","channelId":"ch1","userId":"b1","botKey":"b2"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    Json::Value reset;
    reset["ok"] = true;
    reset["nextCtxId"] = "chat-ch1-b1-e2";
    reset["msg"] = "已重置: 新上下文代 chat-ch1-b1-e2(旧代文件与任务记录保留, 可从任务回溯)";
    EXPECT_EQ(toJsonLine(parsed(answer.body)), toJsonLine(reset));
    EXPECT_EQ(chainRow(), "2||chat-ch1-b1-e2\n");
    EXPECT_EQ(qvTestReadFile(contextFile), folded);
    answer = call("POST", "/api/admin/chat/context", R"({"action":"compress","channelId":"ch1","userId":"b1"})");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(parsed(answer.body)["error"].asString(), "没有可压缩的上下文(该代还没产生对话)");
    // Neither the reset nor the refused compression may leave a file behind for the new epoch.
    EXPECT_FALSE(QvFileInfo(records().contexts().contextFile("chat-ch1-b1-e2")).exists());
    const Json::Value rows = get("/api/admin/chat/context")["rows"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["ctxId"].asString(), "chat-ch1-b1-e1") << "the listing shows the newest chat task's context";
}

// Needs one real turn first, so that there is a context file, a chain row and a task that a
// refused action could damage. The snapshot is taken once that run has ended.
TEST_F(QvChatAdminRoad, ARefusedContextActionChangesNothingOnDisk)
{
    script({streamed({"hi"})});
    ASSERT_FALSE(mention("@helper hello").empty());
    const std::string before = diskState();
    struct Case
    {
        const char* method;
        std::string body;
        const char* token;
        int status;
        std::string error;
    };
    // The action is matched with its case, so "Reset" is refused. Ids that look like paths are
    // treated as unknown channels and repeated in the error, and the disabled b3 gets the same
    // answer as a bot that does not exist.
    const Case cases[] = {
        {"POST", "not json", "admintoken", 400, "请求体必须是 JSON"},
        {"POST", R"({"action":"Reset","channelId":"ch1","userId":"b1"})", "admintoken", 400,
            "action 只支持 reset / compress"},
        {"POST", R"({"channelId":"ch1","userId":"b1"})", "admintoken", 400, "action 只支持 reset / compress"},
        {"POST", R"({"action":["reset"],"channelId":"ch1","userId":"b1"})", "admintoken", 400,
            "参数 action 的类型不对: 应为文本"},
        {"POST", R"({"action":"reset","channelId":"ch1"})", "admintoken", 400, "缺少 channelId / userId"},
        {"POST", R"({"action":"reset","channelId":"ch1","userId":""})", "admintoken", 400, "缺少 channelId / userId"},
        {"POST", R"({"action":"reset","channelId":"../../ctx","userId":"b1"})", "admintoken", 400,
            "没有这个群: ../../ctx"},
        {"POST", R"({"action":"compress","channelId":"ch1/../ch1","userId":"b1"})", "admintoken", 400,
            "没有这个群: ch1/../ch1"},
        {"POST", R"({"action":"reset","channelId":"nope","userId":"b1"})", "admintoken", 400, "没有这个群: nope"},
        {"POST", R"({"action":"compress","channelId":"ch9","userId":"b1"})", "admintoken", 400, "没有这个群: ch9"},
        {"POST", R"({"action":"reset","channelId":"ch1","userId":"b3"})", "admintoken", 400, "未知的 bot: b3"},
        {"POST", R"({"action":"compress","channelId":"ch1","botKey":"nobody"})", "admintoken", 400,
            "未知的 bot: nobody"},
        {"PUT", R"({"action":"reset","channelId":"ch1","userId":"b1"})", "admintoken", 405, ""},
        {"POST", R"({"action":"reset","channelId":"ch1","userId":"b1"})", "membertoken", 403, "需要管理员权限"},
    };
    for (const Case& c : cases) {
        const HttpTestReply answer = call(c.method, "/api/admin/chat/context", c.body, c.token);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.body << " " << c.token;
        if (!c.error.empty()) {
            EXPECT_EQ(parsed(answer.body)["error"].asString(), c.error) << c.body;
        }
    }
    EXPECT_EQ(diskState(), before);
    // The disk alone would not show an epoch raised in the running server, so the server is asked
    // as well.
    EXPECT_EQ(server->chatContextIdFor("ch1", "b1"), "chat-ch1-b1-e1");
}

// Goes from a small group that fits whole, through one with too many members that is cut, to one
// that cannot be made to fit. The first answer serves as the measure for the second.
TEST_F(QvChatAdminRoad, GroupInformationReachesTheAgentWholeOrTrimmedToOnePacket)
{
    const std::string root = server->chatSpaceRoot("ch1");
    const std::string outside = serverDir.file("outside");
    // Builds two ordinary files next to four entries that must not be listed: a hidden folder, a
    // hidden file, a link to a folder and a link to a file, both leading out of the space. The
    // fixed dates make the nested file the newer one, which puts it first.
    ASSERT_EQ(
        serverDir.shell("mkdir -p outside " + qvTestShellQuote(root) + " && echo secret > outside/secret.txt && cd "
            + qvTestShellQuote(root)
            + " && mkdir -p sub/deep .hidden && echo report > report.html && echo b > sub/deep/b.txt"
              " && echo c > .hidden/c.txt && echo d > .d.txt && ln -s "
            + qvTestShellQuote(outside) + " out && ln -s " + qvTestShellQuote(outside + "/secret.txt")
            + " link.txt && touch -d '2026-01-01 10:00' report.html && touch -d '2026-02-01 10:00' sub/deep/b.txt"),
        0);
    std::string error;
    // Written straight to the store, so no bot run starts. The texts are m0 to m59; the deletion
    // below takes m59, and the newest 50 of the remaining 59 are m9 to m58.
    for (int i = 0; i < 60; ++i) {
        QvChatMessage message;
        message.channel_id = "ch1";
        message.user_kind = "user";
        message.user_id = "u2";
        message.user_name = "bob";
        message.text = "m" + std::to_string(i);
        ASSERT_TRUE(store->addMessage(message, error)) << error;
    }
    ASSERT_TRUE(store->deleteMessage("ch1", store->listMessages("ch1", -1, 0, 1).back().id));

    // Stays in scope to the end of the test, so the requests for group information below run under
    // this limit. The connection id is noted now for the comparison at the very end.
    const FrameLimit limit(32768);
    const uint64_t conn = server->hubServer()->connOf("worker-a");
    GroupInfo whole = askGroupInfo("ch1");
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_EQ(toJsonLine(whole.info["members"]),
        R"([{"id":"u2","kind":"user","name":"bob"},{"id":"b1","kind":"bot","name":"helper"},)"
        R"({"id":"b2","kind":"bot","name":"spare"}])");
    EXPECT_EQ(whole.info["channelName"].asString(), "general");
    EXPECT_EQ(whole.info["description"].asString(), "talk here");
    const Json::Value& messages = whole.info["messages"];
    ASSERT_EQ(messages.size(), 50u);
    EXPECT_EQ(messages[0]["text"].asString(), "m9") << "the deleted newest one neither shows nor counts";
    EXPECT_EQ(messages[49]["text"].asString(), "m58");
    EXPECT_EQ(messages[0]["senderKind"].asString() + messages[0]["senderName"].asString(), "userbob");
    const Json::Value& space = whole.info["fileSpace"];
    EXPECT_EQ(space["remoteBase"].asString(), "default/");
    EXPECT_EQ(space["downloadBase"].asString(), "https://chat.example.org/space/ch1/");
    ASSERT_EQ(space["files"].size(), 2u) << toJsonLine(space["files"]) << ": hidden entries and links are left out";
    EXPECT_EQ(space["files"][0]["path"].asString(), "sub/deep/b.txt");
    EXPECT_EQ(space["files"][0]["url"].asString(), "https://chat.example.org/space/ch1/sub/deep/b.txt");
    // echo ends the line, so "b" makes a file of two bytes.
    EXPECT_EQ(space["files"][0]["size"].asInt(), 2);
    EXPECT_EQ(space["files"][1]["path"].asString(), "report.html");
    EXPECT_GT(space["files"][0]["mtime"].asInt64(), space["files"][1]["mtime"].asInt64());

    // Three thousand more members, with names of their own that zlib cannot shrink much.
    ASSERT_EQ(serverDir.shell("sqlite3 data/chat.db \"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "WHERE i < 3000) INSERT INTO users(id, name, role) SELECT 'x' || i || "
                              "lower(hex(randomblob(10))), lower(hex(randomblob(12))), 'member' FROM n; INSERT INTO "
                              "space_members SELECT 'sp1', 'user', id, 10 + rowid FROM users WHERE id LIKE 'x%'\""),
        0);
    const GroupInfo trimmed = askGroupInfo("ch1");
    ASSERT_TRUE(trimmed.ok) << trimmed.error;
    // There are 3003 members, the first three and 3000 more, whose joining times of 10 and up
    // place them behind. How many survive depends on how well the random names compress, so only
    // the bounds are fixed.
    const Json::ArrayIndex kept = trimmed.info["members"].size();
    EXPECT_GT(kept, 3u);
    EXPECT_LT(kept, 3003u);
    // Takes the same number of ids from the table in order of joining, one per line as sqlite
    // prints them, and the loop builds its text in the same shape. A gap or a swap in the kept
    // members would make the two differ.
    const std::string order = sqlite(serverDir.file("data/chat.db"),
        "SELECT user_id FROM space_members WHERE space_id='sp1' ORDER BY added_at LIMIT " + std::to_string(kept));
    std::string listed;
    for (const Json::Value& member : trimmed.info["members"])
        listed += member["id"].asString() + "\n";
    EXPECT_EQ(listed, order) << "the members kept are the first ones";
    EXPECT_EQ(trimmed.info["messages"], whole.info["messages"]) << "the small lists stay whole";
    EXPECT_EQ(trimmed.info["fileSpace"], whole.info["fileSpace"]);

    // The agent's tool gets the same through a bot's turn.
    script({answer("", {{"c1", "group_info", "{}"}}), streamed({"done"})});
    ASSERT_FALSE(mention("@helper who is here?").empty());
    // Two requests make up this turn: the first is answered with the tool call, the second carries
    // the tool's result back to the model.
    ASSERT_EQ(sent().size(), 2u);
    const std::string told = toolResultOf(sent()[1]);
    const size_t count = told.find("成员(");
    ASSERT_NE(count, std::string::npos) << told.substr(0, 300);
    // Starts right at the digits after the opening bracket; stoi reads them and stops at the
    // closing one. A count below 3003 shows that the tool, too, worked on the trimmed list.
    const std::string listedCount = told.substr(count + std::string("成员(").size());
    EXPECT_LT(std::stoi(listedCount), 3003) << told.substr(0, 300);
    EXPECT_NE(listedCount.find("): bob, [bot] helper, [bot] spare, "), std::string::npos) << told.substr(0, 300);
    EXPECT_NE(told.find("https://chat.example.org/space/ch1/sub/deep/b.txt"), std::string::npos) << told;
    EXPECT_EQ(store->listMessages("ch1", -1, 0, 1).back().text, "done");

    // What does not fit even with every list emptied is refused; so are channels without a bot of
    // the agent.
    ASSERT_TRUE(serverDir.save(
        "big.sql", "INSERT INTO channels VALUES('ch3', 'sp1', 'big', '" + noise(150000, 3) + "', 'topic', 3);"));
    // Fed from a file because Linux limits a single command argument to 128 KiB and this statement
    // is longer. The bulk is in the channel's description, which is not a list and so is not
    // shortened by dropping entries.
    ASSERT_EQ(serverDir.shell("sqlite3 data/chat.db < big.sql"), 0);
    // ch2 exists, but its only bot of worker-a is disabled; nope does not exist at all. Both get
    // the same text, so the refusal does not tell the agent which it was.
    const std::pair<const char*, const char*> refusals[] = {
        {"ch3", "群信息超过控制面单包上限"},
        {"ch2", "本 agent 没有 bot 在这个群里, 不能查群信息"},
        {"nope", "本 agent 没有 bot 在这个群里, 不能查群信息"},
    };
    for (const auto& [channel, text] : refusals) {
        const GroupInfo refused = askGroupInfo(channel);
        EXPECT_FALSE(refused.ok) << channel;
        EXPECT_EQ(refused.error, text) << channel;
    }
    EXPECT_EQ(server->hubServer()->connOf("worker-a"), conn) << "the agent's connection was never closed";
}
