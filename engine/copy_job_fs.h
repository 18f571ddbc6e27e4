// File-system helpers of the copy job: tree walks, times, folder creation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_io.h"

namespace vostrel::engine::detail {

struct WalkOptions {
    // Enter links to folders too; a folder already entered (a loop) is entered only once.
    bool follow_folder_links = false;
    // Called for a folder that cannot be listed and for an entry whose status cannot be read
    // for another reason than a dangling link or a loop of links (those are passed over).
    std::function<void(const std::filesystem::path&, const platform::FileError&, bool folder)>
        on_error;
    // When set, links to files are reported only when they lead to a place below this
    // folder; the others go to on_outside_link.
    std::filesystem::path contain_links_in;
    std::function<void(const std::filesystem::path& link, const std::filesystem::path& target)>
        on_outside_link;
};

// Top-down walk like a directory tree walker: a folder's files first (in the order the
// file system lists them), then its subfolders one by one. Only regular files (or links to
// them) are reported, with their followed status.
void walk_files(
    const std::filesystem::path& root,
    const std::function<void(const std::filesystem::path&, const platform::FileStatus&)>& fn,
    const WalkOptions& options = {});

double mtime_seconds(const platform::FileStatus& st);
// Whether two times lie within window_ns of each other (exact at any distance).
bool within(platform::FileTime a, platform::FileTime b, std::int64_t window_ns);
// Whole seconds since the epoch, the fraction dropped (truncated toward zero).
long long mtime_whole_seconds(const platform::FileStatus& st);

// Creates a folder with every missing parent; an existing folder is no error. Appends the
// folders it created to *created (outermost first). Throws platform::FileError on failure.
void make_dirs(const std::filesystem::path& dir, std::vector<std::filesystem::path>* created);

using platform::path_exists;  // follows links, like os.path.exists

// A path written the way the job logs it: no trailing separator (except a bare root).
std::string display_path(const std::filesystem::path& p);

}  // namespace vostrel::engine::detail
