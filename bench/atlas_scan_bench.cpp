// Atlas scan benchmarks, without Qt (bench/atlas runs them):
//   vostrel-bench-atlas-scan mktree DIR FOLDERS FILES   FILES tiny .jpg files over FOLDERS folders
//   vostrel-bench-atlas-scan seed DIR REPORTS           a settings file and a coordinate cache
//                                                       holding every photo, in REPORTS
//   vostrel-bench-atlas-scan rescan DIR REPORTS         the scan of DIR; prints photos counted
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "engine/atlas/scan.h"
#include "engine/settings_manager.h"

namespace fs = std::filesystem;
using namespace vostrel;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: vostrel-bench-atlas-scan mktree DIR FOLDERS FILES | seed DIR REPORTS | "
                 "rescan DIR REPORTS\n");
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

int rescan(const fs::path& dir, const fs::path& reports) {
    auto settings = settings_for(dir, reports, false);
    engine::atlas::ScanCallbacks callbacks;
    std::size_t read = 0;
    std::size_t counted = 0;
    callbacks.read_gps = [&](const fs::path&) {
        ++read;
        return engine::GpsCoordinates{};
    };
    callbacks.progress = [&](std::size_t c) { counted = c; };
    engine::atlas::run_atlas_scan(*settings, callbacks);
    std::printf("%zu\n", counted);
    return read == 0 ? 0 : 1;  // every photo must come from the cache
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
    return usage();
}
