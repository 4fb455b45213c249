/*
 * These tests drive the task records through whole lives: a request creates a record, events and
 * context messages fill it, an end or failure closes it, and a continue opens it again. Results
 * are checked from three sides: the record in memory, the JSON handed to clients, and the rows of
 * tasks.db as read by an outside program. A restart is played by loading a second records object
 * over the same directory while the first still exists. Time comes from a test clock, so stamps,
 * costs and end times can be compared exactly.
 */
#include "server/QvAgentTaskRecords.h"

#include "QvCore/QvString.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// The text is pasted between quotes without escaping, so it must hold no quote or backslash. The
// extra part lands beside "message" and has to begin with a comma: request("x", R"(,"bot":"b1")")
// gives {"message":{"parts":[{"text":"x"}]},"bot":"b1"}.
Json::Value request(const std::string& text, const std::string& extra = "")
{
    return parsed(R"({"message":{"parts":[{"text":")" + text + R"("}]})" + extra + "}");
}

// Records over a fresh data directory, on a wall clock the test moves.
struct Records
{
    // Declared before records and so destroyed after it; the directory outlives the object that
    // keeps its store there.
    QvTestTempDir dir{"qvrecords"};
    // Milliseconds since 1970. Tests add to it between steps so that a wrong stamp shows up as a
    // different number.
    int64_t now = 1700000000000;
    QvAgentTaskRecords records;
    // One "id state error" line per taskFailed call, which lets a test check both that a failure
    // was announced and that a repeated one was not.
    std::vector<std::string> failed;

    Records() { start(records); }
    // Also used for the objects that play the server after a restart: they share this fixture's
    // directory, clock and failure list. The clock and the callback are set before the load,
    // because loading already works on stored tasks. The first clock function stands still at 0;
    // the second is the wall time.
    void start(QvAgentTaskRecords& r)
    {
        r.setClock(QvServerClock{[] { return int64_t(0); }, [this] { return now; }});
        r.taskFailed = [this](const std::string& id, const std::string& state, const std::string& error) {
            failed.push_back(id + " " + state + " " + error);
        };
        r.loadTaskStore(dir.path());
    }
    // Reads the file through a separate process, so it sees what has been written to the store and
    // not what a record merely holds in memory.
    std::string sql(const std::string& text) const { return sqlite(dir.path() + "/tasks.db", text); }
    // The id must name a record; the expectation prints it before the pointer is followed.
    QvAgentTaskRecord& task(const std::string& id)
    {
        QvAgentTaskRecord* r = records.findTask(id);
        EXPECT_TRUE(r) << id;
        return *r;
    }
    // The default window of 1000 is larger than the event count of the tests that rely on it, so
    // they get the list from its first event. A record whose detail was released reads it back
    // here.
    Json::Value json(const std::string& id, int window = 1000) { return records.taskJson(task(id), window); }
    // The stored events of a task as "type:text" items.
    std::vector<std::string> events(const std::string& id)
    {
        std::vector<std::string> out;
        const Json::Value task = json(id);
        // An event whose data has no text gives an empty part, as in "tool_call:". The data must
        // be an object for this lookup, so tests with plain text data read the events directly.
        for (const Json::Value& e : task["metadata"]["events"])
            out.push_back(e["type"].asString() + ":" + e["data"].get("text", "").asString());
        return out;
    }
    // Takes the data as the text an agent would send and converts it with qvTaskEventData first,
    // so the tests cover that conversion together with the recording.
    void event(const std::string& id, const std::string& type, const std::string& data = "")
    {
        records.recordEvent(id, type, qvTaskEventData(data));
    }
};

using Strings = std::vector<std::string>;

} // namespace

// Checks where a request's fields go: some into the record, some into client JSON, and some into
// the row alone.
TEST(QvAgentTaskRecords, ANewRecordHoldsTheRequestAndItsFirstTwoEvents)
{
    Records s;
    // Stands for the lookup of a connected agent's project. An empty answer means there is none,
    // which lets t2 fall back to its rootDir "/w" and leaves t3 with an empty project.
    s.records.onlineProject = [](const std::string& agent) { return agent == "a1" ? "hello-project" : ""; };
    // The empty origin must become "user", and the missing contextId must become "ctx-" plus the
    // task id. The last argument is the parent task, checked through the row below.
    s.records.recordCreate("t1", "a1",
        request("do it", R"(,"verifyCmd":"make","submitter":"u1","channelId":"c1","bot":"b1","lastMsgSeq":9)"), "",
        "p0");
    s.records.recordCreate(
        "t2", "offline", request("x", R"(,"contextId":"room","rootDir":"/w","botKey":"k")"), "chat", "");
    s.records.recordCreate("t3", "offline", request("y"), "chat", "");

    const QvAgentTaskRecord& t1 = s.task("t1");
    EXPECT_EQ(t1.state, "TASK_STATE_SUBMITTED");
    EXPECT_EQ(t1.contextId, "ctx-t1");
    EXPECT_EQ(t1.project, "hello-project");
    EXPECT_EQ(t1.origin, "user");
    // Both "bot" here and "botKey" in t2 end up as billing's botKey. The first request of a turn
    // is already counted at creation, before anything has been spent.
    EXPECT_EQ(toJsonLine(t1.billing), R"({"botKey":"b1","channelId":"c1","lastMsgSeq":9,"turn":{"requests":1}})");
    EXPECT_EQ(s.task("t2").project, "/w");
    EXPECT_EQ(s.task("t2").contextId, "room");
    EXPECT_EQ(s.task("t2").billing["botKey"].asString(), "k");
    EXPECT_EQ(s.task("t3").project, "");

    const Json::Value j = s.json("t1");
    EXPECT_EQ(toJsonLine(j["history"]),
        R"([{"contextId":"ctx-t1","messageId":"t1:user","parts":[{"text":"do it"}],"role":"ROLE_USER","taskId":"t1"}])");
    EXPECT_EQ(toJsonLine(j["metadata"]["events"]),
        R"([{"at":1700000000000,"data":{"text":"do it"},"seq":1,"type":"user_msg"},)"
        R"({"at":1700000000000,"data":{"agentId":"a1","state":"TASK_STATE_SUBMITTED"},"seq":2,"type":"submitted"}])");
    // The clock's 1700000000000 ms are 1700000000 s, written as UTC without fractions.
    EXPECT_EQ(j["status"]["timestamp"].asString(), "2023-11-14T22:13:20Z");
    EXPECT_FALSE(j["status"].isMember("message"));
    // Billing and the submitter stay out of what clients receive, though the submitter is stored
    // in its own column, as the query below shows.
    EXPECT_FALSE(j["metadata"].isMember("billing"));
    EXPECT_FALSE(j["metadata"].isMember("submitterId"));

    // The rows as the sqlite3 program reads them; the payload holds no events.
    EXPECT_EQ(s.sql("SELECT task_id, state, context_id, origin, parent_task_id, prompt, verify_cmd, submitter_id, "
                    "event_seq, last_event_type FROM tasks ORDER BY ord;"),
        "t1|TASK_STATE_SUBMITTED|ctx-t1|user|p0|do it|make|u1|2|submitted\n"
        "t2|TASK_STATE_SUBMITTED|room|chat||x|||2|submitted\n"
        "t3|TASK_STATE_SUBMITTED|ctx-t3|chat||y|||2|submitted\n");
    // Events are left out of the payload because a restart rebuilds them from the conversation's
    // context; the history and the event counter do have to be stored.
    EXPECT_EQ(s.sql("SELECT json_extract(payload_json, '$.metadata.events') IS NULL, "
                    "json_extract(payload_json, '$.history[0].messageId'), "
                    "json_extract(payload_json, '$.metadata.eventSeq') FROM tasks WHERE task_id='t1';"),
        "1|t1:user|2\n");
}

