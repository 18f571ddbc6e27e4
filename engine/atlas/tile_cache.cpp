/*
 * Keeps map tiles in an SQLite file, keyed by source, zoom and tile numbers, each with its bytes
 * and the time it was fetched. open checks the table's shape before it writes, then prepares the
 * statements that find and store reuse until close. If opening fails, the object stays closed:
 * find returns nothing and store returns false. progress_calls_ is shared with SQLite's progress
 * handler and goes back to zero before each lookup and store, so that one query's steps do not
 * count against the next.
 */
#include "engine/atlas/tile_cache.h"

#include <sqlite3.h>

#include <set>
#include <stdexcept>
#include <string>

#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine::atlas {

namespace {

void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The text is copied so that SQLite's message can be freed before the throw.
        const std::string text = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw std::runtime_error(text);
    }
}

int user_version(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
    int version = 0;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        version = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    return version;
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
    return statement;
}

// Steps of the database's virtual machine one query may take before it is stopped: a
// lookup by key needs a few dozen, a damaged or hostile file could loop for ever.
constexpr int kProgressSteps = 1000;
constexpr int kMaxProgressCalls = 100;  // so at most 100,000 steps a query

int bound_query(void* user) {
    auto* calls = static_cast<int*>(user);
    // A non-zero result makes SQLite interrupt the statement. find then sees no row, and store
    // sees something other than SQLITE_DONE.
    return ++*calls > kMaxProgressCalls ? 1 : 0;
}

// Whether the file's tiles is a plain table with the columns this cache reads and writes
// (true also when there is none yet).
bool tiles_table_fits(sqlite3* db) {
    // SQLite ignores case in table names, so the search does too; a table called "Tiles" would be
    // the one the later statements use.
    sqlite3_stmt* statement =
        prepare(db, "SELECT type FROM sqlite_schema WHERE name = 'tiles' COLLATE NOCASE");
    bool fits = true;
    bool found = false;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        found = true;
        const auto* type = sqlite3_column_text(statement, 0);
        fits = type != nullptr && std::string_view(reinterpret_cast<const char*>(type)) == "table";
    }
    sqlite3_finalize(statement);
    // fits is still true when nothing was found, so this return serves both a new file and an
    // object of the wrong type, such as a view.
    if (!found || !fits) {
        return fits;
    }
    statement = prepare(db, "SELECT name FROM pragma_table_info('tiles')");
    std::set<std::string> columns;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* name = sqlite3_column_text(statement, 0);
        columns.insert(name != nullptr ? reinterpret_cast<const char*>(name) : "");
    }
    sqlite3_finalize(statement);
    // Extra columns do no harm here; a missing one, or one spelled in other case, rules the table
    // out.
    for (const char* wanted : {"source", "z", "x", "y", "fetched", "data"}) {
        if (columns.count(wanted) == 0) {
            return false;
        }
    }
    return true;
}

void bind_key(sqlite3_stmt* statement, std::string_view source, tiles::TileId tile) {
    // Parameters 1 to 4 mean the same in both statements. The length is passed because a
    // string_view need not end in a null, and SQLITE_TRANSIENT makes SQLite take its own copy.
    sqlite3_bind_text(statement, 1, source.data(), static_cast<int>(source.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, 2, tile.z);
    sqlite3_bind_int(statement, 3, tile.x);
    sqlite3_bind_int(statement, 4, tile.y);
}

}  // namespace

TileCache::TileCache(const std::filesystem::path& file) {
    try {
        open(file);
    } catch (const std::exception& e) {
        log::error("Failed to open tile cache " + log::escape(platform::path_to_utf8(file)) + ": " +
                   log::escape(e.what()));
        // An error may come after the file was opened, and sqlite3_open_v2 can hand back a handle
        // even when it fails, so there may be something to release.
        close();
    }
}

TileCache::~TileCache() {
    close();
}

