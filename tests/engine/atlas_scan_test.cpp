/*
 * Checks the photo map from settings to markers. run_atlas_scan() walks the destination folders
 * named in the settings, reads the position of photos not yet in the coordinate cache, saves the
 * cache and hands it to the plot callback; build_clusters() and frame_for() turn it into markers
 * and a view. Scan tests work in a temporary folder from Fixture and collect the callbacks'
 * results in a ScanRun, with either a recorded reader or one the scan starts itself. Tests that
 * scan twice depend on the cache file the first scan left behind.
 */
#include "engine/atlas/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/atlas/clusters.h"
#include "platform/child_process.h"
#include "platform/log.h"
#include "platform/platform_utils.h"
#include "tests/app/gps_photos.h"
#include "tests/engine/copy_job_test_util.h"
#include "tests/support/log_matchers.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace vostrel::engine::atlas {
namespace {

namespace fs = std::filesystem;
using test_support::HasOneLine;
using test_support::StartsWith;
using test_util::make_jpeg;
using test_util::make_photo;
using test_util::make_tiff;
using test_util::TempDir;

// Leaves a one-byte file that has a photo's name but is not an image: enough for tests with a fake
// reader, and a photo without a position for the real one.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// Opened in binary, so the comparisons see the exact bytes, without line-end conversion.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A settings store in a temporary folder with one card, its report folder inside the same
// folder.
struct Fixture {
    // Has to stay the first member: the paths and the settings below are made from it, and being
    // destroyed last it removes the folder after they are gone.
    TempDir tmp;
    SettingsManager settings{tmp / "settings.json"};
    fs::path reports = tmp / "reports";
    fs::path dest = tmp / "Camera1";

    // Only names the folders. The scan creates the report folder itself, so a test that plants a
    // cache file must create it first.
    Fixture() {
        settings.set("report_directory", reports.string());
        settings.set("target_drives", Json{{"SD_CARD01", Json::array({dest.string()})}});
    }
    fs::path cache_file() const { return reports / kCoordinateCacheName; }
};

// cache stays empty unless the plot callback ran, which tells an empty plot from none. read is
// filled by scan() only.
struct ScanRun {
    std::vector<std::size_t> progress;
    std::optional<CoordinateCache> cache;
    bool failed = false;
    std::vector<fs::path> read;
};

// The callbacks keep references to run, so it must outlive the scan they are passed to.
ScanCallbacks recording_callbacks(ScanRun& run) {
    ScanCallbacks callbacks;
    callbacks.progress = [&](std::size_t c) { run.progress.push_back(c); };
    callbacks.plot = [&](CoordinateCache c) { run.cache = std::move(c); };
    callbacks.failed = [&] { run.failed = true; };
    return callbacks;
}

// Runs a scan whose reads are recorded: through vostrel-probe, or with fake_gps every photo
// has the position (1.5, 2.5).
ScanRun scan(const SettingsManager& settings, bool fake_gps = false) {
    ScanRun run;
    ScanCallbacks callbacks = recording_callbacks(run);
    GpsProbe probe;
    // Called only for photos that the scan decides to read, so run.read shows which ones came from
    // the cache instead. One GpsProbe serves all reads of a scan.
    callbacks.read_gps = [&, fake_gps](const fs::path& p) {
        run.read.push_back(p);
        return fake_gps ? GpsCoordinates{1.5, 2.5} : probe.read(p);
    };
    run_atlas_scan(settings, callbacks);
    return run;
}

// Runs a scan with its own reader, a GpsProbe with these options.
ScanRun scan_with_probe(const SettingsManager& settings, GpsProbeOptions options) {
    ScanRun run;
    ScanCallbacks callbacks = recording_callbacks(run);
    callbacks.gps_probe = std::move(options);
    run_atlas_scan(settings, callbacks);
    return run;
}

// Keyed by the file name without its folder, so of two photos with the same name only the later
// entry remains. Use it with distinct names.
std::map<std::string, std::optional<GeoPoint>> positions_by_name(const CoordinateCache& cache) {
    std::map<std::string, std::optional<GeoPoint>> out;
    for (const auto& e : cache.entries()) {
        out[platform::path_from_utf8(e.path).filename().string()] = e.position;
    }
    return out;
}

std::vector<std::string> warnings(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.level == log::Level::Warning) {
            out.push_back(r.message);
        }
    }
    return out;
}

