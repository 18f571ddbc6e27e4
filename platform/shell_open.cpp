#include "platform/shell_open.h"

#include <system_error>

#include "platform/host_seam.h"
#include "platform/log.h"
#include "platform/win32_api.h"

namespace vostrel::platform {

std::optional<std::string> open_file_or_folder(const std::string& path) {
    // The log line carries the error's own text; the answer says it for the user.
    auto fail = [&path](const std::string& error, const std::string& reason) {
        log::error("Failed to open " + log::escape(path) + ": " + log::escape(error));
        return std::optional<std::string>(reason);
    };
    try {
        HostView host;
        const Os os = host.os();
        if (os == Os::windows) {
            host.win32().shell_open(path);
            return std::nullopt;
        }
        const std::string opener = os == Os::macos ? "open" : "xdg-open";
        ProcessResult r;
        try {
            r = host.run_process({{opener, path}, {}, false});
        } catch (const std::system_error& e) {
            return fail(e.what(), "No program to open files was found (" + opener +
                                      " could not be started).");
        }
        // xdg-open's 3: no program to open it with. Other codes are the viewer's own business.
        if (os != Os::macos && r.exit_code == 3) {
            return fail("xdg-open found no program for it",
                        "The desktop has no program set to open this kind of file.");
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        return fail(e.what(), e.what());
    } catch (...) {
        return fail("unknown error", "unknown error");
    }
}

}  // namespace vostrel::platform
