// One file's copy: written under a temporary name beside its target, flushed, read back
// from the disk and hashed while the card is still being read, then published by rename.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/copy_job.h"

namespace vostrel::engine::detail {

enum class FailStage { None, MakeDir, Copy, Verify };

struct CopySource {
    std::filesystem::path path;
    struct stat st;
};

struct CopyOutcome {
    FailStage failed = FailStage::None;  // where a failure happened
    std::string error;                   // its text
    int error_code = 0;                  // its errno, when it came from the system
    bool mismatch = false;               // verified, and the copy's digest differed
    std::filesystem::path temp;          // the finished copy (flushed, verified), or empty
    bool has_gps = false;                // the source carries a GPS position
    std::vector<std::filesystem::path> created_dirs;  // folders made for it, outermost first
    bool ok() const { return failed == FailStage::None && !mismatch; }
};

// Creates target_dir, writes the copy to a temporary file in it, sets the card file's mode
// and times and, when verify is set, compares the digest of the bytes read from the card with
// the digest of the copy as read back from the disk. Never throws; a failed or mismatching
// copy leaves no file behind.
CopyOutcome copy_to_temp(const CopySource& source, const std::filesystem::path& target_dir,
                         bool verify, const CopyJobOptions& options);

// Gives a finished copy its final name. Without replace, an existing file is never touched.
void publish(const std::filesystem::path& temp, const std::filesystem::path& target, bool replace);

// Flushes a folder's entries to disk; failures are ignored.
void fsync_dir(const std::filesystem::path& dir);

}  // namespace vostrel::engine::detail
