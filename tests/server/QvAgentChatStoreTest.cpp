/*
 * Drives the chat store through its public calls and then looks into the same database file with a
 * second connection, so that a result is checked both as the store reports it and as it lies on
 * disk. Most tests build on ClockedStore, an open store in its own temporary directory with a
 * clock the test moves by hand, which makes creation, expiry and ordering exact. The tests go from
 * opening and upgrading the file over users, sessions and invites to spaces, channels, bots,
 * messages and epochs. Triggers that refuse a write, clashing names and stores that are not open
 * show what a failed call returns and leaves behind.
 */
#include "server/QvAgentChatStore.h"

#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

namespace {

// Sorted by byte value, where an upper-case letter comes before the underscore: msgXother stands
// ahead of the msg_ names in the lists compared below.
std::string tables(const std::string& db)
{
    return sqlite(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;");
}

// Records the store's own error text and still returns the result, so that a caller can stop the
// test with ASSERT_TRUE or go on without it.
bool opens(QvAgentChatStore& store)
{
    std::string error;
    const bool ok = store.open(error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

// An open store in a temporary directory whose wall clock the test sets.
struct ClockedStore
{
    // The order of the members matters: the store is built from the path of dir and, as members
    // are destroyed in reverse, gone before dir is.
    QvTestTempDir dir{"qvchat"};
    // Milliseconds since 1970. The store reads it through the clock function at the time of a
    // call, so a test just assigns a new value to move the time.
    int64_t now = 1700000000000;
    QvAgentChatStore store{dir.path()};

    // The clock function holds this object's address, so a ClockedStore must stay where it was
    // built and not be copied or moved. The clock is set before the store opens.
    ClockedStore()
    {
        store.setWallClock([this] { return now; });
        opens(store);
    }
    // Goes past the store to the file itself. It shows what has been written there, and also
    // plants rows and triggers that the store's own calls would not make.
    std::string sql(const std::string& text) const { return sqlite(store.databasePath(), text); }
    // Role, status and creation time are left at their defaults, which the store turns into
    // member, active and the time of its clock. An empty hash makes an account without a password.
    void addUser(const std::string& id, const std::string& name, const std::string& hash = "h")
    {
        QvChatUser user;
        user.id = id;
        user.name = name;
        std::string error;
        EXPECT_TRUE(store.createUser(user, "s", hash, error)) << error;
    }
};

} // namespace

TEST(QvAgentChatStore, FreshFileInAMissingDirectoryGetsTheSchema)
{
    QvTestTempDir dir("qvchat");
    // Neither a nor b exists yet, so open() has to make more than one level of directories.
    const std::string data = dir.file("a/b");
    QvTestLogSink log;
    QvAgentChatStore store(data);
    // Building a store opens nothing, yet the path of its file is known at once.
    EXPECT_FALSE(store.isOpen());
    EXPECT_EQ(store.databasePath(), data + "/chat.db");
    ASSERT_TRUE(opens(store));
    EXPECT_TRUE(store.isOpen());
    // The text behind << is evaluated just when the check fails, so front() is not called on an
    // empty list of records.
    EXPECT_TRUE(log.records().empty()) << log.records().front().text;
    // The whole schema is compared as text with a stored file. A change to a table, an index or
    // even the spelling of a CREATE statement needs the same change there.
    EXPECT_EQ(sqlite(store.databasePath(), ".schema"),
        qvTestReadFile(std::string(QV_TEST_FIXTURES) + "/qvcenter/chat.schema"));
    // The journal mode is kept in the database file, which is why a second connection can see what
    // the store has set.
    EXPECT_EQ(sqlite(store.databasePath(), "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(store.countUsers(), 0);
}

TEST(QvAgentChatStore, LegacyLayoutDropsChatTablesAndKeepsAccounts)
{
    QvTestTempDir dir("qvchat");
    const std::string db = dir.file("chat.db");
    // An older file: users without password columns, channels without a description, members under
    // ref_id, and four tables whose names begin with msg. The rows in users, spaces and channels
    // have to survive; the member row has to go.
    sqlite(db,
        "CREATE TABLE users (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, role TEXT, status TEXT, "
        "created_at INTEGER, last_login_at INTEGER, created_by TEXT);"
        "INSERT INTO users(id, name, role, status) VALUES('u1', 'ann', 'admin', 'active');"
        "CREATE TABLE space_members (space_id TEXT, ref_id TEXT);"
        "INSERT INTO space_members VALUES('sp1', 'r1');"
        "CREATE TABLE messages (id TEXT, text TEXT);"
        "CREATE TABLE bots (id TEXT);"
        "CREATE TABLE channel_meta (x TEXT);"
        "CREATE TABLE channel_epochs (x TEXT);"
        "CREATE TABLE spaces (id TEXT PRIMARY KEY, name TEXT NOT NULL);"
        "INSERT INTO spaces VALUES('sp1', 'team');"
        "CREATE TABLE channels (id TEXT PRIMARY KEY, space_id TEXT NOT NULL, name TEXT NOT NULL, "
        "created_at INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO channels VALUES('ch1', 'sp1', 'general', 5);"
        "CREATE TABLE \"msg_ch1\" (id TEXT);"
        "CREATE TABLE \"msg_a b\" (id TEXT);"
        "CREATE TABLE \"msg_a.b\" (id TEXT);"
        "CREATE TABLE msgXother (id TEXT);");
    QvTestLogSink log;
    QvAgentChatStore store(dir.path());
    ASSERT_TRUE(opens(store));
    EXPECT_TRUE(log.holds("群聊库是旧结构, 按约定不迁移: 删除 messages/space_members/bots/channel_*"));
    // Of the four msg tables just msg_ch1 goes. The names with a blank or a dot are ones
    // msgTable() refuses, and msgXother differs in its fourth character, though the LIKE pattern
    // msg_% would match it, since an underscore there stands for any character.
    EXPECT_EQ(tables(db),
        "bots\nchannel_epochs\nchannel_meta\nchannels\ninvites\nmsgXother\nmsg_a "
        "b\nmsg_a.b\nsessions\nspace_members\n"
        "spaces\nusers\n");
    // The table is there again in its new form but without the old row, so the memberships of an
    // upgraded file have to be entered anew.
    EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM space_members;"), "0\n");
    // The account keeps its id, name and role. The two password columns are new and empty, and
    // userPassword() reports an empty hash as no password.
    EXPECT_EQ(sqlite(db, "SELECT id, name, role, password_salt, password_hash FROM users;"), "u1|ann|admin||\n");
    EXPECT_EQ(sqlite(db, "SELECT id, name, description FROM channels;"), "ch1|general|\n")
        << "the description column is added to an older channels table";
    EXPECT_EQ(sqlite(db, "SELECT name FROM spaces;"), "team\n");
    EXPECT_EQ(store.countUsers(), 1);

    // The channel's row outlived the upgrade while its message table did not, so the table is made
    // again on demand.
    ASSERT_TRUE(store.ensureMessageTable("ch1"));
    EXPECT_NE(tables(db).find("msg_ch1\n"), std::string::npos);
    // The two idx_ indexes are made by name; SQLite adds the sqlite_autoindex_ ones by itself for
    // UNIQUE and PRIMARY KEY constraints.
    EXPECT_EQ(sqlite(db, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='msg_ch1' ORDER BY name;"),
        "idx_msg_ch1_task\nidx_msg_ch1_time\nsqlite_autoindex_msg_ch1_1\nsqlite_autoindex_msg_ch1_2\n");
    // Dropping must also undo whatever the store remembers about the table. If it still took the
    // table for present, the next ensureMessageTable() would succeed without making one.
    store.dropMessageTable("ch1");
    EXPECT_EQ(tables(db).find("msg_ch1\n"), std::string::npos);
    ASSERT_TRUE(store.ensureMessageTable("ch1"));
    EXPECT_NE(tables(db).find("msg_ch1\n"), std::string::npos) << "made again after its drop";
}

TEST(QvAgentChatStore, LegacyTokenHashColumnIsRebuiltAway)
{
    QvTestTempDir dir("qvchat");
    const std::string db = dir.file("chat.db");
    // This table has the legacy column between name and role, so the row shows whether the rebuild
    // moves values by column name and not by position.
    sqlite(db,
        "CREATE TABLE users (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, token_hash TEXT, "
        "role TEXT NOT NULL DEFAULT 'member', status TEXT NOT NULL DEFAULT 'active', "
        "created_at INTEGER NOT NULL DEFAULT 0, last_login_at INTEGER NOT NULL DEFAULT 0, created_by TEXT);"
        "INSERT INTO users VALUES('u1', 'ann', 'th', 'superadmin', 'disabled', 11, 22, 'u0');");
    {
        // The block ends the first store, and with it its connection, before the file is read and
        // opened again.
        QvTestLogSink log;
        QvAgentChatStore store(dir.path());
        ASSERT_TRUE(opens(store));
        EXPECT_TRUE(log.holds("群聊库升级: 已删除 users.token_hash 遗留列"));
    }
    // Read with SELECT *, so the order of the columns counts too: after the name come the two
    // empty password columns, then role, status, both times and the creator. The old value 'th' is
    // gone.
    EXPECT_EQ(sqlite(db, "SELECT * FROM users;"), "u1|ann|||superadmin|disabled|11|22|u0\n");
    const std::string schema = sqlite(db, ".schema users");
    EXPECT_EQ(schema.find("token_hash"), std::string::npos) << schema;
    EXPECT_NE(schema.find("password_salt TEXT NOT NULL DEFAULT ''"), std::string::npos) << schema;

    // A second open finds nothing left to upgrade: it logs nothing and leaves the row as it was.
    QvTestLogSink again;
    QvAgentChatStore store(dir.path());
    ASSERT_TRUE(opens(store));
    EXPECT_TRUE(again.records().empty());
    EXPECT_EQ(sqlite(db, "SELECT * FROM users;"), "u1|ann|||superadmin|disabled|11|22|u0\n");
}

TEST(QvAgentChatStore, OpenFailureClosesTheStore)
{
    QvTestTempDir dir("qvchat");
    // 4096 bytes of 'x' do not begin with the header of an SQLite file. SQLite reads the file
    // late, so opening the connection succeeds and the first statement fails; open() has to close
    // again what it had opened.
    ASSERT_TRUE(dir.save("chat.db", std::string(4096, 'x')));
    QvTestLogSink log;
    QvAgentChatStore store(dir.path());
    std::string error;
    EXPECT_FALSE(store.open(error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(store.isOpen());
    EXPECT_TRUE(log.holds("群聊库初始化失败:")) << "a file that is no database fails at the first statement";
    // After the failed open, calls answer like those of a store that was never opened: counts are
    // 0, writes return false, and createUser says why in its error text.
    EXPECT_EQ(store.countUsers(), 0);
    QvChatUser user;
    EXPECT_FALSE(store.createUser(user, "", "", error));
    EXPECT_EQ(error, "群聊库未打开");
    EXPECT_FALSE(store.ensureMessageTable("ch1"));
    // Closing a store that is already closed has to be allowed, since the failed open has closed
    // it.
    store.close();
}

TEST(QvAgentChatStore, UsersAndSessions)
{
    QvTestTempDir dir("qvchat");
    QvAgentChatStore store(dir.path());
    ASSERT_TRUE(opens(store));
    ASSERT_TRUE(opens(store)) << "reopening closes the old connection first";
    QvChatUser user;
    user.id = "u1";
    user.name = "ann";
    std::string error;
    ASSERT_TRUE(store.createUser(user, "5a", "6b", error)) << error;
    const std::string db = store.databasePath();
    // No clock is set on this store, so the creation time comes from the real one and can just be
    // tested for being positive. The empty field before the last is created_by.
    const std::string row = sqlite(db,
        "SELECT id, name, password_salt, password_hash, role, status, last_login_at, "
        "created_by, created_at > 0 FROM users;");
    EXPECT_EQ(row, "u1|ann|5a|6b|member|active|0||1\n");
    // The id is new but the name is still ann, so it is the name that is refused, and no second
    // row appears.
    user.id = "u2";
    EXPECT_FALSE(store.createUser(user, "", "", error));
    EXPECT_EQ(error, "用户名已存在: ann");
    EXPECT_EQ(store.countUsers(), 1);

    // The last column is the expiry in milliseconds: 0 means none, 1000 is one second after 1970
    // and long past, and 9999999999999 lies centuries ahead. The session ghost is valid in time
    // but belongs to a user without a row.
    sqlite(db,
        "INSERT INTO sessions VALUES('live', 'u1', 1, 0);"
        "INSERT INTO sessions VALUES('old', 'u1', 1, 1000);"
        "INSERT INTO sessions VALUES('later', 'u1', 1, 9999999999999);"
        "INSERT INTO sessions VALUES('ghost', 'nobody', 1, 0);");
    QvChatUser found;
    EXPECT_TRUE(store.findSessionUser("live", found));
    EXPECT_EQ(found.id, "u1");
    EXPECT_EQ(found.role, "member");
    EXPECT_TRUE(store.findSessionUser("later", found));
    EXPECT_FALSE(store.findSessionUser("old", found));
    EXPECT_FALSE(store.findSessionUser("ghost", found));
    EXPECT_FALSE(store.findSessionUser("", found));
    sqlite(db, "UPDATE users SET status='disabled';");
    // A fresh object, so the status read below must come from this call. A refused session that
    // still fills in the user lets the caller tell a disabled account from an unknown session.
    QvChatUser disabled;
    EXPECT_FALSE(store.findSessionUser("live", disabled));
    EXPECT_EQ(disabled.status, "disabled") << "the user is filled in all the same";
}

TEST(QvAgentChatStore, ASessionThatCannotBeStoredEndsNoneOfTheUsersOthers)
{
    ClockedStore s;
    s.addUser("u1", "ann");
    ASSERT_TRUE(s.store.createSession("first", "u1", 0));
    // The new row is refused where the old ones could already have gone, as on a full disk.
    s.sql("CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    std::string error;
    // Storing a session ends the user's other ones. Both steps have to stand or fall together: if
    // the removal were kept when the insert is refused, the user would be signed out everywhere
    // with nothing in exchange.
    EXPECT_FALSE(s.store.createSession("second", "u1", 0, &error));
    EXPECT_FALSE(error.empty());
    QvChatUser user;
    EXPECT_TRUE(s.store.findSessionUser("first", user)) << "the user stays signed in where he was";
    EXPECT_FALSE(s.store.findSessionUser("second", user));
    s.sql("DROP TRIGGER refuse;");
    // The same call with the trigger gone shows the normal outcome, so the refusal above was due
    // to the trigger and not to the arguments.
    EXPECT_TRUE(s.store.createSession("second", "u1", 0));
    EXPECT_FALSE(s.store.findSessionUser("first", user)) << "a stored session ends the user's others";
    EXPECT_TRUE(s.store.findSessionUser("second", user));
}

TEST(QvAgentChatStore, IdsAndMessageTableNames)
{
    // Never opened: ids and table names are worked out in memory and need no database.
    QvAgentChatStore store("/nonexistent");
    const std::string first = store.nextId("sp");
    const std::string second = store.nextId("sp");
    EXPECT_EQ(first.rfind("sp", 0), 0u);
    // The number at the end counts up within one store, so two ids made in the same millisecond
    // still differ.
    EXPECT_EQ(first.substr(first.size() - 2), "-1");
    EXPECT_EQ(second.substr(second.size() - 2), "-2");
    // A missing prefix is allowed, and an id stays within 63 characters even when the prefix alone
    // has 100.
    EXPECT_LE(std::string(qvChatNewId(nullptr)).size(), 63u);
    EXPECT_NE(qvChatNewId("u"), qvChatNewId("u"));
    EXPECT_LE(store.nextId(std::string(100, 'p').c_str()).size(), 63u);

    // The name comes back in double quotes because it may hold a hyphen, which SQL would otherwise
    // read as a minus sign.
    EXPECT_EQ(store.msgTable("ch1-2_x"), "\"msg_ch1-2_x\"");
    // A name with other characters yields an empty string, which the callers treat as a failure. A
    // double quote or a semicolon could otherwise end the table's name in the middle of a
    // statement.
    for (const char* bad : {"", "a b", "a.b", "a\"b", "a;b"})
        EXPECT_EQ(store.msgTable(bad), "") << bad;
}

TEST(QvAgentChatStore, UserLookupsAndWrites)
{
    ClockedStore s;
    s.addUser("u1", "Ann");
    // One millisecond later, so that the oldest-first order of listUsers() below is settled by the
    // creation time and not left to a tie.
    ++s.now;
    s.addUser("u2", "bot-1", "");
    QvChatUser user;
    ASSERT_TRUE(s.store.findUser("u1", user));
    EXPECT_EQ(user.name, "Ann");
    EXPECT_EQ(user.createdAt, 1700000000000);
    EXPECT_TRUE(s.store.findUserByName("bot-1", user));
    EXPECT_EQ(user.id, "u2");
    EXPECT_TRUE(s.store.findUserByName("aNN", user)) << "names match regardless of case";
    EXPECT_EQ(user.id, "u1");
    // A search that finds nothing has to leave the object as it was; the name set here shows
    // whether it does.
    QvChatUser untouched;
    untouched.name = "kept";
    EXPECT_FALSE(s.store.findUserByName("Ann2", untouched));
    EXPECT_FALSE(s.store.findUser("", untouched));
    EXPECT_FALSE(s.store.findUser("u9", untouched));
    EXPECT_EQ(untouched.name, "kept");

    std::string salt;
    std::string hash;
    EXPECT_TRUE(s.store.userPassword("u1", salt, hash));
    EXPECT_EQ(salt + "|" + hash, "s|h");
    EXPECT_FALSE(s.store.userPassword("u2", salt, hash)) << "a bot has no password";
    EXPECT_FALSE(s.store.userPassword("u9", salt, hash));

    const std::vector<QvChatUser> users = s.store.listUsers();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].id + users[1].id, "u1u2") << "oldest first";

    EXPECT_TRUE(s.store.setUserRole("u1", "admin"));
    EXPECT_TRUE(s.store.setUserStatus("u1", "disabled"));
    // Role, status and login time report whether a row was changed, so an unknown id is a failure.
    // setUserPassword() below answers otherwise: it reports that the statement ran.
    EXPECT_FALSE(s.store.setUserRole("u9", "admin")) << "no row changed";
    EXPECT_FALSE(s.store.setUserStatus("u9", "disabled"));
    s.now = 1700000005000;
    EXPECT_TRUE(s.store.touchUserLogin("u1"));
    EXPECT_FALSE(s.store.touchUserLogin("u9"));
    // Salt and hash belong together, so one without the other is refused; h and s, stored before,
    // stay in place until the complete pair arrives.
    EXPECT_FALSE(s.store.setUserPassword("u1", "", "h2"));
    EXPECT_FALSE(s.store.setUserPassword("u1", "s2", ""));
    EXPECT_TRUE(s.store.setUserPassword("u1", "s2", "h2"));
    EXPECT_TRUE(s.store.setUserPassword("u9", "s2", "h2")) << "completed, though no row has that id";
    EXPECT_EQ(s.sql("SELECT role, status, last_login_at, password_salt, password_hash FROM users WHERE id='u1';"),
        "admin|disabled|1700000005000|s2|h2\n");

    // A write the database refuses is no success either.
    s.sql("CREATE TRIGGER refuse BEFORE UPDATE ON users BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_FALSE(s.store.setUserRole("u1", "member"));
    EXPECT_FALSE(s.store.setUserStatus("u1", "active"));
    EXPECT_FALSE(s.store.touchUserLogin("u1"));
    EXPECT_FALSE(s.store.setUserPassword("u1", "s3", "h3"));
    s.sql("DROP TRIGGER refuse;");
    // Four refused updates later the row still holds the values from before the trigger. This also
    // shows that false from these calls covers a database error and not just a missing row.
    EXPECT_EQ(s.sql("SELECT role, status, password_hash FROM users WHERE id='u1';"), "admin|disabled|h2\n");

    // The schema lets a session name a user who does not exist, which is how such leftovers can be
    // planted here.
    s.sql("INSERT INTO sessions VALUES('t9', 'u9', 1, 0);");
    EXPECT_FALSE(s.store.deleteUser("u9"));
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM sessions;"), "0\n") << "the sessions of the id go all the same";
    s.sql("INSERT INTO sessions VALUES('t1', 'u1', 1, 0);");
    // The sessions go with the account, so a cookie still held by a browser finds nothing
    // afterwards.
    EXPECT_TRUE(s.store.deleteUser("u1"));
    EXPECT_EQ(s.sql("SELECT id FROM users; SELECT COUNT(*) FROM sessions;"), "u2\n0\n");
}

// "Admin" beside "admin" would pass for the administrator: people and bots share one name space
// in which case does not count. A store that already holds such twins opens as it is.
TEST(QvAgentChatStore, NamesAreUniqueRegardlessOfCase)
{
    ClockedStore s;
    s.addUser("u1", "admin");
    QvChatUser twin;
    twin.id = "u2";
    twin.name = "Admin";
    std::string error;
    EXPECT_FALSE(s.store.createUser(twin, "s", "h", error));
    EXPECT_EQ(error, "用户名已存在: Admin");
    QvChatBot bot;
    bot.user_id = "b1";
    bot.name = "ADMIN";
    // A bot gets a row in users as well, so its name meets the same index as a person's. The
    // failed call leaves neither row behind, as the list of ids shows.
    EXPECT_FALSE(s.store.createBot(bot, error));
    EXPECT_EQ(s.sql("SELECT id FROM users;"), "u1\n");
    // Sign-in and the checks before a new name look names up as the index compares them.
    QvChatUser holder;
    ASSERT_TRUE(s.store.findUserByName("ADMIN", holder));
    EXPECT_EQ(holder.id, "u1");

    // Twins written before the rule: the store still opens, and the exact spelling is found first.
    s.store.close();
    // Needs both steps: with the index in place the second name would be refused. The plain UNIQUE
    // on the column tells upper from lower case and lets Admin stand beside admin.
    s.sql("DROP INDEX idx_users_name_nocase; INSERT INTO users(id, name) VALUES('u3', 'Admin');");
    QvTestLogSink log;
    QvAgentChatStore reopened(s.dir.path());
    ASSERT_TRUE(opens(reopened));
    EXPECT_TRUE(log.holds("群聊库: 已有只差大小写的用户名, 不分大小写的唯一索引未建立"));
    QvChatUser found;
    // Both rows match when case is ignored, so the one with the exact spelling has to be
    // preferred; otherwise one of the twins could no longer be reached by name.
    ASSERT_TRUE(reopened.findUserByName("Admin", found));
    EXPECT_EQ(found.id, "u3");
    ASSERT_TRUE(reopened.findUserByName("admin", found));
    EXPECT_EQ(found.id, "u1");
}

TEST(QvAgentChatStore, SessionsExpireAndSlide)
{
    ClockedStore s;
    s.addUser("u1", "ann");
    s.addUser("u2", "bob");
    const int64_t start = s.now;
    // The third call ends "old", because it is for the same user, and leaves the session of u2
    // alone.
    ASSERT_TRUE(s.store.createSession("old", "u1", start + 1000));
    ASSERT_TRUE(s.store.createSession("bobs", "u2", 0));
    ASSERT_TRUE(s.store.createSession("new", "u1", start + 1000));
    EXPECT_EQ(s.sql("SELECT token_hash, user_id, created_at, expires_at FROM sessions ORDER BY token_hash;"),
        "bobs|u2|1700000000000|0\nnew|u1|1700000000000|1700000001000\n")
        << "a new session of a user replaces the old one";
    // A session without a token hash or without a user is refused before anything is stored.
    EXPECT_FALSE(s.store.createSession("", "u1", 0));
    EXPECT_FALSE(s.store.createSession("x", "", 0));

    QvChatUser user;
    EXPECT_FALSE(s.store.findSessionUser("old", user));
    // The session ends at start + 1000, so this is its last valid millisecond.
    s.now = start + 999;
    EXPECT_TRUE(s.store.findSessionUser("new", user));
    EXPECT_EQ(user.name, "ann");
    // Using the session moves its end: it outlives the first expiry.
    EXPECT_TRUE(s.store.renewSession("new", s.now + 1000));
    s.now = start + 1500;
    EXPECT_TRUE(s.store.findSessionUser("new", user));
    // The return value is the number of sessions removed: here nothing has run out yet.
    EXPECT_EQ(s.store.pruneSessions(), 0);
    s.now = start + 1998;
    EXPECT_TRUE(s.store.findSessionUser("new", user));
    s.now = start + 1999;
    EXPECT_FALSE(s.store.findSessionUser("new", user)) << "the expiry millisecond is no longer valid";
    // The row is still in the table at this point, as pruning has not run; renewal has to look at
    // the expiry and not just at whether the row exists.
    EXPECT_FALSE(s.store.renewSession("new", s.now + 1000)) << "an ended session is not revived";
    EXPECT_FALSE(s.store.renewSession("bobs", s.now + 1000)) << "a session without expiry keeps none";
    EXPECT_FALSE(s.store.renewSession("", s.now + 1000));
    // Removes the ended session "new" and keeps "bobs", whose expiry of 0 would count as long past
    // if it were compared like a time.
    EXPECT_EQ(s.store.pruneSessions(), 1);
    EXPECT_EQ(s.sql("SELECT token_hash FROM sessions;"), "bobs\n");
    // About 31 years on, far behind any expiry that could have been set by mistake.
    s.now += 1000000000000;
    EXPECT_TRUE(s.store.findSessionUser("bobs", user)) << "expiry 0 never ends";

    // Deleting a session that does not exist is a success, since the wanted state is reached; an
    // empty hash is refused as a wrong call.
    EXPECT_TRUE(s.store.deleteSession("nothing"));
    EXPECT_FALSE(s.store.deleteSession(""));
    EXPECT_TRUE(s.store.deleteSession("bobs"));
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM sessions;"), "0\n");
    EXPECT_FALSE(s.store.deleteSessionsOfUser(""));
}

TEST(QvAgentChatStore, InvitesAreRedeemedOnce)
{
    ClockedStore s;
    // This invite ended five milliseconds before it was made. The store accepts it, because it
    // stores the expiry without judging it.
    const std::string id = s.store.createInvite("code1", "u0", s.now - 5);
    EXPECT_EQ(id.rfind("inv", 0), 0u);
    EXPECT_EQ(s.store.createInvite("code1", "u7", 0), "") << "a code is unique";
    EXPECT_EQ(s.store.createInvite("", "u0", 0), "") << "an empty code (a failed random source) makes no invite";
    EXPECT_EQ(s.sql("SELECT id, code, created_by, created_at, expires_at, used_by, used_at FROM invites;"),
        id + "|code1|u0|1700000000000|1699999999995||0\n");

    QvChatInvite invite;
    ASSERT_TRUE(s.store.findInvite("code1", invite));
    EXPECT_EQ(invite.id, id);
    EXPECT_EQ(invite.createdBy, "u0");
    EXPECT_EQ(invite.expiresAt, 1699999999995);
    EXPECT_EQ(invite.usedBy, "");
    // Codes are matched exactly, unlike user names, which are found in either case.
    EXPECT_FALSE(s.store.findInvite("CODE1", invite));
    EXPECT_FALSE(s.store.findInvite("", invite));

    s.now += 10;
    EXPECT_TRUE(s.store.consumeInvite("code1", "u1")) << "expiry is the caller's test";
    // Redeeming has to test and mark in one step. The first call wins and the second is refused,
    // so two people registering with one code cannot both get in.
    EXPECT_FALSE(s.store.consumeInvite("code1", "u2")) << "a second registration with the same invite";
    EXPECT_FALSE(s.store.consumeInvite("missing", "u2"));
    EXPECT_FALSE(s.store.consumeInvite("", "u2"));
    // The refused attempts of u2 have left no trace: the invite still names u1 and the time of his
    // call, ten milliseconds after its creation.
    ASSERT_TRUE(s.store.findInvite("code1", invite));
    EXPECT_EQ(invite.usedBy, "u1");
    EXPECT_EQ(invite.usedAt, 1700000000010);

    // The store itself writes an empty text for an unused invite. NULL is what other rows may
    // hold, and a comparison with '' alone would skip them, as NULL equals nothing in SQL.
    s.sql("INSERT INTO invites(id, code, created_at, used_by) VALUES('invN', 'nullcode', 1, NULL);");
    EXPECT_TRUE(s.store.consumeInvite("nullcode", "u3")) << "a NULL used_by is open";
}

TEST(QvAgentChatStore, InviteListsAreBounded)
{
    ClockedStore s;
    s.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
          "INSERT INTO invites(id, code, created_at) SELECT 'inv' || i, 'c' || i, i FROM n;");
    // A limit outside 1 to 200 is replaced by 50 and not cut to the nearest end: 200 gives 200
    // rows, while 201 gives 50. The 250 rows planted above are more than any limit here, so the
    // count shows the limit and not the supply.
    const std::pair<int, size_t> limits[] = {{0, 50}, {-5, 50}, {500, 50}, {201, 50}, {1, 1}, {100, 100}, {200, 200}};
    for (const auto& [limit, count] : limits)
        EXPECT_EQ(s.store.listInvites(limit).size(), count) << limit;
    // The creation times rise with the number, so the two newest are 250 and 249.
    const std::vector<QvChatInvite> newest = s.store.listInvites(2);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].code + newest[1].code, "c250c249");
}

TEST(QvAgentChatStore, ClosedStoreAnswersWithFailures)
{
    // A store on which open() was not called. Calls have to come back with their failure value,
    // which is false, an empty text, 0 or an empty list, and must not touch a missing connection.
    QvAgentChatStore store("/nonexistent");
    QvChatUser user;
    QvChatInvite invite;
    std::string salt;
    std::string hash;
    EXPECT_FALSE(store.findUser("u1", user));
    EXPECT_FALSE(store.findUserByName("ann", user));
    EXPECT_FALSE(store.userPassword("u1", salt, hash));
    EXPECT_FALSE(store.setUserRole("u1", "admin"));
    EXPECT_FALSE(store.setUserStatus("u1", "active"));
    EXPECT_FALSE(store.setUserPassword("u1", "s", "h"));
    EXPECT_FALSE(store.touchUserLogin("u1"));
    EXPECT_FALSE(store.deleteUser("u1"));
    EXPECT_TRUE(store.listUsers().empty());
    EXPECT_FALSE(store.createSession("t", "u1", 0));
    EXPECT_FALSE(store.findSessionUser("t", user));
    EXPECT_FALSE(store.renewSession("t", 1));
    // On an open store the same call succeeds even for an unknown session, so false here means
    // that nothing could be carried out.
    EXPECT_FALSE(store.deleteSession("t"));
    EXPECT_FALSE(store.deleteSessionsOfUser("u1"));
    // Zero is also the answer when nothing has run out, so this result alone does not show that
    // the store is closed.
    EXPECT_EQ(store.pruneSessions(), 0);
    EXPECT_EQ(store.createInvite("c", "u1", 0), "");
    EXPECT_FALSE(store.findInvite("c", invite));
    EXPECT_FALSE(store.consumeInvite("c", "u1"));
    EXPECT_TRUE(store.listInvites(10).empty());
    std::string error;
    QvChatMessage message;
    message.channel_id = "ch1";
    EXPECT_FALSE(store.addMessage(message, error));
    EXPECT_EQ(error, "群聊库未打开");
    QvChatBot bot;
    bot.user_id = "b1";
    bot.name = "x";
    EXPECT_FALSE(store.createBot(bot, error));
    EXPECT_EQ(error, "缺少 bot userId/name");
    EXPECT_EQ(store.createSpace("x", "u1"), "");
    EXPECT_FALSE(store.deleteSpace("sp1"));
    EXPECT_FALSE(store.deleteChannel("ch1"));
    EXPECT_FALSE(store.addMember("sp1", "user", "u1"));
    EXPECT_FALSE(store.deleteBot("b1"));
}

TEST(QvAgentChatStore, SpacesAndMembershipsOfPeopleAndBots)
{
    ClockedStore s;
    // Neither a name nor an owner is required. The quote() calls below tell an empty text, printed
    // as '', from NULL, which a plain select would print the same way.
    const std::string bare = s.store.createSpace("", "");
    const std::string other = s.store.createSpace("two", "u1");
    ASSERT_EQ(bare.rfind("sp", 0), 0u);
    EXPECT_NE(bare, other);
    EXPECT_EQ(s.sql("SELECT quote(name), quote(owner_id), created_at FROM spaces WHERE id='" + bare + "';"),
        "''|''|1700000000000\n");

    EXPECT_TRUE(s.store.addMember(other, "user", "u1"));
    s.now += 1;
    EXPECT_TRUE(s.store.addMember(other, "bot", "u1")) << "an existing membership stays and still counts as done";
    EXPECT_TRUE(s.store.addMember(other, "bot", "b1"));
    // Removal goes by kind as well as id: taking u1 away as a bot leaves the membership of the
    // person u1, as the two remaining rows show.
    EXPECT_TRUE(s.store.removeMember(other, "bot", "u1"));
    EXPECT_FALSE(s.store.addMember("", "user", "u1"));
    EXPECT_EQ(s.sql("SELECT kind, user_id, added_at FROM space_members ORDER BY added_at;"),
        "user|u1|1700000000000\nbot|b1|1700000000001\n");
    const auto members = s.store.spaceMembers(other);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0], std::make_pair(std::string("user"), std::string("u1")));
    EXPECT_EQ(members[1], std::make_pair(std::string("bot"), std::string("b1")));
    EXPECT_TRUE(s.store.isSpaceMember(other, "u1"));
    // Membership of people and of bots share one table, but the questions asked on behalf of a
    // user count just the rows of kind user. Without that a bot's id would open the space.
    EXPECT_FALSE(s.store.isSpaceMember(other, "b1")) << "a bot membership grants no sight";
    EXPECT_TRUE(s.store.spacesOfUser("b1").empty());
    ASSERT_EQ(s.store.spacesOfUser("u1").size(), 1u);
    EXPECT_EQ(s.store.spacesOfUser("u1")[0].name, "two");
    EXPECT_TRUE(s.store.spacesOfUser("").empty());
    EXPECT_TRUE(s.store.spaceMembers("").empty());
    ASSERT_EQ(s.store.listSpaces().size(), 2u);
    EXPECT_EQ(s.store.listSpaces()[0].id, bare);

    // Made so that the space has something to lose: a channel with one message in its own table.
    const std::string channel = s.store.createChannel(other, "总群", "default", "");
    QvChatMessage message;
    message.channel_id = channel;
    std::string error;
    ASSERT_TRUE(s.store.addMessage(message, error)) << error;
    EXPECT_TRUE(s.store.deleteSpace(other));
    QvChatSpace found;
    EXPECT_FALSE(s.store.findSpace(other, found));
    EXPECT_TRUE(s.store.findSpace(bare, found));
    // The space's channels and memberships go with it, and the other space stays.
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM channels; SELECT COUNT(*) FROM space_members;"), "0\n0\n");
    // Differs from deleteChannel(), which drops the message table along with the channel.
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM \"msg_" + channel + "\";"), "1\n") << "message tables outlive their space";
}

TEST(QvAgentChatStore, ChannelsKeepTheirFieldsApart)
{
    ClockedStore s;
    // A channel has to belong to a space; the name, the kind and the description may be empty.
    EXPECT_EQ(s.store.createChannel("", "x", "topic", ""), "");
    const std::string main = s.store.createChannel("sp1", "总群", "default", "all of us");
    s.now += 5;
    const std::string topic = s.store.createChannel("sp1", "", "", "");
    // An empty kind becomes topic, while an empty name is kept as it is.
    EXPECT_EQ(s.sql("SELECT quote(name), kind FROM channels WHERE id='" + topic + "';"), "''|topic\n");
    QvChatChannel channel;
    ASSERT_TRUE(s.store.findChannel(main, channel));
    EXPECT_EQ(channel.space_id, "sp1");
    EXPECT_EQ(channel.kind, "default");
    EXPECT_EQ(channel.description, "all of us");
    EXPECT_EQ(channel.created_at, 1700000000000);
    const auto list = s.store.listChannels("sp1");
    // The second channel was made five milliseconds later, so the list runs from the oldest to the
    // newest.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, main);
    EXPECT_EQ(list[1].id, topic);
    EXPECT_TRUE(s.store.listChannels("sp9").empty());
    EXPECT_TRUE(s.store.updateChannel("ch-none", "x", "")) << "an unknown id is no failure";
    // Creating a channel without a name is allowed, but renaming one to an empty name is refused,
    // and the old name stays.
    EXPECT_FALSE(s.store.updateChannel(main, "", "d"));
    EXPECT_TRUE(s.store.updateChannel(main, "大群", "d"));
    EXPECT_EQ(s.sql("SELECT name, description FROM channels WHERE id='" + main + "';"), "大群|d\n");
}

TEST(QvAgentChatStore, BotsAndTheirAccountsMoveTogether)
{
    ClockedStore s;
    s.addUser("u1", "ann");
    QvChatBot bot;
    bot.user_id = "b1";
    bot.name = "helper";
    bot.agent_id = "a1";
    bot.created_by = "u1";
    std::string error;
    ASSERT_TRUE(s.store.createBot(bot, error)) << error;
    // A bot made with few fields gets an empty tool list as JSON, is enabled, and takes both times
    // from the store's clock.
    EXPECT_EQ(s.sql("SELECT tools_json, memory_override, enabled, created_at, updated_at, created_by FROM bots;"),
        "[]|0|1|1700000000000|1700000000000|u1\n");
    // The account of the bot has the role bot and an empty hash, so userPassword() reports that it
    // has no password.
    EXPECT_EQ(s.sql("SELECT name, role, status, password_hash, created_by FROM users WHERE id='b1';"),
        "helper|bot|active||u1\n");

    // The new id is free but the name belongs to a person. Result code 19 is SQLite's constraint
    // error, raised by the unique name in users.
    QvChatBot clash = bot;
    clash.user_id = "b2";
    clash.name = "ann";
    EXPECT_FALSE(s.store.createBot(clash, error));
    EXPECT_NE(error.find("rc=19"), std::string::npos) << error;
    // Both tables have to be empty of b2: the bot and its account are written together or not at
    // all.
    EXPECT_EQ(
        s.sql("SELECT COUNT(*) FROM bots WHERE user_id='b2'; SELECT COUNT(*) FROM users WHERE id='b2';"), "0\n0\n");
    QvChatBot nameless;
    EXPECT_FALSE(s.store.createBot(nameless, error));
    EXPECT_EQ(error, "缺少 bot userId/name");

    QvChatBot off = bot;
    off.user_id = "b3";
    off.name = "quiet";
    off.enabled = false;
    off.tools_json = "[\"shell\"]";
    ASSERT_TRUE(s.store.createBot(off, error)) << error;
    // Enabled in bots and status in users say the same thing twice, so a bot made disabled gets a
    // disabled account as well.
    EXPECT_EQ(s.sql("SELECT status FROM users WHERE id='b3'; SELECT enabled, tools_json FROM bots WHERE user_id='b3';"),
        "disabled\n0|[\"shell\"]\n");
    QvChatBot read;
    ASSERT_TRUE(s.store.findBot("b3", read));
    EXPECT_FALSE(read.enabled);
    EXPECT_EQ(s.store.listBots().size(), 2u);

    s.now += 100;
    // Five fields are changed, but an update may not rewrite who made the bot and when. The row
    // read back keeps the old creation time and u1, takes 1700000000100 as the time of change, and
    // the account follows in name and status.
    read.enabled = true;
    read.name = "loud";
    read.created_at = 1;
    read.created_by = "someone";
    EXPECT_TRUE(s.store.updateBot(read));
    EXPECT_EQ(s.sql("SELECT name, enabled, created_at, updated_at, created_by FROM bots WHERE user_id='b3';"
                    "SELECT name, status FROM users WHERE id='b3';"),
        "loud|1|1700000000000|1700000000100|u1\nloud|active\n");
    QvChatBot ghost = read;
    ghost.user_id = "b9";
    EXPECT_TRUE(s.store.updateBot(ghost)) << "an unknown id changes nothing and is no failure";
    read.name = "ann";
    EXPECT_FALSE(s.store.updateBot(read)) << "the account's unique name refuses the second write";
    EXPECT_EQ(s.sql("SELECT name FROM bots WHERE user_id='b3'; SELECT name FROM users WHERE id='b3';"), "ann\nloud\n");

    // No space sp1 was created: a membership does not need the row of its space to exist.
    EXPECT_TRUE(s.store.addMember("sp1", "user", "u1"));
    EXPECT_TRUE(s.store.addMember("sp1", "bot", "b1"));
    // The person u1 loses the membership but keeps the account, as u1 is still among the users in
    // the final list.
    EXPECT_TRUE(s.store.deleteBot("u1")) << "no bot of that id, yet its memberships go";
    EXPECT_TRUE(s.store.deleteBot("b1"));
    EXPECT_TRUE(s.store.deleteBot("b-none"));
    EXPECT_FALSE(s.store.deleteBot(""));
    EXPECT_EQ(s.sql("SELECT id FROM users ORDER BY id; SELECT COUNT(*) FROM space_members;"
                    "SELECT user_id FROM bots;"),
        "b3\nu1\n0\nb3\n");
}

TEST(QvAgentChatStore, MessagesAreNumberedOncePerChannel)
{
    ClockedStore s;
    std::string error;
    // Posts one message and returns it as the store has filled it in: addMessage() writes the
    // number, the time and, where the caller gave none, the id back into its argument.
    auto post = [&](const std::string& channel, const std::string& text, const std::string& id = "") {
        QvChatMessage message;
        message.channel_id = channel;
        message.id = id;
        message.user_kind = "user";
        message.user_id = "u1";
        message.user_name = "ann";
        message.text = text;
        message.mentions = "[\"b1\"]";
        EXPECT_TRUE(s.store.addMessage(message, error)) << error;
        return message;
    };
    const QvChatMessage first = post("ch1", "one");
    EXPECT_EQ(first.seq, 1);
    EXPECT_EQ(first.id.rfind("m", 0), 0u);
    EXPECT_EQ(first.created_at, 1700000000000);
    post("ch1", "two");
    const QvChatMessage third = post("ch1", "three", "mine");
    EXPECT_EQ(third.id, "mine");
    ASSERT_TRUE(s.store.deleteMessage("ch1", "mine"));
    // The last message had number 3 and is deleted, yet the next one gets 4. Deleting marks the
    // row and keeps it, and its number with it; readers that ask for what came after number 3
    // therefore miss nothing.
    EXPECT_EQ(post("ch1", "four").seq, 4) << "a deleted number is not given out again";
    EXPECT_EQ(post("ch2", "other").seq, 1);

    QvChatMessage twin;
    twin.channel_id = "ch1";
    twin.id = "mine";
    // The deleted message still holds its id, so the id cannot be used a second time in this
    // channel.
    EXPECT_FALSE(s.store.addMessage(twin, error));
    EXPECT_NE(error.find("rc=19"), std::string::npos) << error;
    QvChatMessage early;
    early.channel_id = "ch2";
    // A time that is not positive counts as missing and is replaced by the clock; a positive one
    // such as 42 below is kept, even though it lies far in the past.
    early.created_at = -5;
    ASSERT_TRUE(s.store.addMessage(early, error));
    EXPECT_EQ(early.created_at, 1700000000000);
    // The first call has filled in an id. It has to be cleared before the object is used again, or
    // the second message would clash with the first.
    early.id.clear();
    early.created_at = 42;
    ASSERT_TRUE(s.store.addMessage(early, error));
    EXPECT_EQ(s.sql("SELECT created_at FROM \"msg_ch2\" ORDER BY seq DESC LIMIT 1;"), "42\n");
    for (const char* bad : {"ch.1", "ch 1", ""}) {
        QvChatMessage message;
        message.channel_id = bad;
        EXPECT_FALSE(s.store.addMessage(message, error));
        // An empty id has its own message; the other two are refused because no table name can be
        // made from them. *bad is the first character, which is zero for the empty text.
        EXPECT_EQ(error, *bad ? "消息表建不起来: " + std::string(bad) : std::string("缺少 channelId"));
        EXPECT_TRUE(s.store.listMessages(bad, -1, -1, 10).empty());
        EXPECT_FALSE(s.store.deleteMessage(bad, "mine"));
    }

    QvChatMessage gone;
    ASSERT_TRUE(s.store.findMessage("ch1", "mine", gone));
    // Deleting empties the text and sets a flag. The message can still be found by its id, with
    // its mentions in place, but is left out of the lists.
    EXPECT_TRUE(gone.deleted);
    EXPECT_EQ(gone.text, "");
    EXPECT_EQ(gone.mentions, "[\"b1\"]");
    EXPECT_EQ(gone.channel_id, "ch1");
    // One, two and four: the deleted message is not counted, nor is the twin that was refused.
    EXPECT_EQ(s.store.messageCount("ch1"), 3);
    // In a channel that has a table an unknown id is no failure, while without a table there is
    // nothing the statement could run on.
    EXPECT_TRUE(s.store.deleteMessage("ch1", "unknown"));
    EXPECT_FALSE(s.store.deleteMessage("ch9", "unknown")) << "no table yet";
    EXPECT_EQ(s.store.messageCount("ch9"), 0);
    EXPECT_TRUE(s.store.setMessageTask("ch1", first.id, "t1", "c1"));
    EXPECT_EQ(s.sql("SELECT task_id, ctx_id FROM \"msg_ch1\" WHERE seq=1;"), "t1|c1\n");
    std::vector<long long> seqs;
    // A limit of 0 stands for the default of 50 and does not mean an empty page.
    for (const QvChatMessage& m : s.store.listMessages("ch1", 0, 0, 0))
        seqs.push_back(m.seq);
    EXPECT_EQ(seqs, (std::vector<long long>{1, 2, 4})) << "deleted messages are not listed";

    // The count once read follows every write of the store.
    QvChatMessage more;
    more.channel_id = "ch1";
    ASSERT_TRUE(s.store.addMessage(more, error));
    EXPECT_EQ(s.store.messageCount("ch1"), 4);
    EXPECT_TRUE(s.store.deleteMessage("ch1", more.id));
    // Deleting the same message again succeeds but must not lower the count a second time: 4, then
    // 3, and still 3. The store has to lower it by the rows that were changed and not by the
    // calls.
    EXPECT_TRUE(s.store.deleteMessage("ch1", more.id));
    EXPECT_EQ(s.store.messageCount("ch1"), 3) << "a second delete of one message counts once";
    more.id.clear();
    ASSERT_TRUE(s.store.addMessage(more, error));
    EXPECT_EQ(s.store.messageCount("ch1"), 4);
    // Asks the table itself, so that a count kept in memory cannot drift away from the rows
    // without being noticed.
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM \"msg_ch1\" WHERE deleted=0;"), "4\n");
    EXPECT_TRUE(s.store.deleteChannel("ch1"));
    EXPECT_EQ(s.store.messageCount("ch1"), 0);
    // The message still carries the id of its last insert. That is accepted because the old table
    // went with the channel, and the count has to start again from zero as well.
    ASSERT_TRUE(s.store.addMessage(more, error));
    EXPECT_EQ(s.store.messageCount("ch1"), 1) << "a channel made again starts from its new table";
}

