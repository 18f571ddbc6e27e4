/*
 * Carries out desktop tasks on three systems: finding volumes by label, ejecting them, registering
 * a start at login, opening files and setting up DPI awareness. The public functions build a
 * HostView, read its os_type and branch on "Windows", "Darwin" or "Linux", and the helpers in the
 * unnamed namespace borrow that HostView by reference. Nothing is cached between calls, so mounts
 * and labels are read afresh. Failures take several forms: manage_startup gives false with a
 * message, eject_drive logs and gives false, and volume queries can let exceptions through.
 */
#include "platform/platform_utils.h"

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/durable_file.h"
#include "platform/host_seam.h"
#include "platform/linux_mounts.h"
#include "platform/log.h"
#include "platform/powershell.h"
#include "platform/win32_api.h"

namespace vostrel::platform {
namespace {

constexpr const char* kAppUserModelId = "com.quenmark.vostrel.1.0";
// The plist's file name and the two /tmp output paths spell this text out themselves and do not
// follow a change made here.
constexpr const char* kLaunchAgentLabel = "com.quenmark.vostrel";

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

struct WindowsAnchor {
    std::string anchor;  // written with backslashes
    // Can differ from anchor.size(), because the anchor may gain a backslash that the text lacks;
    // cut the original text by this value, not by the anchor's size.
    std::size_t length;  // characters of the original text it stands for
};

// Drive and root of a Windows path: "E:\" for E:\DCIM, "E:" for E:DCIM, "\\server\share\"
// for a share, "\" for \DCIM, "" for a relative path.
WindowsAnchor split_windows_anchor(const std::string& text) {
    if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
        std::size_t server_end = 2;
        while (server_end < text.size() && !is_separator(text[server_end])) {
            ++server_end;
        }
        // The clamp keeps share_end in range when the text ends with the server name: \\srv gives
        // 5 for both ends and the anchor \\srv\.
        std::size_t share_end = std::min(text.size(), server_end + 1);
        while (share_end < text.size() && !is_separator(text[share_end])) {
            ++share_end;
        }
        std::string anchor = text.substr(0, share_end);
        for (char& c : anchor) {
            if (c == '/') {
                c = '\\';
            }
        }
        if (anchor.back() != '\\') {
            anchor += '\\';
        }
        // Counts the separator after the share if there is one. For \\srv\share the clamp gives
        // 11, although the anchor has 12 characters.
        return {anchor, std::min(text.size(), share_end + 1)};
    }
    if (text.size() >= 2 && text[1] == ':') {
        // A separator after the colon makes the path absolute on that drive; without it the path
        // is relative to the drive's current folder, so the two anchors must stay distinct.
        if (text.size() > 2 && is_separator(text[2])) {
            return {text.substr(0, 2) + "\\", 3};
        }
        return {text.substr(0, 2), 2};
    }
    if (!text.empty() && is_separator(text[0])) {
        return {"\\", 1};
    }
    return {"", 0};
}

// Parent folder of a Windows path: C:\Apps for C:\Apps\Vostrel.exe, C:\ for C:\Vostrel.exe.
std::string windows_parent(const std::string& text) {
    // The anchor is set aside first, so that the search for the last separator cannot cut into a
    // drive or share. For C:/Tools/Vostrel/Vostrel.exe the anchor is C:\, the rest is cut at 13 to
    // Tools/Vostrel, and the result is C:\Tools\Vostrel.
    const WindowsAnchor split = split_windows_anchor(text);
    std::string rest = text.substr(split.length);
    while (!rest.empty() && is_separator(rest.front())) {
        rest.erase(rest.begin());
    }
    while (!rest.empty() && is_separator(rest.back())) {
        rest.pop_back();
    }
    std::size_t cut = rest.find_last_of("\\/");
    if (cut == std::string::npos) {
        // One component or none is left: the parent is the root itself, or "." for a bare file
        // name, so the result is not empty.
        return split.anchor.empty() ? "." : split.anchor;
    }
    rest.resize(cut);
    // A doubled separator before the last component would otherwise leave one at the end of the
    // parent.
    while (!rest.empty() && is_separator(rest.back())) {
        rest.pop_back();
    }
    for (char& c : rest) {
        if (c == '/') {
            c = '\\';
        }
    }
    return split.anchor + rest;
}

// Components of a path after lexical normalisation, without empty or "." elements.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    // A path written with a closing slash iterates with an empty last element. Dropping it gives
    // /Volumes/ and /Volumes the same components, which get_label_from_path relies on when it
    // compares by index.
    for (const auto& part : path.lexically_normal()) {
        if (!part.empty() && part != ".") {
            out.push_back(part);
        }
    }
    return out;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            // An XML parser turns a literal carriage return into a line feed; the character
            // reference brings it through unchanged.
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string launch_agent_plist(const std::string& executable_path) {
    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    s += "<plist version=\"1.0\">\n";
    s += "<dict>\n";
    s += "    <key>Label</key>\n";
    s += std::string("    <string>") + kLaunchAgentLabel + "</string>\n";
    s += "    <key>ProgramArguments</key>\n";
    s += "    <array>\n";
    // The whole path is one array element, so blanks in it do not split it into arguments. It is
    // the one value here that comes from outside, hence the one that is escaped.
    s += "        <string>" + xml_escape(executable_path) + "</string>\n";
    s += "    </array>\n";
    // launchd starts the program as soon as it loads the agent, which for this folder happens at
    // login.
    s += "    <key>RunAtLoad</key>\n";
    s += "    <true/>\n";
    s += "    <key>StandardOutPath</key>\n";
    s += "    <string>/tmp/com.quenmark.vostrel.out</string>\n";
    s += "    <key>StandardErrorPath</key>\n";
    s += "    <string>/tmp/com.quenmark.vostrel.err</string>\n";
    s += "</dict>\n";
    s += "</plist>\n";
    return s;
}

// The launch agent, written beside its place and renamed over it: launchd never reads half a file.
void write_launch_agent(const std::filesystem::path& plist, const std::string& content) {
    // startup_linux writes its desktop entry through this as well, so nothing in here may depend
    // on the plist format.
    try {
        write_file_replacing(plist, content);
    } catch (const DurableFileError& e) {
        // Rethrown as a system_error so that what() holds both the path and the system's text for
        // the code; the startup functions put that text into their message.
        throw std::system_error(e.error(), std::generic_category(), path_to_utf8(e.path()));
    }
}

// Shared by the three startup functions for switching off. A file that is already gone counts as
// success, so switching off twice does no harm, and a failed removal comes back as a message
// instead of an exception.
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

// Joins the exit code and the program's error output, for example "PowerShell exited with code 1:
// Access denied". Closing line breaks and blanks are cut first, and output that is then empty
// leaves out the colon too.
std::string exit_failure_text(const std::string& program, const ProcessResult& result) {
    std::string text = program + " exited with code " + std::to_string(result.exit_code);
    std::string err = result.stderr_text;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) {
        err.pop_back();
    }
    if (!err.empty()) {
        text += ": " + err;
    }
    return text;
}

