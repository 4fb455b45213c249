/*
 * Keeps compiled statements by their SQL text so that repeated queries skip compiling. take()
 * marks an entry as taken or compiles a statement, and give() makes it idle again or finalizes it.
 * After close(), entries still taken stay in the map until give() finds and finalizes them. One
 * mutex guards the map, the use counter and the connection pointer.
 */
#include "QvCore/QvSqlStatementCache.h"

#include <sqlite3.h>

namespace {

sqlite3_stmt* compile(sqlite3* db, const std::string& sql, unsigned flags, int& rc)
{
    sqlite3_stmt* stmt = nullptr;
    // The size counts the terminating zero, which spares SQLite a copy of the text.
    rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()) + 1, flags, &stmt, nullptr);
    if (rc == SQLITE_OK)
        return stmt;
    sqlite3_finalize(stmt);
    return nullptr;
}

} // namespace

QvSqlStatementCache::~QvSqlStatementCache() { close(); }

sqlite3_stmt* QvSqlStatementCache::take(const std::string& sql, int& rc)
{
    QvMutexLocker locker(&m_mutex);
    if (!m_db) {
        rc = SQLITE_MISUSE;
        return nullptr;
    }
    const auto it = m_entries.find(std::string_view(sql));
    if (it != m_entries.end() && !it->second.taken) {
        it->second.taken = true;
        it->second.lastUse = ++m_uses;
        rc = SQLITE_OK;
        return it->second.stmt;
    }
    // With the text already taken, or all 128 entries in use, the statement stays outside the map
    // and give() finalizes it.
    if (it != m_entries.end() || !makeRoom())
        return compile(m_db, sql, 0, rc);
    // For "SELECT 1; SELECT 2" SQLite compiles and remembers only "SELECT 1;", so that statement
    // is not kept.
    sqlite3_stmt* stmt = compile(m_db, sql, SQLITE_PREPARE_PERSISTENT, rc);
    // Only a statement that is the whole text is found again by the text SQLite keeps of it.
    if (stmt && sqlite3_sql(stmt) == std::string_view(sql))
        m_entries.emplace(sql, Entry{stmt, true, ++m_uses});
    return stmt;
}

void QvSqlStatementCache::give(sqlite3_stmt* stmt)
{
    if (!stmt)
        return;
    // The text SQLite keeps is the one it was compiled from, the key of its entry.
    const char* sql = sqlite3_sql(stmt);
    QvMutexLocker locker(&m_mutex);
    const auto it = sql ? m_entries.find(std::string_view(sql)) : m_entries.end();
    // A second statement of the same text finds the first one's entry, so the pointers must be
    // compared too.
    if (it == m_entries.end() || it->second.stmt != stmt) {
        sqlite3_finalize(stmt);
        return;
    }
    if (!m_db) {
        sqlite3_finalize(stmt);
        m_entries.erase(it);
        return;
    }
    // A reset repeats the error of the last step; that was reported then, so the result is
    // dropped.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    it->second.taken = false;
}

void QvSqlStatementCache::close()
{
    QvMutexLocker locker(&m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->second.taken) {
            ++it;
            continue;
        }
        sqlite3_finalize(it->second.stmt);
        it = m_entries.erase(it);
    }
    m_db = nullptr;
}

// The caller must hold m_mutex. m_uses grows with each use of a kept statement, so the smallest
// lastUse marks the idle one unused for longest.
bool QvSqlStatementCache::makeRoom()
{
    if (m_entries.size() < kCapacity)
        return true;
    auto oldest = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        if (!it->second.taken && (oldest == m_entries.end() || it->second.lastUse < oldest->second.lastUse))
            oldest = it;
    if (oldest == m_entries.end())
        return false;
    sqlite3_finalize(oldest->second.stmt);
    m_entries.erase(oldest);
    return true;
}
