// File-system helpers of the copy job: tree walks, times, folder creation.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vostrel::engine::detail {

// Top-down walk like a directory tree walker: a folder's files first (in the order the
// file system lists them), then its subfolders one by one. Links to folders are not
// followed; unreadable folders are passed over; files whose status cannot be read are left
// out. Only regular files (or links to them) are reported, with their followed status.
void walk_files(const std::filesystem::path& root,
                const std::function<void(const std::filesystem::path&, const struct stat&)>& fn);

std::int64_t mtime_ns(const struct stat& st);
double mtime_seconds(const struct stat& st);
// Whole seconds since the epoch, the fraction dropped (truncated toward zero).
long long mtime_whole_seconds(const struct stat& st);

// Creates a folder with every missing parent; an existing folder is no error. Appends the
// folders it created to *created (outermost first). Throws os_error on failure.
void make_dirs(const std::filesystem::path& dir, std::vector<std::filesystem::path>* created);

bool path_exists(const std::filesystem::path& p);  // follows links, like os.path.exists

// A path written the way the job logs it: no trailing separator (except a bare root).
std::string display_path(const std::filesystem::path& p);

}  // namespace vostrel::engine::detail
