/*
 * Finds the labels of mounted volumes and matches them against the table of registered cards. The
 * public functions make a HostView and branch on its Os; Windows asks the Win32 interface, macOS
 * reads labels from folder names under the volumes folder, and Linux searches the list from
 * linux_volumes. get_connected_drives goes from the mounted volumes to the table, so its results
 * follow the order of discovery and not that of the table. No state is kept between calls.
 */
#include "platform/volumes.h"

#include <cstdint>
#include <set>
#include <system_error>

#include "platform/host_seam.h"
#include "platform/linux_volumes.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/win32_api.h"
#include "platform/windows_paths.h"

namespace vostrel::platform {
namespace {

// Components of a path after lexical normalisation, without empty or "." elements.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : path.lexically_normal()) {
        // A trailing slash leaves an empty last element. Without it "/Volumes/CARD/" and
        // "/Volumes/CARD" give the same list, so get_label_from_path can compare by count and
        // position.
        if (!part.empty() && part != ".") {
            out.push_back(part);
        }
    }
    return out;
}

std::optional<std::string> volume_label(const HostView& host, const std::string& path) {
    const Os os = host.os();
    if (os == Os::windows) {
        std::string root = path;
        // The volume query takes a root with its trailing backslash, so "E:" is sent as "E:\".
        if (root.empty() || root.back() != '\\') {
            root += '\\';
        }
        return host.win32().volume_name(root);
    }
    if (os == Os::macos) {
        std::error_code ec;
        auto p = path_from_utf8(path);
        if (!std::filesystem::exists(p, ec)) {
            return std::nullopt;
        }
        p = p.lexically_normal();
        // Normalising keeps a trailing slash, which makes the filename empty. "/Volumes/CARD/" is
        // therefore cut to "/Volumes/CARD" first, and its last part is the label.
        if (!p.has_filename()) {
            p = p.parent_path();
        }
        return path_to_utf8(p.filename());
    }
    if (os == Os::gnu_linux) {
        std::string folder = path;
        // A trailing slash would make the normalised path differ from the same mount point written
        // without one. The size check keeps "/" itself from becoming empty.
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

// False for a table that is not an object, such as null. Callers test this before at(), which
// throws for a missing key.
bool is_registered(const nlohmann::ordered_json& target_drives, const std::string& label) {
    return target_drives.is_object() && target_drives.contains(label);
}

std::vector<DetectedDrive> windows_drives(const HostView& host,
                                          const nlohmann::ordered_json& target_drives) {
    std::vector<DetectedDrive> drives;
    std::uint32_t mask = host.win32().logical_drives();
    // The letter and the mask advance together, in the loop header so that continue does not skip
    // the shift. A mask of 20 (binary 10100) yields C and E.
    for (char letter = 'A'; letter <= 'Z'; ++letter, mask >>= 1) {
        if ((mask & 1U) == 0) {
            continue;
        }
        try {
            const std::string drive_path = std::string(1, letter) + ":";
            auto label = volume_label(host, drive_path + "\\");
            if (!label || label->empty()) {
                continue;
            }
            log::debug("Scanning drive " + log::escape(drive_path) + "... Label found: '" +
                       log::escape(*label) + "'");
            if (is_registered(target_drives, *label)) {
                drives.push_back({drive_path, *label, target_drives.at(*label)});
            }
        } catch (...) {
            // An unreadable drive is simply not reported.
        }
    }
    return drives;
}

std::vector<DetectedDrive> macos_drives(const HostView& host,
                                        const nlohmann::ordered_json& target_drives) {
    std::vector<DetectedDrive> drives;
    const auto folder = host.volumes_folder();
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
        return drives;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::error_code entry_ec;
        // is_directory follows symbolic links, so links are ruled out first; macOS keeps one to
        // the startup volume in this folder.
        if (entry.is_symlink(entry_ec) || !entry.is_directory(entry_ec)) {
            continue;
        }
        const std::string label = path_to_utf8(entry.path().filename());
        if (is_registered(target_drives, label)) {
            drives.push_back({path_to_utf8(entry.path()), label, target_drives.at(label)});
        }
    }
    return drives;
}

std::vector<DetectedDrive> linux_drives(const HostView& host,
                                        const nlohmann::ordered_json& target_drives) {
    std::vector<DetectedDrive> drives;
    // A label that several mounted volumes share is reported once: the first mounted.
    std::set<std::string> seen;
    for (const auto& v : linux_volumes(host)) {
        // The table is checked first, so seen holds registered labels only; insert reports false
        // for a label that was already added.
        if (is_registered(target_drives, v.label) && seen.insert(v.label).second) {
            drives.push_back({v.mount_point, v.label, target_drives.at(v.label)});
        }
    }
    return drives;
}

}  // namespace

std::optional<std::string> get_volume_label(const std::string& path) {
    return volume_label(HostView(), path);
}

std::vector<DetectedDrive> get_connected_drives(const nlohmann::ordered_json& target_drives) {
    HostView host;
    switch (host.os()) {
        case Os::windows:
            return windows_drives(host, target_drives);
        case Os::macos:
            return macos_drives(host, target_drives);
        case Os::gnu_linux:
            return linux_drives(host, target_drives);
        case Os::other:
            break;
    }
    return {};
}

std::optional<std::string> get_label_from_path(const std::string& path) {
    HostView host;
    const Os os = host.os();
    if (os == Os::windows) {
        // Only the anchor matters: "E:\DCIM\1.jpg" asks for the label of "E:\".
        return volume_label(host, split_windows_anchor(path).anchor);
    }
    if (os == Os::macos) {
        const auto parts = components(path_from_utf8(path));
        const auto volumes = components(host.volumes_folder());
        // "/Volumes/CARD/DCIM" has the parts /, Volumes, CARD and DCIM, and the volumes folder has
        // two, so index 2 gives CARD. The volumes folder itself is turned away here, which also
        // keeps the indexing below in range.
        if (parts.size() <= volumes.size()) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < volumes.size(); ++i) {
            if (parts[i] != volumes[i]) {
                return std::nullopt;
            }
        }
        return path_to_utf8(parts[volumes.size()]);
    }
    if (os == Os::gnu_linux) {
        if (auto v = linux_mounts::volume_holding(linux_volumes(host), path_from_utf8(path))) {
            return v->label;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> removable_media_folder() {
    HostView host;
    if (host.os() != Os::gnu_linux) {
        return std::nullopt;
    }
    for (const auto& folder : host.media_folders()) {
        std::error_code ec;
        // A folder that is missing or cannot be examined counts as no directory, and the next
        // candidate is tried.
        if (std::filesystem::is_directory(folder, ec)) {
            return folder;
        }
    }
    return std::nullopt;
}

}  // namespace vostrel::platform
