// The copy job: ingests one card into one destination.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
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
};
// (lower-case file name, size) -> entries in the order found or added.
using IndexKey = std::pair<std::string, std::uintmax_t>;
using FileIndex = std::map<IndexKey, std::vector<IndexEntry>>;

CopyResult copy_files(SettingsManager& settings, const std::string& source_drive,
                      const std::string& label, const std::string& dest_subfolder);

FileIndex index_existing_files(const std::filesystem::path& dest_root);

// Date folder for a local date; creates nothing.
std::filesystem::path find_target_folder(const SettingsManager& settings,
                                         const std::filesystem::path& base_folder,
                                         const std::tm& date_obj);

std::string get_header_hash(const std::filesystem::path& path, std::size_t chunk_size = 131072);
std::string get_full_hash(const std::filesystem::path& path, std::size_t chunk_size = 65536);

}  // namespace vostrel::engine
