// The copy job's commits: each file in job order, decided again on the destination as it now
// is, its copy checked, published under its final name and indexed; the folders flushed once
// the last file is in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/copy_guard.h"
#include "engine/copy_job.h"
#include "engine/copy_pipeline.h"
#include "engine/copy_plan.h"
#include "engine/copy_pool.h"
#include "engine/copy_progress.h"
#include "engine/gps_probe.h"
#include "engine/media.h"
#include "engine/mhl/transfer.h"

namespace vostrel::engine::detail {

// Commits in job order: decides again on the destination as it now is (the result of the
// files before), logs, publishes and indexes. A copy made ahead is used when the decision
// still puts the file into the same folder; otherwise the file is copied in its turn.
class Committer {
  public:
    Committer(const SettingsManager& settings, const std::filesystem::path& dest_base,
              FileIndex& index, CopyPool& pool, Verification verify, const CopyJobOptions& options,
              JobStats& stats, ProgressMeter* meter, CardWatch& card, GpsCounter& gps, int dest = 0,
              std::set<const ScanEntry*>* gps_shared = nullptr);

    // One file in its turn; ahead is its copy made ahead, or null; no_room: the destination
    // has no space for it (checked before the job). Never throws.
    void commit(const ScanEntry& e, Task* ahead, const Json& policy, bool no_room = false);

    // Folders the job made before its first copy: the folders their entries are in are
    // flushed too before the job reports.
    void add_made_folders(const std::vector<std::filesystem::path>& made);

    // Flushes the folders of every published copy, up to the destination base, and the
    // extra folders. A folder that fails to flush fails the copies in and below it.
    void sync_folders();

    std::int64_t mismatched() const { return mismatched_; }

    // The published copies whose card file has a GPS position (a counter kept its finds).
    std::int64_t gps_found(const GpsCounter& gps) const;

    // The copies published and safely stored, for the media hash list.
    std::vector<mhl::PublishedFile> hash_list_files() const;

  private:
    // A copy published under its final name.
    struct Published {
        const ScanEntry* entry;
        std::filesystem::path target_dir;
        MediaType type;
        bool failed = false;
        std::filesystem::path target;
        std::string xxh128;  // of the card's bytes, when the job writes a hash list
        bool xxh128_verified = false;
    };

    // The file's copy: the one made ahead, or one made now.
    CopyOutcome copy(const ScanEntry& e, const Plan& plan, Task* ahead);
    CopyOutcome copy_now(const ScanEntry& e, const Plan& plan);
    // Logs the copy's lines; throws its failure; false for a checksum mismatch.
    bool checked(const ScanEntry& e, const Plan& plan, const CopyOutcome& o);
    // A destination that refused the card file's mode bits, said once per job.
    void note_mode(const CopyOutcome& o);
    // A published copy: its lines, its statistics, its place in the index; its GPS position
    // is read after.
    void record(const ScanEntry& e, const Plan& plan, const CopyOutcome& o);
    // A copy whose folder could not be flushed is not safely stored: it fails.
    void fail_published_below(const std::filesystem::path& dir, int error);

    const SettingsManager& settings_;
    const std::filesystem::path& dest_base_;
    FileIndex& index_;
    CopyPool& pool_;
    Verification verify_;
    const CopyJobOptions& options_;
    JobStats& stats_;
    ProgressMeter* meter_;
    CardWatch& card_;
    GpsCounter& gps_;
    int dest_;                                // this destination among the job's
    std::set<const ScanEntry*>* gps_shared_;  // files handed to a counter shared, or null
    std::set<std::string> committed_;         // name_key of every name given to a copy
    bool mode_warned_ = false;                // the destination refused mode bits, said once
    std::set<std::filesystem::path> dirs_to_sync_;
    std::vector<Published> published_;
    std::int64_t mismatched_ = 0;
    const View now_;  // last: uses committed_
};

}  // namespace vostrel::engine::detail
