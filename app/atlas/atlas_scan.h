// The Atlas scan: GPS positions of the photos under the cards' destination folders, kept in
// coordinates_cache.json in the report folder, and the clusters the map shows. No widgets:
// the page runs run_atlas_scan on a thread of its own and is told the results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/atlas/map_tiles.h"
#include "engine/gps_reader.h"
#include "engine/settings_manager.h"

namespace vostrel::app {

inline constexpr const char* kCoordinateCacheName = "coordinates_cache.json";

// Photo path (UTF-8 text) to its position, or none when the photo has no usable one; in the
// order the entries were first added.
class CoordinateCache {
  public:
    struct Entry {
        std::string path;
        std::optional<GeoPoint> position;
    };

    // Lookups in the order of the entries are answered without hashing (a rescan walks the
    // folders in the order of the scan that added them). One thread at a time.
    bool contains(std::string_view path) const;
    // Adds an entry; a path already present keeps its place and takes the new value.
    void add(std::string path, std::optional<GeoPoint> position);
    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    void reserve(std::size_t entries);

    // One line without indentation, every character outside ASCII as a \u escape.
    std::string serialize() const;
    // Throws std::runtime_error on text that is not one JSON object. A member whose value is
    // not {"lat": number, "lon": number} reads as a photo without a position.
    static CoordinateCache parse(std::string_view text);
    // The file's entries; an empty cache when it is missing, unreadable or damaged.
    static CoordinateCache load(const std::filesystem::path& file);

  private:
    static constexpr std::uint32_t kNoEntry = ~std::uint32_t{0};
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t entry = kNoEntry;
    };
    // The slot holding path, or the empty slot where it would go.
    std::size_t slot_of(std::string_view path, std::uint64_t hash) const;
    void rehash(std::size_t slots);

    std::vector<Entry> entries_;
    std::vector<Slot> slots_;  // open addressing over entries_, at most half full
    mutable std::size_t next_ = 0;
};

// The four settings a scan reads, once, at its start.
struct ScanSettings {
    engine::Json target_drives;
    std::filesystem::path report_folder;  // resolved
    std::string destination_root;
    std::vector<std::string> disabled_destinations;
};
ScanSettings read_scan_settings(const engine::SettingsManager& settings);

// Every card's destination folders, relative ones joined onto destination_root when it is
// set; those excluded (as written or as joined) left out, each folder once.
std::vector<std::filesystem::path> collect_destinations(const ScanSettings& settings);

// ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".heic", in any case.
bool is_atlas_photo(const std::filesystem::path& path);

using GpsReader = std::function<engine::GpsCoordinates(const std::filesystem::path&)>;

struct ScanCallbacks {
    std::function<void(std::size_t count)> progress;  // every 100 photos
    std::function<void(CoordinateCache cache)> plot;  // the scan's cache, at the end
    std::function<void()> failed;                     // after "Atlas thread error: {e}"
    GpsReader read_gps;                               // none: the EXIF reader
};

// The whole scan: reads the settings and the cache, walks the folders, reads the position of
// every photo not yet in the cache, writes the cache file when entries were added, and hands
// the cache to plot. Never throws. Scans of one process run one at a time.
void run_atlas_scan(const engine::SettingsManager& settings, const ScanCallbacks& callbacks);

// Rounds to the nearest thousandth of the stored value; an exact tie goes to the even digit.
double round_thousandth(double value);
// The same through the value's exact decimal text (any magnitude).
double round_thousandth_by_text(double value);

struct Cluster {
    GeoPoint position;                    // rounded
    std::vector<std::string_view> files;  // file names, in order of first appearance
};
struct ClusterPlot {
    std::vector<Cluster> clusters;
    std::size_t photos = 0;
};

// Clusters of the cache's positions at 0.001 degree; positions within 0.001 degree of
// (0, 0) are left out. The file names are views into the cache's paths.
ClusterPlot build_clusters(const CoordinateCache& cache);
// The file name for one photo, else "{n} photos".
std::string cluster_label(const Cluster& cluster);

// How the view frames the clusters: nothing, one position at zoom 15, or a box.
struct ViewFrame {
    enum class Kind { Keep, Centre, Box } kind = Kind::Keep;
    GeoPoint top_left;      // Box; Centre: the position
    GeoPoint bottom_right;  // Box
};
ViewFrame frame_for(const std::vector<Cluster>& clusters);

}  // namespace vostrel::app
