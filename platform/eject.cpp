/*
 * Ejects a volume by running the host's own tool: a PowerShell script on Windows, diskutil on
 * macOS, udisksctl or umount on Linux. eject_drive picks the branch by the host's system and
 * judges the result by the exit code: zero is success, and otherwise the tool's error text is
 * logged. Exceptions from the tools are logged and become false, so a caller has one bool to
 * handle. Paths and tool output pass through log::escape before they reach the log.
 */
#include "platform/eject.h"

#include <system_error>

#include "platform/host_seam.h"
#include "platform/linux_volumes.h"
#include "platform/log.h"
#include "platform/powershell.h"
#include "platform/windows_paths.h"

namespace vostrel::platform {
namespace {

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// udisksctl unmount and power-off of the device when udisks is there, else umount.
ProcessResult eject_linux(const HostView& host, const std::string& path) {
    std::string device;
    // The scan goes on after a match, so of two mounts on the same folder the one listed later
    // wins. Without a match device stays empty and udisksctl is skipped.
    for (const auto& m : read_mounts(host)) {
        if (m.mount_point == path) {
            device = m.source;
        }
    }
    std::string udisks_error;
    // A source outside /dev/, such as the network share host:/export, is no block device for
    // udisksctl and goes straight to umount.
    if (device.starts_with("/dev/")) {
        try {
            ProcessResult unmounted = host.run_process(
                {{"udisksctl", "unmount", "--block-device", device, "--no-user-interaction"},
                 {},
                 true});
            if (unmounted.exit_code == 0) {
                ProcessResult off = host.run_process(
                    {{"udisksctl", "power-off", "--block-device", device, "--no-user-interaction"},
                     {},
                     true});
                // The volume is already unmounted here, so a failed power-off is only a warning
                // and the result of the unmount is returned.
                if (off.exit_code != 0) {
                    log::warning("Could not power off " + log::escape(device) + ": " +
                                 log::escape(trimmed(off.stderr_text)));
                }
                return unmounted;
            }
            // Kept in case umount fails too: the error text then shows what both tools said.
            udisks_error = "udisksctl: " + trimmed(unmounted.stderr_text) + "; ";
        } catch (const std::system_error&) {
            // No udisks here: umount does it.
        }
    }
    ProcessResult result = host.run_process({{"umount", path}, {}, true});
    result.stderr_text = udisks_error + trimmed(result.stderr_text);
    return result;
}

// E:, E:\, E:/ and E:\DCIM\100 all give E:.
std::string windows_drive(std::string drive) {
    while (!drive.empty() && is_windows_separator(drive.front())) {
        drive.erase(drive.begin());
    }
    while (!drive.empty() && is_windows_separator(drive.back())) {
        drive.pop_back();
    }
    // The colon must come second, so text of another shape keeps its full length.
    if (drive.size() > 2 && drive[1] == ':') {
        drive.resize(2);
    }
    return drive;
}

}  // namespace

bool eject_drive(const std::string& path) {
    try {
        HostView host;
        const Os os = host.os();
        ProcessResult result;
        if (os == Os::windows) {
            result = host.run_process(
                {powershell_command({"-NoProfile"}, eject_script(windows_drive(path))), {}, true});
        } else if (os == Os::macos) {
            result = host.run_process({{"diskutil", "unmount", path}, {}, true});
        } else if (os == Os::gnu_linux) {
            result = eject_linux(host, path);
        } else {
            return false;
        }
        if (result.exit_code == 0) {
            log::info("Successfully ejected drive: " + log::escape(path));
            return true;
        }
        // The tool's text without the line break it ends with: one log line, no blank one.
        log::error("Failed to eject drive " + log::escape(path) +
                   ". Output: " + log::escape(trimmed(result.stderr_text)));
        return false;
    } catch (const std::exception& e) {
        log::error("Exception during eject for " + log::escape(path) + ": " +
                   log::escape(e.what()));
    } catch (...) {
        log::error("Exception during eject for " + log::escape(path) + ": unknown error");
    }
    return false;
}

}  // namespace vostrel::platform