// Pieces of one kind gather in an open segment that has no sequence number yet. An event of
// another type closes the segment first and then takes the next number itself.
TEST(QvAgentTaskRecords, StreamedPiecesMergeIntoOneEventPerSegment)
{
    Records s;
    s.records.recordCreate("t", "a", request("go"), "", "");
    s.now += 10;
    s.event("t", "reply", R"({"text":"Hel"})");
    EXPECT_EQ(s.task("t").state, "TASK_STATE_WORKING");
    s.now += 10;
    // A piece may be an object with a text or a bare JSON string; both add to the same segment.
    // The clock has moved since "Hel", yet the segment keeps the time of its first piece, ending
    // in 010.
    s.event("t", "reply", R"("lo")");
    s.event("t", "reply", R"({"text":", world"})");
    Json::Value j = s.json("t");
    EXPECT_EQ(toJsonLine(j["metadata"]["open"]), R"({"at":1700000000010,"kind":"reply","text":"Hello, world"})");
    // Still two, the user message and "submitted": the open segment is shown beside the events but
    // not counted among them.
    EXPECT_EQ(j["metadata"]["eventsTotal"].asInt(), 2);
    // A window of -1 asks for the task without its events, and the open text has to go with them.
    EXPECT_FALSE(s.json("t", -1)["metadata"].isMember("open"));

    s.event("t", "tool_call", R"({"id":"c1","name":"ls"})");
    s.event("t", "reply", R"({"text":"a"})");
    s.event("t", "thinking", R"({"text":"hm"})");
    s.event("t", "reply", R"({"text":"b"})");
    s.event("t", "tool_result", "");
    // A change between reply and thinking closes a segment just as a tool call does. That is why
    // "a" and "b" stay two replies with the thinking between them instead of becoming "ab".
    EXPECT_EQ(s.events("t"),
        (Strings{"user_msg:go", "submitted:", "reply:Hello, world", "tool_call:", "reply:a", "thinking:hm", "reply:b",
            "tool_result:"}));
    j = s.json("t");
    const Json::Value& merged = j["metadata"]["events"][2];
    EXPECT_EQ(merged["at"].asInt64(), 1700000000010);
    // The merged reply takes number 3, right after the two events of the creation, although four
    // more pieces and a tool call were recorded before it is read here.
    EXPECT_EQ(merged["seq"].asInt(), 3);
    // An id inside the data is also lifted onto the event itself. Events without one get no "id"
    // member, rather than an empty one.
    EXPECT_EQ(j["metadata"]["events"][3]["id"].asString(), "c1");
    EXPECT_FALSE(j["metadata"]["events"][4].isMember("id"));
    // Empty data becomes an empty object, so readers can look up members without testing for null.
    EXPECT_EQ(toJsonLine(j["metadata"]["events"][7]["data"]), "{}");
    EXPECT_EQ(j["metadata"]["lastEventType"].asString(), "tool_result");
}

// Data that does not parse as JSON is kept as text, limited to 4000 bytes plus an ellipsis. The
// limit counts bytes, so the cut has to step back to the start of a character it would split.
TEST(QvAgentTaskRecords, TextThatIsNoJsonIsCutOnACharacterBoundary)
{
    Records s;
    s.records.recordCreate("t", "a", request("go"), "", "");
    // 5000 bytes of ASCII, then 1334 three-byte characters (byte 4000 falls inside the 1334th).
    s.event("t", "log", std::string(5000, 'x'));
    std::string wide;
    for (int i = 0; i < 1400; ++i)
        wide += "字";
    s.event("t", "log", wide);
    s.event("t", "log", "null");
    const Json::Value events = s.json("t")["metadata"]["events"];
    EXPECT_EQ(events[2]["data"].asString(), std::string(4000, 'x') + "…");
    const std::string cut = events[3]["data"].asString();
    // 1333 characters of three bytes are 3999 bytes; one more would reach 4002 and pass the limit.
    // A cut at exactly 4000 would leave one stray byte and make the text invalid UTF-8.
    EXPECT_EQ(cut.size(), 3999u + std::string("…").size());
    EXPECT_TRUE(str_is_utf8(cut));
    // This word does parse, but to a JSON null. It is kept as the text that was sent instead of
    // being lost as an absent value.
    EXPECT_EQ(events[4]["data"].asString(), "null");
}

// The first end wins. What arrives afterwards must leave the state, the events and the failure
// callback alone until a continue opens the record again.
TEST(QvAgentTaskRecords, EndsFailuresAndContinuesMoveTheStateOnce)
{
    Records s;
    s.records.recordCreate("t", "a", request("go", R"(,"verifyCmd":"v1","lastMsgSeq":3)"), "", "");
    s.now += 1000;
    // The record ends straight from submitted, without an event in between. Its cost is the end
    // minus the start, 1000 ms here.
    s.records.recordEnd("t",
        parsed(R"({"status":"failed","error":"bad","verify_rounds":2,"agent_reply":"r",)"
               R"("last_verify_output":"out"})"));
    EXPECT_EQ(s.task("t").state, "TASK_STATE_FAILED");
    // From here to the recordFail the input comes too late: a contrary end, a streamed piece, a
    // tool call, an error and a failure. The event total of 3 below proves that none of them was
    // added.
    s.records.recordEnd("t", parsed(R"({"status":"success"})"));
    s.event("t", "reply", R"({"text":"late"})");
    s.event("t", "tool_call", R"({"name":"ls"})");
    s.event("t", "error", R"({"text":"late"})");
    s.records.recordFail("t", "TASK_STATE_FAILED", "hub");
    // Empty for two reasons: an end reported as failed does not go through taskFailed, and a
    // recordFail on a finished record is dropped before it would call it.
    EXPECT_TRUE(s.failed.empty());
    Json::Value j = s.json("t");
    EXPECT_EQ(j["status"]["state"].asString(), "TASK_STATE_FAILED");
    EXPECT_EQ(
        toJsonLine(j["status"]["message"]), R"({"messageId":"t:status","parts":[{"text":"bad"}],"role":"ROLE_AGENT"})");
    EXPECT_EQ(j["metadata"]["costMs"].asInt64(), 1000);
    EXPECT_EQ(j["metadata"]["rounds"].asInt(), 2);
    EXPECT_EQ(toJsonLine(j["artifacts"]),
        R"([{"artifactId":"reply","name":"agent \u56de\u590d","parts":[{"text":"r"}]},)"
        R"({"artifactId":"verify","name":"\u9a8c\u8bc1\u8f93\u51fa","parts":[{"text":"out"}]}])");
    EXPECT_EQ(j["artifacts"][0]["name"].asString(), "agent 回复");
    EXPECT_EQ(j["artifacts"][1]["name"].asString(), "验证输出");
    // The end event carries the number of artifacts and not their contents, which the task JSON
    // already holds.
    EXPECT_EQ(toJsonLine(j["metadata"]["events"][2]["data"]),
        R"({"artifacts":2,"error":"bad","state":"TASK_STATE_FAILED","verifyRounds":2})");
    EXPECT_EQ(j["metadata"]["eventsTotal"].asInt(), 3);

    // A continue runs the record again from submitted, as a second user message.
    s.records.recordContinue("t", request("more", R"(,"lastMsgSeq":8)"), "");
    const QvAgentTaskRecord& t = s.task("t");
    EXPECT_EQ(t.state, "TASK_STATE_SUBMITTED");
    EXPECT_EQ(t.error, "");
    EXPECT_EQ(t.endMs, 0);
    // The second request names no verifyCmd, so the first one stays in force, while lastMsgSeq is
    // replaced by the newer 8. The error and the end time of the old turn must be cleared, or the
    // running task would look finished.
    EXPECT_EQ(t.verifyCmd, "v1");
    EXPECT_EQ(t.billing["lastMsgSeq"].asInt(), 8);
    // The first message's id has no number; the second gets ":2", which keeps ids unique within
    // the task.
    EXPECT_EQ(s.json("t")["history"][1]["messageId"].asString(), "t:user:2");
    EXPECT_EQ(s.sql("SELECT state, end_ms, prompt FROM tasks;"), "TASK_STATE_SUBMITTED|0|more\n");

    s.event("t", "reply", R"({"text":"open"})");
    // The failure must first close the open reply, otherwise the streamed text would be lost. That
    // puts "reply:open" second from last, just before the end event.
    s.records.recordFail("t", "TASK_STATE_UNSPECIFIED", "lost");
    EXPECT_EQ(s.failed, Strings{"t TASK_STATE_UNSPECIFIED lost"});
    EXPECT_EQ(s.events("t").at(s.events("t").size() - 2), "reply:open");
    // TASK_STATE_UNSPECIFIED is a final state too, so neither a second failure nor a late success
    // replaces it or calls taskFailed again.
    s.records.recordFail("t", "TASK_STATE_FAILED", "again");
    s.records.recordEnd("t", parsed(R"({"status":"success"})"));
    EXPECT_EQ(s.failed.size(), 1u);
    EXPECT_EQ(s.sql("SELECT state, error FROM tasks;"), "TASK_STATE_UNSPECIFIED|lost\n");

    // Ids without a record change nothing.
    s.records.recordEvent("none", "reply", Json::Value("x"));
    s.records.recordContinue("none", request("x"), "");
    s.records.recordEnd("none", parsed("{}"));
    s.records.recordFail("none", "TASK_STATE_FAILED", "x");
    // The calls above must not create a record on the way, which would turn a stray message from
    // an agent into a task.
    EXPECT_FALSE(s.records.findTask("none"));
    EXPECT_FALSE(s.records.deleteTask("none"));
}

