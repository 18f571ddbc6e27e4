/*
 * Turns byte and file counts into display text, and meters a running job. Copies on any thread add
 * to one atomic byte counter, while the thread that built the meter turns that counter into
 * reports with a smoothed rate. tick() decides whether a report is due, and report() updates the
 * figures and calls the callback. Until start() has been called, tick() and finish() do nothing.
 */
#include "engine/copy_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vostrel::engine {

namespace {

// Gives 4.1 but 212: the decimal is dropped from 100 upwards. The test comes before rounding, so
// 99.96 reads "100.0".
std::string one_decimal(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, v < 100 ? "%.1f" : "%.0f", v);
    return buf;
}

// Value and unit of a byte count, in one unit for a pair ("4.1 of 12.0 GiB").
struct Scaled {
    double divisor;
    const char* unit;
};

// Picks the largest unit that the count reaches: 921600 is below 1048576, so it is shown in KiB,
// as 900. A divisor of 1 tells callers to print whole bytes without a decimal.
Scaled scale_for(double bytes) {
    if (bytes >= 1073741824.0) {
        return {1073741824.0, "GiB"};
    }
    if (bytes >= 1048576.0) {
        return {1048576.0, "MiB"};
    }
    if (bytes >= 1024.0) {
        return {1024.0, "KiB"};
    }
    return {1, "bytes"};
}

// Rounds to whole units and never goes below 1 s. 89 s gives (89 + 30) / 60 = "1 min", 90 s gives
// "2 min", and 5400 s gives 90 minutes, shown as "1 h 30 min".
std::string duration_text(double seconds) {
    const long long s = std::llround(std::max(seconds, 1.0));
    if (s < 60) {
        return std::to_string(s) + " s";
    }
    if (s < 3600) {
        return std::to_string((s + 30) / 60) + " min";
    }
    const long long m = (s + 30) / 60;
    return std::to_string(m / 60) + " h " + std::to_string(m % 60) + " min";
}

}  // namespace

std::string byte_size_text(double bytes) {
    const Scaled sc = scale_for(bytes);
    if (sc.divisor == 1) {
        return std::to_string(static_cast<long long>(bytes)) + " bytes";
    }
    return one_decimal(bytes / sc.divisor) + " " + sc.unit;
}

std::string progress_text(const CopyProgress& p) {
    const auto total = static_cast<double>(p.bytes_total);
    // The total picks the unit for both numbers, so 512 MiB done of 12 GiB reads "0.5 of 12.0
    // GiB".
    const Scaled sc = scale_for(total);
    const std::string of_bytes =
        sc.divisor == 1
            ? std::to_string(p.bytes_done) + " of " + std::to_string(p.bytes_total) + " bytes"
            : one_decimal(static_cast<double>(p.bytes_done) / sc.divisor) + " of " +
                  one_decimal(total / sc.divisor) + " " + sc.unit;
    const std::string sep = " \u00b7 ";
    if (p.finished) {
        return std::to_string(p.files_done) + (p.files_done == 1 ? " file" : " files") + sep +
               byte_size_text(static_cast<double>(p.bytes_done)) + " done";
    }
    // The file in progress is the one after those done: 36 done of 153 shows 37. After the last
    // file the number stays at the total.
    const std::int64_t current =
        std::min(p.files_done + 1, std::max<std::int64_t>(p.files_total, 1));
    std::string text =
        "File " + std::to_string(current) + " of " + std::to_string(p.files_total) + sep + of_bytes;
    if (p.rate > 0) {
        text += sep + byte_size_text(p.rate) + "/s";
        // The byte counts are unsigned, so the min keeps the difference from wrapping around if
        // more is done than planned. With 8 GiB left at 204.8 MiB/s the text says "about 40 s
        // left".
        const double left =
            static_cast<double>(p.bytes_total - std::min(p.bytes_done, p.bytes_total));
        if (left > 0) {
            text += sep + "about " + duration_text(left / p.rate) + " left";
        }
    }
    return text;
}

}  // namespace vostrel::engine

namespace vostrel::engine::detail {

namespace {
// Time over which the rate is smoothed.
constexpr double kRateSeconds = 3.0;
}  // namespace

// callback_ refers to the callback inside options, so the options must outlive the meter. The
// interval is at least 1 ms, which keeps timed waits based on it from spinning. The constructing
// thread becomes the owner.
ProgressMeter::ProgressMeter(const CopyJobOptions& options, std::string label,
                             std::filesystem::path destination)
    : callback_(options.progress),
      interval_(std::max(options.progress_interval, std::chrono::milliseconds(1))),
      owner_(std::this_thread::get_id()) {
    progress_.label = std::move(label);
    progress_.destination = std::move(destination);
}

void ProgressMeter::start(std::int64_t files_total, std::uint64_t bytes_total) {
    progress_.files_total = files_total;
    progress_.bytes_total = bytes_total;
    started_ = true;
    report(std::chrono::steady_clock::now());
}

void ProgressMeter::file_done() {
    progress_.files_done = std::min(progress_.files_done + 1, progress_.files_total);
    tick();
}

void ProgressMeter::tick() {
    // last_ and progress_ have no lock, so only the owner thread may go on to report.
    if (!started_ || std::this_thread::get_id() != owner_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ >= interval_) {
        report(now);
    }
}

void ProgressMeter::finish(bool complete) {
    if (!started_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // A complete job ends at its totals even if fewer bytes were read. The counter is only ever
    // raised, as report() subtracts the previous reading from it.
    if (complete) {
        progress_.files_done = progress_.files_total;
        bytes_read_.store(std::max(bytes_read_.load(), progress_.bytes_total));
    }
    // Set before the last report so that the jump to the total above is not taken for a burst of
    // speed; the rate keeps its last value.
    progress_.finished = true;
    report(now);
}

void ProgressMeter::report(std::chrono::steady_clock::time_point now) {
    const std::uint64_t read = bytes_read_.load(std::memory_order_relaxed);
    // A zero last_ marks the first report, which has no earlier reading to measure a rate from.
    if (last_ != std::chrono::steady_clock::time_point{}) {
        const double dt = std::chrono::duration<double>(now - last_).count();
        if (dt > 0 && !progress_.finished) {
            const double instant = static_cast<double>(read - last_read_) / dt;
            // The first measured rate is taken as it is; later ones pull the average by a weight
            // that grows with the time passed. After 3 s the weight is 1 - 1/e, about 0.63, so a
            // rate of 100 moves to about 163 when the latest reading is 200.
            progress_.rate = progress_.rate == 0
                                 ? instant
                                 : progress_.rate + (1 - std::exp(-dt / kRateSeconds)) *
                                                        (instant - progress_.rate);
        }
    }
    last_ = now;
    last_read_ = read;
    // Copies made again (a plan that no longer held) read their bytes twice: never past the
    // total, never backwards.
    progress_.bytes_done = std::max(progress_.bytes_done, std::min(read, progress_.bytes_total));
    if (!callback_) {
        return;
    }
    try {
        callback_(progress_);
    } catch (...) {
        // A display that fails must not fail the copy.
    }
}

}  // namespace vostrel::engine::detail
