// The Atlas's coordinate cache: photo paths and their GPS positions, kept in
// coordinates_cache.json in the report folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/atlas/map_tiles.h"

namespace vostrel::engine::atlas {

inline constexpr const char* kCoordinateCacheName = "coordinates_cache.json";
// A larger file is not read (one warning); a photo takes some 150 bytes of it.
inline constexpr std::uint64_t kMaxCoordinateCacheBytes = std::uint64_t{256} << 20;

// Photo path (UTF-8 text) to its position, or none when the photo has no usable one; in the
// order the entries were first added.
class CoordinateCache {
  public:
    // The size and modification time of a photo as a scan found it (not kept in the file):
    // copies of one photo in two destinations share them.
    struct FileStamp {
        std::uintmax_t size = 0;
        double modified = 0;  // seconds, on the file system's clock
    };
    struct Entry {
        std::string path;
        std::optional<GeoPoint> position;
        std::optional<FileStamp> stamp{};
    };

    // Lookups in the order of the entries are answered without hashing (a rescan walks the
    // folders in the order of the scan that added them). One thread at a time.
    bool contains(std::string_view path) const;
    // Adds an entry; a path already present keeps its place and takes the new value.
    void add(std::string path, std::optional<GeoPoint> position);
    // Records the stamp of a path's entry; a path not in the cache is left alone.
    void set_stamp(std::string_view path, FileStamp stamp);
    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    void reserve(std::size_t entries);

    // Whether a path can be a member name of the file: valid UTF-8.
    static bool storable(std::string_view path);
    // One line without indentation, every character outside ASCII as a \u escape.
    std::string serialize() const;
    // Throws std::runtime_error on text that is not one JSON object. A member whose value is
    // not {"lat": number, "lon": number} reads as a photo without a position.
    static CoordinateCache parse(std::string_view text);
    // The file's entries; an empty cache when it is missing, unreadable, damaged, not a
    // regular file or larger than kMaxCoordinateCacheBytes.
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

}  // namespace vostrel::engine::atlas