// Registers the program with a shortcut in the user's Startup folder, which Explorer runs at
// login. Creating it takes a PowerShell script, as the .lnk format is written through a COM
// object; removing it is a plain file deletion.
std::pair<bool, std::string> startup_windows(const HostView& host, bool enable,
                                             const std::optional<std::string>& executable_path) {
    auto appdata = host.environment_variable("APPDATA");
    if (!appdata) {
        return {false,
                std::string(enable ? "Failed to add to startup: " : "Failed to remove startup: ") +
                    "APPDATA is not set"};
    }
    const auto shortcut = path_from_utf8(*appdata) / "Microsoft" / "Windows" / "Start Menu" /
                          "Programs" / "Startup" / "Vostrel.lnk";
    // Comes before the path check, because removal needs no executable path.
    if (!enable) {
        return remove_artifact(shortcut);
    }
    if (!executable_path || executable_path->empty()) {
        return {false, "No executable path provided"};
    }
    try {
        // The parent folder becomes the shortcut's working directory. It is worked out on the text
        // by Windows rules, so it does not depend on how std::filesystem splits paths on the
        // running system.
        const std::string script = shortcut_script(path_to_utf8(shortcut), *executable_path,
                                                   windows_parent(*executable_path));
        ProcessResult result = host.run_process({powershell_command({}, script), {}, true});
        // The script stops at its first error, so the exit code tells whether the shortcut was
        // saved.
        if (result.exit_code == 0) {
            return {true, "Added to startup"};
        }
        return {false, "Failed to add to startup: " + exit_failure_text("PowerShell", result)};
    } catch (const std::exception& e) {
        return {false, std::string("Failed to add to startup: ") + e.what()};
    }
}

