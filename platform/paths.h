// The program's own folders and the user's home, and UTF-8 text as paths of this system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vostrel::platform {

// Folder of the running executable; holds the settings file and the default reports folder.
std::filesystem::path application_folder();
// Folder the packaged assets are read from (the executable's folder as well).
std::filesystem::path resource_dir();
std::filesystem::path resource_path(const std::filesystem::path& relative);

// The user's home folder (HOME / USERPROFILE, or the host seam's value).
std::filesystem::path home_folder();

// UTF-8 text to a path of this system and back (wide paths on Windows).
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace vostrel::platform
