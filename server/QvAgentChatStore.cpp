/*
 * Stores the chat's users, login sessions, invites and space members in one SQLite database,
 * chat.db, with a separate message table for each channel. open() has to succeed first: it creates
 * or upgrades the schema, and without it lookups and writes come back false, zero or empty. Writes
 * end in completes(), which turns one step of a statement into a yes or no and keeps the error
 * text. Reads go through readUser and readInvite, which rely on the column order of the SELECT
 * texts. Stamps and expiry checks share one replaceable clock.
 */
#include "server/QvAgentChatStore.h"

#include "QvCore/QvDateTime.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvSqlDatabase.h"
#include "QvCore/QvSqlQuery.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

// The users table's columns, for the schema and for the rebuild that drops a legacy column.
const char* const kUserColumns = "(id TEXT PRIMARY KEY, "
                                 "name TEXT NOT NULL UNIQUE, "
                                 "password_salt TEXT NOT NULL DEFAULT '', "
                                 "password_hash TEXT NOT NULL DEFAULT '', "
                                 "role TEXT NOT NULL DEFAULT 'member', "
                                 "status TEXT NOT NULL DEFAULT 'active', "
                                 "created_at INTEGER NOT NULL DEFAULT 0, "
                                 "last_login_at INTEGER NOT NULL DEFAULT 0, "
                                 "created_by TEXT)";

// Every table and index after users, in the schema's order.
const char* const kSchemaAfterUsers = "CREATE TABLE IF NOT EXISTS spaces ("
                                      "id TEXT PRIMARY KEY, "
                                      "name TEXT NOT NULL, "
                                      "owner_id TEXT, "
                                      "created_at INTEGER NOT NULL DEFAULT 0);"
                                      "CREATE TABLE IF NOT EXISTS space_members ("
                                      "space_id TEXT NOT NULL, "
                                      "kind TEXT NOT NULL, "
                                      "user_id TEXT NOT NULL, "
                                      "added_at INTEGER NOT NULL DEFAULT 0, "
                                      "PRIMARY KEY (space_id, user_id));"
                                      "CREATE INDEX IF NOT EXISTS idx_members_user ON space_members(user_id);"
                                      "CREATE TABLE IF NOT EXISTS channels ("
                                      "id TEXT PRIMARY KEY, "
                                      "space_id TEXT NOT NULL, "
                                      "name TEXT NOT NULL, "
                                      "description TEXT NOT NULL DEFAULT '', "
                                      "kind TEXT NOT NULL DEFAULT 'default', "
                                      "created_at INTEGER NOT NULL DEFAULT 0);"
                                      "CREATE INDEX IF NOT EXISTS idx_channels_space ON channels(space_id, created_at);"
                                      "CREATE TABLE IF NOT EXISTS bots ("
                                      "user_id TEXT PRIMARY KEY, "
                                      "agent_id TEXT NOT NULL, "
                                      "name TEXT NOT NULL, "
                                      "description TEXT NOT NULL DEFAULT '', "
                                      "dir TEXT NOT NULL DEFAULT '', "
                                      "model TEXT NOT NULL DEFAULT '', "
                                      "tools_json TEXT NOT NULL DEFAULT '[]', "
                                      "memory_override INTEGER NOT NULL DEFAULT -1, "
                                      "enabled INTEGER NOT NULL DEFAULT 1, "
                                      "created_at INTEGER NOT NULL DEFAULT 0, "
                                      "updated_at INTEGER NOT NULL DEFAULT 0, "
                                      "created_by TEXT);"
                                      "CREATE INDEX IF NOT EXISTS idx_bots_agent ON bots(agent_id);"
                                      "CREATE TABLE IF NOT EXISTS channel_meta ("
                                      "channel_id TEXT NOT NULL, "
                                      "user_id TEXT NOT NULL, "
                                      "current_epoch INTEGER NOT NULL DEFAULT 1, "
                                      "task_id TEXT NOT NULL DEFAULT '', "
                                      "ctx_id TEXT NOT NULL DEFAULT '', "
                                      "last_msg_seq INTEGER NOT NULL DEFAULT 0, "
                                      "updated_at INTEGER NOT NULL DEFAULT 0, "
                                      "PRIMARY KEY (channel_id, user_id));"
                                      "CREATE TABLE IF NOT EXISTS channel_epochs ("
                                      "channel_id TEXT NOT NULL, "
                                      "user_id TEXT NOT NULL, "
                                      "epoch INTEGER NOT NULL, "
                                      "task_id TEXT NOT NULL, "
                                      "ctx_id TEXT NOT NULL, "
                                      "reason TEXT NOT NULL DEFAULT '', "
                                      "seq_from INTEGER NOT NULL DEFAULT 0, "
                                      "seq_to INTEGER NOT NULL DEFAULT 0, "
                                      "created_at INTEGER NOT NULL DEFAULT 0, "
                                      "PRIMARY KEY (channel_id, user_id, epoch));"
                                      "CREATE TABLE IF NOT EXISTS invites ("
                                      "id TEXT PRIMARY KEY, "
                                      "code TEXT NOT NULL UNIQUE, "
                                      "created_by TEXT, "
                                      "created_at INTEGER NOT NULL DEFAULT 0, "
                                      "expires_at INTEGER NOT NULL DEFAULT 0, "
                                      "used_by TEXT, "
                                      "used_at INTEGER NOT NULL DEFAULT 0);"
                                      "CREATE TABLE IF NOT EXISTS sessions ("
                                      "token_hash TEXT PRIMARY KEY, "
                                      "user_id TEXT NOT NULL, "
                                      "created_at INTEGER NOT NULL DEFAULT 0, "
                                      "expires_at INTEGER NOT NULL DEFAULT 0);"
                                      "CREATE INDEX IF NOT EXISTS idx_sessions_user ON sessions(user_id);";

