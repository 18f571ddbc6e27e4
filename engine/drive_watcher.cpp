/*
 * Polls for connected cards and copies each new one to its destinations, then reports the outcome
 * and, if the setting asks for it, ejects the card. Control runs from main through watch_once to
 * handle_card, which picks copy_once or copy_each and folds their results into one summary. The
 * set processed_drives, owned by main and passed down by reference, is what keeps a card that
 * stays mounted from being copied again on each pass. An exception in handle_card costs that card
 * only, while one from elsewhere in a pass ends the pass and leads to the longer error wait.
 */
#include "engine/drive_watcher.h"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/log.h"

namespace vostrel::engine {
namespace {

using std::chrono::nanoseconds;

enum class WaitEnd { Timeout, Stop, Interrupt };

// Stop wins when both events are set. A thread can block on only one condition variable, so with
// both events given it sleeps on stop and looks at interrupt between short slices: stop wakes it
// at once, interrupt is seen up to about 50 ms late. With one event or none a single wait is
// enough.
WaitEnd wait(const StopEvent* stop, const StopEvent* interrupt, nanoseconds duration) {
    if (stop != nullptr && interrupt != nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + duration;
        for (;;) {
            if (stop->is_set()) {
                return WaitEnd::Stop;
            }
            if (interrupt->is_set()) {
                return WaitEnd::Interrupt;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return WaitEnd::Timeout;
            }
            // The slice never runs past the deadline: with 20 ms left it waits 20 ms, not 50. The
            // result can be ignored because the top of the loop checks the flag again.
            stop->wait_for(std::min<nanoseconds>(deadline - now, std::chrono::milliseconds(50)));
        }
    }
    if (stop != nullptr) {
        return stop->wait_for(duration) ? WaitEnd::Stop : WaitEnd::Timeout;
    }
    if (interrupt != nullptr) {
        return interrupt->wait_for(duration) ? WaitEnd::Interrupt : WaitEnd::Timeout;
    }
    std::this_thread::sleep_for(duration);
    return WaitEnd::Timeout;
}

bool interrupted(const WatcherDeps& deps) {
    return deps.interrupt != nullptr && deps.interrupt->is_set();
}

// How one pass of the watch loop ended.
enum class PassEnd { Continue, Stopped, Interrupted };

// Called anew at the start of each pass, so a change to the registered cards takes effect at the
// next look.
Json read_table(const SettingsManager& settings) {
    return settings.get(keys::target_drives);
}

// Rethrows to get at the exception's type, so ep must not be null. Anything not derived from
// std::exception gets the fixed text.
std::string error_text(const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// For the statuses that carry no counts; "Completed" calls the callback directly. Whatever the
// callback throws passes through to the caller.
void report(const StatusCallback& cb, const std::string& label, const char* status) {
    if (cb) {
        cb(label, status, std::nullopt, std::nullopt);
    }
}

// What a card's destinations hold: a card is safe to eject only when every destination
// passed (or ran without verification) and holds every file.
struct CardOutcome {
    bool all_stored = true;
    std::int64_t not_backed_up = 0;  // the most files one destination lacks

    // Folding from "PASSED" judges this result alone, whatever earlier destinations gave, so a
    // skipped verification also keeps the card mounted. The maximum is used instead of a sum
    // because destinations may lack the same files: 3 missing in one and 5 in another gives 5, not
    // 8.
    void add(const CopyResult& r) {
        const bool stored = fold_verification("PASSED", r.verification) == "PASSED" ||
                            r.verification == kVerificationDisabled;
        all_stored = all_stored && stored && r.files_not_backed_up == 0;
        not_backed_up = std::max(not_backed_up, r.files_not_backed_up);
    }
    bool safe_to_eject() const { return all_stored; }
};

// Ejects a card only when all its files are stored; otherwise it stays mounted.
void eject_if_safe(const platform::DetectedDrive& drive, const CardOutcome& outcome,
                   const StatusCallback& status_callback, const WatcherDeps& deps) {
    if (!outcome.safe_to_eject()) {
        log::warning("Not ejecting " + log::escape(drive.label) + ": " +
                     std::to_string(outcome.not_backed_up) + " files are not backed up.");
        return;
    }
    log::info("Auto-Eject is enabled. Attempting to eject " + log::escape(drive.label) + "...");
    // A failed eject sends "Error" after the "Completed" already reported. The card stays in
    // processed_drives, so it is not copied again for that.
    if (!deps.eject_drive(drive.drive_path)) {
        log::error("Failed to eject " + log::escape(drive.label) + ".");
        report(status_callback, drive.label, kStatusError);
    }
}

// One job per destination, one after the other; stops after a job that lost the card.
std::vector<CopyResult> copy_each(SettingsManager& settings, const platform::DetectedDrive& drive,
                                  const Json& destinations, const StatusCallback& status_callback,
                                  const WatcherDeps& deps) {
    CopyJobOptions options = deps.copy_options;
    int index = 0;
    const int count = static_cast<int>(destinations.size());
    if (deps.progress) {
        // The lambda holds index by reference and so reports the destination being copied at that
        // moment, counted from 1: the second of three shows 2 of 3. It must not be called after
        // this function returns.
        options.progress = [&](const CopyProgress& p) {
            CopyProgress shown = p;
            shown.destination_index = index;
            shown.destination_count = count;
            deps.progress(shown);
        };
    }
    std::vector<CopyResult> results;
    for (const auto& dest : destinations) {
        ++index;
        report(status_callback, drive.label, kStatusCopying);
        const std::string subfolder = dest.get<std::string>();
        results.push_back(
            deps.copy_files
                ? deps.copy_files(settings, drive.drive_path, drive.label, subfolder)
                : copy_files(settings, drive.drive_path, drive.label, subfolder, options).result);
        if (results.back().card_removed) {
            break;
        }
    }
    return results;
}

// One job for all the destinations, the card read once: every "Copying" comes before the
// first byte; the progress is the whole card's.
std::vector<CopyResult> copy_once(SettingsManager& settings, const platform::DetectedDrive& drive,
                                  const Json& destinations, const StatusCallback& status_callback,
                                  const WatcherDeps& deps) {
    std::vector<std::string> subfolders;
    // Every entry is converted before any status is sent or byte copied, so an entry that is not a
    // string throws with nothing begun.
    for (const auto& dest : destinations) {
        subfolders.push_back(dest.get<std::string>());
    }
    // One "Copying" per destination, so the callback sees as many of them as it would from
    // copy_each.
    for (std::size_t i = 0; i < subfolders.size(); ++i) {
        report(status_callback, drive.label, kStatusCopying);
    }
    CopyJobOptions options = deps.copy_options;
    if (deps.progress) {
        options.progress = deps.progress;
    }
    std::vector<CopyResult> results;
    for (const CopyJobReport& r :
         copy_files(settings, drive.drive_path, drive.label, subfolders, options)) {
        results.push_back(r.result);
    }
    return results;
}

// One card's destinations, eject and completion (the card guard's body).
void handle_card(SettingsManager& settings, const platform::DetectedDrive& drive,
                 const StatusCallback& status_callback, const WatcherDeps& deps,
                 std::set<std::string>& processed_drives) {
    // Works on a copy, since a lone string is wrapped here: "A" becomes ["A"], and the code below
    // handles lists only.
    Json destinations = drive.destinations;
    if (destinations.is_string()) {
        destinations = Json::array({destinations});
    }
    if (!destinations.is_array()) {
        // Caught in watch_once, which reports "Error". The card is not marked as handled, so it is
        // tried again on the next pass.
        throw std::runtime_error("destinations are not a list");
    }

    std::vector<CopyResult> results;
    if (!deps.copy_files && destinations.size() > 1) {
        results = copy_once(settings, drive, destinations, status_callback, deps);
    } else {
        results = copy_each(settings, drive, destinations, status_callback, deps);
    }
    std::int64_t files_imported = 0;
    std::string summary = "PASSED";
    CardOutcome outcome;
    for (const CopyResult& result : results) {
        // Returning ahead of the insert below is what leaves the card unhandled. Neither card_done
        // nor "Completed" is sent, even if other destinations had finished.
        if (result.card_removed) {
            // Nothing more to copy from it: the card is handled again when it comes back.
            report(status_callback, drive.label, kStatusError);
            return;
        }
        files_imported += result.files_copied;
        summary = fold_verification(summary, result.verification);
        outcome.add(result);
    }

    // Marked before the callbacks run, so one that throws does not cause the whole card to be
    // copied again.
    processed_drives.insert(drive.drive_path);
    if (deps.card_done) {
        deps.card_done(
            CardSummary{drive.label, static_cast<int>(destinations.size()), files_imported,
                        outcome.not_backed_up, summary});
    }
    if (status_callback) {
        status_callback(drive.label, kStatusCompleted, files_imported, summary);
    }

    // Read after the copy, so a change made while it ran still counts. Ejecting comes last because
    // the jobs need the card mounted.
    if (settings.get(keys::auto_eject)) {
        eject_if_safe(drive, outcome, status_callback, deps);
    }
}

}  // namespace

// The flag changes under the mutex so that a waiter cannot miss it between checking it and going
// to sleep. Notifying after the lock is released spares the woken thread a wait for the mutex.
void StopEvent::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}

bool StopEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

// The predicate makes this return at once when the flag is already set, and sleep on after a
// spurious wakeup. At the timeout the flag's current value is returned.
bool StopEvent::wait_ns(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
}

// A table that is not an object gives "[]". Labels go in unescaped; main escapes the finished text
// before logging it.
std::string format_label_list(const Json& target_drives) {
    std::string out = "[";
    if (target_drives.is_object()) {
        bool first = true;
        for (const auto& [label, _] : target_drives.items()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            out += "'" + label + "'";
        }
    }
    out += "]";
    return out;
}

// Text that matches neither test leaves the summary alone, so a later pass cannot lift an earlier
// failure: a skipped, a failed and a passed result take "PASSED" to "SKIPPED", then "FAILED",
// where it stays.
std::string fold_verification(const std::string& summary, const std::string& verification) {
    if (verification.starts_with("FAILED") || verification == "Failed") {
        return "FAILED";
    }
    if (verification.starts_with("SKIPPED") && summary == "PASSED") {
        return "SKIPPED";
    }
    return summary;
}

namespace {

// One pass of the watch loop: the cards present now, each not yet handled in turn, then the
// wait before the next look. An interrupt ends the pass between cards, never inside one.
PassEnd watch_once(SettingsManager& settings, const StopEvent* stop_event,
                   const DriveDetectedCallback& on_drive_detected,
                   const StatusCallback& status_callback, const WatcherDeps& deps,
                   std::set<std::string>& processed_drives) {
    if (interrupted(deps)) {
        return PassEnd::Interrupted;
    }
    const Json table = read_table(settings);
    const auto drives = deps.get_connected_drives(table);

    std::set<std::string> present;
    for (const auto& d : drives) {
        present.insert(d.drive_path);
    }
    // Forgets cards that are gone, so one put back counts as new. With E and F handled and F and G
    // present, only F is kept, and G is then handled below.
    std::erase_if(processed_drives, [&](const std::string& p) { return !present.contains(p); });

    for (const auto& drive : drives) {
        if (processed_drives.contains(drive.drive_path)) {
            continue;
        }
        if (interrupted(deps)) {
            return PassEnd::Interrupted;
        }
        log::info("Drive detected: " + log::escape(drive.drive_path) + " [" +
                  log::escape(drive.label) + "]");
        // This call and the "Connected" report stand outside the try, so an exception from either
        // ends the pass. The card is still unmarked and is detected again on a later one.
        if (on_drive_detected) {
            on_drive_detected();
        }
        report(status_callback, drive.label, kStatusConnected);
        try {
            handle_card(settings, drive, status_callback, deps, processed_drives);
        } catch (...) {
            log::error("Error processing drive " + log::escape(drive.label) + ": " +
                       error_text(std::current_exception()));
            // A failing "Error" callback here reaches the loop guard.
            report(status_callback, drive.label, kStatusError);
        }
    }

    // Within a pass the stop event is looked at only here, so the remaining cards are finished
    // first. If it is already set, the wait returns at once.
    switch (wait(stop_event, deps.interrupt, deps.poll_wait)) {
        case WaitEnd::Stop:
            log::info("Vostrel stopped by user.");
            return PassEnd::Stopped;
        case WaitEnd::Interrupt:
            return PassEnd::Interrupted;
        case WaitEnd::Timeout:
            break;
    }
    return PassEnd::Continue;
}

}  // namespace

void main(SettingsManager& settings, const StopEvent* stop_event,
          const DriveDetectedCallback& on_drive_detected, const StatusCallback& status_callback,
          const WatcherDeps& deps) {
    log::info("Vostrel started. Waiting for drives...");
    log::info("Monitoring for labels: " + log::escape(format_label_list(read_table(settings))));

    // Lives outside the loop so that it survives a pass that ends in an exception; cards already
    // handled are not copied again.
    std::set<std::string> processed_drives;
    for (;;) {
        if (stop_event != nullptr && stop_event->is_set()) {
            log::info("Vostrel stopped by user.");
            return;
        }
        // Stays Continue when watch_once throws, so the two exits below are passed over and the
        // error branch is reached.
        PassEnd end = PassEnd::Continue;
        std::exception_ptr unexpected;
        try {
            end = watch_once(settings, stop_event, on_drive_detected, status_callback, deps,
                             processed_drives);
        } catch (...) {
            unexpected = std::current_exception();
        }
        if (end == PassEnd::Stopped) {
            return;
        }
        if (end == PassEnd::Interrupted) {
            log::info("Stopping Vostrel...");
            return;
        }
        if (unexpected) {
            log::error("Unexpected error: " + log::escape(error_text(unexpected)));
            // A failed pass never reached its own wait, so this one keeps a lasting failure, such
            // as a drive listing that throws each time, from spinning the loop. After the timeout
            // the next pass starts as usual.
            switch (wait(stop_event, deps.interrupt, deps.error_wait)) {
                case WaitEnd::Stop:
                    return;
                case WaitEnd::Interrupt:
                    log::info("Stopping Vostrel...");
                    return;
                case WaitEnd::Timeout:
                    break;
            }
        }
    }
}

}  // namespace vostrel::engine
