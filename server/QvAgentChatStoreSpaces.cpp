// The chat store's rows of spaces and their members, channels, bots, the per-channel message
// tables, and each bot's state and epochs in a channel.

#include "QvCore/QvSqlDatabase.h"
#include "QvCore/QvSqlQuery.h"
#include "server/QvAgentChatStore.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

// On some 64-bit platforms int64_t is long, a different type from long long of the same width. The
// cast turns the structs' fields into the type nowMs() returns, so bind and the ?: expressions
// below see one type.
int64_t i64(long long value) { return static_cast<int64_t>(value); }

// readSpace picks columns by position, so this order and its indexes change together. spacesOfUser
// spells out the same four columns with a table alias and has to follow as well.
const char* const kSpaceSelect = "SELECT id, name, owner_id, created_at FROM spaces";
// The description comes last here, at index 5, although the struct has it before kind. readChannel
// relies on this order.
const char* const kChannelSelect = "SELECT id, space_id, name, kind, created_at, description FROM channels";
// The twelve columns match indexes 0 to 11 in readBot. A column added in the middle shifts all
// later indexes there.
const char* const kBotSelect = "SELECT user_id, agent_id, name, description, dir, model, tools_json, memory_override, "
                               "enabled, created_at, updated_at, created_by FROM bots";
// Serves both as the INSERT column list in addMessage and as the SELECT list of the message
// readers. A change here therefore touches the placeholders in addMessage and the indexes in
// readMessage.
const char* const kMessageList = "id, seq, user_kind, user_id, user_name, text, task_id, ctx_id, mentions, links, "
                                 "images, created_at, deleted, status";
// Used with readState for whole listings. getChannelState has its own shorter list without the two
// key columns, so its indexes are lower by two.
const char* const kStateSelect =
    "SELECT channel_id, user_id, current_epoch, task_id, ctx_id, last_msg_seq, updated_at FROM channel_meta";

void readSpace(const QvSqlQuery& query, QvChatSpace& space)
{
    space.id = query.columnText(0);
    space.name = query.columnText(1);
    space.ownerId = query.columnText(2);
    space.createdAt = query.columnInt64(3);
}

void readChannel(const QvSqlQuery& query, QvChatChannel& channel)
{
    channel.id = query.columnText(0);
    channel.space_id = query.columnText(1);
    channel.name = query.columnText(2);
    channel.kind = query.columnText(3);
    channel.created_at = query.columnInt64(4);
    channel.description = query.columnText(5);
}

// Column order is that of kBotSelect. A nonzero enabled column counts as true, while the writers
// store 1 or 0.
void readBot(const QvSqlQuery& query, QvChatBot& bot)
{
    bot.user_id = query.columnText(0);
    bot.agent_id = query.columnText(1);
    bot.name = query.columnText(2);
    bot.description = query.columnText(3);
    bot.dir = query.columnText(4);
    bot.model = query.columnText(5);
    bot.tools_json = query.columnText(6);
    bot.memory_override = query.columnInt(7);
    bot.enabled = query.columnInt(8) != 0;
    bot.created_at = query.columnInt64(9);
    bot.updated_at = query.columnInt64(10);
    bot.created_by = query.columnText(11);
}

// The message table has no channel column, since the channel is in the table's name; the caller
// passes the id in. That extra argument is why this reader does not fit readRows and the message
// methods loop themselves.
QvChatMessage readMessage(const QvSqlQuery& query, const std::string& channelId)
{
    QvChatMessage message;
    message.id = query.columnText(0);
    message.channel_id = channelId;
    message.seq = query.columnInt64(1);
    message.user_kind = query.columnText(2);
    message.user_id = query.columnText(3);
    message.user_name = query.columnText(4);
    message.text = query.columnText(5);
    message.task_id = query.columnText(6);
    message.ctx_id = query.columnText(7);
    message.mentions = query.columnText(8);
    message.links = query.columnText(9);
    message.images = query.columnText(10);
    message.created_at = query.columnInt64(11);
    message.deleted = query.columnInt(12) != 0;
    message.status = query.columnText(13);
    return message;
}