// Registers the program by placing a plist in the user's LaunchAgents folder. The agent is not
// loaded here, so switching on takes effect at the next login.
std::pair<bool, std::string> startup_macos(const HostView& host, bool enable,
                                           const std::optional<std::string>& executable_path) {
    const auto folder = host.home_folder() / "Library" / "LaunchAgents";
    std::error_code ec;
    // An existing folder is no error for this call. It runs for both directions, which is why the
    // failure message depends on enable.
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

// A Desktop Entry string value: backslash, line breaks, tabs and a leading space escaped.
std::string desktop_string(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            // A raw line break would end the value and let the rest of the text be read as a new
            // key.
            out += "\\r";
        } else if (c == ' ' && i == 0) {
            // Blanks after the equals sign are skipped when the entry is read, so a leading one
            // would be lost; later ones stay as they are.
            out += "\\s";
        } else {
            out += c;
        }
    }
    return out;
}

// One Exec argument: double-quoted with ", `, $ and \ escaped, and % doubled.
std::string desktop_exec_argument(std::string_view argument) {
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            // A percent sign starts a field code such as %f in an Exec line, which the launcher
            // would replace or reject.
            out += "%%";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Builds the text of the autostart entry. Exec and Path carry the executable's location and
// therefore need escaping, while the other values are fixed.
std::string autostart_entry(const std::string& executable_path) {
    const auto parent = path_from_utf8(executable_path).parent_path();
    std::string s;
    s += "[Desktop Entry]\n";
    s += "Type=Application\n";
    s += "Name=Vostrel\n";
    // Two layers, in this order: the quoting of the argument, then the string escaping, which a
    // reader undoes in reverse. For /opt/a$b/app the first gives "/opt/a\$b/app" and the second
    // doubles the backslash, giving "/opt/a\\$b/app".
    s += "Exec=" + desktop_string(desktop_exec_argument(executable_path)) + "\n";
    // A bare file name has no parent, and the key is then left out instead of being written empty.
    if (!parent.empty()) {
        s += "Path=" + desktop_string(path_to_utf8(parent)) + "\n";
    }
    s += "Terminal=false\n";
    s += "X-GNOME-Autostart-enabled=true\n";
    return s;
}

// Registers the program with a desktop entry in the autostart folder, which desktop sessions
// following the XDG rules read at login.
std::pair<bool, std::string> startup_linux(const HostView& host, bool enable,
                                           const std::optional<std::string>& executable_path) {
    std::filesystem::path config = host.home_folder() / ".config";
    // A relative or empty value does not count as absolute, so ~/.config stays in use, as the XDG
    // base directory rules ask.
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
        // Done on the way to switching on, since a new account may have no autostart folder;
        // removal does not create it.
        std::filesystem::create_directories(entry.parent_path(), ec);
        if (ec) {
            throw std::system_error(ec, path_to_utf8(entry.parent_path()));
        }
        write_launch_agent(entry, autostart_entry(*executable_path));
        return {true, "Added to startup"};
    } catch (const std::exception& e) {
        return {false, std::string("Failed to add to startup: ") + e.what()};
    }
}

// Reads the mount table afresh. A file that cannot be opened throws: eject_drive turns that into
// false, while get_volume_label, get_connected_drives and get_label_from_path pass it on to their
// callers.
std::vector<linux_mounts::MountEntry> read_mounts(const HostView& host) {
    const auto file = host.mountinfo_file();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::system_error(errno, std::generic_category(), path_to_utf8(file));
    }
    std::ostringstream text;
    // Copies until the end of the stream instead of asking for a size first, because files under
    // /proc report a size of zero.
    text << in.rdbuf();
    return linux_mounts::parse_mountinfo(text.str());
}

// Gives the parsed mounts to card_volumes together with a label lookup and the media folders. The
// lookup holds host by reference, so it must not outlive this call.
std::vector<linux_mounts::Volume> linux_volumes(const HostView& host) {
    return linux_mounts::card_volumes(
        read_mounts(host), [&host](const std::string& device) { return host.device_label(device); },
        host.media_folders());
}

