#include "server/QvAgentChatStore.h"

#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Runs SQL on a database through the sqlite3 program; its output.
std::string sqlite(const std::string& db, const std::string& sql)
{
    int status = -1;
    const std::string out = qvTestRun("sqlite3 " + qvTestShellQuote(db) + " " + qvTestShellQuote(sql), &status);
    EXPECT_EQ(status, 0) << sql;
    return out;
}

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
