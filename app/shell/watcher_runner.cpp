/*
 * Runs watcher loops on detached threads that form a chain, each waiting for the future of the one
 * before it. The window thread controls them through two shared means: the stop event, which ends
 * a loop, and the atomic flags, which cut short the card in hand. The flags are held by shared
 * pointer, so a detached thread can still read them after the runner is gone. The mutex guards the
 * current event, the latest future and the thread count.
 */
#include "app/shell/watcher_runner.h"

#include "engine/settings_manager.h"
#include "platform/log.h"

namespace vostrel::app {

// Hands the runner's abort flag to the copy options, so a cancel reaches a running copy without
// going through the stop event.
WatcherMain engine_watcher_main() {
    return [](engine::SettingsManager& settings, engine::StopEvent& stop_event,
              const WatcherCallbacks& callbacks) {
        engine::WatcherDeps deps;
        deps.progress = callbacks.progress;
        deps.card_done = callbacks.card_done;
        deps.copy_options.stop = callbacks.abort_jobs;
        engine::main(settings, &stop_event, callbacks.on_drive_detected, callbacks.status_callback,
                     deps);
    };
}

// An empty main selects the engine's own loop.
WatcherRunner::WatcherRunner(engine::SettingsManager& settings, WatcherMain main)
    : settings_(settings), main_(main ? std::move(main) : engine_watcher_main()) {}

// Does not stop the earlier watcher: the caller must have set its event, or the new thread waits
// for as long as that loop runs.
std::shared_ptr<engine::StopEvent> WatcherRunner::start(WatcherCallbacks callbacks) {
    auto event = std::make_shared<engine::StopEvent>();
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> previous;
    {
        std::lock_guard lock(mutex_);
        // Taking the old future and storing the new one under one lock keeps the chain whole: with
        // A running, B waits for A and C waits for B.
        previous = last_done_;
        stop_event_ = event;
        last_done_ = done->get_future().share();
        ++threads_started_;
    }
    // Detached: the thread never keeps the process alive. The settings store lives until the
    // process ends (the entry leaves with _Exit).
    callbacks.abort_jobs = &flags_->abort_card;
    // A new card starts clean of an earlier card's cancel.
    if (callbacks.status_callback) {
        callbacks.status_callback = [flags = flags_, next = std::move(callbacks.status_callback)](
                                        const std::string& label, const std::string& status,
                                        std::optional<std::int64_t> files,
                                        std::optional<std::string> verification) {
            // Cleared before the status is passed on. Once exiting is seen, the flag is left as it
            // is.
            if (status == engine::kStatusConnected && !flags->exiting.load()) {
                flags->abort_card.store(false);
            }
            next(label, status, files, std::move(verification));
        };
    }
    std::thread([&settings = settings_, main = main_, event, done, previous, flags = flags_,
                 callbacks = std::move(callbacks)] {
        (void)flags;  // held for the job, which reads it through the callbacks
        if (previous.valid()) {
            previous.wait();
        }
        // A watcher stopped while still waiting for its predecessor never enters the loop.
        if (!event->is_set()) {
            // An exception that left the thread function would terminate the process.
            try {
                main(settings, *event, callbacks);
            } catch (const std::exception& e) {
                log::error(std::string("Unexpected error: ") + log::escape(e.what()));
            } catch (...) {
                log::error("Unexpected error: unknown failure");
            }
        }
        // Reached after a skipped loop, a normal return or a caught exception alike, so the next
        // watcher and wait_idle() are released.
        done->set_value();
    }).detach();
    return event;
}

void WatcherRunner::stop() {
    std::lock_guard lock(mutex_);
    if (stop_event_) {
        stop_event_->set();
    }
}

void WatcherRunner::cancel_card() {
    flags_->abort_card.store(true);
}

// Calls stop() and wait_idle() without holding the mutex, because each locks it itself.
bool WatcherRunner::abort_for_exit(std::chrono::milliseconds timeout) {
    flags_->exiting.store(true);
    flags_->abort_card.store(true);
    stop();
    return wait_idle(timeout);
}

// Waits on a copy of the future outside the lock, so start() and stop() are not blocked meanwhile.
// The latest thread outlasts its predecessors, so its end means all have ended. True at once if
// none was started.
bool WatcherRunner::wait_idle(std::chrono::milliseconds timeout) const {
    std::shared_future<void> done;
    {
        std::lock_guard lock(mutex_);
        done = last_done_;
    }
    return !done.valid() || done.wait_for(timeout) == std::future_status::ready;
}

std::shared_ptr<engine::StopEvent> WatcherRunner::stop_event() const {
    std::lock_guard lock(mutex_);
    return stop_event_;
}

int WatcherRunner::threads_started() const {
    std::lock_guard lock(mutex_);
    return threads_started_;
}

}  // namespace vostrel::app
