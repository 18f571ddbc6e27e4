// The copy job: ingests one card into one destination.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/copy_index.h"
#include "engine/gps_probe.h"
#include "engine/hashing.h"
#include "engine/media.h"
#include "engine/settings_manager.h"
#include "platform/file_io.h"

namespace vostrel::engine {

struct CopyResult {
    std::int64_t files_copied = 0;
    std::string verification;  // see verification_text()
    // Card files this destination does not hold safely when the job ends: failed, not
    // copied, skipped for a taken name. A job that could not start counts the card's media
    // files.
    std::int64_t files_not_backed_up = 0;
    bool card_removed = false;  // the card went away during the job
};

// Where a job stands, for a live display. Files count in job order (copied, skipped or
// failed alike); bytes are those of the planned copies as read from the card.
struct CopyProgress {
    std::string label;
    std::filesystem::path destination;
    std::int64_t files_done = 0;
    std::int64_t files_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    double rate = 0.0;      // bytes per second, smoothed over the last seconds; 0 until known
    bool finished = false;  // the job's last report
    // The destination's place among the card's destinations (set by the drive watcher).
    int destination_index = 1;
    int destination_count = 1;
};
using ProgressCallback = std::function<void(const CopyProgress&)>;

// Seams for tests, benchmarks and fault injection. The defaults are the production job.
//
// How a job runs: every file is first decided in job order (duplicate test, date folder,
// collision policy) against the destination as it will be once the files before it are
// copied. The planned copies then run on a pool of threads, largest first; each is written
// to ".{name}.vostrel-partial-XXXXXX" in its target folder while the card's bytes are hashed,
// written back to the disk in segments, dropped from the page cache, read back and hashed on
// a second thread, flushed (fdatasync), given the card file's mode and times and compared.
// The job thread then commits file by file in job order: it decides again on the destination
// as it now is, logs the file's lines, renames the copy to its final name (over the old file
// only under "overwrite") and indexes it. A copy made ahead whose decision no longer holds
// (an earlier file failed) is dropped and the file is copied in its turn, so the results are
// those of copying one file after the other. A failure anywhere removes the temporary file;
// nothing under a final name is touched.
struct CopyJobOptions {
    // Host system name deciding the source root's form; empty: platform::get_os_type().
    std::string os_type;
    // Files copied at the same time (each on up to four threads, two of them hashing); 0: half
    // the processors this process may run on.
    unsigned max_parallel_files = 0;
    // Size of each read and write of a copy (bytes); memory per file is about twice this.
    std::size_t buffer_size = std::size_t{1} << 20;
    // The copy is read back in segments of this size once they are on the disk (bytes; at
    // least buffer_size).
    std::uint64_t segment_size = std::uint64_t{8} << 20;
    // Called with every block read from the card, before it is hashed and written; may throw
    // (std::system_error, std::runtime_error) to stand for a read error or a pulled card: the
    // file then fails with "Failed to copy {file_path}: {what()}". Called from the copying
    // threads, several files at once.
    std::function<void(const std::filesystem::path& source, std::uint64_t offset,
                       std::span<const char> block)>
        after_read;
    // Called with every block just before it is written to the copy; may change the bytes
    // (a bad write, which verification catches) or throw (a full disk). The card's digest is
    // taken from the bytes as read. Called from the copying threads, several files at once.
    std::function<void(const std::filesystem::path& source, std::uint64_t offset,
                       std::span<char> block)>
        before_write;
    // Set (from any thread) to stop the job: the file in hand is finished, the copies made
    // ahead are abandoned and their temporary files removed; the rest waits for the next job.
    const std::atomic<bool>* stop = nullptr;
    // Whether the card has gone (pulled, unmounted, its device failing); asked after a file
    // failed. Empty: the card's root is looked at (missing, unreadable, or another file
    // system mounted in its place).
    std::function<bool(const std::filesystem::path& source_root)> card_removed;
    // How long to wait for another job writing to the same destination; empty: until the
    // job is stopped. A job that gives up returns "Failed".
    std::optional<std::chrono::milliseconds> lock_wait;
    // Called on the job's own thread once the card is scanned, then at most once per
    // progress_interval while files are copied, and once at the end (finished). It must
    // return quickly: the commits wait for it, the copies running ahead do not. What it
    // throws is ignored.
    ProgressCallback progress;
    std::chrono::milliseconds progress_interval{250};
    // How the GPS positions of the published files are read (in a child program, after each
    // file is published; the job waits for the last ones at its end).
    GpsProbeOptions gps_probe;
};

// What a job did, beside its copy result.
struct CopyJobReport {
    CopyResult result;
    JobStats stats;
    double duration = 0.0;              // seconds; 0 when the job could not start
    bool started = false;               // false for a "Failed" result
    bool stopped = false;               // CopyJobOptions::stop ended it before its last file
    bool lock_timed_out = false;        // another job kept the destination past lock_wait
    std::int64_t files_mismatched = 0;  // of files_failed: copies whose checksum differed
};

// The verification text of a job that ran without verification and left no file out.
inline constexpr std::string_view kVerificationDisabled = "SKIPPED (Disabled in Settings)";

// The job's verification text from its statistics. Failed and unhandled files make it
// "FAILED (...)" also without verification; files left out for a taken name make it
// "SKIPPED (...)"; otherwise "SKIPPED (Disabled in Settings)" or "{v}/{c} Files Verified
// (SHA256)".
std::string verification_text(bool verify, const JobStats& stats, std::int64_t mismatched);

CopyResult copy_files(SettingsManager& settings, const std::string& source_drive,
                      const std::string& label, const std::string& dest_subfolder);

// The same job with seams, returning its statistics too.
CopyJobReport copy_files(SettingsManager& settings, const std::string& source_drive,
                         const std::string& label, const std::string& dest_subfolder,
                         const CopyJobOptions& options);

// One card into several destinations, each planned, counted and reported as its own job
// would be, with every card file read once for all the destinations that copy it. Before the
// first byte, a destination that cannot be written fails with one line, and one without the
// space its copies need is warned about and gets what fits, newest first. One report per
// destination, in their order; a single destination is the job above.
std::vector<CopyJobReport> copy_files(SettingsManager& settings, const std::string& source_drive,
                                      const std::string& label,
                                      const std::vector<std::string>& dest_subfolders,
                                      const CopyJobOptions& options);

FileIndex index_existing_files(const std::filesystem::path& dest_root);

// Date folder for a local date; creates nothing.
std::filesystem::path find_target_folder(const SettingsManager& settings,
                                         const std::filesystem::path& base_folder,
                                         const std::tm& date_obj);

// Marker in the names of copies still being written (".IMG_0001.JPG.vostrel-partial-XXXXXX").
inline constexpr std::string_view kPartialMarker = ".vostrel-partial-";

}  // namespace vostrel::engine
