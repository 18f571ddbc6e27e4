// vostrel-engine: the drive watcher without a window. Takes no arguments; the store lives
// in the executable's folder and the log under the working folder. Ctrl-C (or SIGTERM)
// ends it after the card in hand, with exit status 0.
#include <filesystem>
#include <thread>

#include "engine/drive_watcher.h"
#include "engine/logging.h"
#include "engine/settings_manager.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

using vostrel::engine::StopEvent;

// Lives for the whole process: the signal side may still touch it during exit.
StopEvent& interrupt_event() {
    static StopEvent* e = new StopEvent;
    return *e;
}

#ifdef _WIN32

BOOL WINAPI on_console_event(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        interrupt_event().set();
        return TRUE;
    }
    return FALSE;
}

void install_interrupt_handler() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

#else

// Self-pipe: the handler only writes a byte; a helper thread turns it into the event.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

void install_interrupt_handler() {
    if (::pipe(g_signal_pipe) != 0) {
        return;
    }
    for (int fd : g_signal_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);

    std::thread([] {
        char byte;
        while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        interrupt_event().set();
    }).detach();

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

#endif

}  // namespace

int main() {
    namespace engine = vostrel::engine;

    install_interrupt_handler();

    // Logging first, so that a settings file that fails to load is recorded in the log.
    engine::setup_logging(std::filesystem::current_path());
    engine::SettingsManager settings(engine::SettingsManager::default_path());

    engine::WatcherDeps deps;
    deps.interrupt = &interrupt_event();
    engine::main(settings, nullptr, nullptr, nullptr, deps);

    engine::flush_logging();
    return 0;
}
