/*
 * Presses stop and steer on running chat bots through the HTTP endpoint, or lets maintenance ticks
 * act on them, and checks what reaches the agent, the channel and the run's entry in
 * chatRunsInFlight. Tests typically start a run with a mention, wait for its submit packet at the
 * scripted peer, then interrupt it, end it or move the clock. Time passes only when a test adds to
 * wall or mono, and the limits take effect at the next maintenanceTick. Peer events arrive
 * asynchronously, so state that depends on them is awaited with pumpUntil. To show that a packet
 * was not sent, tests provoke a later packet first and count afterwards.
 */
#include "tests/common/QvTestLogSink.h"
#include "tests/server/ChatBotWorkFixture.h"

namespace {

using namespace AgentCliReplies;

class QvChatBotStop : public ChatBotWorkFixture
{
protected:
    // Posts as bob unless a test names another token; the body is passed as raw text so that
    // malformed JSON can be sent too.
    HttpTestReply interrupt(const std::string& body, const std::string& token = "bobtoken")
    {
        return post("/api/chat/bots/interrupt", body, token);
    }
    std::string lastText(const std::string& channel)
    {
        const std::vector<QvChatMessage> list = messages(channel);
        // An empty channel gives an empty string, so a missing message shows up as a failed
        // comparison instead of calling back() on an empty list.
        return list.empty() ? std::string() : list.back().text;
    }
};

// Runs the same helpers with a turn limit of 60000 ms, the number that the clock steps of its
// tests are built around.
class QvChatTurnTimeout : public QvChatBotStop
{
protected:
    // Set in the constructor because gtest runs it before SetUp, so the limit is already in place
    // when SetUp begins.
    QvChatTurnTimeout() { turnTimeoutMs = 60000; }
};

} // namespace

TEST_F(QvChatBotStop, RefusalsAnswerTheirStatusAndOnlyARunOfThatChannelIsReached)
{
    const std::string taskId = mention("ch1", "b3", "@writer draft");
    ASSERT_FALSE(taskId.empty());
    // The run must have reached the peer before the refusals, otherwise the zero packet counts at
    // the end would say little.
    ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, 0).empty());
    struct Case
    {
        std::string body;
        const char* token;
        int status;
        const char* error;
    };
    // The rows follow the order of the checks: readable JSON, both ids, membership of the channel,
    // then a run to reach. The only run is b3's in ch1, so b3 asked for through ch3 gives 404.
    // When both keys are present userId wins over botKey: b1 with b3 answers for helper, although
    // b3 is running. An id without a known bot is shown as it was sent.
    const Case cases[] = {
        {"not json", "bobtoken", 400, "请求体必须是 JSON"},
        {R"({"channelId":"ch1"})", "bobtoken", 400, "需要 channelId + userId"},
        {R"({"userId":"b3"})", "bobtoken", 400, "需要 channelId + userId"},
        {R"({"channelId":"ch1","userId":"b3"})", "cattoken", 403, "不在这个群里"},
        {R"({"channelId":"ch9","userId":"b3"})", "bobtoken", 403, "不在这个群里"},
        {R"({"channelId":"ch1","userId":"b1"})", "bobtoken", 404, "「helper」当前没有在干活"},
        {R"({"channelId":"ch3","botKey":"b3","mode":"steer"})", "bobtoken", 404, "「writer」当前没有在干活"},
        {R"({"channelId":"ch1","userId":"b1","botKey":"b3"})", "bobtoken", 404, "「helper」当前没有在干活"},
        {R"({"channelId":"ch1","userId":"nobody"})", "bobtoken", 404, "「nobody」当前没有在干活"},
    };
    for (const Case& c : cases) {
        const HttpTestReply answer = interrupt(c.body, c.token);
        EXPECT_EQ(answer.status, c.status) << c.body << " " << c.token;
        const Json::Value body = parsedJson(answer.body);
        EXPECT_EQ(body["error"].asString(), c.error) << c.body;
        if (c.status == 404) {
            // A refusal for want of a run echoes the mode, and a body without one counts as stop.
            EXPECT_EQ(body["mode"].asString(), c.body.find("steer") != std::string::npos ? "steer" : "stop");
        }
    }
    const HttpTestReply got = curlFetch(url("/api/chat/bots/interrupt"), {"-b", "qv_user=bobtoken"});
    EXPECT_EQ(got.status, 405);
    EXPECT_EQ(got.header("allow"), "POST");
    // Without a cookie the answer is 401 although the empty object would also fail the id check,
    // so the sign-in is checked before the body.
    EXPECT_EQ(curlFetch(url("/api/chat/bots/interrupt"), {"-X", "POST", "--data", "{}"}).status, 401);
    // The one message is the mention that started the run.
    EXPECT_EQ(messages("ch1").size(), 1u) << "no refusal posted anything";
    EXPECT_EQ(packetCount(QvHubPackTaskCancel::Type) + packetCount(QvHubPackTaskInterrupt::Type), 0u);
    EXPECT_EQ(server->chatRunsInFlight().count(taskId), 1u);
}

