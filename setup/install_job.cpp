/*
 * Runs the installation as a fixed chain of steps on the job's thread. run_install_job checks the
 * folder, ends running copies, puts the executable and the assets in place, makes the wanted
 * shortcuts, and writes the uninstaller before the registry entry that points to it. step reports
 * progress and is also where a stop request takes effect, by throwing Stopped; run_install_job
 * turns that, or a std::exception, into one closing call to the listener. Nothing already done is
 * rolled back, so the order of the steps decides what a broken-off run leaves behind.
 */
#include "setup/install_job.h"

#include <stdexcept>
#include <thread>

#include "platform/durable_file.h"
#include "platform/host_seam.h"
#include "platform/paths.h"
#include "platform/powershell.h"
#include "setup/install_paths.h"
#include "vostrel/version.h"

namespace vostrel::setup {
namespace {

namespace fs = std::filesystem;

fs::path to_path(const std::string& utf8) {
    return platform::path_from_utf8(utf8);
}

// Copies under a temporary name beside `to`, then renames it over `to`: a copy that fails
// leaves the earlier file whole, and the rename replaces on every host.
void copy_with_time(const fs::path& from, const fs::path& to) {
    fs::path partial = to;
    partial += ".setup-partial";
    // copy_file without options refuses an existing target, so a partial file left by a killed run
    // has to go first.
    fs::remove(partial);
    try {
        fs::copy_file(from, partial);
        // The time is set while the file still has its temporary name, so the new bytes never
        // stand under `to` with a wrong time.
        fs::last_write_time(partial, fs::last_write_time(from));
        fs::rename(partial, to);
    } catch (...) {
        // The error code keeps a failed clean-up from throwing over the copy's own exception,
        // which is passed on.
        std::error_code ec;
        fs::remove(partial, ec);
        throw;
    }
}

}  // namespace

bool InstallFiles::exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::error_code InstallFiles::probe_append(const fs::path& path) {
    return platform::probe_append(path);
}

void InstallFiles::sleep_for(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

void InstallFiles::create_directories(const fs::path& folder) {
    fs::create_directories(folder);
    if (!fs::is_directory(folder)) {
        throw fs::filesystem_error("not a folder", folder,
                                   std::make_error_code(std::errc::not_a_directory));
    }
}

void InstallFiles::copy_file(const fs::path& from, const fs::path& to) {
    copy_with_time(from, to);
}

void InstallFiles::replace_tree(const fs::path& from, const fs::path& to) {
    // Tested before remove_all, so that a missing payload folder leaves the earlier tree at `to`
    // untouched.
    if (!fs::is_directory(from)) {
        throw fs::filesystem_error("cannot copy folder", from,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    fs::remove_all(to);
    fs::create_directories(to);
    // The iterator names a folder before its contents, so this list runs from the top down and its
    // reverse visits children before their parents.
    std::vector<std::pair<fs::path, fs::path>> folders{{from, to}};
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        const fs::path target = to / entry.path().lexically_relative(from);
        if (entry.is_directory()) {
            fs::create_directories(target);
            folders.emplace_back(entry.path(), target);
        } else {
            copy_with_time(entry.path(), target);
        }
    }
    // Folders keep their times where the host allows it (deepest first, so that filling a
    // folder does not change its parent's time again); Windows refuses it for folders.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        std::error_code ec;
        const auto time = fs::last_write_time(it->first, ec);
        if (!ec) {
            fs::last_write_time(it->second, time, ec);
        }
    }
}

void InstallFiles::write_file(const fs::path& path, const std::string& bytes) {
    platform::write_file_replacing(path, bytes);
}

// Built once on the first call and then shared. The folder check compares an existing
// uninstall.bat with this text byte for byte, so after any change here a script with the earlier
// wording no longer counts as ours.
const std::string& uninstaller_script_text() {
    static const std::string text = [] {
        // Neighbouring literals with no comma between them join into one script line. The last
        // line hands the deletion to a separate cmd that first waits a second, because the folder
        // to be removed holds the running script itself.
        const char* lines[] = {
            "@echo off",
            "echo Uninstalling Vostrel...",
            ":: Close running instance of Vostrel",
            "taskkill /f /im Vostrel.exe 2>nul",
            ":: Delete shortcuts",
            "del \"%USERPROFILE%\\Desktop\\Vostrel.lnk\" 2>nul",
            "del \"%USERPROFILE%\\AppData\\Roaming\\Microsoft\\Windows\\Start "
            "Menu\\Programs\\Vostrel.lnk\" 2>nul",
            ":: Delete Registry key",
            "reg delete \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vostrel\" "
            "/f 2>nul",
            ":: Self-delete directory",
            // cmd takes no backslash escapes: the inner paths carry plain quotes, and the
            // outer pair of the /c string is the one cmd strips.
            "start /b \"\" cmd /c \"timeout /t 1 /nobreak >nul & del /f /q \"%~f0\" & rd /s /q "
            "\"%~dp0\"\"",
        };
        std::string out;
        for (const char* line : lines) {
            out += line;
            out += "\r\n";
        }
        return out;
    }();
    return text;
}

InstallJob::InstallJob(InstallChoices choices, fs::path resource_dir, platform::Registry& registry,
                       InstallFiles& files, InstallListener& listener)
    : choices_(std::move(choices)),
      resource_dir_(std::move(resource_dir)),
      registry_(registry),
      files_(files),
      listener_(listener) {}

void InstallJob::step(const char* text, int value) {
    if (stop_requested_) {
        throw Stopped{};
    }
    listener_.update_progress(text, value);
}

void InstallJob::run_install_job() {
    try {
        const std::string install_dir = normalise_folder(choices_.install_path);
        // Checked before taskkill and the first write, so a refused folder changes nothing. An
        // empty choice arrives here as "." and is refused as not being a full path.
        if (auto problem = install_folder_problem(install_dir)) {
            throw std::runtime_error(*problem);
        }
        const std::string exe = join_path(install_dir, "Vostrel.exe");

        step("Closing running instances of Vostrel...", 5);
        close_running_instances(exe);

        step("Creating installation folder...", 10);
        files_.create_directories(to_path(install_dir));

        step("Copying application executable...", 30);
        files_.copy_file(payload_executable(), to_path(exe));

        step("Copying system asset resources...", 50);
        files_.replace_tree(resource_dir_ / "assets", to_path(join_path(install_dir, "assets")));

        step("Configuring desktop shortcuts...", 70);
        if (choices_.desktop_shortcut) {
            const std::string desktop = join_path(environment_folder("USERPROFILE"), "Desktop");
            create_shortcut_ps(exe, join_path(desktop, "Vostrel.lnk"), install_dir);
        }
        if (choices_.start_shortcut) {
            std::string programs = environment_folder("APPDATA");
            for (const char* part : {"Microsoft", "Windows", "Start Menu", "Programs"}) {
                programs = join_path(programs, part);
            }
            create_shortcut_ps(exe, join_path(programs, "Vostrel.lnk"), install_dir);
        }

        step("Registering uninstaller database...", 85);
        const std::string script = join_path(install_dir, "uninstall.bat");
        write_uninstaller_script(script, install_dir);
        register_uninstall_in_registry(install_dir, script);

        // Everything is in place: a late stop no longer changes anything.
        listener_.update_progress("Installation completed successfully!", 100);
        listener_.show_finished_screen_after(std::chrono::milliseconds(500));
    } catch (const Stopped&) {
        listener_.job_stopped();
    } catch (const std::exception& e) {
        listener_.show_error_and_exit(e.what());
    }
}

void InstallJob::close_running_instances(const std::string& exe) {
    try {
        platform::run_process({"taskkill", "/f", "/im", "Vostrel.exe"});
    } catch (const std::exception&) {
        // No taskkill, no instance to end.
    }
    // The executable stays locked for a moment after its process has ended.
    const fs::path path = to_path(exe);
    // Ten tries with 300 ms after each locked one make about 3 s of pauses. When they run out the
    // method returns normally, and a lock that still blocks the copy surfaces as copy_file's
    // error.
    for (int attempt = 0; attempt < lock_probe_tries; ++attempt) {
        if (stop_requested_) {
            throw Stopped{};
        }
        if (!files_.exists(path)) {
            return;
        }
        const std::error_code ec = files_.probe_append(path);
        if (!ec) {
            return;
        }
        // A locked executable shows up as one of these two codes and is worth waiting for; another
        // error is not expected to pass, so it ends the job.
        if (ec != std::errc::permission_denied && ec != std::errc::operation_not_permitted) {
            throw std::system_error(ec, "Cannot open " + exe);
        }
        files_.sleep_for(lock_probe_pause);
    }
}

fs::path InstallJob::payload_executable() const {
    const fs::path direct = resource_dir_ / "Vostrel.exe";
    if (files_.exists(direct)) {
        return direct;
    }
    const fs::path dist = resource_dir_ / "dist" / "Vostrel.exe";
    if (files_.exists(dist)) {
        return dist;
    }
    throw std::runtime_error("The setup's copy of Vostrel.exe is missing: " +
                             platform::path_to_utf8(dist));
}

std::string InstallJob::environment_folder(const char* name) const {
    auto value = platform::environment_variable(name);
    // An empty value counts as missing: join_path would turn it and "Desktop" into the relative
    // path Desktop, which depends on the current folder.
    if (!value || value->empty()) {
        throw std::runtime_error(std::string("The environment variable ") + name + " is not set.");
    }
    return *value;
}

void InstallJob::create_shortcut_ps(const std::string& target, const std::string& shortcut_path,
                                    const std::string& working_dir) {
    // shortcut_script takes the shortcut's path before the target, the reverse of this method's
    // order; both are strings, so a swap would still compile. The ",0" picks the first icon in the
    // executable.
    const std::string script =
        platform::shortcut_script(shortcut_path, target, working_dir, target + ",0");
    // A failed run only leaves the shortcut missing.
    platform::run_process(platform::powershell_command({}, script));
}

void InstallJob::write_uninstaller_script(const std::string& script_path,
                                          const std::string& /*install_dir*/) {
    // The script finds its folder through %~dp0, so no path is written into it. The text is
    // therefore the same for each install, which holds_our_uninstaller relies on.
    files_.write_file(to_path(script_path), uninstaller_script_text());
}

void InstallJob::register_uninstall_in_registry(const std::string& install_dir,
                                                const std::string& script_path) {
    // A registry failure is only printed, and the install still goes on to its finished screen.
    // Values set before the failure stay.
    try {
        auto key = registry_.create_key(uninstall_key);
        key->set_string("DisplayName", "Vostrel");
        // Quoted because Windows runs this as a command line and the path may hold spaces.
        // InstallLocation below stays bare, since default_install_dir uses it directly as a path.
        key->set_string("UninstallString", "\"" + script_path + "\"");
        key->set_string("InstallLocation", install_dir);
        key->set_string("DisplayIcon", "\"" + join_path(install_dir, "Vostrel.exe") + "\"");
        key->set_string("Publisher", "Harrowdene");
        key->set_string("DisplayVersion", kVersion);
        key->set_dword("NoModify", 1);
        key->set_dword("NoRepair", 1);
    } catch (const std::exception& e) {
        listener_.print(std::string("Failed to write registry keys: ") + e.what());
    }
}

}  // namespace vostrel::setup
