#include "engine/copy_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "engine/copy_job_fs.h"
#include "engine/gps_reader.h"
#include "engine/hashing.h"
#include "engine/transfer_report.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine {
namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr std::int64_t kDuplicateWindowNs = 2'100'000'000;  // 2.1 s

bool truthy(const Json& v) {
    if (v.is_boolean()) {
        return v.get<bool>();
    }
    if (v.is_null()) {
        return false;
    }
    if (v.is_number()) {
        return v.get<double>() != 0.0;
    }
    if (v.is_string() || v.is_array() || v.is_object()) {
        return !v.empty();
    }
    return true;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string two_digits(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

struct ScanEntry {
    std::int64_t mtime_ns;
    double mtime;
    long long whole_seconds;
    fs::path path;
    std::uintmax_t size;
    std::string name;  // as on the card
    struct stat st;
};

struct Line {
    log::Level level;
    std::string text;
};

void emit(const std::vector<Line>& lines) {
    for (const auto& l : lines) {
        log::write(l.level, l.text);
    }
}

enum class Action { Duplicate, SkipConflict, Copy };

struct Plan {
    Action action = Action::Copy;
    fs::path target_dir;
    fs::path target;
    std::vector<Line> lines;  // decision lines, in order
};

// The per-file decision: duplicate test, date folder, sorting, collision policy.
Plan decide(const SettingsManager& settings, const fs::path& base, const ScanEntry& e,
            const FileIndex& index, const Json& policy) {
    Plan plan;
    const IndexKey key{lower(e.name), e.size};
    if (auto it = index.find(key); it != index.end()) {
        for (const IndexEntry& cand : it->second) {
            if (std::llabs(cand.mtime_ns - e.mtime_ns) <= kDuplicateWindowNs) {
                plan.action = Action::Duplicate;
                plan.lines.push_back({log::Level::Info, "Skipping " + e.name +
                                                            " (Duplicate found at " +
                                                            cand.path.filename().string() + ")"});
                return plan;
            }
            try {
                const std::string a = get_header_hash(e.path);
                const std::string b = get_header_hash(cand.path);
                if (a == b) {
                    plan.action = Action::Duplicate;
                    plan.lines.push_back(
                        {log::Level::Info, "Skipping " + e.name + " (Content Match found at " +
                                               cand.path.filename().string() + ")"});
                    return plan;
                }
            } catch (const std::exception&) {
                // An unreadable candidate does not match.
            }
        }
    }

    std::tm local{};
    const time_t secs = static_cast<time_t>(std::floor(e.mtime_ns / 1e9));
    localtime_r(&secs, &local);
    fs::path dir = find_target_folder(settings, base, local);
    if (truthy(settings.get("sort_media_types", false))) {
        const std::string ext = file_extension(e.name);
        if (is_photo_ext(ext) || is_raw_ext(ext)) {
            dir /= "Photos";
        } else if (is_video_ext(ext)) {
            dir /= "Videos";
        }
    }
    plan.target_dir = dir;
    plan.target = dir / e.name;
    if (path_exists(plan.target)) {
        const std::string p = policy.is_string() ? policy.get<std::string>() : std::string();
        if (p == "skip") {
            plan.action = Action::SkipConflict;
            plan.lines.push_back(
                {log::Level::Info, "Conflict policy 'skip' active: Skipping " + e.name});
            return plan;
        }
        if (p == "overwrite") {
            plan.lines.push_back(
                {log::Level::Info, "Conflict policy 'overwrite' active: Overwriting " + e.name});
        } else {
            const fs::path name(e.name);
            const std::string stem = name.stem().string();
            const std::string suffix = name.extension().string();
            const std::string base_name = stem + "_" + std::to_string(e.whole_seconds);
            plan.target = dir / (base_name + suffix);
            // Never replace another file that already carries the alternative name.
            for (int n = 2; path_exists(plan.target); ++n) {
                plan.target = dir / (base_name + "_" + std::to_string(n) + suffix);
            }
        }
    }
    return plan;
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

void write_all(int fd, const char* p, std::size_t n, const fs::path& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error(errno, path);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Copies content, then times (to the nanosecond) and permission bits.
void copy_with_times(const ScanEntry& e, const fs::path& target, const CopyJobOptions& opt) {
    Fd in(::open(e.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        throw os_error(errno, e.path);
    }
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.fd < 0) {
        throw os_error(errno, target);
    }
    std::vector<char> buf(std::max<std::size_t>(opt.buffer_size, 4096));
    std::uint64_t offset = 0;
    for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error(errno, e.path);
        }
        if (n == 0) {
            break;
        }
        std::span<char> block(buf.data(), static_cast<std::size_t>(n));
        if (opt.after_read) {
            opt.after_read(e.path, offset, block);
        }
        if (opt.before_write) {
            opt.before_write(e.path, offset, block);
        }
        write_all(out.fd, block.data(), block.size(), target);
        offset += block.size();
    }
    if (::fchmod(out.fd, e.st.st_mode & 07777) != 0) {
        throw os_error(errno, target);
    }
    const struct timespec times[2] = {e.st.st_atim, e.st.st_mtim};
    if (::futimens(out.fd, times) != 0) {
        throw os_error(errno, target);
    }
    if (::close(out.fd) != 0) {
        out.fd = -1;
        throw os_error(errno, target);
    }
    out.fd = -1;
}

std::string verification_text(bool verify, const JobStats& s) {
    if (!verify) {
        return "SKIPPED (Disabled in Settings)";
    }
    if (s.files_failed > 0) {
        return "FAILED (" + std::to_string(s.files_failed) + " errors during verification)";
    }
    return std::to_string(s.files_verified) + "/" + std::to_string(s.files_copied) +
           " Files Verified (SHA256)";
}

}  // namespace

fs::path find_target_folder(const SettingsManager& settings, const fs::path& base_folder,
                            const std::tm& date_obj) {
    const Json conv = settings.get("naming_convention", "YYYY/M.D.YYYY");
    const std::string c = conv.is_string() ? conv.get<std::string>() : std::string();
    const int year = date_obj.tm_year + 1900;
    const int month = date_obj.tm_mon + 1;
    const int day = date_obj.tm_mday;
    const std::string yyyy = std::to_string(year);
    const std::string dotted = std::to_string(month) + "." + std::to_string(day) + "." + yyyy;
    fs::path parent;
    std::string name;
    if (c == "YYYY/MM-DD") {
        parent = base_folder / yyyy;
        name = two_digits(month) + "-" + two_digits(day);
    } else if (c == "M.D.YYYY") {
        parent = base_folder;
        name = dotted;
    } else {
        parent = base_folder / yyyy;
        name = dotted;
    }
    const std::string padded = two_digits(month) + "." + two_digits(day) + "." + yyyy;
    if (!path_exists(parent)) {
        return parent / name;
    }
    DIR* d = ::opendir(parent.c_str());
    if (d == nullptr) {
        return parent / name;
    }
    fs::path found;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") {
            continue;
        }
        if (n.rfind(name, 0) != 0 && n.rfind(padded, 0) != 0) {
            continue;
        }
        struct stat st {};
        if (::stat((parent / n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            found = parent / n;
            break;
        }
    }
    ::closedir(d);
    return found.empty() ? parent / name : found;
}

FileIndex index_existing_files(const fs::path& dest_root) {
    log::info("Indexing backup drive " + display_path(dest_root) + "... this may take a moment.");
    FileIndex index;
    if (!path_exists(dest_root)) {
        return index;
    }
    std::size_t count = 0;
    walk_files(dest_root, [&](const fs::path& p, const struct stat& st) {
        const std::string name = p.filename().string();
        if (name.find(kPartialMarker) != std::string::npos) {
            return;  // a copy still (or never finished) being written
        }
        index[{lower(name), static_cast<std::uintmax_t>(st.st_size)}].push_back(
            IndexEntry{mtime_seconds(st), p, mtime_ns(st)});
        ++count;
    });
    log::info("Index complete. Found " + std::to_string(count) + " existing files.");
    return index;
}

CopyResult copy_files(SettingsManager& settings, const std::string& source_drive,
                      const std::string& label, const std::string& dest_subfolder) {
    return copy_files(settings, source_drive, label, dest_subfolder, CopyJobOptions{}).result;
}

CopyJobReport copy_files(SettingsManager& settings, const std::string& source_drive,
                         const std::string& label, const std::string& dest_subfolder,
                         const CopyJobOptions& options) {
    CopyJobReport report;
    report.result = {0, "Failed"};
    log::info("Target Drive Found: " + label + " (" + source_drive + ") -> " + dest_subfolder);

    const std::string os = options.os_type.empty() ? platform::get_os_type() : options.os_type;
    std::string root_text = source_drive;
    if (os == "Windows" && root_text.size() == 2 && root_text[1] == ':') {
        root_text += '\\';
    }
    const fs::path source_root(root_text);

    fs::path dest_base(dest_subfolder);
    if (!dest_base.is_absolute()) {
        const Json root = settings.get("destination_root", "");
        dest_base =
            fs::path(root.is_string() ? root.get<std::string>() : std::string()) / dest_subfolder;
    }
    if (!path_exists(dest_base)) {
        try {
            make_dirs(dest_base, nullptr);
            log::info("Created destination directory: " + display_path(dest_base));
        } catch (const std::exception& e) {
            log::error(std::string("Failed to create destination directory: ") + e.what());
            return report;
        }
    }
    if (!path_exists(source_root)) {
        log::error("Source path " + display_path(source_root) + " does not exist.");
        return report;
    }

    FileIndex index = index_existing_files(dest_base);
    log::info("Scanning " + display_path(source_root) + " for new media...");
    const auto start = std::chrono::steady_clock::now();

    std::set<std::string> tracked;
    if (const auto exts = settings.get("media_extensions"); exts && exts->is_array()) {
        for (const auto& x : *exts) {
            if (x.is_string()) {
                tracked.insert(x.get<std::string>());
            }
        }
    }
    const bool verify = truthy(settings.get("verify_checksum", true));
    const Json policy = settings.get("conflict_policy", "rename");

    std::vector<ScanEntry> files;
    walk_files(source_root, [&](const fs::path& p, const struct stat& st) {
        if (!tracked.count(file_extension(p))) {
            return;
        }
        files.push_back(ScanEntry{mtime_ns(st), mtime_seconds(st), mtime_whole_seconds(st), p,
                                  static_cast<std::uintmax_t>(st.st_size), p.filename().string(),
                                  st});
    });
    std::stable_sort(files.begin(), files.end(), [](const ScanEntry& a, const ScanEntry& b) {
        return a.mtime_ns > b.mtime_ns;
    });
    log::info("Found " + std::to_string(files.size()) + " media files. Processing newest first...");

    JobStats& stats = report.stats;
    for (const ScanEntry& e : files) {
        Plan plan;
        try {
            plan = decide(settings, dest_base, e, index, policy);
            emit(plan.lines);
            if (plan.action == Action::Duplicate) {
                stats.files_skipped += 1;
                stats.bytes_saved += e.size;
                continue;
            }
            if (plan.action == Action::SkipConflict) {
                stats.files_skipped += 1;
                continue;
            }
            make_dirs(plan.target_dir, nullptr);
            log::info("Copying: " + e.name + " -> " + plan.target_dir.filename().string());
            copy_with_times(e, plan.target, options);
            if (verify) {
                log::info("Verifying checksum for " + e.name + "...");
                const std::string a = get_full_hash(e.path);
                const std::string b = get_full_hash(plan.target);
                if (a != b) {
                    log::error("Checksum mismatch for " + e.name +
                               "! Copied file is corrupted. Deleting copy.");
                    ::unlink(plan.target.c_str());
                    stats.files_failed += 1;
                    continue;
                }
                // Reading the copy may have moved its access time; put the card's back.
                const struct timespec times[2] = {e.st.st_atim, e.st.st_mtim};
                ::utimensat(AT_FDCWD, plan.target.c_str(), times, 0);
                log::info("Checksum verified for " + e.name + ". Match successful.");
                stats.files_verified += 1;
            }
            stats.count(media_type_of(file_extension(e.name))) += 1;
            if (extract_gps_coordinates(e.path).has_position()) {
                stats.gps_count += 1;
            }
            log::info("Copied: " + e.name);
            stats.files_copied += 1;
            stats.bytes_copied += e.size;
            index[{lower(e.name), e.size}].push_back(IndexEntry{e.mtime, plan.target, e.mtime_ns});
        } catch (const std::exception& ex) {
            log::error("Failed to copy " + e.path.string() + ": " + ex.what());
            stats.files_failed += 1;
        }
    }

    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.duration = std::max(elapsed, 0.1);
    log::info("Finished processing " + label + ". Copied: " + std::to_string(stats.files_copied) +
              ", Skipped: " + std::to_string(stats.files_skipped) +
              ", Failed: " + std::to_string(stats.files_failed));
    report.result = {stats.files_copied, verification_text(verify, stats)};
    report.started = true;

    if (truthy(settings.get("generate_report", true))) {
        try {
            ReportInput input;
            input.stats = stats;
            input.duration = report.duration;
            input.label = label;
            input.destination_base = dest_base;
            input.verification_enabled = verify;
            input.verification_text = report.result.verification;
            write_transfer_report(settings, input);
        } catch (...) {
            // The report logs its own failures; the copy result stands.
        }
    }
    return report;
}

}  // namespace vostrel::engine
