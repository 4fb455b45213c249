/*
 * Drives a chat server through one bot handing work to another: a bot call arrives on an agent's
 * connection, is acknowledged or refused, becomes a child task, and the child's end returns as a
 * receipt submitted on the parent's own task. The helpers submit tasks directly, build call
 * packets and read back what went to the peer. The tests share the fixture's server, scripted
 * replies and the clock they move by hand through wall. Packets are read by their position within
 * a type, so an added submission or call shifts the indexes that follow it.
 */
#include "QvCore/QvString.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/server/ChatBotWorkFixture.h"

namespace {

using namespace AgentCliReplies;

// Whether any text inside the value holds the part.
bool holdsText(const Json::Value& value, const std::string& part)
{
    if (value.isString())
        return value.asString().find(part) != std::string::npos;
    // Iterating an object yields the member values and not their names, so a part found just in a
    // key does not count. Numbers, booleans, null and empty containers fall through to false.
    if (value.isArray() || value.isObject())
        for (const Json::Value& item : value)
            if (holdsText(item, part))
                return true;
    return false;
}

// mention() starts work with a chat message, while submitDirect skips the message, so it can build
// tasks with no channel, no bot key or a channel that does not exist.
class QvChatDelegation : public ChatBotWorkFixture
{
protected:
    // A task of an agent straight through the submission, as a chat task when a channel is named.
    std::string submitDirect(const std::string& agentId, const std::string& channelId, const std::string& botKey,
        const std::string& parentTaskId, const std::string& text = "work")
    {
        // Empty arguments leave their field out altogether instead of sending an empty string,
        // which is how the refusal cases get a task without a channel or a bot.
        Json::Value task(Json::objectValue);
        task["agentId"] = agentId;
        if (!channelId.empty())
            task["channelId"] = channelId;
        if (!botKey.empty())
            task["botKey"] = botKey;
        task["message"]["parts"][0]["text"] = text;
        Json::Value out;
        std::string error;
        // The origin follows the channel: "chat" when one is named, otherwise "user". A status
        // other than 202 marks the test failed but does not stop it, so the caller may go on with
        // an empty id.
        const int status = server->submitTask(
            task, nullptr, out, error, channelId.empty() ? "user" : "chat", parentTaskId, std::string());
        EXPECT_EQ(status, 202) << error;
        return qvJsonText(out, "id");
    }
    QvHubPackBotCallReq call(const std::string& reqId, const std::string& taskId, const std::string& bot,
        const std::string& task = "write it")
    {
        QvHubPackBotCallReq request;
        request.reqId = reqId;
        request.taskId = taskId;
        request.bot = bot;
        request.task = task;
        return request;
    }
    // The submission to the peer as JSON.
    Json::Value submitted(size_t index)
    {
        // The text is the task id, a space and the JSON body, so parsing starts after the first
        // space. Without a space, npos + 1 wraps to 0 and the whole text is parsed.
        const std::string text = submittedBody(index);
        return parsedJson(text.substr(text.find(' ') + 1));
    }
    // A task without a record counts as not ended, so the wait also covers a record that has yet
    // to appear.
    bool ended(const std::string& taskId)
    {
        return pumpUntil([&] {
            const QvAgentTaskRecord* record = records().findTask(taskId);
            return record && !qvTaskStateActive(record->state);
        });
    }
};

} // namespace

