/*
 * Asks a fresh HostView for the program's and the user's folders, and converts between UTF-8
 * strings and paths through char8_t strings, which keeps the result independent of the narrow
 * encoding that Windows would apply to plain char.
 */
#include "platform/paths.h"

#include "platform/host_seam.h"

namespace vostrel::platform {

std::filesystem::path application_folder() {
    return HostView().application_folder();
}

std::filesystem::path resource_dir() {
    return application_folder();
}

std::filesystem::path resource_path(const std::filesystem::path& relative) {
    return resource_dir() / relative;
}

std::filesystem::path home_folder() {
    return HostView().home_folder();
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace vostrel::platform
