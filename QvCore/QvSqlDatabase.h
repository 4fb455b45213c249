#pragma once

// One SQLite connection: bool results with the last failure's text kept here.

#include <cstdint>
#include <memory>
#include <string>

class QvSqlStatementCache;
struct sqlite3;

// The text of a failed statement: a clear one where the user can act on it (a full disk), else
// `fallback`.
std::string qvSqlFailureText(int rc, const std::string& fallback);

class QvSqlDatabase
{
public:
    QvSqlDatabase() = default;
    ~QvSqlDatabase();
    QvSqlDatabase(const QvSqlDatabase&) = delete;
    QvSqlDatabase& operator=(const QvSqlDatabase&) = delete;

    // `ownerOnly`: the file and its -wal and -shm files are, or are made, readable by their owner
    // alone (0600); SQLite gives the journals the mode of the database.
    bool open(const std::string& path, bool ownerOnly = false);
    bool openInMemory();
    void close();
    bool isOpen() const { return m_db != nullptr; }

    bool exec(const std::string& sql);
    int64_t lastInsertRowId() const;
    int changes() const;
    void setBusyTimeout(int ms);
    // Write-ahead logging with automatic checkpoints, the log cut back to a few MiB whenever a
    // checkpoint lets it start over.
    bool useWriteAheadLog();
    // Copies the log into the database without waiting for readers (passive), or waits for them
    // and empties the log file (truncate, for the end of the connection); false when it failed.
    bool checkpoint(bool truncate);

    void setError(const std::string& text);
    const std::string& errorString() const { return m_error; }

    sqlite3* handle() const { return m_db; }
    // The connection's compiled statements, which QvSqlQuery takes and gives back; null while closed.
    const std::shared_ptr<QvSqlStatementCache>& statements() const { return m_statements; }
    const std::string& path() const { return m_path; }

private:
    sqlite3* m_db = nullptr;
    std::shared_ptr<QvSqlStatementCache> m_statements;
    std::string m_path;
    std::string m_error;
};
