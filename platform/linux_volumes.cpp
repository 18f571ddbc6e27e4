/*
 * Connects the host view to the mount parser: the table is read from the view's file, and labels
 * and media folders come from the same view, so one override set governs the whole result.
 */
#include "platform/linux_volumes.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/paths.h"

namespace vostrel::platform {

std::vector<linux_mounts::MountEntry> read_mounts(const HostView& host) {
    const auto file = host.mountinfo_file();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::system_error(errno, std::generic_category(), path_to_utf8(file));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return linux_mounts::parse_mountinfo(text.str());
}

std::vector<linux_mounts::Volume> linux_volumes(const HostView& host) {
    // Capturing host by reference is enough, since card_volumes calls the reader only before it
    // returns.
    return linux_mounts::card_volumes(
        read_mounts(host), [&host](const std::string& device) { return host.device_label(device); },
        host.media_folders());
}

}  // namespace vostrel::platform
