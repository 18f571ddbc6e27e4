// The current host's Linux mount table and the card volumes in it, read through the host seam.
#pragma once

#include <vector>

#include "platform/host_seam.h"
#include "platform/linux_mounts.h"

namespace vostrel::platform {

// The host's mount table; throws std::system_error when it cannot be read.
std::vector<linux_mounts::MountEntry> read_mounts(const HostView& host);

// The mounted volumes that can be cards, each with its label.
std::vector<linux_mounts::Volume> linux_volumes(const HostView& host);

}  // namespace vostrel::platform
