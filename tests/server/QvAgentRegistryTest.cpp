// The record of agents ever seen (agents.json), the status summary and the agent detail routes,
// with real hub links on loopback and curl as the client.

#include "QvCore/QvDateTime.h"
#include "QvCore/QvPlatform.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/server/AgentServerFixture.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using KnownAgent = QvAgentHttpServer::KnownAgent;

// Records reach agents.json through a save that comes due later, not inside upsertKnown(). Tests
// that follow a change must therefore wait with savedFile(), which keeps the server running while
// it polls. storedFile() reads once without waiting and fits only where the write must already
// have happened.
class QvAgentRegistry : public AgentServerFixture
{
protected:
    std::string storePath() const { return config.dataDir + "/agents.json"; }
    Json::Value storedFile() const
    {
        Json::Value value;
        std::string text;
        EXPECT_TRUE(readTextFile(storePath(), text));
        EXPECT_TRUE(parseJsonText(text, value)) << text;
        return value;
    }
    static KnownAgent seen(const std::string& id, int64_t at, const std::string& project = "")
    {
        // Only these four fields are set, so firstSeen, connects and the remaining texts show what
        // the server fills in or keeps. The name is derived from the id: "a" becomes "a-name".
        KnownAgent k;
        k.agentId = id;
        k.name = id + "-name";
        k.project = project;
        k.lastSeen = at;
        return k;
    }
    // The stored records, when the file holds an array.
    bool readStore(Json::Value& value) const
    {
        // Reports failure by its return value and not by a test failure, because a poll may well
        // come before the file exists.
        std::string text;
        return readTextFile(storePath(), text) && parseJsonText(text, value) && value.isArray();
    }
    // The stored file once its due save has written `size` records.
    Json::Value savedFile(Json::ArrayIndex size) const
    {
        Json::Value value;
        // Waits on the number of records alone, so it can't tell an update that leaves the count
        // as it was; such a case has to poll for the changed field. On a timeout the last value
        // read is returned and the failure is noted.
        EXPECT_TRUE(pumpUntil([&] { return readStore(value) && value.size() == size; })) << size;
        return value;
    }
    Json::Value status() { return json(get("/api/status")); }
};

} // namespace

