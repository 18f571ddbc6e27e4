/*
 * Lists, times and creates files and folders for the copy job through the platform layer. The walk
 * and folder creation both recurse, one downward from a root, the other upward to the nearest
 * existing parent. Nothing is kept between calls; results go to the callback, the return value or
 * the caller's list.
 */
#include "engine/copy_job_fs.h"

#include <cerrno>

namespace vostrel::engine::detail {
namespace fs = std::filesystem;
using platform::FileType;

void walk_files(const fs::path& root,
                const std::function<void(const fs::path&, const platform::FileStatus&)>& fn) {
    std::vector<platform::FolderEntry> entries;
    try {
        entries = platform::list_folder(root);
    } catch (const platform::FileError&) {
        return;
    }
    // Points into entries, which must stay unchanged until the recursion below is done.
    std::vector<const platform::FolderEntry*> dirs;  // real folders: links are not followed
    for (const auto& e : entries) {
        if (e.type == FileType::Folder) {
            dirs.push_back(&e);
        } else if (e.status && e.status->type == FileType::Regular) {
            fn(root / e.name, *e.status);
        }
    }
    for (const auto* d : dirs) {
        walk_files(root / d->name, fn);
    }
}

std::int64_t mtime_ns(const platform::FileStatus& st) {
    return st.modified.seconds * 1000000000LL + st.modified.nanoseconds;
}

double mtime_seconds(const platform::FileStatus& st) {
    return static_cast<double>(st.modified.seconds) +
           static_cast<double>(st.modified.nanoseconds) / 1e9;
}

long long mtime_whole_seconds(const platform::FileStatus& st) {
    long long s = st.modified.seconds;
    // Nanoseconds count forward from seconds, so a time before 1970 is rounded down: -1.5 s is
    // held as -2 and 500000000, and adding 1 gives -1.
    if (s < 0 && st.modified.nanoseconds > 0) {
        s += 1;
    }
    return s;
}

void make_dirs(const fs::path& dir, std::vector<fs::path>* created) {
    if (const auto st = platform::try_file_status(dir)) {
        if (st->type == FileType::Folder) {
            return;
        }
        throw platform::FileError(platform::FileError::Step::MakeFolder, EEXIST, dir);
    }
    const fs::path parent = dir.parent_path();
    // Recursion stops at an empty path or a root, which is its own parent.
    if (!parent.empty() && parent != dir && !path_exists(parent) &&
        !platform::try_file_status(parent, false)) {
        make_dirs(parent, created);
    }
    // False means the name already exists, perhaps made by another process since the check above;
    // such a folder is accepted but not added to created.
    if (!platform::make_folder(dir)) {
        const auto st = platform::try_file_status(dir);
        if (st && st->type == FileType::Folder) {
            return;
        }
        throw platform::FileError(platform::FileError::Step::MakeFolder, EEXIST, dir);
    }
    if (created != nullptr) {
        created->push_back(dir);
    }
}

std::string display_path(const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

}  // namespace vostrel::engine::detail