// The state at the end has two sources. A context entry, where one exists, outranks the reported
// status; the status decides for tasks without entries.
TEST(QvAgentTaskRecords, TheEndStateFollowsTheNewestContextEntryThenTheStatus)
{
    Records s;
    // None of these tasks has a context entry, so the status alone is tested. An unknown word and
    // a status that is no string both give UNSPECIFIED. A non-empty error makes a failure when
    // there is no status, while an empty error counts for nothing.
    const std::pair<const char*, const char*> statuses[] = {{R"({"status":"success"})", "TASK_STATE_COMPLETED"},
        {R"({"status":"cancelled"})", "TASK_STATE_CANCELED"}, {R"({"status":"rejected"})", "TASK_STATE_REJECTED"},
        {R"({"status":"timeout"})", "TASK_STATE_FAILED"}, {R"({"status":"odd"})", "TASK_STATE_UNSPECIFIED"},
        {R"({"status":5})", "TASK_STATE_UNSPECIFIED"}, {"{}", "TASK_STATE_UNSPECIFIED"},
        // An answer that is only an error (a refused model, a full queue) is a failure.
        {R"({"error":"模型不在 llm.models 配置中: x"})", "TASK_STATE_FAILED"},
        {R"({"error":"所有任务都在跑, 且排队已满(0/0), 稍后重试","queue_full":true})", "TASK_STATE_FAILED"},
        {R"({"status":"odd","error":""})", "TASK_STATE_UNSPECIFIED"}};
    int n = 0;
    for (const auto& [result, state] : statuses) {
        const std::string id = "t" + std::to_string(n++);
        s.records.recordCreate(id, "a", request("go"), "", "");
        s.records.recordEnd(id, parsed(result));
        EXPECT_EQ(s.task(id).state, state) << result;
    }
    // Each of these ends with the status "success", so the canceled and failed results can come
    // only from the entry.
    const std::pair<const char*, const char*> entries[] = {
        {R"({"role":"error","error":"cancel"})", "TASK_STATE_CANCELED"},
        {R"({"role":"error","error":"llm"})", "TASK_STATE_FAILED"},
        {R"({"role":"assistant","content":"fine"})", "TASK_STATE_COMPLETED"}};
    for (const auto& [entry, state] : entries) {
        const std::string id = "e" + std::to_string(n++);
        s.records.recordCreate(id, "a", request("go"), "", "");
        s.records.applyContextMessage(id, parsed(entry));
        // A summary is newer than the entry under test but is no answer of the agent, so it has to
        // be passed over. If it counted, its assistant role would turn the first two cases into
        // COMPLETED.
        s.records.applyContextMessage(id, parsed(R"({"role":"assistant","kind":"summary","content":"s"})"));
        s.records.recordEnd(id, parsed(R"({"status":"success"})"));
        EXPECT_EQ(s.task(id).state, state) << entry;
    }
}

