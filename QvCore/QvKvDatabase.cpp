/*
 * Keeps typed values as blobs in one SQLite table and rebuilds them through a registry of
 * creators. set() writes the type id and then what the value saves; get() reads the id, has
 * QvKvDataManager make an object of that type and lets it load the rest. A type must therefore be
 * registered before its rows can be read. Row access goes through KeyStatement, which ties each
 * prepared statement to a scope.
 */
#include "QvCore/QvKvDatabase.h"

#include "QvCore/QvByteArray.h"
#include "QvCore/QvDataStream.h"
#include "QvCore/QvDebug.h"

#include <sqlite3.h>

namespace {

const char* const CreateStatement = "CREATE TABLE IF NOT EXISTS kv (  key  TEXT PRIMARY KEY,  data BLOB NOT NULL);";

// One prepared statement with the key bound as parameter 1, finalised when it goes.
class KeyStatement
{
public:
    // With a null database or a failed prepare m_stmt stays null and step() returns SQLITE_ERROR,
    // so contains() and remove() return false on a closed store.
    KeyStatement(sqlite3* db, const char* sql, const std::string& key)
    {
        if (db && sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(m_stmt);
            m_stmt = nullptr;
        }
        // SQLITE_TRANSIENT makes SQLite copy the key, so the string need not outlive this call.
        if (m_stmt)
            sqlite3_bind_text(m_stmt, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
    }
    ~KeyStatement() { sqlite3_finalize(m_stmt); }
    KeyStatement(const KeyStatement&) = delete;
    KeyStatement& operator=(const KeyStatement&) = delete;

    sqlite3_stmt* get() const { return m_stmt; }
    int step() const { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

} // namespace

QvKvDataManager& QvKvDataManager::instance()
{
    static QvKvDataManager manager;
    return manager;
}

bool QvKvDataManager::registerType(int typeId, Creator creator)
{
    if (!creator)
        return false;
    return m_creators.emplace(typeId, creator).second;
}

bool QvKvDataManager::isRegistered(int typeId) const { return m_creators.count(typeId) != 0; }

std::shared_ptr<QvKvAbstractData> QvKvDataManager::createData(int typeId) const
{
    auto it = m_creators.find(typeId);
    return it == m_creators.end() ? nullptr : it->second();
}

QvKvDatabase::QvKvDatabase() = default;

QvKvDatabase::~QvKvDatabase() { close(); }

bool QvKvDatabase::open(const std::string& path)
{
    // The previous database is closed first, even if the new path then turns out empty or cannot
    // be opened.
    close();
    if (path.empty())
        return false;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        qvDebug() << "[QvKvDatabase] open failed:" << path << (db ? sqlite3_errmsg(db) : "");
        // SQLite can hand out a handle even when opening fails, and it has to be released; closing
        // a null one does nothing.
        sqlite3_close_v2(db);
        return false;
    }
    m_db = db;
    // Wait up to 3 seconds for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(m_db, 3000);
    return createTable();
}

// The data lives only as long as this connection: close() discards it.
bool QvKvDatabase::openInMemory() { return open(":memory:"); }

void QvKvDatabase::close()
{
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

bool QvKvDatabase::createTable()
{
    if (!m_db)
        return false;
    char* message = nullptr;
    if (sqlite3_exec(m_db, CreateStatement, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    qvDebug() << "[QvKvDatabase] create table failed:" << (message ? message : "");
    sqlite3_free(message);
    return false;
}

bool QvKvDatabase::set(const std::string& key, std::shared_ptr<QvKvAbstractData> value)
{
    if (!m_db)
        return false;
    if (!value)
        return remove(key);
    QvByteArray bytes;
    QvDataStream out(&bytes, Qv::WriteOnly);
    // The id goes first because get() needs it to choose the object that reads the rest.
    out << value->dataType();
    value->save(out);
    // Checked before any SQL runs, so a value that fails to save leaves the stored row as it was.
    if (out.hasError())
        return false;
    KeyStatement stmt(m_db, "INSERT OR REPLACE INTO kv(key,data) VALUES(?,?)", key);
    if (!stmt.get())
        return false;
    sqlite3_bind_blob(stmt.get(), 2, bytes.constData(), bytes.size(), SQLITE_TRANSIENT);
    return stmt.step() == SQLITE_DONE;
}

std::shared_ptr<QvKvAbstractData> QvKvDatabase::get(const std::string& key)
{
    KeyStatement stmt(m_db, "SELECT data FROM kv WHERE key=?", key);
    if (stmt.step() != SQLITE_ROW)
        return nullptr;
    // SQLite owns this memory and keeps it only until the statement is stepped again or finalised,
    // so stmt has to live while the bytes are taken.
    const void* blob = sqlite3_column_blob(stmt.get(), 0);
    const int size = sqlite3_column_bytes(stmt.get(), 0);
    if (!blob || size <= 0)
        return nullptr;
    const QvByteArray bytes(static_cast<const char*>(blob), size);
    QvDataStream in(&bytes);
    int typeId = 0;
    in >> typeId;
    if (in.hasError())
        return nullptr;
    std::shared_ptr<QvKvAbstractData> value = QvKvDataManager::instance().createData(typeId);
    if (!value)
        return nullptr;
    // Every length the value reads is checked against the bytes left: a damaged row fails here.
    value->load(in);
    return in.hasError() ? nullptr : value;
}

bool QvKvDatabase::contains(const std::string& key) const
{
    KeyStatement stmt(m_db, "SELECT 1 FROM kv WHERE key=? LIMIT 1", key);
    return stmt.step() == SQLITE_ROW;
}

bool QvKvDatabase::remove(const std::string& key)
{
    KeyStatement stmt(m_db, "DELETE FROM kv WHERE key=?", key);
    // A DELETE that matches no row also ends in SQLITE_DONE, so removing an absent key returns
    // true.
    return stmt.step() == SQLITE_DONE;
}
