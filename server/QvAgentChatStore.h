#pragma once
// The chat store: chat.db in the server's data directory, holding accounts, sessions, invites,
// spaces, channels, bots and one message table per channel. Opening brings an older file to the
// current layout. Used on the server's main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QvSqlDatabase;
class QvSqlQuery;

// One users row without the password columns.
struct QvChatUser
{
    std::string id;
    std::string name;
    std::string role; // "superadmin", "admin", "member" or "bot"
    std::string status; // "active" or "disabled"
    long long createdAt = 0;
    long long lastLoginAt = 0;
    std::string createdBy;
};

// A row of a space's members; the user's row beside it when the member is a person who exists.
struct QvChatSpaceMember
{
    std::string kind;
    std::string userId;
    bool known = false;
    QvChatUser user;
};

// One invites row; used_by is empty while the invite is open.
struct QvChatInvite
{
    std::string id;
    std::string code;
    std::string createdBy;
    long long createdAt = 0;
    long long expiresAt = 0; // 0: never expires
    std::string usedBy;
    long long usedAt = 0;
};

// One spaces row.
struct QvChatSpace
{
    std::string id;
    std::string name;
    std::string ownerId; // empty when NULL
    long long createdAt = 0;
};

// One channels row; kind "default" for a space's main channel, "topic" for later ones.
struct QvChatChannel
{
    std::string id;
    std::string space_id;
    std::string name;
    std::string description;
    std::string kind;
    long long created_at = 0;
};

// One bots row; its users row (role "bot") has the same id and name.
struct QvChatBot
{
    std::string user_id;
    std::string agent_id;
    std::string name;
    std::string description;
    std::string dir; // relative to the agent's root directory
    std::string model;
    std::string tools_json; // a JSON array text; "[]" is written for an empty one
    int memory_override = 0;
    bool enabled = true;
    long long created_at = 0;
    long long updated_at = 0;
    std::string created_by;
};

// One row of a channel's message table; mentions, links and images are JSON texts kept as given.
struct QvChatMessage
{
    std::string id;
    std::string channel_id; // the table it was read from
    long long seq = 0;
    std::string user_kind; // "user", "bot" or "system"
    std::string user_id;
    std::string user_name;
    std::string text;
    std::string task_id;
    std::string ctx_id;
    std::string mentions;
    std::string links;
    std::string images;
    std::string status;
    long long created_at = 0;
    bool deleted = false;
};

// One channel_meta row: a bot's epoch, task chain and last handed-over message in a channel.
struct QvChatChannelState
{
    std::string channel_id;
    std::string user_id;
    int current_epoch = 1;
    std::string task_id;
    std::string ctx_id;
    long long last_msg_seq = 0;
    long long updated_at = 0;
};

// One channel_epochs row.
struct QvChatEpoch
{
    std::string channel_id;
    std::string user_id;
    int epoch = 1;
    std::string task_id;
    std::string ctx_id;
    std::string reason;
    long long seq_from = 0;
    long long seq_to = 0;
    long long created_at = 0;
};

class QvAgentChatStore
{
public:
    explicit QvAgentChatStore(const std::string& dataDir);
    ~QvAgentChatStore();
    QvAgentChatStore(const QvAgentChatStore&) = delete;
    QvAgentChatStore& operator=(const QvAgentChatStore&) = delete;

    // Opens (or reopens) the database and brings it to the current layout; on failure `error`
    // holds the connection's error text and the store is closed.
    bool open(std::string& error);
    void close();
    // A passive checkpoint of the write-ahead log, for the maintenance tick; false when it failed.
    bool checkpoint();
    bool isOpen() const { return m_db != nullptr; }
    // Why the last write that ran did not complete (a full disk, a constraint); empty once one has.
    const std::string& writeError() const { return m_writeError; }
    const std::string& databasePath() const { return m_dbPath; }
    // The wall clock (ms since the epoch) of every stored time and every expiry test; the
    // system's by default.
    void setWallClock(std::function<int64_t()> wallMs);

