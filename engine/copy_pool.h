// The copy job's pool: copies the planned files ahead of their turn, on several threads,
// largest first, while the job commits them one by one in job order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/copy_pipeline.h"
#include "engine/copy_plan.h"

namespace vostrel::engine::detail {

// One planned copy, run by the pool ahead of its turn.
struct Task {
    enum State { Pending, Running, Done, Taken, Cancelled };
    const ScanEntry* entry = nullptr;
    std::filesystem::path target_dir;
    State state = Pending;
    CopyOutcome outcome;
};

class CopyPool {
  public:
    // With a meter, the copies count their bytes on it and the waits of the committing
    // thread let it report.
    CopyPool(std::vector<Task*> tasks, unsigned threads, Verification verify,
             const CopyJobOptions& opt, ProgressMeter* meter = nullptr);
    ~CopyPool() { finish(); }
    CopyPool(const CopyPool&) = delete;
    CopyPool& operator=(const CopyPool&) = delete;

    // Stops the workers, drops what no commit took and removes the folders that were made
    // only for dropped copies and stayed empty.
    void finish();
    // The task's outcome; a task no worker has reached yet (or whose copy was dropped by
    // serialize) is run here and now.
    CopyOutcome take(Task& t);
    // Drops a task whose plan did not hold.
    void cancel(Task& t);
    // From now on nothing runs ahead: copies not yet started are dropped, running ones are
    // waited for, and every copy made ahead and not yet taken is deleted, so that the space
    // of the destination is what it is when files are copied one after the other. Each
    // remaining file is then copied in its turn by take().
    void serialize();
    bool serial() const { return serial_ || workers_.empty(); }
    // The copies running ahead stop at their next block (the card went away).
    void halt() { halt_ = true; }

  private:
    void work();
    // Waits (lock held) until t is done.
    void wait_done(std::unique_lock<std::mutex>& lock, const Task& t);
    // Removes the file of a copy that is not used; the folders made for it are looked at
    // once no other copy can be on its way into them.
    void discard_files(CopyOutcome& o);
    CopyOutcome copy(const Task& t) const;

    std::vector<Task*> tasks_;
    Verification verify_;
    const CopyJobOptions& options_;
    ProgressMeter* meter_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> halt_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread> workers_;
    std::vector<std::filesystem::path> stale_dirs_;  // touched by the committing thread only
    bool serial_ = false;                            // likewise
};

}  // namespace vostrel::engine::detail
