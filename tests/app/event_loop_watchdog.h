// The longest the window thread went without running its event loop while a watchdog lived:
// a timer ticks every 10 ms and keeps the largest gap between two ticks.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

namespace vostrel::testing {

class EventLoopWatchdog {
  public:
    // Window-thread stalls longer than this fail the tests that use the watchdog.
    static constexpr qint64 kMaxStallMs = 250;

    EventLoopWatchdog() {
        clock_.start();
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start();
    }

    // Counts the time since the last tick too, so a stall that is still going on shows.
    qint64 longest_gap_ms() {
        tick();
        return longest_;
    }

  private:
    void tick() {
        const qint64 now = clock_.elapsed();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }

    QElapsedTimer clock_;
    QTimer timer_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

}  // namespace vostrel::testing