// A set hides a photo that was read twice, so a test that cares about this also checks the size of
// run.read.
std::set<std::string> names_read(const ScanRun& run) {
    std::set<std::string> out;
    for (const fs::path& p : run.read) {
        out.insert(p.filename().string());
    }
    return out;
}

TEST(AtlasScan, CacheFileIsOneLineWithEscapes) {
    Fixture f;
    const fs::path photo = f.dest / "2024" / "Café ☕ 𝄞 \"q\".jpg";
    make_jpeg(photo, "-10/1 30/1 0/1", "-20/1 15/1 0/1");
    const ScanRun run = scan(f.settings);
    ASSERT_TRUE(run.cache.has_value());
    const std::string dir = (f.dest / "2024").string();
    // The whole file is compared, spaces included. The position is 10 degrees 30 minutes, 10.5,
    // and 20 degrees 15 minutes, 20.25, both negative.
    EXPECT_EQ(read_text(f.cache_file()), "{\"" + dir +
                                             "/Caf\\u00e9 \\u2615 \\ud834\\udd1e \\\"q\\\".jpg\": "
                                             "{\"lat\": -10.5, \"lon\": -20.25}}");

    // Entries are only added, in order; a photo without a position is null.
    make_photo(f.dest / "b.png", Exiv2::ImageType::png, std::nullopt);
    scan(f.settings);
    const std::string text = read_text(f.cache_file());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The old entry comes directly before the new one, which shows that the second scan appended
    // and did not reorder.
    EXPECT_NE(
        text.find("{\"lat\": -10.5, \"lon\": -20.25}, \"" + f.dest.string() + "/b.png\": null}"),
        std::string::npos)
        << text;
}

// Photos are picked by extension in either case, but read by content: e.HeIc holds JPEG data and
// still gives its position. Values are degrees, minutes and seconds, so 7/1 30/1 0/1 is 7.5.
TEST(AtlasScan, ReadsEachPhotoTypeAndExtensionCase) {
    Fixture f;
    make_jpeg(f.dest / "a.jpg");
    make_jpeg(f.dest / "sub" / "B.JPEG", "45/1 0/1 0/1", "7/1 30/1 0/1");
    make_tiff(f.dest / "c.TIF", "1/1 0/1 0/1", "2/1 0/1 0/1");
    make_photo(f.dest / "d.png", Exiv2::ImageType::png, std::pair{"3/1 0/1 0/1", "4/1 0/1 0/1"});
    make_jpeg(f.dest / "deep" / "er" / "e.HeIc", "5/1 0/1 0/1", "6/1 0/1 0/1");
    touch(f.dest / "f.tiff");  // not an image: no position
    touch(f.dest / "g.txt");
    touch(f.dest / "h.cr2");
    // For std::filesystem a name that is only a dot and letters has no extension, so this file is
    // not a photo.
    touch(f.dest / ".jpg");

    const ScanRun run = scan(f.settings);
    ASSERT_TRUE(run.cache.has_value());
    std::map<std::string, std::optional<GeoPoint>> got;
    for (const auto& e : run.cache->entries()) {
        got[fs::path(e.path).filename().string()] = e.position;
    }
    // f.tiff is listed without a position, since it has a photo's extension, while g.txt, h.cr2
    // and .jpg must not appear at all.
    const std::map<std::string, std::optional<GeoPoint>> want = {
        {"a.jpg", GeoPoint{10.5, 20.25}}, {"B.JPEG", GeoPoint{45, 7.5}}, {"c.TIF", GeoPoint{1, 2}},
        {"d.png", GeoPoint{3, 4}},        {"e.HeIc", GeoPoint{5, 6}},    {"f.tiff", std::nullopt},
    };
    EXPECT_EQ(got, want);
}

TEST(AtlasScan, ProgressEveryHundredPhotos) {
    Fixture f;
    // The photos are spread over three folders, so the count has to run on from one to the next.
    // 250 photos give reports at 100 and 200; the last 50 give none.
    for (int i = 0; i < 250; ++i) {
        touch(f.dest / ("d" + std::to_string(i % 3)) / ("p" + std::to_string(i) + ".jpg"));
    }
    touch(f.dest / "notes.txt");
    const ScanRun run = scan(f.settings, true);
    EXPECT_EQ(run.progress, (std::vector<std::size_t>{100, 200}));
    ASSERT_TRUE(run.cache.has_value());
    EXPECT_EQ(run.cache->size(), 250u);

    // The rescan reads nothing again but still counts every photo.
    const ScanRun again = scan(f.settings, true);
    EXPECT_TRUE(again.read.empty());
    EXPECT_EQ(again.progress, (std::vector<std::size_t>{100, 200}));
}

