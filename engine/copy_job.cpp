// The copy job's steps: where from and where to, scan, plan ahead, copy on the pool, commit
// in job order, report.
#include "engine/copy_job.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "engine/copy_guard.h"
#include "engine/copy_job_fs.h"
#include "engine/copy_pipeline.h"
#include "engine/copy_plan.h"
#include "engine/copy_pool.h"
#include "engine/copy_progress.h"
#include "engine/transfer_report.h"
#include "platform/file_io.h"
#include "platform/host_seam.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine {
namespace fs = std::filesystem;
using namespace detail;

namespace {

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

// A folder path without a trailing separator ("/backup/" is "/backup").
fs::path trimmed(fs::path p) {
    while (!p.has_filename() && p.has_relative_path()) {
        p = p.parent_path();
    }
    return p;
}

// A folder path made absolute against the working folder, without "." or ".." or a
// trailing separator.
fs::path absolute_path(const fs::path& p) {
    std::error_code ec;
    const fs::path a = fs::absolute(p, ec);
    return trimmed((ec ? p : a).lexically_normal());
}

// Whether path is dir or lies below it.
bool is_within(const fs::path& path, const fs::path& dir) {
    const fs::path d = trimmed(dir);
    return std::mismatch(d.begin(), d.end(), path.begin(), path.end()).first == d.end();
}

bool out_of_space(const CopyOutcome& o) {
    return o.failed != FailStage::None && platform::is_out_of_space(o.error_code);
}

// The card's root: a bare Windows drive ("E:") gets its separator.
fs::path source_root_of(const std::string& source_drive, const std::string& os) {
    std::string root = source_drive;
    if (platform::os_from_name(os) == platform::Os::windows && root.size() == 2 && root[1] == ':') {
        root += '\\';
    }
    return platform::path_from_utf8(root);
}

// The destination folder: absolute as given, or under destination_root.
fs::path destination_of(const SettingsManager& settings, const std::string& dest_subfolder) {
    fs::path dest = platform::path_from_utf8(dest_subfolder);
    if (dest.is_absolute()) {
        return dest;
    }
    return platform::path_from_utf8(settings.get(keys::destination_root)) / dest;
}

// The extensions of the files to copy; throws std::invalid_argument unless the setting names
// some (a job that copies nothing must not pass).
std::set<std::string> tracked_extensions(const SettingsManager& settings) {
    return engine::tracked_extensions(settings.get(keys::media_extensions));
}

// The card's media files, newest first. Folders that cannot be listed and files whose status
// cannot be read are warned about and counted in failed; links leading off the card are
// skipped with a warning.
std::vector<ScanEntry> scan_card(const fs::path& root, const std::set<std::string>& tracked,
                                 std::int64_t& failed) {
    std::vector<ScanEntry> files;
    WalkOptions walk;
    walk.on_error = [&](const fs::path& p, const platform::FileError& e, bool folder) {
        if (!folder && !tracked.count(file_extension(p))) {
            return;
        }
        log::warning((folder ? "Could not read folder " : "Could not read ") +
                     log::escape(p.string()) + ": " + log::escape(e.what()));
        failed += 1;
    };
    walk.contain_links_in = root;
    walk.on_outside_link = [&](const fs::path& link, const fs::path& target) {
        if (tracked.count(file_extension(link))) {
            log::warning("Skipping link leading outside the card: " + log::escape(link.string()) +
                         " -> " + log::escape(target.string()));
        }
    };
    const auto add = [&](const fs::path& p, const platform::FileStatus& st) {
        if (!tracked.count(file_extension(p))) {
            return;
        }
        files.push_back(ScanEntry{st.modified, mtime_seconds(st), mtime_whole_seconds(st), p,
                                  static_cast<std::uintmax_t>(st.size), p.filename().string(), st});
    };
    walk_files(root, add, walk);
    std::stable_sort(files.begin(), files.end(), [](const ScanEntry& a, const ScanEntry& b) {
        return a.modified > b.modified;
    });
    return files;
}

// The card's media files, for a job that ends before its scan: none of them is backed up.
std::int64_t count_media(const fs::path& root, const std::set<std::string>& tracked) {
    std::int64_t n = 0;
    if (path_exists(root)) {
        walk_files(root, [&](const fs::path& p, const platform::FileStatus&) {
            n += tracked.count(file_extension(p)) > 0 ? 1 : 0;
        });
    }
    return n;
}

// Plans every file in job order against the destination as it will be once the files
// before it are copied, so that the copies can run ahead in parallel. Fills tasks (one per
// file; entry stays null for a file not to copy) and returns the copies.
std::vector<Task*> plan_ahead(const SettingsManager& settings, const fs::path& dest_base,
                              const std::vector<ScanEntry>& files, const FileIndex& index,
                              const Json& policy, std::vector<Task>& tasks) {
    std::vector<Task*> to_copy;
    FileIndex future = FileIndex::layered_on(index);
    std::set<fs::path> future_files;          // planned targets
    std::set<std::string> future_keys;        // their name_key
    std::map<fs::path, fs::path> future_src;  // planned target -> source of its bytes
    const View ahead{future,
                     [&](const fs::path& p) { return future_files.count(p) > 0 || path_exists(p); },
                     [&](const fs::path& p) {
                         auto it = future_src.find(p);
                         return it == future_src.end() ? p : it->second;
                     },
                     [&](const fs::path& p) { return future_keys.count(name_key(p)) > 0; }};
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ScanEntry& e = files[i];
        try {
            const Plan plan = decide(settings, dest_base, e, ahead, policy);
            if (plan.action != Action::Copy) {
                continue;
            }
            future.append(index_key(e), IndexEntry{e.mtime, plan.target, e.modified});
            future_files.insert(plan.target);
            future_keys.insert(name_key(plan.target));
            future_src[plan.target] = e.path;
            tasks[i].entry = &e;
            tasks[i].target_dir = plan.target_dir;
            to_copy.push_back(&tasks[i]);
        } catch (const std::exception&) {
            // Decided again, with its failure, in its turn.
        }
    }
    return to_copy;
}

