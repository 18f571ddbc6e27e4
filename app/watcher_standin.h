// STAND-IN, removed when engine/drive_watcher.h is merged: the stop event and an idle
// watcher loop, so the window can start and stop monitoring before the engine's loop lands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vostrel::engine {

class StopEvent {
  public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }
    // True when the event was set within the time.
    bool wait_for(std::chrono::duration<double> timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return set_; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace vostrel::engine
