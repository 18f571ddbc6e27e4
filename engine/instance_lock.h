// One process at a time watches the cards of a settings file: the window or the console
// engine. The lock file lives beside the settings file; the host releases it when the
// holding process ends, however it ends.
#pragma once

#include <filesystem>

namespace vostrel::engine {

inline constexpr const char* kAlreadyMonitoring =
    "Vostrel is already monitoring in another process.";

// "vostrel.lock" in the folder of the settings file.
std::filesystem::path instance_lock_path(const std::filesystem::path& settings_file);

// Takes the lock for the rest of the process; false only when another process holds it (a
// lock file that cannot be made is logged and lets the process run). Again in the same
// process: true.
bool take_instance_lock(const std::filesystem::path& settings_file);

}  // namespace vostrel::engine
