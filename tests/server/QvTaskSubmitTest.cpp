#include "QvNet/QvNetPackManager.h"
#include "binary/qvworker/QvHubLink.h"
#include "server/QvAgentAuth.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"
#include "server/QvTaskSubmitPack.h"
#include "tests/binary/qvworker/AgentCliTestSupport.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/server/TaskRoadFixture.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace AgentCliReplies;

} // namespace

TEST_F(QvTaskSubmitRoad, HeldRequestIsAnsweredWithTheResultWhenTheAgentEnds)
{
    script({streamed({"do", "ne"})});
    Json::Value body = submission("hello");
    body["maxRetries"] = 0;
    body["verifyCmd"] = "rm -rf /"; // a web submission carries no verify command
    const HttpTestReply answer = post(body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json::Value task = parsed(answer.body);
    const std::string id = task["id"].asString();
    EXPECT_TRUE(std::regex_match(id, std::regex("t[0-9]{13}-1"))) << id;
    EXPECT_EQ(task["status"]["state"].asString(), "TASK_STATE_COMPLETED") << answer.body;
    EXPECT_NE(answer.body.find("done"), std::string::npos) << "the reply is an artifact";
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(lastUserText(sent()[0]), "hello");
    EXPECT_TRUE(server->waiters().empty());

    const QvAgentTaskRecord* record = records().findTask(id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->agentId, "worker-a") << "the one connected agent was taken";
    EXPECT_EQ(record->submitterId, "u1");
    EXPECT_TRUE(record->verifyCmd.empty());
    EXPECT_GT(record->eventSeq, 1) << "the agent's events reached the record";

    const HttpTestReply listed = curlFetch(url("/api/tasks?limit=abc"), {"-b", "qv_user=admintoken"});
    ASSERT_EQ(listed.status, 200);
    const Json::Value list = parsed(listed.body);
    EXPECT_EQ(list["pageSize"].asInt(), 50);
    EXPECT_EQ(list["totalSize"].asInt(), 1);
    EXPECT_EQ(list["nextPageToken"], Json::Value(""));
    ASSERT_EQ(list["tasks"].size(), 1u);
    EXPECT_EQ(list["tasks"][0]["id"].asString(), id);
    EXPECT_FALSE(list["tasks"][0].isMember("history")) << "the list carries summaries";
    const Json::Value detail = parsed(curlFetch(url("/api/tasks/detail?id=" + id), {"-b", "qv_user=admintoken"}).body);
    EXPECT_EQ(detail["history"].size(), 1u);
    EXPECT_EQ(detail["artifacts"][0]["parts"][0]["text"].asString(), "done");
}

TEST_F(QvTaskSubmitRoad, ReturnImmediatelyAnswers202AndTheTaskStillCompletes)
{
    script({streamed({"later"})});
    Json::Value body = submission("go");
    body["agentId"] = "worker-a";
    body["returnImmediately"] = true;
    const HttpTestReply answer = post(body);
    ASSERT_EQ(answer.status, 202) << answer.body;
    const Json::Value task = parsed(answer.body);
    EXPECT_EQ(task["status"]["state"].asString(), "TASK_STATE_SUBMITTED");
    const std::string id = task["id"].asString();
    EXPECT_TRUE(server->waiters().empty());
    ASSERT_TRUE(pumpUntil([&] {
        const QvAgentTaskRecord* r = records().findTask(id);
        return r && r->state == "TASK_STATE_COMPLETED";
    }));
}

TEST_F(QvTaskSubmitRoad, ContinuationSendsTheContextUnderTheSameId)
{
    script({streamed({"first answer"}), streamed({"second answer"})});
    const HttpTestReply first = post(submission("remember 42"));
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string id = parsed(first.body)["id"].asString();
    Json::Value again = submission("what number?");
    again["taskId"] = id;
    const HttpTestReply second = post(again);
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(parsed(second.body)["id"].asString(), id);
    ASSERT_EQ(sent().size(), 2u);
    const std::string messages = toJsonLine(sent()[1].json()["messages"]);
    EXPECT_NE(messages.find("remember 42"), std::string::npos) << "the history travelled with the task";
    EXPECT_NE(messages.find("first answer"), std::string::npos);
    EXPECT_EQ(lastUserText(sent()[1]), "what number?");
}

TEST_F(QvTaskSubmitRoad, RefusalsComeBeforeAnythingIsRecorded)
{
    struct Case
    {
        std::string body;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"[1]", 400, "body 必须是 JSON 对象"},
        {R"({"message":{"parts":[{"text":""}]},"images":[]})", 400,
            "缺少 message.parts[].text（只发图片时请用 images 字段）"},
        {R"({"message":{"parts":[{"text":"x"}]},"agentId":"nobody"})", 404, "没有在线的 agent: nobody"},
        {R"({"message":{"parts":[{"text":"x"}]},"agentId":["no-such-agent"]})", 400,
            "参数 agentId 的类型不对: 应为文本"},
        {R"({"message":{"parts":[{"text":"x"}]},"taskTimeoutMs":"5000"})", 400,
            "参数 taskTimeoutMs 的类型不对: 应为整数"},
        {R"({"message":{"parts":[{"text":"x"}]},"returnImmediately":"true"})", 400,
            "参数 returnImmediately 的类型不对: 应为布尔值"},
        {R"({"message":{"parts":[{"text":"x"}]},"agentId":"nobody","taskId":"t1-1"})", 404, "要接续的任务不存在: t1-1"},
    };
    for (const Case& c : cases) {
        const HttpTestReply answer = curlFetch(url("/api/tasks"),
            {"-X", "POST", "-b", "qv_user=admintoken", "-H", "Content-Type: application/json", "-d", c.body});
        EXPECT_EQ(answer.status, c.status) << c.body;
        const Json::Value out = parsed(answer.body);
        EXPECT_EQ(out["error"].asString(), c.error) << c.body;
        if (c.error == "没有在线的 agent: nobody") {
            EXPECT_EQ(toJsonLine(out["online"]), R"(["worker-a"])");
        }
    }
    EXPECT_TRUE(records().order().empty());
    EXPECT_TRUE(sent().empty());
}