// A folder chooser gives '/' separators on every system; the report folder may already exist
// several levels deep, with spaces in its names.
TEST(AtlasScan, ExistingDeepReportFolderWithForwardSlashes) {
    Fixture f;
    const std::string deep =
        platform::path_to_utf8(f.tmp.path()) +
        "/Users/photographer/Pictures/Client Work/2024/Vostrel Transfer Reports";
    fs::create_directories(platform::path_from_utf8(deep));
    f.settings.set("report_directory", deep);
    make_jpeg(f.dest / "a.jpg");
    // The first round writes the cache into the existing folder and the second has to load it from
    // there.
    for (int round = 0; round < 2; ++round) {
        const ScanRun run = scan(f.settings);
        EXPECT_FALSE(run.failed) << "round " << round;
        ASSERT_TRUE(run.cache.has_value()) << "round " << round;
        EXPECT_EQ(run.cache->size(), 1u);
    }
    EXPECT_TRUE(fs::exists(platform::path_from_utf8(deep) / kCoordinateCacheName));
}

TEST(AtlasScan, RescanWithoutNewPhotosLeavesCacheFileUntouched) {
    Fixture f;
    make_jpeg(f.dest / "a.jpg");
    touch(f.dest / "b.jpg");
    scan(f.settings);
    // Whole seconds: every file system keeps them exactly.
    const auto old_time = std::chrono::floor<std::chrono::seconds>(
        fs::file_time_type::clock::now() - std::chrono::hours(48));
    fs::last_write_time(f.cache_file(), old_time);
    const std::string before = read_text(f.cache_file());

    const ScanRun run = scan(f.settings);
    EXPECT_TRUE(run.read.empty());  // b.jpg has no position and is not read again either
    EXPECT_EQ(fs::last_write_time(f.cache_file()), old_time);
    EXPECT_EQ(read_text(f.cache_file()), before);
    ASSERT_TRUE(run.cache.has_value());
    EXPECT_EQ(run.cache->size(), 2u);

    // A new photo rewrites it.
    touch(f.dest / "c.jpg");
    scan(f.settings);
    EXPECT_NE(fs::last_write_time(f.cache_file()), old_time);
}

// Each text must count as an empty cache: the one photo is read again and the file replaced by a
// valid one. "{} {}" begins with a complete object, so it is caught only if what follows is
// checked too.
TEST(AtlasScan, DamagedCacheIsReadAsEmptyAndRewritten) {
    const std::pair<const char*, const char*> damaged[] = {
        {"truncated", "{\"x\": {\"lat\": 1"},
        {"not_an_object", "[1, 2]"},
        {"two_objects", "{} {}"},
        {"binary", "\x01\x02\xff"},
        {"empty", ""},
    };
    for (const auto& [name, text] : damaged) {
        SCOPED_TRACE(name);
        Fixture f;
        touch(f.dest / "a.jpg");
        fs::create_directories(f.reports);
        std::ofstream(f.cache_file(), std::ios::binary) << text;
        const ScanRun run = scan(f.settings, true);
        EXPECT_EQ(run.read.size(), 1u);
        // The path goes through Json so that characters needing an escape, such as a Windows
        // path's backslashes, are written as in the cache.
        EXPECT_EQ(read_text(f.cache_file()),
                  "{" + Json(platform::path_to_utf8(f.dest / "a.jpg")).dump() +
                      ": {\"lat\": 1.5, \"lon\": 2.5}}");
    }
}

// A cache file over the bound is not read (one warning), nor is anything that is not a
// regular file, which would otherwise block the read or never end.
TEST(AtlasScan, OversizedOrSpecialCacheIsNotRead) {
    TempDir dir;
    const fs::path big = dir.path() / "coordinates_cache.json";
    std::ofstream(big, std::ios::binary) << "{}";
    // One byte over the bound, the smallest size that must be refused.
    fs::resize_file(big, kMaxCoordinateCacheBytes + 1);  // sparse
    log::Capture capture;
    EXPECT_EQ(CoordinateCache::load(big).size(), 0u);
    const auto messages = capture.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return m.find("is larger than 256 MiB") != std::string::npos;
                            }),
              1);
