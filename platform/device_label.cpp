// Labels of block devices, for Linux volume discovery.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/host_native.h"
#include "platform/linux_mounts.h"

#ifdef VOSTREL_HAVE_BLKID
#include <blkid/blkid.h>
#endif

namespace vostrel::platform::native {
namespace {

#ifdef VOSTREL_HAVE_BLKID
// Reads the label from the file system's own superblock (needs read access to the device).
std::optional<std::string> probe_label(const std::string& device) {
    blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
    if (probe == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> label;
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL);
    if (blkid_do_safeprobe(probe) == 0) {
        const char* value = nullptr;
        if (blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0 && value != nullptr) {
            label.emplace(value);
        }
    }
    blkid_free_probe(probe);
    return label;
}
#endif

// The udev link in /dev/disk/by-label that leads to the device, readable by every user.
std::optional<std::string> linked_label(const std::string& device) {
    std::error_code ec;
    const std::filesystem::path folder("/dev/disk/by-label");
    const auto target = std::filesystem::canonical(device, ec);
    if (ec) {
        return std::nullopt;
    }
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_ec;
        if (std::filesystem::canonical(it->path(), link_ec) == target && !link_ec) {
            const std::u8string name = it->path().filename().u8string();
            return linux_mounts::decode_hex_escapes(std::string(name.begin(), name.end()));
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> device_label(const std::string& device) {
#ifdef VOSTREL_HAVE_BLKID
    if (auto label = probe_label(device); label && !label->empty()) {
        return label;
    }
#endif
    return linked_label(device);
}

}  // namespace vostrel::platform::native