TEST_F(QvChatDelegation, EveryRefusalAnswersTheAskingAgentWithItsText)
{
    script({streamed({"done"})});
    const std::string parent = mention("ch1", "b3", "@writer plan");
    ASSERT_FALSE(parent.empty());
    const std::string ofWorker = submitDirect("worker-a", "", "", "");
    ASSERT_TRUE(ended(ofWorker));
    // Having a parent makes this a delegated task. Its call r6 names an unknown bot and still gets
    // the depth refusal, so depth is checked before the bot is looked up.
    const std::string child = submitDirect("peer-b", "ch1", "b3", parent);
    const std::string noChannel = submitDirect("peer-b", "", "", "");
    const std::string goneChannel = submitDirect("peer-b", "ch9", "b3", "");
    const std::string noBot = submitDirect("peer-b", "ch1", "", "");
    // The bot is kept busy in ch3 while r14 asks for it from ch1: being busy counts across
    // channels.
    const std::string busy = mention("ch3", "b9", "@late busy elsewhere");
    ASSERT_FALSE(busy.empty());
    const std::string inCh3 = mention("ch3", "b3", "@writer in the second channel");
    ASSERT_FALSE(inCh3.empty());

    struct Case
    {
        QvHubPackBotCallReq request;
        std::string error;
    };
    // Where a row breaks several rules, the expected text fixes which check comes first: r2 has a
    // blank bot and an empty task, and the bot is reported. Blank means whitespace only, as r2 and
    // r3 show. r11 and r12 reach the asking bot by name and by user id. "b9" in r13 is answered as
    // offline although the bot called late, whose user id is b9, is busy, so that text does not
    // lead to late here.
    std::vector<Case> cases = {
        {call("r1", "", "helper"), "缺少父任务"},
        {call("r2", parent, " \t\r\n", ""), "没有指定目标 bot"},
        {call("r3", parent, "helper", " \n"), "任务内容为空"},
        {call("r4", "t-none", "helper"), "父任务不存在或已过期"},
        {call("r5", ofWorker, "helper"), "父任务不属于这条连接"},
        {call("r6", child, "stranger"), "这已经是别的 bot 交给你的任务，不能再往下派（最多一层）"},
        {call("r7", noChannel, "helper"), "当前任务不在群聊里，不能派活"},
        {call("r8", goneChannel, "helper"), "群不存在或已删除"},
        {call("r9", noBot, "helper"), "当前任务没有绑定 bot"},
        {call("r10", parent, "stranger"), "群里没有叫「stranger」的 bot"},
        {call("r11", parent, "writer"), "不能把任务派给自己"},
        {call("r12", parent, "b3"), "不能把任务派给自己"},
        {call("r13", parent, "b9"), "「b9」所在的 cli 不在线"},
        {call("r14", parent, "late"), "「late」正在忙，稍后再派或换一个 bot"},
    };
    QvTestLogSink log;
    size_t index = 0;
    for (const Case& c : cases) {
        server->onCliBotCallReq(peerConn(), c.request);
        // Refusals are acknowledged in call order, so the n-th call owns the n-th packet. After
        // the loop index is 14, and r15 makes it 15.
        const QvHubPackBotCallAck ack = decoded<QvHubPackBotCallAck>(QvHubPackBotCallAck::Type, index++);
        EXPECT_EQ(ack.reqId, c.request.reqId);
        EXPECT_FALSE(ack.ok) << c.request.reqId;
        EXPECT_EQ(ack.error, c.error) << c.request.reqId;
        EXPECT_TRUE(ack.subTaskId.empty() && ack.botName.empty()) << c.request.reqId;
        EXPECT_TRUE(log.holds("bot 派活被拒:" + c.error)) << c.request.reqId;
    }

    // A failed run leaves the bot failed in that channel only.
    records().recordFail(busy, "TASK_STATE_FAILED", "boom");
    // This asks from ch3, where the run failed; the reason handed to recordFail comes back after
    // the colon.
    server->onCliBotCallReq(peerConn(), call("r15", inCh3, "late"));
    EXPECT_EQ(decoded<QvHubPackBotCallAck>(QvHubPackBotCallAck::Type, index++).error, "「late」暂时无法服务：boom");
    // No connection has this number, so the refusal can only be logged. The count staying at index
    // proves that the peer did not get the answer in its place.
    server->onCliBotCallReq(987654, call("r16", parent, "helper"));
    EXPECT_TRUE(log.holds("bot 派活被拒:连接未登记"));
    EXPECT_EQ(packetCount(QvHubPackBotCallAck::Type), index) << "no other connection is answered";
    // The single message is the mention that started the parent; the tasks submitted directly to
    // ch1 posted nothing either.
    EXPECT_EQ(messages("ch1").size(), 1u) << "a refusal posts nothing";
    EXPECT_TRUE(server->parkedWakeups().empty());
}