TEST_F(QvAgentRegistry, StoredRecordsLoadLaterDuplicatesWinAndUpdatesKeepWhatTheyLack)
{
    // The file must be in place before startServer(), which loads it.
    std::filesystem::create_directories(config.dataDir);
    // Seven entries, of which two records remain: "a", and "b" from its second entry. Entries
    // without an id, with an empty id or that are no objects are dropped without losing the
    // others.
    ASSERT_TRUE(dir.save("data/agents.json",
        R"([{"agentId": "a", "name": "old", "project": "/p", "firstSeen": 0, "lastSeen": 500, "connects": 3},
            {"agentId": "b", "name": "first"}, {"agentId": "b", "name": "second", "lastSeen": 7},
            {"name": "no id"}, {"agentId": ""}, 5, "text"])"));
    ASSERT_TRUE(startServer());
    const Json::Value known = status()["known"];
    ASSERT_EQ(known.size(), 2u) << toJsonLine(known);
    EXPECT_EQ(known[0]["agentId"].asString(), "a") << "newest first among offline agents";
    EXPECT_EQ(known[0]["connects"].asInt(), 3);
    EXPECT_FALSE(known[0]["online"].asBool());
    EXPECT_EQ(known[1]["name"].asString(), "second") << "the later duplicate wins";

    server->upsertKnown(seen("a", 9000));
    // The prepared file has 7 entries, so a count of 2 can only be the rewritten file.
    Json::Value file = savedFile(2);
    ASSERT_TRUE(file.isArray());
    ASSERT_EQ(file.size(), 2u);
    const Json::Value& a = file[0];
    EXPECT_EQ(a["agentId"].asString(), "a");
    EXPECT_EQ(a["firstSeen"].asInt64(), 500) << "an unset first sighting takes the stored last one";
    EXPECT_EQ(a["lastSeen"].asInt64(), 9000);
    // The stored 3 connects plus this hello make 4.
    EXPECT_EQ(a["connects"].asInt(), 4);
    EXPECT_EQ(a["project"].asString(), "/p") << "an empty text erases nothing";
    EXPECT_EQ(a["name"].asString(), "a-name");
    // All nine keys are written even when their value is empty; getMemberNames() gives them
    // sorted.
    EXPECT_EQ(a.getMemberNames(),
        (std::vector<std::string>{
            "agentId", "connects", "firstSeen", "lastSeen", "modelName", "name", "project", "rootDir", "version"}));

    // For an id not seen before, connects starts at 1 and the first sighting is the lastSeen it
    // came with.
    server->upsertKnown(seen("c", 4000));
    file = savedFile(3);
    ASSERT_EQ(file.size(), 3u);
    EXPECT_EQ(file[2]["agentId"].asString(), "c");
    EXPECT_EQ(file[2]["connects"].asInt(), 1);
    EXPECT_EQ(file[2]["firstSeen"].asInt64(), 4000);
    std::string text;
    ASSERT_TRUE(readTextFile(storePath(), text));
    // The prefix pins the array bracket on its own line and the three-space indent.
    EXPECT_EQ(text.rfind("[\n   {\n      \"agentId\" : \"a\",\n", 0), 0u) << "styled form:\n" << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(QvAgentRegistry, StoreIsReplacedByRenameNotTruncatedInPlace)
{
    ASSERT_TRUE(startServer());
    server->upsertKnown(seen("a", 1));
    // The first save has to be on disk before the hard link can be made.
    savedFile(1);
    // A second name of the file's old inode: writing in place would change it too.
    const std::string linked = dir.file("old-agents.json");
    ASSERT_EQ(::link(storePath().c_str(), linked.c_str()), 0);
    std::string before;
    ASSERT_TRUE(readTextFile(linked, before));
    server->upsertKnown(seen("b", 2));
    EXPECT_EQ(savedFile(2).size(), 2u);
    std::string after;
    ASSERT_TRUE(readTextFile(linked, after));
    // The old inode still holds the one-record text while the store's name leads to the new file.
    EXPECT_EQ(after, before);

    // An unwritable directory leaves the records in memory and the old file in place.
    ASSERT_EQ(::chmod(config.dataDir.c_str(), 0500), 0);
    {
        QvTestLogSink log;
        server->upsertKnown(seen("c", 3));
        // Root is not stopped by the mode, so for root the condition holds at once and the save is
        // expected to succeed with three records. Any other user must see the log line.
        EXPECT_TRUE(pumpUntil([&] { return log.holds("agent 记录写不进去:") || ::geteuid() == 0; }));
        if (::geteuid() == 0)
            savedFile(3);
    }
    // Restored before the checks, so that later saves and the cleanup of the directory can work
    // again.
    ASSERT_EQ(::chmod(config.dataDir.c_str(), 0700), 0);
    if (::geteuid() != 0) {
        // Read with no pumping since the failed save, so the file still has the two records from
        // before.
        EXPECT_EQ(storedFile().size(), 2u);
    }
    EXPECT_EQ(status()["known"].size(), 3u);
}

TEST_F(QvAgentRegistry, AStormOfHellosWaitsForOneSaveOfTheStore)
{
    ASSERT_TRUE(startServer());
    server->upsertKnown(seen("a", 1));
    savedFile(1);
    const std::string linked = dir.file("before-storm.json");
    // Besides giving the inode to compare with, the second name keeps the old inode in use, so its
    // number can't be given to a new file.
    ASSERT_EQ(::link(storePath().c_str(), linked.c_str()), 0);
    // No pumping happens in the loop, so a save that is merely due has no chance to run; a new
    // inode would mean that upsertKnown() wrote the file itself.
    for (int k = 0; k < 50; ++k)
        server->upsertKnown(seen("s" + std::to_string(k), 10 + k));
    struct stat now = {}, before = {};
    ASSERT_EQ(::stat(storePath().c_str(), &now), 0);
    ASSERT_EQ(::stat(linked.c_str(), &before), 0);
    EXPECT_EQ(now.st_ino, before.st_ino) << "no hello of the storm wrote the file itself";
    const Json::Value file = savedFile(51);
    // The file is ordered by id as text, so "s9" comes after "s49" and is last of the 51 records
    // (one "a" and fifty "s"). Its time is 10 + 9 = 19.
    EXPECT_EQ(file[50]["agentId"].asString(), "s9");
    EXPECT_EQ(file[50]["lastSeen"].asInt64(), 19);
}

TEST_F(QvAgentRegistry, ARecordStillDueIsSavedWhenTheServerGoes)
{
    ASSERT_TRUE(startServer());
    server->upsertKnown(seen("a", 1));
    // No wait before the reset: the save is still due, and destroying the server has to carry it
    // out.
    server.reset();
    const Json::Value file = storedFile();
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0]["agentId"].asString(), "a");
}

