// The map's tile arithmetic and the tile database, without a view.
#include "engine/atlas/map_tiles.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/atlas/tile_cache.h"
#include "platform/log.h"
#include "tests/support/log_matchers.h"
#include "tests/support/temp_dir.h"

namespace vostrel::engine::atlas {
namespace {

using test_support::HasOneLine;
using test_support::TempDir;
using ::testing::HasSubstr;

// Opening creates the file if it is absent, and sqlite3_exec runs several statements from one
// string, which the callers rely on. A failed ASSERT returns from this helper alone, so the
// calling test goes on after it.
void run_sql(const std::filesystem::path& db, const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.string().c_str(), &raw), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "");
    // SQLite allocates the message and the caller frees it; passing null, as after a success, does
    // nothing.
    sqlite3_free(message);
    sqlite3_close(raw);
}

TEST(AtlasTiles, ProjectionZoomAndAddresses) {
    using namespace tiles;
    // Each point must lie inside the latitude limit, because a clamped latitude could not come
    // back unchanged.
    for (const GeoPoint g : {GeoPoint{0, 0}, GeoPoint{48.8584, 2.2945}, GeoPoint{-33.86, 151.21},
                             GeoPoint{85, -179.9}}) {
        const GeoPoint back = unproject(project(g));
        EXPECT_LT(std::fabs(back.lat - g.lat), 1e-9);
        EXPECT_LT(std::fabs(back.lon - g.lon), 1e-9);
    }
    // The projected y runs downwards from 0 at the northern limit to 1 at the southern one.
    EXPECT_NEAR(project({kMaxLatitude, -180}).y, 0.0, 1e-12);
    EXPECT_LT(std::fabs(project({-89, 180}).y - 1.0), 1e-12);  // clamped to the square world
    EXPECT_EQ(world_pixels(0), 256.0);
    // The world doubles in width with each zoom level: 256 * 4194304 = 1073741824 pixels, a power
    // of two that a double holds exactly, so plain equality works.
    EXPECT_EQ(world_pixels(22), 256.0 * (1 << 22));
    // The tile is given as zoom, x, y. The second {x} checks that a repeated placeholder is filled
    // in too: z=3 followed by x=5 reads "z=35".
    EXPECT_EQ(tile_address("https://h/vt/x={x}&y={y}&z={z}{x}", {3, 5, 7}),
              "https://h/vt/x=5&y=7&z=35");
    EXPECT_EQ(fit_zoom({85, -180}, {-85, 180}, 256, 256, 0, 22), 0);
    // An exact fit counts: the box spans the full width, which is 256 * 4 = 1024 pixels at zoom 2,
    // while zoom 3 would need 2048.
    EXPECT_EQ(fit_zoom({85, -180}, {-85, 180}, 1024, 1024, 0, 22), 2);
    // A single point has no extent and fits at any zoom, so the result is the upper limit passed
    // in, here 22 and then 18.
    EXPECT_EQ(fit_zoom({1, 1}, {1, 1}, 800, 600, 0, 22), 22);
    EXPECT_EQ(fit_zoom({1, 1}, {1, 1}, 800, 600, 0, 18), 18);
}

