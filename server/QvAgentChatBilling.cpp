// The usage report of the chat bots for administrators: per member the day's and all uses (one
// per mention, as the daily quota counts them) with the model figures of every turn summed, and
// the newest chat tasks one by one. The sums are kept per member, bot and day as turns are
// recorded, in the task store beside the billing rows of pruned and deleted tasks, so that they
// never shrink when old task rows go.

#include "server/QvAgentChatService.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"

#include <map>

namespace {

constexpr size_t kBillingDetailRows = 100;

// The model figures of one task or their sums; a missing or mistyped member counts 0.
struct TaskFigures
{
    int64_t requests = 0;
    int64_t prompt = 0;
    int64_t cached = 0;
    int64_t completion = 0;
    double cost = 0.0;
};

struct MemberUsage
{
    int64_t todayCount = 0;
    int64_t totalCount = 0;
    TaskFigures sums;
};

TaskFigures figuresOf(const Json::Value& billing)
{
    TaskFigures f;
    f.requests = jsonInt64(billing, "requests");
    f.prompt = jsonInt64(billing, "prompt");
    f.cached = jsonInt64(billing, "cached");
    f.completion = jsonInt64(billing, "completion");
    const Json::Value& cost = billing["cost"];
    f.cost = cost.isNumeric() ? cost.asDouble() : 0.0;
    return f;
}

void putFigures(Json::Value& out, const TaskFigures& f)
{
    out["requests"] = Json::Int64(f.requests);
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
    respondJson(client, request, 200, chatUsageReport());
}

Json::Value QvAgentHttpServer::chatUsageReport() const
{
    const int64_t now = m_clock.wallMs();
    const std::string today = QvAgentTaskStore::localDay(now);
    // The sums kept per member, bot and day: the report costs what it shows, not the history.
    std::vector<QvTaskUsageDay> days;
    if (hub)
        hub->taskRecords.store().loadUsageDays("chat", days);
    std::map<std::string, MemberUsage> members;
    for (const QvTaskUsageDay& day : days) {
        MemberUsage& usage = members[day.submitterId];
        usage.totalCount += day.uses;
        if (day.day == today)
            usage.todayCount += day.uses;
        usage.sums.requests += day.requests;
        usage.sums.prompt += day.prompt;
        usage.sums.cached += day.cached;
        usage.sums.completion += day.completion;
        usage.sums.cost += day.cost;
    }

    // The name and role of a user that no longer exists are its id and "member". Each user is
    // read once: the rows share a few submitters.
    std::map<std::string, QvChatUser> users;
    const auto userOf = [&](const std::string& id) -> const QvChatUser& {
        const auto known = users.find(id);
        if (known != users.end())
            return known->second;
        QvChatUser user;
        if (!chatStore || id.empty() || !chatStore->findUser(id, user)) {
            user.name = id;
            user.role = "member";
        }
        return users.emplace(id, std::move(user)).first->second;
    };
    Json::Value summary(Json::arrayValue);
    for (const auto& [userId, usage] : members) {
        const QvChatUser& user = userOf(userId);
        Json::Value item;
        item["userId"] = userId;
        item["name"] = user.name;
        item["role"] = user.role;
        item["todayCount"] = Json::Int64(usage.todayCount);
        item["totalCount"] = Json::Int64(usage.totalCount);
        putFigures(item, usage.sums);
        summary.append(item);
    }

    std::vector<QvAgentTaskRecord> newest;
    if (hub)
        hub->taskRecords.store().loadNewestBillingRows("chat", int(kBillingDetailRows), newest);
    Json::Value detail(Json::arrayValue);
    for (const QvAgentTaskRecord& row : newest) {
        Json::Value item;
        item["taskId"] = row.taskId;
        item["userName"] = userOf(row.submitterId).name;
        item["agentId"] = row.agentId;
        item["channelId"] = qvJsonText(row.billing, "channelId");
        item["userId"] = qvJsonText(row.billing, "botKey");
        item["startMs"] = Json::Int64(row.startMs);
        item["state"] = row.state;
        TaskFigures single;
        single.requests = 1;
        putFigures(item, row.billing.isObject() ? figuresOf(row.billing) : single);
        detail.append(item);
    }

    Json::Value out;
    out["memberDailyQuota"] = config.chatMemberDailyQuota;
    out["dayKey"] = today;
    out["summary"] = summary;
    out["rows"] = detail;
    return out;
}