TEST_F(QvAgentRegistry, UnreadableStoresStartEmptyAndTheNextHelloWritesAnArray)
{
    std::filesystem::create_directories(config.dataDir);
    // The first two texts are valid JSON but no array, the last two do not parse; all four are
    // treated alike.
    for (const char* text : {"null", R"({"agentId": "a"})", "[broken", ""}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(dir.save("data/agents.json", text));
        // The sink must exist before the server starts, since the message is logged while loading.
        QvTestLogSink log;
        ASSERT_TRUE(startServer());
        EXPECT_TRUE(log.holds("agents.json 解析失败, 先忽略:"));
        EXPECT_EQ(status()["known"].size(), 0u);
        connectAgent("worker-a");
        const Json::Value file = savedFile(1);
        ASSERT_TRUE(file.isArray());
        ASSERT_EQ(file.size(), 1u);
        EXPECT_EQ(file[0]["connects"].asInt(), 1);
        // Nothing of the bad store is carried over: the hello counts as the first one, so both
        // times are equal.
        EXPECT_EQ(file[0]["firstSeen"].asInt64(), file[0]["lastSeen"].asInt64());
        EXPECT_EQ(file[0]["rootDir"].asString(), "/srv/worker-a");
        // Link and server go before the next text is saved, because a server that is going can
        // still write a due record over it.
        links.clear();
        server.reset();
    }
}

TEST_F(QvAgentRegistry, OnlineAgentsComeFirstAndALostAgentFailsItsActiveTasks)
{
    ASSERT_TRUE(startServer());
    QvHubLink::Config c = linkConfig("worker-a");
    connectAgent(c);
    // Its last sighting lies one hour (3600000 ms) ahead, so by time alone it would lead the list;
    // worker-a can come first only by being online.
    server->upsertKnown(seen("recent-offline", QvDateTime::currentMSecsSinceEpoch() + 3600000));
    Json::Value s = status();
    ASSERT_EQ(s["known"].size(), 2u);
    EXPECT_EQ(s["known"][0]["agentId"].asString(), "worker-a");
    EXPECT_TRUE(s["known"][0]["online"].asBool());
    EXPECT_TRUE(s["known"][0]["nodes"].isArray());
    EXPECT_EQ(s["online"][0]["agentId"].asString(), "worker-a");
    EXPECT_TRUE(s["agents"].isArray() && s["agents"].empty());
    EXPECT_TRUE(s["hub"]["listening"].asBool());
    EXPECT_EQ(s["http"]["bind"].asString(), "127.0.0.1");
    EXPECT_GE(s["uptimeMs"].asInt64(), 0);

    Json::Value submission;
    submission["message"]["parts"][0]["text"] = "work";
    // Two tasks for different agents: only the one of the agent that is about to be lost may
    // change.
    hub().taskRecords.recordCreate("t-run", "worker-a", submission, "user", "");
    hub().taskRecords.recordCreate("t-other", "worker-b", submission, "user", "");
    links.clear();
    // The server notices the closed connection only while it is pumped; connOf() gives 0 once the
    // agent is gone.
    ASSERT_TRUE(pumpUntil([&] { return hub().connOf("worker-a") == 0; }));
    const QvAgentTaskRecord* lost = hub().taskRecords.findTask("t-run");
    ASSERT_NE(lost, nullptr);
    // The task may have finished on the agent, so its state becomes unspecified with an error text
    // saying that the result is unknown.
    EXPECT_EQ(lost->state, "TASK_STATE_UNSPECIFIED");
    EXPECT_EQ(lost->error, "agent worker-a 连接断开, 结果未知");
    EXPECT_EQ(hub().taskRecords.findTask("t-other")->state, "TASK_STATE_SUBMITTED");

    // The record outlives the connection; a new hello counts once more.
    s = status();
    // Both agents are offline now, so time decides and worker-a falls to second place.
    EXPECT_FALSE(s["known"][1]["online"].asBool());
    connectAgent(c);
    Json::Value stored;
    // The count of records stays 2, so the wait is on the field itself. Index 1 is worker-a here
    // because the file is ordered by id, "recent-offline" before "worker-a".
    EXPECT_TRUE(pumpUntil([&] { return readStore(stored) && stored[1]["connects"].asInt() == 2; }))
        << toJsonLine(stored);
}

