/*
 * Tests the live event streams of a task server over real sockets: who may subscribe to a task,
 * what a subscriber and an administrator's page receive, and when a stream ends. A test makes a
 * task either straight in the record store or as a submission whose client is held waiting, opens
 * raw HTTP streams, and causes events through the worker's hub link, the server's own calls or its
 * HTTP paths. The decoded chunks are then compared. The server's loop turns on the test thread
 * inside the waiting helpers, so a test waits for an effect before it checks it. Timeouts come
 * from a stepped clock, stalled readers from a shortened limit.
 */
#include "binary/qvworker/QvHubLink.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestNetConfig.h"
#include "tests/server/TaskRoadFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

namespace {

using namespace AgentCliReplies;

struct SseEvent
{
    std::string name;
    std::string data;
};

// One event per chunk: "event: name\ndata: text\n\n"; comments are left out.
std::vector<SseEvent> sseEventsOf(const ChunkedBody& body)
{
    std::vector<SseEvent> events;
    for (const std::string& chunk : body.chunks) {
        // Keep-alives are comment frames that start with a colon; they may fall between two events
        // at any time, so leaving them out keeps the event lists comparable.
        if (chunk.rfind(":", 0) == 0)
            continue;
        SseEvent event;
        const size_t data = chunk.find("data: ");
        EXPECT_EQ(chunk.rfind("event: ", 0), 0u) << chunk;
        EXPECT_EQ(chunk.substr(chunk.size() - 2), "\n\n") << chunk;
        // The offsets come from the frame's fixed parts: "event: " takes 7 bytes, "data: " takes
        // 6, and the frame ends in two line feeds. For "event: task\ndata: {}\n\n", data is 12 and
        // the size 22, so the name has 12 - 8 = 4 bytes and the text 22 - 12 - 8 = 2.
        event.name = chunk.substr(7, data - 8);
        event.data = chunk.substr(data + 6, chunk.size() - data - 8);
        events.push_back(event);
    }
    return events;
}

std::vector<std::string> namesOf(const std::vector<SseEvent>& events)
{
    std::vector<std::string> names;
    for (const SseEvent& event : events)
        names.push_back(event.name);
    return names;
}

std::vector<std::string> names(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// A monotonic clock that stands still until a test moves it; the wall clock stays the system's.
struct SteppedClock
{
    // Shared, because the server keeps a copy of the clock: a store made by the test after
    // setClock must still reach that copy.
    std::shared_ptr<std::atomic<int64_t>> offset = std::make_shared<std::atomic<int64_t>>(0);
    // Starts at the real monotonic time, so that times the server took before the clock was
    // exchanged stay comparable with the stepped ones.
    int64_t base = QvServerClock::system().monotonicMs();
    QvServerClock clock() const
    {
        // The closures take the pointer and the base by value instead of this object, since the
        // server belongs to the fixture and outlives a SteppedClock that is local to a test.
        auto step = offset;
        const int64_t start = base;
        return QvServerClock{[start, step] { return start + step->load(); }, QvServerClock::system().wallMs};
    }
};

class QvTaskStreams : public QvTaskSubmitRoad
{
protected:
    // Checks for the first snapshot before it hands the stream over, so that events a test causes
    // afterwards come behind that snapshot and the server already lists the stream.
    std::unique_ptr<RawClient> subscribe(const std::string& query, const std::string& token = "admintoken")
    {
        auto stream = openEventStream(server->httpListenPort(), "/api/tasks/subscribe?" + query, token);
        EXPECT_TRUE(streamHolds(*stream, "event: task\n")) << stream->received;
        return stream;
    }
    std::unique_ptr<RawClient> pageStream(const std::string& token)
    {
        auto stream = openEventStream(server->httpListenPort(), "/api/events", token);
        EXPECT_TRUE(streamHolds(*stream, "event: hello\n")) << stream->received;
        return stream;
    }
    // Looks for the last chunk of a chunked body. The leading line break belongs to the chunk
    // before it, so a size line that merely ends in 0, such as "10", is not taken for the zero
    // chunk.
    static bool ended(RawClient& stream) { return streamHolds(stream, "\r\n0\r\n\r\n"); }
    // The body decides the method: with an empty one curl sends a GET, with any other a JSON POST.
    // A POST without content therefore has to pass "{}". An empty token still sends the cookie,
    // with no value.
    HttpTestReply api(const std::string& path, const std::string& body = "", const std::string& token = "admintoken")
    {
        std::vector<std::string> extra = {"-b", "qv_user=" + token};
        if (!body.empty())
            extra.insert(extra.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body});
        return curlFetch(url(path), extra);
    }
    // Writes the record straight into the store: no agent is given the work and no client waits
    // for it. Such a task stays as submitted until the test itself sends or records something for
    // it.
    void createTask(const std::string& id, const std::string& agent = "worker-a", const std::string& submitter = "u1")
    {
        Json::Value body = submission("work " + id);
        body["submitter"] = submitter;
        records().recordCreate(id, agent, body, "user", "");
    }
    // A held submission whose model answer never comes; its task id once the agent asked.
    std::string holdTask(std::unique_ptr<AsyncCommand>& run, Json::Value body)
    {
        QvTestLlmReply stalled = streamed({"never"});
        // Longer than the 40 seconds the tests wait for the held client, so an answer that comes
        // in time cannot stem from the model.
        stalled.headDelayMs = 60000;
        script({stalled});
        run = std::make_unique<AsyncCommand>(postCommand(body));
        // Both conditions matter: a waiter shows that the server holds the client, a sent request
        // that the agent is really at work, so that a later cancel or loss meets a running task.
        EXPECT_TRUE(pumpUntil([&] { return !server->waiters().empty() && !sent().empty(); }));
        // Takes the first waiter, so a test may hold one task at a time. The empty id marks a
        // submission that never got this far; callers assert on it before they go on.
        return server->waiters().empty() ? std::string() : server->waiters().begin()->first;
    }
};

// Reads a stream on a thread of its own, as fast as the socket gives, until `end` shows or the
// peer closes; the server's loop, which the test thread turns, never holds it up.
class StreamDrain
{
public:
    // Reading starts at once, so from here until bytes() returns the test must not read the same
    // socket by other means, or the two would split the stream between them. The socket must stay
    // open as long as this object lives.
    StreamDrain(int fd, const std::string& end)
        : m_thread([this, fd, end] {
              // A silent peer makes recv fail after 120 seconds, which ends the loop; without this
              // the join in the destructor could block for good.
              timeval guard{120, 0};
              setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
              char buffer[65536];
              for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                  // Searches again from a marker's length before the new bytes, so that a marker
                  // split over two reads is found without scanning megabytes anew. With a 7-byte
                  // marker and 100 bytes held, the search starts at 93.
                  const size_t from = m_bytes.size() > end.size() ? m_bytes.size() - end.size() : 0;
                  m_bytes.append(buffer, size_t(n));
                  if (m_bytes.find(end, from) != std::string::npos)
                      break;
              }
              // Set after the last write to the buffer, also when the peer closed or the guard ran
              // out, so being done does not prove that the marker came.
              m_done = true;
          })
    {}
    ~StreamDrain() { m_thread.join(); }
    // What it read, once it is done (120 s guard).
    const std::string& bytes()
    {
        // Turns the server's loop while it waits; a plain join here would stop the server from
        // sending the very bytes the thread is reading.
        EXPECT_TRUE(pumpUntil([this] { return m_done.load(); }, 120000));
        m_thread.join();
        // An empty thread takes the place of the joined one, because the destructor joins without
        // asking and joining a thread twice throws.
        m_thread = std::thread([] {});
        return m_bytes;
    }

private:
    std::string m_bytes;
    std::atomic<bool> m_done{false};
    // Declared last on purpose: members are built in this order, and the thread uses the buffer
    // and the flag as soon as it starts.
    std::thread m_thread;
};

