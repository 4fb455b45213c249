#pragma once
// The chat store: chat.db in the server's data directory, holding accounts, sessions, invites,
// spaces, channels, bots and one message table per channel. Opening brings an older file to the
// current layout. Used on the server's main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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
    bool isOpen() const { return m_db != nullptr; }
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
    bool createSession(const std::string& tokenHash, const std::string& userId, long long expiresAt);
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

private:
    bool openFailed(const char* warning, std::string& error);
    int64_t nowMs() const;
    // Runs a prepared write; true when it ran to its end and, with mustChange, changed a row.
    bool completes(QvSqlQuery& query, bool mustChange) const;
    // Prepares sql, binds the texts in order and runs it as completes() does.
    bool writeTexts(const char* sql, const std::vector<std::string>& values, bool mustChange);
    bool findUserWhere(const char* column, const std::string& value, QvChatUser& user) const;

    std::unique_ptr<QvSqlDatabase> m_db;
    std::string m_dataDir;
    std::string m_dbPath;
    int m_idCounter = 0;
    std::function<int64_t()> m_wallMs;
};

// The process-wide id maker of the same form (atomic counter); a null prefix counts as empty.
std::string qvChatNewId(const char* prefix);