// Cuts the end only; line breaks inside a longer message remain.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// udisksctl unmount and power-off of the device when udisks is there, else umount.
ProcessResult eject_linux(const HostView& host, const std::string& path) {
    std::string device;
    // No break on a match: a later mount on the same folder covers the earlier ones, so the last
    // source found is the one in use.
    for (const auto& m : read_mounts(host)) {
        if (m.mount_point == path) {
            device = m.source;
        }
    }
    std::string udisks_error;
    // Sources such as tmpfs or a network share are no block devices, and udisksctl cannot handle
    // them; they go straight to umount, as does a path that matched no mount.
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
                // The volume is already unmounted here, so a failed power-off is logged and the
                // eject still counts as done.
                if (off.exit_code != 0) {
                    log::warning("Could not power off " + device + ": " + trimmed(off.stderr_text));
                }
                return unmounted;
            }
            // Kept so that, if umount fails as well, both reasons reach the log: "udisksctl: not
            // authorized; umount: target is busy".
            udisks_error = "udisksctl: " + trimmed(unmounted.stderr_text) + "; ";
        } catch (const std::system_error&) {
            // No udisks here: umount does it.
        }
    }
    ProcessResult result = host.run_process({{"umount", path}, {}, true});
    result.stderr_text = udisks_error + trimmed(result.stderr_text);
    return result;
}

// Finds the label in a different way on each system: a Win32 query, the folder's own name on
// macOS, or a search through the mounted card volumes on Linux. No match, or another system, gives
// nullopt.
std::optional<std::string> volume_label(const HostView& host, const std::string& path) {
    const std::string os = host.os_type();
    if (os == "Windows") {
        std::string root = path;
        // Windows volume queries expect a root with its closing backslash, so E: becomes E:\.
        if (root.empty() || root.back() != '\\') {
            root += '\\';
        }
        return host.win32().volume_name(root);
    }
    if (os == "Darwin") {
        std::error_code ec;
        auto p = path_from_utf8(path);
        if (!std::filesystem::exists(p, ec)) {
            return std::nullopt;
        }
        p = p.lexically_normal();
        // Normalising keeps a closing slash, which leaves the file name empty. Taking the parent
        // of /Volumes/CARD/ gives /Volumes/CARD, whose file name is the label CARD.
        if (!p.has_filename()) {
            p = p.parent_path();
        }
        return path_to_utf8(p.filename());
    }
    if (os == "Linux") {
        std::string folder = path;
        // The size test keeps the root folder "/" from shrinking to an empty path.
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
        const auto target = path_from_utf8(folder).lexically_normal();
        for (const auto& v : linux_volumes(host)) {
            if (path_from_utf8(v.mount_point).lexically_normal() == target) {
                return v.label;
            }
        }
    }
    return std::nullopt;
}

// Settings that are not an object, such as null, count as having no drives registered. Callers
// test this before target_drives.at(label), which throws for an unknown key.
bool is_registered(const nlohmann::ordered_json& target_drives, const std::string& label) {
    return target_drives.is_object() && target_drives.contains(label);
}

}  // namespace

std::string get_os_type() {
    return HostView().os_type();
}

std::optional<std::string> get_volume_label(const std::string& path) {
    return volume_label(HostView(), path);
}

