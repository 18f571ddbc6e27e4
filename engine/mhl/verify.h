// Verifies a folder against its media hash list history: every recorded file hashed again,
// the folder walked for files the history does not know, the outcome recorded as a new
// generation (in-place, verified or failed per file).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/copy_job.h"

namespace vostrel::engine::mhl {

struct VerifyOptions {
    // Called on the verifying thread at most once per interval and once at the end
    // (finished); files and bytes count the recorded files.
    ProgressCallback progress;
    std::chrono::milliseconds progress_interval{250};
    // Set from any thread to stop after the file in hand; nothing is then written.
    const std::atomic<bool>* stop = nullptr;
};

struct VerifyResult {
    bool has_history = false;
    std::string history_error;  // why the history cannot be used; empty when it can
    std::int64_t verified = 0;
    std::vector<std::string> missing;   // relative paths
    std::vector<std::string> modified;  // content differs, or cannot be read
    std::vector<std::string> added;     // on the disk, in no generation
    bool stopped = false;
    std::filesystem::path generation;  // the generation written, or empty
    std::string write_error;           // why none could be written

    bool history_usable() const { return has_history && history_error.empty(); }
    bool all_verified() const {
        return history_usable() && !stopped && missing.empty() && modified.empty() && added.empty();
    }
};

// Exit codes of the verification program, by outcome; with several, the highest.
inline constexpr int kVerifyOk = 0;
inline constexpr int kVerifyNew = 1;
inline constexpr int kVerifyMissing = 2;
inline constexpr int kVerifyModified = 3;
inline constexpr int kVerifyHistory = 4;  // no history, or a damaged one
int exit_code(const VerifyResult& r);

// The problems one line each: "missing: 2024/3.7.2024/IMG_0001.JPG", "modified: ...",
// "new: ...", "history: ...".
std::vector<std::string> problem_lines(const VerifyResult& r);

// Never throws for what it finds on the disk.
VerifyResult verify_folder(const std::filesystem::path& folder, const VerifyOptions& options = {});

}  // namespace vostrel::engine::mhl
