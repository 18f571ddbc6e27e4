#include "engine/copy_job.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engine/copy_job_fs.h"
#include "engine/copy_pipeline.h"
#include "engine/gps_reader.h"
#include "engine/hashing.h"
#include "engine/transfer_report.h"
#include "platform/file_io.h"
#include "platform/host_seam.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine {
namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr std::int64_t kDuplicateWindowNs = 2'100'000'000;  // 2.1 s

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
    platform::FileStatus st;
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
    bool replace = false;     // the "overwrite" policy applies
    std::vector<Line> lines;  // decision lines, in order
};

// What the decision sees of the destination: the real one, or the one the job will have
// made once the files planned before have been copied.
struct View {
    const FileIndex& index;
    std::function<bool(const fs::path&)> exists;
    std::function<std::string(const fs::path&)> header_hash;  // throws when unreadable
    std::function<bool(const fs::path&)> own;  // an existing name this job gave to a copy
};

// A path as a key of the names a job has given: letter case ignored, since a destination
// on FAT, exFAT or NTFS treats IMG_0001.JPG and img_0001.jpg as one name.
std::string name_key(const fs::path& p) {
    return lower(p.string());
}

// The per-file decision: duplicate test, date folder, sorting, collision policy.
Plan decide(const SettingsManager& settings, const fs::path& base, const ScanEntry& e,
            const View& view, const Json& policy) {
    Plan plan;
    const IndexKey key{lower(e.name), e.size};
    if (auto it = view.index.find(key); it != view.index.end()) {
        std::optional<std::string> own;  // the source's header hash, read once
        bool own_failed = false;
        for (const IndexEntry& cand : it->second) {
            if (std::llabs(cand.mtime_ns - e.mtime_ns) <= kDuplicateWindowNs) {
                plan.action = Action::Duplicate;
                plan.lines.push_back({log::Level::Info, "Skipping " + e.name +
                                                            " (Duplicate found at " +
                                                            cand.path.filename().string() + ")"});
                return plan;
            }
            try {
                if (!own && !own_failed) {
                    try {
                        own = get_header_hash(e.path);
                    } catch (const std::exception&) {
                        own_failed = true;
                    }
                }
                if (own && *own == view.header_hash(cand.path)) {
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

    const std::time_t secs =
        static_cast<std::time_t>(std::floor(static_cast<double>(e.mtime_ns) / 1e9));
    const std::tm local = platform::local_time(secs);
    fs::path dir = find_target_folder(settings, base, local);
    if (settings.get(keys::sort_media_types)) {
        const std::string ext = file_extension(e.name);
        if (is_photo_ext(ext) || is_raw_ext(ext)) {
            dir /= "Photos";
        } else if (is_video_ext(ext)) {
            dir /= "Videos";
        }
    }
    plan.target_dir = dir;
    // Names are UTF-8: a plain string would be read in the Windows code page.
    plan.target = dir / platform::path_from_utf8(e.name);
    if (view.exists(plan.target)) {
        const std::string p = policy.is_string() ? policy.get<std::string>() : std::string();
        if (p == "skip") {
            plan.action = Action::SkipConflict;
            plan.lines.push_back(
                {log::Level::Info, "Conflict policy 'skip' active: Skipping " + e.name});
            return plan;
        }
        // "overwrite" is for files that were there before the job: a copy the job has just
        // made is never replaced, it gets the alternative name instead.
        if (p == "overwrite" && !view.own(plan.target)) {
            plan.replace = true;
            plan.lines.push_back(
                {log::Level::Info, "Conflict policy 'overwrite' active: Overwriting " + e.name});
        } else {
            const fs::path name = platform::path_from_utf8(e.name);
            const std::string stem = platform::path_to_utf8(name.stem());
            const std::string suffix = platform::path_to_utf8(name.extension());
            const std::string base_name = stem + "_" + std::to_string(e.whole_seconds);
            plan.target = dir / platform::path_from_utf8(base_name + suffix);
            // Never replace another file that already carries the alternative name.
            for (int n = 2; view.exists(plan.target); ++n) {
                plan.target =
                    dir / platform::path_from_utf8(base_name + "_" + std::to_string(n) + suffix);
            }
        }
    }
    return plan;
}

// One planned copy, run by the pool ahead of its turn.
struct Task {
    enum State { Pending, Running, Done, Taken, Cancelled };
    const ScanEntry* entry = nullptr;
    fs::path target_dir;
    State state = Pending;
    CopyOutcome outcome;
};

// Copies and hashes the planned files on several threads, largest first.
class CopyPool {
  public:
    CopyPool(std::vector<Task*> tasks, unsigned threads, bool verify, const CopyJobOptions& opt)
        : tasks_(std::move(tasks)), verify_(verify), options_(opt) {
        std::stable_sort(tasks_.begin(), tasks_.end(), [](const Task* a, const Task* b) {
            return a->entry->size > b->entry->size;
        });
        threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(tasks_.size())));
        if (tasks_.empty()) {
            threads = 0;
        }
        for (unsigned i = 0; i < threads; ++i) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer helpers; the committing thread copies what none has taken
            }
        }
    }
    ~CopyPool() { finish(); }

    // Stops the workers, drops what no commit took and removes the folders that were made
    // only for dropped copies and stayed empty.
    void finish() {
        {
            std::lock_guard lock(mu_);
            for (Task* t : tasks_) {
                if (t->state == Task::Pending) {
                    t->state = Task::Cancelled;
                }
            }
        }
        for (auto& w : workers_) {
            w.join();
        }
        workers_.clear();
        for (Task* t : tasks_) {
            discard_files(t->outcome);
        }
        std::sort(stale_dirs_.begin(), stale_dirs_.end(), [](const fs::path& a, const fs::path& b) {
            return a.native().size() > b.native().size();
        });
        for (const auto& d : stale_dirs_) {
            platform::remove_empty_folder(d);
        }
        stale_dirs_.clear();
    }
    CopyPool(const CopyPool&) = delete;
    CopyPool& operator=(const CopyPool&) = delete;

    // The task's outcome; a task no worker has reached yet (or whose copy was dropped by
    // serialize) is run here and now.
    CopyOutcome take(Task& t) {
        std::unique_lock lock(mu_);
        if (t.state == Task::Pending || t.state == Task::Cancelled) {
            t.state = Task::Taken;
            lock.unlock();
            return copy_to_temp(CopySource{t.entry->path, t.entry->st}, t.target_dir, verify_,
                                options_);
        }
        cv_.wait(lock, [&] { return t.state == Task::Done; });
        t.state = Task::Taken;
        return std::exchange(t.outcome, CopyOutcome{});
    }
    // Drops a task whose plan did not hold.
    void cancel(Task& t) {
        std::unique_lock lock(mu_);
        if (t.state == Task::Pending || t.state == Task::Cancelled) {
            t.state = Task::Cancelled;
            return;
        }
        cv_.wait(lock, [&] { return t.state == Task::Done; });
        t.state = Task::Cancelled;
        discard_files(t.outcome);
    }
    // From now on nothing runs ahead: copies not yet started are dropped, running ones are
    // waited for, and every copy made ahead and not yet taken is deleted, so that the space
    // of the destination is what it is when files are copied one after the other. Each
    // remaining file is then copied in its turn by take().
    void serialize() {
        std::unique_lock lock(mu_);
        serial_ = true;
        for (Task* t : tasks_) {
            if (t->state == Task::Pending) {
                t->state = Task::Cancelled;
            }
        }
        cv_.wait(lock, [&] {
            return std::none_of(tasks_.begin(), tasks_.end(),
                                [](const Task* t) { return t->state == Task::Running; });
        });
        for (Task* t : tasks_) {
            if (t->state == Task::Done) {
                t->state = Task::Cancelled;
                discard_files(t->outcome);
            }
        }
    }
    bool serial() const { return serial_ || workers_.empty(); }

    // Removes the file of a copy that is not used; the folders made for it are looked at
    // once no other copy can be on its way into them.
    void discard_files(CopyOutcome& o) {
        if (!o.temp.empty()) {
            platform::remove_file(o.temp);
            o.temp.clear();
        }
        stale_dirs_.insert(stale_dirs_.end(), o.created_dirs.begin(), o.created_dirs.end());
        o.created_dirs.clear();
    }

  private:
    void work() {
        for (;;) {
            const std::size_t i = next_.fetch_add(1);
            if (i >= tasks_.size()) {
                return;
            }
            Task& t = *tasks_[i];
            {
                std::lock_guard lock(mu_);
                if (t.state != Task::Pending) {
                    continue;
                }
                t.state = Task::Running;
            }
            CopyOutcome o = copy_to_temp(CopySource{t.entry->path, t.entry->st}, t.target_dir,
                                         verify_, options_);
            {
                std::lock_guard lock(mu_);
                t.outcome = std::move(o);
                t.state = Task::Done;
            }
            cv_.notify_all();
        }
    }

    std::vector<Task*> tasks_;
    bool verify_;
    const CopyJobOptions& options_;
    std::atomic<std::size_t> next_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread> workers_;
    std::vector<fs::path> stale_dirs_;  // touched by the committing thread only
    bool serial_ = false;               // likewise
};

