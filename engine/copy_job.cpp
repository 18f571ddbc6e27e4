// The copy job's steps: where from and where to, scan, plan ahead, copy on the pool, commit
// in job order, report.
#include "engine/copy_job.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "engine/copy_commit.h"
#include "engine/copy_guard.h"
#include "engine/copy_job_fs.h"
#include "engine/copy_pipeline.h"
#include "engine/copy_plan.h"
#include "engine/copy_pool.h"
#include "engine/copy_progress.h"
#include "engine/mhl/transfer.h"
#include "engine/transfer_report.h"
#include "platform/file_io.h"
#include "platform/host_seam.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine {
namespace fs = std::filesystem;
using namespace detail;

namespace {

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
                    const CopyJobOptions& options, CardWatch& card, CopyJobReport& report,
                    std::vector<mhl::PublishedFile>& published) {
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
    published = committer.hash_list_files();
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

// One destination of a job for several: its own plan, commits, counts and report.
struct DestJob {
    std::string subfolder;
    fs::path base;
    std::vector<fs::path> base_dirs;
    std::unique_ptr<DestinationLock> lock;
    FileIndex index;
    CopyJobReport report;
    std::vector<Task> tasks;
    std::vector<bool> no_room;  // files that do not fit, left out of the copies made ahead
    std::unique_ptr<Committer> committer;
    std::vector<mhl::PublishedFile> published;  // for the media hash list
    bool live = true;                           // false once it could not start
};

// The job's shared parts: the card, what to copy and how.
struct CardJob {
    SettingsManager& settings;
    const std::string& label;
    fs::path root;
    std::set<std::string> tracked;
    Verification verify;
    const CopyJobOptions& options;
    std::vector<DestJob>& dests;
};

// A destination that could not start: none of the card's media files is backed up there.
void fail_start(const CardJob& job, DestJob& d) {
    d.live = false;
    d.report.result.files_not_backed_up = count_media(job.root, job.tracked);
}

// Makes missing destination folders; a destination that cannot be made ends there.
void make_destinations(CardJob& job, const std::string& source_drive) {
    for (DestJob& d : job.dests) {
        log::info("Target Drive Found: " + job.label + " (" + source_drive + ") -> " + d.subfolder);
        d.base = destination_of(job.settings, d.subfolder);
        if (path_exists(d.base)) {
            continue;
        }
        try {
            make_dirs(d.base, &d.base_dirs);
            log::info("Created destination directory: " + display_path(d.base));
        } catch (const std::exception& e) {
            log::error(std::string("Failed to create destination directory: ") + e.what());
            fail_start(job, d);
        }
    }
}

// Takes every destination's writer lock, in the order of their paths (two jobs sharing
// destinations never wait on each other crosswise); false when the job was stopped.
bool lock_destinations(CardJob& job) {
    std::vector<DestJob*> order;
    for (DestJob& d : job.dests) {
        if (d.live) {
            order.push_back(&d);
        }
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const DestJob* a, const DestJob* b) { return a->base < b->base; });
    for (DestJob* d : order) {
        d->lock = std::make_unique<DestinationLock>(d->base);
        if (locked(*d->lock, d->base, job.options, d->report)) {
            continue;
        }
        if (d->report.stopped) {
            for (DestJob& each : job.dests) {
                each.report.stopped = each.live;
                fail_start(job, each);
            }
            return false;
        }
        fail_start(job, *d);
    }
    return true;
}

// A destination that cannot be written ends before the first byte, with one line.
void check_access(const CardJob& job, DestJob& d) {
    try {
        platform::TempFile probe(d.base, partial_prefix("access"));
    } catch (const platform::FileError& e) {
        log::error("Cannot write to " + display_path(d.base) + ": " +
                   platform::errno_text(e.error()));
        fail_start(job, d);
    }
}