TEST_F(QvChatDelegation, AChildsReceiptWaitsForTheParentsTurnAndContinuesItsTask)
{
    // The child's reply: 7999 bytes of varied letters, then a character across the 8000-byte cut,
    // then more.
    std::string head;
    // A fixed seed gives the same letters on each run, starting "au", and the unsigned arithmetic
    // wraps by definition. With varied letters, a cut at the wrong place cannot pass by looking
    // like the right one.
    for (uint32_t seed = 7; head.size() < 7999; seed = seed * 1103515245 + 12345)
        head += char('a' + (seed >> 16) % 26);
    head.resize(7999);
    // The length is 7999 + 3 + 1000 = 9002 bytes. The three-byte character takes offsets 7999 to
    // 8001, so a plain cut at 8000 would keep its first byte alone and break the UTF-8.
    const std::string longReply = head + "中" + head.substr(0, 1000);
    std::vector<std::string> pieces;
    // Ten pieces result, the last one 11 bytes long. The ninth covers offsets 7992 to 8990 and so
    // holds the three-byte character whole.
    for (size_t at = 0; at < longReply.size(); at += 999)
        pieces.push_back(longReply.substr(at, 999));
    script({streamed(pieces)});
    const std::string parent = mention("ch1", "b3", "@writer plan");
    ASSERT_FALSE(parent.empty());
    ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, 0).empty());
    // The helper's chain names a task the server does not know: the child starts a task of its own.
    ASSERT_EQ(serverDir.shell("sqlite3 data/chat.db \"INSERT INTO channel_meta VALUES('ch1', 'b1', 1, 't-gone', "
                              "'chat-ch1-b1-e1', 0, 1)\""),
        0);
    std::string task;
    // 121 characters of three bytes make 363 bytes, just over what the channel notice quotes: 360
    // bytes, or 120 characters, and then the ellipsis. The child itself must receive all 121.
    for (int i = 0; i < 121; ++i)
        task += "字";
    // The bot name has whitespace around it, yet the acknowledgement and the notice must show it
    // trimmed.
    fields(QvHubPackBotCallReq::Type, {"bc1", parent, " helper\t", task + "\n"});
    const QvHubPackBotCallAck ack = decoded<QvHubPackBotCallAck>(QvHubPackBotCallAck::Type, 0);
    ASSERT_TRUE(ack.ok) << ack.error;
    EXPECT_EQ(ack.reqId, "bc1");
    EXPECT_EQ(ack.botName, "helper");
    const std::string child = ack.subTaskId;
    ASSERT_FALSE(child.empty());
    EXPECT_NE(child, "t-gone");
    std::vector<QvChatMessage> list = messages("ch1");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].user_kind, "system");
    EXPECT_EQ(list[1].text, "「writer」把一件事交给了「helper」：" + task.substr(0, 360) + "…");
    const QvAgentTaskRecord* childRecord = records().findTask(child);
    ASSERT_NE(childRecord, nullptr);
    EXPECT_EQ(childRecord->parentTaskId, parent);
    EXPECT_EQ(childRecord->origin, "chat");
    EXPECT_EQ(childRecord->contextId, "chat-ch1-b1-e1");
    EXPECT_EQ(childRecord->submitterId, "b3");
    // The delegation makes the child the bot's current task in this channel and moves its dispatch
    // sequence to the notice. Server memory and the database row have to agree on both, or a
    // restart would pick up another task or position.
    EXPECT_EQ(server->chatTaskIdFor("ch1", "b1"), child);
    EXPECT_EQ(server->chatLastDispatchSeq("ch1", "b1"), list[1].seq);
    EXPECT_EQ(sqlite(serverDir.file("data/chat.db"),
                  "SELECT task_id, last_msg_seq FROM channel_meta WHERE channel_id='ch1' AND user_id='b1'"),
        child + "|" + std::to_string(list[1].seq) + "\n");
    ASSERT_EQ(server->chatRunsInFlight().count(child), 1u);
    EXPECT_EQ(server->chatRunsInFlight().at(child).botName, "helper");
    ASSERT_TRUE(pumpUntil([&] { return sent().size() == 1; }));
    const std::string asked = lastUserText(sent()[0]);
    EXPECT_NE(asked.find("群里的另一个 bot「writer」把一件事交给你（这是 bot 之间的协作，不是用户消息）。\n"
                         "做完把结果直接写进回复（回复会显示在群聊里）；需要群内背景可以用 group_info：\n"
                  + task),
        std::string::npos)
        << asked;

    // The child ends while the parent's turn still runs: its receipt is parked, not dropped.
    ASSERT_TRUE(ended(child));
    EXPECT_EQ(records().findTask(child)->state, "TASK_STATE_COMPLETED");
    ASSERT_EQ(server->parkedWakeups().count(child), 1u);
    EXPECT_EQ(server->parkedWakeups().at(child).attempts, 0);
    // The channel gets the reply in full; only the receipt to the parent is shortened.
    const std::string posted = messages("ch1").back().text;
    // Comparing inside EXPECT_TRUE keeps a failure readable: it prints the size and both ends
    // instead of two 9000-byte strings.
    EXPECT_TRUE(posted == longReply) << "the child's reply is posted in the channel: " << posted.size() << " bytes, "
                                     << posted.substr(0, 40) << "..."
                                     << posted.substr(posted.size() - std::min<size_t>(posted.size(), 40));
    // 3000 ms is the retry interval, so this tick would look at the parked receipt. A parent still
    // in its turn is not a failed delivery and must not use up attempts.
    wall += 3000;
    server->maintenanceTick();
    EXPECT_EQ(server->parkedWakeups().at(child).attempts, 0) << "waiting for the parent costs no attempt";
    EXPECT_EQ(packetCount(QvHubPackTaskSubmit::Type), 1u);

    // The parent's end releases the parked receipt, which goes out as the second submission under
    // the parent's id.
    peerEnd(parent, "success", "asked the helper");
    const Json::Value receipt = submitted(1);
    EXPECT_EQ(decoded<QvHubPackTaskSubmit>(QvHubPackTaskSubmit::Type, 1).taskId, parent);
    // The cut backs up to the last whole character, so exactly head remains: 7999 bytes and not
    // 8000.
    const std::string expected = "你交给「helper」的事已经结束（子任务 " + child + "，成功）。\n它的回复是:\n" + head
        + "\n…(已截断)\n这是子任务的回执（不是用户在说话）。";
    EXPECT_TRUE(holdsText(receipt, expected)) << toJsonLine(receipt).substr(0, 600);
    EXPECT_TRUE(str_is_utf8(toJsonLine(receipt)));
    EXPECT_TRUE(server->parkedWakeups().empty());
    ASSERT_EQ(server->chatRunsInFlight().count(parent), 1u) << "the parent works again";
    EXPECT_EQ(server->chatRunsInFlight().at(parent).botUserId, "b3");
    EXPECT_EQ(server->chatRunsInFlight().at(parent).agentId, "peer-b");

    peerEnd(parent, "success", "all done");
    ASSERT_TRUE(runsEnded());
    EXPECT_EQ(messages("ch1").back().text, "all done");
    // Neither a repeated wake by hand nor the next tick may send this receipt again, so the count
    // stays at two: the mention and the one receipt.
    server->chatWakeParent(child);
    wall += 3000;
    server->maintenanceTick();
    EXPECT_EQ(packetCount(QvHubPackTaskSubmit::Type), 2u) << "a child wakes its parent once";
}

