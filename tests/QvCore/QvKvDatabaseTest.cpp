/*
 * Checks the key-value store by two routes: through its own calls and through the sqlite3 tool run
 * on the same file. Note gives one type id its save and load, so a value passed to set becomes
 * bytes that the tool can dump, and rows the tool inserts come back through get. The suite
 * registers Note before its first test, and the registry test at the end counts on that.
 */
#include "QvCore/QvKvDatabase.h"
#include "QvCore/QvDataStream.h"
#include "tests/QvCore/TestOracle.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int NoteType = 1001;

// The stream holds no field names, so save and load must handle text and count in the same order.
struct Note : QvKvAbstractData
{
    std::string text;
    int count = 0;

    int dataType() const override { return NoteType; }
    void save(QvDataStream& s) const override { s << text << count; }
    void load(QvDataStream& s) override { s >> text >> count; }
};

std::shared_ptr<Note> note(const std::string& text, int count)
{
    auto n = std::make_shared<Note>();
    n->text = text;
    n->count = count;
    return n;
}

class QvKvDatabaseTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { QvKvDataManager::instance().registerType<Note>(); }

    // The sqlite3 command-line tool on the store's file.
    std::string sql(const std::string& statement) const
    {
        return QvTestOracle::run(
            "sqlite3 " + QvTestOracle::shellQuote(m_dir.file("kv.db")) + " " + QvTestOracle::shellQuote(statement));
    }

    QvTestTempDir m_dir;
};

} // namespace

TEST_F(QvKvDatabaseTest, StoresTheTypeIdAndTheValueBytesThatTheSqliteToolReads)
{
    QvKvDatabase db;
    ASSERT_TRUE(db.open(m_dir.file("kv.db")));
    ASSERT_TRUE(db.set("a", note("hi", 7)));
    // The text is one character of three UTF-8 bytes. Its stored length is 3, so bytes are
    // counted, not characters.
    ASSERT_TRUE(db.set("b", note("\xE4\xB8\xAD", -1)));
    ASSERT_TRUE(db.set("a", note("replaced", 2)));
    EXPECT_TRUE(db.contains("a"));
    auto value = std::dynamic_pointer_cast<Note>(db.get("a"));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->text, "replaced");
    EXPECT_EQ(value->count, 2);
    // The tool reads the file after the store has closed it, so the check sees what reached the
    // disk.
    db.close();

    EXPECT_EQ(sql(".schema kv"), "CREATE TABLE kv (  key  TEXT PRIMARY KEY,  data BLOB NOT NULL);");
    // type id 1001, string length 8, "replaced", 2: all little-endian.
    EXPECT_EQ(sql("SELECT key, hex(data) FROM kv ORDER BY key"),
        "a|E9030000080000007265706C6163656402000000\nb|E903000003000000E4B8ADFFFFFFFF");
}

TEST_F(QvKvDatabaseTest, RowsThatDoNotLoadReadAsNullAndStayStored)
{
    {
        // This first opening creates the table, and the block ends the store's life before the
        // tool inserts its rows.
        QvKvDatabase db;
        ASSERT_TRUE(db.open(m_dir.file("kv.db")));
    }
    // Rows another writer left: an unregistered type, a string length far beyond the bytes left,
    // a value cut short, a bare type id cut short, an empty blob.
    const std::pair<std::string, std::string> rows[] = {
        {"unknown", "X'39300000'"},
        {"huge", "X'E9030000FFFFFF7F41'"},
        {"negative", "X'E9030000FFFFFFFF'"},
        {"short", "X'E90300000200000068'"},
        {"noint", "X'E90300000200000068690100'"},
        {"stub", "X'E903'"},
        {"empty", "X''"},
    };
    // short announces 2 bytes and has only 68. noint has its whole text, 6869, but one of the four
    // bytes of count.
    for (const auto& [key, blob] : rows)
        sql("INSERT INTO kv(key, data) VALUES('" + key + "', " + blob + ")");
    QvKvDatabase db;
    ASSERT_TRUE(db.open(m_dir.file("kv.db")));
    for (const auto& [key, blob] : rows) {
        EXPECT_EQ(db.get(key), nullptr) << key;
        EXPECT_TRUE(db.contains(key)) << key;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM kv"), "7");
}

TEST_F(QvKvDatabaseTest, RemovalClosedStoreAndMemoryStore)
{
    QvKvDatabase db;
    EXPECT_FALSE(db.set("k", note("x", 1)));
    EXPECT_EQ(db.get("k"), nullptr);
    EXPECT_FALSE(db.contains("k"));
    EXPECT_FALSE(db.remove("k"));
    EXPECT_FALSE(db.createTable());
    EXPECT_FALSE(db.open(""));
    EXPECT_FALSE(db.set("k", note("x", 1)));
    EXPECT_FALSE(db.open(m_dir.file("missing/dir/kv.db")));
    EXPECT_FALSE(db.set("k", note("x", 1)));

    ASSERT_TRUE(db.openInMemory());
    EXPECT_FALSE(db.contains("k"));
    EXPECT_TRUE(db.set("k", note("x", 1)));
    // Setting null removes the key, and it succeeds even for a key that was never there.
    EXPECT_TRUE(db.set("k", nullptr));
    EXPECT_FALSE(db.contains("k"));
    EXPECT_TRUE(db.set("never", nullptr));
    EXPECT_TRUE(db.remove("never"));
    EXPECT_TRUE(db.set("k", note("x", 1)));
    db.close();
    ASSERT_TRUE(db.openInMemory());
    EXPECT_FALSE(db.contains("k"));
}

TEST_F(QvKvDatabaseTest, RegistryKeepsTheFirstCreatorOfAnId)
{
    QvKvDataManager& registry = QvKvDataManager::instance();
    EXPECT_TRUE(registry.isRegistered(NoteType));
    EXPECT_FALSE(registry.registerType(NoteType, [] { return std::shared_ptr<QvKvAbstractData>(); }));
    EXPECT_FALSE(registry.registerType(4242, nullptr));
    EXPECT_FALSE(registry.isRegistered(4242));
    EXPECT_EQ(registry.createData(4242), nullptr);
    // The refused creator returns null, so a usable object here proves that the first one is still
    // in place.
    EXPECT_EQ(registry.createData(NoteType)->dataType(), NoteType);
}
