// Volume discovery: the labels of mounted volumes and the registered cards among them. Each
// operation picks its branch at call time from the host seam's Os; text is UTF-8.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vostrel::platform {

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

// Linux: the folder the desktop mounts removable volumes in (/run/media/USER or /media/USER),
// when it exists. Other systems: nullopt.
std::optional<std::filesystem::path> removable_media_folder();

}  // namespace vostrel::platform