// Reports the mounted volumes whose label is a key of target_drives, each with its path, its label
// and the value stored under that key. Volumes without a registered label are left out.
std::vector<DetectedDrive> get_connected_drives(const nlohmann::ordered_json& target_drives) {
    HostView host;
    const std::string os = host.os_type();
    std::vector<DetectedDrive> drives;
    if (os == "Windows") {
        std::uint32_t mask = host.win32().logical_drives();
        // Bit 0 stands for A:, bit 1 for B: and so on; a mask of binary 10100 gives C: and E:. The
        // shift sits in the loop header so that continue also moves on to the next bit.
        for (char letter = 'A'; letter <= 'Z'; ++letter, mask >>= 1) {
            if ((mask & 1U) == 0) {
                continue;
            }
            // Caught inside the loop, so that one failing drive does not hide the letters after
            // it.
            try {
                const std::string drive_path = std::string(1, letter) + ":";
                // The query gets the root E:\, while the drive is reported as plain E:, without
                // the backslash.
                auto label = volume_label(host, drive_path + "\\");
                if (!label || label->empty()) {
                    continue;
                }
                log::debug("Scanning drive " + drive_path + "... Label found: '" + *label + "'");
                if (is_registered(target_drives, *label)) {
                    drives.push_back({drive_path, *label, target_drives.at(*label)});
                }
            } catch (...) {
                // An unreadable drive is simply not reported.
            }
        }
    } else if (os == "Darwin") {
        const auto folder = host.volumes_folder();
        std::error_code ec;
        if (!std::filesystem::exists(folder, ec)) {
            return drives;
        }
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::error_code entry_ec;
            // is_directory follows links, so links need their own test. macOS keeps the startup
            // disk in /Volumes as a link to the root, and it is skipped here.
            if (entry.is_symlink(entry_ec) || !entry.is_directory(entry_ec)) {
                continue;
            }
            const std::string label = path_to_utf8(entry.path().filename());
            if (is_registered(target_drives, label)) {
                drives.push_back({path_to_utf8(entry.path()), label, target_drives.at(label)});
            }
        }
    } else if (os == "Linux") {
        // A label that several mounted volumes share is reported once: the first mounted.
        std::set<std::string> seen;
        for (const auto& v : linux_volumes(host)) {
            // The registration test comes first, so seen collects registered labels alone; insert
            // gives false in second for a label that was already reported.
            if (is_registered(target_drives, v.label) && seen.insert(v.label).second) {
                drives.push_back({v.mount_point, v.label, target_drives.at(v.label)});
            }
        }
    }
    return drives;
}

std::optional<std::string> get_label_from_path(const std::string& path) {
    HostView host;
    const std::string os = host.os_type();
    if (os == "Windows") {
        // The anchor is enough to name the volume: E:\DCIM\a.jpg is looked up as E:\, so the file
        // itself need not exist.
        return volume_label(host, split_windows_anchor(path).anchor);
    }
    if (os == "Darwin") {
        const auto parts = components(path_from_utf8(path));
        const auto volumes = components(host.volumes_folder());
        // The path needs at least one component below the volumes folder, which also keeps the
        // indexes used below in range. /Volumes itself belongs to no volume.
        if (parts.size() <= volumes.size()) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < volumes.size(); ++i) {
            if (parts[i] != volumes[i]) {
                return std::nullopt;
            }
        }
        // For /Volumes/CARD/DCIM the folder accounts for "/" and "Volumes", so index 2 is CARD.
        // This is taken from the text alone, without a look at the disk.
        return path_to_utf8(parts[volumes.size()]);
    }
    if (os == "Linux") {
        if (auto v = linux_mounts::volume_holding(linux_volumes(host), path_from_utf8(path))) {
            return v->label;
        }
    }
    return std::nullopt;
}

// Ejects through the system's own tool and reduces the outcome to true or false, with the details
// in the log. On a system without a branch it gives false and logs nothing.
bool eject_drive(const std::string& path) {
    try {
        HostView host;
        const std::string os = host.os_type();
        ProcessResult result;
        if (os == "Windows") {
            std::string drive = path;
            while (!drive.empty() && is_separator(drive.front())) {
                drive.erase(drive.begin());
            }
            while (!drive.empty() && is_separator(drive.back())) {
                drive.pop_back();
            }
            if (drive.size() > 2 && drive[1] == ':') {
                drive.resize(2);
            }
            result = host.run_process(
                {powershell_command({"-NoProfile"}, eject_script(drive)), {}, true});
        } else if (os == "Darwin") {
            result = host.run_process({{"diskutil", "unmount", path}, {}, true});
        } else if (os == "Linux") {
            result = eject_linux(host, path);
        } else {
            return false;
        }
        // The branches leave their result in the same variable, so an exit code of 0 is the common
        // sign of success.
        if (result.exit_code == 0) {
            log::info("Successfully ejected drive: " + path);
            return true;
        }
        // The tool's text without the line break it ends with: one log line, no blank one.
        log::error("Failed to eject drive " + path + ". Output: " + trimmed(result.stderr_text));
        return false;
    } catch (const std::exception& e) {
        log::error("Exception during eject for " + path + ": " + e.what());
    } catch (...) {
        log::error("Exception during eject for " + path + ": unknown error");
    }
    return false;
}

