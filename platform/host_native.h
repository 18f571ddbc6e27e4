// What the running system itself provides. One source file per host implements this header:
// host_native_windows.cpp in Windows builds, host_native_posix.cpp elsewhere. Everything else
// reaches these through host_seam.h, which tests can override.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_seam.h"
#include "platform/user_registry.h"
#include "platform/win32_api.h"

namespace vostrel::platform::native {

// "Windows" on Windows, the uname system name elsewhere ("Darwin", "Linux").
std::string os_type();
// Starts argv with the host's process API (no shell, no console window) and waits for it.
// Throws std::system_error when the program cannot be started.
ProcessResult run_process(const ProcessRequest& request);
// Environment variable as UTF-8; nullopt when unset.
std::optional<std::string> environment_variable(const std::string& name);
// Full path of the running executable; empty when it cannot be found.
std::filesystem::path executable_path();
std::filesystem::path home_folder();
std::shared_ptr<Win32Api> win32_api();
// The process's own command-line arguments as UTF-8 (on Windows from the wide command line).
std::vector<std::string> arguments(int argc, char** argv);

// Calls on_interrupt once, from a thread of its own, at the first Ctrl-C (or SIGTERM).
void install_interrupt_handler(std::function<void()> on_interrupt);
// The broken-down local time of t.
std::tm local_time(std::time_t t);
// The processors this process may run on (its affinity), at least 1.
unsigned usable_cores();

// File calls of durable_file.cpp. Each returns 0 or an errno value; handle is the host's file
// handle (a descriptor, a HANDLE).
// Creates folder/prefix<unique> exclusively, readable by all, open for writing. When the file
// was made but could not be prepared it is removed again, and path still names it.
int create_temp_file(const std::filesystem::path& folder, const std::string& prefix,
                     std::filesystem::path& path, std::intptr_t& handle);
int write_all(std::intptr_t handle, const std::string& bytes);
// Flushes the file's data to the disk.
int sync_file(std::intptr_t handle);
int close_file(std::intptr_t handle);
int rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames, failing with EEXIST when to exists.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes the folder's entries to the disk where the host allows it.
void sync_folder(const std::filesystem::path& folder);

// Registry and lock probe of user_registry.h; probe_append returns 0 or an errno value.
std::shared_ptr<Registry> user_registry();
int probe_append(const std::filesystem::path& path);

}  // namespace vostrel::platform::native
