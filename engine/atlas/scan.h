// The Atlas scan: GPS positions of the photos under the cards' destination folders, kept in
// the coordinate cache. The window runs run_atlas_scan on a thread of its own and is told the
// results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/atlas/coordinate_cache.h"
#include "engine/gps_reader.h"
#include "engine/settings_manager.h"

namespace vostrel::engine::atlas {

// The four settings a scan reads, once, at its start.
struct ScanSettings {
    Json target_drives;
    std::filesystem::path report_folder;  // resolved
    std::string destination_root;
    std::vector<std::string> disabled_destinations;
};
ScanSettings read_scan_settings(const SettingsManager& settings);

// Every card's destination folders, relative ones joined onto destination_root when it is
// set; those excluded (as written or as joined) left out, each folder once.
std::vector<std::filesystem::path> collect_destinations(const ScanSettings& settings);

// ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".heic", in any case.
bool is_atlas_photo(const std::filesystem::path& path);

using GpsReader = std::function<GpsCoordinates(const std::filesystem::path&)>;

struct ScanCallbacks {
    std::function<void(std::size_t count)> progress;  // every 100 photos
    std::function<void(CoordinateCache cache)> plot;  // the scan's cache, at the end
    std::function<void()> failed;                     // after "Atlas thread error: {e}"
    GpsReader read_gps;                               // none: the EXIF reader
};

// The whole scan: reads the settings and the cache, walks the folders, reads the position of
// every photo not yet in the cache, writes the cache file when entries were added, and hands
// the cache to plot. Never throws. Scans of one process run one at a time.
void run_atlas_scan(const SettingsManager& settings, const ScanCallbacks& callbacks);

}  // namespace vostrel::engine::atlas
