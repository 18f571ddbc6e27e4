// One file's copy: written under a temporary name beside its target, flushed, read back
// from the disk and hashed while the card is still being read, then published by rename.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/copy_job.h"
#include "platform/file_io.h"

namespace vostrel::engine::detail {

class ProgressMeter;

enum class FailStage { None, MakeDir, Copy, Verify };

// What a copy checks. reread_source counts only with copy: the card file is then read once
// more from the card itself (not the cache) after the copy and must give the same digest.
struct Verification {
    bool copy = false;
    bool reread_source = false;
    bool xxh128 = false;  // also an xxh128 of the card's bytes (and of the copy's, with copy)
};

// What stops a copy between two blocks: the job's stop flag and the job's own halt (a card
// that went away); either may be null.
struct StopFlags {
    const std::atomic<bool>* stop = nullptr;
    const std::atomic<bool>* halt = nullptr;
    bool set() const {
        return (stop != nullptr && stop->load(std::memory_order_relaxed)) ||
               (halt != nullptr && halt->load(std::memory_order_relaxed));
    }
};

struct CopySource {
    std::filesystem::path path;
    platform::FileStatus st;
};

struct CopyOutcome {
    FailStage failed = FailStage::None;  // where a failure happened
    std::string error;                   // its text
    int error_code = 0;                  // its errno, when it came from the system
    bool mismatch = false;               // verified, and the copy's digest differed
    bool card_changed = false;           // of a mismatch: the card read again gave other bytes
    std::filesystem::path temp;          // the finished copy (flushed, verified), or empty
    std::string xxh128;                  // of the bytes read from the card, when asked
    bool xxh128_verified = false;        // the copy as read back has the same
    bool abandoned = false;              // stopped by the job's stop flag, nothing left
    std::string mode_error;  // why the destination refused the card file's mode bits, or empty
    std::vector<std::filesystem::path> created_dirs;  // folders made for it, outermost first
    bool ok() const { return failed == FailStage::None && !mismatch; }
};

// Creates target_dir, writes the copy to a temporary file in it, sets the card file's mode
// and times and, when verify.copy is set, compares the digest of the bytes read from the card
// with the digest of the copy as read back from the disk (and with verify.reread_source, with
// the digest of the card file read again). Never throws; a failed, mismatching or
// abandoned copy leaves no file behind. The copy stops at the next block once one of the
// abandon flags is set. A meter counts the bytes read from the card.
CopyOutcome copy_to_temp(const CopySource& source, const std::filesystem::path& target_dir,
                         Verification verify, const CopyJobOptions& options, StopFlags abandon = {},
                         ProgressMeter* meter = nullptr);

// The same copy into several folders from one read of the card file: its blocks are hashed
// once and written to every folder; each copy is flushed, read back from its own disk and
// compared with the one card digest (and verify.reread_source reads the card file once more,
// once). A folder that fails fails its own outcome only; a failure of the card fails all.
// The outcomes are in the order of target_dirs.
std::vector<CopyOutcome> copy_to_temps(const CopySource& source,
                                       const std::vector<std::filesystem::path>& target_dirs,
                                       Verification verify, const CopyJobOptions& options,
                                       StopFlags abandon = {}, ProgressMeter* meter = nullptr);

// The start of a copy's temporary name: "." NAME kPartialMarker, the name cut to at most 200
// bytes at a character boundary.
std::string partial_prefix(const std::string& name);

// Whether a file name has the exact form of a copy being written (or left by a job that was
// stopped): "." NAME kPartialMarker and six letters or digits.
bool is_partial_name(const std::string& name);

}  // namespace vostrel::engine::detail