// Streams under a one-second stall time, so that a reader that stopped is closed soon; the
// backlog cap stays the server's.
class QvTaskStreamsUnderLimits : public QvTaskStreams
{
protected:
    void SetUp() override
    {
        // The override is in place before the base fixture sets anything up and is taken back
        // after its TearDown, so the fixture lives wholly under the short limit.
        stall.emplace([](QvNetConfig& c) { c.httpStallTimeoutMs = 1000; });
        QvTaskStreams::SetUp();
    }
    void TearDown() override
    {
        QvTaskStreams::TearDown();
        stall.reset();
    }
    // A subscriber that never reads, its receive window kept at a few kilobytes.
    std::unique_ptr<RawClient> stalledSubscriber(const std::string& id)
    {
        auto stream = std::make_unique<RawClient>(server->httpListenPort(), 4096);
        // The request is written by hand and nothing is read back, not even the snapshot, since
        // reading would open the window again. A test that needs the subscription to exist must
        // wait until openTaskStreams lists it.
        stream->send(
            "GET /api/tasks/subscribe?id=" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: qv_user=admintoken\r\n\r\n");
        return stream;
    }
    // `count` reply events of about `bytes` each, then the task's end.
    void streamReplies(const std::string& id, int count, size_t bytes)
    {
        for (int k = 0; k < count; ++k) {
            Json::Value reply(Json::objectValue);
            // The number leads the text so that replyNumbers can read it back: atoi stops at the
            // colon, and "12:rrr" gives 12. This shows lost, doubled and reordered events.
            reply["text"] = std::to_string(k) + ":" + std::string(bytes, 'r');
            host->hubLink->sendTaskEvent(id, "reply", reply);
        }
        Json::Value result(Json::objectValue);
        result["status"] = "success";
        host->hubLink->sendTaskEnd(id, result);
    }
    // The numbers the reply events of a stream carry, in their order.
    static std::vector<int> replyNumbers(const std::vector<SseEvent>& events)
    {
        std::vector<int> numbers;
        for (const SseEvent& event : events)
            if (event.name == "status_update")
                numbers.push_back(std::atoi(parsed(event.data)["data"]["text"].asCString()));
        return numbers;
    }

    // Optional, so that the override begins in SetUp and ends in TearDown rather than with the
    // fixture object's own construction and destruction.
    std::optional<ScopedNetConfig> stall;
};

// The same with a backlog cap below the snapshot of a large task.
class QvTaskStreamsUnderASmallCap : public QvTaskStreamsUnderLimits
{
protected:
    void SetUp() override
    {
        // One mebibyte, against snapshots of 800 texts of 4000 bytes, about 3.2 million bytes. It
        // must be set before the base SetUp, which works from serverConfig.
        serverConfig.httpStreamBacklogBytes = 1 << 20;
        QvTaskStreamsUnderLimits::SetUp();
    }
};

} // namespace

// Follows one task from its first snapshot to its end over four streams at once: a full and a slim
// subscriber, an administrator's page and a member's page. The order of the events, their contents
// and the closing chunk are compared, and so is what the slim form leaves out.
TEST_F(QvTaskStreams, SubscribersGetSnapshotEventsEndArtifactsAndTerminatorInExactChunks)
{
    createTask("t-1");
    auto full = subscribe("id=t-1");
    auto slim = subscribe("id=t-1&slim=1");
    auto admin = pageStream("admintoken");
    auto member = pageStream("membertoken");
    // The streams are listed by task id, and the page streams are not among them: four are open,
    // two count.
    ASSERT_EQ(server->openTaskStreams().at("t-1").size(), 2u);

    Json::Value reply(Json::objectValue);
    reply["text"] = "hi there";
    reply["id"] = "m1";
    host->hubLink->sendTaskEvent("t-1", "reply", reply);
    Json::Value call(Json::objectValue);
    call["id"] = 7; // not a text: not copied
    host->hubLink->sendTaskEvent("t-1", "tool_call", call);
    Json::Value result(Json::objectValue);
    result["status"] = "success";
    result["agent_reply"] = "hi there";
    host->hubLink->sendTaskEnd("t-1", result);
    ASSERT_TRUE(ended(*full)) << full->received;
    ASSERT_TRUE(ended(*slim)) << slim->received;
    // Ending the task drops its entry from the map, not merely the streams in it.
    EXPECT_TRUE(server->openTaskStreams().empty());

    const ChunkedBody fullBody = decodeChunks(full->received);
    EXPECT_TRUE(fullBody.ended);
    EXPECT_NE(full->received.find("text/event-stream"), std::string::npos) << full->received;
    const std::vector<SseEvent> events = sseEventsOf(fullBody);
    // The two sent events stand between the first snapshot and the end. After task_end come the
    // artifacts and then a second snapshot, which carries the final state.
    ASSERT_EQ(
        namesOf(events), names({"task", "status_update", "status_update", "task_end", "artifact_update", "task"}));
    EXPECT_EQ(parsed(events[0].data)["status"]["state"].asString(), "TASK_STATE_SUBMITTED");
    const Json::Value first = parsed(events[1].data);
    EXPECT_EQ(first["type"].asString(), "reply");
    EXPECT_EQ(first["id"].asString(), "m1");
    EXPECT_EQ(first["data"]["text"].asString(), "hi there");
    EXPECT_TRUE(first["at"].isIntegral());
    // The id was sent as the number 7. An id is passed on when it is a text, as "m1" above, and
    // left out otherwise.
    EXPECT_FALSE(parsed(events[2].data).isMember("id")) << events[2].data;
    const Json::Value end = parsed(events[3].data);
    EXPECT_EQ(end["state"].asString(), "TASK_STATE_COMPLETED");
    // task_end announces how many artifacts there are; the event behind it carries the list, so
    // its size has to agree.
    EXPECT_EQ(end["artifacts"].asInt(), int(parsed(events[4].data).size()));
    EXPECT_EQ(parsed(events[5].data)["status"]["state"].asString(), "TASK_STATE_COMPLETED");

    const std::vector<SseEvent> slimEvents = sseEventsOf(decodeChunks(slim->received));
    ASSERT_EQ(namesOf(slimEvents), namesOf(events));
    // Leaves out the first and the last event: in between, a slim subscriber learns that something
    // happened but gets an empty object in place of the data.
    for (size_t i = 1; i + 1 < slimEvents.size(); ++i)
        EXPECT_EQ(slimEvents[i].data, "{}") << slimEvents[i].name;
    const Json::Value last = parsed(slimEvents.back().data);
    // The slim form closes with a summary instead of a snapshot. JsonCpp returns member names
    // sorted, so the list has to be written in that order.
    EXPECT_EQ(last.getMemberNames(), (std::vector<std::string>{"eventSeq", "id", "state"}));
    EXPECT_EQ(last["eventSeq"].asInt(), records().findTask("t-1")->eventSeq);

    // The administrators' pages hear each step; a member's page hears none of them.
    ASSERT_TRUE(streamHolds(*admin, "\"event\":\"artifact_update\"")) << admin->received;
    // The keep-alive serves as a fence. It is sent after the task's events, so once the member's
    // page has it, a task event meant for that page would have arrived before it.
    server->keepAliveTick();
    ASSERT_TRUE(streamHolds(*member, ": keepalive"));
    EXPECT_EQ(member->received.find("event: task"), std::string::npos) << member->received;
    std::vector<Json::Value> pageEvents;
    for (const SseEvent& event : sseEventsOf(decodeChunks(admin->received)))
        if (event.name == "task")
            pageEvents.push_back(parsed(event.data));
    // Four page events for the two sent events, the end and the artifacts. The hello frame has
    // another name and the snapshots go to subscribers alone.
    ASSERT_EQ(pageEvents.size(), 4u);
    EXPECT_EQ(pageEvents[0]["type"].asString(), "reply");
    EXPECT_EQ(pageEvents[0]["chunk"].asString(), "hi there");
    EXPECT_EQ(pageEvents[0]["id"].asString(), "m1");
    EXPECT_EQ(pageEvents[0]["taskId"].asString(), "t-1");
    // A chunk carries the text of a reply; a tool call has no such text, so the member is absent
    // rather than empty.
    EXPECT_FALSE(pageEvents[1].isMember("chunk"));
    EXPECT_EQ(pageEvents[2]["event"].asString(), "task_end");
    EXPECT_EQ(pageEvents[2]["state"].asString(), "TASK_STATE_COMPLETED");
}

