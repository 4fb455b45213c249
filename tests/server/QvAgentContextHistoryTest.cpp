/*
 * Exercises a chat log kept per context as one file of JSON lines, with an in-memory cache of
 * recently used contexts in front of it. Entries go in through the apply calls, or ready-made
 * through appendContextRecord, and come back as parsed file content, as events rebuilt for one
 * task, or as that task's newest system prompt. Several tests tell cache and file apart by
 * deleting the file, making its writes fail or opening a second history on the same directory. A
 * history needs setDir first, since without a directory there is nothing to load.
 */
#include "server/QvAgentContextHistory.h"

#include "server/QvServerHttp.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/server/ServerTestSupport.h"

#include <bits/hash_bytes.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Sets just the two ids: the context id picks the file and the task id picks the entries within
// it. Tests that need billing data add it themselves.
QvAgentTaskRecord taskOf(const std::string& taskId, const std::string& contextId)
{
    QvAgentTaskRecord r;
    r.taskId = taskId;
    r.contextId = contextId;
    return r;
}

// A history over a fresh directory.
struct Contexts
{
    // Declared before history, so the directory exists before the constructor passes its path on
    // and outlives the history that writes into it.
    QvTestTempDir dir{"qvctx"};
    QvAgentContextHistory history;

    Contexts() { history.setDir(dir.path()); }
    std::string fileText(const std::string& contextId) const { return qvTestReadFile(history.contextFile(contextId)); }
    // Reads the file, not the cache. When nothing loads, the result is a null value whose size()
    // is 0, so callers can check sizes without a null test.
    Json::Value messages(const std::string& contextId) const
    {
        return history.loadContextFile(contextId).get("history", Json::Value());
    }
};

// Builds the stored form of a message: "t" names the record kind and "m" holds the message. The
// text is pasted in unescaped, so it must not contain quotes or backslashes.
Json::Value msgRecord(const std::string& text)
{
    return parsed(R"({"t":"msg","m":{"role":"user","content":")" + text + R"(","taskId":"t1"}})");
}

} // namespace

