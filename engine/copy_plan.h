// Planning a copy job: what each card file becomes on the destination (a duplicate to skip,
// a conflict to skip, or a copy into a date folder under a final name).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/copy_job.h"
#include "platform/file_io.h"
#include "platform/log.h"

namespace vostrel::engine::detail {

// A card file as the scan found it.
struct ScanEntry {
    platform::FileTime modified;
    double mtime;
    long long whole_seconds;
    std::filesystem::path path;
    std::uintmax_t size;
    std::string name;  // as on the card
    platform::FileStatus st;
};

struct Line {
    log::Level level;
    std::string text;
};

void emit(const std::vector<Line>& lines);

enum class Action { Duplicate, SkipConflict, Copy };

struct Plan {
    Action action = Action::Copy;
    std::filesystem::path target_dir;
    std::filesystem::path target;
    bool replace = false;     // the "overwrite" policy applies
    std::vector<Line> lines;  // decision lines, in order
};

// What the decision sees of the destination: the real one, or the one the job will have
// made once the files planned before have been copied.
struct View {
    const FileIndex& index;
    std::function<bool(const std::filesystem::path&)> exists;
    std::function<std::string(const std::filesystem::path&)> header_hash;  // throws if unreadable
    std::function<bool(const std::filesystem::path&)> own;  // a name this job gave to a copy
};

std::string lower(std::string s);

// A path as a key of the names a job has given: letter case ignored, since a destination
// on FAT, exFAT or NTFS treats IMG_0001.JPG and img_0001.jpg as one name.
std::string name_key(const std::filesystem::path& p);

// The key of a card file in the index.
IndexKey index_key(const ScanEntry& e);

// The date folder of a card file, with its media-type subfolder when sorting is on.
std::filesystem::path target_folder_for(const SettingsManager& settings,
                                        const std::filesystem::path& base, const ScanEntry& e);

// The per-file decision: duplicate test, date folder, sorting, collision policy.
Plan decide(const SettingsManager& settings, const std::filesystem::path& base, const ScanEntry& e,
            const View& view, const Json& policy);

}  // namespace vostrel::engine::detail
