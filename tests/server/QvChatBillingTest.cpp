// The usage report of the chat bots over curl, against a scripted tasks.db from before the usage
// sums were kept: members (one of them deleted), days around local midnight, tasks with and
// without figures, mistyped figures and tasks of the task API. Such a database counts one use
// per task. The sqlite3 program computes the expected figures from the database files while
// every row is still there; the report must keep them after the server prunes old rows at a
// restart and after tasks are deleted through the task API.

#include "tests/server/ServerFrontEndFixture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// A member of the billing text as SQL: its number when the text is a JSON object holding one,
// else 0 (or `none` when the text is no JSON at all: a task without figures).
std::string figure(const char* key, const char* type, const char* none = "0")
{
    const std::string path = std::string("'$.") + key + "'";
    return std::string("CASE WHEN json_valid(t.billing_json) THEN CASE WHEN json_type(t.billing_json, ") + path
        + ") IN ('integer', 'real') THEN CAST(json_extract(t.billing_json, " + path + ") AS " + type
        + ") ELSE 0 END ELSE " + none + " END";
}

std::string textMember(const char* key)
{
    return std::string("CASE WHEN json_valid(t.billing_json) THEN COALESCE(json_extract(t.billing_json, '$.") + key
        + "'), '') ELSE '' END";
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& line : str_split(text, "\n"))
        if (!line.empty())
            out.push_back(line);
    return out;
}

} // namespace

// ann (u1, admin), bob (u2), dan (u4) and eve (u5) start chat tasks, so does u7, who no longer
// exists; the daily quota is 7.
class QvServerFrontEndBilling : public QvServerFrontEndAdmin
{
protected:
    void SetUp() override
    {
        QvServerFrontEndAdmin::SetUp();
        config.chatMemberDailyQuota = 7;
        ASSERT_TRUE(startAdmin());
        ASSERT_EQ(dir.shell("sqlite3 data/chat.db \"INSERT INTO users(id, name, role) VALUES"
                            "('u4', 'dan', 'member'), ('u5', 'eve', 'member')\""),
            0);
        now = server->clock().wallMs();
        fixClock();
        const std::vector<std::string> day = lines(sqlite(dir.file("data/tasks.db"),
            "SELECT CAST(strftime('%s', " + std::to_string(now / 1000)
                + ", 'unixepoch', 'localtime', 'start of day', 'utc') AS INTEGER) * 1000; SELECT date("
                + std::to_string(now / 1000) + ", 'unixepoch', 'localtime');"));
        ASSERT_EQ(day.size(), 2u);
        midnight = std::stoll(day[0]);
        dayKey = day[1];
    }
    // The report reads "now" from the server's wall clock.
    void fixClock()
    {
        QvServerClock clock = QvServerClock::system();
        const int64_t fixed = now;
        clock.wallMs = [fixed] { return fixed; };
        server->setClock(clock);
    }
    Json::Value report()
    {
        const HttpTestReply answer = get("/api/admin/billing", kDesktop, rootToken);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return json(answer);
    }
    std::string tasks(const std::string& sql) { return sqlite(dir.file("data/tasks.db"), sql); }
    // The expected summary and detail lines, from every chat row of the tasks table.
    void computeExpected()
    {
        const std::string from = " FROM tasks t LEFT JOIN c.users u ON u.id = t.submitter_id WHERE t.origin = 'chat'";
        const std::string today = "(t.start_ms >= " + std::to_string(midnight) + ")";
        const std::string attach = "ATTACH '" + dir.file("data/chat.db") + "' AS c;";
        expectedSummary = lines(
            tasks(attach + "SELECT t.submitter_id, COALESCE(u.name, t.submitter_id), COALESCE(u.role, 'member'), SUM("
                + today + "), COUNT(*), SUM(" + figure("requests", "INTEGER", "1") + "), SUM("
                + figure("prompt", "INTEGER") + "), SUM(" + figure("cached", "INTEGER") + "), SUM("
                + figure("completion", "INTEGER") + "), printf('%.4f', SUM(" + figure("cost", "REAL") + "))" + from
                + " GROUP BY t.submitter_id ORDER BY t.submitter_id;"));
        expectedRows = lines(tasks(attach + "SELECT t.task_id, COALESCE(u.name, t.submitter_id), t.agent_id, "
            + textMember("channelId") + ", " + textMember("botKey") + ", t.start_ms, t.state, "
            + figure("requests", "INTEGER", "1") + ", " + figure("prompt", "INTEGER") + ", "
            + figure("cached", "INTEGER") + ", " + figure("completion", "INTEGER") + ", printf('%.4f', "
            + figure("cost", "REAL") + ")" + from + " ORDER BY t.start_ms DESC LIMIT 100;"));
    }
    // The report's members in the oracle's line form.
    static std::vector<std::string> summaryLines(const Json::Value& report)
    {
        std::vector<std::string> out;
        for (const Json::Value& s : report["summary"])
            out.push_back(s["userId"].asString() + "|" + s["name"].asString() + "|" + s["role"].asString() + "|"
                + std::to_string(s["todayCount"].asInt()) + "|" + std::to_string(s["totalCount"].asInt()) + "|"
                + std::to_string(s["requests"].asInt()) + "|" + std::to_string(s["prompt"].asInt64()) + "|"
                + std::to_string(s["cached"].asInt64()) + "|" + std::to_string(s["completion"].asInt64()) + "|"
                + str_asprintf("%.4f", s["cost"].asDouble()));
        return out;
    }
    static std::vector<std::string> rowLines(const Json::Value& report)
    {
        std::vector<std::string> out;
        for (const Json::Value& r : report["rows"])
            out.push_back(r["taskId"].asString() + "|" + r["userName"].asString() + "|" + r["agentId"].asString() + "|"
                + r["channelId"].asString() + "|" + r["userId"].asString() + "|"
                + std::to_string(r["startMs"].asInt64()) + "|" + r["state"].asString() + "|"
                + std::to_string(r["requests"].asInt()) + "|" + std::to_string(r["prompt"].asInt64()) + "|"
                + std::to_string(r["cached"].asInt64()) + "|" + std::to_string(r["completion"].asInt64()) + "|"
                + str_asprintf("%.4f", r["cost"].asDouble()));
        return out;
    }
    void expectReportAsComputed(const char* when)
    {
        const Json::Value r = report();
        EXPECT_EQ(r["memberDailyQuota"].asInt(), 7) << when;
        EXPECT_EQ(r["dayKey"].asString(), dayKey) << when;
        EXPECT_EQ(summaryLines(r), expectedSummary) << when;
        EXPECT_EQ(rowLines(r), expectedRows) << when;
    }

