/*
 * Copies files ahead of their turn on worker threads while one committing thread collects the
 * results through take(). Each worker claims the next group from an atomic index and run_group()
 * moves its tasks from Pending to Running to Done; the committing thread then ends them as Taken
 * or Cancelled. Task states and outcomes are guarded by mu_, which is released during the copying
 * itself, and cv_ announces finished groups. finish() must run before the tasks go away, and the
 * destructor calls it too.
 */
#include "engine/copy_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "engine/copy_progress.h"

namespace vostrel::engine::detail {
namespace fs = std::filesystem;

namespace {

std::vector<std::vector<Task*>> singles(std::vector<Task*> tasks) {
    std::vector<std::vector<Task*>> groups;
    groups.reserve(tasks.size());
    for (Task* t : tasks) {
        groups.push_back({t});
    }
    return groups;
}

}  // namespace

CopyPool::CopyPool(std::vector<Task*> tasks, unsigned threads, Verification verify,
                   const CopyJobOptions& opt, ProgressMeter* meter)
    : CopyPool(singles(std::move(tasks)), threads, verify, opt, meter) {}

CopyPool::CopyPool(std::vector<std::vector<Task*>> groups, unsigned threads, Verification verify,
                   const CopyJobOptions& opt, ProgressMeter* meter)
    : groups_(std::move(groups)), verify_(verify), options_(opt), meter_(meter) {
    // Empty groups go first because the sort below, and the workers later, read a group's front().
    // The front task can stand for its group since all its tasks share one card file.
    std::erase_if(groups_, [](const std::vector<Task*>& g) { return g.empty(); });
    std::stable_sort(groups_.begin(), groups_.end(), [](const auto& a, const auto& b) {
        return a.front()->entry->size > b.front()->entry->size;
    });
    // The group pointers are set only now because erasing and sorting move the vectors within
    // groups_. From here on groups_ must not change, and the workers may start only once the
    // pointers are in place.
    for (auto& g : groups_) {
        for (Task* t : g) {
            t->group = &g;
        }
        tasks_.insert(tasks_.end(), g.begin(), g.end());
    }
    start(threads);
}

// Starts at most one worker per group and at least one if there is any group: 8 threads for 3
// groups give 3, 0 threads give 1. With no groups no thread is started, and serial() then reports
// true.
void CopyPool::start(unsigned threads) {
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(groups_.size())));
    if (groups_.empty()) {
        threads = 0;
    }
    for (unsigned i = 0; i < threads; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // fewer helpers; the committing thread copies what none has taken
        }
    }
}

void CopyPool::finish() {
    {
        // Once nothing is Pending, the workers run through the remaining groups without copying
        // and leave their loops. The lock ends before the joins because a worker needs it to store
        // its last outcome.
        std::lock_guard lock(mu_);
        for (Task* t : tasks_) {
            if (t->state == Task::Pending) {
                t->state = Task::Cancelled;
            }
        }
    }
    for (auto& w : workers_) {
        w.join();
    }
    workers_.clear();
    // With all workers joined, outcomes can be read without the lock. Outcomes handed out by
    // take() are already empty here, and a second finish() finds nothing left to discard.
    for (Task* t : tasks_) {
        discard_files(t->outcome);
    }
    // Innermost first: a folder goes only once it is empty.
    std::sort(stale_dirs_.begin(), stale_dirs_.end(), [](const fs::path& a, const fs::path& b) {
        // A folder's path is longer than its parent's, so length gives the order: "/d/2024/05"
        // with 10 characters goes before "/d/2024" with 7.
        return a.native().size() > b.native().size();
    });
    for (const auto& d : stale_dirs_) {
        platform::remove_empty_folder(d);
    }
    stale_dirs_.clear();
}

// Call it at most once per task: a Taken task never becomes Done again, so a second call would
// wait forever.
CopyOutcome CopyPool::take(Task& t) {
    std::unique_lock lock(mu_);
    if (t.state == Task::Pending && t.group != nullptr && t.group->size() > 1) {
        // The other destinations' copies of this card file come along: one read for all.
        lock.unlock();
        // run_group() locks mu_ itself, so the lock is released first. A worker may claim the
        // group in that gap; run_group() then skips those tasks, and the state is looked at afresh
        // below.
        run_group(*t.group);
        lock.lock();
    }
    if (t.state == Task::Pending || t.state == Task::Cancelled) {
        // Marking the task Taken under the lock keeps a worker from starting the same copy. The
        // copy then runs on the calling thread and its outcome never passes through the task.
        t.state = Task::Taken;
        lock.unlock();
        return copy(t);
    }
    wait_done(lock, t);
    t.state = Task::Taken;
    // The exchange leaves an empty outcome behind, so finish() does not delete the temporary file
    // that the caller now holds.
    return std::exchange(t.outcome, CopyOutcome{});
}

