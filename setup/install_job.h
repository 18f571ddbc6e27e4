// The install job: stops a running Vostrel, copies the payload into the install folder, makes
// the shortcuts, writes uninstall.bat and registers the uninstall entry. Plain C++: the
// registry, the files and the wizard are interfaces, child processes go through the
// platform's runner, so every step also runs with stand-ins.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "platform/user_registry.h"

namespace vostrel::setup {

// What the wizard chose on its welcome screen.
struct InstallChoices {
    std::string install_path{};
    bool desktop_shortcut = true;
    bool start_shortcut = true;
};

// The job's view of the wizard. Called on the job's thread; the wizard posts each call on to
// its own thread.
class InstallListener {
  public:
    virtual ~InstallListener() = default;
    virtual void update_progress(const std::string& text, int value) = 0;
    // Success: the finished screen, `delay` after the last progress step.
    virtual void show_finished_screen_after(std::chrono::milliseconds delay) = 0;
    // Failure: "Installation failed: {err_msg}" and the end of the wizard.
    virtual void show_error_and_exit(const std::string& err_msg) = 0;
    // The job stopped between two steps because the wizard asked it to.
    virtual void job_stopped() = 0;
    // A line for standard output.
    virtual void print(const std::string& line) = 0;
};

// File operations of the job. The base class works on the real file system.
class InstallFiles {
  public:
    virtual ~InstallFiles() = default;
    virtual bool exists(const std::filesystem::path& path);
    // Opens path for appending and closes it again, writing nothing.
    virtual std::error_code probe_append(const std::filesystem::path& path);
    virtual void sleep_for(std::chrono::milliseconds duration);
    virtual void create_directories(const std::filesystem::path& folder);
    // Copies one file over `to`, keeping the modification time.
    virtual void copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
    // Deletes `to` with everything in it when it exists, then copies the folder `from` there,
    // keeping each file's modification time.
    virtual void replace_tree(const std::filesystem::path& from, const std::filesystem::path& to);
    virtual void write_file(const std::filesystem::path& path, const std::string& bytes);
};

// The metadata reader the application starts beside itself.
inline const std::string kProbeExecutable = "vostrel-probe.exe";

// The twelve lines of uninstall.bat, ASCII with CRLF line ends, the last one included.
const std::string& uninstaller_script_text();

// Lock probe: tries, and the pause after a try that found the file in use.
inline constexpr int lock_probe_tries = 10;
inline constexpr std::chrono::milliseconds lock_probe_pause{300};

class InstallJob {
  public:
    // `resource_dir` holds the payload: Vostrel.exe and vostrel-probe.exe (each there or under
    // dist/) and assets.
    InstallJob(InstallChoices choices, std::filesystem::path resource_dir,
               platform::Registry& registry, InstallFiles& files, InstallListener& listener);

    // The whole job; ends with exactly one of show_finished_screen_after, show_error_and_exit
    // or job_stopped. Never throws.
    void run_install_job();

    // Asks the job to stop before its next step (or its next lock probe). Any thread.
    void request_stop() { stop_requested_ = true; }

    void create_shortcut_ps(const std::string& target, const std::string& shortcut_path,
                            const std::string& working_dir);
    void write_uninstaller_script(const std::string& script_path, const std::string& install_dir);
    void register_uninstall_in_registry(const std::string& install_dir,
                                        const std::string& script_path);

  private:
    struct Stopped {};
    void step(const char* text, int value);
    void close_running_instances(const std::string& exe);
    // The payload's file of that name, beside the wizard or under dist/.
    std::filesystem::path payload_file(const std::string& name) const;
    std::string environment_folder(const char* name) const;

    InstallChoices choices_;
    std::filesystem::path resource_dir_;
    platform::Registry& registry_;
    InstallFiles& files_;
    InstallListener& listener_;
    std::atomic<bool> stop_requested_{false};
};

}  // namespace vostrel::setup