// Commits in job order: decides again on the destination as it now is (the result of the
// files before), logs, publishes and indexes. A copy made ahead is used when the decision
// still puts the file into the same folder; otherwise the file is copied in its turn.
class Committer {
  public:
    Committer(const SettingsManager& settings, const fs::path& dest_base, FileIndex& index,
              CopyPool& pool, Verification verify, const CopyJobOptions& options, JobStats& stats,
              ProgressMeter* meter, CardWatch& card, GpsCounter& gps)
        : settings_(settings),
          dest_base_(dest_base),
          index_(index),
          pool_(pool),
          verify_(verify),
          options_(options),
          stats_(stats),
          meter_(meter),
          card_(card),
          gps_(gps),
          now_{index, [](const fs::path& p) { return path_exists(p); },
               [](const fs::path& p) { return p; },
               [this](const fs::path& p) { return committed_.count(name_key(p)) > 0; }} {}

    // One file in its turn; ahead is its copy made ahead, or null. Never throws.
    void commit(const ScanEntry& e, Task* ahead, const Json& policy) {
        try {
            const Plan plan = decide(settings_, dest_base_, e, now_, policy);
            emit(plan.lines);
            const bool reuse = ahead != nullptr && plan.action == Action::Copy &&
                               plan.target_dir == ahead->target_dir;
            if (ahead != nullptr && !reuse) {
                pool_.cancel(*ahead);
            }
            ahead = reuse ? ahead : nullptr;
            if (plan.action == Action::SkipConflict) {
                stats_.files_name_taken += 1;
                return;
            }
            if (plan.action == Action::Duplicate) {
                stats_.files_skipped += 1;
                stats_.bytes_saved += e.size;
                return;
            }
            const CopyOutcome o = copy(e, plan, std::exchange(ahead, nullptr));
            if (checked(e, plan, o)) {
                publish(o.temp, plan.target, plan.replace);
                note_mode(o);
                record(e, plan);
            }
        } catch (const std::exception& ex) {
            if (ahead != nullptr) {
                pool_.cancel(*ahead);
            }
            if (card_.check()) {
                return;  // not a failure of this file: the job ends, the file is not copied
            }
            log::error("Failed to copy " + log::escape(e.path.string()) + ": " +
                       log::escape(ex.what()));
            stats_.files_failed += 1;
        }
    }

