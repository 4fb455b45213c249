#pragma once
// The one management server object of qvcenter: it holds the configuration, the HTTP(S) front
// end, the chat store and the clock pair, and runs the maintenance tick. Everything runs on the
// main thread.

#include "QvCore/QvMutex.h"
#include "QvCore/QvObject.h"
#include "server/QvCliServerConfig.h"
#include "server/QvServerHttp.h"

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QvAgentChatStore;
class QvAgentCliServer;
struct QvAgentTaskRecord;
class QvHttpRequest;
class QvHttpServer;
class QvHttpServerClient;
class QvTimer;

class QvAgentHttpServer : public QvObject
{
    QV_META_DECLARE

public:
    // The caller of one request, resolved from its session token.
    struct QvChatSession
    {
        std::string userId;
        std::string name;
        std::string role;
        bool valid = false;
    };

    // The login throttle's state for one client address; times on the monotonic clock, 0 none.
    struct AuthFailRecord
    {
        int fails = 0;
        int64_t firstFailMs = 0;
        int64_t bannedUntilMs = 0;
    };

    explicit QvAgentHttpServer(QvObject* parent = nullptr);
    ~QvAgentHttpServer() override;

    // Data directory, chat store, TLS material; once, before start.
    bool init(const QvCliServerConfig& config, std::string& err);
    // The hub, the maintenance timer and the HTTP front end; once, after a successful init.
    bool start(std::string& err);

    std::string dataDir() const;
    std::string sitesDir() const;
    // The web UI files: "server_web" beside the program.
    std::string dashboardDir() const;
    // Tests serve pages from a directory of their own.
    void setDashboardDir(const std::string& dir) { m_dashboardDir = dir; }

    const QvServerClock& clock() const { return m_clock; }
    void setClock(QvServerClock clock) { m_clock = std::move(clock); }
    // The work of every 5000 ms, callable by tests.
    void maintenanceTick();

    // The port the front end listens on (the configured one, or the one picked for port 0).
    int httpListenPort() const;
    // Null before start.
    QvAgentCliServer* hubServer() const { return hub.get(); }

    // Front end.
    bool startHttp(std::string& err);
    // The filter every request passes before routing; false when it answered.
    bool httpAuthGuard(QvHttpServerClient* client, const QvHttpRequest& request);
    std::string sessionTokenOf(const QvHttpRequest& request) const;
    QvChatSession sessionOf(const QvHttpRequest& request) const;
    // The client's address: the peer's, or under http.trustProxy the first X-Forwarded-For item
    // when it looks like an address.
    std::string clientIpOf(QvHttpServerClient* client, const QvHttpRequest& request) const;
    // HTTPS at the listener, or under http.trustProxy as the proxy reports it.
    bool isClientHttps(const QvHttpRequest& request) const;
    // The registration link of an invite: under http.publicBase when it is set, else at the
    // request's Host (the loopback address without one).
    std::string inviteUrlOf(const QvHttpRequest& request, const std::string& code) const;
    // True for an administrator's session; otherwise answers 401 or 403 as the filter does.
    bool adminGuard(QvHttpServerClient* client, const QvHttpRequest& request);

    // Login throttle, keyed on clientIpOf.
    bool loginBanned(QvHttpServerClient* client, const QvHttpRequest& request, int& seconds);
    void noteLoginFail(const std::string& address);
    void noteLoginOk(const std::string& address);
    void pruneAuthFails();