// Used for the table of each channel, so seq is unique within one channel and not across them.
// ensureMessageTable adds the indexes on created_at and task_id.
const char* const kMessageColumns = "(id TEXT PRIMARY KEY, "
                                    "seq INTEGER NOT NULL UNIQUE, "
                                    "user_kind TEXT NOT NULL, "
                                    "user_id TEXT NOT NULL, "
                                    "user_name TEXT NOT NULL, "
                                    "text TEXT NOT NULL, "
                                    "task_id TEXT NOT NULL DEFAULT '', "
                                    "ctx_id TEXT NOT NULL DEFAULT '', "
                                    "mentions TEXT, "
                                    "links TEXT, "
                                    "images TEXT, "
                                    "created_at INTEGER NOT NULL DEFAULT 0, "
                                    "deleted INTEGER NOT NULL DEFAULT 0, "
                                    "status TEXT NOT NULL DEFAULT '')";

// One column that an older store may lack, with the statement that adds it. The statement runs
// only when tableHasColumn does not find the column, so it need not be repeatable itself.
struct ColumnUpgrade
{
    const char* table;
    const char* column;
    const char* sql;
};

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a column added to the schema
// later also needs a row here. SQLite accepts a NOT NULL column in ALTER TABLE only with a default
// that is not null, hence the DEFAULT in each.
const ColumnUpgrade kUpgrades[] = {
    {"users", "password_salt", "ALTER TABLE users ADD COLUMN password_salt TEXT NOT NULL DEFAULT ''"},
    {"users", "password_hash", "ALTER TABLE users ADD COLUMN password_hash TEXT NOT NULL DEFAULT ''"},
    {"channels", "description", "ALTER TABLE channels ADD COLUMN description TEXT NOT NULL DEFAULT ''"},
};

// Table names cannot be bound as parameters and are joined into the SQL text, so only ASCII
// letters, digits, '_' and '-' pass. "c-1" is accepted; "c 1", an id with a quote and the empty id
// are not.
bool validTableId(const std::string& id)
{
    if (id.empty())
        return false;
    for (char c : id) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool tableHasColumn(QvSqlDatabase* db, const char* table, const char* column)
{
    QvSqlQuery query;
    if (!query.prepare(*db, std::string("PRAGMA table_info(") + table + ")"))
        return false;
    while (query.step()) {
        if (query.columnText(1) == column)
            return true;
    }
    return false;
}

// Joins prefix, wall time in milliseconds and counter: "inv" at 1700000000000 with counter 7 gives
// "inv1700000000000-7". The counter tells apart ids made within the same millisecond. The buffer
// holds 63 characters, so the prefix must stay short or the end with the counter is cut off.
std::string formatId(const char* prefix, int counter)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s%lld-%d", prefix,
        static_cast<long long>(QvDateTime::currentMSecsSinceEpoch()), counter);
    return buffer;
}