TEST(QvAgentChatStore, MessagePagesTakeTheirShapeFromAfterAndBefore)
{
    ClockedStore s;
    std::string error;
    // The table has to exist before rows are put into it from outside the store.
    ASSERT_TRUE(s.store.ensureMessageTable("ch1"));
    // One transaction for all 600 rows; without it each insert would be its own, with its own
    // write to the disk.
    std::string batch = "BEGIN;";
    for (int i = 1; i <= 600; ++i)
        batch += "INSERT INTO \"msg_ch1\"(id, seq, user_kind, user_id, user_name, text) VALUES('m" + std::to_string(i)
            + "', " + std::to_string(i) + ", 'user', 'u1', 'ann', 't');";
    s.sql(batch + "COMMIT;");
    // The arguments of one listMessages() call, then the number of messages expected and the
    // number of the first one.
    struct Case
    {
        long long after;
        long long before;
        int limit;
        size_t count;
        long long firstSeq;
    };
    // An after of -1 asks for the newest page, ending before the given number: before 120 with
    // limit 20 gives 100 to 119, and before 0 sets no end, so 50 messages begin at 551. An after
    // of 0 or more reads onward from there and ignores before, as {0, 5, 10} shows by returning 1
    // to 10.
    const Case cases[] = {
        {-1, -1, 50, 50, 551},
        {-1, 0, 50, 50, 551},
        {-1, 120, 20, 20, 100},
        {0, 5, 10, 10, 1},
        {0, 0, 0, 50, 1},
        {0, 0, -1, 50, 1},
        {590, 0, 2000, 10, 591},
        {0, 0, 2000, 500, 1},
        {-1, 3, 10, 2, 1},
    };
    for (const Case& c : cases) {
        // Limits of 0 and below become 50, and 2000 is cut to 500, unlike the invite list, where a
        // limit that is too large falls back to 50.
        const auto page = s.store.listMessages("ch1", c.after, c.before, c.limit);
        ASSERT_EQ(page.size(), c.count) << c.after << " " << c.before << " " << c.limit;
        EXPECT_EQ(page.front().seq, c.firstSeq) << c.after << " " << c.before << " " << c.limit;
        // The numbers have no gaps, so the last one follows from the first: 551 + 50 - 1 = 600.
        // This holds for the newest page too, which has to be turned round after being picked from
        // the end.
        EXPECT_EQ(page.back().seq, c.firstSeq + static_cast<long long>(c.count) - 1) << "oldest first";
    }
}