// Two sums are kept apart: billing runs over the whole life of the task, usageTurn covers the
// latest turn and starts anew with a continue.
TEST(QvAgentTaskRecords, BillingAndTheTurnsUsageCountCompressedContexts)
{
    Records s;
    // Saturday noon UTC; the factor follows local time, which the date program reads for the test.
    s.now = 1700913600000;
    // The weekday from 1 for Monday, then the two-digit hour. In UTC this is "612": day 6 lies
    // outside 1 to 5, so the factor is 1.0.
    const std::string dayHour = qvTestRun("date -d @1700913600 +%u%H");
    s.records.recordCreate("t", "a", request("go", R"(,"channelId":"c")"), "chat", "");
    // A compression of the first turn counts for billing, one of the second for its turn too.
    s.event("t", "context_compress", R"({"prompt_tokens":100000})");
    s.records.recordEnd("t", parsed(R"({"status":"success"})"));
    // From here the turn's usage starts at nothing, while the 100000 prompt tokens of the first
    // compression stay in billing.
    s.records.recordContinue("t", request("again"), "");
    s.event("t", "context_compress", R"({"completion_tokens":1,"total_tokens":5})");
    s.records.recordEnd("t",
        parsed(R"({"status":"success","usage":{"prompt_tokens":900000,"cached_tokens":400000,)"
               R"("completion_tokens":100000,"total_tokens":1000000}})"));
    // Weekdays from 09 up to but not including 12, and from 14 up to 18, count double. Comparing
    // the hours as strings works because both sides have two digits.
    const double factor = (dayHour[0] >= '1' && dayHour[0] <= '5'
                              && ((dayHour.substr(1, 2) >= "09" && dayHour.substr(1, 2) < "12")
                                  || (dayHour.substr(1, 2) >= "14" && dayHour.substr(1, 2) < "18")))
        ? 2.0
        : 1.0;
    const QvAgentTaskRecord& t = s.task("t");
    // 100000 from the first turn's compression plus 900000 from the second turn's usage. The first
    // end reported no usage, yet its turn counts as one of the two requests.
    EXPECT_EQ(t.billing["prompt"].asInt64(), 1000000);
    EXPECT_EQ(t.billing["cached"].asInt64(), 400000);
    EXPECT_EQ(t.billing["completion"].asInt64(), 100001);
    EXPECT_EQ(t.billing["requests"].asInt(), 2);
    EXPECT_EQ(t.billing["channelId"].asString(), "c");
    EXPECT_DOUBLE_EQ(t.billing["factor"].asDouble(), factor);
    // The completion part is 100001 tokens at 2.0 per million, or 0.200002. The factor multiplies
    // the whole sum, 0.504002 before it is applied.
    EXPECT_DOUBLE_EQ(t.billing["cost"].asDouble(), (0.3 + 0.004 + 100001 * 2.0 / 1000000) * factor);
    // The turn leaves out the first compression, so its prompt stays at 900000. Its total is 5
    // from the compression plus 1000000 from the usage.
    EXPECT_EQ(toJsonLine(t.usageTurn),
        R"({"cached_tokens":400000,"completion_tokens":100001,"prompt_tokens":900000,"total_tokens":1000005})");
    EXPECT_EQ(s.sql("SELECT json_extract(billing_json, '$.requests'), json_extract(usage_turn_json, "
                    "'$.prompt_tokens') FROM tasks;"),
        "2|900000\n");

    // A compression reported as a text holding the object counts too; other texts do not.
    s.records.recordContinue("t", request("third"), "");
    s.event("t", "context_compress", R"("{\"prompt_tokens\":7}")");
    s.event("t", "context_compress", R"("plain")");
    s.records.recordEnd("t", parsed(R"({"status":"success","usage":{"prompt_tokens":1}})"));
    // 7 from the object inside the string plus 1 from the reported usage. The plain text adds
    // nothing and does no harm.
    EXPECT_EQ(s.task("t").usageTurn["prompt_tokens"].asInt64(), 8);
    // A record that has used nothing gives null instead of an object full of zeros.
    EXPECT_TRUE(s.records.taskUsageTurn(QvAgentTaskRecord()).isNull());
}

// Long streams must not cost one database write per piece. The row is saved when the event number
// reaches or passes a multiple of 20, and pieces that extend an open segment do not move that
// number.
TEST(QvAgentTaskRecords, AHundredThousandStreamedPiecesWriteTheRowOnlyAtTheirEdges)
{
    Records s;
    s.records.recordCreate("t", "a", request("go"), "", "");
    // Every write of the row, counted by the database itself.
    s.sql("CREATE TABLE writes(n INTEGER); INSERT INTO writes VALUES(0);"
          "CREATE TRIGGER counted AFTER UPDATE ON tasks BEGIN UPDATE writes SET n = n + 1; END;");
    // Two events exist, so these bring the number to 19. The reply after them only opens a
    // segment, which leaves the number and the write count as they are.
    for (int i = 0; i < 17; ++i)
        s.event("t", "tool_call", "{}");
    s.event("t", "reply", R"({"text":"x"})");
    EXPECT_EQ(s.sql("SELECT n FROM writes;"), "0\n");
    // The first piece flushes the reply as event 20 and saves; the rest rest on 20 and write nothing.
    for (int i = 0; i < 100000; ++i)
        s.event("t", "thinking", R"({"text":"x"})");
    EXPECT_EQ(s.sql("SELECT n FROM writes;"), "1\n");
    // The number rests on a multiple of 20 during the stream. A save that tested the number alone,
    // and not whether it had just moved, would write the row for each piece.
    EXPECT_EQ(s.task("t").eventSeq, 20);
    EXPECT_EQ(s.task("t").openText.size(), 100000u);

    // A flush and an event that step over a multiple together still save, once.
    for (int i = 0; i < 18; ++i)
        s.event("t", "tool_call", "{}");
    // The first tool call closes the thinking as 21 and becomes 22 itself; the other 17 lead to
    // 39. No multiple of 20 was met, so the write count stays at 1.
    EXPECT_EQ(s.task("t").eventSeq, 39);
    EXPECT_EQ(s.sql("SELECT n FROM writes;"), "1\n");
    s.event("t", "reply", R"({"text":"y"})");
    // Closing the reply gives 40 and the tool call 41. A test for an exact multiple after the call
    // would see 41 and miss the save; a save after both steps would be right at 40 but must not be
    // repeated at 41.
    s.event("t", "tool_call", "{}");
    EXPECT_EQ(s.task("t").eventSeq, 41);
    EXPECT_EQ(s.sql("SELECT n FROM writes;"), "2\n");
}

// Shows what each source gives back: state, history and artifacts come from the row, events from
// the context. One task had ended and one was still running, and they share a conversation.
TEST(QvAgentTaskRecords, ARestartRebuildsRecordsFromTheStoreAndEventsFromTheContext)
{
    Records s;
    s.records.recordCreate("done", "a", request("first", R"(,"contextId":"shared")"), "", "");
    // The entries carry their own id and time. Those values, and not the test clock, have to come
    // back as the events' id and "at" after the restart.
    s.records.applyContextMessage("done", parsed(R"({"role":"user","content":"first","id":1,"at":5})"));
    s.records.applyContextMessage("done",
        parsed(R"({"role":"assistant","content":"answer","id":2,"at":6,)"
               R"("tool_calls":[{"id":"c","function":{"name":"ls","arguments":"{}"}}]})"));
    s.records.applyContextSystemPrompt("done", parsed(R"({"text":"sys"})"));
    s.records.recordEnd("done", parsed(R"({"status":"success","agent_reply":"answer"})"));
    s.records.recordCreate("running", "a", request("second", R"(,"contextId":"shared")"), "", "");
    s.records.applyContextMessage("running", parsed(R"({"role":"user","content":"second"})"));
    // Together with the two events of the creation these reach number 20, where the row is saved.
    // This is how the stored state comes to be WORKING rather than SUBMITTED.
    for (int i = 0; i < 18; ++i)
        s.event("running", "tool_call", "{}");

    // Has to exist before the load, since the line it looks for is written during it.
    QvTestLogSink log;
    s.now += 5000;
    QvAgentTaskRecords restarted;
    s.start(restarted);
    EXPECT_TRUE(log.holds("任务记录: 载入 2 条摘要 (" + s.dir.path() + "/tasks.db)"));
    EXPECT_EQ(restarted.order(), (std::deque<std::string>{"done", "running"}));
    QvAgentTaskRecord* done = restarted.findTask("done");
    ASSERT_TRUE(done);
    const Json::Value j = restarted.taskJson(*done, 1000);
    EXPECT_EQ(j["status"]["state"].asString(), "TASK_STATE_COMPLETED");
    EXPECT_EQ(j["history"][0]["messageId"].asString(), "done:user");
    EXPECT_EQ(j["artifacts"][0]["artifactId"].asString(), "reply");
    // The "submitted" and end events have no entry in the context and do not come back. One
    // assistant entry with a tool call gives two events, the reply first and then the call, so
    // three events are numbered anew from 1.
    EXPECT_EQ(toJsonLine(j["metadata"]["events"]),
        R"([{"at":5,"data":{"text":"first"},"id":1,"seq":1,"type":"user_msg"},)"
        R"({"at":6,"data":{"text":"answer"},"id":2,"seq":2,"type":"reply"},)"
        R"({"at":6,"data":{"args":"{}","id":"c","name":"ls"},"id":"c","seq":3,"type":"tool_call"}])");
    EXPECT_EQ(j["metadata"]["eventSeq"].asInt(), 3);
    EXPECT_EQ(restarted.contexts().systemPromptRecord("shared", "done")["text"].asString(), "sys");

    // The task the last run left running waits for its agent's end, in memory and in its row;
    // given up as lost, it is canceled with the restart's words.
    QvAgentTaskRecord* running = restarted.findTask("running");
    ASSERT_TRUE(running);
    EXPECT_EQ(running->state, "TASK_STATE_WORKING");
    EXPECT_TRUE(running->interrupted);
    EXPECT_EQ(running->endMs, 0);
    EXPECT_EQ(s.sql("SELECT state, end_ms FROM tasks WHERE task_id='running';"), "TASK_STATE_WORKING|0\n");
    // The state and the error passed in are set aside for a task marked as interrupted: it was the
    // restart that broke it off, so it is canceled and not failed.
    restarted.recordAgentLost("running", "TASK_STATE_FAILED", "agent gone");
    EXPECT_EQ(running->state, "TASK_STATE_CANCELED");
    EXPECT_EQ(running->error, QvAgentTaskRecords::kRestartLostError);
    EXPECT_EQ(s.sql("SELECT state, end_ms FROM tasks WHERE task_id='running';"),
        "TASK_STATE_CANCELED|" + std::to_string(s.now) + "\n");
    restarted.recordContinue("running", request("resume"), "");
    // The 18 tool calls were not in the context and are gone. What counts is the rebuilt user
    // message, the end given by recordAgentLost, and the two events of the continue.
    EXPECT_EQ(restarted.taskJson(*running, 1000)["metadata"]["eventSeq"].asInt(), 4);
    EXPECT_EQ(s.sql("SELECT state, event_seq FROM tasks WHERE task_id='running';"), "TASK_STATE_SUBMITTED|4\n");
}

// recordEnd tells by its result whether it took the end. It does so for a task that was running
// when the server went, and refuses for one that had finished before or has received its end
// since.
TEST(QvAgentTaskRecords, AnEndReportedAfterARestartIsRecordedForATaskTheRestartInterrupted)
{
    Records s;
    s.records.recordCreate("late", "a", request("go"), "", "");
    s.records.recordCreate("lost", "a", request("go"), "", "");
    s.records.recordCreate("done", "a", request("go"), "", "");
    s.records.recordEnd("done", parsed(R"({"status":"success","agent_reply":"old"})"));

    s.now += 5000;
    QvAgentTaskRecords restarted;
    s.start(restarted);
    EXPECT_EQ(restarted.findTask("lost")->state, "TASK_STATE_SUBMITTED");
    // Kept because the clock moves on: the lost task must carry the time it was given up, the late
    // one the time its end came in.
    const int64_t restartAt = s.now;
    restarted.recordAgentLost("lost", "TASK_STATE_FAILED", "agent gone");
    s.now += 7000;
    restarted.applyContextMessage("late", parsed(R"({"role":"assistant","content":"kept"})"));
    EXPECT_TRUE(restarted.recordEnd("late", parsed(R"({"status":"success","agent_reply":"kept"})")));
    EXPECT_FALSE(restarted.recordEnd("late", parsed(R"({"status":"failed"})")));
    EXPECT_FALSE(restarted.recordEnd("done", parsed(R"({"status":"failed","agent_reply":"new"})")));

    const Json::Value late = restarted.taskJson(*restarted.findTask("late"), 1000);
    EXPECT_EQ(late["status"]["state"].asString(), "TASK_STATE_COMPLETED");
    EXPECT_EQ(late["artifacts"][0]["parts"][0]["text"].asString(), "kept");
    EXPECT_EQ(restarted.findTask("done")->state, "TASK_STATE_COMPLETED");
    // Three different end times prove that loading stamps nothing: "done" keeps the time before
    // the restart, "lost" has the restart's, and "late" is 7000 ms after that.
    EXPECT_EQ(s.sql("SELECT task_id, state, end_ms FROM tasks ORDER BY task_id;"),
        "done|TASK_STATE_COMPLETED|" + std::to_string(restartAt - 5000) + "\nlate|TASK_STATE_COMPLETED|"
            + std::to_string(s.now) + "\nlost|TASK_STATE_CANCELED|" + std::to_string(restartAt) + "\n");
    EXPECT_EQ(restarted.contexts().lastHistory(*restarted.findTask("late")).first, "assistant");
    // An end that comes after the task was given up as lost is still recorded.
    EXPECT_TRUE(restarted.recordEnd("lost", parsed(R"({"status":"success","agent_reply":"at last"})")));
    EXPECT_EQ(restarted.findTask("lost")->state, "TASK_STATE_COMPLETED");

    // A second restart reads the recorded end back.
    QvAgentTaskRecords again;
    s.start(again);
    again.ensureTaskDetail(*again.findTask("late"));
    EXPECT_EQ(again.taskJson(*again.findTask("late"), 1000)["artifacts"][0]["parts"][0]["text"].asString(), "kept");
}

namespace {

// A detail or summary without what a restart rebuilds from the context: the events and their
// counters.
Json::Value withoutEvents(Json::Value task)
{
    // The context holds no "submitted", compression or end events, so these four members differ
    // across a restart by design. The argument is a copy, which leaves the caller's JSON whole.
    for (const char* key : {"events", "eventsOffset", "eventsTotal", "eventSeq"})
        task["metadata"].removeMember(key);
    return task;
}

} // namespace

// Compares the JSON of one set of tasks before and after loading, so that a field which is
// rendered but not stored shows up as a difference. Three tasks share a conversation because their
// entries have to be told apart.
TEST(QvAgentTaskRecords, ARecordLoadedAtStartRendersTheListAndDetailItHadBeforeTheRestart)
{
    Records s;
    // Three tasks of one conversation and one of its own, with artifacts, usage and compressions.
    for (const char* id : {"a", "b", "c", "own"}) {
        // Without a contextId the task "own" gets a conversation to itself, the plain case beside
        // the shared one.
        const std::string context = std::string(id) == "own" ? "" : R"(,"contextId":"talk")";
        s.records.recordCreate(id, "w", request(std::string("ask ") + id, context), "", "");
        s.records.applyContextMessage(id, parsed(R"({"role":"user","content":"ask","at":3})"));
        s.event(id, "context_compress", R"({"prompt_tokens":40,"total_tokens":41})");
        s.event(id, "reply", std::string(500, *id));
        s.records.applyContextMessage(
            id, parsed(R"({"role":"assistant","content":")" + std::string(500, *id) + R"("})"));
        s.records.recordEnd(id,
            parsed(R"({"status":"success","agent_reply":")" + std::string(500, *id)
                + R"(","last_verify_output":"ok","usage":{"prompt_tokens":7}})"));
    }
    // Gives "b" a second turn that fails, so the comparison also covers an error next to the
    // artifacts and usage of an earlier turn.
    s.records.recordContinue("b", request("and then"), "");
    s.records.applyContextMessage("b", parsed(R"({"role":"user","content":"and then"})"));
    s.records.recordFail("b", "TASK_STATE_FAILED", "gone");
    const auto listText = [](QvAgentTaskRecords& records) {
        QvByteArray out;
        records.appendTasksText(out, "", "", 10, "", "");
        return parsed(std::string(out.constData(), static_cast<size_t>(out.size())));
    };
    Json::Value before(Json::arrayValue);
    for (Json::Value& summary : listText(s.records))
        before.append(withoutEvents(summary));
    std::map<std::string, Json::Value> details;
    for (const char* id : {"a", "b", "c", "own"})
        details[id] = withoutEvents(s.json(id));

    // The list first, then each detail; and each detail with nothing read before it.
    QvAgentTaskRecords listedFirst;
    s.start(listedFirst);
    const Json::Value list = listText(listedFirst);
    Json::Value after(Json::arrayValue);
    for (const Json::Value& summary : list)
        after.append(withoutEvents(summary));
    EXPECT_EQ(toJsonLine(after), toJsonLine(before));
    for (const char* id : {"a", "b", "c", "own"}) {
        const Json::Value detail = listedFirst.taskJson(*listedFirst.findTask(id), 1000);
        EXPECT_EQ(toJsonLine(withoutEvents(detail)), toJsonLine(details[id])) << id;
        // A fresh object whose first request is the detail. Its result must equal the one read
        // after a list, events included, so the list may not leave a record half loaded.
        QvAgentTaskRecords alone;
        s.start(alone);
        EXPECT_EQ(toJsonLine(alone.taskJson(*alone.findTask(id), 1000)), toJsonLine(detail)) << id;
    }
    // Each task of the conversation has its own entries and no other's.
    ASSERT_EQ(list.size(), 4u);
    // The order is newest first: own, c, b, a.
    EXPECT_EQ(list[2]["id"].asString(), "b");
    EXPECT_EQ(list[2]["metadata"]["eventsTotal"].asInt(), 3) << "two user messages and the reply";
    // The context of "c" also holds the entries of "a" and "b", and none of them may appear. The
    // reply was stored without a time or id, so both read as 0.
    EXPECT_EQ(toJsonLine(listedFirst.taskJson(*listedFirst.findTask("c"), 1000)["metadata"]["events"]),
        R"([{"at":3,"data":{"text":"ask"},"id":0,"seq":1,"type":"user_msg"},{"at":0,"data":{"text":")"
            + std::string(500, 'c') + R"("},"id":0,"seq":2,"type":"reply"}])");

    // What a later turn adds shows beside what was read at start.
    listedFirst.recordContinue("c", request("more"), "");
    listedFirst.applyContextMessage("c", parsed(R"({"role":"user","content":"more"})"));
    EXPECT_EQ(listedFirst.contexts().lastHistory(*listedFirst.findTask("b")).first, "user");
    // lastHistory gives the role and, for an error entry, the error word "cancel" and not the
    // content "x". That word is what sets a canceled task apart from a failed one.
    listedFirst.applyContextMessage("b", parsed(R"({"role":"error","content":"x","error":"cancel"})"));
    EXPECT_EQ(listedFirst.contexts().lastHistory(*listedFirst.findTask("b")).second, "cancel");
    QvAgentTaskRecords again;
    s.start(again);
    // The two entries from before plus "more". The untouched "a" stays at two although the same
    // conversation has grown.
    EXPECT_EQ(again.taskJson(*again.findTask("c"), 1000)["metadata"]["eventsTotal"].asInt(), 3);
    EXPECT_EQ(again.taskJson(*again.findTask("a"), 1000)["metadata"]["eventsTotal"].asInt(), 2);
}

