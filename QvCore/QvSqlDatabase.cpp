/*
 * Owns one SQLite connection and reports failure as a bool plus a text kept in m_error. open()
 * sets up the handle together with a statement cache, queries borrow statements from that cache,
 * and close() ends both, the cache first. m_db is null while the database is closed, and the
 * methods test it before they call SQLite.
 */
#include "QvCore/QvSqlDatabase.h"

#include "QvCore/QvFile.h"
#include "QvCore/QvSqlStatementCache.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A missing database is made empty with mode 0600, which SQLite takes as a new database; an
// existing one and its journals get that mode. False with errno set.
bool makeOwnerOnly(const std::string& path)
{
    // O_EXCL makes the test for an existing file and its creation one step, so a new file is never
    // wider than 0600; EEXIST leads on to the chmod below.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        return ::close(fd) == 0;
    if (errno != EEXIST)
        return false;
    if (::chmod(path.c_str(), 0600) != 0)
        return false;
    // These files exist only at times, so the results are not checked.
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        ::chmod((path + suffix).c_str(), 0600);
    return true;
}

} // namespace

std::string qvSqlFailureText(int rc, const std::string& fallback)
{
    // Extended result codes keep the primary code in their low byte: 266 (SQLITE_IOERR_READ) &
    // 0xff is 10 (SQLITE_IOERR).
    return (rc & 0xff) == SQLITE_FULL ? std::string(qvDiskFullText()) : fallback;
}

QvSqlDatabase::~QvSqlDatabase() { close(); }

bool QvSqlDatabase::open(const std::string& path, bool ownerOnly)
{
    // Closing first means that a failed open leaves the object closed, not on its former database.
    close();
    if (ownerOnly && !makeOwnerOnly(path)) {
        m_error = "open failed: " + path + ": " + std::strerror(errno);
        return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        m_error = "open failed: " + path;
        // SQLite usually hands back a handle even when opening fails; it holds the error text and
        // must still be closed.
        if (db) {
            m_error += std::string(": ") + sqlite3_errmsg(db);
            sqlite3_close_v2(db);
        }
        return false;
    }
    m_db = db;
    m_statements = std::make_shared<QvSqlStatementCache>(db);
    m_path = path;
    m_error.clear();
    return true;
}

bool QvSqlDatabase::openInMemory() { return open(":memory:"); }

void QvSqlDatabase::close()
{
    // Statements still taken keep the connection open until their queries give them back.
    if (m_statements)
        m_statements->close();
    m_statements.reset();
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_path.clear();
}

bool QvSqlDatabase::exec(const std::string& sql)
{
    if (!m_db) {
        m_error = "exec on a closed database";
        return false;
    }
    char* message = nullptr;
    if (const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message); rc != SQLITE_OK) {
        m_error = qvSqlFailureText(rc, message ? message : "exec failed");
        // SQLite allocated the message, so SQLite frees it; null is accepted.
        sqlite3_free(message);
        return false;
    }
    m_error.clear();
    return true;
}

int64_t QvSqlDatabase::lastInsertRowId() const { return m_db ? sqlite3_last_insert_rowid(m_db) : 0; }

int QvSqlDatabase::changes() const { return m_db ? sqlite3_changes(m_db) : 0; }

bool QvSqlDatabase::useWriteAheadLog()
{
    return exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=1000; "
                "PRAGMA journal_size_limit=4194304;");
}

bool QvSqlDatabase::checkpoint(bool truncate)
{
    if (!m_db)
        return false;
    // The null name checkpoints every attached database.
    const int rc = sqlite3_wal_checkpoint_v2(
        m_db, nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) { // busy: readers kept part of it for the next one
        m_error = sqlite3_errmsg(m_db);
        return false;
    }
    return true;
}

void QvSqlDatabase::setBusyTimeout(int ms)
{
    // The timeout belongs to the connection, so it has to be set again after each open.
    if (m_db)
        sqlite3_busy_timeout(m_db, ms);
}

void QvSqlDatabase::setError(const std::string& text)
{
    // SQLite keeps only its latest error, so this must run before another call on the connection
    // replaces it.
    const char* message = m_db ? sqlite3_errmsg(m_db) : nullptr;
    m_error = message && *message ? text + ": " + message : text;
}