#ifndef _WIN32
    // Nobody opens the pipe for writing, so an ordinary open for reading would wait forever.
    const fs::path fifo = dir.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(CoordinateCache::load(fifo).size(), 0u);  // returns at once
#endif
}

// An entry with an unusable value stays in the cache without a position and is not dropped. A
// latitude given as text does not count, nor one nested a level deeper as in "e", while the order
// of lat and lon does not matter.
TEST(AtlasScan, CacheMembersOfAnotherShapeHaveNoPosition) {
    const CoordinateCache cache = CoordinateCache::parse(
        R"({"a": {"lat": 1, "lon": -2.5}, "b": null, "c": {"lat": "1", "lon": 2}, "d": [1],)"
        R"( "e": {"lon": 3, "x": {"lat": 4}}, "f": 7, "\u00e9": {"lon": 2, "lat": 1e-3}})");
    std::vector<std::pair<std::string, std::optional<GeoPoint>>> got;
    for (const auto& e : cache.entries()) {
        got.emplace_back(e.path, e.position);
    }
    const std::vector<std::pair<std::string, std::optional<GeoPoint>>> want = {
        {"a", GeoPoint{1, -2.5}},  {"b", std::nullopt}, {"c", std::nullopt},
        {"d", std::nullopt},       {"e", std::nullopt}, {"f", std::nullopt},
        {"é", GeoPoint{0.001, 2}},
    };
    EXPECT_EQ(got, want);
    // The comparison is with the serialized form, not the text above, because unusable values come
    // out as null and their original shape is lost.
    EXPECT_EQ(CoordinateCache::parse(cache.serialize()).serialize(), cache.serialize());
}

// Relative folders are joined to destination_root before they are compared, so Rel1 from card A
// and its full path from card B are one folder. Rel2 is excluded by its relative name and Rel3 by
// its full path, which leaves two photos to read, each once.
TEST(AtlasScan, DestinationsExcludedJoinedAndScannedOnce) {
    Fixture f;
    const fs::path root = f.tmp / "root";
    f.settings.set("destination_root", root.string());
    f.settings.set("target_drives",
                   Json{{"A", Json::array({"Rel1", "Rel2", (root / "Abs").string()})},
                        {"B", (root / "Rel1").string()},  // a single text, the same folder
                        {"C", Json::array({"Rel3", (root / "Abs").string()})}});
    f.settings.set("atlas_disabled_dests", Json::array({"Rel2", (root / "Rel3").string()}));
    for (const char* folder : {"Rel1", "Rel2", "Rel3", "Abs"}) {
        touch(root / folder / (std::string(folder) + ".jpg"));
    }
    const ScanRun run = scan(f.settings, true);
    EXPECT_EQ(names_read(run), (std::set<std::string>{"Rel1.jpg", "Abs.jpg"}));
    EXPECT_EQ(run.read.size(), 2u);

    // Excluding a folder later keeps its entries.
    f.settings.set("atlas_disabled_dests", Json::array({"Rel1", (root / "Rel1").string(), "Rel2",
                                                        (root / "Rel3").string()}));
    const ScanRun later = scan(f.settings, true);
    EXPECT_TRUE(later.read.empty());
    ASSERT_TRUE(later.cache.has_value());
    EXPECT_EQ(later.cache->size(), 2u);
}