TEST_F(QvAgentRegistry, CardsOfOfflineOnlineAndManagedAgents)
{
    // A configured agent that never connects has a card all the same; it must be added before the
    // server starts.
    config.agents.push_back({"inproc-only", false, {}, "", {}});
    ASSERT_TRUE(startServer());
    server->upsertKnown(seen("gone", 100));
    QvHubLink::Config c = linkConfig("noded");
    QvHubLink* link = connectAgent(c);
    // The heartbeat is handed to the hub directly, so the busy flag, task id and node list are
    // known exactly. The second node has no name, to exercise the fallback.
    hub().updateHeartbeat(
        hub().connOf("noded"), true, 3, "t-9", R"([{"name": "gpu", "target": "10.0.0.2:22"}, {"target": "x"}])");
    (void)link;

    Json::Value card = json(get("/api/agent/card?id=gone"));
    // The stored record has no version, which the card shows as a question mark.
    EXPECT_EQ(card["version"].asString(), "?");
    EXPECT_EQ(card["name"].asString(), "gone-name");
    EXPECT_FALSE(card["metadata"]["online"].asBool());
    ASSERT_EQ(card["skills"].size(), 1u);
    EXPECT_EQ(card["skills"][0]["id"].asString(), "task");
    EXPECT_EQ(card["supportedInterfaces"][0]["url"].asString(), "qvnet://hub/gone");

    card = json(get("/api/agent/card?id=noded"));
    // One general skill plus one for each of the two nodes. The nameless node keeps the bare
    // "node:" as its id and gets "node" as its name.
    ASSERT_EQ(card["skills"].size(), 3u) << toJsonLine(card);
    EXPECT_EQ(card["skills"][1]["id"].asString(), "node:gpu");
    EXPECT_EQ(card["skills"][1]["description"].asString(), "远端执行节点: 10.0.0.2:22");
    EXPECT_EQ(card["skills"][2]["id"].asString(), "node:");
    EXPECT_EQ(card["skills"][2]["name"].asString(), "node");
    EXPECT_TRUE(card["metadata"]["busy"].asBool());
    EXPECT_EQ(card["metadata"]["taskId"].asString(), "t-9");
    EXPECT_EQ(card["metadata"]["connects"].asInt(), 1);

    card = json(get("/api/agent/card?id=inproc-only"));
    EXPECT_EQ(card["name"].asString(), "inproc-only");
    // No hello has been counted for it, unlike the 1 of the connected agent above.
    EXPECT_EQ(card["metadata"]["connects"].asInt(), 0);

    struct Case
    {
        const char* path;
        int status;
        const char* error;
    };
    // A missing parameter is a 400, an unknown value a 404 that repeats the value.
    const Case refusals[] = {
        {"/api/agent/card", 400, "缺少 id"},
        {"/api/agent/card?id=nobody", 404, "没有这个 agent: nobody"},
        {"/api/agent", 400, "缺少 id"},
        {"/api/agent/system-prompt", 400, "缺少 taskId"},
        {"/api/agent/system-prompt?taskId=t-none", 404, "没有这条任务: t-none"},
    };
    for (const Case& r : refusals) {
        const HttpTestReply answer = get(r.path);
        EXPECT_EQ(answer.status, r.status) << r.path;
        EXPECT_EQ(json(answer)["error"].asString(), r.error) << r.path;
    }
}

