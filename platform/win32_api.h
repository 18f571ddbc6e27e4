// The few Win32 calls the platform layer makes, behind an interface so that tests on any host
// can answer them. The real implementation exists only in Windows builds; elsewhere a stand-in
// reports no drives and fails the shell calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vostrel::platform {

class Win32Api {
  public:
    virtual ~Win32Api() = default;

    // GetLogicalDrives: bit 0 is A:, bit 25 is Z:.
    virtual std::uint32_t logical_drives() = 0;
    // GetVolumeInformationW on a root such as "E:\" (UTF-8); nullopt when the call fails.
    virtual std::optional<std::string> volume_name(const std::string& root) = 0;
    // shcore!SetProcessDpiAwareness(value); false when the function is not available.
    virtual bool set_process_dpi_awareness(int value) = 0;
    // user32!SetProcessDPIAware; false when the function is not available.
    virtual bool set_process_dpi_aware() = 0;
    // shell32!SetCurrentProcessExplicitAppUserModelID; false when not available.
    virtual bool set_app_user_model_id(const std::string& id) = 0;
    // ShellExecuteW with the default verb; throws std::system_error on failure.
    virtual void shell_open(const std::string& path) = 0;
    // MessageBeep(MB_ICONASTERISK); false when it fails or does not exist.
    virtual bool message_beep() { return false; }
    // Lifts the window (an HWND) above the others: always-on-top on and at once off again.
    virtual void bring_to_front(std::uintptr_t /*window*/) {}
};

}  // namespace vostrel::platform
