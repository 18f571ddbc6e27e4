/*
 * Asks the system for its name and falls back on a fixed one when the call fails or yields
 * nothing.
 */
#include "platform/host_name.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/platform_utils.h"
#else
#include <unistd.h>

#include <array>
#endif

namespace vostrel::platform {

std::string host_name() {
#ifdef _WIN32
    wchar_t buffer[256];
    DWORD size = 256;
    if (GetComputerNameExW(ComputerNameDnsHostname, buffer, &size) && size > 0) {
        return path_to_utf8(std::filesystem::path(std::wstring(buffer, size)));
    }
#else
    std::array<char, 256> buffer{};
    // The last byte of the zeroed buffer is held back, so the name always ends.
    if (gethostname(buffer.data(), buffer.size() - 1) == 0 && buffer[0] != '\0') {
        return buffer.data();
    }
#endif
    return "localhost";
}

}  // namespace vostrel::platform
