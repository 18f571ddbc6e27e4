// What guards a copy job from outside: the card going away under it, and another job
// writing to the same destination.
#pragma once

#include <filesystem>
#include <optional>

#include "engine/copy_job.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"

namespace vostrel::engine::detail {

// Tells whether the card has gone since the job started: its root missing or unreadable,
// or another file system mounted in its place (a card unmounted under a folder that stays).
class CardWatch {
  public:
    CardWatch(std::filesystem::path root, const CopyJobOptions& options);
    // Looks at the card now; once gone it stays gone.
    bool check();
    bool gone() const { return gone_; }

  private:
    bool look() const;

    std::filesystem::path root_;
    const CopyJobOptions& options_;
    std::optional<platform::FileStatus> at_start_;
    bool gone_ = false;
};

// One writer per destination: a lock file beside the destination folder (inside it when it
// has no parent that can take the file), held until the job ends.
class DestinationLock {
  public:
    enum class Result { Locked, Unlocked, Stopped, TimedOut };

    explicit DestinationLock(std::filesystem::path dest_base);
    // Takes the lock, waiting with an INFO line while another job holds it. Unlocked: the
    // lock file cannot be made (warned about; the job goes on without it).
    Result acquire(const CopyJobOptions& options);

  private:
    bool try_lock();

    std::filesystem::path dest_base_;
    std::optional<platform::FileLock> lock_;
    bool inside_ = false;
};

}  // namespace vostrel::engine::detail
