/*
 * Detects a lost card and keeps two jobs from writing to one destination. CardWatch notes the
 * root's status when it is made and compares later looks with it. DestinationLock tries its lock
 * file once without waiting, and logs and waits only if another job holds it; a file error becomes
 * Result::Unlocked instead of leaving acquire().
 */
#include "engine/copy_guard.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "engine/copy_job_fs.h"
#include "platform/log.h"

namespace vostrel::engine::detail {
namespace fs = std::filesystem;

CardWatch::CardWatch(fs::path root, const CopyJobOptions& options)
    : root_(std::move(root)), options_(options), at_start_(platform::try_file_status(root_)) {}

bool CardWatch::check() {
    if (!gone_) {
        gone_ = look();
    }
    return gone_;
}

bool CardWatch::look() const {
    // A test given in the options replaces the checks below entirely.
    if (options_.card_removed) {
        return options_.card_removed(root_);
    }
    // Without a status from the start there is nothing to compare, and the listing alone decides.
    if (at_start_) {
        const auto now = platform::try_file_status(root_);
        if (!now || now->type != platform::FileType::Folder || now->device != at_start_->device ||
            now->inode != at_start_->inode) {
            return true;
        }
    }
    // A matching status does not prove that the card can still be read, so its root is listed as
    // well.
    try {
        platform::list_folder(root_);
    } catch (const platform::FileError&) {
        return true;
    }
    return false;
}

namespace {

// ".{name}.vostrel-lock" beside the folder, or ".vostrel-lock" in a folder without a name
// (a drive's root).
fs::path lock_file_for(const fs::path& folder, bool inside) {
    std::error_code ec;
    // Resolves links, so that jobs reaching one folder by different paths agree on one lock file.
    fs::path real = fs::weakly_canonical(folder, ec);
    if (ec) {
        real = folder;
    }
    while (!real.empty() && real.filename().empty() && real.has_relative_path()) {
        real = real.parent_path();  // a trailing separator
    }
    if (inside || real.filename().empty() || real.parent_path() == real) {
        return real / ".vostrel-lock";
    }
    // For example, /mnt/backup is locked by /mnt/.backup.vostrel-lock.
    fs::path name(".");
    name += real.filename();
    name += ".vostrel-lock";
    return real.parent_path() / name;
}

bool refused(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

}  // namespace

DestinationLock::DestinationLock(fs::path dest_base) : dest_base_(std::move(dest_base)) {}

bool DestinationLock::try_lock() {
    if (!lock_) {
        lock_.emplace(lock_file_for(dest_base_, inside_));
    }
    try {
        return lock_->try_lock();
    } catch (const platform::FileError& e) {
        // Only a refusal for lack of rights or a read-only file system moves the lock inside.
        // Other errors, and any error once inside, go up to acquire().
        if (inside_ || !refused(e.error())) {
            throw;
        }
    }
    inside_ = true;  // the parent takes no file: lock inside the folder
    lock_.emplace(lock_file_for(dest_base_, true));
    return lock_->try_lock();
}

DestinationLock::Result DestinationLock::acquire(const CopyJobOptions& options) {
    try {
        if (try_lock()) {
            return Result::Locked;
        }
        log::info("Waiting for another Vostrel job writing to " +
                  log::escape(display_path(dest_base_)) + "...");
        // Without a lock_wait the deadline is never reached: only the lock or a stop ends the
        // wait.
        const auto deadline = options.lock_wait
                                  ? std::chrono::steady_clock::now() + *options.lock_wait
                                  : std::chrono::steady_clock::time_point::max();
        const auto stopped = [&] { return options.stop != nullptr && options.stop->load(); };
        if (lock_->lock_until(deadline, stopped)) {
            return Result::Locked;
        }
        // A failed wait has two causes, so the stop flag is read again; if the time also ran out,
        // Stopped wins.
        return stopped() ? Result::Stopped : Result::TimedOut;
    } catch (const platform::FileError& e) {
        log::warning("Could not lock " + log::escape(display_path(dest_base_)) +
                     " against other jobs: " + log::escape(e.what()));
        return Result::Unlocked;
    }
}

}  // namespace vostrel::engine::detail
