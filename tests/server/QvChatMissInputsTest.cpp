/*
 * Covers text meant for a running task that its agent could not take in and handed back as a miss.
 * The server queues such text per task and, when the task ends, submits it as a further turn of
 * the same task, one entry for each end. The later tests cover the neighbouring paths: a mention
 * sent into a live task, and a plain continuation whose prompt gains the unseen chat messages. The
 * tests play the agent, so each turn lasts until peerEnd or a recorded failure closes it.
 */
#include "tests/common/QvTestLogSink.h"
#include "tests/server/ChatBotWorkFixture.h"

namespace {

class QvChatMissInputs : public ChatBotWorkFixture
{
protected:
    // Sends the packet as the peer's agent would, over its connection, so the server handles it
    // later; callers have to pump before they look at missedInputs().
    void miss(const std::string& taskId, const std::string& text)
    {
        fields(QvHubPackTaskInputMiss::Type, {taskId, text});
    }
    // The index-th submission to the peer: its task id and whether its body holds the text.
    bool submittedWith(size_t index, const std::string& taskId, const std::string& text)
    {
        // rfind with position 0 tests for a prefix: the task id and a space. The text is searched
        // in its JSON-escaped form, since quotes or line breaks in it would not match the body
        // otherwise.
        const std::string body = submittedBody(index);
        return body.rfind(taskId + " ", 0) == 0 && body.find(inJsonText(text)) != std::string::npos;
    }
};

} // namespace

TEST_F(QvChatMissInputs, MissesOfARunningTaskWaitForItsEndAndGoOutOneByOne)
{
    const std::string taskId = mention("ch1", "b3", "@writer go");
    ASSERT_FALSE(taskId.empty());
    ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, 0).empty());
    miss(taskId, "first missed");
    miss(taskId, "second missed");
    // The queue must hold both entries before the task ends, or the end would find only one to
    // send.
    ASSERT_TRUE(pumpUntil(
        [&] { return server->missedInputs().count(taskId) && server->missedInputs().at(taskId).size() == 2; }));
    EXPECT_EQ(packetCount(QvHubPackTaskSubmit::Type), 1u) << "nothing goes out while the task runs";

    QvTestLogSink log;
    // Its ends carry the reply as the real agent's do: the record gains one reply per turn.
    peerEnd(taskId, "success", "the first answer", true);
    ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, 1).empty());
    EXPECT_TRUE(submittedWith(1, taskId, "first missed")) << submittedBody(1);
    ASSERT_EQ(server->missedInputs().count(taskId), 1u);
    // One end tries both entries. The first is submitted and makes the task active, so the second
    // is refused and has to stay queued, not be lost.
    EXPECT_EQ(server->missedInputs().at(taskId), std::vector<std::string>{"second missed"})
        << "refused while the first made the task busy, it waits for the next end";
    EXPECT_TRUE(log.holds("插队消息补提交失败(" + taskId + "): 任务 " + taskId + " 还在执行, 不能接着说"));
    // The continued turn keeps the submitter and the context of the mention that began the task.
    EXPECT_EQ(records().findTask(taskId)->submitterId, "u2");
    EXPECT_EQ(records().findTask(taskId)->contextId, "chat-ch1-b3-e1");

    peerEnd(taskId, "success", "the second answer", true);
    ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, 2).empty());
    EXPECT_EQ(messages("ch1").back().text, "the second answer");
    EXPECT_TRUE(submittedWith(2, taskId, "second missed")) << submittedBody(2);
    // The last entry takes the task's key out of the map too; no empty list remains.
    EXPECT_EQ(server->missedInputs().count(taskId), 0u);

    peerEnd(taskId, "success", "the third answer", true);
    ASSERT_TRUE(pumpUntil([&] { return !qvTaskStateActive(records().findTask(taskId)->state); }));
    EXPECT_EQ(messages("ch1").back().text, "the third answer") << "each continuation's reply is posted";
    // The task has ended and left the running set: a miss now goes out at once.
    miss(taskId, "late miss");
    ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, 3).empty());
    EXPECT_TRUE(submittedWith(3, taskId, "late miss")) << submittedBody(3);
    EXPECT_EQ(server->missedInputs().count(taskId), 0u);
}

