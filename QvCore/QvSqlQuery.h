#pragma once

// One prepared SQLite statement. It holds no reference to the QvSqlDatabase object, only
// SQLite's statement and the connection's statement cache, so either may be destroyed first.
// The statement comes from that cache and goes back to it, reset, when the query is finalized.

#include <cstdint>
#include <memory>
#include <string>

class QvSqlDatabase;
class QvSqlStatementCache;
struct sqlite3_stmt;

class QvSqlQuery
{
public:
    QvSqlQuery() = default;
    ~QvSqlQuery();
    QvSqlQuery(const QvSqlQuery&) = delete;
    QvSqlQuery& operator=(const QvSqlQuery&) = delete;

    bool prepare(const QvSqlDatabase& db, const std::string& sql);

    // Parameters count from 1.
    bool bind(int index, int value);
    bool bind(int index, int64_t value);
    bool bind(int index, double value);
    bool bind(int index, const std::string& text);
    bool bind(int index, const char* text) { return bind(index, std::string(text)); }
    bool bind(int index, const void* data, int size);
    bool bindNull(int index);

    // True with a row; false at the end (isDone) or on failure (errorString).
    bool step();
    void reset();
    void clearBindings();
    void finalize();

    // Columns count from 0.
    int columnCount() const;
    int columnInt(int col) const;
    int64_t columnInt64(int col) const;
    double columnDouble(int col) const;
    std::string columnText(int col) const;
    bool columnIsNull(int col) const;
    const void* columnBlob(int col, int* size) const;

    void setError(const std::string& text) { m_error = text; }
    const std::string& errorString() const { return m_error; }

    bool isPrepared() const { return m_stmt != nullptr; }
    bool isDone() const { return m_done; }

private:
    sqlite3_stmt* m_stmt = nullptr;
    std::shared_ptr<QvSqlStatementCache> m_cache;
    bool m_done = false;
    std::string m_error;
};