TEST(QvAgentChatStore, ChannelStatesEpochsAndDeletingAChannel)
{
    ClockedStore s;
    // This call updates a state that exists. A caller has to store the state first with
    // upsertChannelState(), or the number is lost.
    EXPECT_FALSE(s.store.setChannelLastSeq("ch1", "b1", 5)) << "no row is made";
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM channel_meta;"), "0\n");
    QvChatChannelState state;
    state.channel_id = "ch1";
    state.user_id = "b1";
    state.task_id = "t1";
    state.ctx_id = "chat-ch1-b1-e1";
    ASSERT_TRUE(s.store.upsertChannelState(state));
    // The same channel and user again, so the second call has to change the row and not add one.
    state.current_epoch = 2;
    state.task_id = "t2";
    state.updated_at = 7;
    ASSERT_TRUE(s.store.upsertChannelState(state));
    s.now += 10;
    EXPECT_TRUE(s.store.setChannelLastSeq("ch1", "b1", 9));
    QvChatChannelState read;
    ASSERT_TRUE(s.store.getChannelState("ch1", "b1", read));
    EXPECT_EQ(read.current_epoch, 2);
    EXPECT_EQ(read.task_id, "t2");
    EXPECT_EQ(read.ctx_id, "chat-ch1-b1-e1");
    // The last number and the time of change come from setChannelLastSeq(), which leaves the
    // epoch, the task and the context as they were.
    EXPECT_EQ(read.last_msg_seq, 9);
    EXPECT_EQ(read.updated_at, 1700000000010);
    EXPECT_FALSE(s.store.getChannelState("ch1", "b2", read));
    // A second state, handed in with the old change time of 7, while that of ch1 was just set to
    // 1700000000010; this decides the order of the list.
    state.channel_id = "ch2";
    ASSERT_TRUE(s.store.upsertChannelState(state));
    const auto states = s.store.listChannelStates();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].channel_id, "ch1") << "most recently updated first";

    QvChatEpoch epoch;
    epoch.channel_id = "ch1";
    epoch.user_id = "b1";
    epoch.task_id = "t1";
    epoch.ctx_id = "chat-ch1-b1-e1";
    epoch.reason = "init";
    ASSERT_TRUE(s.store.appendEpoch(epoch));
    s.now += 10;
    // Still the same epoch, so the second append replaces the task and the end number of the
    // first. A caller that repeats the step does not pile up rows.
    epoch.task_id = "t1b";
    epoch.seq_to = 8;
    ASSERT_TRUE(s.store.appendEpoch(epoch));
    epoch.epoch = 2;
    epoch.reason = "manual";
    ASSERT_TRUE(s.store.appendEpoch(epoch));
    epoch.ctx_id.clear();
    epoch.epoch = 3;
    // An epoch without a context id is refused, so the list below has two entries and not three.
    EXPECT_FALSE(s.store.appendEpoch(epoch));
    const auto epochs = s.store.listEpochs("ch1", "b1");
    ASSERT_EQ(epochs.size(), 2u);
    // The newest epoch comes first, and the repeated one is second with the values of its second
    // call.
    EXPECT_EQ(epochs[0].epoch, 2);
    EXPECT_EQ(epochs[1].task_id, "t1b");
    EXPECT_EQ(epochs[1].seq_to, 8);
    EXPECT_EQ(epochs[1].created_at, 1700000000010) << "the first created_at stays";

    std::string error;
    QvChatBot bot;
    bot.user_id = "b1";
    bot.name = "helper";
    ASSERT_TRUE(s.store.createBot(bot, error));
    EXPECT_TRUE(s.store.deleteBot("b1"));
    // Two states, for ch1 and ch2, and two epochs of ch1 are left after the bot is gone.
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM channel_meta; SELECT COUNT(*) FROM channel_epochs;"), "2\n2\n")
        << "a bot's states outlive it";
    const std::string channel = s.store.createChannel("sp1", "x", "topic", "");
    QvChatMessage message;
    message.channel_id = channel;
    ASSERT_TRUE(s.store.addMessage(message, error));
    state.channel_id = channel;
    epoch.channel_id = channel;
    // Has to be filled again, as it was emptied above for the refused call.
    epoch.ctx_id = "c";
    ASSERT_TRUE(s.store.upsertChannelState(state));
    ASSERT_TRUE(s.store.appendEpoch(epoch));
    EXPECT_TRUE(s.store.deleteChannel(channel));
    // The last count searches the database's own list of objects for the channel's id, so it
    // covers the message table and its indexes together.
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM channels; SELECT COUNT(*) FROM channel_meta WHERE channel_id='" + channel
                  + "'; SELECT COUNT(*) FROM channel_epochs WHERE channel_id='" + channel
                  + "'; SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%" + channel + "%';"),
        "0\n0\n0\n0\n");
}