TEST_F(QvChatDelegation, AReceiptThatCannotGoIsRetriedOnTicksAndGivenUpAfterTwentyOneFailures)
{
    // One reply for each of the two children, which run on worker-a. Both parents belong to the
    // peer, whose ends the test sends itself.
    script({streamed({"for a failed parent"}), streamed({"for an offline parent"})});
    QvTestLogSink log;
    const std::string failedParent = mention("ch3", "b3", "@writer first");
    ASSERT_FALSE(failedParent.empty());
    peerEnd(failedParent, "failed");
    ASSERT_TRUE(ended(failedParent));
    const std::string dropped = submitDirect("worker-a", "ch3", "b1", failedParent);
    ASSERT_TRUE(ended(dropped));
    // A parent that failed has no turn worth continuing, so the receipt is dropped at once and not
    // parked for a retry.
    EXPECT_TRUE(log.holds("子任务回执丢弃(父任务未正常完成):" + dropped));
    EXPECT_TRUE(server->parkedWakeups().empty());

    const std::string parent = mention("ch1", "b3", "@writer second");
    ASSERT_FALSE(parent.empty());
    peerEnd(parent, "success", "planned");
    ASSERT_TRUE(runsEnded());
    // The parent has ended well, so its receipt is due, but with the peer's connection closed
    // there is no agent to take it.
    peer->command("close");
    ASSERT_TRUE(pumpUntil([&] { return peerConn() == 0; }));
    const std::string child = submitDirect("worker-a", "ch1", "b1", parent);
    ASSERT_TRUE(ended(child));
    ASSERT_TRUE(pumpUntil([&] { return server->parkedWakeups().count(child) == 1; }));
    // The child's end makes the first attempt itself; the ticks add the other twenty.
    EXPECT_EQ(server->parkedWakeups().at(child).attempts, 1);
    // Each round stops 1 ms short of the interval, sees no new attempt, then adds that
    // millisecond. From attempt 2 to attempt 21 the clock moves 20 * 3000 = 60000 ms.
    for (int attempt = 2; attempt <= 21; ++attempt) {
        wall += 2999;
        server->maintenanceTick();
        ASSERT_EQ(server->parkedWakeups().at(child).attempts, attempt - 1) << "not before 3000 ms";
        wall += 1;
        server->maintenanceTick();
        // The twenty-first failure removes the entry, and at() would throw on a missing key, so
        // the last round skips this check.
        if (attempt < 21) {
            ASSERT_EQ(server->parkedWakeups().at(child).attempts, attempt);
        }
    }
    EXPECT_TRUE(server->parkedWakeups().empty());
    EXPECT_TRUE(log.holds("子任务回执送不回父 bot:" + child + " 没有在线的 agent: peer-b"));
    server->chatWakeParent(child);
    EXPECT_TRUE(server->parkedWakeups().empty()) << "a child given up is never tried again";
}