    // prefix + wall-clock ms + "-" + the store's counter after incrementing.
    std::string nextId(const char* prefix);
    // "\"msg_<id>\"" for an id of letters, digits, "_" and "-"; empty otherwise.
    std::string msgTable(const std::string& channelId) const;
    bool ensureMessageTable(const std::string& channelId);
    void dropMessageTable(const std::string& channelId);

    // Users. A write reports true only when its statement ran to its end and changed a row.
    bool findUser(const std::string& id, QvChatUser& user) const;
    // Regardless of case.
    bool findUserByName(const std::string& name, QvChatUser& user) const;
    // The stored salt and hash; false also for a user without a password (a bot).
    bool userPassword(const std::string& id, std::string& salt, std::string& hash) const;
    // Empty role and status become "member" and "active", a createdAt below 1 the current time.
    bool createUser(const QvChatUser& user, const std::string& salt, const std::string& hash, std::string& error);
    bool setUserRole(const std::string& id, const std::string& role);
    bool setUserStatus(const std::string& id, const std::string& status);
    // True when the statement ran to its end, also when no row has that id.
    bool setUserPassword(const std::string& id, const std::string& salt, const std::string& hash);
    bool touchUserLogin(const std::string& id);
    // Deletes the user's sessions, then the row; true when a row was deleted.
    bool deleteUser(const std::string& id);
    int countUsers() const;
    std::vector<QvChatUser> listUsers() const;

    // Sessions: one per user, kept as the token's hash; expiresAt is the first invalid
    // millisecond, 0 never.
    bool createSession(
        const std::string& tokenHash, const std::string& userId, long long expiresAt, std::string* error = nullptr);
    // True for a live session of an active user; a disabled user's session fills `user` and
    // gives false.
    bool findSessionUser(const std::string& tokenHash, QvChatUser& user) const;
    // Moves the expiry of a live, expiring session to expiresAt; false when none was moved.
    bool renewSession(const std::string& tokenHash, long long expiresAt);
    bool deleteSession(const std::string& tokenHash);
    bool deleteSessionsOfUser(const std::string& userId);
    // Deletes the expired sessions; how many.
    int pruneSessions();

    // Invites: the new invite's id, empty when it was not written (a code that exists included).
    std::string createInvite(const std::string& code, const std::string& createdBy, long long expiresAt);
    bool findInvite(const std::string& code, QvChatInvite& invite) const;
    // Redeems an open invite; exactly one of several redeemers of a code gets true. Expiry is the
    // caller's test.
    bool consumeInvite(const std::string& code, const std::string& userId);
    // Newest first; limit 1 to 200, else 50.
    std::vector<QvChatInvite> listInvites(int limit) const;

    // Spaces and members. Only "user" memberships count for isSpaceMember and spacesOfUser; a
    // user id has at most one membership per space, whatever its kind.
    std::string createSpace(const std::string& name, const std::string& ownerId);
    bool findSpace(const std::string& id, QvChatSpace& space) const;
    std::vector<QvChatSpace> listSpaces() const;
    std::vector<QvChatSpace> spacesOfUser(const std::string& userId) const;
    // Channels and memberships go with it; message tables, states and the file area stay.
    bool deleteSpace(const std::string& id);
    bool addMember(const std::string& spaceId, const std::string& kind, const std::string& userId);
    bool removeMember(const std::string& spaceId, const std::string& kind, const std::string& userId);
    bool isSpaceMember(const std::string& spaceId, const std::string& userId) const;
    // (kind, user id) in joining order.
    std::vector<std::pair<std::string, std::string>> spaceMembers(const std::string& spaceId) const;
    // The same members in the same order, with their user rows, in one query.
    std::vector<QvChatSpaceMember> spaceMembersWithUsers(const std::string& spaceId) const;