TEST(QvAgentChatStore, TheWriteAheadLogStaysBoundedAcrossManyMessagesAndIsEmptiedAtTheEnd)
{
    ClockedStore s;
    // SQLite keeps the write-ahead log beside the database under this name.
    const std::string wal = s.store.databasePath() + "-wal";
    std::string error;
    // 20,000 messages of 1 KiB, read back as the pages do, with a checkpoint at every
    // maintenance tick's worth of them.
    uintmax_t largest = 0;
    for (int k = 0; k < 20000; ++k) {
        QvChatMessage message;
        // Four channels take turns, so the writes are spread over several tables.
        message.channel_id = "ch" + std::to_string(k % 4);
        message.user_kind = "user";
        message.user_id = "u1";
        message.user_name = "ann";
        message.text = std::to_string(k) + std::string(1024, char('a' + k % 26));
        ASSERT_TRUE(s.store.addMessage(message, error)) << error;
        // Reading between the writes matters here, because a read that stayed open would keep a
        // checkpoint from cutting the log back.
        if (k % 50 == 0) {
            EXPECT_FALSE(s.store.listMessages(message.channel_id, 0, 0, 20).empty());
        }
        // Runs after 1000, 2000 and so on up to 20000 messages. The size is taken right after the
        // checkpoint, so it shows what the checkpoint leaves and not the peak in between.
        if (k % 1000 == 999) {
            EXPECT_TRUE(s.store.checkpoint());
            largest = std::max(largest, std::filesystem::file_size(wal));
        }
    }
    // The texts alone come to about 19.5 MiB, so a log that just grew would pass the 16 MiB
    // allowed here.
    EXPECT_LT(largest, uintmax_t(16) << 20) << "the log is cut back, not grown with every message";
    s.store.close();
    // SQLite removes the log when the last connection closes in good order; a file left behind
    // with no content is accepted too.
    EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
}

