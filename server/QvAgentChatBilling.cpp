// The usage report of the chat bots for administrators: per member the day's and all chat tasks
// beside the daily quota with the summed model figures, and the newest chat tasks one by one.
// Computed on every call from the task store's billing rows, which keep the figures of pruned and
// deleted tasks, so that the sums never shrink when old task rows go.

#include "QvCore/QvDateTime.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"

#include <algorithm>
#include <map>

namespace {

constexpr size_t kBillingDetailRows = 100;

// The model figures of one task or their sums; a missing or mistyped member counts 0.
struct TaskFigures
{
    int requests = 0;
    int64_t prompt = 0;
    int64_t cached = 0;
    int64_t completion = 0;
    double cost = 0.0;

    void add(const TaskFigures& f)
    {
        requests += f.requests;
        prompt += f.prompt;
        cached += f.cached;
        completion += f.completion;
        cost += f.cost;
    }
};

struct MemberUsage
{
    int todayCount = 0;
    int totalCount = 0;
    TaskFigures sums;
};

TaskFigures figuresOf(const Json::Value& billing)
{
    TaskFigures f;
    f.requests = static_cast<int>(jsonInt64(billing, "requests"));
    f.prompt = jsonInt64(billing, "prompt");
    f.cached = jsonInt64(billing, "cached");
    f.completion = jsonInt64(billing, "completion");
    const Json::Value& cost = billing["cost"];
    f.cost = cost.isNumeric() ? cost.asDouble() : 0.0;
    return f;
}

void putFigures(Json::Value& out, const TaskFigures& f)
{
    out["requests"] = f.requests;
    out["prompt"] = Json::Int64(f.prompt);
    out["cached"] = Json::Int64(f.cached);
    out["completion"] = Json::Int64(f.completion);
    out["cost"] = f.cost;
}

} // namespace

void QvAgentHttpServer::onApiAdminBilling(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!adminGuard(client, request))
        return;
    std::vector<QvAgentTaskRecord> rows;
    if (hub)
        hub->taskRecords.loadBillingRows(rows);
    const int64_t now = m_clock.wallMs();
    const int64_t midnight = qvChatLocalMidnightMs(now);

    std::map<std::string, MemberUsage> members;
    std::vector<const QvAgentTaskRecord*> chatRows;
    for (const QvAgentTaskRecord& row : rows) {
        if (row.origin != "chat")
            continue;
        MemberUsage& usage = members[row.submitterId];
        const bool today = row.startMs >= midnight;
        ++usage.totalCount;
        if (today)
            ++usage.todayCount;
        // A task without figures counts one request, in the sums only on the day it started.
        if (row.billing.isObject())
            usage.sums.add(figuresOf(row.billing));
        else if (today)
            ++usage.sums.requests;
        chatRows.push_back(&row);
    }

    // The name and role of a user that no longer exists are its id and "member".
    const auto userOf = [&](const std::string& id) {
        QvChatUser user;
        if (!chatStore || id.empty() || !chatStore->findUser(id, user)) {
            user.name = id;
            user.role = "member";
        }
        return user;
    };
    Json::Value summary(Json::arrayValue);
    for (const auto& [userId, usage] : members) {
        const QvChatUser user = userOf(userId);
        Json::Value item;
        item["userId"] = userId;
        item["name"] = user.name;
        item["role"] = user.role;
        item["todayCount"] = usage.todayCount;
        item["totalCount"] = usage.totalCount;
        putFigures(item, usage.sums);
        summary.append(item);
    }

    std::stable_sort(chatRows.begin(), chatRows.end(),
        [](const QvAgentTaskRecord* a, const QvAgentTaskRecord* b) { return a->startMs > b->startMs; });
    if (chatRows.size() > kBillingDetailRows)
        chatRows.resize(kBillingDetailRows);
    Json::Value detail(Json::arrayValue);
    for (const QvAgentTaskRecord* row : chatRows) {
        Json::Value item;
        item["taskId"] = row->taskId;
        item["userName"] = userOf(row->submitterId).name;
        item["agentId"] = row->agentId;
        item["channelId"] = qvJsonText(row->billing, "channelId");
        item["userId"] = qvJsonText(row->billing, "botKey");
        item["startMs"] = Json::Int64(row->startMs);
        item["state"] = row->state;
        TaskFigures single;
        single.requests = 1;
        putFigures(item, row->billing.isObject() ? figuresOf(row->billing) : single);
        detail.append(item);
    }

    Json::Value out;
    out["memberDailyQuota"] = config.chatMemberDailyQuota;
    out["dayKey"] = QvDateTime::fromMSecsSinceEpoch(now).toString("yyyy-MM-dd");
    out["summary"] = summary;
    out["rows"] = detail;
    respondJson(client, request, 200, out);
}