// Checks the refusals first, while no stream is open, then who is let in, what a finished task's
// stream looks like, and that readers who leave are forgotten.
TEST_F(QvTaskStreams, SubscriptionRefusalsAndWhoMaySeeWhichTask)
{
    createTask("t-admin", "worker-a", "u1");
    createTask("t-bob", "worker-a", "u2");
    createTask("t-done");
    records().recordFail("t-done", "TASK_STATE_FAILED", "gone");
    struct Case
    {
        std::string query;
        std::string token;
        int status;
        std::string error;
    };
    // A member who asks for another user's task gets the same 404 and wording as for an id that
    // does not exist, so the answer does not give away that the task is there. Without a session
    // the answer is 401, whatever the id.
    const Case refusals[] = {
        {"", "admintoken", 400, "缺少 id"},
        {"id=nope", "admintoken", 404, "没有这个任务: nope"},
        {"id=t-admin", "membertoken", 404, "没有这个任务: t-admin"},
        {"id=t-admin", "", 401, ""},
    };
    for (const Case& c : refusals) {
        const HttpTestReply answer = api("/api/tasks/subscribe?" + c.query, "", c.token);
        EXPECT_EQ(answer.status, c.status) << c.query << " " << c.token;
        if (!c.error.empty()) {
            EXPECT_EQ(parsed(answer.body)["error"].asString(), c.error);
        }
    }
    // A refused request must not leave an entry behind, neither for the unknown id nor for the
    // existing task.
    EXPECT_TRUE(server->openTaskStreams().empty());

    // The member's token belongs to u2, who submitted this task; the administrator sees it without
    // being its submitter.
    auto own = subscribe("id=t-bob", "membertoken");
    auto any = subscribe("id=t-bob", "admintoken");
    EXPECT_EQ(server->openTaskStreams().at("t-bob").size(), 2u);

    // A final task: its snapshot, then the end at once.
    auto done = subscribe("id=t-done");
    ASSERT_TRUE(ended(*done));
    const std::vector<SseEvent> events = sseEventsOf(decodeChunks(done->received));
    ASSERT_EQ(namesOf(events), names({"task"}));
    EXPECT_EQ(parsed(events[0].data)["status"]["state"].asString(), "TASK_STATE_FAILED");
    EXPECT_EQ(server->openTaskStreams().count("t-done"), 0u);

    // A subscriber that goes away leaves the lists; the other still gets the keep-alive.
    own->close();
    // at() throws for a missing id, which is fine here because the administrator's stream keeps
    // the entry alive. Once that one goes too, the entry itself disappears, hence empty() below.
    ASSERT_TRUE(pumpUntil([&] { return server->openTaskStreams().at("t-bob").size() == 1; }));
    server->keepAliveTick();
    EXPECT_TRUE(streamHolds(*any, ": keepalive\n\n"));
    any->close();
    ASSERT_TRUE(pumpUntil([&] { return server->openTaskStreams().empty(); }));
}