    int64_t now = 0;
    int64_t midnight = 0;
    std::string dayKey;
    std::vector<std::string> expectedSummary;
    std::vector<std::string> expectedRows;
};

TEST_F(QvServerFrontEndBilling, FiguresPerMemberAndTaskStayWhenOldRowsArePrunedOrDeleted)
{
    Json::Value empty = report();
    EXPECT_EQ(toJsonLine(empty), R"({"dayKey":")" + dayKey + R"(","memberDailyQuota":7,"rows":[],"summary":[]})");
    EXPECT_EQ(get("/api/admin/billing", kDesktop, "membertoken").status, 403);
    EXPECT_EQ(get("/api/admin/billing").status, 401);

    // Written while the server is down into a database without the usage sums, oldest first: 150
    // chat tasks of yesterday, 400 tasks of the task API, then the chat tasks around midnight and
    // of today.
    server.reset();
    tasks("DROP TABLE usage_days;");
    const std::string m = std::to_string(midnight);
    const std::string insert =
        "INSERT INTO tasks(task_id, agent_id, state, origin, start_ms, submitter_id, billing_json, payload_json) ";
    tasks("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) " + insert
        + "SELECT 'old' || i, 'worker-' || (i % 2), CASE WHEN i % 10 = 0 THEN 'TASK_STATE_FAILED' ELSE "
          "'TASK_STATE_COMPLETED' END, 'chat', "
        + m
        + " - 86400000 + i * 1000, CASE i % 3 WHEN 0 THEN 'u1' WHEN 1 THEN 'u2' ELSE 'u7' END, "
          "json_object('channelId', 'ch' || (i % 4), 'botKey', 'u8', 'lastMsgSeq', i, 'requests', i % 5, 'prompt', "
          "i * 100, 'cached', i * 10, 'completion', i * 7, 'cost', i * 0.25), '{}' FROM n;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
        + insert + "SELECT 'api' || i, 'worker-0', 'TASK_STATE_COMPLETED', 'user', " + m
        + " + i, 'u1', '{\"requests\": 50, \"prompt\": 90000, \"cost\": 9}', '{}' FROM n;" + insert + "VALUES"
        + "('d-before', 'worker-0', 'TASK_STATE_COMPLETED', 'chat', " + m
        + " - 1, 'u4', '{\"requests\": 2, \"prompt\": 5}', '{}'),"
          "('d-at', 'worker-0', 'TASK_STATE_COMPLETED', 'chat', "
        + m
        + ", 'u4', '{\"requests\": 1, \"prompt\": 7}', '{}'),"
          "('e3', 'worker-1', 'TASK_STATE_COMPLETED', 'chat', "
        + m
        + " - 2, 'u5', '', '{}'),"
          "('e1', 'worker-1', 'TASK_STATE_COMPLETED', 'chat', "
        + m
        + " + 1000, 'u5', '{\"requests\": 3, \"prompt\": 100, \"cost\": 0.5}', '{}'),"
          "('e2', 'worker-1', 'TASK_STATE_COMPLETED', 'chat', "
        + m
        + " + 2000, 'u5', '', '{}'),"
          "('m1', 'worker-0', 'TASK_STATE_COMPLETED', 'chat', "
        + m
        + " + 3000, 'u2', '{\"channelId\": \"ch9\", \"botKey\": \"u8\", \"requests\": \"many\", \"prompt\": "
          "[1], \"cost\": \"x\"}', '{}'),"
          "('r1', 'worker-0', 'TASK_STATE_COMPLETED', 'chat', "
        + m + " + 4000, 'u2', '{\"channelId\": \"ch1\", \"botKey\": \"u8\", \"lastMsgSeq\": 4}', '{}');");
    computeExpected();
    ASSERT_EQ(expectedSummary.size(), 5u);
    ASSERT_EQ(expectedRows.size(), 100u);
    EXPECT_EQ(expectedRows.front().substr(0, 3), "r1|");
    EXPECT_EQ(expectedRows.back().substr(0, 6), "old58|");

    // The restart keeps the 500 newest records and prunes the 57 oldest rows.
    ASSERT_TRUE(startServer());
    fixClock();
    EXPECT_EQ(tasks("SELECT COUNT(*) FROM tasks; SELECT COUNT(*) FROM pruned_tasks;"
                    "SELECT MIN(CAST(substr(task_id, 4) AS INTEGER)) FROM tasks WHERE task_id LIKE 'old%';"),
        "500\n57\n58\n");
    expectReportAsComputed("after the restart");

    const Json::Value r = report();
    std::map<std::string, Json::Value> byId;
    for (const Json::Value& s : r["summary"])
        byId[s["userId"].asString()] = s;
    // One task a millisecond before midnight, one right at it.
    EXPECT_EQ(byId["u4"]["todayCount"].asInt(), 1);
    EXPECT_EQ(byId["u4"]["totalCount"].asInt(), 2);
    EXPECT_EQ(byId["u4"]["requests"].asInt(), 3);
    EXPECT_EQ(byId["u4"]["prompt"].asInt64(), 12);
    // A task without figures counts one request, as its row shows.
    EXPECT_EQ(byId["u5"]["todayCount"].asInt(), 2);
    EXPECT_EQ(byId["u5"]["totalCount"].asInt(), 3);
    EXPECT_EQ(byId["u5"]["requests"].asInt(), 5);
    EXPECT_EQ(byId["u5"]["prompt"].asInt64(), 100);
    EXPECT_DOUBLE_EQ(byId["u5"]["cost"].asDouble(), 0.5);
    EXPECT_EQ(byId["u5"]["name"].asString(), "eve");
    EXPECT_EQ(byId["u7"]["name"].asString(), "u7") << "a deleted member shows its id";
    EXPECT_EQ(byId["u7"]["role"].asString(), "member");
    EXPECT_EQ(byId["u7"]["totalCount"].asInt(), 50) << "pruned tasks of the member still count";
    EXPECT_EQ(byId["u1"]["role"].asString(), "admin");
    EXPECT_EQ(byId["u1"]["totalCount"].asInt(), 50) << "tasks of the task API appear nowhere";
    for (const Json::Value& row : r["rows"]) {
        const std::string id = row["taskId"].asString();
        EXPECT_NE(id.substr(0, 3), "api");
        if (id == "e2" || id == "e3") {
            EXPECT_EQ(row["requests"].asInt(), 1) << id;
        }
        if (id == "e1") {
            EXPECT_EQ(row["requests"].asInt(), 3);
        }
        if (id == "m1") {
            EXPECT_EQ(row["requests"].asInt(), 0) << "mistyped figures count 0";
            EXPECT_EQ(row["channelId"].asString(), "ch9");
            EXPECT_EQ(row["userId"].asString(), "u8") << "the bot of the task";
        }
    }

    // Tasks deleted through the task API leave their figures behind too.
    const HttpTestReply deleted = post("/api/tasks/delete", R"({"ids": ["e1", "d-at", "old150", "old58"]})", rootToken);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(tasks("SELECT COUNT(*) FROM tasks; SELECT COUNT(*) FROM pruned_tasks;"), "496\n61\n");
    expectReportAsComputed("after the deletions");

    server.reset();
    ASSERT_TRUE(startServer());
    fixClock();
    expectReportAsComputed("after another restart");
}