TEST(QvAgentChatStore, AThousandMembersComeWithTheirUserRowsInJoiningOrder)
{
    ClockedStore s;
    const std::string space = s.store.createSpace("big", "u0");
    // 998 people with a user row, one without, and a bot whose id is also a user's; the later
    // ids joined earlier.
    for (int i = 0; i < 1000; ++i) {
        const std::string id = "u" + std::to_string(i);
        // User 500 becomes a member without having an account, which the result has to report and
        // not leave out.
        if (i != 500) {
            QvChatUser user;
            user.id = id;
            user.name = "name" + std::to_string(i);
            user.role = i % 2 ? "member" : "admin";
            std::string error;
            ASSERT_TRUE(s.store.createUser(user, "s", "h", error)) << error;
        }
        // The joining time runs against the numbers: 2000 for u0 down to 1001 for u999. An order
        // by id or by insertion would therefore be noticed.
        s.now = 2000 - i;
        ASSERT_TRUE(s.store.addMember(space, i == 999 ? "bot" : "user", id));
    }
    const std::vector<QvChatSpaceMember> members = s.store.spaceMembersWithUsers(space);
    ASSERT_EQ(members.size(), 1000u);
    EXPECT_EQ(members[0].userId, "u999") << "the latest id joined first";
    EXPECT_EQ(members[0].kind, "bot");
    // A user row with the id u999 exists, but the member is a bot, so the row must not be attached
    // to it.
    EXPECT_FALSE(members[0].known) << "a bot member has no person's row";
    for (size_t at = 1; at < members.size(); ++at) {
        // Position 1 holds user 998 and position 999 holds user 0.
        const int i = 999 - int(at);
        SCOPED_TRACE(members[at].userId);
        ASSERT_EQ(members[at].userId, "u" + std::to_string(i));
        // A member without an account is listed with known set to false; name and role are then
        // not looked at.
        EXPECT_EQ(members[at].known, i != 500);
        if (i != 500) {
            EXPECT_EQ(members[at].user.name, "name" + std::to_string(i));
            EXPECT_EQ(members[at].user.role, i % 2 ? "member" : "admin");
        }
    }
    // The plain list has to name the same members in the same order, so that the two calls can
    // stand in for each other.
    const auto plain = s.store.spaceMembers(space);
    ASSERT_EQ(plain.size(), members.size());
    for (size_t at = 0; at < plain.size(); ++at)
        EXPECT_EQ(plain[at], std::make_pair(members[at].kind, members[at].userId));
    EXPECT_TRUE(s.store.spaceMembersWithUsers("").empty());
}

