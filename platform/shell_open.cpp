#include "platform/shell_open.h"

#include "platform/host_seam.h"
#include "platform/log.h"
#include "platform/win32_api.h"

namespace vostrel::platform {

void open_file_or_folder(const std::string& path) {
    try {
        HostView host;
        const Os os = host.os();
        if (os == Os::windows) {
            host.win32().shell_open(path);
        } else {
            const char* opener = os == Os::macos ? "open" : "xdg-open";
            host.run_process({{opener, path}, {}, false});
        }
    } catch (const std::exception& e) {
        log::error("Failed to open " + log::escape(path) + ": " + log::escape(e.what()));
    } catch (...) {
        log::error("Failed to open " + log::escape(path) + ": unknown error");
    }
}

}  // namespace vostrel::platform