// readUser takes these columns by position. A change of order here must be made there too, and in
// the joins of spaceMembersWithUsers and findSessionUser, which list the same seven columns.
const char* const kUserSelect = "SELECT id, name, role, status, created_at, last_login_at, created_by FROM users";
const char* const kInviteSelect = "SELECT id, code, created_by, created_at, expires_at, used_by, used_at FROM invites";

// Expects the columns in the order of kInviteSelect.
void readInvite(const QvSqlQuery& query, QvChatInvite& invite)
{
    invite.id = query.columnText(0);
    invite.code = query.columnText(1);
    invite.createdBy = query.columnText(2);
    invite.createdAt = query.columnInt64(3);
    invite.expiresAt = query.columnInt64(4);
    invite.usedBy = query.columnText(5);
    invite.usedAt = query.columnInt64(6);
}

// The user of the seven columns of kUserSelect from `first` on.
void readUser(const QvSqlQuery& query, QvChatUser& user, int first = 0)
{
    user.id = query.columnText(first);
    user.name = query.columnText(first + 1);
    user.role = query.columnText(first + 2);
    user.status = query.columnText(first + 3);
    user.createdAt = query.columnInt64(first + 4);
    user.lastLoginAt = query.columnInt64(first + 5);
    user.createdBy = query.columnText(first + 6);
}

} // namespace

// For ids made without a store at hand. The counter is shared by the whole process and atomic, so
// threads calling at once get different numbers; a null prefix counts as empty. nextId uses a
// counter of its own store instead.
std::string qvChatNewId(const char* prefix)
{
    static std::atomic<int> counter{0};
    return formatId(prefix ? prefix : "", ++counter);
}

// Only sets the paths and the default clock; the database is not touched before open().
QvAgentChatStore::QvAgentChatStore(const std::string& dataDir)
    : m_dataDir(dataDir), m_dbPath(dataDir + "/chat.db"), m_wallMs(&QvDateTime::currentMSecsSinceEpoch)
{}

// The clock decides created, login and used stamps as well as session expiry. Ids do not follow
// it, since formatId reads the system time directly. It must be given a callable function, because
// nowMs() calls it without a check.
void QvAgentChatStore::setWallClock(std::function<int64_t()> wallMs) { m_wallMs = std::move(wallMs); }

int64_t QvAgentChatStore::nowMs() const { return m_wallMs(); }

// Runs a prepared write with a single step and reports whether it finished. With mustChange it
// also needs at least one affected row, which is how an update of an unknown id comes back false.
// SQLite counts a matched row as changed even when the new value equals the old. m_writeError is
// emptied on success and holds the error text otherwise.
bool QvAgentChatStore::completes(QvSqlQuery& query, bool mustChange) const
{
    query.step();
    m_writeError = query.isDone() ? std::string() : query.errorString();
    return query.isDone() && (!mustChange || m_db->changes() > 0);
}

QvAgentChatStore::~QvAgentChatStore() { close(); }

// The lighter form for a running store; close() passes true instead.
bool QvAgentChatStore::checkpoint() { return m_db && m_db->checkpoint(false); }

// May be called repeatedly and on a store that was never opened. The caches go first, because they
// describe tables of the database being left and would be wrong for the next one.
void QvAgentChatStore::close()
{
    m_messageCounts.clear();
    m_messageTables.clear();
    if (!m_db)
        return;
    m_db->checkpoint(true); // the log is emptied, not left for the next start
    m_db->close();
    m_db.reset();
}

// Copies the error text before close(), which destroys the database object that holds it. Returns
// false so that open() can end with a single return.
bool QvAgentChatStore::openFailed(const char* warning, std::string& error)
{
    error = m_db->errorString();
    qvWarning().noquote().nospace() << warning << error;
    close();
    return false;
}