// The bytes a destination's planned copies need against its free space: when they do not
// fit, what fits is copied, newest first, and the rest fails in its turn.
void check_space(const std::vector<ScanEntry>& files, DestJob& d) {
    std::uint64_t need = 0;
    for (const Task& t : d.tasks) {
        need += t.entry != nullptr ? t.entry->size : 0;
    }
    std::error_code ec;
    const std::filesystem::space_info space = fs::space(d.base, ec);
    d.no_room.assign(files.size(), false);
    if (ec || space.available >= need) {
        return;
    }
    log::warning(display_path(d.base) + " has " + byte_size_text(double(space.available)) +
                 " free, this card needs " + byte_size_text(double(need)) + ".");
    std::uint64_t used = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {  // newest first
        Task& t = d.tasks[i];
        if (t.entry == nullptr) {
            continue;
        }
        if (used + t.entry->size <= space.available) {
            used += t.entry->size;
            continue;
        }
        t.entry = nullptr;
        d.no_room[i] = true;
    }
}

// Plans every live destination as its own job would, and groups the copies by card file.
std::vector<std::vector<Task*>> plan_destinations(CardJob& job, const std::vector<ScanEntry>& files,
                                                  const Json& policy) {
    std::vector<std::vector<Task*>> groups(files.size());
    for (std::size_t k = 0; k < job.dests.size(); ++k) {
        DestJob& d = job.dests[k];
        if (!d.live) {
            continue;
        }
        remove_leftover_copies(job.settings, d.base, files);
        d.tasks.assign(files.size(), Task{});
        plan_ahead(job.settings, d.base, files, d.index, policy, d.tasks);
        check_space(files, d);
        for (std::size_t i = 0; i < files.size(); ++i) {
            d.tasks[i].dest = static_cast<int>(k);
            if (d.tasks[i].entry != nullptr) {
                groups[i].push_back(&d.tasks[i]);
            }
        }
    }
    return groups;
}

// The card's size as read: every card file that one destination at least copies, once.
std::uint64_t bytes_to_read(const std::vector<std::vector<Task*>>& groups) {
    std::uint64_t n = 0;
    for (const auto& g : groups) {
        n += g.empty() ? 0 : g.front()->entry->size;
    }
    return n;
}

// Commits file by file, each file for every live destination in list order; returns how
// the job ended and the files handled.
JobEnd commit_all(CardJob& job, const std::vector<ScanEntry>& files, const Json& policy,
                  CardWatch& card, ProgressMeter* m, std::size_t& done) {
    JobEnd end = card.gone() ? JobEnd::CardRemoved : JobEnd::Complete;
    for (; done < files.size() && end == JobEnd::Complete; ++done) {
        if (job.options.stop != nullptr && job.options.stop->load()) {
            for (DestJob& d : job.dests) {
                if (d.live) {
                    log::warning("Stopped: " + std::to_string(files.size() - done) +
                                 " files left for the next ingest.");
                }
            }
            return JobEnd::Stopped;
        }
        for (DestJob& d : job.dests) {
            if (!d.live) {
                continue;
            }
            Task& t = d.tasks[done];
            d.committer->commit(files[done], t.entry != nullptr ? &t : nullptr, policy,
                                d.no_room[done]);
            if (card.gone()) {
                return JobEnd::CardRemoved;  // the file in hand was not copied either
            }
        }
        if (m != nullptr) {
            m->file_done();
        }
    }
    return end;
}

// Memory of the copies in flight, whatever the card: per file its card blocks being hashed
// and, per destination, its read-back blocks and up to two segments written but not yet on
// the disk.
constexpr std::uint64_t kFlightBudget = std::uint64_t{128} << 20;

