#pragma once
// The chat store: chat.db in the server's data directory, holding accounts, sessions, invites,
// spaces, channels, bots and one message table per channel. Opening brings an older file to the
// current layout. Used on the server's main thread only.

#include <memory>
#include <string>

class QvSqlDatabase;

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

    // prefix + wall-clock ms + "-" + the store's counter after incrementing.
    std::string nextId(const char* prefix);
    // "\"msg_<id>\"" for an id of letters, digits, "_" and "-"; empty otherwise.
    std::string msgTable(const std::string& channelId) const;
    bool ensureMessageTable(const std::string& channelId);
    void dropMessageTable(const std::string& channelId);

    // Users and sessions.
    bool createUser(const QvChatUser& user, const std::string& salt, const std::string& hash, std::string& error);
    int countUsers() const;
    // True for a live session (expiry 0 or later than now) of an active user.
    bool findSessionUser(const std::string& tokenHash, QvChatUser& user) const;

private:
    bool openFailed(const char* warning, std::string& error);

    std::unique_ptr<QvSqlDatabase> m_db;
    std::string m_dataDir;
    std::string m_dbPath;
    int m_idCounter = 0;
};

// The process-wide id maker of the same form (atomic counter); a null prefix counts as empty.
std::string qvChatNewId(const char* prefix);
