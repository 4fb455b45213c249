#pragma once
// The one management server object of qvcenter: it holds the configuration, the HTTP(S) front
// end, the chat store and the clock pair, and runs the maintenance tick. Everything runs on the
// main thread.

#include "QvCore/QvMutex.h"
#include "QvCore/QvObject.h"
#include "server/QvAgentChatService.h"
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
class QvByteArray;
struct QvChatMessage;
struct QvChatUser;
class QvAgentCliServer;
class QvAuthWorkers;
class QvHubPackBotCallReq;
class QvHubPackFsRes;
class QvHubPackHello;
struct QvAgentTaskRecord;
class QvHttpRequest;
class QvHttpServer;
class QvHttpServerClient;
class QvTimer;
struct QvCliServerAgentInstance;
class QvInprocCli;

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
    // The thread of a managed agent while it has one, else null.
    QvInprocCli* managedAgentThread(const std::string& name) const;

    // Front end.
    bool startHttp(std::string& err);
    // The filter every request passes before routing; false when it answered.
    // It notes the caller's session on the request, which its handler then reads without a lookup.
    bool httpAuthGuard(QvHttpServerClient* client, QvHttpRequest& request);
    std::string sessionTokenOf(const QvHttpRequest& request) const;
    // The session the filter noted on the request, else the one its token stands for now.
    QvChatSession sessionOf(const QvHttpRequest& request) const;
    // The session a token's hash stands for; not valid when it ended or its user is not active.
    QvChatSession sessionOfTokenHash(const std::string& tokenHash) const;
    // The client's address: the peer's, or under http.trustProxy, when the peer is one of
    // http.trustedProxies, the nearest X-Forwarded-For hop that is not one of them (when it looks
    // like an address).
    std::string clientIpOf(QvHttpServerClient* client, const QvHttpRequest& request) const;
    // The request came through a trusted proxy, whose forwarded headers are believed.
    bool fromTrustedProxy(const QvHttpRequest& request) const;
    // HTTPS at the listener, or under http.trustProxy as a trusted proxy reports it.
    bool isClientHttps(const QvHttpRequest& request) const;
    // The head filter: a connection showing a live session is proven, and one through a trusted
    // proxy counts towards its forwarded address's share of the connections; false with
    // `answer` when that share is full.
    bool judgeConnection(QvHttpServerClient* client, const QvHttpRequest& request, QvHttpRespone& answer);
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
    // The usage report of the chat bots, pruned and deleted tasks included.
    void onApiAdminBilling(QvHttpServerClient* client, const QvHttpRequest& request);
    Json::Value chatUsageReport() const;

    // Chat lookups: what a session may see, and which bot stands behind a user id.
    std::string chatSpaceOfChannel(const std::string& channelId) const;
    bool chatCanSeeChannel(const QvChatSession& session, const std::string& channelId, std::string& spaceId) const;
    // A file space: "public", or a channel's.
    bool chatCanSeeSpace(const QvChatSession& session, const std::string& id, std::string& spaceId) const;
    // Administrators, and the members of a space the bot belongs to.
    bool chatCanSeeBot(const QvChatSession& session, const std::string& botUserId) const;
    // An enabled bot only; json is left as it was when there is none.
    bool findBot(const std::string& userId, Json::Value& json, std::string& agentId, std::string& botUserId) const;
    // The enabled bot's "name", else the user id.
    std::string chatBotName(const std::string& userId) const;
    bool chatAgentInChannel(const std::string& channelId, const std::string& agentId) const;
    // The file spaces an agent reaches over the hub: the public one, the channels its bots are
    // in and the channels of the tasks it runs.
    bool chatAgentMayUseSpace(const std::string& agentId, const std::string& spaceKey) const;
    // Every bot, disabled ones too, with its agent's live state.
    Json::Value allBotsJson() const;

    // The states of bots in a space, as the member view and the bot state event carry them, in the
    // order of the ids, from one read of the space's bots and one of its channels.
    std::vector<Json::Value> chatBotStatesOf(
        const std::string& spaceId, const std::vector<std::string>& botUserIds) const;
    // One bot's state; `bot` is null for a bot not on record or disabled.
    Json::Value chatBotState(
        const std::string& botUserId, const QvChatBot* bot, const std::vector<QvChatChannel>& channels) const;
    // Drops the space's member cache entry; the next event to the space reloads it.
    void chatInvalidateMembers(const std::string& spaceId);
    void chatLoadMembers(const std::string& spaceId);
    // One event to the page streams of the space's members and of every administrator.
    void chatBroadcast(const std::string& spaceId, const std::string& event, const Json::Value& payload);
    // The same with the payload's JSON text as it is.
    void chatBroadcastText(const std::string& spaceId, const std::string& event, const std::string& payload);
    // One event to the page streams of these users, and of every administrator when `admins`.
    void chatSendToUsers(
        const std::set<std::string>& users, const std::string& event, const std::string& payload, bool admins);
    void chatTyping(const std::string& spaceId, const std::string& channelId, const std::string& botUserId,
        const std::string& botName, bool on);
    void chatPushBotStates(const std::string& spaceId);
    // The bot states of every space, after an agent came or went.
    void pushAllBotStates();

    // One bot task in flight.
    struct ChatRun
    {
        std::string taskId;
        std::string channelId;
        std::string spaceId;
        std::string botUserId;
        std::string agentId;
        std::string botName;
        std::string replyText;
        // The reply's last paragraph has text; a new round's text starts a paragraph of its own.
        bool paragraphOpen = false;
        bool newParagraph = false;
        int64_t startedAt = 0;
        int64_t lastTypingAt = 0;
        bool failed = false;
        std::string contextFailedText;
        bool stopped = false;
        int64_t stoppedAt = 0;
    };
    // The failed state of one bot in one channel.
    struct ChatBotHealth
    {
        bool failed = false;
        std::string reason;
        std::string taskId;
    };
    const std::map<std::string, ChatRun>& chatRunsInFlight() const { return chatRuns; }
    const std::map<std::string, ChatBotHealth>& chatHealth() const { return chatBotHealth; }
    // Failed bots listed and recovered, and the chat contexts listed, reset or compressed.
    void onApiAdminChatHealth(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiAdminChatContext(QvHttpServerClient* client, const QvHttpRequest& request);
    // What a bot's agent asks about its channel over the hub; the answer always fits one packet.
    void onCliGroupInfoReq(uint64_t conn, const std::string& reqId, const std::string& channelId);
    bool buildGroupInfo(const std::string& channelId, Json::Value& out, std::string& error) const;

    // Stopping or steering a bot at work in a channel; 0, else an HTTP status with the error.
    void onApiChatBotInterrupt(QvHttpServerClient* client, const QvHttpRequest& request);
    int chatInterruptBot(const std::string& channelId, const std::string& botUserId, const std::string& mode,
        const std::string& requesterId, const std::string& text, std::string& error);

    // Inputs that missed their task: kept while its end is still to come, then submitted again
    // as continuations of it (with a text, that text alone and at once).
    void onHubTaskInputMiss(const std::string& taskId, const std::string& text);
    void flushTaskMissInputs(const std::string& taskId, const std::string& text);
    const std::map<std::string, std::vector<std::string>>& missedInputs() const { return chatMissInputs; }

    // Delegation between the bots of a space, and the receipt that wakes the delegating bot when
    // the child task ended.
    struct BotWakeup
    {
        int32_t attempts = 0;
        int64_t nextAt = 0;
    };
    void onCliBotCallReq(unsigned long connId, const QvHubPackBotCallReq& req);
    void chatWakeParent(const std::string& childTaskId);
    void chatRetryBotWakes();
    const std::map<std::string, BotWakeup>& parkedWakeups() const { return chatBotWakeups; }

    // Channels and messages.
    void onApiChannels(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiChannelUpdate(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiMessages(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiMessageDelete(QvHttpServerClient* client, const QvHttpRequest& request);

    // What a posted message keeps of its images: inline ones stored once in the channel's space
    // (their paths in `stored`) and kept as {"url", "name"}, references as sent. False, nothing
    // stored, with the HTTP status and the reason.
    bool chatKeepMessageImages(const std::string& channelId, const Json::Value& images, Json::Value& kept,
        std::vector<std::string>& stored, int& status, std::string& error);
    // Removes stored images again (paths relative to the channel's space).
    void chatDropMessageImages(const std::string& channelId, const std::vector<std::string>& paths);
    // The images of a message as a task takes them: stored ones read back as data URLs, http(s)
    // and data URLs as they are, anything else left out.
    Json::Value chatImageDataUrls(const std::string& channelId, const Json::Value& images) const;

    // Task chains: one context and one task to continue per channel and bot.
    std::string chatContextIdFor(const std::string& channelId, const std::string& botKey);
    std::string chatTaskIdFor(const std::string& channelId, const std::string& botKey);
    std::string chatResetContextEpoch(const std::string& channelId, const std::string& botKey);
    int64_t chatLastDispatchSeq(const std::string& channelId, const std::string& botKey) const;
    // Submits a chat turn; a chain task that takes no continuation any more (pruned from the
    // records, say) gives way to a new task in the same context. The status of submitTask.
    int chatSubmitChainTurn(Json::Value& task, const std::string& parentTaskId, Json::Value& out, std::string& error);

    // Bot prompts.
    std::string chatGroupPreamble(const std::string& channelId, const std::string& publicBase) const;
    // The newest messages (at most kChatTranscriptLimit) above `after` and below `before` (0: no
    // bound), oldest first: a long absence keeps the messages right before the turn.
    std::vector<QvChatMessage> chatUnseenMessages(const std::string& channelId, int64_t after, int64_t before) const;
    static constexpr int kChatTranscriptLimit = 500;
    // The text of a continued chat turn with the messages the bot has not seen; empty for none.
    std::string chatContextualPrompt(const std::string& taskId, const Json::Value& request) const;

    // Mentions of a stored message become bot turns; the request was answered before.
    void chatDispatchMentions(const QvChatMessage& message, const Json::Value& mentions, const QvChatSession& session,
        const std::string& channelId, const std::string& spaceId, const std::string& publicBase);
    // Bot runs: task events, the end of a run and the sweeps of the maintenance tick.
    void chatOnTaskEvent(const std::string& taskId, const std::string& type, const Json::Value& data);
    // The reply's text so far was cut off (by an error or a steer): it says so, and what comes next
    // starts a paragraph of its own.
    static void chatCutReply(ChatRun& run);
    void chatFinishRun(const std::string& taskId);
    // The run of a chat task's record when the run itself is not in memory; false for no chat task.
    bool chatRunOfRecord(const QvAgentTaskRecord& record, ChatRun& run) const;
    // A system line stored in the channel and pushed to its space; its seq, 0 when the store
    // refused it (`error` then says why).
    int64_t chatPostSystemLine(
        const std::string& spaceId, const std::string& channelId, const std::string& text, std::string& error);
    // A bot's task in flight from now: its run recorded, typing on, the space's bot states pushed.
    void chatBeginRun(const std::string& taskId, const std::string& channelId, const std::string& spaceId,
        const std::string& botUserId, const std::string& agentId, const std::string& botName);
    // A task the hub failed itself ends its run as failed; a chat task a restart interrupted
    // and its agent lost says so in its channel.
    void chatOnTaskFailed(const std::string& taskId, const std::string& error);
    std::string chatTaskReplyText(const std::string& taskId) const;
    void chatSweepRuns();
    // The mentions of a member that started a bot turn today, continuations too.
    int64_t chatUsesToday(const std::string& userId) const;

    // Chat file spaces: the directory of "public" or of a channel below the hub's file-transfer
    // root, paths confined to it (links resolved), and the bases of links to its files.
    std::string chatSpaceRoot(const std::string& id) const;
    std::string chatSpaceAbs(const std::string& id, const std::string& rel) const;
    std::string chatSpaceRemoteBase() const;
    std::string chatSpaceDownloadBase(const std::string& id, const std::string& base) const;
    std::string chatPublicBase(const QvHttpRequest& request) const;
    // Stores bytes as the file `name` of the directory `dir` of a file space (made when missing;
    // a file of that name is replaced whole, never written through). The path relative to the
    // space root; empty on failure, with the HTTP status and the reason.
    std::string chatSaveSpaceFile(const std::string& id, const std::string& dir, const std::string& name,
        const QvByteArray& bytes, int& status, std::string& error) const;
    // An image of a chat message, kept in the space's ".images"; the same results.
    std::string chatSaveSpaceImage(const std::string& id, const std::string& name, const QvByteArray& bytes,
        int& status, std::string& error) const;
    void onApiSpaceFiles(QvHttpServerClient* client, const QvHttpRequest& request);
    // The body is taken as it comes (its route's handler gathers it) and read by a worker.
    void onApiSpaceFileUpload(QvHttpServerClient* client, const QvHttpRequest& request, QvByteArray body);
    void onApiSpaceFileMkdir(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiSpaceFileRename(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiSpaceFileDelete(QvHttpServerClient* client, const QvHttpRequest& request);
    // The files of the spaces for signed-in people: /space/<space id>/<directory>/<path>, sandboxed.
    void onSpaceFile(QvHttpServerClient* client, const QvHttpRequest& request);
    // A bot's site for signed-in people: /site/<bot id>/<path> from the bot's directory, sandboxed.
    void onSiteFile(QvHttpServerClient* client, const QvHttpRequest& request);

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
    // The event to the task's subscribers and the administrators' pages.
    void streamTaskEvent(const std::string& taskId, const std::string& type, const Json::Value& data);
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
    // Tells and closes the page streams whose session no longer resolves to an active user, then
    // ends the task streams whose session no longer admits their task.
    void kickStalePageStreams();
    // A stream whose session ended hears "session_revoked" before its end; one whose user may no
    // longer see the task just ends.
    void kickStaleTaskStreams();
    // The streams opened under one session follow it to its new token.
    void moveStreamSessions(const std::string& oldTokenHash, const std::string& newTokenHash);
    // The work of every 15000 ms: keep-alive comments, the online agents, stale sessions.
    void keepAliveTick();
    const std::vector<PageStream>& openPageStreams() const { return pageStreams; }
    // Every agent ever accepted on the hub, kept in agents.json of the data directory.
    struct KnownAgent
    {
        std::string agentId;
        std::string name;
        std::string version;
        std::string rootDir;
        std::string project;
        std::string modelName;
        int64_t firstSeen = 0;
        int64_t lastSeen = 0;
        int connects = 0;
    };
    void loadAgentStore();
    void saveAgentStore();
    // Saves once the save delay has passed: a storm of hellos writes the file once per delay,
    // whatever the number of agents on record. The destructor saves what is still due.
    void scheduleAgentStoreSave();
    void upsertKnown(const KnownAgent& k);
    // The records with the online state merged in, online first, then newest first.
    Json::Value knownAgentsJson() const;
    // Online, known or managed.
    bool agentKnown(const std::string& agentId) const;
    void onCliHello(uint64_t conn, const QvHubPackHello& hello);
    void handleAgentGone(const std::string& agentId, const std::string& reason);

    // The agents run in-process; false for a name that is none of them or a start that failed.
    bool spawnAgent(const std::string& name);
    // What the tools of an in-process agent may never touch: the whole data directory, the
    // configuration with the hub token, the TLS files, the logs, the stores with their journals
    // wherever they lie, and the program's directory unless it is a shared one on the PATH.
    std::vector<std::string> agentSecretPaths() const;
    bool stopAgent(const std::string& name);
    bool restartAgent(const std::string& name);
    void appendLog(QvCliServerAgentInstance& instance, const std::string& text);
    void onApiAgents(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiAgentLogs(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiAgentAction(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& action);
    void onApiStatus(QvHttpServerClient* client, const QvHttpRequest& request);

    // One agent in detail, and the work done on agents.
    Json::Value agentCardJson(const std::string& agentId) const;
    void onApiAgentDetail(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiAgentCard(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiAgentSystemPrompt(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiProjects(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiAgentForget(QvHttpServerClient* client, const QvHttpRequest& request);

    // A file operation forwarded to an agent, its client parked until the answer or the deadline.
    struct PendingFs
    {
        std::string agentId;
        QvHttpServerClient* client = nullptr;
        std::string mode; // "json" or "raw"
        int64_t deadlineMs = 0;
        std::string acceptEncoding;
    };
    static constexpr int64_t kFsDeadlineMs = 8000;
    void onApiFs(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiFsRaw(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiFsCreate(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiFsRename(QvHttpServerClient* client, const QvHttpRequest& request);
    void onApiFsDelete(QvHttpServerClient* client, const QvHttpRequest& request);
    // 0: no agent named, work locally; 1: forwarded and parked; 2: answered with an error.
    int fsRoute(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& agentId,
        const std::string& op, const Json::Value& args, const std::string& mode);
    bool fsForward(const std::string& agentId, const std::string& op, const Json::Value& args,
        QvHttpServerClient* client, const std::string& mode, std::string& err, const std::string& acceptEncoding);
    void onHubFsRes(uint64_t conn, const QvHubPackFsRes& result);
    void reapStuckFs();
    const std::map<std::string, PendingFs>& pendingFsRequests() const { return pendingFs; }

    // What the server tools answer, on the main thread. The task query answers only tasks that
    // the user behind the calling task may see.
    std::string serverAgentsText() const;
    bool serverTaskQuery(const std::string& callerTaskId, const Json::Value& args, std::string& text) const;

    // Pages.
    void servePage(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& page);
    void onDashboard(QvHttpServerClient* client, const QvHttpRequest& request);

private:
    // A new session of the user (the store ends the others once it is stored); its raw token,
    // empty with `error` when none was made.
    std::string startSession(const std::string& userId, std::string& error);
    // POST and an address not banned by the throttle; false when it answered (429 in the sign-in's
    // words when signIn).
    bool admitAttempt(QvHttpServerClient* client, const QvHttpRequest& request, bool signIn);
    // The sign-in after its password check; the client is null when it left meanwhile.
    // The worker threads of sign-ins and uploads, started at the first use.
    QvAuthWorkers& workers();
    // An upload's body as a worker read it (members not an object: no JSON object), its Base64
    // text taken out: the access checks here, then a worker decodes and writes the file.
    void admitSpaceUpload(
        QvHttpServerClient* client, const QvHttpRequest& request, const Json::Value& members, std::string base64);
    void finishSignIn(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& ip,
        const QvChatUser& user, bool passed);
    // 200 with the value and the sign-in cookie of the token; 500 with the failure when no token
    // could be made.
    void respondSignedIn(QvHttpServerClient* client, const QvHttpRequest& request, const Json::Value& value,
        const std::string& token, const std::string& failure = std::string());
    void listInvites(QvHttpServerClient* client, const QvHttpRequest& request);
    // A local path of the file routes, resolved; false (answered 403) outside the allowed roots.
    bool localFsAllowed(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& path);
    // The user who submitted the task may see every task (an administrator) or only their own.
    bool taskViewer(const std::string& taskId, std::string& userId, bool& all) const;
    // Whether the agent is connected to the hub, with its name and root directory then.
    bool onlineAgent(const std::string& agentId, std::string* name, std::string* rootDir) const;
    void createInvite(QvHttpServerClient* client, const QvHttpRequest& request);
    // The chain's channel state row, stamped now; nothing without a store.
    void chatSaveChainState(const std::string& channelId, const std::string& botKey, int epoch,
        const std::string& taskId, const std::string& contextId, int64_t lastSeq);
    // The failed end of a run: the bot's failed state in the channel, the notice to the
    // administrators, typing off.
    void chatFailRun(const ChatRun& run, const std::string& reason);
    // The bot's failed state in the run's channel; the reason as kept (cut to 200 bytes).
    std::string chatMarkBotFailed(const ChatRun& run, std::string reason);
    // A message of the run's bot in its channel, pushed to its space; false when the store refused it.
    bool chatPostBotLine(const ChatRun& run, const std::string& text, const std::string& status, std::string& error);
    // A run a restart interrupted and its agent did not finish: the bot asks to be mentioned again.
    void chatPostRestartLost(const ChatRun& run);
    // The chunk to every administrator's page stream, over a copy of the list.
    void writeToAdminStreams(const std::string& chunk);

    // The receipt of one ended child task to its parent bot, parked when it cannot go yet.
    void chatDeliverReceipt(const std::string& childTaskId);
    // The turn time-out: one interrupt to each chat task running longer than configured.
    void interruptLongTurns();

    // Administrators see every task; members their own, and a chat task while they may see its channel.
    bool maySeeTask(const QvChatSession& session, const QvAgentTaskRecord& record) const;

    int taskSeq = 0;
    std::map<std::string, TaskWaiter> taskWaiters;
    // Task id to its subscribers in subscription order; an entry only while its list is not empty.
    std::map<std::string, std::vector<QvHttpServerClient*>> taskStreams;
    // The subscribers that asked for the slim form.
    std::set<QvHttpServerClient*> taskStreamClients;
    // The session each task subscriber opened its stream with, the token kept only as its hash.
    struct StreamSession
    {
        std::string userId;
        std::string tokenHash;
    };
    std::map<QvHttpServerClient*, StreamSession> taskStreamSessions;
    // The chunk (none when empty), then the end of the body; the client leaves the per-subscriber
    // sets, the caller takes it out of the lists.
    void endTaskStream(QvHttpServerClient* client, const std::string& chunk);
    QvTimer* maintenanceTimer = nullptr;
    QvTimer* keepAliveTimer = nullptr;
    std::vector<PageStream> pageStreams;
    QvCliServerConfig config;
    QvHttpServer* httpServer = nullptr;
    std::string certPem;
    std::string keyPem; // secret
    std::string certFilesStamp; // the certificate and key files as last read
    // Files that changed since they were read make the front end's TLS context for new
    // connections; a pair that makes none is logged and the old one stays.
    void renewCertificates();
    int64_t startedAtMs = 0;
    std::unique_ptr<QvAgentChatStore> chatStore;
    QvChatMessageForms chatMessageForms;
    QvServerClock m_clock = QvServerClock::system();
    std::string m_dashboardDir;
    std::map<std::string, AuthFailRecord> authFails;
    // Connections through a trusted proxy, by the forwarded address they count for.
    std::map<const QvHttpServerClient*, std::string> forwardedOf;
    std::map<std::string, int> forwardedOpen;
    // Space id to the user ids of its "user" members, filled by the first broadcast that needs it.
    std::map<std::string, std::set<std::string>> chatMembers;
    std::map<std::string, ChatRun> chatRuns;
    std::map<std::string, std::string> chatInterruptMarks;
    std::map<std::string, int64_t> chatFinishedRuns;
    std::map<std::string, ChatBotHealth> chatBotHealth;
    // Chain key (channel id, 0x1F, bot key) to the chain's context, task to continue and last
    // handed-over message.
    std::map<std::string, std::string> chatContextIds;
    std::map<std::string, std::string> chatTaskIds;
    std::map<std::string, int64_t> chatDispatchSeqs;
    std::map<std::string, std::vector<std::string>> chatMissInputs;
    // Child task id to its parked receipt; children delivered or given up are never woken again.
    std::map<std::string, BotWakeup> chatBotWakeups;
    std::set<std::string> chatWokenChildren;
    std::set<std::string> turnInterrupted;
    QvMutex authFailMutex;
    // Lives as long as the server object, so that it never outlives the clock it reads.
    std::unique_ptr<QvAgentCliServer> hub;
    std::map<std::string, KnownAgent> knownAgents;
    std::string agentStorePath;
    QvTimer* agentStoreTimer = nullptr; // single shot, running while a save is due
    std::map<std::string, std::unique_ptr<QvCliServerAgentInstance>> managedAgents;
    std::map<std::string, PendingFs> pendingFs;
    int32_t fsSeq = 0;
    // Last, so that its threads end first: no verdict comes back to a half-destroyed server.
    std::unique_ptr<QvAuthWorkers> authWorkers;
};

// The whole file; false when it cannot be read or is empty.
bool readTextFile(const std::string& path, std::string& out);
// The "ui" query ("mobile", "desktop") decides, else the User-Agent's mobile keys.
bool isMobileBrowser(const QvHttpRequest& request);