// Compression tokens arrive while a turn runs, before there is an end to bill. They have to
// survive a restart, or the turn would be billed for the final usage alone.
TEST(QvAgentTaskRecords, ATurnsCompressionsCountForItsBillAfterARestart)
{
    Records s;
    s.records.recordCreate("t", "a", request("go"), "chat", "");
    s.records.recordEnd("t", parsed(R"({"status":"success"})"));
    s.records.recordContinue("t", request("again"), "");
    s.records.applyContextMessage("t", parsed(R"({"role":"user","content":"again"})"));
    s.event("t", "context_compress", R"({"prompt_tokens":300,"cached_tokens":100,"completion_tokens":20})");

    // The server goes while the turn runs; its agent hands in the end it kept.
    QvAgentTaskRecords restarted;
    s.start(restarted);
    ASSERT_TRUE(restarted.recordEnd("t", parsed(R"({"status":"success","usage":{"prompt_tokens":5}})")));
    const QvAgentTaskRecord& t = *restarted.findTask("t");
    // 300 from the compression before the restart plus 5 from the usage reported after it.
    EXPECT_EQ(t.billing["prompt"].asInt64(), 305);
    EXPECT_EQ(t.billing["cached"].asInt64(), 100);
    EXPECT_EQ(t.billing["completion"].asInt64(), 20);
    EXPECT_EQ(t.billing["requests"].asInt64(), 2);
    EXPECT_EQ(t.usageTurn["prompt_tokens"].asInt64(), 305);
    // The first turn ended without usage but still counts as a request. The compression must enter
    // the day's sums once, not once when it happened and again with the end.
    EXPECT_EQ(s.sql("SELECT requests, prompt, cached, completion FROM usage_days;"), "2|305|100|20\n");
}