// Stored tiles keep their bytes and time; a later schema is read, never written.
TEST(AtlasTiles, DatabaseKeepsTilesAndRespectsLaterVersions) {
    TempDir dir;
    const auto db = dir / "map_cache.db";
    const std::string path = "/vt/lyrs=m&hl=en&x={x}&y={y}&z={z}&s=Ga";
    const std::string source = "https://h" + path;
    {
        // The inner scope closes this cache, so what the next one finds has to come from the file.
        TileCache cache(db);
        ASSERT_TRUE(cache.is_writable());
        // The explicit length is needed because the data starts with a zero byte; without it the
        // string would end up empty.
        EXPECT_TRUE(cache.store(source, {3, 2, 1}, std::string("\0\x89PNG", 5), 1700000000));
        // Storing the same source and tile again replaces both the data and the time, and still
        // returns true.
        EXPECT_TRUE(cache.store(source, {3, 2, 1}, "newer", 1700000100));
    }
    {
        TileCache cache(db);
        const auto tile = cache.find(source, {3, 2, 1});
        ASSERT_TRUE(tile.has_value());
        EXPECT_EQ(tile->data, "newer");
        EXPECT_EQ(tile->fetched, std::int64_t{1700000100});
        // This address swaps x and y of the stored tile, so it would be found if the two columns
        // were mixed up. The next check shows that the source is part of the key as well.
        EXPECT_FALSE(cache.find(source, {3, 1, 2}));
        EXPECT_FALSE(cache.find("https://other" + path, {3, 2, 1}));
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.string().c_str(), &raw), SQLITE_OK);
    // user_version is a number SQLite keeps in the file for the application's use. Raising it to 2
    // makes the cache treat the file as one from a later version.
    EXPECT_EQ(sqlite3_exec(raw, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    TileCache later(db);
    EXPECT_TRUE(later.is_open());
    EXPECT_FALSE(later.is_writable());
    EXPECT_TRUE(later.find(source, {3, 2, 1}).has_value());
    // This tile is not in the file yet, so the refusal comes from the version and not from a clash
    // with an existing row.
    EXPECT_FALSE(later.store(source, {4, 0, 0}, "x", 1));
}

// Opening a cache of this version and only reading it leaves the file as it was (it is
// often in a synced folder).
TEST(AtlasTiles, ReadingDoesNotWriteTheFile) {
    TempDir dir;
    const auto db = dir / "map_cache.db";
    { TileCache(db).store("https://h/{z}/{x}/{y}", {1, 0, 0}, "tile", 1700000000); }
    // The file's time is moved a full day back so that a write during the test shows up even where
    // file times are coarse.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    std::filesystem::last_write_time(db, old);
    const auto before = std::filesystem::last_write_time(db);  // as the host keeps it
    {
        TileCache cache(db);
        // The cache could have written here, so the unchanged time does not come from a read-only
        // opening.
        ASSERT_TRUE(cache.is_writable());
        EXPECT_TRUE(cache.find("https://h/{z}/{x}/{y}", {1, 0, 0}).has_value());
    }
    // The check comes after the cache has been destroyed, so a write made while closing would be
    // noticed too.
    EXPECT_EQ(std::filesystem::last_write_time(db), before);
}

}  // namespace
}  // namespace vostrel::engine::atlas

namespace vostrel::engine::atlas {
namespace {

// Files whose tiles is not the table this cache writes are passed by with one warning, and
// no lookup in them runs code of the file's own (an endless view, a trigger).
TEST(AtlasTiles, ForeignTileDatabasesAreNotUsed) {
    struct Case {
        const char* name;
        const char* sql;
    };
    // The view has the column names of a real tile table, but its counter climbs from 1 and never
    // meets i < 0, so reading it would not end. In the last case the name tiles belongs to an
    // index, not to a table.
    const Case cases[] = {
        {"endless view",
         "CREATE VIEW tiles AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
         "SELECT 'https://h' AS source, 1 AS z, 0 AS x, 0 AS y, 0 AS fetched, i AS data FROM n "
         "WHERE i < 0"},
        {"missing columns", "CREATE TABLE tiles (source TEXT, z INTEGER)"},
        {"index named tiles", "CREATE TABLE t (a); CREATE INDEX tiles ON t (a)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto db = dir / "map_cache.db";
        run_sql(db, c.sql);
        // The capture must exist before the cache, whose constructor already examines the file.
        log::Capture capture;
        TileCache cache(db);
        EXPECT_FALSE(cache.is_open());
        EXPECT_FALSE(cache.find("https://h", {1, 0, 0}).has_value());
        EXPECT_FALSE(cache.store("https://h", {1, 0, 0}, "x", 1));
        // Read after find and store, so a warning repeated by those calls would be among the
        // messages.
        EXPECT_THAT(capture.messages(), HasOneLine(HasSubstr("is not a tile cache")));
    }
}

// A trigger the file brings along never runs: storing a tile does not loop.
TEST(AtlasTiles, TriggersOfTheFileDoNotRun) {
    TempDir dir;
    const auto db = dir / "map_cache.db";
    // The tiles table has to be one the cache accepts, or the file would be passed by before the
    // trigger mattered. The trigger's recursive query has no end condition, so firing it once
    // would keep the store below from returning.
    run_sql(db,
            "CREATE TABLE tiles (source TEXT NOT NULL, z INTEGER NOT NULL, x INTEGER NOT NULL, "
            "y INTEGER NOT NULL, fetched INTEGER NOT NULL, data BLOB NOT NULL, "
            "PRIMARY KEY (source, z, x, y)); CREATE TABLE spin (i); "
            "CREATE TRIGGER loop AFTER INSERT ON tiles BEGIN "
            "INSERT INTO spin WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
            "SELECT i FROM n; END");
    TileCache cache(db);
    ASSERT_TRUE(cache.is_open());
    EXPECT_TRUE(cache.store("https://h", {1, 0, 0}, "x", 1));
    // Finding the tile shows that the row was really written, not that the insert was dropped
    // along with the trigger.
    EXPECT_TRUE(cache.find("https://h", {1, 0, 0}).has_value());
}

}  // namespace
}  // namespace vostrel::engine::atlas