TEST_F(QvChatMissInputs, AHubSideFailureFlushesTheQueueAndTheBotNameComesFromTheBillingKey)
{
    const std::string taskId = mention("ch1", "b3", "@writer go");
    ASSERT_FALSE(taskId.empty());
    Json::Value turn;
    turn["role"] = "assistant";
    turn["content"] = "working";
    peerEvent(taskId, "context_history", turn);
    miss(taskId, "queued");
    ASSERT_TRUE(pumpUntil([&] { return server->missedInputs().count(taskId) == 1; }));
    // The failure is recorded on the server and no end packet comes from the peer. The queue must
    // be flushed all the same, or its text would stay there with no later end to release it.
    records().recordFail(taskId, "TASK_STATE_FAILED", "lost");
    ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, 1).empty());
    EXPECT_TRUE(submittedWith(1, taskId, "queued")) << submittedBody(1);

    struct Case
    {
        const char* botKey;
        const char* bot;
    };
    // The name is what follows the '#': "a1#helper" gives "helper". With nothing after it, or with
    // no key at all, the agent id "peer-b" takes its place.
    const Case cases[] = {{"a1#helper", "helper"}, {"#", "peer-b"}, {"", "peer-b"}};
    // Submissions 0 and 1 belong to the first half. Each case uses two more, its start and its
    // flushed text, so the three cases cover 2 to 7.
    size_t index = 2;
    for (const Case& c : cases) {
        Json::Value task(Json::objectValue);
        task["agentId"] = "peer-b";
        task["botKey"] = c.botKey;
        task["message"]["parts"][0]["text"] = "start";
        Json::Value out;
        std::string error;
        ASSERT_EQ(server->submitTask(task, nullptr, out, error, "user", "", ""), 202) << error;
        const std::string id = qvJsonText(out, "id");
        ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, index++).empty());
        peerEnd(id, "success");
        ASSERT_TRUE(pumpUntil([&] { return !qvTaskStateActive(records().findTask(id)->state); }));
        // Called directly on an ended task, the flush submits the text at once.
        server->flushTaskMissInputs(id, "direct");
        const std::string body = submittedBody(index++);
        EXPECT_EQ(parsedJson(body.substr(body.find(' ') + 1))["bot"].asString(), c.bot) << c.botKey << ": " << body;
    }
}

TEST_F(QvChatMissInputs, AMentionOfABotAtWorkGoesIntoItsLiveTaskAndMovesTheDispatchSequence)
{
    const std::string taskId = mention("ch1", "b3", "@writer go");
    ASSERT_FALSE(taskId.empty());
    ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, 0).empty());
    ASSERT_EQ(post("/api/messages", R"({"channelId":"ch1","text":"between"})", "bobtoken").status, 200);
    // The empty id means that no task was started. The text travels as an input packet to the
    // running task, and the submission count stays at one.
    EXPECT_TRUE(mention("ch1", "b3", "@writer also this").empty()) << "no second run";
    const QvHubPackTaskInput input = decoded<QvHubPackTaskInput>(QvHubPackTaskInput::Type, 0);
    EXPECT_EQ(input.taskId, taskId);
    // The clock stands still between the messages, so the first and last time of the quoted
    // history are the same stamp.
    const std::string stamp = QvDateTime::fromMSecsSinceEpoch(wall.load()).toString("yyyy-MM-dd HH:mm:ss");
    EXPECT_EQ(input.text,
        "以下是群聊里最近的对话:\n" + stamp + " to " + stamp
            + "\n    {\"user\": \"bob\", \"content\": \"between\"}\n\n请处理这条消息:\n{\"user\": \"bob\", "
              "\"content\": \"@writer also this\"}");
    const std::vector<QvChatMessage> list = messages("ch1");
    ASSERT_EQ(list.size(), 3u);
    // Moving the sequence to this mention marks everything up to it as told. If it stayed behind,
    // the next turn would quote "between" a second time.
    EXPECT_EQ(server->chatLastDispatchSeq("ch1", "b3"), list[2].seq);
    EXPECT_EQ(packetCount(QvHubPackTaskSubmit::Type), 1u);

    // An end without a reply says so; the next turn sees nothing it was already given.
    peerEnd(taskId, "success");
    ASSERT_TRUE(runsEnded());
    EXPECT_EQ(messages("ch1").back().text, "（没有回复）");
    ASSERT_FALSE(mention("ch1", "b3", "@writer last").empty());
    const std::string next = submittedBody(1);
    EXPECT_EQ(next.rfind(taskId + " ", 0), 0u) << "the chain's task is continued";
    EXPECT_EQ(next.find(inJsonText("以下是群聊里最近的对话")), std::string::npos) << next;
    EXPECT_NE(next.find(inJsonText("现在 bob 在群里 @ 了你, 请直接回答(回复会原样显示在群聊里):\n@writer last")),
        std::string::npos)
        << next;
}