TEST_F(QvChatBotStop, SteeringReachesTheAgentAndStoppingCancelsOnceAndEndsTheRun)
{
    auto bob = openEventStream(server->httpListenPort(), "/api/events", "bobtoken");
    // Waiting for the greeting makes sure the stream is connected before the stop, whose typing
    // event is looked for in it further down.
    ASSERT_TRUE(streamHolds(*bob, "event: hello"));
    const std::string taskId = mention("ch1", "b3", "@writer draft");
    ASSERT_FALSE(taskId.empty());
    ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, 0).empty());
    Json::Value partial;
    // This partial text is what gets posted when the run is later finished without an end from the
    // agent.
    partial["text"] = "half a draft";
    peerEvent(taskId, "reply", partial);
    ASSERT_TRUE(pumpUntil([&] { return server->chatRunsInFlight().at(taskId).replyText == "half a draft"; }));

    // Here the bot is named by botKey, and no text is given, so the agent receives the default
    // instruction as the reason.
    HttpTestReply answer = interrupt(R"({"channelId":"ch1","botKey":"b3","mode":"steer"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(parsedJson(answer.body), parsedJson(R"({"ok":true,"mode":"steer"})"));
    QvHubPackTaskInterrupt steer = decoded<QvHubPackTaskInterrupt>(QvHubPackTaskInterrupt::Type, 0);
    EXPECT_EQ(steer.taskId, taskId);
    EXPECT_EQ(steer.reason,
        "【打断】用户要求停止当前任务：不要继续调用工具，直接简要说明已完成的部分、未完成的部分和当前状态。");
    EXPECT_EQ(lastText("ch1"), "bob 打断了「writer」的执行（已停机，正在收尾）");
    EXPECT_EQ(messages("ch1").back().user_kind, "system");
    EXPECT_FALSE(server->chatRunsInFlight().at(taskId).stopped) << "a steered task goes on";

    // A text in the body replaces the default reason. The line in the channel stays the same apart
    // from the name of whoever pressed.
    answer = interrupt(R"({"channelId":"ch1","userId":"b3","mode":"steer","text":"focus on the ending"})", "anntoken");
    ASSERT_EQ(answer.status, 200) << "an administrator reaches every space: " << answer.body;
    EXPECT_EQ(decoded<QvHubPackTaskInterrupt>(QvHubPackTaskInterrupt::Type, 1).reason, "focus on the ending");
    EXPECT_EQ(lastText("ch1"), "ann 打断了「writer」的执行（已停机，正在收尾）");

    // A mode other than steer acts as a stop and is echoed as sent: halt cancels the task, and its
    // text goes nowhere. A user without a name appears in the channel as 有人.
    answer = interrupt(R"({"channelId":"ch1","userId":"b3","mode":"halt","text":"ignored"})", "nonametoken");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(parsedJson(answer.body), parsedJson(R"({"ok":true,"mode":"halt"})"));
    EXPECT_EQ(decoded<QvHubPackTaskCancel>(QvHubPackTaskCancel::Type, 0).taskId, taskId);
    EXPECT_EQ(lastText("ch1"), "有人 停止了「writer」的执行");
    EXPECT_TRUE(server->chatRunsInFlight().at(taskId).stopped);
    // The wall clock stands still until the test moves it, so an exact comparison works; the 15 s
    // wait below starts from this moment.
    EXPECT_EQ(server->chatRunsInFlight().at(taskId).stoppedAt, wall.load());
    EXPECT_TRUE(streamHolds(*bob, R"("botName":"writer","channelId":"ch1","on":false,"userId":"b3")"))
        << "typing goes off";

    // Repeating the stop is accepted and posts its line again, but must not cancel the task twice.
    ASSERT_EQ(interrupt(R"({"channelId":"ch1","userId":"b3"})").status, 200);
    EXPECT_EQ(lastText("ch1"), "bob 停止了「writer」的执行");
    // A steer after both stops: its packet comes after any second cancel would have.
    ASSERT_EQ(interrupt(R"({"channelId":"ch1","userId":"b3","mode":"steer"})").status, 200);
    ASSERT_FALSE(packet(QvHubPackTaskInterrupt::Type, 2).empty());
    EXPECT_EQ(packetCount(QvHubPackTaskCancel::Type), 1u) << "a repeated stop sends no second cancel";

    // The agent never answers: the tick finishes the run once the stop is older than 15 s.
    QvTestLogSink log;
    // The limit is exclusive: at stoppedAt + 15000 the run is still there, at stoppedAt + 15001
    // the tick removes it and posts what it had gathered.
    wall += 15000;
    server->maintenanceTick();
    EXPECT_EQ(server->chatRunsInFlight().count(taskId), 1u);
    wall += 1;
    server->maintenanceTick();
    EXPECT_EQ(server->chatRunsInFlight().count(taskId), 0u);
    EXPECT_TRUE(log.holds("停止执行超时收尾:" + taskId));
    // The forced end posts the partial text under the bot's own id, marked as interrupted.
    const QvChatMessage reply = messages("ch1").back();
    EXPECT_EQ(reply.text, "half a draft");
    EXPECT_EQ(reply.user_id, "b3");
    EXPECT_EQ(reply.status, "interrupted");
    const size_t posted = messages("ch1").size();

    // The late end of the task finished early is swallowed while its mark lasts.
    peerEnd(taskId, "cancelled");
    // The record turning canceled shows that the late end has been handled; counting messages
    // before that could pass too early.
    ASSERT_TRUE(pumpUntil([&] { return records().findTask(taskId)->state == "TASK_STATE_CANCELED"; }));
    EXPECT_EQ(messages("ch1").size(), posted);
}

