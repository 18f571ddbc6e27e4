// What the copy job's flows (one destination, several) share: where from and where to, the
// card scan, the plan ahead, the leftovers of stopped jobs, the destination lock, the result.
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
#include "engine/media.h"
#include "engine/settings_manager.h"

namespace vostrel::engine::detail {

// How a job's copying ended.
enum class JobEnd { Complete, Stopped, CardRemoved };

// The card's root: a bare Windows drive ("E:") gets its separator.
std::filesystem::path source_root_of(const std::string& source_drive, const std::string& os);

// The destination folder: absolute as given, or under destination_root.
std::filesystem::path destination_of(const SettingsManager& settings,
                                     const std::string& dest_subfolder);

// The extensions of the files to copy; throws std::invalid_argument unless the setting names
// some (a job that copies nothing must not pass).
std::set<std::string> tracked_extensions(const SettingsManager& settings);

// What the job checks and hashes, from the settings.
Verification job_verification(const SettingsManager& settings);

// The card's media files, newest first. Folders that cannot be listed and files whose status
// cannot be read are warned about and counted in failed; links leading off the card are
// skipped with a warning.
std::vector<ScanEntry> scan_card(const std::filesystem::path& root,
                                 const std::set<std::string>& tracked, std::int64_t& failed);

// The card's media files, for a job that ends before its scan: none of them is backed up.
std::int64_t count_media(const std::filesystem::path& root, const std::set<std::string>& tracked);

// Plans every file in job order against the destination as it will be once the files
// before it are copied, so that the copies can run ahead in parallel. Fills tasks (one per
// file; entry stays null for a file not to copy) and returns the copies.
std::vector<Task*> plan_ahead(const SettingsManager& settings,
                              const std::filesystem::path& dest_base,
                              const std::vector<ScanEntry>& files, const FileIndex& index,
                              const Json& policy, std::vector<Task>& tasks);

// Removes what stopped jobs left in the folders this job will write to: files of the exact
// temporary form only. Runs before any copy of this job starts.
void remove_leftover_copies(const SettingsManager& settings, const std::filesystem::path& dest_base,
                            const std::vector<ScanEntry>& files);

// Takes the destination's writer lock; false (the job ends with "Failed") when the job was
// stopped or gave up waiting for another job.
bool locked(DestinationLock& lock, const std::filesystem::path& dest_base,
            const CopyJobOptions& options, CopyJobReport& report);

// The closing line of a destination's job, with the label as the caller logs it.
std::string finished_line(const std::string& label, const JobStats& stats);

// A job's result from its statistics: the files copied, the verification text, the card
// files the destination does not hold safely, and whether the card went away.
CopyResult job_result(const CopyJobReport& report, bool verify, JobEnd end);

// The transfer report when the settings ask for one; its failures leave the result alone.
void write_report_if_enabled(const SettingsManager& settings, const CopyJobReport& report,
                             const std::string& label, const std::filesystem::path& dest_base,
                             bool verify);

}  // namespace vostrel::engine::detail