TEST_F(QvTaskSubmitRoad, LossOfTheAgentAnswersTheHeldClient502)
{
    QvTestLlmReply stalled = streamed({"never"});
    stalled.headDelayMs = 60000;
    script({stalled});
    AsyncCommand run(postCommand(submission("slow work")));
    ASSERT_TRUE(pumpUntil([&] { return !server->waiters().empty() && !sent().empty(); }));
    const std::string id = server->waiters().begin()->first;
    host.reset();
    // The hub drops the silent connection; its clock jumps past the silence limit.
    const QvServerClock system = QvServerClock::system();
    const int64_t later = system.monotonicMs() + 2 * QvAgentCliServer::kSilenceLimitMs;
    server->setClock(QvServerClock{[later] { return later; }, system.wallMs});
    server->maintenanceTick();
    const HttpTestReply answer = qvParseReply(run.wait(40000));
    EXPECT_EQ(answer.status, 502) << answer.body;
    const Json::Value task = parsed(answer.body);
    EXPECT_EQ(task["id"].asString(), id);
    EXPECT_EQ(task["status"]["state"].asString(), "TASK_STATE_UNSPECIFIED");
    EXPECT_TRUE(server->waiters().empty());
}

TEST_F(QvTaskSubmitRoad, AnEndReportedAfterTheServerFailedTheTaskIsNotAnnouncedAgain)
{
    records().recordCreate("t-late", "worker-a", submission("x"), "user", "");
    records().recordFail("t-late", "TASK_STATE_FAILED", "given up");
    std::vector<std::string> announced;
    connect(&server->hubServer()->taskEnd, [&](const std::string& id, const Json::Value&) { announced.push_back(id); });
    Json::Value result(Json::objectValue);
    result["status"] = "success";
    host->hubLink->sendTaskEnd("t-late", result);
    records().recordCreate("t-live", "worker-a", submission("y"), "user", "");
    host->hubLink->sendTaskEnd("t-live", result);
    ASSERT_TRUE(pumpUntil([&] { return !announced.empty(); }));
    EXPECT_EQ(announced, std::vector<std::string>{"t-live"}) << "the late end was not applied, so not announced";
    EXPECT_EQ(records().findTask("t-late")->state, "TASK_STATE_FAILED");
    EXPECT_EQ(records().findTask("t-live")->state, "TASK_STATE_COMPLETED");
}