// An end may carry the sole copy of an answer, or repeat one that is in the context already. In
// both cases the conversation must hold it exactly once, since the next turn builds on it.
TEST(QvAgentTaskRecords, AnAnswerThatOnlyAKeptEndCarriesEntersTheContext)
{
    Records s;
    for (const char* id : {"kept", "told"}) {
        s.records.recordCreate(id, "a", request("go"), "", "");
        s.records.applyContextMessage(id, parsed(R"({"role":"user","content":"go"})"));
    }
    QvAgentTaskRecords restarted;
    s.start(restarted);
    // The agent finished while the server was away: of its turn only the end is left.
    EXPECT_TRUE(restarted.recordEnd("kept", parsed(R"({"status":"success","agent_reply":"kept answer"})")));
    // Reported live after the agent came back: the answer is in the context already.
    restarted.applyContextMessage("told", parsed(R"({"role":"assistant","content":"told answer"})"));
    EXPECT_TRUE(restarted.recordEnd("told", parsed(R"({"status":"success","agent_reply":"told answer"})")));

    for (const char* id : {"kept", "told"}) {
        const Json::Value history = restarted.contexts().loadContextFile(restarted.findTask(id)->contextId)["history"];
        // A missing answer would give 1 for "kept", a doubled one 3 for "told".
        ASSERT_EQ(history.size(), 2u) << id << ": " << toJsonLine(history);
        EXPECT_EQ(history[1]["role"].asString(), "assistant") << id;
        EXPECT_EQ(history[1]["content"].asString(), std::string(id) + " answer");
    }
}

// The limit of 500 holds for memory and for the tasks table alike. Dropping a record must not
// lower what its submitter has used, so the counts for quota and billing reach further back.
TEST(QvAgentTaskRecords, FiveHundredRecordsAreKeptInMemoryAndInTheStore)
{
    Records s;
    for (int i = 1; i <= 501; ++i)
        s.records.recordCreate("t" + std::to_string(i), "a", request("go", R"(,"submitter":"u")"), "", "");
    EXPECT_FALSE(s.records.findTask("t1"));
    // The evicted task still counts for the quota and the usage report.
    EXPECT_EQ(s.records.countSubmits("u", "user", 0), 501);
    std::vector<QvAgentTaskRecord> billing;
    ASSERT_TRUE(s.records.loadBillingRows(billing));
    EXPECT_EQ(billing.front().taskId, "t1");
    EXPECT_EQ(s.records.order().front(), "t2");
    // The first row had the lowest ord, so a minimum above 1 shows that the oldest row went and
    // not just some row.
    EXPECT_EQ(s.sql("SELECT count(*), min(ord) > 1 FROM tasks; SELECT count(*) FROM tasks WHERE task_id='t1';"),
        "500|1\n0\n");
    // Replacing a record keeps its place.
    s.records.recordCreate("t2", "b", request("again"), "", "");
    EXPECT_EQ(s.records.order().front(), "t2");
    EXPECT_EQ(s.task("t2").agentId, "b");

    // More rows than the limit at start: the newest 500 by insertion stay.
    s.sql("INSERT INTO tasks(task_id, state, payload_json) WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL "
          "SELECT v + 1 FROM n WHERE v < 20) SELECT 'x' || v, 'TASK_STATE_COMPLETED', '{}' FROM n;");
    QvAgentTaskRecords restarted;
    s.start(restarted);
    EXPECT_EQ(restarted.order().size(), 500u);
    // 500 rows and 20 added ones make 520. The 20 oldest, t2 to t21, are dropped, which leaves t22
    // in front.
    EXPECT_EQ(restarted.order().front(), "t22");
    EXPECT_EQ(restarted.order().back(), "x20");
    // The load also deletes the surplus rows from the store; otherwise the table would stay above
    // the limit.
    EXPECT_EQ(s.sql("SELECT count(*) FROM tasks;"), "500\n");
}