// Pages get a shortened form of large events while subscribers get the same bytes in full. The
// cases stand on both sides of the limit, cut inside a character, and use data that is not an
// object.
TEST_F(QvTaskStreams, PageEventsCutLongTextsOfDataAbove4096Bytes)
{
    createTask("t-big");
    auto admin = pageStream("admintoken");
    auto full = subscribe("id=t-big");
    // A data object of exactly `bytes` of compact JSON with its line feed.
    auto dataOf = [](size_t bytes) {
        Json::Value data(Json::objectValue);
        data["result"] = "";
        // The frame {"result":""} has 13 characters, 14 with the line feed, so a target of 4096
        // leaves 4082 letters to fill in. The filler needs no escaping, so each letter adds
        // exactly one byte.
        const size_t overhead = toJsonLine(data).size() + 1;
        data["result"] = std::string(bytes - overhead, 'r');
        return data;
    };
    struct Case
    {
        Json::Value data;
        bool truncated;
    };
    Json::Value utf8(Json::objectValue);
    std::string accents;
    for (int i = 0; i < 2500; ++i)
        accents += "\xC3\xA9";
    utf8["result"] = "a" + accents; // 'a' puts the 512-byte cut inside a character
    // The last case is longer than the limit but a bare string: shortening works on the texts
    // inside an object, so this data passes uncut and unmarked.
    const Case cases[] = {
        {dataOf(4096), false},
        {dataOf(4097), true},
        {utf8, true},
        {Json::Value(std::string(6000, 's')), false},
    };
    int seq = 0;
    for (const Case& c : cases) {
        Json::Value event(Json::objectValue);
        event["seq"] = ++seq;
        event["at"] = 5;
        event["type"] = "tool_result";
        event["data"] = c.data;
        const std::string text = toJsonLine(event);
        server->broadcastTaskEvent("t-big", "status_update", text, seq);
        // Compares against the very text that was handed to the broadcast, so a subscriber's event
        // must not even be written anew.
        ASSERT_TRUE(streamHolds(*full, text)) << "subscribers get the uncut event";
    }
    // The sequence number of the last case: once it has arrived, the three events before it are in
    // the buffer as well.
    ASSERT_TRUE(streamHolds(*admin, "\"seq\":4"));
    std::vector<Json::Value> page;
    for (const SseEvent& event : sseEventsOf(decodeChunks(admin->received)))
        if (event.name == "task")
            page.push_back(parsed(event.data));
    ASSERT_EQ(page.size(), 4u);
    for (size_t i = 0; i < page.size(); ++i) {
        // The mark is set twice, on the event and inside its data, and is absent rather than false
        // when nothing was cut.
        EXPECT_EQ(page[i].isMember("truncated"), cases[i].truncated) << i;
        EXPECT_EQ(page[i]["data"].isObject() && page[i]["data"].isMember("truncated"), cases[i].truncated) << i;
    }
    EXPECT_EQ(page[0]["data"], cases[0].data);
    EXPECT_EQ(page[1]["data"]["result"].asString(), std::string(512, 'r'));
    // The size before the cut, with the line feed counted, so a page can tell how much it is
    // missing.
    EXPECT_EQ(page[1]["data"]["full_bytes"].asInt(), 4097);
    const std::string cutAccents = page[2]["data"]["result"].asString();
    // The leading letter plus 255 whole two-byte characters make 511 bytes. The 512th byte would
    // be the first half of the next character, so the cut steps back by one.
    EXPECT_EQ(cutAccents.size(), 511u) << "never ends inside a character";
    EXPECT_EQ(cutAccents, "a" + accents.substr(0, 510));
    EXPECT_EQ(page[3]["data"], cases[3].data);
    EXPECT_EQ(page[3]["at"].asInt(), 5);
}

// Hands events to the server the way the hub does, with the raw text and its parsed form, for data
// that is not a JSON object: a long text, one with wide characters, and an empty one.
TEST_F(QvTaskStreams, AgentEventsOfAnyDataReachSubscribersAsJson)
{
    createTask("t-raw");
    auto full = subscribe("id=t-raw");
    const std::string text(5000, 'z');
    server->onCliTaskEvent("t-raw", "log", text, qvTaskEventData(text));
    // The data as the hub parses it once. Byte 4000 falls inside a three-byte character: the cut keeps it whole, as the
    // record does.
    std::string wide = std::string(3998, 'w');
    // After 3998 single bytes the first wide character fills bytes 3999 to 4001. A cut at 4000
    // would keep two thirds of it, so the whole character is dropped and 3998 bytes stay before
    // the ellipsis.
    for (int i = 0; i < 100; ++i)
        wide += "中";
    server->onCliTaskEvent("t-raw", "log", wide, qvTaskEventData(wide));
    server->onCliTaskEvent("t-raw", "log", "", qvTaskEventData(""));
    server->onCliTaskEvent("t-gone", "log", "{}", Json::Value()); // no record: nothing to send
    // The empty text arrives as an empty object. As it was sent last for this task, waiting for it
    // also makes sure of the two long ones.
    ASSERT_TRUE(streamHolds(*full, "\"data\":{}"));
    const std::vector<SseEvent> events = sseEventsOf(decodeChunks(full->received));
    ASSERT_EQ(namesOf(events), names({"task", "status_update", "status_update", "status_update"}));
    EXPECT_EQ(parsed(events[1].data)["data"].asString(), std::string(4000, 'z') + "…");
    EXPECT_EQ(parsed(events[2].data)["data"].asString(), std::string(3998, 'w') + "…");
    EXPECT_TRUE(parsed(events[3].data)["data"].isObject());
}