void readState(const QvSqlQuery& query, QvChatChannelState& state)
{
    state.channel_id = query.columnText(0);
    state.user_id = query.columnText(1);
    state.current_epoch = query.columnInt(2);
    state.task_id = query.columnText(3);
    state.ctx_id = query.columnText(4);
    state.last_msg_seq = query.columnInt64(5);
    state.updated_at = query.columnInt64(6);
}

// Every remaining row of the query, read by `read`.
template <typename Record>
std::vector<Record> readRows(QvSqlQuery& query, void (*read)(const QvSqlQuery&, Record&))
{
    // Each record is first added empty and then filled in place, which saves a copy. The reference
    // from back() is used before the next emplace_back, which may move the elements.
    std::vector<Record> rows;
    while (query.step()) {
        rows.emplace_back();
        read(query, rows.back());
    }
    return rows;
}

// The row of `key` in `sql` (which ends in one placeholder); false when none or not prepared.
template <typename Record>
bool readOne(const QvSqlDatabase* db, const std::string& sql, const std::string& key, Record& out,
    void (*read)(const QvSqlQuery&, Record&))
{
    QvSqlQuery query;
    // An empty key is refused before any SQL runs, so a lookup by a missing id cannot match a row
    // that has an empty key. On false, `out` is left as the caller passed it.
    if (!db || key.empty() || !query.prepare(*db, sql))
        return false;
    query.bind(1, key);
    if (!query.step())
        return false;
    read(query, out);
    return true;
}

// For statements without placeholders, as nothing is bound. A closed store or a statement that
// does not prepare gives an empty list, which the caller cannot tell from a table without rows.
template <typename Record>
std::vector<Record> readAll(const QvSqlDatabase* db, const std::string& sql, void (*read)(const QvSqlQuery&, Record&))
{
    QvSqlQuery query;
    if (!db || !query.prepare(*db, sql))
        return {};
    return readRows(query, read);
}

// The users row of a bot holds as a status text what the bots row holds as the enabled flag.
// createBot and updateBot both go through this function so that the two agree.
const char* activeText(bool enabled) { return enabled ? "active" : "disabled"; }

// Returns a reference, so the default text has to be static: a local string would be gone on
// return. The result is either that static or the bot's own field, and is valid only as long as
// the bot is.
const std::string& toolsText(const QvChatBot& bot)
{
    static const std::string empty = "[]";
    return bot.tools_json.empty() ? empty : bot.tools_json;
}

} // namespace

// The result says that the statement was prepared, not what the step did. A DELETE that matches no
// row therefore counts as success for the callers that chain these calls with &&.
bool QvAgentChatStore::stepTexts(const std::string& sql, const std::vector<std::string>& values)
{
    QvSqlQuery query;
    if (!m_db || !query.prepare(*m_db, sql))
        return false;
    // SQL parameters count from 1 and the vector from 0, so values[0] goes to the first
    // placeholder. The caller lists the values in the order of the question marks.
    for (size_t i = 0; i < values.size(); ++i)
        query.bind(static_cast<int>(i) + 1, values[i]);
    query.step();
    return true;
}

std::string QvAgentChatStore::createSpace(const std::string& name, const std::string& ownerId)
{
    if (!m_db)
        return std::string();
    // With the clock at 1000 and the counter at 4 this gives "sp1000-5". The id is made here
    // rather than by the database because it is also the return value.
    const std::string id = nextId("sp");
    QvSqlQuery query;
    if (!query.prepare(*m_db, "INSERT INTO spaces(id, name, owner_id, created_at) VALUES(?,?,?,?)"))
        return std::string();
    query.bind(1, id);
    query.bind(2, name);
    query.bind(3, ownerId);
    query.bind(4, nowMs());
    // The empty string is the failure signal, so a caller tests the id before using it. An INSERT
    // that ran to its end has added its row, so there is no need to ask for a changed row as well.
    return completes(query, false) ? id : std::string();
}

bool QvAgentChatStore::findSpace(const std::string& id, QvChatSpace& space) const
{
    return readOne(m_db.get(), std::string(kSpaceSelect) + " WHERE id=?", id, space, readSpace);
}

std::vector<QvChatSpace> QvAgentChatStore::listSpaces() const
{
    return readAll(m_db.get(), std::string(kSpaceSelect) + " ORDER BY created_at ASC", readSpace);
}