TEST(QvAgentChatStore, TheBotsOfASpaceAreItsBotMembersOnRecord)
{
    ClockedStore s;
    const std::string space = s.store.createSpace("team", "u0");
    const std::string other = s.store.createSpace("other", "u0");
    for (const char* id : {"b1", "b2", "b3"}) {
        QvChatBot bot;
        bot.user_id = id;
        bot.agent_id = "agent";
        bot.name = std::string("name ") + id;
        // The second bot is disabled, to show that the list does not filter by that.
        bot.enabled = std::string(id) != "b2";
        std::string error;
        ASSERT_TRUE(s.store.createBot(bot, error)) << error;
    }
    // A bot of another space, a person whose id is a bot's, and a bot member without its row.
    for (const auto& [in, kind, id] :
        std::vector<std::tuple<std::string, std::string, std::string>>{{space, "bot", "b1"}, {space, "bot", "b2"},
            {space, "bot", "gone"}, {other, "bot", "b3"}, {other, "user", "b1"}})
        ASSERT_TRUE(s.store.addMember(in, kind, id));
    // Turns each bot into one line with its id, state and name. The lines are sorted, so the test
    // makes no demand on the order in which spaceBots() returns them.
    const auto ids = [&](const std::string& of) {
        std::vector<std::string> out;
        for (const QvChatBot& bot : s.store.spaceBots(of))
            out.push_back(bot.user_id + (bot.enabled ? "" : " (disabled)") + " " + bot.name);
        std::sort(out.begin(), out.end());
        return out;
    };
    // The member "gone" has no row in bots and is left out, while the disabled bot is listed with
    // its state.
    EXPECT_EQ(ids(space), (std::vector<std::string>{"b1 name b1", "b2 (disabled) name b2"}));
    // In this space b1 is a member of kind user. Though a bot with that id exists, it does not
    // count as a bot here.
    EXPECT_EQ(ids(other), (std::vector<std::string>{"b3 name b3"}));
    EXPECT_TRUE(s.store.spaceBots("").empty());
}