TEST_F(QvChatBotStop, AStopWithoutTheAgentIsKeptAndASteerIsRefused)
{
    const std::string taskId = mention("ch1", "b3", "@writer draft");
    ASSERT_FALSE(taskId.empty());
    ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, 0).empty());
    // Without its record the run outlives its agent, which leaves now.
    ASSERT_TRUE(records().deleteTask(taskId));
    peer->command("close");
    ASSERT_TRUE(pumpUntil([&] { return peerConn() == 0; }));
    ASSERT_EQ(server->chatRunsInFlight().count(taskId), 1u);
    const size_t before = messages("ch1").size();

    // Steering needs a connected agent to take the message, so it answers 503 and posts nothing to
    // the channel.
    HttpTestReply answer = interrupt(R"({"channelId":"ch1","userId":"b3","mode":"steer"})");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(
        parsedJson(answer.body), parsedJson(R"({"error":"「writer」所属的 cli 不在线, 插不进去","mode":"steer"})"));
    EXPECT_EQ(messages("ch1").size(), before);

    // Stopping needs no connection: the run is marked as stopped and the channel is told, even
    // though no agent can receive a cancel.
    answer = interrupt(R"({"channelId":"ch1","userId":"b3"})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(messages("ch1").back().text, "bob 停止了「writer」的执行");
    EXPECT_TRUE(server->chatRunsInFlight().at(taskId).stopped);
}