std::vector<QvChatSpace> QvAgentChatStore::spacesOfUser(const std::string& userId) const
{
    // The join keeps memberships of kind 'user' only, so an id that is in a space as a bot does
    // not get that space listed. Oldest space first, by the space's creation and not by the time
    // of joining.
    QvSqlQuery query;
    if (!m_db || userId.empty()
        || !query.prepare(*m_db,
            "SELECT s.id, s.name, s.owner_id, s.created_at FROM spaces s JOIN space_members m ON m.space_id=s.id "
            "WHERE m.kind='user' AND m.user_id=? ORDER BY s.created_at ASC"))
        return {};
    query.bind(1, userId);
    return readRows(query, readSpace);
}

bool QvAgentChatStore::deleteSpace(const std::string& id)
{
    // The rows that refer to the space go before the space itself, and a statement that cannot be
    // prepared stops the chain, so the spaces row is still there for another try. After the first
    // step the channel ids can no longer be looked up: a caller that also wants the message tables
    // gone lists the channels and calls deleteChannel on each beforehand.
    return stepTexts("DELETE FROM channels WHERE space_id=?", {id})
        && stepTexts("DELETE FROM space_members WHERE space_id=?", {id})
        && stepTexts("DELETE FROM spaces WHERE id=?", {id});
}

bool QvAgentChatStore::addMember(const std::string& spaceId, const std::string& kind, const std::string& userId)
{
    // OR IGNORE makes a repeated add harmless: the existing row keeps its kind and added_at, and
    // the result is still true because no changed row is demanded. Someone who is already a "user"
    // member and is added as "bot" stays a "user" member.
    QvSqlQuery query;
    if (!m_db || spaceId.empty() || userId.empty()
        || !query.prepare(
            *m_db, "INSERT OR IGNORE INTO space_members(space_id, kind, user_id, added_at) VALUES(?,?,?,?)"))
        return false;
    query.bind(1, spaceId);
    query.bind(2, kind);
    query.bind(3, userId);
    query.bind(4, nowMs());
    return completes(query, false);
}

bool QvAgentChatStore::removeMember(const std::string& spaceId, const std::string& kind, const std::string& userId)
{
    // The kind has to match too: removing an id as "bot" leaves its "user" membership alone. True
    // is also given when there was no such membership.
    return stepTexts("DELETE FROM space_members WHERE space_id=? AND kind=? AND user_id=?", {spaceId, kind, userId});
}

bool QvAgentChatStore::isSpaceMember(const std::string& spaceId, const std::string& userId) const
{
    // The existence of a row is the whole answer, hence SELECT 1 and LIMIT 1. A closed store, an
    // empty id or a failed prepare reads as "not a member", so access is refused rather than
    // granted in those cases.
    QvSqlQuery query;
    if (!m_db || spaceId.empty() || userId.empty()
        || !query.prepare(*m_db, "SELECT 1 FROM space_members WHERE space_id=? AND kind='user' AND user_id=? LIMIT 1"))
        return false;
    query.bind(1, spaceId);
    query.bind(2, userId);
    return query.step();
}

std::vector<std::pair<std::string, std::string>> QvAgentChatStore::spaceMembers(const std::string& spaceId) const
{
    std::vector<std::pair<std::string, std::string>> members;
    QvSqlQuery query;
    if (!m_db || spaceId.empty()
        || !query.prepare(*m_db, "SELECT kind, user_id FROM space_members WHERE space_id=? ORDER BY added_at ASC"))
        return members;
    query.bind(1, spaceId);
    while (query.step())
        members.emplace_back(query.columnText(0), query.columnText(1));
    return members;
}

std::string QvAgentChatStore::createChannel(
    const std::string& spaceId, const std::string& name, const std::string& kind, const std::string& description)
{
    if (!m_db || spaceId.empty())
        return std::string();
    const std::string id = nextId("ch");
    QvSqlQuery query;
    if (!query.prepare(
            *m_db, "INSERT INTO channels(id, space_id, name, description, kind, created_at) VALUES(?,?,?,?,?,?)"))
        return std::string();
    query.bind(1, id);
    query.bind(2, spaceId);
    query.bind(3, name);
    query.bind(4, description);
    // The kind is stored as given when it is not empty; a space's main channel gets its "default"
    // only if the caller passes it.
    query.bind(5, kind.empty() ? std::string("topic") : kind);
    query.bind(6, nowMs());
    return completes(query, false) ? id : std::string();
}

