// The drive watcher: the engine's poll loop and its drive status protocol.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/copy_job.h"
#include "engine/settings_manager.h"
#include "platform/platform_utils.h"

namespace vostrel::engine {

// A one-way flag that other threads can wait on. Once set it stays set. The window makes a
// fresh one for each start of monitoring; it must outlive the loop that waits on it.
class StopEvent {
  public:
    void set();
    bool is_set() const;
    // Waits up to `timeout` for the event; returns whether it is set.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        return wait_ns(std::chrono::ceil<std::chrono::nanoseconds>(timeout));
    }

  private:
    bool wait_ns(std::chrono::nanoseconds timeout) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

// Status words of the drive status protocol.
inline constexpr const char* kStatusConnected = "Connected";
inline constexpr const char* kStatusCopying = "Copying";
inline constexpr const char* kStatusCompleted = "Completed";
inline constexpr const char* kStatusError = "Error";

// Called once per detected card, before its first status.
using DriveDetectedCallback = std::function<void()>;
// (label, status, files_imported, verification); the last two are present with
// "Completed" only. An exception thrown from it counts as a failure of the calling step.
using StatusCallback = std::function<void(const std::string& label, const std::string& status,
                                          std::optional<std::int64_t> files_imported,
                                          std::optional<std::string> verification)>;

// One card's outcome over all its destinations, given just before its "Completed" status.
struct CardSummary {
    std::string label;
    int destinations = 0;
    std::int64_t files_copied = 0;         // summed over the destinations
    std::int64_t files_not_backed_up = 0;  // the most card files one destination lacks
    std::string verification;              // the folded summary
};
using CardDoneCallback = std::function<void(const CardSummary&)>;

// What the loop calls outside itself. Defaults are the real platform and copy job; tests
// replace them, and shorten the waits.
struct WatcherDeps {
    std::function<std::vector<platform::DetectedDrive>(const Json& target_drives)>
        get_connected_drives =
            [](const Json& target_drives) { return platform::get_connected_drives(target_drives); };
    std::function<bool(const std::string& drive_path)> eject_drive =
        [](const std::string& drive_path) { return platform::eject_drive(drive_path); };
    // A stand-in for the copy job; empty: the real job, run with copy_options and progress.
    std::function<CopyResult(SettingsManager& settings, const std::string& source_drive,
                             const std::string& label, const std::string& dest_subfolder)>
        copy_files;
    // Seams of the real job (a slow card in tests). Its progress is taken from below.
    CopyJobOptions copy_options;
    // Live progress of each destination's job, on the loop's thread (see CopyJobOptions).
    ProgressCallback progress;
    // Each finished card's outcome, on the loop's thread, before its "Completed" status.
    CardDoneCallback card_done;

    std::chrono::nanoseconds poll_wait = std::chrono::seconds(3);
    std::chrono::nanoseconds error_wait = std::chrono::seconds(5);

    // The console's keyboard interrupt (SIGINT/SIGTERM): once set, the loop finishes the
    // card in hand, logs "Stopping Vostrel..." and returns. Also cuts a sleep short.
    const StopEvent* interrupt = nullptr;
};

// "['CARD_A', 'CARD_B']": the registered labels in table order ("[]" when none).
std::string format_label_list(const Json& target_drives);

// Folds one copy result's verification text into a card's summary ("PASSED", "FAILED",
// "SKIPPED"): FAILED outranks SKIPPED, which outranks PASSED.
std::string fold_verification(const std::string& summary, const std::string& verification);

// The poll loop. Returns when the stop event is found set, or on the interrupt; without
// either it runs for the life of the process. Never throws.
void main(SettingsManager& settings, const StopEvent* stop_event = nullptr,
          const DriveDetectedCallback& on_drive_detected = nullptr,
          const StatusCallback& status_callback = nullptr, const WatcherDeps& deps = {});

}  // namespace vostrel::engine