// A card backed up to two folders: each photo counts once, its pin names it alone; a photo
// of the same name that differs in size or time is another photo.
TEST(AtlasScan, PhotoInTwoDestinationsCountsOnce) {
    Fixture f;
    const fs::path second = f.tmp / "Backup2";
    f.settings.set("target_drives",
                   Json{{"SD_CARD01", Json::array({f.dest.string(), second.string()})}});
    const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(24);
    // The time is set after the stream has closed, as writing the bytes would change it.
    auto photo = [&](const fs::path& path, const std::string& bytes, std::chrono::seconds at) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        fs::last_write_time(path, t0 + at);
    };
    for (int i = 0; i < 3; ++i) {
        const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
        photo(f.dest / "2024/3.7.2024" / name, "photo " + std::to_string(i),
              std::chrono::seconds(i * 10));
        // The second destination's copy: the same size, its time 1 s off (a coarser clock).
        photo(second / "2024/3.7.2024" / name, "photo " + std::to_string(i),
              std::chrono::seconds(i * 10 + 1));
    }
    // Same name and time as a shot above but 16 bytes instead of 7, so it is another photo. The
    // next one has the same bytes but a time an hour after the start instead of 20 s.
    photo(second / "other/IMG_0001.JPG", "another camera's", std::chrono::seconds(10));
    photo(second / "later/IMG_0002.JPG", "photo 2", std::chrono::seconds(3600));

    const ScanRun run = scan(f.settings, true);  // every photo at (1.5, 2.5)
    ASSERT_TRUE(run.cache.has_value());
    // The cache has an entry per path, 3 + 3 + 2 = 8. Copies are merged only in build_clusters(),
    // where the three pairs count once each: 3 + 2 = 5.
    EXPECT_EQ(run.cache->size(), 8u);
    const ClusterPlot plot = build_clusters(*run.cache);
    EXPECT_EQ(plot.photos, 5u);
    ASSERT_EQ(plot.clusters.size(), 1u);
    EXPECT_EQ(cluster_label(plot.clusters[0]), "5 photos");

    // One shot in two folders is one photo, its pin named after it.
    f.settings.set("target_drives",
                   Json{{"SD_CARD01", Json::array({f.dest.string(), second.string()})}});
    fs::remove_all(second / "other");
    fs::remove_all(second / "later");
    for (int i = 1; i < 3; ++i) {
        const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
        fs::remove(f.dest / "2024/3.7.2024" / name);
        fs::remove(second / "2024/3.7.2024" / name);
    }
    // Entries are never taken out when a photo goes, so the cache file must be removed or the
    // deleted photos would still be counted.
    fs::remove(f.cache_file());
    const ScanRun single = scan(f.settings, true);
    ASSERT_TRUE(single.cache.has_value());
    const ClusterPlot one = build_clusters(*single.cache);
    EXPECT_EQ(one.photos, 1u);
    ASSERT_EQ(one.clusters.size(), 1u);
    EXPECT_EQ(cluster_label(one.clusters[0]), "IMG_0000.JPG");
}

TEST(AtlasScan, FailuresAreReportedWhereTheyHappen) {
    {
        SCOPED_TRACE("cache not writable: still plotted");
        Fixture f;
        touch(f.dest / "a.jpg");
        // A folder under the cache file's name makes the save fail. This costs a log line only:
        // the positions are in memory and are plotted, and failed is not set.
        fs::create_directories(f.cache_file() / "in_the_way");
        log::Capture logs;
        const ScanRun run = scan(f.settings, true);
        ASSERT_TRUE(run.cache.has_value());
        EXPECT_EQ(run.cache->size(), 1u);
        EXPECT_FALSE(run.failed);
        bool logged = false;
        for (const auto& m : logs.messages()) {
            logged |= m.rfind("Failed to save GPS cache: ", 0) == 0;
        }
        EXPECT_TRUE(logged);
    }
    {
        SCOPED_TRACE("report folder cannot be made");
        Fixture f;
        touch(f.tmp / "file");
        // The path leads through a plain file, so the folder cannot be created. Here the scan does
        // give up: failed is called and plot is not.
        f.settings.set("report_directory", (f.tmp / "file" / "reports").string());
        log::Capture logs;
        const ScanRun run = scan(f.settings, true);
        EXPECT_TRUE(run.failed);
        EXPECT_FALSE(run.cache.has_value());
        bool logged = false;
        for (const auto& m : logs.messages()) {
            logged |= m.rfind("Atlas thread error: ", 0) == 0;
        }
        EXPECT_TRUE(logged);
    }
    {
        SCOPED_TRACE("no card: the cache alone is plotted");
        Fixture f;
        f.settings.set("target_drives", Json::object());
        fs::create_directories(f.reports);
        // The photo in this entry does not exist. It is plotted all the same, since cached entries
        // are not checked against the disk.
        std::ofstream(f.cache_file()) << R"({"/gone/x.jpg": {"lat": 5, "lon": 6}})";
        const ScanRun run = scan(f.settings, true);
        ASSERT_TRUE(run.cache.has_value());
        EXPECT_EQ(run.cache->size(), 1u);
    }
}

