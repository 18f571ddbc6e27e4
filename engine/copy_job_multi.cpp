// The copy job for several destinations: each planned, counted and reported as its own job
// would be, every card file read once for all the destinations that copy it.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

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
        log::info("Target Drive Found: " + log::escape(job.label) + " (" +
                  log::escape(source_drive) + ") -> " + log::escape(d.subfolder));
        d.base = destination_of(job.settings, d.subfolder);
        if (path_exists(d.base)) {
            continue;
        }
        try {
            make_dirs(d.base, &d.base_dirs);
            log::info("Created destination directory: " + log::escape(display_path(d.base)));
        } catch (const std::exception& e) {
            log::error(std::string("Failed to create destination directory: ") +
                       log::escape(e.what()));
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
        log::error("Cannot write to " + log::escape(display_path(d.base)) + ": " +
                   log::escape(platform::errno_text(e.error())));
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
    log::warning(log::escape(display_path(d.base)) + " has " +
                 byte_size_text(double(space.available)) + " free, this card needs " +
                 byte_size_text(double(need)) + ".");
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
        d.committer->add_made_folders(d.base_dirs);
    }
    std::size_t done = 0;
    const JobEnd end = commit_all(job, files, policy, card, m, done);
    if (end == JobEnd::CardRemoved) {
        pool.halt();
        log::error("Card " + log::escape(job.label) + " was removed during the copy");
    }
    pool.finish();
    gps.finish();  // the positions are counted per destination below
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
        log::info(finished_line(log::escape(job.label), stats));
        mhl::record_transfer(d.base, d.published);
        report.result = job_result(report, job.verify.copy, end);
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
    log::info("Scanning " + log::escape(display_path(job.root)) + " for new media...");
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
    CardJob job{settings,
                label,
                source_root_of(source_drive,
                               options.os_type.empty() ? platform::get_os_type() : options.os_type),
                tracked_extensions(settings),
                job_verification(settings),
                options,
                dests};
    make_destinations(job, source_drive);
    if (!path_exists(job.root)) {
        log::error("Source path " + log::escape(display_path(job.root)) + " does not exist.");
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

}  // namespace vostrel::engine
