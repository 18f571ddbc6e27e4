// The Activity Log's handler on the process log: records from any thread are formatted and
// queued; the window thread drains the queue into the text area every 100 ms.
#pragma once

#include <QObject>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/log.h"

namespace vostrel::app {

class RoundedText;

class TextHandler : public QObject {
    Q_OBJECT
  public:
    static constexpr int kPollMs = 100;

    // Stores the widget, attaches to the process log and runs the first drain at once.
    explicit TextHandler(RoundedText* text, QObject* parent = nullptr);
    ~TextHandler() override;

    // "%H:%M:%S: message" in local time.
    static std::string format(const log::Record& record);
    // Window thread: moves every waiting line into the text area, then re-arms itself.
    void poll_log_queue();

    RoundedText* text() const { return text_; }

  private:
    struct Queue {
        std::mutex mutex;
        std::deque<std::string> lines;
    };

    RoundedText* text_;
    std::shared_ptr<Queue> log_queue_;
    int sink_id_ = 0;
};

}  // namespace vostrel::app
