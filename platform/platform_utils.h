// Host services that differ between Windows, macOS and other systems. Each operation picks
// its branch at call time from get_os_type(); tests replace the host through host_seam.h.
// Text arguments and results are UTF-8.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vostrel::platform {

// "Windows", "Darwin" or the system's own name (e.g. "Linux").
std::string get_os_type();

// Volume label of a drive root (E: or E:\) or mount folder; nullopt when unreadable.
std::optional<std::string> get_volume_label(const std::string& path);

struct DetectedDrive {
    std::string drive_path;  // "E:" on Windows, "/Volumes/NAME" on macOS, the mount point on Linux
    std::string label;
    nlohmann::ordered_json destinations;  // the table's value, passed on unchanged
};

// Registered cards (keys of target_drives) that are mounted now, in discovery order.
// On macOS a failure to list the volumes folder throws std::filesystem::filesystem_error.
std::vector<DetectedDrive> get_connected_drives(const nlohmann::ordered_json& target_drives);

// Label of the volume holding a folder; nullopt outside removable volumes.
std::optional<std::string> get_label_from_path(const std::string& path);

// Ejects a card; true only when the volume is gone. Logs one line per outcome.
bool eject_drive(const std::string& path);

// Windows: DPI awareness and the taskbar identity. Elsewhere nothing.
void set_dpi_awareness();

// Registers (enable) or unregisters login startup. Returns (success, message); never throws.
std::pair<bool, std::string> manage_startup(bool enable,
                                            const std::optional<std::string>& executable_path);

// Opens a file or folder with the desktop's default handler. A failure is logged and its
// reason returned (no opener installed, none set for the file, the shell's refusal); nullopt
// when the handler was started.
std::optional<std::string> open_file_or_folder(const std::string& path);

// Folder of the running executable; holds the settings file and the default reports folder.
std::filesystem::path application_folder();
// Folder the packaged assets are read from (the executable's folder as well).
std::filesystem::path resource_dir();
std::filesystem::path resource_path(const std::filesystem::path& relative);

// The user's home folder (HOME / USERPROFILE, or the host seam's value).
std::filesystem::path home_folder();

// Linux: the folder the desktop mounts removable volumes in (/run/media/USER or /media/USER),
// when it exists. Other systems: nullopt.
std::optional<std::filesystem::path> removable_media_folder();

// UTF-8 text to a path of this system and back (wide paths on Windows).
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace vostrel::platform
