#include "engine/copy_job_fs.h"

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

namespace vostrel::engine::detail {
namespace fs = std::filesystem;
using platform::FileType;

namespace {

using FolderId = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// Whether path lies below (or is) folder; both canonical.
bool is_below(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) {
            continue;  // a trailing separator
        }
        if (p == path.end() || *p != *f) {
            return false;
        }
    }
    return true;
}

class Walker {
  public:
    Walker(const std::function<void(const fs::path&, const platform::FileStatus&)>& fn,
           const WalkOptions& options)
        : fn_(fn), options_(options) {
        if (!options.contain_links_in.empty()) {
            std::error_code ec;
            container_ = fs::canonical(options.contain_links_in, ec);
        }
    }

    void walk(const fs::path& folder) {
        if (options_.follow_folder_links && !first_visit(folder)) {
            return;  // a loop of links
        }
        std::vector<platform::FolderEntry> entries;
        try {
            entries = platform::list_folder(folder);
        } catch (const platform::FileError& e) {
            if (options_.on_error) {
                options_.on_error(folder, e, true);
            }
            return;
        }
        std::vector<fs::path> subfolders;
        for (const auto& e : entries) {
            const fs::path path = folder / e.name;
            if (e.type == FileType::Folder) {
                subfolders.push_back(path);
            } else if (e.status) {
                file(path, e);
                if (e.type == FileType::Link && e.status->type == FileType::Folder &&
                    options_.follow_folder_links) {
                    subfolders.push_back(path);
                }
            } else if (e.status_error != ENOENT && e.status_error != ELOOP && options_.on_error) {
                options_.on_error(
                    path,
                    platform::FileError(platform::FileError::Step::Status, e.status_error, path),
                    false);
            }
        }
        for (const auto& d : subfolders) {
            walk(d);
        }
    }

  private:
    bool first_visit(const fs::path& folder) {
        const auto st = platform::try_file_status(folder);
        return !st || visited_.insert({st->device, st->inode}).second;
    }

    void file(const fs::path& path, const platform::FolderEntry& e) {
        if (e.status->type != FileType::Regular) {
            return;
        }
        if (e.type == FileType::Link && !container_.empty()) {
            std::error_code ec;
            const fs::path target = fs::canonical(path, ec);
            if (ec || !is_below(target, container_)) {
                if (options_.on_outside_link) {
                    options_.on_outside_link(path, ec ? fs::read_symlink(path, ec) : target);
                }
                return;
            }
        }
        fn_(path, *e.status);
    }

    const std::function<void(const fs::path&, const platform::FileStatus&)>& fn_;
    const WalkOptions& options_;
    fs::path container_;
    std::set<FolderId> visited_;
};

}  // namespace

void walk_files(const fs::path& root,
                const std::function<void(const fs::path&, const platform::FileStatus&)>& fn,
                const WalkOptions& options) {
    Walker(fn, options).walk(root);
}

bool within(platform::FileTime a, platform::FileTime b, std::int64_t window_ns) {
    const std::int64_t ds = a.seconds - b.seconds;
    const std::int64_t reach = window_ns / 1'000'000'000 + 1;
    if (ds > reach || ds < -reach) {
        return false;
    }
    const std::int64_t dns = ds * 1'000'000'000 + (static_cast<std::int64_t>(a.nanoseconds) -
                                                   static_cast<std::int64_t>(b.nanoseconds));
    return dns <= window_ns && dns >= -window_ns;
}

double mtime_seconds(const platform::FileStatus& st) {
    return static_cast<double>(st.modified.seconds) +
           static_cast<double>(st.modified.nanoseconds) / 1e9;
}

long long mtime_whole_seconds(const platform::FileStatus& st) {
    long long s = static_cast<long long>(st.modified.seconds);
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
    if (!parent.empty() && parent != dir && !path_exists(parent) &&
        !platform::try_file_status(parent, false)) {
        make_dirs(parent, created);
    }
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
