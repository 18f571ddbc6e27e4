// An exclusive lock held through a lock file with the host's own file locking (flock on
// POSIX hosts, LockFileEx on Windows). The host releases it when the holding process ends,
// however it ends, so a crash never leaves a destination locked. A lock is also exclusive
// between two FileLock objects of one process.
//
//     platform::FileLock lock(folder / ".vostrel-lock");
//     if (!lock.try_lock()) {
//         lock.lock_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
//     }
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace vostrel::platform {

class FileLock {
  public:
    // Nothing is opened or locked yet.
    explicit FileLock(std::filesystem::path path);
    ~FileLock();  // unlocks
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Takes the lock when no one holds it (creating the lock file); false when another holder
    // has it. Throws FileError when the lock file cannot be made or locked for another reason.
    bool try_lock();
    // Tries until the lock is taken (true), the deadline passes or give_up returns true
    // (false). Looks again every poll.
    bool lock_until(std::chrono::steady_clock::time_point deadline,
                    const std::function<bool()>& give_up = {},
                    std::chrono::milliseconds poll = std::chrono::milliseconds(100));
    // Releases the lock and removes the lock file where no one else has it open.
    void unlock() noexcept;

    bool locked() const { return handle_ != -1; }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;  // a descriptor or a HANDLE, while locked
};

}  // namespace vostrel::platform
