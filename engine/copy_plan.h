// Planning a copy job: what each card file becomes on the destination (a duplicate to skip,
// a conflict to skip, or a copy into a date folder under a final name).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
    // The file that holds a destination file's bytes: the card file of a copy that is planned
    // but not made yet, the path itself otherwise.
    std::function<std::filesystem::path(const std::filesystem::path&)> bytes_of;
    std::function<bool(const std::filesystem::path&)> own;  // a name this job gave to a copy
};

// Rename forms tried for one file before it fails (a destination that reports every name as
// taken must not hold the job forever).
inline constexpr int kMaxRenameTries = 10000;

// While it lives, the decisions made on this thread keep the whole-file digests they read,
// so that a file decided twice (ahead, then in its turn) is read once. One per job: a file
// rewritten between two jobs with the same size and time is read again.
class DigestScope {
  public:
    DigestScope();
    ~DigestScope();
    DigestScope(const DigestScope&) = delete;
    DigestScope& operator=(const DigestScope&) = delete;

    std::map<std::string, std::string> digests;  // file key -> SHA-256

  private:
    DigestScope* outer_;
};

std::string lower(std::string s);

// A path as a key of the names a job has given: letter case ignored by full case folding,
// since a destination on FAT, exFAT, NTFS or APFS treats IMG_0001.JPG and img_0001.jpg, or
// ÉTÉ.JPG and été.JPG, as one name.
std::string name_key(const std::filesystem::path& p);

// The key of a card file in the index.
IndexKey index_key(const ScanEntry& e);

// The date folder of a card file, with its media-type subfolder when sorting is on.
std::filesystem::path target_folder_for(const SettingsManager& settings,
                                        const std::filesystem::path& base, const ScanEntry& e);

// The per-file decision: duplicate test, date folder, sorting, collision policy. A duplicate
// is a file of the same name and size with a time within 2.1 s, or with the same contents
// (the first bytes compared first, then the SHA-256 of the whole files). Throws when no
// rename form is free after kMaxRenameTries.
Plan decide(const SettingsManager& settings, const std::filesystem::path& base, const ScanEntry& e,
            const View& view, const Json& policy);

}  // namespace vostrel::engine::detail
