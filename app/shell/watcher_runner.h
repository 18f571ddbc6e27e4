// Runs the engine's drive watcher on background threads for the main window.
//
// Every start makes a fresh stop event and a fresh detached thread. A new thread first waits
// until the previous watcher has left its loop (it may still be finishing a card after a
// stop), so two watchers never handle the same card at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/drive_watcher.h"

namespace vostrel::app {

struct WatcherCallbacks {
    engine::DriveDetectedCallback on_drive_detected;
    engine::StatusCallback status_callback;  // (label, status, files_imported, verification)
    engine::ProgressCallback progress;       // the card in hand, on the watcher's thread
    engine::CardDoneCallback card_done;      // a card's outcome, before its "Completed"
    // Set to stop the card in hand (a cancel, or the process about to end): its job finishes
    // the file in hand, drops the copies made ahead and removes their temporary files; the
    // card's later destinations copy nothing. Cleared when the next card connects, unless
    // the process is ending. Filled in by the runner.
    const std::atomic<bool>* abort_jobs = nullptr;
};

// The loop that a watcher thread runs; returns when the stop event is set.
using WatcherMain =
    std::function<void(engine::SettingsManager& settings, engine::StopEvent& stop_event,
                       const WatcherCallbacks& callbacks)>;

// The engine's drive watcher.
WatcherMain engine_watcher_main();

class WatcherRunner {
  public:
    WatcherRunner(engine::SettingsManager& settings, WatcherMain main);
    WatcherRunner(const WatcherRunner&) = delete;
    WatcherRunner& operator=(const WatcherRunner&) = delete;

    // Starts a new watcher thread with a new stop event and returns that event.
    std::shared_ptr<engine::StopEvent> start(WatcherCallbacks callbacks);
    // Sets the current stop event, if there is one; does not wait.
    void stop();
    // Stops the card in hand (see WatcherCallbacks::abort_jobs); does not wait.
    void cancel_card();
    // Before the process ends: stops the watcher and the job in hand (see
    // WatcherCallbacks::abort_jobs) and waits up to the timeout for it; true when it ended.
    bool abort_for_exit(std::chrono::milliseconds timeout);
    // Waits up to the timeout for the latest watcher thread to return; true when it has.
    bool wait_idle(std::chrono::milliseconds timeout) const;

    std::shared_ptr<engine::StopEvent> stop_event() const;
    // Counts the threads started so far.
    int threads_started() const;

  private:
    engine::SettingsManager& settings_;
    WatcherMain main_;
    mutable std::mutex mutex_;
    std::shared_ptr<engine::StopEvent> stop_event_;
    struct Flags {
        std::atomic<bool> abort_card{false};
        std::atomic<bool> exiting{false};
    };
    std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
    std::shared_future<void> last_done_;
    int threads_started_ = 0;
};

}  // namespace vostrel::app