TEST_F(QvTaskSubmitRoad, CompressOnlyReachesTheAgentWithoutText)
{
    script({streamed({"unused"})});
    Json::Value body(Json::objectValue);
    body["compress_only"] = true;
    const HttpTestReply answer = post(body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(parsed(answer.body)["status"]["state"].asString(), "TASK_STATE_COMPLETED");
    EXPECT_TRUE(sent().empty()) << "a task without history has nothing to compress";
}

TEST_F(QvTaskSubmitRoad, APromptBeyondOneFrameIsRefused413AndFailsTheTask)
{
    // Under the front end's body cap, yet twice the frame once compressed.
    const FrameLimit limit(16384);
    const HttpTestReply answer = post(submission(noise(50000, 1)));
    ASSERT_EQ(answer.status, 413) << answer.body;
    const Json::Value out = parsed(answer.body);
    const std::string id = out["taskId"].asString();
    EXPECT_EQ(out["error"].asString(), "任务 " + id + ": 任务载荷超过控制面单包上限(0MB), 请缩短指令或图片");
    ASSERT_NE(records().findTask(id), nullptr);
    EXPECT_EQ(records().findTask(id)->state, "TASK_STATE_FAILED");
    EXPECT_TRUE(server->waiters().empty());
    EXPECT_TRUE(host->hubOnline()) << "nothing oversize was sent";
}

TEST(QvTaskSubmitPack, HeadBytesNeverEndInsideACharacter)
{
    const std::string text = "a\xC3\xA9"; // a, e acute
    const std::pair<size_t, std::string> cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, text}, {9, text}};
    for (const auto& [n, expected] : cases)
        EXPECT_EQ(headBytesUtf8(text, n), expected) << n;
    EXPECT_EQ(headBytesUtf8("\xC3\xA9", 1), "");
}

TEST(QvTaskSubmitPack, CappingCutsTextsDropsImagesAndKeepsArgumentsJson)
{
    Json::Value entry = parsed(R"({"role":"assistant","content":[{"type":"text","text":"short"},
        {"type":"image_url","image_url":{"url":"data:x"}}]})");
    Json::Value call(Json::objectValue);
    call["function"]["name"] = "write_file";
    call["function"]["arguments"] = R"({"path":"a","content":"é)" + std::string(3000, 'x') + R"("})";
    entry["tool_calls"].append(call);
    Json::Value plain = parsed(R"({"role":"user","content":")" + std::string(3000, 'y') + R"("})");
    capContextMessage(entry, 1024);
    capContextMessage(plain, 1024);
    EXPECT_EQ(entry["content"][0]["text"].asString(), "short");
    EXPECT_EQ(entry["content"][1]["type"].asString(), "text");
    EXPECT_EQ(entry["content"][1]["text"].asString(), "[控制面单包上限, 已省略图片]");
    EXPECT_FALSE(entry["content"][1].isMember("image_url"));
    Json::Value arguments;
    ASSERT_TRUE(parseJsonText(entry["tool_calls"][0]["function"]["arguments"].asString(), arguments));
    EXPECT_TRUE(arguments["truncated"].asBool());
    EXPECT_GT(arguments["bytes"].asInt(), 3000);
    EXPECT_LE(arguments["head"].asString().size(), 1024u);
    EXPECT_EQ(plain["content"].asString(), std::string(1024, 'y') + "\n...[控制面单包上限, 已裁剪]");
    EXPECT_FALSE(entry.isMember("kind")) << "nothing is added to an entry";
}

TEST(QvTaskSubmitPack, FittingDropsTheFewestOldestTurnsThenCapsThenGivesUp)
{
    const FrameLimit limit(65536);
    Json::Value request = parsed(R"({"prompt":"next","use_memory":false})");
    // Turns of a user message and an answer, 12 KB of noise each: about 6 KB once compressed.
    Json::Value context(Json::objectValue);
    for (int turn = 0; turn < 20; ++turn) {
        Json::Value user(Json::objectValue);
        user["role"] = "user";
        user["content"] = noise(6000, turn);
        Json::Value answer(Json::objectValue);
        answer["role"] = "assistant";
        answer["content"] = noise(6000, 100 + turn);
        context["history"].append(user);
        context["history"].append(answer);
    }
    QvHubPackTaskSubmit packet;
    std::string error;
    Json::Value fitted = context;
    ASSERT_TRUE(fitTaskSubmitPack("t1", request, fitted, packet, error)) << error;
    const Json::ArrayIndex dropped = context["history"].size() - fitted["history"].size();
    EXPECT_EQ(dropped % 2, 0u) << "only whole turns go";
    EXPECT_EQ(fitted["history"][0]["role"].asString(), "user");
    // The oracle: one turn fewer dropped does not fit.
    QvHubPackTaskSubmit probe;
    Json::Value more = context;
    Json::Value kept(Json::arrayValue);
    for (Json::ArrayIndex i = dropped - 2; i < context["history"].size(); ++i)
        kept.append(context["history"][i]);
    more["history"] = kept;
    EXPECT_FALSE(buildTaskSubmitPack("t1", request, more, probe));
    EXPECT_TRUE(hubPackSendable(&packet));

    // One huge entry cannot drop turns: capping at 32 KB is enough.
    Json::Value single(Json::objectValue);
    single["history"][0] = parsed(R"({"role":"user","content":")" + noise(200000, 7) + R"("})");
    ASSERT_TRUE(fitTaskSubmitPack("t1", request, single, packet, error)) << error;
    EXPECT_EQ(single["history"][0]["content"].asString().size(),
        32768u + std::string("\n...[控制面单包上限, 已裁剪]").size());

    // Even 1 KB per entry is too much for 200 entries.
    Json::Value many(Json::objectValue);
    for (int i = 0; i < 200; ++i)
        many["history"][i] = parsed(R"({"role":"assistant","content":")" + noise(2000, 300 + i) + R"("})");
    EXPECT_FALSE(fitTaskSubmitPack("t1", request, many, packet, error));
    EXPECT_EQ(error, "任务载荷超过控制面单包上限(0MB), 请新建会话或缩短指令/图片");
}