// The filters are agent, state, limit, context and origin, and an empty string leaves a filter
// off.
TEST(QvAgentTaskRecords, ListsFilterNewestFirstAndSkipRecordsWithoutHistory)
{
    Records s;
    s.records.recordCreate("u", "a1", request("go"), "user", "");
    s.records.recordCreate("c", "a1", request("go", R"(,"contextId":"k")"), "chat", "");
    s.records.recordCreate("m", "a2", request("go"), "maintain", "");
    s.records.recordEnd("m", parsed(R"({"status":"success"})"));
    const auto ids = [](const Json::Value& list) {
        Strings out;
        for (const Json::Value& t : list)
            out.push_back(t["id"].asString());
        return out;
    };
    EXPECT_EQ(ids(s.records.tasksJson("", "", 10, "", "")), (Strings{"m", "c", "u"}));
    // Origin "user" takes in chats as well and leaves out maintenance work, while "chat" stands
    // for itself alone.
    EXPECT_EQ(ids(s.records.tasksJson("", "", 10, "", "user")), (Strings{"c", "u"}));
    EXPECT_EQ(ids(s.records.tasksJson("", "", 10, "", "chat")), (Strings{"c"}));
    // The limit applies after the filter: the newest record "m" belongs to a2 and must not use up
    // the single place.
    EXPECT_EQ(ids(s.records.tasksJson("a1", "", 1, "", "")), (Strings{"c"}));
    EXPECT_EQ(ids(s.records.tasksJson("", "TASK_STATE_COMPLETED", 10, "", "")), (Strings{"m"}));
    EXPECT_EQ(ids(s.records.tasksJson("", "", 10, "k", "")), (Strings{"c"}));
    EXPECT_EQ(ids(s.records.tasksJson("", "", 0, "", "")), Strings{});

    // A stored row whose payload has no history is neither listed nor counted.
    s.sql("INSERT INTO tasks(task_id, state, origin, payload_json) VALUES('bare', 'TASK_STATE_COMPLETED', '', '{}');");
    QvAgentTaskRecords restarted;
    s.start(restarted);
    // The bare row is the newest. If it were counted before being skipped, a limit of 2 would
    // return just one task.
    EXPECT_EQ(ids(restarted.tasksJson("", "", 2, "", "user")), (Strings{"c", "u"}));
}

// A list is fetched often and covers many tasks, so long texts are cut to 300 characters there
// while the detail keeps them whole. A summary must still follow each change of its record.
TEST(QvAgentTaskRecords, AListCarriesSummariesThatFollowTheRecordAndTheDetailTheWholeReply)
{
    Records s;
    const std::string reply(1 << 20, 'r');
    const std::string prompt = std::string(400, 'p') + "中文";
    s.records.recordCreate("big", "a1", request(prompt), "user", "");
    s.event("big", "reply", reply);
    s.records.recordEnd("big", parsed(R"({"status":"success","agent_reply":")" + reply + R"("})"));
    s.records.recordCreate("small", "a1", request("hi"), "user", "");

    const auto text = [](QvAgentTaskRecords& records) {
        QvByteArray out;
        records.appendTasksText(out, "", "", 10, "", "");
        return std::string(out.constData(), static_cast<size_t>(out.size()));
    };
    const auto listed = [&] { return parsed(text(s.records)); };
    Json::Value list = listed();
    ASSERT_EQ(list.size(), 2u);
    // The list can be had as text or as JSON values; the two forms must not drift apart.
    EXPECT_EQ(text(s.records), toJsonLine(s.records.tasksJson("", "", 10, "", "")));
    const Json::Value& big = list[1];
    EXPECT_EQ(big["id"].asString(), "big");
    EXPECT_EQ(big["status"]["state"].asString(), "TASK_STATE_COMPLETED");
    EXPECT_FALSE(big.isMember("history"));
    EXPECT_FALSE(big["metadata"].isMember("events"));
    // The user message, "submitted", the reply and the end. The summary gives their number
    // although it leaves the events out.
    EXPECT_EQ(big["metadata"]["eventsTotal"].asInt(), 4);
    EXPECT_EQ(big["metadata"]["prompt"].asString(), std::string(300, 'p') + "…");
    EXPECT_TRUE(big["artifacts"][0]["truncated"].asBool());
    EXPECT_EQ(big["artifacts"][0]["parts"][0]["text"].asString(), std::string(300, 'r') + "…");
    // The reply alone has 1 MiB, so one uncut copy anywhere in the list would break this bound.
    EXPECT_LT(text(s.records).size(), size_t(4000));
    EXPECT_FALSE(list[0]["artifacts"].isArray() && !list[0]["artifacts"].empty());

    const Json::Value detail = s.json("big");
    EXPECT_EQ(detail["artifacts"][0]["parts"][0]["text"].asString(), reply);
    EXPECT_EQ(detail["metadata"]["prompt"].asString(), prompt);
    EXPECT_FALSE(detail["artifacts"][0].isMember("truncated"));

    // Each change of a record shows in the next list.
    s.now += 1000;
    s.event("small", "reply", "piece");
    EXPECT_EQ(listed()[0]["status"]["state"].asString(), "TASK_STATE_WORKING");
    s.records.recordFail("small", "TASK_STATE_FAILED", std::string(500, 'e'));
    list = listed();
    EXPECT_EQ(list[0]["status"]["state"].asString(), "TASK_STATE_FAILED");
    EXPECT_EQ(list[0]["status"]["message"]["parts"][0]["text"].asString(), std::string(300, 'e') + "…");
    EXPECT_EQ(list[0]["metadata"]["lastEventType"].asString(), "task_end");
    s.records.recordContinue("big", request("again"), "");
    list = listed();
    EXPECT_EQ(list[1]["status"]["state"].asString(), "TASK_STATE_SUBMITTED");
    EXPECT_EQ(list[1]["metadata"]["prompt"].asString(), "again");
    // Changes the field directly, past the methods that record a change. Saving the record is then
    // what has to renew its summary, or the list would go on showing SUBMITTED.
    QvAgentTaskRecord& stale = s.task("big");
    stale.state = "TASK_STATE_CANCELED";
    s.records.saveTaskRecord(stale);
    EXPECT_EQ(listed()[1]["status"]["state"].asString(), "TASK_STATE_CANCELED");

    // After a restart the summaries come from the stored rows.
    QvAgentTaskRecords restarted;
    s.start(restarted);
    list = parsed(text(restarted));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["artifacts"][0]["parts"][0]["text"].asString(), std::string(300, 'r') + "…");
    // The cut belongs to the summary alone: the stored row still has the whole reply.
    EXPECT_EQ(
        restarted.taskJson(*restarted.findTask("big"), 1000)["artifacts"][0]["parts"][0]["text"].asString(), reply);
}