    // Account routes.
    void onApiAuthLogin(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiAuthLogout(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiAuthMe(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiAuthPassword(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiAuthRegister(QvHttpServerClient* client, const QvHttpRequest& request);

    // Administration of users and invites.
    void onApiAdminUsers(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiAdminInvites(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiAdminUserUpdate(QvHttpServerClient* client, const QvHttpRequest& request);

    // Chat lookups: what a session may see, and which bot stands behind a user id.
    std::string chatSpaceOfChannel(const std::string& channelId) const;
    bool chatCanSeeChannel(const QvChatSession& session, const std::string& channelId, std::string& spaceId) const;
    // A file space: "public", or a channel's.
    bool chatCanSeeSpace(const QvChatSession& session, const std::string& id, std::string& spaceId) const;
    // An enabled bot only; json is left as it was when there is none.
    bool findBot(const std::string& userId, Json::Value& json, std::string& agentId, std::string& botUserId) const;
    bool chatAgentInChannel(const std::string& channelId, const std::string& agentId) const;
    // Every bot, disabled ones too, with its agent's live state.
    Json::Value allBotsJson() const;

    // A bot's state in a space, as the member view and the bot state event carry it.
    Json::Value chatBotStateOf(const std::string& spaceId, const std::string& botUserId) const;
    // Drops the space's member cache entry; the next event to the space reloads it.
    void chatInvalidateMembers(const std::string& spaceId);

    // Administration of spaces, members and bots, and the members' view of a space.
    void onApiAdminSpaces(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiAdminSpaceDetail(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiAdminSpaceMembers(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiSpaceMembersView(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiAdminBots(QvHttpServerClient* client, const QvHttpRequest& request);

    // A submitting client held until its task ends; `client` goes null when the client goes away.
    struct TaskWaiter
    {
        std::string taskId;
        std::string agentId;
        QvHttpServerClient* client = nullptr;
        std::string acceptEncoding;
    };

    // The one road of a task to an agent: checked, recorded, fitted into one hub packet and sent.
    // With a client, the client is parked until the task ends and 200 is returned (nothing is
    // answered yet); without one 202. Refusals return their status with out["error"] == err.
    int submitTask(const Json::Value& submission, QvHttpServerClient* client, Json::Value& out, std::string& err,
        const std::string& origin, const std::string& parentTaskId, const std::string& acceptEncoding);
    void onApiTasks(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiTaskList(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiTaskDetail(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiTaskEvents(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiTaskCancel(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiTaskDelete(QvHttpServerClient* client, const QvHttpRequest& request);
    // The single-task view of the task API; null without a record.
    Json::Value snapshotTask(const std::string& taskId) const;

    // Task event streams: a snapshot, every event, a final snapshot and the end of the body.
    void onApiTaskSubscribe(QvHttpServerClient* client, const QvHttpRequest& request);
    void removeTaskStream(QvHttpServerClient* client);
    // One event to the task's subscribers and, as page event "task", to the administrators' pages.
    void broadcastTaskEvent(const std::string& taskId, const std::string& event, const std::string& dataText, int seq);
    void onCliTaskEvent(
        const std::string& taskId, const std::string& type, const std::string& dataText, const Json::Value& data);
    // The hub's task end: the streams end, then the held client gets 200 with the task.
    void onCliTaskEnd(const std::string& taskId, const Json::Value& result);
    void onCliTaskFailed(const std::string& taskId, const std::string& state, const std::string& error);
    void finishTaskStreams(const std::string& taskId);
    // A deleted task: "deleted" to the pages and the task's subscribers, whose streams end.
    void dropTaskStreams(const std::string& taskId);
    // An agent went away: its waiting tasks fail and their clients get 502.
    void failPendingTasksOf(const std::string& agentId, const std::string& reason);
    // The same, then every other active task of the agent fails too.
    void settleTasksOfLostAgent(const std::string& agentId, const std::string& reason);
    // The silent tasks fail, their agents are told to cancel them, their held clients get 504.
    void reapStuckTasks();
    const std::map<std::string, TaskWaiter>& waiters() const { return taskWaiters; }
    const std::map<std::string, std::vector<QvHttpServerClient*>>& openTaskStreams() const { return taskStreams; }

    // One open page event stream; the session's token is kept only as its hash.
    struct PageStream
    {
        QvHttpServerClient* client = nullptr;
        std::string userId;
        std::string role;
        std::string tokenHash;
    };

    // Page event streams.
    void openPageStream(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiEvents(QvHttpServerClient* client, const QvHttpRequest& request);
    void removePageStream(QvHttpServerClient* client);
    // One event to the administrators' page streams.
    void broadcastPageEvent(const std::string& name, const Json::Value& data);
    // The online agents to the administrators' page streams.
    void broadcastAgentEvent();
    // Tells and closes the page streams whose session no longer resolves to an active user.
    void kickStalePageStreams();
    // The work of every 15000 ms: keep-alive comments, the online agents, stale sessions.
    void keepAliveTick();
    const std::vector<PageStream>& openPageStreams() const { return pageStreams; }

    // Pages.
    void servePage(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& page);
    void onDashboard(QvHttpServerClient* client, const QvHttpRequest& request);

private:
    // A new session of the user (the store ends the others); its raw token, empty when none was made.
    std::string startSession(const std::string& userId);
    // POST and an address not banned by the throttle; false when it answered (429 in the sign-in's
    // words when signIn).
    bool admitAttempt(QvHttpServerClient* client, const QvHttpRequest& request, bool signIn);
    // 200 with the value and the sign-in cookie of the token; 500 when no token could be made.
    void respondSignedIn(
        QvHttpServerClient* client, const QvHttpRequest& request, const Json::Value& value, const std::string& token);
    void listInvites(QvHttpServerClient* client, const QvHttpRequest& request);
    // Whether the agent is connected to the hub, with its name and root directory then.
    bool onlineAgent(const std::string& agentId, std::string* name, std::string* rootDir) const;
    void createInvite(QvHttpServerClient* client, const QvHttpRequest& request);
    // The chunk to every administrator's page stream, over a copy of the list.
    void writeToAdminStreams(const std::string& chunk);

    // Members see their own tasks, administrators all.
    bool maySeeTask(const QvChatSession& session, const QvAgentTaskRecord& record) const;

    int taskSeq = 0;
    std::map<std::string, TaskWaiter> taskWaiters;
    // Task id to its subscribers in subscription order; an entry only while its list is not empty.
    std::map<std::string, std::vector<QvHttpServerClient*>> taskStreams;
    // The subscribers that asked for the slim form.
    std::set<QvHttpServerClient*> taskStreamClients;
    QvTimer* maintenanceTimer = nullptr;
    QvTimer* keepAliveTimer = nullptr;
    std::vector<PageStream> pageStreams;
    QvCliServerConfig config;
    QvHttpServer* httpServer = nullptr;
    std::string certPem;
    std::string keyPem; // secret
    int64_t startedAtMs = 0;
    std::unique_ptr<QvAgentChatStore> chatStore;
    QvServerClock m_clock = QvServerClock::system();
    std::string m_dashboardDir;
    std::map<std::string, AuthFailRecord> authFails;
    // Space id to the user ids of its "user" members, filled by the first broadcast that needs it.
    std::map<std::string, std::vector<std::string>> chatMembers;
    QvMutex authFailMutex;
    // Lives as long as the server object, so that it never outlives the clock it reads.
    std::unique_ptr<QvAgentCliServer> hub;
};

// The whole file; false when it cannot be read or is empty.
bool readTextFile(const std::string& path, std::string& out);
// The "ui" query ("mobile", "desktop") decides, else the User-Agent's mobile keys.
bool isMobileBrowser(const QvHttpRequest& request);
