// Login startup: a shortcut in the Startup folder on Windows, a launch agent on macOS, an
// autostart entry on Linux.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vostrel::platform {

// Registers (enable) or unregisters login startup. Returns (success, message); never throws.
std::pair<bool, std::string> manage_startup(bool enable,
                                            const std::optional<std::string>& executable_path);

}  // namespace vostrel::platform