// Files copied at once for several destinations: as for one, within kFlightBudget.
unsigned files_in_flight(const CardJob& job) {
    if (job.options.max_parallel_files != 0) {
        return job.options.max_parallel_files;
    }
    const std::uint64_t block = std::max<std::size_t>(job.options.buffer_size, 4096);
    const std::uint64_t segment = std::max<std::uint64_t>(job.options.segment_size, block);
    const auto live = static_cast<std::uint64_t>(
        std::count_if(job.dests.begin(), job.dests.end(), [](const DestJob& d) { return d.live; }));
    const std::uint64_t per_file = 4 * block + live * (2 * block + 2 * segment);
    const auto fit = static_cast<unsigned>(std::max<std::uint64_t>(1, kFlightBudget / per_file));
    return std::clamp(fit, 1u, std::max(1u, platform::usable_cores() / 2));
}

// Copies the scanned files once for every live destination: planned per destination, read
// from the card once on the pool, committed per destination in job order.
JobEnd copy_scanned_multi(CardJob& job, const std::vector<ScanEntry>& files, CardWatch& card) {
    const Json policy(job.settings.get(keys::conflict_policy));
    const DigestScope digests;
    std::vector<std::vector<Task*>> groups = plan_destinations(job, files, policy);
    std::optional<ProgressMeter> meter;
    const auto first =
        std::find_if(job.dests.begin(), job.dests.end(), [](const DestJob& d) { return d.live; });
    if (job.options.progress && first != job.dests.end()) {
        meter.emplace(job.options, job.label, first->base);
        meter->start(static_cast<std::int64_t>(files.size()), bytes_to_read(groups));
    }
    ProgressMeter* const m = meter ? &*meter : nullptr;
    CopyPool pool(std::move(groups), files_in_flight(job), job.verify, job.options, m);
    GpsCounter gps(job.options.gps_probe, job.options.stop);
    gps.keep_found();
    std::set<const ScanEntry*> gps_added;
    for (std::size_t k = 0; k < job.dests.size(); ++k) {
        DestJob& d = job.dests[k];
        d.committer = std::make_unique<Committer>(job.settings, d.base, d.index, pool, job.verify,
                                                  job.options, d.report.stats, m, card, gps,
                                                  static_cast<int>(k), &gps_added);
        for (const auto& b : d.base_dirs) {
            const fs::path parent = b.parent_path();
            d.committer->dirs_to_sync().insert(parent.empty() ? fs::path(".") : parent);
        }
    }
    std::size_t done = 0;
    const JobEnd end = commit_all(job, files, policy, card, m, done);
    if (end == JobEnd::CardRemoved) {
        pool.halt();
        log::error("Card " + job.label + " was removed during the copy");
    }
    pool.finish();
    const std::int64_t gps_total = gps.finish();
    (void)gps_total;
    for (DestJob& d : job.dests) {
        if (d.live) {
            d.report.stats.files_not_copied += static_cast<std::int64_t>(files.size() - done);
            d.committer->sync_folders();
            d.published = d.committer->hash_list_files();
            d.report.files_mismatched = d.committer->mismatched();
            d.report.stats.gps_count += d.committer->gps_found(gps);
        }
    }
    if (m != nullptr) {
        m->finish(end == JobEnd::Complete);
    }
    return end;
}

// Each live destination's closing line, result and transfer report.
void finish_destinations(CardJob& job, JobEnd end, double elapsed) {
    for (DestJob& d : job.dests) {
        if (!d.live) {
            continue;
        }
        CopyJobReport& report = d.report;
        const JobStats& stats = report.stats;
        report.stopped = end == JobEnd::Stopped;
        report.duration = std::max(elapsed, 0.1);
        log::info("Finished processing " + job.label +
                  ". Copied: " + std::to_string(stats.files_copied) +
                  ", Skipped: " + std::to_string(stats.files_skipped) +
                  ", Failed: " + std::to_string(stats.files_failed));
        mhl::record_transfer(d.base, d.published);
        report.result = {stats.files_copied,
                         verification_text(job.verify.copy, stats, report.files_mismatched),
                         stats.files_failed + stats.files_not_copied + stats.files_name_taken,
                         end == JobEnd::CardRemoved};
        report.started = true;
        write_report_if_enabled(job.settings, report, job.label, d.base, job.verify.copy);
    }
}

