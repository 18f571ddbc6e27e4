// The host as the platform layer sees it: system name, volumes folder, home and application
// folders, environment, child processes and the Win32 calls. By default all of them are the
// real system's; a ScopedHost replaces any of them for as long as it lives, on every thread.
//
//     vostrel::platform::ScopedHost host({.os_type = "Darwin", .volumes_folder = tmp});
//     // get_connected_drives() now lists tmp's folders as mounted volumes.
#pragma once

#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::platform {

class Win32Api;

// The host system as the layer branches on it. Only "Windows", "Darwin" and "Linux" select a
// system of their own; every other host name is Os::other. (Not "linux": a macro in GNU modes.)
enum class Os { windows, macos, gnu_linux, other };

// The Os a host system name stands for ("Windows", "Darwin", "Linux", anything else).
Os os_from_name(std::string_view host_name);

struct ProcessRequest {
    std::vector<std::string> argv{};  // argv[0] is looked up on PATH
    std::string stdin_text{};         // written to the child's standard input, which is then closed
    bool capture_output = true;       // false: the child inherits standard output and error
    std::filesystem::path working_dir{};               // empty: this process's own
    std::map<std::string, std::string> environment{};  // set over this process's variables
};

struct ProcessResult {
    int exit_code = -1;  // a child killed by signal N gives -N
    std::string stdout_text{};
    std::string stderr_text{};
};

using ProcessRunner = std::function<ProcessResult(const ProcessRequest&)>;
using ProcessLauncher = std::function<void(const std::vector<std::string>&)>;

// Every field left empty keeps the value of the enclosing host (in the end the real system).
struct HostOverrides {
    std::optional<std::string> os_type{};                   // "Windows", "Darwin", "Linux"...
    std::optional<std::filesystem::path> volumes_folder{};  // "/Volumes" by default
    // Linux: the mount table ("/proc/self/mountinfo"), the folders desktop mounters mount
    // volumes in ("/run/media/USER", "/media/USER") and the label of a device (libblkid, then
    // the /dev/disk/by-label links).
    std::optional<std::filesystem::path> mountinfo_file{};
    std::optional<std::vector<std::filesystem::path>> media_folders{};
    std::function<std::optional<std::string>(const std::string& device)> device_label{};
    std::optional<std::filesystem::path> home_folder{};         // HOME / USERPROFILE by default
    std::optional<std::filesystem::path> application_folder{};  // the executable's folder
    // Environment variables as the layer reads them (APPDATA...): a value sets, nullopt unsets.
    std::map<std::string, std::optional<std::string>> environment{};
    ProcessRunner process_runner{};
    ProcessLauncher process_launcher{};  // start_detached_process
    std::shared_ptr<Win32Api> win32{};
};

// The current host's system name: "Windows", "Darwin" or the system's own name ("Linux"). For
// the text of a file format or a log line; code branches on host_os().
std::string get_os_type();

// The current host's system.
Os host_os();

// Installs overrides on top of the current host; the previous host returns on destruction.
// Scopes must nest (destroy in reverse order of creation).
class ScopedHost {
  public:
    explicit ScopedHost(HostOverrides overrides);
    ~ScopedHost();
    ScopedHost(const ScopedHost&) = delete;
    ScopedHost& operator=(const ScopedHost&) = delete;

  private:
    std::shared_ptr<const HostOverrides> previous_;
};

// Runs a child process through the current host's runner and waits for it to end.
// Throws std::system_error when the program cannot be started.
ProcessResult run_process(const ProcessRequest& request);
ProcessResult run_process(std::vector<std::string> argv, std::string stdin_text = {});

// Runs a child process through the current host's runner on a thread of its own and returns at
// once. on_error, when given, gets the reason a child could not be started (on that thread).
void run_process_detached(ProcessRequest request,
                          std::function<void(const std::exception&)> on_error = {});

// Starts argv (argv[0] a path) detached, in a process group of its own, so that it outlives
// this process; returns at once. Throws std::system_error when it cannot be started.
void start_detached_process(const std::vector<std::string>& argv);

// Calls on_interrupt once, from a thread of its own, at the first Ctrl-C (or SIGTERM outside
// Windows). Installed once per process; later calls do nothing.
void install_interrupt_handler(std::function<void()> on_interrupt);

// The broken-down local time of t.
std::tm local_time(std::time_t t);

// The processors this process may run on (a narrower affinity, as set by taskset or a
// container, counts), at least 1.
unsigned usable_cores();

// Whether standard error is a terminal (a console window on Windows).
bool stderr_is_terminal();

// The process's command-line arguments as UTF-8, argv[0] first. On Windows they come from the
// wide command line (main's argv holds them in the ANSI code page, which loses other names).
std::vector<std::string> program_arguments(int argc, char** argv);

// Environment variable as UTF-8 through the seam; nullopt when unset.
std::optional<std::string> environment_variable(const std::string& name);

// The folder whose entries are the mounted volumes on macOS ("/Volumes").
std::filesystem::path volumes_folder();

// The Win32 calls of the current host (a stand-in outside Windows builds).
std::shared_ptr<Win32Api> win32_api();

// One consistent view of the current host, for operations that ask several questions.
class HostView {
  public:
    HostView();
    std::string os_type() const;
    Os os() const;
    std::filesystem::path volumes_folder() const;
    std::filesystem::path mountinfo_file() const;
    std::vector<std::filesystem::path> media_folders() const;
    std::optional<std::string> device_label(const std::string& device) const;
    std::filesystem::path home_folder() const;
    std::filesystem::path application_folder() const;
    std::optional<std::string> environment_variable(const std::string& name) const;
    ProcessResult run_process(const ProcessRequest& request) const;
    Win32Api& win32() const;

  private:
    std::shared_ptr<const HostOverrides> overrides_;
    std::shared_ptr<Win32Api> win32_;
};

}  // namespace vostrel::platform
