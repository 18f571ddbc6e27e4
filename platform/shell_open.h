// Opening a file or folder with the desktop's default handler.
#pragma once

#include <optional>
#include <string>

namespace vostrel::platform {

// Opens a file or folder with the desktop's default handler. A failure is logged and its
// reason returned (no opener installed, none set for the file, the shell's refusal); nullopt
// when the handler was started.
std::optional<std::string> open_file_or_folder(const std::string& path);

}  // namespace vostrel::platform