TEST_F(QvAgentRegistry, DetailPicksOnlineThenKnownThenManagedAndSetsTheAgentCookie)
{
    // worker-a is both configured and connected, so the detail route has to choose between two
    // views of it.
    config.agents.push_back({"worker-a", false, {}, "", {}});
    config.agents.push_back({"inproc-only", false, {}, "", {}});
    // The forwarded protocol header is sent to a server told to trust its proxy; the cookie's
    // Secure mark depends on it.
    config.trustProxy = true;
    ASSERT_TRUE(startServer());
    connectAgent("worker-a");
    connectAgent("worker-b");
    server->upsertKnown(seen("gone", 100));

    // The first entry of the header counts, whatever its case and the spaces around it: "  HTTPS ,
    // http" is taken as https.
    HttpTestReply answer = get("/api/agent?id=worker-a", {"-H", "X-Forwarded-Proto:  HTTPS , http"});
    ASSERT_EQ(answer.status, 200) << answer.body;
    Json::Value detail = json(answer);
    EXPECT_EQ(detail["kind"].asString(), "hub") << "the online view wins over the managed record";
    EXPECT_EQ(detail["info"]["agentId"].asString(), "worker-a");
    EXPECT_TRUE(detail["tasks"].isArray());
    EXPECT_EQ(detail["card"]["metadata"]["agentId"].asString(), "worker-a");
    const std::string cookie = answer.header("set-cookie");
    EXPECT_NE(cookie.find("qv_agent=worker-a"), std::string::npos) << cookie;
    // 2592000 seconds are 30 days of 86400 seconds.
    EXPECT_NE(cookie.find("Max-Age=2592000"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("Secure"), std::string::npos) << cookie;
    // The same request without the header: the connection itself is plain HTTP, so the mark must
    // be absent.
    EXPECT_EQ(get("/api/agent?id=worker-a").header("set-cookie").find("Secure"), std::string::npos);

    detail = json(get("/api/agent?id=gone"));
    EXPECT_EQ(detail["kind"].asString(), "offline");
    EXPECT_EQ(detail["info"]["name"].asString(), "gone-name");
    detail = json(get("/api/agent?id=inproc-only"));
    EXPECT_EQ(detail["kind"].asString(), "inproc");
    EXPECT_EQ(detail["info"]["state"].asInt(), 0);

    answer = get("/api/agent?id=nobody");
    EXPECT_EQ(answer.status, 404);
    // The ids of online agents are followed by those of the configured ones, each group in id
    // order and without merging, which is why worker-a is there twice.
    EXPECT_EQ(toJsonLine(json(answer)["known"]), R"(["worker-a","worker-b","inproc-only","worker-a"])");
}

TEST_F(QvAgentRegistry, ProjectsCountTasksPerAgentAndPath)
{
    ASSERT_TRUE(startServer());
    connectAgent("worker-a");
    int64_t wall = 100;
    // Wall time comes from `wall`, so each task's time can be chosen; the monotonic clock stays
    // real. The hub keeps a clock of its own and has to be given the same one.
    server->setClock(QvServerClock{[] { return QvPlatform::getTickCountMs(); }, [&] { return wall; }});
    hub().setClock(server->clock());
    Json::Value task;
    task["message"]["parts"][0]["text"] = "x";
    task["project"] = "/w/one";
    hub().taskRecords.recordCreate("t1", "offline-x", task, "user", "");
    // Time is set back on purpose: t2 is created after t1 but at 50, so lastMs of /w/one must be
    // the greatest time, 100, and not that of the task added last.
    wall = 50;
    hub().taskRecords.recordCreate("t2", "offline-x", task, "user", "");
    task["project"] = "/w/two";
    hub().taskRecords.recordCreate("t3", "offline-x", task, "user", "");
    const Json::Value projects = json(get("/api/projects"));
    // offline-x has never connected and is listed for its tasks alone, while worker-a is listed
    // without any. Here an online agent is not moved to the front.
    ASSERT_EQ(projects.size(), 2u) << toJsonLine(projects);
    EXPECT_EQ(projects[0]["agentId"].asString(), "offline-x");
    EXPECT_FALSE(projects[0]["online"].asBool());
    EXPECT_EQ(toJsonLine(projects[0]["projects"]),
        R"([{"count":2,"lastMs":100,"path":"/w/one"},{"count":1,"lastMs":50,"path":"/w/two"}])");
    EXPECT_EQ(projects[1]["agentId"].asString(), "worker-a");
    EXPECT_TRUE(projects[1]["online"].asBool());
    EXPECT_EQ(projects[1]["rootDir"].asString(), "/srv/worker-a");
    EXPECT_TRUE(projects[1]["projects"].empty());
}

TEST_F(QvAgentRegistry, ForgetRefusesOnlineAgentsAndRemovesOfflineOnes)
{
    ASSERT_TRUE(startServer());
    connectAgent("worker-a");
    // Two offline records, one with a task and one without, so both outcomes of withTasks can be
    // seen.
    server->upsertKnown(seen("gone", 100));
    server->upsertKnown(seen("gone-with-tasks", 100));
    Json::Value task;
    task["message"]["parts"][0]["text"] = "x";
    hub().taskRecords.recordCreate("t-g", "gone-with-tasks", task, "user", "");

    // Forgetting changes the store, so a GET is refused even for an agent that could be forgotten.
    EXPECT_EQ(get("/api/agent/forget?agentId=gone").status, 405);
    HttpTestReply answer = post("/api/agent/forget?agentId=worker-a");
    // The 409 leaves the record alone, which the file at the end confirms.
    EXPECT_EQ(answer.status, 409);
    EXPECT_TRUE(json(answer)["online"].asBool());
    EXPECT_EQ(post("/api/agent/forget").status, 400);

    // "id" is accepted in place of "agentId". Asking for the tasks of an agent that has none is no
    // error: the answer counts 0 and the record is removed.
    answer = post("/api/agent/forget?id=gone&withTasks=1");
    ASSERT_EQ(answer.status, 200) << answer.body;
    Json::Value out = json(answer);
    EXPECT_EQ(out["removedTasks"].asInt(), 0);
    EXPECT_EQ(out["note"].asString(), "只从列表移除; 任务记录保留(加 withTasks=1 可一并删除)");
    // The record went with the call before, so a repeat is a 404.
    answer = post("/api/agent/forget?agentId=gone");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(json(answer)["error"].asString(), "列表里没有这台 agent");

    out = json(post("/api/agent/forget?agentId=gone-with-tasks&withTasks=1"));
    EXPECT_EQ(out["removedTasks"].asInt(), 1);
    EXPECT_EQ(out["note"].asString(), "已删除 agent 及其任务记录");
    // The task is gone from the hub's records too, not just the agent from the list.
    EXPECT_EQ(hub().taskRecords.findTask("t-g"), nullptr);
    // Read without waiting, so the removals must be on disk by the time the replies have come
    // back.
    const Json::Value file = storedFile();
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0]["agentId"].asString(), "worker-a");
}
