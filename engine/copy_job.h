// The copy job: ingests one card into one destination.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/media.h"
#include "engine/settings_manager.h"

namespace vostrel::engine {

struct CopyResult {
    std::int64_t files_copied = 0;
    std::string verification;  // one of the four verification texts
};

struct IndexEntry {
    double mtime;  // seconds since the epoch, with the file system's fraction
    std::filesystem::path path;
    std::int64_t mtime_ns = 0;  // the same time in whole nanoseconds (exact comparisons)
};
// (lower-case file name, size) -> entries in the order found or added.
using IndexKey = std::pair<std::string, std::uintmax_t>;
using FileIndex = std::map<IndexKey, std::vector<IndexEntry>>;

// Seams for tests, benchmarks and fault injection. The defaults are the production job.
struct CopyJobOptions {
    // Host system name deciding the source root's form; empty: platform::get_os_type().
    std::string os_type;
    // Files copied and hashed at the same time; 0: one per hardware thread, 1: one at a time.
    unsigned max_parallel_files = 0;
    // Size of each read and write of a copy (bytes).
    std::size_t buffer_size = std::size_t{1} << 20;
    // Called with every block read from the card, before it is hashed and written; may throw
    // (std::system_error, std::runtime_error) to stand for a read error or a pulled card.
    std::function<void(const std::filesystem::path& source, std::uint64_t offset,
                       std::span<const char> block)>
        after_read;
    // Called with every block just before it is written to the copy; may change the bytes
    // (a bad write, caught by verification) or throw (a full disk). The source's digest is
    // taken from the bytes as read.
    std::function<void(const std::filesystem::path& source, std::uint64_t offset,
                       std::span<char> block)>
        before_write;
};

// What a job did, beside its copy result.
struct CopyJobReport {
    CopyResult result;
    JobStats stats;
    double duration = 0.0;  // seconds; 0 when the job could not start
    bool started = false;   // false for a "Failed" result
};

CopyResult copy_files(SettingsManager& settings, const std::string& source_drive,
                      const std::string& label, const std::string& dest_subfolder);

// The same job with seams, returning its statistics too.
CopyJobReport copy_files(SettingsManager& settings, const std::string& source_drive,
                         const std::string& label, const std::string& dest_subfolder,
                         const CopyJobOptions& options);

FileIndex index_existing_files(const std::filesystem::path& dest_root);

// Date folder for a local date; creates nothing.
std::filesystem::path find_target_folder(const SettingsManager& settings,
                                         const std::filesystem::path& base_folder,
                                         const std::tm& date_obj);

std::string get_header_hash(const std::filesystem::path& path, std::size_t chunk_size = 131072);
std::string get_full_hash(const std::filesystem::path& path, std::size_t chunk_size = 65536);

// Marker in the names of copies still being written (".IMG_0001.JPG.vostrel-partial-XXXXXX").
inline constexpr std::string_view kPartialMarker = ".vostrel-partial-";

}  // namespace vostrel::engine