// The window starts at the newest N events, but a view that opens in the middle of a turn lacks
// its question. So the start moves back to the user message if that lies at most 60 events before
// the cut.
TEST(QvAgentTaskRecords, TheEventsWindowReachesBackToTheTurnsUserMessage)
{
    Records s;
    s.records.recordCreate("t", "a", request("go"), "", "");
    s.records.recordCreate("far", "a", request("go"), "", "");
    for (const auto& [id, userAt] : {std::make_pair("t", 55), std::make_pair("far", 9)}) {
        // The creation leaves events 0 and 1, so the loop fills positions 2 to 99 and i is the
        // position of the event it adds.
        QvAgentTaskRecord* r = s.records.findTask(id);
        for (int i = 2; i < 100; ++i)
            s.records.appendTaskEvent(r, i == userAt ? "user_msg" : "tool_call", Json::Value(Json::objectValue));
    }
    const Json::Value t = s.json("t", 30)["metadata"];
    // A window of 30 over 100 events would start at 70. The user message at 55 is 15 events before
    // that, so the window starts there and holds 45 events.
    EXPECT_EQ(t["eventsOffset"].asInt(), 55);
    EXPECT_EQ(t["events"].size(), 45u);
    EXPECT_EQ(t["eventsTotal"].asInt(), 100);
    // The message at 9 is 61 events before the cut, one too many, and the window stays at 70.
    EXPECT_EQ(s.json("far", 30)["metadata"]["eventsOffset"].asInt(), 70);
    // Exactly 60 events before the cut is still reached.
    s.records.recordCreate("edge", "a", request("go"), "", "");
    QvAgentTaskRecord* edge = s.records.findTask("edge");
    for (int i = 2; i < 100; ++i)
        s.records.appendTaskEvent(edge, i == 10 ? "user_msg" : "tool_call", Json::Value(Json::objectValue));
    EXPECT_EQ(s.json("edge", 30)["metadata"]["eventsOffset"].asInt(), 10);
    // A window as large as the list starts at 0 and needs no search for a user message.
    EXPECT_EQ(s.json("far", 100)["metadata"]["eventsOffset"].asInt(), 0);
}

// Deleting a task and dropping its context are two steps, because a conversation may belong to
// several tasks. The caller asks for the second step after the first.
TEST(QvAgentTaskRecords, DeletingRecordsDropsTheirRowsAndUnusedContexts)
{
    Records s;
    Strings removed;
    s.records.taskRemoved = [&](const std::string& id) { removed.push_back(id); };
    s.records.recordCreate("a", "x", request("go", R"(,"contextId":"shared")"), "", "");
    s.records.recordCreate("b", "x", request("go", R"(,"contextId":"shared")"), "", "");
    s.records.recordCreate("c", "y", request("go"), "", "");
    s.records.applyContextMessage("a", parsed(R"({"role":"user","content":"go"})"));
    const std::string file = s.records.contexts().contextFile("shared");

    EXPECT_TRUE(s.records.deleteTask("a"));
    s.records.dropContextIfUnused("shared");
    // Task "b" still uses the conversation, so the request to drop it must leave the file alone.
    EXPECT_TRUE(QvFile::exists(file));
    EXPECT_TRUE(s.records.deleteTask("b"));
    s.records.dropContextIfUnused("shared");
    EXPECT_FALSE(QvFile::exists(file));
    EXPECT_EQ(s.records.deleteTasksOfAgent("y"), 1);
    EXPECT_EQ(s.records.deleteTasksOfAgent("y"), 0);
    // Both ways of deleting report each task once. The repeated call for agent "y" found nothing
    // and so added no further id.
    EXPECT_EQ(removed, (Strings{"a", "b", "c"}));
    EXPECT_TRUE(s.records.order().empty());
    EXPECT_EQ(s.sql("SELECT count(*) FROM tasks;"), "0\n");
}

// A store that cannot be opened costs persistence, not service: it is logged, and records go on
// being created and ended in memory.
TEST(QvAgentTaskRecords, WithoutAStoreTheRecordsLiveInMemory)
{
    QvTestTempDir dir{"qvrecords"};
    // A directory takes the place of the database file, so opening it has to fail whatever rights
    // the test runs with.
    ASSERT_EQ(dir.shell("mkdir -p data2/tasks.db"), 0);
    QvTestLogSink log;
    QvAgentTaskRecords records;
    records.loadTaskStore(dir.path() + "/data2");
    EXPECT_TRUE(log.holds("任务库打开失败:"));
    records.recordCreate("t", "a", request("go"), "", "");
    records.recordEnd("t", parsed(R"({"status":"success"})"));
    ASSERT_TRUE(records.findTask("t"));
    EXPECT_EQ(records.findTask("t")->state, "TASK_STATE_COMPLETED");
}

// Finished records give up events, artifacts and payload once the newest ones fill the kept bytes.
// A running task, or one that taskHeld names, keeps its detail whatever its size.
TEST(QvAgentTaskRecords, FinishedRecordsPastTheKeptBytesLetTheirDetailGoAndReadItBack)
{
    Records s;
    const std::string reply(1 << 20, 'r');
    const std::vector<std::string> ids = {"old", "held", "mid", "new2", "new1"};
    // The order of creation is also the order of age: "old" is the oldest and "new1" the newest.
    for (const std::string& id : ids) {
        s.records.recordCreate(id, "a", request("ask " + id, R"(,"contextId":"ctx-)" + id + R"("})"), "", "");
        s.records.applyContextMessage(id, parsed(R"({"role":"user","content":"ask )" + id + R"(","id":1,"at":5})"));
        // The data is valid JSON, so the 4000-byte limit for plain text does not apply and the
        // event really holds the full reply.
        s.event(id, "reply", R"({"text":")" + reply + R"("})");
        s.records.applyContextMessage(id, parsed(R"({"role":"assistant","content":")" + reply + R"(","id":2,"at":6})"));
        s.records.recordEnd(id, parsed(R"({"status":"success","agent_reply":")" + reply + R"("})"));
    }
    s.records.recordCreate("live", "a", request("still at work"), "", "");
    s.event("live", "reply", R"({"text":")" + reply + R"("})");
    s.records.taskHeld = [](const std::string& id) { return id == "held"; };
    // Taken before the release, to be compared byte for byte with the list made afterwards.
    QvByteArray list;
    s.records.appendTasksText(list, "", "", 10, "", "");

    s.records.releaseIdleDetails();
    // Each finished record holds some 3 MiB: the two newest fit the kept bytes.
    for (const std::string id : {"new1", "new2", "held", "live"})
        EXPECT_TRUE(s.task(id).detailLoaded) << id;
    for (const std::string id : {"mid", "old"}) {
        const QvAgentTaskRecord& gone = s.task(id);
        EXPECT_FALSE(gone.detailLoaded) << id;
        EXPECT_TRUE(gone.events.empty() && gone.artifacts.empty() && gone.payload.empty()) << id;
        EXPECT_EQ(gone.history.size(), 1u) << "a list still sees the prompt of " << id;
    }
    QvByteArray again;
    s.records.appendTasksText(again, "", "", 10, "", "");
    EXPECT_EQ(again, list);
    EXPECT_FALSE(s.task("old").detailLoaded) << "a list does not read the detail back";

    // Asked for, the detail comes back from the store and the context.
    const Json::Value old = s.json("old");
    EXPECT_EQ(old["artifacts"][0]["parts"][0]["text"].asString(), reply);
    EXPECT_EQ(old["history"][0]["messageId"].asString(), "old:user");
    // Before the release there were also "submitted" and the end. What is read back comes from the
    // context, which has the two messages.
    ASSERT_EQ(old["metadata"]["events"].size(), 2u);
    EXPECT_EQ(old["metadata"]["events"][1]["data"]["text"].asString(), reply);
    // A continue on a released record has to read the detail back before it saves. Otherwise the
    // row would be overwritten with empty artifacts and a history that lacks what was stored.
    s.records.recordContinue("mid", request("more"), "");
    EXPECT_EQ(s.task("mid").artifacts.size(), 1u);
    EXPECT_EQ(s.task("mid").history.size(), 2u);
    EXPECT_EQ(s.sql("SELECT state FROM tasks WHERE task_id='mid';"), "TASK_STATE_SUBMITTED\n");
}
