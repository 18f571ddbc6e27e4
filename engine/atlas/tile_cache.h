// The tile database map_cache.db: fetched tiles kept as the server sent them (PNG or JPEG
// bytes), keyed by their address template and tile numbers, with the time they were fetched.
//
// Schema (PRAGMA user_version 1):
//   tiles(source TEXT, z INTEGER, x INTEGER, y INTEGER, fetched INTEGER, data BLOB,
//         PRIMARY KEY (source, z, x, y))
// fetched is in seconds since 1970. A database of a later version is read but not written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/atlas/map_tiles.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vostrel::engine::atlas {

class TileCache {
  public:
    static constexpr int kSchemaVersion = 1;

    struct Tile {
        std::string data;
        std::int64_t fetched = 0;
    };

    // Opens or creates the database. A file that cannot be opened leaves the cache closed:
    // nothing is found and nothing stored ("Failed to open tile cache {path}: {e}" logged).
    // So does a file whose tiles is not a table of the columns above (one warning), and a
    // query that runs past a fixed number of steps fails as a damaged file's would.
    explicit TileCache(const std::filesystem::path& file);
    ~TileCache();
    TileCache(const TileCache&) = delete;
    TileCache& operator=(const TileCache&) = delete;

    bool is_open() const { return db_ != nullptr; }
    bool is_writable() const { return writable_; }

    std::optional<Tile> find(std::string_view source, tiles::TileId tile);
    // Stores or replaces a tile; false when the database refused it.
    bool store(std::string_view source, tiles::TileId tile, std::string_view data,
               std::int64_t fetched);

  private:
    void open(const std::filesystem::path& file);
    void close();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* find_ = nullptr;
    sqlite3_stmt* store_ = nullptr;
    bool writable_ = false;
    int progress_calls_ = 0;  // of the running query, bounded by the progress handler
};

}  // namespace vostrel::engine::atlas
