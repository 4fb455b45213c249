#pragma once

// The compiled statements of one SQLite connection, kept for their next use: compiling costs
// more than running most of the statements a store runs. A statement is taken by one query at a
// time; a text already taken is compiled once more for the second taker and finalized after it.
// A kept statement compiles again at its step when the schema changed, so a statement of a
// table dropped since fails at its step, not when it is taken.

#include "QvCore/QvMutex.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

class QvSqlStatementCache
{
public:
    explicit QvSqlStatementCache(sqlite3* db) : m_db(db) {}
    ~QvSqlStatementCache();
    QvSqlStatementCache(const QvSqlStatementCache&) = delete;
    QvSqlStatementCache& operator=(const QvSqlStatementCache&) = delete;

    // The statement of the text, ready to bind; null with SQLite's result code in `rc`.
    sqlite3_stmt* take(const std::string& sql, int& rc);
    // A taken statement back, reset and without bindings; finalized when it is not the kept one
    // of its text or the connection has ended.
    void give(sqlite3_stmt* stmt);
    // The connection ends: the idle statements are finalized, the taken ones as they come back.
    void close();

    // The most statements kept; past it the least recently used idle one goes.
    static constexpr size_t kCapacity = 128;

private:
    struct Entry
    {
        sqlite3_stmt* stmt = nullptr;
        bool taken = false;
        uint64_t lastUse = 0;
    };
    struct TextHash
    {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    // Room for one more entry; false when every kept statement is taken.
    bool makeRoom();

    QvMutex m_mutex;
    sqlite3* m_db;
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> m_entries;
    uint64_t m_uses = 0;
};