    // Folders whose entries changed, beside those of the copies, to be flushed before the
    // job reports.
    std::set<fs::path>& dirs_to_sync() { return dirs_to_sync_; }

    // Flushes the folders of every published copy, up to the destination base, and the
    // extra folders. A folder that fails to flush fails the copies in and below it.
    void sync_folders() {
        std::set<fs::path> dirs;
        for (const auto& d : dirs_to_sync_) {
            dirs.insert(absolute_path(d));
        }
        const fs::path base = absolute_path(dest_base_);
        for (const auto& c : published_) {
            for (fs::path p = absolute_path(c.target_dir); !p.empty(); p = p.parent_path()) {
                dirs.insert(p);
                if (p == base || p == p.parent_path()) {
                    break;
                }
            }
        }
        for (const auto& d : dirs) {
            int error = 0;
            if (!platform::sync_folder(d, &error)) {
                fail_published_below(d, error);
            }
        }
    }

    std::int64_t mismatched() const { return mismatched_; }

  private:
    // The file's copy: the one made ahead, or one made now.
    CopyOutcome copy(const ScanEntry& e, const Plan& plan, Task* ahead) {
        CopyOutcome o = ahead != nullptr ? pool_.take(*ahead) : copy_now(e, plan);
        if (o.abandoned) {
            o = copy_now(e, plan);  // the file in hand is finished all the same
        }
        if (out_of_space(o) && !pool_.serial()) {
            // The copies running ahead may have taken the space this file needed: drop
            // them, go on one file at a time and copy this one again in its turn.
            pool_.serialize();
            o = copy_now(e, plan);
        }
        return o;
    }

    CopyOutcome copy_now(const ScanEntry& e, const Plan& plan) {
        return copy_to_temp(CopySource{e.path, e.st}, plan.target_dir, verify_, options_, {},
                            meter_);
    }

    // Logs the copy's lines; throws its failure; false for a checksum mismatch.
    bool checked(const ScanEntry& e, const Plan& plan, const CopyOutcome& o) {
        if (o.failed == FailStage::MakeDir) {
            throw std::runtime_error(o.error);
        }
        log::info("Copying: " + log::escape(e.name) + " -> " +
                  log::escape(plan.target_dir.filename().string()));
        if (o.failed == FailStage::Copy) {
            throw std::runtime_error(o.error);
        }
        if (!verify_.copy) {
            return true;
        }
        log::info("Verifying checksum for " + log::escape(e.name) + "...");
        if (o.failed == FailStage::Verify) {
            throw std::runtime_error(o.error);
        }
        if (o.mismatch) {
            log::error("Checksum mismatch for " + log::escape(e.name) +
                       (o.card_changed ? "! The file on the card changed while it was copied "
                                         "(read again, it gave other bytes). Deleting copy."
                                       : "! Copied file is corrupted. Deleting copy."));
            stats_.files_failed += 1;
            mismatched_ += 1;
            return false;
        }
        return true;
    }

    // A destination that refused the card file's mode bits, said once per job.
    void note_mode(const CopyOutcome& o) {
        if (!o.mode_error.empty() && !std::exchange(mode_warned_, true)) {
            log::warning("Permission bits are not kept on " +
                         log::escape(display_path(dest_base_)) + ": " + log::escape(o.mode_error));
        }
    }