// Photos that end, stall or exhaust the reader cost their own position only: one warning
// each, and the good photos around them are still placed.
TEST(AtlasScan, PhotosThatBreakTheReaderLeaveTheOthersPlaced) {
    Fixture f;
    const char* const damaged[] = {"crash", "spin", "sleep", "hog", "garbage"};
    std::vector<std::string> good;
    for (int i = 0; i < 4; ++i) {
        good.push_back("good" + std::to_string(i) + ".jpg");
    }
    // Writes five damaged photos and, in turn, the four good ones; the fifth round writes
    // good0.jpg again with the same bytes, so nine files result.
    for (std::size_t i = 0; i < std::size(damaged); ++i) {
        test_support::write_file(f.dest / good[i % good.size()], "\xFF\xD8\xFFgood");
        test_support::write_file(f.dest / (std::string(damaged[i]) + ".jpg"),
                                 std::string("\xFF\xD8\xFF") + damaged[i]);
    }
    GpsProbeOptions options;
    // The photos hold a JPEG's first bytes and a word but no metadata, so the position (1, 2)
    // expected below comes from the program named here.
    options.program = platform::sibling_program("probe_stand_in");
    // Bounds what a photo that stalls the reader can cost: the test waits 1.5 s at most for each
    // such file.
    options.file_deadline = std::chrono::milliseconds(1500);
    options.limits = {std::uint64_t{256} << 20, 60};
    log::Capture logs;
    const ScanRun run = scan_with_probe(f.settings, options);

    EXPECT_FALSE(run.failed);
    ASSERT_TRUE(run.cache.has_value());
    const auto got = positions_by_name(*run.cache);
    EXPECT_EQ(got.size(), good.size() + std::size(damaged));
    for (const std::string& name : good) {
        EXPECT_EQ(got.at(name), (GeoPoint{1, 2})) << name;
    }
    std::vector<std::string> expected;
    for (const char* word : damaged) {
        const std::string name = std::string(word) + ".jpg";
        EXPECT_EQ(got.at(name), std::nullopt) << name;
        expected.push_back("Failed to read GPS position of " +
                           platform::path_to_utf8(f.dest / name) + ": ");
    }
    const std::vector<std::string> seen = warnings(logs);
    // Equal counts mean that the good photos caused no warning. The order is left open, because
    // the order in which a folder's files are visited is not fixed.
    ASSERT_EQ(seen.size(), expected.size()) << ::testing::PrintToString(seen);
    for (const std::string& prefix : expected) {
        EXPECT_THAT(seen, HasOneLine(StartsWith(prefix)));
    }
    EXPECT_EQ(build_clusters(*run.cache).clusters.size(), 1u);
}

// Mutated photos and a video under a photo's name, read by the real reader.
TEST(AtlasScan, DamagedPhotosReadByTheProgramBesideTheScan) {
    Fixture f;
    make_jpeg(f.dest / "good.jpg", "45/1 0/1 0/1", "7/1 30/1 0/1");
    make_tiff(f.dest / "good.tif", "1/1 0/1 0/1", "2/1 0/1 0/1");
    const std::string jpeg = read_text(f.dest / "good.jpg");
    // A fixed seed, so the same damage is done on each run.
    std::mt19937 random(24);
    std::string flipped = jpeg;
    for (int i = 0; i < 40; ++i) {
        // The first four bytes are left alone so the file still begins like a JPEG. The mask is 1
        // to 255, never 0, so each step does change the byte it hits.
        flipped[4 + random() % (flipped.size() - 4)] ^= static_cast<char>(1 + random() % 255);
    }
    const std::pair<const char*, std::string> photos[] = {
        {"flipped.jpg", flipped},
        {"truncated.jpg", jpeg.substr(0, jpeg.size() / 3)},
        {"head_only.jpeg", jpeg.substr(0, 3)},
        {"video.jpg", std::string("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01", 9) + jpeg},
    };
    for (const auto& [name, bytes] : photos) {
        test_support::write_file(f.dest / name, bytes);
    }
    const ScanRun run = scan_with_probe(f.settings, {});
    EXPECT_FALSE(run.failed);
    ASSERT_TRUE(run.cache.has_value());
    const auto got = positions_by_name(*run.cache);
    // The flipped, truncated and cut-off photos only have to be listed; what can still be read
    // from them is left open.
    EXPECT_EQ(got.size(), 2 + std::size(photos));
    EXPECT_EQ(got.at("good.jpg"), (GeoPoint{45, 7.5}));
    EXPECT_EQ(got.at("good.tif"), (GeoPoint{1, 2}));
    EXPECT_EQ(got.at("video.jpg"), std::nullopt);
}

