// The copy job for one destination: where from and where to, scan, plan ahead, copy on the
// pool, commit in job order, report.
#include "engine/copy_job.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>

#include "engine/copy_commit.h"
#include "engine/copy_job_fs.h"
#include "engine/copy_job_internal.h"
#include "engine/copy_progress.h"
#include "engine/mhl/transfer.h"
#include "engine/settings_keys.h"
#include "platform/file_io.h"
#include "platform/host_seam.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// A job for one destination, once the card and the destination are there.
struct OneJob {
    SettingsManager& settings;
    const std::string& label;
    const fs::path& root;
    const fs::path& dest_base;
    const std::vector<fs::path>& base_dirs;  // folders made for dest_base, outermost first
    const CopyJobOptions& options;
};

// Files copied at the same time: as asked, or half the processors this process may run on.
unsigned files_at_once(const CopyJobOptions& options) {
    return options.max_parallel_files != 0 ? options.max_parallel_files
                                           : std::max(1u, platform::usable_cores() / 2);
}

// The job's progress meter, started with the bytes of the planned copies; left empty without
// a progress callback.
void start_meter(std::optional<ProgressMeter>& meter, const OneJob& job, std::size_t files,
                 const std::vector<Task*>& to_copy) {
    if (!job.options.progress) {
        return;
    }
    std::uint64_t bytes = 0;
    for (const Task* t : to_copy) {
        bytes += t->entry->size;
    }
    meter.emplace(job.options, job.label, job.dest_base);
    meter->start(static_cast<std::int64_t>(files), bytes);
}

// Commits file by file in job order until the last one, the stop flag or a card that went
// away; done: the files handled.
JobEnd commit_in_order(const OneJob& job, const std::vector<ScanEntry>& files,
                       std::vector<Task>& tasks, Committer& committer, const Json& policy,
                       CardWatch& card, ProgressMeter* m, std::size_t& done) {
    JobEnd end = card.gone() ? JobEnd::CardRemoved : JobEnd::Complete;
    for (; done < files.size() && end == JobEnd::Complete; ++done) {
        if (job.options.stop != nullptr && job.options.stop->load()) {
            log::warning("Stopped: " + std::to_string(files.size() - done) +
                         " files left for the next ingest.");
            return JobEnd::Stopped;
        }
        committer.commit(files[done], tasks[done].entry != nullptr ? &tasks[done] : nullptr,
                         policy);
        if (card.gone()) {
            return JobEnd::CardRemoved;  // the file in hand was not copied either
        }
        if (m != nullptr) {
            m->file_done();
        }
    }
    return end;
}

// Copies the scanned files: planned ahead, copied on the pool, committed in job order. Files
// not handled when the job's stop flag or a card that went away ends it early count as not
// copied.
JobEnd copy_scanned(const OneJob& job, const std::vector<ScanEntry>& files, FileIndex& index,
                    Verification verify, CardWatch& card, CopyJobReport& report,
                    std::vector<mhl::PublishedFile>& published) {
    JobStats& stats = report.stats;
    const Json policy(job.settings.get(keys::conflict_policy));
    const DigestScope digests;  // the contents read by the decisions, for this job
    remove_leftover_copies(job.settings, job.dest_base, files);
    std::vector<Task> tasks(files.size());
    std::vector<Task*> to_copy =
        plan_ahead(job.settings, job.dest_base, files, index, policy, tasks);
    std::optional<ProgressMeter> meter;
    start_meter(meter, job, files.size(), to_copy);
    ProgressMeter* const m = meter ? &*meter : nullptr;
    CopyPool pool(std::move(to_copy), files_at_once(job.options), verify, job.options, m);
    GpsCounter gps(job.options.gps_probe, job.options.stop);
    Committer committer(job.settings, job.dest_base, index, pool, verify, job.options, stats, m,
                        card, gps);
    committer.add_made_folders(job.base_dirs);
    std::size_t done = 0;
    const JobEnd end = commit_in_order(job, files, tasks, committer, policy, card, m, done);
    if (end == JobEnd::CardRemoved) {
        pool.halt();
        log::error("Card " + log::escape(job.label) + " was removed during the copy");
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

// Makes the destination folder when it is missing, noting the folders made; false when it
// cannot be made (none of the card's media files is then backed up).
bool make_destination(const fs::path& dest_base, std::vector<fs::path>& base_dirs,
                      const fs::path& source_root, const std::set<std::string>& tracked,
                      CopyJobReport& report) {
    if (path_exists(dest_base)) {
        return true;
    }
    try {
        make_dirs(dest_base, &base_dirs);
        log::info("Created destination directory: " + log::escape(display_path(dest_base)));
        return true;
    } catch (const std::exception& e) {
        log::error(std::string("Failed to create destination directory: ") + log::escape(e.what()));
        report.result.files_not_backed_up = count_media(source_root, tracked);
        return false;
    }
}

// Indexes the destination, scans the card, copies and closes the job with its result and
// report.
void run_job(const OneJob& job, const std::set<std::string>& tracked, CardWatch& card,
             CopyJobReport& report) {
    FileIndex index = index_existing_files(job.dest_base);
    log::info("Scanning " + log::escape(display_path(job.root)) + " for new media...");
    const auto start = std::chrono::steady_clock::now();
    const Verification verify = job_verification(job.settings);
    const std::vector<ScanEntry> files = scan_card(job.root, tracked, report.stats.files_failed);
    log::info("Found " + std::to_string(files.size()) + " media files. Processing newest first...");
    if (report.stats.files_failed > 0) {
        card.check();  // a card pulled during the scan
    }
    std::vector<mhl::PublishedFile> published;
    const JobEnd end = copy_scanned(job, files, index, verify, card, report, published);
    report.stopped = end == JobEnd::Stopped;

    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.duration = std::max(elapsed, 0.1);
    log::info(finished_line(log::escape(job.label), report.stats));
    mhl::record_transfer(job.dest_base, published);
    report.result = job_result(report, verify.copy, end);
    report.started = true;
    write_report_if_enabled(job.settings, report, job.label, job.dest_base, verify.copy);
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
    if (!make_destination(dest_base, base_dirs, source_root, tracked, report)) {
        return report;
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
    run_job(OneJob{settings, label, source_root, dest_base, base_dirs, options}, tracked, card,
            report);
    return report;
}

}  // namespace vostrel::engine