TEST_F(QvChatDelegation, MentionDelegationWakeUpAndReplyWithTheAgentHost)
{
    // The replies are used up in request order: helper calls the tool, helper closes its turn,
    // poet writes, helper answers the receipt. An extra model request anywhere would shift the
    // rest.
    script({answer("", {{"call1", "call_bot", R"({"bot":"poet","task":"写一首诗"})"}}), streamed({"已转交 poet"}),
        streamed({"床前明月光"}), streamed({"poet 写好了: 床前明月光"})});
    const std::string parent = mention("ch1", "b1", "@helper 请找人写诗");
    ASSERT_FALSE(parent.empty());
    // Waiting for the last text as well as the count avoids stopping on a half-finished exchange.
    // The failure output checks the number of requests first, since indexing the second would be
    // out of range without it.
    ASSERT_TRUE(pumpUntil([&] {
        const std::vector<QvChatMessage> list = messages("ch1");
        return list.size() >= 5 && list.back().text == "poet 写好了: 床前明月光";
    })) << (sent().size() > 1 ? toJsonLine(sent()[1].json()["messages"][sent()[1].json()["messages"].size() - 1])
                + toJsonLine(sent()[0].json()["tools"]).substr(0, 300)
                              : std::string());
    ASSERT_TRUE(runsEnded());
    const std::vector<QvChatMessage> list = messages("ch1");
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[1].text, "「helper」把一件事交给了「poet」：写一首诗");
    EXPECT_EQ(list[2].text, "已转交 poet");
    EXPECT_EQ(list[2].user_id, "b1");
    EXPECT_EQ(list[3].text, "床前明月光");
    EXPECT_EQ(list[3].user_id, "b6");
    EXPECT_EQ(list[4].user_id, "b1");
    EXPECT_EQ(list[4].task_id, parent) << "the receipt continued the parent's task";
    // The tool call runs inside the agent, so no acknowledgement is read here; the child's id
    // comes from the message poet posted.
    const std::string child = list[3].task_id;
    EXPECT_EQ(records().findTask(child)->parentTaskId, parent);

    const std::vector<QvTestLlmRequest> requests = sent();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(holdsText(requests[1].json()["messages"], "已把这件事交给「poet」（子任务 " + child))
        << "the tool answered with the child's id";
    EXPECT_NE(lastUserText(requests[3])
                  .find("你交给「poet」的事已经结束（子任务 " + child + "，成功）。\n它的回复是:\n床前明月光\n"),
        std::string::npos)
        << lastUserText(requests[3]);
}