// The posted reply holds each round's text as a paragraph of its own: after a tool call, and after
// a text an interrupt or an error cut off, which says it was cut. A stop's cancel adds no mark.
TEST_F(QvChatBotStop, TheRoundsOfAReplyArePostedAsParagraphsAndACutTextIsMarked)
{
    const std::string taskId = mention("ch1", "b3", "@writer draft");
    ASSERT_FALSE(taskId.empty());
    const auto text = [](const std::string& words) {
        Json::Value data;
        data["text"] = words;
        return data;
    };
    Json::Value call;
    call["name"] = "get_datetime";
    Json::Value error;
    error["canceled"] = false;
    Json::Value canceled;
    canceled["canceled"] = true;
    // From a peer: a flag of another type is no stop, and reading it throws nothing.
    Json::Value oddFlag;
    oddFlag["canceled"] = "yes";
    peerEvent(taskId, "reply", text("Let me use a tool."));
    peerEvent(taskId, "tool_call", call);
    peerEvent(taskId, "tool_result", call);
    peerEvent(taskId, "reply", text("**Done.** slow0 "));
    peerEvent(taskId, "reply", text("slow1"));
    // The words of this event are the steering text and not part of the reply, so they must not
    // appear in the expected result.
    peerEvent(taskId, "interrupted", text("steer"));
    peerEvent(taskId, "reply", text("## Mock answer"));
    peerEvent(taskId, "error", error);
    // Two errors in a row with no text between them leave a single mark: the expected reply has
    // one cut between the mock answer and "again".
    peerEvent(taskId, "error", oddFlag);
    peerEvent(taskId, "reply", text("again"));
    // A real boolean true means the end came from a stop, so "again" stays the last word, without
    // a mark.
    peerEvent(taskId, "error", canceled);
    const std::string cut = "……\n\n（以上输出在此中断）\n\n";
    // Traced: the tool call puts a blank line after the first text, and its result adds no more.
    // The two slow pieces join directly because nothing came between them. The interrupt and the
    // first error each append the cut, which already ends in a blank line for the next round.
    const std::string expected = "Let me use a tool.\n\n**Done.** slow0 slow1" + cut + "## Mock answer" + cut + "again";
    ASSERT_TRUE(pumpUntil([&] { return server->chatRunsInFlight().at(taskId).replyText == expected; }))
        << server->chatRunsInFlight().at(taskId).replyText;
    // The end carries no text of its own, so what is posted is the text gathered from the events.
    peerEnd(taskId, "success");
    ASSERT_TRUE(runsEnded());
    EXPECT_EQ(lastText("ch1"), expected);
}

