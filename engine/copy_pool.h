// The copy job's pool: copies the planned files ahead of their turn, on several threads,
// largest first, while the job commits them one by one in job order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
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
    int dest = 0;  // the destination it is planned for, among the job's destinations
    const std::vector<Task*>* group = nullptr;  // the tasks of the same card file (the pool's)
    State state = Pending;
    CopyOutcome outcome;
};

class CopyPool {
  public:
    // With a meter, the copies count their bytes on it and the waits of the committing
    // thread let it report.
    CopyPool(std::vector<Task*> tasks, unsigned threads, Verification verify,
             const CopyJobOptions& opt, ProgressMeter* meter = nullptr);
    // Copies for several destinations: each group holds the tasks of one card file (one per
    // destination that needs it), copied together from one read of the card.
    CopyPool(std::vector<std::vector<Task*>> groups, unsigned threads, Verification verify,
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
    // Only for the tasks of one destination; the others go on running ahead.
    void serialize(int dest = 0);
    bool serial(int dest = 0) const { return serial_.count(dest) > 0 || workers_.empty(); }
    // The copies running ahead stop at their next block (the card went away).
    void halt() { halt_ = true; }

  private:
    void work();
    // Copies the group's tasks that no one has started, from one read of the card.
    void run_group(const std::vector<Task*>& group);
    // Waits (lock held) until t is done.
    void wait_done(std::unique_lock<std::mutex>& lock, const Task& t);
    // Removes the file of a copy that is not used; the folders made for it are looked at
    // once no other copy can be on its way into them.
    void discard_files(CopyOutcome& o);
    CopyOutcome copy(const Task& t) const;
    void start(unsigned threads);

    std::vector<std::vector<Task*>> groups_;  // largest card file first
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
    std::set<int> serial_;                           // likewise: destinations gone serial
};

}  // namespace vostrel::engine::detail
