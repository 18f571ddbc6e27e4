// Opening a file or folder with the desktop's default handler.
#pragma once

#include <string>

namespace vostrel::platform {

// Opens a file or folder with the desktop's default handler; failures are logged.
void open_file_or_folder(const std::string& path);

}  // namespace vostrel::platform