TEST_F(QvChatBotStop, StoppingTheAgentHostsTurnEndsItWithThePartialReplyMarked)
{
    QvTestLlmReply hanging = QvTestLlmReply::sse({QvTestLlmReply::textDelta("thinking it over")});
    // The model sends one piece of text and then never finishes, which keeps the turn open until
    // the stop arrives.
    hanging.end = "hang";
    script({hanging});
    const std::string taskId = mention("ch1", "b1", "@helper think");
    ASSERT_FALSE(taskId.empty());
    ASSERT_TRUE(pumpUntil([&] { return server->chatRunsInFlight().at(taskId).replyText == "thinking it over"; }));
    const HttpTestReply answer = interrupt(R"({"channelId":"ch1","userId":"b1"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_TRUE(runsEnded()) << "the agent host cancels the task and reports its end";
    EXPECT_EQ(records().findTask(taskId)->state, "TASK_STATE_CANCELED");
    const std::vector<QvChatMessage> list = messages("ch1");
    // The three are the mention, the stop line and the partial reply, in that order: the stop is
    // announced before the run ends.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].text, "bob 停止了「helper」的执行");
    EXPECT_EQ(list[2].text, "thinking it over");
    EXPECT_EQ(list[2].status, "interrupted");
    EXPECT_FALSE(server->chatBotStatesOf("sp1", {"b1"}).at(0)["busy"].asBool());
}

TEST_F(QvChatTurnTimeout, AChatTurnRunningTooLongIsAskedOnceToSumUp)
{
    const std::string chatTask = mention("ch1", "b3", "@writer long job");
    ASSERT_FALSE(chatTask.empty());
    // A second task for the same agent, submitted with origin user instead of chat; it grows just
    // as old but must not be asked to sum up.
    Json::Value user;
    user["agentId"] = "peer-b";
    user["message"]["parts"][0]["text"] = "a user's task";
    Json::Value out;
    std::string error;
    ASSERT_EQ(server->submitTask(user, nullptr, out, error, "user", "", ""), 202) << error;
    ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, 1).empty());

    // The ticks fall at 59999 ms and 60000 ms of age; the run has to be asked by the second one,
    // so reaching the limit is enough.
    wall += 59999;
    server->maintenanceTick();
    wall += 1;
    server->maintenanceTick();
    const QvHubPackTaskInterrupt asked = decoded<QvHubPackTaskInterrupt>(QvHubPackTaskInterrupt::Type, 0);
    EXPECT_EQ(asked.taskId, chatTask);
    EXPECT_EQ(
        asked.reason, "执行时间过长，是否遇到困难？请简单总结当前任务状态、遇到的困难以及下一步计划，不要调用工具。");
    // The size counts bytes: 46 characters of three UTF-8 bytes each make 138, which catches a
    // text damaged by its encoding or cut short.
    EXPECT_EQ(asked.reason.size(), 138u);
    // Each step is another full limit, so a run that was not remembered as asked would be
    // interrupted three more times.
    for (int tick = 0; tick < 3; ++tick) {
        wall += 60000;
        server->maintenanceTick();
    }
    // A stop's cancel comes after any further interrupt would have.
    ASSERT_EQ(post("/api/chat/bots/interrupt", R"({"channelId":"ch1","userId":"b3"})", "bobtoken").status, 200);
    ASSERT_FALSE(packet(QvHubPackTaskCancel::Type, 0).empty());
    EXPECT_EQ(packetCount(QvHubPackTaskInterrupt::Type), 1u) << "once per task; a user's task never";
}

TEST_F(QvChatTurnTimeout, TheReplyOfATimedOutTurnCarriesTheMark)
{
    const std::string chatTask = mention("ch1", "b3", "@writer long job");
    ASSERT_FALSE(chatTask.empty());
    wall += 60000;
    server->maintenanceTick();
    // The request must have gone out before the agent ends the task, since the mark on the reply
    // depends on the timeout coming first.
    ASSERT_FALSE(packet(QvHubPackTaskInterrupt::Type, 0).empty());
    peerEnd(chatTask, "success", "here is where I am");
    ASSERT_TRUE(runsEnded());
    EXPECT_EQ(messages("ch1").back().text, "here is where I am");
    // The task ends as a success, yet the reply keeps the timeout status.
    EXPECT_EQ(messages("ch1").back().status, "timeout");
}

