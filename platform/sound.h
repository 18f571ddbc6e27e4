// The completion chime: the message beep on Windows, afplay on macOS, a freedesktop sound
// through an installed player elsewhere. Never blocks the calling thread; failures are logged
// at debug level only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/host_seam.h"

namespace vostrel::platform {

struct ChimeCommand {
    std::string program;
    std::vector<std::string> arguments;
};

// The player command for a host other than Windows; nothing when no player or sound exists.
std::optional<ChimeCommand> chime_command(Os os);

void play_system_chime();

}  // namespace vostrel::platform
