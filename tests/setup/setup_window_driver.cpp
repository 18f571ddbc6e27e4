// Drives Vostrel_Setup.exe's window as a user would, with real mouse input (run under Wine on
// a display, beside the wizard): Install Now, then, once the uninstall entry is written and the
// finished screen is up, clears "Launch Vostrel now" and presses Finish. The points are those of
// the fixed 520 x 400 layout. Exits 0 when the window has closed, 1 otherwise.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
// windows.h first

#include <cstdio>

namespace {

constexpr wchar_t title[] = L"Vostrel Setup Wizard";
constexpr wchar_t key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vostrel";

bool wait_for(bool (*done)(HWND), HWND window, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (done(window)) {
            return true;
        }
        Sleep(100);
    }
    return false;
}

void click(HWND window, int x, int y) {
    POINT point{x, y};
    ClientToScreen(window, &point);
    SetForegroundWindow(window);
    SetCursorPos(point.x, point.y);
    Sleep(200);
    INPUT inputs[2] = {};
    inputs[0].type = INPUT_MOUSE;
    inputs[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    inputs[1].type = INPUT_MOUSE;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(1, &inputs[0], sizeof(INPUT));
    Sleep(100);
    SendInput(1, &inputs[1], sizeof(INPUT));
    Sleep(400);
}

bool entry_written(HWND) {
    DWORD size = 0;
    return RegGetValueW(HKEY_CURRENT_USER, key, L"NoRepair", RRF_RT_REG_DWORD, nullptr, nullptr,
                        &size) == ERROR_SUCCESS;
}

}  // namespace

int main() {
    HWND window = nullptr;
    for (int i = 0; i < 1800 && !window; ++i) {
        window = FindWindowW(nullptr, title);
        Sleep(100);
    }
    if (!window) {
        std::puts("setup_window_driver: no wizard window");
        return 1;
    }
    Sleep(1000);
    click(window, 429, 366);  // Install Now
    if (!wait_for(entry_written, window, 180)) {
        std::puts("setup_window_driver: the uninstall entry was not written");
        return 1;
    }
    Sleep(2000);              // the finished screen follows 500 ms after the last step
    click(window, 32, 244);   // Launch Vostrel now: cleared
    click(window, 438, 366);  // Finish
    if (!wait_for([](HWND w) { return !IsWindow(w); }, window, 30)) {
        std::puts("setup_window_driver: the wizard is still open after Finish");
        return 1;
    }
    std::puts("setup_window_driver: installed through the window, which closed on Finish");
    return 0;
}