TEST_F(QvTaskSubmitRoad, AHeldTaskOutlivesTheRecordWindowAndAnEvictedTasksEndStillAnswers)
{
    QvTestLlmReply stalled = streamed({"never"});
    stalled.headDelayMs = 60000;
    script({stalled, stalled});
    Json::Value result(Json::objectValue);
    result["status"] = "success";
    result["agent_reply"] = "kept";

    AsyncCommand held(postCommand(submission("keep me")));
    ASSERT_TRUE(pumpUntil([&] { return server->waiters().size() == 1 && sent().size() == 1; }));
    const std::string id = server->waiters().begin()->first;
    // 500 stored records take a while on a loaded machine: the loop turns between them, so the
    // agent's heartbeats still come through.
    const auto fill = [&](const std::string& prefix) {
        for (int i = 0; i < 500; ++i) {
            records().recordCreate(prefix + std::to_string(i), "worker-a", submission("x"), "user", "");
            qvApp->processEvents();
        }
    };
    fill("fill");
    ASSERT_TRUE(records().findTask(id)) << "a task with a waiting client is not evicted";
    EXPECT_FALSE(records().findTask("fill0")) << "the oldest record without a client went in its place";
    EXPECT_EQ(records().order().size(), 500u);
    host->hubLink->sendTaskEnd(id, result);
    const HttpTestReply answer = qvParseReply(held.wait(40000));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(parsed(answer.body)["status"]["state"].asString(), "TASK_STATE_COMPLETED");
    EXPECT_EQ(parsed(answer.body)["artifacts"][0]["parts"][0]["text"].asString(), "kept");

    // Evicted all the same (no hold is known): the end still answers the client and ends the stream.
    records().taskHeld = nullptr;
    AsyncCommand second(postCommand(submission("evicted")));
    ASSERT_TRUE(pumpUntil([&] { return server->waiters().size() == 1; }));
    const std::string gone = server->waiters().begin()->first;
    AsyncCommand stream("curl -s -i -N --raw --max-time 40 -b qv_user=admintoken "
        + qvTestShellQuote(url("/api/tasks/subscribe?id=" + gone)));
    ASSERT_TRUE(pumpUntil([&] { return server->openTaskStreams().count(gone) != 0; }));
    fill("more");
    ASSERT_FALSE(records().findTask(gone));
    host->hubLink->sendTaskEnd(gone, result);
    EXPECT_EQ(qvParseReply(second.wait(40000)).status, 200);
    EXPECT_TRUE(decodeChunks(stream.wait(40000)).ended);
    EXPECT_TRUE(server->waiters().empty());
    EXPECT_TRUE(server->openTaskStreams().empty());
}