// The job for several destinations once the card and the destinations are there.
void run_card_job(CardJob& job) {
    CardWatch card(job.root, job.options);
    if (!lock_destinations(job)) {
        return;
    }
    for (DestJob& d : job.dests) {
        if (d.live) {
            check_access(job, d);
        }
        if (d.live) {
            d.index = index_existing_files(d.base);
        }
    }
    log::info("Scanning " + display_path(job.root) + " for new media...");
    const auto start = std::chrono::steady_clock::now();
    std::int64_t scan_failed = 0;
    const std::vector<ScanEntry> files = scan_card(job.root, job.tracked, scan_failed);
    log::info("Found " + std::to_string(files.size()) + " media files. Processing newest first...");
    if (scan_failed > 0) {
        card.check();
    }
    for (DestJob& d : job.dests) {
        d.report.stats.files_failed += d.live ? scan_failed : 0;
    }
    const JobEnd end = copy_scanned_multi(job, files, card);
    finish_destinations(
        job, end, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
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
                              settings.get(keys::verify_source_reread),
                              settings.get(keys::write_mhl)};
    const std::vector<ScanEntry> files = scan_card(source_root, tracked, report.stats.files_failed);
    log::info("Found " + std::to_string(files.size()) + " media files. Processing newest first...");
    if (report.stats.files_failed > 0) {
        card.check();  // a card pulled during the scan
    }
    std::vector<mhl::PublishedFile> published;
    const JobEnd end = copy_scanned(settings, label, dest_base, files, index, base_dirs, verify,
                                    options, card, report, published);
    report.stopped = end == JobEnd::Stopped;

    const JobStats& stats = report.stats;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.duration = std::max(elapsed, 0.1);
    log::info("Finished processing " + log::escape(label) +
              ". Copied: " + std::to_string(stats.files_copied) +
              ", Skipped: " + std::to_string(stats.files_skipped) +
              ", Failed: " + std::to_string(stats.files_failed));
    mhl::record_transfer(dest_base, published);
    report.result = {stats.files_copied,
                     verification_text(verify.copy, stats, report.files_mismatched),
                     stats.files_failed + stats.files_not_copied + stats.files_name_taken,
                     end == JobEnd::CardRemoved};
    report.started = true;
    write_report_if_enabled(settings, report, label, dest_base, verify.copy);
    return report;
}

std::vector<CopyJobReport> copy_files(SettingsManager& settings, const std::string& source_drive,
                                      const std::string& label,
                                      const std::vector<std::string>& dest_subfolders,
                                      const CopyJobOptions& options) {
    if (dest_subfolders.size() == 1) {
        return {copy_files(settings, source_drive, label, dest_subfolders.front(), options)};
    }
    std::vector<DestJob> dests(dest_subfolders.size());
    for (std::size_t k = 0; k < dests.size(); ++k) {
        dests[k].subfolder = dest_subfolders[k];
        dests[k].report.result = {0, "Failed"};
    }
    CardJob job{
        settings,
        label,
        source_root_of(source_drive,
                       options.os_type.empty() ? platform::get_os_type() : options.os_type),
        tracked_extensions(settings),
        Verification{settings.get(keys::verify_checksum), settings.get(keys::verify_source_reread),
                     settings.get(keys::write_mhl)},
        options,
        dests};
    make_destinations(job, source_drive);
    if (!path_exists(job.root)) {
        log::error("Source path " + display_path(job.root) + " does not exist.");
        for (DestJob& d : dests) {
            d.report.result.files_not_backed_up = 0;
        }
    } else if (std::any_of(dests.begin(), dests.end(), [](const DestJob& d) { return d.live; })) {
        run_card_job(job);
    }
    std::vector<CopyJobReport> reports;
    for (DestJob& d : dests) {
        reports.push_back(std::move(d.report));
    }
    return reports;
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
