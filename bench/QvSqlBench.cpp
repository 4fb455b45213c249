// A store's session lookup (a join by a token hash) through QvSqlQuery, whose statement the
// connection keeps, beside the same lookup compiled for every call with SQLite's own calls.
#include "QvCore/QvSqlDatabase.h"
#include "QvCore/QvSqlQuery.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

namespace {

// Times one join that finds a user by session token hash, prepared through the wrapper in one
// benchmark and compiled and finalized with raw SQLite calls in the other. Both use this same text
// on a store filled before the timed loop, so setup stays out of the figures. Each iteration
// prepares, binds, steps to the single matching row and reads the name.
const char kLookup[] = "SELECT u.id, u.name, u.role, u.status FROM sessions s JOIN users u ON u.id=s.user_id "
                       "WHERE s.token_hash=? AND (s.expires_at=0 OR s.expires_at>?)";

// A WAL file of 1000 users with one session each, removed with the fixture.
class Store
{
public:
    Store()
    {
        char pattern[] = "/tmp/qvsqlbench.XXXXXX";
        m_dir = mkdtemp(pattern) ? pattern : "/tmp";
        db.open(m_dir + "/chat.db");
        db.useWriteAheadLog();
        // One transaction around the 2000 inserts spares a separate commit for each; the matching
        // COMMIT is appended when the text is run.
        std::string sql = "CREATE TABLE users(id TEXT PRIMARY KEY, name TEXT, role TEXT, status TEXT);"
                          "CREATE TABLE sessions(token_hash TEXT PRIMARY KEY, user_id TEXT, expires_at INTEGER);"
                          "BEGIN;";
        for (int i = 0; i < 1000; ++i) {
            const std::string n = std::to_string(i);
            sql += "INSERT INTO users VALUES('u" + n + "', 'name" + n + "', 'member', 'active');"
                + "INSERT INTO sessions VALUES('" + hashOf(i) + "', 'u" + n + "', 0);";
        }
        db.exec(sql + "COMMIT;");
    }
    ~Store()
    {
        db.close();
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    // The 56 equal characters plus eight digits make 64, so hashOf(500) ends in 10000500 and keys
    // differ only near their end.
    static std::string hashOf(int i) { return std::string(56, 'a') + std::to_string(10000000 + i); }

    QvSqlDatabase db;

private:
    std::string m_dir;
};

void BM_SessionLookupKeptStatement(benchmark::State& state)
{
    Store store;
    const std::string token = Store::hashOf(500);
    for (auto _ : state) {
        QvSqlQuery query;
        query.prepare(store.db, kLookup);
        query.bind(1, token);
        // Every row has expires_at 0, so the first half of the OR holds whatever time is bound
        // here.
        query.bind(2, int64_t(1));
        if (!query.step())
            state.SkipWithError("no session");
        benchmark::DoNotOptimize(query.columnText(1));
    }
}
BENCHMARK(BM_SessionLookupKeptStatement);

void BM_SessionLookupCompiledEachTime(benchmark::State& state)
{
    Store store;
    const std::string token = Store::hashOf(500);
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(store.db.handle(), kLookup, -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, token.data(), int(token.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 2, 1);
        if (sqlite3_step(stmt) != SQLITE_ROW)
            state.SkipWithError("no session");
        // Columns count from 0 but parameters from 1, so this is u.name, "name500". The pointer
        // dies with the statement, hence the copy before finalizing.
        const unsigned char* name = sqlite3_column_text(stmt, 1);
        benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(name)));
        sqlite3_finalize(stmt);
    }
}
BENCHMARK(BM_SessionLookupCompiledEachTime);

} // namespace

BENCHMARK_MAIN();