TEST(QvAgentContextHistory, FileNamesKeepOnlySafeBytesAndHashEveryIdTheyChange)
{
    Contexts c;
    const std::string dir = c.dir.path() + "/";
    // libstdc++'s own MurmurHash64A, the one std::hash of a string uses, as the oracle.
    const auto hashed = [](const std::string& id) {
        return std::to_string(std::_Hash_bytes(id.data(), id.size(), 0xc70f6907));
    };
    // An id made only of letters, digits, "_" and "-" is used as it is, without a hash.
    EXPECT_EQ(c.history.contextFile("ctx-task_9-A"), dir + "ctx-task_9-A.json");
    // An empty id has no bytes to keep, so it gets the stem "ctx" and is told apart by its hash.
    EXPECT_EQ(c.history.contextFile(""), dir + "ctx-" + hashed("") + ".json");
    EXPECT_EQ(c.history.contextFile("a/b"), dir + "a_b-" + hashed("a/b") + ".json");
    EXPECT_EQ(c.history.contextFile("a b"), dir + "a_b-" + hashed("a b") + ".json");
    // Both ids become "a_b" once the odd byte is replaced. Only the hash of the original id keeps
    // two contexts from sharing one file.
    EXPECT_NE(c.history.contextFile("a/b"), c.history.contextFile("a b"));
    // Replacement works on bytes, not characters: two characters of three UTF-8 bytes each give
    // six underscores.
    EXPECT_EQ(c.history.contextFile("频道"), dir + "______-" + hashed("频道") + ".json");
    // Dots go too, so no name is "..", hidden or carries an extension of its own.
    EXPECT_EQ(c.history.contextFile(".."), dir + "__-" + hashed("..") + ".json");
    EXPECT_EQ(c.history.contextFile("a.json"), dir + "a_json-" + hashed("a.json") + ".json");

    // Every tail length of the 8-byte blocks, and bytes above 0x7f inside the blocks.
    const auto safe = [](const std::string& name) {
        // For a name under five bytes the subtraction wraps to a huge count and substr returns the
        // whole name, so the size check in the next statement still rejects it without a throw.
        const std::string stem = name.substr(0, name.size() - 5);
        return name.size() > 5 && name.substr(stem.size()) == ".json"
            && std::all_of(stem.begin(), stem.end(),
                [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-'; });
    };
    std::string id;
    for (int n = 1; n <= 25; ++n) {
        // The cycle is "/", a letter, then 0xe9: n = 1, 2, 3 append "/", "c" and 0xe9. Since the
        // id starts with "/", a hash is expected at every length.
        id += static_cast<char>(n % 3 == 0 ? 0xe9 : (n % 3 == 1 ? '/' : 'a' + n));
        const std::string path = c.history.contextFile(id);
        ASSERT_EQ(path.rfind(dir, 0), 0u);
        const std::string name = path.substr(dir.size());
        EXPECT_TRUE(safe(name)) << name;
        // The hash is printed as an unsigned decimal and has no "-" of its own, so the last "-" in
        // the name is always the separator.
        EXPECT_EQ(name.substr(name.rfind('-') + 1), hashed(id) + ".json") << n;
    }
}

TEST(QvAgentContextHistory, MessagesAndPromptsAppendAsLinesAndLoadBack)
{
    Contexts c;
    QvTestLogSink log;
    QvAgentTaskRecord chat = taskOf("t1", "room/1");
    // The sequence number for user messages that bring none: the first message below is stored
    // with 42, the second keeps its own 7, and the assistant message gets no seq.
    chat.billing = parsed(R"({"lastMsgSeq":42})");
    c.history.applyContextMessage(chat, parsed(R"({"role":"user","content":"你好"})"));
    c.history.applyContextMessage(chat, parsed(R"({"role":"user","content":"again","seq":7})"));
    // The stored taskId comes from the task record, so "other" is overwritten with "t1". Otherwise
    // the entry would be missing when t1's history is rebuilt.
    c.history.applyContextMessage(chat, parsed(R"({"role":"assistant","content":"ok","taskId":"other"})"));
    // Skills given as an object and tools left out are both stored as empty arrays, so readers of
    // a system record find arrays in both places.
    c.history.applyContextSystemPrompt(chat, parsed(R"({"text":"be brief","skills":{"x":1}})"), 1234);
    // A message that is not an object leaves no line behind, as the exact file text below shows.
    c.history.applyContextMessage(chat, parsed(R"("not an object")"));
    c.history.applyContextMessage(taskOf("t2", ""), parsed(R"({"role":"user"})"));

    EXPECT_EQ(c.fileText("room/1"),
        "{\"m\":{\"content\":\"\\u4f60\\u597d\",\"role\":\"user\",\"seq\":42,\"taskId\":\"t1\"},\"t\":\"msg\"}\n"
        "{\"m\":{\"content\":\"again\",\"role\":\"user\",\"seq\":7,\"taskId\":\"t1\"},\"t\":\"msg\"}\n"
        "{\"m\":{\"content\":\"ok\",\"role\":\"assistant\",\"taskId\":\"t1\"},\"t\":\"msg\"}\n"
        "{\"s\":{\"at\":1234,\"skills\":[],\"taskId\":\"t1\",\"text\":\"be brief\",\"tools\":[]},\"t\":\"system\"}\n");
    // The file has four lines but the history has three entries: the system record is passed over
    // without being reported as bad. With no usage record present, the counters come back as
    // zeros.
    const Json::Value loaded = c.history.loadContextFile("room/1");
    EXPECT_EQ(
        toJsonLine(loaded["usage"]), R"({"cached_tokens":0,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})");
    ASSERT_EQ(loaded["history"].size(), 3u);
    EXPECT_EQ(loaded["history"][0]["content"].asString(), "你好");
    EXPECT_FALSE(log.holds("坏记录"));

    // Empty and lone "\r" lines are no records; a usage record sets the usage; anything else is bad.
    const std::string path = c.history.contextFile("room/1");
    qvTestWriteFile(path,
        c.fileText("room/1") + "\n\r\n" + R"({"t":"usage","u":{"prompt_tokens":5}})" + "\r\n"
            + "[1]\n{\"t\":\"other\"}\nnot json\n{\"t\":\"msg\",\"m\":3}\n");
    // The usage record ends in "\r\n" and is still accepted. It replaces the zeroed default as a
    // whole, so prompt_tokens is the only counter left.
    const Json::Value again = c.history.loadContextFile("room/1");
    EXPECT_EQ(again["history"].size(), 3u);
    EXPECT_EQ(toJsonLine(again["usage"]), R"({"prompt_tokens":5})");
    // The log stream puts one blank between its items and quotes the path.
    EXPECT_TRUE(log.holds("会话上下文跳过  3  行坏记录: \"" + path + "\""));

    // Only system records, a missing file, no directory: nothing to load.
    c.history.applyContextSystemPrompt(taskOf("t3", "sys"), parsed(R"({"text":"p"})"), 1);
    EXPECT_TRUE(c.history.loadContextFile("sys").isNull());
    EXPECT_TRUE(c.history.loadContextFile("missing").isNull());
    QvAgentContextHistory unset;
    unset.applyContextMessage(chat, parsed(R"({"role":"user"})"));
    EXPECT_TRUE(unset.loadContextFile("room/1").isNull());
}

TEST(QvAgentContextHistory, AFileCutInsideItsLastRecordLoadsTheRecordsBeforeIt)
{
    Contexts c;
    QvTestLogSink log;
    for (const char* text : {"one", "two", "three"})
        c.history.appendContextRecord("cut", msgRecord(text));
    const std::string whole = c.fileText("cut");
    // Starting the search at size() - 2 steps over the final newline, so the match is the end of
    // the second line and the next byte begins the last record.
    const size_t lastBegin = whole.rfind('\n', whole.size() - 2) + 1;
    const std::string path = c.history.contextFile("cut");
    // The first cut removes the last record entirely, the final one removes just its newline, and
    // those between leave a fragment. The file is rewritten in each round, so rounds do not affect
    // each other.
    for (size_t cut = lastBegin; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(qvTestWriteFile(path, whole.substr(0, cut)));
        // Only the complete line that lost just its "\n" still counts as a record.
        const bool complete = cut == whole.size() - 1;
        Json::Value history = c.messages("cut");
        ASSERT_EQ(history.size(), complete ? 3u : 2u);
        EXPECT_EQ(history[1]["content"].asString(), "two");

        // The next record starts on a line of its own, so it loads whatever the tail was.
        c.history.appendContextRecord("cut", msgRecord("four"));
        history = c.messages("cut");
        ASSERT_EQ(history.size(), complete ? 4u : 3u);
        EXPECT_EQ(history[history.size() - 1]["content"].asString(), "four");
    }
}

TEST(QvAgentContextHistory, AFailedAppendIsReportedAndTheMessageStaysInTheCache)
{
    Contexts c;
    QvTestLogSink log;
    // The disk refuses the write: a file that is a link to /dev/full.
    ASSERT_EQ(c.dir.shell("ln -s /dev/full " + c.history.contextFile("full").substr(c.dir.path().size() + 1)), 0);
    // Opening /dev/full succeeds and writing to it fails for lack of space, which is why the
    // message expected here warns of a possible half line.
    const QvAgentTaskRecord task = taskOf("t1", "full");
    c.history.applyContextMessage(task, parsed(R"({"role":"user","content":"kept"})"));
    EXPECT_TRUE(log.holds("会话上下文追加失败(可能只写了半行):"));
    // The message was not stored on disk, so this one event can come only from the cache.
    EXPECT_EQ(c.history.eventsFromContext(task).size(), 1u);

    // The file cannot be opened at all: its path is a directory.
    ASSERT_EQ(c.dir.shell("mkdir dir.json"), 0);
    c.history.appendContextRecord("dir", msgRecord("x"));
    // The colon directly after the common words makes this text differ from the earlier one, so
    // the first failure cannot satisfy this check.
    EXPECT_TRUE(log.holds("会话上下文追加失败:"));
}

TEST(QvAgentContextHistory, EventsAreRebuiltFromTheTasksEntriesInOrder)
{
    Contexts c;
    const QvAgentTaskRecord task = taskOf("t1", "c");
    // Covers each role plus odd shapes: mixed content parts, a tool call that is just a number, a
    // tool response without a result, content of the wrong type, and summaries both in the middle
    // and at the end.
    const char* entries[] = {
        R"({"role":"user","id":1,"at":10,"content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":" here"}]})",
        R"({"role":"thinking","id":2,"at":11,"content":"hmm"})",
        R"({"role":"assistant","id":3,"at":12,"content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{}"}},{"id":"c2","function":{"name":"ls"}},7]})",
        R"({"role":"assistant","id":4,"at":13,"content":"done","tool_response":[{"id":"c1","ok":true,"result":"body"},{"id":"c2"}]})",
        R"({"role":"assistant","id":5,"at":14,"content":"summary","kind":"summary"})",
        R"({"role":"system","id":6,"content":"sys"})",
        R"({"role":"user","id":7,"content":{"odd":true}})",
        R"({"role":"error","id":8,"at":15,"content":"stopped","error":"cancel"})",
        R"({"role":"assistant","id":9,"at":16,"content":"summary","kind":"summary"})",
    };
    for (const char* entry : entries)
        c.history.applyContextMessage(task, parsed(entry));
    c.history.applyContextMessage(taskOf("t2", "c"), parsed(R"({"role":"user","content":"other task"})"));

    // seq counts the events produced, not the entries: entry 3 has empty text, so it yields no
    // reply but three tool calls with seq 3 to 5. Tool events carry the call's id instead of the
    // entry's. Text parts are joined with nothing between them, summaries and system entries give
    // no event, and malformed values turn into empty fields instead of being dropped.
    const std::string expected =
        "["
        R"({"at":10,"data":{"text":"look here"},"id":1,"seq":1,"type":"user_msg"},)"
        R"({"at":11,"data":{"text":"hmm"},"id":2,"seq":2,"type":"thinking"},)"
        R"({"at":12,"data":{"args":"{}","id":"c1","name":"read_file"},"id":"c1","seq":3,"type":"tool_call"},)"
        R"({"at":12,"data":{"args":"","id":"c2","name":"ls"},"id":"c2","seq":4,"type":"tool_call"},)"
        R"({"at":12,"data":{"args":"","id":"","name":""},"id":"","seq":5,"type":"tool_call"},)"
        R"({"at":13,"data":{"text":"done"},"id":4,"seq":6,"type":"reply"},)"
        R"({"at":13,"data":{"id":"c1","ok":true,"result":"body"},"id":"c1","seq":7,"type":"tool_result"},)"
        R"({"at":13,"data":{"id":"c2","ok":false,"result":""},"id":"c2","seq":8,"type":"tool_result"},)"
        R"({"at":0,"data":{"text":""},"id":7,"seq":9,"type":"user_msg"},)"
        R"({"at":15,"data":{"canceled":true,"code":"cancel","text":"stopped"},"id":8,"seq":10,"type":"error"}])";
    EXPECT_EQ(toJsonLine(c.history.eventsFromContext(task)), expected);
    // The same from the file alone, as after a restart.
    QvAgentContextHistory restarted;
    restarted.setDir(c.dir.path());
    EXPECT_EQ(toJsonLine(restarted.eventsFromContext(task)), expected);

    // Summaries are never the newest entry.
    EXPECT_EQ(c.history.lastHistory(task), std::make_pair(std::string("error"), std::string("cancel")));
    EXPECT_EQ(c.history.lastHistory(taskOf("t2", "c")).first, "user");
    EXPECT_EQ(c.history.lastHistory(taskOf("t3", "c")), std::make_pair(std::string(), std::string()));
    // An empty task id matches nothing; it does not stand for the whole context.
    EXPECT_EQ(c.history.eventsFromContext(taskOf("", "c")).size(), 0u);
}

TEST(QvAgentContextHistory, SystemPromptLookupGivesTheTasksNewestRecord)
{
    Contexts c;
    const QvAgentTaskRecord t1 = taskOf("t1", "c");
    c.history.applyContextSystemPrompt(t1, parsed(R"({"text":"first","tools":[{"name":"a"}]})"), 1);
    c.history.applyContextSystemPrompt(taskOf("t2", "c"), parsed(R"({"text":"other"})"), 2);
    // The message text contains a quoted "system" and the task id without being a system record,
    // so a lookup by bare text could mistake it for one.
    c.history.applyContextMessage(t1, parsed(R"({"role":"user","content":"\"system\" t1"})"));
    c.history.applyContextSystemPrompt(t1, parsed(R"({"text":"second"})"), 3);
    // The newest record stands alone: the tool list of the first prompt is not carried over into
    // the second.
    EXPECT_EQ(toJsonLine(c.history.systemPromptRecord("c", "t1")),
        R"({"at":3,"skills":[],"taskId":"t1","text":"second","tools":[]})");
    EXPECT_EQ(c.history.systemPromptRecord("c", "t2")["text"].asString(), "other");
    EXPECT_TRUE(c.history.systemPromptRecord("c", "t9").isNull());
    EXPECT_TRUE(c.history.systemPromptRecord("c", "").isNull());
}

TEST(QvAgentContextHistory, TheCacheHoldsTheMostRecentlyUsedContextsOnly)
{
    Contexts c;
    c.history.setCacheLimit(2);
    const QvAgentTaskRecord a = taskOf("ta", "a"), b = taskOf("tb", "b"), d = taskOf("td", "d");
    c.history.applyContextMessage(a, parsed(R"({"role":"user","content":"a"})"));
    c.history.applyContextMessage(b, parsed(R"({"role":"user","content":"b"})"));
    // Reading counts as use. This lookup leaves b as the oldest, so adding d pushes out b instead
    // of a.
    EXPECT_EQ(c.history.eventsFromContext(a).size(), 1u); // a is now the most recent
    c.history.applyContextMessage(d, parsed(R"({"role":"user","content":"d"})"));
    EXPECT_EQ(c.history.cacheSize(), 2u);

    // Without their files, only the cached contexts still answer.
    for (const char* id : {"a", "b", "d"})
        QvFile::remove(c.history.contextFile(id));
    EXPECT_EQ(c.history.eventsFromContext(a).size(), 1u);
    EXPECT_EQ(c.history.eventsFromContext(d).size(), 1u);
    // Asked last, so that whatever this lookup does to the cache cannot affect the answers for a
    // and d.
    EXPECT_EQ(c.history.eventsFromContext(b).size(), 0u);

    // A context that falls out and comes back continues from its file.
    Contexts e;
    // With room for one context, writing to b evicts a, and the second message for a has to bring
    // back the first from the file. Two events, not one or three, mean that nothing was lost and
    // the new message was not counted twice.
    e.history.setCacheLimit(1);
    e.history.applyContextMessage(a, parsed(R"({"role":"user","content":"1"})"));
    e.history.applyContextMessage(b, parsed(R"({"role":"user","content":"x"})"));
    e.history.applyContextMessage(a, parsed(R"({"role":"user","content":"2"})"));
    EXPECT_EQ(e.history.eventsFromContext(a).size(), 2u);
    EXPECT_EQ(e.messages("a").size(), 2u);

    e.history.dropContext("a");
    EXPECT_FALSE(QvFile::exists(e.history.contextFile("a")));
    // The file is already gone, so an empty result also shows that the cached copy was dropped.
    EXPECT_EQ(e.history.eventsFromContext(a).size(), 0u);
    // Dropping a context that has neither file nor cache entry must simply return.
    e.history.dropContext("never-written");
}

TEST(QvAgentContextHistory, MessageTextJoinsTheNonEmptyParts)
{
    // Parts are joined with a newline, unlike the text of rebuilt events. Empty and non-string
    // texts are skipped before joining, so "a", "" and "b" give "a\nb" without a blank line, and
    // the number 5 is not converted. A request, message or parts value of the wrong type gives an
    // empty string.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"message":{"parts":[{"text":"a"},{"text":""},{"image":1},{"text":"b"}]}})", "a\nb"},
        {R"({"message":{"parts":[{"text":""},{"text":"b"}]}})", "b"},
        {R"({"message":{"parts":[{"text":5},{"text":"c"}]}})", "c"},
        {R"({"message":{"parts":{"text":"a"}}})", ""},
        {R"({"message":"text"})", ""},
        {R"([1])", ""},
    };
    for (const auto& [request, text] : cases)
        EXPECT_EQ(messageText(parsed(request)), text) << request;
}