    // Channels; an empty kind is "topic". The message table comes with the first message.
    std::string createChannel(
        const std::string& spaceId, const std::string& name, const std::string& kind, const std::string& description);
    bool updateChannel(const std::string& id, const std::string& name, const std::string& description);
    bool findChannel(const std::string& id, QvChatChannel& channel) const;
    std::vector<QvChatChannel> listChannels(const std::string& spaceId) const;

    // Bots with their accounts: created in one transaction, updated and deleted in step.
    bool createBot(const QvChatBot& bot, std::string& error);
    bool updateBot(const QvChatBot& bot);
    bool findBot(const std::string& userId, QvChatBot& bot) const;
    std::vector<QvChatBot> listBots() const;
    // The bots that are members of the space, in one query.
    std::vector<QvChatBot> spaceBots(const std::string& spaceId) const;
    // Also the account when its role is "bot", and every membership of the id.
    bool deleteBot(const std::string& userId);

    // Messages. addMessage fills id, seq and created_at; seq is never given out twice in a channel.
    bool addMessage(QvChatMessage& message, std::string& error);
    bool findMessage(const std::string& channelId, const std::string& messageId, QvChatMessage& message) const;
    // after >= 0: the first ones above it; else the newest below before (0 or less: all). Oldest
    // first, deleted ones left out; limit 1 to 500, 50 for 0 or less.
    std::vector<QvChatMessage> listMessages(
        const std::string& channelId, long long after, long long before, int limit) const;
    // Soft: the row stays with an empty text.
    bool deleteMessage(const std::string& channelId, const std::string& messageId);
    bool setMessageTask(const std::string& channelId, const std::string& messageId, const std::string& taskId,
        const std::string& ctxId);
    // The messages not deleted; counted once per channel, then kept up to date by this store's writes.
    int messageCount(const std::string& channelId) const;
    // The message table, the states and epochs, then the row.
    bool deleteChannel(const std::string& channelId);

    // Per channel and bot state, and the epochs.
    bool getChannelState(const std::string& channelId, const std::string& userId, QvChatChannelState& state) const;
    bool upsertChannelState(const QvChatChannelState& state);
    // Only an existing row is changed.
    bool setChannelLastSeq(const std::string& channelId, const std::string& userId, long long seq);
    std::vector<QvChatChannelState> listChannelStates() const;
    bool deleteChannelStates(const std::string& channelId);
    // A second epoch of the same number replaces the first but keeps its created_at.
    bool appendEpoch(const QvChatEpoch& epoch);
    std::vector<QvChatEpoch> listEpochs(const std::string& channelId, const std::string& userId) const;

    // Bot turns started by members, new tasks and continuations alike: what the daily quota counts.

private:
    bool openFailed(const char* warning, std::string& error);
    int64_t nowMs() const;
    // Runs a prepared write; true when it ran to its end and, with mustChange, changed a row.
    bool completes(QvSqlQuery& query, bool mustChange) const;
    // Prepares sql, binds the texts in order and runs it as completes() does.
    bool writeTexts(const char* sql, const std::vector<std::string>& values, bool mustChange);
    // Prepares sql, binds the texts in order and steps once whatever the outcome; whether it was
    // prepared.
    bool stepTexts(const std::string& sql, const std::vector<std::string>& values);
    // The first user the condition picks; values bind its parameters, the first must not be empty.
    bool findUserWhere(const char* condition, const std::vector<std::string>& values, QvChatUser& user) const;

    std::unique_ptr<QvSqlDatabase> m_db;
    std::string m_dataDir;
    std::string m_dbPath;
    int m_idCounter = 0;
    std::function<int64_t()> m_wallMs;
    // The channels' live message counts, so that a listing of channels does not count rows.
    mutable std::map<std::string, int> m_messageCounts;
    // The channels whose message table this connection made or found, so that a message does not
    // compile the table's schema again.
    std::set<std::string> m_messageTables;
    mutable std::string m_writeError;
};

// The process-wide id maker of the same form (atomic counter); a null prefix counts as empty.
std::string qvChatNewId(const char* prefix);
