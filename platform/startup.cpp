/*
 * Turns login startup on or off by adding or removing one file per platform. manage_startup picks
 * the platform branch, and each branch works out the file's path first, so that enabling and
 * disabling address the same file. Disabling then goes through remove_artifact and needs no
 * executable path. Enabling checks that path, builds the content and writes it, or on Windows has
 * PowerShell create the shortcut.
 */
#include "platform/startup.h"

#include <system_error>

#include "platform/durable_file.h"
#include "platform/host_seam.h"
#include "platform/paths.h"
#include "platform/powershell.h"
#include "platform/startup_files.h"
#include "platform/windows_paths.h"

namespace vostrel::platform {
namespace {

// The launch agent, written beside its place and renamed over it: launchd never reads half a file.
void write_launch_agent(const std::filesystem::path& plist, const std::string& content) {
    // DurableFileError is rethrown as std::system_error so that what() holds both the path and the
    // error's text, which the callers put in their messages. The Linux branch writes its autostart
    // entry through this function too.
    try {
        write_file_replacing(plist, content);
    } catch (const DurableFileError& e) {
        throw std::system_error(e.error(), std::generic_category(), path_to_utf8(e.path()));
    }
}

// A missing artifact counts as success, so disabling startup twice in a row gives true both times,
// with a different message the second time.
std::pair<bool, std::string> remove_artifact(const std::filesystem::path& artifact) {
    std::error_code ec;
    if (!std::filesystem::exists(artifact, ec)) {
        return {true, "Startup not active"};
    }
    std::filesystem::remove(artifact, ec);
    if (ec) {
        return {false, "Failed to remove startup: " + ec.message()};
    }
    return {true, "Removed from startup"};
}

std::string exit_failure_text(const std::string& program, const ProcessResult& result) {
    std::string text = program + " exited with code " + std::to_string(result.exit_code);
    std::string err = result.stderr_text;
    // Trailing line ends and spaces are dropped before the text joins the message: code 1 with
    // "Access denied\r\n" gives "PowerShell exited with code 1: Access denied". If nothing is
    // left, the colon is left out as well.
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) {
        err.pop_back();
    }
    if (!err.empty()) {
        text += ": " + err;
    }
    return text;
}

std::pair<bool, std::string> startup_windows(const HostView& host, bool enable,
                                             const std::optional<std::string>& executable_path) {
    // Both directions need APPDATA, since the shortcut's path is built on it.
    auto appdata = host.environment_variable("APPDATA");
    if (!appdata) {
        return {false,
                std::string(enable ? "Failed to add to startup: " : "Failed to remove startup: ") +
                    "APPDATA is not set"};
    }
    const auto shortcut = path_from_utf8(*appdata) / "Microsoft" / "Windows" / "Start Menu" /
                          "Programs" / "Startup" / "Vostrel.lnk";
    if (!enable) {
        return remove_artifact(shortcut);
    }
    if (!executable_path || executable_path->empty()) {
        return {false, "No executable path provided"};
    }
    try {
        // The executable's folder becomes the shortcut's working folder: "C:\Apps\v.exe" gives
        // "C:\Apps". windows_parent works on the text alone, so backslashes are split correctly on
        // any host.
        const std::string script = shortcut_script(path_to_utf8(shortcut), *executable_path,
                                                   windows_parent(*executable_path));
        ProcessResult result = host.run_process({powershell_command({}, script), {}, true});
        if (result.exit_code == 0) {
            return {true, "Added to startup"};
        }
        return {false, "Failed to add to startup: " + exit_failure_text("PowerShell", result)};
    } catch (const std::exception& e) {
        return {false, std::string("Failed to add to startup: ") + e.what()};
    }
}

std::pair<bool, std::string> startup_macos(const HostView& host, bool enable,
                                           const std::optional<std::string>& executable_path) {
    const auto folder = host.home_folder() / "Library" / "LaunchAgents";
    std::error_code ec;
    // This runs when disabling as well. A folder that already exists is not an error, so ec is set
    // only when the folder cannot be made or examined.
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return {false, std::string(enable ? "Failed to create Launch Agent: "
                                          : "Failed to remove startup: ") +
                           ec.message()};
    }
    const auto plist = folder / "com.quenmark.vostrel.plist";
    if (!enable) {
        return remove_artifact(plist);
    }
    if (!executable_path || executable_path->empty()) {
        return {false, "No executable path provided"};
    }
    try {
        write_launch_agent(plist, launch_agent_plist(*executable_path));
        return {true, "Added to startup (Launch Agent created)"};
    } catch (const std::exception& e) {
        return {false, std::string("Failed to create Launch Agent: ") + e.what()};
    }
}

std::pair<bool, std::string> startup_linux(const HostView& host, bool enable,
                                           const std::optional<std::string>& executable_path) {
    std::filesystem::path config = host.home_folder() / ".config";
    // An empty or relative XDG_CONFIG_HOME is ignored in favour of ~/.config: "cfg" is passed
    // over, while "/data/cfg" puts the entry at /data/cfg/autostart/vostrel.desktop.
    if (auto xdg = host.environment_variable("XDG_CONFIG_HOME");
        xdg && path_from_utf8(*xdg).is_absolute()) {
        config = path_from_utf8(*xdg);
    }
    const auto entry = config / "autostart" / "vostrel.desktop";
    if (!enable) {
        return remove_artifact(entry);
    }
    if (!executable_path || executable_path->empty()) {
        return {false, "No executable path provided"};
    }
    try {
        std::error_code ec;
        std::filesystem::create_directories(entry.parent_path(), ec);
        if (ec) {
            // Thrown rather than returned, so that the catch below adds the common prefix; the
            // exception's text names the folder.
            throw std::system_error(ec, path_to_utf8(entry.parent_path()));
        }
        write_launch_agent(entry, autostart_entry(*executable_path));
        return {true, "Added to startup"};
    } catch (const std::exception& e) {
        return {false, std::string("Failed to add to startup: ") + e.what()};
    }
}

}  // namespace

std::pair<bool, std::string> manage_startup(bool enable,
                                            const std::optional<std::string>& executable_path) {
    // The branches query the host before entering their own try blocks, so this outer one turns a
    // std::exception raised there into a failed result.
    try {
        HostView host;
        const Os os = host.os();
        if (os == Os::windows) {
            return startup_windows(host, enable, executable_path);
        }
        if (os == Os::macos) {
            return startup_macos(host, enable, executable_path);
        }
        if (os == Os::gnu_linux) {
            return startup_linux(host, enable, executable_path);
        }
        return {false, "Unsupported OS"};
    } catch (const std::exception& e) {
        return {false,
                std::string(enable ? "Failed to add to startup: " : "Failed to remove startup: ") +
                    e.what()};
    }
}

}  // namespace vostrel::platform
