// The two tools qvcenter lends its in-process agents: what their queries answer, and how the
// proxy hands each call to the server's thread and back (the model turn itself is in the
// managed-agent tests).

#include "QvAgent/QvAgentTool.h"
#include "binary/qvworker/QvCliExtraTool.h"
#include "tests/server/AgentServerFixture.h"

#include <memory>

namespace {

// Starts a server with its tools switched on and collects the results of every tool made through
// tool(). Queries can be asked in two ways: query() calls the server directly and gets its answer
// at once, while a tool's answer arrives through a signal once the event loop has run.
class QvServerTools : public AgentServerFixture
{
protected:
    void SetUp() override
    {
        AgentServerFixture::SetUp();
        // Has to be set before startServer, which is when the setting can take effect.
        serverTools = true;
        ASSERT_TRUE(startServer());
    }
    // Writes the task record directly, without an agent to run it. The submitter matters most: the
    // queries decide what a calling task may see by its submitter.
    void createTask(const std::string& id, const std::string& agentId, const std::string& submitter)
    {
        Json::Value body(Json::objectValue);
        body["message"]["parts"][0]["text"] = "task " + id;
        body["submitter"] = submitter;
        hub().taskRecords.recordCreate(id, agentId, body, "user", "");
    }
    // The answer of one query by the task `caller`.
    Json::Value query(const std::string& caller, const std::string& args, bool expectOk = true)
    {
        Json::Value parsed;
        EXPECT_TRUE(parseJsonText(args, parsed)) << args;
        std::string text;
        // The one output string carries JSON on success and a plain message on failure. With
        // expectOk false the message is therefore returned as a JSON string, without parsing.
        EXPECT_EQ(server->serverTaskQuery(caller, parsed, text), expectOk) << args << ": " << text;
        Json::Value value;
        if (!expectOk)
            return Json::Value(text);
        EXPECT_TRUE(parseJsonText(text, value)) << text;
        return value;
    }
    // A tool from the registry as a task would get it, recording its results.
    std::unique_ptr<QvAgentTool> tool(const std::string& name)
    {
        std::unique_ptr<QvAgentTool> t(qvCreateCliExtraTool(name, nullptr));
        EXPECT_NE(t, nullptr) << name;
        // The null check lets a missing tool be reported by the expectation above without a crash
        // here. Results of all tools go into one shared list, so tests tell them apart by call id.
        if (t)
            connect(&t->sigResult, [this](ToolCallResult r) { results.push_back(r); });
        return t;
    }
    static ToolCall callOf(const std::string& id, const std::string& name, const Json::Value& args = Json::Value())
    {
        ToolCall call;
        call.id = id;
        call.name = name;
        // A call without arguments is sent as an empty object, not as null.
        call.args = args.isNull() ? Json::Value(Json::objectValue) : args;
        return call;
    }
    size_t resultsOf(const std::string& id) const
    {
        return size_t(
            std::count_if(results.begin(), results.end(), [&](const ToolCallResult& r) { return r.id == id; }));
    }

    std::vector<ToolCallResult> results;
};

} // namespace

