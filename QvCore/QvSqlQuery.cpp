/*
 * Runs one statement borrowed from the connection's cache: prepare() takes it, bind() and step()
 * work on it, and finalize() gives it back. The query shares ownership of the cache, so it can
 * return its statement after the database object is gone. Without a statement, binds fail and
 * column reads yield zero, empty or null.
 */
#include "QvCore/QvSqlQuery.h"

#include "QvCore/QvSqlDatabase.h"
#include "QvCore/QvSqlStatementCache.h"

#include <sqlite3.h>

QvSqlQuery::~QvSqlQuery() { finalize(); }

bool QvSqlQuery::prepare(const QvSqlDatabase& db, const std::string& sql)
{
    // Giving the old statement back first lets the cache hand the same one out again when the text
    // is unchanged.
    finalize();
    if (!db.handle() || !db.statements()) {
        m_error = "prepare on a closed database";
        return false;
    }
    int rc = SQLITE_OK;
    sqlite3_stmt* stmt = db.statements()->take(sql, rc);
    // The test is on rc and not on the pointer: a text that is empty or only a comment compiles to
    // a null statement with SQLITE_OK, so isPrepared() stays false after a successful prepare.
    if (rc != SQLITE_OK) {
        m_error = std::string("prepare failed: ") + sqlite3_errmsg(db.handle());
        return false;
    }
    m_stmt = stmt;
    m_cache = db.statements();
    m_done = false;
    m_error.clear();
    return true;
}

// SQLite refuses a bind on a statement that has been stepped and not reset, so call reset() before
// binding new values. Bindings survive reset().
bool QvSqlQuery::bind(int index, int value) { return m_stmt && sqlite3_bind_int(m_stmt, index, value) == SQLITE_OK; }

bool QvSqlQuery::bind(int index, int64_t value)
{
    return m_stmt && sqlite3_bind_int64(m_stmt, index, value) == SQLITE_OK;
}

bool QvSqlQuery::bind(int index, double value)
{
    return m_stmt && sqlite3_bind_double(m_stmt, index, value) == SQLITE_OK;
}

bool QvSqlQuery::bind(int index, const std::string& text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller's string
    // may go at once.
    return m_stmt
        && sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool QvSqlQuery::bind(int index, const void* data, int size)
{
    return m_stmt && sqlite3_bind_blob(m_stmt, index, data, size, SQLITE_TRANSIENT) == SQLITE_OK;
}

bool QvSqlQuery::bindNull(int index) { return m_stmt && sqlite3_bind_null(m_stmt, index) == SQLITE_OK; }

bool QvSqlQuery::step()
{
    if (!m_stmt) {
        m_error = "step on an unprepared query";
        return false;
    }
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) {
        m_done = false;
        return true;
    }
    // Both the end and a failure return false; m_done tells them apart.
    m_done = rc == SQLITE_DONE;
    if (!m_done)
        m_error = qvSqlFailureText(rc, "step failed (rc=" + std::to_string(rc) + ")");
    return false;
}

void QvSqlQuery::reset()
{
    if (m_stmt)
        sqlite3_reset(m_stmt);
    m_done = false;
}

void QvSqlQuery::clearBindings()
{
    if (m_stmt)
        sqlite3_clear_bindings(m_stmt);
}

void QvSqlQuery::finalize()
{
    // The statement goes back before the reference is dropped, since this query may hold the last
    // one.
    if (m_cache)
        m_cache->give(m_stmt);
    m_cache.reset();
    m_stmt = nullptr;
    m_done = false;
}

int QvSqlQuery::columnCount() const { return m_stmt ? sqlite3_column_count(m_stmt) : 0; }

int QvSqlQuery::columnInt(int col) const { return m_stmt ? sqlite3_column_int(m_stmt, col) : 0; }

int64_t QvSqlQuery::columnInt64(int col) const { return m_stmt ? sqlite3_column_int64(m_stmt, col) : 0; }

double QvSqlQuery::columnDouble(int col) const { return m_stmt ? sqlite3_column_double(m_stmt, col) : 0.0; }

std::string QvSqlQuery::columnText(int col) const
{
    if (!m_stmt)
        return {};
    const unsigned char* text = sqlite3_column_text(m_stmt, col);
    // The size is read after the text because sqlite3_column_text may convert the value: integer
    // 42 becomes "42" with size 2.
    int size = sqlite3_column_bytes(m_stmt, col);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)) : std::string();
}

bool QvSqlQuery::columnIsNull(int col) const { return !m_stmt || sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }

const void* QvSqlQuery::columnBlob(int col, int* size) const
{
    // The pointer belongs to SQLite and lasts only until the next step, reset, finalize or type
    // conversion of the column. A zero-length blob also gives null.
    const void* blob = m_stmt ? sqlite3_column_blob(m_stmt, col) : nullptr;
    if (size)
        *size = m_stmt ? sqlite3_column_bytes(m_stmt, col) : 0;
    return blob;
}