void CopyPool::wait_done(std::unique_lock<std::mutex>& lock, const Task& t) {
    const auto done = [&] { return t.state == Task::Done; };
    if (meter_ == nullptr) {
        cv_.wait(lock, done);
        return;
    }
    // Wakes at least once per interval so the display keeps moving during a long copy. The lock is
    // dropped around tick() so that a slow callback does not hold up workers storing outcomes.
    while (!cv_.wait_for(lock, meter_->interval(), done)) {
        lock.unlock();
        meter_->tick();
        lock.lock();
    }
}

// A running copy cannot be withdrawn, so it is waited for and its file removed. A later take() of
// a Cancelled task copies it anew.
void CopyPool::cancel(Task& t) {
    std::unique_lock lock(mu_);
    if (t.state == Task::Pending || t.state == Task::Cancelled) {
        t.state = Task::Cancelled;
        return;
    }
    wait_done(lock, t);
    t.state = Task::Cancelled;
    discard_files(t.outcome);
}

void CopyPool::serialize(int dest) {
    std::unique_lock lock(mu_);
    serial_.insert(dest);
    for (Task* t : tasks_) {
        if (t->dest == dest && t->state == Task::Pending) {
            t->state = Task::Cancelled;
        }
    }
    // Running copies must end before the sweep below, or they would turn Done after it and keep
    // their files. run_group() wakes this wait after each group.
    cv_.wait(lock, [&] {
        return std::none_of(tasks_.begin(), tasks_.end(), [&](const Task* t) {
            return t->dest == dest && t->state == Task::Running;
        });
    });
    for (Task* t : tasks_) {
        if (t->dest == dest && t->state == Task::Done) {
            t->state = Task::Cancelled;
            discard_files(t->outcome);
        }
    }
}

void CopyPool::discard_files(CopyOutcome& o) {
    if (!o.temp.empty()) {
        platform::remove_file(o.temp);
        o.temp.clear();
    }
    stale_dirs_.insert(stale_dirs_.end(), o.created_dirs.begin(), o.created_dirs.end());
    o.created_dirs.clear();
}

CopyOutcome CopyPool::copy(const Task& t) const {
    return copy_to_temp(CopySource{t.entry->path, t.entry->st}, t.target_dir, verify_, options_,
                        StopFlags{options_.stop, &halt_}, meter_);
}

void CopyPool::work() {
    for (;;) {
        // fetch_add hands each index to one worker only, so no lock is needed to share out the
        // groups.
        const std::size_t i = next_.fetch_add(1);
        if (i >= groups_.size()) {
            return;
        }
        run_group(groups_[i]);
    }
}

void CopyPool::run_group(const std::vector<Task*>& group) {
    std::vector<Task*> run;
    std::vector<fs::path> dirs;
    {
        // Claims only what is still Pending, so a group partly cancelled or taken is copied just
        // for the destinations left. Setting Running under the lock stops two threads from copying
        // one task.
        std::lock_guard lock(mu_);
        for (Task* t : group) {
            if (t->state == Task::Pending) {
                t->state = Task::Running;
                run.push_back(t);
                dirs.push_back(t->target_dir);
            }
        }
    }
    if (run.empty()) {
        return;
    }
    const ScanEntry& e = *run.front()->entry;
    std::vector<CopyOutcome> out = copy_to_temps(CopySource{e.path, e.st}, dirs, verify_, options_,
                                                 StopFlags{options_.stop, &halt_}, meter_);
    {
        std::lock_guard lock(mu_);
        for (std::size_t k = 0; k < run.size(); ++k) {
            // Outcomes match tasks by position: out[k] belongs to dirs[k], which was pushed
            // together with run[k]. The outcome is stored before Done is set, both under the lock,
            // so a waiter that sees Done finds it complete.
            run[k]->outcome = std::move(out[k]);
            run[k]->state = Task::Done;
        }
    }
    cv_.notify_all();
}

}  // namespace vostrel::engine::detail