bool QvAgentChatStore::updateChannel(const std::string& id, const std::string& name, const std::string& description)
{
    // A channel cannot lose its name, but an empty description is accepted and clears the old one.
    // Both columns are always written, so a caller changing one passes the current value of the
    // other. An unknown id still gives true, as no changed row is demanded.
    return !id.empty() && !name.empty()
        && writeTexts("UPDATE channels SET name=?, description=? WHERE id=?", {name, description, id}, false);
}

bool QvAgentChatStore::findChannel(const std::string& id, QvChatChannel& channel) const
{
    return readOne(m_db.get(), std::string(kChannelSelect) + " WHERE id=?", id, channel, readChannel);
}

std::vector<QvChatChannel> QvAgentChatStore::listChannels(const std::string& spaceId) const
{
    QvSqlQuery query;
    if (!m_db || spaceId.empty()
        || !query.prepare(*m_db, std::string(kChannelSelect) + " WHERE space_id=? ORDER BY created_at ASC"))
        return {};
    query.bind(1, spaceId);
    return readRows(query, readChannel);
}

// A bot is two rows, a users row for the account and a bots row for its settings, under the same
// id and name. The transaction keeps a failed second insert from leaving an account without a bot
// behind.
bool QvAgentChatStore::createBot(const QvChatBot& bot, std::string& error)
{
    if (!m_db || bot.user_id.empty() || bot.name.empty()) {
        error = "缺少 bot userId/name";
        return false;
    }
    const int64_t now = nowMs();
    // A given creation time above 0 is kept, otherwise the current time is used, and both rows get
    // the same value. With created_at 500 and the clock at 900, the bots row gets created_at 500
    // and updated_at 900.
    const int64_t createdAt = bot.created_at > 0 ? i64(bot.created_at) : now;
    // SQLite does not nest BEGIN, so this fails when a transaction is already open on the
    // connection. createBot must not be called from inside one.
    if (!m_db->exec("BEGIN;")) {
        error = m_db->errorString();
        return false;
    }
    // Both queries are declared outside the branches because the failure path below still reads
    // their error texts.
    QvSqlQuery account;
    QvSqlQuery row;
    bool ok = account.prepare(*m_db,
        "INSERT INTO users(id, name, password_salt, password_hash, role, status, created_at, last_login_at, "
        "created_by) VALUES(?,?,?,?,?,?,?,?,?)");
    if (ok) {
        account.bind(1, bot.user_id);
        account.bind(2, bot.name);
        account.bind(3, std::string());
        account.bind(4, std::string());
        // This role marks the account as a bot's. deleteBot tests it before it removes a users
        // row.
        account.bind(5, "bot");
        account.bind(6, activeText(bot.enabled));
        account.bind(7, createdAt);
        account.bind(8, static_cast<int64_t>(0));
        account.bind(9, bot.created_by);
        ok = completes(account, false);
    }
    // The bots row is tried only once the account is in.
    if (ok) {
        ok = row.prepare(*m_db,
            "INSERT INTO bots(user_id, agent_id, name, description, dir, model, tools_json, memory_override, enabled, "
            "created_at, updated_at, created_by) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
        if (ok) {
            row.bind(1, bot.user_id);
            row.bind(2, bot.agent_id);
            row.bind(3, bot.name);
            row.bind(4, bot.description);
            row.bind(5, bot.dir);
            row.bind(6, bot.model);
            row.bind(7, toolsText(bot));
            row.bind(8, bot.memory_override);
            row.bind(9, bot.enabled ? 1 : 0);
            row.bind(10, createdAt);
            row.bind(11, now);
            row.bind(12, bot.created_by);
            ok = completes(row, false);
        }
    }
    if (!ok) {
        // The bots insert runs last, so its error text is asked for first; if it has none, the
        // account insert is taken as the one that failed. The text is read before the ROLLBACK,
        // which then takes back an account row already inserted.
        error = row.errorString().empty() ? account.errorString() : row.errorString();
        m_db->exec("ROLLBACK;");
        return false;
    }
    if (!m_db->exec("COMMIT;")) {
        error = m_db->errorString();
        return false;
    }
    return true;
}

bool QvAgentChatStore::updateBot(const QvChatBot& bot)
{
    // created_at and created_by are left out, so the bot keeps its origin whatever the struct
    // holds. The other fields are overwritten as a whole: a caller fills the struct from findBot
    // first and then changes what it wants.
    QvSqlQuery query;
    if (!m_db || bot.user_id.empty()
        || !query.prepare(*m_db,
            "UPDATE bots SET agent_id=?, name=?, description=?, dir=?, model=?, tools_json=?, memory_override=?, "
            "enabled=?, updated_at=? WHERE user_id=?"))
        return false;
    query.bind(1, bot.agent_id);
    query.bind(2, bot.name);
    query.bind(3, bot.description);
    query.bind(4, bot.dir);
    query.bind(5, bot.model);
    query.bind(6, toolsText(bot));
    query.bind(7, bot.memory_override);
    query.bind(8, bot.enabled ? 1 : 0);
    query.bind(9, nowMs());
    query.bind(10, bot.user_id);
    // Name and status are kept a second time in the users row, so that row is updated after the
    // bots row succeeded. An id without rows gives true, since neither update demands a change.
    return completes(query, false)
        && writeTexts(
            "UPDATE users SET name=?, status=? WHERE id=?", {bot.name, activeText(bot.enabled), bot.user_id}, false);
}

bool QvAgentChatStore::findBot(const std::string& userId, QvChatBot& bot) const
{
    return readOne(m_db.get(), std::string(kBotSelect) + " WHERE user_id=?", userId, bot, readBot);
}

std::vector<QvChatBot> QvAgentChatStore::listBots() const
{
    return readAll(m_db.get(), std::string(kBotSelect) + " ORDER BY created_at ASC", readBot);
}

std::vector<QvChatBot> QvAgentChatStore::spaceBots(const std::string& spaceId) const
{
    // The members are picked by the subquery, so a 'bot' membership whose bots row is missing
    // yields nothing. There is no ORDER BY, so a caller that needs a fixed order sorts the list
    // itself.
    QvSqlQuery query;
    if (!m_db
        || !query.prepare(*m_db,
            std::string(kBotSelect)
                + " WHERE user_id IN (SELECT user_id FROM space_members WHERE space_id=? AND kind='bot')"))
        return {};
    query.bind(1, spaceId);
    return readRows(query, readBot);
}

bool QvAgentChatStore::deleteBot(const std::string& userId)
{
    if (userId.empty())
        return false;
    // The role test keeps the account of a person who happens to have this id. The bots row and
    // the account decide the result; the memberships are removed afterwards, whatever their kind,
    // and do not change it.
    const bool ok = stepTexts("DELETE FROM bots WHERE user_id=?", {userId})
        && stepTexts("DELETE FROM users WHERE id=? AND role='bot'", {userId});
    if (ok)
        stepTexts("DELETE FROM space_members WHERE user_id=?", {userId});
    return ok;
}

bool QvAgentChatStore::addMessage(QvChatMessage& message, std::string& error)
{
    if (!m_db) {
        error = "群聊库未打开";
        return false;
    }
    if (message.channel_id.empty()) {
        error = "缺少 channelId";
        return false;
    }
    // An id or time set by the caller is kept, and only missing ones are filled in. The message is
    // changed in place, so after a failure it may already carry a new id, time and seq.
    if (message.id.empty())
        message.id = nextId("m");
    if (message.created_at <= 0)
        message.created_at = nowMs();
    // This must come before the seq is read: a channel has no table until its first message, and
    // the SELECT below would not prepare without one.
    if (!ensureMessageTable(message.channel_id)) {
        error = "消息表建不起来: " + message.channel_id;
        return false;
    }
    // A table name cannot be bound as a parameter and has to be put into the SQL text. msgTable
    // returns a quoted name made of letters, digits, "_" and "-" only, so the name cannot end the
    // quotes.
    const std::string table = msgTable(message.channel_id);
    QvSqlQuery top;
    // MAX over an empty table is NULL, which COALESCE turns into 0, so the first message gets seq
    // 1. Deleted messages count as well: with rows 1, 2, 3 and 3 deleted, the next one is 4 and
    // not a second 3.
    if (!top.prepare(*m_db, "SELECT COALESCE(MAX(seq), 0) FROM " + table)) {
        error = top.errorString();
        return false;
    }
    message.seq = top.step() ? top.columnInt64(0) + 1 : 1;
    // The read ends before the write: a write that starts while a read of the same connection
    // is open keeps the log from ever starting over.
    top.reset();
    QvSqlQuery insert;
    // The list has 14 columns but 13 placeholders, because deleted is the literal 0. status, the
    // 14th column, is therefore bound as parameter 13.
    bool ok =
        insert.prepare(*m_db, "INSERT INTO " + table + "(" + kMessageList + ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,0,?)");
    if (ok) {
        insert.bind(1, message.id);
        insert.bind(2, i64(message.seq));
        insert.bind(3, message.user_kind);
        insert.bind(4, message.user_id);
        insert.bind(5, message.user_name);
        insert.bind(6, message.text);
        insert.bind(7, message.task_id);
        insert.bind(8, message.ctx_id);
        insert.bind(9, message.mentions);
        insert.bind(10, message.links);
        insert.bind(11, message.images);
        insert.bind(12, i64(message.created_at));
        insert.bind(13, message.status);
        ok = completes(insert, false);
    }
    // The count goes up only if this channel has been counted already. Starting a missing entry at
    // 1 would hide the older messages, so it stays missing until messageCount reads the real
    // number.
    if (!ok)
        error = insert.errorString();
    else if (const auto counted = m_messageCounts.find(message.channel_id); counted != m_messageCounts.end())
        ++counted->second;
    return ok;
}

bool QvAgentChatStore::findMessage(
    const std::string& channelId, const std::string& messageId, QvChatMessage& message) const
{
    // There is no test of the deleted column here, unlike in listMessages: a deleted message is
    // found, with its flag set and its text empty. A channel that has no message table yet gives
    // false, as the statement does not prepare.
    const std::string table = msgTable(channelId);
    QvSqlQuery query;
    if (!m_db || messageId.empty() || table.empty()
        || !query.prepare(*m_db, std::string("SELECT ") + kMessageList + " FROM " + table + " WHERE id=?"))
        return false;
    query.bind(1, messageId);
    if (!query.step())
        return false;
    message = readMessage(query, channelId);
    return true;
}

std::vector<QvChatMessage> QvAgentChatStore::listMessages(
    const std::string& channelId, long long after, long long before, int limit) const
{
    std::vector<QvChatMessage> messages;
    const std::string table = msgTable(channelId);
    // `after` wins when both bounds are given. Since seq starts at 1, after 0 reads from the
    // beginning; a caller paging backwards passes a negative value.
    const bool ascending = after >= 0;
    QvSqlQuery query;
    if (!m_db || table.empty()
        || !query.prepare(*m_db,
            std::string("SELECT ") + kMessageList + " FROM " + table
                + (ascending ? " WHERE seq>? AND deleted=0 ORDER BY seq ASC LIMIT ?"
                             : " WHERE seq<? AND deleted=0 ORDER BY seq DESC LIMIT ?")))
        return messages;
    // Without an upper bound the largest int64 stands in, so "seq<?" lets the newest rows through
    // and one statement serves both cases.
    query.bind(1, ascending ? i64(after) : before > 0 ? i64(before) : std::numeric_limits<int64_t>::max());
    // A limit of 0 becomes 50, 900 becomes 500, and 20 stays 20.
    query.bind(2, limit <= 0 ? 50 : std::min(limit, 500));
    while (query.step())
        messages.push_back(readMessage(query, channelId));
    // The newest rows below `before` can only be picked in descending order, so they are turned
    // round for the caller. With seqs 1 to 10, after -1, before 8 and limit 3, the query gives 7,
    // 6, 5 and the result is 5, 6, 7.
    if (!ascending)
        std::reverse(messages.begin(), messages.end());
    return messages;
}

bool QvAgentChatStore::deleteMessage(const std::string& channelId, const std::string& messageId)
{
    const std::string table = msgTable(channelId);
    // Counted again when next asked: the row may have been deleted before.
    m_messageCounts.erase(channelId);
    // The row has to stay, because addMessage takes the next seq from the highest one in the
    // table; removing the last row would give its number out again. Columns other than deleted and
    // text keep their values.
    return !messageId.empty() && !table.empty()
        && stepTexts("UPDATE " + table + " SET deleted=1, text='' WHERE id=?", {messageId});
}

bool QvAgentChatStore::setMessageTask(
    const std::string& channelId, const std::string& messageId, const std::string& taskId, const std::string& ctxId)
{
    const std::string table = msgTable(channelId);
    // The joined string is a temporary, but it lives until the end of the full expression, so the
    // pointer from c_str() is valid throughout the call. An unknown message id still gives true.
    return !messageId.empty() && !table.empty()
        && writeTexts(
            ("UPDATE " + table + " SET task_id=?, ctx_id=? WHERE id=?").c_str(), {taskId, ctxId, messageId}, false);
}

int QvAgentChatStore::messageCount(const std::string& channelId) const
{
    // The map is mutable so that this const method can remember the count. addMessage raises a
    // remembered count and deleteMessage forgets it.
    if (const auto counted = m_messageCounts.find(channelId); counted != m_messageCounts.end())
        return counted->second;
    const std::string table = msgTable(channelId);
    QvSqlQuery query;
    // The 0 given on failure is not remembered. A channel whose table does not exist yet is
    // therefore asked again next time.
    if (!m_db || table.empty() || !query.prepare(*m_db, "SELECT COUNT(*) FROM " + table + " WHERE deleted=0")
        || !query.step())
        return 0;
    return m_messageCounts[channelId] = query.columnInt(0);
}

bool QvAgentChatStore::deleteChannel(const std::string& channelId)
{
    if (!m_db)
        return false;
    // The channels row goes last and alone decides the result; what the two cleanup steps report
    // is not looked at, so a channel without messages or states is deleted just the same.
    dropMessageTable(channelId);
    deleteChannelStates(channelId);
    return stepTexts("DELETE FROM channels WHERE id=?", {channelId});
}

bool QvAgentChatStore::getChannelState(
    const std::string& channelId, const std::string& userId, QvChatChannelState& state) const
{
    QvSqlQuery query;
    if (!m_db || channelId.empty() || userId.empty()
        || !query.prepare(*m_db,
            "SELECT current_epoch, task_id, ctx_id, last_msg_seq, updated_at FROM channel_meta WHERE channel_id=? AND "
            "user_id=?"))
        return false;
    query.bind(1, channelId);
    query.bind(2, userId);
    // On false, `state` is untouched, so a freshly made struct keeps its defaults, epoch 1 and seq
    // 0. A caller can use it as the starting state of a bot that is new to the channel.
    if (!query.step())
        return false;
    state.channel_id = channelId;
    state.user_id = userId;
    state.current_epoch = query.columnInt(0);
    state.task_id = query.columnText(1);
    state.ctx_id = query.columnText(2);
    state.last_msg_seq = query.columnInt64(3);
    state.updated_at = query.columnInt64(4);
    return true;
}

bool QvAgentChatStore::upsertChannelState(const QvChatChannelState& state)
{
    // "excluded" is the row that the INSERT tried to add. On a conflict all five columns outside
    // the key are overwritten, so a caller that changes one field reads the state first and passes
    // the rest back.
    QvSqlQuery query;
    if (!m_db || state.channel_id.empty() || state.user_id.empty()
        || !query.prepare(*m_db,
            "INSERT INTO channel_meta(channel_id, user_id, current_epoch, task_id, ctx_id, last_msg_seq, updated_at) "
            "VALUES(?,?,?,?,?,?,?) ON CONFLICT(channel_id, user_id) DO UPDATE SET "
            "current_epoch=excluded.current_epoch, task_id=excluded.task_id, ctx_id=excluded.ctx_id, "
            "last_msg_seq=excluded.last_msg_seq, updated_at=excluded.updated_at"))
        return false;
    query.bind(1, state.channel_id);
    query.bind(2, state.user_id);
    query.bind(3, state.current_epoch);
    query.bind(4, state.task_id);
    query.bind(5, state.ctx_id);
    query.bind(6, i64(state.last_msg_seq));
    // A time given by the caller is stored as it is, also when it is older than the one in the
    // row. Only 0 or less means now.
    query.bind(7, state.updated_at > 0 ? i64(state.updated_at) : nowMs());
    return completes(query, false);
}

bool QvAgentChatStore::setChannelLastSeq(const std::string& channelId, const std::string& userId, long long seq)
{
    QvSqlQuery query;
    if (!m_db || channelId.empty() || userId.empty()
        || !query.prepare(
            *m_db, "UPDATE channel_meta SET last_msg_seq=?, updated_at=? WHERE channel_id=? AND user_id=?"))
        return false;
    query.bind(1, i64(seq));
    query.bind(2, nowMs());
    query.bind(3, channelId);
    query.bind(4, userId);
    // Here a changed row is demanded, so false also means that the bot has no state in this
    // channel yet and upsertChannelState has to come first. The seq is stored without comparison,
    // so a lower value moves the mark back.
    return completes(query, true);
}

std::vector<QvChatChannelState> QvAgentChatStore::listChannelStates() const
{
    // The state updated last comes first.
    return readAll(m_db.get(), std::string(kStateSelect) + " ORDER BY updated_at DESC", readState);
}

bool QvAgentChatStore::deleteChannelStates(const std::string& channelId)
{
    // An empty id stops before any SQL. A channel without states or epochs still gives true, as
    // the deletes need not match a row.
    return !channelId.empty() && stepTexts("DELETE FROM channel_meta WHERE channel_id=?", {channelId})
        && stepTexts("DELETE FROM channel_epochs WHERE channel_id=?", {channelId});
}

bool QvAgentChatStore::appendEpoch(const QvChatEpoch& epoch)
{
    QvSqlQuery query;
    // An epoch is recorded only with both its task and its context id, so one that never got them
    // is refused with false.
    if (!m_db || epoch.channel_id.empty() || epoch.user_id.empty() || epoch.task_id.empty() || epoch.ctx_id.empty()
        || !query.prepare(*m_db,
            "INSERT INTO channel_epochs(channel_id, user_id, epoch, task_id, ctx_id, reason, seq_from, seq_to, "
            "created_at) VALUES(?,?,?,?,?,?,?,?,?) ON CONFLICT(channel_id, user_id, epoch) DO UPDATE SET "
            "task_id=excluded.task_id, ctx_id=excluded.ctx_id, reason=excluded.reason, seq_from=excluded.seq_from, "
            "seq_to=excluded.seq_to"))
        return false;
    query.bind(1, epoch.channel_id);
    query.bind(2, epoch.user_id);
    query.bind(3, epoch.epoch);
    query.bind(4, epoch.task_id);
    query.bind(5, epoch.ctx_id);
    query.bind(6, epoch.reason);
    query.bind(7, i64(epoch.seq_from));
    query.bind(8, i64(epoch.seq_to));
    // This value counts only for a new row. The update branch leaves created_at out, so writing
    // epoch 2 again at time 900 keeps the 500 of the first write.
    query.bind(9, epoch.created_at > 0 ? i64(epoch.created_at) : nowMs());
    return completes(query, false);
}

std::vector<QvChatEpoch> QvAgentChatStore::listEpochs(const std::string& channelId, const std::string& userId) const
{
    std::vector<QvChatEpoch> epochs;
    QvSqlQuery query;
    // Highest epoch number first, so the front element is the latest one recorded. Empty ids and a
    // failed prepare give an empty list.
    if (!m_db || channelId.empty() || userId.empty()
        || !query.prepare(*m_db,
            "SELECT epoch, task_id, ctx_id, reason, seq_from, seq_to, created_at FROM channel_epochs WHERE "
            "channel_id=? AND user_id=? ORDER BY epoch DESC"))
        return epochs;
    query.bind(1, channelId);
    query.bind(2, userId);
    while (query.step()) {
        QvChatEpoch epoch;
        // The two ids are not selected, because the WHERE clause already fixes them to the
        // arguments.
        epoch.channel_id = channelId;
        epoch.user_id = userId;
        epoch.epoch = query.columnInt(0);
        epoch.task_id = query.columnText(1);
        epoch.ctx_id = query.columnText(2);
        epoch.reason = query.columnText(3);
        epoch.seq_from = query.columnInt64(4);
        epoch.seq_to = query.columnInt64(5);
        epoch.created_at = query.columnInt64(6);
        epochs.push_back(epoch);
    }
    return epochs;
}
