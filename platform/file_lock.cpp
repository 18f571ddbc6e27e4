/*
 * Waits for the lock by repeating the host's try_lock with pauses between, and releases it on
 * destruction.
 */
#include <thread>

#include "platform/file_lock.h"

namespace vostrel::platform {

FileLock::FileLock(std::filesystem::path path) : path_(std::move(path)) {}

FileLock::~FileLock() {
    unlock();
}

bool FileLock::lock_until(std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& give_up, std::chrono::milliseconds poll) {
    for (;;) {
        if (try_lock()) {
            return true;
        }
        // Tested after the attempt, so even a deadline already past gets one try.
        if ((give_up && give_up()) || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace vostrel::platform