    // A published copy: its lines, its statistics, its place in the index; its GPS position is
    // read after.
    void record(const ScanEntry& e, const Plan& plan) {
        committed_.insert(name_key(plan.target));
        const MediaType type = media_type_of(file_extension(platform::path_from_utf8(e.name)));
        published_.push_back(Published{&e, plan.target_dir, type});
        if (verify_.copy) {
            log::info("Checksum verified for " + log::escape(e.name) + ". Match successful.");
            stats_.files_verified += 1;
        }
        stats_.count(type) += 1;
        gps_.add(e.path);
        log::info("Copied: " + log::escape(e.name));
        stats_.files_copied += 1;
        stats_.bytes_copied += e.size;
        index_.append(index_key(e), IndexEntry{e.mtime, plan.target, e.modified});
    }

    // A copy published under its final name.
    struct Published {
        const ScanEntry* entry;
        fs::path target_dir;
        MediaType type;
        bool failed = false;
    };

    // A copy whose folder could not be flushed is not safely stored: it fails.
    void fail_published_below(const fs::path& dir, int error) {
        for (auto& c : published_) {
            if (c.failed || !is_within(absolute_path(c.target_dir), dir)) {
                continue;
            }
            c.failed = true;
            log::error("Failed to copy " + log::escape(c.entry->path.string()) + ": " +
                       platform::errno_text(error, dir));
            stats_.files_copied -= 1;
            stats_.bytes_copied -= c.entry->size;
            stats_.count(c.type) -= 1;
            stats_.files_verified -= verify_.copy ? 1 : 0;
            stats_.files_failed += 1;
        }
    }

    const SettingsManager& settings_;
    const fs::path& dest_base_;
    FileIndex& index_;
    CopyPool& pool_;
    Verification verify_;
    const CopyJobOptions& options_;
    JobStats& stats_;
    ProgressMeter* meter_;
    CardWatch& card_;
    GpsCounter& gps_;
    std::set<std::string> committed_;  // name_key of every name given to a copy
    bool mode_warned_ = false;         // the destination refused mode bits, said once
    std::set<fs::path> dirs_to_sync_;
    std::vector<Published> published_;
    std::int64_t mismatched_ = 0;
    const View now_;  // last: uses committed_
};