// One request deletes a running and a finished task together and has to tell two audiences: the
// subscribers of the running task and the administrators' pages.
TEST_F(QvTaskStreams, DeletingTasksEndsTheirStreamsAndTellsThePages)
{
    createTask("t-run");
    createTask("t-old");
    records().recordFail("t-old", "TASK_STATE_FAILED", "x");
    auto stream = subscribe("id=t-run");
    auto admin = pageStream("admintoken");

    // The ids are gathered from the query and from the body's array. The unknown id, the number
    // and the array given as "id" count for nothing and do not spoil the request.
    const HttpTestReply answer = api("/api/tasks/delete?id=t-run", R"({"ids": ["nope", 5, "t-old"], "id": ["x"]})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Two records went, but one was canceled: t-old had already failed, so it had nothing left to
    // stop.
    EXPECT_EQ(answer.body, "{\"canceled\":1,\"ok\":true,\"removed\":2,\"skipped\":[]}\n");
    ASSERT_TRUE(ended(*stream));
    const std::vector<SseEvent> events = sseEventsOf(decodeChunks(stream->received));
    // A deleted task closes with its own event and has no task_end or final snapshot, since there
    // is no record left to take one from.
    ASSERT_EQ(namesOf(events), names({"task", "deleted"}));
    EXPECT_EQ(events[1].data, "{\"id\":\"t-run\"}");
    ASSERT_TRUE(streamHolds(*admin, "event: deleted\ndata: {\"taskId\":\"t-old\"}"));
    EXPECT_NE(admin->received.find("{\"taskId\":\"t-run\"}"), std::string::npos);
    EXPECT_EQ(records().findTask("t-run"), nullptr);
    EXPECT_TRUE(server->openTaskStreams().empty());

    struct Case
    {
        std::string body;
        int status;
        std::string answer;
    };
    // An "ids" that is not an array and a body that is not an object are refused as lacking an id.
    // The last case names a task the request above has already removed, so it is well formed but
    // finds nothing.
    const Case refusals[] = {
        {R"({"ids": "t-run"})", 400, "{\"error\":\"缺少 id(或 ids 数组)\"}\n"},
        {"[1]", 400, "{\"error\":\"缺少 id(或 ids 数组)\"}\n"},
        {R"({"id": "t-run"})", 404,
            "{\"canceled\":0,\"error\":\"没有这条任务记录\",\"ok\":false,\"removed\":0,\"skipped\":[]}\n"},
    };
    for (const Case& c : refusals) {
        const HttpTestReply refused = api("/api/tasks/delete", c.body);
        EXPECT_EQ(refused.status, c.status) << c.body;
        EXPECT_EQ(parsed(refused.body), parsed(c.answer)) << c.body;
    }
    // A GET is turned away by its method, even with an id in the query.
    EXPECT_EQ(curlFetch(url("/api/tasks/delete?id=t-run"), {"-b", "qv_user=admintoken"}).status, 405);
}

// Deletion meets a task whose submitter is still waiting for the answer: the client must be
// released at once, and the late end from the agent must not bring the record back.
TEST_F(QvTaskStreams, DeletingAHeldTaskTellsItsSubmitterTheTaskIsGone)
{
    QvTestLogSink log;
    std::unique_ptr<AsyncCommand> run;
    const std::string id = holdTask(run, submission("long work"));
    ASSERT_FALSE(id.empty());
    auto stream = subscribe("id=" + id);

    const HttpTestReply deleted = api("/api/tasks/delete?id=" + id, "{}");
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(parsed(deleted.body)["canceled"].asInt(), 1);
    ASSERT_TRUE(server->waiters().empty()) << "the waiter goes with its task";
    // The wait is shorter than the delay of the scripted model, so the answer has to come from the
    // deletion. It is 410: the task was there and is gone.
    const HttpTestReply held = qvParseReply(run->wait(40000));
    EXPECT_EQ(held.status, 410) << held.body;
    Json::Value gone(Json::objectValue);
    gone["id"] = id;
    gone["error"] = "任务已被删除: " + id;
    EXPECT_EQ(parsed(held.body), gone);
    ASSERT_TRUE(ended(*stream));

    // The agent stops on the cancel and reports an end that no record takes any more.
    ASSERT_TRUE(pumpUntil([&] { return log.holds("已丢弃(type=" + std::to_string(QvHubPackTaskEnd::Type)); }));
    EXPECT_EQ(records().findTask(id), nullptr);
}

// Goes through the ways in which a session loses a task while its stream is open. Changes made
// through the server close the stream at once; changes made directly in the database are found by
// the keep-alive tick. The steps build on one another, as each sign-in uses the password and the
// token left by the one before.
TEST_F(QvTaskStreams, StreamsEndWhenTheirSessionNoLongerAdmitsTheTask)
{
    QvTestLogSink log;
    createTask("t-bob", "worker-a", "u2");
    createTask("t-ann", "worker-a", "u1");
    Json::Value told(Json::objectValue);
    told["reason"] = "revoked";
    told["message"] = "账号在别处登录, 当前会话已失效";
    // The complete end of a revoked stream, the last event and the zero chunk together. Comparing
    // the tail with it proves that nothing comes between the two or after them.
    const std::string revokedEnd = sseChunk(makeSseFrame("session_revoked", toJsonLine(told))) + "0\r\n\r\n";
    auto endsRevoked = [&](RawClient& stream) {
        // The size is checked before the subtraction, which would wrap around for a stream shorter
        // than the expected tail.
        return ended(stream) && stream.received.size() >= revokedEnd.size()
            && stream.received.compare(stream.received.size() - revokedEnd.size(), revokedEnd.size(), revokedEnd) == 0;
    };
    auto signIn = [&](const std::string& password) {
        Json::Value body(Json::objectValue);
        body["name"] = "bob";
        body["password"] = password;
        const HttpTestReply answer = api("/api/auth/login", toJsonLine(body), "");
        EXPECT_EQ(answer.status, 200) << answer.body;
        return parsed(answer.body)["token"].asString();
    };
    // Both streams belong to the administrator u1: one on another user's task, which hangs on the
    // role, and one on u1's own task, which does not. The last step tells them apart.
    auto watcher = subscribe("id=t-bob");
    auto own = subscribe("id=t-ann");

    // An administrator sets bob's password: his sessions end, and so does his stream at once.
    auto bob = subscribe("id=t-bob", "membertoken");
    ASSERT_EQ(api("/api/admin/user/update", R"({"id": "u2", "password": "bobpass1"})").status, 200);
    ASSERT_TRUE(endsRevoked(*bob)) << bob->received;
    EXPECT_TRUE(log.holds("会话失效, 关闭任务长连: task=t-bob user=u2"));
    EXPECT_EQ(server->openTaskStreams().at("t-bob").size(), 1u) << "the administrator's stream stays";

    // A sign-in elsewhere ends the earlier session's stream.
    const std::string first = signIn("bobpass1");
    auto earlier = subscribe("id=t-bob", first);
    // A second sign-in of the same user makes the first token invalid. No tick is called between
    // this and the check, so the sign-in itself must close the earlier stream.
    const std::string second = signIn("bobpass1");
    ASSERT_TRUE(endsRevoked(*earlier)) << earlier->received;

    // A session dropped behind the server's back ends by the next tick.
    auto later = subscribe("id=t-bob", second);
    // Edited with the sqlite3 tool, so the server hears nothing of it; the stream stays open until
    // the tick looks at its session again.
    ASSERT_EQ(serverDir.shell("sqlite3 data/chat.db \"DELETE FROM sessions WHERE user_id='u2'\""), 0);
    server->keepAliveTick();
    ASSERT_TRUE(endsRevoked(*later)) << later->received;

    // A session that stays but may no longer see the task just ends; the user's own task stays.
    ASSERT_EQ(serverDir.shell("sqlite3 data/chat.db \"UPDATE users SET role='member' WHERE id='u1'\""), 0);
    server->keepAliveTick();
    ASSERT_TRUE(ended(*watcher));
    // The session is still valid and only the right to this task is gone. A revoked event here
    // would wrongly tell the page that its user is signed out.
    EXPECT_EQ(watcher->received.find("session_revoked"), std::string::npos) << watcher->received;
    EXPECT_TRUE(log.holds("会话无权再看该任务, 关闭任务长连: task=t-bob user=u1"));
    // The entry for t-bob goes with its last stream; u1's own task is still watched.
    ASSERT_EQ(server->openTaskStreams().size(), 1u);
    EXPECT_EQ(server->openTaskStreams().count("t-ann"), 1u);
    EXPECT_TRUE(streamHolds(*own, ": keepalive\n\n"));
    EXPECT_FALSE(decodeChunks(own->received).ended);
}

// For a chat task the right to watch follows the channel's members as well as the submitter.
// Removing a member closes that member's stream even though the member started the task.
TEST_F(QvTaskStreams, AChatTaskStreamsToWhoMaySeeItsChannelAndEndsForAMemberRemoved)
{
    // Adds two users with sessions, and a space with one channel whose members are u2 and u3. u4
    // gets a valid session but no membership, so a refusal there is about the channel. The table
    // holds hashes of the tokens, while the requests send the tokens themselves.
    const std::string sql = "INSERT INTO users(id, name, role) VALUES('u3', 'cy', 'member'), ('u4', 'dan', 'member');"
                            "INSERT INTO sessions VALUES('"
        + qvAuthHashToken("cytoken") + "', 'u3', 1, 0), ('" + qvAuthHashToken("dantoken")
        + "', 'u4', 1, 0);"
          "INSERT INTO spaces(id, name, created_at) VALUES('sp1', 'team', 1);"
          "INSERT INTO space_members VALUES('sp1', 'user', 'u2', 1), ('sp1', 'user', 'u3', 2);"
          "INSERT INTO channels VALUES('ch1', 'sp1', 'general', '', 'default', 1);";
    ASSERT_EQ(serverDir.shell("sqlite3 data/chat.db " + qvTestShellQuote(sql)), 0);
    // bob started the chain; cy's later turns run in the same task.
    Json::Value body = submission("@bot hello");
    body["submitter"] = "u2";
    body["channelId"] = "ch1";
    records().recordCreate("t-chat", "worker-a", body, "chat", "");

    // Three reasons to be let in: bob submitted the task and is a member, cy is a member only, ann
    // is an administrator outside the space.
    auto bob = subscribe("id=t-chat", "membertoken");
    auto cy = subscribe("id=t-chat", "cytoken");
    auto ann = subscribe("id=t-chat", "admintoken");
    const HttpTestReply outsider = api("/api/tasks/subscribe?id=t-chat", "", "dantoken");
    EXPECT_EQ(outsider.status, 404) << "no member of the channel: " << outsider.body;

    ASSERT_EQ(api("/api/admin/space/members", R"({"spaceId": "sp1", "remove": [{"id": "u2"}]})").status, 200);
    // Closes without a tick: the removal through the admin path looks at the open streams itself.
    ASSERT_TRUE(ended(*bob)) << bob->received;
    EXPECT_EQ(bob->received.find("session_revoked"), std::string::npos) << "the session itself stays";
    // A new attempt is judged by the same rule as the open stream, so having submitted the task
    // does not let the removed member back in.
    const HttpTestReply again = api("/api/tasks/subscribe?id=t-chat", "", "membertoken");
    EXPECT_EQ(again.status, 404) << again.body;
    EXPECT_EQ(parsed(again.body)["error"].asString(), "没有这个任务: t-chat");
    // cy and ann remain. The tick that follows checks their rights again and must keep both.
    ASSERT_EQ(server->openTaskStreams().at("t-chat").size(), 2u);
    server->keepAliveTick();
    EXPECT_TRUE(streamHolds(*cy, ": keepalive\n\n"));
    EXPECT_TRUE(streamHolds(*ann, ": keepalive\n\n"));
}

// Reads one long event list through the two kinds of paging. Without "after" the window is a range
// of indexes that ends at "before" or at the end of the list; with "after" it is a run of sequence
// numbers.
TEST_F(QvTaskStreams, EventsArePagedBySequenceForwardAndByIndexBackward)
{
    createTask("t-many");
    // More than the 1000 events a page holds by default, so the first page has to leave some out.
    for (int i = 0; i < 1100; ++i) {
        Json::Value call(Json::objectValue);
        call["n"] = i;
        records().recordEvent("t-many", "tool_call", call);
    }
    QvAgentTaskRecord* record = records().findTask("t-many");
    // Taken from the record, because creating the task may add events of its own before the 1100.
    const int total = int(record->events.size());
    ASSERT_GE(total, 1100);
    struct Case
    {
        std::string query;
        size_t count;
        // An index into the list for backward pages, but the sequence number that was asked for on
        // forward ones.
        int offset;
        int end;
        bool hasMore;
    };
    // A limit of 2000 returns the whole list, while 5000 gives the same 1000 as no limit, and a
    // negative "before" stands for the end. "before=200" with a limit of 5 covers 195 up to but
    // not including 200. "after=10" with 3 gives numbers 11 to 13. An "after" beyond the last
    // event yields an empty page that repeats the number, so a reader can ask again from there.
    const Case cases[] = {
        {"", 1000, total - 1000, total, true},
        {"&limit=5000", 1000, total - 1000, total, true},
        {"&before=-3&limit=2000", size_t(total), 0, total, false},
        {"&before=200&limit=5", 5, 195, 200, true},
        // The window reaches back to the user message that opened the turn.
        {"&before=30&limit=5", 30, 0, 30, false},
        {"&after=10&limit=3", 3, 10, 13, true},
        {"&after=" + std::to_string(record->eventSeq - 2), 2, record->eventSeq - 2, record->eventSeq, false},
        {"&after=99999", 0, 99999, 99999, false},
    };
    for (const Case& c : cases) {
        const HttpTestReply answer = api("/api/tasks/events?id=t-many" + c.query);
        ASSERT_EQ(answer.status, 200) << c.query;
        const Json::Value page = parsed(answer.body);
        EXPECT_EQ(page["events"].size(), c.count) << c.query;
        EXPECT_EQ(page["offset"].asInt(), c.offset) << c.query;
        EXPECT_EQ(page["end"].asInt(), c.end) << c.query;
        EXPECT_EQ(page["total"].asInt(), total) << c.query;
        EXPECT_EQ(page["hasMore"].asBool(), c.hasMore) << c.query;
    }
    const Json::Value forward = parsed(api("/api/tasks/events?id=t-many&after=10&limit=3").body);
    EXPECT_EQ(forward["events"][0]["seq"].asInt(), 11);
    EXPECT_EQ(forward["events"][2]["seq"].asInt(), 13);

    for (const char* path : {"/api/tasks/events?id=nope", "/api/tasks/detail?id=nope"}) {
        const HttpTestReply missing = api(path);
        EXPECT_EQ(missing.status, 404) << path;
        // Both sides are parsed and written again, so layout does not matter while a further
        // member would still show.
        EXPECT_EQ(toJsonLine(parsed(missing.body)), toJsonLine(parsed(R"({"error":"没有这个任务"})"))) << path;
    }
    const HttpTestReply detail = api("/api/tasks/detail?id=t-many");
    ASSERT_EQ(detail.status, 200);
    EXPECT_EQ(parsed(detail.body)["id"].asString(), "t-many");
    EXPECT_EQ(parsed(detail.body)["history"], server->snapshotTask("t-many")["history"]);
    EXPECT_TRUE(server->snapshotTask("nope").isNull());
}

// A cancel needs a client being held for the task; a record alone is not enough. The test then
// follows an accepted cancel through the agent back to the waiting client.
TEST_F(QvTaskStreams, CancelReachesTheAgentOnlyForAHeldTask)
{
    createTask("t-free");
    struct Case
    {
        std::string path;
        std::string body;
        int status;
        std::string error;
    };
    // An id that is an object counts as missing. t-free does have a record, but nobody waits for
    // it, so it gets the 404 for tasks that are not running.
    const Case refusals[] = {
        {"/api/tasks/cancel", "{}", 400, "缺少 id"},
        {"/api/tasks/cancel", R"({"id": {"x": 1}})", 400, "缺少 id"},
        {"/api/tasks/cancel", R"({"id": "t-free"})", 404, "没有这个在跑的任务: t-free"},
    };
    for (const Case& c : refusals) {
        const HttpTestReply answer = api(c.path, c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(parsed(answer.body)["error"].asString(), c.error) << c.body;
    }

    std::unique_ptr<AsyncCommand> run;
    const std::string id = holdTask(run, submission("long work"));
    ASSERT_FALSE(id.empty());
    const HttpTestReply canceled = api("/api/tasks/cancel?id=" + id, "{}");
    // 202, because the cancel is merely passed on here; the task ends when the agent reports it.
    ASSERT_EQ(canceled.status, 202) << canceled.body;
    EXPECT_EQ(parsed(canceled.body)["id"].asString(), id);
    // The agent stops the task and reports its end, which answers the held client.
    const HttpTestReply held = qvParseReply(run->wait(40000));
    // The held client gets a regular 200 with the canceled state, unlike the 410 of a deleted
    // task: the record still exists and is its answer.
    EXPECT_EQ(held.status, 200) << held.body;
    EXPECT_EQ(parsed(held.body)["status"]["state"].asString(), "TASK_STATE_CANCELED") << held.body;
    EXPECT_TRUE(server->waiters().empty());
}

// Takes a held task just up to and then past its idle limit, and checks the client's answer, the
// record, the stream and the agent.
TEST_F(QvTaskStreams, ASilentTaskFailsWith504AndItsAgentIsToldToCancel)
{
    SteppedClock stepped;
    // Exchanged before the task starts, so that the task's last sign of life is taken from the
    // standing clock. The silence then equals the offset to the millisecond.
    server->setClock(stepped.clock());
    std::unique_ptr<AsyncCommand> run;
    Json::Value body = submission("slow work");
    body["taskTimeoutMs"] = 30000;
    const std::string id = holdTask(run, body);
    ASSERT_FALSE(id.empty());
    auto stream = subscribe("id=" + id);
    ASSERT_EQ(server->hubServer()->running().at(id).idleLimitMs, 30000);
    stepped.offset->store(30000);
    server->reapStuckTasks();
    EXPECT_FALSE(server->waiters().empty()) << "exactly the limit is not yet stuck";
    // One millisecond beyond 30000: the task is stuck when its silence is greater than the limit,
    // not when it equals it.
    stepped.offset->store(30001);
    server->reapStuckTasks();
    stepped.offset->store(0); // the hub's silence reaper keeps its hands off the agent
    const HttpTestReply answer = qvParseReply(run->wait(40000));
    ASSERT_EQ(answer.status, 504) << answer.body;
    const Json::Value task = parsed(answer.body);
    EXPECT_EQ(task["status"]["state"].asString(), "TASK_STATE_FAILED");
    EXPECT_EQ(records().findTask(id)->error, "任务无响应(30 秒没有任何事件)");
    ASSERT_TRUE(ended(*stream)) << "the streams end before the answer";
    EXPECT_TRUE(server->hubServer()->running().empty());
    // The agent got the cancel packet: it stops and reports an end, which changes nothing.
    ASSERT_TRUE(pumpUntil([&] {
        const QvCliServerOnlineAgent* agent = server->hubServer()->agentOf(server->hubServer()->connOf("worker-a"));
        return agent && !agent->busy;
    }));
    // The agent's own end came after the failure was recorded; a final state is not overwritten.
    EXPECT_EQ(records().findTask(id)->state, "TASK_STATE_FAILED");
}

// Tests how a requested idle limit is brought into range and how it is worded when it runs out,
// then what keeps a running entry alive. It calls the hub directly, without held clients.
TEST_F(QvTaskStreams, IdleLimitsAreClampedAndNamedInMinutesOrSeconds)
{
    SteppedClock stepped;
    server->setClock(stepped.clock());
    QvAgentCliServer& hub = *server->hubServer();
    struct Case
    {
        Json::Value limit;
        int32_t clamped;
        std::string error;
    };
    // Limits are held between 1000 and 86400000 ms, and the default is 900000. A number given as
    // text is treated as missing. From a minute on, the wording counts whole minutes, so 90000
    // becomes 1 minute; below that it counts seconds. The upper bound gives 86400000 / 60000 =
    // 1440 minutes.
    const Case cases[] = {
        {Json::Value(), 900000, "任务无响应(15 分钟没有任何事件)"},
        {Json::Value(90000), 90000, "任务无响应(1 分钟没有任何事件)"},
        {Json::Value(30000), 30000, "任务无响应(30 秒没有任何事件)"},
        {Json::Value(0), 1000, "任务无响应(1 秒没有任何事件)"},
        {Json::Value(-5), 1000, "任务无响应(1 秒没有任何事件)"},
        {Json::Value(100000000), 86400000, "任务无响应(1440 分钟没有任何事件)"},
        {Json::Value("600000"), 900000, "任务无响应(15 分钟没有任何事件)"},
    };
    // An agent that is online but never answers: nothing ends these tasks but the watchdog.
    QvHubPackHello ghost;
    ghost.agentId = "ghost";
    hub.registerHello(999999, ghost);
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        Json::Value body = submission("x");
        body["agentId"] = "ghost";
        if (!c.limit.isNull())
            body["taskTimeoutMs"] = c.limit;
        Json::Value out;
        std::string err;
        ASSERT_EQ(server->submitTask(body, nullptr, out, err, "user", "", ""), 202) << err;
        const std::string id = out["id"].asString();
        ids.push_back(id);
        EXPECT_EQ(hub.running().at(id).idleLimitMs, c.clamped) << toJsonLine(c.limit);
    }
    // One millisecond past the largest permitted limit, so a single pass finds the tasks of all
    // cases overdue, the longest included.
    stepped.offset->store(86400000 + 1);
    const std::vector<std::string> reaped = hub.reapStuckTasks();
    // ids stays in the order of the cases, which the loop below needs to match errors with cases;
    // the copy is sorted to compare with what the hub returns.
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(reaped, sorted) << "all of them, in task-id order";
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(records().findTask(ids[i])->error, cases[i].error) << toJsonLine(cases[i].limit);

    // An event refreshes the entry; a final record is left as it is but the entry still goes.
    createTask("t-alive");
    // Entered at offset 86400001 with a limit of 1000. The event comes 1000 later, and the check
    // at 86402000 sees 999 ms since the event but 1999 since the start, so the entry survives only
    // because the event counts.
    hub.markTaskRunning("t-alive", "worker-a", 0, stepped.clock().monotonicMs(), 1000);
    stepped.offset->store(86400000 + 1001);
    records().recordEvent("t-alive", "tool_call", Json::Value(Json::objectValue));
    stepped.offset->store(86400000 + 2000);
    EXPECT_TRUE(hub.reapStuckTasks().empty());
    // A start time of 0 makes the entry overdue at once. The task has already failed, so the pass
    // returns its id and drops it while the first error text stays.
    hub.markTaskRunning(ids[0], "worker-a", 0, 0, 1000);
    EXPECT_EQ(hub.reapStuckTasks(), std::vector<std::string>{ids[0]});
    EXPECT_EQ(records().findTask(ids[0])->error, cases[0].error);
}

// Takes the worker away while one of its tasks has a waiting client and another has none; both
// must be closed, and a task of another agent must stay untouched.
TEST_F(QvTaskStreams, ALostAgentFailsItsTasksWhetherAClientWaitsOrNot)
{
    SteppedClock stepped;
    server->setClock(stepped.clock());
    createTask("t-free");
    createTask("t-other", "worker-b");
    std::unique_ptr<AsyncCommand> run;
    const std::string held = holdTask(run, submission("work"));
    ASSERT_FALSE(held.empty());
    auto stream = subscribe("id=t-free");

    host.reset();
    // Twice the limit leaves no doubt that the agent's last sign of life is too old; the
    // maintenance tick then acts on it.
    stepped.offset->store(2 * QvAgentCliServer::kSilenceLimitMs);
    server->maintenanceTick();
    const HttpTestReply answer = qvParseReply(run->wait(40000));
    EXPECT_EQ(answer.status, 502) << answer.body;
    const Json::Value task = parsed(answer.body);
    // The state is unspecified rather than failed: the agent may have finished the work before it
    // was lost, so the result is unknown.
    EXPECT_EQ(task["status"]["state"].asString(), "TASK_STATE_UNSPECIFIED");
    const std::string reason = "agent worker-a 心跳超时(>20s), ";
    EXPECT_EQ(records().findTask(held)->error, reason + "任务结果未知");
    EXPECT_EQ(records().findTask("t-free")->state, "TASK_STATE_UNSPECIFIED");
    // The two ways of closing word the end of the reason differently, with or without a waiting
    // client, so the texts are compared separately.
    EXPECT_EQ(records().findTask("t-free")->error, reason + "结果未知");
    // Belongs to worker-b and therefore keeps its state when worker-a is given up.
    EXPECT_EQ(records().findTask("t-other")->state, "TASK_STATE_SUBMITTED");
    ASSERT_TRUE(ended(*stream));
    EXPECT_TRUE(server->waiters().empty());
}

// Sends 2000 replies of 4000 bytes, about 8 MB, to a reader that keeps up and one that never
// reads. The stopped reader must be closed without costing the other an event, and the page stream
// must survive.
TEST_F(QvTaskStreamsUnderLimits, AReaderThatKeepsTakingGetsAnEightMegabyteStreamWholeBesideOneThatStopped)
{
    QvTestLogSink log;
    createTask("t-big");
    auto fast = subscribe("id=t-big");
    auto stalled = stalledSubscriber("t-big");
    auto admin = pageStream("admintoken");
    ASSERT_TRUE(pumpUntil([&] { return server->openTaskStreams().at("t-big").size() == 2; }));
    const int count = 2000;
    // Both drains are declared after their streams, so they are destroyed, and their threads
    // joined, before the sockets go.
    StreamDrain fastDrain(fast->fd(), "\r\n0\r\n\r\n");
    StreamDrain pageDrain(admin->fd(), "\"event\":\"artifact_update\"");
    streamReplies("t-big", count, 4000);
    // Appended to what subscribe() had already read, so the snapshot at the front and the drained
    // rest form one whole body for the decoder.
    fast->received += fastDrain.bytes();
    admin->received += pageDrain.bytes();
    ASSERT_TRUE(ended(*fast)) << fast->received.size();
    const std::vector<SseEvent> events = sseEventsOf(decodeChunks(fast->received));
    std::vector<int> expected(count);
    for (int k = 0; k < count; ++k)
        expected[size_t(k)] = k;
    // Equal lists mean that no reply was lost, doubled or moved.
    EXPECT_EQ(replyNumbers(events), expected);
    EXPECT_EQ(events.back().name, "task");
    // Closed without its reader taking a byte more (it was sent its end too, if still open then).
    EXPECT_TRUE(pumpUntil([&] { return log.holds("event stream reader took nothing"); }));
    EXPECT_TRUE(stalled->waitClosed());
    EXPECT_NE(admin->received.find("\"event\":\"artifact_update\""), std::string::npos) << admin->received.size();
    // The page has been read to its last event and has no end of its own, so it must still be open
    // after the stopped subscriber was closed.
    EXPECT_FALSE(admin->waitClosed(200));
}

// Snapshots of three times the cap: each is what its reader asked for, and never counts against
// it. Each reader waits a while, under the stall time, before it reads through a window of a few
// kilobytes, so that nearly all of its snapshot waits unread meanwhile.
TEST_F(QvTaskStreamsUnderASmallCap, TasksWithALargeSnapshotCanBeSubscribed)
{
    createTask("t-done");
    streamReplies("t-done", 800, 4000);
    // The snapshot has to be of a finished task, so the subscription waits until the record has
    // its final state.
    ASSERT_TRUE(pumpUntil([&] { return !qvTaskStateActive(records().findTask("t-done")->state); }));
    auto stream = stalledSubscriber("t-done");
    // Long enough for the server to fill the small window and be left with the rest, yet below the
    // stall time of 1000 ms, after which the reader would be closed.
    qvTestSettle(400);
    ASSERT_TRUE(ended(*stream)) << stream->received.size();
    const ChunkedBody body = decodeChunks(stream->received);
    EXPECT_TRUE(body.ended);
    const std::vector<SseEvent> events = sseEventsOf(body);
    ASSERT_EQ(namesOf(events), names({"task"}));
    // 3 << 20 is 3145728, three times the cap; the 800 texts alone come to 3200000 bytes.
    EXPECT_GT(events[0].data.size(), size_t(3 << 20));
    EXPECT_EQ(parsed(events[0].data)["status"]["state"].asString(), "TASK_STATE_COMPLETED");

    // A task at work stays followed past its snapshot.
    createTask("t-live");
    Json::Value reply(Json::objectValue);
    // No number in front this time, so that the collected text has exactly 800 * 4000 bytes and
    // the wait below can test for equality.
    reply["text"] = std::string(4000, 'r');
    for (int k = 0; k < 800; ++k)
        host->hubLink->sendTaskEvent("t-live", "reply", reply);
    ASSERT_TRUE(pumpUntil([&] { return records().findTask("t-live")->openText.size() == 800 * 4000; }));
    auto live = stalledSubscriber("t-live");
    ASSERT_TRUE(pumpUntil([&] { return server->openTaskStreams().count("t-live") == 1; }));
    qvTestSettle(400);
    // Sent while most of the snapshot is still waiting unread: the event has to queue behind it
    // and arrive, although far more than the cap is already pending.
    host->hubLink->sendTaskEvent("t-live", "tool_call", Json::Value(Json::objectValue));
    ASSERT_TRUE(streamHolds(*live, "event: status_update\n")) << live->received.size();
    const std::vector<SseEvent> followed = sseEventsOf(decodeChunks(live->received));
    ASSERT_FALSE(followed.empty());
    EXPECT_GT(followed[0].data.size(), size_t(3 << 20));
}

// Covers the stall where the server has nothing left to write: no queue grows and the cap is never
// reached, so the reader must be noticed by the bytes the kernel still holds for it.
TEST_F(QvTaskStreamsUnderLimits, AReaderThatStopsIsClosedWhenTheKernelAloneHoldsWhatItLeft)
{
    createTask("t-small");
    auto stalled = stalledSubscriber("t-small");
    ASSERT_TRUE(pumpUntil([&] { return server->openTaskStreams().count("t-small") == 1; }));
    // Some 200 KB: all of it fits in the kernel's buffers, the server's own queue is empty.
    for (int k = 0; k < 50; ++k) {
        Json::Value reply(Json::objectValue);
        reply["text"] = std::string(4000, 's');
        host->hubLink->sendTaskEvent("t-small", "reply", reply);
    }
    // The stream leaves the list while its task is still running, so it was the stopped reader and
    // not a task end that closed it.
    EXPECT_TRUE(pumpUntil([&] { return server->openTaskStreams().count("t-small") == 0; }));
    EXPECT_TRUE(stalled->waitClosed());
}