TEST_F(QvChatMissInputs, AChatTaskContinuedWithPlainTextHearsTheUnseenMessagesAndWhoSpeaks)
{
    const std::string taskId = mention("ch1", "b3", "@writer go");
    ASSERT_FALSE(taskId.empty());
    ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, 0).empty());
    peerEnd(taskId, "success", "on it", true);
    ASSERT_TRUE(runsEnded());
    // The quotes test the escaping: the stored text is say "hi", and the prompt quotes it as a
    // JSON string, with a backslash before each quote.
    ASSERT_EQ(post("/api/messages", R"({"channelId":"ch1","text":"say \"hi\""})", "bobtoken").status, 200);
    const std::string stamp = QvDateTime::fromMSecsSinceEpoch(wall.load()).toString("yyyy-MM-dd HH:mm:ss");
    // The bot's own replies, before and after, leave no trace.
    const std::string unseen = "以下是群聊里最近的对话:\n" + stamp + " to " + stamp
        + "\n    {\"user\": \"bob\", \"content\": \"say \\\"hi\\\"\"}\n\n";
    struct Case
    {
        std::string text;
        std::string submitter;
        bool wakeup;
        std::string prompt;
    };
    // The first two cases get the unseen messages and a line naming the speaker; an unknown
    // submitter is shown by its raw id. Both quote the same message, so a plain continuation does
    // not mark it as told. Text that already opens with the request marker, and a wake-up, go out
    // unchanged, since a second preamble would wrap a finished prompt.
    const Case cases[] = {
        {"carry on", "u2", false, unseen + "现在 bob 在群里继续说了(回复会回显到群聊):\ncarry on"},
        {"from afar", "nobody-known", false, unseen + "现在 nobody-known 在群里继续说了(回复会回显到群聊):\nfrom afar"},
        {"请处理这条消息: as it is", "u2", false, "请处理这条消息: as it is"},
        {"woken up", "u2", true, "woken up"},
    };
    // Submission 0 was the mention, so the cases start at 1.
    size_t index = 1;
    for (const Case& c : cases) {
        Json::Value task;
        task["agentId"] = "peer-b";
        task["taskId"] = taskId;
        task["submitter"] = c.submitter;
        task["message"]["parts"][0]["text"] = c.text;
        if (c.wakeup)
            task["wakeup"] = true;
        Json::Value out;
        std::string error;
        ASSERT_EQ(server->submitTask(task, nullptr, out, error, "user", "", ""), 202) << error;
        const std::string body = submittedBody(index++);
        EXPECT_EQ(parsedJson(body.substr(body.find(' ') + 1))["prompt"].asString(), c.prompt) << c.text;
        // The record has to hold the prompt as sent, not the bare text. It is read before the turn
        // ends, while the user's turn is still the last one in the history.
        const Json::Value recorded = records().taskJson(*records().findTask(taskId), 1000);
        const Json::Value& turn = recorded["history"][recorded["history"].size() - 1];
        EXPECT_EQ(turn["parts"][0]["text"].asString(), c.prompt) << "the recorded turn: " << toJsonLine(turn);
        // The next case continues the same task, and a task still running would refuse it, so each
        // turn is closed and waited for.
        peerEnd(taskId, "success", "done", true);
        ASSERT_TRUE(pumpUntil([&] { return !qvTaskStateActive(records().findTask(taskId)->state); }));
    }
}