void write_report_if_enabled(const SettingsManager& settings, const CopyJobReport& report,
                             const std::string& label, const fs::path& dest_base, bool verify) {
    if (!settings.get(keys::generate_report)) {
        return;
    }
    try {
        ReportInput input;
        input.stats = report.stats;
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

// Removes what stopped jobs left in the folders this job will write to: files of the exact
// temporary form only. Runs before any copy of this job starts.
void remove_leftover_copies(const SettingsManager& settings, const fs::path& dest_base,
                            const std::vector<ScanEntry>& files) {
    std::set<fs::path> folders;
    for (const auto& e : files) {
        folders.insert(target_folder_for(settings, dest_base, e));
    }
    for (const auto& folder : folders) {
        std::vector<platform::FolderEntry> entries;
        try {
            entries = platform::list_folder(folder);
        } catch (const platform::FileError&) {
            continue;  // not made yet, or unreadable: the copy into it will tell
        }
        for (const auto& entry : entries) {
            if (entry.type == platform::FileType::Regular && is_partial_name(entry.name.string()) &&
                platform::remove_file(folder / entry.name)) {
                log::info("Removed leftover temporary file: " +
                          log::escape((folder / entry.name).string()));
            }
        }
    }
}

enum class JobEnd { Complete, Stopped, CardRemoved };

// Copies the scanned files: planned ahead, copied on the pool, committed in job order. Files
// not handled when the job's stop flag or a card that went away ends it early count as not
// copied.
JobEnd copy_scanned(SettingsManager& settings, const std::string& label, const fs::path& dest_base,
                    const std::vector<ScanEntry>& files, FileIndex& index,
                    const std::vector<fs::path>& base_dirs, Verification verify,
                    const CopyJobOptions& options, CardWatch& card, CopyJobReport& report) {
    JobStats& stats = report.stats;
    const Json policy(settings.get(keys::conflict_policy));
    const DigestScope digests;  // the contents read by the decisions, for this job
    remove_leftover_copies(settings, dest_base, files);
    std::vector<Task> tasks(files.size());
    std::vector<Task*> to_copy = plan_ahead(settings, dest_base, files, index, policy, tasks);
    const unsigned threads = options.max_parallel_files != 0
                                 ? options.max_parallel_files
                                 : std::max(1u, platform::usable_cores() / 2);
    std::optional<ProgressMeter> meter;
    if (options.progress) {
        std::uint64_t bytes = 0;
        for (const Task* t : to_copy) {
            bytes += t->entry->size;
        }
        meter.emplace(options, label, dest_base);
        meter->start(static_cast<std::int64_t>(files.size()), bytes);
    }
    ProgressMeter* const m = meter ? &*meter : nullptr;
    CopyPool pool(std::move(to_copy), threads, verify, options, m);
    GpsCounter gps(options.gps_probe, options.stop);
    Committer committer(settings, dest_base, index, pool, verify, options, stats, m, card, gps);
    for (const auto& d : base_dirs) {  // their entries in the folders they were made in
        const fs::path parent = d.parent_path();
        committer.dirs_to_sync().insert(parent.empty() ? fs::path(".") : parent);
    }
    JobEnd end = card.gone() ? JobEnd::CardRemoved : JobEnd::Complete;
    std::size_t done = 0;
    for (; done < files.size() && end == JobEnd::Complete; ++done) {
        if (options.stop != nullptr && options.stop->load()) {
            log::warning("Stopped: " + std::to_string(files.size() - done) +
                         " files left for the next ingest.");
            end = JobEnd::Stopped;
            break;
        }
        committer.commit(files[done], tasks[done].entry != nullptr ? &tasks[done] : nullptr,
                         policy);
        if (card.gone()) {
            end = JobEnd::CardRemoved;
            break;  // the file in hand was not copied either
        }
        if (m != nullptr) {
            m->file_done();
        }
    }
    if (end == JobEnd::CardRemoved) {
        pool.halt();
        log::error("Card " + log::escape(label) + " was removed during the copy");
    }
    stats.files_not_copied += static_cast<std::int64_t>(files.size() - done);
    pool.finish();
    // New names and folders reach the disk before the job reports them.
    committer.sync_folders();
    report.files_mismatched = committer.mismatched();
    stats.gps_count += gps.finish();
    if (m != nullptr) {
        m->finish(end == JobEnd::Complete);
    }
    return end;
}

// Takes the destination's writer lock; false (the job ends with "Failed") when the job was
// stopped or gave up waiting for another job.
bool locked(DestinationLock& lock, const fs::path& dest_base, const CopyJobOptions& options,
            CopyJobReport& report) {
    switch (lock.acquire(options)) {
        case DestinationLock::Result::Locked:
        case DestinationLock::Result::Unlocked:
            return true;
        case DestinationLock::Result::Stopped:
            report.stopped = true;
            return false;
        case DestinationLock::Result::TimedOut:
            log::error("Gave up waiting for another Vostrel job writing to " +
                       log::escape(display_path(dest_base)) + ".");
            report.lock_timed_out = true;
            return false;
    }
    return false;
}

}  // namespace

CopyResult copy_files(SettingsManager& settings, const std::string& source_drive,
                      const std::string& label, const std::string& dest_subfolder) {
    return copy_files(settings, source_drive, label, dest_subfolder, CopyJobOptions{}).result;
}

CopyJobReport copy_files(SettingsManager& settings, const std::string& source_drive,
                         const std::string& label, const std::string& dest_subfolder,
                         const CopyJobOptions& options) {
    CopyJobReport report;
    report.result = {0, "Failed"};
    log::info("Target Drive Found: " + log::escape(label) + " (" + log::escape(source_drive) +
              ") -> " + log::escape(dest_subfolder));
    const std::set<std::string> tracked = tracked_extensions(settings);
    const fs::path source_root = source_root_of(
        source_drive, options.os_type.empty() ? platform::get_os_type() : options.os_type);
    const fs::path dest_base = destination_of(settings, dest_subfolder);
    std::vector<fs::path> base_dirs;
    if (!path_exists(dest_base)) {
        try {
            make_dirs(dest_base, &base_dirs);
            log::info("Created destination directory: " + log::escape(display_path(dest_base)));
        } catch (const std::exception& e) {
            log::error(std::string("Failed to create destination directory: ") +
                       log::escape(e.what()));
            report.result.files_not_backed_up = count_media(source_root, tracked);
            return report;
        }
    }
    if (!path_exists(source_root)) {
        log::error("Source path " + log::escape(display_path(source_root)) + " does not exist.");
        return report;
    }
    CardWatch card(source_root, options);
    DestinationLock lock(dest_base);
    if (!locked(lock, dest_base, options, report)) {
        report.result.files_not_backed_up = count_media(source_root, tracked);
        return report;
    }

    FileIndex index = index_existing_files(dest_base);
    log::info("Scanning " + log::escape(display_path(source_root)) + " for new media...");
    const auto start = std::chrono::steady_clock::now();
    const Verification verify{settings.get(keys::verify_checksum),
                              settings.get(keys::verify_source_reread)};
    const std::vector<ScanEntry> files = scan_card(source_root, tracked, report.stats.files_failed);
    log::info("Found " + std::to_string(files.size()) + " media files. Processing newest first...");
    if (report.stats.files_failed > 0) {
        card.check();  // a card pulled during the scan
    }
    const JobEnd end = copy_scanned(settings, label, dest_base, files, index, base_dirs, verify,
                                    options, card, report);
    report.stopped = end == JobEnd::Stopped;

    const JobStats& stats = report.stats;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.duration = std::max(elapsed, 0.1);
    log::info("Finished processing " + log::escape(label) +
              ". Copied: " + std::to_string(stats.files_copied) +
              ", Skipped: " + std::to_string(stats.files_skipped) +
              ", Failed: " + std::to_string(stats.files_failed));
    report.result = {stats.files_copied,
                     verification_text(verify.copy, stats, report.files_mismatched),
                     stats.files_failed + stats.files_not_copied + stats.files_name_taken,
                     end == JobEnd::CardRemoved};
    report.started = true;
    write_report_if_enabled(settings, report, label, dest_base, verify.copy);
    return report;
}

std::string verification_text(bool verify, const JobStats& s, std::int64_t mismatched) {
    std::vector<std::string> failed;
    if (mismatched > 0) {
        failed.push_back(std::to_string(mismatched) + " errors during verification");
    }
    if (s.files_failed > mismatched) {
        failed.push_back(std::to_string(s.files_failed - mismatched) + " files failed");
    }
    if (s.files_not_copied > 0) {
        failed.push_back(std::to_string(s.files_not_copied) + " files not copied");
    }
    if (!failed.empty()) {
        std::string text = "FAILED (" + failed[0];
        for (std::size_t i = 1; i < failed.size(); ++i) {
            text += ", " + failed[i];
        }
        return text + ")";
    }
    if (s.files_name_taken > 0) {
        return "SKIPPED (" + std::to_string(s.files_name_taken) + " files skipped, name taken)";
    }
    if (!verify) {
        return std::string(kVerificationDisabled);
    }
    return std::to_string(s.files_verified) + "/" + std::to_string(s.files_copied) +
           " Files Verified (SHA256)";
}

}  // namespace vostrel::engine