// Makes up to three Win32 calls, each in its own try block so that one failing does not keep the
// next from running. On other systems it returns at once.
void set_dpi_awareness() {
    try {
        HostView host;
        if (host.os_type() != "Windows") {
            return;
        }
        Win32Api& win32 = host.win32();
        bool called = false;
        try {
            called = win32.set_process_dpi_awareness(1);
        } catch (...) {
        }
        // Covers both a call that answered false and one that threw, as called keeps its initial
        // false in that case; the older call is then the fallback.
        if (!called) {
            try {
                win32.set_process_dpi_aware();
            } catch (...) {
            }
        }
        try {
            // Windows groups taskbar buttons by this ID, so it is set whether or not the DPI calls
            // worked.
            win32.set_app_user_model_id(kAppUserModelId);
        } catch (...) {
        }
    } catch (...) {
        // Never fails to its caller.
    }
}

// Switches the start at login on or off and returns success with a message. The catch below takes
// what the startup functions leave uncaught, for example a home folder lookup that throws before
// their own try blocks.
std::pair<bool, std::string> manage_startup(bool enable,
                                            const std::optional<std::string>& executable_path) {
    try {
        HostView host;
        const std::string os = host.os_type();
        if (os == "Windows") {
            return startup_windows(host, enable, executable_path);
        }
        if (os == "Darwin") {
            return startup_macos(host, enable, executable_path);
        }
        if (os == "Linux") {
            return startup_linux(host, enable, executable_path);
        }
        return {false, "Unsupported OS"};
    } catch (const std::exception& e) {
        return {false,
                std::string(enable ? "Failed to add to startup: " : "Failed to remove startup: ") +
                    e.what()};
    }
}

// Opens the path with the program the system has set for it. An empty result means no failure was
// noticed; otherwise the text is the reason.
std::optional<std::string> open_file_or_folder(const std::string& path) {
    // The log line carries the error's own text; the answer says it for the user.
    auto fail = [&path](const std::string& error, const std::string& reason) {
        log::error("Failed to open " + path + ": " + error);
        return std::optional<std::string>(reason);
    };
    HostView host;
    const std::string os = host.os_type();
    try {
        if (os == "Windows") {
            host.win32().shell_open(path);
            return std::nullopt;
        }
        // Systems other than Windows and macOS are all handled with xdg-open.
        const std::string opener = os == "Darwin" ? "open" : "xdg-open";
        ProcessResult r;
        // Has its own try block so that an opener that cannot be started gets a clearer answer
        // than the general catch would give.
        try {
            r = host.run_process({{opener, path}, {}, false});
        } catch (const std::system_error& e) {
            return fail(e.what(), "No program to open files was found (" + opener +
                                      " could not be started).");
        }
        // xdg-open's 3: no program to open it with. Other codes are the viewer's own business.
        if (os != "Darwin" && r.exit_code == 3) {
            return fail("xdg-open found no program for it",
                        "The desktop has no program set to open this kind of file.");
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        return fail(e.what(), e.what());
    } catch (...) {
        return fail("unknown error", "unknown error");
    }
}

std::filesystem::path application_folder() {
    return HostView().application_folder();
}

std::filesystem::path resource_dir() {
    return application_folder();
}

// An absolute argument replaces the resource folder altogether, as the path operator does; callers
// pass relative paths.
std::filesystem::path resource_path(const std::filesystem::path& relative) {
    return resource_dir() / relative;
}

std::filesystem::path home_folder() {
    return HostView().home_folder();
}

// Picks the first media folder that exists, so the order given by the HostView decides. On other
// systems, or with none present, the result is nullopt.
std::optional<std::filesystem::path> removable_media_folder() {
    HostView host;
    if (host.os_type() != "Linux") {
        return std::nullopt;
    }
    for (const auto& folder : host.media_folders()) {
        std::error_code ec;
        // With an error code this gives false instead of throwing, so an unreadable folder is
        // passed over like a missing one.
        if (std::filesystem::is_directory(folder, ec)) {
            return folder;
        }
    }
    return std::nullopt;
}

// Building from a u8string tells the path that the bytes are UTF-8; from a plain string Windows
// would decode them with its narrow code page.
std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace vostrel::platform
