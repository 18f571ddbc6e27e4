/*
 * Sets DPI awareness and then the taskbar identity through the host's Win32 calls, each in its own
 * try so that one that throws does not stop the next.
 */
#include "platform/dpi_awareness.h"

#include "platform/host_seam.h"
#include "platform/win32_api.h"

namespace vostrel::platform {
namespace {

constexpr const char* kAppUserModelId = "com.quenmark.vostrel.1.0";

}  // namespace

void set_dpi_awareness() {
    try {
        HostView host;
        if (host.os() != Os::windows) {
            return;
        }
        Win32Api& win32 = host.win32();
        bool called = false;
        try {
            called = win32.set_process_dpi_awareness(1);
        } catch (...) {
        }
        // The second call is tried only when the first returned false or threw.
        if (!called) {
            try {
                win32.set_process_dpi_aware();
            } catch (...) {
            }
        }
        try {
            win32.set_app_user_model_id(kAppUserModelId);
        } catch (...) {
        }
    } catch (...) {
        // Never fails to its caller.
    }
}

}  // namespace vostrel::platform