void TileCache::open(const std::filesystem::path& file) {
    const std::string name = platform::path_to_utf8(file);
    if (sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        throw std::runtime_error(db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    }
    // Another copy of the program may hold the file for a moment; never wait longer.
    sqlite3_busy_timeout(db_, 250);
    // The file is data: no schema trick may run code or reach other files, and no query
    // may run long.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    // SQLite keeps the address of progress_calls_, so this object must stay where it is in memory
    // while the database is open.
    sqlite3_progress_handler(db_, kProgressSteps, bound_query, &progress_calls_);
    progress_calls_ = 0;
    // Must come before the CREATE TABLE below: IF NOT EXISTS accepts an existing table of that
    // name whatever its columns.
    if (!tiles_table_fits(db_)) {
        log::warning("Tile cache " + log::escape(name) + " is not a tile cache; it is not used");
        close();
        return;
    }
    progress_calls_ = 0;
    const int version = user_version(db_);
    // A file with a higher version is only read: store_ stays null, so store returns false while
    // find can still answer.
    if (version <= kSchemaVersion) {
        exec(db_, "PRAGMA journal_mode=WAL");
        exec(db_, "PRAGMA synchronous=NORMAL");
        // Version 0 is a new file (or one made by nothing of ours): create what is missing.
        exec(db_,
             "CREATE TABLE IF NOT EXISTS tiles (source TEXT NOT NULL, z INTEGER NOT NULL, "
             "x INTEGER NOT NULL, y INTEGER NOT NULL, fetched INTEGER NOT NULL, "
             "data BLOB NOT NULL, PRIMARY KEY (source, z, x, y)) WITHOUT ROWID");
        if (version < kSchemaVersion) {  // a file already at this version is not written
            exec(db_, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
        }
        store_ = prepare(db_,
                         "INSERT OR REPLACE INTO tiles (source, z, x, y, fetched, data) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        writable_ = true;
    }
    // Prepared after the table has been created, since SQLite refuses to prepare a query on a
    // missing table.
    find_ = prepare(db_,
                    "SELECT data, fetched FROM tiles WHERE source = ?1 AND z = ?2 AND x = ?3 "
                    "AND y = ?4");
}

void TileCache::close() {
    // Statements go first, because sqlite3_close refuses to close a connection that still has
    // some. Finalizing null does nothing, and the members are cleared, so close can run again, as
    // it does in the destructor after a failed open.
    sqlite3_finalize(find_);
    sqlite3_finalize(store_);
    find_ = nullptr;
    store_ = nullptr;
    writable_ = false;
    if (db_ != nullptr) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

std::optional<TileCache::Tile> TileCache::find(std::string_view source, tiles::TileId tile) {
    if (find_ == nullptr) {
        return std::nullopt;
    }
    bind_key(find_, source, tile);
    progress_calls_ = 0;
    std::optional<Tile> out;
    if (sqlite3_step(find_) == SQLITE_ROW) {
        // SQLite returns null for an empty blob, hence the fallback below. The bytes are copied
        // into the Tile before the reset, which ends the pointer's validity.
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(find_, 0));
        const int size = sqlite3_column_bytes(find_, 0);
        out = Tile{std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size)),
                   sqlite3_column_int64(find_, 1)};
    }
    // Ends the read, so that no lock is held between lookups, and makes the statement ready for
    // the next one.
    sqlite3_reset(find_);
    sqlite3_clear_bindings(find_);
    return out;
}

bool TileCache::store(std::string_view source, tiles::TileId tile, std::string_view data,
                      std::int64_t fetched) {
    if (store_ == nullptr) {
        return false;
    }
    bind_key(store_, source, tile);
    progress_calls_ = 0;
    sqlite3_bind_int64(store_, 5, fetched);
    sqlite3_bind_blob(store_, 6, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    // An insert yields no rows, so SQLITE_DONE is its success. A file locked for longer than the
    // busy timeout, a full disk or an interrupted statement gives false, not an exception. A tile
    // already stored under the same key is replaced.
    const bool ok = sqlite3_step(store_) == SQLITE_DONE;
    sqlite3_reset(store_);
    sqlite3_clear_bindings(store_);
    return ok;
}

}  // namespace vostrel::engine::atlas