// The steps build on each other: connection settings, removal of the old layout, creation of what
// is missing, added columns, then the rebuild of users. A failure in a required step closes the
// store again through openFailed, so it is never left half open.
bool QvAgentChatStore::open(std::string& error)
{
    close();
    // Password and session hashes and every message: the owner's alone.
    QvDir().mkpathOwnerOnly(m_dataDir);
    m_db = std::make_unique<QvSqlDatabase>();
    if (!m_db->open(m_dbPath, true))
        return openFailed("群聊库打不开:", error);
    m_db->setBusyTimeout(3000);
    if (!m_db->useWriteAheadLog())
        return openFailed("群聊库初始化失败:", error);

    // Either sign marks the old layout: a ref_id column in space_members, or a table called
    // messages. CREATE TABLE IF NOT EXISTS would keep such tables as they are, so they are dropped
    // here, before the schema is created. Users, spaces, channels, invites and sessions stay.
    if (tableHasColumn(m_db.get(), "space_members", "ref_id") || tableHasColumn(m_db.get(), "messages", "id")) {
        qvWarning().noquote().nospace() << "群聊库是旧结构, 按约定不迁移: 删除 messages/space_members/bots/channel_*";
        std::vector<std::string> tables;
        QvSqlQuery list;
        // An underscore in LIKE matches any character, so it is escaped; unescaped, the pattern
        // would also take a table such as "msgs1". The names are collected first because SQLite
        // refuses to drop a table while a SELECT is still running.
        if (list.prepare(
                *m_db, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'msg\\_%' ESCAPE '\\'")) {
            while (list.step())
                tables.push_back(list.columnText(0));
        }
        std::string batch = "DROP TABLE IF EXISTS messages;DROP TABLE IF EXISTS space_members;DROP TABLE IF EXISTS "
                            "bots;DROP TABLE IF EXISTS channel_meta;DROP TABLE IF EXISTS channel_epochs;";
        for (const std::string& name : tables) {
            // The name is placed between quotes in the batch, so only names that validTableId
            // accepts are added; others are left in place.
            if (validTableId(name))
                batch += "DROP TABLE IF EXISTS \"" + name + "\";";
        }
        if (!m_db->exec(batch))
            return openFailed("群聊库清理旧表失败:", error);
    }

    // IF NOT EXISTS lets this run at every start: a new file gets the full schema, an existing one
    // only the tables and indexes it lacks.
    if (!m_db->exec(std::string("CREATE TABLE IF NOT EXISTS users ") + kUserColumns + ";" + kSchemaAfterUsers))
        return openFailed("群聊库初始化失败:", error);
    // Has to come before the rebuild below, whose SELECT reads password_salt and password_hash
    // from the old users table and would fail if either were absent.
    for (const ColumnUpgrade& upgrade : kUpgrades) {
        if (!tableHasColumn(m_db.get(), upgrade.table, upgrade.column) && !m_db->exec(upgrade.sql))
            return openFailed("群聊库升级失败:", error);
    }
    // Names are unique regardless of case; a store that already holds such twins keeps them.
    if (!m_db->exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_users_name_nocase ON users(name COLLATE NOCASE);"))
        qvWarning().noquote() << "群聊库: 已有只差大小写的用户名, 不分大小写的唯一索引未建立:" << m_db->errorString();

    // The leftover column is removed by copying: a new table is filled by column name, the old one
    // dropped and the new one renamed. The transaction makes this all or nothing, so a failure
    // part way leaves the old users table. Once the column is gone, later starts skip the block.
    if (tableHasColumn(m_db.get(), "users", "token_hash")) {
        const std::string rebuild = std::string("BEGIN;DROP TABLE IF EXISTS users_new;CREATE TABLE users_new ")
            + kUserColumns
            + ";INSERT INTO users_new(id, name, password_salt, password_hash, role, status, created_at, last_login_at, "
              "created_by) SELECT id, name, password_salt, password_hash, role, status, created_at, last_login_at, "
              "created_by FROM users;"
              "DROP TABLE users;ALTER TABLE users_new RENAME TO users;COMMIT;";
        if (!m_db->exec(rebuild)) {
            // The ROLLBACK is a call on the same database object and could replace its error text.
            // The first failure is therefore saved and put back for openFailed to report.
            const std::string failure = m_db->errorString();
            m_db->exec("ROLLBACK;");
            m_db->setError(failure);
            return openFailed("群聊库升级失败(删 users.token_hash):", error);
        }
        qvInfo().noquote().nospace() << "群聊库升级: 已删除 users.token_hash 遗留列";
    }
    return true;
}

// Numbers ids with this store's own counter, which is not the one behind qvChatNewId.
std::string QvAgentChatStore::nextId(const char* prefix) { return formatId(prefix, ++m_idCounter); }

// Gives the name already in double quotes, ready for SQL: "c-1" becomes "msg_c-1" with the quotes
// included. They are needed because SQLite does not accept a hyphen in a bare name. An id that
// validTableId refuses gives an empty string, which callers must test before building a statement.
std::string QvAgentChatStore::msgTable(const std::string& channelId) const
{
    return validTableId(channelId) ? "\"msg_" + channelId + "\"" : std::string();
}

// Creates the channel's table and its two indexes on first use. Later calls are answered from
// m_messageTables without touching the database. False means a closed store, an unusable id or a
// failed statement.
bool QvAgentChatStore::ensureMessageTable(const std::string& channelId)
{
    const std::string table = msgTable(channelId);
    if (!m_db || table.empty())
        return false;
    if (m_messageTables.count(channelId))
        return true;
    // Takes the quotes off again so that the name can sit inside an index name: channel "c1" gets
    // "idx_msg_c1_time" and "idx_msg_c1_task". Index names share one namespace in SQLite, hence
    // the channel in each.
    const std::string bare = table.substr(1, table.size() - 2);
    const bool made = m_db->exec("CREATE TABLE IF NOT EXISTS " + table + kMessageColumns
        + ";CREATE INDEX IF NOT EXISTS \"idx_" + bare + "_time\" ON " + table
        + "(created_at);CREATE INDEX IF NOT EXISTS \"idx_" + bare + "_task\" ON " + table + "(task_id);");
    // Only a success is remembered, so a failed creation is tried again at the next call.
    if (made)
        m_messageTables.insert(channelId);
    return made;
}

// The cache entries go as well; if the id stayed in m_messageTables, ensureMessageTable would
// report a table that no longer exists. SQLite drops the table's indexes along with it.
void QvAgentChatStore::dropMessageTable(const std::string& channelId)
{
    const std::string table = msgTable(channelId);
    m_messageCounts.erase(channelId);
    m_messageTables.erase(channelId);
    if (m_db && !table.empty())
        m_db->exec("DROP TABLE IF EXISTS " + table);
}

// The shared lookup behind findUser and findUserByName. The condition becomes part of the SQL and
// must be a constant, while the values are bound to its question marks in order. At least one
// value is required, and an empty first one means no match. The user is written only when a row is
// found.
bool QvAgentChatStore::findUserWhere(
    const char* condition, const std::vector<std::string>& values, QvChatUser& user) const
{
    QvSqlQuery query;
    if (!m_db || values.front().empty() || !query.prepare(*m_db, std::string(kUserSelect) + " WHERE " + condition))
        return false;
    for (size_t i = 0; i < values.size(); ++i)
        query.bind(int(i) + 1, values[i]);
    if (!query.step())
        return false;
    readUser(query, user);
    return true;
}

bool QvAgentChatStore::findUser(const std::string& id, QvChatUser& user) const
{
    return findUserWhere("id=?", {id}, user);
}

// Lists members in the order they were added, with the user data read in the same query. The LEFT
// JOIN keeps members that have no users row, such as those of another kind than 'user' or a user
// since deleted.
std::vector<QvChatSpaceMember> QvAgentChatStore::spaceMembersWithUsers(const std::string& spaceId) const
{
    std::vector<QvChatSpaceMember> members;
    QvSqlQuery query;
    if (!m_db || spaceId.empty()
        || !query.prepare(*m_db,
            "SELECT m.kind, m.user_id, u.id, u.name, u.role, u.status, u.created_at, u.last_login_at, u.created_by "
            "FROM space_members m LEFT JOIN users u ON m.kind='user' AND u.id=m.user_id WHERE m.space_id=? "
            "ORDER BY m.added_at ASC"))
        return members;
    query.bind(1, spaceId);
    while (query.step()) {
        QvChatSpaceMember member;
        member.kind = query.columnText(0);
        member.userId = query.columnText(1);
        // A member without a matching user has NULL in the joined columns, which reads as an empty
        // id here; its user field then keeps its defaults. The user's columns start at 2, after
        // kind and user_id.
        member.known = !query.columnText(2).empty();
        if (member.known)
            readUser(query, member.user, 2);
        members.push_back(std::move(member));
    }
    return members;
}

// The name is bound twice, once to find and once to sort: name=? is 1 for the exact spelling and 0
// otherwise, so DESC puts it first. With "Ann" and "ann" stored, "ann" finds the second. SQLite's
// NOCASE folds ASCII letters only.
bool QvAgentChatStore::findUserByName(const std::string& name, QvChatUser& user) const
{
    // Regardless of case; the exact spelling first where an older store holds twins.
    return findUserWhere("name=? COLLATE NOCASE ORDER BY name=? DESC LIMIT 1", {name, name}, user);
}

// True only for a user that has a password hash. An account with an empty hash gives false just
// like an unknown id, though salt and hash have then been overwritten.
bool QvAgentChatStore::userPassword(const std::string& id, std::string& salt, std::string& hash) const
{
    QvSqlQuery query;
    if (!m_db || id.empty() || !query.prepare(*m_db, "SELECT password_salt, password_hash FROM users WHERE id=?"))
        return false;
    query.bind(1, id);
    if (!query.step())
        return false;
    salt = query.columnText(0);
    hash = query.columnText(1);
    return !hash.empty();
}

// Fills in defaults for what the caller left out: role "member", status "active" and the current
// time for a createdAt below 1. The last login starts at 0. The id is taken as given, so the
// caller has to supply it.
bool QvAgentChatStore::createUser(
    const QvChatUser& user, const std::string& salt, const std::string& hash, std::string& error)
{
    if (!m_db) {
        error = "群聊库未打开";
        return false;
    }
    QvSqlQuery query;
    if (!query.prepare(*m_db,
            "INSERT INTO users(id, name, password_salt, password_hash, role, status, created_at, last_login_at, "
            "created_by) VALUES(?,?,?,?,?,?,?,?,?)")) {
        error = query.errorString();
        return false;
    }
    query.bind(1, user.id);
    query.bind(2, user.name);
    query.bind(3, salt);
    query.bind(4, hash);
    query.bind(5, user.role.empty() ? std::string("member") : user.role);
    query.bind(6, user.status.empty() ? std::string("active") : user.status);
    query.bind(7, static_cast<int64_t>(user.createdAt < 1 ? nowMs() : user.createdAt));
    query.bind(8, static_cast<int64_t>(0));
    query.bind(9, user.createdBy);
    if (completes(query, false))
        return true;
    // Recognises a taken name by the text of the query's error, "step failed (rc=19)" with
    // SQLite's constraint code. This depends on the exact wording QvSqlQuery uses; if that
    // changes, the raw error is shown in place of the friendly one.
    const std::string constraint = "step failed (rc=" + std::to_string(SQLITE_CONSTRAINT) + ")";
    error = query.errorString() == constraint ? "用户名已存在: " + user.name : query.errorString();
    return false;
}

// Runs a write whose parameters are all text, binding values[0] to the first question mark and so
// on. Their order must follow the SQL, not the caller's arguments: setUserRole passes role before
// id. Statements with numbers bind their own.
bool QvAgentChatStore::writeTexts(const char* sql, const std::vector<std::string>& values, bool mustChange)
{
    QvSqlQuery query;
    if (!m_db || !query.prepare(*m_db, sql))
        return false;
    for (size_t i = 0; i < values.size(); ++i)
        query.bind(static_cast<int>(i) + 1, values[i]);
    return completes(query, mustChange);
}

// False when no user has this id. The role is stored as given, without a check against known
// roles.
bool QvAgentChatStore::setUserRole(const std::string& id, const std::string& role)
{
    return writeTexts("UPDATE users SET role=? WHERE id=?", {role, id}, true);
}

// Takes effect on existing sessions at once, because findSessionUser reads the status on each
// lookup and accepts only "active".
bool QvAgentChatStore::setUserStatus(const std::string& id, const std::string& status)
{
    return writeTexts("UPDATE users SET status=? WHERE id=?", {status, id}, true);
}

// Refuses an empty salt or hash, so this call cannot clear a password. It does not ask for a
// changed row: an unknown id still returns true, unlike in setUserRole.
bool QvAgentChatStore::setUserPassword(const std::string& id, const std::string& salt, const std::string& hash)
{
    return !salt.empty() && !hash.empty()
        && writeTexts("UPDATE users SET password_salt=?, password_hash=? WHERE id=?", {salt, hash, id}, false);
}

// Binds the time as an integer, which writeTexts cannot do. False when the user does not exist.
bool QvAgentChatStore::touchUserLogin(const std::string& id)
{
    QvSqlQuery query;
    if (!m_db || !query.prepare(*m_db, "UPDATE users SET last_login_at=? WHERE id=?"))
        return false;
    query.bind(1, nowMs());
    query.bind(2, id);
    return completes(query, true);
}

// Sessions are removed first, so a failure in the second step leaves a user who is signed out and
// not sessions of a missing user. The result tells only whether the users row was deleted.
bool QvAgentChatStore::deleteUser(const std::string& id)
{
    if (!m_db || id.empty())
        return false;
    deleteSessionsOfUser(id);
    QvSqlQuery query;
    if (!query.prepare(*m_db, "DELETE FROM users WHERE id=?"))
        return false;
    query.bind(1, id);
    return completes(query, true);
}

// Zero can mean no users, a closed store or a failed query.
int QvAgentChatStore::countUsers() const
{
    QvSqlQuery query;
    if (!m_db || !query.prepare(*m_db, "SELECT COUNT(*) FROM users") || !query.step())
        return 0;
    return query.columnInt(0);
}

// Oldest account first; a closed store gives an empty list.
std::vector<QvChatUser> QvAgentChatStore::listUsers() const
{
    std::vector<QvChatUser> users;
    QvSqlQuery query;
    if (!m_db || !query.prepare(*m_db, std::string(kUserSelect) + " ORDER BY created_at ASC"))
        return users;
    while (query.step()) {
        users.emplace_back();
        readUser(query, users.back());
    }
    return users;
}

// Leaves the user with exactly one session, the new one. An empty hash or user id and a closed
// store return false without setting error; failures of the database fill it when the pointer is
// not null.
bool QvAgentChatStore::createSession(
    const std::string& tokenHash, const std::string& userId, long long expiresAt, std::string* error)
{
    if (!m_db || tokenHash.empty() || userId.empty())
        return false;
    // One transaction: the user's other sessions end only once the new one is stored, so a
    // failed write (a full disk) leaves the user signed in where they were.
    QvSqlQuery insert;
    // Both queries live outside the block so that their error texts can still be read after a
    // failure.
    QvSqlQuery others;
    bool ok = m_db->exec("BEGIN;");
    if (ok) {
        ok = insert.prepare(
            *m_db, "INSERT OR REPLACE INTO sessions(token_hash, user_id, created_at, expires_at) VALUES(?,?,?,?)");
        if (ok) {
            insert.bind(1, tokenHash);
            insert.bind(2, userId);
            insert.bind(3, nowMs());
            insert.bind(4, static_cast<int64_t>(expiresAt));
            ok = completes(insert, false);
        }
        // The condition on token_hash spares the session just written; without it the user would
        // be signed out by their own login.
        ok = ok && others.prepare(*m_db, "DELETE FROM sessions WHERE user_id=? AND token_hash<>?");
        if (ok) {
            others.bind(1, userId);
            others.bind(2, tokenHash);
            ok = completes(others, false);
        }
        ok = ok && m_db->exec("COMMIT;");
    }
    if (ok)
        return true;
    // Picks the text of the step that failed: the insert, then the delete, and the database itself
    // for BEGIN or COMMIT. It is read before the ROLLBACK, which may overwrite the database's
    // error.
    const std::string text = !insert.errorString().empty() ? insert.errorString()
        : !others.errorString().empty()                    ? others.errorString()
                                                           : m_db->errorString();
    m_db->exec("ROLLBACK;");
    if (error)
        *error = text;
    return false;
}

// An expiry of 0 means the session does not end. Otherwise it must lie after now: one that expires
// at 1000 is refused at 1000, the same moment from which pruneSessions removes it. For a user who
// is not active the result is false although user has been filled, so callers must go by the
// return value.
bool QvAgentChatStore::findSessionUser(const std::string& tokenHash, QvChatUser& user) const
{
    if (!m_db || tokenHash.empty())
        return false;
    QvSqlQuery query;
    if (!query.prepare(*m_db,
            "SELECT u.id, u.name, u.role, u.status, u.created_at, u.last_login_at, u.created_by FROM sessions s JOIN "
            "users u ON u.id=s.user_id WHERE s.token_hash=? AND (s.expires_at=0 OR s.expires_at>?)"))
        return false;
    query.bind(1, tokenHash);
    query.bind(2, nowMs());
    if (!query.step())
        return false;
    readUser(query, user);
    return user.status == "active";
}

// Only a session that is still running can be extended; an expired one is not revived even if its
// row has not been pruned. A session with expiry 0 does not match either and gives false.
bool QvAgentChatStore::renewSession(const std::string& tokenHash, long long expiresAt)
{
    QvSqlQuery query;
    if (!m_db || tokenHash.empty()
        || !query.prepare(*m_db, "UPDATE sessions SET expires_at=? WHERE token_hash=? AND expires_at>?"))
        return false;
    query.bind(1, static_cast<int64_t>(expiresAt));
    query.bind(2, tokenHash);
    query.bind(3, nowMs());
    return completes(query, true);
}

// True also when no such session existed, so signing out twice is no error. An empty hash is
// refused.
bool QvAgentChatStore::deleteSession(const std::string& tokenHash)
{
    return !tokenHash.empty() && writeTexts("DELETE FROM sessions WHERE token_hash=?", {tokenHash}, false);
}

// As with deleteSession, a user without sessions counts as success.
bool QvAgentChatStore::deleteSessionsOfUser(const std::string& userId)
{
    return !userId.empty() && writeTexts("DELETE FROM sessions WHERE user_id=?", {userId}, false);
}

// Returns how many rows were removed, or 0 on failure. The test for expires_at>0 keeps sessions
// without an end, which would otherwise satisfy the second condition.
int QvAgentChatStore::pruneSessions()
{
    QvSqlQuery query;
    if (!m_db || !query.prepare(*m_db, "DELETE FROM sessions WHERE expires_at>0 AND expires_at<=?"))
        return 0;
    query.bind(1, nowMs());
    return completes(query, false) ? m_db->changes() : 0;
}

// Returns the new invite's id, or an empty string on failure, including a code that is already
// taken, since the column is UNIQUE. The empty used_by and the zero used_at mark it as unused,
// which is what consumeInvite looks for.
std::string QvAgentChatStore::createInvite(const std::string& code, const std::string& createdBy, long long expiresAt)
{
    if (!m_db || code.empty())
        return std::string();
    const std::string id = nextId("inv");
    QvSqlQuery query;
    if (!query.prepare(*m_db,
            "INSERT INTO invites(id, code, created_by, created_at, expires_at, used_by, used_at) "
            "VALUES(?,?,?,?,?,?,?)"))
        return std::string();
    query.bind(1, id);
    query.bind(2, code);
    query.bind(3, createdBy);
    query.bind(4, nowMs());
    query.bind(5, static_cast<int64_t>(expiresAt));
    query.bind(6, std::string());
    query.bind(7, static_cast<int64_t>(0));
    return completes(query, false) ? id : std::string();
}

// Finds the invite by its code alone. Used and expired ones are returned too, so the caller has to
// look at usedBy and expiresAt.
bool QvAgentChatStore::findInvite(const std::string& code, QvChatInvite& invite) const
{
    QvSqlQuery query;
    if (!m_db || code.empty() || !query.prepare(*m_db, std::string(kInviteSelect) + " WHERE code = ?"))
        return false;
    query.bind(1, code);
    if (!query.step())
        return false;
    readInvite(query, invite);
    return true;
}

// Test and claim are one UPDATE, so of two requests with the same code only the first changes the
// row; the second changes none and gets false. Checking with findInvite and writing afterwards
// would leave a gap between them. NULL and the empty string both count as unused.
bool QvAgentChatStore::consumeInvite(const std::string& code, const std::string& userId)
{
    QvSqlQuery query;
    if (!m_db || code.empty()
        || !query.prepare(
            *m_db, "UPDATE invites SET used_by = ?, used_at = ? WHERE code = ? AND (used_by IS NULL OR used_by = '')"))
        return false;
    query.bind(1, userId);
    query.bind(2, nowMs());
    query.bind(3, code);
    return completes(query, false) && m_db->changes() == 1;
}

// Newest first. A limit outside 1 to 200 is replaced by 50 and not clamped: 200 stays 200, while
// 201 and 0 both become 50.
std::vector<QvChatInvite> QvAgentChatStore::listInvites(int limit) const
{
    std::vector<QvChatInvite> invites;
    QvSqlQuery query;
    if (!m_db || !query.prepare(*m_db, std::string(kInviteSelect) + " ORDER BY created_at DESC LIMIT ?"))
        return invites;
    query.bind(1, limit >= 1 && limit <= 200 ? limit : 50);
    while (query.step()) {
        invites.emplace_back();
        readInvite(query, invites.back());
    }
    return invites;
}