TEST_F(QvServerTools, TaskQueryLimitsFiltersAndSingleTasks)
{
    // 110 tasks exceed the largest limit of 100. Even numbers go to agent a and odd ones to b,
    // which gives 55 each, and the ids run from t1000 to t1109.
    for (int i = 0; i < 110; ++i)
        createTask("t" + std::to_string(1000 + i), i % 2 ? "b" : "a", "u1");
    struct Case
    {
        const char* args;
        size_t count;
    };
    // A limit outside 1 to 100 falls back to the default of 20 and is not clamped: 101 gives 20,
    // not 100. A fraction is cut, so 2.9 gives 2, while a limit given as text is ignored.
    // Arguments that are not an object behave like no arguments.
    const Case lists[] = {
        {"{}", 20},
        {R"({"limit": 0})", 20},
        {R"({"limit": -5})", 20},
        {R"({"limit": 101})", 20},
        {R"({"limit": 100})", 100},
        {R"({"limit": 1})", 1},
        {R"({"limit": 2.9})", 2},
        {R"({"limit": "7"})", 20},
        {R"({"limit": 1e300})", 20},
        {R"({"task_id": ""})", 20},
        {R"({"agent_id": "a", "limit": 100})", 55},
        {R"({"agent_id": "a", "state": "TASK_STATE_COMPLETED"})", 0},
        {"[1, 2]", 20},
    };
    for (const Case& c : lists) {
        // The caller t1000 was submitted by u1, an administrator, so visibility does not reduce
        // the counts.
        const Json::Value list = query("t1000", c.args);
        ASSERT_TRUE(list.isArray()) << c.args;
        EXPECT_EQ(list.size(), c.count) << c.args;
    }
    EXPECT_EQ(query("t1000", "{}")[0]["id"].asString(), "t1109") << "newest first";

    const Json::Value one = query("t1000", R"({"task_id": "t1005", "limit": 1, "agent_id": "a"})");
    EXPECT_EQ(one["id"].asString(), "t1005") << "the other arguments are not read";
    EXPECT_EQ(query("t1000", R"({"task_id": "nope"})", false).asString(), "没有这个任务: nope");
    EXPECT_EQ(query("t1000", R"({"task_id": ["t1005"]})", false).asString(), "task_id / agent_id / state 必须是文本");
    // A number is accepted as its text, "1005", which matches no id because the ids start with t;
    // an array is refused outright.
    EXPECT_EQ(query("t1000", R"({"task_id": 1005})", false).asString(), "没有这个任务: 1005");
}

TEST_F(QvServerTools, TaskQueryShowsOnlyWhatTheCallersUserMaySee)
{
    // u1 is an administrator and u2 an ordinary user; the last task has no submitter at all.
    createTask("t-admin", "a", "u1");
    createTask("t-bob", "a", "u2");
    createTask("t-bob-2", "b", "u2");
    createTask("t-nobody", "a", "");
    EXPECT_EQ(query("t-admin", "{}").size(), 4u) << "an administrator sees every task";
    const Json::Value bob = query("t-bob", R"({"limit": 100})");
    // Both of u2's tasks are listed whatever their agent, newest first, so the one created later
    // leads.
    ASSERT_EQ(bob.size(), 2u);
    EXPECT_EQ(bob[0]["id"].asString(), "t-bob-2");
    EXPECT_EQ(bob[1]["id"].asString(), "t-bob");
    EXPECT_EQ(query("t-bob", R"({"limit": 1})").size(), 1u);
    // The message is the same as for an id that does not exist, so the answer does not reveal that
    // another user's task is there.
    EXPECT_EQ(query("t-bob", R"({"task_id": "t-admin"})", false).asString(), "没有这个任务: t-admin");
    EXPECT_EQ(query("t-bob", R"({"task_id": "t-bob-2"})")["id"].asString(), "t-bob-2");
    // A task without a submitter, an unknown task and an empty id all lead to no user, and that
    // means an empty list, not an error.
    for (const char* caller : {"t-nobody", "t-unknown", ""}) {
        EXPECT_TRUE(query(caller, "{}").empty()) << caller;
        EXPECT_EQ(query(caller, R"({"task_id": "t-bob"})", false).asString(), "没有这个任务: t-bob") << caller;
    }
    // A disabled submitter sees nothing any more.
    ASSERT_EQ(dir.shell("sqlite3 data/chat.db \"UPDATE users SET status='disabled' WHERE id='u2'\""), 0);
    // The change was made in the database while the server was running, so the user's status has
    // to be read again for each query and not remembered from the earlier ones.
    EXPECT_TRUE(query("t-bob", "{}").empty());
}