// Gives a finished copy its final name; without replace an existing file is never touched.
// The copy is removed when it cannot be published.
void publish(const fs::path& temp, const fs::path& target, bool replace) {
    try {
        if (replace) {
            platform::rename_replacing(temp, target);
            return;
        }
        if (!platform::rename_no_replace(temp, target)) {
            throw platform::FileError(platform::FileError::Step::Rename, EEXIST, target);
        }
    } catch (...) {
        platform::remove_file(temp);
        throw;
    }
}

bool out_of_space(const CopyOutcome& o) {
    return o.failed != FailStage::None && platform::is_out_of_space(o.error_code);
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
    const std::string c = settings.get(keys::naming_convention);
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
    std::vector<platform::FolderEntry> entries;
    try {
        entries = platform::list_folder(parent);
    } catch (const platform::FileError&) {
        return parent / name;
    }
    for (const auto& e : entries) {
        const std::string n = e.name.string();
        if (n.rfind(name, 0) != 0 && n.rfind(padded, 0) != 0) {
            continue;
        }
        const bool folder = e.type == platform::FileType::Folder ||
                            (e.status && e.status->type == platform::FileType::Folder);
        if (folder) {
            return parent / e.name;
        }
    }
    return parent / name;
}

FileIndex index_existing_files(const fs::path& dest_root) {
    log::info("Indexing backup drive " + display_path(dest_root) + "... this may take a moment.");
    FileIndex index;
    if (!path_exists(dest_root)) {
        return index;
    }
    std::size_t count = 0;
    walk_files(dest_root, [&](const fs::path& p, const platform::FileStatus& st) {
        const std::string name = p.filename().string();
        if (name.find(kPartialMarker) != std::string::npos) {
            return;  // a copy still (or never finished) being written
        }
        index[{lower(name), static_cast<std::uintmax_t>(st.size)}].push_back(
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
        dest_base = fs::path(settings.get(keys::destination_root)) / dest_subfolder;
    }
    std::vector<fs::path> base_dirs;
    if (!path_exists(dest_base)) {
        try {
            make_dirs(dest_base, &base_dirs);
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
    if (const auto exts = settings.get(keys::media_extensions); exts.is_array()) {
        for (const auto& x : exts) {
            if (x.is_string()) {
                tracked.insert(x.get<std::string>());
            }
        }
    }
    const bool verify = settings.get(keys::verify_checksum);
    const Json policy(settings.get(keys::conflict_policy));

    std::vector<ScanEntry> files;
    walk_files(source_root, [&](const fs::path& p, const platform::FileStatus& st) {
        if (!tracked.count(file_extension(p))) {
            return;
        }
        files.push_back(ScanEntry{mtime_ns(st), mtime_seconds(st), mtime_whole_seconds(st), p,
                                  static_cast<std::uintmax_t>(st.size), p.filename().string(), st});
    });
    std::stable_sort(files.begin(), files.end(), [](const ScanEntry& a, const ScanEntry& b) {
        return a.mtime_ns > b.mtime_ns;
    });
    log::info("Found " + std::to_string(files.size()) + " media files. Processing newest first...");

    JobStats& stats = report.stats;

    // Plan every file in job order against the destination as it will be once the files
    // before it are copied, so that the copies can run ahead in parallel.
    std::vector<Task> tasks(files.size());
    std::vector<Task*> to_copy;
    {
        FileIndex future = index;
        std::set<fs::path> future_files;          // planned targets
        std::set<std::string> future_keys;        // their name_key
        std::map<fs::path, fs::path> future_src;  // planned target -> source of its bytes
        const View ahead{
            future, [&](const fs::path& p) { return future_files.count(p) > 0 || path_exists(p); },
            [&](const fs::path& p) {
                auto it = future_src.find(p);
                return get_header_hash(it == future_src.end() ? p : it->second);
            },
            [&](const fs::path& p) { return future_keys.count(name_key(p)) > 0; }};
        for (std::size_t i = 0; i < files.size(); ++i) {
            const ScanEntry& e = files[i];
            try {
                const Plan plan = decide(settings, dest_base, e, ahead, policy);
                if (plan.action == Action::Copy) {
                    future[{lower(e.name), e.size}].push_back(
                        IndexEntry{e.mtime, plan.target, e.mtime_ns});
                    future_files.insert(plan.target);
                    future_keys.insert(name_key(plan.target));
                    future_src[plan.target] = e.path;
                    tasks[i].entry = &e;
                    tasks[i].target_dir = plan.target_dir;
                    to_copy.push_back(&tasks[i]);
                }
            } catch (const std::exception&) {
                // Decided again, with its failure, in its turn.
            }
        }
    }
    const unsigned threads = options.max_parallel_files != 0
                                 ? options.max_parallel_files
                                 : std::max(1u, platform::usable_cores() / 2);
    CopyPool pool(to_copy, threads, verify, options);

    // Commit in job order: decide again on the destination as it now is (the result of the
    // files before), log, publish and index. A copy made ahead is used when the decision
    // still puts the file into the same folder; otherwise the file is copied in its turn.
    std::set<std::string> committed;  // name_key of every name given to a copy
    const View now{index, [](const fs::path& p) { return path_exists(p); },
                   [](const fs::path& p) { return get_header_hash(p); },
                   [&](const fs::path& p) { return committed.count(name_key(p)) > 0; }};
    std::set<fs::path> dirs_to_sync;
    for (const auto& d : base_dirs) {
        dirs_to_sync.insert(d.parent_path());
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ScanEntry& e = files[i];
        Task* ahead = tasks[i].entry != nullptr ? &tasks[i] : nullptr;
        try {
            const Plan plan = decide(settings, dest_base, e, now, policy);
            emit(plan.lines);
            const bool reuse = ahead != nullptr && plan.action == Action::Copy &&
                               plan.target_dir == ahead->target_dir;
            if (ahead != nullptr && !reuse) {
                pool.cancel(*ahead);
                ahead = nullptr;
            }
            if (plan.action == Action::Duplicate) {
                stats.files_skipped += 1;
                stats.bytes_saved += e.size;
                continue;
            }
            if (plan.action == Action::SkipConflict) {
                stats.files_skipped += 1;
                continue;
            }
            CopyOutcome o =
                reuse ? pool.take(*ahead)
                      : copy_to_temp(CopySource{e.path, e.st}, plan.target_dir, verify, options);
            ahead = nullptr;
            for (const auto& d : o.created_dirs) {
                dirs_to_sync.insert(d.parent_path());
            }
            if (out_of_space(o) && !pool.serial()) {
                // The copies running ahead may have taken the space this file needed: drop
                // them, go on one file at a time and copy this one again in its turn.
                pool.serialize();
                o = copy_to_temp(CopySource{e.path, e.st}, plan.target_dir, verify, options);
                for (const auto& d : o.created_dirs) {
                    dirs_to_sync.insert(d.parent_path());
                }
            }
            if (o.failed == FailStage::MakeDir) {
                throw std::runtime_error(o.error);
            }
            log::info("Copying: " + e.name + " -> " + plan.target_dir.filename().string());
            if (o.failed == FailStage::Copy) {
                throw std::runtime_error(o.error);
            }
            if (verify) {
                log::info("Verifying checksum for " + e.name + "...");
                if (o.failed == FailStage::Verify) {
                    throw std::runtime_error(o.error);
                }
                if (o.mismatch) {
                    log::error("Checksum mismatch for " + e.name +
                               "! Copied file is corrupted. Deleting copy.");
                    stats.files_failed += 1;
                    continue;
                }
            }
            publish(o.temp, plan.target, plan.replace);
            committed.insert(name_key(plan.target));
            dirs_to_sync.insert(plan.target_dir);
            if (verify) {
                log::info("Checksum verified for " + e.name + ". Match successful.");
                stats.files_verified += 1;
            }
            stats.count(media_type_of(file_extension(e.name))) += 1;
            if (o.has_gps) {
                stats.gps_count += 1;
            }
            log::info("Copied: " + e.name);
            stats.files_copied += 1;
            stats.bytes_copied += e.size;
            index[{lower(e.name), e.size}].push_back(IndexEntry{e.mtime, plan.target, e.mtime_ns});
        } catch (const std::exception& ex) {
            if (ahead != nullptr) {
                pool.cancel(*ahead);
            }
            log::error("Failed to copy " + e.path.string() + ": " + ex.what());
            stats.files_failed += 1;
        }
    }
    pool.finish();
    // New names and folders reach the disk before the job reports them.
    for (const auto& d : dirs_to_sync) {
        platform::sync_folder(d);
    }

    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.duration = std::max(elapsed, 0.1);
    log::info("Finished processing " + label + ". Copied: " + std::to_string(stats.files_copied) +
              ", Skipped: " + std::to_string(stats.files_skipped) +
              ", Failed: " + std::to_string(stats.files_failed));
    report.result = {stats.files_copied, verification_text(verify, stats)};
    report.started = true;

    if (settings.get(keys::generate_report)) {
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
