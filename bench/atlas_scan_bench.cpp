// Atlas scan benchmarks, without Qt (bench/atlas runs them):
//   vostrel-bench-atlas-scan mktree DIR FOLDERS FILES   FILES tiny .jpg files over FOLDERS folders
//   vostrel-bench-atlas-scan seed DIR REPORTS           a settings file and a coordinate cache
//                                                       holding every photo, in REPORTS
//   vostrel-bench-atlas-scan rescan DIR REPORTS         the scan of DIR; prints photos counted
//   vostrel-bench-atlas-scan new DIR REPORTS            a scan of 1000 new photos (JPEGs with a
//                                                       position) read in this process, then
//                                                       through vostrel-probe; medians of five
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "engine/atlas/scan.h"
#include "engine/settings_manager.h"
#include "platform/log.h"
#include "tests/engine/photo_fixtures.h"

namespace fs = std::filesystem;
using namespace vostrel;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: vostrel-bench-atlas-scan mktree DIR FOLDERS FILES | seed DIR REPORTS | "
                 "rescan DIR REPORTS | new DIR REPORTS\n");
    return 64;
}

int mktree(const fs::path& dir, int folders, int files) {
    for (int i = 0; i < files; ++i) {
        const fs::path folder = dir / ("2024") / ("d" + std::to_string(i % folders));
        if (i < folders) {
            fs::create_directories(folder);
        }
        std::ofstream(folder / ("IMG_" + std::to_string(i) + ".jpg")) << 'x';
    }
    return 0;
}

// The settings file is written by seed only; a rescan just reads it, as the window's store
// is already in memory when a scan starts.
std::unique_ptr<engine::SettingsManager> settings_for(const fs::path& dir, const fs::path& reports,
                                                      bool write) {
    fs::create_directories(reports);
    auto settings = std::make_unique<engine::SettingsManager>(reports / "bench_settings.json");
    if (write) {
        settings->set("report_directory", reports.string());
        settings->set("target_drives", engine::Json{{"CARD", engine::Json::array({dir.string()})}});
    }
    return settings;
}

int seed(const fs::path& dir, const fs::path& reports) {
    auto settings = settings_for(dir, reports, true);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> lat(35, 60);
    std::uniform_real_distribution<double> lon(-10, 30);
    engine::atlas::ScanCallbacks callbacks;
    callbacks.read_gps = [&](const fs::path&) {
        return engine::GpsCoordinates{lat(random), lon(random)};
    };
    std::size_t entries = 0;
    callbacks.plot = [&](engine::atlas::CoordinateCache cache) { entries = cache.size(); };
    engine::atlas::run_atlas_scan(*settings, callbacks);
    std::printf("%zu\n", entries);
    return entries > 0 ? 0 : 1;
}

// The window's own reader, pointed at a program that is not there: a photo read at all would
// log that it cannot be started.
int rescan(const fs::path& dir, const fs::path& reports) {
    auto settings = settings_for(dir, reports, false);
    engine::atlas::ScanCallbacks callbacks;
    callbacks.gps_probe.program = reports / "no-reader";
    std::size_t counted = 0;
    callbacks.progress = [&](std::size_t c) { counted = c; };
    log::Capture logs;
    engine::atlas::run_atlas_scan(*settings, callbacks);
    std::printf("%zu\n", counted);
    return logs.records().empty() ? 0 : 1;  // every photo must come from the cache
}

void make_new_photos(const fs::path& dir, int count) {
    fs::remove_all(dir);
    fs::create_directories(dir / "2024");
    const fs::path seed_file = dir / "seed.jpg";
    photo_fixtures::make_jpeg(seed_file, {{"Exif.Image.Make", "Bench"},
                                          {"Exif.GPSInfo.GPSLatitudeRef", "N"},
                                          {"Exif.GPSInfo.GPSLatitude", "48/1 51/1 295/10"},
                                          {"Exif.GPSInfo.GPSLongitudeRef", "E"},
                                          {"Exif.GPSInfo.GPSLongitude", "2/1 17/1 402/10"}});
    const std::string jpeg = photo_fixtures::read_all(seed_file);
    fs::remove(seed_file);
    const std::string padding(48 * 1024 - jpeg.size(), '\x55');  // stands for the image data
    for (int i = 0; i < count; ++i) {
        std::ofstream(dir / "2024" / ("IMG_" + std::to_string(i) + ".jpg"), std::ios::binary)
            << jpeg << padding;
    }
}

// Milliseconds of the median of five scans that find every photo new; positions gets the
// number of photos placed by the last one.
double median_new_scan_ms(const fs::path& dir, const fs::path& reports, bool in_process,
                          std::size_t& positions) {
    std::vector<double> times;
    for (int round = 0; round < 5; ++round) {
        fs::remove_all(reports);
        auto settings = settings_for(dir, reports, true);
        engine::atlas::ScanCallbacks callbacks;
        if (in_process) {
            callbacks.read_gps = engine::extract_gps_coordinates;
        }
        callbacks.plot = [&](engine::atlas::CoordinateCache cache) {
            positions = 0;
            for (const auto& entry : cache.entries()) {
                positions += entry.position ? 1 : 0;
            }
        };
        const auto start = std::chrono::steady_clock::now();
        engine::atlas::run_atlas_scan(*settings, callbacks);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[2];
}

int new_photos(const fs::path& dir, const fs::path& reports) {
    const int count = 1000;
    make_new_photos(dir, count);
    std::size_t inside = 0;
    std::size_t probed = 0;
    const double before = median_new_scan_ms(dir, reports, true, inside);
    const double after = median_new_scan_ms(dir, reports, false, probed);
    std::printf("%-36s %10.1f ms %8zu positions\n", "scan, read in this process", before, inside);
    std::printf("%-36s %10.1f ms %8zu positions\n", "scan, read through vostrel-probe", after,
                probed);
    return inside == static_cast<std::size_t>(count) && probed == inside ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 4) {
        return usage();
    }
    const std::string command = argv[1];
    if (command == "mktree" && argc == 5) {
        return mktree(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (command == "seed" && argc == 4) {
        return seed(argv[2], argv[3]);
    }
    if (command == "rescan" && argc == 4) {
        return rescan(argv[2], argv[3]);
    }
    if (command == "new" && argc == 4) {
        return new_photos(argv[2], argv[3]);
    }
    return usage();
}