TEST_F(QvChatBotStop, ARunLostInARestartPostsItsLateReplyOrSaysItWasInterrupted)
{
    const std::string late = mention("ch1", "b3", "@writer one");
    const std::string lost = mention("ch3", "b9", "@late two");
    ASSERT_FALSE(late.empty());
    ASSERT_FALSE(lost.empty());
    ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, 1).empty());
    // The wrapper is needed because a fatal assertion inside the helper returns only from the
    // helper; without it the test would run on against a half-started server.
    ASSERT_NO_FATAL_FAILURE(restartServer());

    // Both tasks wait for their agent's result; the channels say nothing yet.
    for (const std::string& taskId : {late, lost}) {
        EXPECT_TRUE(qvTaskStateActive(records().findTask(taskId)->state)) << records().findTask(taskId)->state;
        // The interrupted flag sits beside a state that is still active: the restart alone does
        // not end the task, it leaves the result open.
        EXPECT_TRUE(records().findTask(taskId)->interrupted);
    }
    EXPECT_EQ(messages("ch1").size(), 1u);
    EXPECT_EQ(messages("ch3").size(), 1u);
    EXPECT_EQ(server->hubServer()->running().count(lost), 1u) << "watched like a running task";

    // The agent that kept the end of one of them reports it now.
    peerEnd(late, "success", "late answer", true);
    ASSERT_TRUE(pumpUntil([&] { return messages("ch1").size() == 2u; }));
    EXPECT_EQ(messages("ch1").back().text, "late answer");
    EXPECT_EQ(messages("ch1").back().task_id, late);
    const QvAgentTaskRecord* record = records().findTask(late);
    EXPECT_EQ(record->state, "TASK_STATE_COMPLETED");
    ASSERT_EQ(record->artifacts.size(), 1u);
    EXPECT_NE(toJsonLine(record->artifacts[0]).find("late answer"), std::string::npos);
    // Reading the database file shows that the late result was stored, not just changed in the
    // record in memory.
    EXPECT_EQ(sqlite(serverConfig.dataDir + "/tasks.db", "SELECT state FROM tasks WHERE task_id='" + late + "';"),
        "TASK_STATE_COMPLETED\n");
    EXPECT_EQ(messages("ch3").size(), 1u);

    // A beat saying the agent runs nothing: the other one is lost, and its channel says what to do.
    peer->command(R"(fields 1103 [["b",0],["i",0],["s",""],["s","[]"]])");
    ASSERT_TRUE(pumpUntil([&] { return messages("ch3").size() == 2u; }));
    EXPECT_EQ(messages("ch3").back().text, "（服务重启打断了这次执行，没有拿到结果。请重新 @late 一次）");
    EXPECT_EQ(messages("ch3").back().user_id, "b9");
    EXPECT_EQ(messages("ch3").back().task_id, lost);
    // A run lost to the restart ends as canceled with its own error text, not as failed.
    EXPECT_EQ(records().findTask(lost)->state, "TASK_STATE_CANCELED");
    EXPECT_EQ(records().findTask(lost)->error, QvAgentTaskRecords::kRestartLostError);
    EXPECT_EQ(sqlite(serverConfig.dataDir + "/tasks.db", "SELECT state FROM tasks WHERE task_id='" + lost + "';"),
        "TASK_STATE_CANCELED\n");
    EXPECT_EQ(server->hubServer()->running().count(lost), 0u);
    EXPECT_EQ(messages("ch1").size(), 2u) << "the task that ended is not touched";
}

// Covers two more ways to lose such a task: its agent disconnects, or stays connected and silent.
// Both lead to the same message and the canceled state.
TEST_F(QvChatBotStop, ATaskARestartInterruptedIsLostWithItsAgentOrItsSilence)
{
    const std::string gone = mention("ch1", "b3", "@writer one");
    ASSERT_FALSE(gone.empty());
    ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, 0).empty());
    ASSERT_NO_FATAL_FAILURE(restartServer());
    // The agent leaves without its end: the run was interrupted, not failed.
    peer.reset();
    ASSERT_TRUE(pumpUntil([&] { return messages("ch1").size() == 2u; }));
    EXPECT_EQ(messages("ch1").back().text, "（服务重启打断了这次执行，没有拿到结果。请重新 @writer 一次）");
    EXPECT_EQ(records().findTask(gone)->state, "TASK_STATE_CANCELED");

    ASSERT_NO_FATAL_FAILURE(restartServer());
    const std::string silent = mention("ch3", "b9", "@late two");
    ASSERT_FALSE(silent.empty());
    ASSERT_NO_FATAL_FAILURE(restartServer());
    // The agent came back but never speaks of the task: it is lost once the watch's limit passed.
    mono += QvAgentCliServer::kTaskIdleLimitMs + 1;
    server->maintenanceTick();
    ASSERT_TRUE(pumpUntil([&] { return messages("ch3").size() == 2u; }));
    EXPECT_EQ(messages("ch3").back().text, "（服务重启打断了这次执行，没有拿到结果。请重新 @late 一次）");
    EXPECT_EQ(records().findTask(silent)->state, "TASK_STATE_CANCELED");
    EXPECT_TRUE(server->chatHealth().empty()) << "an interrupted bot is not failed";
}