TEST_F(QvTaskSubmitRoad, ATaskBodyMayFillOneHubPacketAndEveryApiRouteAnswersALongerBodyInJson)
{
    script({streamed({"read it"})});
    // 70,000 characters: beyond the 64 KiB of the other routes.
    const HttpTestReply taken = post(submission(std::string(70000, 'x')));
    ASSERT_EQ(taken.status, 200) << taken.body;
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(lastUserText(sent()[0]), std::string(70000, 'x'));

    // Sent as curl sends a large body, asking first: a body sent whole could still be on its way
    // when the connection closes after the answer, and take the answer with it.
    ASSERT_TRUE(serverDir.save("huge.json", toJsonLine(submission(std::string(QvNetPackManager::s_maxPackSize, 'y')))));
    const HttpTestReply refused = curlFetch(url("/api/tasks"),
        {"-b", "qv_user=admintoken", "-H", "Content-Type: application/json", "-H", "Expect: 100-continue",
            "--data-binary", "@" + serverDir.file("huge.json")});
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(parsed(refused.body)["error"].asString(), "请求体超过控制面单包上限(10MB), 请缩短指令或图片");
    ASSERT_TRUE(serverDir.save("long.json", R"({"channelId":"ch1","text":")" + std::string(70000, 'z') + "\"}"));
    for (const char* path : {"/api/messages", "/api/auth/login", "/api/tasks/cancel"}) {
        const HttpTestReply other = curlFetch(url(path),
            {"-b", "qv_user=admintoken", "-H", "Content-Type: application/json", "-H", "Expect:", "--data-binary",
                "@" + serverDir.file("long.json")});
        EXPECT_EQ(other.status, 413) << path;
        EXPECT_EQ(other.header("content-type"), "application/json; charset=utf-8") << path;
        EXPECT_EQ(parsed(other.body)["error"].asString(), "请求体太大(上限 64 KB)") << path;
    }
    EXPECT_EQ(records().order().size(), 1u);
}

TEST_F(QvTaskSubmitRoad, AReplyOfSeveralMegabytesKeepsItsReplyArtifact)
{
    // Well past the 1 MiB that end results were once cut at, within the model answer's 4 MiB cap.
    const std::string big = noise(3900000, 7);
    std::vector<std::string> pieces;
    for (size_t at = 0; at < big.size(); at += 100000)
        pieces.push_back(big.substr(at, 100000));
    script({streamed(pieces)});
    const HttpTestReply answer = post(submission("write a lot"));
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    const Json::Value task = parsed(answer.body);
    EXPECT_EQ(task["status"]["state"].asString(), "TASK_STATE_COMPLETED");
    ASSERT_EQ(task["artifacts"].size(), 1u);
    EXPECT_EQ(task["artifacts"][0]["artifactId"].asString(), "reply");
    EXPECT_TRUE(task["artifacts"][0]["parts"][0]["text"].asString() == big) << "the whole reply";
}

TEST_F(QvTaskSubmitRoad, AContinuationIsRefusedWhileTheSubmitterStillWaits)
{
    QvTestLlmReply stalled = streamed({"never"});
    stalled.headDelayMs = 60000;
    script({stalled});
    AsyncCommand held(postCommand(submission("slow")));
    ASSERT_TRUE(pumpUntil([&] { return server->waiters().size() == 1 && sent().size() == 1; }));
    const std::string id = server->waiters().begin()->first;
    // Failed on the server while its client still waits for the end.
    records().recordFail(id, "TASK_STATE_FAILED", "given up");
    Json::Value again = submission("more");
    again["taskId"] = id;
    again["returnImmediately"] = true;
    const HttpTestReply refused = post(again);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(parsed(refused.body)["error"].asString(), "任务 " + id + " 还在执行, 不能接着说");
    EXPECT_EQ(sent().size(), 1u);
    // The client is answered at last, when the agent falls silent.
    host.reset();
    const QvServerClock system = QvServerClock::system();
    const int64_t later = system.monotonicMs() + 2 * QvAgentCliServer::kSilenceLimitMs;
    server->setClock(QvServerClock{[later] { return later; }, system.wallMs});
    server->maintenanceTick();
    EXPECT_EQ(qvParseReply(held.wait(40000)).status, 502);
}

TEST_F(QvTaskSubmitRoad, TheListShowsAtMostFiveHundredTasks)
{
    for (int i = 0; i < 501; ++i)
        records().recordCreate("t" + std::to_string(i), "worker-a", submission("x"), "user", "");
    const std::pair<const char*, int> limits[] = {{"500", 500}, {"501", 50}, {"0", 50}, {"1", 1}};
    for (const auto& [limit, size] : limits) {
        const HttpTestReply listed =
            curlFetch(url(std::string("/api/tasks?limit=") + limit), {"-b", "qv_user=admintoken"});
        ASSERT_EQ(listed.status, 200) << limit;
        const Json::Value list = parsed(listed.body);
        EXPECT_EQ(list["pageSize"].asInt(), size) << limit;
        EXPECT_EQ(list["tasks"].size(), Json::ArrayIndex(size)) << limit;
        EXPECT_EQ(list["totalSize"].asInt(), 500) << limit;
    }
}
