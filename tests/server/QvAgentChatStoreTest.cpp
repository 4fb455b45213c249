#include "server/QvAgentChatStore.h"

#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

std::string tables(const std::string& db)
{
    return sqlite(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;");
}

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
    QvTestTempDir dir{"qvchat"};
    int64_t now = 1700000000000;
    QvAgentChatStore store{dir.path()};

    ClockedStore()
    {
        store.setWallClock([this] { return now; });
        opens(store);
    }
    std::string sql(const std::string& text) const { return sqlite(store.databasePath(), text); }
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
    const std::string data = dir.file("a/b");
    QvTestLogSink log;
    QvAgentChatStore store(data);
    EXPECT_FALSE(store.isOpen());
    EXPECT_EQ(store.databasePath(), data + "/chat.db");
    ASSERT_TRUE(opens(store));
    EXPECT_TRUE(store.isOpen());
    EXPECT_TRUE(log.records().empty()) << log.records().front().text;
    EXPECT_EQ(sqlite(store.databasePath(), ".schema"),
        qvTestReadFile(std::string(QV_TEST_FIXTURES) + "/qvcenter/chat.schema"));
    EXPECT_EQ(sqlite(store.databasePath(), "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(store.countUsers(), 0);
}

TEST(QvAgentChatStore, LegacyLayoutDropsChatTablesAndKeepsAccounts)
{
    QvTestTempDir dir("qvchat");
    const std::string db = dir.file("chat.db");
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
    EXPECT_EQ(tables(db),
        "bots\nchannel_epochs\nchannel_meta\nchannels\ninvites\nmsgXother\nmsg_a b\nmsg_a.b\nsessions\nspace_members\n"
        "spaces\nusers\n");
    EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM space_members;"), "0\n");
    EXPECT_EQ(sqlite(db, "SELECT id, name, role, password_salt, password_hash FROM users;"), "u1|ann|admin||\n");
    EXPECT_EQ(sqlite(db, "SELECT id, name, description FROM channels;"), "ch1|general|\n")
        << "the description column is added to an older channels table";
    EXPECT_EQ(sqlite(db, "SELECT name FROM spaces;"), "team\n");
    EXPECT_EQ(store.countUsers(), 1);

    ASSERT_TRUE(store.ensureMessageTable("ch1"));
    EXPECT_NE(tables(db).find("msg_ch1\n"), std::string::npos);
    EXPECT_EQ(sqlite(db, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='msg_ch1' ORDER BY name;"),
        "idx_msg_ch1_task\nidx_msg_ch1_time\nsqlite_autoindex_msg_ch1_1\nsqlite_autoindex_msg_ch1_2\n");
    store.dropMessageTable("ch1");
    EXPECT_EQ(tables(db).find("msg_ch1\n"), std::string::npos);
}

TEST(QvAgentChatStore, LegacyTokenHashColumnIsRebuiltAway)
{
    QvTestTempDir dir("qvchat");
    const std::string db = dir.file("chat.db");
    sqlite(db,
        "CREATE TABLE users (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, token_hash TEXT, "
        "role TEXT NOT NULL DEFAULT 'member', status TEXT NOT NULL DEFAULT 'active', "
        "created_at INTEGER NOT NULL DEFAULT 0, last_login_at INTEGER NOT NULL DEFAULT 0, created_by TEXT);"
        "INSERT INTO users VALUES('u1', 'ann', 'th', 'superadmin', 'disabled', 11, 22, 'u0');");
    {
        QvTestLogSink log;
        QvAgentChatStore store(dir.path());
        ASSERT_TRUE(opens(store));
        EXPECT_TRUE(log.holds("群聊库升级: 已删除 users.token_hash 遗留列"));
    }
    EXPECT_EQ(sqlite(db, "SELECT * FROM users;"), "u1|ann|||superadmin|disabled|11|22|u0\n");
    const std::string schema = sqlite(db, ".schema users");
    EXPECT_EQ(schema.find("token_hash"), std::string::npos) << schema;
    EXPECT_NE(schema.find("password_salt TEXT NOT NULL DEFAULT ''"), std::string::npos) << schema;

    QvTestLogSink again;
    QvAgentChatStore store(dir.path());
    ASSERT_TRUE(opens(store));
    EXPECT_TRUE(again.records().empty());
    EXPECT_EQ(sqlite(db, "SELECT * FROM users;"), "u1|ann|||superadmin|disabled|11|22|u0\n");
}

TEST(QvAgentChatStore, OpenFailureClosesTheStore)
{
    QvTestTempDir dir("qvchat");
    ASSERT_TRUE(dir.save("chat.db", std::string(4096, 'x')));
    QvTestLogSink log;
    QvAgentChatStore store(dir.path());
    std::string error;
    EXPECT_FALSE(store.open(error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(store.isOpen());
    EXPECT_TRUE(log.holds("群聊库初始化失败:")) << "a file that is no database fails at the first statement";
    EXPECT_EQ(store.countUsers(), 0);
    QvChatUser user;
    EXPECT_FALSE(store.createUser(user, "", "", error));
    EXPECT_EQ(error, "群聊库未打开");
    EXPECT_FALSE(store.ensureMessageTable("ch1"));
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
    const std::string row = sqlite(db,
        "SELECT id, name, password_salt, password_hash, role, status, last_login_at, "
        "created_by, created_at > 0 FROM users;");
    EXPECT_EQ(row, "u1|ann|5a|6b|member|active|0||1\n");
    user.id = "u2";
    EXPECT_FALSE(store.createUser(user, "", "", error));
    EXPECT_EQ(error, "用户名已存在: ann");
    EXPECT_EQ(store.countUsers(), 1);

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
    QvChatUser disabled;
    EXPECT_FALSE(store.findSessionUser("live", disabled));
    EXPECT_EQ(disabled.status, "disabled") << "the user is filled in all the same";
}

TEST(QvAgentChatStore, IdsAndMessageTableNames)
{
    QvAgentChatStore store("/nonexistent");
    const std::string first = store.nextId("sp");
    const std::string second = store.nextId("sp");
    EXPECT_EQ(first.rfind("sp", 0), 0u);
    EXPECT_EQ(first.substr(first.size() - 2), "-1");
    EXPECT_EQ(second.substr(second.size() - 2), "-2");
    EXPECT_LE(std::string(qvChatNewId(nullptr)).size(), 63u);
    EXPECT_NE(qvChatNewId("u"), qvChatNewId("u"));
    EXPECT_LE(store.nextId(std::string(100, 'p').c_str()).size(), 63u);

    EXPECT_EQ(store.msgTable("ch1-2_x"), "\"msg_ch1-2_x\"");
    for (const char* bad : {"", "a b", "a.b", "a\"b", "a;b"})
        EXPECT_EQ(store.msgTable(bad), "") << bad;
}

TEST(QvAgentChatStore, UserLookupsAndWrites)
{
    ClockedStore s;
    s.addUser("u1", "Ann");
    ++s.now;
    s.addUser("u2", "bot-1", "");
    QvChatUser user;
    ASSERT_TRUE(s.store.findUser("u1", user));
    EXPECT_EQ(user.name, "Ann");
    EXPECT_EQ(user.createdAt, 1700000000000);
    EXPECT_TRUE(s.store.findUserByName("bot-1", user));
    EXPECT_EQ(user.id, "u2");
    QvChatUser untouched;
    untouched.name = "kept";
    EXPECT_FALSE(s.store.findUserByName("ann", untouched)) << "names match case-sensitively";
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
    EXPECT_FALSE(s.store.setUserRole("u9", "admin")) << "no row changed";
    EXPECT_FALSE(s.store.setUserStatus("u9", "disabled"));
    s.now = 1700000005000;
    EXPECT_TRUE(s.store.touchUserLogin("u1"));
    EXPECT_FALSE(s.store.touchUserLogin("u9"));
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
    EXPECT_EQ(s.sql("SELECT role, status, password_hash FROM users WHERE id='u1';"), "admin|disabled|h2\n");

    s.sql("INSERT INTO sessions VALUES('t9', 'u9', 1, 0);");
    EXPECT_FALSE(s.store.deleteUser("u9"));
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM sessions;"), "0\n") << "the sessions of the id go all the same";
    s.sql("INSERT INTO sessions VALUES('t1', 'u1', 1, 0);");
    EXPECT_TRUE(s.store.deleteUser("u1"));
    EXPECT_EQ(s.sql("SELECT id FROM users; SELECT COUNT(*) FROM sessions;"), "u2\n0\n");
}

TEST(QvAgentChatStore, SessionsExpireAndSlide)
{
    ClockedStore s;
    s.addUser("u1", "ann");
    s.addUser("u2", "bob");
    const int64_t start = s.now;
    ASSERT_TRUE(s.store.createSession("old", "u1", start + 1000));
    ASSERT_TRUE(s.store.createSession("bobs", "u2", 0));
    ASSERT_TRUE(s.store.createSession("new", "u1", start + 1000));
    EXPECT_EQ(s.sql("SELECT token_hash, user_id, created_at, expires_at FROM sessions ORDER BY token_hash;"),
        "bobs|u2|1700000000000|0\nnew|u1|1700000000000|1700000001000\n")
        << "a new session of a user replaces the old one";
    EXPECT_FALSE(s.store.createSession("", "u1", 0));
    EXPECT_FALSE(s.store.createSession("x", "", 0));

    QvChatUser user;
    EXPECT_FALSE(s.store.findSessionUser("old", user));
    s.now = start + 999;
    EXPECT_TRUE(s.store.findSessionUser("new", user));
    EXPECT_EQ(user.name, "ann");
    // Using the session moves its end: it outlives the first expiry.
    EXPECT_TRUE(s.store.renewSession("new", s.now + 1000));
    s.now = start + 1500;
    EXPECT_TRUE(s.store.findSessionUser("new", user));
    EXPECT_EQ(s.store.pruneSessions(), 0);
    s.now = start + 1998;
    EXPECT_TRUE(s.store.findSessionUser("new", user));
    s.now = start + 1999;
    EXPECT_FALSE(s.store.findSessionUser("new", user)) << "the expiry millisecond is no longer valid";
    EXPECT_FALSE(s.store.renewSession("new", s.now + 1000)) << "an ended session is not revived";
    EXPECT_FALSE(s.store.renewSession("bobs", s.now + 1000)) << "a session without expiry keeps none";
    EXPECT_FALSE(s.store.renewSession("", s.now + 1000));
    EXPECT_EQ(s.store.pruneSessions(), 1);
    EXPECT_EQ(s.sql("SELECT token_hash FROM sessions;"), "bobs\n");
    s.now += 1000000000000;
    EXPECT_TRUE(s.store.findSessionUser("bobs", user)) << "expiry 0 never ends";

    EXPECT_TRUE(s.store.deleteSession("nothing"));
    EXPECT_FALSE(s.store.deleteSession(""));
    EXPECT_TRUE(s.store.deleteSession("bobs"));
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM sessions;"), "0\n");
    EXPECT_FALSE(s.store.deleteSessionsOfUser(""));
}

TEST(QvAgentChatStore, InvitesAreRedeemedOnce)
{
    ClockedStore s;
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
    EXPECT_FALSE(s.store.findInvite("CODE1", invite));
    EXPECT_FALSE(s.store.findInvite("", invite));

    s.now += 10;
    EXPECT_TRUE(s.store.consumeInvite("code1", "u1")) << "expiry is the caller's test";
    EXPECT_FALSE(s.store.consumeInvite("code1", "u2")) << "a second registration with the same invite";
    EXPECT_FALSE(s.store.consumeInvite("missing", "u2"));
    EXPECT_FALSE(s.store.consumeInvite("", "u2"));
    ASSERT_TRUE(s.store.findInvite("code1", invite));
    EXPECT_EQ(invite.usedBy, "u1");
    EXPECT_EQ(invite.usedAt, 1700000000010);

    s.sql("INSERT INTO invites(id, code, created_at, used_by) VALUES('invN', 'nullcode', 1, NULL);");
    EXPECT_TRUE(s.store.consumeInvite("nullcode", "u3")) << "a NULL used_by is open";
}

TEST(QvAgentChatStore, InviteListsAreBounded)
{
    ClockedStore s;
    s.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
          "INSERT INTO invites(id, code, created_at) SELECT 'inv' || i, 'c' || i, i FROM n;");
    const std::pair<int, size_t> limits[] = {{0, 50}, {-5, 50}, {500, 50}, {201, 50}, {1, 1}, {100, 100}, {200, 200}};
    for (const auto& [limit, count] : limits)
        EXPECT_EQ(s.store.listInvites(limit).size(), count) << limit;
    const std::vector<QvChatInvite> newest = s.store.listInvites(2);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].code + newest[1].code, "c250c249");
}

TEST(QvAgentChatStore, ClosedStoreAnswersWithFailures)
{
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
    EXPECT_FALSE(store.deleteSession("t"));
    EXPECT_FALSE(store.deleteSessionsOfUser("u1"));
    EXPECT_EQ(store.pruneSessions(), 0);
    EXPECT_EQ(store.createInvite("c", "u1", 0), "");
    EXPECT_FALSE(store.findInvite("c", invite));
    EXPECT_FALSE(store.consumeInvite("c", "u1"));
    EXPECT_TRUE(store.listInvites(10).empty());
}
