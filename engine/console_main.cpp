// vostrel-engine: the drive watcher without a window. Takes no arguments; the store lives
// in the executable's folder and the log under the working folder. Ctrl-C (or SIGTERM)
// ends it after the card in hand, with exit status 0. While a window or another engine
// watches the same settings it refuses to start, with exit status 2.
#include <filesystem>

#include "engine/console_progress.h"
#include "engine/drive_watcher.h"
#include "engine/instance_lock.h"
#include "engine/logging.h"
#include "engine/settings_manager.h"
#include "platform/host_seam.h"
#include "platform/log.h"

namespace {

using vostrel::engine::StopEvent;

// Lives for the whole process: the signal side may still touch it during exit.
StopEvent& interrupt_event() {
    static StopEvent* e = new StopEvent;
    return *e;
}

}  // namespace

int main() {
    namespace engine = vostrel::engine;

    vostrel::platform::install_interrupt_handler([] { interrupt_event().set(); });

    engine::ConsoleProgress progress;  // before the log: its lines clear the progress line
    // Logging first, so that a settings file that fails to load is recorded in the log.
    engine::setup_logging(std::filesystem::current_path());
    const std::filesystem::path settings_file = engine::SettingsManager::default_path();
    if (!engine::take_instance_lock(settings_file)) {
        vostrel::log::error(engine::kAlreadyMonitoring);
        engine::flush_logging();
        return 2;
    }
    engine::SettingsManager settings(settings_file);

    engine::WatcherDeps deps;
    deps.interrupt = &interrupt_event();
    deps.progress = progress.callback();
    engine::main(settings, nullptr, nullptr, nullptr, deps);

    engine::flush_logging();
    return 0;
}