TEST_F(QvServerTools, DefinitionsAndTheAgentsList)
{
    std::unique_ptr<QvAgentTool> agents = tool("server_agents");
    std::unique_ptr<QvAgentTool> tasks = tool("server_task_query");
    ASSERT_TRUE(agents && tasks);
    EXPECT_TRUE(agents->toolDefine().parameters.empty());
    std::vector<std::string> names;
    for (const ParamSchema& p : tasks->toolDefine().parameters)
        names.push_back(p.name + ":" + paramTypeToString(p.type));
    // The comparison covers order as well as names and types.
    EXPECT_EQ(names, (std::vector<std::string>{"task_id:string", "agent_id:string", "state:string", "limit:number"}));
    EXPECT_TRUE(tasks->toolDefine().required.empty());
    EXPECT_FALSE(tasks->isPollTool());

    agents->call(callOf("c1", "server_agents"));
    // The call returns before its answer exists; the result is delivered only while the event loop
    // runs.
    ASSERT_TRUE(pumpUntil([&] { return resultsOf("c1") == 1; }));
    EXPECT_TRUE(results[0].ok);
    EXPECT_EQ(results[0].result, "[]\n") << "no agent connected";
    connectAgent("worker-a");
    // The same tool object now reports the new agent, so the list is read at call time and not
    // when the tool is created.
    agents->call(callOf("c2", "server_agents"));
    ASSERT_TRUE(pumpUntil([&] { return resultsOf("c2") == 1; }));
    Json::Value list;
    ASSERT_TRUE(parseJsonText(results[1].result, list));
    EXPECT_EQ(list[0]["agentId"].asString(), "worker-a");
}

TEST_F(QvServerTools, EveryCallInFlightIsAnsweredOnceUnlessCancelled)
{
    std::unique_ptr<QvAgentTool> tasks = tool("server_task_query");
    ASSERT_TRUE(tasks);
    // Overlapping calls, two of them under one id.
    tasks->call(callOf("same", "server_task_query"));
    // A repeated id does not replace the earlier call: both are answered, so calls in flight
    // cannot be tracked by id alone.
    tasks->call(callOf("same", "server_task_query"));
    tasks->call(callOf("other", "server_task_query"));
    ASSERT_TRUE(pumpUntil([&] { return resultsOf("same") == 2 && resultsOf("other") == 1; }));

    // A cancelled call gets nothing; the next one is answered. Answers come back in order, so
    // the cancelled one would have arrived first.
    tasks->call(callOf("gone", "server_task_query"));
    tasks->cancel("gone");
    tasks->call(callOf("after", "server_task_query"));
    ASSERT_TRUE(pumpUntil([&] { return resultsOf("after") == 1; }));
    EXPECT_EQ(resultsOf("gone"), 0u);

    // A tool destroyed while its query waits is never touched again.
    std::unique_ptr<QvAgentTool> doomed = tool("server_agents");
    doomed->call(callOf("doomed", "server_agents"));
    // Destroyed before the event loop runs again, so any answer to this call can only arrive when
    // the tool is gone.
    doomed.reset();
    tasks->call(callOf("last", "server_task_query"));
    ASSERT_TRUE(pumpUntil([&] { return resultsOf("last") == 1; }));
    EXPECT_EQ(resultsOf("doomed"), 0u);
    // Two for "same" and one each for "other", "after" and "last"; neither the cancelled call nor
    // the destroyed tool's call adds any.
    EXPECT_EQ(results.size(), 5u);
}

TEST_F(QvServerTools, WithoutAServerTheCallFailsAtOnce)
{
    // Replaces the running server's registration with one that has no server. The tool can still
    // be created, and the failure shows only when it is called.
    qvRegisterServerExtraTools(nullptr);
    std::unique_ptr<QvAgentTool> tasks = tool("server_task_query");
    ASSERT_TRUE(tasks);
    tasks->call(callOf("c1", "server_task_query"));
    // There is no pumping before this check, so the error must be signalled directly and not
    // queued.
    ASSERT_EQ(results.size(), 1u) << "answered inside call";
    EXPECT_FALSE(results[0].ok);
    EXPECT_EQ(results[0].result, "server 不可用");
    qvUnregisterServerExtraTools();
    // Once unregistered, the name is unknown and creation gives null, unlike the registration
    // without a server above.
    EXPECT_EQ(qvCreateCliExtraTool("server_task_query", nullptr), nullptr);
}
