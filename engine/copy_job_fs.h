// File-system helpers of the copy job: tree walks, times, folder creation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_io.h"

namespace vostrel::engine::detail {

// Top-down walk like a directory tree walker: a folder's files first (in the order the
// file system lists them), then its subfolders one by one. Links to folders are not
// followed; unreadable folders are passed over; files whose status cannot be read are left
// out. Only regular files (or links to them) are reported, with their followed status.
void walk_files(
    const std::filesystem::path& root,
    const std::function<void(const std::filesystem::path&, const platform::FileStatus&)>& fn);

std::int64_t mtime_ns(const platform::FileStatus& st);
double mtime_seconds(const platform::FileStatus& st);
// Whole seconds since the epoch, the fraction dropped (truncated toward zero).
long long mtime_whole_seconds(const platform::FileStatus& st);

// Creates a folder with every missing parent; an existing folder is no error. Appends the
// folders it created to *created (outermost first). Throws platform::FileError on failure.
void make_dirs(const std::filesystem::path& dir, std::vector<std::filesystem::path>* created);

using platform::path_exists;  // follows links, like os.path.exists

// A path written the way the job logs it: no trailing separator (except a bare root).
std::string display_path(const std::filesystem::path& p);

}  // namespace vostrel::engine::detail
