// Placeholder host layer; replaced by the full Windows/macOS/other implementation.
#include "platform/platform_utils.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

namespace vostrel::platform {

std::string get_os_type() {
    utsname u{};
    if (uname(&u) == 0) {
        return u.sysname;
    }
    return "Linux";
}

std::optional<std::string> get_volume_label(const std::string&) { return std::nullopt; }
std::vector<DetectedDrive> get_connected_drives(const nlohmann::ordered_json&) { return {}; }
std::optional<std::string> get_label_from_path(const std::string&) { return std::nullopt; }
bool eject_drive(const std::string&) { return false; }
void set_dpi_awareness() {}
std::pair<bool, std::string> manage_startup(bool, const std::optional<std::string>&) {
    return {false, "Unsupported OS"};
}
void open_file_or_folder(const std::string&) {}

std::filesystem::path application_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::filesystem::current_path();
    }
    return exe.parent_path();
}
std::filesystem::path resource_dir() { return application_folder(); }
std::filesystem::path resource_path(const std::filesystem::path& relative) {
    return resource_dir() / relative;
}
std::filesystem::path home_folder() {
    const char* h = std::getenv("HOME");
    return h ? std::filesystem::path(h) : std::filesystem::path("/");
}

}  // namespace vostrel::platform
