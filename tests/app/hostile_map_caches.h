// map_cache.db files that are no honest tile cache, for the Atlas tests: each made on a new
// file by a few statements.
#pragma once

#include <sqlite3.h>

#include <QString>

namespace vostrel::testing {

struct HostileMapCache {
    const char* name;
    const char* sql;
    bool not_a_cache;  // logs "... is not a tile cache" once and is left unused
};

inline constexpr HostileMapCache kHostileMapCaches[] = {
    {"endless view",
     "CREATE VIEW tiles AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
     "SELECT 'x' AS source, 0 AS z, 0 AS x, 0 AS y, 0 AS fetched, i AS data FROM n WHERE i < 0",
     true},
    {"index named tiles", "CREATE TABLE t(a); CREATE INDEX tiles ON t(a)", true},
    {"wrong columns", "CREATE TABLE tiles(source TEXT, z INTEGER, x INTEGER, y INTEGER, data BLOB)",
     true},
    // The right columns without a key, and rows enough that every lookup runs until the
    // cache's bound on query steps stops it.
    {"unkeyed rows past the step bound",
     "CREATE TABLE tiles(source TEXT, z INTEGER, x INTEGER, y INTEGER, fetched INTEGER, "
     "data BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 60000) "
     "INSERT INTO tiles SELECT 'x', 30, i, 0, 0, x'00' FROM n",
     false},
};

// Runs sql on a new database file at path; false when SQLite refused.
inline bool write_map_cache(const QString& path, const char* sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    ok = sqlite3_close(db) == SQLITE_OK && ok;
    return ok;
}

}  // namespace vostrel::testing
