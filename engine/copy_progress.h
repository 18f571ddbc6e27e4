// The copy job's progress meter, and the text a display shows for a job's progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "engine/copy_job.h"

namespace vostrel::engine {

// "File 37 of 153 · 4.1 of 12.0 GiB · 212 MiB/s · about 40 s left"; the rate and time left
// appear once a rate is known, and a finished job reads "153 files · 12.0 GiB done".
std::string progress_text(const CopyProgress& p);

// "4.1 GiB", "212 MiB", "900 KiB": binary units, written out as such, as in the reports.
std::string byte_size_text(double bytes);

}  // namespace vostrel::engine

namespace vostrel::engine::detail {

// Counts the bytes the copies read (any thread) and reports to the job's progress callback
// from the thread that made it, at most once per interval.
class ProgressMeter {
  public:
    ProgressMeter(const CopyJobOptions& options, std::string label,
                  std::filesystem::path destination);

    // The job's size, once planned; reports at once.
    void start(std::int64_t files_total, std::uint64_t bytes_total);
    // Bytes read from the card by any copy; on the meter's own thread, reports when due.
    void read(std::uint64_t n) {
        bytes_read_.fetch_add(n, std::memory_order_relaxed);
        if (std::this_thread::get_id() == owner_) {
            tick();
        }
    }
    // One more file settled in job order (meter's thread).
    void file_done();
    // Reports when the interval has passed (meter's thread; elsewhere nothing).
    void tick();
    // The last report; complete: the job reached its last file, the counts end at the totals.
    void finish(bool complete);

    std::chrono::milliseconds interval() const { return interval_; }

  private:
    void report(std::chrono::steady_clock::time_point now);

    const ProgressCallback& callback_;
    const std::chrono::milliseconds interval_;
    const std::thread::id owner_;
    std::atomic<std::uint64_t> bytes_read_{0};
    CopyProgress progress_;
    std::chrono::steady_clock::time_point last_;
    std::uint64_t last_read_ = 0;
    bool started_ = false;
};

}  // namespace vostrel::engine::detail
