// Install folder names as the wizard writes them, the earlier install it offers again, and the
// rule that keeps an uninstall from taking a user's files with it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/user_registry.h"

namespace vostrel::setup {

#ifdef _WIN32
inline constexpr char native_separator = '\\';
#else
inline constexpr char native_separator = '/';
#endif

// The uninstall entry under HKEY_CURRENT_USER.
inline constexpr const char* uninstall_key =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vostrel";

// A folder written with `separator` alone: no doubled separators, no "." components, ".."
// folded into its parent, no trailing separator except after a root ("C:\", "/"). With '\\'
// both slashes count as separators and a leading "\\\\" (a network share) stays.
std::string normalise_folder(std::string_view text, char separator = native_separator);

// `folder` followed by `name`, with one separator between them.
std::string join_path(const std::string& folder, std::string_view name,
                      char separator = native_separator);

// The "InstallLocation" of the uninstall entry when it names a folder that exists; otherwise
// profile\AppData\Local\Programs\Vostrel.
std::string default_install_dir(platform::Registry& registry, const std::string& profile,
                                char separator = native_separator);

// The user's profile folder: USERPROFILE, or the host's home folder when it is unset.
std::string profile_folder();

// Why `folder` must not be an install folder, or nullopt when it may be. The uninstaller
// removes its whole folder, so the folder must be missing, empty, or hold an earlier install
// (an uninstall.bat of ours). A drive's top folder and a folder that is not a full path are
// refused as well.
std::optional<std::string> install_folder_problem(const std::string& folder);

}  // namespace vostrel::setup
