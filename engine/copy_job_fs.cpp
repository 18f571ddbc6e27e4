#include "engine/copy_job_fs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/hashing.h"

namespace vostrel::engine::detail {
namespace fs = std::filesystem;

void walk_files(const fs::path& root,
                const std::function<void(const fs::path&, const struct stat&)>& fn) {
    DIR* d = ::opendir(root.c_str());
    if (d == nullptr) {
        return;
    }
    std::vector<std::string> files;
    std::vector<std::string> dirs;  // real folders only: links to folders are not followed
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) {
            continue;
        }
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat((root / n).c_str(), &st) != 0) {
                continue;
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_DIR) {
            dirs.emplace_back(n);
        } else if (type == DT_LNK) {
            struct stat st {};
            if (::stat((root / n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                continue;  // a link to a folder: listed as a folder, never entered
            }
            files.emplace_back(n);
        } else {
            files.emplace_back(n);
        }
    }
    ::closedir(d);
    for (const auto& n : files) {
        const fs::path p = root / n;
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        fn(p, st);
    }
    for (const auto& n : dirs) {
        walk_files(root / n, fn);
    }
}

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

double mtime_seconds(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

long long mtime_whole_seconds(const struct stat& st) {
    long long s = st.st_mtim.tv_sec;
    if (s < 0 && st.st_mtim.tv_nsec > 0) {
        s += 1;
    }
    return s;
}

void make_dirs(const fs::path& dir, std::vector<fs::path>* created) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return;
        }
        throw os_error(EEXIST, dir);
    }
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir && !path_exists(parent)) {
        struct stat pst {};
        if (::lstat(parent.c_str(), &pst) != 0) {
            make_dirs(parent, created);
        }
    }
    if (::mkdir(dir.c_str(), 0777) != 0) {
        const int err = errno;
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return;
        }
        throw os_error(err, dir);
    }
    if (created != nullptr) {
        created->push_back(dir);
    }
}

bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::string display_path(const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

}  // namespace vostrel::engine::detail
