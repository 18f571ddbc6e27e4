// The texts of the login-startup artefacts: the macOS launch agent and the Linux autostart entry.
#pragma once

#include <string>

namespace vostrel::platform {

// The launch agent property list that starts executable_path at login (the path XML-escaped).
std::string launch_agent_plist(const std::string& executable_path);

// The Desktop Entry that starts executable_path at login, in the executable's folder.
std::string autostart_entry(const std::string& executable_path);

}  // namespace vostrel::platform
