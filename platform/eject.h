// Ejecting a card: the Shell's verbs and diskpart on Windows, diskutil on macOS, udisks or
// umount on Linux.
#pragma once

#include <string>

namespace vostrel::platform {

// Ejects a card; true only when the volume is gone. Logs one line per outcome.
bool eject_drive(const std::string& path);

}  // namespace vostrel::platform
