#include "engine/instance_lock.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "platform/file_lock.h"
#include "platform/log.h"

namespace vostrel::engine {

std::filesystem::path instance_lock_path(const std::filesystem::path& settings_file) {
    return std::filesystem::absolute(settings_file).parent_path() / "vostrel.lock";
}

bool take_instance_lock(const std::filesystem::path& settings_file) {
    // Held until the process ends: never unlocked, never destroyed.
    static std::mutex mutex;
    static platform::FileLock* held = nullptr;
    std::lock_guard guard(mutex);
    if (held != nullptr) {
        return true;
    }
    auto lock = std::make_unique<platform::FileLock>(instance_lock_path(settings_file));
    try {
        if (!lock->try_lock()) {
            return false;
        }
    } catch (const std::exception& e) {
        // No proof of another process: run unguarded rather than not at all.
        log::warning(std::string("Failed to take the instance lock: ") + log::escape(e.what()));
        return true;
    }
    held = lock.release();
    return true;
}

}  // namespace vostrel::engine
