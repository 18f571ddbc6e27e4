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
// Starts argv (argv[0] a path) in a process group of its own, detached from this process so
// that it outlives it, and returns without waiting. Throws std::system_error when it cannot.
void start_detached(const std::vector<std::string>& argv);
// Environment variable as UTF-8; nullopt when unset.
std::optional<std::string> environment_variable(const std::string& name);
// Full path of the running executable; empty when it cannot be found.
std::filesystem::path executable_path();
std::filesystem::path home_folder();
std::shared_ptr<Win32Api> win32_api();
// The process's own command-line arguments as UTF-8 (on Windows from the wide command line).
std::vector<std::string> arguments(int argc, char** argv);

// The file-system label of a block device ("/dev/sdb1"): libblkid where the build has it, else
// the udev /dev/disk/by-label links; nullopt when it has none or cannot be read.
std::optional<std::string> device_label(const std::string& device);

// Calls on_interrupt once, from a thread of its own, at the first Ctrl-C (or SIGTERM).
void install_interrupt_handler(std::function<void()> on_interrupt);
// The broken-down local time of t.
std::tm local_time(std::time_t t);
// The processors this process may run on (its affinity), at least 1.
unsigned usable_cores();
bool stderr_is_terminal();

// Windows hosts: the errno value closest to a Win32 error code (file_io_windows.cpp).
int errno_from_win32(unsigned long error);

// Registry and lock probe of user_registry.h; probe_append returns 0 or an errno value.
std::shared_ptr<Registry> user_registry();
int probe_append(const std::filesystem::path& path);

}  // namespace vostrel::platform::native