TEST(AtlasScan, RescanStartsNoReaderAndAMissingOneLeavesNewPhotosForLater) {
    Fixture f;
    make_jpeg(f.dest / "a.jpg");
    scan_with_probe(f.settings, {});
    const std::string before = read_text(f.cache_file());

    GpsProbeOptions missing;
    missing.program = f.tmp / "no-such-reader";
    {
        log::Capture logs;
        // The cache already covers the only photo, so no reader is started and the missing program
        // goes unnoticed.
        const ScanRun run = scan_with_probe(f.settings, missing);
        EXPECT_THAT(warnings(logs), ::testing::IsEmpty());
        ASSERT_TRUE(run.cache.has_value());
        EXPECT_EQ(positions_by_name(*run.cache).at("a.jpg"), (GeoPoint{10.5, 20.25}));
        EXPECT_EQ(read_text(f.cache_file()), before);
    }
    make_jpeg(f.dest / "b.jpg", "1/1 0/1 0/1", "2/1 0/1 0/1");
    make_jpeg(f.dest / "c.jpg", "1/1 0/1 0/1", "2/1 0/1 0/1");
    {
        log::Capture logs;
        // Two new photos but a single warning. They must not be stored as having no position,
        // since such entries are not read again; the size and the unchanged file show that they
        // were left out, and the last scan can then place them.
        const ScanRun run = scan_with_probe(f.settings, missing);
        EXPECT_THAT(
            warnings(logs),
            ::testing::ElementsAre(StartsWith("GPS positions are not read: the metadata reader")));
        ASSERT_TRUE(run.cache.has_value());
        EXPECT_EQ(run.cache->size(), 1u);
        EXPECT_EQ(read_text(f.cache_file()), before);
    }
    const ScanRun later = scan_with_probe(f.settings, {});
    ASSERT_TRUE(later.cache.has_value());
    EXPECT_EQ(positions_by_name(*later.cache).at("c.jpg"), (GeoPoint{1, 2}));
}

// Rounding goes by the stored binary value, and only a true tie goes to the even digit. 0.0625 is
// exact, so it becomes 0.062, and 1.1875 becomes 1.188. 10.0005 cannot be stored exactly and gives
// 10.001, and 0.1235 gives 0.123, where the even rule on the decimal text would say 10.0 and
// 0.124.
TEST(AtlasClusters, RoundsTheStoredValueHalfToEven) {
    const std::pair<double, double> cases[] = {
        {0.0625, 0.062},   {1.1875, 1.188}, {-0.0625, -0.062},    {2.0625, 2.062},
        {0.3125, 0.312},   {1.0005, 1.0},   {1.0015, 1.002},      {1.0025, 1.002},
        {10.0005, 10.001}, {0.1235, 0.123}, {48.8581944, 48.858}, {-122.41949, -122.419},
        {179.9995, 180.0}, {-0.0004, 0.0},
    };
    for (const auto& [value, rounded] : cases) {
        EXPECT_EQ(round_thousandth(value), rounded) << value;
        EXPECT_EQ(round_thousandth_by_text(value), rounded) << value;
    }
}

// Compares the arithmetic version with the one that goes through decimal text. Half of the values
// are spread over the whole range; the others sit at or next to midpoints, where the two are most
// likely to differ.
TEST(AtlasClusters, ArithmeticRoundingAgreesWithTheDecimalText) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> any(-180, 180);
    std::uniform_int_distribution<int> thousandths(-180000, 180000);
    std::uniform_int_distribution<int> nudge(-2, 2);
    for (int i = 0; i < 200000; ++i) {
        double value = any(random);
        if (i % 2 == 1) {
            // Near a midpoint: ties that are exact in binary (k / 16) and their neighbours.
            value = (thousandths(random) + 0.5) / 1000;
            if (i % 4 == 1) {
                // An odd k / 16 is an exact tie, as 1/16 is 62.5 thousandths. A quarter of all
                // values are moved to this grid.
                value = std::round(value * 16) / 16;
            }
            // Moves up to two representable values up or down; n approaches zero from either side,
            // so the loop ends.
            for (int n = nudge(random); n != 0; n += n > 0 ? -1 : 1) {
                value = std::nextafter(value, n > 0 ? 1e9 : -1e9);
            }
        }
        ASSERT_EQ(round_thousandth(value), round_thousandth_by_text(value)) << value;
    }
}