TEST_F(QvChatDelegation, DelegatingToABotThatAnsweredBeforeContinuesItsTaskAndStillWakesTheParent)
{
    // This gives the bot a finished task in the channel, which the later delegations must continue
    // instead of starting a new one.
    const std::string chain = mention("ch1", "b9", "@late hello");
    ASSERT_FALSE(chain.empty());
    ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, 0).empty());
    peerEnd(chain, "success", "hi there", true);
    ASSERT_TRUE(runsEnded());
    const std::string parent = mention("ch1", "b3", "@writer plan");
    ASSERT_FALSE(parent.empty());
    ASSERT_FALSE(packet(QvHubPackTaskSubmit::Type, 1).empty());

    for (const char* reqId : {"bc1", "bc2"}) {
        fields(QvHubPackBotCallReq::Type, {reqId, parent, "late", std::string("job of ") + reqId});
        // Submissions 0 and 1 are the two mentions. Each round adds the child's turn and the
        // receipt, so round one uses 2 and 3 and round two 4 and 5. Acknowledgements also come in
        // pairs: the accepted call, then the refused deeper one.
        const size_t at = reqId == std::string("bc1") ? 0 : 1;
        const QvHubPackBotCallAck ack = decoded<QvHubPackBotCallAck>(QvHubPackBotCallAck::Type, 2 * at);
        ASSERT_TRUE(ack.ok) << ack.error;
        EXPECT_EQ(ack.subTaskId, chain) << "the chain's task is continued";
        // The reused record is tied to its new parent. That link is what sends the receipt back
        // and what forbids the child to delegate.
        EXPECT_EQ(records().findTask(chain)->parentTaskId, parent);
        const size_t childAt = 2 + 2 * at;
        EXPECT_EQ(decoded<QvHubPackTaskSubmit>(QvHubPackTaskSubmit::Type, childAt).taskId, chain);
        // The child may not delegate further: it is a delegated task now.
        fields(QvHubPackBotCallReq::Type, {std::string("deep-") + reqId, chain, "writer", "more"});
        const QvHubPackBotCallAck deep = decoded<QvHubPackBotCallAck>(QvHubPackBotCallAck::Type, 2 * at + 1);
        EXPECT_FALSE(deep.ok);
        EXPECT_EQ(deep.error, "这已经是别的 bot 交给你的任务，不能再往下派（最多一层）");

        // In round two the parent has already ended with "told bc1", so its call is accepted after
        // its turn is over. The same child id then wakes the parent again: the limit of one wake
        // holds for each delegation, not for the life of the task.
        if (at == 0)
            peerEnd(parent, "success", "asked late");
        peerEnd(chain, "success", std::string("done ") + reqId, true);
        // The receipt continues the parent's task.
        const QvHubPackTaskSubmit receipt = decoded<QvHubPackTaskSubmit>(QvHubPackTaskSubmit::Type, childAt + 1);
        EXPECT_EQ(receipt.taskId, parent);
        std::string body;
        // The body may travel packed, so it is decoded before the search. The wanted text is
        // escaped by inJsonText because the body is raw JSON.
        ASSERT_TRUE(hubPackZipDecode(receipt.body, receipt.enc, body));
        EXPECT_NE(body.find(inJsonText(std::string("它的回复是:\ndone ") + reqId)), std::string::npos) << body;
        peerEnd(parent, "success", std::string("told ") + reqId, true);
        ASSERT_TRUE(runsEnded());
        EXPECT_EQ(messages("ch1").back().text, std::string("told ") + reqId);
        // Each record answers with its newest turn.
        EXPECT_EQ(server->chatTaskReplyText(chain), std::string("done ") + reqId);
        EXPECT_EQ(server->chatTaskReplyText(parent), std::string("told ") + reqId);
    }
}

TEST_F(QvChatDelegation, AReceiptAfterARestartWaitsForTheParentsKeptEndWhicheverEndComesFirst)
{
    // Each order gets its own channel, so the second round does not continue the tasks of the
    // first.
    for (const bool childFirst : {true, false}) {
        SCOPED_TRACE(childFirst ? "the child's end first" : "the parent's end first");
        const std::string channel = childFirst ? "ch1" : "ch3";
        const std::string parent = mention(channel, "b3", "@writer plan");
        ASSERT_FALSE(parent.empty());
        fields(QvHubPackBotCallReq::Type, {"bc", parent, "late", "write it"});
        const QvHubPackBotCallAck ack = decoded<QvHubPackBotCallAck>(QvHubPackBotCallAck::Type, 0);
        ASSERT_TRUE(ack.ok) << ack.error;
        const std::string child = ack.subTaskId;

        // The server restarts while both work; the worker then sends both ends it kept.
        ASSERT_NO_FATAL_FAILURE(restartServer());
        // With the child first, the receipt has to wait for the parent's end; with the parent
        // first, it can go when the child ends. Both orders must lead to the same single receipt.
        peerEnd(childFirst ? child : parent, "success", childFirst ? "child's part" : "asked late", true);
        peerEnd(childFirst ? parent : child, "success", childFirst ? "asked late" : "child's part", true);
        const QvHubPackTaskSubmit receipt = decoded<QvHubPackTaskSubmit>(QvHubPackTaskSubmit::Type, 0);
        EXPECT_EQ(receipt.taskId, parent) << "the receipt continues the parent's task";
        EXPECT_TRUE(holdsText(
            submitted(0), "你交给「late」的事已经结束（子任务 " + child + "，成功）。\n它的回复是:\nchild's part\n"))
            << submittedBody(0);
        EXPECT_TRUE(server->parkedWakeups().empty());
        peerEnd(parent, "success", "reported back");
        ASSERT_TRUE(runsEnded());
        EXPECT_EQ(messages(channel).back().text, "reported back");
    }
}
