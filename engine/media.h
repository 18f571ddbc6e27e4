// Media categories shared by the copy job, the report and the Atlas.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "engine/settings_keys.h"

namespace vostrel::engine {

enum class MediaType { Photo = 0, Video = 1, Raw = 2, Other = 3 };

bool is_photo_ext(std::string_view ext);  // cat_photos
bool is_video_ext(std::string_view ext);  // cat_videos
bool is_raw_ext(std::string_view ext);    // cat_raws
MediaType media_type_of(std::string_view ext);

// The lower-cased extension from the last dot on; empty when the name has none
// (no dot, or its only dot is the first character).
std::string file_extension(const std::filesystem::path& name);

// The extensions a media_extensions value tracks, each in the form file_extension gives
// (".JPG", "jpg" and ".jpg" all track .jpg). Throws std::invalid_argument unless the value is
// a list of texts naming at least one extension: a job that would copy nothing must not pass.
std::set<std::string> tracked_extensions(const Json& media_extensions);

// Job statistics of one copy job.
struct JobStats {
    std::int64_t files_copied = 0;
    std::int64_t files_skipped = 0;     // already on the destination (duplicates)
    std::int64_t files_name_taken = 0;  // skipped: the name is taken by a different file
    std::int64_t files_failed = 0;
    std::int64_t files_not_copied = 0;  // scanned but never handled (a stopped job, a pulled card)
    std::int64_t files_verified = 0;
    std::uint64_t bytes_copied = 0;
    std::uint64_t bytes_saved = 0;
    std::array<std::int64_t, 4> type_counts{};  // indexed by MediaType
    std::int64_t gps_count = 0;

    std::int64_t& count(MediaType t) { return type_counts[static_cast<int>(t)]; }
    std::int64_t count(MediaType t) const { return type_counts[static_cast<int>(t)]; }
};

}  // namespace vostrel::engine