// Builds a cache in memory whose paths need not exist on disk. The order of the entries matters,
// because clusters appear in the order of their first photo.
CoordinateCache cache_of(std::vector<std::pair<std::string, std::optional<GeoPoint>>> entries) {
    CoordinateCache cache;
    for (auto& [path, position] : entries) {
        cache.add(path, position);
    }
    return cache;
}

// zero.jpg is left out because both of its coordinates are within 0.001 of zero; lat_only.jpg has
// a longitude of 0.0011 and is kept, rounded to (0.001, 0.001). With none.jpg left out too, four
// photos remain in three clusters.
TEST(AtlasClusters, GroupsSkipsNearZeroAndLabels) {
    const CoordinateCache cache = cache_of({
        {"/p/a.jpg", GeoPoint{48.8581, 2.2944}},
        {"/p/zero.jpg", GeoPoint{0.0009, -0.0009}},
        {"/p/none.jpg", std::nullopt},
        {"/p/lat_only.jpg", GeoPoint{0.0009, 0.0011}},
        {"/p/q/b.jpg", GeoPoint{48.85805, 2.29445}},  // rounds onto a.jpg's cluster
        {"/p/c.jpg", GeoPoint{0.0625, 1.1875}},
    });
    const ClusterPlot plot = build_clusters(cache);
    ASSERT_EQ(plot.clusters.size(), 3u);
    EXPECT_EQ(plot.photos, 4u);
    EXPECT_EQ(plot.clusters[0].position, (GeoPoint{48.858, 2.294}));
    // The names are string views, which do not own their text, so the cache is kept in a local
    // variable while they are in use.
    EXPECT_EQ(plot.clusters[0].files, (std::vector<std::string_view>{"a.jpg", "b.jpg"}));
    EXPECT_EQ(cluster_label(plot.clusters[0]), "2 photos");
    EXPECT_EQ(plot.clusters[1].position, (GeoPoint{0.001, 0.001}));
    EXPECT_EQ(cluster_label(plot.clusters[1]), "lat_only.jpg");
    EXPECT_EQ(plot.clusters[2].position, (GeoPoint{0.062, 1.188}));
}

TEST(AtlasClusters, OneMarkerCentresSeveralFitTheBox) {
    // The photos differ by 0.0001 degrees and round to the same position, so there is one marker.
    // For a centred view the point is in top_left.
    const ClusterPlot one = build_clusters(
        cache_of({{"/a.jpg", GeoPoint{10, 20}}, {"/b.jpg", GeoPoint{10.0001, 20.0001}}}));
    const ViewFrame centre = frame_for(one.clusters);
    EXPECT_EQ(centre.kind, ViewFrame::Kind::Centre);
    EXPECT_EQ(centre.top_left, (GeoPoint{10, 20}));

    // One latitude, two longitudes: still a box.
    const ClusterPlot row =
        build_clusters(cache_of({{"/a.jpg", GeoPoint{10, 20}}, {"/b.jpg", GeoPoint{10, 21}}}));
    const ViewFrame box = frame_for(row.clusters);
    EXPECT_EQ(box.kind, ViewFrame::Kind::Box);
    // The box gets 0.05 degrees on each side, which gives it a height even when the markers share
    // a latitude. top_left has the largest latitude and the smallest longitude: 10 + 0.05 and 20 -
    // 0.05.
    EXPECT_DOUBLE_EQ(box.top_left.lat, 10.05);
    EXPECT_DOUBLE_EQ(box.top_left.lon, 19.95);
    EXPECT_DOUBLE_EQ(box.bottom_right.lat, 9.95);
    EXPECT_DOUBLE_EQ(box.bottom_right.lon, 21.05);

    // Without markers there is nothing to aim at, so the view is left as it is.
    EXPECT_EQ(frame_for({}).kind, ViewFrame::Kind::Keep);
}

}  // namespace
}  // namespace vostrel::engine::atlas
