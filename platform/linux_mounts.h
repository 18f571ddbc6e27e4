// The mounted file systems of a Linux host as /proc/self/mountinfo lists them, and the volumes
// among them that a card can be: block devices mounted at their file system's root.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::platform::linux_mounts {

struct MountEntry {
    std::string root;         // the folder of the file system mounted here ("/" for all of it)
    std::string mount_point;  // decoded
    std::string fs_type;
    std::string source;  // the device ("/dev/sdb1"), decoded
};

// Decodes the octal escapes (\040 for a space, \011, \012, \134) of one mountinfo field.
std::string decode_octal_escapes(std::string_view field);

// Decodes the \xNN escapes that udev writes into /dev/disk/by-label names.
std::string decode_hex_escapes(std::string_view name);

// Every well-formed line of a mountinfo text, in its order (the order of mounting).
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Reads a device's file-system label; nullopt when it has none or cannot be read.
using LabelReader = std::function<std::optional<std::string>(const std::string& device)>;

struct Volume {
    std::string mount_point;
    std::string device;
    std::string label;
};

// The mounts that can be cards (a /dev block device, mounted at its root, not the system's
// root), in mount order, each with its label: from read_label, else the mount point's own name
// when it lies directly in one of media_folders (as desktop mounters name them). Unlabelled
// ones are left out.
std::vector<Volume> card_volumes(const std::vector<MountEntry>& mounts,
                                 const LabelReader& read_label,
                                 const std::vector<std::filesystem::path>& media_folders);

// The volume whose mount point holds path (the deepest), if any.
std::optional<Volume> volume_holding(const std::vector<Volume>& volumes,
                                     const std::filesystem::path& path);

}  // namespace vostrel::platform::linux_mounts
